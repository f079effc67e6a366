"""An argument bound to a program function's parameter is the language's int, in both modes:
an exact int that needs more than 64 bits, made by a semantic's Python arithmetic and passed
with rt.call, fails the call with "integer overflow" at the parameter it would bind; one that
fits is bound as the language's int. The compiled mode passed the big int through."""
import pytest

import wuna
from support.toy import toy


def scaled_call(node, rt):
    f = rt.eval(node.callee)
    args = [int(rt.eval(a)) for a in node.args]
    if args:
        args[-1] = args[-1] * 4294967296 * 4294967296
    return rt.call(f, args)


def shifted_call(node, rt):
    f = rt.eval(node.callee)
    args = [int(rt.eval(a)) for a in node.args]
    if args:
        args[-1] = args[-1] + 1
    return rt.call(f, args)


def outcome(semantic, source, mode):
    lang = toy()
    lang.eval("Call")(semantic)
    try:
        lang.load(source).run(mode)
    except wuna.Error as e:
        return lang.printed, str(e), lang.python_semantics()
    return lang.printed, None, lang.python_semantics()


SOURCES = {
    "def": "def f(x) { out(x); return 1; }\nf(1);",
    "fn": "fn f(x) { out(x); return 1; }\nf(1);",
    "lambda": "var g = lambda(x) { out(x); return 5; };\ng(1);",
    # the first parameter is bound, then the second fails: the first's value is given back
    "second": "def f(a, b) { out(a); return 1; }\nf(7, 1);",
    # a closure captures the parameters, so they live in a frame made for the call
    "captured": "def f(a, b) { var k = lambda() { return a; }; out(k()); return 1; }\nf(7, 1);",
    # deep in a call chain, the stack names the calls that led there
    "nested": "def f(x) { return 1; }\ndef g(y) { return f(y); }\ng(2);",
}


@pytest.mark.parametrize("name", SOURCES)
def test_an_int_past_64_bits_fails_at_the_parameter(name):
    expected = outcome(scaled_call, SOURCES[name], "python")
    assert expected[1] is not None and "integer overflow" in expected[1]
    assert outcome(scaled_call, SOURCES[name], "compiled") == expected


@pytest.mark.parametrize("name", SOURCES)
def test_an_int_that_fits_is_bound(name):
    expected = outcome(shifted_call, SOURCES[name], "python")
    assert expected[1] is None
    got = outcome(shifted_call, SOURCES[name], "compiled")
    assert got == expected
    assert all(type(v) is wuna.I64 for v in got[0])
