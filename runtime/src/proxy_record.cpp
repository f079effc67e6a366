// wuna.Record: a record block of compiled code seen from Python (see wuna/runtime/proxies.h).
//
// Fields are read and written in the block; everything else (methods, properties, class
// attributes) comes from the record's Python class, bound to the proxy, so a method of the
// class called through the proxy gets the proxy as self and sees the native fields.
#include <cstdio>
#include <cstring>

#include "proxy_common.h"
#include "wuna/runtime/convert.h"
#include "wuna/runtime/equal.h"
#include "wuna/runtime/introspect.h"

namespace wuna::proxies {

namespace {

using value::Record;
using value::RecordClass;
using value::Value;

Record* recordOf(PyObject* self) { return blockOf<Record>(self); }

// The view points into the Text and copies nothing, so it must not outlive it. The length comes
// from the Text, not from a terminator.
std::string_view textOf(const value::Text& t) { return {t.data, size_t(t.length)}; }

// The field named name: its index, or -1.
int64_t fieldIndex(const RecordClass* cls, std::string_view name) {
    // Position i in the class's field list is also position i in a record's values: with fields x
    // and y, "y" gives 1 and its value is r->fields()[1].
    for (uint64_t i = 0; i < cls->fieldCount; i++)
        if (textOf(cls->fields[i]) == name) return int64_t(i);
    return -1;
}

void raiseNoAttribute(const value::Text& className, std::string_view name) {
    raiseJoined(PyExc_AttributeError,
                {"'", textOf(className), "' object has no attribute '", name, "'"});
}

// The attribute found on the class's __mro__, bound to the proxy when it is a descriptor.
// New reference, or null with the exception (AttributeError when nothing is found).
PyObject* classAttribute(PyObject* self, PyObject* pyClass, PyObject* name, std::string_view text) {
    // The classes are searched by hand in their own __dict__, because getattr on the class would
    // already have run the descriptor's __get__ without the proxy.
    PyObject* mro = PyObject_GetAttrString(pyClass, "__mro__");
    if (!mro) return nullptr;
    PyObject* fast = PySequence_Fast(mro, "__mro__ must be a sequence");
    Py_DECREF(mro);
    if (!fast) return nullptr;
    PyObject* found = nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast) && !found; i++) {
        PyObject* dict = PyObject_GetAttrString(PySequence_Fast_GET_ITEM(fast, i), "__dict__");
        if (!dict) break;
        // A class's __dict__ is a mapping proxy, not a dict, hence the generic item call. It
        // returns a new reference, so the mapping can be released at once.
        found = PyObject_GetItem(dict, name);
        Py_DECREF(dict);
        if (!found) {
            // Only a missing key moves on to the next class. Another exception ends the search and
            // stays pending, so that the check after the loop does not replace it with
            // AttributeError.
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) break;
            PyErr_Clear();
        }
    }
    Py_DECREF(fast);
    if (!found) {
        if (!PyErr_Occurred()) raiseNoAttribute(recordOf(self)->cls->name, text);
        return nullptr;
    }
    // A class stored as an attribute is returned as it is: if it defines __get__ for its own
    // instances, the lookup would find that function and wrongly call it. Plain values such as 3
    // have no __get__ and are returned too.
    if (PyType_Check(found) || !PyObject_HasAttrString(found, "__get__")) return found;
    // A function becomes a bound method here, while a property runs its getter, whose exception
    // comes back as null.
    PyObject* bound = PyObject_CallMethod(found, "__get__", "OO", self, pyClass);
    Py_DECREF(found);
    return bound;
}

// Fields are looked up first, so a field hides a class attribute of the same name, even a
// property, which would win in Python's ordinary lookup.
PyObject* recordGetattro(PyObject* self, PyObject* name) {
    Py_ssize_t length = 0;
    const char* text = convert::strArg(name, "attribute", &length);
    if (!text) return nullptr;
    std::string_view key(text, size_t(length));
    Record* r = recordOf(self);
    int64_t i = fieldIndex(r->cls, key);
    if (i >= 0) {
        Value v = r->fields()[i];
        // An unset field raises here and does not fall back to a class attribute of that name.
        if (v.tag == value::TagUnset) {
            raiseNoAttribute(r->cls->fullName, key);
            return nullptr;
        }
        helpers::ConversionContext cx = contextOf(self);
        return convert::toPython(v, &cx);
    }
    PyObject* pyClass = r->cls->pyClass;
    if (!pyClass) return PyObject_GenericGetAttr(self, name);
    // isinstance() consults __class__ when the real type does not match. Without this line the
    // search would reach object's own __class__ descriptor, which gives the proxy type.
    if (key == "__class__") return Py_NewRef(pyClass);
    return classAttribute(self, pyClass, name, key);
}

PyObject* frozenInstanceError() {
    PyObject* dataclasses = PyImport_ImportModule("dataclasses");
    if (!dataclasses) return nullptr;
    PyObject* cls = PyObject_GetAttrString(dataclasses, "FrozenInstanceError");
    Py_DECREF(dataclasses);
    return cls;
}

void raiseNotAField(const RecordClass* cls, std::string_view name) {
    if (runtime::interpreterMinor >= 13)
        raiseJoined(PyExc_AttributeError,
                    {"'", textOf(cls->name), "' object has no attribute '", name,
                     "' and no __dict__ for setting new attributes"});
    else
        raiseNoAttribute(cls->name, name);
}

// A null item means deletion, as in any tp_setattro. Returns 0, or -1 with the exception set.
int recordSetattro(PyObject* self, PyObject* name, PyObject* item) {
    Py_ssize_t length = 0;
    const char* text = convert::strArg(name, "attribute", &length);
    if (!text) return -1;
    std::string_view key(text, size_t(length));
    Record* r = recordOf(self);
    // Tested before the name is looked up, so a frozen record raises FrozenInstanceError for
    // unknown names as well.
    if (r->cls->frozen) {
        PyObject* error = frozenInstanceError();
        if (!error) return -1;
        raiseJoined(error, {"cannot assign to field '", key, "'"});
        Py_DECREF(error);
        return -1;
    }
    int64_t i = fieldIndex(r->cls, key);
    if (i < 0) {
        raiseNotAField(r->cls, key);
        return -1;
    }
    if (refuseReadOnly(self) < 0) return -1;
    if (item) {
        Value v;
        if (takeIn(item, &v) < 0) return -1;
        // Converting can run Python: the record is read again.
        r = recordOf(self);
        Value old = r->fields()[i];
        // The new value is in place before the old one is released, so the field never holds a
        // value that has already been let go.
        r->fields()[i] = v;
        value::decref(old);
        return 0;
    }
    Value old = r->fields()[i];
    if (!r->cls->slots) {
        raiseNoAttribute(r->cls->name, key);
        return -1;
    }
    if (old.tag == value::TagUnset) {
        // What a slot's own deletion raises in every version: the bare name.
        PyErr_SetObject(PyExc_AttributeError, name);
        return -1;
    }
    // From here on recordGetattro raises for this field, and a second deletion stops at the unset
    // check above, until a value is assigned again.
    r->fields()[i] = Value::unset();
    value::decref(old);
    return 0;
}

// The class's own __repr__ or __str__, when it has one that is not object's. New reference;
// null, with no exception, when there is none.
PyObject* ownMethod(PyObject* pyClass, const char* name) {
    if (!PyObject_HasAttrString(pyClass, "__dict__")) return nullptr;
    PyObject* mine = PyObject_GetAttrString(pyClass, name);
    PyObject* base = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyBaseObject_Type), name);
    PyErr_Clear();
    // Identity is enough: a class that inherits object's method yields the very same object. A
    // method inherited from another base differs from it and counts as the class's own.
    if (mine && mine != base) {
        Py_XDECREF(base);
        return mine;
    }
    Py_XDECREF(mine);
    Py_XDECREF(base);
    return nullptr;
}

PyObject* defaultRepr(PyObject* self) {
    const RecordClass* cls = recordOf(self)->cls;
    if (!cls->pyClass) {
        // With a 64-bit address the text takes at most 11 + 18 + 1 = 30 characters plus the
        // terminator, so it fits.
        char address[32];
        int n = snprintf(address, sizeof address, " object at %p>", static_cast<void*>(self));
        std::string_view name = textOf(cls->name);
        PyObject* head = PyUnicode_DecodeUTF8(name.data(), Py_ssize_t(name.size()), "replace");
        PyObject* text = head ? PyUnicode_FromFormat("<%U%s", head, address) : nullptr;
        Py_XDECREF(head);
        if (!text || n < 0) {
            Py_XDECREF(text);
            PyErr_Clear();
            return PyUnicode_FromString("<object>");
        }
        return text;
    }
    PyObject* module = PyObject_GetAttrString(cls->pyClass, "__module__");
    PyObject* qualname = module ? PyObject_GetAttrString(cls->pyClass, "__qualname__") : nullptr;
    PyObject* text = qualname ? PyUnicode_FromFormat("<%S.%S object at %p>", module, qualname, self)
                              : nullptr;
    Py_XDECREF(module);
    Py_XDECREF(qualname);
    return text;
}

// The class's own method of that name called with the proxy; null with no exception when
// the class has none of its own.
PyObject* callOwn(PyObject* self, const char* method) {
    PyObject* pyClass = recordOf(self)->cls->pyClass;
    PyObject* own = pyClass ? ownMethod(pyClass, method) : nullptr;
    if (!own) return nullptr;
    // The method was fetched from the class and is not bound, so the proxy is passed explicitly.
    // If the call fails, null comes back with an exception, which callers tell apart with
    // PyErr_Occurred.
    PyObject* text = PyObject_CallOneArg(own, self);
    Py_DECREF(own);
    return text;
}

PyObject* recordRepr(PyObject* self) {
    PyObject* text = callOwn(self, "__repr__");
    if (text || PyErr_Occurred()) return text;
    return defaultRepr(self);
}

PyObject* recordStr(PyObject* self) {
    PyObject* text = callOwn(self, "__str__");
    if (text || PyErr_Occurred()) return text;
    // A class that defines only __repr__ therefore shows it in str() too.
    return recordRepr(self);
}

PyObject* recordRichCompare(PyObject* a, PyObject* b, int op) {
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(a) != types.record) Py_RETURN_NOTIMPLEMENTED;
    bool same;
    if (Py_TYPE(b) == types.record) {
        same = value::equal(Value::of(value::TagRecord, recordOf(a)),
                            Value::of(value::TagRecord, recordOf(b)));
        // The comparison returns a bare bool, so an error noted during it must be raised before
        // the result is used.
        if (raiseNoted()) return nullptr;
    } else {
        // With eq, the other operand gets its chance to compare. Without it the answer is fixed:
        // record == 3 is False and record != 3 is True.
        if (recordOf(a)->cls->eq) Py_RETURN_NOTIMPLEMENTED;
        same = false;
    }
    return PyBool_FromLong(op == Py_EQ ? same : !same);
}

Py_hash_t recordHash(PyObject* self) {
    Record* r = recordOf(self);
    if (!r->cls->eq) {
        // Identity hash from the block's address, not the proxy's, so proxies of one record agree.
        // The shift drops the low four bits: 0x7f10 gives 0x7f1. Since -1 signals an error in
        // tp_hash, it is replaced by -2.
        Py_hash_t h = Py_hash_t(uint64_t(uintptr_t(r)) >> 4);
        return h == -1 ? -2 : h;
    }
    // A record compared by value but still mutable is unhashable, since its hash could change
    // while it is a dict key.
    if (!r->cls->frozen || !value::services.recordPyHash) return PyObject_HashNotImplemented(self);
    int64_t h = 0;
    if (!value::services.recordPyHash(r, &h)) return -1;
    return Py_hash_t(h);
}

PyType_Slot recordSlots[] = {
    {Py_tp_dealloc, guarded<proxyDealloc>()},
    {Py_tp_getattro, guarded<recordGetattro>()},
    {Py_tp_setattro, guarded<recordSetattro>()},
    {Py_tp_repr, guarded<recordRepr>()},
    {Py_tp_str, guarded<recordStr>()},
    {Py_tp_richcompare, guarded<recordRichCompare>()},
    {Py_tp_hash, guarded<recordHash>()},
    {Py_tp_doc,
     const_cast<char*>("An object of compiled code (a record of a class), shared with it: its "
                       "fields, its class's methods; isinstance() with its class is true.")},
    {0, nullptr},
};

}  // namespace

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass the type, so the exact type tests in
// recordRichCompare miss no subclass.
PyType_Spec recordSpec = {"wuna.Record", int(sizeof(ProxyObject)), 0, Py_TPFLAGS_DEFAULT,
                          recordSlots};

}  // namespace wuna::proxies
