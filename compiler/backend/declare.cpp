// Every module's declarations of the runtime: the 95 helpers of the helper table, the
// overflow intrinsics, and the module's reference-count functions: the guards wn_inc and wn_dec
// and their bodies (see compile.h; the table is runtime/helpers/table.h).
#include <cstdlib>
#include <cstring>

#include "compiler/backend/compile.h"
#include "wuna/runtime/helpers/table.h"
#include "wuna/runtime/value.h"

namespace wuna::compile {

using backend::Text;

namespace {

const llvmapi::Table& T = llvmapi::table;

TypeRef letterType(const ModuleRecord* m, char letter) {
    switch (letter) {
    case 'v': return m->voidType;
    case 'b': return m->i1;
    case 'p': return m->ptr;
    case 'i': return m->i32;
    default: return m->i64;  // 'l': the table holds no other letter
    }
}

// Declares the counting function name, void (i64 tag, i64 payload) and internal, into *out:
// ok, with *out's function null when the module has it already (declaring the helpers again
// on the same module keeps what the first time made), or outOfMemory.
Status declareCounting(ModuleRecord* m, const char* name, FunctionRef* out) {
    *out = FunctionRef{};
    if (m->functions.find(Text{name, strlen(name)})) return Status::ok;
    TypeRef params[2] = {m->i64, m->i64};
    return declareFunction(m, name, strlen(name), m->voidType, params, 2, 0, out);
}

void markFunction(llvmapi::ContextRef context, ValueRef function, const char* attribute) {
    unsigned kind = T.LLVMGetEnumAttributeKindForName(attribute, strlen(attribute));
    T.LLVMAddAttributeAtIndex(function, llvmapi::kFunctionIndex,
                              T.LLVMCreateEnumAttribute(context, kind, 0));
}

// The counting functions code calls (wn_inc, wn_dec) are guards: one compare of the tag, and
// a call of the body (the count itself, the free at zero, the Python helper) only for a tag
// that may hold a count. Optimized code inlines the guards everywhere (inlineCountingOptimized):
// the optimizer knows a value's tag far more often than the code that emits the count does (an
// int out of an arithmetic fast path, None out of a return), and there the compare and the call
// go away; the counts of a loop's integer counters and sums were most of its time. One unsigned
// compare, which the optimizer folds from what it knows of a tag's range: a test of the counted
// tags' mask, tried first, folded far less (an integer loop ran 0.081 s against 0.027 s). The
// bodies are inlined too only in a small module: at each of a large module's thousands of
// counts they would make the object several times bigger.
struct CountingFunction {
    const char* guard;
    const char* body;
    const char* helper;
    int mode;
};
constexpr CountingFunction kCountingFunctions[] = {{"wn_inc", "wn_inc_body", "wn_incref", 0},
                                                   {"wn_dec", "wn_dec_body", "wn_decref", 1}};

// None, bools, ints and floats, the tags below TagStr, never hold a count.
static_assert(value::TagNone < value::TagStr && value::TagBool < value::TagStr &&
              value::TagInt < value::TagStr && value::TagFloat < value::TagStr &&
              !value::counted(value::TagNone) && !value::counted(value::TagBool) &&
              !value::counted(value::TagInt) && !value::counted(value::TagFloat) &&
              value::TagPy >= value::TagStr);

// Fills the guard's blocks once they exist. Cannot fail.
void guardBody(ModuleRecord* m, BuilderRef B, ValueRef function, BasicBlockRef work,
               BasicBlockRef done, const char* body) {
    ValueRef tag = T.LLVMGetParam(function, 0);
    ValueRef payload = T.LLVMGetParam(function, 1);
    ValueRef first = T.LLVMConstInt(m->i64, value::TagStr, 0);
    T.LLVMBuildCondBr(B, T.LLVMBuildICmp(B, llvmapi::IntUGE, tag, first, ""), work, done);
    T.LLVMPositionBuilderAtEnd(B, work);
    ValueRef args[2] = {tag, payload};
    const FunctionRef* callee = m->functions.find(Text{body, strlen(body)});
    T.LLVMBuildCall2(B, callee->type, callee->function, args, 2, "");
    T.LLVMBuildBr(B, done);
    T.LLVMPositionBuilderAtEnd(B, done);
    T.LLVMBuildRetVoid(B);
}

// Defines the guard name around body (defined first). ok or outOfMemory.
Status countingGuard(Compiler* c, const char* name, const char* body) {
    ModuleRecord* m = &c->module;
    FunctionRef f;
    if (Status err = declareCounting(m, name, &f); err != Status::ok || !f.function) return err;
    BasicBlockRef entry = T.LLVMAppendBasicBlockInContext(m->context, f.function, "entry");
    BasicBlockRef work = T.LLVMAppendBasicBlockInContext(m->context, f.function, "count");
    BasicBlockRef done = T.LLVMAppendBasicBlockInContext(m->context, f.function, "counted");
    BuilderRef B = T.LLVMCreateBuilderInContext(m->context);
    T.LLVMPositionBuilderAtEnd(B, entry);
    guardBody(m, B, f.function, work, done, body);
    T.LLVMDisposeBuilder(B);
    return Status::ok;
}

}  // namespace

Status declareHelpers(Compiler* c) {
    ModuleRecord* m = &c->module;
    m->keyCounter = &c->keyCounter;
    m->keyOrigins = c->keyOrigins;
    TypeRef params[16];
    for (const helpers::HelperSignature& h : helpers::helperSignatures) {
        size_t nameLength = strlen(h.name);
        if (m->functions.find(Text{h.name, nameLength})) continue;
        size_t letters = strlen(h.signature);
        for (size_t i = 1; i < letters; i++) params[i - 1] = letterType(m, h.signature[i]);
        TypeRef type =
            T.LLVMFunctionType(letterType(m, h.signature[0]), params, unsigned(letters - 1), 0);
        char* copy = backend::copyText(h.name, nameLength);
        if (!copy) return Status::outOfMemory;
        // External, no attributes, and not in the declared list: a roll-back never deletes them.
        ValueRef fn = T.LLVMAddFunction(m->module, copy, type);
        if (!m->functions.put(Text{copy, nameLength}, FunctionRef{fn, type})) {
            T.LLVMDeleteFunction(fn);
            free(copy);
            return Status::outOfMemory;
        }
    }
    static const char* const kOverflow[3] = {"llvm.sadd.with.overflow", "llvm.ssub.with.overflow",
                                             "llvm.smul.with.overflow"};
    for (int i = 0; i < 3; i++) {
        unsigned id = T.LLVMLookupIntrinsicID(kOverflow[i], strlen(kOverflow[i]));
        TypeRef overload = m->i64;
        ValueRef fn = T.LLVMGetIntrinsicDeclaration(m->module, id, &overload, 1);
        c->overflow[i] = FunctionRef{fn, T.LLVMGlobalGetValueType(fn)};
    }
    // Without it every failure check is a coin toss to the optimizer, and a statement a few
    // dozen checks into a function looks so rarely run that nothing is inlined into it.
    static const char kExpect[] = "llvm.expect";
    TypeRef bit = m->i1;
    ValueRef expect = T.LLVMGetIntrinsicDeclaration(
        m->module, T.LLVMLookupIntrinsicID(kExpect, sizeof kExpect - 1), &bit, 1);
    c->expect = FunctionRef{expect, T.LLVMGlobalGetValueType(expect)};
    for (const CountingFunction& f : kCountingFunctions) {
        if (Status err = decrefBody(c, f.body, f.helper, f.mode); err != Status::ok) return err;
        if (Status err = countingGuard(c, f.guard, f.body); err != Status::ok) return err;
    }
    return Status::ok;
}

// A module marked "alwaysinline" while small can't be marked "noinline" at level 2 too: the
// verifier refuses a function with both.
static_assert(kInlineCountsOptimized >= kInlineCountingBlocks);

void inlineCounting(Compiler* c) {
    ModuleRecord* m = &c->module;
    if (m->blockCount > kInlineCountingBlocks) return;
    for (const CountingFunction& counting : kCountingFunctions)
        for (const char* name : {counting.guard, counting.body})
            if (const FunctionRef* f = m->functions.find(Text{name, strlen(name)}))
                markFunction(m->context, f->function, "alwaysinline");
}

void inlineCountingOptimized(llvmapi::ModuleRef module, uint32_t level, uint64_t blocks,
                             bool first) {
    const llvmapi::OptionalTable& O = llvmapi::optional;
    if (level < 2 || !O.LLVMGetNamedFunction) return;
    llvmapi::ContextRef context = T.LLVMGetModuleContext(module);
    // A small module's were marked before its key (inlineCounting); marking again is harmless.
    const char* attribute = blocks > kInlineCountsOptimized ? "noinline" : "alwaysinline";
    for (const CountingFunction& counting : kCountingFunctions) {
        if (ValueRef f = O.LLVMGetNamedFunction(module, counting.guard))
            markFunction(context, f, "alwaysinline");
        if (first) continue;
        if (ValueRef f = O.LLVMGetNamedFunction(module, counting.body))
            markFunction(context, f, attribute);
    }
}

ValueRef countedTagTest(BuilderRef B, TypeRef i64, ValueRef tag, uint64_t mask) {
    auto constant = [&](uint64_t v) { return T.LLVMConstInt(i64, v, 0); };
    ValueRef small = T.LLVMBuildICmp(B, llvmapi::IntULT, tag, constant(32), "");
    ValueRef shift = T.LLVMBuildAnd(B, tag, constant(31), "");
    ValueRef bits = T.LLVMBuildLShr(B, constant(mask), shift, "");
    ValueRef bit = T.LLVMBuildAnd(B, bits, constant(1), "");
    ValueRef set = T.LLVMBuildICmp(B, llvmapi::IntNE, bit, constant(0), "");
    ValueRef low = T.LLVMBuildAnd(B, tag, constant(0xffffffffull), "");
    ValueRef rt = T.LLVMBuildICmp(B, llvmapi::IntEQ, low, constant(value::TagRuntime), "");
    return T.LLVMBuildOr(B, T.LLVMBuildAnd(B, small, set, ""), rt, "");
}

Status decrefBody(Compiler* c, const char* name, const char* helper, int mode) {
    ModuleRecord* m = &c->module;
    FunctionRef f;
    if (Status err = declareCounting(m, name, &f); err != Status::ok || !f.function) return err;
    // "alwaysinline" comes when the module is finished and small (inlineCounting).

    Builder b{};
    b.module = m;
    b.function = f.function;
    BasicBlockRef entry = T.LLVMAppendBasicBlockInContext(m->context, f.function, "entry");
    BasicBlockRef start = T.LLVMAppendBasicBlockInContext(m->context, f.function, "start");
    b.entryBuilder = T.LLVMCreateBuilderInContext(m->context);
    b.builder = T.LLVMCreateBuilderInContext(m->context);
    T.LLVMPositionBuilderAtEnd(b.entryBuilder, entry);
    T.LLVMPositionBuilderAtEnd(b.builder, start);
    BasicBlockRef counted, change, other, python, done, freeBlock = nullptr;
    Status err = newBlock(&b, "counted", &counted);
    if (err == Status::ok) err = newBlock(&b, "change", &change);
    if (err == Status::ok) err = newBlock(&b, "other", &other);
    if (err == Status::ok) err = newBlock(&b, "python", &python);
    if (err == Status::ok) err = newBlock(&b, "done", &done);
    if (err == Status::ok && mode == 1) err = newBlock(&b, "free", &freeBlock);
    if (err != Status::ok) {
        T.LLVMDisposeBuilder(b.entryBuilder);
        T.LLVMDisposeBuilder(b.builder);
        b.blocks.free();
        return err;
    }

    BuilderRef B = b.builder;
    ValueRef tag = T.LLVMGetParam(f.function, 0);
    ValueRef payload = T.LLVMGetParam(f.function, 1);
    auto i64 = [&](uint64_t v) { return T.LLVMConstInt(m->i64, v, 0); };

    // start: is the tag one of the counted block tags, or an rt value's (its scope in the
    // high half)?
    T.LLVMBuildCondBr(B, countedTagTest(B, m->i64, tag, value::kCountedTags), counted, other);

    // counted: immortal counts are never changed.
    T.LLVMPositionBuilderAtEnd(B, counted);
    ValueRef address = T.LLVMBuildIntToPtr(B, payload, m->ptr, "");
    ValueRef count = T.LLVMBuildLoad2(B, m->i64, address, "");
    T.LLVMSetAlignment(count, 8);
    T.LLVMBuildCondBr(B, T.LLVMBuildICmp(B, llvmapi::IntULT, count, i64(value::kImmortal), ""),
                      change, done);

    // change: one more, or one fewer and freed at zero.
    T.LLVMPositionBuilderAtEnd(B, change);
    ValueRef changed =
        mode == 0 ? T.LLVMBuildAdd(B, count, i64(1), "") : T.LLVMBuildSub(B, count, i64(1), "");
    T.LLVMSetAlignment(T.LLVMBuildStore(B, changed, address), 8);
    if (mode == 0) {
        T.LLVMBuildBr(B, done);
    } else {
        T.LLVMBuildCondBr(B, T.LLVMBuildICmp(B, llvmapi::IntEQ, changed, i64(0), ""), freeBlock,
                          done);
        T.LLVMPositionBuilderAtEnd(B, freeBlock);
        ValueRef args[2] = {tag, payload};
        call(&b, "wn_free", args, 2);
        T.LLVMBuildBr(B, done);
    }

    // other: a Python object goes to the helper; an ahead-of-time build has none.
    T.LLVMPositionBuilderAtEnd(B, other);
    if (!m->keyOrigins) {
        T.LLVMBuildCondBr(B, T.LLVMBuildICmp(B, llvmapi::IntEQ, tag, i64(value::TagPy), ""), python,
                          done);
        T.LLVMPositionBuilderAtEnd(B, python);
        ValueRef args[2] = {tag, payload};
        call(&b, helper, args, 2);
        T.LLVMBuildBr(B, done);
    } else {
        T.LLVMBuildBr(B, done);
    }

    T.LLVMPositionBuilderAtEnd(B, done);
    T.LLVMBuildRetVoid(B);
    T.LLVMBuildBr(b.entryBuilder, start);
    // Blocks left open (the empty "python" of an ahead-of-time build) end unreachable.
    BasicBlockRef fixed[2] = {entry, start};
    for (BasicBlockRef block : fixed)
        if (!T.LLVMGetBasicBlockTerminator(block)) {
            T.LLVMPositionBuilderAtEnd(B, block);
            T.LLVMBuildUnreachable(B);
        }
    for (size_t i = 0; i < b.blocks.count; i++)
        if (!T.LLVMGetBasicBlockTerminator(b.blocks[i])) {
            T.LLVMPositionBuilderAtEnd(B, b.blocks[i]);
            T.LLVMBuildUnreachable(B);
        }
    T.LLVMDisposeBuilder(b.entryBuilder);
    T.LLVMDisposeBuilder(b.builder);
    b.blocks.free();
    return Status::ok;
}

}  // namespace wuna::compile
