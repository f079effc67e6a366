// Frames, function values, calls and the tail-call slot; constructors of lists, tuples,
// dicts, records and sets; indexing, item assignment, iteration, unpacking and dict views -
// the helpers compiled code calls, each against the running interpreter where Python has an
// answer: the same value, or the same exception type and text. Every test ends with the
// thread's block count where it began.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "tests/native/helper_outcomes.h"
#include "tests/native/python_values.h"
#include "wuna/runtime/convert.h"
#include "wuna/runtime/helpers/containers.h"
#include "wuna/runtime/helpers/ctx.h"
#include "wuna/runtime/helpers/functions.h"
#include "wuna/runtime/helpers/helpers.h"
#include "wuna/runtime/helpers/pycall.h"
#include "wuna/runtime/helpers/table.h"
#include "wuna/runtime/helpers/tally.h"
#include "wuna/runtime/pyhelp.h"
#include "wuna/runtime/set.h"

namespace wuna {

namespace {

using helpers::Ctx;
using testing_support::eval;
using testing_support::fromPython;
using testing_support::run;
using value::Value;

// The native value of a Python expression (one reference).
Value native(const char* expression) {
    // The object is needed just until fromPython has made the value, which has to stand without
    // it. The caller owns the value and releases it with value::decref. Py_XDECREF lets a null
    // from a failed eval pass.
    PyObject* o = eval(expression);
    Value v = fromPython(o);
    Py_XDECREF(o);
    return v;
}
// Reads the count in the header of the value's block, so v has to be a block such as a str, list
// or tuple. The payload of a plain int is the number itself and would be followed as an address.
uint64_t countOf(Value v) { return v.as<value::Obj>()->count; }

using testing_support::pyRepr;
using testing_support::pyStr;

// Gives each test one fresh context to pass to the helpers. A failure recorded in it stays until
// clearError, and the first one wins, so a test that expects several failures has to clear between
// them or it reads an old message. Values a test makes must be released by its end, or the block
// count no longer matches.
class Helpers : public testing_support::WithPython {
protected:
    void SetUp() override {
        // Start-up makes the shared one-character strs for good; so does this, before the
        // block count is taken.
        for (int c = 0; c < helpers::kAsciiChars; c++) {
            // The strs outlive a single test, so those made by an earlier test in the same process
            // are kept and just the missing ones are filled in.
            if (helpers::ascii_chars[c]) continue;
            char one = char(c);
            helpers::ascii_chars[c] = value::newStr(&one, 1);
            // Immortal strs ignore counting, so a helper may hand one out and its receiver may
            // release it like any other value.
            value::makeImmortal(&helpers::ascii_chars[c]->h);
        }
        WithPython::SetUp();
        // The hook is shared by the whole process, so the previous one is kept here and put back
        // in TearDown.
        savedProxy = convert::hooks.makeProxy;
        convert::hooks.makeProxy = testing_support::copyProxy;
        ctx = Ctx{};
        ctx.conversion = *convert::defaultContext();
        // get and put give Python's own outcome for indexing and item assignment. unpack_into
        // builds a statement with n targets: 2 gives "a0, a1, = x" and 1 gives "a0, = x", where
        // the trailing comma keeps it an unpacking. With no names to join, 0 needs the form "() =
        // x".
        run("def get(c, k):\n    return c[k]\n"
            "def put(c, k, v):\n    c[k] = v\n"
            "def unpack_into(x, n):\n"
            "    exec(('() = x' if n == 0 else ', '.join('a%d' % i for i in range(n)) + ', = x'),"
            " {'x': x})\n");
    }
    void TearDown() override {
        convert::hooks.makeProxy = savedProxy;
        // The context can still hold references, such as a function parked by wn_bury, so it is
        // ended before the base class finishes the test.
        helpers::endCtx(&ctx);
        WithPython::TearDown();
    }

    std::string message() {
        return std::string(reinterpret_cast<const char*>(ctx.message.data), ctx.message.length);
    }

    // The result is a new reference, or null when there is no exception to show; the tests check
    // for null and then drop it.
    PyObject* failureObject() { return testing_support::failureObject(&ctx); }

    // Expects the recorded failure to be an exception of the type and text Python raised for
    // a call of fn(*args); clears both.
    void expectPythonFailure(const std::string& shown, PyObject* fn, PyObject* args) {
        // Runs the same operation in Python, which has to raise. A result here means that the
        // helper failed where Python succeeds, so it is shown and the comparison is given up.
        PyObject* expected = PyObject_Call(fn, args, nullptr);
        ASSERT_EQ(expected, nullptr) << shown << ": Python gave " << pyRepr(expected);
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        // The fetched value may be a bare text or null until it is normalised into an instance of
        // the type, and the comparison needs the instance. The fetch handed over three references,
        // dropped below.
        PyErr_NormalizeException(&type, &value, &tb);
        testing_support::expectFailureLike(&ctx, shown, type, value);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        helpers::clearError(&ctx);
    }

    // Compares a helper's result or failure with what fn(*args) does in Python. Callers neither
    // release out nor clear the context afterwards, so both belong to this step; fn and args stay
    // the caller's.
    void expectSame(const std::string& shown, bool ok, Value out, PyObject* fn, PyObject* args) {
        testing_support::expectSameOutcome(&ctx, shown, ok, out, fn, args);
    }

    // Gives a borrowed reference: callers must not drop it, and it lasts as long as the name stays
    // bound. It suits names alone, because a fresh object such as eval("[1]") would be freed
    // before it was returned.
    PyObject* function(const char* name) {
        PyObject* f = eval(name);
        Py_XDECREF(f);  // the namespace keeps it
        return f;
    }

    Ctx ctx{};
    decltype(convert::hooks.makeProxy) savedProxy = nullptr;
};

// Takes a reference of its own and leaves the caller's alone. After pyValue(eval(...)) the one
// that eval gave is therefore still owed, which is why the tests drop it through as<PyObject>()
// straight away.
Value pyValue(PyObject* o) {
    Py_INCREF(o);
    return Value::of(value::TagPy, o);
}

// The value of a container written as "py:<expression>" (kept a Python object), a dict
// display (a native dict of its entries) or any other expression (fromPython); *object is
// the Python object (new reference).
Value containerValue(const char* text, PyObject** object) {
    // rfind with a start of 0 can match at the very beginning and nowhere else, so this is a test
    // for the prefix; text + 3 then skips "py:".
    bool keepPython = std::string(text).rfind("py:", 0) == 0;
    PyObject* o = eval(keepPython ? text + 3 : text);
    *object = o;
    if (keepPython) return pyValue(o);
    if (!PyDict_CheckExact(o)) return fromPython(o);
    value::Dict* d = value::newDict();
    PyObject *key, *item;
    Py_ssize_t at = 0;
    // PyDict_Next lends key and item, so neither is dropped here. It walks in insertion order,
    // which gives the native dict the same order of entries.
    while (PyDict_Next(o, &at, &key, &item)) {
        Value kv = fromPython(key), iv = fromPython(item);
        EXPECT_TRUE(value::dictSet(d, kv, iv));
        // The dict keeps references of its own, so those that came with the two conversions are
        // released on each turn.
        value::decref(kv);
        value::decref(iv);
    }
    return Value::of(value::TagDict, d);
}

// ---- Frames -----------------------------------------------------------------------------------

TEST_F(Helpers, AFrameWithoutSlotsOrParentIsAnEmptyBlock) {
    // A new frame starts with a count of 1, the reference of whoever made it, so the single
    // release at the end frees it. With no parent and no slots there is nothing else to let go.
    auto* f = static_cast<value::Frame*>(wn_frame_new(nullptr, 0));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->h.count, 1u);
    EXPECT_EQ(f->h.kind, value::KindFrame);
    EXPECT_EQ(f->h.flags, 0u);
    EXPECT_EQ(f->parent, nullptr);
    EXPECT_EQ(f->count, 0u);
    wn_frame_release(f);
}

TEST_F(Helpers, FramesOfEverySizeStartUnsetAndReleaseParentAndSetSlotsOnce) {
    for (int64_t n : {1, 4, 29, 30, 100}) {
        auto* parent = static_cast<value::Frame*>(wn_frame_new(nullptr, 1));
        // A child takes a reference on its parent, which raises the parent from 1 to 2. That lets
        // the test release its own parent reference first and still read the parent's count.
        auto* f = static_cast<value::Frame*>(wn_frame_new(parent, n));
        ASSERT_NE(f, nullptr) << n;
        EXPECT_EQ(parent->h.count, 2u) << "the child holds its parent";
        for (int64_t i = 0; i < n; i++) EXPECT_EQ(f->slots()[i].tag, value::TagUnset) << n;
        Value held = native("'held'");
        value::Str* s = held.as<value::Str>();
        // The store into the slot below is a plain copy that counts nothing, so the slot's
        // reference is taken here. The str goes from 1 to 2 and returns to 1 when the frame
        // releases its slots.
        value::incref(held);
        f->slots()[n - 1] = held;
        wn_frame_release(parent);
        EXPECT_EQ(parent->h.count, 1u);
        EXPECT_EQ(s->h.count, 2u);
        // This frees the child and, with the last reference gone, the parent too. Neither may be
        // read afterwards.
        wn_frame_release(f);
        EXPECT_EQ(s->h.count, 1u) << "the set slot released once, unset ones skipped";
        value::decref(held);
    }
}

TEST_F(Helpers, ImmortalFramesAreUntouchedByRelease) {
    auto* f = static_cast<value::Frame*>(wn_frame_new(nullptr, 2));
    value::makeImmortal(&f->h);
    wn_frame_release(f);
    EXPECT_EQ(f->h.count, value::kImmortal);
    // Release ignores an immortal frame, so the count is set back by hand; without this the second
    // release would do nothing and the block would be left over.
    f->h.count = 1;
    wn_frame_release(f);
}

TEST_F(Helpers, FrameOfWalksTheScopeTableToTheTarget) {
    // Scopes 0 <- 1 <- 2 <- 3 (3's parent is 2, ...); 5 has no parent.
    const uint64_t parents[] = {0xFFFFFFFF, 0, 1, 2, 0xFFFFFFFF, 0xFFFFFFFF};
    // Frames are linked as the scopes are, so one step in the table goes with one step to a parent
    // frame. From scope 3 to target 1 the walk reads 3, 2, 1 and ends at f1. Target 7 is not on
    // that path, so the walk runs out at f0.
    auto* f0 = static_cast<value::Frame*>(wn_frame_new(nullptr, 0));
    auto* f1 = static_cast<value::Frame*>(wn_frame_new(f0, 0));
    auto* f2 = static_cast<value::Frame*>(wn_frame_new(f1, 0));
    auto* f3 = static_cast<value::Frame*>(wn_frame_new(f2, 0));
    struct Case {
        value::Frame* from;
        int32_t scope, target;
        value::Frame* expected;
    } cases[] = {
        {f3, 3, 3, f3},  {f3, -1, 0, f3},  // the same scope, or none: the frame itself
        {f3, 3, 2, f2},  {f3, 3, 1, f1},  {f3, 3, 0, f0},
        {f3, 3, 7, f0},                    // the table ends before the target
        {f1, 1, 9, f0},  {f0, 0, 3, f0},   // a frame without a parent stops the walk
    };
    for (const Case& k : cases)
        EXPECT_EQ(wn_frame_of(k.from, k.scope, k.target, const_cast<uint64_t*>(parents)),
                  k.expected)
            << k.scope << " to " << k.target;
    // Each release gives back the test's own reference; the one a child held on its parent goes
    // when the child is freed.
    for (auto* f : {f3, f2, f1, f0}) wn_frame_release(f);
}

TEST_F(Helpers, AnUnsetVariableFailsWithItsNameAndTheFirstFailureWins) {
    Value name = native("'x'");
    // The helper returns false so that compiled code can return its result directly. The second
    // call, for another name and site, also returns false but must leave the recorded message
    // alone.
    EXPECT_FALSE(wn_unset(&ctx, 7, name.as<value::Str>()));
    EXPECT_EQ(message(), "'x' has no value yet");
    EXPECT_EQ(ctx.site, 7);
    EXPECT_FALSE(ctx.kindSet);
    Value other = native("'y'");
    EXPECT_FALSE(wn_unset(&ctx, 8, other.as<value::Str>()));
    EXPECT_EQ(message(), "'x' has no value yet");
    helpers::clearError(&ctx);
    value::decref(name);
    value::decref(other);
}

// ---- Function values ----------------------------------------------------------------------------

TEST_F(Helpers, FunctionValuesHoldTheirFrameAndNameUntilReleased) {
    auto* frame = static_cast<value::Frame*>(wn_frame_new(nullptr, 1));
    Value name = native("'f'");
    // Both kinds of function value copy the context's module number when they are made, which is
    // checked below for each.
    ctx.moduleId = 77;
    Value out{};
    int dummy = 0;
    // The flag word has bits in its low and its high half, so a store that cut it to 16 bits would
    // show. The address of dummy is just stored and compared, and nothing here calls it.
    ASSERT_TRUE(wn_function(&ctx, &dummy, frame, 12, name.as<value::Str>(), 2 | (1 << 16), &out));
    ASSERT_EQ(out.tag, value::TagFunction);
    auto* f = out.as<value::Function>();
    EXPECT_EQ(f->h.flags, 2u | (1u << 16));
    EXPECT_EQ(f->code, &dummy);
    EXPECT_EQ(f->frame, frame);
    EXPECT_EQ(f->index, 12u);
    EXPECT_EQ(f->name, name.as<value::Str>());
    EXPECT_EQ(f->module, 77u);
    EXPECT_EQ(frame->h.count, 2u);
    EXPECT_EQ(countOf(name), 2u);
    Value closure{};
    // The second holder of the frame: its count goes from 1 to 2 with the function, to 3 with the
    // closure, and back to 1 once both are released. 1234 is compared as an address and must not
    // be followed.
    ASSERT_TRUE(wn_closure(&ctx, 3, 1234, frame, &dummy, &closure));
    ASSERT_EQ(closure.tag, value::TagClosure);
    EXPECT_EQ(closure.as<value::Closure>()->descriptor, reinterpret_cast<const void*>(1234));
    EXPECT_EQ(closure.as<value::Closure>()->module, 77u);
    EXPECT_EQ(frame->h.count, 3u);
    value::decref(out);
    value::decref(closure);
    EXPECT_EQ(frame->h.count, 1u);
    EXPECT_EQ(countOf(name), 1u);
    wn_frame_release(frame);
    value::decref(name);
}

TEST_F(Helpers, VarargsAreATupleOfCheckedIntsOrTheSharedEmptyTuple) {
    Value args[] = {Value::pint(1), Value::pint(2), native("'s'")};
    Value out{};
    // Three arguments are given and one is taken by a named parameter, so the tuple gets the other
    // two. The plain int 2 arrives as a checked int, and the str is held by both the array and the
    // tuple, hence its count of 2.
    ASSERT_TRUE(wn_varargs(&ctx, 1, args, 3, 1, &out));
    ASSERT_EQ(out.tag, value::TagTuple);
    auto* t = out.as<value::Tuple>();
    ASSERT_EQ(t->count, 2u);
    EXPECT_EQ(t->items()[0].tag, value::TagInt) << "an extra int is a checked int";
    EXPECT_EQ(t->items()[0].payload, 2u);
    EXPECT_EQ(t->items()[1].tag, value::TagStr);
    EXPECT_EQ(countOf(args[2]), 2u);
    value::decref(out);
    Value empty1{}, empty2{};
    // Made on first need when start-up has not made it, and kept for the process.
    if (!helpers::empty_tuple) start++;
    // Two different ways to have nothing left over, three arguments for three parameters and none
    // for none, have to give the same block. It is immortal, so neither result is released.
    ASSERT_TRUE(wn_varargs(&ctx, 1, args, 3, 3, &empty1));
    ASSERT_TRUE(wn_varargs(&ctx, 1, args, 0, 0, &empty2));
    EXPECT_EQ(empty1.payload, empty2.payload) << "one empty tuple for every call";
    EXPECT_GE(countOf(empty1), value::kImmortal);
    value::decref(args[2]);
}

TEST_F(Helpers, BuryingDropsAValueParksAMarkedFunctionAndIgnoresUnset) {
    wn_bury(&ctx, int64_t(value::TagUnset), 0);
    Value list = native("[1]");
    // The list has two references before the call and one after it, which shows that burying an
    // ordinary value is a plain release.
    value::incref(list);
    wn_bury(&ctx, int64_t(list.tag), int64_t(list.payload));
    EXPECT_EQ(countOf(list), 1u);
    value::decref(list);
    Value name = native("'g'");
    Value f{};
    // FlagBury is what makes wn_bury put the function in the context's list of releases where it
    // would otherwise drop it. Its count stays 1, and the test doesn't release it: ending the
    // context in TearDown does.
    ASSERT_TRUE(wn_function(&ctx, nullptr, nullptr, 1, name.as<value::Str>(), value::FlagBury, &f));
    wn_bury(&ctx, int64_t(f.tag), int64_t(f.payload));
    ASSERT_EQ(ctx.releases.count, 1u) << "kept until the run ends";
    EXPECT_EQ(countOf(f), 1u);
    value::decref(name);
}

TEST_F(Helpers, ModuleObjectsAreLoadedWithANewReference) {
    // Not a builtin: those are immortal from 3.12 and keep their count.
    PyObject* objects[] = {eval("len"), eval("[1]")};
    helpers::ObjectTable table{objects, std::size(objects)};
    // The number given to wn_object is a position in this table, so 1 loads the list. The value
    // gets its own reference, and those from eval are dropped at the end.
    ctx.moduleObjects = &table;
    Py_ssize_t before = Py_REFCNT(objects[1]);
    Value out{};
    wn_object(&ctx, 1, &out);
    EXPECT_EQ(out.tag, value::TagPy);
    EXPECT_EQ(out.as<PyObject>(), objects[1]);
    EXPECT_EQ(Py_REFCNT(objects[1]), before + 1);
    value::decref(out);
    for (PyObject* o : objects) Py_DECREF(o);
}

// ---- Calls --------------------------------------------------------------------------------------

TEST_F(Helpers, PlainCallsOfPythonCalleesGiveTheirResultOrTheirException) {
    // Each function shows something different about the crossing into Python: add returns a number
    // that can be checked, and boom puts its argument into the text, so 'bad 40' proves that the
    // plain int arrived as a Python int.
    run("def add(a, b):\n    return a + b\n"
        "def kind(a):\n    return type(a).__name__\n"
        "def boom(a):\n    raise ValueError('bad ' + str(a))\n");
    Value args[] = {Value::pint(40), Value::pint(2)};
    Value out{};
    Value add = pyValue(function("add"));
    // The helpers take a value as two integers, its tag and its payload, which is why most calls
    // here spell both out.
    ASSERT_TRUE(wn_call_plain(&ctx, 1, int64_t(add.tag), int64_t(add.payload), args, 2, nullptr, &out));
    EXPECT_EQ(out.tag, value::TagPint) << "a plain call keeps plain ints";
    EXPECT_EQ(out.payload, 42u);
    Value boom = pyValue(function("boom"));
    EXPECT_FALSE(wn_call_plain(&ctx, 1, int64_t(boom.tag), int64_t(boom.payload), args, 1, nullptr, &out));
    PyObject* error = failureObject();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(pyRepr(error), "ValueError('bad 40')");
    Py_DECREF(error);
    helpers::clearError(&ctx);
    // A receiver goes first.
    Value receiver = Value::pint(1);
    ASSERT_TRUE(wn_call_plain(&ctx, 1, int64_t(add.tag), int64_t(add.payload), args, 1, &receiver, &out));
    // The call was add(1, 40): the receiver, then the first of args, since the argument count
    // given was 1. Had the receiver been ignored, add would have raised for a missing argument.
    EXPECT_EQ(out.payload, 41u);
    // Something that is not callable raises what a semantic's own Python call of it raises.
    Value notCallable = Value::pint(3);
    EXPECT_FALSE(wn_call_plain(&ctx, 1, int64_t(notCallable.tag), 3, args, 0, nullptr, &out));
    EXPECT_EQ(message(), "'int' object is not callable");
    EXPECT_EQ(errors::Kind(ctx.kind), errors::Kind::TypeError);
    // The flag that makes a call plain has to be gone even after a failed call, or the next
    // ordinary call would inherit it.
    EXPECT_EQ(ctx.plainCall, 0) << "the flag lasts one call";
    helpers::clearError(&ctx);
    value::decref(add);
    value::decref(boom);
}

TEST_F(Helpers, HostCallsTakeCheckedIntsAndNameTheHostInTheirFailure) {
    run("def kind(a):\n    return type(a).__name__\n"
        "def twice(a):\n    return int(a) * 2\n"
        "def boom(a):\n    raise KeyError('k')\n");
    PyObject* objects[] = {function("kind"), function("twice"), function("boom")};
    helpers::ObjectTable table{objects, std::size(objects)};
    // A host call names its function by position in this table: 0 is kind, 1 is twice and 2 is
    // boom.
    ctx.moduleObjects = &table;
    Value args[] = {Value::pint(5)};
    Value out{};
    ASSERT_TRUE(wn_call_site(&ctx, 1, nullptr, 0, args, 1, &out));
    PyObject* kind = convert::toPython(out, &ctx.conversion);
    EXPECT_EQ(pyStr(kind), "int");
    Py_DECREF(kind);
    value::decref(out);
    ASSERT_TRUE(wn_call_site(&ctx, 1, nullptr, 1, args, 1, &out));
    // The same kind of result stays a plain int after wn_call_plain; it is the kind of call that
    // decides, not the number.
    EXPECT_EQ(out.tag, value::TagInt) << "a host's plain int result is a checked int";
    EXPECT_EQ(out.payload, 10u);
    EXPECT_FALSE(wn_call_site(&ctx, 4, nullptr, 2, args, 1, &out));
    // The host's name and the exception's type go in front of str() of the exception. For a
    // KeyError that is the repr of the key, hence the quotes around k.
    EXPECT_EQ(message(), "boom: KeyError: 'k'");
    EXPECT_EQ(ctx.site, 4);
    helpers::clearError(&ctx);
}

TEST_F(Helpers, HostFailuresAreRewordedForTheHostAndLoseTheirKind) {
    PyObject* objects[] = {function("len")};
    helpers::ObjectTable table{objects, std::size(objects)};
    ctx.moduleObjects = &table;
    static constexpr char text[] = "list index out of range";
    // Records a failure as a helper running inside the host function would leave it, for
    // wn_host_failed to reword. Object 0 is len, so its name goes in front, the old kind moves
    // into the text and the kind becomes the general Error.
    helpers::failKind(&ctx, 3, errors::Kind::IndexError, text, sizeof text - 1);
    EXPECT_FALSE(wn_host_failed(&ctx, 3, 0));
    EXPECT_EQ(message(), "len: IndexError: list index out of range");
    EXPECT_EQ(errors::Kind(ctx.kind), errors::Kind::Error);
    helpers::clearError(&ctx);
    // The other way a host call ends badly: a control-flow exception of rt leaves it, for which
    // the message is a fixed text without the host's name.
    EXPECT_FALSE(wn_host_jump(&ctx, 2));
    EXPECT_EQ(message(),
              "rt.Return, rt.Break or rt.Continue raised out of a function called with rt.call");
    helpers::clearError(&ctx);
}

// ---- The tail-call slot --------------------------------------------------------------------------

TEST_F(Helpers, TheTailSlotMovesReferencesAndLeavesCountsAsTheyWere) {
    Value callee = native("'callee'");
    Value args = native("(1, 2)");
    Value receiver = native("[3]");
    helpers::TakenCall taken{};
    // Taking from an empty slot is allowed. The receiver's tag is then TagTail and not TagNone,
    // because None could itself be a receiver and the two must differ.
    wn_tail_take(&ctx, &taken);
    EXPECT_EQ(taken.callee.tag, value::TagNone) << "an empty slot";
    EXPECT_EQ(taken.args.tag, value::TagNone);
    EXPECT_EQ(taken.receiver.tag, value::TagTail);
    // Both rounds follow the same counts for callee and arguments: set raises them from 1 to 2,
    // take and put move them without counting, and clear brings them back to 1. The receiver joins
    // in just the second round, so a receiver left over from one round would show in the other.
    for (bool withReceiver : {false, true}) {
        wn_tail_set(&ctx, int64_t(callee.tag), int64_t(callee.payload), int64_t(args.tag),
                    int64_t(args.payload), withReceiver ? &receiver : nullptr);
        EXPECT_EQ(countOf(callee), 2u);
        EXPECT_EQ(countOf(args), 2u);
        EXPECT_EQ(countOf(receiver), withReceiver ? 2u : 1u);
        wn_tail_take(&ctx, &taken);
        EXPECT_EQ(taken.receiver.tag, withReceiver ? value::TagList : value::TagTail);
        EXPECT_EQ(ctx.tailCallee.tag, value::TagNone) << "the slot is zeroed";
        EXPECT_EQ(countOf(callee), 2u) << "references move with the values";
        // Put returns the taken references to the slot, so taken must not be released as well;
        // clear then drops them once.
        wn_tail_put(&ctx, &taken);
        EXPECT_EQ(ctx.tailHasReceiver, withReceiver ? 1 : 0);
        wn_tail_clear(&ctx);
        EXPECT_EQ(countOf(callee), 1u);
        EXPECT_EQ(countOf(args), 1u);
        EXPECT_EQ(countOf(receiver), 1u);
        EXPECT_EQ(ctx.tailCallee.tag, value::TagNone);
    }
    value::decref(callee);
    value::decref(args);
    value::decref(receiver);
}

TEST_F(Helpers, APendingTailCallIsRunAndItsArgumentsMustBeAListOrTuple) {
    run("def add(a, b):\n    return a + b\n");
    Value add = pyValue(function("add"));
    Value args = native("(40, 2)");
    wn_tail_set(&ctx, int64_t(add.tag), int64_t(add.payload), int64_t(args.tag), int64_t(args.payload), nullptr);
    // TagTail in the result is how a function says that its answer is the call waiting in the
    // slot. Resolving runs that call and replaces the mark with 42.
    Value result{value::TagTail, 0};
    ASSERT_TRUE(wn_tail_resolve(&ctx, 1, &result));
    EXPECT_EQ(result.tag, value::TagInt);
    EXPECT_EQ(result.payload, 42u);
    EXPECT_EQ(countOf(args), 1u) << "the slot's references were released";
    Value notArgs = Value::pint(1);
    wn_tail_set(&ctx, int64_t(add.tag), int64_t(add.payload), int64_t(notArgs.tag), 1, nullptr);
    // The first resolve overwrote the mark, so it is set again for the second call.
    result = Value{value::TagTail, 0};
    EXPECT_FALSE(wn_tail_resolve(&ctx, 1, &result));
    EXPECT_EQ(message(), "rt.tail_call's arguments must be a list or a tuple");
    // The slot is emptied on the failing path as well, so a refused call can't be picked up by a
    // later one.
    EXPECT_EQ(ctx.tailCallee.tag, value::TagNone);
    helpers::clearError(&ctx);
    value::decref(args);
    value::decref(add);
}

// ---- Constructors ------------------------------------------------------------------------------

TEST_F(Helpers, ListsAndTuplesTakeOverTheirValuesAndNarrowTheListSummary) {
    // The summary says what the items have in common. An empty list keeps the whole set of flags
    // because no item has ruled one out yet, [1, 2] keeps the plain-int flag, and a mixture keeps
    // none. Tracking by the collector goes with an empty summary, even for [1, 2.0], whose items
    // are both numbers.
    struct Case {
        const char* values;
        uint32_t summary;
        bool tracked;
    } cases[] = {
        {"[]", value::SummaryAll, false},
        {"[1, 2]", value::SummaryPint, false},
        {"[1.5, 2.0]", value::SummaryFloat, false},
        {"[1, 2.0]", 0, true},
        {"[1, 'a']", 0, true},
    };
    for (const Case& k : cases) {
        PyObject* items = eval(k.values);
        std::vector<Value> values = testing_support::itemsOf(items);
        Py_DECREF(items);
        Value out{};
        // The list takes over the references in values, so they are not released here; freeing the
        // list releases them.
        ASSERT_TRUE(wn_list(&ctx, 1, values.data(), int64_t(values.size()), &out)) << k.values;
        auto* l = out.as<value::List>();
        EXPECT_EQ(l->count, values.size()) << k.values;
        EXPECT_EQ(l->h.flags & value::SummaryAll, k.summary) << k.values;
        EXPECT_EQ(value::linkOf(&l->h)->next != nullptr, k.tracked) << k.values;
        value::decref(out);
    }
    std::vector<Value> values = {native("'a'"), Value::pint(3)};
    Value out{};
    ASSERT_TRUE(wn_tuple(&ctx, 1, values.data(), 2, &out));
    // The same payload means the same block: the str was moved and not copied, and its count stays
    // 1. Releasing the tuple is therefore the last release of the str as well.
    EXPECT_EQ(out.as<value::Tuple>()->items()[0].payload, values[0].payload);
    EXPECT_EQ(countOf(values[0]), 1u) << "the reference moved into the tuple";
    value::decref(out);
}

TEST_F(Helpers, EveryEmptyTupleIsTheSharedOneAndTakesNoBlock) {
    Value first{}, second{}, extra{};
    // Made on first need when start-up has not made it, and kept for the process.
    if (!helpers::empty_tuple) start++;
    // Three ways to the same tuple are compared. This first one makes sure that it exists before
    // the blocks are counted, so that making it can't be mistaken for a block of the calls below.
    ASSERT_TRUE(wn_varargs(&ctx, 1, nullptr, 0, 0, &extra));
    int64_t before = pool::liveBlocks();
    ASSERT_TRUE(wn_tuple(&ctx, 1, nullptr, 0, &first));
    ASSERT_TRUE(wn_tuple(&ctx, 1, nullptr, 0, &second));
    EXPECT_EQ(pool::liveBlocks(), before) << "no block for an empty tuple";
    EXPECT_EQ(first.tag, value::TagTuple);
    EXPECT_EQ(first.payload, second.payload) << "one empty tuple, as () is one object in Python";
    EXPECT_EQ(first.payload, extra.payload) << "the same one the extra arguments get";
    EXPECT_EQ(first.as<value::Tuple>()->count, 0u);
    EXPECT_GE(countOf(first), value::kImmortal);
    EXPECT_EQ(value::linkOf(&first.as<value::Tuple>()->h)->next, nullptr)
        << "shared by every thread: on no thread's collector list";
    // A caller may release the shared tuple like any other result; two releases leave it as it
    // was.
    value::decref(first);
    value::decref(second);
    EXPECT_GE(countOf(first), value::kImmortal) << "never counted, never freed";
}

TEST_F(Helpers, DictsKeepTheFirstKeysPlaceAndRefuseUnhashableKeysLeavingNothing) {
    // 'a' comes twice, so the entries become 'a': 3 and 'b': 2. The later value replaces the
    // earlier one in the first entry, as in a Python dict display.
    Value keys[] = {native("'a'"), native("'b'"), native("'a'")};
    Value values[] = {Value::pint(1), Value::pint(2), Value::pint(3)};
    Value out{};
    ASSERT_TRUE(wn_dict(&ctx, 1, keys, values, 3, &out));
    PyObject* got = convert::toPython(out, &ctx.conversion);
    // No proxy type in this test: a dict shows only through its entries.
    auto* d = out.as<value::Dict>();
    ASSERT_EQ(d->length, 2u);
    EXPECT_EQ(d->entries[0].key.payload, keys[0].payload) << "the first key keeps its place";
    EXPECT_EQ(d->entries[0].value.payload, 3u) << "holding the last value";
    Py_XDECREF(got);
    PyErr_Clear();
    value::decref(out);
    Value bad[] = {native("'a'"), native("[1]")};
    // The payload of 99 is a mark that a write would destroy; many tests below fill the result
    // slot this way to prove that a failure leaves it alone.
    Value kept{value::TagNone, 99};
    int64_t before = pool::liveBlocks();
    // The first key is good and goes in before the list is refused, so the helper has a partly
    // filled dict to clean up.
    EXPECT_FALSE(wn_dict(&ctx, 1, bad, values, 2, &kept));
    EXPECT_EQ(pool::liveBlocks(), before) << "the half-built dict is released";
    EXPECT_EQ(kept.payload, 99u) << "the result slot is untouched";
    PyObject* error = failureObject();
    ASSERT_NE(error, nullptr);
    // Python's wording depends on its minor version: from 14 on the text names the use as a dict
    // key and puts the older text in brackets.
    EXPECT_EQ(pyStr(error), pyhelp::servedMinor() >= 14
                              ? "cannot use 'list' as a dict key (unhashable type: 'list')"
                              : "unhashable type: 'list'");
    Py_DECREF(error);
    helpers::clearError(&ctx);
    // The dict took references of its own, on success and on failure alike, so the keys are still
    // the test's to release.
    for (Value v : keys) value::decref(v);
    for (Value v : bad) value::decref(v);
}

// The native set's elements in its table order, as iteration gives them.
std::vector<Value> tableOrder(Value set) {
    // The values are lent by the set and not counted, so they can be used just while the set
    // lives.
    std::vector<Value> out;
    auto* s = set.as<value::Set>();
    // The table has mask + 1 slots, hence the comparison with <=. Slots that are unset or whose
    // element was deleted hold no element and are passed over.
    for (uint64_t i = 0; i <= s->mask; i++)
        if (s->table[i].key.tag != value::TagUnset && s->table[i].key.tag != value::TagDeleted)
            out.push_back(s->table[i].key);
    return out;
}

TEST_F(Helpers, SetDisplaysIterateAsPythonsAndRefuseUnhashableValuesFirst) {
    // The displays run from empty to nine distinct values with two repeats, which needs a bigger
    // table than a single element does. Strs come out in Python's order just if the native set
    // hashes them as this interpreter does, since their hashes can differ from one process to the
    // next.
    for (const char* display : {"[]", "[1]", "[3, 1, 2]", "['a', 'b', 'c', 'd', 'e', 'f']",
                                "[1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 2]", "[(1, 2), None, 1.5, 'x', 7]"}) {
        PyObject* items = eval(display);
        std::vector<Value> values = testing_support::itemsOf(items);
        PyObject* expected = PySequence_List(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PySet_Type), items));
        for (int32_t rebuild : {0, 1}) {
            Value out{};
            // The same values serve both turns of the loop and are released after it, so the set
            // must take references of its own.
            ASSERT_TRUE(wn_set(&ctx, 1, values.data(), int64_t(values.size()), rebuild, &out));
            std::vector<Value> order = tableOrder(out);
            if (rebuild) {
                // A rebuilt set holds the same elements; only their placement may differ.
                PyObject* got = convert::toPython(out, &ctx.conversion);
                PyObject* same = PySet_New(expected);
                EXPECT_EQ(PyObject_RichCompareBool(got, same, Py_EQ), 1) << display;
                Py_XDECREF(got);
                Py_XDECREF(same);
                value::decref(out);
                continue;
            }
            // The lengths have to agree before the loop below, which reads the expected list at
            // each position of the native order.
            ASSERT_EQ(Py_ssize_t(order.size()), PyList_GET_SIZE(expected)) << display;
            for (size_t i = 0; i < order.size(); i++) {
                PyObject* got = convert::toPython(order[i], &ctx.conversion);
                EXPECT_EQ(PyObject_RichCompareBool(got, PyList_GET_ITEM(expected, Py_ssize_t(i)), Py_EQ), 1)
                    << display << " rebuild " << rebuild << " at " << i << ": " << pyRepr(got)
                    << " against " << pyRepr(expected);
                Py_DECREF(got);
            }
            value::decref(out);
        }
        Py_DECREF(expected);
        Py_DECREF(items);
        for (Value v : values) value::decref(v);
    }
    Value bad[] = {Value::pint(1), native("[1]")};
    Value kept{value::TagNone, 99};
    int64_t before = pool::liveBlocks();
    // The first value could be added; the second is a list. The whole input is hashed first, so
    // the refusal comes before a block is taken.
    EXPECT_FALSE(wn_set(&ctx, 1, bad, 2, 0, &kept));
    EXPECT_EQ(pool::liveBlocks(), before) << "refused before any set is made";
    EXPECT_EQ(kept.payload, 99u);
    EXPECT_EQ(message(), pyhelp::servedMinor() >= 14
                             ? "cannot use 'list' as a set element (unhashable type: 'list')"
                             : "unhashable type: 'list'");
    helpers::clearError(&ctx);
    value::decref(bad[1]);
}

TEST_F(Helpers, SetOfAnIterableIsPythonsSet) {
    run("def gen():\n    yield 3\n    yield 'x'\n    yield 3\n");
    // The cases cover values that are equal across types ([1.0, 1, True] leaves one element), a
    // source that can be read once, elements that can't be hashed, and a number, which is not
    // iterable. The last two go in as native dicts, whose keys become the elements.
    for (const char* iterable : {"'hello wörld'", "(1, 2, 2, 'a')", "[1.0, 1, True]", "gen()",
                                 "range(5)", "[[1]]", "5", "[{}]",
                                 "{'k': 1, 2: 'v'}", "{(1,): 1}"}) {
        PyObject* o = nullptr;
        Value v = containerValue(iterable, &o);
        Value out{};
        bool ok = wn_to_set(&ctx, 1, int64_t(v.tag), int64_t(v.payload), &out);
        // Python's own outcome with a fresh object (a generator runs once).
        PyObject* again = eval(iterable);
        PyObject* args = PyTuple_Pack(1, again);
        expectSame(iterable, ok, out, reinterpret_cast<PyObject*>(&PySet_Type), args);
        Py_DECREF(args);
        Py_DECREF(again);
        Py_DECREF(o);
        value::decref(v);
    }
}

TEST_F(Helpers, AppendAndExtendGrowNativeListsAndCallPythonsMethodsOnOthers) {
    Value list = native("[]");
    Value items[] = {Value::pint(1), Value::pint(2), native("'s'")};
    // The pair 2 and 7 is a tag and its payload: the check below shows that tag 2 is a checked
    // int. Twenty appends make the list grow from empty and fill positions 0 to 19, so the three
    // items that follow end at position 22.
    for (int i = 0; i < 20; i++) ASSERT_TRUE(wn_append(&ctx, 1, int64_t(list.tag), int64_t(list.payload), 2, 7));
    ASSERT_TRUE(wn_extend_items(&ctx, 1, int64_t(list.tag), int64_t(list.payload), items, 3));
    auto* l = list.as<value::List>();
    EXPECT_EQ(l->count, 23u);
    EXPECT_EQ(l->items[19].tag, value::TagInt);
    EXPECT_EQ(l->items[22].payload, items[2].payload);
    // Extending takes a reference per item and leaves the caller's in place, so the str is held
    // twice until the list goes.
    EXPECT_EQ(countOf(items[2]), 2u);
    EXPECT_EQ(l->h.flags & value::SummaryAll, 0u);
    value::decref(list);
    PyObject* pyList = eval("[0]");
    Value py = pyValue(pyList);
    // The same helper on a Python list goes through the object's own append, which changes the
    // list in place; pyList shows the result without being read back from the value.
    ASSERT_TRUE(wn_append(&ctx, 1, int64_t(py.tag), int64_t(py.payload), 18, 5));
    ASSERT_TRUE(wn_extend_items(&ctx, 1, int64_t(py.tag), int64_t(py.payload), items, 3));
    EXPECT_EQ(pyRepr(pyList), "[0, 5, 1, 2, 's']");
    value::decref(py);
    Py_DECREF(pyList);
    Value tuple = pyValue(eval("(1,)"));
    // pyValue added a reference to the one from eval; this drops eval's, and the decref at the end
    // of the test drops the other.
    Py_DECREF(tuple.as<PyObject>());
    EXPECT_FALSE(wn_append(&ctx, 1, int64_t(tuple.tag), int64_t(tuple.payload), 18, 5));
    PyObject* error = failureObject();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(pyStr(error), "'tuple' object has no attribute 'append'");
    Py_DECREF(error);
    helpers::clearError(&ctx);
    value::decref(tuple);
    value::decref(items[2]);
}

TEST_F(Helpers, TypeTestsFollowRecordBasesAndPythonsIsinstance) {
    static value::Text fields[] = {{"a", 1}};
    // Derived names Base as its base while Other stands alone. The test for a class follows that
    // link upwards, so a Derived record is also a Base, and not an Other.
    value::RecordClass base{{"Base", 4}, {"Base", 4}, fields, 1, nullptr, nullptr, 0, 1, 0};
    value::RecordClass derived{{"Derived", 7}, {"Derived", 7}, fields, 1, nullptr, &base, 0, 1, 0};
    value::RecordClass other{{"Other", 5}, {"Other", 5}, fields, 1, nullptr, nullptr, 0, 1, 0};
    Value out{};
    ASSERT_TRUE(wn_record_new(&ctx, 1, &derived, &out));
    EXPECT_EQ(out.as<value::Record>()->fields()[0].tag, value::TagUnset);
    EXPECT_TRUE(wn_is_record(int64_t(out.tag), int64_t(out.payload), &base));
    EXPECT_TRUE(wn_is_record(int64_t(out.tag), int64_t(out.payload), &derived));
    EXPECT_FALSE(wn_is_record(int64_t(out.tag), int64_t(out.payload), &other));
    // A value that is not a record, here the int 5, answers false and must not be followed as an
    // address.
    EXPECT_FALSE(wn_is_record(2, 5, &base));
    value::decref(out);
    Value field = native("'f'");
    // Unlike wn_record_new, which leaves the fields unset, this fills them and takes over the
    // reference in field. Releasing the record releases the str too.
    ASSERT_TRUE(wn_record(&ctx, 1, &other, &field, &out));
    EXPECT_EQ(out.as<value::Record>()->fields()[0].payload, field.payload);
    value::decref(out);
    run("class P:\n    pass\nclass Q(P):\n    pass\n");
    PyObject* objects[] = {eval("P"), eval("int")};
    helpers::ObjectTable table{objects, std::size(objects)};
    ctx.moduleObjects = &table;
    // With a Python class attached, a Python object also counts as this record type when it is an
    // instance of that class, which is how Q(), of a subclass of P, passes.
    other.pyClass = objects[0];
    Value q = pyValue(eval("Q()"));
    Py_DECREF(q.as<PyObject>());
    EXPECT_TRUE(wn_is_record(int64_t(q.tag), int64_t(q.payload), &other));
    // Builtin objects answer by their type alone; a class whose metaclass has an isinstance
    // of its own is still asked.
    run("class Meta(type):\n"
        "    def __instancecheck__(cls, o):\n"
        "        return callable(o)\n"
        "class Callables(metaclass=Meta):\n"
        "    pass\n"
        "def f():\n"
        "    pass\n");
    PyObject* callables = eval("Callables");
    // The same kinds of object are asked about a plain class and about Callables, whose metaclass
    // answers by callable(o). f and len then pass although neither is an instance of Callables,
    // and [1] and Q() fail because they can't be called.
    struct PyCase {
        const char* object;
        PyObject* pyClass;
        bool expected;
    } pyCases[] = {{"f", objects[0], false},   {"len", objects[0], false},
                   {"[1]", objects[0], false}, {"Q().__init__", objects[0], false},
                   {"f", callables, true},     {"len", callables, true},
                   {"[1]", callables, false},  {"Q()", callables, false}};
    for (const PyCase& k : pyCases) {
        SCOPED_TRACE(k.object);
        other.pyClass = k.pyClass;
        PyObject* o = eval(k.object);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(wn_is_record(value::TagPy, int64_t(reinterpret_cast<uintptr_t>(o)), &other),
                  k.expected);
        Py_DECREF(o);
    }
    // Points the class back at P before Callables is dropped, so that no pointer to a released
    // object stays behind.
    other.pyClass = objects[0];
    Py_DECREF(callables);
    struct Case {
        Value v;
        int64_t cls;
        // The second field is a position in the module's objects: 0 is P and 1 is int. True counts
        // as an int because bool is a subclass of int in Python.
        bool expected;
    } cases[] = {{q, 0, true}, {q, 1, false}, {Value::pint(3), 1, true}, {Value::boolean(true), 1, true}};
    for (const Case& k : cases) {
        // The return value says whether the test could be made; the answer itself is the bool in
        // out.
        ASSERT_TRUE(wn_isinstance(&ctx, 1, int64_t(k.v.tag), int64_t(k.v.payload), k.cls, &out));
        EXPECT_EQ(out.tag, value::TagBool);
        EXPECT_EQ(out.payload, k.expected ? 1u : 0u);
    }
    value::decref(q);
    for (PyObject* o : objects) Py_DECREF(o);
}

// ---- Indexing ----------------------------------------------------------------------------------

// x[k] for every container and key of a group, natively, against Python's x[k]. Containers
// written as "py:<expression>" stay Python objects; the others become native values.
struct IndexGroup {
    const char* name;
    std::vector<const char*> containers;
    const char* keys;  // a Python expression giving the list of keys
};

// Keys inside and just outside the short containers, bools, the two ends of the signed 64-bit
// range, and numbers beyond it. The last ones must give Python's error and not wrap round to a
// valid position: 2**64 cut to 64 bits would be 0.
const char kIntegralKeys[] =
    "list(range(-5, 6)) + [True, False, 2**63 - 1, -2**63, 2**64, 2**70, -2**70]";
// 5 starts, 4 stops and 5 steps give 100 slices, among them negative steps, bounds past the end
// and empty results.
const char kSliceKeys[] =
    "[slice(a, b, c) for a in (None, 0, 1, -1, 5) for b in (None, 2, -2, 10)"
    " for c in (None, 1, 2, -1, -3)]";

// The texts mix characters of one to four bytes in UTF-8, so a position in characters is not a
// position in bytes. In the dict groups True and 1.0 have to find the entry stored under 1, while
// [1] and (1, [2]) can't be hashed and fail before a lookup.
const IndexGroup indexGroups[] = {
    {"str", {"'abc'", "''", "'héllo wörld'", "'a€𝄞b'", "'é' * 200 + 'xyz' + '𝄞' * 70"},
     kIntegralKeys},
    {"str slices", {"'abc'", "'héllo'"}, kSliceKeys},
    {"tuple and bytes", {"(10, 'b', 2.5)", "()", "b'ab\\xff'", "b''"}, kIntegralKeys},
    {"tuple and bytes slices", {"(1, 2, 3)", "b'xyz'"}, kSliceKeys},
    {"native list", {"[10, 'b', 2.5]", "[]"}, "list(range(-4, 5)) + [True, False]"},
    {"python list and tuple",
     {"py:[10, 'b', 2**70]", "py:(1, 2)", "py:[]"},
     "list(range(-4, 5)) + [True, 2**70, 1.0, 'a', slice(None, None, -1), slice(1, None, 2)]"},
    {"other keys on str and tuple", {"'abc'", "(1, 2)"}, "[1.0, 'a', None, (1,)]"},
    {"native dict", {"{1: 'one', 'b': 2, (1, 2): 3.5, 2.5: None}", "{}"},
     "[1, True, 1.0, 'b', (1, 2), 2.5, 'missing', 3, [1], (1, [2])]"},
    {"python dict", {"py:{1: 'one', 'b': 2}"}, "[1, True, 'b', 'missing', [1]]"},
    {"not subscriptable", {"5", "None", "1.5"}, "[0, 'a']"},
};

// Runs each group as a test of its own, with a fresh context and its own count of blocks, so a
// leak is pinned to one group.
class Indexing : public Helpers, public ::testing::WithParamInterface<IndexGroup> {};

TEST_P(Indexing, GetItemIsPythons) {
    const IndexGroup& group = GetParam();
    PyObject* get = function("get");
    PyObject* keys = eval(group.keys);
    ASSERT_NE(keys, nullptr);
    for (const char* text : group.containers) {
        PyObject* container = nullptr;
        Value c = containerValue(text, &container);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys); i++) {
            PyObject* key = PyList_GET_ITEM(keys, i);
            Value k = fromPython(key);
            std::string shown = pyRepr(container) + "[" + pyRepr(key) + "]";
            // A fresh mark for each key, so a value left by the previous key can't pass for this
            // one's result.
            Value out{value::TagNone, 99};
            bool ok = wn_getitem(&ctx, 1, int64_t(c.tag), int64_t(c.payload), int64_t(k.tag),
                                 int64_t(k.payload), &out);
            if (!ok) { EXPECT_EQ(out.payload, 99u) << shown << ": a failure leaves out untouched"; }
            PyObject* args = PyTuple_Pack(2, container, key);
            // Python's side is get(container, key) on the original object, so a native copy and
            // its source have to agree on the result or on the exception.
            expectSame(shown, ok, out, get, args);
            Py_DECREF(args);
            value::decref(k);
        }
        value::decref(c);
        Py_DECREF(container);
    }
    Py_DECREF(keys);
}

INSTANTIATE_TEST_SUITE_P(Groups, Indexing, ::testing::ValuesIn(indexGroups),
                         [](const ::testing::TestParamInfo<IndexGroup>& info) {
                             std::string name;
                             // gtest accepts just letters, digits and underscores in these names,
                             // so "str slices" becomes "str_slices". The cast matters because
                             // isalnum is undefined for a negative char.
                             for (const char* p = info.param.name; *p; p++)
                                 name += std::isalnum(uint8_t(*p)) ? *p : '_';
                             return name;
                         });

TEST_F(Helpers, ASecondIndexingOfALongNonAsciiStrReusesItsOffsetIndex) {
    Value s = native("'é' * 300");
    Value out{};
    // In a str of 2-byte characters, character 250 is not at byte 250. Finding it makes the str
    // keep a table of offsets, whose address is read next.
    ASSERT_TRUE(wn_getitem(&ctx, 1, int64_t(s.tag), int64_t(s.payload), 18, 250, &out));
    uint32_t* index = s.as<value::Str>()->index;
    ASSERT_NE(index, nullptr);
    value::decref(out);
    ASSERT_TRUE(wn_getitem(&ctx, 1, int64_t(s.tag), int64_t(s.payload), 18, 130, &out));
    // The same address after a second lookup, at an earlier position, means that the table was
    // used again and not rebuilt.
    EXPECT_EQ(s.as<value::Str>()->index, index);
    EXPECT_EQ(out.as<value::Str>()->text(), "é");
    value::decref(out);
    Value ascii = native("'abc'");
    ASSERT_TRUE(wn_getitem(&ctx, 1, int64_t(ascii.tag), int64_t(ascii.payload), 18, -1, &out));
    EXPECT_GE(countOf(out), value::kImmortal) << "ASCII characters are shared immortal strs";
    value::decref(s);
    value::decref(ascii);
}

TEST_F(Helpers, ListStoresWithKeysThatAreNotPlainIntsArePythonsToJudge) {
    run("class Two:\n    def __index__(self):\n        return 2\n");
    PyObject* put = function("put");
    // A native list and a Python list with equal items take the same stores side by side, so
    // Python's outcome on the second is the rule for the first.
    Value list = native("[1, 2, 3]");
    PyObject* pyList = eval("[1, 2, 3]");
    // Python accepts just one of these keys, the object whose __index__ gives 2. The big numbers
    // don't fit an index, and the slice fails because 0 is not iterable.
    for (const char* key : {"2**70", "-2**64", "0.5", "'a'", "None", "Two()", "slice(0, 1)"}) {
        PyObject* k = eval(key);
        Value kv = fromPython(k);
        bool ok = wn_setitem(&ctx, 1, int64_t(list.tag), int64_t(list.payload), int64_t(kv.tag),
                             int64_t(kv.payload), 18, 0);
        PyObject* zero = PyLong_FromLong(0);
        PyObject* args = PyTuple_Pack(3, pyList, k, zero);
        PyObject* expected = PyObject_Call(put, args, nullptr);
        if (expected) {
            EXPECT_TRUE(ok) << key << ": " << message();
            Py_DECREF(expected);
        } else {
            PyErr_Clear();
            EXPECT_FALSE(ok) << key;
            // This runs put a second time to get the exception, which works because a refused
            // store leaves pyList unchanged.
            if (!ok) expectPythonFailure(std::string("lst[") + key + "] = 0", put, args);
        }
        Py_DECREF(args);
        Py_DECREF(zero);
        Py_DECREF(k);
        value::decref(kv);
        helpers::clearError(&ctx);
    }
    Py_DECREF(pyList);
    value::decref(list);
}

TEST_F(Helpers, ItemAssignmentStoresNativelyAndFailsInPythonsWords) {
    Value list = native("[1, 2, 3]");
    Value text = native("'s'");
    auto* l = list.as<value::List>();
    // A checked int keeps no flag of a plain int: the summary only narrows.
    ASSERT_TRUE(wn_setitem(&ctx, 1, int64_t(list.tag), int64_t(list.payload), 18, -1, 2, 9));
    EXPECT_EQ(l->items[2].tag, value::TagInt);
    EXPECT_EQ(l->h.flags & value::SummaryAll, 0u);
    Value one = native("[1]");
    auto* single = one.as<value::List>();
    // A str goes into a list of one plain int. The list loses its summary and has to join the
    // collector's list at that moment, since it had no need to be there before.
    ASSERT_TRUE(wn_setitem(&ctx, 1, int64_t(one.tag), int64_t(one.payload), 1, 0,
                           int64_t(text.tag), int64_t(text.payload)));
    EXPECT_EQ(single->h.flags & value::SummaryAll, 0u);
    EXPECT_NE(value::linkOf(&single->h)->next, nullptr) << "a list of blocks is tracked";
    // The list holds a plain int again, yet the summary stays empty: getting it back would take a
    // look at the whole list at each store.
    ASSERT_TRUE(wn_setitem(&ctx, 1, int64_t(one.tag), int64_t(one.payload), 1, 0, 18, 4));
    EXPECT_EQ(single->h.flags & value::SummaryAll, 0u) << "no flag comes back";
    // lst[0] = lst[0]: the item's only reference is the list's.
    Value item = native("'only'");
    ASSERT_TRUE(wn_setitem(&ctx, 1, int64_t(one.tag), int64_t(one.payload), 18, 0,
                           int64_t(item.tag), int64_t(item.payload)));
    value::decref(item);
    Value same = single->items[0];
    // The helper has to take its reference to the new item before it releases the old one. Here
    // both are the same str with a single reference, and the other order would free it and then
    // store a dead block.
    ASSERT_TRUE(wn_setitem(&ctx, 1, int64_t(one.tag), int64_t(one.payload), 18, 0,
                           int64_t(same.tag), int64_t(same.payload)));
    EXPECT_EQ(single->items[0].as<value::Str>()->text(), "only");
    // Both ends of the range are tried on a list of 3: 5 is past the end, and -4 becomes -1 after
    // adding the length, still below 0. The other rows are types that have no item assignment.
    struct Case {
        Value container;
        Value key;
        const char* type;
        const char* message;
    } cases[] = {
        {list, Value::pint(5), "IndexError", "list assignment index out of range"},
        {list, Value::pint(-4), "IndexError", "list assignment index out of range"},
        {native("(1, 2)"), Value::pint(0), "TypeError", "'tuple' object does not support item assignment"},
        {text, Value::pint(0), "TypeError", "'str' object does not support item assignment"},
        {Value::pint(3), Value::pint(0), "TypeError", "'int' object does not support item assignment"},
    };
    for (const Case& k : cases) {
        EXPECT_FALSE(wn_setitem(&ctx, 1, int64_t(k.container.tag), int64_t(k.container.payload),
                                int64_t(k.key.tag), int64_t(k.key.payload), 18, 0));
        PyObject* error = failureObject();
        ASSERT_NE(error, nullptr) << k.message;
        EXPECT_STREQ(Py_TYPE(error)->tp_name, k.type);
        EXPECT_EQ(pyStr(error), k.message);
        Py_DECREF(error);
        helpers::clearError(&ctx);
    }
    // The tuple was made inside the table and has no other name; list and text are released at the
    // end.
    value::decref(cases[2].container);
    Value dict = native("1");
    value::Dict* d = value::newDict();
    dict = Value::of(value::TagDict, d);
    Value listKey = native("[1]");
    EXPECT_FALSE(wn_setitem(&ctx, 1, int64_t(dict.tag), int64_t(dict.payload), int64_t(listKey.tag),
                            int64_t(listKey.payload), 18, 0));
    EXPECT_EQ(message(), pyhelp::servedMinor() >= 14
                             ? "cannot use 'list' as a dict key (unhashable type: 'list')"
                             : "unhashable type: 'list'");
    helpers::clearError(&ctx);
    ASSERT_TRUE(wn_setitem(&ctx, 1, int64_t(dict.tag), int64_t(dict.payload), int64_t(text.tag),
                           int64_t(text.payload), 18, 1));
    // Just the second store counts: the refused key before it left no entry behind.
    EXPECT_EQ(d->length, 1u);
    for (Value v : {list, text, one, dict, listKey}) value::decref(v);
}

TEST_F(Helpers, DeletingFromANativeListMovesTheRestDown) {
    Value list = native("['a', 'b', 'c']");
    auto* l = list.as<value::List>();
    // Deletes 'c', since -1 means position 2 of 3; the next call deletes 'a' at the front, so 'b'
    // has to move down to position 0.
    ASSERT_TRUE(wn_delitem(&ctx, 1, int64_t(list.tag), int64_t(list.payload), 18, -1));
    ASSERT_TRUE(wn_delitem(&ctx, 1, int64_t(list.tag), int64_t(list.payload), 1, 0));
    ASSERT_EQ(l->count, 1u);
    EXPECT_EQ(l->items[0].as<value::Str>()->text(), "b");
    PyObject* pyList = eval("[1, 2]");
    Value py = pyValue(pyList);
    EXPECT_FALSE(wn_delitem(&ctx, 1, int64_t(py.tag), int64_t(py.payload), 18, 10));
    PyObject* error = failureObject();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(pyStr(error), "list assignment index out of range");
    Py_DECREF(error);
    helpers::clearError(&ctx);
    // Python's own del, to compare the failures with.
    run("def remove(c, k):\n    del c[k]\n");
    Value s = native("'abc'");
    EXPECT_FALSE(wn_delitem(&ctx, 1, int64_t(s.tag), int64_t(s.payload), 18, 0));
    PyObject* args = Py_BuildValue("(si)", "abc", 0);
    expectPythonFailure("del 'abc'[0]", function("remove"), args);
    Py_DECREF(args);
    // A native dict deletes through Python: here its stand-in's KeyError.
    PyObject* dictObject = nullptr;
    Value dict = containerValue("{1: 2}", &dictObject);
    EXPECT_FALSE(wn_delitem(&ctx, 1, int64_t(dict.tag), int64_t(dict.payload), 18, 5));
    // The O format adds a reference of its own, so dictObject is still dropped separately below.
    args = Py_BuildValue("(Oi)", dictObject, 5);
    expectPythonFailure("del d[5]", function("remove"), args);
    Py_DECREF(args);
    Py_DECREF(dictObject);
    value::decref(dict);
    Py_DECREF(pyList);
    for (Value v : {list, py, s}) value::decref(v);
}

TEST_F(Helpers, ADictDeletesNativelyAndAMissingKeyGetsPythonsKeyError) {
    PyObject* dictObject = nullptr;
    Value dict = containerValue("{'a': 1, 'b': [2], 3: 'c'}", &dictObject);
    auto* d = dict.as<value::Dict>();
    Value key = native("'b'");
    // The native dict loses its entry while the Python dict it was copied from keeps it, so the
    // failed lookup that follows has to be answered from the native one.
    ASSERT_TRUE(wn_delitem(&ctx, 1, int64_t(dict.tag), int64_t(dict.payload), int64_t(key.tag),
                           int64_t(key.payload)));
    EXPECT_EQ(d->length, 2u);
    Value out{};
    EXPECT_FALSE(wn_getitem(&ctx, 1, int64_t(dict.tag), int64_t(dict.payload), int64_t(key.tag),
                            int64_t(key.payload), &out));
    PyObject* error = failureObject();
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(Py_TYPE(error)->tp_name, "KeyError");
    // str() of a KeyError is the repr of its key, hence the inner quotes.
    EXPECT_EQ(pyStr(error), "'b'");
    Py_DECREF(error);
    helpers::clearError(&ctx);
    Py_DECREF(dictObject);
    value::decref(key);
    value::decref(dict);
}

TEST_F(Helpers, SharedContainersRefuseEveryChange) {
    Value list = native("[1, 2]");
    value::Dict* d = value::newDict();
    Value dict = Value::of(value::TagDict, d);
    // An immortal count is what marks a container as shared between threads, and the changing
    // helpers look at it before they touch the contents.
    value::makeImmortal(list.as<value::Obj>());
    value::makeImmortal(&d->h);
    Value item = Value::pint(9);
    // The six calls run while this array is filled, in the order written. No failure is cleared in
    // between, so the message left at the end is the first one, about the list.
    struct Case {
        const char* what;
        bool ok;
    } cases[] = {
        {"lst[0] = 9", wn_setitem(&ctx, 1, int64_t(list.tag), int64_t(list.payload), 18, 0, 18, 9)},
        {"del lst[0]", wn_delitem(&ctx, 1, int64_t(list.tag), int64_t(list.payload), 18, 0)},
        {"lst.append(9)", wn_append(&ctx, 1, int64_t(list.tag), int64_t(list.payload), 18, 9)},
        {"lst.extend([9])", wn_extend_items(&ctx, 1, int64_t(list.tag), int64_t(list.payload), &item, 1)},
        {"d[0] = 9", wn_setitem(&ctx, 1, int64_t(dict.tag), int64_t(dict.payload), 18, 0, 18, 9)},
        {"del d[0]", wn_delitem(&ctx, 1, int64_t(dict.tag), int64_t(dict.payload), 18, 0)},
    };
    // Each case was recorded in turn; the first failure stands, and the later calls failed too.
    for (const Case& k : cases) EXPECT_FALSE(k.ok) << k.what;
    EXPECT_EQ(message(), value::readOnlyText(value::TagList));
    EXPECT_EQ(errors::Kind(ctx.kind), errors::Kind::TypeError);
    helpers::clearError(&ctx);
    // Repeated with a clean context, because the list's message hid the dict's the first time.
    EXPECT_FALSE(wn_delitem(&ctx, 1, int64_t(dict.tag), int64_t(dict.payload), 18, 0));
    EXPECT_EQ(message(), value::readOnlyText(value::TagDict));
    helpers::clearError(&ctx);
    EXPECT_EQ(list.as<value::List>()->count, 2u) << "nothing changed";
    EXPECT_EQ(list.as<value::List>()->items[0].payload, 1u);
    EXPECT_EQ(d->length, 0u);
    // Release does nothing to an immortal block, so the counts are put back to 1 by hand for the
    // two releases below to free them.
    list.as<value::Obj>()->count = 1;
    d->h.count = 1;
    value::decref(list);
    value::decref(dict);
}

TEST_F(Helpers, IndexingThroughPythonIsCountedWhenTheRunReports) {
    bridge::Tally tally{};
    helpers::RunRecord run{};
    run.tally = &tally;
    // The tally is attached to the run that the context points at, and report asks for counting.
    // Both are locals of this test.
    run.report = 1;
    ctx.run = &run;
    Value s = native("'abc'");
    Value slice = pyValue(eval("slice(1, None)"));
    Py_DECREF(slice.as<PyObject>());
    Value out{};
    // Two slices go through Python and add to one entry; the lookup by position after the loop is
    // native and adds none. So the entry's count is 2 and the tally uses one entry.
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(wn_getitem(&ctx, 1, int64_t(s.tag), int64_t(s.payload), int64_t(slice.tag),
                               int64_t(slice.payload), &out));
        value::decref(out);
    }
    ASSERT_TRUE(wn_getitem(&ctx, 1, int64_t(s.tag), int64_t(s.payload), 18, 0, &out));
    value::decref(out);
    static constexpr char text[] = "getitem str[slice]";
    EXPECT_EQ(bridge::tallyCount(&tally, text, sizeof text - 1), 2u) << "native indexing counts nothing";
    EXPECT_EQ(tally.used, 1u);
    bridge::freeTally(&tally);
    // The run is a local, so the context must let go of it before TearDown ends the context.
    ctx.run = nullptr;
    value::decref(s);
    value::decref(slice);
}

// ---- Iteration, unpacking and dict views ---------------------------------------------------------

// What a loop reads from the walked value wn_iter_items gave, one wn_iter_next a turn: true
// with a new list of the items in *out, or false at the first failed turn.
bool loopItems(Ctx* ctx, Value walked, Value* out,
               helpers::LoopView view = helpers::LoopView::keys) {
    // Plays the part of compiled loop code: one call of wn_iter_next for each turn, with the
    // loop's own state kept between the calls.
    value::List* l = value::newList(0);
    Value list = Value::of(value::TagList, l);
    // The state starts at the beginning with its size marked as unread, so the first turn can note
    // the size that later turns are checked against. It belongs to one loop and must not be reused
    // for another.
    helpers::LoopState at{0, helpers::kSizeUnread, 0, int64_t(view)};
    for (;;) {
        Value item{value::TagNone, 99};
        auto step = helpers::IterStep(
            wn_iter_next(ctx, 1, int64_t(walked.tag), int64_t(walked.payload), &at, &item));
        if (step == helpers::IterStep::done) break;
        if (step == helpers::IterStep::failed) {
            EXPECT_EQ(item.payload, 99u) << "a failed turn leaves the slot as it was";
            // Items gathered before the failure go with the list, so a failing loop leaves no
            // blocks behind.
            value::decref(list);
            return false;
        }
        // The item's reference passes to the list, which is why it isn't released here.
        EXPECT_TRUE(value::listAppend(l, item));
    }
    *out = list;
    return true;
}

TEST_F(Helpers, ALoopOverADictViewGivesKeysValuesOrPairsInEntryOrder) {
    struct Case {
        helpers::LoopView view;
        const char* python;
    } cases[] = {
        {helpers::LoopView::keys, "lambda d: list(d.keys())"},
        {helpers::LoopView::values, "lambda d: list(d.values())"},
        {helpers::LoopView::items, "lambda d: list(d.items())"},
    };
    // The keys are not in sorted order and the values include a tuple, so a view that sorted, or
    // that lost a reference to a value, would show.
    const char* text = "{3: 'a', 1: (2,), 'k': None}";
    for (const Case& k : cases) {
        PyObject* o = nullptr;
        Value d = containerValue(text, &o);
        ASSERT_EQ(d.tag, value::TagDict);
        Value out{value::TagNone, 99};
        bool ok = loopItems(&ctx, d, &out, k.view);
        PyObject* fn = eval(k.python);
        PyObject* args = PyTuple_Pack(1, o);
        expectSame(k.python, ok, out, fn, args);
        Py_DECREF(args);
        Py_DECREF(fn);
        Py_DECREF(o);
        value::decref(d);
    }
}

TEST_F(Helpers, IterationGivesTuplesAndListsThemselvesAndEveryOtherIterablesItems) {
    for (const char* text : {"(1, 'a')", "[1, 'a']"}) {
        Value v = native(text);
        Value out{};
        ASSERT_TRUE(wn_iter_items(&ctx, 1, int64_t(v.tag), int64_t(v.payload), &out));
        // The same payload with a count of 2 means that the loop gets the sequence itself under a
        // new reference, which it has to release when it ends.
        EXPECT_EQ(out.payload, v.payload) << text << " is not copied";
        EXPECT_EQ(countOf(v), 2u);
        value::decref(out);
        value::decref(v);
    }
    PyObject* listType = reinterpret_cast<PyObject*>(&PyList_Type);
    // The runtime's own dicts and sets are walked themselves and a str as a list of its
    // characters; anything else is a Python iterator, which the loop reads one item a turn.
    struct Case {
        const char* text;
        uint64_t walkedTag;
    } cases[] = {
        {"'hé𝄞'", value::TagList},      {"{3: 1, 1: 2}", value::TagDict},
        {"{1, 2, 'x'}", value::TagSet}, {"b'ab'", value::TagPy},
        {"range(3)", value::TagPy},     {"py:{'k': 1, 'j': 2}", value::TagPy},
        {"py:[4, 'q']", value::TagPy},  {"map(int, ['1', 'x'])", value::TagPy},
        {"5", value::TagNone},          {"None", value::TagNone},
    };
    for (const Case& k : cases) {
        PyObject* o = nullptr;
        Value v = containerValue(k.text, &o);
        // The value made so far for a set is replaced by a native set built with wn_set, because
        // the case is about walking the runtime's own sets.
        if (PyAnySet_Check(o)) {
            value::decref(v);
            std::vector<Value> values = testing_support::itemsOf(o);
            ASSERT_TRUE(wn_set(&ctx, 1, values.data(), int64_t(values.size()), 0, &v));
            for (Value e : values) value::decref(e);
        }
        Value walked{value::TagNone, 99};
        bool ok = wn_iter_items(&ctx, 1, int64_t(v.tag), int64_t(v.payload), &walked);
        Value out{value::TagNone, 99};
        if (ok) {
            EXPECT_EQ(walked.tag, k.walkedTag) << k.text;
            // Starting a walk and finishing it are separate successes: map(int, ['1', 'x']) starts
            // well and fails on its second turn. Then ok turns false, and the exception is
            // compared with the one from list().
            ok = loopItems(&ctx, walked, &out);
            value::decref(walked);
        } else {
            // Just the cases marked TagNone, the number and None, may fail this early, before
            // there is anything to walk.
            EXPECT_EQ(k.walkedTag, value::TagNone) << k.text << ": " << message();
            EXPECT_EQ(walked.payload, 99u) << k.text;
        }
        // A fresh object for Python: the map above is spent.
        PyObject* fresh = eval(std::string(k.text).rfind("py:", 0) == 0 ? k.text + 3 : k.text);
        PyObject* args = PyTuple_Pack(1, fresh);
        expectSame(k.text, ok, out, listType, args);
        Py_DECREF(args);
        Py_DECREF(fresh);
        Py_DECREF(o);
        value::decref(v);
    }
    Value t = native("(7, 'x')");
    Value item{};
    // Both list helpers are used on a tuple here, and the item comes with a reference of its own,
    // hence the count of 2.
    wn_list_at(int64_t(t.tag), int64_t(t.payload), 1, &item);
    EXPECT_EQ(countOf(item), 2u);
    EXPECT_EQ(wn_list_len(int64_t(t.tag), int64_t(t.payload)), 2);
    value::decref(item);
    value::decref(t);
}

TEST_F(Helpers, APythonIteratorIsReadOnlyAsFarAsTheLoopGoes) {
    PyObject* it = eval("iter([1, 2, 3])");
    Value v = pyValue(it);
    Value walked{};
    ASSERT_TRUE(wn_iter_items(&ctx, 1, int64_t(v.tag), int64_t(v.payload), &walked));
    EXPECT_EQ(walked.as<PyObject>(), it) << "an iterator is its own iterator";
    Value item{};
    helpers::LoopState at{0, helpers::kSizeUnread, 0, int64_t(helpers::LoopView::keys)};
    // One turn takes one item. If the helper read ahead, the PyIter_Next below would give 3 and
    // not 2.
    ASSERT_EQ(wn_iter_next(&ctx, 1, int64_t(walked.tag), int64_t(walked.payload), &at, &item),
              int32_t(helpers::IterStep::item));
    EXPECT_TRUE(item.tag == value::TagInt || item.tag == value::TagPint) << item.tag;
    EXPECT_EQ(item.payload, 1u);
    PyObject* next = PyIter_Next(it);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(PyLong_AsLong(next), 2) << "the rest is left to whoever holds the iterator";
    Py_DECREF(next);
    value::decref(walked);
    value::decref(v);
    Py_DECREF(it);
}

TEST_F(Helpers, ALoopOverAValueNoSequenceOrIteratorFailsAsAWunaBug) {
    Value item{value::TagNone, 99};
    helpers::LoopState at{0, helpers::kSizeUnread, 0, int64_t(helpers::LoopView::keys)};
    // wn_iter_items doesn't give a number to walk, so this state means broken compiled code. It
    // has to end in a recorded failure and leave the item slot alone.
    EXPECT_EQ(wn_iter_next(&ctx, 1, int64_t(value::TagInt), 5, &at, &item),
              int32_t(helpers::IterStep::failed));
    EXPECT_EQ(item.payload, 99u);
    EXPECT_NE(message().find("(a wuna bug)"), std::string::npos) << message();
    helpers::clearError(&ctx);
}

// A dict or set a loop body changes fails the loop's next turn, in Python's words: its size
// against the size the loop began with, and for a dict also more entries than it began with.
TEST_F(Helpers, ADictOrSetChangedByTheBodyFailsTheNextTurn) {
    // The swap is the hard case: the size is the same before and after, so comparing sizes can't
    // catch it and the number of entries read has to.
    enum class Change { none, add, remove, swap };
    struct Case {
        const char* shown;
        bool set;
        Change change;
        const char* error;
    } cases[] = {
        {"dict unchanged", false, Change::none, nullptr},
        {"dict grown", false, Change::add, "dictionary changed size during iteration"},
        {"dict shrunk", false, Change::remove, "dictionary changed size during iteration"},
        {"dict keys swapped", false, Change::swap, "dictionary keys changed during iteration"},
        {"set unchanged", true, Change::none, nullptr},
        {"set grown", true, Change::add, "Set changed size during iteration"},
    };
    // Ints hold no block, so they can be put into several containers below without counting.
    const Value one = Value::integer(1), two = Value::integer(2), three = Value::integer(3);
    for (const Case& k : cases) {
        Value v{};
        if (k.set) {
            Value items[2] = {one, two};
            ASSERT_TRUE(wn_set(&ctx, 1, items, 2, 0, &v));
        } else {
            v = Value::of(value::TagDict, value::newDict());
            ASSERT_TRUE(value::dictSet(v.as<value::Dict>(), one, one));
            ASSERT_TRUE(value::dictSet(v.as<value::Dict>(), two, two));
        }
        Value walked{};
        ASSERT_TRUE(wn_iter_items(&ctx, 1, int64_t(v.tag), int64_t(v.payload), &walked));
        EXPECT_EQ(walked.payload, v.payload) << k.shown << ": walked where it is";
        helpers::LoopState at{0, helpers::kSizeUnread, 0, int64_t(helpers::LoopView::keys)};
        Value first{};
        // One turn is taken before the change, so the loop has already noted a size of 2.
        ASSERT_EQ(wn_iter_next(&ctx, 1, int64_t(walked.tag), int64_t(walked.payload), &at, &first),
                  int32_t(helpers::IterStep::item));
        if (k.set && k.change == Change::add) {
            ASSERT_TRUE(set::addHashed(v.as<value::Set>(), three, set::elementHash(three)));
        } else if (!k.set && k.change != Change::none) {
            auto* d = v.as<value::Dict>();
            // Each line does its work only for the changes that need it and is otherwise true at
            // once through the short circuit. A swap deletes 1, adds 3, adds 4 and deletes 3,
            // which leaves 2 and 4: again two entries, at later places than the loop began with.
            bool removed = k.change == Change::add || value::dictDelete(d, one);
            bool added = k.change == Change::remove || value::dictSet(d, three, three);
            bool swapped = k.change != Change::swap || (value::dictSet(d, Value::integer(4), one) &&
                                                        value::dictDelete(d, three));
            ASSERT_TRUE(removed && added && swapped) << k.shown;
        }
        // Python's turns: the second item or the failure, then the end.
        Value second{value::TagNone, 99};
        int32_t step =
            wn_iter_next(&ctx, 1, int64_t(walked.tag), int64_t(walked.payload), &at, &second);
        if (!k.error) {
            EXPECT_EQ(step, int32_t(helpers::IterStep::item)) << k.shown;
            Value end{value::TagNone, 99};
            EXPECT_EQ(
                wn_iter_next(&ctx, 1, int64_t(walked.tag), int64_t(walked.payload), &at, &end),
                int32_t(helpers::IterStep::done))
                << k.shown;
            value::decref(second);
        } else if (k.change == Change::swap) {
            // Two entries began it: the one left and the one put in read, the third is one
            // more than it began with.
            EXPECT_EQ(step, int32_t(helpers::IterStep::item)) << k.shown << ": " << message();
            value::decref(second);
            Value third{value::TagNone, 99};
            EXPECT_EQ(
                wn_iter_next(&ctx, 1, int64_t(walked.tag), int64_t(walked.payload), &at, &third),
                int32_t(helpers::IterStep::failed))
                << k.shown;
        } else {
            EXPECT_EQ(step, int32_t(helpers::IterStep::failed)) << k.shown;
            // A failed turn wrote nothing into the item slot.
            EXPECT_EQ(second.payload, 99u) << k.shown;
        }
        if (k.error) {
            // The run's message names the kind as Python's uncaught exception does; a handler
            // sees the text alone.
            EXPECT_EQ(message(), "RuntimeError: " + std::string(k.error)) << k.shown;
            EXPECT_EQ(ctx.kind, uint8_t(errors::Kind::RuntimeError)) << k.shown;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(ctx.kindMessage.data),
                                  ctx.kindMessage.length),
                      k.error)
                << k.shown;
            // Cleared before the next case, since the first failure would otherwise stay and be
            // compared again.
            helpers::clearError(&ctx);
        }
        value::decref(first);
        value::decref(walked);
        value::decref(v);
    }
}

TEST_F(Helpers, UnpackingCountsAreCheckedInPythonsWords) {
    PyObject* unpackInto = function("unpack_into");
    // For each source there are counts that fit, are too small or are too large, and 0 targets,
    // which still asks that the source is iterable and empty.
    struct Case {
        const char* value;
        int64_t targets;
    } cases[] = {
        {"[1, 2]", 2}, {"(1,)", 2}, {"(1, 2, 3)", 2}, {"[]", 0}, {"[1]", 0}, {"()", 3},
        {"'xy'", 2}, {"'xyz'", 2}, {"'x'", 2}, {"''", 0}, {"'ab'", 0}, {"5", 2}, {"5", 0},
        {"py:[1, 'b']", 2}, {"range(3)", 3}, {"py:{1: 2}", 1}, {"(x for x in 'ab')", 2},
    };
    for (const Case& k : cases) {
        bool keepPython = std::string(k.value).rfind("py:", 0) == 0;
        PyObject* o = eval(keepPython ? k.value + 3 : k.value);
        Value v = keepPython ? pyValue(o) : fromPython(o);
        // One slot more than there are targets, so a write past the last target destroys the mark
        // that is checked at the end of the turn.
        std::vector<Value> out(size_t(k.targets) + 1, Value{value::TagNone, 99});
        bool ok = wn_unpack(&ctx, 1, int64_t(v.tag), int64_t(v.payload), k.targets, out.data());
        std::string shown = std::string(k.value) + " into " + std::to_string(k.targets);
        PyObject* n = PyLong_FromLongLong(k.targets);
        PyObject* fresh = eval(keepPython ? k.value + 3 : k.value);
        PyObject* args = PyTuple_Pack(2, fresh, n);
        PyObject* expected = PyObject_Call(unpackInto, args, nullptr);
        if (expected) {
            EXPECT_TRUE(ok) << shown << ": " << message();
            Py_DECREF(expected);
            // A third evaluation of the text: unpack_into may have used up the object in args, as
            // it does with the generator.
            PyObject* again = eval(keepPython ? k.value + 3 : k.value);
            PyObject* items = PySequence_Tuple(again);
            Py_DECREF(again);
            PyErr_Clear();
            // The slots hold results just when the helper succeeded, so ok is part of the
            // condition; a wrong failure was already reported above.
            for (int64_t i = 0; ok && items && i < k.targets; i++) {
                PyObject* got = convert::toPython(out[size_t(i)], &ctx.conversion);
                EXPECT_EQ(PyObject_RichCompareBool(got, PyTuple_GET_ITEM(items, i), Py_EQ), 1) << shown;
                Py_DECREF(got);
            }
            Py_XDECREF(items);
            for (int64_t i = 0; ok && i < k.targets; i++) value::decref(out[size_t(i)]);
        } else {
            PyErr_Clear();
            EXPECT_FALSE(ok) << shown;
            for (const Value& left : out) EXPECT_EQ(left.payload, 99u) << shown << ": out untouched";
            // This calls unpack_into again with the same arguments, so a row that is meant to fail
            // must not use a source that can be read once, such as a generator.
            if (!ok) expectPythonFailure(shown, unpackInto, args);
        }
        if (ok) { EXPECT_EQ(out[size_t(k.targets)].payload, 99u) << shown; }
        helpers::clearError(&ctx);
        Py_DECREF(args);
        Py_DECREF(fresh);
        Py_DECREF(n);
        Py_DECREF(o);
        value::decref(v);
    }
}

TEST_F(Helpers, DictViewsListTheLiveEntriesInOrder) {
    Value keys[] = {Value::pint(3), Value::pint(1), Value::pint(2)};
    Value values[] = {native("'c'"), native("'a'"), native("'b'")};
    Value dict{};
    ASSERT_TRUE(wn_dict(&ctx, 1, keys, values, 3, &dict));
    // The middle entry removed as a deletion leaves it.
    auto* d = dict.as<value::Dict>();
    // Deletes by hand: the value is released, the key's tag becomes TagDeleted and the length
    // drops to 2, while the entry keeps its place in the array. The key was an int and needs no
    // release. A view has to skip such an entry and not trust the length as an end.
    value::decref(d->entries[1].value);
    d->entries[1].key.tag = value::TagDeleted;
    d->length--;
    // Listed by view number: 0 gives pairs, 1 keys and 2 values. The order is that of the entries
    // that remain, 3 and then 2.
    const char* expected[] = {"[(3, 'c'), (2, 'b')]", "[3, 2]", "['c', 'b']"};
    for (int32_t view : {0, 1, 2}) {
        Value out{};
        ASSERT_TRUE(wn_dict_view(&ctx, 1, view, int64_t(dict.tag), int64_t(dict.payload), &out));
        auto* l = out.as<value::List>();
        std::string shown = "[";
        for (uint64_t i = 0; i < l->count; i++) {
            PyObject* item = convert::toPython(l->items[i], &ctx.conversion);
            shown += (i ? ", " : "") + pyRepr(item);
            Py_DECREF(item);
        }
        EXPECT_EQ(shown + "]", expected[view]);
        // A list of ints can't be part of a cycle, so the keys stay off the collector's list and
        // keep the plain-int summary.
        EXPECT_EQ(value::linkOf(&l->h)->next != nullptr, view != 1)
            << "pairs and strs are tracked, ints not";
        if (view == 1) { EXPECT_EQ(l->h.flags & value::SummaryAll, value::SummaryPint); }
        value::decref(out);
    }
    value::Dict* empty = value::newDict();
    Value out{};
    // An empty dict has to give an empty list and not a failure.
    ASSERT_TRUE(wn_dict_view(&ctx, 1, 1, int64_t(value::TagDict), int64_t(uintptr_t(empty)), &out));
    EXPECT_EQ(out.as<value::List>()->count, 0u);
    value::decref(out);
    value::decref(value::TagDict, uint64_t(uintptr_t(empty)));
    PyObject* pyDict = eval("{'k': 1, 'j': [2]}");
    Value py = pyValue(pyDict);
    // A Python dict gives a native list as well, here of its two values.
    ASSERT_TRUE(wn_dict_view(&ctx, 1, 2, int64_t(py.tag), int64_t(py.payload), &out));
    PyObject* got = convert::toPython(out, &ctx.conversion);
    PyErr_Clear();
    EXPECT_EQ(out.tag, value::TagList);
    EXPECT_EQ(out.as<value::List>()->count, 2u);
    Py_XDECREF(got);
    value::decref(out);
    Value five = Value::pint(5);
    // A number has no views; the error is the one Python gives for calling .items() on it, which
    // goes with view 0.
    EXPECT_FALSE(wn_dict_view(&ctx, 1, 0, int64_t(five.tag), 5, &out));
    PyObject* error = failureObject();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(pyStr(error), "'int' object has no attribute 'items'");
    Py_DECREF(error);
    helpers::clearError(&ctx);
    Py_DECREF(pyDict);
    value::decref(py);
    value::decref(dict);
    for (Value v : values) value::decref(v);
}

}  // namespace

}  // namespace wuna
