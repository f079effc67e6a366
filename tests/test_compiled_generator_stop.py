"""A StopIteration raised in the body of a generator expression that sum(), any(), all(),
list(), sorted(), "".join() and the other consumers compiled at the call site read leaves the
generator as RuntimeError("generator raised StopIteration"), caused by it, as Python's
generators turn it; compiled code used to let it out as it was, so that a consumer took it for
the generator's end or a handler of StopIteration caught it. The first iterable is made outside
the generator (its StopIteration stays one); a list comprehension is no generator; a
StopIteration caught inside the body is caught there; other failures pass unchanged, and
nothing the body held is kept."""
import sys

import pytest

from support import cases, toy
from support.iterators import LOG, Logged


def stop():
    raise StopIteration("spent")


def described(e):
    return type(e).__name__, str(e), type(e.__cause__).__name__


def sum_of_next(node, rt):
    try:
        return sum(next(iter([])) for x in [node.value, 2])
    except Exception as e:
        return described(e)


def list_over_a_run_time_loop(node, rt):
    try:
        return list(stop() if x == 2 else x for x in range(node.value))
    except Exception as e:
        return described(e)


def any_in_the_element(node, rt):
    try:
        return any(stop() for x in range(node.value))
    except RuntimeError as e:
        return described(e)


def all_in_a_condition(node, rt):
    try:
        return all(x for x in range(node.value) if stop())
    except RuntimeError as e:
        return described(e)


def join_of_strs(node, rt):
    try:
        return ",".join(str(stop()) for x in "ab")
    except RuntimeError as e:
        return described(e)


def an_inner_iterable(node, rt):
    try:
        return sum(y for x in [node.value] for y in next(iter([])))
    except Exception as e:
        return described(e)


def the_first_iterable(node, rt):
    # Made outside the generator: its StopIteration is the caller's.
    try:
        return sum(x for x in next(iter([])))
    except StopIteration as e:
        return "stop", str(e)


def a_list_comprehension(node, rt):
    try:
        return [next(iter([])) for x in [node.value]]
    except StopIteration:
        return "stop"


def caught_in_the_body(node, rt):
    def first_or(x):
        try:
            return next(iter([]))
        except StopIteration:
            return x

    return sum(first_or(x) for x in range(node.value))


def nested_generators(node, rt):
    try:
        return sum(sum(stop() for y in [x]) for x in [node.value])
    except RuntimeError as e:
        return described(e)


def other_failures_pass(node, rt):
    try:
        return max(x // 0 for x in [node.value])
    except ZeroDivisionError as e:
        return described(e)


def not_caught_as_stop(node, rt):
    try:
        return sum(stop() for x in [node.value])
    except StopIteration:
        return "caught as StopIteration"
    except RuntimeError:
        return "caught as RuntimeError"


def values_unchanged(node, rt):
    n = node.value
    return (sum(x * 2 for x in range(n)), max(x for x in [3, n, 2]), any(x > 2 for x in range(n)),
            list(y for x in [[1], [2, n]] for y in x))


def iterator_let_go(node, rt):
    # Freed once by the handler's end (Python keeps the generator's frame, and the iterator,
    # in the traceback until then; compiled code lets go of it on the way to the handler).
    LOG.clear()
    try:
        sum(stop() for x in Logged(node.value))
    except RuntimeError:
        LOG.append("caught")
    return sorted(LOG)


class Held:
    pass


HELD = Held()


def nothing_kept(node, rt):
    before = sys.getrefcount(HELD)
    for i in range(20):
        try:
            any(stop() for x in [HELD] * node.value)
        except RuntimeError:
            pass
        try:
            sum(1 for x in [HELD, HELD] if stop())
        except RuntimeError:
            pass
    return sys.getrefcount(HELD) - before


@pytest.mark.parametrize("body", [
    # turned into RuntimeError
    sum_of_next, list_over_a_run_time_loop, any_in_the_element, all_in_a_condition,
    join_of_strs, an_inner_iterable, nested_generators, not_caught_as_stop,
    # left as it is
    the_first_iterable, a_list_comprehension, caught_in_the_body, other_failures_pass,
    values_unchanged,
    # what the generator held
    iterator_let_go, nothing_kept,
], ids=lambda f: f.__name__)
def test_a_stop_iteration_leaves_a_generator_as_python_turns_it(body):
    got = toy.outcomes(body, source="3;")
    assert got["compiled"] == got["python"]


def uncaught_stop(node, rt):
    print("case", node.value)
    return sum(stop() for x in [node.value])


def test_an_uncaught_one_reads_as_in_python(capfd):
    expected = cases.assert_compiled_as_reference(uncaught_stop, capfd)
    assert "RuntimeError: generator raised StopIteration" in expected[2]


# Across semantics: a StopIteration that left a semantic is that semantic's failure (it is no
# longer a StopIteration for the generator reading the semantic's value), and a generator inside
# a semantic turns its own before the failure leaves that semantic for a handler outside it.
def raising_paren(node, rt):
    raise StopIteration("inner")


def generator_paren(node, rt):
    return sum(next(iter([])) for x in [1])


def element_evaluates(node, rt):
    return sum(rt.eval(node.value) for x in [1])


def handler_outside(node, rt):
    try:
        return rt.eval(node.value)
    except Exception as e:
        return str(e).splitlines()[0]


class Odd:
    def __bool__(self):
        raise StopIteration("bool")


def any_tests_the_truth(node, rt):
    # The truth is any()'s test, not the generator's: its StopIteration stays one.
    try:
        return any(x for x in [Odd()] * node.value)
    except StopIteration as e:
        return "stop", str(e)


def across(paren, shown, mode):
    lang = toy.toy()
    lang.eval("Paren")(paren)
    seen = []

    @lang.exec("Shown")
    def shown_(node, rt):
        seen.append(shown(node, rt))

    try:
        lang.load("(1);", "p.toy").run(mode)
        return "value", seen
    except Exception as e:
        return type(e).__name__, str(e)


@pytest.mark.parametrize("paren, shown", [
    (raising_paren, element_evaluates),
    (generator_paren, handler_outside),
], ids=["left_a_semantic_stays", "turned_before_leaving"])
def test_a_stop_iteration_across_semantics_is_turned_where_python_turns_it(paren, shown):
    assert across(paren, shown, "compiled") == across(paren, shown, "python")


def any_of_an_or(node, rt):
    # The last operand's truth is any()'s test; the first's is the generator's, and any()
    # tests the value the generator gave again.
    try:
        return any(x or Odd() for x in [0] * node.value)
    except StopIteration as e:
        return "stop", str(e)


TESTED = []


class Counted:
    def __bool__(self):
        TESTED.append(self)
        return False


def all_of_an_and(node, rt):
    # The false first operand is tested twice: by the generator and by all().
    TESTED.clear()
    value = all(Counted() and x for x in [node.value])
    return type(value).__name__, len(TESTED)


def any_of_an_and_turned(node, rt):
    # The first operand's truth is the generator's own: its StopIteration is turned.
    try:
        return any(Odd() and x for x in [node.value])
    except RuntimeError as e:
        return described(e)


@pytest.mark.parametrize("body, expected", [
    (any_tests_the_truth, ("stop", "bool")),
    (any_of_an_or, ("stop", "bool")),
    (all_of_an_and, ("bool", 2)),
    (any_of_an_and_turned, ("RuntimeError", "generator raised StopIteration", "StopIteration")),
], ids=lambda v: getattr(v, "__name__", ""))
def test_the_truth_a_consumer_tests_is_not_the_generators(body, expected):
    got = toy.outcomes(body, source="2;")
    assert got["python"] == ("value", expected)
    assert got["compiled"] == got["python"]
