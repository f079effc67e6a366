// Binary, in-place and unary operators, comparison, sorting and min/max against the running
// interpreter: every operator over ints (small, 64-bit edges, wide, past 128 bits, checked),
// floats (nan, inf, -0.0), strs, bytes, lists, tuples, sets and mixed kinds gives Python's
// value (its repr, so floats to the sign of a zero and sets in iteration order) or Python's
// exception type and text. Also the in-place forms keeping their target, the texts of other
// interpreter versions, the crossings tally, and failures that leave the result slot alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/native/helper_outcomes.h"
#include "tests/native/python_values.h"
#include "wuna/runtime/convert.h"
#include "wuna/runtime/helpers/crossings.h"
#include "wuna/runtime/helpers/tally.h"
#include "wuna/runtime/helpers/ctx.h"
#include "wuna/runtime/helpers/helpers.h"
#include "wuna/runtime/helpers/libm.h"
#include "wuna/runtime/helpers/order.h"
#include "wuna/runtime/helpers/table.h"

namespace wuna {

namespace {

using helpers::Ctx;
using testing_support::eval;
using testing_support::fromPython;
using testing_support::run;
using value::Value;

// The index is the operator code passed to wn_binary and wn_inplace, so the order is part of the
// tests: 0 is "+", 5 is "%", 6 is "**", 9 is "|". The bare numbers in the case tables below count
// on it.
const char* const kSymbols[] = {"+", "-", "*", "/", "//", "%", "**", "<<", ">>", "|", "^", "&"};
// Indexed by the code given to wn_compare: 2 is "<", 6 and 7 are the identity tests, 8 is "in".
const char* const kCompareSymbols[] = {"==", "!=", "<", "<=", ">", ">=", "is", "is not", "in",
                                       "not in"};

// Operands of the binary and comparison tables, as Python expressions.
const char* const kOperands[] = {
    "0",        "1",         "-7",          "7",           "2",        "2**63-1",
    "-2**63",   "2**64",     "-2**100",     "2**126",      "2**53+1",  "True",
    "False",    "0.0",       "-0.0",        "2.0",         "-4.0",     "-7.5",
    "0.1",      "2.5",       "float('nan')", "float('inf')", "-float('inf')", "1e308",
    "'ab'",     "''",        "'é'",         "b'xy'",       "[1, 'a']", "(1, 2)",
    "{1, 2, 3}", "{3, 4, 2.0}", "None",     "-1",          "1.7e38",   "2**127-1",
};

// Operands whose power Python would spend its time on: a large exponent of a base beyond 1.
bool slowPower(const std::string& left, const std::string& right) {
    // Matched as text, not by value, so a large operand added to one of the tables under another
    // spelling must be added here too.
    static const char* const big[] = {"2**62", "2**63-1", "2**64", "2**126", "2**53+1", "2**127-1"};
    bool bigExponent = false;
    for (const char* b : big) bigExponent = bigExponent || right == b;
    // Powers of 0, 1, -1 and the bools stay small whatever the exponent, and a text with a dot or
    // "float" in it is taken for a float. So "-1" to the "2**64" still runs, while "7" to the
    // "2**64" is skipped.
    bool smallBase = left == "0" || left == "1" || left == "-1" || left == "True" ||
                     left == "False" || left.find('.') != std::string::npos ||
                     left.find("float") != std::string::npos;
    return bigExponent && !smallBase;
}

// Gives each test a running interpreter and its own helper context, plus the comparison that most
// tests share: run the native operator, evaluate the same expression in Python, and hold the two
// outcomes against each other. Results and failures both pass through ctx or an out slot, and a
// failure must be cleared before the next native call.
class Operators : public testing_support::WithPython {
protected:
    void SetUp() override {
        WithPython::SetUp();
        // The hooks are global to the process, so the old set is kept here before makeProxy is
        // replaced and put back in TearDown.
        savedHooks = convert::hooks;
        convert::hooks.makeProxy = testing_support::copyProxy;
        helpers::findLibm();
        ctx = Ctx{};
        // A copy of the default conversion settings, so whatever a test changes in its context
        // does not reach the default one.
        ctx.conversion = *convert::defaultContext();
    }
    void TearDown() override {
        // Teardown runs in the reverse order of SetUp: the context ends first and the base class
        // comes last, while both may still need the interpreter.
        helpers::endCtx(&ctx);
        convert::hooks = savedHooks;
        WithPython::TearDown();
    }

    convert::Hooks savedHooks;

    static std::string text(PyObject* o) { return testing_support::pyRepr(o); }

    static std::string strOf(PyObject* o) { return testing_support::pyStr(o); }

    // A native result as a Python object; lists are rebuilt here (their shared form needs the
    // module). New reference.
    PyObject* objectOf(Value v) {
        // Only a list at the top or directly nested in lists is rebuilt by hand; every other tag
        // goes to convert::toPython. The value is only read, so the caller still has to release
        // it.
        if (v.tag != value::TagList) return convert::toPython(v, &ctx.conversion);
        auto* l = v.as<value::List>();
        // The slots of a new list are null until filled. PyList_SET_ITEM takes over the new
        // reference that each recursive call returns, so no release is needed per item.
        PyObject* list = PyList_New(Py_ssize_t(l->count));
        for (uint64_t i = 0; i < l->count; i++)
            PyList_SET_ITEM(list, Py_ssize_t(i), objectOf(l->items[i]));
        return list;
    }

    PyObject* failureObject() { return testing_support::failureObject(&ctx); }

    std::string failureMessage() const {
        // Built from pointer and length together, so the text does not have to end in a null byte.
        return std::string(reinterpret_cast<const char*>(ctx.message.data), ctx.message.length);
    }

    // Python's outcome of an expression against the native one; checked: a tag-2 int took
    // part, so an int result must fit 64 bits or be "integer overflow". Releases out.
    void expectSame(const std::string& expression, bool ok, Value out, bool checked = false) {
        // The names that run() sets, such as items and key, are visible to the expression through
        // this dictionary. The result is a new reference, or null with Python's exception left
        // pending.
        PyObject* expected = PyRun_String(expression.c_str(), Py_eval_input,
                                          testing_support::namespaceDict(),
                                          testing_support::namespaceDict());
        // Python's ints have no upper limit, so its answer alone cannot tell when a checked int
        // must fail. The exact type check keeps bool results out of this branch.
        if (expected && checked && PyLong_CheckExact(expected)) {
            int overflow = 0;
            // Reports a value outside 64 bits through the flag and raises no exception. For
            // I(2**62) * 4 Python gives 2**64, the flag is set, and the native call is expected to
            // have failed.
            PyLong_AsLongLongAndOverflow(expected, &overflow);
            if (overflow) {
                Py_DECREF(expected);
                EXPECT_FALSE(ok) << expression << ": expected integer overflow";
                // When the native side wrongly succeeded, its result still holds a reference that
                // nobody else would release.
                if (ok) value::decref(out);
                EXPECT_TRUE(ctx.kindSet && ctx.kind == uint8_t(errors::Kind::IntegerOverflow))
                    << expression << ": " << failureMessage();
                EXPECT_EQ(failureMessage(), "integer overflow") << expression;
                helpers::clearError(&ctx);
                return;
            }
            // A failed call passes here on purpose, because the check of ok further down reports
            // it with its message.
            EXPECT_TRUE(!ok || out.tag == value::TagInt) << expression << ": not a checked int";
        }
        // Python raised, so its pending exception is what the native failure is compared with. The
        // label is put together before the context is cleared, while the native message can still
        // be read.
        if (!expected) {
            testing_support::expectPythonError(&ctx, expression + ": " + failureMessage(), ok,
                                               out);
            helpers::clearError(&ctx);
            return;
        }
        EXPECT_TRUE(ok) << expression << ": Python gave " << text(expected)
                        << ", native failed with " << failureMessage();
        if (ok) {
            PyObject* got = objectOf(out);
            ASSERT_NE(got, nullptr) << expression;
            // The type is compared apart from the text, since objects of different types can share
            // one repr.
            EXPECT_EQ(Py_TYPE(got), Py_TYPE(expected)) << expression << ": " << text(got);
            // Comparing with == would fail on nan, which is unequal to itself, and would let 0.0
            // pass for -0.0. It would also accept 2 where Python gives 2.0.
            EXPECT_EQ(text(got), text(expected)) << expression;
            // The Python object and the native value are separate references, so each is released
            // once.
            Py_DECREF(got);
            value::decref(out);
        }
        helpers::clearError(&ctx);
        Py_DECREF(expected);
    }

    // The native value of a Python expression; "I(...)" makes a checked int (tag 2).
    Value operand(const std::string& expression) {
        // The search is pinned to position 0, so only a leading marker counts. For "I(2**62)", 8
        // characters long, substr(2, 5) leaves "2**62".
        bool checked = expression.rfind("I(", 0) == 0;
        std::string inner = checked ? expression.substr(2, expression.size() - 3) : expression;
        PyObject* o = eval(inner);
        Value v = fromPython(o);
        // The native value outlives the Python reference it was made from. The caller owns it and
        // releases it with value::decref.
        Py_DECREF(o);
        // Only the tag changes and the payload stays as it is. A value that arrives with another
        // tag, such as a bool, keeps it, so the marker has no effect there.
        if (checked && v.tag == value::TagPint) v.tag = value::TagInt;
        return v;
    }

    static std::string plain(const std::string& expression) {
        // The I(...) marker is a notation of these tests only; Python would look for a function of
        // that name.
        return expression.rfind("I(", 0) == 0 ? expression.substr(2, expression.size() - 3)
                                              : expression;
    }

    // Runs one operator natively and in Python. Both operands stay owned by this method and are
    // released only after the comparison, because the result may refer to them.
    void binaryCase(int op, const std::string& left, const std::string& right) {
        Value l = operand(left), r = operand(right);
        Value out{};
        bool ok = wn_binary(&ctx, 1, op, int64_t(l.tag), int64_t(l.payload), int64_t(r.tag),
                            int64_t(r.payload), &out);
        // One checked operand is enough to make the whole operation checked, whichever side it is
        // on.
        bool checked = l.tag == value::TagInt || r.tag == value::TagInt;
        // The parentheses keep each operand whole. Without them -7 ** 2 would be read as -(7 **
        // 2), which is -49, while the native call raises -7 to the power 2 and gets 49.
        std::string expression = "(";
        expression.append(plain(left)).append(") ").append(kSymbols[op]);
        expression.append(" (").append(plain(right)).append(")");
        expectSame(expression, ok, out, checked);
        value::decref(l);
        value::decref(r);
    }

    Ctx ctx{};
};

TEST_F(Operators, EveryBinaryOperatorOverEveryPairOfKinds) {
    // Both orders of each pair are run, since the side an operand is on matters for "-", "/" and
    // "%", and also for the wording of type errors.
    for (int op = 0; op < 12; op++)
        for (const char* left : kOperands)
            for (const char* right : kOperands) {
                // Code 6 is "**". The skip covers only the power operator; the same pairs still
                // run under the other codes.
                if (op == 6 && slowPower(left, right)) continue;
                binaryCase(op, left, right);
            }
}

TEST_F(Operators, CheckedIntsOverflowWhereOtherIntsWiden) {
    const char* ints[] = {"0", "1", "-1", "7", "-7", "3", "2**62", "2**63-1", "-2**63", "2**64",
                          "63", "64", "100", "200", "True"};
    // Each pair is run with the marker on the left and then on the right, never on both, so a
    // checked int always meets an unmarked one. For example, I(2**62) * 3 must overflow, although
    // the unmarked product simply grows wider.
    for (int op = 0; op < 12; op++)
        for (const char* a : ints)
            for (const char* b : ints) {
                std::string left = std::string("I(") + a + ")";
                // Given the bare texts, not the marked ones, because slowPower compares spellings
                // and would not know "I(0)" as a small base.
                if (op == 6 && slowPower(a, b)) continue;
                // True and 2**64 are never given the marker; they take part only as the unmarked
                // side.
                if (std::string(a) != "True" && std::string(a) != "2**64") binaryCase(op, left, b);
                if (std::string(b) != "True" && std::string(b) != "2**64")
                    binaryCase(op, a, std::string("I(") + b + ")");
            }
}

// The results the native paths must reach without Python, and their exact forms.
TEST_F(Operators, EdgeCasesOfIntsAndFloats) {
    // In the float rows the sign and the rounding are the point. A zero remainder takes the
    // divisor's sign, so -4.0 % 2.0 is 0.0 and 4.0 % -2.0 is -0.0. 1 // 0.1 is 9.0, not 10.0, as
    // 0.1 is stored slightly above a tenth. -1.0 // inf is -1.0, because the quotient is floored.
    // nan ** 0 and 1.0 ** nan are both 1.0.
    struct Case {
        const char* left;
        // Index into kSymbols.
        int op;
        const char* right;
    } cases[] = {
        {"-4.0", 5, "2.0"},     {"4.0", 5, "-2.0"},  {"-0.0", 5, "3.0"},    {"1", 4, "0.1"},
        {"-1.0", 4, "float('inf')"}, {"1.0", 4, "-float('inf')"}, {"-7.5", 5, "2.0"},
        {"7", 4, "-2"},         {"7", 5, "-2"},      {"-2**63", 4, "-1"},   {"-2**63", 5, "-1"},
        {"2**63-1", 0, "1"},    {"1", 7, "100"},     {"-5", 8, "200"},      {"2**53+1", 3, "3"},
        {"8499587867814150420", 3, "407721"}, {"2", 6, "-1"}, {"0", 6, "-1"},
        {"-8.0", 6, "1/3"},     {"10.0", 6, "400"},  {"-2.0", 6, "3"},      {"(-2.0)", 6, "-3"},
        {"float('inf')", 6, "-3"}, {"-float('inf')", 6, "3"}, {"0.0", 6, "3"}, {"-0.0", 6, "3"},
        {"float('nan')", 6, "0"}, {"1.0", 6, "float('nan')"}, {"-1.0", 6, "float('inf')"},
        {"2**100", 8, "3"},     {"-2**127", 4, "-1"}, {"2**126", 7, "1"},   {"True", 11, "False"},
        {"True", 0, "True"},    {"'ab'", 2, "3"},    {"3", 2, "'ab'"},      {"'ab'", 2, "-1"},
        {"'ab'", 2, "2**40"},   {"b'ab'", 2, "3"},   {"[1]", 2, "0"},       {"(1,)", 0, "(2,)"},
        {"{1, 2}", 10, "{2, 3}"}, {"{1, 2}", 11, "{2.0}"}, {"{1, 2, 3, 4, 5, 6, 7, 8, 9}", 1, "{1}"},
        {"'%s!'", 5, "'x'"},    {"2**127-1", 0, "1"}, {"-(2**127)", 1, "1"},
    };
    // The int rows sit where a width runs out: -2**63 // -1 is 2**63, one past the 64-bit maximum,
    // and 2**127-1 plus 1 leaves the signed 128-bit range. 7 // -2 is -4 with remainder -1, since
    // Python floors, and -5 >> 200 is -1, though the count is beyond any machine word. In {1, 2} &
    // {2.0} the repr shows which of the two equal elements was kept.
    for (const Case& c : cases) binaryCase(c.op, c.left, c.right);
}

TEST_F(Operators, TextsOfOtherInterpreterVersions) {
    // These rows hold fixed texts, not answers from Python, because the running interpreter can
    // only speak for its own version. The same operation appears under several minors to show
    // where the wording changes.
    struct Case {
        uint32_t minor;
        const char* left;
        int op;
        const char* right;
        const char* message;
    } cases[] = {
        {12, "1.0", 5, "0.0", "float modulo"},
        {13, "1.0", 5, "0.0", "float modulo by zero"},
        {14, "1.0", 5, "0.0", "division by zero"},
        {10, "1", 5, "0", "integer division or modulo by zero"},
        {13, "1", 5, "0", "integer modulo by zero"},
        {13, "2**100", 5, "0", "integer modulo by zero"},
        {13, "1", 4, "0", "integer division or modulo by zero"},
        {14, "1", 4, "0", "division by zero"},
        {14, "2**100", 4, "0", "division by zero"},
        {13, "1.0", 3, "0.0", "float division by zero"},
        {14, "1.0", 4, "0.0", "division by zero"},
        {13, "1.0", 4, "0.0", "float floor division by zero"},
        {13, "0", 6, "-1", "0.0 cannot be raised to a negative power"},
        {14, "0.0", 6, "-2.0", "zero to a negative power"},
    };
    // The minor version is a global that the helpers read when they word an error. The checks in
    // the loop are of the EXPECT kind, which do not return on failure, so the restoring line after
    // it is still reached.
    uint32_t saved = helpers::python_minor;
    for (const Case& c : cases) {
        helpers::python_minor = c.minor;
        Value l = operand(c.left), r = operand(c.right), out = Value::none();
        EXPECT_FALSE(wn_binary(&ctx, 1, c.op, int64_t(l.tag), int64_t(l.payload), int64_t(r.tag),
                               int64_t(r.payload), &out));
        // Only the text depends on the version. The kind is the same in each row, including those
        // that raise zero to a negative power.
        EXPECT_EQ(ctx.kind, uint8_t(errors::Kind::ZeroDivisionError)) << c.message;
        // The exception keeps the version's text; the run's failure reads as the reference
        // mode words it.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ctx.kindMessage.data),
                              ctx.kindMessage.length),
                  c.message)
            << "3." << c.minor;
        EXPECT_EQ(failureMessage(), "division by zero") << "3." << c.minor;
        helpers::clearError(&ctx);
        value::decref(l);
        value::decref(r);
    }
    helpers::python_minor = saved;
}

TEST_F(Operators, FloatPowerOverflowReadsAsPythonWordsIt) {
    Value out = Value::none();
    // 10.0 to the 400 is far above the largest double, about 1.8e308. The float operand travels as
    // the payload bits of Value::real, the exponent as a plain int.
    EXPECT_FALSE(wn_binary(&ctx, 1, 6, value::TagFloat, int64_t(Value::real(10.0).payload),
                           value::TagPint, 400, &out));
    // The failure's message leads with the exception's name, while str() of the exception object
    // below gives the text without it.
    EXPECT_EQ(failureMessage(), "OverflowError: (34, 'Numerical result out of range')");
    PyObject* e = failureObject();
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(PyErr_GivenExceptionMatches(e, PyExc_OverflowError));
    EXPECT_EQ(strOf(e), "(34, 'Numerical result out of range')");
    // Python's two arguments, errno and text, not the text as one.
    PyObject* args = PyObject_GetAttrString(e, "args");
    // An exception built from one string would show the same str() but hold a single argument, so
    // only args tells the two apart.
    ASSERT_NE(args, nullptr);
    EXPECT_EQ(testing_support::pyRepr(args), "(34, 'Numerical result out of range')");
    Py_DECREF(args);
    Py_DECREF(e);
    EXPECT_EQ(out.tag, value::TagNone);
}

TEST_F(Operators, HandOversAreCountedOnTheRunsTally) {
    // Connects a tally to ctx, so the calls below are counted on it.
    testing_support::ReportingRun reporting(&ctx);
    const bridge::Tally& tally = reporting.tally;
    // 1 + 'a' has no native result and ends in a type error, which makes it a simple way to force
    // a crossing.
    Value one = Value::pint(1), a = operand("'a'"), out{};
    for (int i = 0; i < 2; i++) {
        EXPECT_FALSE(wn_binary(&ctx, 1, 0, int64_t(one.tag), int64_t(one.payload),
                               int64_t(a.tag), int64_t(a.payload), &out));
        helpers::clearError(&ctx);
    }
    EXPECT_FALSE(wn_compare(&ctx, 1, 2, int64_t(one.tag), int64_t(one.payload), int64_t(a.tag),
                            int64_t(a.payload), &out));
    helpers::clearError(&ctx);
    // Native paths count nothing.
    ASSERT_TRUE(wn_binary(&ctx, 1, 0, int64_t(one.tag), int64_t(one.payload), int64_t(one.tag),
                          int64_t(one.payload), &out));
    // Counts distinct keys, not crossings: the addition crossed twice and the comparison once,
    // which makes two keys. The successful 1 + 1 before it added no third.
    EXPECT_EQ(tally.used, 2u);
    // The key is the kind of operation, the left type, the operator's name and the right type. The
    // last argument is the key's length, which must change with the text.
    EXPECT_EQ(bridge::tallyCount(&tally, "binary int add str", 18), 2u);
    EXPECT_EQ(bridge::tallyCount(&tally, "compare int lt str", 18), 1u);
    value::decref(a);
}

// A failing operator stores nothing: the slot keeps what the caller had there.
TEST_F(Operators, FailuresLeaveTheResultSlotAlone) {
    // The rows fail for different reasons, among them wrong types, division by zero, a negative
    // shift count and a checked overflow: I(2**62) * 4 would be 2**64.
    struct Case {
        const char* left;
        int op;
        const char* right;
    } cases[] = {{"'a'", 1, "1"},  {"1", 3, "0"},     {"I(2**62)", 2, "4"}, {"[1]", 1, "(1,)"},
                 {"{1}", 0, "{2}"}, {"1", 7, "-1"},    {"[1]", 0, "5"},      {"{1}", 9, "[2]"}};
    for (const Case& c : cases) {
        Value l = operand(c.left), r = operand(c.right);
        // Recognisable filler in both halves of the slot, so even a write of only the tag or only
        // the payload shows up.
        Value out{0x1234, 0x5678};
        EXPECT_FALSE(wn_binary(&ctx, 1, c.op, int64_t(l.tag), int64_t(l.payload), int64_t(r.tag),
                               int64_t(r.payload), &out))
            << c.left << " " << c.right;
        EXPECT_EQ(out.tag, 0x1234u);
        EXPECT_EQ(out.payload, 0x5678u);
        helpers::clearError(&ctx);
        // The same operands go to the in-place form after the binary one has failed, and are
        // released once at the end. A failing call must therefore neither consume its operands nor
        // change them.
        Value again{0x1234, 0x5678};
        EXPECT_FALSE(wn_inplace(&ctx, 1, c.op, int64_t(l.tag), int64_t(l.payload),
                                int64_t(r.tag), int64_t(r.payload), &again));
        EXPECT_EQ(again.tag, 0x1234u);
        helpers::clearError(&ctx);
        value::decref(l);
        value::decref(r);
    }
}

// ---- In place -------------------------------------------------------------------------------

TEST_F(Operators, InPlaceFormsChangeTheirTargetAsPythonDoes) {
    // Covers targets that Python changes in place, targets it replaces by a new object, and pairs
    // it refuses. A set takes another set or a frozenset with |=, but not a list, although a list
    // extends itself from any iterable.
    struct Case {
        const char* target;
        int op;
        const char* right;
        bool same;  // the target itself is the result
    } cases[] = {
        {"[1, 2]", 0, "[3]", true},
        {"[1, 2]", 0, "(3, 4)", true},
        {"[1]", 0, "'ab'", true},
        {"[1]", 0, "b'ab'", true},
        {"[1]", 0, "{5, 6}", true},
        {"[1, 2]", 2, "2", false},
        {"[1]", 0, "5", false},
        {"{1, 2, 3}", 9, "{3, 4}", true},
        {"{1, 2, 3}", 1, "{3, 4}", true},
        {"{1, 2, 3}", 10, "{3, 4}", true},
        {"{1, 2, 3}", 11, "{3, 4, 2.0}", true},
        {"{1, 2, 3}", 9, "frozenset({3, 4, 'a'})", true},
        {"{1, 2, 3}", 1, "frozenset({3, 4})", true},
        {"{1, 2, 3}", 10, "frozenset({3, 4})", true},
        {"{1, 2, 3}", 11, "frozenset({3, 4, 2.0})", true},
        {"{1, 2, 3}", 9, "set(range(100))", true},
        {"set(range(40))", 1, "set(range(0, 400, 2))", true},
        {"{1, 2, 3}", 9, "[4]", false},
        {"{1, 2, 3}", 10, "{1: 2}", false},
        {"{1, 2, 3}", 11, "(1,)", false},
        {"{1, 2, 3}", 1, "{}.keys()", false},
        {"{1}", 0, "{2}", false},
        {"(1,)", 0, "(2,)", false},
        {"'a'", 0, "'b'", false},
        {"7", 4, "2", false},
    };
    for (const Case& c : cases) {
        run(std::string("target = ") + c.target + "\nright = " + c.right + "\n");
        // The native values are made before Python's statement runs, so both sides start from the
        // same contents.
        Value target = operand("target"), right = operand("right");
        Value out{};
        bool ok = wn_inplace(&ctx, 1, c.op, int64_t(target.tag), int64_t(target.payload),
                             int64_t(right.tag), int64_t(right.payload), &out);
        // For a container the payload is the object's address, so equal payloads mean the very
        // same object. Rows with same set to false make no claim here; their result is only
        // compared by value.
        if (ok && c.same) {
            EXPECT_EQ(out.payload, target.payload) << c.target << " " << kSymbols[c.op] << "=";
        }
        std::string python = std::string("target ") + kSymbols[c.op] + "= right";
        PyObject* outcome = nullptr;
        // An augmented assignment is a statement and cannot be evaluated as an expression. Running
        // it yields None or null, so the new value is read back from the name afterwards.
        PyObject* statement = PyRun_String(python.c_str(), Py_file_input,
                                           testing_support::namespaceDict(),
                                           testing_support::namespaceDict());
        if (statement) {
            Py_DECREF(statement);
            outcome = eval("target");
        }
        // Python refused the statement, as for [1] += 5, and its exception is still pending for
        // the comparison.
        if (!outcome) {
            testing_support::expectPythonError(
                &ctx, std::string(c.target) + " " + python + ": " + failureMessage(), ok, out);
        } else {
            EXPECT_TRUE(ok) << c.target << " " << python << ": " << failureMessage();
            if (ok) {
                PyObject* got = objectOf(out);
                EXPECT_EQ(text(got), text(outcome)) << c.target << " " << python;
                // The target itself holds the result when Python changed it in place.
                if (c.same) {
                    PyObject* held = objectOf(target);
                    EXPECT_EQ(text(held), text(outcome));
                    Py_XDECREF(held);
                }
                Py_XDECREF(got);
                // The result carries a reference of its own even when it is the target itself, so
                // out and target are both released.
                value::decref(out);
            }
            Py_DECREF(outcome);
        }
        helpers::clearError(&ctx);
        value::decref(target);
        value::decref(right);
    }
}

TEST_F(Operators, ListPlusEqualsItselfDoublesIt) {
    Value list = operand("[1, 'a']");
    Value out{};
    // Source and target are one list that grows while it is read. The number of items to copy has
    // to be fixed beforehand, or the copying would chase its own end, and a pointer to the old
    // storage would not survive a move.
    ASSERT_TRUE(wn_inplace(&ctx, 1, 0, int64_t(list.tag), int64_t(list.payload), int64_t(list.tag),
                           int64_t(list.payload), &out));
    // Two references to one list: out and list are each released below.
    EXPECT_EQ(out.payload, list.payload);
    PyObject* got = objectOf(list);
    EXPECT_EQ(text(got), "[1, 'a', 1, 'a']");
    Py_DECREF(got);
    value::decref(out);
    value::decref(list);
}

TEST_F(Operators, DictOrEqualsADictUpdatesItInPlace) {
    Value e{};
    // Dicts are built natively here: fromPython keeps them as Python objects.
    value::Dict* left = value::newDict();
    value::Dict* right = value::newDict();
    ASSERT_TRUE(value::dictSet(left, Value::pint(1), Value::pint(10)));
    ASSERT_TRUE(value::dictSet(left, Value::pint(2), Value::pint(20)));
    ASSERT_TRUE(value::dictSet(right, Value::pint(2), Value::pint(99)));
    ASSERT_TRUE(value::dictSet(right, Value::pint(3), Value::pint(30)));
    // The wrappers take over the references from newDict, so the dicts are released through l and
    // r, and left must not be read after that.
    Value l = Value::of(value::TagDict, left), r = Value::of(value::TagDict, right);
    // {1: 10, 2: 20} |= {2: 99, 3: 30} must leave {1: 10, 2: 99, 3: 30}: the right side wins for
    // key 2, and length counts that key once.
    ASSERT_TRUE(wn_inplace(&ctx, 1, 9, int64_t(l.tag), int64_t(l.payload), int64_t(r.tag),
                           int64_t(r.payload), &e));
    EXPECT_EQ(e.payload, l.payload);
    EXPECT_EQ(left->length, 3u);
    Value v{};
    ASSERT_TRUE(value::dictGet(left, Value::pint(2), &v));
    EXPECT_EQ(int64_t(v.payload), 99);
    // Entries stand in insertion order. Key 2 was overwritten where it stood, so the new key 3
    // lands at index 2.
    EXPECT_EQ(int64_t(left->entries[2].key.payload), 3);
    value::decref(e);
    value::decref(l);
    value::decref(r);
}

// ---- Unary ----------------------------------------------------------------------------------

TEST_F(Operators, UnaryOperatorsAgainstPython) {
    // The index is the code for wn_unary: 0 negates, 1 is plus, 2 is not, 3 inverts the bits.
    const char* symbols[] = {"-", "+", "not ", "~"};
    for (int op = 0; op < 4; op++)
        for (const char* operandText : kOperands) {
            Value v = operand(operandText), out{};
            bool ok = wn_unary(&ctx, 1, op, int64_t(v.tag), int64_t(v.payload), &out);
            // The parentheses make the sign apply to the whole operand: -(2**53+1), not -2**53+1.
            // No operand is checked here, so int results may grow to any width.
            expectSame(std::string(symbols[op]) + "(" + operandText + ")", ok, out);
            value::decref(v);
        }
}

TEST_F(Operators, UnaryEdgesOfCheckedAndWideInts) {
    Value out{};
    // The negation of the smallest 64-bit int is 2**63, one more than a 64-bit int can hold. A
    // checked int has to fail there, while the plain one below widens.
    EXPECT_FALSE(wn_unary(&ctx, 1, 0, value::TagInt, INT64_MIN, &out));
    EXPECT_EQ(failureMessage(), "integer overflow");
    helpers::clearError(&ctx);
    ASSERT_TRUE(wn_unary(&ctx, 1, 0, value::TagPint, INT64_MIN, &out));
    // Besides comparing, expectSame releases out, which here holds a value too wide for 64 bits.
    expectSame("2**63", true, out);
    ASSERT_TRUE(wn_unary(&ctx, 1, 0, value::TagInt, 5, &out));
    // Negating a checked int gives a checked int, so a later overflow in the same chain is still
    // caught.
    EXPECT_EQ(out.tag, value::TagInt);
    ASSERT_TRUE(wn_unary(&ctx, 1, 1, value::TagBool, 1, &out));
    // Plus turns a bool into an int: +True is 1, not True.
    EXPECT_EQ(out.tag, value::TagPint);
    // The least signed 128-bit number; its negation 2**127 is the first one that no longer fits
    // that width.
    Value least = operand("-(2**127)");
    ASSERT_TRUE(wn_unary(&ctx, 1, 0, int64_t(least.tag), int64_t(least.payload), &out));
    expectSame("2**127", true, out);
    value::decref(least);
}

// ---- Comparison ------------------------------------------------------------------------------

TEST_F(Operators, ComparisonsOverEveryPairOfKinds) {
    for (int op = 0; op < 10; op++) {
        // Identity is left out because whether two separately written equal constants are one
        // object depends on the interpreter's caching, not on the operator. The test
        // IdentityNeedsNoPython covers these two codes.
        if (op == 6 || op == 7) continue;
        for (const char* left : kOperands)
            for (const char* right : kOperands) {
                Value l = operand(left), r = operand(right), out{};
                bool ok = wn_compare(&ctx, 1, op, int64_t(l.tag), int64_t(l.payload),
                                     int64_t(r.tag), int64_t(r.payload), &out);
                expectSame(std::string("(") + left + ") " + kCompareSymbols[op] + " (" + right +
                               ")",
                           ok, out);
                value::decref(l);
                value::decref(r);
            }
    }
}

TEST_F(Operators, ExactOrderOfIntsAgainstFloatsAndMembership) {
    // Rows where a shortcut gives the wrong answer. As a double 2**53+1 rounds to 2**53, so
    // comparing it with 2.0**53 after conversion would say equal, where Python says greater. -159
    // has the same low byte as 97, the code of 'a', so cutting it to a byte would find it in b'a',
    // where Python raises ValueError. (1, [2]) is a tuple, yet cannot be hashed because of the
    // list inside.
    struct Case {
        const char* left;
        int op;
        const char* right;
    } cases[] = {
        {"2**53+1", 4, "2.0**53"}, {"2**100", 2, "1e300"}, {"2**127-1", 4, "1.7e38"},
        {"-(2**127)", 2, "-1.7e38"}, {"1", 0, "1.0"},     {"1", 2, "float('nan')"},
        {"1", 4, "float('nan')"},  {"'b'", 8, "'abc'"},   {"1", 8, "'abc'"},
        {"256", 8, "b'ab'"},       {"97", 8, "b'ab'"},    {"-159", 8, "b'a'"},
        {"b'b'", 8, "b'ab'"},      {"[1]", 8, "{1, 2}"},  {"{1}", 2, "{1, 2}"},
        {"{1, 2}", 2, "{1, 2}"},   {"{1, 2}", 3, "{1, 2}"}, {"{1, 2}", 5, "{2}"},
        {"2.0", 8, "[1, 2]"},      {"'é'", 4, "'z'"},     {"'ab'", 2, "'abc'"},
        {"(1, 2)", 2, "(1, 3)"},   {"[1, 'a']", 2, "[1, 2]"}, {"None", 0, "None"},
        {"(1, [2])", 8, "{(1, 2): 3}"},
    };
    for (const Case& c : cases) {
        Value l = operand(c.left), r = operand(c.right), out{};
        bool ok = wn_compare(&ctx, 1, c.op, int64_t(l.tag), int64_t(l.payload), int64_t(r.tag),
                             int64_t(r.payload), &out);
        expectSame(std::string("(") + c.left + ") " + kCompareSymbols[c.op] + " (" + c.right + ")",
                   ok, out);
        value::decref(l);
        value::decref(r);
    }
}

TEST_F(Operators, UnhashableDictKeyFailsAsPythonWordsIt) {
    // Made natively, since an eval'd dict would stay a Python object and the lookup would not
    // start from a native one.
    value::Dict* d = value::newDict();
    ASSERT_TRUE(value::dictSet(d, Value::pint(1), Value::pint(2)));
    Value key = operand("[1]"), out = Value::none();
    EXPECT_FALSE(wn_compare(&ctx, 1, 8, int64_t(key.tag), int64_t(key.payload), value::TagDict,
                            int64_t(uintptr_t(d)), &out));
    PyObject* e = failureObject();
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(PyErr_GivenExceptionMatches(e, PyExc_TypeError));
    // The interpreter's own wording of the same lookup.
    run("try:\n    [1] in {1: 2}\nexcept TypeError as e:\n    unhashable = str(e)\n");
    // Python unbinds e when the except block ends, so the text was saved under a name of its own.
    // Taking it from the interpreter keeps the test valid when the wording changes between
    // versions.
    PyObject* expected = eval("unhashable");
    EXPECT_EQ(strOf(e), strOf(expected));
    Py_DECREF(expected);
    Py_DECREF(e);
    EXPECT_EQ(out.tag, value::TagNone);
    value::decref(key);
    // The dict was never wrapped in a Value, so it is released by tag and address.
    value::decref(value::TagDict, uint64_t(uintptr_t(d)));
}

TEST_F(Operators, IdentityNeedsNoPython) {
    // Equal contents but two separate lists, so "is" must say no for a and b and yes for a with
    // itself.
    Value a = operand("[1]"), b = operand("[1]"), out{};
    ASSERT_TRUE(wn_compare(&ctx, 1, 6, int64_t(a.tag), int64_t(a.payload), int64_t(b.tag),
                           int64_t(b.payload), &out));
    EXPECT_EQ(out.payload, 0u);
    ASSERT_TRUE(wn_compare(&ctx, 1, 6, int64_t(a.tag), int64_t(a.payload), int64_t(a.tag),
                           int64_t(a.payload), &out));
    EXPECT_EQ(out.payload, 1u);
    // The payload of None carries no meaning: 0 and 99 are both the one None, so "is not" gives
    // false.
    ASSERT_TRUE(wn_compare(&ctx, 1, 7, value::TagNone, 0, value::TagNone, 99, &out));
    EXPECT_EQ(out.payload, 0u);
    // Small ints have no address to compare, so equal payloads under the same tag count as
    // identical.
    ASSERT_TRUE(wn_compare(&ctx, 1, 6, value::TagPint, 5, value::TagPint, 5, &out));
    EXPECT_EQ(out.payload, 1u);
    value::decref(a);
    value::decref(b);
}

// ---- Sorting and min/max -----------------------------------------------------------------

TEST_F(Operators, SortedAgainstPython) {
    // Several rows check more than the order of values. nan is neither less nor greater than
    // anything, so where it ends up depends on which pairs are compared, and the native sort must
    // compare as Python does. The last two rows fail through their key: one mixes strings with
    // ints, the other divides by zero at x == 2.
    struct Case {
        const char* items;
        const char* key;  // a Python expression, or null for no key
    } cases[] = {
        {"[3, 1, 2]", nullptr},
        {"[5, -3, 2**63 - 1, -2**63, 0, -3]", nullptr},
        {"[True, False, True]", nullptr},
        // equal values of two types: only a stable sort keeps each where it was
        {"[1, True, 0, False, 1]", nullptr},
        {"[3, 1.5, 2**100, -2**70, True]", nullptr},
        {"[(1, 'b'), (1, 'a'), (0, 'z')]", nullptr},
        {"['b', 'a', 'é', '', 'ab']", nullptr},
        {"[b'b', b'a', b'ab']", nullptr},
        {"[[2], [1, 2], [1]]", nullptr},
        {"[3.0, float('nan'), 1.0]", nullptr},
        {"[1, 'a']", nullptr},
        {"[(1, 2), (1, 'a')]", nullptr},
        {"[]", nullptr},
        {"(5, 4, 4.0, 3)", nullptr},
        {"{3, 1, 2}", nullptr},
        {"'cab'", nullptr},
        {"[(1, 'b'), (0, 'a'), (1, 'a'), (0, 'b')]", "lambda p: p[0]"},
        {"['bb', 'a', 'cc', 'd']", "len"},
        {"['bb', 'a', 'cc', 'd', 'eee', 'f']", "lambda w: -len(w)"},
        {"[1, 2, 3]", "lambda x: 'a' if x == 2 else 1"},
        {"[1, 2, 3]", "lambda x: 1 / (x - 2)"},
    };
    for (const Case& c : cases)
        for (int reverse = 0; reverse < 2; reverse++) {
            // A missing key becomes None, which Python's sorted treats as no key, so one
            // expression serves all rows.
            run(std::string("items = ") + c.items + "\nkey = " + (c.key ? c.key : "None") + "\n");
            Value items = operand("items"), key = operand("key"), out{};
            // The 0 before the slot asks for a new list, as sorted() returns. The tests below pass
            // 1, which sorts the receiver itself and yields None.
            bool ok = wn_sorted(&ctx, 1, int64_t(items.tag), int64_t(items.payload),
                                int64_t(key.tag), int64_t(key.payload), value::TagBool, reverse, 0,
                                &out);
            expectSame(std::string("sorted(items, key=key, reverse=") + (reverse ? "True" : "False") +
                           ")",
                       ok, out);
            value::decref(items);
            value::decref(key);
        }
}

TEST_F(Operators, EqualKeysKeepTheirOrderWithAndWithoutReverse) {
    Value items = operand("[(2, 'a'), (1, 'b'), (2, 'c'), (1, 'd'), (2, 'e')]");
    run("first = lambda p: p[0]\n");
    Value key = operand("first");
    // The second pass starts from the list the first one sorted. That does no harm, since the
    // first pass left 'a', 'c', 'e' and 'b', 'd' in their relative order.
    for (int reverse = 0; reverse < 2; reverse++) {
        Value out = Value::none();
        ASSERT_TRUE(wn_sorted(&ctx, 1, int64_t(items.tag), int64_t(items.payload),
                              int64_t(key.tag), int64_t(key.payload), value::TagBool, reverse, 1,
                              &out));
        EXPECT_EQ(out.tag, value::TagNone);
        PyObject* got = objectOf(items);
        // Reversing a finished ascending sort would give 'e', 'c', 'a' for key 2. Python keeps
        // equal keys in their original order in both directions.
        EXPECT_EQ(text(got), reverse ? "[(2, 'a'), (2, 'c'), (2, 'e'), (1, 'b'), (1, 'd')]"
                                     : "[(1, 'b'), (1, 'd'), (2, 'a'), (2, 'c'), (2, 'e')]");
        Py_DECREF(got);
    }
    value::decref(items);
    value::decref(key);
}

TEST_F(Operators, SortingAPythonListInPlace) {
    run("plist = [3, 1, 2]\n");
    // The new reference from eval passes to the receiver, whose release at the end gives it back.
    Value receiver = Value::of(value::TagPy, eval("plist")), out{};
    ASSERT_EQ(receiver.tag, value::TagPy);
    ASSERT_TRUE(wn_sorted(&ctx, 1, int64_t(receiver.tag), int64_t(receiver.payload),
                          value::TagNone, 0, value::TagBool, 1, 1, &out));
    EXPECT_EQ(out.tag, value::TagNone);
    // Looks the list up again by name, which shows that the object Python holds was sorted and not
    // a copy of it.
    PyObject* after = eval("plist");
    EXPECT_EQ(text(after), "[3, 2, 1]");
    Py_DECREF(after);
    value::decref(receiver);
}

TEST_F(Operators, MinAndMaxAgainstPython) {
    // Among equal arguments the first one wins, so max(1, 1.0) is 1 and max(1.0, 1) is 1.0. nan
    // loses every comparison, so it is the result when it comes first and is passed over when it
    // comes second.
    const char* cases[] = {"1, 1.0", "1.0, 1", "'b', 'a'", "3, 2**100, -1.5", "float('nan'), 1",
                           "1, float('nan')", "[1], [0]", "1, 'a'", "True, 1", "2, 2.0, 1"};
    // Borrowed, as is the function looked up in it below, so neither is released.
    PyObject* builtins = PyEval_GetBuiltins();
    for (int which = 0; which < 2; which++)
        for (const char* args : cases) {
            PyObject* tuple = eval(std::string("(") + args + ",)");
            // The values hold on by themselves, since the tuple they came from is released before
            // they are used.
            std::vector<Value> values = testing_support::itemsOf(tuple);
            Py_DECREF(tuple);
            PyObject* fn = PyDict_GetItemString(builtins, which ? "max" : "min");
            Value out{};
            bool ok = wn_min_max(&ctx, 1, which, int64_t(uintptr_t(fn)), values.data(),
                                 int64_t(values.size()), &out);
            expectSame(std::string(which ? "max(" : "min(") + args + ")", ok, out);
            // expectSame has already released out. The result is one of these arguments, so it
            // must come with a reference of its own, or this loop would release it once too often.
            for (Value v : values) value::decref(v);
        }
}

}  // namespace

}  // namespace wuna
