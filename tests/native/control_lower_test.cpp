// The lowering of loops, try statements and comprehensions: a while over known values
// unrolled (and a loop at run time past the bound or on a run-time condition), a break in
// run-time control flow of an unrolled iteration asking for the loop at run time, for loops
// over known items unrolled up to the bound, finally code on every way out, the masks of
// handler classes, the blocks of comprehensions; and compiled bodies run against Python.
//
// The bodies are read by the front end from Python source and compiled statement by
// statement into a fresh function. A case whose body needs a construct of another part of
// the lowering that this build refuses ("isn't compiled yet") is skipped with that reason.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "compiler/codegen/control_support.h"
#include "compiler/front/front.h"
#include "tests/native/toolkit_support.h"
#include "wuna/runtime/convert.h"
#include "wuna/runtime/errors.h"
#include "wuna/runtime/helpers/ctx.h"
#include "wuna/runtime/helpers/table.h"
#include "wuna/runtime/pool.h"
#include "wuna/runtime/value.h"

namespace wuna {

namespace {

using namespace toolkit_testing;
using backend_testing::Bare;
using compile::Shape;
using compile::ShapeKind;
const llvmapi::Table& T = llvmapi::table;

constexpr uint32_t kProgramFunction = 7;

// while loops that turn three and nine times over known values: the flags shift one place
// per turn until False reaches go.
constexpr char kThreeTurns[] =
    "def f(x):\n    go, a1, a2, a3 = True, True, True, False\n    n = 0\n    while go:\n"
    "        go, a1, a2 = a1, a2, a3\n        n = go\n    return n\n";
constexpr char kNineTurns[] =
    "def f(x):\n"
    "    go, a1, a2, a3, a4, a5, a6, a7, a8, a9 = True, True, True, True, True, True, True, True,"
    " True, False\n"
    "    n = 0\n    while go:\n"
    "        go, a1, a2, a3, a4, a5, a6, a7, a8 = a1, a2, a3, a4, a5, a6, a7, a8, a9\n"
    "        n = go\n    return n\n";
constexpr int32_t kSite = 5;

// One body compiled: the function's IR, the compile error's text, the semantic's result.
struct Compiled {
    Status status = Status::ok;
    std::string ir;
    std::string message;
    std::string verified;
    Shape result{};
    bool resultSet = false;
    bool againForLoops = false;  // the compiler asked for another attempt for a loop
};

// The first while statement of a reading's body, or null.
const front::Stmt* firstWhile(const front::FunctionIR* ir) {
    for (size_t i = 0; i < ir->body.count; i++)
        if (ir->body.items[i].kind == front::StmtKind::while_) return &ir->body.items[i];
    return nullptr;
}

class ControlLower : public backend_testing::BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();  // holds the interpreter lock until TearDown
        helpers_ = testing_support::runHelpers(testing_support::kFunctionLoader);
        ASSERT_NE(helpers_, nullptr);
    }
    void TearDown() override {
        if (PyErr_Occurred()) PyErr_Print();
        Py_XDECREF(helpers_);
        BackendTest::TearDown();
    }

    // The reading of f in source, or null.
    front::FunctionIR* read(const char* source) {
        PyObject* src = PyUnicode_FromString(source);
        PyObject* fn =
            PyObject_CallFunctionObjArgs(PyDict_GetItemString(helpers_, "load"), src, nullptr);
        Py_DECREF(src);
        if (!fn) return nullptr;
        front::FunctionIR* ir = nullptr;
        front::Failure failure{};
        Status s = front::lowerFunction(&ir, fn, &failure);
        Py_DECREF(fn);
        EXPECT_EQ(s, Status::ok) << std::string(failure.text, failure.length);
        return s == Status::ok ? ir : nullptr;
    }

    // Compiles the body of f into the function named name of the compiler's module: f(ctx,
    // tag, payload, out), its parameter x the value given (the body takes a reference of its
    // own), every other local without a value; the value f returns goes to *out (owned).
    Compiled emitBody(compile::Compiler* c, const char* name, const char* source) {
        front::FunctionIR* ir = read(source);
        if (!ir) {
            Compiled failed;
            failed.status = Status::pythonError;
            return failed;
        }
        Compiled out = emitReading(c, name, ir);
        front::freeFunction(ir);
        return out;
    }

    // emitBody of a reading already made (the caller keeps it).
    Compiled emitReading(compile::Compiler* c, const char* name, front::FunctionIR* ir) {
        Compiled out;
        compile::ModuleRecord* m = &c->module;
        {
            Function f(c, name, kProgramFunction, {m->ptr, m->i64, m->i64, m->ptr});
            compile::Emitter* e = &f.e;
            ModuleBlocks blocks = exits(e);
            e->errorTarget = blocks.error;
            e->returnBlock = blocks.ret;
            // A program function's result slot, where a tail call leaving it is left pending.
            e->resultSlot = compile::newValueSlot(e);
            compile::Semantic* s = compile::newSemantic(c, ir, uint32_t(ir->locals.count), kSite);
            s->returnBlock = blocks.ret;
            if (ir->paramCount) {
                compile::LocalRecord& x = s->locals[0];
                x.state = compile::LocalState::slot;
                x.slot = compile::newValueSlot(e);
                // The body takes a reference of its own, released with its locals.
                EXPECT_EQ(compile::refcount(e, compile::RefMode::increment, f.param(1), f.param(2)),
                          Status::ok);
                compile::storeWord(e, f.param(1), x.slot);
                compile::storeWord(e, f.param(2), compile::slotPayload(e, x.slot));
            }
            (void)e->semantics.push(s);
            out.status = compile::lowerStatements(e, s, ir->body);
            if (out.status == Status::ok && s->resultSet) {
                // A straight-line return: its value known here, stored before the locals go.
                compile::Operand result;
                out.status = compile::materialize(e, s->result, kSite, &result);
                if (out.status == Status::ok) out.status = storeResult(e, f.param(3), &result);
            }
            // The body's end releases its locals, as the semantic's caller does.
            if (out.status == Status::ok) out.status = compile::releaseScope(e, s);
            if (out.status == Status::ok) compile::br(&e->builder, blocks.ret);
            // The returns inside run-time control flow reach "ret" with the result slot filled.
            compile::enter(&e->builder, blocks.ret);
            if (out.status == Status::ok && s->resultSlotMade) {
                compile::Operand result =
                    compile::loadOperand(e, s->resultSlot, compile::KnownKind::unknown);
                out.status = storeResult(e, f.param(3), &result);
            }
            out.message.assign(c->message.items, c->message.count);
            out.resultSet = s->resultSet;
            out.result = s->result;
            e->semantics.cut(0);
            compile::endSemantic(s);
            out.ir = f.ir();
        }
        if (out.status == Status::ok) out.verified = verify(m);
        return out;
    }

    static Status storeResult(compile::Emitter* e, llvmapi::ValueRef out, compile::Operand* o) {
        if (Status err = compile::takeOwnership(e, o); err != Status::ok) return err;
        compile::storeWord(e, o->tag, out);
        compile::storeWord(e, o->payload, compile::slotPayload(e, out));
        return Status::ok;
    }

    Compiled compileBody(const char* source) {
        Bare bare("t_ctl");
        return emitBody(&bare.c, "t_ctl_f", source);
    }

    // What a run of a compiled body did: its result and the failure it left.
    struct Ran {
        Compiled compiled;
        bool returned = false;
        bool failed = false;
        std::string failure;
        uint8_t kind = 0;
        value::Value result = value::Value::none();  // owned
    };
    // Compiles the body, loads it and runs it once on x with a fresh run context.
    Ran run(const char* source, value::Value x) {
        Ran out;
        driver::Compiled* state = newState();
        std::string name = symbolOf(state, "_f");
        out.compiled = emitBody(&state->compiler, name.c_str(), source);
        if (out.compiled.status == Status::ok) {
            auto fn = reinterpret_cast<bool (*)(void*, int64_t, int64_t, value::Value*)>(
                loadAndFind(state, name));
            EXPECT_NE(fn, nullptr);
            helpers::Ctx ctx{};
            ctx.conversion = *convert::defaultContext();
            ctx.moduleObjects = &state->compiler.objects;
            if (fn) out.returned = fn(&ctx, int64_t(x.tag), int64_t(x.payload), &out.result);
            out.failed = ctx.failing != 0;
            out.failure.assign(reinterpret_cast<const char*>(ctx.message.data), ctx.message.length);
            out.kind = ctx.kindSet ? ctx.kind : 0xFF;
            helpers::endCtx(&ctx);
        }
        driver::Compiled::free(state);
        return out;
    }

    struct ModuleBlocks {
        llvmapi::BasicBlockRef error, ret;
    };
    // An "error" block returning false, and the "ret" block the body's returns reach (filled
    // when the body is done); the builder left where it was.
    static ModuleBlocks exits(compile::Emitter* e) {
        compile::ModuleRecord* m = &e->compiler->module;
        ModuleBlocks blocks{};
        blocks.error = T.LLVMAppendBasicBlockInContext(m->context, e->builder.function, "error");
        blocks.ret = T.LLVMAppendBasicBlockInContext(m->context, e->builder.function, "ret");
        llvmapi::BuilderRef b = T.LLVMCreateBuilderInContext(m->context);
        T.LLVMPositionBuilderAtEnd(b, blocks.error);
        T.LLVMBuildRet(b, T.LLVMConstInt(m->i1, 0, 0));
        T.LLVMDisposeBuilder(b);
        return blocks;
    }

    PyObject* helpers_ = nullptr;
};

// A refusal of another part of the lowering that this build leaves out skips the case.
#define SKIP_UNBUILT(compiled)                                                  \
    do {                                                                        \
        if ((compiled).status == Status::unsupported &&                         \
            (compiled).message.find("isn't compiled yet") != std::string::npos) \
            GTEST_SKIP() << (compiled).message;                                 \
    } while (0)

size_t blocksNamed(const std::string& ir, const std::string& base) {
    size_t n = 0;
    for (size_t at = ir.find("\n" + base); at != std::string::npos;
         at = ir.find("\n" + base, at + 1)) {
        size_t p = at + 1 + base.size();
        while (p < ir.size() && isdigit(static_cast<unsigned char>(ir[p]))) p++;
        if (p < ir.size() && ir[p] == ':') n++;
    }
    return n;
}

// --- while --------------------------------------------------------------------------------

TEST_F(ControlLower, AWhileOverKnownValuesIsUnrolledWithNoTestLeft) {
    // The flags shift one place per iteration: three iterations, then the condition is false.
    Compiled c = compileBody(kThreeTurns);
    SKIP_UNBUILT(c);
    ASSERT_EQ(c.status, Status::ok) << c.message;
    EXPECT_EQ(blocksNamed(c.ir, "while"), 0u) << c.ir;
    EXPECT_EQ(blocksNamed(c.ir, "next"), 3u) << c.ir;
    ASSERT_TRUE(c.resultSet);
    EXPECT_EQ(c.result.kind, ShapeKind::bool_);
    EXPECT_EQ(c.result.bool_, 0);
    EXPECT_EQ(c.verified, "");
}

TEST_F(ControlLower, AWhileCountingOverKnownValuesFolds) {
    Compiled counted = compileBody(
        "def f(x):\n    i = 0\n    while i < 3:\n        i += 1\n"
        "    return i\n");
    SKIP_UNBUILT(counted);
    ASSERT_EQ(counted.status, Status::ok) << counted.message;
    EXPECT_EQ(blocksNamed(counted.ir, "while"), 0u) << counted.ir;
    ASSERT_TRUE(counted.resultSet);
    EXPECT_EQ(counted.result.int_, 3);
}

TEST_F(ControlLower, NineIterationsUnrollEightThenLoopAndTheNextCompilationLoopsAtOnce) {
    // One reading compiled twice (a reading lives as long as the process in a language's
    // cache, so its loop is the same key the second time).
    front::FunctionIR* ir = read(kNineTurns);
    ASSERT_NE(ir, nullptr);
    Compiled runs[2];
    for (Compiled& c : runs) {
        Bare bare("t_ctl_nine");
        c = emitReading(&bare.c, "t_ctl_nine_f", ir);
        c.againForLoops = compile::againForLoops(&bare.c);
    }
    front::freeFunction(ir);
    SKIP_UNBUILT(runs[0]);
    ASSERT_EQ(runs[0].status, Status::ok) << runs[0].message;
    EXPECT_EQ(blocksNamed(runs[0].ir, "next"), compile::kWhileUnrollIterations) << runs[0].ir;
    EXPECT_EQ(blocksNamed(runs[0].ir, "while"), 1u) << runs[0].ir;
    EXPECT_EQ(blocksNamed(runs[0].ir, "body"), 1u) << runs[0].ir;
    EXPECT_EQ(runs[0].verified, "");
    EXPECT_TRUE(runs[0].againForLoops) << "the module is compiled again without the copies";
    EXPECT_FALSE(runs[1].againForLoops);
    // The loop gave up unrolling once: it runs at run time from the start.
    ASSERT_EQ(runs[1].status, Status::ok) << runs[1].message;
    EXPECT_EQ(blocksNamed(runs[1].ir, "next"), 0u) << runs[1].ir;
    EXPECT_EQ(blocksNamed(runs[1].ir, "while"), 1u) << runs[1].ir;
    EXPECT_EQ(runs[1].verified, "");
}

TEST_F(ControlLower, ARunTimeConditionLoopsWithoutUnrolledCopies) {
    Compiled c = compileBody(
        "def f(x):\n    n = 0\n    while x:\n        n = x\n"
        "        x = None\n    else:\n        n = 10\n    return n\n");
    SKIP_UNBUILT(c);
    ASSERT_EQ(c.status, Status::ok) << c.message;
    EXPECT_EQ(blocksNamed(c.ir, "next"), 0u) << c.ir;
    for (const char* block : {"while", "body", "whileelse", "endwhile"})
        EXPECT_EQ(blocksNamed(c.ir, block), 1u) << block << "\n" << c.ir;
    EXPECT_EQ(c.verified, "");
}

TEST_F(ControlLower, ABodyPastTwelveStatementsIsNeverUnrolled) {
    std::string source = "def f(x):\n    go, a = True, False\n    while go:\n";
    for (int k = 0; k < 12; k++) source += "        x = x\n";
    source += "        go, a = a, False\n    return x\n";
    Compiled c = compileBody(source.c_str());
    SKIP_UNBUILT(c);
    ASSERT_EQ(c.status, Status::ok) << c.message;
    EXPECT_EQ(blocksNamed(c.ir, "next"), 0u) << c.ir;
    EXPECT_EQ(blocksNamed(c.ir, "while"), 1u) << c.ir;
}

TEST_F(ControlLower, ABreakInRunTimeFlowOfAnUnrolledForAsksForTheLoopAtRunTime) {
    front::FunctionIR* ir = read(
        "def f(x):\n    n = 0\n    for k in (1, 2, 3):\n        if x:\n"
        "            break\n        n = k\n    return n\n");
    ASSERT_NE(ir, nullptr);
    Compiled runs[2];
    bool retry[2];
    for (int i = 0; i < 2; i++) {
        Bare bare("t_ctl_break");
        runs[i] = emitReading(&bare.c, "t_ctl_break_f", ir);
        retry[i] = bare.c.retry;
    }
    front::freeFunction(ir);
    SKIP_UNBUILT(runs[0]);
    ASSERT_EQ(runs[0].status, Status::unsupported);
    EXPECT_NE(runs[0].message.find("a break or continue in run-time control flow of a loop "
                                   "unrolled: compiled again, a loop at run time"),
              std::string::npos)
        << runs[0].message;
    EXPECT_TRUE(retry[0]) << "the module is compiled again";
    // Compiled again, the loop runs at run time over the tuple.
    ASSERT_EQ(runs[1].status, Status::ok) << runs[1].message;
    EXPECT_FALSE(retry[1]);
    EXPECT_EQ(blocksNamed(runs[1].ir, "for"), 1u) << runs[1].ir;
    EXPECT_EQ(blocksNamed(runs[1].ir, "next"), 0u) << runs[1].ir;
    EXPECT_EQ(runs[1].verified, "");
}

// --- for ----------------------------------------------------------------------------------

TEST_F(ControlLower, AForOverFewKnownItemsIsUnrolledAndPastTheBoundLoops) {
    struct Row {
        const char* source;
        size_t nextBlocks;
        size_t forBlocks;
    } rows[] = {
        {"def f(x):\n    n = 0\n    for k in (1, 2, 3):\n        n = k\n    return n\n", 3, 0},
        {"def f(x):\n    n = 0\n    for k in range(3):\n        n = k\n    return n\n", 3, 0},
        {"def f(x):\n    n = 0\n    for k in range(100000):\n        n = k\n    return n\n", 0, 1},
        {"def f(x):\n    n = 0\n    for k in range(x):\n        n = k\n    return n\n", 0, 1},
        {"def f(x):\n    n = 0\n    for k in x:\n        n = k\n    return n\n", 0, 1},
    };
    for (const Row& row : rows) {
        Compiled c = compileBody(row.source);
        SKIP_UNBUILT(c);
        ASSERT_EQ(c.status, Status::ok) << row.source << c.message;
        EXPECT_EQ(blocksNamed(c.ir, "next"), row.nextBlocks) << row.source << c.ir;
        EXPECT_EQ(blocksNamed(c.ir, "for"), row.forBlocks) << row.source << c.ir;
        EXPECT_EQ(c.verified, "") << row.source;
    }
}

// --- try ----------------------------------------------------------------------------------

TEST_F(ControlLower, FinallyCodeIsCompiledOnEveryWayOut) {
    struct Row {
        const char* name;
        const char* source;
        size_t cleanups;  // copies of the finally code
    } rows[] = {
        {"error path only", "def f(x):\n    try:\n        x = x\n    finally:\n        x = 7\n", 2},
        {"return", "def f(x):\n    try:\n        return x\n    finally:\n        x = 7\n", 3},
        {"break",
         "def f(x):\n    while x:\n        try:\n            break\n        finally:\n"
         "            x = 7\n",
         3},
    };
    for (const Row& row : rows) {
        Compiled c = compileBody(row.source);
        SKIP_UNBUILT(c);
        ASSERT_EQ(c.status, Status::ok) << row.name << ": " << c.message;
        // The finally code stores the constant 7 into x's slot.
        EXPECT_EQ(countOf(c.ir, "store i64 7"), row.cleanups) << row.name << "\n" << c.ir;
        EXPECT_EQ(blocksNamed(c.ir, "finally_error"), 1u) << row.name;
        EXPECT_EQ(blocksNamed(c.ir, "finally_drop"), 1u) << row.name;
        // The failure is set aside before the finally code and raised again after it.
        EXPECT_NE(c.ir.find("@wn_exc_catch"), std::string::npos) << row.name;
        EXPECT_NE(c.ir.find("@wn_raise("), std::string::npos) << row.name;
        EXPECT_EQ(c.verified, "") << row.name;
    }
}

TEST_F(ControlLower, AHandlerClassGivenAsARunTimeValueIsACompileError) {
    Compiled c = compileBody("def f(x):\n    try:\n        x = 1\n    except x:\n        pass\n");
    SKIP_UNBUILT(c);
    ASSERT_EQ(c.status, Status::unsupported);
    EXPECT_NE(c.message.find("an except's classes must be known when compiling"), std::string::npos)
        << c.message;
}

TEST_F(ControlLower, ABareRaiseOutsideAHandlerIsACompileError) {
    Compiled c = compileBody("def f(x):\n    raise\n");
    SKIP_UNBUILT(c);
    ASSERT_EQ(c.status, Status::unsupported);
    EXPECT_NE(c.message.find("a bare `raise` outside an except can't be compiled"),
              std::string::npos)
        << c.message;
}

// A native exception value of the kind whose args are the one str text (new reference).
value::Value nativeException(errors::Kind kind, const char* text) {
    value::Str* str = value::newStr(reinterpret_cast<const uint8_t*>(text), strlen(text));
    value::Value arg = value::Value::of(value::TagStr, str);
    value::Value out = value::Value::none();
    helpers::Ctx ctx{};
    EXPECT_TRUE(wn_new_exception(&ctx, 0, 0, int32_t(kind), &arg, 1, &out));
    value::decref(arg);
    helpers::endCtx(&ctx);
    return out;
}

TEST_F(ControlLower, FailuresThroughTryStatementsAtRunTime) {
    struct Row {
        const char* name;
        const char* source;
        bool returned;
        const char* failure;  // the run's failure text ("" when it returned)
    } rows[] = {
        {"an inner try in the finally code can't catch it",
         "def f(x):\n    try:\n        raise x\n    finally:\n        try:\n"
         "            raise x\n        except BaseException:\n            pass\n",
         false, "first"},
        {"a new failure of the finally code replaces it",
         "def f(x):\n    try:\n        raise x\n    finally:\n"
         "        assert False, \"second\"\n",
         false, "AssertionError: second"},
        {"no failure: the finally code runs and the body returns",
         "def f(x):\n    try:\n        pass\n    finally:\n        x = x\n", true, ""},
        {"a handler takes it: nothing is left",
         "def f(x):\n    try:\n        raise x\n    except ValueError:\n        pass\n"
         "    finally:\n        pass\n",
         true, ""},
        {"a failure in a handler's body drops the caught exception",
         "def f(x):\n    try:\n        raise x\n    except ValueError:\n"
         "        assert False, \"second\"\n",
         false, "AssertionError: second"},
        {"a break out of a handler's body drops the caught exception",
         "def f(x):\n    while True:\n        try:\n            raise x\n"
         "        except ValueError as e:\n            break\n",
         true, ""},
        {"a bare raise in the handler raises the caught exception",
         "def f(x):\n    try:\n        raise x\n    except ValueError:\n        raise\n", false,
         "first"},
    };
    for (const Row& row : rows) {
        value::Value x = nativeException(errors::Kind::ValueError, "first");
        // The first run fills the runtime's one-time caches; the second must leave nothing.
        Ran warm = run(row.source, x);
        value::decref(warm.result);
        int64_t live = pool::liveBlocks();
        Ran ran = run(row.source, x);
        value::decref(ran.result);
        int64_t after = pool::liveBlocks();
        uint64_t count = x.as<value::Exc>()->h.count;
        value::decref(x);
        SKIP_UNBUILT(ran.compiled);
        ASSERT_EQ(ran.compiled.status, Status::ok) << row.name << ": " << ran.compiled.message;
        EXPECT_EQ(ran.returned, row.returned) << row.name << "\n" << ran.compiled.ir;
        EXPECT_EQ(ran.failed, !row.returned) << row.name;
        EXPECT_EQ(ran.failure, row.failure) << row.name;
        if (!row.returned && std::string(row.failure) == "first") {
            EXPECT_EQ(ran.kind, uint8_t(errors::Kind::ValueError)) << row.name;
        }
        EXPECT_EQ(after, live) << row.name << ": blocks leaked or freed twice";
        EXPECT_EQ(count, 1u) << row.name << ": the test's own reference alone";
    }
}

// Python's repr of the values these tests make: None, bools, ints, strs without quotes
// inside, tuples, lists and dicts.
std::string shown(value::Value v) {
    auto joined = [](const value::Value* items, uint64_t n, const char* open, const char* close,
                     bool oneComma) {
        std::string out = open;
        for (uint64_t i = 0; i < n; i++) out += (i ? ", " : "") + shown(items[i]);
        if (oneComma && n == 1) out += ",";
        return out + close;
    };
    switch (v.tag) {
    case value::TagNone: return "None";
    case value::TagBool: return v.payload ? "True" : "False";
    case value::TagInt:
    case value::TagPint: return std::to_string(int64_t(v.payload));
    case value::TagStr: return "'" + std::string(v.as<value::Str>()->text()) + "'";
    case value::TagTuple: {
        value::Tuple* t = v.as<value::Tuple>();
        return joined(t->items(), t->count, "(", ")", true);
    }
    case value::TagList: {
        value::List* l = v.as<value::List>();
        return joined(l->items, l->count, "[", "]", false);
    }
    case value::TagDict: {
        value::Dict* d = v.as<value::Dict>();
        std::string out = "{";
        bool first = true;
        for (uint64_t i = 0; i < d->used; i++) {
            const value::DictEntry& entry = d->entries[i];
            if (entry.key.tag == value::TagDeleted) continue;
            out += (first ? "" : ", ") + shown(entry.key) + ": " + shown(entry.value);
            first = false;
        }
        return out + "}";
    }
    default: return "<tag " + std::to_string(v.tag) + ">";
    }
}

// Loops and comprehensions run on the list [3, 0, 5] give what Python gives.
TEST_F(ControlLower, LoopsAndComprehensionsRunAsPythonRunsThem) {
    const char* rows[] = {
        "def f(x):\n    n = None\n    for k in x:\n        n = k\n    return n\n",
        "def f(x):\n    n = None\n    for k in x:\n        if not k:\n            break\n"
        "        n = k\n    else:\n        n = 'all'\n    return n\n",
        "def f(x):\n    n = None\n    for k in x:\n        if k:\n            continue\n"
        "        n = k\n    else:\n        n = (n, 'else')\n    return n\n",
        "def f(x):\n    n = None\n    for k in range(100000):\n        n = k\n    return n\n",
        "def f(x):\n    n = None\n    for k in range(x[0]):\n        n = k\n    return n\n",
        "def f(x):\n    n = None\n    for k in range(x[2], x[1], -2):\n        n = (n, k)\n"
        "    return n\n",
        "def f(x):\n    n = None\n    for k in (1, 2, 3):\n        n = k\n    return n\n",
        "def f(x):\n    n = None\n    for a, b in ((1, 2), (3, 4)):\n        n = b\n    return n\n",
        "def f(x):\n    n = None\n    for a, b in [(k, k) for k in x]:\n        n = a\n"
        "    return n\n",
        "def f(x):\n    y = x\n    n = 0\n    while y:\n        n = y\n        y = None\n"
        "    else:\n        n = (n, 'else')\n    return n\n",
        "def f(x):\n    return [k for k in x]\n",
        "def f(x):\n    return [k for k in x if k]\n",
        "def f(x):\n    return [(k, j) for k in x for j in (1, 2)]\n",
        "def f(x):\n    return [(k, j) for k in (1, 2) for j in x if j]\n",
        "def f(x):\n    return {k: True for k in x}\n",
        "def f(x):\n    return [k for k in ()]\n",
        "def f(x):\n    return any(k for k in x)\n",
        "def f(x):\n    return all(k for k in x)\n",
        "def f(x):\n    return any(k for k in ())\n",
        "def f(x):\n    return all(k for k in ())\n",
        "def f(x):\n    return all(k for k in x if k)\n",
        kThreeTurns,
        kNineTurns,
    };
    PyObject* list = PyRun_String("[3, 0, 5]", Py_eval_input, helpers_, helpers_);
    ASSERT_NE(list, nullptr);
    value::Value x = value::Value::none();
    ASSERT_EQ(convert::convert(list, true, &x), 0);
    for (const char* source : rows) {
        PyObject* src = PyUnicode_FromString(source);
        PyObject* fn =
            PyObject_CallFunctionObjArgs(PyDict_GetItemString(helpers_, "load"), src, nullptr);
        Py_DECREF(src);
        ASSERT_NE(fn, nullptr) << source;
        PyObject* expected = PyObject_CallOneArg(fn, list);
        Py_DECREF(fn);
        ASSERT_NE(expected, nullptr) << source;
        Ran ran = run(source, x);
        if (ran.compiled.status == Status::unsupported &&
            ran.compiled.message.find("isn't compiled yet") != std::string::npos) {
            Py_DECREF(expected);
            continue;  // needs a part of the lowering this build leaves out
        }
        EXPECT_EQ(ran.compiled.status, Status::ok) << source << ran.compiled.message;
        EXPECT_TRUE(ran.returned) << source << ran.failure << "\n" << ran.compiled.ir;
        // The result read natively against Python's repr.
        std::string got = shown(ran.result);
        value::decref(ran.result);
        PyObject* expectedText = PyObject_Repr(expected);
        ASSERT_NE(expectedText, nullptr);
        EXPECT_EQ(got, PyUnicode_AsUTF8(expectedText)) << source;
        Py_DECREF(expectedText);
        EXPECT_EQ(x.as<value::List>()->h.count, 1u)
            << source << ": x keeps the test's reference alone";
        Py_DECREF(expected);
    }
    value::decref(x);
    Py_DECREF(list);
}

struct MaskRow {
    const char* expression;
    uint64_t mask;
};

TEST_F(ControlLower, HandlerClassMasks) {
    using errors::Kind;
    auto bit = [](Kind k) { return uint64_t(1) << uint32_t(k); };
    const MaskRow rows[] = {
        {"ValueError", bit(Kind::ValueError)},
        {"(ValueError, KeyError)", bit(Kind::ValueError) | bit(Kind::KeyError)},
        {"(ValueError, (KeyError, IndexError))",
         bit(Kind::ValueError) | bit(Kind::KeyError) | bit(Kind::IndexError)},
        {"type('MyError', (Exception,), {})", uint64_t(1) << 63},
        {"(ValueError, type('MyError', (Exception,), {}))", bit(Kind::ValueError) | uint64_t(1)
                                                                                        << 63},
        {"type('T', (tuple,), {})((ValueError,))", uint64_t(1) << 63},
        {"()", 0},
        {"ZeroDivisionError", bit(Kind::ZeroDivisionError)},
    };
    for (const MaskRow& row : rows) {
        PyObject* value = PyRun_String(row.expression, Py_eval_input, helpers_, helpers_);
        ASSERT_NE(value, nullptr) << row.expression;
        EXPECT_EQ(compile::exceptClassMask(value), row.mask) << row.expression;
        Py_DECREF(value);
    }
}

TEST_F(ControlLower, UnrollKeysStayInTheirSets) {
    static const front::Expr loopA{}, loopB{};
    Bare bare("t_ctl_keys");
    EXPECT_FALSE(compile::loopNotUnrolled(&loopA));
    ASSERT_EQ(compile::noteLoopNotUnrolled(&bare.c, nullptr, &loopA), Status::ok);
    EXPECT_TRUE(compile::loopNotUnrolled(&loopA));
    EXPECT_FALSE(compile::loopAtRunTime(&loopA)) << "the two sets are apart";
    ASSERT_EQ(compile::noteLoopAtRunTime(&loopB), Status::ok);
    EXPECT_TRUE(compile::loopAtRunTime(&loopB));
    EXPECT_FALSE(compile::loopNotUnrolled(&loopB));
}

// The attempt that gives up on a loop asks for another: the copies of the body it made are
// thrown away, and the next attempt compiles the loop at run time from the start. That holds
// when another compile gave up on the same loop while this one was unrolling it, too.
TEST_F(ControlLower, AnAttemptThatGivesUpOnALoopIsCompiledAgain) {
    static const front::Expr loop{}, meanwhile{};
    Bare bare("t_ctl_again");
    uint64_t needs = bare.c.needs;
    EXPECT_FALSE(compile::againForLoops(&bare.c)) << "nothing given up on yet";
    ASSERT_EQ(compile::noteLoopNotUnrolled(&bare.c, nullptr, &loop), Status::ok);
    EXPECT_TRUE(compile::againForLoops(&bare.c));
    EXPECT_EQ(bare.c.needs, needs + 1);
    EXPECT_EQ(bare.c.retry, 1);
    EXPECT_TRUE(compile::loopNotUnrolled(&loop)) << "the next attempt knows it";
    Bare other("t_ctl_other");
    ASSERT_EQ(compile::noteLoopNotUnrolled(&other.c, nullptr, &meanwhile), Status::ok);
    ASSERT_EQ(compile::noteLoopNotUnrolled(&bare.c, nullptr, &meanwhile), Status::ok);
    EXPECT_EQ(bare.c.loopsGivenUp.count, 2u);
}

// A loop's kept key is the same for another reading of the same function (a later process):
// its file and its condition's place and kind, not the addresses.
TEST_F(ControlLower, AKeptLoopKeyNamesTheLoopInEveryReading) {
    front::FunctionIR* ir = read(kNineTurns);
    ASSERT_NE(ir, nullptr);
    const front::Expr* test = firstWhile(ir)->while_.test;
    uint64_t key = compile::keptLoopKey(ir, test);
    front::Expr copy = *test;  // the same condition read again, at another address
    EXPECT_EQ(compile::keptLoopKey(ir, &copy), key);
    copy.position += 1;
    EXPECT_NE(compile::keptLoopKey(ir, &copy), key) << "another place";
    front::FunctionIR elsewhere = *ir;
    elsewhere.fileName = front::Text{"other.py", 8};
    EXPECT_NE(compile::keptLoopKey(&elsewhere, test), key) << "another file";
    front::freeFunction(ir);
}

// A loop an earlier process gave up on (its kept key among the generation's known facts) runs
// at run time from the first attempt: no copies, and no other attempt asked for.
TEST_F(ControlLower, ALoopAnEarlierProcessGaveUpOnRunsAtRunTimeAtOnce) {
    front::FunctionIR* ir = read(kNineTurns);
    ASSERT_NE(ir, nullptr);
    driver::KnownFrames known{};
    ASSERT_TRUE(known.loops.push(compile::keptLoopKey(ir, firstWhile(ir)->while_.test)));
    driver::CompileInputs inputs{};
    inputs.knownFrames = &known;
    Compiled run;
    bool again = false;
    {
        Bare bare("t_ctl_kept");
        bare.c.inputs = &inputs;
        run = emitReading(&bare.c, "t_ctl_kept_f", ir);
        again = compile::againForLoops(&bare.c);
        bare.c.inputs = nullptr;
    }
    EXPECT_TRUE(compile::loopNotUnrolled(firstWhile(ir)->while_.test)) << "joined the set";
    front::freeFunction(ir);
    known.free();
    SKIP_UNBUILT(run);
    ASSERT_EQ(run.status, Status::ok) << run.message;
    EXPECT_EQ(blocksNamed(run.ir, "next"), 0u) << run.ir;
    EXPECT_EQ(blocksNamed(run.ir, "while"), 1u) << run.ir;
    EXPECT_FALSE(again);
}

// --- comprehensions -----------------------------------------------------------------------

TEST_F(ControlLower, ComprehensionBlocks) {
    struct Row {
        const char* source;
        size_t loops;  // "comp" blocks
        size_t filters;
    } rows[] = {
        {"def f(x):\n    return [k for k in (1, 2, 3)]\n", 0, 0},
        {"def f(x):\n    return [k for k in x]\n", 1, 0},
        {"def f(x):\n    return [k for k in (1, 2) if x]\n", 0, 2},
        {"def f(x):\n    return [j for k in x for j in k]\n", 2, 0},
        {"def f(x):\n    return {k: 1 for k in x}\n", 1, 0},
    };
    for (const Row& row : rows) {
        Compiled c = compileBody(row.source);
        SKIP_UNBUILT(c);
        ASSERT_EQ(c.status, Status::ok) << row.source << c.message;
        EXPECT_EQ(blocksNamed(c.ir, "comp"), row.loops) << row.source << c.ir;
        EXPECT_EQ(blocksNamed(c.ir, "comp_keep"), row.filters) << row.source << c.ir;
        EXPECT_EQ(c.verified, "") << row.source;
    }
}

TEST_F(ControlLower, AGeneratorNotDrainedAtOnceRunsAsPython) {
    Compiled c = compileBody("def f(x):\n    g = (k for k in x)\n    return g\n");
    SKIP_UNBUILT(c);
    ASSERT_EQ(c.status, Status::unsupported);
    EXPECT_NE(c.message.find("a generator expression that its consumer doesn't drain at once"),
              std::string::npos)
        << c.message;
}


// --- early exits --------------------------------------------------------------------------

// Each body runs twice on the list [3, 0, 5] (the first run fills the runtime's one-time
// caches); the second gives Python's result and leaves no block and no reference of x behind.
TEST_F(ControlLower, EarlyExitsReleaseWhatTheLoopHeld) {
    struct Row {
        const char* name;
        const char* source;
        const char* expected;
    } rows[] = {
        {"any() decided by a tuple's first item releases the rest of the tuple",
         "def f(x):\n    return any(k for k in (x, x))\n", "True"},
        {"all() decided by a tuple's first item releases the rest of the tuple",
         "def f(x):\n    return all(not k for k in (x, x))\n", "False"},
        {"any() decided by a list's first item releases the rest of the list",
         "def f(x):\n    return any(k for k in [x, x])\n", "True"},
        {"any() over known items whose element is known only at run time",
         "def f(x):\n    return any(k[1] for k in (x, x))\n", "False"},
        {"any() decided early inside a loop at run time leaves no walked list behind",
         "def f(x):\n    n = 0\n    for j in x:\n        if any(k for k in x):\n"
         "            n = j\n    return n\n",
         "5"},
        {"a loop left through a caught failure leaves no walked list behind",
         "def f(x):\n    n = 0\n    for j in x:\n        try:\n            for k in x:\n"
         "                n = 1 // k\n        except ZeroDivisionError:\n            n = j\n"
         "    return n\n",
         "5"},
        {"a continue out of a handler that may re-raise leaves no caught exception behind",
         "def f(x):\n    n = 0\n    for k in x:\n        try:\n            n = 1 // (k - k)\n"
         "        except ZeroDivisionError:\n            if k >= 0:\n                continue\n"
         "            raise\n    return n\n",
         "0"},
        {"a continue out of finally code on the error path leaves no failure behind",
         "def f(x):\n    n = 0\n    for k in x:\n        try:\n            n = 1 // (k - k)\n"
         "        finally:\n            continue\n    return n\n",
         "0"},
    };
    PyObject* list = PyRun_String("[3, 0, 5]", Py_eval_input, helpers_, helpers_);
    ASSERT_NE(list, nullptr);
    for (const Row& row : rows) {
        value::Value x = value::Value::none();
        ASSERT_EQ(convert::convert(list, true, &x), 0);
        Ran warm = run(row.source, x);
        value::decref(warm.result);
        int64_t live = pool::liveBlocks();
        Ran ran = run(row.source, x);
        std::string got = ran.returned ? shown(ran.result) : "";
        value::decref(ran.result);
        int64_t after = pool::liveBlocks();
        uint64_t count = x.as<value::List>()->h.count;
        value::decref(x);
        // Every part of the lowering is built: a refusal here is a fault of its own.
        EXPECT_EQ(ran.compiled.status, Status::ok) << row.name << ": " << ran.compiled.message;
        if (ran.compiled.status != Status::ok) continue;
        EXPECT_TRUE(ran.returned) << row.name << ": " << ran.failure;
        EXPECT_EQ(got, row.expected) << row.name;
        EXPECT_EQ(after, live) << row.name << ": blocks leaked or freed twice";
        EXPECT_EQ(count, 1u) << row.name << ": the test's own reference alone\n"
                             << ran.compiled.ir;
    }
    Py_DECREF(list);
}


// A handler of wuna.Return that reads only r.args receives the carried value, no exception
// object. A broad handler with a bare raise may receive a jump as its object: the raise tells
// at run time which jump it received and issues that jump again (the end-to-end tests run
// those), and a failure goes on as the failure it is.
TEST_F(ControlLower, ABareRaiseInAJumpHandlerIssuesTheJumpAgainAndArgsAloneTakeTheCarriedValue) {
    // The wuna module's jump classes, as the front end's tests stand them in.
    ASSERT_EQ(PyRun_SimpleString(
                  "import sys, types\n"
                  "if 'wuna' not in sys.modules:\n"
                  "    stand_in = types.ModuleType('wuna')\n"
                  "    for name in ('Return', 'Break', 'Continue', 'TailCall', 'Throw'):\n"
                  "        setattr(stand_in, name, type(name, (Exception,), {'__module__': "
                  "'wuna'}))\n"
                  "    sys.modules['wuna'] = stand_in\n"),
              0);
    struct Row {
        const char* name;
        const char* source;
        const char* returned;  // the value shown, for a body that returns
        bool controlValue;     // a carried value is read (wn_control_value)
        bool reraised;         // a bare raise tells at run time which jump it received
    } rows[] = {
        {"args alone: the carried value",
         "from wuna import Return\ndef f(x):\n    try:\n        raise Return(x)\n"
         "    except Return as r:\n        return r.args\n",
         "(<tag 10>,)", true, false},
        {"a bare raise of a failure: the failure",
         "from wuna import Return\ndef f(x):\n    try:\n        raise x\n"
         "    except BaseException:\n        raise\n",
         nullptr, true, true},
    };
    for (const Row& row : rows) {
        value::Value x = nativeException(errors::Kind::ValueError, "first");
        Ran ran = run(row.source, x);
        std::string got = ran.returned ? shown(ran.result) : "";
        value::decref(ran.result);
        value::decref(x);
        ASSERT_EQ(ran.compiled.status, Status::ok) << row.name << ": " << ran.compiled.message;
        EXPECT_EQ(ran.returned, row.returned != nullptr) << row.name << ": " << ran.failure;
        if (row.returned) {
            EXPECT_EQ(got, row.returned) << row.name;
        } else {
            EXPECT_NE(ran.failure.find("first"), std::string::npos) << row.name;
        }
        EXPECT_EQ(ran.compiled.ir.find("@wn_control_value(") != std::string::npos,
                  row.controlValue)
            << row.name;
        EXPECT_EQ(ran.compiled.ir.find("reraise_jump") != std::string::npos, row.reraised)
            << row.name;
    }
}


// Python unbinds a handler's name when the handler ends, whatever it held before the try: a
// read after the statement is not compiled (the semantic runs as Python, which raises), a new
// assignment reads as usual.
TEST_F(ControlLower, AHandlersNameIsUnboundAfterTheHandler) {
    Compiled c = compileBody(
        "def f(x):\n    e = x\n    try:\n        raise x\n    except ValueError as e:\n"
        "        pass\n    return e\n");
    ASSERT_EQ(c.status, Status::unsupported) << c.ir;
    EXPECT_NE(c.message.find("'e' may be read before it is assigned"), std::string::npos)
        << c.message;
    Compiled again = compileBody(
        "def f(x):\n    try:\n        raise x\n    except ValueError as e:\n        pass\n"
        "    e = 1\n    return e\n");
    EXPECT_EQ(again.status, Status::ok) << again.message;
}

}  // namespace

}  // namespace wuna
