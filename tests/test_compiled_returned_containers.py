"""A helper's result that holds a list or dict one of its variables holds, where a later use
of that variable made the container at run time (the l of `[l, l.copy()]`: the call hands l
to run-time code). The helper's variables gave back their references when its scope ended,
before the result was built from the container they held: the result held a freed list (it
came out as the result itself, `[[...], [5]]`, or as a dict with a None key) and a tuple of
them killed the process. The result now takes its references first. And a variable rebound
while it held a helper's tuple result gave back the tuple's lists and dicts never."""
import sys

import pytest

from support import processes
from support.toy import on_value, outcomes


class Held:
    pass


HELD = Held()


def list_and_its_copy(v):
    l = [v]
    return [l, l.copy()]


def dict_and_its_keys(v):
    d = {v: 1}
    return [d, list(d)]


def tuple_of_dict_and_keys(v):
    d = {v: 1}
    return (d, list(d))


def tuple_of_str_keyed_dict_and_its_text(v):
    d = {"k": v}
    return (d, str(d))


def dict_display_of_both(v):
    d = {v: 1}
    return {"a": d, "b": list(d)}


def nested_in_a_list(v):
    l = [v]
    return [[l], l.copy()]


def assigned_then_returned(v):
    l = [v]
    r = [l, len(l), l.copy()]
    return r


def held_objects_counted(v):
    # Taken once for each place that holds the list, given back once each: nothing kept.
    before = sys.getrefcount(HELD)
    for i in range(v):
        kept_twice(HELD)
    return sys.getrefcount(HELD) - before


def kept_twice(x):
    l = [x]
    return (l, l.copy())


CASES = [list_and_its_copy, dict_and_its_keys, tuple_of_dict_and_keys,
         tuple_of_str_keyed_dict_and_its_text, dict_display_of_both, nested_in_a_list,
         assigned_then_returned, held_objects_counted]


def outcomes_of(name, source):
    """Both modes' outcomes of the named case, run in this (child) process."""
    return outcomes(on_value(globals()[name]), source)


@pytest.mark.parametrize("case", CASES, ids=lambda f: f.__name__)
def test_a_result_sharing_a_container_made_at_run_time_keeps_it(case):
    results = processes.value_in_a_child(__name__, "outcomes_of", case.__name__, "5;")
    assert results["compiled"] == results["python"]


ALIVE = []


class Counted:
    def __init__(self):
        ALIVE.append(1)

    def __del__(self):
        ALIVE.pop()


def in_a_list_in_a_tuple(x):
    return ([x], 1)


def in_a_dict_in_a_tuple(x):
    return ({"a": x}, 1)


def in_a_list_in_a_one_tuple(x):
    return ([x],)


def rebound_to_none(helper):
    def body(node, rt):
        ALIVE.clear()
        r = helper(Counted())
        r = None
        return len(ALIVE), r
    body.__name__ = helper.__name__
    return body


def rebound_in_a_loop(node, rt):
    ALIVE.clear()
    for i in range(node.value):
        r = in_a_list_in_a_tuple(Counted())
    return len(ALIVE), len(r)


def kept_deeper_than_looked_into(node, rt):
    # Held four containers deep when its tuple's variable is rebound: kept, not given back.
    r = in_a_list_in_a_tuple(Counted())
    held = {"a": {"b": [r]}}
    r = None
    return len(ALIVE), len(held["a"]["b"][0][0])


def nested_past_the_depth(node, rt):
    held = [[[in_a_list_in_a_tuple(Counted())]]]
    return len(ALIVE), type(held[0][0][0][0][0]).__name__


@pytest.mark.parametrize("body", [
    rebound_to_none(in_a_list_in_a_tuple), rebound_to_none(in_a_dict_in_a_tuple),
    rebound_to_none(in_a_list_in_a_one_tuple), rebound_in_a_loop,
], ids=lambda f: f.__name__)
def test_a_rebound_variable_gives_back_the_lists_its_tuple_held(body):
    got = outcomes(body, "5;")
    assert got["compiled"] == got["python"]


def deep_outcomes_of(name):
    """Both modes' outcomes of the named case, run in this (child) process."""
    ALIVE.clear()
    return outcomes(globals()[name], "5;")


@pytest.mark.parametrize("body", [kept_deeper_than_looked_into, nested_past_the_depth],
                         ids=lambda f: f.__name__)
def test_a_list_held_deeper_than_looked_into_is_kept(body):
    results = processes.value_in_a_child(__name__, "deep_outcomes_of", body.__name__)
    assert results["compiled"] == results["python"]
