// The pieces the operator emitters share (see operators.h).
#include "compiler/codegen/operators.h"

#include "compiler/codegen/attributes_common.h"

#include "wuna/runtime/value_layout.h"

namespace wuna::compile::ops {

namespace {

const llvmapi::Table& T = llvmapi::table;

// Bit 4 is all that tells a checked int (tag 2) from a plain one (tag 18).
constexpr uint64_t kIntTagBit = value::TagPint ^ value::TagInt;
// The two tests below rely on the tags differing in exactly this one bit: 18 ^ 2 = 16. With more
// bits between them, masking would also accept tags that are neither int.
static_assert(kIntTagBit == 16);

}  // namespace

// A side known to be int costs no instruction: it gives a constant true, and its tag is never
// looked at.
ValueRef smallIntSide(Emitter* e, ValueRef tag, KnownKind kind) {
    if (kind == KnownKind::int_) return T.LLVMConstInt(e->compiler->module.i1, 1, 0);
    openBlock(&e->builder);
    // Clearing bit 4 maps 18 to 2 and leaves 2 alone, while a node's tag 11 stays 11 and fails the
    // compare.
    ValueRef cleared = T.LLVMBuildAnd(e->builder.builder, tag, constI64(e, ~kIntTagBit), "");
    return icmp(&e->builder, llvmapi::IntEQ, cleared, constI64(e, value::TagInt));
}

// Both sides are tested without a branch, so the caller needs only one conditional branch on the
// result.
ValueRef smallIntTest(Emitter* e, const Operand& left, const Operand& right) {
    ValueRef l = smallIntSide(e, left.tag, left.kind);
    ValueRef r = smallIntSide(e, right.tag, right.kind);
    openBlock(&e->builder);
    return T.LLVMBuildAnd(e->builder.builder, l, r, "");
}

// Sets the bit where smallIntSide clears it: 2 and 18 both become 18, but 11 becomes 27. It takes
// no known kind, so the test is emitted each time.
ValueRef isSmallInt(Emitter* e, ValueRef tag) {
    openBlock(&e->builder);
    ValueRef set = T.LLVMBuildOr(e->builder.builder, tag, constI64(e, kIntTagBit), "");
    return icmp(&e->builder, llvmapi::IntEQ, set, constI64(e, value::TagPint));
}

// On failure the entries of out from the failing name onward are left unwritten.
Status makeBlocks(Emitter* e, const char* const* names, unsigned count, BasicBlockRef* out) {
    for (unsigned i = 0; i < count; i++)
        if (Status err = newBlock(&e->builder, names[i], &out[i]); err != Status::ok) return err;
    return Status::ok;
}

// LLVM wants phis ahead of a block's other instructions, so call this before emitting anything
// else there. fromA and fromB must be the blocks that really branch here.
ValueRef phi2(Emitter* e, ValueRef a, BasicBlockRef fromA, ValueRef b, BasicBlockRef fromB) {
    openBlock(&e->builder);
    ValueRef phi = T.LLVMBuildPhi(e->builder.builder, e->compiler->module.i64, "");
    ValueRef values[2] = {a, b};
    BasicBlockRef blocks[2] = {fromA, fromB};
    T.LLVMAddIncoming(phi, values, blocks, 2);
    return phi;
}

// Neither tests ok nor releases the operands; both are left to the caller. The result lands in the
// emitter's scratch slot, which other helper calls also use, so load it before the next one.
Status callPairHelper(Emitter* e, const char* helper, int32_t site, int32_t code,
                      const Operand& left, const Operand& right, ValueRef* ok) {
    ValueRef args[8] = {e->runContext, siteValue(e, site), constI32(e, code), left.tag,
                        left.payload,  right.tag,          right.payload,     e->scratch};
    return callHelper(e, helper, args, 8, ok);
}

Status callPairConsuming(Emitter* e, const char* helper, int32_t site, int32_t code,
                         const Operand& left, const Operand& right, KnownKind kind, Operand* out) {
    ValueRef ok;
    if (Status err = callPairHelper(e, helper, site, code, left, right, &ok); err != Status::ok)
        return err;
    // Released before the test, so the failure branch owes nothing for them.
    if (Status err = release(e, dynShape(left)); err != Status::ok) return err;
    if (Status err = release(e, dynShape(right)); err != Status::ok) return err;
    // The slot is loaded only after this check, on the path where the helper succeeded.
    if (Status err = checkOk(e, ok); err != Status::ok) return err;
    *out = loadOperand(e, e->scratch, kind);
    return Status::ok;
}

Status joinHelperSide(Emitter* e, const char* helper, int32_t site, int32_t code,
                      const Operand& left, const Operand& right, KnownKind kind,
                      BasicBlockRef done, ValueRef inlineValue, BasicBlockRef inlineEnd,
                      Operand* out) {
    ValueRef ok;
    if (Status err = callPairHelper(e, helper, site, code, left, right, &ok); err != Status::ok)
        return err;
    // Released after the join; the failure branch drops them itself.
    Shape held[2] = {dynShape(left), dynShape(right)};
    if (Status err = checkOkHolding(e, ok, held, 2); err != Status::ok) return err;
    Operand loaded = loadOperand(e, e->scratch, kind);
    // Taken after the check and the load, because emitting them may move the builder to another
    // block, and the phis must name the one that branches to done.
    BasicBlockRef helperEnd = e->builder.current;
    br(&e->builder, done);
    enter(&e->builder, done);
    // Only the kind of this operand survives; the phis replace its tag and payload.
    Operand result = constantOperand(e, value::TagPint, 0, kind);
    result.tag = phi2(e, constI64(e, value::TagPint), inlineEnd, loaded.tag, helperEnd);
    result.payload = phi2(e, inlineValue, inlineEnd, loaded.payload, helperEnd);
    // Placed after both phis, this single release serves the inline path and the helper path
    // alike.
    if (Status err = release(e, held[0]); err != Status::ok) return err;
    if (Status err = release(e, held[1]); err != Status::ok) return err;
    *out = result;
    return Status::ok;
}

Status checkOkHolding(Emitter* e, ValueRef ok, const Shape* held, unsigned count) {
    // With 3 temporaries and 2 held shapes, checkOk sees 5, and the list is back to 3 afterwards,
    // whether or not it succeeds. On the success path the caller still owns the shapes.
    size_t mark = e->temporaries.count;
    for (unsigned i = 0; i < count; i++)
        if (!e->temporaries.push(held[i])) {
            e->temporaries.cut(mark);
            return Status::outOfMemory;
        }
    Status err = checkOk(e, ok);
    e->temporaries.cut(mark);
    return err;
}

Operand boolOperand(Emitter* e, ValueRef bit) {
    return attrs::boolOperand(e, attrs::zext64(e, bit));
}

Status materializeAfter(Emitter* e, const Shape& shape, int32_t site, const Operand* held,
                        Operand* out) {
    size_t mark = e->temporaries.count;
    // A null operand, or one of a kind that is never counted, has nothing to release and isn't
    // pushed.
    if (held && !neverCounted(held->kind) && !e->temporaries.push(dynShape(*held)))
        return Status::outOfMemory;
    Status err = materialize(e, shape, site, out);
    e->temporaries.cut(mark);
    return err;
}

}  // namespace wuna::compile::ops
