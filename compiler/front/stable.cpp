// The stable types and the identity tests.
#include "compiler/front/stable.h"

#include <cstring>

#include "wuna/runtime/convert.h"

namespace wuna::front {

namespace {

// Types from `types` first, then the builtin types, then the types of the three singletons.
constexpr char kScript[] = R"PY(
import types

function = types.FunctionType
method = types.MethodType
stable = (
    type, types.ModuleType, types.FunctionType, types.BuiltinFunctionType, types.MethodType,
    types.MethodDescriptorType, types.WrapperDescriptorType, types.ClassMethodDescriptorType,
    types.MethodWrapperType, staticmethod, classmethod, property, frozenset, bytes, range,
    complex, type(None), type(Ellipsis), type(NotImplemented),
)
)PY";

// The record, loaded once and kept for the process.
StableTypes loaded{};

// The item of the namespace, a new reference; null with KeyError when it is missing.
PyObject* item(PyObject* names, const char* key) {
    PyObject* value = PyDict_GetItemString(names, key);
    if (!value) {
        PyErr_SetString(PyExc_KeyError, key);
        return nullptr;
    }
    return Py_NewRef(value);
}

// Interned strs of the module and attribute names the identity tests are asked about, found
// by their text: the same few dozen names come up for every call compiled, and making and
// hashing a str for each question was most of what it cost. Kept for the process; the
// interpreter lock is held by every caller.
struct NameSlot {
    char* text;
    PyObject* name;
};
constexpr size_t kNameSlots = 256;
NameSlot nameSlots[kNameSlots];

// How many slots a name is looked for in: the names of the program's own functions come here
// too (is a callee math's?), and once they have filled the table a name not in it costs no
// more than these few compares.
constexpr size_t kNameProbes = 8;

// The interned str of text (new reference), or null with an exception; a full neighbourhood
// only means the str is made afresh.
PyObject* internedName(const char* text) {
    size_t length = strlen(text);
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < length; i++) h = (h ^ uint8_t(text[i])) * 1099511628211ull;
    for (size_t probe = 0; probe < kNameProbes; probe++) {
        NameSlot* slot = &nameSlots[(h + probe) % kNameSlots];
        if (slot->text && strcmp(slot->text, text) == 0) return Py_NewRef(slot->name);
        if (slot->text) continue;
        PyObject* name = PyUnicode_InternFromString(text);
        char* copy = name ? strdup(text) : nullptr;
        if (copy) *slot = NameSlot{copy, Py_NewRef(name)};
        return name;
    }
    return PyUnicode_InternFromString(text);
}

}  // namespace

Status stableTypes(StableTypes* out) {
    if (!loaded.function) {
        PyObject* names = convert::runScript(kScript);
        if (!names) return Status::pythonError;
        PyObject* function = item(names, "function");
        PyObject* method = function ? item(names, "method") : nullptr;
        PyObject* stable = method ? item(names, "stable") : nullptr;
        Py_DECREF(names);
        if (!stable) {
            Py_XDECREF(function);
            Py_XDECREF(method);
            return Status::pythonError;
        }
        // Releasing the namespace ran no code of ours, but a concurrent load on another
        // thread cannot happen: every caller holds the interpreter lock throughout.
        loaded = StableTypes{function, method, stable};
    }
    *out = loaded;
    return Status::ok;
}

PyObject* functionType() {
    StableTypes types;
    if (stableTypes(&types) != Status::ok) {
        PyErr_Clear();
        return nullptr;
    }
    return types.function;
}

int isPlainFunction(PyObject* o) {
    StableTypes types;
    if (stableTypes(&types) != Status::ok) return -1;
    return reinterpret_cast<PyObject*>(Py_TYPE(o)) == types.function ? 1 : 0;
}

int isStable(PyObject* o) {
    StableTypes types;
    if (stableTypes(&types) != Status::ok) return -1;
    return PyObject_IsInstance(o, types.stable);
}

bool isModuleAttr(PyObject* o, const char* module, const char* attribute) {
    // A module nobody imported has no attribute o could be: asking must not import it (a
    // compile would otherwise load zlib to learn that a call isn't zlib.crc32).
    PyObject* name = internedName(module);
    PyObject* m = name ? convert::loadedModule(name) : nullptr;
    Py_XDECREF(name);
    if (!m) {
        PyErr_Clear();
        return false;
    }
    PyObject* key = internedName(attribute);
    if (!key) {
        Py_DECREF(m);
        PyErr_Clear();
        return false;
    }
    PyObject* value = PyObject_GetAttr(m, key);
    Py_DECREF(key);
    Py_DECREF(m);
    if (!value) {
        PyErr_Clear();
        return false;
    }
    bool same = value == o;
    Py_DECREF(value);
    return same;
}

bool isBuiltin(PyObject* o, const char* name) { return isModuleAttr(o, "builtins", name); }

bool isIntFromBytes(PyObject* o) {
    PyObject* attribute = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyLong_Type),
                                                 "from_bytes");
    if (!attribute) {
        PyErr_Clear();
        return false;
    }
    bool same = attribute == o;
    Py_DECREF(attribute);
    if (same) return true;
    PyObject* self = PyObject_GetAttrString(o, "__self__");
    if (!self) {
        PyErr_Clear();
        return false;
    }
    bool ofInt = self == reinterpret_cast<PyObject*>(&PyLong_Type);
    Py_DECREF(self);
    if (!ofInt) return false;
    PyObject* name = PyObject_GetAttrString(o, "__name__");
    if (!name) {
        PyErr_Clear();
        return false;
    }
    bool named = PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "from_bytes") == 0;
    Py_DECREF(name);
    return named;
}

}  // namespace wuna::front
