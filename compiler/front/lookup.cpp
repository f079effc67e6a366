// Global names of a reading, looked up.
#include "compiler/front/lookup.h"

#include "wuna/runtime/convert.h"

namespace wuna::front {

const FunctionIR* outermost(const FunctionIR* f) {
    while (f->parent) f = f->parent;
    return f;
}

PyObject* globalsOf(const FunctionIR* f) {
    // A nested reading is resolved through its outermost one, so every function nested in it
    // shares one namespace.
    return PyObject_GetAttrString(outermost(f)->function, "__globals__");
}

Status globalValue(PyObject* globals, Text name, PyObject** out) {
    *out = nullptr;
    PyObject* key = PyUnicode_DecodeUTF8(name.data, Py_ssize_t(name.length), nullptr);
    if (!key) return Status::pythonError;
    // The two lookups report a miss differently: the dict call returns null with no error set and
    // ignores any __missing__ of a subclass, while PyObject_GetItem raises KeyError.
    PyObject* value = PyDict_Check(globals) ? PyDict_GetItemWithError(globals, key)
                                            : PyObject_GetItem(globals, key);
    Py_DECREF(key);
    if (!value) {
        // For a dict, any pending error is a real failure, such as a key comparison that raised;
        // for another mapping, KeyError alone means unbound.
        if (PyDict_Check(globals) ? PyErr_Occurred() != nullptr
                                  : !PyErr_ExceptionMatches(PyExc_KeyError))
            return Status::pythonError;
        PyErr_Clear();
        return Status::ok;
    }
    // GetItem gave a new reference already; the dict lookup a borrowed one.
    *out = PyDict_Check(globals) ? Py_NewRef(value) : value;
    return Status::ok;
}

Status builtinValue(Text name, PyObject** out) {
    *out = nullptr;
    PyObject* builtins = convert::importedModule("builtins");
    if (!builtins) return Status::pythonError;
    PyObject* names = PyModule_GetDict(builtins);  // borrowed: the module keeps it
    Status s = globalValue(names, name, out);
    // Released only after the lookup, since names is borrowed from the module; *out holds its own
    // reference.
    Py_DECREF(builtins);
    return s;
}

}  // namespace wuna::front
