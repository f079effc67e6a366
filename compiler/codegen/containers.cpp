// Compile-time containers, scope release and the recompilation signals (see emitter.h).
#include <cstring>

#include "compiler/backend/compile_error.h"
#include "compiler/codegen/emitter.h"
#include "wuna/runtime/value_layout.h"

namespace wuna::compile {

const void* recordOf(const Shape& shape) {
    if (shape.kind == ShapeKind::list) return shape.list;
    if (shape.kind == ShapeKind::dict) return shape.dict;
    return nullptr;
}

namespace {

const llvmapi::Table& T = llvmapi::table;

using value::kFrameSlots;

// How many open semantics a drop of s's values asks for holders: all of them, or on a way out
// that gave back the bodies s runs before it (Emitter::outerHoldersOnly), s and those it runs
// inside.
size_t holdersOf(const Emitter* e, const Semantic* s) {
    if (!e->outerHoldersOnly) return e->semantics.count;
    for (size_t i = 0; i < e->semantics.count; i++)
        if (e->semantics[i] == s) return i + 1;
    return e->semantics.count;
}

// Whether a compile-time local of an open semantic holds the record: of any, or when skip is
// given, of those skip runs inside.
bool heldByLocal(const Emitter* e, const void* record, const Semantic* skip) {
    size_t count = skip ? holdersOf(e, skip) : e->semantics.count;
    for (size_t i = 0; i < count; i++) {
        const Semantic* s = e->semantics[i];
        if (s == skip) continue;
        if (walkHeld(&e->semantics[i], 1, record)) return true;
    }
    return false;
}

// While a way out drops what the bodies it gave back already no longer hold.
struct OuterHoldersOnly {
    explicit OuterHoldersOnly(Emitter* e) : e_(e) { e_->outerHoldersOnly++; }
    ~OuterHoldersOnly() { e_->outerHoldersOnly--; }
    OuterHoldersOnly(const OuterHoldersOnly&) = delete;
    OuterHoldersOnly& operator=(const OuterHoldersOnly&) = delete;

private:
    Emitter* e_;
};

bool isVisited(const backend::List<const void*>* visited, const void* record) {
    for (size_t i = 0; i < visited->count; i++)
        if ((*visited)[i] == record) return true;
    return false;
}

}  // namespace

bool heldValues(const Shape& container, HeldValues* out) {
    if (container.kind == ShapeKind::list) {
        front::ListRecord* l = container.list;
        *out = {l->items, l->length, &l->released, !l->madeAtRunTime && !l->source};
        return true;
    }
    if (container.kind == ShapeKind::dict) {
        front::DictRecord* d = container.dict;
        *out = {d->values, d->valueLength, &d->released, !d->madeAtRunTime && !d->source};
        return true;
    }
    return false;
}

bool holdsUnreleased(const Shape& container) {
    HeldValues held;
    return heldValues(container, &held) && held.ownsThem && !*held.released;
}

bool isReleased(const Shape& container) {
    HeldValues held;
    return heldValues(container, &held) && *held.released;
}

namespace {

Status dropInner(Emitter* e, Semantic* p, const Shape& item, const void* root,
                 backend::List<const void*>* visited, DropEffect effect);

// Drops the container's values once per walk: visited keeps a list nested in itself, or
// reached twice, from being released again. A settled container is never dropped again: a
// list a helper's parameter held is given back when the helper ends, and its caller, which
// made the list, must not give its items back a second time.
Status dropWith(Emitter* e, Semantic* p, const Shape& container, const void* root,
                backend::List<const void*>* visited, DropEffect effect, bool* dropped) {
    *dropped = false;
    HeldValues held;
    const void* record = recordOf(container);
    if (!heldValues(container, &held) || *held.released || isVisited(visited, record))
        return Status::ok;
    if (!held.ownsThem) return Status::ok;
    if (p->resultSet && contains(p->result, record, kContainerDepth)) return Status::ok;
    if (heldByLocal(e, record, p)) return Status::ok;
    if (!visited->push(record)) return Status::outOfMemory;
    if (effect != DropEffect::settleOnly)
        for (uint64_t i = 0; i < held.count; i++)
            if (Status err = release(e, held.items[i]); err != Status::ok) return err;
    for (uint64_t i = 0; i < held.count; i++)
        if (Status err = dropInner(e, p, held.items[i], root, visited, effect); err != Status::ok)
            return err;
    if (effect != DropEffect::path) *held.released = 1;
    *dropped = true;
    return Status::ok;
}

// The lists and dicts a container's item holds, itself or inside tuples, dropped with it.
Status dropInner(Emitter* e, Semantic* p, const Shape& item, const void* root,
                 backend::List<const void*>* visited, DropEffect effect) {
    if (item.kind == ShapeKind::tuple) {
        for (uint64_t i = 0; i < item.tuple.count; i++)
            if (Status err = dropInner(e, p, item.tuple.items[i], root, visited, effect);
                err != Status::ok)
                return err;
        return Status::ok;
    }
    // A local holding root reaches the item only through it, and root's items go with root.
    const void* inner = recordOf(item);
    // A local whose list the same walk dropped before this one (`l = [[x]]; m = [l[0]]`, both
    // dropped as the scope ends) left the item to this drop.
    if (!inner || walkHeld(e->semantics.items, holdersOf(e, p), inner, root, visited))
        return Status::ok;
    bool dropped;
    return dropWith(e, p, item, root, visited, effect, &dropped);
}

// The lists and dicts a local's value holds, itself or inside tuples (`t = ([x],)`), dropped as
// the scope ends, each the root of its own walk. With ownLocals, for some of s's locals only: a
// list or dict that another local of s still holds (one that lives on, after the handler or
// past a `del`) stays.
Status dropHeld(Emitter* e, Semantic* s, const Shape& value, backend::List<const void*>* visited,
                DropEffect effect, bool ownLocals = false) {
    if (value.kind == ShapeKind::tuple) {
        for (uint64_t i = 0; i < value.tuple.count; i++)
            if (Status err = dropHeld(e, s, value.tuple.items[i], visited, effect, ownLocals);
                err != Status::ok)
                return err;
        return Status::ok;
    }
    const void* record = recordOf(value);
    Semantic* const self[1] = {s};
    if (!record || (ownLocals && walkHeld(self, 1, record))) return Status::ok;
    bool dropped;
    return dropWith(e, s, value, record, visited, effect, &dropped);
}

// Releases the scope's locals (see releaseScope) with the effect given on its lists.
Status releaseScopeWith(Emitter* e, Semantic* s, DropEffect effect) {
    backend::List<const void*> visited;
    Status err = Status::ok;
    for (uint32_t k = 0; err == Status::ok && k < s->localCount; k++) {
        const LocalRecord& local = s->locals[k];
        if (local.state == LocalState::comptime) {
            if (effect != DropEffect::settleOnly) err = release(e, local.shape);
            if (err == Status::ok) err = dropHeld(e, s, local.shape, &visited, effect);
        } else if (effect != DropEffect::settleOnly &&
                   (local.state == LocalState::slot || local.state == LocalState::typedSlot) &&
                   !(local.noRelease & 1)) {
            err = releaseSlot(e, local.slot);
        }
    }
    visited.free();
    if (effect == DropEffect::settleOnly) return err;
    for (size_t i = 0; err == Status::ok && i < s->extraSlots.count; i++)
        err = releaseSlot(e, s->extraSlots[i]);
    if (err == Status::ok && s->hasFrame) {
        ValueRef frame = s->frame;
        err = callHelper(e, "wn_frame_release", &frame, 1, nullptr);
    }
    return err;
}

// The semantic check of escape's step 3 from index first on.
bool settledFrom(const Emitter* e, size_t first) {
    if (e->semantics[first]->openedAtControlDepth != e->controlDepth) return false;
    for (size_t i = first; i < e->semantics.count; i++) {
        const Semantic* s = e->semantics[i];
        if (s->controlDepth > 0 || s->resultSlotMade || s->tryDepth > 0) return false;
    }
    return true;
}

bool anyOpenRunTimeState(const Emitter* e) {
    for (size_t i = 0; i < e->semantics.count; i++) {
        const Semantic* s = e->semantics[i];
        if (s->controlDepth > 0 || s->resultSlotMade || s->tryDepth > 0) return true;
    }
    return false;
}

Status writeMessage(Compiler* c, const char* text, uint64_t number, const char* rest) {
    c->message.clear();
    Status s = appendText(&c->message, text);
    if (s == Status::ok && rest) s = appendDecimal(&c->message, number);
    if (s == Status::ok && rest) s = appendText(&c->message, rest);
    return s == Status::ok ? Status::unsupported : s;
}

Status recordEscape(Emitter* e, const Shape& container) {
    Compiler* c = e->compiler;
    const front::Expr* site =
        container.kind == ShapeKind::list ? container.list->literal : container.dict->literal;
    uint32_t index =
        container.kind == ShapeKind::list ? container.list->word : container.dict->word;
    // A container no display made can't be made at run time from the start.
    if (!site) return Status::ok;
    EscapedSite key{site, e->functionIdentity, int32_t(index), displayKey(site), e->keptIdentity};
    if (EscapedSites* set = c->escapedSites) {
        int64_t known = escapedSiteIndex(set, key);
        // An entry read from disk that this attempt did not honour came in while the attempt
        // was under way (another thread's first run read it while the front end had let go of
        // the interpreter): the display gets an entry of this process, and the next attempt
        // makes the container at run time.
        if (known == kNotEscaped || !set->keys[uint64_t(known)].site) {
            if (!set->keys.push(key)) return Status::outOfMemory;
            recordNeed(c);
        }
    }
    return writeMessage(c,
                        "a list or dict escapes inside run-time control flow: compiled again, "
                        "made at run time",
                        0, nullptr);
}

}  // namespace

bool madeAtRunTime(const Shape& container) {
    if (container.kind == ShapeKind::list) return container.list->madeAtRunTime != 0;
    if (container.kind == ShapeKind::dict) return container.dict->madeAtRunTime != 0;
    return false;
}

bool contains(const Shape& shape, const void* record, uint32_t depth) {
    // Past the depth looked into, a container may still hold it: every caller asks so as not
    // to give back what something holds, and a yes keeps it (a list nested that deep may be
    // kept too long, never given back while held).
    if (depth == 0)
        return shape.kind == ShapeKind::list || shape.kind == ShapeKind::dict ||
               shape.kind == ShapeKind::tuple;
    switch (shape.kind) {
    case ShapeKind::dict:
        if (shape.dict == record) return true;
        for (uint64_t i = 0; i < shape.dict->valueLength; i++)
            if (contains(shape.dict->values[i], record, depth - 1)) return true;
        return false;
    case ShapeKind::list:
        if (shape.list == record) return true;
        for (uint64_t i = 0; i < shape.list->length; i++)
            if (contains(shape.list->items[i], record, depth - 1)) return true;
        return false;
    case ShapeKind::tuple:
        for (uint64_t i = 0; i < shape.tuple.count; i++)
            if (contains(shape.tuple.items[i], record, depth - 1)) return true;
        return false;
    default: return false;
    }
}

namespace {

// Whether the value is root, or a tuple that holds root, itself or in a tuple inside.
bool isOrHoldsInTuples(const Shape& value, const void* root) {
    if (recordOf(value) == root) return true;
    if (value.kind != ShapeKind::tuple) return false;
    for (uint64_t i = 0; i < value.tuple.count; i++)
        if (isOrHoldsInTuples(value.tuple.items[i], root)) return true;
    return false;
}

}  // namespace

bool walkHeld(Semantic* const* semantics, size_t count, const void* record, const void* root,
              const backend::List<const void*>* dropped) {
    for (size_t i = 0; i < count; i++) {
        const Semantic* s = semantics[i];
        for (uint32_t k = 0; k < s->localCount; k++) {
            const LocalRecord& local = s->locals[k];
            if (local.state != LocalState::comptime ||
                (root && isOrHoldsInTuples(local.shape, root)) ||
                (dropped && recordOf(local.shape) && isVisited(dropped, recordOf(local.shape))))
                continue;
            if (contains(local.shape, record, kContainerDepth)) return true;
        }
    }
    return false;
}

Status dropContainer(Emitter* e, Semantic* s, const Shape& container, DropEffect effect,
                     bool* dropped, backend::List<const void*>* visited) {
    if (visited) return dropWith(e, s, container, recordOf(container), visited, effect, dropped);
    backend::List<const void*> own;
    Status err = dropWith(e, s, container, recordOf(container), &own, effect, dropped);
    own.free();
    return err;
}

Status substitute(Emitter* e, Shape* shape, const void* record, const Operand& o, uint32_t depth,
                  SubstituteWalk* walk) {
    if (depth == 0) return Status::ok;
    if (recordOf(*shape) == record) {
        Operand holder = o;
        if (!neverCounted(o.kind)) {
            // The variable becomes one more holder of the run-time container.
            if (Status err = takeOwnership(e, &holder); err != Status::ok) return err;
            if (Status err = refcount(e, RefMode::increment, holder.tag, holder.payload);
                err != Status::ok)
                return err;
        }
        *shape = dynShape(holder);
        if (e->makingValues && !e->substitutedNow.push(shape)) return Status::outOfMemory;
        if (walk && !walk->places.push(shape)) return Status::outOfMemory;
        return Status::ok;
    }
    if (walk && shape->kind == ShapeKind::dyn) {
        // A tuple's items are shared by every copy of the tuple: a place put in by this walk
        // and reached again through another holder (a second variable, a list) is released by
        // that holder too, so it takes one more reference for it.
        for (size_t i = 0; i < walk->places.count; i++)
            if (walk->places[i] == shape && !neverCounted(shape->dyn.kind))
                return refcount(e, RefMode::increment, shape->dyn.tag, shape->dyn.payload);
        return Status::ok;
    }
    Shape* items = nullptr;
    uint64_t count = 0;
    if (shape->kind == ShapeKind::list || shape->kind == ShapeKind::dict) {
        // A list or dict is walked once, as a drop gives its values back once; one whose
        // values no drop gives back (made at run time, or dropped) holds no reference, and one
        // being made gives its values to the made container.
        const void* inner = recordOf(*shape);
        if (walk && (isVisited(&walk->records, inner) || !holdsUnreleased(*shape) ||
                     isVisited(&e->makingRecords, inner)))
            return Status::ok;
        if (walk && !walk->records.push(inner)) return Status::outOfMemory;
    }
    if (shape->kind == ShapeKind::list) {
        items = shape->list->items;
        count = shape->list->length;
    } else if (shape->kind == ShapeKind::dict) {
        items = shape->dict->values;
        count = shape->dict->valueLength;
    } else if (shape->kind == ShapeKind::tuple) {
        items = shape->tuple.items;
        count = shape->tuple.count;
    }
    for (uint64_t i = 0; i < count; i++)
        if (Status err = substitute(e, &items[i], record, o, depth - 1, walk); err != Status::ok)
            return err;
    return Status::ok;
}

Status takeMade(Emitter* e, Shape* value) {
    Operand o = value->kind == ShapeKind::list ? value->list->made : value->dict->made;
    // Made for one use only (no variable held it, or its making was left to the next
    // attempt): the value stays as it is.
    if (!o.tag) return Status::ok;
    if (Status err = refcount(e, RefMode::increment, o.tag, o.payload); err != Status::ok)
        return err;
    *value = dynShape(o);
    return Status::ok;
}

namespace {

Status takeMadeTo(Emitter* e, Shape* value, uint32_t depth) {
    if (depth == 0) return Status::ok;
    Shape* items = nullptr;
    uint64_t count = 0;
    if (value->kind == ShapeKind::list) {
        if (value->list->made.tag) return takeMade(e, value);
        items = value->list->items;
        count = value->list->length;
    } else if (value->kind == ShapeKind::dict) {
        if (value->dict->made.tag) return takeMade(e, value);
        items = value->dict->values;
        count = value->dict->valueLength;
    } else if (value->kind == ShapeKind::tuple) {
        items = value->tuple.items;
        count = value->tuple.count;
    }
    for (uint64_t i = 0; i < count; i++)
        if (Status err = takeMadeTo(e, &items[i], depth - 1); err != Status::ok) return err;
    return Status::ok;
}

}  // namespace

Status takeMadeWithin(Emitter* e, Shape* value) { return takeMadeTo(e, value, kContainerDepth); }

bool heldByAnyLocal(const Emitter* e, const Shape& container) {
    const void* record = recordOf(container);
    return record && heldByLocal(e, record, nullptr);
}

Status escape(Emitter* e, const Shape& container, const Operand& o) {
    const void* record = recordOf(container);
    if (!record || !heldByLocal(e, record, nullptr)) return Status::ok;
    bool safe = e->controlDepth == 0 && !anyOpenRunTimeState(e);
    if (!safe) {
        size_t first = 0;
        while (first < e->semantics.count && !walkHeld(&e->semantics[first], 1, record)) first++;
        if (first == e->semantics.count || !settledFrom(e, first))
            return recordEscape(e, container);
    }
    // The variables hold the made container from here on, and so does a value taken from one
    // of them before (takeMade): the value alone, no slot or borrow of its own.
    Operand made = o;
    made.source = nullptr;
    made.borrowFlag = nullptr;
    if (container.kind == ShapeKind::list)
        container.list->made = made;
    else
        container.dict->made = made;
    SubstituteWalk walk;
    Status err = Status::ok;
    for (size_t i = 0; err == Status::ok && i < e->semantics.count; i++) {
        Semantic* s = e->semantics[i];
        for (uint32_t k = 0; err == Status::ok && k < s->localCount; k++) {
            LocalRecord& local = s->locals[k];
            if (local.state == LocalState::comptime)
                err = substitute(e, &local.shape, record, o, kContainerDepth, &walk);
        }
    }
    walk.records.free();
    walk.places.free();
    return err;
}

Status currentFrame(Emitter* e, ValueRef* out) {
    if (e->scopes.count) {
        openBlock(&e->builder);
        ValueRef frame = T.LLVMBuildLoad2(e->builder.builder, e->compiler->module.ptr,
                                          e->scopes.last().frameSlot, "");
        T.LLVMSetAlignment(frame, 8);
        *out = frame;
        return Status::ok;
    }
    if (e->hasOwnFrame) {
        *out = e->ownFrame;
        return Status::ok;
    }
    return frameNeeded(e->compiler, e->scopeId);
}

void spillLocals(Emitter* e) {
    ModuleRecord* m = &e->compiler->module;
    for (size_t k = 0; k < e->typedLocals.count; k++) {
        TypedLocal local = e->typedLocals[k];
        if (!local.live) continue;
        ValueRef tag = loadWord(e, local.slot);
        ValueRef payload = loadWord(e, slotPayload(e, local.slot));
        for (uint64_t word = 0; word < 2; word++) {
            ValueRef offset = constI64(e, kFrameSlots + 16 * k + 8 * word);
            openBlock(&e->builder);
            ValueRef at =
                T.LLVMBuildInBoundsGEP2(e->builder.builder, m->i8, e->ownFrame, &offset, 1, "");
            storeWord(e, word ? payload : tag, at);
        }
    }
}

Status releaseScope(Emitter* e, Semantic* s) {
    // Before the locals: a list a local holds goes with the local, not twice.
    if (Status err = releaseUnrolled(e, s); err != Status::ok) return err;
    if (Status err = dropWaitingContainers(e, s); err != Status::ok) return err;
    return releaseScopeWith(e, s, DropEffect::path);
}

Status releaseScopeOnFailure(Emitter* e, Semantic* s) {
    // The way out gave back the bodies s runs before it.
    OuterHoldersOnly outer(e);
    return releaseScopeWith(e, s, DropEffect::path);
}

Status endScope(Emitter* e, Semantic* s) { return releaseScopeWith(e, s, DropEffect::settle); }

Status settleScope(Emitter* e, Semantic* s) {
    return releaseScopeWith(e, s, DropEffect::settleOnly);
}

namespace {

// Gives back a compile-time local's value: its references, and the lists and dicts it holds,
// itself or inside tuples (`t = ([x],)`), that no other local of s holds, with the effect given.
Status releaseComptimeLocal(Emitter* e, Semantic* s, uint32_t index, DropEffect effect) {
    LocalRecord& local = s->locals[index];
    Shape saved = local.shape;
    local = LocalRecord{};
    if (Status err = release(e, saved); err != Status::ok) return err;
    backend::List<const void*> visited;
    Status err = dropHeld(e, s, saved, &visited, effect, true);
    visited.free();
    return err;
}

}  // namespace

Status releaseLocalsOnPath(Emitter* e, Semantic* s, const uint32_t* list, size_t count) {
    backend::List<LocalRecord> saved;
    for (size_t i = 0; i < count; i++) {
        if (!saved.push(s->locals[list[i]])) {
            saved.free();
            return Status::outOfMemory;
        }
    }
    // None of them holds anything for another: a list two of them share is dropped once, by
    // the first that reaches it. The bodies s runs were given back before them on this way.
    for (size_t i = 0; i < count; i++) s->locals[list[i]] = LocalRecord{};
    OuterHoldersOnly outer(e);
    backend::List<const void*> visited;
    Status err = Status::ok;
    for (size_t i = 0; err == Status::ok && i < count; i++) {
        const LocalRecord& local = saved[i];
        if (local.state == LocalState::comptime) {
            err = release(e, local.shape);
            if (err == Status::ok)
                err = dropHeld(e, s, local.shape, &visited, DropEffect::path, true);
        } else if ((local.state == LocalState::slot || local.state == LocalState::typedSlot) &&
                   !(local.noRelease & 1)) {
            err = releaseSlot(e, local.slot);
        }
    }
    for (size_t i = 0; i < count; i++) s->locals[list[i]] = saved[i];
    visited.free();
    saved.free();
    return err;
}

Status settleLocal(Emitter* e, Semantic* s, uint32_t index) {
    if (s->locals[index].state != LocalState::comptime) return releaseLocal(e, s, index);
    return releaseComptimeLocal(e, s, index, DropEffect::settle);
}

Status releaseLocal(Emitter* e, Semantic* s, uint32_t index) {
    LocalRecord& local = s->locals[index];
    switch (local.state) {
    case LocalState::empty: return Status::ok;
    case LocalState::comptime: return releaseComptimeLocal(e, s, index, DropEffect::path);
    case LocalState::slot:
    case LocalState::typedSlot:
        if (local.noRelease & 1) return Status::ok;
        if (Status err = releaseSlot(e, local.slot); err != Status::ok) return err;
        local = LocalRecord{};
        return Status::ok;
    }
    return Status::ok;
}

int64_t escapedSiteIndex(const EscapedSites* set, const EscapedSite& key) {
    for (size_t i = 0; i < set->keys.count; i++) {
        const EscapedSite& k = set->keys[i];
        if (k.index != key.index) continue;
        // Two entries of this process: their creating expressions. An entry read from disk has
        // none, and is matched by what a later process finds the same.
        bool same = k.site && key.site ? k.site == key.site && k.function == key.function
                                       : k.place == key.place && k.keptFunction == key.keptFunction;
        if (same) return int64_t(i);
    }
    return kNotEscaped;
}

}  // namespace wuna::compile
