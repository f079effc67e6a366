"""A failure that leaves a node's semantic is the run's Error to the semantic (or the helper it
calls) that catches it, compiled as in the reference mode: whatever Python exception the inner
semantic met, and whichever way it left: through an `except` of its own that did not match,
from a handler, its else clause or its finally code, or out of a program function called with
rt.call. An `except` naming the inner exception's own class catches nothing."""
import pytest

import wuna
from support.small_language import make_language

caught = []


def bad_number(text):
    # Compiled, int() of such a text fails in the runtime itself, not in Python.
    return int("x" + str(text))


def inner_no_match(rt, v):
    try:
        bad_number(v)
    except KeyError:
        pass


def inner_in_handler(rt, v):
    try:
        raise KeyError(v)
    except KeyError:
        bad_number(v)


def inner_in_else(rt, v):
    try:
        v = v + 1
    except KeyError:
        pass
    else:
        bad_number(v)


def inner_in_finally(rt, v):
    try:
        raise KeyError(v)
    finally:
        bad_number(v)


def inner_plain(rt, v):
    bad_number(v)


# The same three ways, in the failing node's semantic itself rather than in a helper it calls.
def own_no_match(node, rt):
    v = rt.eval(node.value)
    try:
        bad_number(v)
    except KeyError:
        pass


def own_in_handler(node, rt):
    v = rt.eval(node.value)
    try:
        raise KeyError(v)
    except KeyError:
        bad_number(v)


def own_in_else(node, rt):
    v = rt.eval(node.value)
    try:
        v = v + 1
    except KeyError:
        pass
    else:
        bad_number(v)


def own_in_finally(node, rt):
    v = rt.eval(node.value)
    try:
        raise KeyError(v)
    finally:
        bad_number(v)


OWN = (own_no_match, own_in_handler, own_in_else, own_in_finally)


def protected(rt, node):
    try:
        rt.exec(node.body)
    except wuna.Error as e:
        caught.append(str(e).splitlines()[0])
        rt.exec(node.handler)


def protected_by_class(rt, node):
    try:
        rt.exec(node.body)
    except ValueError as e:
        caught.append("ValueError " + str(e))


HANDLERS = {"protected": protected, "by_class": protected_by_class}
CHOSEN = ["protected"]


def make(inner, through_dict):
    """The small language with Fail running inner and Try catching as CHOSEN[0] says: inline
    in the semantic, or through a helper taken from a dict (compiled on its first call)."""
    lang = make_language([])
    if inner in OWN:
        lang.exec("Fail")(inner)
    else:
        @lang.exec("Fail")
        def fail_(node, rt):
            INNER[0](rt, rt.eval(node.value))

    if through_dict:
        @lang.exec("Try")
        def try_(node, rt):
            HANDLERS[CHOSEN[0]](rt, node)
    else:
        @lang.exec("Try")
        def try_(node, rt):
            try:
                rt.exec(node.body)
            except wuna.Error as e:
                caught.append(str(e).splitlines()[0])
                rt.exec(node.handler)

    INNER[0] = inner
    return lang


INNER = [inner_plain]

PROGRAMS = {
    "in the body": "try { fail 1; } catch { print 2; }\nprint 3;\n",
    "in a function called": "def f() { fail 1; return 0; }\ntry { x = f(); } catch { print 2; }\n",
}


def outcome(mode, inner, through_dict, source, handler="protected"):
    caught.clear()
    CHOSEN[0] = handler
    lang = make(inner, through_dict)
    try:
        lang.load(source, "t.sl").run(mode)
        error = None
    except wuna.Error as e:
        error = str(e).splitlines()[0]
    return list(caught), error


@pytest.mark.parametrize("inner", [inner_plain, inner_no_match, inner_in_handler, inner_in_else,
                                   inner_in_finally, *OWN], ids=lambda f: f.__name__)
@pytest.mark.parametrize("through_dict", [False, True], ids=["inline", "helper"])
@pytest.mark.parametrize("program", list(PROGRAMS))
def test_the_catching_semantic_sees_the_runs_error(inner, through_dict, program):
    expected = outcome("python", inner, through_dict, PROGRAMS[program])
    assert expected[0] and expected[1] is None  # caught as the run's Error
    assert outcome("compiled", inner, through_dict, PROGRAMS[program]) == expected


@pytest.mark.parametrize("program", list(PROGRAMS))
def test_an_except_of_the_inner_exceptions_class_catches_nothing(program):
    expected = outcome("python", inner_no_match, True, PROGRAMS[program], "by_class")
    assert expected[0] == [] and "invalid literal for int()" in expected[1]
    assert outcome("compiled", inner_no_match, True, PROGRAMS[program], "by_class") == expected
