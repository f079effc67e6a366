"""`is` and `is not` of a run-time value against a class named while compiling, in compiled
semantics against the reference mode: the value's type kept in a variable first
(`t = type(v); t is int`, as a language's helpers test kinds), the type named in the test
itself (`type(v) is int`) and the value itself (`v is Point`), for native values of every
kind, records, Python objects (one of a subclass), and classes that reach the semantic as
values. Compiled code tests these without calling into Python; the
answers must be the reference mode's, and the semantic must compile."""
from fractions import Fraction

import pytest

import wuna
from support.cases import assert_same_in_both_modes
from support.small_language import calling_language, parser, rules


class Point:
    __slots__ = ("x",)

    def __init__(self, x):
        self.x = x


class Opaque:
    pass


class OpaqueChild(Opaque):
    pass


# Python objects and classes the semantic picks at run time.
OBJECTS = (Opaque(), Fraction(1, 3), int, bool, wuna.I64, Point, Opaque, type(None),
           OpaqueChild())
NATIVE = 10  # how many native kinds pick makes before it reaches OBJECTS


def pick(n):
    if n == 0:
        return n
    if n == 1:
        return n * 1.5
    if n == 2:
        return str(n)
    if n == 3:
        return [n]
    if n == 4:
        return (n,)
    if n == 5:
        return {n: 1}
    if n == 6:
        return None
    if n == 7:
        return n > 3
    if n == 8:
        return Point(n)
    if n == 9:
        return int(n)  # a plain int, where the language's numbers are I64
    return OBJECTS[n - NATIVE]


def identities(v):
    t = type(v)
    return (t is int, t is bool, t is float, t is str, t is list, t is tuple, t is dict,
            t is Point, t is Opaque, t is wuna.I64, t is Fraction, t is type(None),
            t is not int, t is not Point, t is not wuna.I64,
            v is int, v is Point, v is wuna.I64, v is type(None), v is not Opaque, v is not bool)


def named_types(v):
    return (type(v) is int, type(v) is bool, type(v) is float, type(v) is str,
            type(v) is list, type(v) is tuple, type(v) is dict, type(v) is Point,
            type(v) is Opaque, type(v) is wuna.I64, type(v) is Fraction,
            type(v) is not int, type(v) is not Point, type(v) is not Opaque,
            type(v) is not wuna.I64, type(v) is OpaqueChild)


def make_language(printed):
    lang = wuna.Language(parser(), rules())

    @lang.exec("Assign")
    def assign(node, rt):
        v = pick(rt.eval(node.value))
        printed.append(identities(v) + named_types(v))

    return lang


SOURCE = " ".join("x = %d;" % n for n in range(NATIVE + len(OBJECTS)))


def run(mode):
    printed = []
    lang = make_language(printed)
    program = lang.load(SOURCE, "identity.sl")
    program.run(mode, report=mode == "compiled")
    if mode == "compiled":
        # Tests against named classes never call type() through Python, not even for a
        # Python object.
        crossings = program.report()["python_crossings"]
        assert not [k for k in crossings if k.startswith("call host type")], crossings
    return printed, lang.python_semantics()


def test_identity_with_classes_gives_the_reference_modes_answers():
    expected, _ = run("python")
    got, python_semantics = run("compiled")
    assert python_semantics == {}
    assert len(got) == NATIVE + len(OBJECTS)
    for n, (want, have) in enumerate(zip(expected, got)):
        assert have == want, (n, pick(n) if n < NATIVE else OBJECTS[n - NATIVE])
    # The cases are not all alike: each class is met by some value.
    assert all(any(row[i] for row in expected) for i in range(12))
    assert all(any(row[i] for row in expected) for i in range(21, 32))
    # The subclass's object is of its own type, not of its base's.
    child = expected[-1]
    assert child[-1] and not child[21 + 8]


@pytest.mark.parametrize("name, cls", [("int", int), ("point", Point), ("opaque", Opaque)])
def test_a_class_reached_as_a_value_is_itself(name, cls):
    expected, _ = run("python")
    got, _ = run("compiled")
    at = NATIVE + OBJECTS.index(cls)
    assert got[at] == expected[at]
    assert got[at][15 + [int, Point].index(cls)] if cls is not Opaque else not got[at][19]


# ---- two objects known while compiling ------------------------------------------------------

def doubled(x):
    return x * 2


def not_compiled(x):
    return x @ x  # the compiler can't take this function


def called_as(f, x):
    """A dispatch on which function it is given, as a language's library calls do."""
    if f is not_compiled:
        return not_compiled(x)
    if f is not doubled:
        return -x
    return f(x)


@pytest.mark.parametrize("f, expected", [(doubled, [6, 14]), (abs, [-3, -7])])
def test_is_of_two_known_objects_is_decided_while_compiling(f, expected):
    # The branches of the functions not given are never compiled: the one that can't be is
    # no reason to run the semantic as Python.
    for mode in ("python", "compiled"):
        printed = []
        lang = wuna.Language(parser(), rules())

        @lang.exec("Assign")
        def assign(node, rt):
            printed.append(called_as(f, rt.eval(node.value)))

        program = lang.load("x = 3; x = 7;", "known.sl")
        program.run(mode, report=mode == "compiled")
        assert printed == expected, mode
        if mode == "compiled":
            assert lang.python_semantics() == {}
            crossings = program.report()["python_crossings"]
            assert not [k for k in crossings if k.startswith("python function")], crossings


# ---- a named type that the tag word alone tells ---------------------------------------------

# Values of every kind whose type a tag tells, and their neighbours: a big int and a plain int
# beside the language's I64, bytes and changeable bytes beside a str, a Python object. The
# containers are made at run time, as a semantic's are.
TAGGED = (wuna.I64(5), wuna.I64(2 ** 63 - 1), 2 ** 70, -2 ** 63, 7, True, None, 1.5, "s", b"by",
          wuna.Bytes(b"mu"), "list", "tuple", "dict", "set", Opaque(), wuna.I64(-2 ** 63))


def tagged(n):
    v = TAGGED[n]
    if v == "list":
        return [n]
    if v == "tuple":
        return (n, v)
    if v == "dict":
        return {n: v}
    if v == "set":
        return {n}
    return v


def tag_answers(v, w):
    answers = (type(v) is wuna.I64, type(v) is int, type(v) is bool, type(v) is float,
               type(v) is type(None), type(v) is str, type(v) is bytes, type(v) is wuna.Bytes,
               type(v) is set, type(v) is list, type(v) is tuple, type(v) is dict,
               type(v) is not wuna.I64, type(v) is not float, type(v) is not str)
    # The branch an I64 test takes, as an operator's fast path does: the sum wraps through
    # the slow path on overflow.
    if type(v) is wuna.I64 and type(w) is wuna.I64:
        try:
            return answers + (v + w,)
        except wuna.IntegerOverflow:
            return answers + ("overflow",)
    return answers + (None,)


def printed_in_both_modes(count, path, answers):
    """What `print n` printed for n in 0 .. count - 1, each mode's run (its semantic printing
    answers(n)): n is f's parameter, so one compiled body tests every value at run time. The
    compiled run must compile the semantic and run the tests as compiled code, not through
    Python."""
    runs = {}
    source = "def f(n) { print n; } " + " ".join("f(%d);" % n for n in range(count))
    for mode in ("python", "compiled"):
        printed = []
        lang = calling_language()

        @lang.exec("Print")
        def print_(node, rt):
            printed.append(answers(rt.eval(node.value)))

        program = lang.load(source, path)
        program.run(mode, report=mode == "compiled")
        if mode == "compiled":
            assert lang.python_semantics() == {}
            crossings = program.report()["python_crossings"]
            assert not [k for k in crossings if k.startswith("python function")], crossings
        runs[mode] = printed
    return runs


def tag_answers_of(n):
    return tag_answers(tagged(n), tagged((n + 1) % len(TAGGED)))


def test_a_type_the_tag_tells_gives_the_reference_modes_answers():
    runs = printed_in_both_modes(len(TAGGED), "tags.sl", tag_answers_of)
    assert len(runs["python"]) == len(TAGGED)
    assert runs["compiled"] == runs["python"]
    # Every test is true for some value and false for another; both I64 sums are taken.
    for i in range(15):
        assert {row[i] for row in runs["python"]} == {True, False}, i
    sums = [row[-1] for row in runs["python"] if row[-1] is not None]
    assert sorted(sums, key=str) == [-2 ** 63 + 5, "overflow"]


# ---- a run-time value against a function named while compiling ------------------------------

def first_handler(x):
    return x


def second_handler(x):
    return -x


HANDLERS = {"first": first_handler, "second": second_handler}

# What the semantic is given at run time: the functions themselves (from a tuple, from a dict,
# from a list made at run time), other callables (a lambda, builtins, a bound method, a class),
# and values of other kinds, one of them a str with a function's name.
CANDIDATES = (first_handler, second_handler, doubled, not_compiled, lambda x: x, len, abs,
              first_handler.__get__(1), Point, "first_handler", None, 3, Opaque())


def candidate(n):
    if n < len(CANDIDATES):
        return CANDIDATES[n]
    if n == len(CANDIDATES):
        return HANDLERS["first"]
    return [second_handler, n][0]


def function_identities(v):
    """A dispatch on which function it is given, with the function named in the test."""
    return (v is first_handler, v is second_handler, v is doubled, v is not_compiled,
            v is not first_handler, v is not second_handler, first_handler is v,
            v is abs, v is Point)


def candidate_identities(n):
    return function_identities(candidate(n))


def test_a_value_against_a_named_function_gives_the_reference_modes_answers():
    count = len(CANDIDATES) + 2
    runs = printed_in_both_modes(count, "functions.sl", candidate_identities)
    assert len(runs["python"]) == count
    assert runs["compiled"] == runs["python"]
    # Each test is true for some value and false for another.
    for i in range(len(runs["python"][0])):
        assert {row[i] for row in runs["python"]} == {True, False}, i


def test_a_value_is_tested_against_a_named_function_by_address():
    # No generic comparison: the test is two compares of words in the semantic's own code.
    lang = calling_language()
    printed = []

    @lang.exec("Print")
    def print_(node, rt):
        v = CANDIDATES[rt.eval(node.value)]
        if v is first_handler or v is not second_handler:
            printed.append(v(1))

    program = lang.load("def f(n) { print n; } f(0);", "dispatch.sl")
    program.run("compiled")
    assert printed == [1]
    assert "call i1 @wn_compare" not in program.compiled_ir()


def same(a, b):
    return a is b


def same_items(items):
    return items[0] is items[1]


def one_container_in_two_places(node, rt):
    # A list or dict held in two places is one container: it is made at run time once, not once
    # per place (two copies made `is` false, and a change through one was not seen by the other).
    row = [node.value]
    g = [row, [row]]
    d = {"a": row, "b": row}
    g[1][0].append(1)
    print(g[0] is g[1][0], d["a"] is d["b"], g[0] is row, same(row, row), same_items([row, row]))
    print(g, d, same_items([d, d]), same_items((d, d)))


def test_one_container_in_two_places_is_one_value(capfd):
    assert_same_in_both_modes(one_container_in_two_places, capfd)
