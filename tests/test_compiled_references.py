"""References compiled code takes to run-time values it keeps in containers made while
compiling: a list of lists or of tuples that a semantic builds, reads and drops gives every
reference back exactly once (a nested list also tracked on its own was dropped twice, one
nested in a variable's list not at all), also when a comparison on an item is decided while
compiling (`ref is None` of a tuple). A return or a caught failure from inside a loop over a
list or tuple display gives the display's items back too (only the loop's end did), and so
does a return after an `if` whose test made a list (it was given back after the statement).
A dict made while compiling gives its values back when nothing holds it any more (it never
did); a list or dict a helper made and returned is given back by its caller when the caller
drops it; a loop over nested lists, and a `del` of a variable holding a list or dict, give
each list back once (the statement's end gave it back a second time). A dict given as an
argument is given back when a later argument fails and the failure is caught (only a list
was). A list inside a dict that is made at run time is given back with the dict (the dict
made it on the way and kept a reference nothing gave back). A list held twice by a list or
dict made at run time is made once and given back once per place (it was made once per place,
or given back once too often: a crash). A list or dict inside a tuple that a variable holds
is given back with the variable (it never was). A failure gives back the lists its statement
made and left dead, and the elements a comprehension made before it (they stayed alive).
Each semantic stores run-time keys into a dict and drops what it built; after the run and the
dict cleared, no key may be left alive (a leaked reference keeps one)."""
import gc

import pytest

import wuna
from support.small_language import parser, rules
from support.toy import toy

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


def nested_display(rt, node):
    k = make_key(rt.eval(node.value))
    STORE[k] = 1
    refs = [[k], [make_key(rt.eval(node.value) + 1)]]
    STORE[refs[1][0]] = 2


def appended_and_read_again(rt, node):
    refs = []
    k = make_key(rt.eval(node.value))
    refs.append([k])
    STORE[k] = 1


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


def returned_from_a_loop_over_a_display(rt, node):
    k = stored_key(rt, node, 0)
    for j in [k, k]:
        if j == k:
            return


def returned_from_a_loop_over_a_tuple(rt, node):
    k = stored_key(rt, node, 0)
    for j in (k, k):
        if j == k:
            return


def returned_at_once_from_a_loop(rt, node):
    k = stored_key(rt, node, 0)
    for j in [[k], [k]]:
        STORE[k] = 2
        return j


def returned_from_nested_loops(rt, node):
    k = stored_key(rt, node, 0)
    for j in [[k], [k]]:
        for i in j:
            if i == k:
                return


def returned_from_a_loop_inside_another(rt, node):
    k = stored_key(rt, node, 0)
    for j in [k, k]:
        for i in (k, j):
            if i == k:
                return


def raised_out_of_a_loop_and_caught(rt, node):
    k = stored_key(rt, node, 0)
    try:
        for j in [k, k]:
            if j == k:
                raise ValueError("x")
    except ValueError:
        STORE[k] = 3


def failed_in_a_loop_and_caught(rt, node):
    k = stored_key(rt, node, 0)
    try:
        for j in [k, k]:
            if j == k:
                int("x")
    except ValueError:
        STORE[k] = 3


def caught_inside_the_loop(rt, node):
    k = stored_key(rt, node, 0)
    for j in [k, k]:
        try:
            if j == k:
                raise ValueError("x")
        except ValueError:
            STORE[k] = 3


def returned_after_a_test_that_made_a_list(rt, node):
    k = stored_key(rt, node, 0)
    if [k][0] == k:
        return
    STORE[k] = 2


def looped_over_nested_displays(rt, node):
    k = stored_key(rt, node, 0)
    for j in [[k], [k], [k]]:
        STORE[j[0]] = 2


def kept_in_a_dict(rt, node):
    k = stored_key(rt, node, 0)
    d = {"a": k}


def kept_in_a_dict_in_a_list(rt, node):
    k = stored_key(rt, node, 0)
    d = [{"a": k, "b": (k, 1)}]


def kept_in_a_list_in_a_dict(rt, node):
    k = stored_key(rt, node, 0)
    d = {"a": [k, k]}
    STORE[d["a"][1]] = 2


def stored_into_a_dict(rt, node):
    k = stored_key(rt, node, 0)
    d = {}
    d["a"] = k
    d["b"] = k
    d["a"] = stored_key(rt, node, 1)


def taken_out_of_a_dict(rt, node):
    k = stored_key(rt, node, 0)
    d = {"a": k, "b": [k]}
    l = d["b"]
    d = None
    STORE[l[0]] = 3


def popped_from_a_dict(rt, node):
    k = stored_key(rt, node, 0)
    d = {"a": k, "b": (k, 1)}
    x = d.pop("a")
    STORE[x] = 2


def dict_in_a_loop(rt, node):
    k = stored_key(rt, node, 0)
    for i in range(3):
        d = {"a": k, "i": i}
        STORE[d["a"]] = i


def dict_returned_early(rt, node):
    k = stored_key(rt, node, 0)
    d = {"a": k}
    if d["a"] == k:
        return


def made_list_returned(rt, node):
    return made_list(stored_key(rt, node, 0))


def made_list(k):
    return [k]


def made_dict_returned(rt, node):
    return {"a": stored_key(rt, node, 0)}


def made_list_dropped_by_the_caller(rt, node):
    made_list(stored_key(rt, node, 0))


def made_list_read_by_the_caller(rt, node):
    k = stored_key(rt, node, 0)
    STORE[made_list(k)[0]] = 2


def made_dict_read_by_the_caller(rt, node):
    k = stored_key(rt, node, 0)
    if made_dict(k)["a"][0] == k:
        return


def made_dict(k):
    return {"a": [k]}


def failed_beside_a_dict_argument(rt, node):
    k = stored_key(rt, node, 0)
    try:
        STORE[k] = pair_of({"a": k}, int("x"))
    except ValueError:
        STORE[k] = 3


def failed_beside_a_list_argument(rt, node):
    k = stored_key(rt, node, 0)
    try:
        STORE[k] = pair_of([k], int("x"))
    except ValueError:
        STORE[k] = 3


def pair_of(a, b):
    return 1


def dict_deleted(rt, node):
    k = stored_key(rt, node, 0)
    d = {"a": k}
    del d


def list_deleted(rt, node):
    k = stored_key(rt, node, 0)
    l = [k, [k]]
    del l


def made_list_returned_from_a_variable(rt, node):
    k = stored_key(rt, node, 0)
    l = [k, (k, 2)]
    return l


def list_in_a_dict_made_for_a_del(rt, node):
    # The del makes the dict at run time, and the list in it on the way.
    d = {"a": [stored_key(rt, node, 0)], "b": 1}
    del d["b"]
    STORE[make_key(rt.eval(node.value) + 50)] = 2


def list_in_a_dict_made_for_a_pop_in_a_loop(rt, node):
    k = stored_key(rt, node, 0)
    for i in range(2):
        d = {"a": [k], "b": i}
        STORE[make_key(rt.eval(node.value) + 50 + i)] = len(d.pop("a"))


def list_in_a_dict_given_to_python(rt, node):
    d = {"a": [stored_key(rt, node, 0)], "b": 1}
    pair_of(d, 1)
    STORE[make_key(rt.eval(node.value) + 50)] = len(d.get("a"))


def same_list_twice_popped(rt, node):
    # A list held twice by a list made at run time is made once, and given back once per place.
    a = [stored_key(rt, node, 0)]
    held = [a, a]
    held.pop()
    STORE[make_key(rt.eval(node.value) + 50)] = len(held)


def same_list_twice_cleared(rt, node):
    a = [stored_key(rt, node, 0)]
    held = [a, a]
    held.clear()
    STORE[make_key(rt.eval(node.value) + 50)] = len(a)


def dict_value_twice_popped_then_changed(rt, node):
    d = {"a": [stored_key(rt, node, 0)]}
    d["b"] = d["a"]
    d.pop("a")
    d["b"].append(stored_key(rt, node, 1))


def tuple_holding_a_list_left_in_a_variable(rt, node):
    # A list or dict inside a tuple a variable holds goes with the variable at the body's end.
    t = ([stored_key(rt, node, 0)], {"k": stored_key(rt, node, 1)})


def nested_tuples_holding_lists(rt, node):
    t = (([stored_key(rt, node, 0)],), [([stored_key(rt, node, 1)],)])


def wrapped(k):
    return ([k],)


def tuple_from_a_helper_left_in_a_variable(rt, node):
    t = wrapped(stored_key(rt, node, 0))
    STORE[make_key(rt.eval(node.value) + 50)] = 2


def tuple_of_lists_returned_on_a_path_not_taken(rt, node):
    t = ([stored_key(rt, node, 0)], [stored_key(rt, node, 1)])
    if rt.eval(node.value) > 100:
        return t


def comprehension_failing_after_an_element(rt, node):
    # The elements made before the failing one are given back on the failure's way.
    k = stored_key(rt, node, 0)
    try:
        STORE[k] = [[k] for i in [1, 0] if 1 // i]
    except ZeroDivisionError:
        pass


def generator_failing_after_an_element(rt, node):
    k = stored_key(rt, node, 0)
    try:
        STORE[k] = sum(len([k]) // i for i in [1, 0])
    except ZeroDivisionError:
        pass


def statement_failing_after_a_dead_list(rt, node):
    # The list is dead once len() has read it; the statement's end, which the failure never
    # reaches, would have given it back.
    k = stored_key(rt, node, 0)
    try:
        STORE[k] = len([k]) // (rt.eval(node.value) - rt.eval(node.value))
    except ZeroDivisionError:
        pass


def same_list_twice_in_a_tuple_given_to_python(rt, node):
    # Making the tuple makes the list once; the tuple takes a reference per place, and the
    # variable's tuple keeps its own (the second place gave it away: a crash).
    a = [stored_key(rt, node, 0)]
    t = (a, a)
    STORE[make_key(rt.eval(node.value) + 50)] = t
    STORE[make_key(rt.eval(node.value) + 60)] = len(t)


def failing_in_a_try_after_a_list_was_dropped(rt, node):
    # Dropping a's list inside the try's body moved what the body tracked; the failure's way
    # to the handler still finds the statement's dead list.
    a = [stored_key(rt, node, 0)]
    k = stored_key(rt, node, 1)
    try:
        a = None
        STORE[k] = len([k]) // (rt.eval(node.value) - rt.eval(node.value))
    except ZeroDivisionError:
        pass


def tuple_of_a_list_deleted_from_a_made_list(rt, node):
    # The del makes the list at run time, and the list inside its tuple on the way: the place
    # inside the tuple, which no variable holds, is given back once the list is made.
    l = [([stored_key(rt, node, 0)],), 2]
    del l[0]


def nested_tuples_of_a_list_deleted_from_a_made_list(rt, node):
    l = [(([stored_key(rt, node, 0)], 1), 2), 1]
    del l[0]


def tuple_of_a_list_deleted_from_a_made_dict(rt, node):
    d = {"a": ([stored_key(rt, node, 0)],), "b": 1}
    del d["a"]


def list_twice_in_a_tuple_deleted_from_a_made_list(rt, node):
    a = [stored_key(rt, node, 0)]
    l = [(a, a), 1]
    del l[0]
    STORE[make_key(rt.eval(node.value) + 50)] = len(a)


def tuple_of_a_list_kept_by_a_variable_and_a_list(rt, node):
    # The tuple's items are the variable's and the other list's too: each holds the list made
    # at run time with a reference of its own, and gives it back (the second time crashed).
    t = ([stored_key(rt, node, 0)],)
    l = [t, 1]
    m = [t, 2]
    del l[0]
    t[0].append(3)
    STORE[make_key(rt.eval(node.value) + 50)] = len(m[0][0]) + len(t[0])


def tuple_of_a_list_in_two_variables(rt, node):
    t = ([stored_key(rt, node, 0)],)
    u = t
    l = [t, 1]
    del l[0]
    u[0].append(3)
    STORE[make_key(rt.eval(node.value) + 50)] = len(t[0]) + len(u[0])


def nested_list_displayed_again_in_an_if(rt, node):
    # Both lists are dropped as the scope ends, each finding the item held by the other: the
    # second drop gives it back.
    l = [[stored_key(rt, node, 0)]]
    if rt.eval(node.value) > 2:
        m = [l[0]]


def nested_list_displayed_again_and_read(rt, node):
    l = [[stored_key(rt, node, 0)]]
    if rt.eval(node.value) > 2:
        m = [l[0]]
        STORE[make_key(rt.eval(node.value) + 50)] = len(m[0])


def failing_in_a_try_after_a_tuple_of_a_list(rt, node):
    # The try's body assigned a tuple holding a list: the failure's way to the handler gives
    # the list back.
    k = stored_key(rt, node, 0)
    try:
        pair = ([k], 2)
        STORE[make_key(len(pair) + 40)] = 1 // (rt.eval(node.value) - 5)
    except ZeroDivisionError:
        pass


def failing_in_a_loop_over_a_list_and_a_tuple(rt, node):
    # The loop variable holds a list on one pass and a tuple holding one on the next (this
    # gave the list back once too often).
    k = stored_key(rt, node, 0)
    try:
        for item in ([k], ([k], 2)):
            STORE[make_key(len(item) + 40)] = 1 // (rt.eval(node.value) - 5)
    except ZeroDivisionError:
        pass


def raises_with(value):
    raise ValueError(len(value))


def failing_in_a_try_after_two_locals_share_a_list(rt, node):
    # The try's locals are given back together on the failure's way: the list both hold goes
    # once (it went twice: a crash), and a nested list both reach goes at all.
    k = stored_key(rt, node, 0)
    try:
        a = [k]
        pair = (a, 2)
        l = [[k]]
        m = [l[0]]
        STORE[make_key(40)] = 1 // (rt.eval(node.value) - 5)
    except ZeroDivisionError:
        pass


def try_local_given_to_a_helper_that_raises(rt, node):
    k = stored_key(rt, node, 0)
    try:
        items = [k]
        raises_with(items)
    except ValueError:
        pass


def try_local_tuple_given_to_a_helper_that_raises(rt, node):
    k = stored_key(rt, node, 0)
    try:
        pair = ([k], 2)
        raises_with(pair)
    except ValueError:
        pass


def fails_at_five(rt, node):
    return 1 // (rt.eval(node.value) - 5)


def failing_in_a_try_whose_local_aliases_an_outer_list(rt, node):
    # The try's local and the outer variable hold one list: neither the body's end nor the
    # failure's way gives it back while the outer variable holds it, and the scope's end does.
    a = [stored_key(rt, node, 0)]
    try:
        b = a
        fails_at_five(rt, node)
    except ZeroDivisionError:
        pass


def failing_in_a_try_whose_local_aliases_a_nested_list(rt, node):
    a = [[stored_key(rt, node, 0)]]
    try:
        b = a[0]
        fails_at_five(rt, node)
    except ZeroDivisionError:
        pass


def failing_in_a_try_inside_a_loop_over_a_list(rt, node):
    for item in [[stored_key(rt, node, 0)]]:
        try:
            b = item
            fails_at_five(rt, node)
        except ZeroDivisionError:
            pass


def failing_in_nested_tries_that_raise_again(rt, node):
    try:
        a = [stored_key(rt, node, 0)]
        try:
            b = a
            fails_at_five(rt, node)
        except ZeroDivisionError:
            raise
    except ZeroDivisionError:
        pass


def alias_of_a_list_deleted(rt, node):
    # `del b` gives back b's hold only: a still holds the list (it was given back: a crash).
    a = [stored_key(rt, node, 0)]
    b = a
    del b
    STORE[a[0]] = 1
    pair = (a, 1)
    del pair
    STORE[make_key(rt.eval(node.value) + 50)] = len(a)


def make_language(body):
    lang = wuna.Language(parser(), rules())

    @lang.exec("Assign")
    def assign(node, rt):
        body(rt, node)

    return lang


BODIES = [nested_lists, nested_lists_in_a_loop, nested_display, appended_and_read_again,
          tuples_tested_against_none, tuple_is_not_none, returned_from_a_loop_over_a_display,
          returned_from_a_loop_over_a_tuple, returned_at_once_from_a_loop,
          returned_from_nested_loops, returned_from_a_loop_inside_another,
          raised_out_of_a_loop_and_caught, failed_in_a_loop_and_caught, caught_inside_the_loop,
          returned_after_a_test_that_made_a_list, looped_over_nested_displays, kept_in_a_dict,
          kept_in_a_dict_in_a_list, kept_in_a_list_in_a_dict, stored_into_a_dict,
          taken_out_of_a_dict, popped_from_a_dict, dict_in_a_loop, dict_returned_early,
          made_list_returned, made_dict_returned, made_list_returned_from_a_variable,
          made_list_dropped_by_the_caller, made_list_read_by_the_caller,
          made_dict_read_by_the_caller, dict_deleted, list_deleted,
          failed_beside_a_dict_argument, failed_beside_a_list_argument,
          list_in_a_dict_made_for_a_del, list_in_a_dict_made_for_a_pop_in_a_loop,
          list_in_a_dict_given_to_python, same_list_twice_popped, same_list_twice_cleared,
          dict_value_twice_popped_then_changed, tuple_holding_a_list_left_in_a_variable,
          nested_tuples_holding_lists, tuple_from_a_helper_left_in_a_variable,
          tuple_of_lists_returned_on_a_path_not_taken, comprehension_failing_after_an_element,
          generator_failing_after_an_element, statement_failing_after_a_dead_list,
          same_list_twice_in_a_tuple_given_to_python,
          failing_in_a_try_after_a_list_was_dropped, tuple_of_a_list_deleted_from_a_made_list,
          nested_tuples_of_a_list_deleted_from_a_made_list,
          tuple_of_a_list_deleted_from_a_made_dict,
          list_twice_in_a_tuple_deleted_from_a_made_list,
          tuple_of_a_list_kept_by_a_variable_and_a_list, tuple_of_a_list_in_two_variables,
          nested_list_displayed_again_in_an_if, nested_list_displayed_again_and_read,
          failing_in_a_try_after_a_tuple_of_a_list, failing_in_a_loop_over_a_list_and_a_tuple,
          failing_in_a_try_after_two_locals_share_a_list, try_local_given_to_a_helper_that_raises,
          try_local_tuple_given_to_a_helper_that_raises,
          failing_in_a_try_whose_local_aliases_an_outer_list,
          failing_in_a_try_whose_local_aliases_a_nested_list,
          failing_in_a_try_inside_a_loop_over_a_list, failing_in_nested_tries_that_raise_again,
          alias_of_a_list_deleted]


def prepared(lang, source):
    """The program of the source, with the store emptied, and how many keys are alive."""
    program = lang.load(source, "refs.sl")
    STORE.clear()
    gc.collect()
    return program, ALIVE[0]


@pytest.mark.parametrize("mode", ["python", "compiled"])
@pytest.mark.parametrize("body", BODIES, ids=lambda f: f.__name__)
def test_values_kept_in_containers_made_while_compiling_are_released(mode, body):
    lang = make_language(body)
    program, before = prepared(lang, "x = 1; x = 5;")
    program.run(mode)
    assert lang.python_semantics() == {}
    # Every key the dict holds is alive: none was released once too often.
    assert len(STORE) >= 2
    assert ALIVE[0] - before == len(STORE)
    assert all(type(k) is Key for k in STORE)
    STORE.clear()
    gc.collect()
    assert ALIVE[0] == before


# Jumps of the interpreted language that leave a semantic's statement part-way: the
# temporaries waiting for the statement to go on (an argument made before the call that
# jumped) are given back on the jump's way, as on a failure's (they never were).
def caught_while_an_argument_waits(node, rt):
    k = make_key(7)
    STORE[k] = 1
    try:
        while rt.eval(node.cond):
            pair_of([k], rt.exec(node.body))
    except rt.Break:
        pass


def returned_while_an_argument_waits(node, rt):
    k = make_key(7)
    STORE[k] = 1
    while rt.eval(node.cond):
        pair_of([k], rt.exec(node.body))


# What a try's body assigned is the body's alone: a jump its handler catches gives it back on
# the way, as a failure does.
def caught_after_the_body_made_a_list(node, rt):
    k = make_key(7)
    STORE[k] = 1
    try:
        items = [k]
        while rt.eval(node.cond):
            rt.exec(node.body)
    except rt.Break:
        pass


def caught_after_the_body_made_a_tuple(node, rt):
    k = make_key(7)
    STORE[k] = 1
    try:
        pair = (k, str(rt.eval(node.cond)) + "x")
        while rt.eval(node.cond):
            rt.exec(node.body)
    except rt.Break:
        pass


def caught_after_two_locals_share_a_list(node, rt):
    k = make_key(7)
    STORE[k] = 1
    try:
        a = [k]
        pair = (a, 2)
        l = [[k]]
        m = [l[0]]
        while rt.eval(node.cond):
            rt.exec(node.body)
    except rt.Break:
        pass


def runs_the_body(rt, node, held):
    rt.exec(node.body)


def helper_holding_a_list_inside_try_finally(node, rt):
    # The finally code compiled on a jump's way out runs while the helper still holds the list:
    # it must not give the list back for good (no jump is taken here).
    k = make_key(7)
    STORE[k] = 1
    try:
        try:
            runs_the_body(rt, node, [[k]][0])
        finally:
            pass
    except rt.Break:
        pass


def caught_around_a_loop_over_lists(node, rt):
    k = make_key(7)
    STORE[k] = 1
    try:
        for item in [[k], [k]]:
            while rt.eval(node.cond):
                rt.exec(node.body)
    except rt.Break:
        pass


BREAKS = "var i = 1; while i { i = i + 1; if 3 < i { break; } }"
JUMPS = [(caught_while_an_argument_waits, BREAKS),
         (returned_while_an_argument_waits, "def f() { while 1 { return 3; } } f(); f();"),
         (caught_after_the_body_made_a_list, BREAKS),
         (caught_after_the_body_made_a_tuple, BREAKS),
         (caught_around_a_loop_over_lists, BREAKS),
         (caught_after_two_locals_share_a_list, BREAKS),
         (helper_holding_a_list_inside_try_finally, "var i = 1; while i < 3 { i = i + 1; }")]


@pytest.mark.parametrize("mode", ["python", "compiled"])
@pytest.mark.parametrize("semantic, source", JUMPS, ids=lambda x: getattr(x, "__name__", "_"))
def test_values_waiting_when_a_jump_leaves_are_released(mode, semantic, source):
    lang = toy()
    lang.exec("While")(semantic)
    program, before = prepared(lang, source)
    program.run(mode)
    assert semantic.__name__ not in lang.python_semantics()
    assert ALIVE[0] - before == len(STORE) >= 1
    STORE.clear()
    gc.collect()
    assert ALIVE[0] == before


def store_then_fail(d):
    d["x"] = [1]
    raise ValueError("boom")


def failing_helper_after_storing(rt, node):
    d = {"a": stored_key(rt, node, 0)}
    store_then_fail(d)


def failing_comprehension(rt, node):
    k = stored_key(rt, node, 0)
    STORE[k] = [[k] for i in [1, 0] if 1 // i]


def failing_after_a_dead_list(rt, node):
    k = stored_key(rt, node, 0)
    STORE[k] = len([k]) // (rt.eval(node.value) - 5)


@pytest.mark.parametrize("mode", ["python", "compiled"])
@pytest.mark.parametrize("body", [failing_helper_after_storing, failing_comprehension,
                                  failing_after_a_dead_list], ids=lambda f: f.__name__)
def test_values_of_a_failed_run_are_released(mode, body):
    lang = make_language(body)
    program, before = prepared(lang, "x = 5;")
    with pytest.raises(wuna.Error):
        program.run(mode)
    assert body.__name__ not in lang.python_semantics()
    STORE.clear()
    gc.collect()
    assert ALIVE[0] == before
