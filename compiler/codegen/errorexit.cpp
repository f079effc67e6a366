// Error exits: the chain of release blocks from a failing helper call to the error target,
// shared between points with identical needs through a 64-entry cache (see emitter.h).
//
// A cached block is reused only under a key that describes everything it releases: the next
// block, and per released local or temporary its LLVM values and ownership flag. Two points
// whose locals hold different operands thus never share a block that would release the
// wrong one.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "compiler/codegen/emitter.h"

namespace wuna::compile {

namespace {

const llvmapi::Table& T = llvmapi::table;

// Words that open the parts of a key.
enum KeyWord : uint64_t {
    kOperandWord = 1,
    kTupleWord = 2,
    kListWord = 3,
    kLocalWord = 4,
    kSlotWord = 5,
    kExtraWord = 6,
    kTemporariesWord = 7,
    kFrameWord = 8,
    kDictWord = 9,
    kLoopSlotsWord = 10,
    kStopGuardWord = 11,
};

uint64_t word(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

bool push(backend::List<uint64_t>* key, std::initializer_list<uint64_t> words) {
    for (uint64_t w : words)
        if (!key->push(w)) return false;
    return true;
}

// Whether the value is or holds, inside tuples, a list or dict that owns values not given back.
bool holdsUnreleasedInTuples(const Shape& value) {
    if (value.kind != ShapeKind::tuple) return holdsUnreleased(value);
    for (uint64_t i = 0; i < value.tuple.count; i++)
        if (holdsUnreleasedInTuples(value.tuple.items[i])) return true;
    return false;
}

bool localNeedsRelease(const LocalRecord& local) {
    switch (local.state) {
    case LocalState::slot:
    case LocalState::typedSlot: return true;
    case LocalState::comptime:
        return mayHoldReference(local.shape) || holdsUnreleasedInTuples(local.shape);
    default: return false;
    }
}

bool semanticNeedsRelease(const Semantic* s) {
    if (s->extraSlots.count) return true;
    for (uint32_t k = 0; k < s->localCount; k++)
        if (localNeedsRelease(s->locals[k])) return true;
    return false;
}

// The description of one local's release.
Status appendLocalKey(Emitter* e, backend::List<uint64_t>* key, const Semantic* s, uint32_t index) {
    const LocalRecord& local = s->locals[index];
    if (local.state == LocalState::comptime) {
        if (!push(key, {kLocalWord, index})) return Status::outOfMemory;
        return appendReleaseKey(e, key, s, local.shape, kContainerDepth);
    }
    if (local.state == LocalState::slot || local.state == LocalState::typedSlot) {
        if (!push(key, {kSlotWord, index, word(local.slot), uint64_t(local.noRelease & 1)}))
            return Status::outOfMemory;
    }
    return Status::ok;
}

BasicBlockRef cached(const Emitter* e, const backend::List<uint64_t>& key) {
    for (size_t i = 0; i < e->errorBlocks.count; i++) {
        const ErrorBlock& entry = e->errorBlocks[i];
        if (entry.length == key.count &&
            memcmp(entry.key, key.items, key.count * sizeof(uint64_t)) == 0)
            return entry.block;
    }
    return nullptr;
}

// Caches the block under the key (taken over); the oldest entry goes when 64 are held.
Status cache(Emitter* e, backend::List<uint64_t>* key, BasicBlockRef block) {
    if (e->errorBlocks.count == kErrorBlockCache) {
        free(e->errorBlocks[0].key);
        memmove(&e->errorBlocks[0], &e->errorBlocks[1],
                (e->errorBlocks.count - 1) * sizeof(ErrorBlock));
        e->errorBlocks.count--;
    }
    if (!e->errorBlocks.push(ErrorBlock{key->items, key->count, block})) return Status::outOfMemory;
    key->items = nullptr;
    key->count = key->capacity = 0;
    return Status::ok;
}

// Makes a numbered "error_release" block and moves the builder into it for cold code; done
// moves it back.
struct ColdBlock {
    Emitter* e;
    BasicBlockRef saved;
    BasicBlockRef block;
};

Status beginCold(Emitter* e, const char* name, ColdBlock* cold) {
    cold->e = e;
    cold->saved = e->builder.current;
    if (Status err = newBlock(&e->builder, name, &cold->block); err != Status::ok) return err;
    T.LLVMPositionBuilderAtEnd(e->builder.builder, cold->block);
    e->builder.current = cold->block;
    e->errorPathDepth++;
    return Status::ok;
}

void endCold(ColdBlock* cold, BasicBlockRef next) {
    Emitter* e = cold->e;
    br(&e->builder, next);
    e->errorPathDepth--;
    T.LLVMPositionBuilderAtEnd(e->builder.builder, cold->saved);
    e->builder.current = cold->saved;
}

// After a key was built (err its status): the cached block of an equal key (*hit set, the
// key freed), else a new cold "error_release" block the builder is moved into. On failure the
// key is freed.
Status cachedOrCold(Emitter* e, Status err, backend::List<uint64_t>* key, BasicBlockRef* out,
                    ColdBlock* cold, bool* hit) {
    if (err == Status::ok) {
        if (BasicBlockRef there = cached(e, *key)) {
            key->free();
            *out = there;
            *hit = true;
            return Status::ok;
        }
        err = beginCold(e, "error_release", cold);
    }
    if (err != Status::ok) key->free();
    return err;
}

// Ends the cold block with its branch to next and caches it under the key (freed). err: the
// status of the release code; ok with *out the block, or the first error.
Status finishCold(Emitter* e, Status err, ColdBlock* cold, BasicBlockRef next,
                  backend::List<uint64_t>* key, BasicBlockRef* out) {
    endCold(cold, next);
    if (err == Status::ok) err = cache(e, key, cold->block);
    key->free();
    if (err == Status::ok) *out = cold->block;
    return err;
}

Status leavesSemanticBlock(Emitter* e, BasicBlockRef next, BasicBlockRef* out) {
    if (BasicBlockRef* there = e->leavesSemantic.find(word(next))) {
        *out = *there;
        return Status::ok;
    }
    ColdBlock cold;
    if (Status err = beginCold(e, "error_leaves_semantic", &cold); err != Status::ok) return err;
    ValueRef ctx = e->runContext;
    Status err = callHelper(e, "wn_exc_wrap", &ctx, 1, nullptr);
    endCold(&cold, next);
    if (err != Status::ok) return err;
    if (!e->leavesSemantic.put(word(next), cold.block)) return Status::outOfMemory;
    *out = cold.block;
    return Status::ok;
}

bool temporaryNeedsRelease(const Shape& shape) {
    return mayHoldReference(shape) || recordOf(shape);
}

bool listed(const Shape* shapes, size_t count, const void* record) {
    for (size_t i = 0; i < count; i++)
        if (recordOf(shapes[i]) == record) return true;
    return false;
}

// Appends the semantic's tracked lists and dicts from index first on that are not listed yet,
// nor live temporaries below mark (a list a loop around the way out is unrolled over).
Status addTracked(const Emitter* e, const Semantic* s, size_t first, size_t mark,
                  backend::List<Shape>* out) {
    for (size_t j = first; j < s->tracked.count; j++) {
        const Shape& t = s->tracked[j];
        const void* record = recordOf(t);
        if (!record || listed(out->items, out->count, record) ||
            listed(e->temporaries.items, mark, record))
            continue;
        if (!out->push(t)) return Status::outOfMemory;
    }
    return Status::ok;
}

// What a way out that leaves the semantics from base on gives back besides their locals: the
// live temporaries from mark on, and the lists and dicts those semantics made in statements
// that have not ended (a statement's end drops them, and the way out never reaches it), each
// once. A way out to the handlers of catching, a try of a semantic that goes on, also leaves
// the statement of its body that has not ended: what its semantic tracked since the body began.
Status leftBehind(const Emitter* e, size_t mark, size_t base, const TryEntry* catching,
                  backend::List<Shape>* out) {
    for (size_t i = mark; i < e->temporaries.count; i++)
        if (!out->push(e->temporaries[i])) return Status::outOfMemory;
    for (size_t i = base; i < e->semantics.count; i++)
        if (Status err = addTracked(e, e->semantics[i], 0, mark, out); err != Status::ok)
            return err;
    if (catching && catching->owner)
        return addTracked(e, catching->owner, size_t(catching->trackedCount), mark, out);
    return Status::ok;
}

// Gives back what leftBehind listed, innermost first: values, and the lists and dicts nothing
// else holds.
Status releaseLeft(Emitter* e, const backend::List<Shape>& left) {
    Semantic* innermost = e->semantics.count ? e->semantics.last() : nullptr;
    backend::List<const void*> visited;
    Status err = Status::ok;
    for (size_t i = left.count; err == Status::ok && i-- > 0;) {
        const Shape& t = left[i];
        bool dropped;
        if (!recordOf(t))
            err = release(e, t);
        else if (innermost && containerUnheld(e, t))
            err = dropContainer(e, innermost, t, DropEffect::path, &dropped, &visited);
    }
    visited.free();
    return err;
}

Status temporariesBlock(Emitter* e, const TryEntry* catching, BasicBlockRef next,
                        BasicBlockRef* out) {
    size_t base = e->errorSemanticDepth < e->semantics.count ? size_t(e->errorSemanticDepth)
                                                             : e->semantics.count;
    backend::List<Shape> left;
    Status err = leftBehind(e, e->errorReleaseMark, base, catching, &left);
    bool any = false;
    for (size_t i = 0; i < left.count; i++) any = any || temporaryNeedsRelease(left[i]);
    if (err != Status::ok || !any) {
        left.free();
        *out = next;
        return err;
    }
    backend::List<uint64_t> key;
    err = push(&key, {word(next), kTemporariesWord}) ? Status::ok : Status::outOfMemory;
    const Semantic* s = e->semantics.count ? e->semantics.last() : nullptr;
    for (size_t i = 0; err == Status::ok && i < left.count; i++) {
        const Shape& t = left[i];
        HeldValues values;
        if (heldValues(t, &values)) {
            // Whether the drop finds it unheld, whether its values were given back already,
            // and the values themselves, which it gives back with it.
            if (!push(&key, {t.kind == ShapeKind::list ? kListWord : kDictWord, word(recordOf(t)),
                             uint64_t(containerUnheld(e, t)), uint64_t(holdsUnreleased(t)),
                             values.count}))
                err = Status::outOfMemory;
            for (uint64_t v = 0; err == Status::ok && v < values.count; v++)
                err = appendReleaseKey(e, &key, s, values.items[v], kContainerDepth - 1);
        } else if (t.kind == ShapeKind::tuple || mayHoldReference(t)) {
            err = appendReleaseKey(e, &key, s, t, kContainerDepth);
        }
    }
    ColdBlock cold;
    bool hit = false;
    err = cachedOrCold(e, err, &key, out, &cold, &hit);
    if (err == Status::ok && !hit) {
        err = releaseLeft(e, left);
        err = finishCold(e, err, &cold, next, &key, out);
    }
    left.free();
    return err;
}

}  // namespace

Status releaseLeftBehind(Emitter* e, size_t mark, size_t base, const TryEntry* catching) {
    backend::List<Shape> left;
    Status err = leftBehind(e, mark, base, catching, &left);
    if (err == Status::ok) err = releaseLeft(e, left);
    left.free();
    return err;
}

namespace {

// Whether the open bodies from first to before end hold a semantic (not a helper).
bool anySemanticFlag(const Emitter* e, size_t first, size_t end) {
    for (size_t i = first; i < end && i < e->semantics.count; i++)
        if (e->semantics[i]->semantic) return true;
    return false;
}

// The guard of the generator body a failure here leaves on its way to the error target: the
// innermost one, when nothing inside it (a try, a host call) took the failures elsewhere.
const StopGuardRecord* passedGuard(const Emitter* e) {
    if (!e->stopGuards.count) return nullptr;
    const StopGuardRecord& guard = e->stopGuards[e->stopGuards.count - 1];
    return guard.target == e->errorTarget ? &guard : nullptr;
}

// The guard's test on the way to next, shared by the exits with the same next.
Status guardBlock(Emitter* e, const StopGuardRecord& guard, BasicBlockRef next,
                  BasicBlockRef* out) {
    backend::List<uint64_t> key;
    if (!push(&key, {word(next), kStopGuardWord, uint64_t(uint32_t(guard.site))})) {
        key.free();
        return Status::outOfMemory;
    }
    if (BasicBlockRef there = cached(e, key)) {
        key.free();
        *out = there;
        return Status::ok;
    }
    Status err = stopGuardBlock(e, guard, next, out);
    if (err == Status::ok) err = cache(e, &key, *out);
    key.free();
    return err;
}

// The try whose "except" block a failure here reaches: the innermost one whose body is being
// compiled, when the error target is its "except" block or leads there through the drops of
// handler bodies and of finally code run for a failure, of tries nested in it (of another
// semantic, or of this one, past their bodies: their dispatch, else clauses and handlers pass
// a failure on). Null otherwise: no handler of this function tests the failure before some
// other path (a finally clause, which raises it again, or a host call's error block) takes it.
TryEntry* catchingTry(const Emitter* e) {
    BasicBlockRef target = e->errorTarget;
    for (size_t i = e->dropForwards.count; i > 0; i--)
        if (e->dropForwards[i - 1].drop == target) target = e->dropForwards[i - 1].next;
    for (size_t i = e->tries.count; i > 0; i--) {
        TryEntry* t = e->tries[i - 1];
        if (t->catchesJumps) return t->exceptBlock == target ? t : nullptr;
    }
    return nullptr;
}

// A list's or dict's part of a key: whether a drop here gives its values back (it still owns
// them and nothing else holds it), its length, and its values' parts. A list whose items a call
// (or a drop) gave back already releases nothing more: its key must tell it apart from the same
// list before, or a block cached at a point before the call would be reused after it and
// release the items a second time.
Status appendContainerKey(Emitter* e, backend::List<uint64_t>* key, const Semantic* s, KeyWord kind,
                          const Shape& container, uint32_t depth) {
    HeldValues values;
    if (!heldValues(container, &values)) return Status::ok;
    const void* record = recordOf(container);
    bool held = (s && s->resultSet && contains(s->result, record, kContainerDepth));
    for (size_t i = 0; !held && i < e->semantics.count; i++)
        if (e->semantics[i] != s && walkHeld(&e->semantics[i], 1, record)) held = true;
    uint64_t flag = holdsUnreleased(container) && !held;
    if (!push(key, {kind, word(record), flag, values.count})) return Status::outOfMemory;
    for (uint64_t i = 0; i < values.count; i++)
        if (Status err = appendReleaseKey(e, key, s, values.items[i], depth - 1); err != Status::ok)
            return err;
    return Status::ok;
}

}  // namespace

Status appendReleaseKey(Emitter* e, backend::List<uint64_t>* key, const Semantic* s,
                        const Shape& shape, uint32_t depth) {
    if (depth == 0) return Status::ok;
    switch (shape.kind) {
    case ShapeKind::list: return appendContainerKey(e, key, s, kListWord, shape, depth);
    case ShapeKind::dict:
        // Its values, which a scope's drop gives back as a list's items.
        return appendContainerKey(e, key, s, kDictWord, shape, depth);
    case ShapeKind::tuple:
        if (!push(key, {kTupleWord, shape.tuple.count})) return Status::outOfMemory;
        for (uint64_t i = 0; i < shape.tuple.count; i++)
            if (Status err = appendReleaseKey(e, key, s, shape.tuple.items[i], depth - 1);
                err != Status::ok)
                return err;
        return Status::ok;
    case ShapeKind::dyn:
        if (neverCounted(shape.dyn.kind)) return Status::ok;
        return push(key, {kOperandWord, word(shape.dyn.tag), word(shape.dyn.payload),
                          word(shape.dyn.borrowFlag)})
                   ? Status::ok
                   : Status::outOfMemory;
    default: return Status::ok;
    }
}

bool containerUnheld(const Emitter* e, const Shape& container) {
    const void* record = recordOf(container);
    if (!holdsUnreleased(container)) return false;
    if (walkHeld(e->semantics.items, e->semantics.count, record)) return false;
    if (e->semantics.count) {
        const Semantic* innermost = e->semantics[e->semantics.count - 1];
        if (innermost->resultSet && contains(innermost->result, record, kContainerDepth))
            return false;
    }
    return true;
}

Status scopeErrorBlock(Emitter* e, Semantic* s, const uint32_t* list, size_t listCount,
                       BasicBlockRef next, BasicBlockRef* out) {
    backend::List<uint64_t> key;
    Status err = push(&key, {word(next), word(s)}) ? Status::ok : Status::outOfMemory;
    // Every local the block releases, described by what it holds now.
    if (list) {
        for (size_t i = 0; err == Status::ok && i < listCount; i++)
            err = appendLocalKey(e, &key, s, list[i]);
    } else {
        for (uint32_t k = 0; err == Status::ok && k < s->localCount; k++)
            err = appendLocalKey(e, &key, s, k);
        for (size_t i = 0; err == Status::ok && i < s->extraSlots.count; i++)
            if (!push(&key, {kExtraWord, word(s->extraSlots[i])})) err = Status::outOfMemory;
        if (err == Status::ok && s->hasFrame && !push(&key, {kFrameWord, word(s->frame)}))
            err = Status::outOfMemory;
    }
    ColdBlock cold;
    bool hit = false;
    err = cachedOrCold(e, err, &key, out, &cold, &hit);
    if (err != Status::ok || hit) return err;
    if (list) {
        // The normal path keeps its compile-time state.
        err = releaseLocalsOnPath(e, s, list, listCount);
    } else {
        err = releaseScopeOnFailure(e, s);
    }
    return finishCold(e, err, &cold, next, &key, out);
}

namespace {

// The loops a try's body opened give back what they walk on the way to its handlers: an
// iterator left there is let go where Python lets go of it, before the handler runs.
Status loopSlotsBlock(Emitter* e, const TryEntry* t, BasicBlockRef next, BasicBlockRef* out) {
    const Semantic* s = t->owner;
    backend::List<uint64_t> key;
    Status err = push(&key, {word(next), kLoopSlotsWord}) ? Status::ok : Status::outOfMemory;
    for (size_t i = t->loopSlotCount; err == Status::ok && i < s->loopSlots.count; i++)
        if (!push(&key, {word(s->loopSlots[i])})) err = Status::outOfMemory;
    ColdBlock cold;
    bool hit = false;
    err = cachedOrCold(e, err, &key, out, &cold, &hit);
    if (err != Status::ok || hit) return err;
    if (err == Status::ok) err = releaseLoopSlots(e, s, t->loopSlotCount);
    return finishCold(e, err, &cold, next, &key, out);
}

}  // namespace

Status errorExit(Emitter* e, BasicBlockRef* out) {
    BasicBlockRef g = e->errorTarget;
    size_t base = e->errorSemanticDepth < e->semantics.count ? size_t(e->errorSemanticDepth)
                                                             : e->semantics.count;
    // A generator body's guard stands between the semantics entered inside the body, which
    // the failure leaves before the guard's test, and those around it, left after.
    const StopGuardRecord* guard = passedGuard(e);
    size_t inner = e->semantics.count;
    if (guard) inner = std::max(base, std::min(size_t(guard->semanticCount), inner));
    TryEntry* catching = e->tries.count ? catchingTry(e) : nullptr;
    if (TryEntry* t = catching) {
        bool release = false;
        for (size_t i = 0; i < t->tryLocals.count; i++)
            release = release || localNeedsRelease(t->owner->locals[t->tryLocals[i]]);
        if (release) {
            if (Status err =
                    scopeErrorBlock(e, t->owner, t->tryLocals.items, t->tryLocals.count, g, &g);
                err != Status::ok)
                return err;
        }
        if (anySemanticFlag(e, base, inner))
            if (Status err = leavesSemanticBlock(e, g, &g); err != Status::ok) return err;
    }
    if (guard) {
        if (Status err = guardBlock(e, *guard, g, &g); err != Status::ok) return err;
        // Left on the way out of the guarded body whether or not a handler waits outside.
        if (anySemanticFlag(e, inner, e->semantics.count))
            if (Status err = leavesSemanticBlock(e, g, &g); err != Status::ok) return err;
    }
    if (TryEntry* t = catching) {
        if (t->owner->loopSlots.count > t->loopSlotCount)
            if (Status err = loopSlotsBlock(e, t, g, &g); err != Status::ok) return err;
    }
    for (size_t i = base; i < e->semantics.count; i++) {
        Semantic* s = e->semantics[i];
        if (!semanticNeedsRelease(s)) continue;
        if (Status err = scopeErrorBlock(e, s, nullptr, 0, g, &g); err != Status::ok) return err;
    }
    if (Status err = temporariesBlock(e, catching, g, &g); err != Status::ok) return err;
    *out = g;
    return Status::ok;
}

Status checkOk(Emitter* e, ValueRef ok) {
    BasicBlockRef next, exit;
    if (Status err = newBlock(&e->builder, "ok", &next); err != Status::ok) return err;
    if (Status err = errorExit(e, &exit); err != Status::ok) return err;
    condBr(&e->builder, likely(e, ok), next, exit);
    enter(&e->builder, next);
    return Status::ok;
}

}  // namespace wuna::compile
