// Semantics run as Python from native code (values, jumps, exceptions and their texts, a kept
// rt found dead), nodes run through thunks per scope, calls of program functions, functions
// a semantic made and Python callables with their failures, the call stack at its capacity
// and at the native stack floor, tail calls, and the crossings tally of each run on its own.
// Every test leaves the thread's live block count where it found it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "tests/native/python_test_support.h"
#include "wuna/runtime/convert.h"
#include "wuna/runtime/gil.h"
#include "wuna/runtime/helpers/calls.h"
#include "wuna/runtime/helpers/ctx.h"
#include "wuna/runtime/helpers/pyfunc.h"
#include "wuna/runtime/helpers/run.h"
#include "wuna/runtime/helpers/table.h"
#include "wuna/runtime/helpers/tally.h"
#include "wuna/runtime/hostapi.h"
#include "wuna/runtime/pool.h"
#include "wuna/runtime/value.h"

namespace wuna {

namespace {

using bridge::RunStatus;
using helpers::Ctx;
using value::Value;

// One Python namespace serves the whole suite. The exception classes at its top become the host
// API's jump and overflow classes in SetUp. The functions below them are run as node semantics or
// called as host functions, so the failure texts the tests expect follow from these bodies, such
// as KeyError(3) printing as 3.
constexpr char kScript[] = R"(
class Return(Exception): pass
class Break(Exception): pass
class Continue(Exception): pass
class TailCall(Exception): pass
class IntegerOverflow(ArithmeticError): pass
kept = []
def give5(node, rt): return 5
def give_big(node, rt): return 2**70
def give_true(node, rt): return True
def ret7(node, rt): raise Return(7)
def ret_big(node, rt): raise Return(2**70)
def ret_none(node, rt): raise Return()
def ret_true(node, rt): raise Return(True)
def brk(node, rt): raise Break()
def cont(node, rt): raise Continue()
def bad(node, rt): raise ValueError("bad value")
def key(node, rt): return {}[node]
def keep(node, rt):
    kept.append(rt)
    return node
def add(a, b): return a + b
def refused(a): return a + 1
def fails(x): raise KeyError(x)
class Nameless:
    def __call__(self, x): raise ValueError("no")
nameless = Nameless()
def kinds(*args): return ",".join(type(a).__name__ for a in args)
)";

// Node semantics of the tests: (node, exec) -> the script's function of that name.
struct SemanticRow {
    uint32_t node;
    // Part of the key along with the node, so one node may have a different function, or none at
    // all, for each of the two ways of running it.
    bool exec;
    const char* name;
};
// Nodes 1 and 3 have a row for both values of exec. Nodes 7 and 8 have only an exec row, the
// others only an eval row. A pair without a row, such as node 20, makes semanticOf answer null,
// which the tests use to reach the no-semantics failure and the thunk path.
constexpr SemanticRow kSemantics[] = {
    {1, false, "give5"},    {2, false, "give_big"}, {3, false, "ret7"},  {4, false, "ret_big"},
    {5, false, "ret_none"}, {6, false, "ret_true"}, {7, true, "brk"},    {8, true, "cont"},
    {9, false, "bad"},      {10, false, "key"},     {11, false, "keep"}, {12, false, "give_true"},
    {1, true, "give5"},     {3, true, "ret7"},
};
// The node count given to the run record. It must stay above the highest node index a test runs,
// which is 21.
constexpr uint32_t kNodes = 32;

// Filled by the first SetUp and then kept for the life of the process. Class and function pointers
// taken from this dict are borrowed, so they stay valid because the dict holds them. What a test
// changes inside it, such as the kept list, is seen by later tests.
PyObject* globalsOf = nullptr;

// Searches the table in order and gives a borrowed reference, as PyDict_GetItemString does.
// Callers must not release it.
PyObject* semanticOf(void*, uint32_t node, bool exec) {
    for (const SemanticRow& row : kSemantics)
        if (row.node == node && row.exec == exec) return PyDict_GetItemString(globalsOf, row.name);
    return nullptr;
}

// Stands for a node by its plain index, as a new reference. This is why the script's key function
// fails with "key not found: 10" when it runs for node 10.
PyObject* nodeObject(void*, int64_t index) { return PyLong_FromLongLong(index); }

// Holds one complete run: context, run record, module tables and tally, wired together by reset.
// SetUp notes the live block count and TearDown compares it after releasing everything, so a test
// that forgets a count fails even when its own checks pass.
class Bridge : public ::testing::Test {
public:
    // Takes over one count of the value and gives it back in TearDown. The value is returned
    // unchanged, so a test can create and use it in one expression. A value handed over here must
    // not be released by the test as well.
    Value keepValue(Value v) {
        held.push_back(v);
        return v;
    }

protected:
    void SetUp() override {
        testing_support::needPython();
        gil::ensure(gil::current());
        // Saved before the fields below are overwritten. TearDown puts this copy back, so the
        // script's classes don't stay installed after the test.
        saved = runtime::hostApi;
        if (!globalsOf) globalsOf = testing_support::runHelpers(kScript);
        ASSERT_NE(globalsOf, nullptr);
        {
            // A function-local static, so the type is built from its spec once per process and all
            // tests share the same type object.
            static PyTypeObject* rtType =
                reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&bridge::compiledRuntimeSpec));
            runtime::hostApi.compiledRuntimeType = rtType;
            runtime::hostApi.returnClass = PyDict_GetItemString(globalsOf, "Return");
            runtime::hostApi.breakClass = PyDict_GetItemString(globalsOf, "Break");
            runtime::hostApi.continueClass = PyDict_GetItemString(globalsOf, "Continue");
            runtime::hostApi.tailCallClass = PyDict_GetItemString(globalsOf, "TailCall");
            runtime::hostApi.integerOverflow = PyDict_GetItemString(globalsOf, "IntegerOverflow");
        }
        // The baseline is read after the script and the type exist, so blocks that last for the
        // whole process don't count as a leak of the first test.
        start = pool::liveBlocks();
        reset(ctx, run, tables, tally);
    }
    // Brings a context, run record, tables and tally into a fresh state and points them at one
    // another. Only addresses are stored, so the four must live equally long. The crossings test
    // calls it a second time to get an independent run beside the fixture's own.
    void reset(Ctx& c, helpers::RunRecord& r, bridge::ModuleTables& t, bridge::Tally& y) {
        c = Ctx{};
        // The default conversion is copied, so setting the node hook on the next line changes this
        // context and not the shared default.
        c.conversion = *convert::defaultContext();
        c.conversion.node = nodeObject;
        c.moduleObjects = &objectTable;
        // Matches the module number that function() uses by default and that the closures are made
        // with. A function carrying another number is refused.
        c.moduleId = 7;
        // Small on purpose: the capacity test reaches it after five nested calls, and the long
        // tail call chain would hit it at once if it used up call entries.
        c.depthLimit = 5;
        r = helpers::RunRecord{};
        r.tables = &t;
        r.nodeCount = kNodes;
        r.semantic = semanticOf;
        r.tally = &y;
        c.run = &r;
    }
    // The order matters: held values, context, tables and tally are released first, and the block
    // count is compared last, when nothing of the test should remain. The compiler hooks are
    // cleared too, so a test that installs none runs without a compiler.
    void TearDown() override {
        for (Value v : held) value::decref(v);
        helpers::endCtx(&ctx);
        bridge::freeTables(&tables);
        bridge::freeTally(&tally);
        bridge::compilerApi = {};
        runtime::hostApi = saved;
        gil::Record* r = gil::current();
        // A pending error is reported and then cleared, so one careless test doesn't make the
        // Python calls of the next one fail as well.
        if (PyErr_Occurred()) {
            ADD_FAILURE() << "a Python error was left pending";
            PyErr_Clear();
        }
        testing_support::endRun(r);
        EXPECT_EQ(pool::liveBlocks(), start) << "blocks leaked or freed twice";
    }
    // Built from the stored length, so it doesn't rely on a terminating zero in the message data.
    std::string message() const {
        return std::string(reinterpret_cast<const char*>(ctx.message.data), ctx.message.length);
    }
    // Wraps a borrowed pointer without taking a count, so the result must not go to keepValue or
    // be released. The script's dict keeps the object alive.
    Value pyValue(const char* name) {
        return Value::of(value::TagPy, PyDict_GetItemString(globalsOf, name));
    }
    // The fixture holds the new string's count, so tests can pass the result on and forget it.
    Value str(const char* text) {
        return keepValue(Value::of(value::TagStr, value::newStr(text, strlen(text))));
    }

    runtime::HostApi saved;
    Ctx ctx{};
    helpers::RunRecord run{};
    bridge::ModuleTables tables{};
    bridge::Tally tally{};
    // The module's objects: each test points it at its own array.
    helpers::ObjectTable objectTable{};
    int64_t start = 0;
    // Values whose one count belongs to the fixture until TearDown.
    std::vector<Value> held;
};

// Builds a value that refers to a node. Running it runs the node, while a plain value gives
// itself.
Value node(uint32_t n) { return Value{value::TagNodeIndex, n}; }

// ---- Semantics run as Python ------------------------------------------------------------------

struct SemanticCase {
    uint32_t node;
    // 0 asks for the value and 1 runs the node as a statement. The mode also picks the semantic:
    // in mode 1 the rows with exec set are used.
    int32_t mode;
    RunStatus status;
    Value value;          // the out slot's value (status done or returned)
    const char* message;  // the failure (status failed)
};

class SemanticRuns : public Bridge, public ::testing::WithParamInterface<SemanticCase> {};

// Runs one node's semantic directly, without wn_run_value around it, so jumps show up as their own
// status instead of being turned into a loop's answer.
TEST_P(SemanticRuns, StatusValueAndFailure) {
    SemanticCase c = GetParam();
    value::Frame* frame = nullptr;
    // Starts as a value no case expects. The check below that a failed run leaves None would prove
    // nothing if the slot were None from the start.
    Value out{99, 99};
    auto status = RunStatus(wn_py_semantic(&ctx, c.mode, int32_t(c.node), &frame, 0, &out));
    EXPECT_EQ(status, c.status);
    if (status == RunStatus::failed) {
        EXPECT_EQ(message(), c.message);
        // A failure inside a semantic is placed at the node that was running, so the site equals
        // the node number passed in.
        EXPECT_EQ(ctx.site, int32_t(c.node));
        EXPECT_EQ(out.tag, value::TagNone) << "a failed run leaves no value";
    } else {
        EXPECT_FALSE(ctx.failing) << message();
        EXPECT_EQ(out.tag, c.value.tag);
        EXPECT_EQ(out.payload, c.value.payload);
    }
    value::decref(out);
}

// Node 2 returns 2**70 and node 4 raises it in a Return. Neither fits 64 bits, so both end as an
// overflow. Node 1 appears twice: in mode 0 its 5 is the result, in mode 1 the same function runs
// but the 5 is dropped and None is left.
INSTANTIATE_TEST_SUITE_P(
    Table, SemanticRuns,
    ::testing::Values(SemanticCase{1, 0, RunStatus::done, Value::integer(5), nullptr},
                      // The checked-int rule of the reference mode: no big int leaves a semantic.
                      SemanticCase{2, 0, RunStatus::failed, Value::none(), "integer overflow"},
                      SemanticCase{12, 0, RunStatus::done, Value::boolean(true), nullptr},
                      SemanticCase{3, 0, RunStatus::returned, Value::integer(7), nullptr},
                      SemanticCase{4, 0, RunStatus::failed, Value::none(), "integer overflow"},
                      SemanticCase{5, 0, RunStatus::returned, Value::none(), nullptr},
                      SemanticCase{6, 0, RunStatus::returned, Value::boolean(true), nullptr},
                      SemanticCase{7, 1, RunStatus::broke, Value::none(), nullptr},
                      SemanticCase{8, 1, RunStatus::continued, Value::none(), nullptr},
                      SemanticCase{1, 1, RunStatus::done, Value::none(), nullptr},
                      SemanticCase{9, 0, RunStatus::failed, Value::none(), "bad value"},
                      SemanticCase{10, 0, RunStatus::failed, Value::none(), "key not found: 10"},
                      SemanticCase{20, 0, RunStatus::failed, Value::none(),
                                   "no semantics for this node"}));

// The script's keep stores its rt in a list, so the Python object outlives the semantic that got
// it.
TEST_F(Bridge, AnRtKeptPastItsSemanticIsDead) {
    value::Frame* frame = nullptr;
    Value out{};
    ASSERT_EQ(RunStatus(wn_py_semantic(&ctx, 0, 11, &frame, 3, &out)), RunStatus::done);
    PyObject* kept = PyDict_GetItemString(globalsOf, "kept");
    ASSERT_EQ(PyList_GET_SIZE(kept), 1);
    auto* rt = reinterpret_cast<bridge::RuntimeObject*>(PyList_GET_ITEM(kept, 0));
    // Clearing this pointer is what marks the object dead. Its scope and node stay readable, as
    // the next checks show.
    EXPECT_EQ(rt->ctx, nullptr);
    EXPECT_EQ(rt->scope, 3);
    EXPECT_EQ(rt->node, 11);
    // Deletes the one entry, which drops the last reference to the rt. Left in the list, it would
    // break the size check above when this test runs again in the same process.
    PyList_SetSlice(kept, 0, 1, nullptr);
    value::decref(out);
}

TEST_F(Bridge, WnRuntimeHoldsItsFrame) {
    // A new frame starts with one count, the test's own. The counts checked below are that one
    // plus the object's.
    value::Frame* frame = value::newFrame(nullptr, 2);
    ASSERT_NE(frame, nullptr);
    Value out{};
    ASSERT_TRUE(wn_runtime(&ctx, 4, frame, 9, &out));
    EXPECT_EQ(frame->h.count, 2u);
    auto* rt = out.as<bridge::RuntimeObject>();
    // The object reaches its frame through a pointer to a slot, so the slot is read here and not a
    // frame pointer.
    EXPECT_EQ(*rt->frameSlot, frame);
    EXPECT_EQ(rt->ctx, &ctx);
    value::decref(out);
    EXPECT_EQ(frame->h.count, 1u);
    // Gives up the test's own count, the last one left after the object is gone.
    value::releaseCaptured(reinterpret_cast<value::Obj*>(frame));
}

// An rt value (tag 12: the scope in the high half, the frame) crosses into Python as a
// CompiledRuntime of the current run over that frame; outside a run it can't.
TEST_F(Bridge, AnRtValueCrossesAsACompiledRuntimeOfTheCurrentRun) {
    value::Frame* frame = value::newFrame(nullptr, 2);
    ASSERT_NE(frame, nullptr);
    // Packs the two halves by hand. With scope 5 the high 32 bits of the tag word hold 5 and the
    // low bits hold the runtime tag, while the payload is the frame's address. No count is taken,
    // so the frame must outlive this value.
    Value rt{uint64_t(value::TagRuntime) | (uint64_t(5) << 32), uint64_t(uintptr_t(frame))};
    // Without a current context the conversion has no run to bind the object to, so it must give
    // null with a RuntimeError set. The earlier context is kept here and put back at the end of
    // the test.
    helpers::Ctx* before = helpers::setCurrentCtx(nullptr);
    EXPECT_EQ(convert::toPython(rt, &ctx.conversion), nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_RuntimeError));
    // The error was expected. It is cleared because the conversion below has to start without one
    // and TearDown reports leftovers.
    PyErr_Clear();
    helpers::setCurrentCtx(&ctx);
    PyObject* o = convert::toPython(rt, &ctx.conversion);
    ASSERT_NE(o, nullptr);
    auto* made = reinterpret_cast<bridge::RuntimeObject*>(o);
    EXPECT_EQ(made->ctx, &ctx);
    EXPECT_EQ(made->scope, 5);
    EXPECT_EQ(made->frame, frame);
    EXPECT_EQ(frame->h.count, 2u) << "the object holds the frame";
    Py_DECREF(o);
    EXPECT_EQ(frame->h.count, 1u);
    helpers::setCurrentCtx(before);
    value::releaseCaptured(reinterpret_cast<value::Obj*>(frame));
}

// Without a context object the answer is None. With one it is converted on the way: a Python str
// arrives as the runtime's own string, not as a wrapped Python object.
TEST_F(Bridge, ContextIsTheRunsObject) {
    Value out{};
    ASSERT_TRUE(wn_context(&ctx, &out));
    EXPECT_EQ(out.tag, value::TagNone);
    PyObject* given = PyUnicode_FromString("the context");
    run.context = given;
    ASSERT_TRUE(wn_context(&ctx, &out));
    EXPECT_EQ(out.tag, value::TagStr);
    EXPECT_EQ(out.as<value::Str>()->text(), "the context");
    // The converted string has its own count, and the Python string is released separately on the
    // next line.
    value::decref(out);
    Py_DECREF(given);
}

// ---- Running values ---------------------------------------------------------------------------

TEST_F(Bridge, PlainValuesRunAsThemselves) {
    value::Frame* frame = nullptr;
    Value out{};
    // Mode 0 hands a plain value back as it is. The returned 1 is the done status.
    EXPECT_EQ(wn_run_value(&ctx, 0, 0, value::TagInt, 5, &frame, 0, &out), 1);
    EXPECT_EQ(out.payload, 5u);
    Value s = str("text");
    // Mode 1 runs for effect, so the text is dropped and None is left in the slot.
    EXPECT_EQ(wn_run_value(&ctx, 1, 0, int64_t(s.tag), int64_t(s.payload), &frame, 0, &out), 1);
    EXPECT_EQ(out.tag, value::TagNone);
    // Mode 2 answers whether a loop goes on. It does for a value that makes no jump, so even None
    // gives true: the value's own truth plays no part.
    EXPECT_EQ(wn_run_value(&ctx, 2, 0, value::TagNone, 0, &frame, 0, &out), 1);
    EXPECT_EQ(out.tag, value::TagBool);
    EXPECT_EQ(out.payload, 1u);
}

// Runs a list of the nodes in the mode.
int32_t runList(Ctx* ctx, std::vector<uint32_t> nodes, int32_t mode, Value* out) {
    value::List* l = value::newList(nodes.size());
    for (uint32_t n : nodes) EXPECT_TRUE(value::listAppend(l, node(n)));
    Value list = Value::of(value::TagList, l);
    value::Frame* frame = nullptr;
    int32_t status =
        wn_run_value(ctx, mode, 0, int64_t(list.tag), int64_t(list.payload), &frame, 0, out);
    // The list is released before the caller looks at the result, so whatever is in the out slot
    // has to stand without it.
    value::decref(list);
    return status;
}

// Nodes 1 and 12 give 5 and True, in the order of the list. An empty list also gives a new, empty
// list and not None.
TEST_F(Bridge, EvalOfAListGivesANewListOfTheValues) {
    Value out{};
    ASSERT_EQ(runList(&ctx, {1, 12}, 0, &out), 1);
    ASSERT_EQ(out.tag, value::TagList);
    auto* l = out.as<value::List>();
    ASSERT_EQ(l->count, 2u);
    EXPECT_EQ(l->items[0].payload, 5u);
    EXPECT_EQ(l->items[1].tag, value::TagBool);
    value::decref(out);
    ASSERT_EQ(runList(&ctx, {}, 0, &out), 1);
    EXPECT_EQ(out.as<value::List>()->count, 0u);
    value::decref(out);
}

// Node 1 has already put 5 into the result list when node 3 raises Return(7). The status becomes 2
// and the slot holds 7. That the half-filled list was freed is checked by the block count in
// TearDown.
TEST_F(Bridge, AReturnInAListPassesOnAndDropsThePartialList) {
    Value out{};
    ASSERT_EQ(runList(&ctx, {1, 3}, 0, &out), 2);
    EXPECT_EQ(out.tag, value::TagInt);
    EXPECT_EQ(out.payload, 7u);
}

// The first item succeeds and the second raises, so there is a partial list to discard here too.
// The slot must be None, not the list with 5 in it.
TEST_F(Bridge, AFailingItemLeavesNoPartialResult) {
    Value out{};
    ASSERT_EQ(runList(&ctx, {1, 9}, 0, &out), 0);
    EXPECT_EQ(out.tag, value::TagNone);
    EXPECT_EQ(message(), "bad value");
}

struct LoopCase {
    std::vector<uint32_t> nodes;
    // The raw status: 1 done, 2 returned, 3 broke.
    int32_t status;
    Value value;
};

class Loops : public Bridge, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(Loops, BreakContinueAndReturn) {
    const LoopCase& c = GetParam();
    Value out{};
    value::Frame* frame = nullptr;
    int32_t status;
    // A lone node is run directly and not as a list of one, because the two differ for a break:
    // directly it becomes the loop's answer, inside a list it passes on as a jump.
    if (c.nodes.size() == 1)
        status = wn_run_value(&ctx, 2, 0, value::TagNodeIndex, c.nodes[0], &frame, 0, &out);
    else
        status = runList(&ctx, c.nodes, 2, &out);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out.tag, c.value.tag);
    EXPECT_EQ(out.payload, c.value.payload);
}

// Read the boolean as "go on with the loop". Node 7 breaks, giving false; node 8 continues, giving
// true, just as node 1 does by finishing normally. A return leaves with status 2 and its value 7.
INSTANTIATE_TEST_SUITE_P(Table, Loops,
                         ::testing::Values(LoopCase{{7}, 1, Value::boolean(false)},
                                           LoopCase{{8}, 1, Value::boolean(true)},
                                           LoopCase{{1}, 1, Value::boolean(true)},
                                           LoopCase{{3}, 2, Value::integer(7)},
                                           // A break inside a list passes on as a break.
                                           LoopCase{{1, 7}, 3, Value::none()},
                                           LoopCase{{1, 1}, 1, Value::boolean(true)}));

// ---- Thunks -----------------------------------------------------------------------------------

int thunkCompiles = 0;
// Ignores the frame and answers 40, a number no script function gives, so the result shows that
// the thunk ran.
int32_t thunkOfScope(Ctx*, value::Frame*, Value* out) {
    *out = Value::integer(40);
    return 1;
}

TEST_F(Bridge, ANodeIsCompiledOncePerScope) {
    thunkCompiles = 0;
    // The hook is a plain function pointer, so the lambda can't capture anything and counts in a
    // variable at namespace scope.
    bridge::compilerApi.thunk = [](void*, uint32_t, bool, int32_t) -> bridge::ThunkCode {
        thunkCompiles++;
        return thunkOfScope;
    };
    value::Frame* frame = nullptr;
    Value out{};
    // Node 20 has no semantic, so the runs can only be served by the thunk. The order 3, 4, 4, 3
    // asks for scope 4 twice in a row and returns to scope 3 after another scope was compiled.
    for (int32_t scope : {3, 4, 4, 3})
        ASSERT_EQ(wn_run_value(&ctx, 0, 0, value::TagNodeIndex, 20, &frame, scope, &out), 1);
    EXPECT_EQ(out.payload, 40u);
    EXPECT_EQ(thunkCompiles, 2) << "scopes 3 and 4 each compile once, then the map answers";
}

// Node 21 has no row in the table and no thunk hook is installed, since TearDown clears the hooks.
// Nothing is left that could run it.
TEST_F(Bridge, ANodeWithoutCodeOrSemanticFails) {
    value::Frame* frame = nullptr;
    Value out{};
    EXPECT_EQ(wn_run_value(&ctx, 0, 0, value::TagNodeIndex, 21, &frame, 0, &out), 0);
    EXPECT_EQ(message(),
              "RuntimeError: wuna: compiled code of a node is not available in this build");
}

// ---- Calls of program functions ---------------------------------------------------------------

Value recursive{};
// The arguments as countArguments last received them, copied so that a test can read them after
// the call is over.
std::vector<Value> seen;

// Reports its argument count as a plain int. The caller is expected to turn that into the
// language's int, which the arity test checks by the tag.
bool countArguments(Ctx*, value::Frame*, const Value* args, uint64_t n, const Value*, Value* out) {
    seen.assign(args, args + n);
    *out = Value::pint(int64_t(n));
    return true;
}

// Calls the function in recursive from site 3 without any end condition. It stops when callOnce
// refuses to go deeper, and that failure then passes back through all the levels.
bool recurse(Ctx* ctx, value::Frame*, const Value*, uint64_t, const Value*, Value* out) {
    return helpers::callOnce(ctx, 3, recursive, nullptr, 0, nullptr, out);
}

// The count from newStr is dropped once the function is made, and the function itself goes to the
// fixture. The default module number matches the fixture's context, so a test passes another
// number only to be refused.
Value function(Bridge* t, const char* name, void* code, uint32_t flags, uint64_t module = 7) {
    value::Str* s = value::newStr(name, strlen(name));
    Value f = Value::of(value::TagFunction, value::newFunction(code, nullptr, 0, s, module, flags));
    value::decref(Value::of(value::TagStr, s));
    return t->keepValue(f);
}

struct ArityCase {
    // The low 16 bits are the parameter count. Bit 16 lets a call give fewer arguments, with None
    // filled in, and bit 17 lets it give more.
    uint32_t flags;
    uint64_t n;
    const char* message;  // null: the call succeeds with max(n, params) arguments
};

class Arity : public Bridge, public ::testing::WithParamInterface<ArityCase> {};

TEST_P(Arity, ProgramFunctionsCheckTheirArguments) {
    const ArityCase& c = GetParam();
    Value f = function(this, "f", reinterpret_cast<void*>(countArguments), c.flags);
    std::vector<Value> args(c.n, Value::integer(1));
    Value out{};
    bool ok = wn_call(&ctx, 2, int64_t(f.tag), int64_t(f.payload), args.data(), int64_t(c.n),
                      nullptr, &out);
    // Checked before the outcomes part, so it holds for refused calls as well as for completed
    // ones.
    EXPECT_EQ(ctx.depth, 0u);
    if (!c.message) {
        ASSERT_TRUE(ok) << message();
        uint64_t p = c.flags & 0xffff;
        EXPECT_EQ(out.tag, value::TagInt) << "a plain int comes back as the language's int";
        // With 2 parameters and bit 16 set, 1 argument is filled up to 2. With bit 17 set, 3
        // arguments stay 3.
        EXPECT_EQ(out.payload, c.n > p ? c.n : p);
        // Visits the filled positions, from the given count up to the parameter count. The loop is
        // empty when enough arguments were given.
        for (uint64_t i = c.n; i < seen.size(); i++) EXPECT_EQ(seen[i].tag, value::TagNone);
        return;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(message(), c.message);
    EXPECT_FALSE(ctx.kindSet);
}

// The texts use the singular for one parameter. The last three cases succeed: filled up, surplus
// passed on, and exact.
INSTANTIATE_TEST_SUITE_P(
    Table, Arity,
    ::testing::Values(ArityCase{2, 1, "f() takes 2 arguments, 1 given"},
                      ArityCase{2, 3, "f() takes 2 arguments, 3 given"},
                      ArityCase{1, 0, "f() takes 1 argument, 0 given"},
                      ArityCase{2 | 1u << 16, 1, nullptr}, ArityCase{2 | 1u << 17, 3, nullptr},
                      // 20 parameters: the filled array does not fit on the stack.
                      ArityCase{20 | 1u << 16, 3, nullptr}, ArityCase{2, 2, nullptr}));

// The outer call comes from site 1 and the nested ones from site 3. Five entries fit and the sixth
// call is refused. The traceback lists the innermost call first, so item 0 has site 3 and item 4
// has site 1.
TEST_F(Bridge, TheCallStackStopsAtItsCapacity) {
    recursive = function(this, "deep", reinterpret_cast<void*>(recurse), 0);
    Value out{};
    EXPECT_FALSE(wn_call(&ctx, 1, int64_t(recursive.tag), int64_t(recursive.payload), nullptr, 0,
                         nullptr, &out));
    EXPECT_EQ(message(), "call stack too deep (more than 5 calls)");
    EXPECT_EQ(ctx.depth, 0u) << "every failed call popped its entry";
    ASSERT_EQ(ctx.traceback.count, 5u);
    EXPECT_EQ(ctx.traceback.items[0].site, 3);
    EXPECT_EQ(ctx.traceback.items[4].site, 1);
}

TEST_F(Bridge, TheCallStackStopsAtTheNativeFloor) {
    recursive = function(this, "deep", reinterpret_cast<void*>(recurse), 0);
    // Raised far above what the test reaches, so that the stack floor stops the calls and not the
    // capacity. The message still names this limit, although fewer calls were made.
    ctx.depthLimit = 1000;
    // The floor just below this frame: the first nested call already lies beneath it.
    ctx.stackFloor = uintptr_t(__builtin_frame_address(0)) - 64;
    Value out{};
    EXPECT_FALSE(wn_call(&ctx, 1, int64_t(recursive.tag), int64_t(recursive.payload), nullptr, 0,
                         nullptr, &out));
    EXPECT_EQ(message(), "call stack too deep (more than 1000 calls)");
    EXPECT_EQ(ctx.depth, 0u);
}

TEST_F(Bridge, AFunctionOfAnotherProgramIsRefused) {
    // Module 8, while the context belongs to module 7. The function is otherwise callable: it
    // takes no arguments and none are given.
    Value f = function(this, "f", reinterpret_cast<void*>(countArguments), 0, 8);
    Value out{};
    EXPECT_FALSE(helpers::callOnce(&ctx, 1, f, nullptr, 0, nullptr, &out));
    EXPECT_EQ(message(), "a function of another program can't be called here");
}

TEST_F(Bridge, AnIntIsNotCallable) {
    Value out{};
    EXPECT_FALSE(helpers::callOnce(&ctx, 1, Value::integer(3), nullptr, 0, nullptr, &out));
    EXPECT_EQ(message(), "'int' value is not callable");
}

// ---- Functions a semantic made ----------------------------------------------------------------

int32_t closureCode(Ctx*, void*, Value* args, int32_t, uint32_t, void*, void*, Value* out) {
    // The one case that gets as far as running this code passes three arguments, so index 3 is the
    // slot just after them. The captured value is expected there.
    EXPECT_EQ(args[3].tag, value::TagCaptured);
    *out = Value::integer(1);
    return 1;
}

struct ClosureCase {
    uint64_t n;
    uint32_t params;
    const char* message;
};

class ClosureArity : public Bridge, public ::testing::WithParamInterface<ClosureCase> {
protected:
    // A call of a function g of the case's parameter count, named qualname, with the case's
    // arguments: plain (a semantic's own call) or through rt.call.
    bool callG(value::Text qualname, bool plain) {
        // Static, since the descriptor stores a pointer to the names. There are four of them,
        // enough for the largest parameter count in the table; a case with fewer parameters uses
        // the first ones.
        static const value::Text names[] = {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}};
        const ClosureCase& c = GetParam();
        descriptor = value::ClosureDescriptor{qualname, names, c.params};
        Value f = keepValue(Value::of(
            value::TagClosure,
            value::newClosure(nullptr, &descriptor, 7, reinterpret_cast<void*>(closureCode))));
        std::vector<Value> args(c.n, Value::integer(0));
        Value out{};
        // Chooses between the two kinds of call: 1 leaves Python's texts and kind as they are, 0
        // makes a failure read like a host function's.
        ctx.plainCall = plain ? 1 : 0;
        return helpers::callOnce(&ctx, 1, f, args.data(), c.n, nullptr, &out);
    }
    // A member and not a local, because the closure is given its address and the fixture holds the
    // closure until TearDown.
    value::ClosureDescriptor descriptor{};
};

// The failure must also carry the TypeError kind, unlike a program function's arity failure, which
// sets no kind.
TEST_P(ClosureArity, PythonsTexts) {
    const ClosureCase& c = GetParam();
    // A semantic's own call (a plain one) sees Python's texts as they are.
    bool ok = callG({"g", 1}, true);
    if (!c.message) {
        EXPECT_TRUE(ok) << message();
        return;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(message(), c.message);
    EXPECT_TRUE(ctx.kindSet);
    EXPECT_EQ(errors::Kind(ctx.kind), errors::Kind::TypeError);
}

// Through rt.call the failure reads as the reference mode's host call of the Python function
// reads: its own name (the last part of the qualified one), the class, the text; a plain
// runtime error for the program.
TEST_P(ClosureArity, ThroughRtCallAsAHostFunctionsFailure) {
    const ClosureCase& c = GetParam();
    bool ok = callG({"f.<locals>.g", 12}, false);
    if (!c.message) {
        EXPECT_TRUE(ok) << message();
        return;
    }
    EXPECT_FALSE(ok);
    // The function's short name stands in front and the qualified name stays inside Python's text.
    // For one missing argument this gives "g: TypeError: f.<locals>.g() missing 1 required
    // positional argument: 'a'".
    EXPECT_EQ(message(), std::string("g: TypeError: f.<locals>.") + c.message);
    EXPECT_TRUE(ctx.kindSet);
    EXPECT_EQ(errors::Kind(ctx.kind), errors::Kind::Error);
}

// With 1 of 3 arguments given, a is filled and b and c are named as missing. Two names are joined
// by "and", three by commas with a last "and". "was" and "were" follow the number given,
// "argument" and "arguments" the number missing or allowed.
INSTANTIATE_TEST_SUITE_P(
    Table, ClosureArity,
    ::testing::Values(ClosureCase{1, 3, "g() missing 2 required positional arguments: 'b' and 'c'"},
                      ClosureCase{1, 4,
                                  "g() missing 3 required positional arguments: 'b', 'c', and 'd'"},
                      ClosureCase{0, 1, "g() missing 1 required positional argument: 'a'"},
                      ClosureCase{4, 3, "g() takes 3 positional arguments but 4 were given"},
                      ClosureCase{1, 0, "g() takes 0 positional arguments but 1 was given"},
                      ClosureCase{3, 3, nullptr}));

// Code of a function a semantic made that fails with the kind its first argument names.
int32_t failingCode(Ctx* ctx, void*, Value* args, int32_t site, uint32_t, void*, void*, Value*) {
    helpers::failKind(ctx, site, errors::Kind(args[0].payload), "boom", 4);
    return 0;
}

// Through rt.call a failure of the code is a host function's: named, and a plain runtime
// error; a thrown value passes unchanged, as it leaves a host in the reference mode.
TEST_F(Bridge, AFailureOfAFunctionASemanticMadeThroughRtCall) {
    static const value::Text names[] = {{"a", 1}};
    value::ClosureDescriptor d{{"f.<locals>.h", 12}, names, 1};
    Value f = keepValue(
        Value::of(value::TagClosure,
                  value::newClosure(nullptr, &d, 7, reinterpret_cast<void*>(failingCode))));
    struct Case {
        errors::Kind raised;
        const char* message;
        errors::Kind seen;
    } cases[] = {{errors::Kind::ValueError, "h: ValueError: boom", errors::Kind::Error},
                 {errors::Kind::Throw, "boom", errors::Kind::Throw}};
    for (const Case& c : cases) {
        // The kind travels as an ordinary int argument, and failingCode turns it back into a kind.
        Value arg = Value::integer(int64_t(c.raised));
        Value out{};
        EXPECT_FALSE(helpers::callOnce(&ctx, 1, f, &arg, 1, nullptr, &out));
        EXPECT_EQ(message(), c.message);
        EXPECT_EQ(errors::Kind(ctx.kind), c.seen) << c.message;
        // Both cases share one context, so the recorded failure is dropped before the next call.
        helpers::clearError(&ctx);
    }
}

// ---- Python callables -------------------------------------------------------------------------

TEST_F(Bridge, AHostFunctionGetsAndGivesTheLanguagesInts) {
    // One plain int and one language int, to show that the function can add both kinds and that
    // the sum comes back with the language's tag.
    Value args[] = {Value::pint(2), Value::integer(3)};
    Value out{};
    Value f = pyValue("add");
    ASSERT_TRUE(wn_call(&ctx, 1, int64_t(f.tag), int64_t(f.payload), args, 2, nullptr, &out));
    EXPECT_EQ(out.tag, value::TagInt);
    EXPECT_EQ(out.payload, 5u);
}

struct HostFailure {
    const char* callee;
    const char* message;
};

class HostFailures : public Bridge, public ::testing::WithParamInterface<HostFailure> {};

TEST_P(HostFailures, NameClassAndText) {
    Value args[] = {Value::integer(3)};
    Value f = pyValue(GetParam().callee);
    // A recognisable value, so the check below can tell an untouched slot from one that was
    // cleared.
    Value out{Value::integer(77)};
    EXPECT_FALSE(wn_call(&ctx, 1, int64_t(f.tag), int64_t(f.payload), args, 1, nullptr, &out));
    EXPECT_EQ(message(), GetParam().message);
    EXPECT_EQ(out.payload, 77u) << "a failed call leaves the result slot alone";
    // The Python exception must have been turned fully into the context's failure. None may stay
    // pending in the interpreter.
    EXPECT_FALSE(PyErr_Occurred());
}

// The nameless object is an instance without a __name__, so the text falls back to "host
// function". The call of add gives one argument of two, and the wording after the class name is
// Python's own.
INSTANTIATE_TEST_SUITE_P(Table, HostFailures,
                         ::testing::Values(HostFailure{"fails", "fails: KeyError: 3"},
                                           HostFailure{"nameless", "host function: ValueError: no"},
                                           HostFailure{"add",
                                                       "add: TypeError: add() missing 1 "
                                                       "required positional argument: 'b'"}));

// A compiler that compiles nothing, with its reason.
void* refuseToCompile(void*, PyObject*, uint64_t, uint64_t, bool, char* reason, size_t* length,
                      bridge::PythonEntry* outcome) {
    *outcome = bridge::PythonEntry::refused;
    // An array and not a pointer, so sizeof gives the text's size. The terminating zero is left
    // out both when copying and in the reported length.
    static constexpr char kWhy[] = "no compiled form";
    std::memcpy(reason, kWhy, sizeof kWhy - 1);
    *length = sizeof kWhy - 1;
    return nullptr;
}

// A refusal doesn't fail the call: Python computes 4 + 1. It does leave a trace, an entry under
// the function object with the compiler's reason as a string, and whyPython answers with that same
// string object.
TEST_F(Bridge, AFunctionThatCannotBeCompiledIsCalledThroughPythonAndRegisteredWithItsReason) {
    bridge::compilerApi.python = refuseToCompile;
    Value f = pyValue("refused");
    PyObject* function = reinterpret_cast<PyObject*>(uintptr_t(f.payload));
    Value args[] = {Value::integer(4)};
    Value out{};
    ASSERT_TRUE(wn_call(&ctx, 1, int64_t(f.tag), int64_t(f.payload), args, 1, nullptr, &out));
    EXPECT_EQ(out.payload, 5u);
    PyObject* registry = bridge::uncompiledFunctions();
    ASSERT_NE(registry, nullptr);
    PyObject* why = PyDict_GetItem(registry, function);
    ASSERT_NE(why, nullptr);
    EXPECT_STREQ(PyUnicode_AsUTF8(why), "no compiled form");
    EXPECT_EQ(bridge::whyPython(function), why);
}

// A compiler that finds the call's arguments don't fit the function's parameters.
void* findMisfit(void*, PyObject*, uint64_t, uint64_t, bool, char*, size_t* length,
                 bridge::PythonEntry* outcome) {
    *outcome = bridge::PythonEntry::misfit;
    *length = 0;
    return nullptr;
}

// A misfit concerns this one call and not the function. The call goes to Python so that its own
// TypeError is reported, and the function gets no entry in the registry, since another call of it
// may well fit.
TEST_F(Bridge, ACallWhoseArgumentsDontFitIsPythonsTypeErrorAndLeavesTheFunctionUnlisted) {
    bridge::compilerApi.python = findMisfit;
    Value f = pyValue("add");
    PyObject* function = reinterpret_cast<PyObject*>(uintptr_t(f.payload));
    Value args[] = {Value::integer(4)};
    Value out{Value::integer(77)};
    EXPECT_FALSE(wn_call(&ctx, 1, int64_t(f.tag), int64_t(f.payload), args, 1, nullptr, &out));
    EXPECT_EQ(message(), "add: TypeError: add() missing 1 required positional argument: 'b'");
    PyObject* registry = bridge::uncompiledFunctions();
    // The registry may still be null when nothing has been refused in this process, for example
    // when this test runs alone.
    EXPECT_TRUE(!registry || !PyDict_GetItem(registry, function));
    EXPECT_EQ(bridge::whyPython(function), nullptr);
}

// ---- Call sites' entry cells ------------------------------------------------------------------

// A compiled entry standing for add's: its first argument picks the outcome - 0 fails (a
// recorded failure), 3 lets a jump escape, anything else gives it plus one as a plain int. It
// keeps the tag it was given.
uint64_t entryArgumentTag = 0;
int entryCalls = 0;

// Plays the part of compiled code. It counts its calls and notes the first argument's tag before
// choosing an outcome, so both are known for failing calls too.
int32_t fakeEntry(Ctx* ctx, void*, Value* args, int32_t site, uint32_t, void*, void*, Value* out) {
    entryCalls++;
    entryArgumentTag = args[0].tag;
    if (args[0].payload == 0) {
        helpers::fail(ctx, site, "boom", 4);
        return int32_t(RunStatus::failed);
    }
    // Returns the jump status without recording a failure. The text the test then sees must come
    // from the calling side.
    if (args[0].payload == 3) return int32_t(RunStatus::broke);
    *out = Value::pint(int64_t(args[0].payload) + 1);
    return int32_t(RunStatus::done);
}

int compiles = 0;
void* compileToFake(void*, PyObject*, uint64_t, uint64_t mask, bool closure, char*, size_t*,
                    bridge::PythonEntry* outcome) {
    *outcome = bridge::PythonEntry::compiled;
    compiles++;
    // Checks what the call site passes on: with the plain positional calls of these tests the mask
    // is zero and the function is not a closure.
    EXPECT_EQ(mask, 0u);
    EXPECT_FALSE(closure);
    return reinterpret_cast<void*>(fakeEntry);
}

struct SiteCase {
    int64_t argument;
    bool ok;
    const char* message;  // the failure when not ok
};

class SiteCells : public Bridge, public ::testing::WithParamInterface<SiteCase> {};

// A cell of zero is empty. The call compiles the function, stores the entry's address in the cell
// and calls the entry in the same step. The cell is checked for the failing cases too, so filling
// it doesn't depend on how the call ends.
TEST_P(SiteCells, TheEntryFillsTheCellAndIsCalledWithLanguageInts) {
    bridge::compilerApi.python = compileToFake;
    // The counters are global and keep their values between cases, so they start again from zero
    // here.
    compiles = entryCalls = 0;
    PyObject* table[] = {PyDict_GetItemString(globalsOf, "add")};
    // Stores the address of the local array, so the table is good only while this test's body
    // runs. Index 0 in the call below means add.
    objectTable = {table, std::size(table)};
    uint64_t cell = 0;
    Value args[] = {Value::pint(GetParam().argument), Value::integer(1)};
    Value out{Value::integer(77)};
    EXPECT_EQ(wn_call_site(&ctx, 2, &cell, 0, args, 2, &out), GetParam().ok);
    EXPECT_EQ(cell, uint64_t(uintptr_t(reinterpret_cast<void*>(fakeEntry))));
    EXPECT_EQ(compiles, 1);
    EXPECT_EQ(entryCalls, 1) << "called natively";
    EXPECT_EQ(entryArgumentTag, value::TagInt) << "a plain int crosses as the language's";
    if (GetParam().ok) {
        EXPECT_EQ(out.tag, value::TagInt);
        EXPECT_EQ(out.payload, uint64_t(GetParam().argument + 1));
    } else {
        EXPECT_EQ(message(), GetParam().message);
    }
}

// Argument 5 comes back as 6. Argument 0 records a failure without a kind, shown as Error after
// the function's name. Argument 3 lets a break escape, which becomes a failure because a jump
// can't leave a called function.
INSTANTIATE_TEST_SUITE_P(
    Table, SiteCells,
    ::testing::Values(SiteCase{5, true, nullptr}, SiteCase{0, false, "add: Error: boom"},
                      SiteCase{3, false,
                               "rt.Return, rt.Break or rt.Continue raised out of a "
                               "function called with rt.call"}));

TEST_F(Bridge, ASiteCallsACachedEntryWithoutCompilingAgain) {
    bridge::compilerApi.python = compileToFake;
    compiles = entryCalls = 0;
    PyObject* table[] = {PyDict_GetItemString(globalsOf, "add")};
    objectTable = {table, std::size(table)};
    // Two call sites of the same function, both empty. The second is filled with the entry that
    // the first one caused to be compiled, so the compiler is asked once while the entry runs
    // twice.
    uint64_t first = 0, second = 0;
    Value args[] = {Value::integer(1), Value::integer(1)};
    Value out{};
    ASSERT_TRUE(wn_call_site(&ctx, 2, &first, 0, args, 2, &out)) << message();
    ASSERT_TRUE(wn_call_site(&ctx, 3, &second, 0, args, 2, &out)) << message();
    EXPECT_EQ(compiles, 1);
    EXPECT_EQ(entryCalls, 2);
    EXPECT_EQ(second, first);
}

// The call still works, through Python, and gives 2 + 3. The cell must stay zero because there is
// no native entry to put into it.
TEST_F(Bridge, ASiteOfAFunctionThatCannotBeCompiledKeepsItsCellEmpty) {
    bridge::compilerApi.python = refuseToCompile;
    PyObject* table[] = {PyDict_GetItemString(globalsOf, "add")};
    objectTable = {table, std::size(table)};
    uint64_t cell = 0;
    Value args[] = {Value::integer(2), Value::integer(3)};
    Value out{};
    ASSERT_TRUE(wn_call_site(&ctx, 2, &cell, 0, args, 2, &out)) << message();
    EXPECT_EQ(out.payload, 5u);
    EXPECT_EQ(cell, 0u);
}

TEST_F(Bridge, WhyPythonAnswersOnlyForRegisteredObjectsAndNeverReadsTheAddress) {
    bridge::noteNotCompiled(PyDict_GetItemString(globalsOf, "fails"), "first", 5);
    // A second note for the same function replaces the first reason, as the next check shows.
    bridge::noteNotCompiled(PyDict_GetItemString(globalsOf, "fails"), "second", 6);
    EXPECT_STREQ(PyUnicode_AsUTF8(bridge::whyPython(PyDict_GetItemString(globalsOf, "fails"))),
                 "second");
    EXPECT_EQ(bridge::whyPython(PyDict_GetItemString(globalsOf, "kinds")), nullptr);
    EXPECT_EQ(bridge::whyPython(nullptr), nullptr);
    // An address that is no object (a crossing's callee may be gone): compared, not read.
    alignas(16) static const char notAnObject[16] = {};
    EXPECT_EQ(bridge::whyPython(reinterpret_cast<const PyObject*>(notAnObject)), nullptr);
}

TEST_F(Bridge, CallPythonPassesValuesAsTheyAre) {
    PyObject* table[] = {PyDict_GetItemString(globalsOf, "kinds")};
    objectTable = {table, std::size(table)};
    Value args[] = {Value::pint(2), str("s")};
    Value out{};
    // The 0 is an index into the object table set above, not a site; the site is the 1 before it.
    ASSERT_TRUE(wn_call_python(&ctx, 1, 0, args, 2, &out));
    // The result is a new string whose count goes to the fixture. The text lists the Python types
    // the function saw, in argument order.
    EXPECT_EQ(keepValue(out).as<value::Str>()->text(), "int,str");
}

// ---- Tail calls -------------------------------------------------------------------------------

uint64_t tailsLeft = 0;

bool tailAgain(Ctx* ctx, value::Frame*, const Value*, uint64_t, const Value*, Value* out) {
    // Ends the chain. As long as the counter is above zero, the function asks for one more call of
    // itself and returns at once.
    if (tailsLeft == 0) {
        *out = Value::integer(42);
        return true;
    }
    tailsLeft--;
    // Parks the call as rt.tail_call does: the slot holds a count of each value.
    value::incref(recursive);
    // The callee and its arguments go into the context, and the out slot carries just the tail
    // tag. The caller has to resolve that tag before the value can be used.
    ctx->tailCallee = recursive;
    ctx->tailArgs = Value::of(value::TagTuple, value::newTuple(0));
    *out = Value{value::TagTail, 0};
    return true;
}

TEST_F(Bridge, AChainOfTailCallsTakesNoStack) {
    recursive = function(this, "loop", reinterpret_cast<void*>(tailAgain), 0);
    // Far more than the depth limit of 5, so the chain can only finish if a tail call replaces its
    // caller's entry instead of adding one.
    tailsLeft = 200000;
    ctx.tailCallee = recursive;
    value::incref(recursive);
    ctx.tailArgs = Value::of(value::TagTuple, value::newTuple(0));
    Value pending{value::TagTail, 0};
    ASSERT_TRUE(wn_tail_resolve(&ctx, 1, &pending)) << message();
    // The tail marker has been overwritten with the final call's result.
    EXPECT_EQ(pending.payload, 42u);
    EXPECT_EQ(ctx.depth, 0u);
}

TEST_F(Bridge, TailCallArgumentsMustBeAListOrTuple) {
    recursive = function(this, "loop", reinterpret_cast<void*>(tailAgain), 0);
    ctx.tailCallee = recursive;
    value::incref(recursive);
    // A dict in place of the arguments. The failed call must still empty the slot and release both
    // the callee and the dict, which the block count in TearDown confirms.
    ctx.tailArgs = Value::of(value::TagDict, value::newDict());
    Value pending{value::TagTail, 0};
    EXPECT_FALSE(wn_tail_resolve(&ctx, 1, &pending));
    EXPECT_EQ(message(), "rt.tail_call's arguments must be a list or a tuple");
    EXPECT_EQ(ctx.tailCallee.tag, value::TagNone) << "the slot is empty";
}

// ---- The crossings tally ----------------------------------------------------------------------

TEST_F(Bridge, EachRunCountsItsOwnCrossings) {
    // A second complete run on the same thread. TearDown doesn't know about it, so the test has to
    // end it and free its tables and tally before it returns.
    Ctx other{};
    helpers::RunRecord otherRun{};
    bridge::ModuleTables otherTables{};
    bridge::Tally otherTally{};
    reset(other, otherRun, otherTables, otherTally);
    // Counting is off after reset, so both runs switch it on here.
    run.report = 1;
    otherRun.report = 1;
    Value args[] = {Value::integer(1), Value::integer(2)};
    Value f = pyValue("add");
    Value out{};
    // Three host calls on the fixture's run and one semantic on the other. A shared tally would
    // show all of them on both sides.
    for (int i = 0; i < 3; i++) ASSERT_TRUE(helpers::callOnce(&ctx, 1, f, args, 2, nullptr, &out));
    value::Frame* frame = nullptr;
    ASSERT_EQ(wn_py_semantic(&other, 0, 1, &frame, 0, &out), 1);
    EXPECT_EQ(bridge::tallyCount(&tally, "call host function", 18), 3u);
    // Without compiled code of it, each call also goes through Python as a function.
    EXPECT_EQ(bridge::tallyCount(&tally, "python function add", 19), 3u);
    EXPECT_EQ(bridge::tallyCount(&tally, "py_semantic", 11), 0u);
    EXPECT_EQ(bridge::tallyCount(&otherTally, "py_semantic", 11), 1u);
    EXPECT_EQ(bridge::tallyCount(&otherTally, "call host function", 18), 0u);
    PyObject* taken = bridge::takeTally(&tally);
    ASSERT_NE(taken, nullptr);
    // Two names, not six entries: the three calls are summed up under each name.
    EXPECT_EQ(PyDict_Size(taken), 2);
    EXPECT_EQ(tally.used, 0u) << "taking the counts empties the tally";
    Py_DECREF(taken);
    helpers::endCtx(&other);
    bridge::freeTables(&otherTables);
    bridge::freeTally(&otherTally);
}

// A strict run's first crossing: values handed to Python are named by their types, with the
// flag that makes StrictError show that text as it is; a call of a Python function is named
// by the function, flag clear. Only the first crossing of the run is noted.
TEST_F(Bridge, TheFirstCrossingOfAReportingRunIsNotedWithItsKind) {
    // Noting the first crossing is switched on in the thread's record, separately from the report
    // flag of the run record used for the tally. Zeroing recorded arms it.
    gil::Record* r = gil::current();
    r->report = 1;
    r->recorded = 0;
    Value values[] = {Value::integer(1), str("a")};
    // Starts as nulls and receives a new reference for each value, which the test releases right
    // after the call.
    PyObject* objects[2] = {};
    ASSERT_TRUE(helpers::objects(&ctx, 9, values, 2, objects));
    Py_XDECREF(objects[0]);
    Py_XDECREF(objects[1]);
    Value args[] = {Value::integer(1), Value::integer(2)};
    Value out{};
    ASSERT_TRUE(helpers::callOnce(&ctx, 1, pyValue("add"), args, 2, nullptr, &out));
    value::decref(out);
    const gil::Crossing* c = gil::crossing();
    // By now the call of add has crossed too, yet the note still describes the values handed over
    // before it.
    EXPECT_EQ(r->recorded, 1);
    EXPECT_EQ(std::string(c->name, c->nameLength), "int, str handed to Python");
    EXPECT_EQ(c->flag, 1) << "the name is the values' text";
    // The site that was passed to objects.
    EXPECT_EQ(c->value, 9u);
    // Arms the note again, so the next call of add is the first crossing and is named by the
    // callee.
    r->recorded = 0;
    ASSERT_TRUE(helpers::callOnce(&ctx, 1, pyValue("add"), args, 2, nullptr, &out));
    value::decref(out);
    EXPECT_EQ(r->recorded, 1);
    EXPECT_EQ(std::string(c->name, c->nameLength), "add");
    EXPECT_EQ(c->flag, 0) << "the name is the callee's";
    // The record belongs to the thread and outlives this test, so both fields are cleared again.
    r->report = 0;
    r->recorded = 0;
}

// The run record's report flag stays at zero after reset. The same call of add that the crossings
// test counts must leave no entry here.
TEST_F(Bridge, WithoutReportNothingIsCounted) {
    Value args[] = {Value::integer(1), Value::integer(2)};
    Value out{};
    ASSERT_TRUE(helpers::callOnce(&ctx, 1, pyValue("add"), args, 2, nullptr, &out));
    EXPECT_EQ(tally.used, 0u);
}

}  // namespace

}  // namespace wuna
