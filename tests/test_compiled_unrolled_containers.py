"""A loop over items known while compiling (a tuple display of variables) is compiled once per
item. When the body changed one of those lists or dicts through a method call, which makes it
at run time (x.pop(), x.clear()), a later item that is the same list read the items it had
while compiling: `for x in (l, l): out.append(len(x)); x.pop()` gave [2, 2] where Python gives
[2, 1], x[1] gave a removed item, and unpacking one did not fail. A later item is the run-time
container now. And a tuple item's list or dict that the body made at run time was given back
by the target and by the loop's items both (the two shared the tuple's items): the dict came
out freed, or killed the process; the target's tuple has items of its own now."""
import sys

import pytest

from support import processes
from support.toy import outcomes


def same_list_twice(node, rt):
    l = [1, node.value]
    out = []
    for x in (l, l):
        out.append(len(x))
        x.pop()
    return out, l


def same_dict_twice(node, rt):
    d = {"a": node.value}
    out = []
    for x in (d, d):
        out.append(len(x))
        x.clear()
    return out, d


def another_list_changed(node, rt):
    a = [1, node.value]
    b = [3, 4]
    out = []
    for x in (a, b):
        out.append(list(x))
        b.pop()
    return out, a, b


def index_of_a_removed_item(node, rt):
    l = [1, node.value]
    out = []
    for x in (l, l):
        try:
            out.append(x[1])
        except IndexError as e:
            out.append(str(e))
        x.pop()
    return out


def unpacking_a_shorter_list(node, rt):
    l = [1, node.value]
    out = []
    for x in (l, l):
        try:
            a, b = x
            out.append(a + b)
        except ValueError as e:
            out.append(str(e))
        x.pop()
    return out


def inserted_and_reversed(node, rt):
    l = [1, node.value]
    out = []
    for x in (l, l, l):
        out.append(list(x))
        x.insert(0, len(x))
        x.reverse()
    return out


class Held:
    pass


HELD = Held()


def nothing_kept(node, rt):
    before = sys.getrefcount(HELD)
    for i in range(node.value):
        l = [HELD, HELD]
        for x in (l, l, l):
            x.pop()
    return sys.getrefcount(HELD) - before


@pytest.mark.parametrize("body", [
    same_list_twice, same_dict_twice, another_list_changed, index_of_a_removed_item,
    unpacking_a_shorter_list, inserted_and_reversed, nothing_kept,
], ids=lambda f: f.__name__)
def test_a_later_item_is_the_container_an_earlier_turn_changed(body):
    got = outcomes(body, "5;")
    assert got["compiled"] == got["python"]


def dict_in_a_tuple_item(node, rt):
    d = {"a": node.value}
    for x in ((d, 1),):
        x[0].copy()
    return (d, str(d))


def nested_dict_in_a_tuple_item(node, rt):
    d = {"a": [node.value]}
    for x in ((d, 1),):
        x[0].copy()
    return (d, d["a"])


def list_in_a_tuple_item_popped(node, rt):
    l = [1, 2, node.value]
    m = [8]
    for x in ((l, 1), (m, 2)):
        x[0].pop()
    return [m, l]


def list_in_a_list_of_tuples(node, rt):
    l = [[node.value]]
    for x in [(l, 1)]:
        x[0].copy()
    return (l[0][0], len(l), l)


def a_tuple_variable_iterated(node, rt):
    # The loop's iterable shared the variable's tuple items: both gave the list back.
    l = [node.value, 2, 3]
    ts = ((l, 1),)
    for x in ts:
        x[0].pop()
    ts = None
    m = [[7], [8]]
    return (l, m)


def a_tuple_variable_iterated_twice(node, rt):
    l = [node.value, 2, 3]
    ts = (l, 1)
    for x in (ts, ts):
        x[0].pop()
    m = [[7], [8]]
    return (l, ts, m)


def outcomes_of(name):
    """Both modes' outcomes of the named case, run in this (child) process."""
    return outcomes(globals()[name], "5;")


@pytest.mark.parametrize("body", [
    dict_in_a_tuple_item, nested_dict_in_a_tuple_item, list_in_a_tuple_item_popped,
    list_in_a_list_of_tuples, a_tuple_variable_iterated, a_tuple_variable_iterated_twice,
], ids=lambda f: f.__name__)
def test_a_tuple_items_container_made_at_run_time_is_given_back_once(body):
    got = processes.value_in_a_child(__name__, "outcomes_of", body.__name__)
    assert got["compiled"] == got["python"]
