"""and, or and not where only their truth is used: the test of an if, a while, an assert, a
conditional expression and a comprehension's condition, in compiled semantics against the
reference mode. Python asks each operand's truth once there (`if a and b` calls a's __bool__
once, where `x = a and b; if x` calls it twice), stops at the first operand that decides, and
a test that every path decides alike leaves a branch the code never takes: one that can't be
compiled (an attribute of a None the helper was given) is no reason to run the semantic as
Python."""
import pytest

import wuna
from support.small_language import calling_language
from support.truth_tests import ASKED, VALUES, all_tests, describe, where

def run(mode, calls, path, answers):
    """What `print n` printed (answers(n)) in f(n) for each n of calls, and the semantics that
    ran as Python."""
    printed = []
    lang = calling_language()

    @lang.exec("Print")
    def print_(node, rt):
        printed.append(answers(rt.eval(node.value)))

    source = "def f(n) { print n; } " + " ".join("f(%d);" % n for n in calls)
    program = lang.load(source, path)
    program.run(mode)
    return printed, lang.python_semantics()


def truths_of(n):
    count = len(VALUES)
    a = VALUES[n % count]
    b = VALUES[n // count % count]
    c = VALUES[n // (count * count) % count]
    ASKED.clear()
    result = all_tests(a, b, c)
    return (n, result, list(ASKED))


def test_tests_of_and_or_not_give_the_reference_modes_answers_and_ask_each_truth_once():
    # Every pair of a and b, with c the ones that tell the tests apart.
    count = len(VALUES)
    calls = [a + count * b + count * count * c
             for a in range(count) for b in range(count) for c in (0, 3, 9, 10)]
    expected, _ = run("python", calls, "truth.sl", truths_of)
    got, python_semantics = run("compiled", calls, "truth.sl", truths_of)
    assert python_semantics == {}
    assert len(got) == len(expected) == len(VALUES) ** 2 * 4
    for want, have in zip(expected, got):
        assert have == want
    # Both objects' truths were asked, in the runs of every form.
    assert {name for _, _, asked in expected for name in asked} == {"yes", "no"}


# ---- a test every path decides alike --------------------------------------------------------

def places_of(n):
    return (describe(n // 10, n % 10), where(None, n % 10))


@pytest.mark.parametrize("mode", ["python", "compiled"])
def test_a_branch_a_known_operand_rules_out_is_not_compiled(mode):
    printed, python_semantics = run(mode, [0, 1, 2, 31, 32, 40], "known.sl", places_of)
    assert printed == [("none", "none"), ("none", "none"), ("level 2", "level 2"),
                       ("line 3", "none"), ("level 2", "level 2"), ("level 0", "none")]
    assert python_semantics == {}


def test_a_failing_truth_in_a_test_fails_the_run_with_the_reference_modes_error():
    class Broken:
        def __bool__(self):
            raise ValueError("no truth here")

    broken = Broken()
    errors = {}
    for mode in ("python", "compiled"):
        lang = calling_language()

        @lang.exec("Print")
        def print_(node, rt):
            n = rt.eval(node.value)
            if n and broken:
                raise AssertionError("not reached")

        program = lang.load("def f(n) { print n; } f(0); f(1);", "broken.sl")
        with pytest.raises(wuna.Error) as caught:
            program.run(mode)
        errors[mode] = str(caught.value)
    assert "no truth here" in errors["python"]
    assert errors["compiled"] == errors["python"]
