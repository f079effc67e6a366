"""Attributes a semantic sets on an exception of a builtin class or on a caught runtime error
(`e.node = n; raise e`), as Python keeps them in the instance's dict: read back in compiled
code, seen by Python when the exception is handed over, replaced by a second assignment.
Compiled code refused them with "'ValueError' object has no attribute ..." (or 'Error') where
the reference run went on, and refused a runtime error's own diagnostic."""
import pytest

import wuna
from support.toy import shown_in_both_modes, toy


def set_then_raise(node, rt):
    try:
        e = ValueError("bad")
        e.code = node.value
        raise e
    except ValueError as caught:
        return [str(caught), caught.code]


def set_on_a_caught_failure(node, rt):
    try:
        int("zz")
    except ValueError as caught:
        caught.where = "here"
        return [str(caught), caught.where]


def replaced(node, rt):
    e = KeyError("k")
    e.n = 1
    e.n = [node.value]
    return [e.n, e.args]


def a_list_kept_by_reference(node, rt):
    items = []
    e = RuntimeError("r")
    e.items = items
    items.append(node.value)
    return e.items


def looked_up_with_defaults(node, rt):
    e = ValueError("v")
    e.set = 1
    return [getattr(e, "set", 0), getattr(e, "unset", 0), hasattr(e, "set"), hasattr(e, "unset")]


def seen_by_python(node, rt):
    e = TypeError("t")
    e.extra = node.value
    return sorted(vars(e).items())


def a_missing_one_still_fails(node, rt):
    e = ValueError("v")
    try:
        return e.missing
    except AttributeError as failed:
        return str(failed)


def an_oserror_keeps_its_own_words(node, rt):
    e = OSError(2, "gone")
    e.path_seen = "p"
    return [e.errno, e.strerror, e.path_seen]


def one_that_holds_itself(node, rt):
    e = ValueError("v")
    e.me = e
    other = KeyError("k")
    other.back = e
    e.other = other
    return [hasattr(e, "missing"), sorted(vars(e)), e.me is e, str(vars(e)["other"].back)]


def on_a_caught_runtime_error(node, rt):
    try:
        rt.error(node, "no good")
    except wuna.Error as caught:
        caught.note = node.value
        caught.note = caught.note + 1
        return [caught.note, getattr(caught, "unset", "none"), hasattr(caught, "note")]


def on_a_runtime_error_handed_to_python(node, rt):
    try:
        rt.error(node, "no good")
    except wuna.Error as caught:
        caught.note = "kept"
        return vars(caught)["note"]


def a_runtime_error_that_holds_itself(node, rt):
    try:
        rt.error(node, "no good")
    except wuna.Error as caught:
        caught.me = caught
        return [sorted(vars(caught)), caught.me is caught, hasattr(caught.me, "me")]


def a_runtime_errors_diagnostic_replaced(node, rt):
    try:
        rt.error(node, "no good")
    except wuna.Error as caught:
        caught.diagnostic = [node.value]
        return [caught.diagnostic, str(caught), sorted(vars(caught))]


@pytest.mark.parametrize("body", [
    on_a_caught_runtime_error, on_a_runtime_error_handed_to_python,
    a_runtime_error_that_holds_itself, a_runtime_errors_diagnostic_replaced,
    set_then_raise, one_that_holds_itself, set_on_a_caught_failure, replaced, a_list_kept_by_reference,
    looked_up_with_defaults, seen_by_python, a_missing_one_still_fails,
    an_oserror_keeps_its_own_words,
], ids=lambda body: body.__name__)
def test_an_attribute_set_on_a_builtin_exception_is_kept_as_in_python(body):
    got, python = shown_in_both_modes(body)
    assert got["compiled"] == got["python"]
    assert python == {}


ALIVE = [0]


class Held:
    def __init__(self):
        ALIVE[0] += 1

    def __del__(self):
        ALIVE[0] -= 1


def holds_an_object(node, rt):
    e = ValueError("v")
    e.held = Held()
    e.held = Held()
    try:
        raise e
    except ValueError as caught:
        return type(caught.held).__name__


def test_an_exception_gives_back_the_values_of_its_attributes():
    import gc

    got, python = shown_in_both_modes(holds_an_object)
    assert got == {"python": ["Held"], "compiled": ["Held"]}
    assert python == {}
    gc.collect()
    assert ALIVE[0] == 0


def test_a_caught_runtime_error_raised_again_leaves_the_run_with_its_attributes():
    lang = toy()

    @lang.exec("Shown")
    def shown(node, rt):
        try:
            rt.error(node, "no good")
        except wuna.Error as caught:
            caught.note = [rt.eval(node.value)]
            caught.me = caught
            caught.diagnostic = "replaced"
            raise caught

    got = {}
    for mode in ("python", "compiled"):
        with pytest.raises(wuna.Error) as raised:
            lang.load("12;").run(mode)
        got[mode] = (raised.value.note, raised.value.me is raised.value, raised.value.diagnostic)
    assert got["compiled"] == got["python"] == ([12], True, "replaced")
    assert lang.python_semantics() == {}
