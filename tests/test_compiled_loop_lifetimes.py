"""Values that live through loops in compiled semantics, against the reference mode: the items
of a list display a for loop is unrolled over stay alive for the iterations still to come
(the first iteration's statements once gave them back, and a later allocation took their
memory), and a variable a while condition reads keeps its value after an enclosing loop that
never ran or in a handler of an error raised before the while (it was once read from a slot
filled only on the paths through the while; an int beyond 64 bits, a tuple of constants or a
class held there came back as no value at all), and a list made by a while test, a try body,
a comprehension's turn, a conditional expression's arm or an and/or operand is given back
where it was made (its items were once given back on
paths that never made them, and LLVM refused the module). A list display an enumerate or zip
read is given back after a run-time loop inside the unrolled one, not at each of its turns
(its items were once freed while still in use), or on a return from inside that loop, and a
loop over a list the body can reach (a variable's, a dict's or tuple's item) walks the list
itself, never reading an item the body took out and freed; what a comprehension gathered is
given back when a failure leaves it for a handler. Each case runs on the values 12
(an enclosing `while w < v % 4` never runs) and 5 in both modes and must give the same
value, or the same exception type and text."""
import sys

import pytest

from support.iterators import LOG, Logged
from support.toy import on_value, outcomes


def strs_made_in_the_display(v):
    acc = []
    for x in [str(v).join("").replace("abc", f"{-2**63}-{'abc'!r}"), ("" + (str(v) + chr(10)))]:
        w = 0
    n = 0
    while n < -1 % 4:
        n += 1
        acc.append((" x Y " + f"{float(v):+.1f}"))
    return acc


def lists_made_in_the_display(v):
    acc = []
    for x in [[v, "a"], [v, "b"], [v, "c"]]:
        w = len(x)
        acc.append([v, "d"])
        acc.append(x)
    return acc


def tuple_of_made_strs(v):
    acc = []
    for x in (str(v) + "a", str(v) + "b"):
        w = 0
        acc.append(str(v) + "c")
        acc.append(x)
    return acc


def display_left_by_break(v):
    acc = []
    for x in [str(v) + "a", str(v) + "b", str(v) + "c"]:
        w = 0
        if x.endswith("b"):
            break
        acc.append(x)
    return acc


def read_after_a_loop_that_never_ran(v):
    acc = []
    t = (1, "a")
    for x in range(v % 6):
        w = 0
        while w < ("a,b,,c" + "".split(" ")[-1]).count(f"{v}-{''!r}") % 4:
            n = " x Y ".zfill(v).ljust(5).count("abc")
    if v > 3:
        k = 3
    return acc


def read_after_an_if_not_taken(v):
    acc = []
    t = (1, "a")
    if v > 100:
        w = 0
        while w < ("a,b,,c" + "".split(" ")[-1]).count(f"{v}-{''!r}") % 4:
            n = " x Y ".zfill(v).ljust(5).count("abc")
    if v > 3:
        k = 3
    return acc


def read_in_a_handler_of_an_earlier_error(v):
    acc = []
    try:
        for x in f"{10**20:+d}":
            t = tuple(list(range(int(chr(10)) % 20, v % 20, -1)))
        d = dict([(" x Y ", (pow(2**64, 2) - 5))])
        w = 0
        while w < v % 4:
            d[repr(f"{1e300:+.1f}")[::-2]] = (ord("a") // max(0, (255 << v % 7)))
    except (KeyError, ValueError) as ex:
        acc.append(type(ex).__name__ + ":" + str(ex))
    t = ([].index(v), f"{v:+d}")
    return acc, t


def display_in_a_conditional_arm(v):
    i7 = 5 if v > 7 else [i * x for i, x in enumerate([v, 1, 2])].index(abs(v))
    acc = [i7, str(v)]
    return acc


def display_sliced_in_a_conditional_arm(v):
    r = "big" if v > 7 else [str(v), "a"][1:][0]
    acc = [r, str(v)]
    return acc


def display_in_an_or_operand(v):
    r = v > 7 or [str(v), "a"][1:][0]
    acc = [r, str(v)]
    if v > 7 or [str(v), "b"][1:][0] == "b":
        acc.append("taken")
    return acc


def big_int_read_by_an_inner_while(v):
    i2 = 10**20 << 3
    w0 = 0
    while w0 < v % 4:
        w0 += 1
        w1 = 0
        while w1 < min(str(v).count(str(i2)), 1) % 4:
            w1 += 1
    return i2, w0


def tuple_and_class_read_by_an_inner_while(v):
    t0 = (1, "a", 2**70)
    k = ValueError
    w0 = 0
    while w0 < v % 4:
        w0 += 1
        w1 = 0
        while w1 < len(t0) and k is not TypeError:
            w1 += 1
    return t0, k.__name__, w0


def list_made_in_a_while_test(v):
    acc = []
    f = v / 2**64
    w = 0
    while w < " x Y ".join(list("é日")).capitalize().count("é日".rjust(v)[chr(10).count("abc")]) % 4:
        w += 1
    s = f"{0.5:+.1f}"
    while w < round(float(len([v, -v, 0]))) % 4:
        l0 = [x * (v | v) for x in list({"a": 1, "b": v}.values())] + [x // 10 for x in [v, -v]]
    return acc, f, s


def list_made_in_a_try_body_left_by_an_error(v):
    acc = []
    s = f"{10}-{'a,b,,c'!r}".zfill(-1)
    try:
        items = [v, -v, 0]
    except (KeyError, ValueError) as ex:
        acc.append(type(ex).__name__ + ":" + str(ex))
    w = 0
    while w < [].index(v) % 4:
        n = int(s[:])
    return acc, s


def display_sliced_in_a_comprehension(v):
    acc = []
    i2 = v
    for x in sorted(chr(10)):
        acc.append([y + [v, -v, 0][-1:5][0] for y in range(v)])
    try:
        t1 = list(range(v % 6))
    except IndexError as ex:
        acc.append(str(ex))
    return acc


def strs_sliced_in_a_comprehension(v):
    return [[str(y), str(-y)][1:][0] for y in range(v)]


def display_in_a_comprehension_filter(v):
    return [y for y in range(v) if [str(y), "a"][1:][0] + str(y) == "a3"]


def display_in_a_kept_element(v):
    return [[str(y), str(-y)][:1][0] for y in range(v) if y % 3]


def display_in_any_over_a_tuple(v):
    return any([str(x)][0:][0] == "b" for x in (str(v), "b", str(-v)))


def display_in_all_over_a_range(v):
    return all([str(x), "z"][1:][0] == "z" for x in range(v)), any(
        [str(x), "z"][:1][0] == "5" for x in range(v))


def inner_loop_over_an_enumerated_item(v):
    LOG.clear()
    for i, x in enumerate([Logged(v % 3), iter([v])]):
        for y in x:
            LOG.append(y)
    LOG.append("after")
    return list(LOG)


def inner_loop_left_by_break(v):
    LOG.clear()
    for i, x in enumerate([Logged(v)]):
        for y in x:
            break
    LOG.append("after")
    return list(LOG)


def item_read_after_its_inner_loop(v):
    for i, x in zip([0, 1], [iter([v, 2]), iter([3])]):
        for y in x:
            pass
    return next(x, "end")


def items_taken_out_by_the_body(v):
    l = [[v], [2]]
    out = []
    for x in l:
        l.pop()
        l.append([3])
        out.append(x)
    return out


def items_cleared_by_the_body(v):
    l = [v, {"k": v}]
    out = []
    for x in l:
        l.clear()
        out.append(x)
    return out


def first_of_enumerated(v):
    for i, x in enumerate([Logged(v % 3), iter([v])]):
        for y in x:
            LOG.append(y)
            if y == 1:
                return y
    return 0


def display_freed_on_a_return_from_an_inner_loop(v):
    LOG.clear()
    r = first_of_enumerated(v)
    LOG.append("after")
    return r, list(LOG)


def items_taken_out_of_a_dict_item(v):
    h = {"l": [[v], [2]]}
    out = []
    for x in h["l"]:
        h["l"].pop()
        h["l"].append([3])
        out.append(x)
    return out


def items_cleared_from_a_tuple_item(v):
    t = ([[v], [str(v)]],)
    out = []
    for x in t[0]:
        t[0].clear()
        out.append(x)
    return out


def items_taken_out_in_a_comprehension(v):
    l = [[v], [2], [4]]
    return [(x, l.pop()) for x in l]


class Held:
    pass


HELD = Held()


def gathered_before_a_caught_error(v):
    # What a comprehension gathered before a failure that a handler here catches is given back
    # on the way to the handler: it once stayed in the comprehension's slot, which the next
    # turn's comprehension overwrote, and leaked.
    before = sys.getrefcount(HELD)
    for i in range(4):
        try:
            [HELD if y < 2 else 1 // (y - 2) for y in range(v * 2)]
        except ZeroDivisionError:
            pass
        try:
            {y: HELD if y < 2 else 1 // (y - 2) for y in range(v * 2)}
        except ZeroDivisionError:
            pass
    return sys.getrefcount(HELD) - before


CASES = [strs_made_in_the_display, lists_made_in_the_display, tuple_of_made_strs,
         display_left_by_break, read_after_a_loop_that_never_ran, read_after_an_if_not_taken,
         read_in_a_handler_of_an_earlier_error, list_made_in_a_while_test,
         list_made_in_a_try_body_left_by_an_error, display_sliced_in_a_comprehension,
         strs_sliced_in_a_comprehension, display_in_a_comprehension_filter,
         display_in_a_kept_element, display_in_any_over_a_tuple, display_in_all_over_a_range,
         big_int_read_by_an_inner_while, tuple_and_class_read_by_an_inner_while,
         display_in_a_conditional_arm, display_sliced_in_a_conditional_arm,
         display_in_an_or_operand, inner_loop_over_an_enumerated_item, inner_loop_left_by_break,
         item_read_after_its_inner_loop, items_taken_out_by_the_body, items_cleared_by_the_body,
         items_taken_out_in_a_comprehension, display_freed_on_a_return_from_an_inner_loop,
         items_taken_out_of_a_dict_item, items_cleared_from_a_tuple_item,
         gathered_before_a_caught_error]


# The value comes from a call of the program's function too, known only at run time.
@pytest.mark.parametrize("source", ["12;", "5;", "def same(x) { return x; } same(5);"],
                         ids=["12", "5", "5 at run time"])
@pytest.mark.parametrize("body", CASES, ids=lambda f: f.__name__)
def test_values_live_through_loops_as_in_python(body, source):
    results = outcomes(on_value(body), source)
    assert results["compiled"] == results["python"]
