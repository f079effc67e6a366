"""A throw or a runtime error that a semantic catches, cleans up after and raises again ends the
program where it first failed, with the call stack of that moment, in both modes: the error
names the node inside the function that threw, not the statement whose handler raised it
again (a Lua `<close>` variable's scope is such a handler)."""
import pytest

import wuna
from support.runs import error_of
from support.small_language import make_language


def handlers(catching, by_name, printed):
    """A Try semantic whose handler runs the catch block and raises what it caught again."""
    if by_name:
        def try_(node, rt):
            try:
                rt.exec(node.body)
            except catching as caught:
                printed.append("cleaned")
                rt.exec(node.handler)
                raise caught
    else:
        def try_(node, rt):
            try:
                rt.exec(node.body)
            except catching:
                printed.append("cleaned")
                rt.exec(node.handler)
                raise
    return try_


def outcome(source, catching, by_name, mode):
    printed = []
    lang = make_language(printed)
    lang.exec("Try")(handlers(catching, by_name, printed))
    error = error_of(lang.load(source, "origin.sl"), mode)
    if mode == "compiled":
        assert lang.python_semantics() == {}
    return printed, error


THROWN = ("def f(a) { print a;\n  throw a + 1, \"boom\"; }\n"
          "def g(a) { try { f(a); } catch { print 99; } }\n"
          "g(5);")
NESTED = ("def f(a) {\n  throw a; }\n"
          "def g(a) { try { f(a); } catch { print 1; } }\n"
          "try { g(3); } catch { print 2; }")
ERRORED = ("def f(a) { print a;\n  print a / 0; }\n"
           "def g(a) { try { f(a); } catch { print 99; } }\n"
           "g(5);")


@pytest.mark.parametrize("source, catching", [
    (THROWN, wuna.Throw),
    (NESTED, wuna.Throw),
    (ERRORED, wuna.Error),
], ids=["throw", "throw raised again twice", "runtime error"])
@pytest.mark.parametrize("by_name", [False, True], ids=["bare raise", "raise by name"])
def test_an_error_raised_again_names_where_it_first_failed(source, catching, by_name):
    printed, error = outcome(source, catching, by_name, "python")
    assert "cleaned" in printed
    # The first line names the node inside f, on its second line, and the stack goes through f.
    assert error.startswith("origin.sl:2:"), error
    assert "in f(), called at" in error
    assert outcome(source, catching, by_name, "compiled") == (printed, error)
