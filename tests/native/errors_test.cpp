// The failure record and exceptions as values: error kinds and their parents, the first
// failure winning with its traceback, clearing, the Python exception of a failure, Python
// failures, raising, catching and matching exception values, and the texts a raised
// exception reports, checked against the running interpreter's own str().
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "tests/native/python_test_support.h"
#include "wuna/runtime/convert.h"
#include "wuna/runtime/errors.h"
#include "wuna/runtime/gil.h"
#include "wuna/runtime/helpers/ctx.h"
#include "wuna/runtime/helpers/exceptions.h"
#include "wuna/runtime/helpers/table.h"
#include "wuna/runtime/pool.h"
#include "wuna/runtime/pyhelp.h"
#include "wuna/runtime/value.h"

namespace wuna {

namespace {

using errors::Kind;
using helpers::Ctx;
using value::Value;

// A fresh Ctx per test, torn down as the end of a run does; every test leaves the thread's
// live block count where it found it and gives back the interpreter lock it took.
class Failures : public ::testing::Test {
protected:
    // Each test starts from a new Ctx. Python is required first because the block count and the
    // conversion context are read with it in place.
    void SetUp() override {
        testing_support::needPython();
        // The baseline is taken before the test makes a value, so that TearDown can compare the
        // two counts exactly.
        start = pool::liveBlocks();
        ctx = Ctx{};
        // This is a copy, so a test may replace a hook in it, as
        // AnErrorValueWithAMessageBecomesTheRunsError does with error, without changing the
        // default context that other tests read.
        ctx.conversion = *convert::defaultContext();
    }
    // Everything that owns blocks is released before the count is compared: the held values, then
    // what the Ctx keeps (traceback, exception values), then the names. The check for a pending
    // Python error has to come before endRun, while the lock may still be held.
    void TearDown() override {
        for (Value v : held) value::decref(v);
        helpers::endCtx(&ctx);
        for (value::Str* s : names) value::decref(Value::of(value::TagStr, s));
        gil::Record* r = gil::current();
        // PyErr_Occurred may only be called with the lock held, so held is tested first; a test
        // that took no lock skips the check. The error is cleared after reporting so that it can't
        // spill into the next test.
        if (r->held && PyErr_Occurred()) {
            ADD_FAILURE() << "a Python error was left pending";
            PyErr_Clear();
        }
        testing_support::endRun(r);
        EXPECT_EQ(pool::liveBlocks(), start) << "blocks leaked or freed twice";
    }
    // The text is read by its stored length, so no terminating zero is relied on.
    std::string message() const {
        return std::string(reinterpret_cast<const char*>(ctx.message.data), ctx.message.length);
    }
    std::string kindMessage() const {
        return std::string(reinterpret_cast<const char*>(ctx.kindMessage.data),
                           ctx.kindMessage.length);
    }
    // Python, with the lock held until the test ends.
    PyObject* eval(const char* source) {
        // Takes the lock if the thread doesn't have it yet. Tests that go on to call the Python
        // API after eval or converted rely on this.
        gil::ensure(gil::current());
        PyObject* globals = PyDict_New();
        // PyEval_GetBuiltins returns a borrowed reference and the dict takes its own, so nothing
        // is released here.
        PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
        // Py_eval_input accepts a single expression and no statements, which is why tests write
        // __import__('wuna') or type('Custom', ...) in their sources. The caller owns the object
        // returned.
        PyObject* o = PyRun_String(source, Py_eval_input, globals, globals);
        Py_DECREF(globals);
        // PyErr_Print also clears the error, so a bad source shows up as the null result and not a
        // second time in TearDown.
        if (!o) PyErr_Print();
        return o;
    }
    // Evaluates the source and converts the result to a Value. The fixture keeps the one reference
    // the conversion gave, so a caller that stores the value in a block of its own must incref it
    // first.
    Value converted(const char* source) {
        PyObject* o = eval(source);
        Value v = Value::none();
        EXPECT_EQ(convert::convert(o, false, &v), 0) << source;
        Py_XDECREF(o);
        held.push_back(v);
        return v;
    }
    // Makes an exception value at site 1, a number the Reraising table depends on. The result
    // belongs to held, so callers use it without releasing it.
    Value exception(Kind kind, std::vector<Value> args) {
        Value out{};
        EXPECT_TRUE(
            wn_new_exception(&ctx, 1, 0, int32_t(kind), args.data(), int64_t(args.size()), &out));
        held.push_back(out);
        return out;
    }
    // Plays the part of a function being entered: adds a call stack entry with its name and site.
    // There is room for eight entries.
    void push(const char* name, int32_t site) {
        value::Str* s = value::newStr(name, strlen(name));
        names.push_back(s);
        // Both numbers are 0 in a new Ctx, so the first push sets up the storage. The vector isn't
        // resized after that, which keeps ctx.stack pointing at live memory.
        if (ctx.depth == ctx.stackCapacity) {
            ctx.stackCapacity = 8;
            stackItems.resize(8);
            ctx.stack = stackItems.data();
        }
        // The entry borrows the name; the reference made by newStr stays in names until TearDown.
        ctx.stack[ctx.depth++] = {s, site};
    }
    Ctx ctx{};
    // The thread's live block count before the test, which TearDown expects to find again.
    int64_t start = 0;
    // Values released in TearDown, one reference for each entry. The same block may be listed
    // twice, once as made and once as caught, if the test owns two references.
    std::vector<Value> held;
    std::vector<value::Str*> names;
    // Backing storage for ctx.stack.
    std::vector<helpers::CallEntry> stackItems;
};

// ---- Kinds ---------------------------------------------------------------------------------

struct IsACase {
    Kind kind, ancestor;
    bool expected;
};

class KindParents : public ::testing::TestWithParam<IsACase> {};

TEST_P(KindParents, IsAFollowsTheParentTable) {
    // The order of the arguments matters: UnboundLocalError is a NameError, but NameError is not
    // an UnboundLocalError.
    IsACase c = GetParam();
    EXPECT_EQ(errors::isA(c.kind, c.ancestor), c.expected)
        << errors::name(c.kind) << " / " << errors::name(c.ancestor);
}

// The rows cover a direct parent, ancestors several steps up (UnboundLocalError to BaseException),
// a kind compared with itself (Error), the reversed direction, two kinds beside each other
// (KeyError and IndexError), and SystemExit, which lies outside Exception.
INSTANTIATE_TEST_SUITE_P(
    Table, KindParents,
    ::testing::Values(IsACase{Kind::UnboundLocalError, Kind::NameError, true},
                      IsACase{Kind::UnboundLocalError, Kind::Exception, true},
                      IsACase{Kind::UnboundLocalError, Kind::BaseException, true},
                      IsACase{Kind::NameError, Kind::UnboundLocalError, false},
                      IsACase{Kind::SystemExit, Kind::Exception, false},
                      IsACase{Kind::FrozenInstanceError, Kind::AttributeError, true},
                      IsACase{Kind::IntegerOverflow, Kind::ArithmeticError, true},
                      IsACase{Kind::ParseError, Kind::ValueError, true},
                      IsACase{Kind::PermissionError, Kind::OSError, true},
                      IsACase{Kind::KeyError, Kind::IndexError, false},
                      IsACase{Kind::Error, Kind::Error, true}));

// Every built-in kind's parent is its Python class's base, as the interpreter has it.
TEST(KindTable, ParentsAndNamesAgreeWithTheInterpretersClasses) {
    testing_support::needPython();
    // There is no fixture here to give the lock back, so the test pairs enter with leave and ends
    // the run itself.
    gil::Record* r = gil::enter();
    for (uint32_t k = 0; k < errors::kKindCount; k++) {
        Kind kind = Kind(k);
        if (kind == Kind::IntegerOverflow || kind == Kind::Error || kind == Kind::Throw ||
            kind == Kind::ParseError)
            continue;  // the module's and the parser package's, absent here
        // The class is not released below, unlike the name, which is a new reference.
        PyObject* cls = errors::pyClass(kind);
        ASSERT_NE(cls, nullptr) << errors::name(kind);
        PyObject* name = PyObject_GetAttrString(cls, "__name__");
        EXPECT_EQ(std::string(PyUnicode_AsUTF8(name)), std::string(errors::name(kind)));
        Py_DECREF(name);
        Kind parent;
        // parent returns false for a kind that has none, and BaseException has to be the one kind
        // where that happens.
        if (!errors::parent(kind, &parent)) {
            EXPECT_EQ(kind, Kind::BaseException);
            continue;
        }
        // Classes are compared by identity: tp_base of the kind's class must be the very object
        // that pyClass gives for the parent kind.
        PyObject* base = reinterpret_cast<PyObject*>(reinterpret_cast<PyTypeObject*>(cls)->tp_base);
        EXPECT_EQ(base, errors::pyClass(parent)) << errors::name(kind);
    }
    gil::leave(r);
    testing_support::endRun(r);
}

TEST(KindTable, AnExceptionValueIsNamedByItsKind) {
    // The value is built directly, with no Ctx; its name has to come from the kind number stored
    // in it.
    value::Exc* e = value::newExc(uint32_t(Kind::UnboundLocalError), Value::none(), Value::none(),
                                  Value::none(), 0);
    EXPECT_EQ(value::typeName(Value::of(value::TagExc, e)), "UnboundLocalError");
    value::decref(Value::of(value::TagExc, e));
}

// ---- The failure record ---------------------------------------------------------------------

TEST_F(Failures, TheFirstFailureWinsWithItsTracebackInnermostFirst) {
    push("main", 1);
    push("f", 2);
    push("g", 3);
    // The failure copies the stack as it is now: g, f, main, innermost first. Its message, site
    // and kind are what the checks below expect to find unchanged.
    helpers::failOverflow(&ctx, 10);
    // h is entered after the failure. A traceback of 3 entries and not 4 shows that the stack was
    // copied at the first failure and not read again later.
    push("h", 4);
    helpers::fail(&ctx, 11, "later", 5);
    helpers::failKind(&ctx, 12, Kind::TypeError, "later", 5);
    EXPECT_EQ(message(), "integer overflow");
    EXPECT_EQ(ctx.site, 10);
    EXPECT_EQ(ctx.kind, uint8_t(Kind::IntegerOverflow));
    ASSERT_EQ(ctx.traceback.count, 3u);
    EXPECT_EQ(ctx.traceback.items[0].name->text(), "g");
    EXPECT_EQ(ctx.traceback.items[2].name->text(), "main");
    // One reference is in names, the other in the traceback, so the traceback stays valid after
    // the stack entry is gone.
    EXPECT_EQ(ctx.traceback.items[0].name->h.count, 2u) << "the copy holds a reference";
}

TEST_F(Failures, AFailureAtDepthZeroHasNoTracebackAndClearingStartsAfresh) {
    // A plain fail records a text and a site but no kind, so kindSet stays 0. The last argument is
    // the length of the text.
    helpers::fail(&ctx, 5, "first", 5);
    EXPECT_EQ(ctx.traceback.count, 0u);
    EXPECT_EQ(ctx.kindSet, 0);
    // Clearing makes the record ready for the next failure: without it failDefault below would be
    // ignored, since the first failure wins.
    helpers::clearError(&ctx);
    EXPECT_EQ(ctx.failing, 0);
    EXPECT_EQ(ctx.site, 5) << "the site stays";
    push("f", 2);
    helpers::failDefault(&ctx, 6);
    EXPECT_EQ(message(), "error");
    EXPECT_EQ(ctx.traceback.count, 1u);
}

TEST_F(Failures, AFailureWithoutKindHasNoErrorObject) {
    // Running out of memory is recorded without a kind. errorObject then returns null and sets no
    // Python error, unlike the missing class in AKindWhoseClassIsMissingSaysSo, where null comes
    // with a RuntimeError.
    helpers::failOutOfMemory(&ctx, 1);
    gil::ensure(gil::current());
    EXPECT_EQ(helpers::errorObject(&ctx), nullptr);
    EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(Failures, AKindsErrorObjectIsItsClassCalledWithTheKindMessage) {
    // The array is static because its address is a template argument of failAs, which requires
    // static storage.
    static constexpr char text[] = "list index out of range";
    helpers::failAs<Kind::IndexError, text>(&ctx, 3);
    gil::ensure(gil::current());
    PyObject* o = helpers::errorObject(&ctx);
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(PyExc_IndexError)));
    PyObject* s = PyObject_Str(o);
    EXPECT_STREQ(PyUnicode_AsUTF8(s), text);
    Py_DECREF(s);
    Py_DECREF(o);
}

TEST_F(Failures, AKindWhoseClassIsMissingSaysSo) {
    helpers::failOverflow(&ctx, 3);  // the module is not imported in these tests
    gil::ensure(gil::current());
    EXPECT_EQ(helpers::errorObject(&ctx), nullptr);
    PyObject *type, *value, *tb;
    // PyErr_Fetch clears the pending error and hands its three references to the test. Left
    // pending, the error would be reported by TearDown.
    PyErr_Fetch(&type, &value, &tb);
    EXPECT_EQ(type, PyExc_RuntimeError);
    PyObject* s = value ? PyObject_Str(value) : nullptr;
    EXPECT_STREQ(s ? PyUnicode_AsUTF8(s) : "", "wuna: the class of IntegerOverflow wasn't found");
    Py_XDECREF(s);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
}

struct PythonFailureCase {
    // An expression that gives an exception instance.
    const char* raise;
    const char* expected;
};

class PythonFailures : public Failures, public ::testing::WithParamInterface<PythonFailureCase> {};

TEST_P(PythonFailures, APendingExceptionIsRecordedAsTheReferenceModeWordsIt) {
    PythonFailureCase c = GetParam();
    PyObject* o = eval(c.raise);
    ASSERT_NE(o, nullptr);
    gil::ensure(gil::current());
    // PyErr_SetObject takes its own reference, so o still belongs to the test and can be compared
    // by address after the failure is recorded.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(o)), o);
    bridge::pythonFailure(&ctx, 9);
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_EQ(message(), c.expected);
    EXPECT_EQ(ctx.fetched, o) << "kept, so that the program catches the very object";
    // A failure from Python has no kind; what it is can be read from the object in fetched.
    EXPECT_EQ(ctx.kindSet, 0);
    Value caught{};
    // The catch gives back the object itself as a TagPy value and ends the failure. caught has a
    // reference of its own, released separately from o.
    ASSERT_TRUE(wn_exc_catch(&ctx, 9, &caught));
    EXPECT_EQ(caught.tag, value::TagPy);
    EXPECT_EQ(caught.as<PyObject>(), o);
    EXPECT_EQ(ctx.failing, 0);
    value::decref(caught);
    Py_DECREF(o);
}

// Some classes have a fixed text: ZeroDivisionError('x') loses its 'x'. KeyError gets a prefix,
// TypeError and UnicodeDecodeError report their plain str(), and RuntimeError and OSError put the
// class name in front. The last row reads FileNotFoundError because Python itself makes that
// subclass when OSError is called with errno 2.
INSTANTIATE_TEST_SUITE_P(
    Table, PythonFailures,
    ::testing::Values(PythonFailureCase{"ZeroDivisionError('x')", "division by zero"},
                      PythonFailureCase{"RecursionError('deep')", "call stack too deep"},
                      PythonFailureCase{"KeyError('k')", "key not found: 'k'"},
                      PythonFailureCase{"KeyError()", "key not found"},
                      PythonFailureCase{"TypeError('bad operand')", "bad operand"},
                      PythonFailureCase{"UnicodeDecodeError('utf-8', b'\\xff', 0, 1, 'bad')",
                                        "'utf-8' codec can't decode byte 0xff in position 0: bad"},
                      PythonFailureCase{"RuntimeError('boom')", "RuntimeError: boom"},
                      PythonFailureCase{"OSError(2, 'gone')",
                                        "FileNotFoundError: [Errno 2] gone"}));

// The module's Throw and Error, as stand-ins named as the module names them (the module is
// not imported in these tests).
constexpr char kModuleStandIn[] = R"PY(
import sys, types
stand_in = types.ModuleType('wuna')
class Throw(Exception):
    def __init__(self, value, message=None):
        super().__init__(value, message)
        self.value = value
        self.message = message
class Error(Exception):
    pass
stand_in.Throw = Throw
stand_in.Error = Error
sys.modules['wuna'] = stand_in
)PY";

class Jumps : public Failures {
protected:
    void SetUp() override {
        // The base comes first because it assigns a new Ctx, which would wipe out the run pointer
        // set at the end of this method.
        Failures::SetUp();
        gil::ensure(gil::current());
        PyRun_SimpleString(kModuleStandIn);
        // The callback is a plain function and can't capture, so it gets back to the fixture
        // through userData.
        run.userData = this;
        // Returns the failure's text as a str in place of a real error object, so errorOf can
        // compare it directly. The site, the number of entries and the first name are noted for
        // the test.
        run.error = [](void* user, int32_t site, const char* text, uint64_t length,
                       const helpers::CallEntry* entries, uint64_t count) -> PyObject* {
            auto* self = static_cast<Jumps*>(user);
            self->madeSite = site;
            self->madeCount = count;
            // entries[0] exists only when the count isn't 0; a failure at depth 0 has no entries.
            self->madeFirst = count ? std::string(entries[0].name->text()) : "";
            return PyUnicode_FromStringAndSize(text, Py_ssize_t(length));
        };
        ctx.run = &run;
    }
    void TearDown() override {
        helpers::clearError(&ctx);
        PyRun_SimpleString("import sys\ndel sys.modules['wuna']\n");
        Failures::TearDown();
    }
    // Leaves the exception pending, as a failed Python call would. A failed ASSERT ends this
    // helper but not the test that called it.
    void raisePython(const char* source) {
        PyObject* o = eval(source);
        ASSERT_NE(o, nullptr);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(o)), o);
        Py_DECREF(o);
    }
    std::string errorOf(PyObject* o) {
        PyObject* e = PyObject_GetAttrString(o, "_wuna_error");
        if (!e) {
            PyErr_Clear();
            return "<none>";
        }
        std::string text = PyUnicode_Check(e) ? PyUnicode_AsUTF8(e) : "<not a str>";
        Py_DECREF(e);
        return text;
    }
    // ctx.run points here, so the record lives in the fixture for the whole test.
    helpers::RunRecord run{};
    // Stays -1 as long as the error callback hasn't run.
    int32_t madeSite = -1;
    uint64_t madeCount = 0;
    std::string madeFirst;
};

TEST_F(Jumps, AThrowIsKeptToRaiseAgainWithItsRuntimeError) {
    push("main", 1);
    push("inner", 2);
    raisePython("__import__('wuna').Throw(5, 'five')");
    // The Throw is moved out of Python's error state into ctx.reraise. The record gets a general
    // text, while the Throw's own message, 'five', goes into the runtime error made by the
    // callback with site 8 and both stack entries.
    bridge::failFromPython(&ctx, 8);
    EXPECT_FALSE(PyErr_Occurred());
    ASSERT_NE(ctx.reraise, nullptr);
    EXPECT_EQ(message(), "a Python exception");
    EXPECT_EQ(ctx.kindSet, 0);
    EXPECT_EQ(errorOf(ctx.reraise), "five");
    EXPECT_EQ(madeSite, 8);
    EXPECT_EQ(madeCount, 2u);
    EXPECT_EQ(madeFirst, "inner") << "innermost first";
    // errorObject hands out a new reference to the same object, and the test releases it.
    PyObject* o = helpers::errorObject(&ctx);
    EXPECT_EQ(o, ctx.reraise);
    Py_XDECREF(o);
}

TEST_F(Jumps, AThrowWithoutMessageReportsItsValue) {
    raisePython("__import__('wuna').Throw([1, 2])");
    bridge::failFromPython(&ctx, 8);
    // With no message the text is the str() of the thrown value.
    EXPECT_EQ(errorOf(ctx.reraise), "[1, 2]");
}

TEST_F(Jumps, ALaterJumpReplacesTheOneToRaiseButNotTheFailure) {
    helpers::fail(&ctx, 3, "first", 5);
    raisePython("__import__('wuna').Error('one')");
    bridge::failFromPython(&ctx, 4);
    // The second exception comes in through pythonFailure and the first through failFromPython;
    // both lead to ctx.reraise. The value 2 checked below proves that the Throw took the place of
    // the Error, while message and site still belong to the failure at 3.
    raisePython("__import__('wuna').Throw(2)");
    bridge::pythonFailure(&ctx, 5);
    EXPECT_EQ(message(), "first");
    EXPECT_EQ(ctx.site, 3);
    ASSERT_NE(ctx.reraise, nullptr);
    PyObject* value = PyObject_GetAttrString(ctx.reraise, "value");
    EXPECT_EQ(PyLong_AsLong(value), 2);
    Py_XDECREF(value);
    EXPECT_EQ(errorOf(ctx.reraise), "2");
}

TEST_F(Jumps, AJumpIsMatchedByItsClassAndSurvivesTheSemanticsBoundary) {
    raisePython("__import__('wuna').Error('e')");
    bridge::failFromPython(&ctx, 4);
    PyObject* errorClass = errors::pyClass(Kind::Error);
    // With a mask of 0, the second argument of wn_exc_matches is an index into this table: 0 asks
    // for Error, 1 for KeyError.
    PyObject* table[] = {errorClass, PyExc_KeyError};
    helpers::ObjectTable objects{table, std::size(table)};
    ctx.moduleObjects = &objects;
    EXPECT_TRUE(wn_exc_matches(&ctx, 0, 0));
    EXPECT_FALSE(wn_exc_matches(&ctx, 1, 0));
    // Wrapping removes the kind of a ValueError, but an exception kept to be raised again has to
    // come through with its object.
    wn_exc_wrap(&ctx);
    EXPECT_NE(ctx.reraise, nullptr);
    Value caught{};
    ASSERT_TRUE(wn_exc_catch(&ctx, 4, &caught));
    EXPECT_EQ(caught.tag, value::TagPy);
    EXPECT_EQ(ctx.reraise, nullptr);
    value::decref(caught);
    // objects lives on this test's stack and TearDown runs after it is gone, so the pointer is
    // reset first.
    ctx.moduleObjects = nullptr;
}

TEST_F(Jumps, AnErrorValueWithAMessageBecomesTheRunsError) {
    // Puts the site into the text, so the result shows which site reached the hook. The text is
    // copied through std::string because it comes with a length, while %s needs a terminating
    // zero.
    ctx.conversion.error = [](void*, int32_t site, const char* text, uint64_t length) -> PyObject* {
        return PyUnicode_FromFormat("%d:%s", int(site), std::string(text, length).c_str());
    };
    helpers::fail(&ctx, 6, "went wrong", 10);
    Value caught{};
    ASSERT_TRUE(wn_exc_catch(&ctx, 7, &caught));
    held.push_back(caught);
    // The failure was at 6, the catch at 7 and this raise at 9. The expected "6:went wrong" shows
    // that the value carries the site of the failure through both later steps.
    wn_raise(&ctx, 9, int64_t(caught.tag), int64_t(caught.payload));
    PyObject* o = helpers::errorObject(&ctx);
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(PyUnicode_AsUTF8(o), "6:went wrong");
    Py_DECREF(o);
}

// raiseText keeps up to 1020 bytes and then adds "...". 1019 bytes come through whole, and 2000
// are cut to 1020 plus the dots.
TEST(RaiseText, CutsLongTextsOnACharacterBoundary) {
    testing_support::needPython();
    gil::Record* r = gil::enter();
    struct Case {
        std::string text, expected;
    };
    std::string ascii(2000, 'a');
    // The two bytes of é are at offsets 1019 and 1020. A cut after 1020 bytes would split them and
    // leave invalid UTF-8, so the cut moves back to 1019.
    std::string straddle = std::string(1019, 'a') + "\xc3\xa9" + std::string(10, 'b');
    const Case cases[] = {
        {std::string(1019, 'x'), std::string(1019, 'x')},
        {ascii, std::string(1020, 'a') + "..."},
        {straddle, std::string(1019, 'a') + "..."},
    };
    for (const Case& c : cases) {
        pyhelp::raiseText(PyExc_ValueError, c.text.data(), c.text.size());
        PyObject *type, *value, *tb;
        // Fetching clears the error, so each case starts with none pending.
        PyErr_Fetch(&type, &value, &tb);
        PyObject* s = PyObject_Str(value);
        EXPECT_EQ(std::string(PyUnicode_AsUTF8(s)), c.expected);
        Py_DECREF(s);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
    }
    gil::leave(r);
    testing_support::endRun(r);
}

// ---- Exceptions as values ------------------------------------------------------------------

struct TextCase {
    Kind kind;
    const char* args;      // a Python tuple
    const char* reported;  // the runtime error's text when raised
};

class ExceptionTexts : public Failures, public ::testing::WithParamInterface<TextCase> {};

// The kind message is the interpreter's own str() of the same exception; the reported text
// is the reference mode's wording.
TEST_P(ExceptionTexts, RaisedValuesReportWhatTheReferenceModeReports) {
    TextCase c = GetParam();
    Value args = converted(c.args);
    ASSERT_EQ(args.tag, value::TagTuple);
    value::Tuple* t = args.as<value::Tuple>();
    // The vector copies the items without taking references. That holds because the tuple stays in
    // held, and so alive, until TearDown.
    Value e = exception(c.kind, std::vector<Value>(t->items(), t->items() + t->count));
    // wn_raise returns false even when the raise worked: its result tells the caller that the
    // program is now failing.
    EXPECT_FALSE(wn_raise(&ctx, 4, int64_t(e.tag), int64_t(e.payload)));
    EXPECT_EQ(message(), c.reported);
    EXPECT_EQ(ctx.kind, uint8_t(c.kind));
    // Throw's class comes from the module, which isn't imported here, so the interpreter has
    // nothing to compare with.
    if (c.kind == Kind::Throw) return;
    PyObject* cls = errors::pyClass(c.kind);
    ASSERT_NE(cls, nullptr);
    // For KeyError with ('a', 2) this gives str(KeyError(*('a', 2))). Unpacking the tuple passes
    // the arguments one by one, as the value was made.
    std::string source =
        std::string("str(") + std::string(errors::name(c.kind)) + "(*" + c.args + "))";
    PyObject* expected = eval(source.c_str());
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(kindMessage(), PyUnicode_AsUTF8(expected)) << source;
    Py_DECREF(expected);
}

// OSError uses its errno layout for two to five arguments: the third is the file name, left out
// when None, the fourth isn't shown and the fifth is a second name. One or six arguments are shown
// plainly. A value keeps the kind it was made with, so OSError(2, ...) reads OSError here. For
// UnicodeDecodeError the end is exclusive, so 0 and 3 give 0-2; True counts as start 1, which lies
// past the single byte of b'a', so the range form 1-1 is used.
INSTANTIATE_TEST_SUITE_P(
    Table, ExceptionTexts,
    ::testing::Values(
        TextCase{Kind::ZeroDivisionError, "('anything',)", "division by zero"},
        TextCase{Kind::ValueError, "('bad',)", "bad"},
        TextCase{Kind::RuntimeError, "('x',)", "RuntimeError: x"},
        TextCase{Kind::RuntimeError, "()", "RuntimeError: "},
        TextCase{Kind::KeyError, "('k',)", "key not found: 'k'"},
        TextCase{Kind::KeyError, "()", "key not found"},
        TextCase{Kind::KeyError, "('a', 2)", "key not found: ('a', 2)"},
        TextCase{Kind::TypeError, "(1, None, True)", "(1, None, True)"},
        TextCase{Kind::RecursionError, "('x',)", "call stack too deep"},
        TextCase{Kind::IndexError, "(2**100,)", "1267650600228229401496703205376"},
        TextCase{Kind::OSError, "(2, 'T', 'F')", "OSError: [Errno 2] T: 'F'"},
        TextCase{Kind::FileNotFoundError, "(2, 'T')", "FileNotFoundError: [Errno 2] T"},
        TextCase{Kind::OSError, "(2, 'T', 'F', None, 'G')", "OSError: [Errno 2] T: 'F' -> 'G'"},
        TextCase{Kind::OSError, "(2, 'T', None)", "OSError: [Errno 2] T"},
        TextCase{Kind::OSError, "('a', 'b', 'c', 'd')", "OSError: [Errno a] b: 'c'"},
        TextCase{Kind::OSError, "('a', 'b', 'c', 'd', 'e', 'f')",
                 "OSError: ('a', 'b', 'c', 'd', 'e', 'f')"},
        TextCase{Kind::OSError, "('a',)", "OSError: a"},
        TextCase{Kind::UnicodeDecodeError, "('utf-8', b'\\xff', 0, 1, 'R')",
                 "'utf-8' codec can't decode byte 0xff in position 0: R"},
        TextCase{Kind::UnicodeDecodeError, "('utf-8', b'abc', 0, 3, 'R')",
                 "'utf-8' codec can't decode bytes in position 0-2: R"},
        TextCase{Kind::UnicodeDecodeError, "('utf-8', b'a', True, 2, 'R')",
                 "'utf-8' codec can't decode bytes in position 1-1: R"},
        TextCase{Kind::AssertionError, "('é',)", "AssertionError: é"},
        TextCase{Kind::Throw, "(5,)", "5"}, TextCase{Kind::Throw, "(5, 'five')", "five"},
        TextCase{Kind::Throw, "(5, None)", "5"}));

TEST_F(Failures, RaisingWhileFailingChangesNothing) {
    helpers::fail(&ctx, 1, "first", 5);
    // Making an exception value still works while the Ctx is failing; it is the raise that has no
    // effect. hasExc staying 0 shows that the value wasn't stored either.
    Value e = exception(Kind::ValueError, {converted("'bad'")});
    EXPECT_FALSE(wn_raise(&ctx, 2, int64_t(e.tag), int64_t(e.payload)));
    EXPECT_EQ(message(), "first");
    EXPECT_EQ(ctx.hasExc, 0);
}

TEST_F(Failures, ARaisedValueIsCaughtAsTheSameBlock) {
    Value e = exception(Kind::ValueError, {converted("'bad'")});
    wn_raise(&ctx, 2, int64_t(e.tag), int64_t(e.payload));
    EXPECT_EQ(e.as<value::Obj>()->count, 2u) << "the Ctx holds one reference";
    Value caught{};
    ASSERT_TRUE(wn_exc_catch(&ctx, 3, &caught));
    // Equal payloads mean the same block and not a copy, so changes made to the exception are seen
    // by whoever caught it.
    EXPECT_EQ(caught.payload, e.payload);
    EXPECT_EQ(ctx.failing, 0);
    EXPECT_EQ(ctx.hasExc, 0);
    held.push_back(caught);
}

// A throw or a runtime error caught at a shallower depth and raised again fails where it first
// failed (a runtime error value at the site it was made at), with the call stack of that
// moment; a ValueError raised again fails where it is raised.
struct ReraiseCase {
    // Becomes the test's name suffix, so it may hold only letters, digits and underscores.
    const char* name;
    Kind kind;
    int32_t firstSite;  // 0: not kept
};

class Reraising : public Failures, public ::testing::WithParamInterface<ReraiseCase> {};

TEST_P(Reraising, ACaughtThrowOrErrorRaisedAgainKeepsItsFirstSiteAndStack) {
    const ReraiseCase& c = GetParam();
    Value e = exception(c.kind, {converted("'bad'")});  // made at site 1
    push("main", 1);
    push("f", 2);
    wn_raise(&ctx, 10, int64_t(e.tag), int64_t(e.payload));
    // Leaves f, as unwinding to a handler in main would. A raise that copied the stack anew would
    // now find main alone.
    ctx.depth = 1;  // the handler is in main
    Value caught{};
    ASSERT_TRUE(wn_exc_catch(&ctx, 11, &caught));
    held.push_back(caught);
    EXPECT_FALSE(wn_raise(&ctx, 12, int64_t(caught.tag), int64_t(caught.payload)));
    // A Throw keeps site 10, where it was first raised. An Error keeps 1, where it was made,
    // although it was raised at 10. A ValueError gets 12, the site of this raise.
    EXPECT_EQ(ctx.site, c.firstSite ? c.firstSite : 12);
    // Two entries, f and main, are the stack of the first raise; one entry, main, is the stack at
    // this one.
    ASSERT_EQ(ctx.traceback.count, c.firstSite ? 2u : 1u);
    EXPECT_EQ(ctx.traceback.items[0].name->text(), c.firstSite ? "f" : "main");
    // Caught and raised again once more, from deeper down: still the first failure.
    ASSERT_TRUE(wn_exc_catch(&ctx, 13, &caught));
    held.push_back(caught);
    // Overwrites the slot that f had in the call stack. The first failure isn't affected, since
    // the traceback has its own entries.
    push("g", 3);
    EXPECT_FALSE(wn_raise(&ctx, 14, int64_t(caught.tag), int64_t(caught.payload)));
    EXPECT_EQ(ctx.site, c.firstSite ? c.firstSite : 14);
}

INSTANTIATE_TEST_SUITE_P(Table, Reraising,
                         ::testing::Values(ReraiseCase{"Throw", Kind::Throw, 10},
                                           ReraiseCase{"Error", Kind::Error, 1},
                                           ReraiseCase{"ValueError", Kind::ValueError, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Failures, OnlyTheNewestCaughtExceptionsKeepTheirFirstFailure) {
    std::vector<Value> caught;
    // One catch more than is kept. Each raise has its own site, 100 + i, so the site reported
    // later tells which first failure was remembered.
    for (int32_t i = 0; i < int32_t(helpers::kCaughtKept) + 1; i++) {
        Value e = exception(Kind::Throw, {converted("'bad'")});
        wn_raise(&ctx, 100 + i, int64_t(e.tag), int64_t(e.payload));
        Value c{};
        // Catching also ends the failure; otherwise the next raise in the loop would change
        // nothing.
        ASSERT_TRUE(wn_exc_catch(&ctx, 1, &c));
        held.push_back(c);
        caught.push_back(c);
    }
    EXPECT_EQ(ctx.caughtCount, helpers::kCaughtKept);
    EXPECT_EQ(helpers::caughtFailure(&ctx, caught[0]), nullptr) << "the oldest was pushed out";
    // With its first failure forgotten, caught[0] is treated as newly raised and reports 7.
    EXPECT_FALSE(wn_raise(&ctx, 7, int64_t(caught[0].tag), int64_t(caught[0].payload)));
    EXPECT_EQ(ctx.site, 7);
    // The raise above left the Ctx failing, so it has to be cleared before the next one can be
    // recorded.
    helpers::clearError(&ctx);
    EXPECT_FALSE(wn_raise(&ctx, 7, int64_t(caught[1].tag), int64_t(caught[1].payload)));
    // caught[1] was first raised in round 1, at 100 + 1, and is now the oldest one still kept.
    EXPECT_EQ(ctx.site, 101);
}

struct MatchCase {
    const char* name;
    // Makes the failure that the clauses are tried against.
    void (*fail)(Ctx*);
    std::vector<Kind> matching;
    std::vector<Kind> notMatching;
};

class Matching : public Failures, public ::testing::WithParamInterface<MatchCase> {};

// The clause is passed as a mask in which bit k stands for the kind numbered k. The failure isn't
// caught in between, so one failure serves all the checks.
TEST_P(Matching, AnExceptClauseMatchesTheKindOrAnAncestor) {
    const MatchCase& c = GetParam();
    c.fail(&ctx);
    for (Kind k : c.matching)
        EXPECT_TRUE(wn_exc_matches(&ctx, 0, int64_t(1ull << uint32_t(k)))) << errors::name(k);
    for (Kind k : c.notMatching)
        EXPECT_FALSE(wn_exc_matches(&ctx, 0, int64_t(1ull << uint32_t(k)))) << errors::name(k);
}

// A failure without a kind matches as Error would. An overflow in the program is an
// IntegerOverflow, a child of ArithmeticError, and isn't caught as Python's OverflowError or as
// Error.
INSTANTIATE_TEST_SUITE_P(
    Table, Matching,
    ::testing::Values(MatchCase{"no kind",
                                [](Ctx* c) { helpers::fail(c, 1, "oops", 4); },
                                {Kind::Error, Kind::Exception, Kind::BaseException},
                                {Kind::TypeError, Kind::ValueError, Kind::Throw}},
                      MatchCase{"overflow",
                                [](Ctx* c) { helpers::failOverflow(c, 1); },
                                {Kind::IntegerOverflow, Kind::ArithmeticError, Kind::Exception},
                                {Kind::OverflowError, Kind::Error}}),
    [](const auto& info) {
        // Test names can't contain a space, so "no kind" has to be mapped to another spelling.
        return std::string(info.param.name == std::string("no kind") ? "NoKind" : "Overflow");
    });

TEST_F(Failures, AHelperFailureIsCaughtAsAnErrorCarryingItsMessage) {
    push("f", 2);
    helpers::fail(&ctx, 7, "oops", 4);
    Value caught{};
    // No exception value was raised, so the catch builds one from the record: kind Error, the site
    // of the failure (7, not the catch's 8), and the text both as the single argument and as the
    // message.
    ASSERT_TRUE(wn_exc_catch(&ctx, 8, &caught));
    held.push_back(caught);
    ASSERT_EQ(caught.tag, value::TagExc);
    value::Exc* e = caught.as<value::Exc>();
    EXPECT_EQ(e->kind, uint32_t(Kind::Error));
    EXPECT_EQ(e->site, 7);
    ASSERT_EQ(e->args.tag, value::TagTuple);
    EXPECT_EQ(e->args.as<value::Tuple>()->items()[0].as<value::Str>()->text(), "oops");
    EXPECT_EQ(e->message.as<value::Str>()->text(), "oops");
    // Raised again, it reports the node of the failure, not the node of the raise.
    wn_raise(&ctx, 99, int64_t(caught.tag), int64_t(caught.payload));
    EXPECT_EQ(ctx.site, 7);
    EXPECT_EQ(message(), "oops");
}

TEST_F(Failures, ACaughtOverflowKeepsItsKindAndKindMessage) {
    helpers::failOverflow(&ctx, 7);
    Value caught{};
    ASSERT_TRUE(wn_exc_catch(&ctx, 8, &caught));
    held.push_back(caught);
    value::Exc* e = caught.as<value::Exc>();
    EXPECT_EQ(e->kind, uint32_t(Kind::IntegerOverflow));
    // Unlike a plain failure, whose text ends up in message, one with a kind leaves message None.
    EXPECT_EQ(e->message.tag, value::TagNone);
}

TEST_F(Failures, WrappingStripsTheKindButKeepsTheFailure) {
    Value e = exception(Kind::ValueError, {converted("'bad'")});
    wn_raise(&ctx, 2, int64_t(e.tag), int64_t(e.payload));
    // Outside the semantic the failure is no longer a ValueError: the kind and the exception value
    // are dropped, while the text and the failing state stay. It then matches as a failure without
    // a kind does, as Error.
    wn_exc_wrap(&ctx);
    EXPECT_EQ(ctx.failing, 1);
    EXPECT_EQ(ctx.kindSet, 0);
    EXPECT_EQ(ctx.hasExc, 0);
    EXPECT_EQ(message(), "bad");
    EXPECT_TRUE(wn_exc_matches(&ctx, 0, int64_t(1ull << uint32_t(Kind::Error))));
    EXPECT_FALSE(wn_exc_matches(&ctx, 0, int64_t(1ull << uint32_t(Kind::ValueError))));
}

// What is no Exception is never a runtime error of the program: a SystemExit value keeps its
// kind across a semantic's boundary (a ValueError there becomes an Error, above), and a
// KeyboardInterrupt raised by Python code is kept to be raised again as it is, with its text as
// the failure's message; an except of Exception matches neither.
TEST_F(Failures, WhatIsNoExceptionPassesTheSemanticsBoundaryUnchanged) {
    Value e = exception(Kind::SystemExit, {converted("'bye'")});
    wn_raise(&ctx, 2, int64_t(e.tag), int64_t(e.payload));
    // passesThrough is true for a failure whose recorded kind lies outside Exception, and
    // wn_exc_wrap then leaves kind and value in place.
    EXPECT_TRUE(helpers::passesThrough(&ctx));
    wn_exc_wrap(&ctx);
    EXPECT_EQ(ctx.kindSet, 1);
    EXPECT_EQ(ctx.hasExc, 1);
    EXPECT_FALSE(wn_exc_matches(&ctx, 0, int64_t(1ull << uint32_t(Kind::Exception))));
    EXPECT_TRUE(wn_exc_matches(&ctx, 0, int64_t(1ull << uint32_t(Kind::BaseException))));
    gil::ensure(gil::current());
    PyObject* o = helpers::errorObject(&ctx);
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(PyExc_SystemExit)));
    Py_DECREF(o);
    // The second half needs a Ctx that isn't failing, or the interrupt's text and site wouldn't be
    // recorded.
    helpers::clearError(&ctx);

    PyObject* interrupt = PyObject_CallFunction(PyExc_KeyboardInterrupt, "s", "stop");
    ASSERT_NE(interrupt, nullptr);
    PyErr_SetObject(PyExc_KeyboardInterrupt, interrupt);
    bridge::failFromPython(&ctx, 4);
    EXPECT_FALSE(PyErr_Occurred());
    // The same object is kept, not a new one with the same text, so the program raises exactly
    // what Python raised.
    EXPECT_EQ(ctx.reraise, interrupt);
    EXPECT_EQ(message(), "KeyboardInterrupt: stop");
    EXPECT_FALSE(helpers::passesThrough(&ctx)) << "no kind: kept as the object to raise";
    wn_exc_wrap(&ctx);
    EXPECT_EQ(ctx.reraise, interrupt);
    // Index 0 is Exception and index 1 BaseException. KeyboardInterrupt derives from the second
    // alone, so the two checks must differ.
    PyObject* table[] = {PyExc_Exception, PyExc_BaseException};
    helpers::ObjectTable objects{table, std::size(table)};
    ctx.moduleObjects = &objects;
    EXPECT_FALSE(wn_exc_matches(&ctx, 0, 0));
    EXPECT_TRUE(wn_exc_matches(&ctx, 1, 0));
    ctx.moduleObjects = nullptr;
    helpers::clearError(&ctx);
    Py_DECREF(interrupt);
}

TEST_F(Failures, RaiseFromStoresTheCauseAndFromNoneStoresNone) {
    Value e = exception(Kind::ValueError, {converted("'bad'")});
    Value cause = exception(Kind::KeyError, {converted("'k'")});
    // The value and its cause are each passed as a tag and a payload. The cause is stored in e
    // itself and so outlives the failure.
    wn_raise_from(&ctx, 2, int64_t(e.tag), int64_t(e.payload), int64_t(cause.tag),
                  int64_t(cause.payload));
    EXPECT_EQ(e.as<value::Exc>()->cause.payload, cause.payload);
    gil::ensure(gil::current());
    PyObject* o = helpers::errorObject(&ctx);
    ASSERT_NE(o, nullptr);
    // Returns a new reference, or null if there is no cause. The cause value has been turned into
    // a Python exception along with e.
    PyObject* c = PyException_GetCause(o);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(PyObject_TypeCheck(c, reinterpret_cast<PyTypeObject*>(PyExc_KeyError)));
    Py_DECREF(c);
    Py_DECREF(o);
    helpers::clearError(&ctx);
    // A tag and payload of 0 are None. The KeyError stored by the first raise has to be replaced,
    // not left in place.
    wn_raise_from(&ctx, 2, int64_t(e.tag), int64_t(e.payload), 0, 0);
    EXPECT_EQ(e.as<value::Exc>()->cause.tag, value::TagNone);
}

TEST_F(Failures, RaiseFromNoneOnAPythonExceptionSuppressesTheContext) {
    PyObject* o = eval("ValueError('x')");
    // A Python object travels as TagPy with its address as the payload.
    wn_raise_from(&ctx, 2, value::TagPy, int64_t(uintptr_t(o)), 0, 0);
    // The test's reference goes before the object is looked at again, so ctx.fetched must hold one
    // of its own.
    Py_DECREF(o);
    ASSERT_NE(ctx.fetched, nullptr);
    PyObject* suppressed = PyObject_GetAttrString(ctx.fetched, "__suppress_context__");
    // This is what Python's "from None" does: the context is hidden when the exception is printed.
    EXPECT_EQ(suppressed, Py_True);
    Py_XDECREF(suppressed);
    EXPECT_EQ(message(), "x");
}

struct BadRaise {
    // An expression for what is raised; it may give a class as well as an instance.
    const char* value;
    const char* cause;  // null: a plain raise
    const char* expected;
};

class BadRaises : public Failures, public ::testing::WithParamInterface<BadRaise> {};

TEST_P(BadRaises, RaisingWhatIsNoExceptionIsATypeError) {
    BadRaise c = GetParam();
    Value v = converted(c.value);
    if (!c.cause) {
        wn_raise(&ctx, 1, int64_t(v.tag), int64_t(v.payload));
    } else {
        // The source "None" gives a real None as the cause, which differs from a null cause, where
        // wn_raise is called instead.
        Value cause = converted(c.cause);
        wn_raise_from(&ctx, 1, int64_t(v.tag), int64_t(v.payload), int64_t(cause.tag),
                      int64_t(cause.payload));
    }
    EXPECT_EQ(message(), c.expected);
    // In every row, accepted or refused, what the program fails with is a Python exception kept in
    // fetched.
    ASSERT_NE(ctx.fetched, nullptr);
}

// The first three rows are refused, the third because of its cause. The last three are valid: a
// class is raised as its instance without arguments, so ValueError has an empty text and
// RuntimeError just its prefix, and a class is accepted as a cause.
INSTANTIATE_TEST_SUITE_P(
    Table, BadRaises,
    ::testing::Values(BadRaise{"5", nullptr, "exceptions must derive from BaseException"},
                      BadRaise{"'x'", "None", "exceptions must derive from BaseException"},
                      BadRaise{"ValueError", "5",
                               "exception causes must derive from BaseException"},
                      BadRaise{"ValueError", nullptr, ""},
                      BadRaise{"RuntimeError", nullptr, "RuntimeError: "},
                      BadRaise{"ValueError('v')", "KeyError", "v"}));

TEST_F(Failures, AParseErrorValueBecomesTheParsersErrorWithItsPosition) {
    Value e = exception(Kind::ParseError, {converted("'unexpected'")});
    // The position is a tuple of line, column, offset and text, which the conversion to Python
    // turns into attributes of the parser's error.
    value::Tuple* where = value::newTuple(4);
    where->items()[0] = Value::integer(3);
    where->items()[1] = Value::integer(7);
    where->items()[2] = Value::integer(12);
    where->items()[3] = converted("'unexpected'");
    // converted left its reference in held, so the tuple needs one of its own; without it the
    // string would be released twice.
    value::incref(where->items()[3]);
    value::Exc* x = e.as<value::Exc>();
    // The old value is released before the field is overwritten. The tuple's only reference then
    // passes to the exception, so the test doesn't release where itself.
    value::decref(x->value);
    x->value = Value::of(value::TagTuple, where);
    gil::ensure(gil::current());
    // Makes the parser package importable before its class is looked up. The check keeps the build
    // directory from being added to sys.path twice.
    PyRun_SimpleString(
        "import sys\nif "
        "'" WUNA_BUILD_DIR
        "'"
        " not in sys.path: sys.path.insert(0, '" WUNA_BUILD_DIR "')");
    ASSERT_NE(errors::pyClass(Kind::ParseError), nullptr);
    PyObject* o = convert::toPython(e, &ctx.conversion);
    ASSERT_NE(o, nullptr);
    const char* attributes[] = {"line", "column", "offset"};
    long expected[] = {3, 7, 12};
    for (int i = 0; i < 3; i++) {
        PyObject* a = PyObject_GetAttrString(o, attributes[i]);
        EXPECT_EQ(a ? PyLong_AsLong(a) : -1, expected[i]) << attributes[i];
        Py_XDECREF(a);
    }
    Py_DECREF(o);
}

TEST_F(Failures, APythonClassAsKindMakesItsInstanceThroughPython) {
    // type() builds the class within an expression, since eval can't run a class statement.
    PyObject* cls = eval("type('Custom', (Exception,), {})");
    PyObject* table[] = {cls};
    helpers::ObjectTable objects{table, std::size(table)};
    ctx.moduleObjects = &objects;
    Value arg = converted("'x'");
    Value out{};
    // kPythonClass in place of a kind number says that the class is to be taken from
    // moduleObjects, here at index 0. The result is a Python object and not a native exception
    // value.
    ASSERT_TRUE(wn_new_exception(&ctx, 1, 0, int32_t(errors::kPythonClass), &arg, 1, &out));
    held.push_back(out);
    ASSERT_EQ(out.tag, value::TagPy);
    EXPECT_EQ(reinterpret_cast<PyObject*>(Py_TYPE(out.as<PyObject>())), cls);
    wn_raise(&ctx, 1, int64_t(out.tag), int64_t(out.payload));
    EXPECT_TRUE(wn_exc_matches(&ctx, 0, 0));
    EXPECT_EQ(message(), "Custom: x");
    // Both the failure and the table pointer are gone before the test gives up its reference to
    // the class.
    helpers::clearError(&ctx);
    ctx.moduleObjects = nullptr;
    Py_DECREF(cls);
}

TEST_F(Failures, ANativeHostFailureIsARuntimeErrorWithTheCapsulesText) {
    PyObject* fn = eval("len");
    PyObject* table[] = {fn};
    helpers::ObjectTable objects{table, std::size(table)};
    ctx.moduleObjects = &objects;
    // The hook is global to the process, so it is put back at the end. The checks in between are
    // EXPECTs, which don't return early, so the restore is reached.
    auto saved = helpers::nativeErrorText;
    // The arguments after the Ctx are the site, the function's index in moduleObjects and the
    // error code. With no text to be had for len, the message falls back to "failed".
    EXPECT_FALSE(wn_native_fail(&ctx, 5, 0, 3));
    EXPECT_EQ(message(), "RuntimeError: failed");
    helpers::clearError(&ctx);
    // Knows code 3 and nothing else. Code 4 gets null, which must lead to the same fallback as
    // having no text at all.
    helpers::nativeErrorText = [](PyObject*, int32_t code) -> const char* {
        return code == 3 ? "disk on fire" : nullptr;
    };
    EXPECT_FALSE(wn_native_fail(&ctx, 5, 0, 3));
    EXPECT_EQ(message(), "RuntimeError: disk on fire");
    EXPECT_EQ(ctx.site, 5);
    helpers::clearError(&ctx);
    EXPECT_FALSE(wn_native_fail(&ctx, 5, 0, 4));
    EXPECT_EQ(message(), "RuntimeError: failed");
    helpers::nativeErrorText = saved;
    ctx.moduleObjects = nullptr;
    Py_DECREF(fn);
}

TEST_F(Failures, AControlValueGivesTheFirstArgumentConverted) {
    PyObject* o = eval("Exception(41, 'ignored')");
    Value out{};
    // The first entry of the exception's args is converted to a native value, here 41 as a
    // TagPint, and further arguments are left out.
    ASSERT_TRUE(wn_control_value(&ctx, 1, value::TagPy, int64_t(uintptr_t(o)), &out));
    EXPECT_EQ(out.tag, value::TagPint);
    EXPECT_EQ(int64_t(out.payload), 41);
    PyObject* bare = eval("Exception()");
    // Without arguments the call still succeeds and gives None, replacing the integer that out
    // held before.
    ASSERT_TRUE(wn_control_value(&ctx, 1, value::TagPy, int64_t(uintptr_t(bare)), &out));
    EXPECT_EQ(out.tag, value::TagNone);
}

}  // namespace

}  // namespace wuna
