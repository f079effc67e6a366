"""References compiled code takes to run-time values it keeps in containers made while
compiling: a list of lists or of tuples that a semantic builds, reads and drops gives every
reference back, also when a comparison on an item is decided while compiling (`ref is None`
of a tuple). Each semantic stores run-time keys into a dict and drops what it built; after the
run and the dict cleared, no key may be left alive (a leaked reference keeps one)."""
import gc

import pytest

import nomos
import wuna
from support.small_language import parser

ALIVE = [0]
STORE = {}


class Key:
    def __init__(self, n):
        self.n = n
        ALIVE[0] += 1

    def __del__(self):
        ALIVE[0] -= 1

    def __hash__(self):
        return self.n

    def __eq__(self, other):
        return type(other) is Key and other.n == self.n


def make_key(n):
    return Key(n)


def nested_lists(rt, node):
    refs = []
    k = make_key(rt.eval(node.value))
    STORE[k] = 1
    refs.append([k])


def stored_key(rt, node, t):
    k = make_key(rt.eval(node.value) + t)
    STORE[k] = 1
    return k


def nested_lists_in_a_loop(rt, node):
    refs = []
    for t in [1, 2]:
        refs.append([stored_key(rt, node, t)])


def tuples_tested_against_none(rt, node):
    refs = []
    for t in [1, 2]:
        refs.append((STORE, stored_key(rt, node, t)))
    i = len(refs) - 1
    while i >= 0:
        ref = refs[i]
        if ref is None:
            pass
        else:
            ref[0][ref[1]] = 2
        i -= 1


def tuple_is_not_none(rt, node):
    k = make_key(rt.eval(node.value))
    STORE[k] = 1
    pair = (k, 1)
    if pair is not None:
        STORE[k] = 3


def make_language(body):
    rules = nomos.Rules(parser(), names=["Name"], functions=["FuncDef"], blocks=["Block"],
                        declare={"FuncDef.name": "function enclosing hoist",
                                 "FuncDef.params": "parameter"},
                        assign={"Assign.name": "variable"}, undeclared="global")
    lang = wuna.Language(parser(), rules)

    @lang.exec("Assign")
    def assign(node, rt):
        body(rt, node)

    return lang


# A list display of a local put into another list made while compiling is not yet given back
# right: once in a loop unrolled while compiling its items keep a reference; once outside a
# loop the local's value is released twice (a use after free, so that case is not run).
NESTED_LEAKS = pytest.mark.xfail(strict=True, reason=(
    "the items of a list display nested in a list made while compiling, in an unrolled loop, "
    "keep a reference"))
NESTED_FREED_TWICE = pytest.mark.skip(reason=(
    "a local put in a list display nested in a list made while compiling is released twice"))


BODIES = [nested_lists, nested_lists_in_a_loop, tuples_tested_against_none, tuple_is_not_none]
KNOWN = {nested_lists: NESTED_FREED_TWICE, nested_lists_in_a_loop: NESTED_LEAKS}
CASES = [pytest.param(mode, body, id=f"{mode}-{body.__name__}",
                      marks=[KNOWN[body]] if mode == "compiled" and body in KNOWN else [])
         for mode in ("python", "compiled") for body in BODIES]


@pytest.mark.parametrize("mode, body", CASES)
def test_values_kept_in_containers_made_while_compiling_are_released(mode, body):
    lang = make_language(body)
    program = lang.load("x = 1; x = 5;", "refs.sl")
    STORE.clear()
    gc.collect()
    before = ALIVE[0]
    program.run(mode)
    assert lang.python_semantics() == {}
    # Every key the dict holds is alive: none was released once too often.
    assert len(STORE) >= 2
    assert ALIVE[0] - before == len(STORE)
    assert all(type(k) is Key for k in STORE)
    STORE.clear()
    gc.collect()
    assert ALIVE[0] == before
