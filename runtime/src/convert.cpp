// Conversion between values and Python objects, the record descriptions and the scripts the
// runtime runs. See convert.h.
#include "wuna/runtime/convert.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "wuna/runtime/equal.h"
#include "wuna/runtime/errors.h"
#include "wuna/runtime/gil.h"
#include "wuna/runtime/helpers/bridge.h"
#include "wuna/runtime/hostapi.h"
#include "wuna/runtime/pyhelp.h"
#include "wuna/runtime/value.h"

namespace wuna::convert {

using value::Value;

// Where a report-mode run names its first crossing into Python.
constexpr gil::Location kToPython{"runtime", "runtime/src/convert.cpp", "toPython", 0, 0};
constexpr gil::Location kConvert{"runtime", "runtime/src/convert.cpp", "convert", 0, 0};
constexpr gil::Location kBigObject{"runtime", "runtime/src/convert.cpp", "bigObject", 0, 0};

// Filled in by other parts of the runtime, as wuna.Bytes does from a static initializer. A hook
// left null makes toPython copy or raise for that kind of value, and makes convert pass over that
// rule.
Hooks hooks;

namespace {

// ---- The default context --------------------------------------------------------------

PyObject* defaultNode(void*, int64_t index) {
    // Looks for the running program's context at call time and passes that context's own userData,
    // not the pointer given here, which the default context leaves null.
    helpers::Ctx* ctx = helpers::currentCtx();
    if (ctx && ctx->conversion.node) return ctx->conversion.node(ctx->conversion.userData, index);
    PyErr_SetString(PyExc_TypeError,
                    "a node kept in module state is only usable while its program runs");
    return nullptr;
}

// With no error callback here, excToPython builds an Error from its Python class under this
// context.
const helpers::ConversionContext defaults{nullptr, defaultNode, nullptr, nullptr};

// The module's I64 type, borrowed (the module keeps it for the process), or null before the
// module is imported.
PyObject* i64Type() {
    // Only a successful lookup is kept, so a call made before the import answers null and a later
    // one tries again.
    static PyObject* found = nullptr;
    if (found) return found;
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* wuna = modules ? PyDict_GetItemString(modules, "wuna") : nullptr;
    PyObject* type = wuna ? PyObject_GetAttrString(wuna, "I64") : nullptr;
    if (!type) {
        PyErr_Clear();
        return nullptr;
    }
    // Released before it is returned, because callers get a borrowed pointer and the module's own
    // reference keeps the type alive.
    Py_DECREF(type);
    if (PyType_Check(type)) found = type;
    return found;
}

// Recursion over nested values goes through the interpreter's own check, so that a value
// nested deeper than Python's limit fails as Python fails instead of exhausting the stack.
struct Nested {
    // Only a successful enter may be paired with a leave. Callers must test this right after
    // making the guard: when it is false the RecursionError is already set.
    bool entered;
    explicit Nested(const char* where) : entered(Py_EnterRecursiveCall(where) == 0) {}
    ~Nested() {
        if (entered) Py_LeaveRecursiveCall();
    }
};

// ---- Values to Python -----------------------------------------------------------------

PyObject* tupleToPython(value::Tuple* t, const helpers::ConversionContext* cx) {
    Nested guard(" while converting a value to Python");
    if (!guard.entered) return nullptr;
    PyObject* tuple = PyTuple_New(Py_ssize_t(t->count));
    if (!tuple) return nullptr;
    for (uint64_t i = 0; i < t->count; i++) {
        PyObject* item = toPython(t->items()[i], cx);
        // The slots not reached yet are still null, which the tuple's deallocation accepts. Items
        // already stored belong to the tuple and go with it.
        if (!item) {
            Py_DECREF(tuple);
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple, Py_ssize_t(i), item);
    }
    return tuple;
}

// Builds a new Python set by walking the hash table's slots, so later changes on either side don't
// reach the other. A set without a table is empty.
PyObject* setToPython(value::Set* s, const helpers::ConversionContext* cx) {
    Nested guard(" while converting a value to Python");
    if (!guard.entered) return nullptr;
    PyObject* set = PySet_New(nullptr);
    if (!set || !s->table) return set;
    // The mask is the last slot's index, hence the <=: a mask of 7 means the slots 0 to 7.
    for (uint64_t i = 0; i <= s->mask; i++) {
        Value key = s->table[i].key;
        if (key.tag == value::TagDeleted || key.tag == value::TagUnset) continue;
        PyObject* item = toPython(key, cx);
        // PySet_Add takes its own reference and hashes the item, so the item is released on both
        // paths, and a key that Python can't hash ends the conversion with Python's exception.
        int added = item ? PySet_Add(set, item) : -1;
        Py_XDECREF(item);
        if (added < 0) {
            Py_DECREF(set);
            return nullptr;
        }
    }
    return set;
}

int setAttribute(PyObject* o, const char* name, Value v, const helpers::ConversionContext* cx) {
    PyObject* item = toPython(v, cx);
    int done = item ? PyObject_SetAttrString(o, name, item) : -1;
    Py_XDECREF(item);
    return done;
}

// Each live entry of the dict as an attribute of o: 0, or -1 with a Python exception.
int setAttributes(PyObject* o, Value dict, const helpers::ConversionContext* cx) {
    value::Dict* d = dict.as<value::Dict>();
    for (uint64_t i = 0; i < d->used; i++) {
        const value::DictEntry& entry = d->entries[i];
        // The used count covers deleted entries as well, so they have to be stepped over here.
        if (entry.key.tag == value::TagDeleted || entry.key.tag == value::TagUnset) continue;
        PyObject* name = toPython(entry.key, cx);
        PyObject* item = name ? toPython(entry.value, cx) : nullptr;
        int done = item ? PyObject_SetAttr(o, name, item) : -1;
        Py_XDECREF(name);
        Py_XDECREF(item);
        if (done < 0) return -1;
    }
    return 0;
}

// Exceptions this thread is converting, innermost last, each with the object made for it: an
// exception whose attributes or cause lead back to itself (e.me = e) gets that object again
// instead of a new one without end. Nesting deeper than the table goes unremembered (the
// recursion guard stops it).
struct ExcMade {
    value::Exc* exc;
    PyObject* object;
};
constexpr size_t kExcMade = 32;
// Kept per thread because setting attributes can run Python code, during which another thread may
// start converting exceptions of its own.
thread_local ExcMade excMade[kExcMade];
thread_local size_t excMadeCount = 0;

// Remembers e as being made into o for as long as it lives, when the table has room.
struct Making {
    // Decided before the push and kept, so that the destructor undoes exactly what the constructor
    // did. With 32 entries already there, the 33rd is neither added nor popped.
    bool remembered = excMadeCount < kExcMade;
    Making(value::Exc* e, PyObject* o) {
        if (remembered) excMade[excMadeCount++] = ExcMade{e, o};
    }
    ~Making() {
        if (remembered) excMadeCount--;
    }
    // A copy would pop the entry a second time and drop one that belongs to an outer conversion.
    Making(const Making&) = delete;
    Making& operator=(const Making&) = delete;
};

// A new reference to the object being made for e, or null when there is none.
PyObject* madeAlready(const value::Exc* e) {
    // Testing before the decrement lets the unsigned index stop cleanly at 0, and an empty table
    // is never read.
    for (size_t i = excMadeCount; i-- > 0;)
        if (excMade[i].exc == e) return Py_NewRef(excMade[i].object);
    return nullptr;
}

// The attributes the program set on e (kept in the value word of the kinds that carry nothing
// there), onto o: 0, or -1 with the exception.
int ownAttributes(value::Exc* e, PyObject* o, const helpers::ConversionContext* cx) {
    // Other kinds use the value word for data of their own, as ParseError does for its position
    // tuple, so the tag alone doesn't show that a dict there holds attributes.
    if (!errors::valueHoldsAttributes(e->kind) || e->value.tag != value::TagDict) return 0;
    return setAttributes(o, e->value, cx);
}

// The attributes and the cause of e onto o: 0, or -1 with the exception.
int excExtras(value::Exc* e, PyObject* o, const helpers::ConversionContext* cx) {
    if (ownAttributes(e, o, cx) < 0) return -1;
    if (e->cause.tag == value::TagNone) return 0;
    PyObject* cause = toPython(e->cause, cx);
    if (!cause) return -1;
    // The class call may have returned something that isn't an exception, and PyException_SetCause
    // works only on one. The cause is dropped then, without an error.
    if (!PyExceptionInstance_Check(o)) {
        Py_DECREF(cause);
        return 0;
    }
    PyException_SetCause(o, cause);  // takes the reference
    return 0;
}

}  // namespace

// Copies only the program's attributes, not the cause. While it runs, e is registered as being
// made into o, so an attribute that leads back to e gets o.
int errorAttributes(value::Exc* e, PyObject* o, const helpers::ConversionContext* cx) {
    Making making(e, o);
    return ownAttributes(e, o, cx);
}

namespace {

PyObject* excToPython(value::Exc* e, const helpers::ConversionContext* cx) {
    Nested guard(" while converting a value to Python");
    if (!guard.entered) return nullptr;
    // This is where a cycle ends. For e.me = e, the outer call has made its object and is setting
    // me; the inner call gets here with the same e and returns that object with a new reference.
    if (PyObject* again = madeAlready(e)) return again;
    errors::Kind kind = errors::Kind(e->kind);
    // An Error with a str message goes to the context's callback, which also gets the site. This
    // path copies the attributes but not the cause. Without the callback, or with another type of
    // message, the general path below is taken.
    if (kind == errors::Kind::Error && e->message.tag == value::TagStr && cx->error) {
        value::Str* m = e->message.as<value::Str>();
        PyObject* o = cx->error(cx->userData, e->site, reinterpret_cast<const char*>(m->bytes()),
                                m->length);
        if (o && errorAttributes(e, o, cx) < 0) Py_CLEAR(o);
        return o;
    }
    PyObject* cls = errors::pyClass(kind);
    if (!cls) {
        char text[128];
        std::string_view name = errors::name(kind);
        int n = snprintf(text, sizeof text, "wuna: the class of %.*s wasn't found",
                         int(name.size()), name.data());
        pyhelp::raiseText(PyExc_RuntimeError, text, uint64_t(n));
        return nullptr;
    }
    // The arguments are converted before the object exists, so a cycle through args can't be
    // answered by madeAlready; the recursion guard ends it with an exception.
    PyObject* args = toPython(e->args, cx);
    if (!args) return nullptr;
    // A tuple is spread over the call and anything else is passed as the one argument: ("a", 2)
    // gives cls("a", 2), while "a" gives cls("a").
    PyObject* o =
        PyTuple_Check(args) ? PyObject_Call(cls, args, nullptr) : PyObject_CallOneArg(cls, args);
    Py_DECREF(args);
    if (!o) return nullptr;
    // The position travels in the value word as a tuple in the order of these names. A shorter
    // tuple sets just the first ones: two items give line and column.
    if (kind == errors::Kind::ParseError && e->value.tag == value::TagTuple) {
        value::Tuple* t = e->value.as<value::Tuple>();
        static const char* const names[] = {"line", "column", "offset", "message"};
        for (uint64_t i = 0; i < 4 && i < t->count; i++)
            if (setAttribute(o, names[i], t->items()[i], cx) < 0) {
                Py_DECREF(o);
                return nullptr;
            }
    }
    int done;
    {
        // The table holds a borrowed pointer to o, so this block closes, and the entry is gone,
        // before the failure path below can release o.
        Making making(e, o);
        done = excExtras(e, o, cx);
    }
    if (done < 0) {
        Py_DECREF(o);
        return nullptr;
    }
    return o;
}

PyObject* bytesToPython(value::Bytes* b) {
    const char* data = reinterpret_cast<const char*>(b->data);
    // convert sets this flag on views of exact Python bytes. Such a value gives back the very
    // object it came from if it still covers all of it; a part, say 3 bytes of 10, is copied into
    // a new bytes.
    if (b->h.flags & value::FlagImmutable) {
        PyObject* owner = b->owner;
        if (owner && PyBytes_CheckExact(owner) && PyBytes_AS_STRING(owner) == data &&
            uint64_t(PyBytes_GET_SIZE(owner)) == b->length)
            return Py_NewRef(owner);
        return PyBytes_FromStringAndSize(data, Py_ssize_t(b->length));
    }
    if (hooks.bytesView) return hooks.bytesView(b);
    return PyBytes_FromStringAndSize(data, Py_ssize_t(b->length));
}

PyObject* strToPython(value::Str* s) {
    // With "replace", bytes that aren't valid UTF-8 become U+FFFD instead of making the whole
    // conversion fail.
    return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(s->bytes()), Py_ssize_t(s->length),
                                "replace");
}

}  // namespace

const helpers::ConversionContext* defaultContext() { return &defaults; }

// Goes through decimal text, which needs no private int layout. The extra byte in the buffer is
// for the NUL that PyLong_FromString reads up to.
PyObject* bigObject(value::i128 v) {
    value::claimLock(&kBigObject);
    char text[value::kWideDigits + 1];
    size_t n = value::printWide(text, v);
    text[n] = 0;
    return PyLong_FromString(text, nullptr, 10);
}

// Returns 1 with *out set, 0 when o needs more than 128 bits (no exception is set), or -1 with
// one. Most of the work is for numbers past 64 bits: 2**64 + 5 overflows the first read, then
// splits into hi = 1 and lo = 5.
int intBits(PyObject* o, value::i128* out) {
    int overflow = 0;
    long long small = PyLong_AsLongLongAndOverflow(o, &overflow);
    // -1 is also a proper value, so the exception has to be asked for. An overflow returns -1 as
    // well but sets no exception, and the flag tells it apart.
    if (small == -1 && PyErr_Occurred()) return -1;
    if (!overflow) {
        *out = small;
        return 1;
    }
    // o = hi * 2**64 + lo with lo the low 64 bits: o fits 128 bits exactly when hi fits 64.
    PyObject* shift = PyLong_FromLong(64);
    // Python's shift rounds down and its & treats a negative number as two's complement, so the
    // halves join correctly below zero too: -2**64 gives hi = -1 and lo = 0.
    PyObject* high = shift ? PyNumber_Rshift(o, shift) : nullptr;
    Py_XDECREF(shift);
    if (!high) return -1;
    long long hi = PyLong_AsLongLongAndOverflow(high, &overflow);
    Py_DECREF(high);
    if (hi == -1 && PyErr_Occurred()) return -1;
    // The first number above the range, 2**127, has hi = 2**63, which overflows here.
    if (overflow) return 0;
    PyObject* mask = PyLong_FromUnsignedLongLong(~0ull);
    PyObject* low = mask ? PyNumber_And(o, mask) : nullptr;
    Py_XDECREF(mask);
    if (!low) return -1;
    unsigned long long lo = PyLong_AsUnsignedLongLong(low);
    Py_DECREF(low);
    // All ones is a valid low half, as for 2**65 - 1 (hi = 1), so it counts as a failure only with
    // an exception pending.
    if (lo == ~0ull && PyErr_Occurred()) return -1;
    *out = value::i128((unsigned __int128)(uint64_t(hi)) << 64 | lo);
    return 1;
}

// Returns a new reference, or null with a Python exception set. Tuples, sets and exceptions are
// rebuilt as new Python objects, calling back here for their contents; lists, dicts and records go
// to the proxy hook instead. A null cx means the default context.
PyObject* toPython(Value v, const helpers::ConversionContext* cx) {
    if (!cx) cx = &defaults;
    value::claimLock(&kToPython);
    // An rt value keeps its scope in the tag word's high half.
    uint64_t tag = uint32_t(v.tag) == value::TagRuntime ? uint64_t(value::TagRuntime) : v.tag;
    switch (tag) {
    case value::TagNone: return Py_NewRef(Py_None);
    case value::TagBool: return PyBool_FromLong(long(v.payload != 0));
    // The two int tags stay apart on the way out: this one goes through the bridge's checked
    // result, while TagPint becomes a plain Python int.
    case value::TagInt:
        return bridge::checkedIntResult(PyLong_FromLongLong((long long)int64_t(v.payload)));
    case value::TagPint: return PyLong_FromLongLong((long long)int64_t(v.payload));
    case value::TagFloat: {
        double d;
        // The payload carries the double's bits, so they are copied as they are; a cast would
        // convert the integer's numeric value.
        std::memcpy(&d, &v.payload, 8);
        return PyFloat_FromDouble(d);
    }
    case value::TagStr: return strToPython(v.as<value::Str>());
    case value::TagList:
    case value::TagDict:
    case value::TagRecord:
        if (hooks.makeProxy) return hooks.makeProxy(v, cx);
        PyErr_SetString(PyExc_RuntimeError,
                        "wuna: lists, dicts and records can't be shown to Python in this build");
        return nullptr;
    case value::TagTuple: return tupleToPython(v.as<value::Tuple>(), cx);
    case value::TagFunction:
        if (hooks.function) return hooks.function(v.as<value::Function>(), cx);
        PyErr_SetString(PyExc_TypeError, "a function can't be given to Python in this build");
        return nullptr;
    case value::TagPy: return Py_NewRef(v.as<PyObject>());
    case value::TagNodeIndex:
        // A context may come without a node callback; the running program's context is then tried
        // through defaultNode.
        if (cx->node) return cx->node(cx->userData, int64_t(v.payload));
        return defaultNode(nullptr, int64_t(v.payload));
    case value::TagRuntime:
        if (hooks.runtime) return hooks.runtime(v);
        PyErr_SetString(PyExc_RuntimeError, "an rt outside the run it belongs to");
        return nullptr;
    case value::TagBig: return bigObject(v.as<value::Big>()->get());
    case value::TagBytes: return bytesToPython(v.as<value::Bytes>());
    case value::TagClosure:
        if (hooks.closure) return hooks.closure(v.as<value::Closure>(), cx);
        PyErr_SetString(PyExc_TypeError,
                        "a function compiled code made (a lambda, a nested def) "
                        "can't be given to Python");
        return nullptr;
    case value::TagSet: return setToPython(v.as<value::Set>(), cx);
    case value::TagExc: return excToPython(v.as<value::Exc>(), cx);
    case value::TagNode:
        if (hooks.treeNode) return hooks.treeNode(v.as<value::Node>());
        PyErr_SetString(PyExc_TypeError,
                        "a node of a parsed tree can't be given to Python in "
                        "this build");
        return nullptr;
    default: PyErr_SetString(PyExc_TypeError, "an unknown value"); return nullptr;
    }
}

// ---- Python objects to values ------------------------------------------------------------

namespace {

// A reference count of 1 means that only the container holds the item, so no other Python code can
// notice that a copy took its place. In [[1], shared], with shared also held by a variable, [1] is
// copied and shared stays a Python object that both sides see change.
inline bool deepItem(bool deep, PyObject* item) { return deep && Py_REFCNT(item) == 1; }

// Converts every item whatever deep says, as a tuple can't change. With deep false, the lists and
// dicts inside stay Python objects at all levels; with it true, each item's reference count
// decides.
int tupleOf(PyObject* o, bool deep, Value* out) {
    Nested guard(" while converting a Python object");
    if (!guard.entered) return -1;
    Py_ssize_t n = PyTuple_GET_SIZE(o);
    value::Tuple* t = value::newTuple(uint64_t(n));
    if (!t) {
        PyErr_NoMemory();
        return -1;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* item = PyTuple_GET_ITEM(o, i);
        if (convert(item, deepItem(deep, item), &t->items()[i]) < 0) {
            // A failed conversion need not have written a proper value here, so the slot gets one
            // before the whole tuple is released.
            t->items()[i] = Value::none();
            value::decref(Value::of(value::TagTuple, t));
            return -1;
        }
    }
    *out = Value::of(value::TagTuple, t);
    return 0;
}

int listOf(PyObject* o, Value* out) {
    Nested guard(" while converting a Python object");
    if (!guard.entered) return -1;
    Py_ssize_t n = PyList_GET_SIZE(o);
    value::List* l = value::newList(uint64_t(n));
    if (!l) {
        PyErr_NoMemory();
        return -1;
    }
    Value list = Value::of(value::TagList, l);
    // The list may change under a conversion that runs Python (none does today, but the
    // size is read again each time so that a shrinking list is never read past its end).
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); i++) {
        PyObject* item = PyList_GET_ITEM(o, i);
        Value v;
        // The list handed to convert with deep set is copied whatever its own reference count; the
        // test for a sole owner applies from its items down.
        if (convert(item, deepItem(true, item), &v) < 0) {
            value::decref(list);
            return -1;
        }
        if (!value::listAppend(l, v)) {
            // After a successful append the list owns v. Only a failed one leaves it to be
            // released here, before the list.
            value::decref(v);
            value::decref(list);
            PyErr_NoMemory();
            return -1;
        }
    }
    *out = list;
    return 0;
}

int dictOf(PyObject* o, Value* out) {
    Nested guard(" while converting a Python object");
    if (!guard.entered) return -1;
    value::Dict* d = value::newDict();
    if (!d) {
        PyErr_NoMemory();
        return -1;
    }
    Value dict = Value::of(value::TagDict, d);
    Py_ssize_t position = 0;
    PyObject *key, *item;
    while (PyDict_Next(o, &position, &key, &item)) {
        Value k, v;
        if (convert(key, deepItem(true, key), &k) < 0) {
            value::decref(dict);
            return -1;
        }
        if (convert(item, deepItem(true, item), &v) < 0) {
            value::decref(k);
            value::decref(dict);
            return -1;
        }
        // Unlike listAppend, dictSet leaves the caller its references to k and v, so both are
        // released whether or not the entry was stored.
        bool stored = value::dictSet(d, k, v);
        value::decref(k);
        value::decref(v);
        if (!stored) {
            value::decref(dict);
            PyErr_NoMemory();
            return -1;
        }
    }
    *out = dict;
    return 0;
}

// The last resort for whatever has no native form: the value is the Python object itself, holding
// a reference of its own.
int pythonValue(PyObject* o, Value* out) {
    Py_INCREF(o);
    *out = Value::of(value::TagPy, o);
    return 0;
}

// Rule for exact ints and I64s: 1 done, 0 too big for a native int, -1 with the exception.
int intOf(PyObject* o, bool checked, Value* out) {
    value::i128 wide;
    int fits = intBits(o, &wide);
    if (fits <= 0) return fits;
    // Numbers within int64 become native ints, and I64s stay marked as checked. 2**63 is the first
    // positive number past the range and becomes a Big; 2**127 doesn't fit that either, so intBits
    // has already answered 0.
    if (wide >= INT64_MIN && wide <= INT64_MAX) {
        *out = checked ? Value::integer(int64_t(wide)) : Value::pint(int64_t(wide));
        return 1;
    }
    value::Big* b = value::newBig(wide);
    if (!b) {
        PyErr_NoMemory();
        return -1;
    }
    *out = Value::of(value::TagBig, b);
    return 1;
}

}  // namespace

// Turns a Python object into a value: 0 with *out set, or -1 with an exception. The built-in types
// are matched exactly, so an instance of a subclass, which may override behaviour, passes these
// rules by and ends as a Python object unless a hook takes it. The deep flag matters only for
// lists and dicts, directly or inside tuples: they are copied when it is set and otherwise left to
// the later rules.
int convert(PyObject* o, bool deep, Value* out) {
    value::claimLock(&kConvert);
    if (o == Py_None) {
        *out = Value::none();
        return 0;
    }
    // Comes before the type rules so that an object standing for a runtime value turns back into
    // that value. A true answer means the hook has filled *out.
    if (hooks.unwrapProxy && hooks.unwrapProxy(o, out)) return 0;
    if (o == Py_True || o == Py_False) {
        *out = Value::boolean(o == Py_True);
        return 0;
    }
    if (PyBytes_CheckExact(o)) {
        value::Bytes* b =
            value::newBytesView(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o)),
                                uint64_t(PyBytes_GET_SIZE(o)), o);
        if (!b) {
            PyErr_NoMemory();
            return -1;
        }
        // Marks the view as being over real Python bytes, which is what lets bytesToPython hand
        // back the original object.
        b->h.flags |= value::FlagImmutable;
        *out = Value::of(value::TagBytes, b);
        return 0;
    }
    PyObject* i64 = i64Type();
    bool isI64 = i64 && Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(i64);
    if (PyLong_CheckExact(o) || isI64) {
        int done = intOf(o, isI64, out);
        // Three answers: 1 becomes success, -1 passes the exception on, and 0 (beyond 128 bits)
        // falls through, keeping the number as a Python object.
        if (done) return done < 0 ? -1 : 0;
        return pythonValue(o, out);
    }
    if (PyFloat_CheckExact(o)) {
        *out = Value::real(PyFloat_AS_DOUBLE(o));
        return 0;
    }
    if (PyUnicode_CheckExact(o)) {
        Py_ssize_t length = 0;
        const char* text = PyUnicode_AsUTF8AndSize(o, &length);
        if (!text) {
            // Lone surrogates have no UTF-8: such a str stays a Python object.
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return -1;
            PyErr_Clear();
            return pythonValue(o, out);
        }
        value::Str* s = value::newStr(text, size_t(length));
        if (!s) {
            PyErr_NoMemory();
            return -1;
        }
        *out = Value::of(value::TagStr, s);
        return 0;
    }
    if (PyTuple_CheckExact(o)) return tupleOf(o, deep, out);
    if (deep && PyList_CheckExact(o)) return listOf(o, out);
    if (deep && PyDict_CheckExact(o)) return dictOf(o, out);
    // The hooks answer 1 when they took the object, 0 when it isn't theirs and -1 with an
    // exception; a 0 lets the next rule try.
    if (hooks.bytesValue) {
        int taken = hooks.bytesValue(o, out);
        if (taken) return taken < 0 ? -1 : 0;
    }
    if (hooks.hostValue) {
        int taken = hooks.hostValue(o, out);
        if (taken) return taken < 0 ? -1 : 0;
    }
    return pythonValue(o, out);
}

// ---- Texts and scripts ---------------------------------------------------------------------

const char* strArg(PyObject* o, const char* name, Py_ssize_t* length) {
    if (PyUnicode_Check(o)) return PyUnicode_AsUTF8AndSize(o, length);
    char text[pyhelp::kMessageBuffer];
    size_t n = std::strlen(name);
    static constexpr char tail[] = " must be a str";
    // Keeps room for the tail however long the name is: at most 1009 bytes of name and 14 of tail
    // make 1023, inside the 1024-byte buffer. No NUL is written, as raiseText gets the length.
    if (n > sizeof text - sizeof tail) n = sizeof text - sizeof tail;
    std::memcpy(text, name, n);
    std::memcpy(text + n, tail, sizeof tail - 1);
    pyhelp::raiseText(PyExc_TypeError, text, n + sizeof tail - 1);
    return nullptr;
}

PyObject* scriptCode(const char* source) {
    if (runtime::hostApi.scriptCode) return runtime::hostApi.scriptCode(source);
    return Py_CompileString(source, "<wuna>", Py_file_input);
}

// Runs the source as a module body and returns the dict of its globals, a new reference from which
// the caller picks what the script defined. Null means that it failed to compile or raised, with
// the exception set.
PyObject* runScript(const char* source) {
    PyObject* globals = PyDict_New();
    if (!globals) return nullptr;
    if (PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0) {
        Py_DECREF(globals);
        return nullptr;
    }
    PyObject* code = scriptCode(source);
    // One dict serves as both globals and locals, so functions defined at the top of the script
    // find each other and its imports when they are called later.
    PyObject* result = code ? PyEval_EvalCode(code, globals, globals) : nullptr;
    Py_XDECREF(code);
    if (!result) {
        Py_DECREF(globals);
        return nullptr;
    }
    Py_DECREF(result);
    return globals;
}

// A new reference to the module if sys.modules has it. Null comes without an exception, both for a
// name not there and for one blocked by None, so the caller can go on to the import.
PyObject* loadedModule(PyObject* name) {
    PyObject* loaded = PyDict_GetItemWithError(PyImport_GetModuleDict(), name);
    if (!loaded) PyErr_Clear();
    return loaded && loaded != Py_None ? Py_NewRef(loaded) : nullptr;
}

PyObject* importedModule(const char* name) {
    PyObject* key = PyUnicode_FromString(name);
    if (!key) return nullptr;
    // sys.modules read directly first: code generation asks for builtins and the like for
    // every call it compiles, and the import system's lookup checks the module's spec each
    // time. A module not there goes the import system's way; so does one blocked by None,
    // which the import system reports.
    PyObject* module = loadedModule(key);
    if (!module) module = PyImport_Import(key);
    Py_DECREF(key);
    return module;
}

// ---- Record classes ------------------------------------------------------------------------

namespace {

// The script that decides which classes compiled code keeps as records. Native equality,
// hashing and truth of records use their fields, so a class whose own __eq__, __hash__,
// __bool__ or __len__ would answer differently is refused; dataclass-made __eq__ and
// __hash__ are recognised by their generated code (made inside dataclasses' __create_fn__).
constexpr char kRecordScript[] = R"PY(
import sys

_ALLOWED = frozenset((
    '__module__', '__qualname__', '__doc__', '__slots__', '__init__', '__repr__', '__str__',
    '__annotations__', '__match_args__', '__firstlineno__', '__static_attributes__',
))
_NATIVE = ('__eq__', '__hash__', '__bool__', '__len__')


def _full_name(cls):
    if cls.__module__ in ('builtins', '__main__'):
        return cls.__qualname__
    return cls.__module__ + '.' + cls.__qualname__


def _generated(fn):
    code = getattr(fn, '__code__', None)
    if code is None:
        return False
    qualname = getattr(code, 'co_qualname', None)
    if qualname is not None:
        return qualname.startswith('__create_fn__.')
    # Before 3.11 only the place tells: dataclasses runs 'def __create_fn__(...):' with the
    # method on the second line of a '<string>'. A method of a class run from a string is
    # almost never there.
    return code.co_filename == '<string>' and code.co_firstlineno == 2


def _is_dataclass(klass):
    # Only the dataclasses module makes one: a process that never imported it has none, and
    # importing it here would cost every run a millisecond or two.
    module = sys.modules.get('dataclasses')
    return module is not None and module.is_dataclass(klass)


def _own_native_methods(cls):
    for klass in cls.__mro__[:-1]:
        own = klass.__dict__
        for name in _NATIVE:
            if name not in own:
                continue
            fn = own[name]
            if name == '__hash__' and fn is None:
                continue
            if name in ('__eq__', '__hash__') and _is_dataclass(klass) \
                    and _generated(fn):
                continue
            return True
    return False


def _mangle(cls, name):
    if name.startswith('__') and not name.endswith('__'):
        return '_' + cls.__name__.lstrip('_') + name
    return name


def describe(cls):
    if type(cls) is not type:
        return None
    mro = cls.__mro__
    if mro[-1] is not object or len(cls.__bases__) != 1:
        return None
    base = cls.__bases__[0]
    if _is_dataclass(cls):
        params = cls.__dataclass_params__
        if params.order or '__post_init__' in dir(cls):
            return None
        if _own_native_methods(cls):
            return None
        names = tuple(f.name for f in sys.modules['dataclasses'].fields(cls))
        return (names, False, bool(params.eq), bool(params.frozen),
                base if _is_dataclass(base) else None, _full_name(cls))
    names = []
    for klass in reversed(mro[:-1]):
        own = klass.__dict__
        if '__slots__' not in own:
            return None
        slots = own['__slots__']
        if isinstance(slots, str):
            slots = (slots,)
        for name in slots:
            if name in ('__dict__', '__weakref__'):
                return None
            names.append(_mangle(klass, name))
        for name in own:
            if name.startswith('__') and name.endswith('__') and name not in _ALLOWED:
                return None
    return (tuple(names), True, False, False, None if base is object else base,
            _full_name(cls))
)PY";

PyObject* describeFunction = nullptr;
// The keys are borrowed pointers. Each stays valid because its description holds a reference to
// the class in pyClass and no entry is ever erased, so a new class can't turn up at an old key's
// address.
std::unordered_map<PyObject*, value::RecordClass*>* descriptions = nullptr;
PyObject* notRecords = nullptr;  // a set of the classes known not to be record classes

// Copies the text into malloc'd memory with a NUL, so the description doesn't depend on the str
// object. On failure *out is left as it was, which freeDescription relies on finding zero.
bool copyText(PyObject* o, const char* name, value::Text* out) {
    Py_ssize_t length = 0;
    const char* text = strArg(o, name, &length);
    if (!text) return false;
    char* copy = static_cast<char*>(std::malloc(size_t(length) + 1));
    if (!copy) {
        PyErr_NoMemory();
        return false;
    }
    std::memcpy(copy, text, size_t(length));
    copy[length] = 0;
    *out = {copy, uint64_t(length)};
    return true;
}

// Takes a description filled only part way, since calloc left the rest zero and free accepts null.
// The base is not released: it belongs to the descriptions table.
void freeDescription(value::RecordClass* d) {
    if (!d) return;
    std::free(const_cast<char*>(d->name.data));
    // Below Python 3.13 both names share one allocation, which must be freed just once.
    if (d->fullName.data != d->name.data) std::free(const_cast<char*>(d->fullName.data));
    for (uint64_t i = 0; d->fields && i < d->fieldCount; i++)
        std::free(const_cast<char*>(d->fields[i].data));
    std::free(d->fields);
    Py_XDECREF(d->pyClass);
    std::free(d);
}

// Remembers the refusal, so the script isn't asked again for this class. The set's reference also
// keeps the class alive.
Described notRecord(PyObject* cls) {
    if (PySet_Add(notRecords, cls) < 0) return Described::Failed;
    return Described::NotRecord;
}

// Makes only the pieces still missing, so a call after a failure picks up where that one stopped.
// describeFunction is set last and stands for all three being ready.
bool loadDescribe() {
    if (describeFunction) return true;
    if (!notRecords && !(notRecords = PySet_New(nullptr))) return false;
    if (!descriptions)
        descriptions = new (std::nothrow) std::unordered_map<PyObject*, value::RecordClass*>();
    if (!descriptions) {
        PyErr_NoMemory();
        return false;
    }
    PyObject* globals = runScript(kRecordScript);
    if (!globals) return false;
    PyObject* fn = PyDict_GetItemString(globals, "describe");
    // The dict lends this reference, so the function needs its own before the dict is released.
    // The function in turn keeps its globals, with the script's helpers in them, alive.
    describeFunction = Py_XNewRef(fn);
    Py_DECREF(globals);
    if (!describeFunction)
        PyErr_SetString(PyExc_RuntimeError, "wuna: the record script has no describe");
    return describeFunction != nullptr;
}

// Fills d from describe's answer (fields, slots, eq, frozen, base, full name).
bool fill(value::RecordClass* d, PyObject* cls, PyObject* answer, value::RecordClass* base) {
    PyObject* names = PyTuple_GET_ITEM(answer, 0);
    Py_ssize_t n = PyTuple_Check(names) ? PyTuple_GET_SIZE(names) : -1;
    if (n < 0) {
        PyErr_SetString(PyExc_TypeError, "wuna: the record script answered no field names");
        return false;
    }
    // The extra element keeps a class without fields from asking for zero bytes, for which calloc
    // may return null and look like a lack of memory.
    d->fields = static_cast<value::Text*>(std::calloc(size_t(n) + 1, sizeof(value::Text)));
    if (!d->fields) {
        PyErr_NoMemory();
        return false;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        if (!copyText(PyTuple_GET_ITEM(names, i), "field", &d->fields[i])) return false;
        // Raised after each copy, so the count covers finished fields only: if the third copy
        // fails, it is 2 and freeDescription releases fields 0 and 1.
        d->fieldCount = uint64_t(i + 1);
    }
    PyObject* name = PyObject_GetAttrString(cls, "__name__");
    bool named = name && copyText(name, "name", &d->name);
    Py_XDECREF(name);
    if (!named) return false;
    // The script's full name, with module and qualname, is used from Python 3.13 on; before that
    // fullName is just name again, sharing its memory.
    if (PY_VERSION_HEX >= 0x030D0000) {
        if (!copyText(PyTuple_GET_ITEM(answer, 5), "name", &d->fullName)) return false;
    } else {
        d->fullName = d->name;
    }
    d->pyClass = Py_NewRef(cls);
    d->base = base;
    d->slots = uint8_t(PyObject_IsTrue(PyTuple_GET_ITEM(answer, 1)) == 1);
    d->eq = uint8_t(PyObject_IsTrue(PyTuple_GET_ITEM(answer, 2)) == 1);
    d->frozen = uint8_t(PyObject_IsTrue(PyTuple_GET_ITEM(answer, 3)) == 1);
    return true;
}

}  // namespace

// Answers from the two caches when it can, and otherwise asks the script, which returns None for a
// class it refuses or a tuple of six. Described::Failed comes with a Python exception and isn't
// remembered, so a later call tries again. The description in *out stays owned by the table.
Described describeClass(PyObject* cls, value::RecordClass** out) {
    // Needed before anything else: the caches have no lock of their own, and the calls below use
    // Python objects.
    gil::ensure(gil::current());
    if (!loadDescribe()) return Described::Failed;
    auto found = descriptions->find(cls);
    if (found != descriptions->end()) {
        *out = found->second;
        return Described::Record;
    }
    int known = PySet_Contains(notRecords, cls);
    if (known < 0) return Described::Failed;
    if (known) return Described::NotRecord;
    PyObject* answer = PyObject_CallOneArg(describeFunction, cls);
    if (!answer) return Described::Failed;
    if (answer == Py_None) {
        Py_DECREF(answer);
        return notRecord(cls);
    }
    // fill reads items 0 to 5 without checking bounds, so the size has to be settled here.
    if (!PyTuple_Check(answer) || PyTuple_GET_SIZE(answer) != 6) {
        Py_DECREF(answer);
        PyErr_SetString(PyExc_TypeError, "wuna: the record script answered no description");
        return Described::Failed;
    }
    value::RecordClass* base = nullptr;
    PyObject* baseClass = PyTuple_GET_ITEM(answer, 4);
    if (baseClass != Py_None) {
        // A class and its bases are few (one base each); the recursion is as deep as the MRO.
        Described b = describeClass(baseClass, &base);
        // A class can be a record only if its base is one. For B(A) with A refused, B is refused
        // as well and remembered; a failure on A is passed up without marking B.
        if (b != Described::Record) {
            Py_DECREF(answer);
            return b == Described::Failed ? b : notRecord(cls);
        }
    }
    auto* d = static_cast<value::RecordClass*>(std::calloc(1, sizeof(value::RecordClass)));
    if (!d) {
        Py_DECREF(answer);
        PyErr_NoMemory();
        return Described::Failed;
    }
    bool filled = fill(d, cls, answer, base);
    Py_DECREF(answer);
    if (!filled) {
        freeDescription(d);
        return Described::Failed;
    }
    // describe ran Python, which could have described this class meanwhile (a metaclass or
    // a field's __set_name__ calling back): the first description stays.
    found = descriptions->find(cls);
    // The lookup has to be made afresh: describing the base adds entries too, and an insertion can
    // invalidate the earlier iterator. Keeping the first description matters since others may
    // already point to it, as a subclass does through base.
    if (found != descriptions->end()) {
        freeDescription(d);
        *out = found->second;
        return Described::Record;
    }
    descriptions->emplace(cls, d);
    *out = d;
    return Described::Record;
}

namespace {

// hash() of the tuple of a comparing record's fields as Python objects: what a dataclass that
// compares and is frozen answers, so a record and its Python counterpart hash alike.
bool recordPyHash(value::Record* r, int64_t* out) {
    // A record with the fields 1 and "a" gives hash((1, "a")). False means a Python exception is
    // set, as when a field's Python form can't be hashed.
    uint64_t count = r->cls->fieldCount;
    PyObject* fields = PyTuple_New(Py_ssize_t(count));
    if (!fields) return false;
    for (uint64_t i = 0; i < count; i++) {
        PyObject* field = toPython(r->fields()[i], defaultContext());
        if (!field) {
            Py_DECREF(fields);
            return false;
        }
        PyTuple_SET_ITEM(fields, Py_ssize_t(i), field);
    }
    Py_hash_t h = PyObject_Hash(fields);
    Py_DECREF(fields);
    // Python keeps -1 for errors and gives it as no built-in hash, so the exception check only
    // confirms the failure.
    if (h == -1 && PyErr_Occurred()) return false;
    *out = int64_t(h);
    return true;
}

// The variable exists for its initializer, which registers the function with the value services as
// the program or module is loaded.
[[maybe_unused]] const bool installed = (value::services.recordPyHash = recordPyHash, true);

}  // namespace

}  // namespace wuna::convert
