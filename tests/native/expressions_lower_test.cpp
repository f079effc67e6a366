// The expression lowering over functions read by the front end: constants folded, displays
// made while compiling (a dict display's repeated key, run-time keys, the set flag), the
// branch a known test does not take never compiled, truth known while compiling and the
// inline tests by known kind, and/or yielding an operand, comparison chains stopping at their
// first false link, f-strings folded or formatted at run time (an invalid spec on a constant
// left to run time), slices folded or cut from a list made while compiling; and, loaded and
// run through the code engine, run-time and/or and f-strings against Python's own results.
//
// Values known only at run time come from Python objects whose truth and text may change (a
// list, an instance): the lowering asks the runtime for them each time the code runs.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "compiler/codegen/lower.h"
#include "tests/native/front_modules.h"
#include "tests/native/helper_outcomes.h"
#include "tests/native/toolkit_support.h"
#include "wuna/runtime/convert.h"
#include "wuna/runtime/helpers/ctx.h"
#include "wuna/runtime/value.h"

namespace wuna::compile {

namespace {

using namespace toolkit_testing;

// The name g is defined nowhere in this fixture, on purpose. Lowering a call of it is refused, so
// a test whose function mentions g and still compiles proves that the operand was skipped.
// Defining g here would quietly empty those tests of meaning. The list compared is a log:
// Ordered's __lt__ appends one entry such as '1<2' for each comparison that really ran.
constexpr char kFixture[] = R"PY(
class Box:
    def __init__(self, v):
        self.v = v
    def __bool__(self):
        return bool(self.v)
    def __format__(self, spec):
        return format(self.v, spec)


compared = []


class Ordered:
    def __init__(self, v):
        self.v = v
    def __lt__(self, other):
        compared.append(f"{self.v!r}<{other.v!r}")
        return self.v < other.v


def int_(): return 7
def big(): return 100000000000000000000000
def float_(): return 2.5
def str_(): return 'ab'
def true(): return True
def none(): return None
def bytes_(): return b'xy'
def empty_tuple(): return ()
def empty_list(): return []
def empty_dict(): return {}
def pair_list(): return [1, 'a']
def nested_tuple(): return (1, ('a', None))
def repeated_key(): return {1: 1, 2: 3, 1: 2}
def bool_key(): return {1: 'a', True: 'b'}
def runtime_key(): return {b'k': 1, 's': 2}
def set3(): return {1, 2, 3}
def set2(): return {1, 2}
def known_true(): return 1 if True else g()
def known_false(): return g() if () else 'no'
def and_zero(): return 0 and g()
def or_one(): return 1 or g()
def and_one(): return 1 and 'x'
def or_chain(): return 0 or '' or None
def not_list(): return not []
def not_zero(): return not 0
def not_str(): return not 'a'
def chain_false(): return 1 > 2 < g()
def chain_mixed(): return 0 < -1 < 'a'
def chain_true(): return 1 < 2 < 3
def chain_local(x): return 'a' < x < 'c'
def chain_none(x): return None is not x is not None
def if_tuple(x): return 'y' if (x,) else 'n'
def fconst(): return f"{12:>5}|{2.5!r}"
def fascii(): return f"{'é'!a}"
def fempty(): return f""
def ftext(): return f"abc"
def fbad(): return f"{1:abc}"
def str_slice(): return 'abcdef'[::3]
def str_slice2(): return 'abcdef'[1:5:2]
def list_cut(): return [1, 'a', 2.5][::2]
def list_clip(): return [1, 2][5:]
def zero_step(): return [1, 2, 3][::0]
def fails_late(): return ('a', [1, 2], g())
def imp_package():
    import os.path
def imp_exact():
    import os.path as p
def imp_from():
    from os import path
def imp_value():
    from math import pi
def imp_missing():
    from wuna_no_such_module import a
)PY";

// Lowers one fixture function's expression at a time and hands back the resulting Shape, with the
// IR text when asked for. Tests tell folded from run-time results by the shape's kind and by
// whether the IR contains a call. The site number 3 that compile() passes is what the expected
// strings look for as "i32 3".
class Expressions : public LoweringTest {
protected:
    Expressions() : LoweringTest(kFixture) {}

    // The expression the function returns (its last return statement).
    const front::Expr* returned(const char* name) {
        // An unknown name is reported as a test failure here, yet null is still returned, so
        // callers must cope with null after the expectation has failed.
        front::FunctionIR* ir = front(name);
        EXPECT_NE(ir, nullptr) << name;
        if (!ir) return nullptr;
        const front::Expr* found = nullptr;
        // There is no break, so a later return replaces an earlier one. Only the statements
        // directly in the body are looked at: a return nested inside an if or a loop would not be
        // found.
        for (uint64_t i = 0; i < ir->body.count; i++)
            if (ir->body.items[i].kind == front::StmtKind::return_)
                found = ir->body.items[i].return_;
        return found;
    }

    // The value of the function's first assignment.
    const front::Expr* assigned(const char* name) {
        // This serves the imp_ functions, which have no return: the test relies on the front end
        // giving an import as an assignment whose value is the imported object. Unlike returned(),
        // it stops at the first match.
        front::FunctionIR* ir = front(name);
        if (!ir) return nullptr;
        for (uint64_t i = 0; i < ir->body.count; i++)
            if (ir->body.items[i].kind == front::StmtKind::assign)
                return ir->body.items[i].assign.value;
        return nullptr;
    }

    // Compiles the function's returned expression in a fresh function; its status.
    Status compile(const char* name, Shape* out, std::string* ir = nullptr) {
        std::string symbol = std::string("t_") + name;
        // The function takes one pointer, the context, which the IR expectations see as %0.
        Function f(&compiler_, symbol.c_str(), 7, {compiler_.module.ptr});
        // Lowering a call that can fail needs a block to branch to. The code made by this helper
        // is only read as text or verified, not run, so the start block will do; the tests that
        // run code call addErrorBlock() instead.
        f.e.errorTarget = f.e.builder.start;
        // No local slots are asked for, so this helper suits expressions that read no local.
        // Functions such as chain_local and if_tuple, which read x, go through runOnParameter(),
        // which passes the real count.
        Semantic* s = newSemantic(&compiler_, front(name), 0, 3);
        EXPECT_TRUE(f.e.semantics.push(s));
        const front::Expr* expr = returned(name);
        // A function with neither a return nor an assignment ends as unsupported without emitExpr
        // being called, so in that case the compiler's message says nothing about it.
        if (!expr) expr = assigned(name);
        Status st = expr ? emitExpr(&f.e, s, expr, out) : Status::unsupported;
        // These two checks come before the status is looked at, so they hold for refused
        // expressions as well as compiled ones. A lowering that returns early on an error without
        // restoring its state fails here, whichever test called it.
        EXPECT_EQ(f.e.position, 0u) << "the position is put back";
        EXPECT_EQ(f.e.temporaries.count, 0u) << "the live values are put back";
        if (ir) *ir = f.ir();
        f.finish();
        endSemantic(s);
        return st;
    }

    // The expectation does not stop the test: after a failure the caller still gets a Shape. That
    // is why callers assert the kind before they follow a pointer such as list or dict.
    Shape compiled(const char* name, std::string* ir = nullptr) {
        Shape out{};
        Status st = compile(name, &out, ir);
        EXPECT_EQ(st, Status::ok) << name << ": " << message();
        return out;
    }

    // The length is passed explicitly because the text is a pointer and a count, so nothing here
    // relies on a terminating NUL.
    std::string text(const Shape& s) { return std::string(s.str.data, s.str.length); }

    // True when the comparison lowering is not built into this binary yet.
    bool comparisonsMissing(Status st) {
        // Both the status and the message must match. Any other refusal of a chain is then still a
        // failure rather than a skipped test.
        return st == Status::unsupported &&
               message().find("a comparison isn't compiled yet") != std::string::npos;
    }
};

// --- constants -----------------------------------------------------------------------------

TEST_F(Expressions, ConstantsAreShapesWithoutCode) {
    std::string ir;
    // A small int literal becomes kind pint, not int_; both keep their number in the field int_,
    // as constant() below shows.
    Shape s = compiled("int_", &ir);
    EXPECT_EQ(s.kind, ShapeKind::pint);
    EXPECT_EQ(s.int_, 7);
    EXPECT_EQ(countOf(ir, "call "), 0u) << ir;
    s = compiled("float_");
    EXPECT_EQ(s.kind, ShapeKind::float_);
    EXPECT_EQ(s.float_, 2.5);
    s = compiled("str_");
    ASSERT_EQ(s.kind, ShapeKind::str);
    EXPECT_EQ(text(s), "ab");
    EXPECT_EQ(compiled("true").kind, ShapeKind::bool_);
    EXPECT_EQ(compiled("none").kind, ShapeKind::none);
}

TEST_F(Expressions, ObjectConstantsArePinnedOnceWithOneReference) {
    Shape a = compiled("bytes_");
    ASSERT_EQ(a.kind, ShapeKind::py);
    // The count is read after the first compilation, so it already includes whatever reference the
    // compiler keeps. Compiling the same literal again must find the same object, add no entry to
    // objects and take no further reference; otherwise repeated compilation would grow the table
    // or leak.
    Py_ssize_t count = Py_REFCNT(a.py);
    uint64_t objects = compiler_.objects.count;
    Shape b = compiled("bytes_");
    EXPECT_EQ(b.py, a.py);
    EXPECT_EQ(compiler_.objects.count, objects);
    EXPECT_EQ(Py_REFCNT(a.py), count);
    // 10 to the power 23 is far above the 64-bit limit of about 9.22 times 10 to the power 18, so
    // it can't be a pint and has to stay a Python int object.
    Shape big = compiled("big");
    ASSERT_EQ(big.kind, ShapeKind::py);
    EXPECT_TRUE(PyLong_CheckExact(big.py));
}

// In ('a', [1, 2], g()) the str and the list are lowered before g() is refused, so there is
// earlier work to undo when the third item fails.
TEST_F(Expressions, AFailingLaterOperandLeavesTheLiveValuesAndPositionAsTheyWere) {
    Shape s;
    // compile() checks the live values and the position after the call.
    EXPECT_EQ(compile("fails_late", &s), Status::unsupported);
    // the later operand calls a name defined nowhere, which can't be compiled
    EXPECT_NE(message().find("name 'g' is not defined"), std::string::npos) << message();
}

// Each case pairs a fixture function with a Python expression for the same object. "import
// os.path" binds the top package os, while "import os.path as p" binds the submodule itself, hence
// the two different expectations.
struct Import {
    const char* function;
    const char* python;  // what the import binds, in Python
};

class Imports : public Expressions, public ::testing::WithParamInterface<Import> {};

TEST_P(Imports, BindWhatPythonBindsResolvedWhileCompiling) {
    std::string ir;
    Shape s = compiled(GetParam().function, &ir);
    // The expected value is a new reference, released below. Comparing pointers is sound for
    // modules because Python keeps one module object in sys.modules, and __import__ returns that
    // one.
    PyObject* expected = PyRun_String(GetParam().python, Py_eval_input, module_, module_);
    ASSERT_NE(expected, nullptr);
    if (s.kind == ShapeKind::py) {
        EXPECT_EQ(s.py, expected);
    } else {
        // math.pi is a Python float, which becomes a float constant instead of a pinned object, so
        // it is compared by value.
        ASSERT_EQ(s.kind, ShapeKind::float_);
        EXPECT_EQ(s.float_, PyFloat_AsDouble(expected));
    }
    Py_DECREF(expected);
    // No call in the IR means that the import already happened during compilation and costs
    // nothing when the code runs.
    EXPECT_EQ(countOf(ir, "call "), 0u) << ir;
}

INSTANTIATE_TEST_SUITE_P(Names, Imports,
                         ::testing::Values(Import{"imp_package", "__import__('os')"},
                                           Import{"imp_exact", "__import__('os').path"},
                                           Import{"imp_from", "__import__('os').path"},
                                           Import{"imp_value", "__import__('math').pi"}));

TEST_F(Expressions, AnImportThatFailsWhileCompilingIsRefused) {
    Shape s;
    EXPECT_EQ(compile("imp_missing", &s), Status::unsupported);
    EXPECT_NE(
        message().find("in imp_missing(): the import of wuna_no_such_module fails while compiling"),
        std::string::npos)
        << message();
    // The failed import raised a Python exception inside the compiler. It must be turned into the
    // refusal text and cleared, or it would surface in some later, unrelated Python call.
    EXPECT_FALSE(PyErr_Occurred());
}

// --- displays ------------------------------------------------------------------------------

TEST_F(Expressions, AListDisplayThatEscapedBeforeIsBuiltAtRunTimeAtOnce) {
    // Without an entry here pair_list is a list made while compiling, as the next test shows. The
    // entry makes the same display go straight to the wn_list helper and come back as a run-time
    // value whose kind is still known to be a list.
    EscapedSites sites;
    compiler_.escapedSites = &sites;
    const front::Expr* display = returned("pair_list");
    ASSERT_NE(display, nullptr);
    // Escaped from this display, in a function of identity 0, at site 3 (compile()'s).
    ASSERT_TRUE(sites.keys.push(EscapedSite{display, 0, 3, displayKey(display), 0}));
    std::string ir;
    Shape l = compiled("pair_list", &ir);
    ASSERT_EQ(l.kind, ShapeKind::dyn);
    EXPECT_EQ(l.dyn.kind, KnownKind::list);
    EXPECT_NE(ir.find("@wn_list(ptr %0, i32 3, ptr %"), std::string::npos) << ir;
    // Another display of the same function stays a list made while compiling.
    EXPECT_EQ(compiled("empty_list").kind, ShapeKind::list);
    // The compiler holds a plain pointer to a local of this test, so it is taken back before the
    // entries are freed and the local goes out of scope.
    compiler_.escapedSites = nullptr;
    sites.keys.free();
}

TEST_F(Expressions, EmptyDisplaysAreMadeWhileCompiling) {
    // An empty display has no item to hint at its type, so what is checked is the kind and a count
    // of zero. The later cases add items and show that nested displays stay compile-time shapes
    // too.
    Shape t = compiled("empty_tuple");
    EXPECT_EQ(t.kind, ShapeKind::tuple);
    EXPECT_EQ(t.tuple.count, 0u);
    std::string ir;
    Shape l = compiled("empty_list", &ir);
    ASSERT_EQ(l.kind, ShapeKind::list);
    EXPECT_EQ(l.list->length, 0u);
    EXPECT_EQ(l.list->word, 3u) << "the display's site is its origin";
    EXPECT_EQ(countOf(ir, "call "), 0u) << ir;
    Shape d = compiled("empty_dict");
    ASSERT_EQ(d.kind, ShapeKind::dict);
    EXPECT_EQ(d.dict->keyLength, 0u);
    Shape p = compiled("pair_list");
    ASSERT_EQ(p.kind, ShapeKind::list);
    ASSERT_EQ(p.list->length, 2u);
    EXPECT_EQ(p.list->items[1].kind, ShapeKind::str);
    Shape n = compiled("nested_tuple");
    ASSERT_EQ(n.kind, ShapeKind::tuple);
    ASSERT_EQ(n.tuple.count, 2u);
    EXPECT_EQ(n.tuple.items[1].kind, ShapeKind::tuple);
}

// The expected outcome for the first key of a display. When firstStr is set the value is compared
// as text and firstInt is ignored; a null firstStr selects the integer comparison.
struct RepeatedKey {
    const char* function;
    uint64_t keys;
    ShapeKind firstValue;
    int64_t firstInt;
    const char* firstStr;
};

class DictKeys : public Expressions, public ::testing::WithParamInterface<RepeatedKey> {};

// {1: 1, 2: 3, 1: 2} ends with the keys 1, 2 and the values 2, 3. In {1: 'a', True: 'b'} True
// equals 1, so one entry remains: its key is still the int 1 and its value is 'b'.
TEST_P(DictKeys, AnEqualKeyKeepsItsFirstPlaceAndTakesTheLastValue) {
    const RepeatedKey& c = GetParam();
    Shape d = compiled(c.function);
    ASSERT_EQ(d.kind, ShapeKind::dict);
    // The count is asserted before the first entry is read, since a wrong count could mean there
    // is no entry at index 0.
    ASSERT_EQ(d.dict->keyLength, c.keys);
    EXPECT_EQ(d.dict->keys[0].kind, ShapeKind::pint) << "the first key stays";
    EXPECT_EQ(d.dict->keys[0].int_, 1);
    ASSERT_EQ(d.dict->values[0].kind, c.firstValue);
    if (c.firstStr) {
        EXPECT_EQ(text(d.dict->values[0]), c.firstStr);
    } else {
        EXPECT_EQ(d.dict->values[0].int_, c.firstInt);
    }
}

INSTANTIATE_TEST_SUITE_P(Displays, DictKeys,
                         ::testing::Values(RepeatedKey{"repeated_key", 2, ShapeKind::pint, 2,
                                                       nullptr},
                                           RepeatedKey{"bool_key", 1, ShapeKind::str, 0, "b"}));

TEST_F(Expressions, ADictWithAKeyThatIsNoConstantIsBuiltAtRunTime) {
    std::string ir;
    // The key b'k' is a pinned Python object, not a plain constant. That one key sends the whole
    // display to the wn_dict helper, including the pair whose key is the str 's'.
    Shape d = compiled("runtime_key", &ir);
    ASSERT_EQ(d.kind, ShapeKind::dyn);
    EXPECT_EQ(d.dyn.kind, KnownKind::dict);
    EXPECT_NE(ir.find("call i1 @wn_dict(ptr %0, i32 3, ptr %"), std::string::npos) << ir;
    // The 2 is the number of key and value pairs handed over.
    EXPECT_NE(ir.find(", i64 2, ptr %"), std::string::npos) << ir;
    // verify() returns an empty string for a well-formed module. It checks the whole module, so it
    // also covers what the search for single strings above can't see.
    EXPECT_EQ(verify(&compiler_.module), "");
}

TEST_F(Expressions, SetDisplaysAreBuiltAtRunTimeWithTheFrontEndsFlag) {
    std::string ir3, ir2;
    Shape three = compiled("set3", &ir3);
    Shape two = compiled("set2", &ir2);
    EXPECT_EQ(three.kind, ShapeKind::dyn);
    EXPECT_EQ(two.kind, ShapeKind::dyn);
    EXPECT_NE(ir3.find("@wn_set(ptr %0, i32 3, ptr %"), std::string::npos) << ir3;
    // The i64 is the number of items and the i32 after it is the flag. The two displays differ by
    // one item, yet three items give flag 1 and two give flag 0, so the flag can't be a fixed
    // value.
    EXPECT_NE(ir3.find(", i64 3, i32 1, ptr"), std::string::npos) << ir3;
    EXPECT_NE(ir2.find(", i64 2, i32 0, ptr"), std::string::npos) << ir2;
    EXPECT_EQ(verify(&compiler_.module), "");
}

// --- conditional expressions, and, or, not -------------------------------------------------

// Each of these compiles, though the operand left out (a call of g) would be refused here:
// the lowering never compiled it.
struct Folded {
    // One expected result. A non-null str is compared as text; otherwise value is used for the
    // kinds bool_ and pint. For or_chain, whose result is None, the kind alone is the whole check.
    const char* function;
    ShapeKind kind;
    int64_t value;
    const char* str;
};

class FoldedBranches : public Expressions, public ::testing::WithParamInterface<Folded> {};

// "0 and g()" is 0 and "1 or g()" is 1, the operand itself rather than a bool. "1 and 'x'" moves
// on to 'x', and "0 or '' or None" gives None, because the last operand is the result even when it
// is false too.
TEST_P(FoldedBranches, TheOperandThatDecidesIsTheResult) {
    const Folded& c = GetParam();
    std::string ir;
    Shape s = compiled(c.function, &ir);
    ASSERT_EQ(s.kind, c.kind) << c.function;
    if (c.str) {
        EXPECT_EQ(text(s), c.str);
    } else if (c.kind == ShapeKind::bool_) {
        EXPECT_EQ(s.bool_, c.value);
    } else if (c.kind == ShapeKind::pint) {
        EXPECT_EQ(s.int_, c.value);
    }
    // This also covers "not []": the list is judged by its length while compiling, so no code
    // builds it just to find it empty.
    EXPECT_EQ(countOf(ir, "call "), 0u) << ir;
}

INSTANTIATE_TEST_SUITE_P(Truth, FoldedBranches,
                         ::testing::Values(Folded{"known_true", ShapeKind::pint, 1, nullptr},
                                           Folded{"known_false", ShapeKind::str, 0, "no"},
                                           Folded{"and_zero", ShapeKind::pint, 0, nullptr},
                                           Folded{"or_one", ShapeKind::pint, 1, nullptr},
                                           Folded{"and_one", ShapeKind::str, 0, "x"},
                                           Folded{"or_chain", ShapeKind::none, 0, nullptr},
                                           Folded{"not_list", ShapeKind::bool_, 1, nullptr},
                                           Folded{"not_zero", ShapeKind::bool_, 1, nullptr},
                                           Folded{"not_str", ShapeKind::bool_, 0, nullptr}));

// --- truth ---------------------------------------------------------------------------------

struct KnownTruth {
    const char* name;
    Shape shape;
    bool truth;
};

// A shape of a number or a str constant (the text for kind str, else the number).
Shape constant(ShapeKind kind, double number, const char* text = "") {
    // The shape starts zeroed and only the field that belongs to its kind is set. A str shape
    // points at the caller's text without copying it, so that text must outlive the shape; the
    // callers pass literals.
    Shape s{};
    s.kind = kind;
    if (kind == ShapeKind::float_) s.float_ = number;
    if (kind == ShapeKind::int_ || kind == ShapeKind::pint) s.int_ = int64_t(number);
    if (kind == ShapeKind::str) s.str = front::Text{text, strlen(text)};
    return s;
}

TEST_F(Expressions, TheTruthOfValuesKnownWhileCompilingIsKnown) {
    Function f(&compiler_, "t_truth", 7, {compiler_.module.ptr});
    front::ListRecord* empty = front::newListRecord(&compiler_);
    front::ListRecord* one = front::newListRecord(&compiler_);
    ASSERT_EQ(front::appendItem(&compiler_, one, noneShape()), Status::ok);
    // The tuple shape keeps its zeroed count, which makes it the empty tuple. The node shape keeps
    // index 0 and must still be true: a node is true for what it is, whatever its number.
    Shape emptyList{}, oneList{}, node{}, tuple{};
    emptyList.kind = oneList.kind = ShapeKind::list;
    emptyList.list = empty;
    oneList.list = one;
    node.kind = ShapeKind::node;
    tuple.kind = ShapeKind::tuple;
    PyObject* noBytes = PyBytes_FromString("");
    PyObject* someBytes = PyBytes_FromString("x");
    Shape pyEmpty{}, pyFull{};
    // These shapes carry the bytes objects as bare pointers, so the two references are released
    // only after the last case has been lowered.
    pyEmpty.kind = pyFull.kind = ShapeKind::py;
    pyEmpty.py = noBytes;
    pyFull.py = someBytes;
    // The cases follow Python: -0.0 equals 0.0 and is false, while nan differs from zero and is
    // true. [None] is true because truth depends on the length of a list and not on its items.
    const KnownTruth cases[] = {
        {"None", noneShape(), false},
        {"0", constant(ShapeKind::pint, 0), false},
        {"I64 5", constant(ShapeKind::int_, 5), true},
        {"0.0", constant(ShapeKind::float_, 0.0), false},
        {"-0.0", constant(ShapeKind::float_, -0.0), false},
        {"nan", constant(ShapeKind::float_, std::nan("")), true},
        {"''", constant(ShapeKind::str, 0, ""), false},
        {"'a'", constant(ShapeKind::str, 0, "a"), true},
        {"()", tuple, false},
        {"[]", emptyList, false},
        {"[None]", oneList, true},
        {"node 0", node, true},
        {"b''", pyEmpty, false},
        {"b'x'", pyFull, true},
    };
    for (const KnownTruth& c : cases) {
        Truth t{};
        ASSERT_EQ(emitTruthy(&f.e, c.shape, 3, &t), Status::ok) << c.name;
        // isValue tells which answer the Truth holds: 0 means that known is the result found while
        // compiling, 1 that the result is a value computed by emitted code.
        EXPECT_EQ(t.isValue, 0) << c.name;
        EXPECT_EQ(t.known, c.truth ? 1 : 0) << c.name;
    }
    EXPECT_EQ(countOf(f.ir(), "call "), 0u);
    Py_DECREF(noBytes);
    Py_DECREF(someBytes);
}

// What the emitted test should look like for one known kind. Both flags are checked in both
// directions, so a helper call that appears where none is expected fails as well.
struct InlineTruth {
    KnownKind kind;
    const char* expected;  // in the IR
    bool helper;           // wn_truthy called
    bool python;           // and bool() for a Python object
};

class RunTimeTruth : public Expressions, public ::testing::WithParamInterface<InlineTruth> {};

TEST_P(RunTimeTruth, IsTestedInlineByKnownKind) {
    const InlineTruth& c = GetParam();
    // The parameters are the context, a tag and a payload, seen in the IR as %0, %1 and %2. The
    // expected strings rely on that order: "icmp ne i64 %2, 0" tests an int's payload directly.
    Function f(&compiler_, "t_rtruth", 7,
               {compiler_.module.ptr, compiler_.module.i64, compiler_.module.i64});
    Operand o{};
    o.tag = f.param(1);
    o.payload = f.param(2);
    o.functionNode = kNoFunctionNode;
    o.kind = c.kind;
    // The target must be set before lowering, because for an unknown kind the emitted bool() call
    // can fail and then needs somewhere to branch.
    f.e.errorTarget = f.e.builder.start;
    Truth t{};
    ASSERT_EQ(emitTruthy(&f.e, dynShape(o), 3, &t), Status::ok);
    EXPECT_EQ(t.isValue, 1);
    std::string ir = f.ir();
    EXPECT_NE(ir.find(c.expected), std::string::npos) << ir;
    EXPECT_EQ(ir.find("@wn_truthy(") != std::string::npos, c.helper) << ir;
    // A Python object's __bool__ may raise: its truth is bool()'s, which can fail the run.
    EXPECT_EQ(ir.find("call i1 @wn_builtin(ptr %0, i32 3, i32 5,") != std::string::npos, c.python)
        << ir;
    EXPECT_EQ(verify(&compiler_.module), "");
}

// The float case needs "une", which is true when the operands are unordered: a NaN then counts as
// true, as in Python, where an ordered comparison would make it false. An unknown kind needs both
// helpers since it may hold a Python object. A record needs wn_truthy alone, and the other kinds
// need no call.
INSTANTIATE_TEST_SUITE_P(
    Truth, RunTimeTruth,
    ::testing::Values(InlineTruth{KnownKind::str, "getelementptr inbounds i8, ptr %", false, false},
                      InlineTruth{KnownKind::dict, "icmp ne i64 %", false, false},
                      InlineTruth{KnownKind::int_, "icmp ne i64 %2, 0", false, false},
                      InlineTruth{KnownKind::float_, "fcmp une double", false, false},
                      InlineTruth{KnownKind::unknown, "call i1 @wn_truthy(i64 %1, i64 %2)", true,
                                  true},
                      InlineTruth{KnownKind::record, "call i1 @wn_truthy(", true, false}));

// --- comparison chains ---------------------------------------------------------------------

TEST_F(Expressions, AChainStopsAtItsFirstFalseLink) {
    Shape s;
    std::string ir;
    // In "1 > 2 < g()" the first link is false, so the chain is False and the second link, with
    // its undefined name, is left alone.
    Status st = compile("chain_false", &s, &ir);
    if (comparisonsMissing(st)) GTEST_SKIP() << "needs the comparison lowering";
    ASSERT_EQ(st, Status::ok) << message();
    ASSERT_EQ(s.kind, ShapeKind::bool_);
    EXPECT_EQ(s.bool_, 0);
    EXPECT_EQ(countOf(ir, "call "), 0u) << "g() is never compiled:\n" << ir;
    // Python would raise a TypeError for -1 < 'a', but 0 < -1 is already false, so the chain has
    // to compile to False instead of being refused. chain_true below checks the opposite case,
    // where both links hold.
    st = compile("chain_mixed", &s);
    ASSERT_EQ(st, Status::ok) << "0 < -1 < 'a' never compares -1 with 'a': " << message();
    ASSERT_EQ(s.kind, ShapeKind::bool_);
    EXPECT_EQ(s.bool_, 0);
    ASSERT_EQ(compile("chain_true", &s), Status::ok) << message();
    ASSERT_EQ(s.kind, ShapeKind::bool_);
    EXPECT_EQ(s.bool_, 1);
}

// --- f-strings -----------------------------------------------------------------------------

TEST_F(Expressions, FStringsOfConstantsFoldToOneStr) {
    std::string ir;
    // 12 with the spec ">5" is padded on the left to five characters, so three spaces come first.
    // The literal bar and the repr of 2.5 are then joined on, and a single str remains.
    Shape s = compiled("fconst", &ir);
    ASSERT_EQ(s.kind, ShapeKind::str);
    EXPECT_EQ(text(s), "   12|2.5");
    EXPECT_EQ(countOf(ir, "call "), 0u) << ir;
    // The conversion !a applies ascii(), which keeps the quotes and writes the letter as an
    // escape. The result has six characters: a quote, a backslash, x, e, 9 and a quote.
    s = compiled("fascii");
    ASSERT_EQ(s.kind, ShapeKind::str);
    EXPECT_EQ(text(s), "'\\xe9'");
    s = compiled("fempty");
    ASSERT_EQ(s.kind, ShapeKind::str);
    EXPECT_EQ(text(s), "");
    s = compiled("ftext");
    ASSERT_EQ(s.kind, ShapeKind::str);
    EXPECT_EQ(text(s), "abc");
}

TEST_F(Expressions, AnInvalidSpecOnAConstantFailsWhenTheCodeRunsNotWhenItCompiles) {
    std::string ir;
    // "abc" is no valid format spec for an int, so Python raises a ValueError, but only when the
    // function is called. Compilation must therefore succeed and leave no exception pending, and
    // the result is a run-time value known to be a str.
    Shape s = compiled("fbad", &ir);
    EXPECT_FALSE(PyErr_Occurred());
    ASSERT_EQ(s.kind, ShapeKind::dyn);
    EXPECT_EQ(s.dyn.kind, KnownKind::str);
    EXPECT_NE(ir.find("call i1 @wn_format(ptr %0, i32 3, i64 18, i64 1, i32 0, ptr @"),
              std::string::npos)
        << ir;
    EXPECT_NE(ir.find("@wn_concat("), std::string::npos) << "one piece is still joined:\n" << ir;
}

// --- slices --------------------------------------------------------------------------------

struct StrSlice {
    const char* function;
    const char* expected;
};

class StrSlices : public Expressions, public ::testing::WithParamInterface<StrSlice> {};

TEST_P(StrSlices, FoldWhileCompiling) {
    std::string ir;
    Shape s = compiled(GetParam().function, &ir);
    ASSERT_EQ(s.kind, ShapeKind::str);
    EXPECT_EQ(text(s), GetParam().expected);
    EXPECT_EQ(countOf(ir, "call "), 0u) << ir;
}

INSTANTIATE_TEST_SUITE_P(Slices, StrSlices,
                         ::testing::Values(StrSlice{"str_slice", "ad"},
                                           StrSlice{"str_slice2", "bd"}));

TEST_F(Expressions, AListMadeWhileCompilingIsCutWhileCompiling) {
    std::string ir;
    // A step of 2 over three items takes the indices 0 and 2, so the int and the float remain and
    // the str is dropped.
    Shape s = compiled("list_cut", &ir);
    ASSERT_EQ(s.kind, ShapeKind::list);
    ASSERT_EQ(s.list->length, 2u);
    EXPECT_EQ(s.list->items[0].kind, ShapeKind::pint);
    EXPECT_EQ(s.list->items[1].kind, ShapeKind::float_);
    EXPECT_EQ(countOf(ir, "call "), 0u) << ir;
    // The start 5 lies past the end of a two-item list. Python clips slice bounds instead of
    // raising, so the result is an empty list, still made while compiling.
    s = compiled("list_clip");
    ASSERT_EQ(s.kind, ShapeKind::list);
    EXPECT_EQ(s.list->length, 0u);
}

TEST_F(Expressions, AZeroStepCompilesAndFailsWhenItRuns) {
    std::string ir;
    // Python raises a ValueError for a step of zero, so this slice can't be folded although its
    // parts are constants. It becomes a wn_slice call, which leaves the failure to the moment the
    // code runs.
    Shape s = compiled("zero_step", &ir);
    EXPECT_FALSE(PyErr_Occurred());
    ASSERT_EQ(s.kind, ShapeKind::dyn);
    EXPECT_NE(ir.find("@wn_slice(ptr %0, i32 3, i64 %"), std::string::npos) << ir;
    EXPECT_EQ(verify(&compiler_.module), "");
}

// --- run through the code engine -----------------------------------------------------------

// An expression tree built by hand over Python objects, compiled into a function
// bool f(ctx, out) that stores the result, loaded and run.
class Run : public Expressions {
protected:
    // Each node is allocated on its own and owned by nodes_, so the pointers handed out stay valid
    // when the vector grows. The position 1:1 is a default that a test may overwrite.
    front::Expr* node(front::ExprKind kind) {
        nodes_.push_back(std::make_unique<front::Expr>());
        front::Expr* x = nodes_.back().get();
        x->kind = kind;
        x->position = front::makePosition(1, 1);
        return x;
    }
    // The node borrows the object. Pass one that came from eval(), which keeps its reference in
    // held_ until TearDown().
    front::Expr* object(PyObject* o) {
        front::Expr* x = node(front::ExprKind::object);
        x->object = o;
        return x;
    }
    // The text is borrowed, not copied, so it must live until the tree has been compiled.
    front::Expr* str(const char* text) {
        front::Expr* x = node(front::ExprKind::str);
        x->str = front::Text{text, strlen(text)};
        return x;
    }

    // Compiles expr and runs it; the result as Python's str() of it, or the failure text.
    std::string run(const front::Expr* expr, std::string* ir = nullptr) {
        // Each run gets a state of its own instead of the fixture's compiler_, so one module is
        // built, loaded and run per expression.
        OwnedState owned;
        driver::Compiled* state = owned.state;
        if (!state) return "<no state>";
        Compiler* c = &state->compiler;
        std::string name = symbolOf(state, "_e");
        {
            // The braces end the lifetime of f before loadAndFind() takes the module. The same
            // name is used to create the function and to look it up.
            Function f(c, name.c_str(), 7, {c->module.ptr, c->module.ptr});
            f.addErrorBlock();
            // int_ only lends the expression an enclosing function. The tree itself is built by
            // hand and has nothing to do with that function's body.
            Semantic* s = newSemantic(c, front("int_"), 0, 3);
            EXPECT_TRUE(f.e.semantics.push(s));
            Shape shape;
            Status st = emitExpr(&f.e, s, expr, &shape);
            // A refusal is returned as if it were the result, so callers can search the text for
            // its reason. The semantic must be ended on this path as well as on the normal one.
            if (st != Status::ok) {
                endSemantic(s);
                return refusal(c);
            }
            Operand o;
            // A folded result is still a Shape without code. materialize() turns it into a tag and
            // payload, so constants and run-time values leave the function in the same way,
            // through the out pointer.
            EXPECT_EQ(materialize(&f.e, shape, 3, &o), Status::ok);
            EXPECT_EQ(storeOperand(&f.e, f.param(1), &o), Status::ok);
            endSemantic(s);
            if (ir) *ir = f.ir();
        }
        // The cast must agree with the parameter list given to Function above, two pointers with a
        // bool result, since nothing checks it when the function is called.
        auto fn = reinterpret_cast<bool (*)(void*, value::Value*)>(loadAndFind(state, name));
        if (!fn) return "<not loaded>";
        RunContext run(c);
        value::Value v = value::Value::none();
        std::string out;
        // When the code reports failure, v is neither read nor released.
        if (!fn(&run.ctx, &v)) {
            out = "failed";
        } else {
            // A native list comes back as a plain Python copy.
            auto saved = convert::hooks;
            // The hooks are global, so the replacement is undone right after this one conversion;
            // otherwise later conversions would get copies too.
            convert::hooks.makeProxy = testing_support::copyProxy;
            PyObject* py = convert::toPython(v, &run.ctx.conversion);
            convert::hooks = saved;
            // The result is compared as text because python() also returns the str() of its
            // result.
            PyObject* s = py ? PyObject_Str(py) : nullptr;
            out = s ? PyUnicode_AsUTF8(s) : "<no text>";
            Py_XDECREF(s);
            Py_XDECREF(py);
            // A conversion or str() that raised shows up as "<no text>"; its exception is dropped
            // so that the next Python call starts without one pending.
            PyErr_Clear();
            // The code stored a reference owned by the caller in v, and the conversion did not use
            // it up.
            value::decref(v);
        }
        return out;
    }
    // Compiles the function's returned expression with its first local holding a run-time
    // value (borrowed: read through a borrow flag, the caller keeping its reference; else
    // owned by the code) and runs it on v. false with the refusal text or "failed".
    bool runOnParameter(const char* function, value::Value v, bool borrowed, value::Value* out,
                        std::string* refused) {
        front::FunctionIR* ir = front(function);
        const front::Expr* expr = returned(function);
        OwnedState owned;
        driver::Compiled* state = owned.state;
        if (!ir || !expr || !state) {
            *refused = "<no function>";
            return false;
        }
        Compiler* c = &state->compiler;
        std::string name = symbolOf(state, "_p");
        {
            ModuleRecord* m = &c->module;
            // The parameters are the context, the value's tag, its payload and the out pointer.
            // The cast further down must list them in the same order.
            Function f(c, name.c_str(), 7, {m->ptr, m->i64, m->i64, m->ptr});
            f.addErrorBlock();
            // The function's real local count is needed here because locals[0] is filled in below
            // to stand for the parameter x.
            Semantic* s = newSemantic(c, ir, uint32_t(ir->locals.count), 3);
            EXPECT_TRUE(s && f.e.semantics.push(s));
            Operand x{};
            x.tag = f.param(1);
            x.payload = f.param(2);
            x.functionNode = kNoFunctionNode;
            // An unknown kind keeps the lowering from settling the answer by type, so the general
            // run-time paths are the ones tested.
            x.kind = KnownKind::unknown;
            Status st = borrowed ? borrowOperand(&f.e, x, 0, &x) : Status::ok;
            s->locals[0].shape = dynShape(x);
            s->locals[0].state = LocalState::comptime;
            Shape shape;
            // Each step runs only if the ones before it succeeded, and the first failure is the
            // status that is reported. The semantic is ended either way before that status is
            // examined.
            if (st == Status::ok) st = emitExpr(&f.e, s, expr, &shape);
            Operand o;
            if (st == Status::ok) st = materialize(&f.e, shape, 3, &o);
            if (st == Status::ok) st = storeOperand(&f.e, f.param(3), &o);
            endSemantic(s);
            if (st != Status::ok) {
                *refused = std::string(c->message.items, c->message.count);
                return false;
            }
        }
        auto fn = reinterpret_cast<bool (*)(void*, uint64_t, uint64_t, value::Value*)>(
            loadAndFind(state, name));
        bool ok = false;
        // On success refused is left untouched, so a caller that starts with an empty string can
        // search it without looking at the result first. The value in out then belongs to the
        // caller.
        if (fn) {
            RunContext run(c);
            ok = fn(&run.ctx, v.tag, v.payload, out);
        }
        if (!ok) *refused = fn ? "failed" : "<not loaded>";
        return ok;
    }

    // Evaluates in the fixture module's own namespace, so Box and compared are the same objects
    // that the compiled code works with. It is also used for side effects such as clearing the
    // log. An exception gives "<error>" and is cleared.
    std::string python(const char* expression) {
        PyObject* r = PyRun_String(expression, Py_eval_input, module_, module_);
        PyObject* s = r ? PyObject_Str(r) : nullptr;
        std::string out = s ? PyUnicode_AsUTF8(s) : "<error>";
        Py_XDECREF(s);
        Py_XDECREF(r);
        PyErr_Clear();
        return out;
    }
    // The returned reference is borrowed from held_, so callers must not release it.
    PyObject* eval(const char* expression) {
        PyObject* r = PyRun_String(expression, Py_eval_input, module_, module_);
        EXPECT_NE(r, nullptr);
        held_.push_back(r);
        return r;
    }
    // The Python objects are released before the base class takes down its own state.
    void TearDown() override {
        for (PyObject* o : held_) Py_XDECREF(o);
        held_.clear();
        Expressions::TearDown();
    }

    std::vector<std::unique_ptr<front::Expr>> nodes_;
    std::vector<PyObject*> held_;
};

// Box(0) is false and Box(1) is true, which gives four cases: the left operand decides in two of
// them, and 'b' is reached in the other two.
TEST_F(Run, AndAndOrYieldTheOperandThatDecidesAsPythonDoes) {
    struct Case {
        const char* left;
        front::ExprKind op;
        const char* python;
    } cases[] = {
        {"Box(0)", front::ExprKind::or_, "str(Box(0) or 'b')"},
        {"Box(1)", front::ExprKind::or_, "'Box' if isinstance(Box(1) or 'b', Box) else 'b'"},
        {"Box(1)", front::ExprKind::and_, "Box(1) and 'b'"},
        {"Box(0)", front::ExprKind::and_, "'Box' if isinstance(Box(0) and 'b', Box) else 'b'"},
    };
    for (const Case& c : cases) {
        front::Expr* x = node(c.op);
        front::Expr** operands = new front::Expr*[2]{object(eval(c.left)), str("b")};
        // The member and_ holds the operands for both operators; the node's kind tells them apart.
        // The array is freed only after run() has returned, because the tree points into it.
        x->and_ = front::ExprList{operands, 2};
        std::string ir;
        std::string got = run(x, &ir);
        delete[] operands;
        // The text of a Box instance holds its address, and Python's answer comes from another
        // instance. Both sides are therefore reduced to the word Box.
        if (got.find("<wuna_front_fixture") != std::string::npos ||
            got.find("Box") != std::string::npos)
            got = "Box";
        EXPECT_EQ(got, python(c.python)) << c.left;
        EXPECT_NE(ir.find("boolop_next"), std::string::npos) << ir;
        EXPECT_NE(ir.find("@wn_truthy("), std::string::npos) << "asked each time it runs";
    }
}

TEST_F(Run, NotAndConditionalsOfRunTimeValuesAnswerAsPython) {
    // Box([1]) is true because __bool__ asks for the truth of the list it holds, so each box gives
    // a different answer.
    for (const char* box : {"Box(0)", "Box([1])"}) {
        front::Expr* negation = node(front::ExprKind::unary);
        negation->unary.operand = object(eval(box));
        negation->unary.op = front::UnaryOp::not_;
        std::string ir;
        EXPECT_EQ(run(negation, &ir), python((std::string("not ") + box).c_str())) << box;
        // The negation is done by flipping the one-bit truth, which shows that it was left to run
        // time and not folded.
        EXPECT_NE(ir.find("xor i1 %"), std::string::npos) << ir;

        front::Expr* choice = node(front::ExprKind::ifExp);
        choice->ifExp.test = object(eval(box));
        choice->ifExp.body = str("then");
        choice->ifExp.orelse = str("else");
        EXPECT_EQ(run(choice, &ir),
                  python((std::string("'then' if ") + box + " else 'else'").c_str()))
            << box;
        // Both branches must have been compiled, since either can be taken when the code runs.
        for (const char* block : {"ifexp_then", "ifexp_else", "ifexp_end"})
            EXPECT_NE(ir.find(block), std::string::npos) << block << "\n" << ir;
    }
}

// With 4 on one side and another int on the other, the merged value is known to be an int. With 4
// and 's' the kind becomes unknown, because later code that trusted either kind would misread the
// other branch's value.
TEST_F(Run, AConditionalKeepsAKnownKindOnlyWhenBothBranchesHaveIt) {
    struct Case {
        front::ExprKind otherwise;
        KnownKind kind;
    } cases[] = {{front::ExprKind::int_, KnownKind::int_},
                 {front::ExprKind::str, KnownKind::unknown}};
    for (const Case& c : cases) {
        front::Expr* choice = node(front::ExprKind::ifExp);
        choice->ifExp.test = object(eval("Box(1)"));
        choice->ifExp.body = node(front::ExprKind::int_);
        choice->ifExp.body->int_ = 4;
        choice->ifExp.orelse = c.otherwise == front::ExprKind::str ? str("s") : node(c.otherwise);
        // Both cases go into the same compiler_, so each gets a symbol of its own.
        std::string name = std::string("t_ifexp_") + std::to_string(int(c.kind));
        Function f(&compiler_, name.c_str(), 7, {compiler_.module.ptr});
        f.e.errorTarget = f.e.builder.start;
        Semantic* s = newSemantic(&compiler_, front("int_"), 0, 3);
        ASSERT_TRUE(f.e.semantics.push(s));
        Shape out;
        ASSERT_EQ(emitExpr(&f.e, s, choice, &out), Status::ok) << message();
        ASSERT_EQ(out.kind, ShapeKind::dyn);
        EXPECT_EQ(out.dyn.kind, c.kind);
        EXPECT_EQ(s->controlDepth, 0u) << "lowered again after the branches";
        endSemantic(s);
        f.finish();
    }
}

// Ordered(0) < Ordered(-1) is false, so -1 is never compared with 'a', which would raise a
// TypeError. The third case fails at its second link, so both comparisons are logged before the
// chain gives False.
TEST_F(Run, AChainOfRunTimeValuesStopsAtItsFirstFalseLinkWhenItRuns) {
    struct Case {
        const char* values[3];
        const char* result;
        const char* compared;
    } cases[] = {
        {{"Ordered(0)", "Ordered(-1)", "Ordered('a')"}, "False", "['0<-1']"},
        {{"Ordered(1)", "Ordered(2)", "Ordered(3)"}, "True", "['1<2', '2<3']"},
        {{"Ordered(1)", "Ordered(2)", "Ordered(0)"}, "False", "['1<2', '2<0']"},
    };
    for (const Case& c : cases) {
        front::Expr* chain = node(front::ExprKind::compare);
        front::Expr** comparators =
            new front::Expr*[2]{object(eval(c.values[1])), object(eval(c.values[2]))};
        front::CompareOp* ops = new front::CompareOp[2]{front::CompareOp::lt, front::CompareOp::lt};
        chain->compare.left = object(eval(c.values[0]));
        chain->compare.ops = front::List<front::CompareOp>{ops, 2};
        chain->compare.comparators = front::ExprList{comparators, 2};
        // The log is shared by the cases, so it is emptied before each run.
        python("compared.clear()");
        std::string ir;
        std::string got = run(chain, &ir);
        delete[] comparators;
        delete[] ops;
        if (got.find("a comparison isn't compiled yet") != std::string::npos)
            GTEST_SKIP() << "needs the comparison lowering";
        EXPECT_EQ(got, c.result) << c.values[2];
        // The result alone could not show a needless second comparison; the log shows which links
        // ran and in what order.
        EXPECT_EQ(python("compared"), c.compared) << c.values[2];
        EXPECT_NE(ir.find("chain_false"), std::string::npos) << ir;
    }
}

TEST_F(Run, AChainReleasesABorrowedMiddleComparandExactlyOnce) {
    // x read through a borrow serves two links (compared by the helper, or by an identity
    // test), and each link releases one holder of it.
    for (const char* function : {"chain_local", "chain_none"}) {
        value::Str* text = value::newStr("b", 1);
        ASSERT_NE(text, nullptr);
        // The value takes over the reference that newStr() made and adds none, so the count is 1
        // when the code is entered.
        value::Value v = value::Value::of(value::TagStr, text);
        value::Value out = value::Value::none();
        std::string refused;
        bool ok = runOnParameter(function, v, true, &out, &refused);
        if (refused.find("a comparison isn't compiled") != std::string::npos) {
            value::decref(v);
            GTEST_SKIP() << "needs the comparison lowering";
        }
        ASSERT_TRUE(ok) << function << ": " << refused;
        // 'a' < 'b' < 'c' holds, and so does "None is not x is not None", so both functions must
        // store a bool with payload 1.
        EXPECT_EQ(out.tag, uint64_t(value::TagBool)) << function;
        EXPECT_EQ(out.payload, 1u) << function;
        // A count of 2 would mean that a link kept its holder. One release too many would free the
        // str while the caller still uses it.
        EXPECT_EQ(text->h.count, 1u) << function << ": the caller keeps the only reference";
        value::decref(v);
    }
}

TEST_F(Run, AConditionalWithATestKnownWhileCompilingReleasesTheTest) {
    // 'y' if (x,) else 'n': a one-item tuple is true while compiling; x goes with the tuple.
    value::Str* text = value::newStr("b", 1);
    ASSERT_NE(text, nullptr);
    value::Value v = value::Value::of(value::TagStr, text);
    // The extra reference is the one handed to the code, so the count goes from 1 to 2 here and
    // must be 1 again afterwards. If the discarded tuple kept x, it would stay at 2.
    value::incref(v);
    value::Value out = value::Value::none();
    std::string refused;
    ASSERT_TRUE(runOnParameter("if_tuple", v, false, &out, &refused)) << refused;
    ASSERT_EQ(out.tag, uint64_t(value::TagStr));
    EXPECT_EQ(out.as<value::Str>()->text(), "y");
    EXPECT_EQ(text->h.count, 1u) << "the value handed to the code is released by it";
    value::decref(out);
    value::decref(v);
}

TEST_F(Run, ASliceOfARunTimeValueCallsTheHelperWithNoneForMissingBounds) {
    const char* lists[] = {"[1, 2, 3]", "'abc'"};
    for (const char* list : lists) {
        front::Expr* x = node(front::ExprKind::slice);
        // Calling list() makes a Python list object, so the slice works on a run-time value and
        // can't be cut while compiling as a list display would be. list('abc')[1:] gives ['b',
        // 'c'].
        x->slice.object = object(eval((std::string("list(") + list + ")").c_str()));
        x->slice.lower = node(front::ExprKind::int_);
        x->slice.lower->int_ = 1;
        std::string ir;
        EXPECT_EQ(run(x, &ir), python((std::string("list(") + list + ")[1:]").c_str())) << list;
        // The helper takes each bound as two words. The pair 18, 1 is the lower bound, and a
        // missing bound is passed as the pair 0, 0.
        EXPECT_NE(ir.find(", i64 18, i64 1, i64 0, i64 0, i64 0, i64 0, ptr %"), std::string::npos)
            << "lower 1, upper and step None:\n"
            << ir;
    }
}

// Box(6) is formatted first with an empty spec, giving "6", so the spec becomes ">6". 'ab' is then
// padded to six characters, and the whole text is "<    ab>" with four spaces.
TEST_F(Run, AnFStringWithRunTimeFieldsFormatsAsPython) {
    // f"<{box:>{width}}>" with box and width only known when the code runs.
    front::Expr* width = object(eval("Box(6)"));
    front::Expr* value = object(eval("Box('ab')"));
    front::FStringPart spec[1] = {};
    spec[0].tag = front::FStringTag::value;
    spec[0].value.value = width;
    front::FStringPart specText[2] = {};
    specText[0].tag = front::FStringTag::text;
    specText[0].text = front::Text{">", 1};
    // The spec is a list of parts of its own: the text ">" followed by the width field. These
    // arrays live on the stack and the tree only points at them, which is enough because run()
    // returns before they go.
    specText[1] = spec[0];
    front::FStringPart parts[3] = {};
    parts[0].tag = front::FStringTag::text;
    parts[0].text = front::Text{"<", 1};
    parts[1].tag = front::FStringTag::value;
    parts[1].value.value = value;
    parts[1].value.spec = front::FStringPartList{specText, 2};
    parts[2].tag = front::FStringTag::text;
    parts[2].text = front::Text{">", 1};
    front::Expr* x = node(front::ExprKind::fstring);
    x->fstring = front::FStringPartList{parts, 3};
    std::string ir;
    EXPECT_EQ(run(x, &ir), python("f\"<{Box('ab'):>{Box(6)}}>\""));
    EXPECT_EQ(countOf(ir, "@wn_format("), 2u) << "the width, then the value:\n" << ir;
    // One call joins the spec from its two parts and the other joins the whole string from its
    // three.
    EXPECT_EQ(countOf(ir, "@wn_concat("), 2u) << ir;
}

TEST_F(Run, AStarredExpressionOutsideACallIsRefusedAtItsPlace) {
    front::Expr* x = node(front::ExprKind::starred);
    x->starred = str("a");
    // A position other than the default 1:1 shows that the refusal takes its place from the
    // starred node itself; "4:9" is then expected in the message.
    x->position = front::makePosition(4, 9);
    Function f(&compiler_, "t_starred", 7, {compiler_.module.ptr});
    Semantic* s = newSemantic(&compiler_, front("int_"), 0, 3);
    ASSERT_TRUE(f.e.semantics.push(s));
    Shape out;
    EXPECT_EQ(emitExpr(&f.e, s, x, &out), Status::unsupported);
    EXPECT_NE(
        message().find(":4:9: in int_(): *unpacking is compiled among a call's arguments only"),
        std::string::npos)
        << message();
    endSemantic(s);
}

}  // namespace

}  // namespace wuna::compile
