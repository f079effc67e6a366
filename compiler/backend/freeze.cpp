// Freezing values (see freeze.h).
#include "compiler/backend/freeze.h"

#include <cstdlib>

#include "wuna/runtime/value.h"

namespace wuna::driver {

namespace {

using value::Value;

// Uncounted values end here, before their payload is read as a block.
Status value(Visited* visited, Value v, uint32_t flags) {
    if (!value::counted(v.tag)) return Status::ok;
    // An rt value holds its frame: the frame is frozen with what it holds.
    if (uint32_t(v.tag) == value::TagRuntime)
        return freezeFrame(visited, v.as<value::Frame>(), flags);
    return freeze(visited, v.tag, v.as<value::Obj>(), flags);
}

Status values(Visited* visited, Value* items, uint64_t n, uint32_t flags) {
    for (uint64_t i = 0; i < n; i++)
        if (Status s = value(visited, items[i], flags); s != Status::ok) return s;
    return Status::ok;
}

// A block immortal already (a constant, an interned literal) keeps its flags: a constant
// shared by every program never becomes writable.
void makeFrozen(value::Obj* block, uint32_t flags) {
    // The flags must be set before makeImmortal: after it this test would fail for every block,
    // and FlagShared would never be set.
    if (!value::immortal(block)) block->flags |= flags;
    value::makeImmortal(block);
}

// The blocks of module state taken over (keepSharedRoot), immortal: never freed.
Value* sharedRoots = nullptr;
size_t sharedRootCount = 0, sharedRootCapacity = 0;

// Whether the block is new to the walk (entered now). ok, or outOfMemory.
Status enter(Visited* visited, const void* block, bool* fresh) {
    uint64_t key = uint64_t(reinterpret_cast<uintptr_t>(block));
    *fresh = false;
    if (visited->find(key)) return Status::ok;
    // The block is recorded before its contents are walked, so a list holding itself finds its own
    // entry on the second visit and stops.
    if (!visited->put(key, 1)) return Status::outOfMemory;
    *fresh = true;
    return Status::ok;
}

}  // namespace

Status freezeFrame(Visited* visited, value::Frame* frame, uint32_t flags) {
    for (; frame; frame = frame->parent) {
        bool fresh;
        if (Status s = enter(visited, frame, &fresh); s != Status::ok) return s;
        // The visit that entered this frame also takes care of its parents, so the rest of the
        // chain can be skipped.
        if (!fresh) return Status::ok;
        makeFrozen(&frame->h, flags);
        if (Status s = values(visited, frame->slots(), frame->count, flags); s != Status::ok)
            return s;
    }
    return Status::ok;
}

// tag decides which layout the block is read with, so the two must belong together. Contained
// values come back here through value(), one native call deeper for each level of nesting.
Status freeze(Visited* visited, uint64_t tag, value::Obj* block, uint32_t flags) {
    // An exception's cause is followed in place, so long chains take no native stack.
    for (;;) {
        if (!block) return Status::ok;
        bool fresh;
        if (Status s = enter(visited, block, &fresh); s != Status::ok) return s;
        if (!fresh) return Status::ok;
        // A block that is immortal already is still walked: freezeSharedState relies on this to
        // reach mortal values stored into its immortal roots.
        makeFrozen(block, flags);
        switch (tag) {
        case value::TagList: {
            auto* l = reinterpret_cast<value::List*>(block);
            return values(visited, l->items, l->count, flags);
        }
        case value::TagTuple: {
            auto* t = reinterpret_cast<value::Tuple*>(block);
            return values(visited, t->items(), t->count, flags);
        }
        case value::TagDict: {
            auto* d = reinterpret_cast<value::Dict*>(block);
            // used counts entry positions, deleted ones included: with used 3 and the middle entry
            // deleted, positions 0 and 2 are walked.
            for (uint64_t i = 0; i < d->used; i++) {
                value::DictEntry& e = d->entries[i];
                if (e.key.tag == value::TagDeleted || e.key.tag == value::TagUnset) continue;
                if (Status s = value(visited, e.key, flags); s != Status::ok) return s;
                if (Status s = value(visited, e.value, flags); s != Status::ok) return s;
            }
            return Status::ok;
        }
        case value::TagRecord: {
            auto* r = reinterpret_cast<value::Record*>(block);
            // A record without a class has no known field count, so none of its fields are read.
            return values(visited, r->fields(), r->cls ? r->cls->fieldCount : 0, flags);
        }
        case value::TagFunction:
            return freezeFrame(visited, reinterpret_cast<value::Function*>(block)->frame, flags);
        case value::TagClosure: {
            auto* c = reinterpret_cast<value::Closure*>(block);
            // The kind is checked before the block is read as a Frame; null or another kind ends
            // the walk at the closure.
            if (c->captured && c->captured->kind == value::KindFrame)
                return freezeFrame(visited, reinterpret_cast<value::Frame*>(c->captured), flags);
            return Status::ok;
        }
        case value::TagSet: {
            auto* s = reinterpret_cast<value::Set*>(block);
            // mask is the last slot's index, hence <=: a mask of 7 visits slots 0 to 7. A null
            // table has no slots to read.
            for (uint64_t i = 0; s->table && i <= s->mask; i++) {
                const Value& k = s->table[i].key;
                if (k.tag == value::TagUnset || k.tag == value::TagDeleted) continue;
                if (Status st = value(visited, k, flags); st != Status::ok) return st;
            }
            return Status::ok;
        }
        case value::TagExc: {
            auto* e = reinterpret_cast<value::Exc*>(block);
            for (Value v : {e->args, e->value, e->message})
                if (Status s = value(visited, v, flags); s != Status::ok) return s;
            if (!value::counted(e->cause.tag)) return Status::ok;
            // tag and block change together for the next pass, where enter also ends a chain of
            // causes that loops back.
            tag = e->cause.tag;
            block = reinterpret_cast<value::Obj*>(e->cause.payload);
            continue;
        }
        // Blocks of other tags were made immortal above; nothing inside them is followed.
        default: return Status::ok;
        }
    }
}

Status keepSharedRoot(uint64_t tag, value::Obj* block) {
    if (sharedRootCount == sharedRootCapacity) {
        size_t capacity = sharedRootCapacity ? sharedRootCapacity * 2 : 16;
        // The result goes into its own pointer, so that a failed realloc leaves the old array and
        // its roots in place.
        auto* grown = static_cast<Value*>(realloc(sharedRoots, capacity * sizeof(Value)));
        if (!grown) return Status::outOfMemory;
        sharedRoots = grown;
        sharedRootCapacity = capacity;
    }
    sharedRoots[sharedRootCount++] = Value::of(tag, block);
    return Status::ok;
}

Status freezeSharedState() {
    // The set starts empty on each call, so roots walked by an earlier call are walked again and
    // newly stored values are found. Sharing it among the roots walks a block they have in common
    // once.
    Visited visited{};
    Status s = Status::ok;
    for (size_t i = 0; s == Status::ok && i < sharedRootCount; i++)
        s = freeze(&visited, sharedRoots[i].tag, sharedRoots[i].as<value::Obj>(),
                   value::FlagShared);
    visited.free();
    return s;
}

}  // namespace wuna::driver
