// The emission context and its builder: starting and finishing a function, the open-block
// rule, operands, body and try records (see emitter.h).
#include "compiler/codegen/emitter.h"

#include <cstring>

namespace wuna::compile {

namespace {

const llvmapi::Table& T = llvmapi::table;

template <typename V>
void freeList(backend::List<V>& list) {
    list.free();
}

}  // namespace

// --- records -------------------------------------------------------------------------------

Semantic* newSemantic(Compiler* c, front::FunctionIR* function, uint32_t localCount, int32_t site) {
    // The record and its locals array come from the compiler through takeArray, so endSemantic
    // does not free them. Only function, localCount and site are filled in here besides the array.
    // A null from either allocation comes back as null, which the caller must test.
    auto* s = takeArray<Semantic>(c, 1);
    if (!s) return nullptr;
    s->locals = takeArray<LocalRecord>(c, localCount);
    if (!s->locals) return nullptr;
    s->function = function;
    s->localCount = localCount;
    s->site = site;
    return s;
}

// Frees only the storage of the growing lists. The Semantic itself and its locals stay readable,
// but nothing may use the lists' old entries afterwards.
void endSemantic(Semantic* s) {
    s->loops.free();
    s->handlers.free();
    s->tracked.free();
    s->trackedDepths.free();
    s->extraSlots.free();
    s->loopSlots.free();
}

// Gives null when the allocation fails; the owner is written only after that test.
TryEntry* newTry(Compiler* c, Semantic* owner) {
    auto* t = takeArray<TryEntry>(c, 1);
    if (t) t->owner = owner;
    return t;
}

void endTry(TryEntry* t) {
    t->tryLocals.free();
    t->handlerBlocks.free();
    t->handlerSlots.free();
    t->compiledJumps.free();
    t->jumpFlags.free();
}

// --- the emitter ---------------------------------------------------------------------------

Status startFunction(Emitter* e, Compiler* c, llvmapi::ValueRef fn, uint32_t scopeId) {
    // Wipes every field, so whatever a caller wants set on the emitter must be set after this
    // call. An emitter used before must have gone through finishFunction first, or the storage of
    // its lists and its two builders would be lost.
    memset(static_cast<void*>(e), 0, sizeof *e);
    ModuleRecord* m = &c->module;
    e->compiler = c;
    e->scopeId = scopeId;
    Builder* b = &e->builder;
    b->module = m;
    b->function = fn;
    // Two blocks with a builder each: entry collects the stack slots, start receives the code.
    // Entry gets its branch to start only in finishFunction, so a slot can be added at any moment
    // of the lowering. Because entry runs once per call, a slot asked for inside a loop body does
    // not grow the stack on each turn.
    b->entry = T.LLVMAppendBasicBlockInContext(m->context, fn, "entry");
    b->start = T.LLVMAppendBasicBlockInContext(m->context, fn, "start");
    b->entryBuilder = T.LLVMCreateBuilderInContext(m->context);
    b->builder = T.LLVMCreateBuilderInContext(m->context);
    T.LLVMPositionBuilderAtEnd(b->entryBuilder, b->entry);
    T.LLVMPositionBuilderAtEnd(b->builder, b->start);
    b->current = b->start;
    // Needs e->compiler and the entry builder, so it comes after both are set.
    e->scratch = valueSlot(e);
    return Status::ok;
}

void finishFunction(Emitter* e) {
    Builder* b = &e->builder;
    // Closes entry; no slot may be made for this function from here on.
    T.LLVMBuildBr(b->entryBuilder, b->start);
    // Blocks nothing terminated (a "dead" block left empty) end unreachable.
    BasicBlockRef fixed[2] = {b->entry, b->start};
    // Entry and start are not put in b->blocks by startFunction, so they are checked apart from
    // the list. LLVM rejects a function with a block that lacks a terminator.
    for (BasicBlockRef block : fixed)
        if (!T.LLVMGetBasicBlockTerminator(block)) {
            T.LLVMPositionBuilderAtEnd(b->builder, block);
            T.LLVMBuildUnreachable(b->builder);
        }
    for (size_t i = 0; i < b->blocks.count; i++)
        if (!T.LLVMGetBasicBlockTerminator(b->blocks[i])) {
            T.LLVMPositionBuilderAtEnd(b->builder, b->blocks[i]);
            T.LLVMBuildUnreachable(b->builder);
        }
    T.LLVMDisposeBuilder(b->entryBuilder);
    T.LLVMDisposeBuilder(b->builder);
    b->blocks.free();
    // Each key is a heap allocation of its own and must go before the list that points to it.
    for (size_t i = 0; i < e->errorBlocks.count; i++) free(e->errorBlocks[i].key);
    freeList(e->errorBlocks);
    freeList(e->localSlots);
    e->leavesSemantic.free();
    freeList(e->borrows);
    freeList(e->dropForwards);
    freeList(e->stopGuards);
    freeList(e->borrowedParameters);
    freeList(e->typedLocals);
    freeList(e->temporaries);
    freeList(e->unrolling);
    freeList(e->madeNow);
    freeList(e->substitutedNow);
    freeList(e->makingRecords);
    freeInlineState(&e->inlining);
    freeList(e->rtLoops);
    freeList(e->tries);
    freeList(e->caughtSlots);
    freeList(e->semantics);
    freeList(e->scopes);
}

// --- builder -------------------------------------------------------------------------------

void openBlock(Builder* b) {
    // Three cases: an open current block is used as it is, no current block is left alone, and a
    // terminated one is replaced by a new block, since an instruction after a terminator is
    // invalid IR. For example, two br calls in a row put the second branch in "dead" and leave the
    // first one in force.
    if (b->current && !T.LLVMGetBasicBlockTerminator(b->current)) return;
    if (!b->current) return;
    // Unnumbered and not counted: no branch ever reaches it.
    BasicBlockRef dead = T.LLVMAppendBasicBlockInContext(b->module->context, b->function, "dead");
    (void)b->blocks.push(dead);  // a failure to list it is harmless: it exists in the function
    T.LLVMPositionBuilderAtEnd(b->builder, dead);
    b->current = dead;
}

// The current block stays current though it is now terminated. The next emission therefore lands
// in a dead block unless enter is called first.
void br(Builder* b, BasicBlockRef target) {
    openBlock(b);
    T.LLVMBuildBr(b->builder, target);
}

void condBr(Builder* b, ValueRef condition, BasicBlockRef then, BasicBlockRef otherwise) {
    openBlock(b);
    T.LLVMBuildCondBr(b->builder, condition, then, otherwise);
}

ValueRef icmp(Builder* b, llvmapi::IntPredicate predicate, ValueRef left, ValueRef right) {
    openBlock(b);
    return T.LLVMBuildICmp(b->builder, predicate, left, right, "");
}

// An open current block falls through to the new one; a terminated one gets no extra branch. In
// unrolledIteration a body that runs to its end thus flows into "next", while one that already
// branched away keeps its own target. Code that must not fall through has to be terminated before
// the call.
void enter(Builder* b, BasicBlockRef block) {
    if (b->current && !T.LLVMGetBasicBlockTerminator(b->current)) T.LLVMBuildBr(b->builder, block);
    T.LLVMPositionBuilderAtEnd(b->builder, block);
    b->current = block;
}

ValueRef callNamed(Builder* b, const char* name, ValueRef* args, unsigned count) {
    openBlock(b);
    return call(b, name, args, count);
}

// The hint travels with the call's result, so the caller should branch on the returned value and
// not on the condition passed in.
ValueRef expected(Emitter* e, ValueRef condition, bool usually) {
    const FunctionRef& expect = e->compiler->expect;
    ValueRef args[2] = {condition, T.LLVMConstInt(e->compiler->module.i1, usually ? 1 : 0, 0)};
    openBlock(&e->builder);
    return T.LLVMBuildCall2(e->builder.builder, expect.type, expect.function, args, 2, "");
}

ValueRef constI64(const Emitter* e, uint64_t value) {
    return T.LLVMConstInt(e->compiler->module.i64, value, 0);
}

// The cast through uint32_t keeps a negative value within 32 bits: -1 is passed as 0xFFFFFFFF, not
// as 64 set bits.
ValueRef constI32(const Emitter* e, int32_t value) {
    return T.LLVMConstInt(e->compiler->module.i32, uint64_t(uint32_t(value)), 0);
}

// Two reserved site codes stand for values the emitter holds, used when those are set. Otherwise
// the code itself becomes the constant, like an ordinary site.
ValueRef siteValue(const Emitter* e, int32_t site) {
    if (site == kCallScopeSite && e->callScope) return e->callScope;
    if (site == kCallSiteSite && e->callSite) return e->callSite;
    return constI32(e, site);
}

// Built with the entry builder, so it works even when the current block is terminated. The slot
// holds nothing defined until both its words are stored.
ValueRef valueSlot(Emitter* e) {
    ValueRef slot = T.LLVMBuildAlloca(e->builder.entryBuilder, e->compiler->module.valuePair, "");
    T.LLVMSetAlignment(slot, 8);
    return slot;
}

// --- operands ------------------------------------------------------------------------------

namespace {

// The address of a value slot's payload word.
ValueRef payloadAddress(Emitter* e, ValueRef slot) {
    // Index 0 stays at the slot itself and index 1 picks the second word of the pair. The tag is
    // the first word, so loadOperand reads it at the slot's own address.
    ModuleRecord* m = &e->compiler->module;
    ValueRef indices[2] = {T.LLVMConstInt(m->i32, 0, 0), T.LLVMConstInt(m->i32, 1, 0)};
    openBlock(&e->builder);
    return T.LLVMBuildInBoundsGEP2(e->builder.builder, m->valuePair, slot, indices, 2, "");
}

}  // namespace

// The address must be aligned to 8 bytes, as the slots made by valueSlot are.
ValueRef loadWord(Emitter* e, ValueRef address) {
    openBlock(&e->builder);
    ValueRef v = T.LLVMBuildLoad2(e->builder.builder, e->compiler->module.i64, address, "");
    T.LLVMSetAlignment(v, 8);
    return v;
}

void storeWord(Emitter* e, ValueRef value, ValueRef address) {
    openBlock(&e->builder);
    T.LLVMSetAlignment(T.LLVMBuildStore(e->builder.builder, value, address), 8);
}

ValueRef slotPayload(Emitter* e, ValueRef slot) { return payloadAddress(e, slot); }

// The operand is a copy of both words at this point of the code, so reusing the slot later, as
// happens with e->scratch, does not change it. No reference is added. Only the low four bits of
// kind are kept: 0x13 would become 3.
Operand loadOperand(Emitter* e, ValueRef slot, KnownKind kind) {
    Operand o{};
    o.tag = loadWord(e, slot);
    o.payload = loadWord(e, payloadAddress(e, slot));
    o.functionNode = kNoFunctionNode;
    o.kind = KnownKind(uint8_t(kind) & 0xF);
    return o;
}

// Emits no instruction, so it needs no open block; unlike loadOperand it stores kind unmasked.
Operand constantOperand(Emitter* e, uint64_t tag, uint64_t payload, KnownKind kind) {
    Operand o{};
    o.tag = constI64(e, tag);
    o.payload = constI64(e, payload);
    o.functionNode = kNoFunctionNode;
    o.kind = kind;
    return o;
}

Shape dynShape(const Operand& o) {
    Shape s{};
    s.kind = ShapeKind::dyn;
    s.dyn = o;
    return s;
}

// Kinds that are never counted cost no code. For the others takeOwnership runs first and may
// rewrite the operand, so tag and payload are read from it only afterwards for the increment.
Status addReference(Emitter* e, Operand* o) {
    if (neverCounted(o->kind)) return Status::ok;
    if (Status err = takeOwnership(e, o); err != Status::ok) return err;
    return refcount(e, RefMode::increment, o->tag, o->payload);
}

}  // namespace wuna::compile
