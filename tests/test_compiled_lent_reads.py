"""Tests that only look at a local's value (`isinstance(v, C)`, `type(v) is T`, `v is w`)
read it without a reference of their own in compiled code: the local keeps the value alive
meanwhile. The answers must be the reference mode's, and no count may be lost or gained: a
Python object tested again and again keeps its reference count, a value stored after it was
tested stays alive, and a test that raises leaves the count as it found it."""
import gc
import sys

import pytest

from support.small_language import calling_language


class Meta(type):
    def __instancecheck__(cls, obj):
        if getattr(obj, "boom", False):
            raise ValueError("no check for this one")
        return hasattr(obj, "mark")


class Checked(metaclass=Meta):
    pass


class Marked:
    def __init__(self, mark, boom=False):
        self.mark = mark
        self.boom = boom


class Point:
    __slots__ = ("x",)

    def __init__(self, x):
        self.x = x


SHARED = Marked(1)
EXPLODING = Marked(2, boom=True)
CHECKED = (SHARED, EXPLODING)
KINDS = 7  # how many kinds of value pick makes


def pick(n):
    k = n % KINDS
    if k == 0:
        return SHARED
    if k == 1:
        return [n]
    if k == 2:
        return Point(n)
    if k == 3:
        return None
    if k == 4:
        return "s" + str(n)
    if k == 5:
        return n * 1.5
    return (n, SHARED)


def answers(v, w):
    return (isinstance(v, Marked), isinstance(v, (list, Marked)), isinstance(v, Point),
            isinstance(v, (str, float, tuple)), type(v) is Marked, type(v) is list,
            type(v) is not Point, v is None, v is not None, v is w, v is SHARED,
            v is not SHARED, isinstance(v, Checked))


def described(v):
    """A kept value as both modes can show it (compiled runs hand out proxies of their lists)."""
    if isinstance(v, Point):
        return ("Point", v.x)
    if v is SHARED:
        return "SHARED"
    if isinstance(v, tuple):
        return tuple(described(x) for x in v)
    try:
        return ("list", list(v)) if not isinstance(v, (str, tuple)) else v
    except TypeError:
        return v


def make_language(printed, kept):
    lang = calling_language()

    @lang.exec("Print")
    def print_(node, rt):
        n = rt.eval(node.value)
        v = pick(n)
        # The same object for some n (SHARED, None), another for the rest.
        w = pick(n + KINDS if n % 2 else n + 1)
        row = answers(v, w)
        # Kept after the tests: the list takes a reference of its own, the local its own.
        kept.append(v)
        printed.append(row)
        v = w  # the old value goes with the local's reference, not before

    @lang.exec("Fail")
    def fail(node, rt):
        v = CHECKED[rt.eval(node.value)]
        printed.append(isinstance(v, Checked))

    return lang


def program_of(calls, body="print n;"):
    # n is f's parameter: one compiled body tests every value at run time.
    source = "def f(n) { %s } " % body + " ".join("f(%d);" % n for n in calls)
    printed, kept = [], []
    lang = make_language(printed, kept)
    return lang.load(source, "lent.sl"), printed, kept, lang


def run(program, mode):
    try:
        program.run(mode)
    except Exception as e:  # the metaclass's error, as it left the run
        return "%s: %s" % (type(e).__name__, e)
    return None


def test_tests_of_a_lent_local_give_the_reference_modes_answers():
    results = {}
    for mode in ("python", "compiled"):
        program, printed, kept, lang = program_of(range(3 * KINDS))
        assert run(program, mode) is None
        results[mode] = printed, [described(v) for v in kept]
        if mode == "compiled":
            assert lang.python_semantics() == {}
    expected, kept = results["python"]
    assert results["compiled"] == results["python"]
    # Every test is true for some value and false for another.
    for i in range(len(expected[0])):
        assert {row[i] for row in expected} == {True, False}, i
    # The values stored after their tests are alive and whole.
    lists = [v for v in kept if type(v) is tuple and v[0] == "list"]
    assert lists == [("list", [n]) for n in range(1, 3 * KINDS, KINDS)]


@pytest.mark.parametrize("mode", ["python", "compiled"])
def test_a_lent_python_object_keeps_its_count_over_many_runs(mode):
    program, printed, kept, _ = program_of(range(3 * KINDS))
    assert run(program, mode) is None  # compiled once
    printed.clear()
    kept.clear()
    gc.collect()
    before = sys.getrefcount(SHARED)
    for _ in range(50):
        assert run(program, mode) is None
        printed.clear()
        kept.clear()
    gc.collect()
    assert sys.getrefcount(SHARED) == before


@pytest.mark.parametrize("calls, printed", [([0, 1, 0], [True]), ([1], [])])
def test_a_test_that_raises_on_a_lent_local_loses_no_count(calls, printed):
    results = {}
    for mode in ("python", "compiled"):
        program, got, _, _ = program_of(calls, "fail n;")
        run(program, mode)
        gc.collect()
        before = (sys.getrefcount(SHARED), sys.getrefcount(EXPLODING))
        for _ in range(20):
            got.clear()
            error = run(program, mode)
        gc.collect()
        assert (sys.getrefcount(SHARED), sys.getrefcount(EXPLODING)) == before, mode
        results[mode] = (list(got), error)
    assert results["compiled"] == results["python"]
    got, error = results["python"]
    assert got == printed
    assert error.startswith("Error: lent.sl:1:")
    assert "no check for this one" in error


# ---- Python objects the compiled code names -------------------------------------------------

def doubled(x):
    return x * 2


CONSTANT = Marked(3)
OTHER = Marked(4)


def echo(v):
    return v


def uses_of_constants(n, kept):
    """Every kind of holder a Python object named in a semantic can reach, and the uses that
    only look at it."""
    local = CONSTANT
    items = [CONSTANT, OTHER, n]
    items.append(CONSTANT)
    table = {"c": CONSTANT, n: OTHER}
    table[n + 1] = CONSTANT
    pair = (CONSTANT, n)
    point = Point(CONSTANT)
    point.x = OTHER
    kept.append(CONSTANT)
    kept.append(echo(OTHER))
    kept.append(doubled)
    answers = (CONSTANT is local, CONSTANT is OTHER, CONSTANT.mark + n, doubled(n),
               echo(CONSTANT) is CONSTANT, CONSTANT in items, OTHER == CONSTANT,
               type(CONSTANT) is Marked, isinstance(OTHER, Marked), len(items), len(table),
               pair[0] is CONSTANT, point.x is OTHER, [doubled][0](n), repr(None if n else CONSTANT))
    caught = None
    try:
        raise ValueError(CONSTANT if n % 2 else OTHER)
    except ValueError as e:
        caught = e.args[0] is CONSTANT
    return answers + (caught,)


def constants_language(printed, kept):
    lang = calling_language()

    @lang.exec("Print")
    def print_(node, rt):
        printed.append(uses_of_constants(rt.eval(node.value), kept))

    return lang


@pytest.mark.parametrize("mode", ["python", "compiled"])
def test_python_objects_named_in_semantics_keep_their_counts_in_every_use(mode):
    printed, kept = [], []
    lang = constants_language(printed, kept)
    program = lang.load("def f(n) { print n; } f(1); f(2); f(3);", "constants.sl")
    program.run(mode)
    if mode == "compiled":
        assert lang.python_semantics() == {}
    first = list(printed)
    objects = (CONSTANT, OTHER, doubled)
    printed.clear()
    kept.clear()
    gc.collect()
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(30):
        program.run(mode)
        assert printed == first
        assert kept[:3] == [CONSTANT, OTHER, doubled]
        printed.clear()
        kept.clear()
    gc.collect()
    assert [sys.getrefcount(o) for o in objects] == before
    _, reference_printed = run_constants_in_python()
    assert first == reference_printed


def run_constants_in_python():
    printed, kept = [], []
    constants_language(printed, kept).load("def f(n) { print n; } f(1); f(2); f(3);",
                                           "constants.sl").run("python")
    return kept, printed


# ---- a captured variable -----------------------------------------------------------------

def captured_probe(node, rt, printed):
    def probe():
        return (v is None, isinstance(v, int), type(v) is int, v is w)
    n = rt.eval(node.value)
    v = n if n % 2 else None
    w = v
    printed.append(probe())
    v = [n]  # the closure's variable changes after the tests: nothing lent may outlive it
    printed.append(probe())


def test_tests_of_a_captured_variable_give_the_reference_modes_answers():
    results = {}
    for mode in ("python", "compiled"):
        printed = []
        lang = calling_language()

        @lang.exec("Print")
        def print_(node, rt):
            captured_probe(node, rt, printed)

        source = "def f(n) { print n; } f(1); f(2); f(3);"
        assert run(lang.load(source, "captured.sl"), mode) is None
        results[mode] = printed
        if mode == "compiled":
            assert lang.python_semantics() == {}
    assert results["compiled"] == results["python"]
    # The language's ints are wuna.I64, an int but not of type int.
    assert results["python"][:2] == [(False, True, False, True), (False, False, False, False)]
