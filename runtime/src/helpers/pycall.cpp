// Calling a Python object with native values from a helper. See pycall.h.
#include "wuna/runtime/helpers/pycall.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "wuna/runtime/convert.h"
#include "wuna/runtime/equal.h"
#include "wuna/runtime/helpers/run.h"
#include "wuna/runtime/proxies.h"

namespace wuna::helpers {

namespace {

// The argument tuple; new reference, or null with the exception.
PyObject* argumentTuple(Ctx* ctx, const value::Value* args, uint64_t n) {
    PyObject* tuple = PyTuple_New(Py_ssize_t(n));
    for (uint64_t i = 0; tuple && i < n; i++) {
        PyObject* item = convert::toPython(args[i], &ctx->conversion);
        if (!item) {
            Py_CLEAR(tuple);
            break;
        }
        PyTuple_SET_ITEM(tuple, Py_ssize_t(i), item);
    }
    return tuple;
}

// Whether the callee is a method or slot of a type, taken from the type: `list.copy`,
// `list.__len__`. `__init__` is left out: the proxy's is object's, which would not refill it.
bool unboundMethod(PyObject* callee) {
    if (Py_IS_TYPE(callee, &PyMethodDescr_Type)) return true;
    if (!Py_IS_TYPE(callee, &PyWrapperDescr_Type)) return false;
    PyObject* name = reinterpret_cast<PyDescrObject*>(callee)->d_name;
    return PyUnicode_CompareWithASCIIString(name, "__init__") != 0;
}

// `list.copy(l)`, `dict.get(d, k)` or `list.__len__(l)` with a list or dict of compiled code
// first: Python's descriptor refuses the proxy it was given, which is no real list or dict, so
// the proxy's own method of that name is called with the other arguments. Null with no
// exception: not such a call, or the proxy has no such method (the descriptor's own call then
// gives Python's answer). New reference, or null with the exception.
PyObject* callProxyMethod(PyObject* callee, PyObject* tuple) {
    if (!unboundMethod(callee) || PyTuple_GET_SIZE(tuple) == 0) return nullptr;
    PyTypeObject* owner = reinterpret_cast<PyDescrObject*>(callee)->d_type;
    PyTypeObject* type = Py_TYPE(PyTuple_GET_ITEM(tuple, 0));
    bool proxied = (owner == &PyList_Type && type == proxies::types.list) ||
                   (owner == &PyDict_Type && type == proxies::types.dict);
    if (!proxied) return nullptr;
    PyObject* method = PyObject_GetAttr(PyTuple_GET_ITEM(tuple, 0),
                                        reinterpret_cast<PyDescrObject*>(callee)->d_name);
    if (!method) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
        return nullptr;
    }
    PyObject* rest = PyTuple_GetSlice(tuple, 1, PyTuple_GET_SIZE(tuple));
    PyObject* result = rest ? PyObject_Call(method, rest, nullptr) : nullptr;
    Py_XDECREF(rest);
    Py_DECREF(method);
    return result;
}

// reversed(d) of a dict of compiled code: its proxy keeps no reverse order of its own, so the
// keys, which it gives as a list, are reversed. Null with no exception: not such a call. New
// reference, or null with the exception.
PyObject* reversedProxyDict(PyObject* callee, PyObject* tuple) {
    if (callee != reinterpret_cast<PyObject*>(&PyReversed_Type) || PyTuple_GET_SIZE(tuple) != 1 ||
        Py_TYPE(PyTuple_GET_ITEM(tuple, 0)) != proxies::types.dict)
        return nullptr;
    PyObject* keys = PyObject_CallMethod(PyTuple_GET_ITEM(tuple, 0), "keys", nullptr);
    PyObject* result = keys ? PyObject_CallOneArg(callee, keys) : nullptr;
    Py_XDECREF(keys);
    return result;
}

// A call whose arguments' proxies Python would refuse, made with what stands for them; null
// with no exception when the call is no such one.
PyObject* callOnProxies(PyObject* callee, PyObject* tuple) {
    if (PyObject* result = callProxyMethod(callee, tuple); result || PyErr_Occurred())
        return result;
    return reversedProxyDict(callee, tuple);
}

}  // namespace

bool callPythonObject(Ctx* ctx, int32_t site, const gil::Location* where, PyObject* callee,
                      const value::Value* args, uint64_t n, value::Value* out) {
    if (!callee) {
        static constexpr char text[] = "wuna: no Python callable (a wuna bug)";
        fail(ctx, site, text, sizeof text - 1);
        return false;
    }
    value::claimLock(where);
    PyObject* tuple = argumentTuple(ctx, args, n);
    PyObject* result = tuple ? callOnProxies(callee, tuple) : nullptr;
    if (tuple && !result && !PyErr_Occurred()) result = PyObject_Call(callee, tuple, nullptr);
    Py_XDECREF(tuple);
    return pythonResult(ctx, site, result, out);
}

}  // namespace wuna::helpers
