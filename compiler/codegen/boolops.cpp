// and, or, not and comparison chains (see expression_parts.h). Each is decided while
// compiling as far as the operands allow; the rest becomes explicit control flow. and/or
// evaluate each operand at most once, stop at the first that decides and yield that operand
// itself; a chain evaluates each comparand at most once and stops at its first false link,
// as Python does, so a later comparand (and its side effects, and its errors) is not reached.
#include "compiler/codegen/expression_parts.h"
#include "compiler/codegen/statements_flow.h"
#include "compiler/front/stable.h"
#include "wuna/runtime/value.h"

namespace wuna::compile {

namespace {

const llvmapi::Table& T = llvmapi::table;
using front::Expr;

// Raises the run-time control-flow depth of the body and the emitter while code that runs
// only on some paths is compiled (lists and dicts made then are inside run-time control flow).
struct ConditionalCode {
    Emitter* e;
    Semantic* s;
    bool raised = false;
    ConditionalCode(Emitter* emitter, Semantic* body) : e(emitter), s(body) {}
    ~ConditionalCode() { lower(); }
    void raise() {
        if (raised) return;
        raised = true;
        s->controlDepth++;
        e->controlDepth++;
    }
    void lower() {
        if (!raised) return;
        raised = false;
        s->controlDepth--;
        e->controlDepth--;
    }
};

// A value whose truth is known only when the code runs: a run-time value, or a Python object
// of a type whose truth may change.
Status truthAtRunTime(const Shape& shape, bool* out) {
    *out = shape.kind == ShapeKind::dyn;
    if (shape.kind != ShapeKind::py) return Status::ok;
    int stable = front::isStable(shape.py);
    if (stable < 0) return Status::pythonError;
    *out = stable == 0;
    return Status::ok;
}

// One run-time step of and/or: a holds the accumulated value (run-time); next is compiled
// only on the path where a does not decide. *a becomes the value that reaches the end.
Status runtimeStep(Emitter* e, Semantic* s, bool isAnd, const Expr* next, Shape* a) {
    Builder* b = &e->builder;
    BranchTargets targets(s);
    if (Status err = targets.prepare(e, next); err != Status::ok) return err;
    Operand held;
    if (Status err = materialize(e, *a, s->site, &held); err != Status::ok) return err;
    KnownKind kind = held.kind;
    ValueRef slot = freshSlot(e);
    if (Status err = storeOperand(e, slot, &held); err != Status::ok) return err;
    // The slot keeps the reference and lends the value to the truth test, whose failure (a
    // Python object's __bool__ may raise) releases the slot's on the way out.
    held.borrowFlag = nullptr;
    size_t mark = e->temporaries.count;
    if (!e->temporaries.push(dynShape(held))) return Status::outOfMemory;
    Truth t;
    Status tested = emitTruthy(e, dynShape(lendOperand(e, held)), s->site, &t);
    e->temporaries.cut(mark);
    if (tested != Status::ok) return tested;
    BasicBlockRef more, end;
    if (Status err = newBlock(b, "boolop_next", &more); err != Status::ok) return err;
    if (Status err = newBlock(b, "boolop_end", &end); err != Status::ok) return err;
    ValueRef bit = t.isValue ? t.value : T.LLVMConstInt(e->compiler->module.i1, t.known & 1, 0);
    condBr(b, bit, isAnd ? more : end, isAnd ? end : more);
    enter(b, more);
    // The accumulated value is not the result on this path.
    if (Status err = release(e, dynShape(loadOperand(e, slot, kind))); err != Status::ok)
        return err;
    KnownKind nextKind;
    {
        ConditionalCode conditional(e, s);
        conditional.raise();
        targets.enter();
        Shape value;
        size_t made = s->tracked.count;
        if (Status err = emitExpr(e, s, next, &value); err != Status::ok) return err;
        Operand o;
        if (Status err = materialize(e, value, s->site, &o); err != Status::ok) return err;
        nextKind = o.kind;
        if (Status err = storeOperand(e, slot, &o); err != Status::ok) return err;
        // The lists this operand made go back on its own path: the short cut never made them.
        if (Status err = dropDeadContainersFrom(e, s, made); err != Status::ok) return err;
    }
    targets.leave();
    br(b, end);
    enter(b, end);
    *a = dynShape(loadOperand(e, slot, nextKind == kind ? kind : KnownKind::unknown));
    return Status::ok;
}

// The right operand of a link that is also the left operand of the next one: a second holder
// (for run-time values a second reference, for tuples of run-time items a copy); a value that
// holds no reference is simply used twice. The second reference is held by a plain operand: a
// borrowed read's flag lets one release through, so it stays with the first holder alone.
Status secondHolder(Emitter* e, Semantic* s, Shape* value, Shape* copy) {
    if (!mayHoldReference(*value)) {
        *copy = *value;
        return Status::ok;
    }
    if (value->kind != ShapeKind::dyn) return ownCopy(e, *value, copy);
    Operand o;
    if (Status err = materialize(e, *value, s->site, &o); err != Status::ok) return err;
    if (Status err = addReference(e, &o); err != Status::ok) return err;
    *value = dynShape(o);
    *copy = *value;
    copy->dyn.borrowFlag = nullptr;
    copy->dyn.source = nullptr;
    return Status::ok;
}

Status storeBit(Emitter* e, ValueRef slot, bool value) {
    openBlock(&e->builder);
    storeWord(e, constI64(e, value ? 1 : 0), slotPayload(e, slot));
    return Status::ok;
}

}  // namespace

Status emitBoolOp(Emitter* e, Semantic* s, const Expr* expr, Shape* out) {
    bool isAnd = expr->kind == front::ExprKind::and_;
    front::ExprList operands = isAnd ? expr->and_ : expr->or_;
    Shape a;
    if (Status err = emitExpr(e, s, operands.items[0], &a); err != Status::ok) return err;
    for (uint64_t i = 1; i < operands.count; i++) {
        bool runTime;
        if (Status err = truthAtRunTime(a, &runTime); err != Status::ok) return err;
        if (runTime) {
            if (Status err = runtimeStep(e, s, isAnd, operands.items[i], &a); err != Status::ok)
                return err;
            continue;
        }
        Truth t;
        if (Status err = emitTruthy(e, a, s->site, &t); err != Status::ok) return err;
        if ((t.known & 1) != isAnd) break;  // a decides: the rest is never compiled
        // Not the result: a tuple's run-time items are dropped with it.
        if (Status err = release(e, a); err != Status::ok) return err;
        if (Status err = emitExpr(e, s, operands.items[i], &a); err != Status::ok) return err;
    }
    *out = a;
    return Status::ok;
}

namespace {

bool isBoolOp(const Expr* expr) {
    return expr->kind == front::ExprKind::and_ || expr->kind == front::ExprKind::or_;
}

bool isNot(const Expr* expr) {
    return expr->kind == front::ExprKind::unary && expr->unary.op == front::UnaryOp::not_;
}

// The truth of and/or in a test: each operand's truth in turn, and a run-time one branches,
// on its deciding truth (false for and, true for or), to where the whole test is decided.
// Operands after the first that decides on every path are never compiled; and when every
// path that gets past the deciding branches ends in the deciding truth too (x and <false>),
// the test is known while compiling, so the branch it never takes is not compiled either.
Status boolOpTruth(Emitter* e, Semantic* s, const Expr* expr, Truth* out) {
    bool isAnd = expr->kind == front::ExprKind::and_;
    front::ExprList operands = isAnd ? expr->and_ : expr->or_;
    uint8_t decides = isAnd ? 0 : 1;
    Builder* b = &e->builder;
    BasicBlockRef decided = nullptr;
    ConditionalCode conditional(e, s);
    // Declared after conditional: left before the depth comes down.
    BranchTargets targets(s);
    Truth t{};
    for (uint64_t i = 0; i < operands.count; i++) {
        // testTruth gives the operand's lists back before the paths part: a later operand runs
        // on some of them only.
        if (Status err = testTruth(e, s, operands.items[i], &t); err != Status::ok) return err;
        if (i + 1 == operands.count) break;
        if (!t.isValue) {
            if ((t.known & 1) == decides)
                break;  // decided on this path: the rest is never compiled
            continue;
        }
        BasicBlockRef more;
        // At the first run-time branch every later operand comes to run on some paths only.
        bool first = !decided;
        if (first)
            if (Status err = newBlock(b, "test_decided", &decided); err != Status::ok) return err;
        if (Status err = newBlock(b, "test_next", &more); err != Status::ok) return err;
        for (uint64_t j = i + 1; first && j < operands.count; j++)
            if (Status err = targets.prepare(e, operands.items[j]); err != Status::ok) return err;
        condBr(b, t.value, isAnd ? more : decided, isAnd ? decided : more);
        enter(b, more);
        conditional.raise();
        targets.enter();
    }
    if (!decided) {
        *out = t;
        return Status::ok;
    }
    // t is the truth on the one path that got past every deciding branch.
    if (!t.isValue && (t.known & 1) == decides) {
        enter(b, decided);
        *out = t;
        return Status::ok;
    }
    BasicBlockRef join;
    if (Status err = newBlock(b, "test_join", &join); err != Status::ok) return err;
    ValueRef last = t.isValue ? t.value : T.LLVMConstInt(e->compiler->module.i1, t.known & 1, 0);
    openBlock(b);
    BasicBlockRef from[2] = {b->current, decided};
    br(b, join);
    enter(b, decided);
    br(b, join);
    enter(b, join);
    ValueRef values[2] = {last, T.LLVMConstInt(e->compiler->module.i1, decides, 0)};
    ValueRef bit = T.LLVMBuildPhi(b->builder, e->compiler->module.i1, "");
    T.LLVMAddIncoming(bit, values, from, 2);
    *out = Truth{bit, 0, 1};
    return Status::ok;
}

Status truthOf(Emitter* e, Semantic* s, const Expr* expr, Truth* out, bool consumers) {
    // A consumer's and/or element is the generator's value (each operand's truth tested in
    // the generator), whose truth the consumer tests again outside it: so it is compiled as a
    // value below, not as a test.
    if (isBoolOp(expr) && !consumers) return boolOpTruth(e, s, expr, out);
    if (isNot(expr)) {
        Truth t;
        if (Status err = testTruth(e, s, expr->unary.operand, &t); err != Status::ok) return err;
        *out = t;
        if (!t.isValue) {
            out->known = (t.known & 1) ? 0 : 1;
            return Status::ok;
        }
        openBlock(&e->builder);
        out->value = T.LLVMBuildXor(e->builder.builder, t.value,
                                    T.LLVMConstInt(e->compiler->module.i1, 1, 0), "");
        return Status::ok;
    }
    Shape value;
    if (Status err = emitExpr(e, s, expr, &value); err != Status::ok) return err;
    // The consumer's test stands outside the generator whose element the value is: a
    // StopIteration of a __bool__ is not the generator's to turn.
    bool outside = consumers && e->stopGuards.count;
    StopGuardRecord guard{};
    if (outside) {
        guard = e->stopGuards[e->stopGuards.count - 1];
        e->stopGuards.cut(e->stopGuards.count - 1);
    }
    Status err = emitTruthy(e, value, s->site, out);
    if (outside) (void)e->stopGuards.push(guard);  // back in the room it just left
    if (err != Status::ok) return err;
    // A known truth leaves the value to its holder; a tuple's run-time items go here.
    if (!out->isValue) return release(e, value);
    return Status::ok;
}

}  // namespace

Status testTruth(Emitter* e, Semantic* s, const Expr* expr, Truth* out, bool consumers) {
    size_t made = s->tracked.count;
    if (Status err = truthOf(e, s, expr, out, consumers); err != Status::ok) return err;
    // The lists the test made are dead once its truth is known: given back here, before the
    // paths part, where every path that goes on made them.
    return dropDeadContainersFrom(e, s, made);
}

Status emitNot(Emitter* e, Semantic* s, const Expr* expr, Shape* out) {
    Shape operand;
    if (Status err = emitExpr(e, s, expr->unary.operand, &operand); err != Status::ok) return err;
    Truth t;
    if (Status err = emitTruthy(e, operand, s->site, &t); err != Status::ok) return err;
    if (!t.isValue) {
        // A known truth leaves the operand to its holder; a tuple's run-time items go here.
        if (Status err = release(e, operand); err != Status::ok) return err;
        *out = scalarShape(ShapeKind::bool_);
        out->bool_ = (t.known & 1) ? 0 : 1;
        return Status::ok;
    }
    openBlock(&e->builder);
    ValueRef flipped = T.LLVMBuildXor(e->builder.builder, t.value,
                                      T.LLVMConstInt(e->compiler->module.i1, 1, 0), "");
    *out = runtimeBool(e, flipped);
    return Status::ok;
}

Status emitCompareChain(Emitter* e, Semantic* s, const Expr* expr, Shape* out) {
    Builder* b = &e->builder;
    uint64_t n = expr->compare.ops.count;
    ConditionalCode conditional(e, s);
    ValueRef result = nullptr;  // the bool's payload slot once a link is decided at run time
    BasicBlockRef end = nullptr;
    bool knownFalse = false;
    Shape left;
    if (Status err = emitExpr(e, s, expr->compare.left, &left); err != Status::ok) return err;
    for (uint64_t i = 0; i < n; i++) {
        bool last = i + 1 == n;
        Shape right, next;
        {
            LiveMark mark(e);
            if (Status err = keepLive(e, left); err != Status::ok) return err;
            if (Status err = emitExpr(e, s, expr->compare.comparators.items[i], &right);
                err != Status::ok)
                return err;
        }
        next = right;
        if (!last) {
            if (Status err = secondHolder(e, s, &right, &next); err != Status::ok) return err;
        }
        Shape link;
        {
            // The next link's left operand is released by an error exit of this comparison.
            LiveMark mark(e);
            if (!last) {
                if (Status err = keepLive(e, next); err != Status::ok) return err;
            }
            if (Status err = emitCompare(e, s, expr->compare.ops.items[i], &left, &right,
                                         expr->position, &link);
                err != Status::ok)
                return err;
        }
        Truth t;
        if (Status err = emitTruthy(e, link, s->site, &t); err != Status::ok) return err;
        if (!t.isValue) {
            if (t.known & 1) {
                left = next;
                continue;
            }
            // A false link ends the chain: the later comparands are never evaluated.
            if (!last) {
                if (Status err = release(e, next); err != Status::ok) return err;
            }
            knownFalse = true;
            break;
        }
        if (!result) {
            result = freshSlot(e);
            if (Status err = newBlock(b, "chain_end", &end); err != Status::ok) return err;
        }
        BasicBlockRef holds, fails;
        if (Status err = newBlock(b, "chain_next", &holds); err != Status::ok) return err;
        if (Status err = newBlock(b, "chain_false", &fails); err != Status::ok) return err;
        condBr(b, t.value, holds, fails);
        enter(b, fails);
        if (!last) {
            if (Status err = release(e, next); err != Status::ok) return err;
        }
        if (Status err = storeBit(e, result, false); err != Status::ok) return err;
        br(b, end);
        enter(b, holds);
        // What follows runs only when every link so far held.
        conditional.raise();
        left = next;
    }
    if (!result) {
        *out = scalarShape(ShapeKind::bool_);
        out->bool_ = knownFalse ? 0 : 1;
        return Status::ok;
    }
    if (Status err = storeBit(e, result, !knownFalse); err != Status::ok) return err;
    br(b, end);
    enter(b, end);
    Operand o = constantOperand(e, value::TagBool, 0, KnownKind::bool_);
    o.payload = loadWord(e, slotPayload(e, result));
    *out = dynShape(o);
    return Status::ok;
}

}  // namespace wuna::compile
