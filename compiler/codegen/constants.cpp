// Constants from Python objects: comptime results and adopted Python containers converted
// once per process into immortal native blocks, referred to through key globals (see
// emitter.h).
//
// The two maps are process-wide and touched only under the interpreter lock, as all code
// generation is. An entry keeps one reference to its Python object, so the address that keys
// it can never be reused by another object.
#include <cstring>

#include "compiler/backend/messages.h"
#include "compiler/codegen/emitter.h"
#include "wuna/runtime/convert.h"
#include "wuna/runtime/set.h"
#include "wuna/runtime/value.h"

namespace wuna::compile {

namespace {

// The tag says how to read block. For a counted tag it points at the native object; for a scalar
// comptime result it holds the raw payload bits and must never be dereferenced, which is why
// comptimeResult tests the tag first.
struct Converted {
    uint64_t tag;
    value::Obj* block;
};

// The maps stay separate because the same Python object converts differently in each: adoptedMap
// holds containers converted one level deep, comptimeMap whole trees made immortal at every level,
// and scalars too.
backend::U64Map<Converted> adoptedMap;
backend::U64Map<Converted> comptimeMap;

uint64_t addressOf(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

// A scalar's payload is no pointer, so the counted test has to come before the write to the count.
void makeImmortal(uint64_t tag, uint64_t payload) {
    if (value::counted(tag)) reinterpret_cast<value::Obj*>(payload)->count = value::kImmortal;
}

// Converts one item (borrowed) and hands its reference to put. 0, or an error.
template <typename Put>
Status convertItem(PyObject* item, Put put) {
    // put owns v from the call on, whether it succeeds or not; appendTo and putInto both keep to
    // that, so nothing is released here.
    value::Value v;
    if (convert::convert(item, false, &v) != 0) return Status::pythonError;
    return put(v);
}

Status addToSet(value::Set* set, value::Value v) {
    bool added = set::addHashed(set, v, set::elementHash(v));
    value::decref(v);  // the set took a reference of its own
    return added ? Status::ok : Status::outOfMemory;
}

// Unlike addToSet and putInto, a successful append takes over the caller's reference, so v is
// dropped only on failure. A decref on the success path would leave the list with a reference it
// does not own.
Status appendTo(value::List* list, value::Value v) {
    if (value::listAppend(list, v)) return Status::ok;
    value::decref(v);
    return Status::outOfMemory;
}

// Both references are given up on either path, so a caller must not touch k or v afterwards
// without holding another one.
Status putInto(value::Dict* dict, value::Value k, value::Value v) {
    bool put = value::dictSet(dict, k, v);
    value::decref(k);
    value::decref(v);
    return put ? Status::ok : Status::outOfMemory;
}

// Adds the items of a Python set, each converted by convertOne (PyObject*, Value*) -> Status.
template <typename Convert>
Status fillSet(value::Set* set, PyObject* object, Convert convertOne) {
    PyObject* it = PyObject_GetIter(object);
    if (!it) return Status::pythonError;
    Status err = Status::ok;
    while (PyObject* item = PyIter_Next(it)) {
        value::Value v;
        // After the first error the loop only drains the iterator: the remaining items are
        // released but neither converted nor added, and the first error is the one returned.
        if (err == Status::ok) err = convertOne(item, &v);
        if (err == Status::ok) err = addToSet(set, v);
        Py_DECREF(item);
    }
    Py_DECREF(it);
    // PyIter_Next returns null both at the end and when iteration fails; only the pending
    // exception tells the two apart.
    if (err == Status::ok && PyErr_Occurred()) err = Status::pythonError;
    return err;
}

// A native list, set or dict of a Python one, one level deep (items by value::convert).
Status adopt(PyObject* object, Converted* out) {
    // List subclasses are accepted here, sets only when exact, and whatever is left is walked as a
    // dict, so callers must pass one of these three. Each branch sets out before it fills the
    // block, so that adoptedContainer can release a half-filled one after an error.
    if (PyList_Check(object)) {
        Py_ssize_t n = PyList_GET_SIZE(object);
        value::List* list = value::newList(uint64_t(n));
        if (!list) return Status::outOfMemory;
        *out = Converted{value::TagList, &list->h};
        // The size is read again on each round because converting an item may run Python code that
        // shortens the list; a saved count could then index past its end.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); i++) {
            Status err = convertItem(PyList_GET_ITEM(object, i),
                                     [&](value::Value v) { return appendTo(list, v); });
            if (err != Status::ok) return err;
        }
        return Status::ok;
    }
    if (PySet_CheckExact(object)) {
        value::Set* set = set::make();
        if (!set) return Status::outOfMemory;
        *out = Converted{value::TagSet, &set->h};
        return fillSet(set, object, [](PyObject* item, value::Value* v) {
            return convert::convert(item, false, v) == 0 ? Status::ok : Status::pythonError;
        });
    }
    value::Dict* dict = value::newDict();
    if (!dict) return Status::outOfMemory;
    *out = Converted{value::TagDict, &dict->h};
    Py_ssize_t at = 0;
    PyObject *key, *item;
    // PyDict_Next lends key and item without a new reference, so neither is released here.
    while (PyDict_Next(object, &at, &key, &item)) {
        value::Value k;
        if (convert::convert(key, false, &k) != 0) return Status::pythonError;
        Status err = convertItem(item, [&](value::Value v) { return putInto(dict, k, v); });
        if (err != Status::ok) return err;
    }
    return Status::ok;
}

// The block's address becomes the key of a module constant, and the payload read through that key
// replaces the placeholder 0 given to constantOperand. Only the low four bits of kind are kept:
// 0x25 would become 0x5.
Status operandOf(Emitter* e, const Converted& c, KnownKind kind, Operand* out) {
    ValueRef payload;
    if (Status err = keyConstant(&e->compiler->module, addressOf(c.block),
                                 KeyOrigin{{c.tag, 0}, KeyOriginKind::constant}, &payload);
        err != Status::ok)
        return err;
    *out = constantOperand(e, c.tag, 0, KnownKind(uint8_t(kind) & 0xF));
    out->payload = payload;
    return Status::ok;
}

// Enters a converted object in a map, with its reference. ok or outOfMemory.
Status remember(backend::U64Map<Converted>* map, PyObject* object, const Converted& c) {
    if (!map->put(addressOf(object), c)) return Status::outOfMemory;
    // The reference is taken only once the entry is in, so a failed put leaves the object's count
    // as it was. Nothing here removes an entry, so the reference lasts as long as the map.
    Py_INCREF(object);
    return Status::ok;
}

// Declared ahead because the conversion is mutually recursive: convertLevel passes records to
// recordOf, which converts each field through convertDeep and so comes back to convertLevel.
Status recordOf(PyObject* object, value::RecordClass* cls, int depth, value::Value* out);

Status convertLevel(PyObject* object, int depth, value::Value* out);

// One level converted, then made immortal: the whole value, nested blocks included, is
// shared by every run and never freed. A container is filled before it becomes immortal
// (immortal blocks refuse changes).
Status convertDeep(PyObject* object, int depth, value::Value* out) {
    Status err = convertLevel(object, depth, out);
    // A value that failed part way keeps its ordinary count, which lets comptimeConstant release
    // the outermost block.
    if (err == Status::ok) makeImmortal(out->tag, out->payload);
    return err;
}

Status convertLevel(PyObject* object, int depth, value::Value* out) {
    // An object at depth kComptimeDepth still converts and one a level deeper fails. This check is
    // also what ends the recursion for a container that holds itself.
    if (depth > kComptimeDepth) {
        comptimeDepthError(PyExc_ValueError);
        return Status::pythonError;
    }
    // The container tests here are exact, so an instance of a subclass falls through to
    // describeClass and, if it is no record, to convert::convert.
    if (PyList_CheckExact(object)) {
        value::List* list = value::newList(uint64_t(PyList_GET_SIZE(object)));
        if (!list) return Status::outOfMemory;
        *out = value::Value{value::TagList, addressOf(list)};
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); i++) {
            value::Value v;
            if (Status err = convertDeep(PyList_GET_ITEM(object, i), depth + 1, &v);
                err != Status::ok)
                return err;
            if (Status err = appendTo(list, v); err != Status::ok) return err;
        }
        return Status::ok;
    }
    if (PyDict_CheckExact(object)) {
        value::Dict* dict = value::newDict();
        if (!dict) return Status::outOfMemory;
        *out = value::Value{value::TagDict, addressOf(dict)};
        Py_ssize_t at = 0;
        PyObject *key, *item;
        while (PyDict_Next(object, &at, &key, &item)) {
            value::Value k, v;
            if (Status err = convertDeep(key, depth + 1, &k); err != Status::ok) return err;
            if (Status err = convertDeep(item, depth + 1, &v); err != Status::ok) {
                // putInto, which would have consumed the key, is not reached on this path.
                value::decref(k);
                return err;
            }
            if (Status err = putInto(dict, k, v); err != Status::ok) return err;
        }
        return Status::ok;
    }
    if (PyTuple_CheckExact(object)) {
        Py_ssize_t n = PyTuple_GET_SIZE(object);
        value::Tuple* tuple = value::newTuple(uint64_t(n));
        if (!tuple) return Status::outOfMemory;
        *out = value::Value{value::TagTuple, addressOf(tuple)};
        // Items are converted straight into the tuple's own slots, so no reference changes hands.
        // The length can be read once because a tuple's size is fixed.
        for (Py_ssize_t i = 0; i < n; i++) {
            if (Status err =
                    convertDeep(PyTuple_GET_ITEM(object, i), depth + 1, &tuple->items()[i]);
                err != Status::ok)
                return err;
        }
        return Status::ok;
    }
    if (PySet_CheckExact(object)) {
        value::Set* set = set::make();
        if (!set) return Status::outOfMemory;
        *out = value::Value{value::TagSet, addressOf(set)};
        return fillSet(set, object, [depth](PyObject* item, value::Value* v) {
            // Passing depth + 1 makes a set count as a level of nesting, like the other
            // containers.
            return convertDeep(item, depth + 1, v);
        });
    }
    value::RecordClass* cls = nullptr;
    // The type is described, not the instance. Record fills cls for recordOf, Failed is reported
    // as a Python error, and NotRecord leaves the object to the general conversion below.
    switch (convert::describeClass(reinterpret_cast<PyObject*>(Py_TYPE(object)), &cls)) {
    case convert::Described::Record: return recordOf(object, cls, depth, out);
    case convert::Described::Failed: return Status::pythonError;
    case convert::Described::NotRecord: break;
    }
    if (convert::convert(object, false, out) != 0) return Status::pythonError;
    return Status::ok;
}

Status recordOf(PyObject* object, value::RecordClass* cls, int depth, value::Value* out) {
    value::Record* record = value::newRecord(cls);
    if (!record) return Status::outOfMemory;
    *out = value::Value{value::TagRecord, addressOf(record)};
    for (uint64_t i = 0; i < cls->fieldCount; i++) {
        // Field names are stored as UTF-8 bytes with a length; "replace" turns malformed bytes
        // into substitute characters instead of raising.
        PyObject* name =
            PyUnicode_DecodeUTF8(cls->fields[i].data, Py_ssize_t(cls->fields[i].length), "replace");
        if (!name) return Status::pythonError;
        PyObject* field = PyObject_GetAttr(object, name);
        Py_DECREF(name);
        if (!field) {
            // A field the instance lacks stays unset.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Status::pythonError;
            // Left pending, the AttributeError would surface later as a false failure: fillSet,
            // for one, tests PyErr_Occurred after converting a set of records.
            PyErr_Clear();
            continue;
        }
        value::Value v;
        Status err = convertDeep(field, depth + 1, &v);
        Py_DECREF(field);
        if (err != Status::ok) return err;
        // The record takes over v's reference, and the slot is written only after the whole field
        // has converted.
        record->fields()[i] = v;
    }
    return Status::ok;
}

}  // namespace

// The object is converted on first use and found by address afterwards, so later changes to the
// Python container do not reach the native block. Only the container itself is made immortal here,
// not its items.
Status adoptedContainer(Emitter* e, PyObject* object, KnownKind kind, Operand* out) {
    Converted c;
    if (Converted* there = adoptedMap.find(addressOf(object))) {
        c = *there;
    } else {
        // A null block tells the error path below that adopt failed before making anything to
        // release.
        c = Converted{0, nullptr};
        Status err = adopt(object, &c);
        if (err != Status::ok) {
            // A block made before the failure goes again; its items with it.
            if (c.block) value::decref(value::Value{c.tag, addressOf(c.block)});
            return err;
        }
        // This has to follow adopt, since an immortal block refuses the appends and inserts that
        // fill it. No counted test is needed, as adopt yields only lists, sets and dicts.
        c.block->count = value::kImmortal;
        if (Status err2 = remember(&adoptedMap, object, c); err2 != Status::ok) return err2;
    }
    return operandOf(e, c, kind, out);
}

Status comptimeResult(Emitter* e, PyObject* object, KnownKind kind, Operand* out) {
    Converted c;
    if (Converted* there = comptimeMap.find(addressOf(object))) {
        c = *there;
    } else {
        uint64_t tag, payload;
        if (Status err = comptimeConstant(object, 0, &tag, &payload); err != Status::ok) return err;
        // A scalar's bits travel through the pointer field unchanged: a payload of 7 is stored as
        // pointer value 7, and addressOf gives 7 back below.
        c = Converted{tag, reinterpret_cast<value::Obj*>(payload)};
        if (Status err = remember(&comptimeMap, object, c); err != Status::ok) return err;
    }
    if (!value::counted(c.tag)) {
        // A scalar result: its payload is the value itself.
        *out = constantOperand(e, c.tag, addressOf(c.block), KnownKind(uint8_t(kind) & 0xF));
        return Status::ok;
    }
    return operandOf(e, c, kind, out);
}

Status comptimeConstant(PyObject* object, int depth, uint64_t* tag, uint64_t* payload) {
    // Starting from None with payload 0 means a failure before any block exists leaves nothing to
    // release. The caller's tag and payload are written only on success.
    value::Value v{value::TagNone, 0};
    Status err = convertDeep(object, depth, &v);
    if (err != Status::ok) {
        if (value::counted(v.tag) && v.payload) value::decref(v);
        return err;
    }
    *tag = v.tag;
    *payload = v.payload;
    return Status::ok;
}

// This only raises the exception, of the class the caller picks; the caller still has to return
// Status::pythonError itself, as convertLevel does.
void comptimeDepthError(PyObject* cls) {
    messages::Message m;
    m.add("a wuna.comptime result nested more than 64 deep (or holding itself)");
    m.raise(cls);
}

}  // namespace wuna::compile
