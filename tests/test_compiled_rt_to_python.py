"""rt handed to a callable the compiler leaves to Python (here a functools.partial, as a
language words its errors), directly or through a helper compiled out of line, from a
function whose variables need no frame of their own otherwise: Python reads them through rt, writes them back, keeps rt past the call, gives it
back, raises with it, and the function goes on with what the call left, in every mode alike;
the semantic stays compiled."""
import functools

import pytest

import wuna
from support import small_language
from support.runs import error_of


KEPT = []


def _slow_add(label, rt, node, a, b):
    """The rare path of '+': an int plus a string. "boom" raises; "varargs" counts the extra
    arguments the function keeps (none: its kind keeps none); "keep" keeps rt and the node
    and gives the left operand; "read" and "store" read and write the variable kept with them,
    through the kept rt; any other string makes the left operand's variable ten times what it
    holds now (read and written through rt) and gives a hundred times the left operand's
    value."""
    if b == "boom":
        raise ValueError(label + " " + str(rt.eval(node.left)))
    if b == "varargs":
        return len(rt.varargs)
    if b == "keep":
        KEPT.append((rt, node.left))
        return a
    if b == "read":
        kept, name = KEPT[-1]
        return kept.eval(name) + 1000
    if b == "store":
        kept, name = KEPT[-1]
        kept.store(name, 99)
        return a
    if type(node.left) is wuna.Node and rt.kind(node.left) == "Name":
        rt.store(node.left, rt.eval(node.left) * 10)
    return a * 100


slow_add = functools.partial(_slow_add, "boom at")
give = functools.partial(lambda rt: rt)


def back(rt, a, depth):
    """rt itself, depth calls down: recursive, and too big to inline below its first test, so
    the rest is compiled out of line and rt goes with it (and nothing else of the function's
    code hands rt over)."""
    if depth <= 0:
        return rt
    x = a * 3 + depth * 5 - (a // 7) * 2 + (a % 5) * (depth % 3) + (a - depth) // 4
    y = (x % 11) * (x % 13) + (x // 17) - (a % 19) * (depth + 2) + x * 2 - a * 3 + depth
    return back(rt, a + 0 * y, depth - 1)


class Held(Exception):
    """Holds what it was raised with; its text does not show it."""

    def __str__(self):
        return "raised with rt"


def make_language(printed, **options):
    """The small language with a '+' and '-' of its own."""
    lang = small_language.make_language(printed, **options)

    # '-' with a string on the right: "raise" raises an exception that holds rt, "give" gives
    # rt itself back (printed as whether it still reads the function's variables), "back"
    # reads the left operand through the rt a helper compiled out of line gave back.
    @lang.eval("Binary")
    def binary(node, rt):
        a, b = rt.eval(node.left), rt.eval(node.right)
        if node.op == "+" and type(b) is str:
            return slow_add(rt, node, a, b)
        if node.op == "-" and b == "raise":
            raise Held(rt)
        if node.op == "-" and b == "give":
            return give(rt).eval(node.left) == a
        if node.op == "-" and b == "back":
            return back(rt, a, 3).eval(node.left) * 1000 + a
        if node.op == "+":
            return a + b
        return a - b

    return lang


def outcomes(source, **options):
    """{mode: (printed values, error text or None)} and the compiled run's Python semantics."""
    results = {}
    semantics = ()
    for mode in ("python", "compiled"):
        KEPT.clear()
        printed = []
        lang = make_language(printed, **options)
        program = lang.load(source, "prog.sl")
        error = error_of(program, mode)
        results[mode] = (printed, error)
        if mode == "compiled":
            semantics = lang.python_semantics()
    return results, semantics


# f's variables live in stack slots: no function is defined in it, none reads its frame.
F = "def f(a, b) { c = 7; d = a + b; print a; print c; return d - c; }\n"

CASES = [
    ("not-taken", F + "print f(2, 3);", [2, 7, -2]),
    ("writes-back", F + 'print f(2, "s");', [20, 7, 193]),
    ("calls-between", F + 'print f(2, 3); print f(4, "s"); print f(5, 1);',
     [2, 7, -2, 40, 7, 393, 5, 7, -1]),
    # The rare path in a call made while the argument of another call runs: each call's
    # variables are its own.
    ("nested", 'def h(n) { x = n + "s"; y = n; print y; return x; }\n'
     "print h(3); print h(h(1));", [30, 300, 10, 1000, 10000]),
    ("no-extra-arguments", 'def f(a) { x = a + "varargs"; return x; }\nprint f(2);', [0]),
    # Taken twice in one call: the second call sees what the first wrote and what the
    # function wrote since.
    ("twice", 'def f(a) { x = a + "s"; y = x + "s"; print x; print y; return a; }\n'
     "print f(2); print f(3);", [2000, 20000, 20, 3000, 30000, 30]),
]


@pytest.mark.parametrize("source, printed", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
@pytest.mark.parametrize("hot_calls", [1, 1000])
def test_python_reads_and_writes_the_variables_through_rt(source, printed, hot_calls):
    results, semantics = outcomes(source, hot_calls=hot_calls)
    assert results["python"] == (printed, None)
    assert results["compiled"] == results["python"]
    assert "binary" not in semantics


# rt outlives the call that was given it: kept and used again later in the same call of f,
# given back as the semantic's value, held by the exception raised. Run again and again in
# one process, as a frame freed under it would show.
ESCAPES = [
    ("kept-read", 'def f(a) { x = a + "keep"; a = 5; y = a + "read"; print y; return x; }\n'
     "print f(2);", [1005, 2], None),
    ("out-of-line", 'def f(a) { c = 7; x = a - "back"; print c; return x; }\n'
     "print f(2); print f(4);", [7, 2002, 7, 4004], None),
    ("kept-store", 'def f(a) { x = a + "keep"; y = a + "store"; print a; return x; }\n'
     "print f(2);", [99, 2], None),
    ("given-back", 'def f(a) { x = a - "give"; y = 3; print y; return x; }\n'
     "print f(2); print f(4);", [3, True, 3, True], None),
    ("in-an-exception", 'def f(a) { x = a - "raise"; return x; }\nprint f(2);', [],
     "raised with"),
]


@pytest.mark.parametrize("source, printed, error", [c[1:] for c in ESCAPES],
                         ids=[c[0] for c in ESCAPES])
def test_an_rt_that_outlives_the_call_still_stands_for_the_functions_variables(source, printed,
                                                                               error):
    for _ in range(20):
        results, semantics = outcomes(source)
        assert results["python"][0] == printed
        assert (results["python"][1] is None) == (error is None)
        if error:
            assert error in results["python"][1]
        assert results["compiled"] == results["python"]
        assert "binary" not in semantics


def test_an_error_raised_through_rt_has_the_same_text_and_stack():
    source = F + 'print f(1, 2);\nprint f(6, "boom");\nprint 99;\n'
    results, semantics = outcomes(source)
    printed, error = results["python"]
    assert printed == [1, 7, -4]
    assert "boom at 6" in error
    assert results["compiled"] == results["python"]
    assert "binary" not in semantics


def test_many_calls_on_the_common_path_and_a_few_on_the_rare_one():
    # The frame made for a call is released whatever the call did: hot calls on the common
    # path, with a rare one now and then, give what Python gives.
    source = ("def f(a, b) { c = a + b; return c; }\n"
              + "".join('x = f(%d, %s);\n' % (i, '"s"' if i % 50 == 0 else str(i))
                        for i in range(200))
              + "print x;\n")
    results, _ = outcomes(source, hot_calls=3)
    assert results["python"] == ([199 * 2], None)
    assert results["compiled"] == results["python"]


# Kept past the end of its run, an rt of compiled code is bound to a run that is gone: every
# method refuses, as one whose semantic returned does, where it used to read the freed
# context (a crash). A later run using it fails with that error rather than reading it.
KEPT_PAST_THE_RUN = [
    ("eval", lambda rt, node: rt.eval(node)),
    ("kind", lambda rt, node: rt.kind(node)),
    ("load", lambda rt, node: rt.load(node)),
    ("store", lambda rt, node: rt.store(node, 1)),
    ("text", lambda rt, node: rt.text(node)),
    ("context", lambda rt, node: rt.context),
    ("call", lambda rt, node: rt.call(print, [])),
]


@pytest.mark.parametrize("use", [c[1] for c in KEPT_PAST_THE_RUN],
                         ids=[c[0] for c in KEPT_PAST_THE_RUN])
def test_an_rt_kept_past_its_run_refuses(use):
    KEPT.clear()
    lang = make_language([])
    lang.load('def f(a) { x = a + "keep"; return x; }\nprint f(2);', "prog.sl").run("compiled")
    rt, node = KEPT[-1]
    with pytest.raises(RuntimeError, match="^this rt belongs to a semantic that has returned$"):
        use(rt, node)


def test_a_later_run_that_uses_an_rt_kept_by_an_earlier_one_fails_cleanly():
    KEPT.clear()
    printed = []
    lang = make_language(printed)
    lang.load('def f(a) { x = a + "keep"; return x; }\nprint f(2);', "prog.sl").run("compiled")
    later = lang.load('def g(a) { y = a + "read"; return y; }\nprint g(3);', "later.sl")
    with pytest.raises(wuna.Error, match="this rt belongs to a semantic that has returned"):
        later.run("compiled")
    assert printed == [2]
