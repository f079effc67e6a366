// The stored analyzer over a module of helpers: which functions are pure (may run while
// compiling), which module variables the module rebinds and which tables it only reads, and
// which parameters a function only reads. Asked in the order a compilation might ask, on a
// fresh module each test (the analyzer's caches live as long as the process).
#include <gtest/gtest.h>
#include "compiler/front/analyzer.h"

#include <string>

#include "tests/native/front_modules.h"

namespace wuna::front {

namespace {

constexpr char kHelpers[] = R"PY(
import math

TABLE = {"a": 1}
SEEN = {}
NAMES = ("x", "y")
counter = 0


def double(x):
    return x * 2


def shout(x):
    print(x)
    return x


def bump():
    global counter
    counter += 1


def add_to(xs):
    xs.append(1)
    return xs


def add_through_alias(xs):
    ys = xs
    ys.append(1)


def add_to_item(xs):
    for x in xs:
        x.append(1)


def call_parameter(fn):
    return fn(1)


def build(n):
    out = []
    out.append(n)
    return out


def store_item(xs):
    xs[0] = 1


def store_own(n):
    out = [0]
    out[0] = n
    return out


def lookup(k):
    return TABLE.get(k)


def remember(k):
    return SEEN.get(k)


def fill(k, v):
    SEEN[k] = v


def member(k):
    return k in NAMES


def root(x):
    return math.sqrt(x)


def fail(x):
    raise ValueError(x)


def safe_method(d, k):
    return d.get(k, 0) + len(d.keys())


def even(n):
    return True if n == 0 else odd(n - 1)


def odd(n):
    return False if n == 0 else even(n - 1)


def cycle_head(n):
    x = cycle_tail(n)
    print(x)
    return x


def cycle_tail(n):
    return cycle_head(n - 1) if n else 0


def with_default(x, k=(1, "a")):
    return x + k[0]


def with_list_default(x, k=[1]):
    return x + k[0]


def ro(a, b):
    return a[0] + len(b)


def ro_copy(a, b):
    a.copy()
    return a[0] + len(b)


def ro_append(a, b):
    b.append(1)
    return a[0]


class Keeper:
    def reset(self):
        global NAMES
        NAMES = ()
)PY";

struct PureCase {
    const char* name;
    bool pure;
};

class Analyzed : public testing_support::WithModule<::testing::TestWithParam<PureCase>> {
protected:
    Analyzed() : WithModule(kHelpers) {}
};

const PureCase kPure[] = {
    {"double", true},
    {"shout", false},           // print is no safe builtin
    {"bump", false},            // a global statement
    {"add_to", false},          // append on a parameter
    {"add_through_alias", false},
    {"add_to_item", false},     // append on an item of a parameter
    {"call_parameter", false},  // calling what the caller gave runs anything
    {"build", true},            // a list the function made
    {"store_item", false},
    {"store_own", true},
    {"lookup", true},           // TABLE is only read by the module
    {"remember", false},        // SEEN is written by fill
    {"member", false},          // NAMES is rebound by Keeper.reset
    {"root", true},
    {"fail", true},
    {"safe_method", true},
    {"even", true},
    {"with_default", true},
    {"with_list_default", false},
};

TEST_P(Analyzed, Pure) {
    bool pure = !GetParam().pure;
    ASSERT_EQ(isPure(global(GetParam().name), &pure), Status::ok);
    EXPECT_EQ(pure, GetParam().pure);
}

INSTANTIATE_TEST_SUITE_P(Helpers, Analyzed, ::testing::ValuesIn(kPure),
                         [](const auto& info) { return std::string(info.param.name); });

class Analyzer : public testing_support::WithModule<::testing::Test> {
protected:
    Analyzer() : WithModule(kHelpers) {}
    // The result of the analyzer's function on the object, as its repr.
    std::string answer(PyObject* function, PyObject* argument) {
        PyObject* result = PyObject_CallOneArg(function, argument);
        if (!result) {
            PyErr_Print();
            return "<raised>";
        }
        PyObject* text = PyObject_Repr(result);
        Py_DECREF(result);
        std::string out = text ? PyUnicode_AsUTF8(text) : "<repr failed>";
        Py_XDECREF(text);
        return out;
    }
};

TEST_F(Analyzer, TwoFunctionsCallingEachOtherArePureTogether) {
    bool pure = false;
    ASSERT_EQ(isPure(global("odd"), &pure), Status::ok);
    EXPECT_TRUE(pure);
    ASSERT_EQ(isPure(global("even"), &pure), Status::ok);
    EXPECT_TRUE(pure);
}

TEST_F(Analyzer, AFunctionJudgedWhileItsImpureCallerWasOpenIsNotRememberedPure) {
    bool pure = true;
    ASSERT_EQ(isPure(global("cycle_head"), &pure), Status::ok);
    EXPECT_FALSE(pure);
    // cycle_tail was checked while cycle_head counted as pure; asked now, it is checked again.
    ASSERT_EQ(isPure(global("cycle_tail"), &pure), Status::ok);
    EXPECT_FALSE(pure);
}

TEST_F(Analyzer, ASourcelessFunctionIsNotPureAndReadsNothing) {
    PyObject* globals = testing_support::runHelpers("def f(a):\n    return a\n");
    ASSERT_NE(globals, nullptr);
    PyObject* f = PyDict_GetItemString(globals, "f");
    bool pure = true;
    ASSERT_EQ(isPure(f, &pure), Status::ok);
    EXPECT_FALSE(pure);
    EXPECT_EQ(answer(analyzer().readonly, f), "()");
    Py_DECREF(globals);
}

// The analyzer's scan of a module as the repr of (sorted rebound names, sorted only-read
// tables), the module's own names only: __builtins__ is a dict no source line touches.
std::string scanned(PyObject* module) {
    if (loadAnalyzer() != Status::ok) return "<no analyzer>";
    PyObject* result = PyObject_CallOneArg(analyzer().scan, module);
    PyObject* locals = result ? Py_BuildValue("{s:O}", "r", result) : nullptr;
    PyObject* sorted = locals ? PyRun_String(
        "(sorted(r[0]), sorted(n for n in r[1] if not n.startswith('__')))", Py_eval_input,
        PyEval_GetBuiltins(), locals) : nullptr;
    PyObject* text = sorted ? PyObject_Repr(sorted) : nullptr;
    std::string out = text ? PyUnicode_AsUTF8(text) : "<raised>";
    if (!text) PyErr_Print();
    Py_XDECREF(text);
    Py_XDECREF(sorted);
    Py_XDECREF(locals);
    Py_XDECREF(result);
    return out;
}

TEST_F(Analyzer, ScanFindsRebindingsAndOnlyReadTables) {
    // counter and NAMES are rebound (NAMES in a method); SEEN is written by fill.
    EXPECT_EQ(scanned(module_), "(['NAMES', 'counter'], ['TABLE'])");
}

// One table per way a module may touch it, and globals rebound from code the scan reaches
// otherwise than as a module function: a nested function's code (a constant of its outer
// function's), a method of a class in a class, and a function whose store comes after 256
// names (its opcode behind EXTENDED_ARG).
constexpr char kTables[] = R"PY(
SUBSCRIPTED = {}
TESTED = ()
LOOPED = []
COMPREHENDED = set()
GOT = {}
COUNTED = []
ANNOTATED: dict = {}
REDEFINED = {}
STORED = {}
DELETED_ITEM = {}
APPENDED = []
ATTRIBUTE_KEPT = {}
MISCALLED = []
GIVEN_AWAY = []
AUGMENTED = []
DELETED = {}
NESTED = {}
IN_LAMBDA = {}
INNER = {}


def reads(k):
    a = SUBSCRIPTED[k]
    b = k in TESTED and k not in TESTED
    for x in LOOPED:
        a = x
    c = [y for y in COMPREHENDED]
    return a, b, c, GOT.get(k), len(COUNTED), ANNOTATED[k], REDEFINED[k]


def writes(k):
    STORED[k] = 1
    del DELETED_ITEM[k]
    APPENDED.append(k)
    keep = ATTRIBUTE_KEPT.get
    MISCALLED.index
    print(GIVEN_AWAY)
    return keep


def rebinds():
    global AUGMENTED
    AUGMENTED += [1]


def deletes():
    global DELETED
    del DELETED


def outer():
    def inner():
        global NESTED
        NESTED = {}
    return inner


spare = lambda: IN_LAMBDA


class Outer:
    class Inner:
        def set(self):
            global INNER
            INNER = {}


REDEFINED = {"again": 1}
FAR = {}
exec("def far():\n    global FAR\n    " + " + ".join("N%d" % i for i in range(300)) +
     "\n    FAR = {}\n")
)PY";

class Tables : public testing_support::WithModule<::testing::Test> {
protected:
    Tables() : WithModule(kTables) {}
};

TEST_F(Tables, ScanJudgesEveryUseOfEveryTable) {
    // Not only read: the tables written, given to a call that may keep them, bound to a method
    // left uncalled, or handed out (IN_LAMBDA, the lambda's result). REDEFINED is stored twice,
    // both times at the top level.
    EXPECT_EQ(scanned(module_),
              "(['AUGMENTED', 'DELETED', 'FAR', 'INNER', 'NESTED'], "
              "['ANNOTATED', 'COMPREHENDED', 'COUNTED', 'GOT', 'LOOPED', 'REDEFINED', "
              "'SUBSCRIPTED', 'TESTED'])");
}

TEST_F(Analyzer, ReadonlyTellsWhichParametersAreOnlyRead) {
    ASSERT_EQ(loadAnalyzer(), Status::ok);
    EXPECT_EQ(answer(analyzer().readonly, global("ro")), "(True, True)");
    EXPECT_EQ(answer(analyzer().readonly, global("ro_copy")), "(False, True)");
    EXPECT_EQ(answer(analyzer().readonly, global("ro_append")), "(True, False)");
}

TEST_F(Analyzer, IsLoadedOnceAndKept) {
    ASSERT_EQ(loadAnalyzer(), Status::ok);
    PyObject* pure = analyzer().pure;
    ASSERT_EQ(loadAnalyzer(), Status::ok);
    EXPECT_EQ(analyzer().pure, pure);
}

}  // namespace

}  // namespace wuna::front
