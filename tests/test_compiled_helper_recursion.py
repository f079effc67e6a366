"""A helper that calls itself is compiled out of line, and each of its calls takes native
stack that Python's recursion limit never sees. Recursing deep enough ran off the stack and
killed the process. Now the call that finds no room fails as Python's RecursionError does
through a semantic: "call stack too deep" at the semantic's node, the same error in both
modes; a recursion that fits gives the same value in both."""
import pytest

import wuna
from support import processes
from support.toy import toy

SOURCE = "def same(x) { return x; } same(5);"


def count_down(n):
    if n <= 0:
        return 0
    return 1 + count_down(n - 1)


def walk_pairs(n):
    if n <= 0:
        return []
    rest = walk_pairs(n - 1)
    return [n] if len(rest) > 3 else rest + [n]


def mutual_even(n):
    return True if n == 0 else mutual_odd(n - 1)


def mutual_odd(n):
    return False if n == 0 else mutual_even(n - 1)


def run_both(helper, scale):
    lang = toy()
    seen = []

    @lang.exec("Shown")
    def shown(node, rt):
        seen.append(helper(rt.eval(node.value) * scale))

    results = []
    for mode in ("python", "compiled"):
        seen.clear()
        try:
            lang.load(SOURCE, "deep.toy").run(mode)
            results.append(("value", list(seen)))
        except wuna.Error as e:
            results.append(("error", str(e)))
    assert lang.python_semantics() == {}
    return results


HELPERS = [count_down, walk_pairs, mutual_even]


@pytest.mark.parametrize("helper", HELPERS, ids=lambda f: f.__name__)
def test_a_recursion_that_fits_gives_the_same_value(helper):
    python, compiled = run_both(helper, 40)
    assert python == compiled
    assert python[0] == "value"


@pytest.mark.parametrize("helper", HELPERS, ids=lambda f: f.__name__)
def test_a_recursion_too_deep_for_the_stack_fails_alike(helper):
    python, compiled = run_both(helper, 200000)
    assert python == compiled
    assert python[0] == "error"
    assert "call stack too deep" in python[1]
    assert "1:27" in python[1]


def caught_by_name(n):
    try:
        return count_down(n)
    except RecursionError as e:
        # Python words where the limit was met ("... in comparison"): the common start only.
        return "caught " + type(e).__name__, str(e)[:32], len(e.args)


def caught_and_wrapped(n):
    try:
        try:
            return count_down(n)
        except RecursionError as e:
            raise ValueError("caught: " + str(e)[:32]) from e
    except ValueError as e:
        return str(e), type(e.__cause__).__name__


def caught_as_exception(n):
    try:
        return count_down(n)
    except Exception as e:
        return "caught " + type(e).__name__ + " " + str(isinstance(e, RecursionError))


def caught_then_finally(n):
    steps = []
    try:
        try:
            return count_down(n)
        finally:
            steps.append("finally")
    except RecursionError:
        steps.append("caught")
    return steps


CATCHERS = [caught_by_name, caught_and_wrapped, caught_as_exception, caught_then_finally]


@pytest.mark.parametrize("catcher", CATCHERS, ids=lambda f: f.__name__)
def test_a_recursion_too_deep_for_the_stack_is_caught_as_a_recursion_error(catcher):
    # The native stack's end raised a failure no handler could name: `except RecursionError`
    # let it through and `except Exception` saw a plain Error.
    python, compiled = run_both(catcher, 200000)
    assert python == compiled
    assert python[0] == "value"
    assert "caught" in str(python[1])


# Python code that a compiled semantic reaches recurses on the run's native stack: a run on
# the caller's thread raised Python's recursion limit past what that stack holds, and a
# __str__ calling str(self) ran off its end and killed the process instead of failing.
class StrOfItself:
    def __str__(self):
        return str(self)


class LenOfItself:
    def __len__(self):
        return len(self)


class EqualToItself:
    def __eq__(self, other):
        return self == other


def str_of_itself(n):
    return str(StrOfItself())


def len_of_itself(n):
    return len(LenOfItself())


def equal_to_itself(n):
    return EqualToItself() == n


def caught_recursing_dunder(n):
    try:
        return str(StrOfItself())
    except RecursionError:
        return "caught"


def outcomes_of(name):
    """Both modes' outcomes of the named helper, run in this (child) process."""
    return run_both(globals()[name], 1)


@pytest.mark.parametrize("helper, expected", [
    (str_of_itself, "error"), (len_of_itself, "error"), (equal_to_itself, "error"),
    (caught_recursing_dunder, "value"),
], ids=lambda v: getattr(v, "__name__", ""))
def test_python_code_recursing_through_a_dunder_fails_as_in_the_reference_mode(helper, expected):
    python, compiled = processes.value_in_a_child(__name__, "outcomes_of", helper.__name__,
                                                  timeout=300)
    assert python == compiled
    assert python[0] == expected
    if expected == "error":
        assert "call stack too deep" in python[1]
