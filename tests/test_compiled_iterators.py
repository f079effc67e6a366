"""Loops of compiled semantics over Python iterators, against the reference mode. A for loop
or a comprehension takes one item a turn from an iterator, as Python's for does: groupby's
groups are still there when the body reads them, an endless iterator is read only as far as
a break, what a loop, any() or all() left unread is still in the iterator for the next reader,
an item the body adds to a Python list is reached, and a failing item fails the run only after
the turns before it ran. A dict or set of compiled code is walked where it is: a body that
changes its size, or swaps its keys, fails the next turn as Python's iteration does, also when
the loop walks it through keys(), values() or items()."""
import io
import itertools

import pytest

from support import cases, toy
from support.iterators import LOG, Logged


class Counting:
    """An iterator of 1, 2, 3 that counts how often it was asked."""

    def __init__(self):
        self.asked = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.asked += 1
        if self.asked > 3:
            raise StopIteration
        return self.asked


class NotAnIterator:
    def __iter__(self):
        return 5


GROWN = [1]


def groupby_loop(node, rt):
    out = []
    for key, group in itertools.groupby("aaabccd"):
        out.append((key, len(list(group))))
    return out


def groupby_comprehension(node, rt):
    return [(key, list(group)) for key, group in itertools.groupby([1, 1, 2, 3, 3])]


def endless_until_break(node, rt):
    total = 0
    for x in itertools.count(node.value):
        total += x
        if x > 20:
            break
    return total


def any_leaves_the_rest(node, rt):
    it = iter([1, 2, 3, 4])
    return any(x == 2 for x in it), list(it)


def all_leaves_the_rest(node, rt):
    it = iter([1, 2, 3, 4])
    return all(x < 2 for x in it), list(it)


def inner_loop_reads_the_same_iterator(node, rt):
    it = iter([1, 2, 3, 4, 5])
    out = []
    for a in it:
        for b in it:
            out.append((a, b))
            break
    return out


def break_leaves_the_rest_of_a_file(node, rt):
    f = io.StringIO("a\nb\nc\n")
    read = []
    for line in f:
        read.append(line.strip())
        if line.startswith("b"):
            break
    return read, f.read()


def asked_once_per_turn(node, rt):
    counting = Counting()
    out = []
    for x in counting:
        out.append(x)
    return out, counting.asked


def items_added_during_the_loop_are_reached(node, rt):
    GROWN.clear()
    GROWN.append(1)
    for x in GROWN:
        if x < 4:
            GROWN.append(x + 1)
    return list(GROWN)


def turns_before_a_failing_item_ran(node, rt):
    seen = []
    try:
        for x in map(int, ["1", "2", "x", "4"]):
            seen.append(x)
    except ValueError as e:
        return seen, str(e)
    return seen


def comprehension_over_endless_input(node, rt):
    return [x * y for x in itertools.islice(itertools.count(1), 3) for y in iter([10, 20])]


def not_an_iterator(node, rt):
    for x in NotAnIterator():
        return x


def not_iterable(node, rt):
    for x in node.value:
        return x


def dict_grown(node, rt):
    d = {1: 2, node.value: 3}
    for k in d:
        d[k + 10] = 0


def dict_shrunk(node, rt):
    d = dict.fromkeys(range(node.value + 3))
    for k in d:
        del d[k]


def dict_keys_swapped(node, rt):
    d = {1: 1, node.value: 2}
    seen = []
    for k in d:
        seen.append(k)
        if k == 1:
            del d[1]
            d[30] = 3
    return seen


def dict_values_changed(node, rt):
    d = dict.fromkeys("abc", node.value)
    for k in d:
        d[k] = k * 2
    return d


def dict_changed_then_left(node, rt):
    d = {1: 2, node.value: 3}
    for k in d:
        d.clear()
        break
    return d


def dict_keys_method_is_a_list(node, rt):
    d = {1: 2, node.value: 3}
    for k in list(d):
        del d[k]
    return d


def set_grown(node, rt):
    s = {1, 2, node.value}
    for x in s:
        s.add(x + 10)


def set_swapped(node, rt):
    s = {1, 2, node.value}
    seen = []
    for x in s:
        seen.append(x)
        if x == 1:
            s.discard(1)
            s.add(9)
    return seen


def set_over_a_frozen_copy(node, rt):
    s = {1, 2, node.value}
    for x in frozenset(s):
        s.discard(x)
    return s




class Pairs:
    """Not a dict, with an items() of its own."""

    def __init__(self, value):
        self.table = {"a": value}

    def items(self):
        return [("own", 1)]


def pass_through(x):
    return x


def items_grown(node, rt):
    d = {1: 2, node.value: 3}
    for k, v in d.items():
        d[k + v] = v


def values_shrunk(node, rt):
    d = dict.fromkeys(range(node.value), 0)
    for v in d.values():
        d.popitem()


def values_view_swapped(node, rt):
    # The same size, a key taken out and another put in: "keys changed" from a values view.
    d = {"one": 1, "two": node.value}
    return [v + d.pop("one", 0) + d.setdefault("three", 3) for v in d.values()]


def items_of_a_dict_passed_in(node, rt):
    # Its kind is not known while compiling: the check is made at run time.
    d = pass_through({"a": node.value})
    for k, v in d.items():
        d[k * 2] = v


def items_of_an_attribute(node, rt):
    p = Pairs(node.value)
    seen = [pair for pair in p.items()]
    for k, v in p.table.items():
        seen.append((k, v))
        p.table["b"] = v


def items_values_unchanged(node, rt):
    d = {"a": node.value, "b": 1}
    total = 0
    for k, v in d.items():
        d[k] = v * 2
        total += v
    return total, d, [v for v in d.values()], any(k == "b" for k in d.keys())


def items_of_a_list_fails(node, rt):
    for x in [node.value].items():
        return x


def views_kept_or_listed(node, rt):
    d = {1: node.value}
    listed = list(d.items())
    d[2] = 3
    return listed, sorted(d.keys()), sum(d.values()), [(k, v) for k, v in d.items() if v > 3]


def let_go_when_any_decides(node, rt):
    LOG.clear()
    found = any(x == 1 for x in Logged(node.value))
    LOG.append("after")
    return found, list(LOG)


def let_go_when_all_decides(node, rt):
    LOG.clear()
    found = all(x < 1 for x in Logged(node.value))
    LOG.append("after")
    return found, list(LOG)


def let_go_before_the_handler(node, rt):
    LOG.clear()
    try:
        for x in Logged(node.value):
            raise KeyError(x)
    except KeyError:
        LOG.append("caught")
    LOG.append("after")
    return list(LOG)


def let_go_when_next_fails(node, rt):
    LOG.clear()
    try:
        for x in Logged(node.value):
            for y in map(int, ["x"]):
                pass
    except ValueError:
        LOG.append("caught")
    return list(LOG)




@pytest.mark.parametrize("body", [
    # one item a turn
    groupby_loop, groupby_comprehension, endless_until_break, any_leaves_the_rest,
    all_leaves_the_rest, inner_loop_reads_the_same_iterator, break_leaves_the_rest_of_a_file,
    asked_once_per_turn, items_added_during_the_loop_are_reached,
    turns_before_a_failing_item_ran, comprehension_over_endless_input, not_an_iterator,
    not_iterable,
    # a dict or set changed during its loop
    dict_grown, dict_shrunk, dict_keys_swapped, dict_values_changed, dict_changed_then_left,
    dict_keys_method_is_a_list, set_grown, set_swapped, set_over_a_frozen_copy,
    # a dict walked through keys(), values() or items()
    items_grown, values_shrunk, values_view_swapped, items_of_a_dict_passed_in,
    items_of_an_attribute, items_values_unchanged, items_of_a_list_fails, views_kept_or_listed,
    # the iterator let go when the loop is left
    let_go_when_any_decides, let_go_when_all_decides, let_go_before_the_handler,
    let_go_when_next_fails,
], ids=lambda f: f.__name__)
def test_loops_over_iterators_give_what_python_gives(body):
    got = toy.outcomes(body)
    assert got["compiled"] == got["python"]


def uncaught_failing_item(node, rt):
    print("case", node.value)
    for x in map(int, ["1", "x"]):
        print("item", x)


def uncaught_changed_dict(node, rt):
    d = {1: 2}
    for k in d:
        d[k + node.value] = 0


def test_an_uncaught_change_during_iteration_reads_as_in_python(capfd):
    lang = cases.make_language(uncaught_changed_dict)
    program = lang.load(cases.SOURCE)
    expected = cases.outcome(program, "python", capfd)
    assert "RuntimeError: dictionary changed size during iteration" in expected[2]
    assert cases.outcome(program, "compiled", capfd) == expected
    assert lang.python_semantics() == {}


def test_a_failing_item_fails_the_run_after_the_turns_before_it(capfd):
    lang = cases.make_language(uncaught_failing_item)
    program = lang.load(cases.SOURCE)
    expected = cases.outcome(program, "python", capfd)
    assert expected[0] == "case 1\nitem 1\n" and "invalid literal" in expected[2]
    assert cases.outcome(program, "compiled", capfd) == expected
    assert lang.python_semantics() == {}
