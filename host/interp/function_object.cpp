// The Function type (see interp/function_object.h): making one, its repr, and its collector slots.
#include "host/interp/function_object.h"

#include "host/module/type_registry.h"
#include "wuna/runtime/run_lock.h"

namespace wuna::host {

namespace {

FunctionObject* asFunction(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

// Gives up the runtime value's count (freeing it at zero, unless immortal), once no compiled
// code that may be counting it runs on another thread without the interpreter lock.
void releaseNative(FunctionObject* function) {
    value::Value native = function->native;
    if (native.tag == value::TagNone) return;
    // The field is emptied before the count is given up, so a second pass, such as functionDealloc
    // after the collector's clear, returns at the TagNone test and the one count is never dropped
    // twice.
    function->native = value::Value::none();
    runlock::awaitStretches();
    value::decref(native);
}

int functionTraverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* function = asFunction(self);
    Py_VISIT(function->frame);
    Py_VISIT(function->state);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// Node and name survive, so repr still works on a cleared function. Calling one fails cleanly:
// with a null state, callProgramFunction finds no session entry and ends in raiseOtherProgram.
int functionClear(PyObject* self) {
    FunctionObject* function = asFunction(self);
    releaseNative(function);
    Py_CLEAR(function->frame);
    Py_CLEAR(function->state);
    return 0;
}

void functionDealloc(PyObject* self) {
    FunctionObject* function = asFunction(self);
    PyTypeObject* type = Py_TYPE(self);
    // Must precede functionClear, which may wait for compiled code and run other code while the
    // fields are being dropped.
    PyObject_GC_UnTrack(self);
    functionClear(self);
    Py_CLEAR(function->name);
    type->tp_free(self);
    // The instance's own reference to its heap type goes last, since tp_free is read through that
    // type.
    Py_DECREF(type);
}

PyObject* functionRepr(PyObject* self) {
    PyObject* name = asFunction(self)->name;
    if (!name) return PyUnicode_FromString("<function <anonymous>>");
    return PyUnicode_FromFormat("<function %U>", name);
}

PyType_Slot functionSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(functionDealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(functionTraverse)},
    {Py_tp_clear, reinterpret_cast<void*>(functionClear)},
    {Py_tp_repr, reinterpret_cast<void*>(functionRepr)},
    {Py_tp_doc,
     const_cast<char*>("A function of the program: its node, and the frame it was made in.")},
    {0, nullptr},
};

}  // namespace

// Without the base-type flag Python code can't subclass this type, so callValue's exact type test
// recognises every function.
PyType_Spec functionSpec = {"wuna.Function", int(sizeof(FunctionObject)), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, functionSlots};

// State and name must not be null, as Py_NewRef takes a reference unconditionally. With native set
// to none, releaseNative does nothing until a runtime value is stored.
PyObject* newFunction(PyObject* state, uint32_t node, PyObject* frame, PyObject* name) {
    FunctionObject* function = PyObject_GC_New(FunctionObject, functionType);
    if (!function) return nullptr;
    function->state = Py_NewRef(state);
    function->node = node;
    function->frame = Py_XNewRef(frame);
    function->name = Py_NewRef(name);
    function->native = value::Value::none();
    PyObject_GC_Track(function);
    return reinterpret_cast<PyObject*>(function);
}

}  // namespace wuna::host
