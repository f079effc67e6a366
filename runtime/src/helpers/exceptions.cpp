// Exceptions as values: making, raising, catching, matching and wrapping them, and the texts
// Python gives them. See exceptions.h.
#include "wuna/runtime/helpers/exceptions.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

#include "wuna/runtime/convert.h"
#include "wuna/runtime/errors.h"
#include "wuna/runtime/gil.h"
#include "wuna/runtime/helpers/strrepr.h"
#include "wuna/runtime/helpers/table.h"
#include "wuna/runtime/pyhelp.h"
#include "wuna/runtime/value.h"

namespace wuna::helpers {

using errors::Kind;
using value::Value;

namespace {

bool appendText(ByteList* out, std::string_view text) {
    return appendBytes(out, text.data(), text.size());
}

// str() or repr() of a value as Python words it: natively where the writer can, else through
// Python. False when memory ran out or Python could not give the text (nothing is pending).
bool valueText(Ctx* ctx, Value v, bool repr, ByteList* out) {
    return repr ? reprInto(ctx, v, out) : strInto(ctx, v, out);
}

// The str of v, a Python object (a str with a byte that was no UTF-8, which has no text of the
// runtime's), as the bytes a failure records for it, which the Error reads back as the same
// str. False, nothing appended, when there is none.
bool recordedText(Ctx* ctx, Value v, ByteList* out) {
    // The lock is held from here to gil::leave, because each of the steps below uses Python
    // objects. Each step runs only if the one before gave an object, so a single exit releases
    // whatever was made.
    gil::Record* r = gil::enter();
    PyObject* o = convert::toPython(v, &ctx->conversion);
    PyObject* text = o ? PyObject_Str(o) : nullptr;
    PyObject* bytes = text ? pyhelp::messageBytes(text) : nullptr;
    bool done =
        bytes && appendBytes(out, PyBytes_AS_STRING(bytes), uint64_t(PyBytes_GET_SIZE(bytes)));
    // Whichever step failed, its exception is dropped here, so a caller sees only the false and
    // never a stray pending error.
    if (PyErr_Occurred()) PyErr_Clear();
    Py_XDECREF(bytes);
    Py_XDECREF(text);
    Py_XDECREF(o);
    gil::leave(r);
    return done;
}

// A bool counts as 0 or 1, since Python's bool is a kind of int. Any other value is left to
// value::wide, whose answer is passed on.
bool intOf(Value v, value::i128* out) {
    if (v.tag == value::TagBool) {
        *out = v.payload != 0;
        return true;
    }
    return value::wide(v, out);
}

// The caller must have checked args with isDecodeError: five items, being the codec name, the
// bytes, the start, the end and the reason. That is why the results of intOf aren't looked at and
// a[1] is read as bytes without a test.
bool decodeErrorText(Ctx* ctx, value::Tuple* args, ByteList* out) {
    Value* a = args->items();
    value::i128 start = 0, end = 0;
    intOf(a[2], &start);
    intOf(a[3], &end);
    value::Bytes* data = a[1].as<value::Bytes>();
    char number[value::kWideDigits];
    if (!appendText(out, "'") || !valueText(ctx, a[0], false, out)) return false;
    // The one-byte wording reads the byte itself, so start must lie inside the data as well. With
    // 10 bytes, start 3 and end 4 take this branch, while 3 and 6 give "bytes in position 3-5",
    // because end is exclusive and the text shows the last position. A start below zero or past
    // the data also gets the range wording, which reads no byte.
    if (end == start + 1 && start >= 0 && start < value::i128(data->length)) {
        if (printDecodeError(out, data->data[size_t(start)], int64_t(start)) != Status::ok)
            return false;
    } else {
        if (!appendText(out, "' codec can't decode bytes in position ") ||
            !appendBytes(out, number, value::printWide(number, start)) || !appendText(out, "-") ||
            !appendBytes(out, number, value::printWide(number, end - 1)) || !appendText(out, ": "))
            return false;
    }
    return valueText(ctx, a[4], false, out);
}

// The arguments come from whoever made the exception, so their shape is tested before
// decodeErrorText relies on it. The codec name and the reason may be any value, as they are only
// written as text. When the shape doesn't fit, excStr goes on to its general rules.
bool isDecodeError(value::Exc* e, value::Tuple* args) {
    if (Kind(e->kind) != Kind::UnicodeDecodeError || args->count != 5) return false;
    Value* a = args->items();
    value::i128 ignored;
    return a[1].tag == value::TagBytes && intOf(a[2], &ignored) && intOf(a[3], &ignored);
}

// The runtime error's text for a raised exception value whose kind message is km.
bool failureText(value::Exc* e, const ByteList& km, ByteList* out) {
    std::string_view kindMessage(reinterpret_cast<const char*>(km.data), km.length);
    Kind kind = Kind(e->kind);
    switch (kind) {
    case Kind::ZeroDivisionError: return appendText(out, "division by zero");
    // The message is already a repr when there is one argument (see excStr), so KeyError('a')
    // reads: key not found: 'a'. With no arguments the message is empty and the colon is left out.
    case Kind::KeyError:
        if (!appendText(out, "key not found")) return false;
        return kindMessage.empty() || (appendText(out, ": ") && appendText(out, kindMessage));
    case Kind::RecursionError: return appendText(out, errors::kStackTooDeep);
    case Kind::IntegerOverflow: return appendText(out, "integer overflow");
    default: break;
    }
    // These kinds, and the kinds derived from them, read as the bare message. The rest get their
    // name in front, as in "Name: message". valid comes first, so isA is asked only about a known
    // kind.
    if (errors::valid(e->kind) &&
        (errors::isA(kind, Kind::TypeError) || errors::isA(kind, Kind::IndexError) ||
         errors::isA(kind, Kind::ValueError) || errors::isA(kind, Kind::AttributeError)))
        return appendText(out, kindMessage);
    return appendText(out, errors::name(kind)) && appendText(out, ": ") &&
           appendText(out, kindMessage);
}

// The list is reset after the free, so it is empty again and freeing it a second time does
// nothing.
void freeList(ByteList* list) {
    std::free(list->data);
    *list = {};
}

}  // namespace

// Null until it is set from elsewhere. wn_native_fail tests it before the call and falls back to a
// fixed text.
const char* (*nativeErrorText)(PyObject* fn, int32_t code) = nullptr;

// Appends the text Python's str() gives the exception. On false, out may already hold the first
// part of the text; raiseExc accepts that and reports with what was written.
bool excStr(Ctx* ctx, value::Exc* e, ByteList* out) {
    if (e->args.tag != value::TagTuple) return valueText(ctx, e->args, false, out);
    value::Tuple* args = e->args.as<value::Tuple>();
    uint64_t n = args->count;
    Value* a = args->items();
    if (n == 0) return true;
    bool os = errors::valid(e->kind) && errors::isA(Kind(e->kind), Kind::OSError);
    // As the interpreter does: two to five arguments are errno, text, file name, (a Windows
    // error code) and a second file name.
    if (os && n >= 2 && n <= 5) {
        // For example (2, 'No such file', 'a.txt') gives: [Errno 2] No such file: 'a.txt'. The
        // file names are written as reprs, hence the quotes, and a name that is None is left out
        // with its separator.
        if (!appendText(out, "[Errno ") || !valueText(ctx, a[0], false, out) ||
            !appendText(out, "] ") || !valueText(ctx, a[1], false, out))
            return false;
        if (n >= 3 && a[2].tag != value::TagNone &&
            (!appendText(out, ": ") || !valueText(ctx, a[2], true, out)))
            return false;
        // Only a fifth argument adds the second name, as in: 'a.txt' -> 'b.txt'. The fourth is
        // never shown, so four arguments read the same as the first three.
        if (n == 5 && a[4].tag != value::TagNone &&
            (!appendText(out, " -> ") || !valueText(ctx, a[4], true, out)))
            return false;
        return true;
    }
    if (isDecodeError(e, args)) return decodeErrorText(ctx, args, out);
    // A lone argument is shown as its str, except for a KeyError, which shows the repr so that an
    // empty or blank key can still be seen.
    if (n == 1) return valueText(ctx, a[0], Kind(e->kind) == Kind::KeyError, out);
    // Two or more arguments read as the whole tuple, for example (1, 'x').
    return valueText(ctx, e->args, false, out);
}

// Records exc as the current failure of ctx. exc must carry TagExc, and the caller keeps its own
// reference. If ctx is already failing nothing changes, so the first failure stands.
void raiseExc(Ctx* ctx, int32_t site, Value exc) {
    if (ctx->failing) return;
    value::Exc* e = exc.as<value::Exc>();
    Kind kind = Kind(e->kind);
    ByteList km{}, failure{};
    // An Error made with a str message fails with exactly that text. km stays empty here and for a
    // Throw, since both go without a kind message.
    if (kind == Kind::Error && e->message.tag == value::TagStr) {
        appendText(&failure, e->message.as<value::Str>()->text());
    } else if (kind == Kind::Throw) {
        // A throw shows its message if it has one, else the thrown value itself.
        Value shown = e->message.tag == value::TagNone ? e->value : e->message;
        // A Python object's text is asked for once, kept as bytes when it has no UTF-8 form.
        // Short of a text (no memory, Python failed), the failure reads with what was written.
        if (shown.tag == value::TagPy)
            (void)recordedText(ctx, shown, &failure);
        else
            (void)valueText(ctx, shown, false, &failure);
    } else {
        (void)excStr(ctx, e, &km);
        // An Error with no str message is described by its arguments after the prefix, so the
        // argument 5 gives "Error: 5".
        if (kind == Kind::Error) {
            appendText(&failure, "Error: ");
            appendBytes(&failure, km.data, km.length);
        } else {
            failureText(e, km, &failure);
        }
    }
    // ctx holds a reference of its own, which wn_exc_catch later hands on to the catcher or
    // wn_exc_wrap releases.
    value::incref(exc);
    ctx->exc = exc;
    ctx->hasExc = 1;
    ctx->kind = uint8_t(e->kind);
    ctx->kindSet = 1;
    setKindMessage(ctx, km.data, km.length);
    // A throw or a runtime error caught and raised again fails where it first failed, with
    // that call stack; a runtime error made here keeps the node it was made at.
    if (const CaughtFailure* first = caughtFailure(ctx, exc))
        failAgain(ctx, first, failure.data, failure.length);
    else
        failText(ctx, kind == Kind::Error ? e->site : site, failure.data, failure.length);
    // The texts are freed last, since setKindMessage and the failure calls above read from them.
    freeList(&km);
    freeList(&failure);
}

// Makes an exception of kind from n borrowed items and raises it. The result is false on every
// path, so a helper can end with return raiseWith(...).
bool raiseWith(Ctx* ctx, int32_t site, Kind kind, const Value* items, uint64_t n) {
    value::Tuple* t = value::newTuple(n);
    if (!t) {
        failOutOfMemory(ctx, site);
        return false;
    }
    // The tuple needs its own reference to each item, as the caller goes on owning the ones it
    // passed.
    for (uint64_t i = 0; i < n; i++) {
        value::incref(items[i]);
        t->items()[i] = items[i];
    }
    Value args = Value::of(value::TagTuple, t);
    value::Exc* e = value::newExc(uint32_t(kind), args, Value::none(), Value::none(), site);
    // Our reference to the tuple is given up before the null check, so it is released whether or
    // not the exception could be made.
    value::decref(args);
    if (!e) {
        failOutOfMemory(ctx, site);
        return false;
    }
    Value exc = Value::of(value::TagExc, e);
    raiseExc(ctx, site, exc);
    // raiseExc took its own reference, so the one from newExc ends here. Had ctx been failing
    // already, this would be the last reference and the new exception would go away.
    value::decref(exc);
    return false;
}

}  // namespace wuna::helpers

using wuna::helpers::Ctx;
using wuna::value::Value;
namespace errors = wuna::errors;
namespace gil = wuna::gil;
namespace helpers = wuna::helpers;
namespace value = wuna::value;
namespace convert = wuna::convert;

namespace {

// A Python exception object of o for raise: a class is called with no arguments when call
// is set (else given as the type with no value), an instance is itself. Sets the exception
// pending; false when o is neither (TypeError with text pending instead).
void setRaised(PyObject* o) {
    if (PyExceptionClass_Check(o)) {
        PyErr_SetNone(o);
    } else if (PyExceptionInstance_Check(o)) {
        // The type is taken from the instance, so a subclass is raised as itself.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(o)), o);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
}

// An exception instance of o: a class called with no arguments, an instance itself. New
// reference, or null with the exception (TypeError with text when o is neither).
PyObject* instanceOf(PyObject* o, const char* text) {
    // The class's own constructor runs here and can raise. The caller then gets null with that
    // exception pending, not the TypeError below.
    if (PyExceptionClass_Check(o)) return PyObject_CallNoArgs(o);
    if (PyExceptionInstance_Check(o)) return Py_NewRef(o);
    PyErr_SetString(PyExc_TypeError, text);
    return nullptr;
}

}  // namespace

extern "C" {

// Makes an exception value without raising it. kPythonClass means the class is the module object
// at index and is called through Python; any other kind becomes a runtime exception and index
// isn't used. On true *out owns the new value; on false the failure is recorded in ctx.
bool wn_new_exception(void* c, int32_t site, int64_t index, int32_t kind, void* argv, int64_t n,
                      void* out) {
    Ctx* ctx = static_cast<Ctx*>(c);
    Value* args = static_cast<Value*>(argv);
    Value* result = static_cast<Value*>(out);
    if (uint32_t(kind) == errors::kPythonClass) {
        // The class is a Python object: calling it is an ordinary Python call.
        gil::Record* r = gil::enter();
        PyObject* cls = helpers::moduleObject(ctx, index);
        PyObject* tuple = cls ? PyTuple_New(Py_ssize_t(n)) : nullptr;
        // A missing class may come with no exception set. One is set here, because failFromPython
        // below reports the pending exception.
        if (!cls && !PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "wuna: the exception class wasn't found");
        // PyTuple_SET_ITEM takes over the reference to item. When a conversion fails, the tuple is
        // dropped with its last slots still null, which Python allows, and the null tuple ends the
        // loop and skips the call.
        for (int64_t i = 0; tuple && i < n; i++) {
            PyObject* item = convert::toPython(args[i], &ctx->conversion);
            if (!item)
                Py_CLEAR(tuple);
            else
                PyTuple_SET_ITEM(tuple, Py_ssize_t(i), item);
        }
        PyObject* made = tuple ? PyObject_Call(cls, tuple, nullptr) : nullptr;
        Py_XDECREF(tuple);
        bool done = made && convert::convert(made, Py_REFCNT(made) == 1, result) == 0;
        Py_XDECREF(made);
        if (!done) wuna::bridge::failFromPython(ctx, site);
        gil::leave(r);
        return done;
    }
    value::Tuple* tuple = value::newTuple(uint64_t(n));
    if (!tuple) {
        helpers::failOutOfMemory(ctx, site);
        return false;
    }
    for (int64_t i = 0; i < n; i++) {
        value::incref(args[i]);
        tuple->items()[i] = args[i];
    }
    bool isThrow = errors::Kind(kind) == errors::Kind::Throw;
    // For a throw the first argument is the thrown value and the second its message. With one
    // argument the message stays None and raiseExc shows the value instead. The arguments all stay
    // in the tuple too.
    Value thrown = isThrow && n >= 1 ? args[0] : Value::none();
    Value message = isThrow && n >= 2 ? args[1] : Value::none();
    Value argsValue = Value::of(value::TagTuple, tuple);
    value::Exc* e = value::newExc(uint32_t(kind), argsValue, thrown, message, site);
    value::decref(argsValue);
    if (!e) {
        helpers::failOutOfMemory(ctx, site);
        return false;
    }
    *result = Value::of(value::TagExc, e);
    return true;
}

// Raises any value: a runtime exception directly, anything else through Python. The result is
// always false, the sign to compiled code that ctx now holds a failure.
bool wn_raise(void* c, int32_t site, int64_t tag, int64_t payload) {
    Ctx* ctx = static_cast<Ctx*>(c);
    Value v{uint64_t(tag), uint64_t(payload)};
    if (v.tag == value::TagExc) {
        helpers::raiseExc(ctx, site, v);
        return false;
    }
    gil::Record* r = gil::enter();
    PyObject* o = convert::toPython(v, &ctx->conversion);
    // If the conversion failed, its own exception is pending already and is the one reported
    // below.
    if (o) setRaised(o);
    Py_XDECREF(o);
    wuna::bridge::failFromPython(ctx, site);
    gil::leave(r);
    return false;
}

bool wn_raise_from(void* c, int32_t site, int64_t tag, int64_t payload, int64_t causeTag,
                   int64_t causePayload) {
    Ctx* ctx = static_cast<Ctx*>(c);
    Value v{uint64_t(tag), uint64_t(payload)};
    Value cause{uint64_t(causeTag), uint64_t(causePayload)};
    // The runtime can link the two only when both are its own values, or the cause is None. Once
    // either is something else, both are converted and Python does the linking.
    if (v.tag == value::TagExc && (cause.tag == value::TagNone || cause.tag == value::TagExc)) {
        value::Exc* e = v.as<value::Exc>();
        // The new cause gains its reference before the old one loses its own. If both are the same
        // exception, the other order could free it while it is being stored.
        value::incref(cause);
        Value old = e->cause;
        e->cause = cause;
        value::decref(old);
        helpers::raiseExc(ctx, site, v);
        return false;
    }
    gil::Record* r = gil::enter();
    PyObject* o = convert::toPython(v, &ctx->conversion);
    // Python attaches a cause to an instance, so a class is called now, before the raise. If that
    // fails, the cause isn't converted and the pending exception is reported.
    PyObject* exc = o ? instanceOf(o, "exceptions must derive from BaseException") : nullptr;
    Py_XDECREF(o);
    PyObject* causeObject = exc ? convert::toPython(cause, &ctx->conversion) : nullptr;
    if (causeObject) {
        if (causeObject == Py_None) {
            // `from None`: no cause, and the context is not shown.
            PyException_SetCause(exc, nullptr);
        } else {
            PyObject* instance =
                instanceOf(causeObject, "exception causes must derive from BaseException");
            if (instance) PyException_SetCause(exc, instance);  // takes the reference
        }
        Py_DECREF(causeObject);
    }
    // A bad cause has left its own exception pending, and that one is reported in place of exc.
    // PyErr_SetObject takes its own reference, so ours is still released below.
    if (exc && !PyErr_Occurred()) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_XDECREF(exc);
    wuna::bridge::failFromPython(ctx, site);
    gil::leave(r);
    return false;
}

// Moves the current failure out of ctx into *out and clears it, so the program can go on. A Python
// exception comes first, then an exception value held by ctx, and last a runtime error known only
// by its text, for which a value is made here.
bool wn_exc_catch(void* c, int32_t site, void* out) {
    Ctx* ctx = static_cast<Ctx*>(c);
    Value* result = static_cast<Value*>(out);
    if (ctx->reraise || ctx->fetched) {
        gil::Record* r = gil::enter();
        // The object is fetched before clearError, which resets the state it is read from. If
        // there is none, the catch itself fails, and only after the clearing, so that the new
        // failure takes the place of the old.
        PyObject* o = helpers::errorObject(ctx);
        if (!o) PyErr_Clear();
        gil::leave(r);
        helpers::clearError(ctx);
        if (!o) {
            helpers::failOutOfMemory(ctx, site);
            return false;
        }
        *result = Value::of(value::TagPy, o);
        return true;
    }
    if (ctx->hasExc) {
        *result = ctx->exc;
        // keepCaught runs while ctx still describes the failure, so that raiseExc can later find
        // where the exception first failed. The reference then moves to *result without a count
        // change, and ctx->exc is emptied by hand so that ctx no longer claims it.
        helpers::keepCaught(ctx, *result);
        ctx->exc = Value::none();
        ctx->hasExc = 0;
        helpers::clearError(ctx);
        return true;
    }
    // A failure with no kind is caught as a plain Error carrying the full message. wn_exc_wrap
    // relies on this: it unsets the kind and leaves the message.
    errors::Kind kind = ctx->kindSet ? errors::Kind(ctx->kind) : errors::Kind::Error;
    const helpers::ByteList& text = ctx->kindSet ? ctx->kindMessage : ctx->message;
    value::Str* s = value::newStr(text.data, text.length);
    value::Tuple* args = s ? value::newTuple(1) : nullptr;
    // args is null as well when the str couldn't be made, so one test covers both. The failure
    // being caught is left in ctx, as nothing has been cleared yet.
    if (!args) {
        if (s) value::decref(Value::of(value::TagStr, s));
        return false;
    }
    args->items()[0] = Value::of(value::TagStr, s);  // the tuple takes the str's reference
    Value argsValue = Value::of(value::TagTuple, args);
    // An Error also gets the str as its message. raiseExc then shows it unchanged when the
    // exception is raised again, without an "Error: " in front.
    Value message = kind == errors::Kind::Error ? args->items()[0] : Value::none();
    value::Exc* e = value::newExc(uint32_t(kind), argsValue, Value::none(), message, ctx->site);
    value::decref(argsValue);
    if (!e) return false;
    *result = Value::of(value::TagExc, e);
    helpers::keepCaught(ctx, *result);
    helpers::clearError(ctx);
    return true;
}

// Tells whether the current failure fits an except clause, without taking it out of ctx. The
// clause is given in two forms: index names the class to test a Python exception against, and mask
// holds one bit for each runtime kind.
bool wn_exc_matches(void* c, int64_t index, int64_t mask) {
    Ctx* ctx = static_cast<Ctx*>(c);
    if (ctx->reraise || ctx->fetched) {
        gil::Record* r = gil::enter();
        PyObject* held = ctx->reraise ? ctx->reraise : ctx->fetched;
        PyObject* cls = helpers::moduleObject(ctx, index);
        int matched = cls ? PyObject_IsInstance(held, cls) : 0;
        // A class check that itself raises counts as no match, and its exception is dropped so
        // that the one being handled stays the only one.
        if (matched < 0) PyErr_Clear();
        gil::leave(r);
        return matched > 0;
    }
    errors::Kind kind = ctx->kindSet ? errors::Kind(ctx->kind) : errors::Kind::Error;
    for (;;) {
        // Tests the kind and then each of its ancestors. Say kind 9 has parent 5 and only bit 5 is
        // set: bit 9 misses, parent gives 5, and the second pass matches. The bound of 64 is
        // needed because a shift by the full width is undefined.
        if (uint32_t(kind) < 64 && (uint64_t(mask) >> uint32_t(kind) & 1)) return true;
        if (!errors::parent(kind, &kind)) return false;
    }
}

// Turns a failure of a specific kind into a plain one: the kind and the exception behind it go,
// while the message and the site stay. An Error or a Throw is left as it is, and so is one that
// passesThrough picks out.
void wn_exc_wrap(void* c) {
    Ctx* ctx = static_cast<Ctx*>(c);
    if (!ctx->failing || ctx->reraise || helpers::passesThrough(ctx)) return;
    if (ctx->kindSet &&
        (ctx->kind == uint8_t(errors::Kind::Error) || ctx->kind == uint8_t(errors::Kind::Throw)))
        return;
    if (ctx->fetched) {
        // Dropping the last reference to a Python object can run Python code, so the lock is taken
        // for it.
        gil::Record* r = gil::enter();
        Py_CLEAR(ctx->fetched);
        gil::leave(r);
    }
    if (ctx->hasExc) {
        // ctx is emptied before the release, so whatever the release sets off no longer finds the
        // exception there.
        Value exc = ctx->exc;
        ctx->exc = Value::none();
        ctx->hasExc = 0;
        value::decref(exc);
    }
    ctx->kind = 0;
    ctx->kindSet = 0;
    ctx->kindMessage.length = 0;
}

bool wn_native_fail(void* c, int32_t site, int64_t index, int32_t code) {
    Ctx* ctx = static_cast<Ctx*>(c);
    gil::Record* r = gil::enter();
    PyObject* fn = helpers::moduleObject(ctx, index);
    // A missing function, an unset hook and a hook with no text for this code all end in the same
    // text, "failed".
    const char* text =
        fn && helpers::nativeErrorText ? helpers::nativeErrorText(fn, code) : nullptr;
    if (!text) text = "failed";
    wuna::pyhelp::raiseText(PyExc_RuntimeError, text, strlen(text));
    wuna::bridge::failFromPython(ctx, site);
    gil::leave(r);
    return false;
}

// Gives the first argument of a Python exception as a value. payload is the object's pointer, and
// the reference behind it passes to this function, which releases it on every path.
bool wn_control_value(void* c, int32_t site, [[maybe_unused]] int64_t tag, int64_t payload,
                      void* out) {
    Ctx* ctx = static_cast<Ctx*>(c);
    Value* result = static_cast<Value*>(out);
    PyObject* o = reinterpret_cast<PyObject*>(uintptr_t(payload));
    gil::Record* r = gil::enter();
    PyObject* args = PyObject_GetAttrString(o, "args");
    bool done = false;
    // args of (7, 8) gives 7, and an empty args gives None. The item is only borrowed from the
    // tuple, so it is converted before args is released.
    if (args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) >= 1) {
        PyObject* item = PyTuple_GET_ITEM(args, 0);
        done = convert::convert(item, Py_REFCNT(item) == 1, result) == 0;
    } else if (args && PyTuple_Check(args)) {
        *result = Value::none();
        done = true;
    } else if (args) {
        PyErr_SetString(PyExc_TypeError, "args must be a tuple");
    }
    Py_XDECREF(args);
    if (!done) wuna::bridge::failFromPython(ctx, site);
    Py_DECREF(o);
    gil::leave(r);
    return done;
}

}  // extern "C"
