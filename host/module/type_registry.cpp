// The type globals and how start-up makes the system's types (see module/type_registry.h).
#include "host/module/type_registry.h"

#include "host/interp/frame_object.h"
#include "host/interp/function_object.h"
#include "host/interp/rt.h"
#include "host/language/language.h"
#include "host/language/native_host.h"
#include "host/language/registrar.h"
#include "host/module/startup.h"
#include "host/run/program.h"
#include "host/run/program_call.h"
#include "host/run/session.h"
#include "host/tree/node.h"
#include "host/tree/state.h"
#include "wuna/runtime/helpers/run.h"
#include "wuna/runtime/proxies.h"

namespace wuna::host {

PyTypeObject* languageType = nullptr;
PyTypeObject* registrarType = nullptr;
PyTypeObject* programType = nullptr;
PyTypeObject* runtimeType = nullptr;
PyTypeObject* sessionType = nullptr;
PyTypeObject* stateType = nullptr;
PyTypeObject* nodeType = nullptr;
PyTypeObject* functionType = nullptr;
PyTypeObject* frameType = nullptr;
PyTypeObject* compiledRuntimeType = nullptr;
PyTypeObject* nativeHostType = nullptr;
PyTypeObject* programCallType = nullptr;

namespace {

constexpr unsigned long kTracked = Py_TPFLAGS_HAVE_GC;
constexpr unsigned long kSubclassable = Py_TPFLAGS_BASETYPE;

// Instances of a type without fields of its own: heap-type instances hold their type.
void bareDealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
    type->tp_free(self);
    Py_DECREF(type);
}

int bareTraverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return 0;
}

}  // namespace

const TypeDef classTypes[5] = {
    {&languageType, "Language", "wuna.Language", kTracked | kSubclassable, nullptr, &languageSpec},
    {&registrarType, "Registrar", "wuna.Registrar", kTracked | kSubclassable, nullptr,
     &registrarSpec},
    {&programType, "Program", "wuna.Program", kTracked | kSubclassable, nullptr, &programSpec},
    {&runtimeType, "Runtime", "wuna.Runtime", kTracked | kSubclassable, nullptr, &rtSpec},
    {&sessionType, "Session", "wuna.Session", kTracked | kSubclassable, nullptr, &sessionSpec},
};

const TypeDef programObjectTypes[4] = {
    {&stateType, "State", "wuna.State", kTracked, nullptr, &stateSpec},
    {&nodeType, "Node", "wuna.Node", kTracked, nullptr, &nodeSpec},
    {&functionType, "Function", "wuna.Function", kTracked, nullptr, &functionSpec},
    {&frameType, "Frame", "wuna.Frame", kTracked, nullptr, &frameSpec},
};

const TypeDef* const programObjectTypesAdded[4] = {&programObjectTypes[1], &programObjectTypes[2],
                                                   &programObjectTypes[3], &programObjectTypes[0]};

const TypeDef compiledRuntimeDef = {&compiledRuntimeType, "CompiledRuntime",
                                    "wuna.CompiledRuntime", 0, nullptr,
                                    &bridge::compiledRuntimeSpec};

const TypeDef programCallDef = {&programCallType, nullptr,         "wuna.ProgramCall", 0,
                                nullptr,          &programCallSpec};

namespace {

// The runtime's types: their globals and specifications are the runtime's own.
const TypeDef valueProxyTypes[3] = {
    {&proxies::types.list, "List", "wuna.List", 0, nullptr, &proxies::listSpec},
    {&proxies::types.dict, "Dict", "wuna.Dict", 0, nullptr, &proxies::dictSpec},
    {&proxies::types.record, "Record", "wuna.Record", 0, nullptr, &proxies::recordSpec},
};

// What CPython's own messages call a list or dict proxy (they print tp_name): the type it
// stands for, so that a failing operation on a value of compiled code reads as in the reference
// mode ("unsupported operand type(s) for %: 'list' and 'int'"). __name__, __module__ and
// repr() of the types stay theirs (wuna.List, wuna.Dict); a record proxy stands for classes of
// many names and keeps its own.
struct MessageName {
    PyTypeObject** type;
    const char* name;
};
const MessageName proxyMessageNames[] = {{&proxies::types.list, "list"},
                                         {&proxies::types.dict, "dict"}};

const TypeDef bytesDef = {&proxies::types.bytes, "Bytes", "wuna.Bytes", 0, nullptr,
                          &proxies::bytesSpec};

const TypeDef nativeHostDef = {
    &nativeHostType,
    "NativeHost",
    "wuna.NativeHost",
    0,
    "A native library's function, a host function of a language (Language.native_host): called "
    "directly by compiled code.",
    &nativeHostSpec};

}  // namespace

int makeType(const TypeDef& def) {
    PyObject* type;
    if (def.spec) {
        type = PyType_FromSpec(def.spec);
    } else {
        bool tracked = def.flags & Py_TPFLAGS_HAVE_GC;
        PyType_Slot slots[4] = {};
        int n = 0;
        slots[n++] = {Py_tp_dealloc, reinterpret_cast<void*>(bareDealloc)};
        if (tracked) slots[n++] = {Py_tp_traverse, reinterpret_cast<void*>(bareTraverse)};
        if (def.doc) slots[n++] = {Py_tp_doc, const_cast<char*>(def.doc)};
        PyType_Spec spec = {def.name, int(sizeof(PyObject)), 0,
                            unsigned(Py_TPFLAGS_DEFAULT | def.flags), slots};
        type = PyType_FromSpec(&spec);
    }
    if (!type) return -1;
    *def.global = reinterpret_cast<PyTypeObject*>(type);
    return 0;
}

int addType(PyObject* module, const TypeDef& def) {
    return PyModule_AddObjectRef(module, def.attr, reinterpret_cast<PyObject*>(*def.global));
}

int makeAndAddType(PyObject* module, const TypeDef& def) {
    if (makeType(def) < 0) return -1;
    return addType(module, def);
}

namespace {

// CPython names a method in its argument-count messages by the descriptor's qualified name
// ("list.append() takes exactly one argument (0 given)"), which it takes from the type's
// __qualname__ (List) unless the descriptor already has one: each method and slot of the type
// gets "<message name>.<method>". 0, or -1 with a Python exception.
int nameMethodsFor(PyTypeObject* type, const char* name) {
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    Py_ssize_t at = 0;
    while (PyDict_Next(type->tp_dict, &at, &key, &item)) {
        if (!PyObject_TypeCheck(item, &PyMethodDescr_Type) &&
            !PyObject_TypeCheck(item, &PyWrapperDescr_Type))
            continue;
        auto* descr = reinterpret_cast<PyDescrObject*>(item);
        PyObject* qualname = PyUnicode_FromFormat("%s.%U", name, descr->d_name);
        if (!qualname) return -1;
        Py_XSETREF(descr->d_qualname, qualname);
    }
    return 0;
}

}  // namespace

int addValueProxyTypes(PyObject* module) {
    for (const TypeDef& def : valueProxyTypes)
        if (makeType(def) < 0) return -1;
    for (const MessageName& row : proxyMessageNames) {
        (*row.type)->tp_name = row.name;
        if (nameMethodsFor(*row.type, row.name) < 0) return -1;
    }
    for (const TypeDef& def : valueProxyTypes)
        if (addType(module, def) < 0) return -1;
    return 0;
}

int addBytesType(PyObject* module) { return makeAndAddType(module, bytesDef); }

int addNativeHostType(PyObject* module) { return makeAndAddType(module, nativeHostDef); }

}  // namespace wuna::host
