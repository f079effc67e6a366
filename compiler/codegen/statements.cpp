// Statement lowering (see lower.h): one IR statement at a time, in the function being emitted.
//
// What is known while compiling is folded: an if on a known condition compiles only its
// branch, an assert known true leaves no code, an assignment to a local outside run-time
// control flow emits nothing (the local keeps the shape). Everything else becomes run-time
// blocks. Loops, try and raise are the control group's (lowerWhile, lowerFor, lowerTry,
// lowerRaise); expressions and calls go through emitExpr.
#include <cstring>

#include "compiler/backend/compile_error.h"
#include "compiler/codegen/lower.h"
#include "compiler/codegen/statements_flow.h"
#include "wuna/runtime/errors.h"
#include "wuna/runtime/value.h"

namespace wuna::compile {

namespace {

using front::Stmt;
using front::StmtKind;

const llvmapi::Table& T = llvmapi::table;

// A compile error of the statement: the location prefix, then the text.
Status statementError(Emitter* e, const char* text, front::Text name = front::Text{nullptr, 0},
                      const char* rest = nullptr) {
    if (Status err = beginConstructError(e); err != Status::ok) return err;
    backend::List<char>* message = &e->compiler->message;
    Status err = appendText(message, text);
    if (err == Status::ok && name.data) err = appendText(message, name.data, size_t(name.length));
    if (err == Status::ok && rest) err = appendText(message, rest);
    // A message written without trouble still gives unsupported, so ok never comes out of here and
    // callers can return the result directly. Only a failure while building the text, such as
    // running out of memory, takes its place.
    return err == Status::ok ? Status::unsupported : err;
}

// --- assignments -----------------------------------------------------------------------------

Status lowerAssign(Emitter* e, Semantic* s, const Stmt* st) {
    Shape value;
    // The right side is compiled once, before any target, and the targets then receive it from
    // left to right.
    if (Status err = emitExpr(e, s, st->assign.value, &value); err != Status::ok) return err;
    const front::TargetList& targets = st->assign.targets;
    if (targets.count > 1 && value.kind == ShapeKind::dyn) {
        // a = b = v: one owned operand, one reference for each target (no shared borrow flag).
        Operand o;
        if (Status err = materialize(e, value, s->site, &o); err != Status::ok) return err;
        value = dynShape(o);
    }
    // Each target but the last gets a reference of its own, and the last takes over the original.
    // For a = b = v the turn i = 0 makes one more reference for a, and i = 1 hands value itself to
    // b, so two targets cost one increment.
    for (uint64_t i = 0; i < targets.count; i++) {
        Shape given = value;
        if (i + 1 < targets.count) {
            if (value.kind == ShapeKind::dyn) {
                // The tag and payload in given are already those of value, so counting one more
                // reference is enough to make it owned. Kinds that are never counted skip even
                // that.
                if (!neverCounted(value.dyn.kind))
                    if (Status err =
                            refcount(e, RefMode::increment, value.dyn.tag, value.dyn.payload);
                        err != Status::ok)
                        return err;
            } else if (Status err = ownCopy(e, value, &given); err != Status::ok) {
                return err;
            }
        }
        // The reference the later targets receive stays on the live temporaries while this
        // target runs (an item or attribute target compiles expressions that may fail).
        bool more = i + 1 < targets.count && mayHoldReference(value);
        if (more && !e->temporaries.push(value)) return Status::outOfMemory;
        // The mark is the index of the entry just pushed, or the current height when nothing was
        // pushed. Cutting back to it also drops whatever the target left above.
        size_t mark = e->temporaries.count - (more ? 1 : 0);
        Status err = emitAssign(e, s, targets.items[i], &given, st->position);
        // The cut takes the value off the list without giving up its reference, which the next
        // target still needs. It comes before the error check so that the list has its old height
        // on failure too.
        e->temporaries.cut(mark);
        if (err != Status::ok) return err;
    }
    return Status::ok;
}

// The right side of an augmented assignment, compiled while the current value is live: the
// current value stays on the live temporaries meanwhile, so that an error exit in the right
// side releases it; it leaves them before the operator, which consumes it.
Status augmentedRight(Emitter* e, Semantic* s, const Stmt* st, const Shape& current, Shape* right) {
    if (!e->temporaries.push(current)) return Status::outOfMemory;
    size_t mark = e->temporaries.count - 1;
    Status err = emitExpr(e, s, st->augAssign.value, right);
    e->temporaries.cut(mark);
    return err;
}

// The old value is read before the right side is compiled, so in x += f() the operator sees x as
// it was before f ran. The result is stored even when the operator changed the object in place,
// since the target may have to name a new one.
Status augmentLocalOrGlobal(Emitter* e, Semantic* s, const Stmt* st) {
    const front::Target& target = st->augAssign.target;
    Shape current, right, result;
    Status err = target.kind == front::TargetKind::local
                     ? emitLocalRead(e, s, target.local, st->position, &current)
                     : emitGlobal(e, s, target.global, st->position, &current);
    if (err != Status::ok) return err;
    if (Status err2 = augmentedRight(e, s, st, current, &right); err2 != Status::ok) return err2;
    if (Status err2 = emitInplace(e, s, st->augAssign.op, &current, &right, st->position, &result);
        err2 != Status::ok)
        return err2;
    return emitAssign(e, s, target, &result, st->position);
}

// The object expression is compiled once though it is used twice: make().n += 1 must call make a
// single time. The copy serves the read and the original is kept for the store at the end.
Status augmentAttribute(Emitter* e, Semantic* s, const Stmt* st) {
    const front::Target& target = st->augAssign.target;
    Shape object, copy, current, right, result;
    if (Status err = emitExpr(e, s, target.attribute.object, &object); err != Status::ok)
        return err;
    if (Status err = ownCopy(e, object, &copy); err != Status::ok) return err;
    // The original waits on the live temporaries through the read, the right side and the
    // operator, since an error exit from any of them has to release it.
    if (!e->temporaries.push(object)) return Status::outOfMemory;
    size_t mark = e->temporaries.count - 1;
    Status err = emitAttribute(e, s, &copy, target.attribute.name, st->position, &current);
    if (err == Status::ok) err = augmentedRight(e, s, st, current, &right);
    if (err == Status::ok)
        err = emitInplace(e, s, st->augAssign.op, &current, &right, st->position, &result);
    // The object leaves the temporaries before emitSetAttr receives it. Left on the list, it would
    // have two owners during the store.
    e->temporaries.cut(mark);
    if (err != Status::ok) return err;
    return emitSetAttr(e, s, &object, target.attribute.name, &result, st->position);
}

// Object and index are each compiled once and used for both the read and the store, so a[i()] += v
// calls i once. The order is object, index, read, right side, operator, store.
Status augmentItem(Emitter* e, Semantic* s, const Stmt* st) {
    const front::Target& target = st->augAssign.target;
    Shape object, index, objectCopy, indexCopy, current, right, result;
    // Taken before either push, so the single cut below removes none, one or two entries,
    // depending on how far the chain of steps got before an error.
    size_t mark = e->temporaries.count;
    Status err = emitExpr(e, s, target.item.object, &object);
    if (err == Status::ok && !e->temporaries.push(object)) err = Status::outOfMemory;
    if (err == Status::ok) err = emitExpr(e, s, target.item.index, &index);
    if (err == Status::ok && !e->temporaries.push(index)) err = Status::outOfMemory;
    if (err == Status::ok) err = ownCopy(e, object, &objectCopy);
    if (err == Status::ok) err = ownCopy(e, index, &indexCopy);
    if (err == Status::ok)
        err = emitGetItem(e, s, &objectCopy, &indexCopy, st->position, &current);
    if (err == Status::ok) err = augmentedRight(e, s, st, current, &right);
    if (err == Status::ok)
        err = emitInplace(e, s, st->augAssign.op, &current, &right, st->position, &result);
    e->temporaries.cut(mark);
    if (err != Status::ok) return err;
    return emitSetItem(e, s, &object, &index, &result, st->position);
}

Status lowerAugAssign(Emitter* e, Semantic* s, const Stmt* st) {
    switch (st->augAssign.target.kind) {
    case front::TargetKind::local:
    case front::TargetKind::global: return augmentLocalOrGlobal(e, s, st);
    case front::TargetKind::tuple: return statementError(e, "augmented assignment to a tuple");
    case front::TargetKind::attribute: return augmentAttribute(e, s, st);
    case front::TargetKind::item: return augmentItem(e, s, st);
    }
    // Reached only by a target kind that has no case above; it is refused rather than left without
    // code.
    return refuseConstruct(e, "this augmented assignment");
}

Status lowerExprStatement(Emitter* e, Semantic* s, const Stmt* st) {
    Shape value;
    if (Status err = emitExpr(e, s, st->expr, &value); err != Status::ok) return err;
    // Nobody receives the value of an expression statement, so its reference is given back at
    // once.
    return release(e, value);
}

// --- if ----------------------------------------------------------------------------------------

// The maybe-unset bits of the listed locals.
struct UnsetBits {
    // The two lists run in parallel: bits[i] belongs to the local numbered locals[i]. Nothing
    // frees them on its own, so each user calls free on every way out.
    backend::List<uint32_t> locals;
    backend::List<uint8_t> bits;
    void free() {
        locals.free();
        bits.free();
    }
};

// After a failure the remaining callbacks return at once. Running out of memory between the two
// pushes leaves locals one longer than bits, so the lists may be read only when the result is ok.
// Numbers beyond the semantic's locals are skipped.
Status saveBits(Semantic* s, const backend::U32Set& changed, UnsetBits* out) {
    Status err = Status::ok;
    changed.forEach([&](uint32_t local, uint8_t) {
        if (err != Status::ok || local >= s->localCount) return;
        if (!out->locals.push(local) ||
            !out->bits.push(uint8_t(s->locals[local].noRelease & kMaybeUnset)))
            err = Status::outOfMemory;
    });
    return err;
}

// Refreshes the bits from the present state of the same locals. The list itself stays as saveBits
// filled it, which keeps several snapshots comparable index by index.
void readBits(const Semantic* s, UnsetBits* bits) {
    for (size_t i = 0; i < bits->locals.count; i++)
        bits->bits[i] = uint8_t(s->locals[bits->locals[i]].noRelease & kMaybeUnset);
}

void writeBits(Semantic* s, const UnsetBits& bits) {
    for (size_t i = 0; i < bits.locals.count; i++) {
        LocalRecord& local = s->locals[bits.locals[i]];
        // Only the maybe-unset bit is replaced. The other bits of noRelease are kept, as they may
        // have changed since the snapshot was taken.
        local.noRelease = uint8_t((local.noRelease & ~kMaybeUnset) | bits.bits[i]);
    }
}

// Whether the builder's block already ends in a jump: the branch doesn't reach the join.
bool branchLeft(const Emitter* e) {
    const Builder* b = &e->builder;
    // Without a current block the answer is false.
    return b->current && T.LLVMGetBasicBlockTerminator(b->current);
}

// One branch of a run-time if: its statements at the raised depth, as one merging region.
Status lowerBranch(Emitter* e, Semantic* s, front::StmtList body, BasicBlockRef join,
                   bool* reaches) {
    // The surrounding scope is put back before the error is looked at, so a branch that fails
    // doesn't leave its own scope behind for the code compiled next.
    BranchScope saved = currentBranch;
    currentBranch = BranchScope{s, s->controlDepth, s->tryDepth};
    Status err = lowerStatements(e, s, body);
    currentBranch = saved;
    if (err != Status::ok) return err;
    *reaches = !branchLeft(e) && !s->ended;
    // Whether the branch reaches the join is settled before this jump, while the block still shows
    // how the statements themselves ended.
    br(&e->builder, join);
    return Status::ok;
}

Status runTimeIf(Emitter* e, Semantic* s, const Stmt* st, ValueRef truth) {
    // Errors travel through err instead of returning early, because the set and the three
    // snapshots must be freed on every path. Each later step runs only while err is ok.
    backend::U32Set changed;
    UnsetBits before, afterThen, afterElse;
    // Both arms add to one set, so a variable assigned in just one of them is still moved to its
    // slot before the blocks split.
    Status err = changedVariables(st->if_.body.items, st->if_.body.count, &changed);
    if (err == Status::ok)
        err = changedVariables(st->if_.orelse.items, st->if_.orelse.count, &changed);
    // Every variable either branch assigns lives in its slot from here on, so the value after
    // the join is right on both paths.
    changed.forEach([&](uint32_t local, uint8_t) {
        if (err == Status::ok) err = materializeLocal(e, s, local);
    });
    // All three snapshots come from the same set, so index i means the same local in each and the
    // merge below can go by index. The last two are filled here only to get their lists; their
    // bits are read again after each arm.
    if (err == Status::ok) err = saveBits(s, changed, &before);
    if (err == Status::ok) err = saveBits(s, changed, &afterThen);
    if (err == Status::ok) err = saveBits(s, changed, &afterElse);
    changed.free();
    BasicBlockRef then = nullptr, otherwise = nullptr, endif = nullptr;
    if (err == Status::ok) err = newBlock(&e->builder, "then", &then);
    if (err == Status::ok) err = newBlock(&e->builder, "else", &otherwise);
    if (err == Status::ok) err = newBlock(&e->builder, "endif", &endif);
    bool thenReaches = false, elseReaches = false;
    if (err == Status::ok) {
        condBr(&e->builder, truth, then, otherwise);
        // The depth is raised for both arms and lowered again even when one fails. Return, break,
        // continue and del look at it to tell run-time control flow from code that runs on every
        // path.
        s->controlDepth++;
        enter(&e->builder, then);
        err = lowerBranch(e, s, st->if_.body, endif, &thenReaches);
        if (err == Status::ok) {
            readBits(s, &afterThen);
            // The else arm starts from the state before the if, not from the end of the then arm.
            // Without this, a local assigned only in the then arm would count as set in the else
            // arm.
            writeBits(s, before);
            enter(&e->builder, otherwise);
            err = lowerBranch(e, s, st->if_.orelse, endif, &elseReaches);
        }
        if (err == Status::ok) readBits(s, &afterElse);
        s->controlDepth--;
        if (err == Status::ok) enter(&e->builder, endif);
    }
    if (err == Status::ok) {
        // After the join a local may be unset when it may be on a path that reaches the join;
        // that is only settled here when this if runs on every path of its own region.
        for (size_t i = 0; i < before.locals.count; i++) {
            // Take x unset before the if and assigned only in the then arm. When both arms reach
            // the join, 0 from then and the bit from else leave x maybe unset. When the else arm
            // returns, only the 0 counts and x is known to be set.
            uint8_t merged = 0;
            if (thenReaches) merged |= afterThen.bits[i];
            if (elseReaches) merged |= afterElse.bits[i];
            // With no arm reaching the join there is nothing to merge, so the state from before
            // the if stays.
            if (!thenReaches && !elseReaches) merged = before.bits[i];
            // When the region around this if may itself be skipped, a bit set before the if stays
            // set, whatever the arms did. The merged bits go into afterThen, whose old value for
            // this index is no longer needed.
            afterThen.bits[i] = assignsOnEveryPath(s) ? merged : uint8_t(merged | before.bits[i]);
        }
        writeBits(s, afterThen);
    }
    before.free();
    afterThen.free();
    afterElse.free();
    return err;
}

Status lowerIf(Emitter* e, Semantic* s, const Stmt* st) {
    Truth truth;
    if (Status err = testTruth(e, s, st->if_.test, &truth); err != Status::ok) return err;
    // The lowest bit of known is the answer. The chosen arm is lowered in place at the same
    // control depth, so its assignments and returns are treated as if the if weren't there, and
    // the other arm isn't looked at.
    if (!truth.isValue)
        return lowerStatements(e, s, (truth.known & 1) ? st->if_.body : st->if_.orelse);
    return runTimeIf(e, s, st, truth.value);
}

// --- return, assert ----------------------------------------------------------------------------

Status lowerReturnStatement(Emitter* e, Semantic* s, const Stmt* st) {
    // A return without a value gives None.
    Shape value = noneShape();
    if (st->return_)
        if (Status err = emitExpr(e, s, st->return_, &value); err != Status::ok) return err;
    // Counts the returns that only some run-time paths take. One at depth zero isn't counted.
    if (s->controlDepth > 0) s->runTimeReturns++;
    return returnValue(e, s, &value);
}

}  // namespace

// Emits the making and raising of an exception, then jumps to exit, or to the usual error exit
// when exit is null. A null message makes an exception without arguments. The cause is taken over
// and released on every path of the emitted code. On success an open block is left behind, so the
// caller can go on emitting and must end that block itself.
Status raiseNewException(Emitter* e, int32_t site, errors::Kind kind, const Shape* message,
                         Operand* cause, BasicBlockRef exit) {
    uint64_t n = message ? 1 : 0;
    ValueRef arguments;
    if (Status err = valueArray(e, message, n, site, &arguments); err != Status::ok) return err;
    ValueRef made[7] = {e->runContext,
                        siteValue(e, site),
                        constI64(e, uint64_t(int64_t(-1))),
                        constI32(e, int32_t(kind)),
                        arguments,
                        constI64(e, n),
                        e->scratch};
    ValueRef ok;
    if (Status err = callHelper(e, "wn_new_exception", made, 7, &ok); err != Status::ok) return err;
    // The argument is released right after the call and before ok is tested, so one release serves
    // both the path that made the exception and the one that didn't.
    if (n)
        if (Status err = releaseSlots(e, arguments, n); err != Status::ok) return err;
    if (!exit)
        if (Status err = errorExit(e, &exit); err != Status::ok) return err;
    BasicBlockRef madeBlock;
    if (Status err = newBlock(&e->builder, "exception_made", &madeBlock); err != Status::ok)
        return err;
    // With a cause the failing path needs a block of its own, since the release there must not run
    // when the exception was made. Without one the branch can go straight to exit.
    if (cause) {
        // Not made (out of memory): the cause goes with the way out.
        BasicBlockRef lost;
        if (Status err = newBlock(&e->builder, "exception_lost", &lost); err != Status::ok)
            return err;
        condBr(&e->builder, likely(e, ok), madeBlock, lost);
        enter(&e->builder, lost);
        if (Status err = release(e, dynShape(*cause)); err != Status::ok) return err;
        br(&e->builder, exit);
    } else {
        condBr(&e->builder, likely(e, ok), madeBlock, exit);
    }
    enter(&e->builder, madeBlock);
    // The helper was given scratch as its last argument and the exception is read from there, only
    // in the block reached when ok was true.
    Operand exception = loadOperand(e, e->scratch, KnownKind::unknown);
    if (cause) {
        ValueRef raised[6] = {e->runContext,     siteValue(e, site), exception.tag,
                              exception.payload, cause->tag,         cause->payload};
        if (Status err = callHelper(e, "wn_raise_from", raised, 6, nullptr); err != Status::ok)
            return err;
        // The cause is released only after the raising call has used it. This and the release in
        // the lost block lie on different paths, so it is given back once.
        if (Status err = release(e, dynShape(*cause)); err != Status::ok) return err;
    } else {
        ValueRef raised[4] = {e->runContext, siteValue(e, site), exception.tag, exception.payload};
        if (Status err = callHelper(e, "wn_raise", raised, 4, nullptr); err != Status::ok)
            return err;
    }
    if (Status err = release(e, dynShape(exception)); err != Status::ok) return err;
    br(&e->builder, exit);
    // The jump ended the block, and whatever the caller emits next needs another one to go into.
    openBlock(&e->builder);
    return Status::ok;
}

namespace {

// A failed assert raises AssertionError, which the semantic's own except AssertionError
// catches, and whose failure reads "AssertionError: <message>" as in the reference mode.
Status assertionFails(Emitter* e, Semantic* s, const Shape* message) {
    return raiseNewException(e, s->site, errors::Kind::AssertionError, message);
}

Status lowerAssert(Emitter* e, Semantic* s, const Stmt* st) {
    Truth truth;
    if (Status err = testTruth(e, s, st->assert_.test, &truth); err != Status::ok) return err;
    Shape message;
    bool hasMessage = st->assert_.message != nullptr;
    // The message is compiled before the condition's answer is used, so a message that isn't a
    // constant string is refused even when the assert is known to hold.
    if (hasMessage) {
        if (Status err = emitExpr(e, s, st->assert_.message, &message); err != Status::ok)
            return err;
        if (message.kind != ShapeKind::str) {
            (void)release(e, message);
            return statementError(e, "an assert's message must be a string known when compiling");
        }
    }
    const Shape* text = hasMessage ? &message : nullptr;
    // Known false, the assert becomes a raise with no test around it and the control depth stays
    // as it is, because every path that gets here fails.
    if (!truth.isValue) {
        if (truth.known & 1) return Status::ok;
        return assertionFails(e, s, text);
    }
    BasicBlockRef failed, ok;
    if (Status err = newBlock(&e->builder, "assert_failed", &failed); err != Status::ok) return err;
    if (Status err = newBlock(&e->builder, "assert_ok", &ok); err != Status::ok) return err;
    condBr(&e->builder, likely(e, truth.value), ok, failed);
    enter(&e->builder, failed);
    // The failing path is run-time control flow of its own.
    s->controlDepth++;
    Status err = assertionFails(e, s, text);
    s->controlDepth--;
    if (err != Status::ok) return err;
    // Raising has already jumped away and opened a fresh block. LLVM wants every block to end in a
    // terminator, so that empty block is closed with a jump to the passing side.
    br(&e->builder, ok);
    enter(&e->builder, ok);
    return Status::ok;
}

// --- break, continue ---------------------------------------------------------------------------

Status lowerLoopJump(Emitter* e, Semantic* s, const Stmt* st) {
    if (s->loops.count == 0) return statementError(e, "this break or continue can't be compiled");
    LoopEntry* loop = s->loops.last();
    bool isContinue = st->kind == StmtKind::continue_;
    // A loop with an unroll key is being compiled iteration by iteration, so the compiler has to
    // know now whether this jump happens.
    if (loop->unrollKey) {
        // The depths must equal those of the loop. An "if ready: break" with ready known only at
        // run time sits one control level deeper, so how many iterations to emit can't be decided
        // and the attempt is given up.
        if (s->controlDepth != loop->controlDepth || s->tryDepth != loop->tryDepth) {
            // The next attempt compiles that loop at run time.
            if (Status err = noteLoopAtRunTime(loop->unrollKey); err != Status::ok) return err;
            recordNeed(e->compiler);
            return statementError(e,
                                  "a break or continue in run-time control flow of a loop "
                                  "unrolled: compiled again, a loop at run time");
        }
        // These flags are how the unrolling loop learns that the iteration was cut short, and
        // whether it goes on with the next one or stops.
        s->jumped = 1;
        s->unrolledContinue = isContinue ? 1 : 0;
    }
    bool caught = false;
    // Whatever was opened since the loop began has to be left before the jump is emitted, hence
    // the loop's own jumpDepth as the limit.
    if (Status err = jumpOut(e, loop->jumpDepth, 0, false, nullptr, &caught); err != Status::ok)
        return err;
    br(&e->builder, isContinue ? loop->continueBlock : loop->breakBlock);
    // Statements written after the jump are still compiled and need a block to go into, though no
    // jump leads there.
    BasicBlockRef after;
    if (Status err = newBlock(&e->builder, "after_jump", &after); err != Status::ok) return err;
    enter(&e->builder, after);
    return Status::ok;
}

// --- del -----------------------------------------------------------------------------------------

Status lowerDelLocal(Emitter* e, Semantic* s, const Stmt* st) {
    uint32_t index = st->delLocal;
    // The name serves the messages only; the question mark stands in when the semantic has no
    // function or the index is beyond its locals.
    front::Text name{"?", 1};
    if (s->function && index < s->function->locals.count) name = s->function->locals.items[index];
    if (index >= s->localCount) return unknownLocal(e, index);
    if (s->locals[index].state == LocalState::empty)
        return statementError(e, "`del` of ", name, ", which has no value here");
    if (s->locals[index].state != LocalState::comptime)
        return statementError(e, "`del` of a variable assigned in run-time control flow isn't "
                                 "compiled");
    // On every path on, the list or dict the variable held is given back for good: the
    // statement's end would otherwise find it held by nobody and give its values back again.
    if (s->controlDepth == 0 && e->controlDepth == 0) return settleLocal(e, s, index);
    // Within run-time control flow other paths may not run this del, so the local is released here
    // without being settled for good.
    return releaseLocal(e, s, index);
}

Status lowerDelItem(Emitter* e, Semantic* s, const Stmt* st) {
    Shape object, index;
    if (Status err = emitExpr(e, s, st->delItem.object, &object); err != Status::ok) return err;
    Operand container, key;
    // The container becomes a run-time operand, or the change is refused, before the index is
    // compiled. The object is thus evaluated first, as the source has it.
    if (Status err = changeComptime(e, &object, s->site, &container); err != Status::ok)
        return err;
    // The container must be on the live temporaries while the index is compiled and materialized,
    // as an error exit there has to release it.
    if (!e->temporaries.push(dynShape(container))) return Status::outOfMemory;
    size_t mark = e->temporaries.count - 1;
    Status err = emitExpr(e, s, st->delItem.index, &index);
    if (err == Status::ok) err = materialize(e, index, s->site, &key);
    e->temporaries.cut(mark);
    if (err != Status::ok) return err;
    ValueRef args[6] = {e->runContext, siteValue(e, s->site), container.tag, container.payload,
                        key.tag, key.payload};
    ValueRef ok;
    if (Status err2 = callHelper(e, "wn_delitem", args, 6, &ok); err2 != Status::ok) return err2;
    // Key and container are released before ok is checked. The status is already in hand, and
    // releasing after the check would leave both held on the failing path.
    if (Status err2 = release(e, dynShape(key)); err2 != Status::ok) return err2;
    if (Status err2 = release(e, dynShape(container)); err2 != Status::ok) return err2;
    return checkOk(e, ok);
}

// --- the dispatcher ------------------------------------------------------------------------------

Status lowerPass(Emitter*, Semantic*, const Stmt*) { return Status::ok; }
Status lowerBlockStatement(Emitter* e, Semantic* s, const Stmt* st) {
    return lowerStatements(e, s, st->block);
}
Status lowerWhileStatement(Emitter* e, Semantic* s, const Stmt* st) { return lowerWhile(e, s, st); }
Status lowerForStatement(Emitter* e, Semantic* s, const Stmt* st) { return lowerFor(e, s, st); }
Status lowerTryStatement(Emitter* e, Semantic* s, const Stmt* st) { return lowerTry(e, s, st); }
Status lowerRaiseStatement(Emitter* e, Semantic* s, const Stmt* st) { return lowerRaise(e, s, st); }

using Lowering = Status (*)(Emitter*, Semantic*, const Stmt*);

// By statement kind (the IR's fixed numbers).
constexpr Lowering kLowerings[front::kStmtKindCount] = {
    lowerAssign,           // assign
    lowerAugAssign,        // augAssign
    lowerExprStatement,    // expr
    lowerIf,               // if_
    lowerWhileStatement,   // while_
    lowerForStatement,     // for_
    lowerReturnStatement,  // return_
    lowerRaiseStatement,   // raise
    lowerAssert,           // assert_
    lowerTryStatement,     // try_
    lowerLoopJump,         // break_
    lowerLoopJump,         // continue_
    lowerPass,             // pass
    lowerDelLocal,         // delLocal
    lowerDelItem,          // delItem
    lowerRaiseStatement,   // raiseFrom
    lowerBlockStatement,   // block
};
static_assert(sizeof kLowerings / sizeof kLowerings[0] == front::kStmtKindCount);

// --- changes to compile-time containers ------------------------------------------------------

bool anyRunTimeState(const Emitter* e, size_t first) {
    // Looks at the semantics from first inwards, those outside it being left out. One open
    // run-time branch, result slot or try is enough for the answer to be true.
    for (size_t i = first; i < e->semantics.count; i++) {
        const Semantic* s = e->semantics[i];
        if (s->controlDepth > 0 || s->resultSlotMade || s->tryDepth > 0) return true;
    }
    return false;
}

Status refuseChange(Emitter* e) {
    Compiler* c = e->compiler;
    // Unlike statementError, this drops whatever text was there and writes the message without a
    // location prefix.
    c->message.clear();
    Status err = appendText(&c->message,
                            "a list or dict made when compiling (not by a literal) changed inside "
                            "run-time control flow isn't compiled yet");
    return err == Status::ok ? Status::unsupported : err;
}

}  // namespace

namespace {

// Whether the body's last statement leaves it (a raise inside a handler doesn't mark the body
// ended, as it isn't at the function's top level).
bool leavesAtItsEnd(front::StmtList body) {
    // An empty body runs through to its end. Only the last statement itself is looked at: an if
    // whose two arms both return gives false, which at worst keeps a maybe-unset bit that wasn't
    // needed.
    if (body.count == 0) return false;
    switch (front::StmtKind(uint8_t(body.items[body.count - 1].kind) & 0x1F)) {
    case front::StmtKind::return_:
    case front::StmtKind::raise:
    case front::StmtKind::raiseFrom:
    case front::StmtKind::break_:
    case front::StmtKind::continue_: return true;
    default: return false;
    }
}

}  // namespace

// Lowers a body as one merging region and puts the maybe-unset bits back afterwards. It doesn't
// raise the control depth, so a caller whose body runs conditionally does that first. endBits may
// be null; otherwise it needs room for one entry per local of the semantic, not just for the
// changed ones.
Status lowerRegion(Emitter* e, Semantic* s, front::StmtList body, uint8_t* endBits) {
    backend::U32Set changed;
    UnsetBits before;
    Status err = changedVariables(body.items, body.count, &changed);
    if (err == Status::ok) err = saveBits(s, changed, &before);
    changed.free();
    if (err == Status::ok) {
        BranchScope saved = currentBranch;
        currentBranch = BranchScope{s, s->controlDepth, s->tryDepth};
        err = lowerStatements(e, s, body);
        currentBranch = saved;
        // A body that leaves never hands its final state to the code after it, so it reports 0 for
        // each local and adds nothing to a merge made from these bits.
        bool leaves = s->ended || s->jumped || leavesAtItsEnd(body);
        for (uint32_t i = 0; endBits && i < s->localCount; i++)
            endBits[i] = leaves ? 0 : uint8_t(s->locals[i].noRelease & kMaybeUnset);
        // The loop may run no iteration: after it, a local is unset where it was before.
        writeBits(s, before);
    }
    before.free();
    return err;
}

Status lowerStatement(Emitter* e, Semantic* s, const Stmt* statement) {
    // Nested statements come through here as well. Restoring the position on success and failure
    // alike means the outer statement's later errors name the outer place.
    front::Position saved = e->position;
    e->position = statement->position;
    uint8_t kind = uint8_t(statement->kind) & 0x1F;
    // Five bits can hold up to 31, so the number is checked against the table's size before it is
    // used as an index.
    Status err = kind < front::kStmtKindCount ? kLowerings[kind](e, s, statement)
                                              : refuseConstruct(e, "this statement");
    e->position = saved;
    return err;
}

// Gives the operand through which a container is changed at run time, or refuses. The danger is a
// list or dict that open semantics still know by its compile-time contents: if the change happens
// on only some run-time paths, those contents are right on some and wrong on others.
Status changeComptime(Emitter* e, Shape* value, int32_t site, Operand* out) {
    const void* record = nullptr;
    uint8_t readOnly = 0;
    const front::Expr* literal = nullptr;
    if (value->kind == ShapeKind::list) {
        record = value->list;
        readOnly = value->list->comptime;
        literal = value->list->literal;
    } else if (value->kind == ShapeKind::dict) {
        record = value->dict;
        readOnly = value->dict->comptime;
        literal = value->dict->literal;
    }
    // Neither a list nor a dict made while compiling, so there are no known contents that could go
    // stale.
    if (!record) return materialize(e, *value, site, out);
    if (readOnly) {
        Compiler* c = e->compiler;
        // Without an open body the message stands alone.
        if (Status err = beginConstructError(e); err != Status::ok) return err;
        Status err = appendText(&c->message,
                                "a change to a wuna.comptime function's result: a constant, the "
                                "same for every call");
        return err == Status::ok ? Status::unsupported : err;
    }
    // A container written as a literal, or one that no open semantic holds, needs none of the
    // checks on control flow below.
    if (literal || !walkHeld(e->semantics.items, e->semantics.count, record))
        return materialize(e, *value, site, out);
    // With no run-time control flow open anywhere, the change happens on every path and is
    // allowed.
    if (e->controlDepth == 0 && !anyRunTimeState(e, 0)) return materialize(e, *value, site, out);
    // Finds the outermost semantic holding the record. With A, B and C open and the record held by
    // B, first becomes 1: B and C are then checked for run-time state, while A's own branches
    // don't matter, as the record is held only inside them.
    size_t first = 0;
    while (first < e->semantics.count && !walkHeld(&e->semantics[first], 1, record)) first++;
    if (first == e->semantics.count) return materialize(e, *value, site, out);
    // The depth is compared with the one B was opened at, not with zero. Opened at depth 1 and
    // still at 1, the change runs whenever B does; at depth 2 a run-time branch has been entered
    // since and the change is refused.
    if (e->controlDepth != e->semantics[first]->openedAtControlDepth) return refuseChange(e);
    if (anyRunTimeState(e, first)) return refuseChange(e);
    return materialize(e, *value, site, out);
}

}  // namespace wuna::compile
