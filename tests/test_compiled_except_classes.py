"""The classes of an except clause, as Python handles them. A clause whose classes are no
exception classes (`except int:`, `except (KeyError, int):`) turns a failure that reaches it
into TypeError("catching classes that do not inherit from BaseException is not allowed"),
which leaves the try statement (its finally runs); compiled code matched the failure against
such a class, found nothing and let it through. And a clause whose classes a call computes is
computed when a failure reaches it, and only then: compiled code computed them before the try
body, on every run, so a semantic with one now runs as Python."""
import pytest

from support.toy import outcomes, shown_in_both_modes


def not_an_exception_class(node, rt):
    try:
        raise KeyError(node.value)
    except int:
        return "int"


def one_in_a_tuple(node, rt):
    try:
        raise KeyError(node.value)
    except (KeyError, int):
        return "matched"


def a_nested_tuple(node, rt):
    try:
        raise KeyError(node.value)
    except (ValueError, (KeyError,)):
        return "matched"


def caught_outside_after_finally(node, rt):
    steps = []
    try:
        try:
            raise KeyError(node.value)
        except ValueError:
            steps.append("value")
        except int:
            steps.append("int")
        except KeyError:
            steps.append("key")
        finally:
            steps.append("finally")
    except TypeError as e:
        steps.append(str(e))
    return steps


def an_earlier_clause_matches(node, rt):
    try:
        raise KeyError(node.value)
    except KeyError:
        return "key"
    except int:
        return "int"


def nothing_raised(node, rt):
    try:
        x = node.value * 2
    except int:
        return "int"
    return x


def in_a_loop(node, rt):
    out = []
    for i in range(node.value):
        try:
            try:
                if i == 1:
                    raise KeyError(i)
                out.append(i)
            except int:
                out.append("int")
        except TypeError as e:
            out.append(type(e).__name__)
    return out


@pytest.mark.parametrize("body", [
    not_an_exception_class, one_in_a_tuple, a_nested_tuple, caught_outside_after_finally,
    an_earlier_clause_matches, nothing_raised, in_a_loop,
], ids=lambda f: f.__name__)
def test_a_clause_of_no_exception_classes_raises_type_error_when_reached(body):
    got = outcomes(body, "3;")
    assert got["compiled"] == got["python"]


def pick(log, cls):
    log.append("picked")
    return cls


def computed_nothing_raised(node, rt):
    log = []
    try:
        log.append(node.value)
    except pick(log, KeyError):
        log.append("caught")
    return log


def computed_after_an_earlier_match(node, rt):
    log = []
    try:
        raise ValueError(node.value)
    except ValueError:
        log.append("value")
    except pick(log, KeyError):
        log.append("caught")
    return log


def computed_and_caught(node, rt):
    log = []
    try:
        raise KeyError(node.value)
    except pick(log, KeyError):
        log.append("caught")
    return log


@pytest.mark.parametrize("body, expected", [
    (computed_nothing_raised, [3]),
    (computed_after_an_earlier_match, ["value"]),
    (computed_and_caught, ["picked", "caught"]),
], ids=lambda v: getattr(v, "__name__", ""))
def test_classes_a_call_computes_are_computed_when_a_failure_reaches_them(body, expected):
    got, reasons = shown_in_both_modes(body, "3;")
    assert got["python"] == got["compiled"] == [expected]
    assert "an except clause whose classes a call computes" in reasons["shown"]
