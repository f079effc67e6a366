"""The value rt.eval gives for a compiled semantic that returns a plain int (one read from a
table of the language's own, as a library's constants are): the language's int, whose
arithmetic is checked, as the reference mode makes every int a semantic returns an I64. The
compiled run handed on the plain int, so `x - 1` of the lowest 64-bit int quietly grew where
the reference run failed with "integer overflow"; and an int beyond 64 bits fails the run
with "integer overflow" in both modes."""
import pytest

import wuna
from support.toy import toy

CONSTANTS = {"low": -2**63, "high": 2**63 - 1, "seven": 7, "big": 2**64}


def run_both(source, read, use):
    lang = toy()

    @lang.eval("Paren")
    def constant(node, rt):
        return read(node.inner)

    seen = []

    @lang.exec("Shown")
    def shown(node, rt):
        seen.append(use(rt.eval(node.value)))

    got = {}
    for mode in ("python", "compiled"):
        seen.clear()
        try:
            lang.load(source).run(mode)
            got[mode] = list(seen)
        except wuna.Error as e:
            got[mode] = ("failed", e.diagnostic.message)
    assert lang.python_semantics() == {}
    return got


def from_table(name):
    return CONSTANTS[name]


def minus_one(v):
    try:
        return v - 1
    except wuna.IntegerOverflow as e:
        return "overflow: " + str(e)


def plus_one(v):
    return v + 1


def kind_of(v):
    return [type(v).__name__, v == 7, v * 2]


@pytest.mark.parametrize("source, use", [
    ('("low");', minus_one),
    ('("high");', plus_one),
    ('("seven");', kind_of),
    ('("seven");', minus_one),
    ('("big");', kind_of),
], ids=["caught", "uncaught", "plain_use", "in_range", "beyond_64_bits"])
def test_a_plain_int_a_semantic_returns_is_the_languages_int(source, use):
    got = run_both(source, from_table, use)
    assert got["compiled"] == got["python"]


def test_the_reference_mode_checks_it():
    got = run_both('("low");', from_table, minus_one)
    assert got["python"] == ["overflow: integer overflow"]
    got = run_both('("big");', from_table, kind_of)
    assert got["python"] == ("failed", "integer overflow")
