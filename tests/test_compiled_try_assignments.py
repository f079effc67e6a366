"""A variable every normal path out of a try statement assigns is set after it, in compiled
semantics as in Python: `try: x = f()` with `except E: x = default` (or a handler that raises,
returns or jumps out, or an else clause that assigns) compiles, where a read after the
statement was once refused as one that may come before the assignment and the whole semantic
ran as Python. A variable some handler leaves unassigned, and the handler's own `as` name,
stay refused as before, and Python's error comes through the reference mode. Each case runs
on the values 0 and 12 in both modes and must give the same value, or the same exception type
and text."""
import pytest

from support.toy import on_value, outcomes, toy


def both_assign(v):
    try:
        r = 1 // v
    except ZeroDivisionError:
        r = -1
    return r


def handler_binds_another_name(v):
    try:
        r = str(10 // v)
    except ZeroDivisionError as ex:
        r = "caught " + str(ex)
    return r


def handler_raises(v):
    try:
        r = 10 // v
    except ZeroDivisionError:
        raise ValueError("no share for " + str(v))
    return r + 1


def handler_returns(v):
    acc = []
    try:
        r = 10 // v
    except ZeroDivisionError:
        return acc
    acc.append(r)
    return acc


def else_clause_assigns(v):
    try:
        q = 10 // v
    except ZeroDivisionError:
        r = "none"
    else:
        r = q * 2
    return r


def several_handlers(v):
    try:
        r = [1, 2][v] if v < 10 else int("x" + str(v))
    except IndexError:
        r = "index"
    except ValueError as ex:
        r = str(ex)
    return r


def nested_tries(v):
    try:
        try:
            r = 100 // v
        except ZeroDivisionError:
            r = int("bad")
    except ValueError:
        r = 0
    return r, str(r)


def in_a_loop(v):
    acc = []
    for d in (v, 0, 3):
        try:
            r = 60 // d
        except ZeroDivisionError:
            r = None
        acc.append(r)
    return acc


def break_in_the_handler(v):
    acc = []
    for d in (5, v, 3):
        try:
            r = 60 // d
        except ZeroDivisionError:
            break
        acc.append(r)
    return acc


CASES = [both_assign, handler_binds_another_name, handler_raises, handler_returns,
         else_clause_assigns, several_handlers, nested_tries, in_a_loop, break_in_the_handler]


@pytest.mark.parametrize("source", ["0;", "12;"])
@pytest.mark.parametrize("case", CASES, ids=lambda f: f.__name__)
def test_a_variable_every_path_assigns_is_read_after_the_try(case, source):
    # outcomes also checks that the semantic compiled, with the helper inlined in it.
    results = outcomes(on_value(case), source)
    assert results["compiled"] == results["python"]


def handler_leaves_it_unassigned(v):
    try:
        r = 1 // v
    except ZeroDivisionError:
        pass
    return r


def the_handlers_own_name(v):
    r = 0
    try:
        r = 1 // v
    except ZeroDivisionError as r:
        pass
    return r


def finally_reads_it(v):
    try:
        x = 10 // v
    finally:
        y = x
    return y


def finally_reads_it_after_a_handler_assigned_it(v):
    try:
        x = [1][v + 1]
    except ValueError:
        x = 0
    finally:
        y = x
    return y


@pytest.mark.parametrize("case, name", [(handler_leaves_it_unassigned, "r"),
                                        (the_handlers_own_name, "r"), (finally_reads_it, "x"),
                                        (finally_reads_it_after_a_handler_assigned_it, "x")],
                         ids=lambda x: getattr(x, "__name__", ""))
def test_a_variable_some_path_leaves_unassigned_still_runs_as_python(case, name):
    lang = toy()
    shown = []

    @lang.exec("Shown")
    def shown_(node, rt):
        try:
            shown.append(("value", case(rt.eval(node.value))))
        except Exception as e:
            shown.append((type(e).__name__, str(e)))

    for mode in ("python", "compiled"):
        lang.load("0;").run(mode)
    assert shown[0] == shown[1]
    assert shown[0][0] == "UnboundLocalError"
    reason = lang.python_semantics()["shown_"]
    assert reason.endswith(f"in {case.__name__}(): '{name}' may be read before it is assigned")
