// The operator emitters, compiled, loaded through the code engine and run against the running
// interpreter: binary operators on run-time operands of every kind (small ints overflowing
// into big ints or IntegerOverflow, floats, strs, mixes, division by zero with Python's text),
// the small-int fast paths' floor rules, unary operators, comparisons (str constants, ints
// beyond 64 bits, identity with None and bools, kinds that don't compare), augmented
// assignment changing lists in place, wrapping arithmetic, byte readers, the big-int check and
// type keys; and what is folded while compiling (errors left to run time). Every run also
// checks that the code drops exactly the references it was given (the pool's live blocks).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "compiler/codegen/lower.h"
#include "compiler/codegen/operators.h"
#include "tests/native/backend_test_support.h"
#include "tests/native/helper_outcomes.h"
#include "tests/native/python_values.h"
#include "tests/native/toolkit_support.h"
#include "wuna/runtime/convert.h"
#include "wuna/runtime/helpers/ctx.h"
#include "wuna/runtime/helpers/helpers.h"
#include "wuna/runtime/helpers/libm.h"
#include "wuna/runtime/helpers/table.h"
#include "wuna/runtime/value.h"

namespace wuna {

namespace {

using namespace toolkit_testing;
using compile::KnownKind;
using compile::Operand;
using compile::Shape;
using compile::ShapeKind;
using front::BinaryOp;
using front::CompareOp;
using front::UnaryOp;
using helpers::Ctx;
using value::Value;
// A reference rather than a copy, so entries filled into llvmapi::table after static
// initialization are seen here too.
const llvmapi::Table& T = llvmapi::table;

// The function number handed to the base class for every Pair. kSite goes to newSemantic,
// materialize and emitBigIntCheck alike, so the code emitted in these tests shares one site
// number.
constexpr uint32_t kProgramFunction = 9;
constexpr int32_t kSite = 3;

// Indexed by the numeric value of BinaryOp, so the order here must follow the enum. A symbol out
// of place would make binaryText ask Python for another operator than the one compiled, and right
// code would look wrong.
const char* const kBinarySymbols[] = {"+", "-", "*", "/", "//", "%", "**", "<<", ">>", "|", "^", "&"};
// Indexed by CompareOp in the same way; the comparison test walks it up to front::kCompareOpCount,
// so an operator added to the enum needs its symbol here.
const char* const kCompareSymbols[] = {"==", "!=", "<", "<=", ">", ">=", "is", "is not", "in",
                                       "not in"};

// A function <name>(ctx, left tag, left payload, right tag, right payload, out) -> i1: the
// test's body turns the two values into shapes and stores the result into out; a failure
// returns false.
struct Pair : Function {
    // Where emitted code goes on failure: the constructor makes it e.errorTarget, and its one
    // instruction returns false to the test.
    llvmapi::BasicBlockRef error;
    // Created in the constructor and ended in the destructor, so a body may use it only while its
    // Pair lives. What a test wants to know afterwards, such as s->ended, it must copy out inside
    // the body.
    compile::Semantic* s;
    // The parameter types follow the signature above, which fixes the numbers used below: 0 is
    // ctx, 1 and 2 the left value, 3 and 4 the right value, 5 the out pointer. The error block is
    // filled through a builder of its own, so the emitter's own insertion point is not moved to
    // it.
    Pair(compile::Compiler* c, const char* name)
        : Function(c, name, kProgramFunction,
                   {c->module.ptr, c->module.i64, c->module.i64, c->module.i64, c->module.i64,
                    c->module.ptr}) {
        error = T.LLVMAppendBasicBlockInContext(m->context, fn, "error");
        llvmapi::BuilderRef b = T.LLVMCreateBuilderInContext(m->context);
        T.LLVMPositionBuilderAtEnd(b, error);
        T.LLVMBuildRet(b, T.LLVMConstInt(m->i1, 0, 0));
        T.LLVMDisposeBuilder(b);
        e.errorTarget = error;
        s = compile::newSemantic(c, nullptr, 0, kSite);
    }
    ~Pair() { compile::endSemantic(s); }
    // The kind is the test's promise about the values it will pass later. Nothing here checks it
    // at run time, so a function built with KnownKind::int_ must be called with plain or checked
    // ints only.
    Shape left(KnownKind kind = KnownKind::unknown) { return dyn(1, kind); }
    Shape right(KnownKind kind = KnownKind::unknown) { return dyn(3, kind); }
    // Reads two neighbouring parameters: first is the tag and first + 1 the payload, so left()
    // covers 1 and 2 and right() covers 3 and 4. The operand carries no function node, so the
    // emitters see an ordinary value and not a known function.
    Shape dyn(unsigned first, KnownKind kind) {
        Operand o{};
        o.tag = param(first);
        o.payload = param(first + 1);
        o.functionNode = compile::kNoFunctionNode;
        o.kind = kind;
        return compile::dynShape(o);
    }
    // Constants reach this as shapes without any emitted value; materialize turns them, like
    // run-time values, into a tag word and a payload word. The tag is written at the out pointer
    // itself and the payload at the place slotPayload gives. A failed ASSERT leaves only this
    // method, not the body that called it.
    void store(const Shape& result) {
        Operand o;
        ASSERT_EQ(compile::materialize(&e, result, kSite, &o), Status::ok);
        compile::storeWord(&e, o.tag, param(5));
        compile::storeWord(&e, o.payload, compile::slotPayload(&e, param(5)));
    }
};

using Body = std::function<void(Pair&)>;
using Fn = bool (*)(void*, int64_t, int64_t, int64_t, int64_t, Value*);

// The length comes from strlen, so a text with a zero byte inside would be cut there. Callers pass
// string literals, whose characters outlive the shape.
Shape strShape(const char* text) {
    Shape s{};
    s.kind = ShapeKind::str;
    s.str = front::Text{text, strlen(text)};
    return s;
}

// The default kind is pint, the plain int that may grow into a big int; a checked int constant has
// the kind int_, as the result of emitBigIntCheck on a constant shows.
Shape intShape(int64_t v, ShapeKind kind = ShapeKind::pint) {
    Shape s{};
    s.kind = kind;
    s.int_ = v;
    return s;
}

// eval() prints and clears what it raised; the expected side needs the exception itself.
PyObject* evalRaising(const std::string& expression) {
    // Gives a new reference, or null with the exception still set; the caller must then compare or
    // clear it before more Python code runs. One dictionary serves as globals and locals, so names
    // defined through testing_support::run are found, also from inside lambdas.
    return PyRun_String(expression.c_str(), Py_eval_input, testing_support::namespaceDict(),
                        testing_support::namespaceDict());
}

// Keeps the pointer and copies no items, so the array must outlive each use of the shape. The str
// constants test passes a static array for this reason.
Shape tupleShape(Shape* items, uint64_t count) {
    Shape s{};
    s.kind = ShapeKind::tuple;
    s.tuple.items = items;
    s.tuple.count = count;
    return s;
}

using ShapeOf = std::function<Shape(Pair&)>;

// A body comparing the shapes the two makers give, storing the result.
Body comparing(CompareOp op, ShapeOf left, ShapeOf right) {
    // The shapes are made when the body runs and not here, because left() and right() need the
    // parameters of a Pair that doesn't exist yet. A maker for a constant simply ignores its
    // argument.
    return [op, left, right](Pair& f) {
        Shape l = left(f), r = right(f), out;
        ASSERT_EQ(compile::emitCompare(&f.e, f.s, op, &l, &r, 0, &out), Status::ok);
        f.store(out);
    };
}

// Runs go through build(), which compiles and loads the bodies, then expectRun() or a direct call,
// then expectSame() against Python. All runs of a test share one ctx, so a failure has to be
// cleared before the next run, and the pool's block count taken at the end of build() must be
// reached again in TearDown.
class Lowering : public toolkit_testing::EngineFixture<testing_support::WithPython> {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // The hooks are global state: they are saved before makeProxy is replaced and put back in
        // TearDown, so that other tests in the process don't inherit copyProxy.
        savedHooks = convert::hooks;
        convert::hooks.makeProxy = testing_support::copyProxy;
        helpers::findLibm();
        // A fresh context for each test, so no error or parked tail call of an earlier one shows
        // through; the conversion settings are then copied in from the default context.
        ctx = Ctx{};
        ctx.conversion = *convert::defaultContext();
    }
    void TearDown() override {
        // Comes before the count, since references still held by the context would otherwise be
        // reported as leaked by the compiled code.
        helpers::endCtx(&ctx);
        EXPECT_EQ(pool::liveBlocks(), start) << "the compiled code leaked or freed twice";
        // Only after the count: a compiled state owns blocks that were already live when build()
        // took start, and freeing them earlier would lower the count and hide or fake a leak. The
        // function pointers returned by build() must not be called after this.
        for (driver::Compiled* s : states) driver::Compiled::free(s);
        convert::hooks = savedHooks;
        // Interned literals and module constants are the compiler's, not the run's.
        start = pool::liveBlocks();
        EngineFixture::TearDown();
    }

    // Compiles each body into one function of one module and loads it.
    std::vector<Fn> build(const std::vector<Body>& bodies, std::string* ir = nullptr) {
        // The state is remembered in states and lives until TearDown, because the returned
        // pointers lead into code that its engine has loaded. At least one body is needed:
        // names[0] is what loads the module.
        driver::Compiled* s = newState();
        states.push_back(s);
        std::vector<std::string> names;
        for (size_t i = 0; i < bodies.size(); i++) {
            // The number keeps the symbols of one module apart, and fns comes back in the order of
            // bodies. Tests rely on this when they use an operator's value or a case's position as
            // index.
            names.push_back(symbolOf(s, ("_op" + std::to_string(i)).c_str()));
            // Lives for one turn of the loop, so its semantic is ended before the next function is
            // begun.
            Pair f(&s->compiler, names.back().c_str());
            bodies[i](f);
            // The texts of all functions are joined into one string. A search in ir therefore says
            // that some function contains the text, or that none does, but not which one.
            if (ir) *ir += f.ir();
        }
        std::vector<Fn> fns;
        // Loads the whole module while finding the first symbol; the others are then looked up in
        // the same engine.
        uint64_t first = loadAndFind(s, names[0]);
        fns.push_back(reinterpret_cast<Fn>(first));
        for (size_t i = 1; i < names.size(); i++)
            fns.push_back(reinterpret_cast<Fn>(s->engine->symbolAddress(names[i].c_str())));
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and can't be
        // used in a function that returns one.
        for (Fn f : fns) EXPECT_NE(f, nullptr);
        // What the run itself leaves behind is what the leak check counts.
        start = pool::liveBlocks();
        return fns;
    }

    // The native value of a Python expression; "I(...)" makes a checked int (tag 2).
    static Value operand(const std::string& expression) {
        // The caller owns the reference in the result and usually gives it away to the compiled
        // code. Only a value that converted to TagPint is turned into TagInt, so "I(5)" becomes a
        // checked 5, while an I(...) around anything else would keep the tag it got from Python.
        bool checked = expression.rfind("I(", 0) == 0;
        PyObject* o = testing_support::eval(plain(expression));
        Value v = testing_support::fromPython(o);
        Py_DECREF(o);
        if (checked && v.tag == value::TagPint) v.tag = value::TagInt;
        return v;
    }

    static std::string plain(const std::string& expression) {
        // Strips the marker, which Python doesn't know: "I(2**63-1)" has 10 characters, and
        // substr(2, 7) leaves "2**63-1". Other expressions pass unchanged.
        return expression.rfind("I(", 0) == 0 ? expression.substr(2, expression.size() - 3)
                                              : expression;
    }

    std::string failureMessage() const {
        // Built from pointer and length, without relying on a zero at the end. It has to be read
        // before clearError.
        return std::string(reinterpret_cast<const char*>(ctx.message.data), ctx.message.length);
    }

    // Runs fn on the two values (their references given to it) and compares with Python's
    // expression; checked: an int result beyond 64 bits must be "integer overflow".
    void expectRun(Fn fn, const std::string& left, const std::string& right,
                   const std::string& expression, bool checked = false) {
        // Both operands are made anew for each run, because the code takes over their references.
        // There is no decref here on purpose: one too many or too few in the compiled code then
        // shows up in TearDown's block count.
        Value l = operand(left), r = operand(right);
        Value out{};
        bool ok = fn(&ctx, int64_t(l.tag), int64_t(l.payload), int64_t(r.tag),
                     int64_t(r.payload), &out);
        expectSame(expression, ok, out, checked);
    }

    void expectSame(const std::string& expression, bool ok, Value out, bool checked) {
        // Python is the reference here: the outcome wanted is whatever the expression gives or
        // raises now. Null means that it raised, and the exception stays set for expectPythonError
        // to compare with the context's error.
        PyObject* expected = evalRaising(expression);
        if (!expected) {
            testing_support::expectPythonError(&ctx, expression + ": " + failureMessage(), ok,
                                               out);
            // The context is shared by the following runs, which must not start with this failure
            // in it.
            helpers::clearError(&ctx);
            return;
        }
        // Python's ints don't overflow, so a checked run needs its own rule. For I(2**63-1) + 1
        // Python gives 2**63, PyLong_AsLongLongAndOverflow sets overflow to 1, and the run is
        // expected to fail. The exact type check leaves bools to the ordinary comparison, and an
        // int result that fits goes there as well.
        if (checked && PyLong_CheckExact(expected)) {
            int overflow = 0;
            PyLong_AsLongLongAndOverflow(expected, &overflow);
            if (overflow) {
                Py_DECREF(expected);
                EXPECT_FALSE(ok) << expression << ": expected integer overflow";
                // An unexpected success still hands over a reference; dropping it keeps this one
                // failure from also being reported as a leak.
                if (ok) value::decref(out);
                EXPECT_EQ(failureMessage(), "integer overflow") << expression;
                // Both are checked, since kind says something only when kindSet is true.
                EXPECT_TRUE(ctx.kindSet && ctx.kind == uint8_t(errors::Kind::IntegerOverflow));
                helpers::clearError(&ctx);
                return;
            }
        }
        testing_support::expectOutcome(&ctx, expression, ok, out, expected, true);
    }

    Ctx ctx{};
    convert::Hooks savedHooks;
    std::vector<driver::Compiled*> states;
};

// The parentheses keep a signed operand whole: with "-7" and "2", (-7) ** (2) is 49, while -7 ** 2
// would be -49. A tuple stays a tuple in a second pair of parentheses.
std::string binaryText(BinaryOp op, const std::string& l, const std::string& r) {
    return "(" + l + ") " + kBinarySymbols[uint8_t(op)] + " (" + r + ")";
}

std::string compareText(CompareOp op, const std::string& l, const std::string& r) {
    return "(" + l + ") " + kCompareSymbols[uint8_t(op)] + " (" + r + ")";
}

// Operands whose power would take Python long: a big exponent of a base beyond 1.
bool slowPower(const std::string& left, const std::string& right) {
    // Looks at the text and not the value: "**6" matches 2**62, 2**63-1, -2**63 and 2**64, the
    // large exponents in kValues. Bases 0, 1 and -1 are let through because their powers stay
    // small. The test is coarse, so True or 2.5 as base is left out with such exponents too.
    bool bigExponent = right.find("**6") != std::string::npos;
    return bigExponent && left != "0" && left != "1" && left != "-1";
}

const char* const kValues[] = {
    "0",     "1",      "-7",         "7",     "2",      "-1",     "2**63-1", "-2**63",
    "2**62", "I(5)",   "I(2**63-1)", "I(-2**63)", "I(-1)", "2**64", "2.5",  "-0.0",
    "1e308", "'ab'",   "''",         "True",  "None",   "(1, 2)", "[1]",
};

// --- binary operators --------------------------------------------------------------------------

TEST_F(Lowering, EveryBinaryOperatorOnRunTimeValuesGivesPythonsValueOrError) {
    // One function per operator, compiled with no promise about the operands, so each function has
    // to sort out the kinds when it runs. The functions are pushed in the order of the enum, which
    // makes fns[op] the one for BinaryOp(op).
    std::vector<Body> bodies;
    for (uint8_t op = 0; op < front::kBinaryOpCount; op++)
        bodies.push_back([op](Pair& f) {
            Shape l = f.left(), r = f.right(), out;
            ASSERT_EQ(compile::emitBinary(&f.e, f.s, BinaryOp(op), &l, &r, 0, &out), Status::ok);
            f.store(out);
        });
    std::vector<Fn> fns = build(bodies);
    for (uint8_t op = 0; op < front::kBinaryOpCount; op++)
        for (const char* a : kValues)
            for (const char* b : kValues) {
                // Asks about the plain texts, so that I(2**63-1) counts as the same big exponent
                // as 2**63-1.
                if (op == uint8_t(BinaryOp::pow) && slowPower(plain(a), plain(b))) continue;
                // A checked int in a list or tuple repetition is Python's own business.
                bool checked = std::string(a).rfind("I(", 0) == 0 ||
                               std::string(b).rfind("I(", 0) == 0;
                if (checked && op == uint8_t(BinaryOp::pow)) continue;
                expectRun(fns[op], a, b, binaryText(BinaryOp(op), plain(a), plain(b)), checked);
            }
}

TEST_F(Lowering, KnownIntsTakeTheFastPathsWithPythonsFloorRulesAndOverflow) {
    // The five operators run here with both operands promised to be ints. KnownKind::int_ covers
    // plain and checked ints alike, so the emitted code still has to tell them apart when a result
    // leaves 64 bits.
    const BinaryOp ops[] = {BinaryOp::add, BinaryOp::sub, BinaryOp::mul, BinaryOp::floordiv,
                            BinaryOp::mod};
    std::vector<Body> bodies;
    for (BinaryOp op : ops)
        bodies.push_back([op](Pair& f) {
            Shape l = f.left(KnownKind::int_), r = f.right(KnownKind::int_), out;
            ASSERT_EQ(compile::emitBinary(&f.e, f.s, op, &l, &r, 0, &out), Status::ok);
            // A plain int may grow: the joined result promises nothing.
            EXPECT_EQ(out.dyn.kind, KnownKind::unknown);
            f.store(out);
        });
    std::string ir;
    std::vector<Fn> fns = build(bodies, &ir);
    // Values alone couldn't show that the fast paths exist, because a generic route would give the
    // same answers. The overflow intrinsic and the block name are the evidence that the code was
    // emitted inline.
    EXPECT_NE(ir.find("llvm.smul.with.overflow.i64"), std::string::npos);
    EXPECT_NE(ir.find("int_div"), std::string::npos);
    // The signs matter for the floor rules: -7 // 2 is -4 and -7 % 2 is 1 in Python, where a
    // machine division that truncates gives -3 and -1. The one quotient that leaves 64 bits is
    // -2**63 // -1, which is 2**63: a big int for plain operands, integer overflow when a checked
    // int takes part.
    const char* ints[] = {"-7", "7", "2", "-2", "0", "1", "-1", "3", "2**63-1", "-2**63", "2**62",
                          "I(-7)", "I(2)", "I(-2**63)", "I(2**63-1)", "I(-1)", "I(0)"};
    for (size_t i = 0; i < std::size(ops); i++)
        for (const char* a : ints)
            for (const char* b : ints) {
                bool checked = std::string(a).rfind("I(", 0) == 0 ||
                               std::string(b).rfind("I(", 0) == 0;
                expectRun(fns[i], a, b, binaryText(ops[i], plain(a), plain(b)), checked);
            }
}

TEST_F(Lowering, ResultKindsPromiseOnlyWhatEveryValueIs) {
    // left and right are what the body promises about its operands, result is what the emitter may
    // promise about the outcome. A promise that is too strong would let later code skip a tag test
    // it needs.
    struct Case {
        BinaryOp op;
        KnownKind left, right, result;
    };
    // An or or a right shift of 64-bit ints stays in 64 bits, so int_ holds. A left shift may
    // leave them, as 1 << 64 does, and an int power may be 2 ** 64 or, for 2 ** -1, the float 0.5;
    // so both promise nothing.
    const Case cases[] = {
        {BinaryOp::bitor_, KnownKind::int_, KnownKind::int_, KnownKind::int_},
        {BinaryOp::rshift, KnownKind::int_, KnownKind::int_, KnownKind::int_},
        {BinaryOp::lshift, KnownKind::int_, KnownKind::int_, KnownKind::unknown},
        {BinaryOp::div, KnownKind::int_, KnownKind::int_, KnownKind::unknown},
        {BinaryOp::pow, KnownKind::int_, KnownKind::int_, KnownKind::unknown},
        {BinaryOp::mul, KnownKind::int_, KnownKind::float_, KnownKind::float_},
        {BinaryOp::mod, KnownKind::float_, KnownKind::float_, KnownKind::float_},
        // (-8.0) ** 0.5 is a complex number.
        {BinaryOp::pow, KnownKind::float_, KnownKind::float_, KnownKind::unknown},
        {BinaryOp::pow, KnownKind::int_, KnownKind::float_, KnownKind::unknown},
        {BinaryOp::add, KnownKind::str, KnownKind::str, KnownKind::unknown},
    };
    std::vector<Body> bodies;
    for (const Case& c : cases)
        bodies.push_back([c](Pair& f) {
            Shape l = f.left(c.left), r = f.right(c.right), out;
            ASSERT_EQ(compile::emitBinary(&f.e, f.s, c.op, &l, &r, 0, &out), Status::ok);
            EXPECT_EQ(out.dyn.kind, c.result) << kBinarySymbols[uint8_t(c.op)];
            f.store(out);
        });
    std::vector<Fn> fns = build(bodies);
    // 7 and 8 are positions in cases, the two powers with a float exponent; a row inserted above
    // them shifts these numbers. Both runs give a complex number, which shows why a float result
    // can't be promised. The other functions are compiled and loaded but not called.
    expectRun(fns[7], "-8.0", "0.5", "(-8.0) ** 0.5");
    expectRun(fns[8], "-8", "0.5", "(-8) ** 0.5");
}

TEST_F(Lowering, ConstantsFoldAndAFoldThatRaisesIsLeftToRunTime) {
    struct Case {
        Shape left, right;
        BinaryOp op;
        // A constant result keeps a constant kind, while a fold that raised must come back as dyn,
        // with code that raises again when it runs.
        ShapeKind folded;  // dyn: compiled for run time
        const char* expression;
    };
    // 2 ** 64 folds as well, but it no longer fits the 64-bit int_ of a pint shape, so its kind is
    // py, a Python object held by the shape. The last four rows raise in Python and therefore
    // can't be folded.
    const Case cases[] = {
        {intShape(3), intShape(4), BinaryOp::add, ShapeKind::pint, "3 + 4"},
        {strShape("ab"), intShape(3), BinaryOp::mul, ShapeKind::str, "'ab' * 3"},
        {intShape(2), intShape(64), BinaryOp::pow, ShapeKind::py, "2 ** 64"},
        {intShape(1), intShape(0), BinaryOp::div, ShapeKind::dyn, "1 / 0"},
        {intShape(7), intShape(0), BinaryOp::mod, ShapeKind::dyn, "7 % 0"},
        {strShape("a"), intShape(1), BinaryOp::sub, ShapeKind::dyn, "'a' - 1"},
        {intShape(1), intShape(-1), BinaryOp::lshift, ShapeKind::dyn, "1 << -1"},
    };
    std::vector<Body> bodies;
    for (const Case& c : cases)
        bodies.push_back([c](Pair& f) {
            Shape l = c.left, r = c.right, out;
            ASSERT_EQ(compile::emitBinary(&f.e, f.s, c.op, &l, &r, 0, &out), Status::ok);
            EXPECT_EQ(out.kind, c.folded) << c.expression;
            // The attempt to fold 1 / 0 raises inside the compiler. That exception must be gone
            // when the emitter returns, or the next Python call would start with a stale error
            // set.
            EXPECT_EQ(PyErr_Occurred(), nullptr) << c.expression;
            f.store(out);
        });
    std::string ir;
    std::vector<Fn> fns = build(bodies, &ir);
    for (size_t i = 0; i < std::size(cases); i++) {
        Value out{};
        // The bodies use constants only and read no operand parameter, so zeros will do and there
        // are no references to give away.
        bool ok = fns[i](&ctx, 0, 0, 0, 0, &out);
        expectSame(cases[i].expression, ok, out, false);
    }
    // The count is that of the dyn rows, 1 / 0, 7 % 0, 'a' - 1 and 1 << -1; the three folded rows
    // must not contain a call.
    EXPECT_EQ(countOf(ir, "call i1 @wn_binary"), 4u) << "only the folds that raised call it";
}

// A semantic that divides by zero fails the run with the reference mode's words, whatever
// Python calls the error; a handler reading the exception still finds Python's text.
TEST_F(Lowering, DivisionByZeroFailsTheRunWithTheReferenceModesWords) {
    struct Case {
        BinaryOp op;
        KnownKind kind;
        const char *left, *right;
    };
    // One kind per row, promised for both operands, so the rows reach the known-int code as well
    // as the code for any value. The wording wanted is the same for all of them, although Python
    // words some differently: for 0.0 ** -1 it speaks of a negative power.
    const Case cases[] = {
        {BinaryOp::floordiv, KnownKind::unknown, "7", "0"},
        {BinaryOp::mod, KnownKind::int_, "7", "0"},
        {BinaryOp::floordiv, KnownKind::int_, "I(7)", "I(0)"},
        {BinaryOp::div, KnownKind::unknown, "1.5", "0"},
        {BinaryOp::mod, KnownKind::unknown, "2**100", "0"},
        {BinaryOp::floordiv, KnownKind::unknown, "1.0", "0.0"},
        {BinaryOp::pow, KnownKind::unknown, "0.0", "-1"},
    };
    std::vector<Body> bodies;
    for (const Case& c : cases)
        bodies.push_back([c](Pair& f) {
            Shape l = f.left(c.kind), r = f.right(c.kind), out;
            ASSERT_EQ(compile::emitBinary(&f.e, f.s, c.op, &l, &r, 0, &out), Status::ok);
            f.store(out);
        });
    std::vector<Fn> fns = build(bodies);
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        std::string expression = binaryText(c.op, plain(c.left), plain(c.right));
        // Called directly and not through expectRun, because the context's message has to be read
        // between the run and the clearing of the error.
        Value l = operand(c.left), r = operand(c.right), out{};
        bool ok = fns[i](&ctx, int64_t(l.tag), int64_t(l.payload), int64_t(r.tag),
                         int64_t(r.payload), &out);
        EXPECT_EQ(failureMessage(), "division by zero") << expression;
        // Leaves Python's exception set, which expectPythonError needs for its comparison. If the
        // expression gave a value there would be nothing to compare, hence ASSERT.
        ASSERT_EQ(evalRaising(expression), nullptr) << expression;
        testing_support::expectPythonError(&ctx, expression, ok, out);
        helpers::clearError(&ctx);
    }
}

// --- unary operators ---------------------------------------------------------------------------

TEST_F(Lowering, UnaryOperatorsOnRunTimeValuesAndTheNegationOfTheSmallestInt) {
    // ops and symbols run in parallel. Two functions are pushed for each operator, so for operator
    // i the one without a promise is fns[2 * i] and the one for known ints is fns[2 * i + 1].
    const UnaryOp ops[] = {UnaryOp::neg, UnaryOp::pos, UnaryOp::invert};
    const char* symbols[] = {"-", "+", "~"};
    std::vector<Body> bodies;
    for (UnaryOp op : ops) {
        bodies.push_back([op](Pair& f) {
            Shape v = f.left(), out;
            ASSERT_EQ(compile::emitUnary(&f.e, f.s, op, &v, 0, &out), Status::ok);
            f.store(out);
        });
        bodies.push_back([op](Pair& f) {
            Shape v = f.left(KnownKind::int_), out;
            ASSERT_EQ(compile::emitUnary(&f.e, f.s, op, &v, 0, &out), Status::ok);
            // -(-2**63) of a plain int is a big int.
            EXPECT_EQ(out.dyn.kind, op == UnaryOp::neg ? KnownKind::unknown : KnownKind::int_);
            f.store(out);
        });
    }
    std::vector<Fn> fns = build(bodies);
    // -2**63 appears plain and checked because its negation, 2**63, separates the two: a big int
    // for the first, integer overflow for the second. The right operand "0" in the calls below is
    // not read by the body, and a small int holds no reference that would have to be dropped.
    const char* values[] = {"0", "5", "-2**63", "2**63-1", "I(-2**63)", "I(4)", "2**64",
                            "2.5", "-0.0", "'a'", "True", "None", "[1]"};
    // Ints only, since the second function of each pair was compiled on the promise that it gets
    // nothing else.
    const char* ints[] = {"0", "5", "-2**63", "2**63-1", "I(-2**63)", "I(4)"};
    for (size_t i = 0; i < std::size(ops); i++) {
        for (const char* v : values)
            expectRun(fns[2 * i], v, "0", std::string(symbols[i]) + "(" + plain(v) + ")",
                      std::string(v).rfind("I(", 0) == 0);
        for (const char* v : ints)
            expectRun(fns[2 * i + 1], v, "0", std::string(symbols[i]) + "(" + plain(v) + ")",
                      std::string(v).rfind("I(", 0) == 0);
    }
}

TEST_F(Lowering, UnaryConstantsFoldAndInvertingAFloatRaisesWhenRun) {
    std::vector<Body> bodies;
    // The constant 5 is negated while compiling, so the shape must hold -5 and only the store of
    // it is left for run time.
    bodies.push_back([](Pair& f) {
        Shape v = intShape(5), out;
        ASSERT_EQ(compile::emitUnary(&f.e, f.s, UnaryOp::neg, &v, 0, &out), Status::ok);
        ASSERT_EQ(out.kind, ShapeKind::pint);
        EXPECT_EQ(out.int_, -5);
        f.store(out);
    });
    // Python raises TypeError for ~2.5. The emitter must still return ok, leave no Python
    // exception behind and give a dyn shape, so that the error comes up only if the line is run.
    bodies.push_back([](Pair& f) {
        Shape v{}, out;
        v.kind = ShapeKind::float_;
        v.float_ = 2.5;
        ASSERT_EQ(compile::emitUnary(&f.e, f.s, UnaryOp::invert, &v, 0, &out), Status::ok);
        EXPECT_EQ(out.kind, ShapeKind::dyn);
        EXPECT_EQ(PyErr_Occurred(), nullptr);
        f.store(out);
    });
    std::vector<Fn> fns = build(bodies);
    Value out{};
    expectSame("-5", fns[0](&ctx, 0, 0, 0, 0, &out), out, false);
    expectSame("~2.5", fns[1](&ctx, 0, 0, 0, 0, &out), out, false);
}

// --- comparisons -------------------------------------------------------------------------------

TEST_F(Lowering, ComparisonsOfRunTimeValuesIncludingKindsThatDontCompare) {
    std::vector<Body> bodies;
    for (uint8_t op = 0; op < front::kCompareOpCount; op++)
        bodies.push_back([op](Pair& f) {
            Shape l = f.left(), r = f.right(), out;
            ASSERT_EQ(compile::emitCompare(&f.e, f.s, CompareOp(op), &l, &r, 0, &out),
                      Status::ok);
            // The result kind is promised as bool_ for all the operators, also where an operand
            // pair may raise: a failure leaves through the error block, and no value is seen then.
            EXPECT_EQ(out.dyn.kind, KnownKind::bool_);
            f.store(out);
        });
    std::vector<Fn> fns = build(bodies);
    // nan is unequal to itself, so code that takes equal payloads for equal values fails here.
    // With 'b' and 'ab' the in operator means a substring, and with a number on the right it
    // raises TypeError.
    const char* values[] = {"0", "1", "-7", "2**63-1", "2**64", "2.5", "float('nan')", "'ab'",
                            "'b'", "True", "None", "(1, 2)", "[1]", "I(1)"};
    for (uint8_t op = 0; op < front::kCompareOpCount; op++) {
        // Identity can't be compared this way: the operands are converted from one evaluation and
        // Python's expression evaluates its own, so for something like [1] the objects differ
        // anyway. The identity test further down uses None and bools, which exist once.
        if (op == uint8_t(CompareOp::is) || op == uint8_t(CompareOp::isNot)) continue;
        for (const char* a : values)
            for (const char* b : values)
                expectRun(fns[op], a, b, compareText(CompareOp(op), plain(a), plain(b)));
    }
}

TEST_F(Lowering, KnownSmallIntsCompareInOneInstruction) {
    std::string ir;
    // Both operands are promised to be ints, so their payloads can be compared directly, whichever
    // of the two int tags they carry.
    std::vector<Fn> fns = build({[](Pair& f) {
                                    Shape l = f.left(KnownKind::int_),
                                          r = f.right(KnownKind::int_), out;
                                    ASSERT_EQ(compile::emitCompare(&f.e, f.s, CompareOp::lt, &l,
                                                                   &r, 0, &out),
                                              Status::ok);
                                    f.store(out);
                                }},
                                &ir);
    EXPECT_EQ(ir.find("wn_compare"), std::string::npos) << ir;
    // The comparison must be the signed one: taken as unsigned, the payload of -3 would be larger
    // than 2 and -3 < 2 would come out false.
    EXPECT_NE(ir.find("icmp slt"), std::string::npos) << ir;
    expectRun(fns[0], "-3", "2", "-3 < 2");
    expectRun(fns[0], "I(5)", "2", "5 < 2");
}

TEST_F(Lowering, AValueAgainstStrConstantsIsComparedByLengthAndBytes) {
    // Static, because tupleShape keeps a pointer to the array, and because a lambda without
    // captures may use a static local. The empty text is in it to exercise a match of length 0.
    static Shape texts[3] = {strShape("a"), strShape("bc"), strShape("")};
    std::string ir;
    auto value = [](Pair& f) { return f.left(); };
    auto right = [](Pair& f) { return f.right(); };
    auto text = [](Pair&) { return strShape("abcdefghij"); };
    auto tuple = [](Pair&) { return tupleShape(texts, 3); };
    // The second function has its constant on the left and reads the run-time value from the right
    // parameters, which is why its runs below pass "0" first and the value second.
    std::vector<Fn> fns = build({comparing(CompareOp::eq, value, text),
                                 comparing(CompareOp::ne, text, right),
                                 comparing(CompareOp::in, value, tuple),
                                 comparing(CompareOp::notIn, value, tuple)},
                                &ir);
    EXPECT_NE(ir.find("str_bytes"), std::string::npos);
    // Chosen around the two steps of the comparison. 'abcdefghiX' and 'Xbcdefghij' have the right
    // length and differ in the last and the first byte; 'abc' fails on length. 'b' is as long as
    // 'a' and part of 'bc', but not an item of the tuple. The last three are no strs and must give
    // an answer without being read as one.
    const char* values[] = {"'abcdefghij'", "'abcdefghiX'", "'Xbcdefghij'", "'abc'", "'a'",
                            "'bc'",         "''",           "'b'",          "1",     "[1]",
                            "None"};
    for (const char* v : values) {
        expectRun(fns[0], v, "0", std::string(v) + " == 'abcdefghij'");
        expectRun(fns[1], "0", v, std::string("'abcdefghij' != ") + v);
        expectRun(fns[2], v, "0", std::string(v) + " in ('a', 'bc', '')");
        expectRun(fns[3], v, "0", std::string(v) + " not in ('a', 'bc', '')");
    }
}

TEST_F(Lowering, SmallIntsAgainstAnIntBeyond64BitsNeedNoHelper) {
    // The shapes below hold these two objects as bare pointers, so the references are kept until
    // the compiled functions have run.
    PyObject* big = testing_support::eval("10**30");
    PyObject* negative = testing_support::eval("-10**30");
    struct Case {
        CompareOp op;
        bool bigLeft;
        PyObject* constant;
        const char* text;
    };
    // No 64-bit int reaches 10**30 or goes down to -10**30, so for small ints the answer depends
    // only on the operator, the constant's sign and the side it stands on: v < 10**30 is true and
    // v == 10**30 false for all of them. Rows with bigLeft true test that the order of the
    // operands is respected.
    const Case cases[] = {
        {CompareOp::lt, false, big, "10**30"},      {CompareOp::eq, false, big, "10**30"},
        {CompareOp::ne, false, big, "10**30"},      {CompareOp::gt, true, big, "10**30"},
        {CompareOp::ge, false, negative, "-10**30"}, {CompareOp::le, true, negative, "-10**30"},
    };
    std::vector<Body> bodies;
    for (const Case& c : cases)
        bodies.push_back([c](Pair& f) {
            Shape v = f.left(), k{}, out;
            k.kind = ShapeKind::py;
            k.py = c.constant;
            Shape* l = c.bigLeft ? &k : &v;
            Shape* r = c.bigLeft ? &v : &k;
            ASSERT_EQ(compile::emitCompare(&f.e, f.s, c.op, l, r, 0, &out), Status::ok);
            f.store(out);
        });
    std::string ir;
    std::vector<Fn> fns = build(bodies, &ir);
    EXPECT_NE(ir.find("big_int"), std::string::npos);
    // 5, -5 and I(7) can be settled by that rule. 2.5, an equal 10**30 and 'a' are no small ints
    // and have to be compared properly, up to the TypeError for ordering 'a' with an int.
    for (size_t i = 0; i < std::size(cases); i++)
        for (const char* v : {"5", "-5", "I(7)", "2.5", "10**30", "'a'"}) {
            std::string n = plain(v), k = cases[i].text;
            std::string sym = kCompareSymbols[uint8_t(cases[i].op)];
            // The constant is written on the side it was compiled on, so 10**30 > 5 isn't checked
            // as 5 > 10**30.
            expectRun(fns[i], v, "0",
                      cases[i].bigLeft ? k + " " + sym + " " + n : n + " " + sym + " " + k);
        }
    Py_DECREF(big);
    Py_DECREF(negative);
}

TEST_F(Lowering, IdentityWithNoneAndBoolsIsATagTest) {
    std::string ir;
    std::vector<Fn> fns =
        build({comparing(CompareOp::is, [](Pair& f) { return f.left(); },
                         [](Pair&) { return compile::noneShape(); }),
               comparing(CompareOp::isNot, [](Pair&) { return compile::ops::boolShape(true); },
                         [](Pair& f) { return f.right(); })},
              &ir);
    // Identity is not equality: True is not 1 has to be true although True == 1, which a call to
    // the general comparison could get wrong.
    EXPECT_EQ(ir.find("wn_compare"), std::string::npos) << ir;
    for (const char* v : {"None", "True", "False", "1", "0", "'a'", "[1]"}) {
        // The value goes in as a lambda's argument because Python warns about a literal written
        // directly beside "is".
        expectRun(fns[0], v, "0", std::string("(lambda x: x is None)(") + v + ")");
        expectRun(fns[1], "0", v, std::string("(lambda x: True is not x)(") + v + ")");
    }
}

TEST_F(Lowering, ComparisonsOfConstantsFoldAndOnesThatRaiseRunLater) {
    static Shape texts[2] = {strShape("x"), strShape("yz")};
    struct Case {
        Shape left, right;
        CompareOp op;
        ShapeKind kind;
        const char* expression;
    };
    Shape tuple{};
    tuple.kind = ShapeKind::tuple;
    tuple.tuple.items = texts;
    tuple.tuple.count = 2;
    Shape valueError{}, typeError{};
    valueError.kind = typeError.kind = ShapeKind::py;
    // Borrowed pointers to exception classes that live as long as the interpreter; they stand for
    // objects known while compiling.
    valueError.py = PyExc_ValueError;
    typeError.py = PyExc_TypeError;
    // Constant operands fold to a bool_ shape if Python has an answer. An int can't be ordered
    // against a str, nor a tuple against an int, so those two rows become run-time code and must
    // raise there.
    const Case cases[] = {
        {intShape(3), intShape(5), CompareOp::lt, ShapeKind::bool_, "3 < 5"},
        {strShape("yz"), tuple, CompareOp::in, ShapeKind::bool_, "'yz' in ('x', 'yz')"},
        {intShape(1), tuple, CompareOp::notIn, ShapeKind::bool_, "1 not in ('x', 'yz')"},
        {compile::noneShape(), compile::noneShape(), CompareOp::is, ShapeKind::bool_,
         "None is None"},
        {intShape(1), strShape("a"), CompareOp::lt, ShapeKind::dyn, "1 < 'a'"},
        {tuple, intShape(2), CompareOp::ge, ShapeKind::dyn, "('x', 'yz') >= 2"},
        // Two objects known while compiling: decided both ways.
        {valueError, typeError, CompareOp::is, ShapeKind::bool_, "ValueError is TypeError"},
        {valueError, valueError, CompareOp::is, ShapeKind::bool_, "ValueError is ValueError"},
        {valueError, typeError, CompareOp::isNot, ShapeKind::bool_,
         "ValueError is not TypeError"},
    };
    std::vector<Body> bodies;
    for (const Case& c : cases)
        bodies.push_back([c](Pair& f) {
            // Copied because the emitter takes pointers to shapes it may change, while the
            // captured case is const. The tuple's copy still points to the same texts.
            Shape l = c.left, r = c.right, out;
            ASSERT_EQ(compile::emitCompare(&f.e, f.s, c.op, &l, &r, 0, &out), Status::ok);
            EXPECT_EQ(out.kind, c.kind) << c.expression;
            EXPECT_EQ(PyErr_Occurred(), nullptr);
            f.store(out);
        });
    std::vector<Fn> fns = build(bodies);
    for (size_t i = 0; i < std::size(cases); i++) {
        Value out{};
        bool ok = fns[i](&ctx, 0, 0, 0, 0, &out);
        expectSame(cases[i].expression, ok, out, false);
    }
}

// --- augmented assignment ----------------------------------------------------------------------

TEST_F(Lowering, AugmentedAssignmentChangesAListInPlaceAndAddsInts) {
    std::vector<Fn> fns = build({[](Pair& f) {
        Shape l = f.left(), r = f.right(), out;
        ASSERT_EQ(compile::emitInplace(&f.e, f.s, BinaryOp::add, &l, &r, 0, &out), Status::ok);
        EXPECT_EQ(out.dyn.kind, KnownKind::unknown);
        f.store(out);
    }});
    Value list = operand("[1, 2]");
    // The call uses up one reference and hands one back in out. With this extra one the test can
    // still look at the list afterwards, and the two decrefs below balance the two references.
    value::incref(list);  // the test keeps its own
    Value more = operand("[3]");
    Value out{};
    ASSERT_TRUE(fns[0](&ctx, int64_t(list.tag), int64_t(list.payload), int64_t(more.tag),
                       int64_t(more.payload), &out));
    // The payload is the list's address, so equality means that no new list was made; the count of
    // 3 is the two old items and the one added.
    EXPECT_EQ(out.payload, list.payload) << "the same list";
    EXPECT_EQ(list.as<value::List>()->count, 3u);
    value::decref(out);
    value::decref(list);
    // Python's own x += y: the sum, or its failure worded for "+=".
    testing_support::run("def augmented_add(x, y):\n    x += y\n    return x\n");
    // Only the left operand is marked as checked here: I(2**63-1) with 1 must end in integer
    // overflow, while the plain 2**63-1 grows to 2**63. With 2.5 the result is a float and the
    // overflow rule isn't applied.
    for (const char* a : {"2**63-1", "I(2**63-1)", "1", "2.5", "'a'", "(1,)"})
        for (const char* b : {"1", "2.5", "'b'", "(2,)"})
            expectRun(fns[0], a, b, "augmented_add(" + plain(a) + ", " + plain(b) + ")",
                      std::string(a).rfind("I(", 0) == 0);
    // A Python object changes in place too (its own __iadd__).
    testing_support::run("class Acc:\n    def __init__(self): self.n = 0\n"
                         "    def __iadd__(self, k):\n        self.n += k\n        return self\n"
                         "acc = Acc()\n");
    Value acc = operand("acc");
    Value one = operand("1");
    ASSERT_TRUE(fns[0](&ctx, int64_t(acc.tag), int64_t(acc.payload), int64_t(one.tag),
                       int64_t(one.payload), &out));
    // __iadd__ returned self, so the object that comes out must be the one that went in; its n
    // then shows that the method ran once, 0 + 1.
    EXPECT_EQ(out.payload, acc.payload);
    value::decref(out);
    PyObject* n = testing_support::eval("acc.n");
    EXPECT_EQ(PyLong_AsLong(n), 1);
    Py_DECREF(n);
}

TEST_F(Lowering, KnownTuplesAndIntsTakeNoInPlaceRoute) {
    std::string ir;
    // The functions are not called and the result of build is dropped; what counts is the emitted
    // text. Neither a known int nor a known tuple can change in place, so the code that tests for
    // a list would be wasted.
    build({[](Pair& f) {
              Shape l = f.left(KnownKind::int_), r = f.right(), out;
              ASSERT_EQ(compile::emitInplace(&f.e, f.s, BinaryOp::add, &l, &r, 0, &out),
                        Status::ok);
              f.store(out);
          },
          [](Pair& f) {
              Shape l = f.left(KnownKind::tuple), r = f.right(), out;
              ASSERT_EQ(compile::emitInplace(&f.e, f.s, BinaryOp::add, &l, &r, 0, &out),
                        Status::ok);
              f.store(out);
          }},
          &ir);
    // No run-time test of the left operand's tag: the plain operator, whose generic path is
    // wn_inplace only for the wording of its failure.
    EXPECT_EQ(ir.find("inplace_done"), std::string::npos);
    EXPECT_EQ(ir.find("not_inplace"), std::string::npos);
    EXPECT_NE(ir.find("wn_inplace"), std::string::npos);
}

// --- wrapping arithmetic, byte readers ---------------------------------------------------------

TEST_F(Lowering, WrappingArithmeticWrapsInlineAndFailsForOtherValuesWithItsTypeError) {
    std::vector<Body> bodies;
    // The operator numbers are positions shared with the wrappings list below: add, subtract,
    // multiply, left shift, right shift that keeps the sign, and right shift that fills with
    // zeros.
    for (uint8_t op = 0; op < 6; op++)
        bodies.push_back([op](Pair& f) {
            Shape l = f.left(), r = f.right(), out;
            ASSERT_EQ(compile::emitWrapping(&f.e, f.s, op, &l, &r, &out), Status::ok);
            f.store(out);
        });
    std::vector<Fn> fns = build(bodies);
    // wrap keeps the low 64 bits and reads them as signed: 2**63 has bit 63 set, so it becomes
    // 2**63 - 2**64 = -2**63. The last two differ for negative ints: -8 shifted by 1 is -4 with
    // the sign kept and 2**63 - 4 when zeros are filled in.
    testing_support::run(
        "def wrap(v):\n    v &= (1 << 64) - 1\n    return v - (1 << 64) if v >> 63 else v\n"
        "wrappings = [lambda a, b: wrap(a + b), lambda a, b: wrap(a - b),\n"
        "             lambda a, b: wrap(a * b), lambda a, b: wrap(a << (b & 63)),\n"
        "             lambda a, b: a >> (b & 63), lambda a, b: wrap((a % (1 << 64)) >> (b & 63))]\n");
    // The values serve as shift counts too, of which only the low six bits count: 64 shifts by 0,
    // 65 by 1 and -1 by 63. The I(3) rows need no checked flag, because a wrapped result fits in
    // 64 bits.
    const char* ints[] = {"2**63-1", "1", "-2**63", "-8", "-1", "60", "64", "65", "I(3)", "0"};
    for (uint8_t op = 0; op < 6; op++)
        for (const char* a : ints)
            for (const char* b : ints)
                expectRun(fns[op], a, b,
                          "wrappings[" + std::to_string(op) + "](" + plain(a) + ", " + plain(b) +
                              ")");
    // Not an int of 64 bits: the helper's TypeError, and both operands dropped.
    for (const char* other : {"2.5", "'a'", "True", "2**64"}) {
        Value l = operand(other), r = operand("1");
        Value out{};
        EXPECT_FALSE(fns[0](&ctx, int64_t(l.tag), int64_t(l.payload), int64_t(r.tag),
                            int64_t(r.payload), &out))
            << other;
        EXPECT_EQ(failureMessage(), "rt.wrapping_add() takes ints of 64 bits") << other;
        helpers::clearError(&ctx);
    }
}

TEST_F(Lowering, WrappingConstantsFoldButABoolDoesNot) {
    // Captured by reference, because the shape is inspected after build() has finished and the
    // Pair is gone.
    Shape out;
    std::vector<Fn> fns = build({[&out](Pair& f) {
        // INT64_MAX + 1 wraps to INT64_MIN while compiling. This result isn't stored; the
        // function's code is that of the second call.
        Shape l = intShape(INT64_MAX), r = intShape(1);
        ASSERT_EQ(compile::emitWrapping(&f.e, f.s, 0, &l, &r, &out), Status::ok);
        // Folding True as 1 would give 2 and lose the error, so the bool must stay a run-time
        // call, which then fails with the helper's message.
        Shape b = compile::ops::boolShape(true), one = intShape(1), notFolded;
        ASSERT_EQ(compile::emitWrapping(&f.e, f.s, 0, &b, &one, &notFolded), Status::ok);
        EXPECT_EQ(notFolded.kind, ShapeKind::dyn);
        f.store(notFolded);
    }});
    ASSERT_EQ(out.kind, ShapeKind::pint);
    EXPECT_EQ(out.int_, INT64_MIN);
    Value v{};
    EXPECT_FALSE(fns[0](&ctx, 0, 0, 0, 0, &v));
    EXPECT_EQ(failureMessage(), "rt.wrapping_add() takes ints of 64 bits");
    helpers::clearError(&ctx);
}

TEST_F(Lowering, ByteReadersReadInlineAndLeaveTheRestToTheHelper) {
    std::vector<Body> bodies;
    // The reader's number is its position in formats below, so both must keep the same order.
    for (uint8_t reader = 0; reader < 14; reader++)
        bodies.push_back([reader](Pair& f) {
            Shape d = f.left(), o = f.right(), out;
            ASSERT_EQ(compile::emitByteRead(&f.e, f.s, reader, &d, &o, &out), Status::ok);
            f.store(out);
        });
    std::string ir;
    std::vector<Fn> fns = build(bodies, &ir);
    // Evidence that big-endian reads swap the bytes inline; a helper doing the same would pass the
    // value checks too.
    EXPECT_NE(ir.find("llvm.bswap.i16"), std::string::npos);
    // The same two bytes test order and sign: at offset 0, "<H" gives 0x3412 and ">H" 0x1234; at
    // offset 2, "<H" gives 33023 and "<h" -32513.
    const char* formats[] = {"<B", "<b", "<H", ">H", "<h", ">h", "<I", ">I",
                             "<i", ">i", "<Q", ">Q", "<q", ">q"};
    // The bounds are checked by hand because struct.unpack_from counts a negative offset from the
    // end, where the readers are expected to fail for -1.
    testing_support::run("import struct\n"
                         "def reads(fmt, data, i):\n"
                         "    if type(i) is not int: raise TypeError('offset')\n"
                         "    if i < 0 or i + struct.calcsize(fmt) > len(data): raise IndexError\n"
                         "    return struct.unpack_from(fmt, data, i)[0]\n");
    const char* data = "b'\\x12\\x34\\xff\\x80\\x01\\x02\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff'";
    // The data has 14 bytes, so the offsets lie around the ends: an 8-byte read at 6 just fits, as
    // does a 2-byte read at 12 and a 1-byte read at 13, while 14 is too far for all widths. "<Q"
    // at 6 gives 2**64-1, more than a signed 64-bit int can hold.
    for (uint8_t reader = 0; reader < 14; reader++)
        for (const char* offset : {"0", "1", "2", "5", "6", "12", "13", "14", "-1", "I(2)"}) {
            Value d = operand(data), o = operand(offset);
            Value out{};
            bool ok = fns[reader](&ctx, int64_t(d.tag), int64_t(d.payload), int64_t(o.tag),
                                  int64_t(o.payload), &out);
            PyObject* expected = evalRaising(std::string("reads('") + formats[reader] + "', " +
                                             data + ", " + plain(offset) + ")");
            std::string shown = std::string(formats[reader]) + " at " + offset;
            if (expected) {
                testing_support::expectOutcome(&ctx, shown, ok, out, expected);
            } else {
                // For failures only the fact is compared, not the kind or the wording, so Python's
                // exception is simply cleared.
                PyErr_Clear();
                EXPECT_FALSE(ok) << shown << ": expected a failure";
                if (ok) value::decref(out);
                helpers::clearError(&ctx);
            }
        }
    // A value that is no buffer: the helper's error, the operands dropped.
    Value s = operand("'abc'"), zero = operand("0");
    Value out{};
    EXPECT_FALSE(fns[0](&ctx, int64_t(s.tag), int64_t(s.payload), int64_t(zero.tag),
                        int64_t(zero.payload), &out));
    helpers::clearError(&ctx);
}

// --- ints that may be big, type keys -----------------------------------------------------------

TEST_F(Lowering, IntsFromPythonBecomeCheckedIntsOrFailWithIntegerOverflow) {
    std::vector<Fn> fns = build({[](Pair& f) {
        Shape v = f.left(), out;
        ASSERT_EQ(compile::emitBigIntCheck(&f.e, &v, kSite, &out), Status::ok);
        f.store(out);
    }});
    // Values that pass: a plain int changes its tag from TagPint to TagInt and keeps its payload,
    // and everything else, including an int that is checked already, comes out as it went in.
    for (const char* v : {"5", "2**63-1", "-2**63", "I(3)", "2.5", "True", "'a'"}) {
        Value x = operand(v);
        Value out{};
        ASSERT_TRUE(fns[0](&ctx, int64_t(x.tag), int64_t(x.payload), 0, 0, &out)) << v;
        uint64_t expectedTag = x.tag == value::TagPint ? value::TagInt : x.tag;
        EXPECT_EQ(out.tag, expectedTag) << v;
        EXPECT_EQ(out.payload, x.payload) << v;
        // The operand's reference moved through the code into out, so a single decref settles
        // both.
        value::decref(out);
    }
    // The first int beyond each end of the range and one far outside; they arrive as big ints and
    // have no 64-bit payload that could be relabelled.
    for (const char* v : {"2**63", "-2**63-1", "2**100"}) {
        Value x = operand(v);
        Value out{};
        EXPECT_FALSE(fns[0](&ctx, int64_t(x.tag), int64_t(x.payload), 0, 0, &out)) << v;
        EXPECT_EQ(failureMessage(), "integer overflow") << v;
        helpers::clearError(&ctx);
    }
}

TEST_F(Lowering, KnownIntsAreCheckedWithoutCodeAndABigConstantFailsWhereItRuns) {
    PyObject* big = testing_support::eval("2**64");
    std::string ir;
    Shape small;
    // Two checks in one body. The first is answered while compiling and its shape is read after
    // build(); the second emits code that fails, so it returns ok with a none shape as a
    // placeholder, and the store after it isn't reached when the function runs.
    std::vector<Fn> fns = build({[&](Pair& f) {
                                    Shape five = intShape(5), known{};
                                    ASSERT_EQ(compile::emitBigIntCheck(&f.e, &five, kSite, &small),
                                              Status::ok);
                                    known.kind = ShapeKind::py;
                                    known.py = big;
                                    Shape out;
                                    ASSERT_EQ(compile::emitBigIntCheck(&f.e, &known, kSite, &out),
                                              Status::ok);
                                    EXPECT_EQ(out.kind, ShapeKind::none);
                                    f.store(out);
                                }},
                                &ir);
    // The kind int_ and not pint: the check has turned the constant into a checked int without
    // changing its value.
    EXPECT_EQ(small.kind, ShapeKind::int_);
    EXPECT_EQ(small.int_, 5);
    Value out{};
    EXPECT_FALSE(fns[0](&ctx, 0, 0, 0, 0, &out));
    EXPECT_EQ(failureMessage(), "integer overflow");
    helpers::clearError(&ctx);
    // Dropped only now, since the shape handed to the emitter held the object as a bare pointer.
    Py_DECREF(big);
}

TEST_F(Lowering, TypeKeysTellIntsFromCheckedIntsAndBigIntsAreIntsAndNodesAreNodes) {
    std::vector<Fn> fns = build({[](Pair& f) {
        Shape v = f.left();
        // The body stores only key; python is asked for because emitTypeKey has two results.
        llvmapi::ValueRef key, python;
        ASSERT_EQ(compile::ops::emitTypeKey(&f.e, v.dyn, &key, &python), Status::ok);
        // The key is a bare word, so it is put into the payload of a plain int to bring it out
        // through store(). The operand is built with payload 0, which is then replaced.
        Operand k = compile::constantOperand(&f.e, value::TagPint, 0, KnownKind::int_);
        k.payload = key;
        f.store(compile::dynShape(k));
        // Finding the key doesn't use up the operand, so the body releases it itself; without this
        // the leak check would count every string, list or big int passed in.
        ASSERT_EQ(compile::release(&f.e, v), Status::ok);
    }});
    struct Case {
        const char* value;
        uint64_t key;
    };
    // I(5) and 5 have different keys, while 2**64 has the key of a plain int although it isn't
    // stored as one. A test by type therefore treats small and big ints alike.
    const Case cases[] = {{"5", value::TagPint},      {"I(5)", value::TagInt},
                          {"2**64", value::TagPint},  {"True", value::TagBool},
                          {"2.5", value::TagFloat},   {"'a'", value::TagStr},
                          {"None", value::TagNone},   {"(1,)", value::TagTuple},
                          {"[1]", value::TagList},    {"b'x'", 0x10000000Eull}};
    for (const Case& c : cases) {
        Value x = operand(c.value);
        // The key in the b'x' row is the one expected for immutable bytes, so the flag is set
        // before the code looks at the value.
        if (x.tag == value::TagBytes) x.as<value::Bytes>()->h.flags |= value::FlagImmutable;
        Value out{};
        ASSERT_TRUE(fns[0](&ctx, int64_t(x.tag), int64_t(x.payload), 0, 0, &out));
        EXPECT_EQ(out.payload, c.key) << c.value;
    }
    // A counted node, as a tree parsed at run time gives, is a wuna.Node like a node index.
    for (Value x :
         {Value::of(value::TagNode, value::newNode(nullptr, 0)), Value{value::TagNodeIndex, 3}}) {
        Value out{};
        ASSERT_TRUE(fns[0](&ctx, int64_t(x.tag), int64_t(x.payload), 0, 0, &out));
        EXPECT_EQ(out.payload, uint64_t(value::TagNodeIndex)) << x.tag;
    }
}

// --- tail calls, fresh frames, type comparisons -------------------------------------------------

// A program function's exits as its emitter knows them: the result slot (parameter 5) and a
// "return" block that returns true.
void programExits(Pair& f) {
    // Must run before a body emits a tail call that leaves the function through these two fields.
    // As with the error block, a builder of its own keeps the emitter's position.
    f.e.resultPointer = f.param(5);
    f.e.returnBlock = T.LLVMAppendBasicBlockInContext(f.m->context, f.fn, "return");
    llvmapi::BuilderRef b = T.LLVMCreateBuilderInContext(f.m->context);
    T.LLVMPositionBuilderAtEnd(b, f.e.returnBlock);
    T.LLVMBuildRet(b, T.LLVMConstInt(f.m->i1, 1, 0));
    T.LLVMDisposeBuilder(b);
}

TEST_F(Lowering, ATailCallParksTheCallAndLeavesWithTheMarker) {
    bool ended = false;
    std::string ir;
    std::vector<Fn> fns = build({[&ended](Pair& f) {
                                    programExits(f);
                                    // The receiver is the constant 7, recognized again further
                                    // down in ctx.tailReceiver.
                                    Shape callee = f.left(), args = f.right(), receiver = intShape(7);
                                    ASSERT_EQ(compile::emitRtTailCall(&f.e, f.s, &callee, &args,
                                                                      &receiver),
                                              Status::ok);
                                    // Copied here because the semantic ends with the Pair, before
                                    // build() returns.
                                    ended = f.s->ended;
                                    // Code after the call is unreachable: it would fail.
                                    Shape one = intShape(1), zero = intShape(0), out;
                                    // 1 / 0 can't be folded and would fail the run, so the true
                                    // result below proves that control left at the tail call. It
                                    // also shows that emitting after the exit still works.
                                    ASSERT_EQ(compile::emitBinary(&f.e, f.s, BinaryOp::div, &one,
                                                                  &zero, 0, &out),
                                              Status::ok);
                                    f.store(out);
                                }},
                                &ir);
    EXPECT_TRUE(ended) << "the statements after it are not compiled";
    EXPECT_NE(ir.find("after_tail_call"), std::string::npos);
    Value callee = operand("'f'"), args = operand("[1, 2]");
    Value out{};
    ASSERT_TRUE(fns[0](&ctx, int64_t(callee.tag), int64_t(callee.payload), int64_t(args.tag),
                       int64_t(args.payload), &out));
    // The function succeeds without having called anything: out carries only the marker tag, and
    // callee, arguments and receiver wait in the context.
    EXPECT_EQ(out.tag, value::TagTail);
    EXPECT_EQ(ctx.tailCallee.payload, callee.payload);
    EXPECT_EQ(ctx.tailArgs.payload, args.payload);
    EXPECT_EQ(ctx.tailHasReceiver, 1);
    EXPECT_EQ(ctx.tailReceiver.payload, 7u);
    // The run context holds the only references left.
    EXPECT_EQ(callee.as<value::Str>()->h.count, 1u);
    // Drops the parked callee and arguments; they were made after build() counted the blocks.
    wn_tail_clear(&ctx);
}

TEST_F(Lowering, ATailCallOutOfAHelperThatMakesNoJumpsFailsWhenItRuns) {
    std::vector<Fn> fns = build({[](Pair& f) {
        // Set before the emitter runs, since it decides what code is made: a failure with this
        // message in place of a jump. programExits isn't needed, as there is no successful exit.
        f.e.modes.jumpsAsFailures = 1;
        Shape callee = f.left(), args = f.right();
        ASSERT_EQ(compile::emitRtTailCall(&f.e, f.s, &callee, &args, nullptr), Status::ok);
    }});
    Value callee = operand("'f'"), args = operand("()");
    Value out{};
    EXPECT_FALSE(fns[0](&ctx, int64_t(callee.tag), int64_t(callee.payload), int64_t(args.tag),
                        int64_t(args.payload), &out));
    EXPECT_EQ(failureMessage(), "wuna: a jump (rt.Return, rt.Break, rt.Continue, rt.tail_call) "
                                "out of a helper compiled as one that makes none");
    helpers::clearError(&ctx);
    wn_tail_clear(&ctx);
}

TEST_F(Lowering, ATailCallInsideARunTimeLoopIsRefused) {
    // No engine here: the refusal happens while emitting, so only the returned status and the
    // compiler's message are looked at.
    backend_testing::Bare bare("t_tail_loop");
    Pair f(&bare.c, "t_tail_loop_f");
    programExits(f);
    // An entry on this stack is what tells the emitter that it is inside a loop; no loop code has
    // to be emitted for the test.
    ASSERT_TRUE(f.e.rtLoops.push(compile::RtLoopEntry{}));
    Shape callee = f.left(), args = f.right();
    EXPECT_EQ(compile::emitRtTailCall(&f.e, f.s, &callee, &args, nullptr), Status::unsupported);
    std::string message(bare.c.message.items, bare.c.message.count);
    EXPECT_NE(message.find("rt.tail_call inside a loop or try isn't compiled yet"),
              std::string::npos)
        << message;
}

TEST_F(Lowering, FreshOnANodeThatIsNoBlockScopeDoesNothing) {
    backend_testing::Bare bare("t_fresh");
    Pair f(&bare.c, "t_fresh_f");
    // The call is accepted and emits no new frame, so the status alone wouldn't be enough: the
    // text is searched for wn_frame_new as well.
    EXPECT_EQ(compile::emitRtFresh(&f.e, f.s, 5), Status::ok);
    EXPECT_EQ(f.ir().find("wn_frame_new"), std::string::npos);
}

TEST_F(Lowering, OnlyIsAndIsNotOfATypeCallAreTypeComparisons) {
    backend_testing::Bare bare("t_type_cmp");
    Pair f(&bare.c, "t_type_cmp_f");
    // Two expressions without a type(...) call, enough for both refusals: the first because of the
    // operator ==, the second because neither side asks for a type.
    front::Expr none{}, local{};
    none.kind = front::ExprKind::none;
    local.kind = front::ExprKind::local;
    Shape out;
    bool handled = true;
    ASSERT_EQ(compile::emitTypeCompare(&f.e, f.s, CompareOp::eq, &local, &none, 0, &out,
                                       &handled),
              Status::ok);
    EXPECT_FALSE(handled);
    // Set to true again before the second call, so that the false checked below must have been
    // written by this call and not left over from the first.
    handled = true;
    ASSERT_EQ(compile::emitTypeCompare(&f.e, f.s, CompareOp::is, &local, &none, 0, &out,
                                       &handled),
              Status::ok);
    EXPECT_FALSE(handled) << "no type(...) on either side";
    // An unhandled comparison is left for the caller to compile in the ordinary way, so code
    // emitted here would be done twice.
    EXPECT_EQ(f.ir().find("call"), std::string::npos) << "nothing emitted";
}

}  // namespace
}  // namespace wuna
