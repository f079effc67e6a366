// Ownership and reference counts: the three grades of counting, borrow flags, storing,
// releasing and copying operands (see emitter.h).
#include <cstring>

#include "compiler/codegen/emitter.h"
#include "host/tree/index.h"

namespace wuna::compile {

namespace {

const llvmapi::Table& T = llvmapi::table;

// The exported helper and the module-local function of each mode.
constexpr const char* kHelperOf[2] = {"wn_incref", "wn_decref"};
// Entry 0 counts up and entry 1 counts down. kHelperOf is indexed with int(mode), so its order
// must match the values of RefMode.
constexpr const char* kInlineOf[2] = {"wn_inc", "wn_dec"};

// Module-local counting: every program function but the top level, code inside run-time
// control flow, and code that finds its frame at run time (helpers compiled out of line).
bool moduleLocalGrade(const Emitter* e) {
    return e->scopeId != kNoFunctionScope || e->controlDepth > 0 || e->modes.runtimeFrameLookup ||
           e->modes.helperSpecialisation;
}

// Tests the tag in the emitted code and calls the exported helper only for counted tags. This
// splits the current block: on return the builder stands in "rc_done", so a caller that needs the
// block it ends in must read b->current afterwards.
Status inlineTest(Emitter* e, RefMode mode, ValueRef tag, ValueRef payload) {
    Builder* b = &e->builder;
    BasicBlockRef rc, done;
    if (Status err = newBlock(b, "rc", &rc); err != Status::ok) return err;
    if (Status err = newBlock(b, "rc_done", &done); err != Status::ok) return err;
    openBlock(b);
    BuilderRef B = b->builder;
    condBr(b, countedTagTest(B, e->compiler->module.i64, tag, kCountedTagMask), rc, done);
    enter(b, rc);
    ValueRef args[2] = {tag, payload};
    if (Status err = callHelper(e, kHelperOf[int(mode)], args, 2, nullptr); err != Status::ok)
        return err;
    br(b, done);
    enter(b, done);
    return Status::ok;
}

// An increment is emitted at once and also noted in e->pending, so that a decrement of the same
// pair coming right after it can remove it. With two increments and then two decrements of one
// pair, the first decrement erases the second increment, and the second decrement finds nothing
// pending and is emitted.
void moduleLocal(Emitter* e, RefMode mode, ValueRef tag, ValueRef payload) {
    Builder* b = &e->builder;
    ValueRef args[2] = {tag, payload};
    if (mode == RefMode::increment) {
        ValueRef call = callNamed(b, kInlineOf[0], args, 2);
        e->pending = PendingIncrement{call, tag, payload, 1};
        return;
    }
    if (e->pending.set) {
        PendingIncrement p = e->pending;
        // Cleared whether or not the pair matches: the note refers to an instruction that may be
        // erased just below, and it must not be compared or erased a second time.
        e->pending = PendingIncrement{};
        // Nothing between the two: the increment and the decrement cancel.
        if (p.tag == tag && p.payload == payload && b->current &&
            T.LLVMGetLastInstruction(b->current) == p.call) {
            T.LLVMInstructionEraseFromParent(p.call);
            return;
        }
    }
    callNamed(b, kInlineOf[1], args, 2);
}

// The scope a symbol's variable lives in; -1 (global) when the compiler has no tree.
int32_t scopeOfSymbol(const Emitter* e, uint32_t symbol) {
    const ptree::Index* tree = e->compiler->tree;
    if (!tree) return -1;
    // symbolScope only fills the index's per-symbol cache.
    return ptree::symbolScope(const_cast<ptree::Index*>(tree), symbol);
}

// Null for a flag made by lendOperand, which adds no record; ownCopy then can't hand out a further
// borrow and takes ownership instead.
const BorrowRecord* recordOfFlag(const Emitter* e, ValueRef flag) {
    for (size_t i = 0; i < e->borrows.count; i++)
        if (e->borrows[i].flag == flag) return &e->borrows[i];
    return nullptr;
}

// Counts records, not live borrows: one whose flag has since been given up still counts towards
// kBorrowsPerSymbol.
uint32_t recordsOf(const Emitter* e, uint32_t symbol) {
    uint32_t n = 0;
    for (size_t i = 0; i < e->borrows.count; i++) n += e->borrows[i].symbol == symbol;
    return n;
}

// Whether a copy of a borrow of the symbol's variable may stay a borrow.
bool copyMayBorrow(const Emitter* e, uint32_t symbol) {
    // Every record makes ownBorrowsOf emit another flag test, so the limit also bounds the code
    // emitted for one variable.
    if (recordsOf(e, symbol) >= kBorrowsPerSymbol) return false;
    const EmitterModes& modes = e->modes;
    if (modes.jumpsAsStatus || modes.runtimeFrameLookup) return false;
    int32_t scope = scopeOfSymbol(e, symbol);
    bool ownSlots =
        !e->hasOwnFrame && !e->specialisationOrigin && !e->hadTypedLocals && !e->typedLocals.count;
    // The variable belongs to the function being emitted. With scope 3 and scopeId 3 the copy may
    // borrow; a variable of another function's scope fails this test and the next one too.
    if (ownSlots && uint32_t(scope) == e->scopeId) return true;
    return e->scopeId != kNoFunctionScope && scope == -1;
}

// A new flag slot holding given-up, and a 16-byte copy slot.
void newBorrowSlots(Emitter* e, ValueRef* flag, ValueRef* copy) {
    *flag = givenUpFlag(e);
    *copy = valueSlot(e);
}

void storePair(Emitter* e, ValueRef slot, ValueRef tag, ValueRef payload) {
    storeWord(e, tag, slot);
    storeWord(e, payload, slotPayload(e, slot));
}

// Blocks yes and join (no is join when null) made, then a branch on whether the flag reads
// when: to yes, else to no. out: yes, no, join.
Status branchOnFlag(Emitter* e, ValueRef flag, BorrowFlag when, const char* yes, const char* no,
                    const char* join, BasicBlockRef out[3]) {
    // Emits the flag test shared by taking, releasing and copying. The builder is left at the end
    // of the branching block, so the caller must enter each returned block and end it with a
    // branch to the join.
    Builder* b = &e->builder;
    if (Status err = newBlock(b, yes, &out[0]); err != Status::ok) return err;
    if (no) {
        if (Status err = newBlock(b, no, &out[1]); err != Status::ok) return err;
    }
    if (Status err = newBlock(b, join, &out[2]); err != Status::ok) return err;
    if (!no) out[1] = out[2];
    ValueRef state = loadWord(e, flag);
    condBr(b, icmp(b, llvmapi::IntEQ, state, constI64(e, uint64_t(when))), out[0], out[1]);
    return Status::ok;
}

// Gives the copy a flag of its own, set at run time from the source's: borrowed stays borrowed and
// moves no count, while any other state takes one increment and becomes owned. Source and copy can
// then be released in either order.
Status borrowCopy(Emitter* e, const Operand& source, uint32_t symbol, Shape* out) {
    ValueRef flag, copy;
    newBorrowSlots(e, &flag, &copy);
    // Stored before the branch so that both paths leave the pair where ownBorrowsOf reloads it.
    storePair(e, copy, source.tag, source.payload);
    Builder* b = &e->builder;
    BasicBlockRef blocks[3];
    if (Status err = branchOnFlag(e, source.borrowFlag, BorrowFlag::borrowed, "borrow_again",
                                  "borrow_own", "borrow_copied", blocks);
        err != Status::ok)
        return err;
    auto [again, own, copied] = blocks;
    enter(b, again);
    storeWord(e, constI64(e, uint64_t(BorrowFlag::borrowed)), flag);
    br(b, copied);
    enter(b, own);
    if (Status err = refcount(e, RefMode::increment, source.tag, source.payload); err != Status::ok)
        return err;
    storeWord(e, constI64(e, uint64_t(BorrowFlag::owned)), flag);
    br(b, copied);
    enter(b, copied);
    // Without a record, ownBorrowsOf and ownGlobalBorrows would miss this copy and leave it
    // borrowed.
    if (!e->borrows.push(BorrowRecord{flag, copy, symbol})) return Status::outOfMemory;
    Operand o = source;
    o.borrowFlag = flag;
    *out = dynShape(o);
    return Status::ok;
}

}  // namespace

// The error path is tested first and so overrides the other two grades. Only the last grade tests
// the tag in the emitted code and adds blocks here; the others pass the pair to a function
// whatever its tag.
Status refcount(Emitter* e, RefMode mode, ValueRef tag, ValueRef payload) {
    if (e->errorPathDepth > 0) {
        // Cold code: a plain call of the exported helper.
        ValueRef args[2] = {tag, payload};
        return callHelper(e, kHelperOf[int(mode)], args, 2, nullptr);
    }
    if (moduleLocalGrade(e)) {
        moduleLocal(e, mode, tag, payload);
        return Status::ok;
    }
    return inlineTest(e, mode, tag, payload);
}

// Without a flag the operand already owns its reference and nothing is emitted. With one, only the
// borrowed state gains a count; owned and given-up flags pass straight to the join, so running
// this twice on a flag counts once.
Status takeOwnership(Emitter* e, Operand* o) {
    if (!o->borrowFlag) return Status::ok;
    Builder* b = &e->builder;
    BasicBlockRef blocks[3];
    if (Status err = branchOnFlag(e, o->borrowFlag, BorrowFlag::borrowed, "borrow_take", nullptr,
                                  "borrow_taken", blocks);
        err != Status::ok)
        return err;
    auto [take, unused, taken] = blocks;
    (void)unused;
    enter(b, take);
    if (Status err = refcount(e, RefMode::increment, o->tag, o->payload); err != Status::ok)
        return err;
    // Marks the new reference as one to drop. If the flag still read borrowed, release would skip
    // the decrement and the count just added would leak.
    storeWord(e, constI64(e, uint64_t(BorrowFlag::owned)), o->borrowFlag);
    br(b, taken);
    enter(b, taken);
    return Status::ok;
}

// The slot takes over the operand's reference, after a borrow has first been given one. The slot's
// former contents are overwritten without a decrement, so a caller must drop them beforehand, as
// releaseSlot does.
Status storeOperand(Emitter* e, ValueRef slot, Operand* o) {
    if (Status err = takeOwnership(e, o); err != Status::ok) return err;
    storePair(e, slot, o->tag, o->payload);
    return Status::ok;
}

Status release(Emitter* e, const Shape& shape) {
    if (shape.kind == ShapeKind::tuple) {
        for (uint64_t i = 0; i < shape.tuple.count; i++)
            if (Status err = release(e, shape.tuple.items[i]); err != Status::ok) return err;
        return Status::ok;
    }
    if (shape.kind != ShapeKind::dyn) return Status::ok;  // known while compiling: no reference
    const Operand& o = shape.dyn;
    if (neverCounted(o.kind)) return Status::ok;
    if (!o.borrowFlag) return refcount(e, RefMode::decrement, o.tag, o.payload);
    Builder* b = &e->builder;
    BasicBlockRef blocks[3];
    // The other branch covers both borrowed and already given up: neither has a reference to drop.
    if (Status err = branchOnFlag(e, o.borrowFlag, BorrowFlag::owned, "borrow_owned",
                                  "borrow_given", "borrow_dropped", blocks);
        err != Status::ok)
        return err;
    auto [owned, given, dropped] = blocks;
    enter(b, owned);
    if (Status err = refcount(e, RefMode::decrement, o.tag, o.payload); err != Status::ok)
        return err;
    // Given up after the drop too, so that a later release of the same flag (an error path
    // that still lists the operand) finds nothing left to drop.
    storeWord(e, constI64(e, uint64_t(BorrowFlag::givenUp)), o.borrowFlag);
    br(b, dropped);
    enter(b, given);
    // A borrow that ends must stop reading borrowed, or a later ownBorrowsOf would add a count for
    // it that nothing drops.
    storeWord(e, constI64(e, uint64_t(BorrowFlag::givenUp)), o.borrowFlag);
    br(b, dropped);
    enter(b, dropped);
    return Status::ok;
}

Status releaseSlot(Emitter* e, ValueRef slot) {
    Operand held = loadOperand(e, slot, KnownKind::unknown);
    if (Status err = release(e, dynShape(held)); err != Status::ok) return err;
    // Overwrites the dropped pair, so a later read of the slot doesn't reach an object that may be
    // gone.
    Operand none = constantOperand(e, 0, 0, KnownKind::none);
    return storeOperand(e, slot, &none);
}

// The loop runs while compiling, so n = 3 emits three loads and three decrements. Every slot must
// hold an initialised, owned value. Unlike releaseSlot this leaves the old pairs in place, so the
// array must not be released again.
Status releaseSlots(Emitter* e, ValueRef array, uint64_t n) {
    ModuleRecord* m = &e->compiler->module;
    for (uint64_t i = 0; i < n; i++) {
        ValueRef index = constI64(e, i);
        openBlock(&e->builder);
        // The index steps over whole tag and payload pairs, not words.
        ValueRef at =
            T.LLVMBuildInBoundsGEP2(e->builder.builder, m->valuePair, array, &index, 1, "");
        Operand item = loadOperand(e, at, KnownKind::unknown);
        if (Status err = refcount(e, RefMode::decrement, item.tag, item.payload); err != Status::ok)
            return err;
    }
    return Status::ok;
}

// Looks through nested tuples; an empty tuple, or one of only constants and uncounted kinds, gives
// false.
bool mayHoldReference(const Shape& shape) {
    if (shape.kind == ShapeKind::dyn) return !neverCounted(shape.dyn.kind);
    if (shape.kind != ShapeKind::tuple) return false;
    for (uint64_t i = 0; i < shape.tuple.count; i++)
        if (mayHoldReference(shape.tuple.items[i])) return true;
    return false;
}

Status ownCopy(Emitter* e, const Shape& shape, Shape* out) {
    if (shape.kind == ShapeKind::tuple) {
        // With nothing to count, the copy can share the original's items array.
        if (!mayHoldReference(shape)) {
            *out = shape;
            return Status::ok;
        }
        // Copied elements may get flags of their own, so they need a separate array; writing into
        // the shared one would change the original.
        Shape* items = takeArray<Shape>(e->compiler, shape.tuple.count);
        if (!items) return Status::outOfMemory;
        for (uint64_t i = 0; i < shape.tuple.count; i++)
            if (Status err = ownCopy(e, shape.tuple.items[i], &items[i]); err != Status::ok)
                return err;
        *out = shape;
        out->tuple.items = items;
        return Status::ok;
    }
    *out = shape;
    if (shape.kind != ShapeKind::dyn || neverCounted(shape.dyn.kind)) return Status::ok;
    Operand o = shape.dyn;
    if (o.borrowFlag) {
        // Only a recorded borrow names its variable, which copyMayBorrow needs to decide whether
        // another borrow is allowed.
        const BorrowRecord* record = recordOfFlag(e, o.borrowFlag);
        if (record && copyMayBorrow(e, record->symbol))
            return borrowCopy(e, o, record->symbol, out);
    }
    if (Status err = takeOwnership(e, &o); err != Status::ok) return err;
    return refcount(e, RefMode::increment, o.tag, o.payload);
}

// Moves no count: the variable's reference keeps the value alive while the flag reads borrowed.
// The pair is also stored in a slot and recorded under the symbol, so that ownBorrowsOf can later
// turn the borrow into an owned reference.
Status borrowOperand(Emitter* e, const Operand& value, uint32_t symbol, Operand* out) {
    ValueRef flag, copy;
    newBorrowSlots(e, &flag, &copy);
    storePair(e, copy, value.tag, value.payload);
    storeWord(e, constI64(e, uint64_t(BorrowFlag::borrowed)), flag);
    if (!e->borrows.push(BorrowRecord{flag, copy, symbol})) return Status::outOfMemory;
    *out = value;
    out->source = copy;
    out->borrowFlag = flag;
    return Status::ok;
}

ValueRef givenUpFlag(Emitter* e) {
    // Placed in the entry block, so a borrow inside a loop reuses one slot, and the initial store
    // reaches every later read. On a path that skips the borrow the flag reads given up, and
    // taking or releasing does nothing.
    BuilderRef entry = e->builder.entryBuilder;
    ValueRef flag = T.LLVMBuildAlloca(entry, e->compiler->module.i64, "");
    T.LLVMSetAlignment(flag, 8);
    T.LLVMSetAlignment(T.LLVMBuildStore(entry, constI64(e, uint64_t(BorrowFlag::givenUp)), flag),
                       8);
    return flag;
}

// A borrow with a flag but no copy slot and no record, so ownBorrowsOf can't find it: the lender
// must keep its own reference for as long as the flag reads borrowed. Releasing the result drops
// nothing, while storing it adds a count first.
Operand lendOperand(Emitter* e, const Operand& value) {
    if (neverCounted(value.kind)) return value;
    ValueRef flag = givenUpFlag(e);
    storeWord(e, constI64(e, uint64_t(BorrowFlag::borrowed)), flag);
    Operand out = value;
    out.borrowFlag = flag;
    return out;
}

Status ownBorrowsOf(Emitter* e, uint32_t symbol) {
    // The list does not change below: takeOwnership adds no record.
    for (size_t i = 0; i < e->borrows.count; i++) {
        BorrowRecord r = e->borrows[i];
        if (r.symbol != symbol) continue;
        // Reloaded from the slot because the values first borrowed may come from a block that
        // doesn't dominate the current one. If that block never ran, the flag reads given up and
        // the loaded pair goes unused.
        Operand held = loadOperand(e, r.copy, KnownKind::unknown);
        held.borrowFlag = r.flag;
        if (Status err = takeOwnership(e, &held); err != Status::ok) return err;
    }
    return Status::ok;
}

Status ownGlobalBorrows(Emitter* e) {
    for (size_t i = 0; i < e->borrows.count; i++) {
        BorrowRecord r = e->borrows[i];
        // Scope -1 means a global. Without a tree scopeOfSymbol gives -1 for every symbol, so all
        // recorded borrows are then taken.
        if (scopeOfSymbol(e, r.symbol) != -1) continue;
        Operand held = loadOperand(e, r.copy, KnownKind::unknown);
        held.borrowFlag = r.flag;
        if (Status err = takeOwnership(e, &held); err != Status::ok) return err;
    }
    return Status::ok;
}

}  // namespace wuna::compile
