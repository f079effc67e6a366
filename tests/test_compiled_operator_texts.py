"""Operators on the lists and dicts of compiled code, and augmented assignment, against the
reference mode: a failing operation names the operands' types as Python names them ('list',
not the proxy type compiled code hands to Python), x op= y fails with Python's "op=" wording,
l *= n changes the list itself and d | e makes a new dict. Each case runs on the value 12 in
both modes and must give the same value, or the same exception type and text."""
import pytest

from support.toy import outcomes


# Operations Python refuses, on lists and dicts that compiled code made.
def list_mod_int(node, rt):
    return [rt.eval(node.value)] % 3


def dict_plus_int(node, rt):
    return {rt.eval(node.value): 1} + 1


def minus_list(node, rt):
    return -[rt.eval(node.value)]


def invert_list(node, rt):
    return ~[rt.eval(node.value)]


def tuple_plus_list(node, rt):
    return (1, 2) + [rt.eval(node.value)]


def str_plus_list(node, rt):
    return "a" + [rt.eval(node.value)]


def int_of_list(node, rt):
    return int([rt.eval(node.value)])


def float_of_dict(node, rt):
    return float({rt.eval(node.value): 1})


def abs_of_list(node, rt):
    return abs([rt.eval(node.value)])


def sequence_times_list(node, rt):
    return [1] * [rt.eval(node.value)]


def percent_d_of_list(node, rt):
    return "%d" % [rt.eval(node.value)]


def list_index_by_list(node, rt):
    v = rt.eval(node.value)
    k = [0]
    return [v][k]


def list_as_dict_key(node, rt):
    v = rt.eval(node.value)
    return {(1, [v]): 2}


def str_index_by_list(node, rt):
    k = [rt.eval(node.value)]
    return "abc"[k]


def range_of_list(node, rt):
    return range([rt.eval(node.value)])


def set_or_list(node, rt):
    v = rt.eval(node.value)
    return {v} | [v]


def pow_of_list(node, rt):
    return pow([rt.eval(node.value)], 2)


NAMED_TYPES = [list_mod_int, dict_plus_int, minus_list, invert_list, tuple_plus_list,
               str_plus_list, int_of_list, float_of_dict, abs_of_list, sequence_times_list,
               percent_d_of_list, list_index_by_list, list_as_dict_key, str_index_by_list,
               range_of_list, set_or_list, pow_of_list]


@pytest.mark.parametrize("body", NAMED_TYPES, ids=lambda f: f.__name__)
def test_a_refused_operation_names_lists_and_dicts_as_python_does(body):
    results = outcomes(body)
    assert results["compiled"] == results["python"]
    assert results["python"][0] == "TypeError"
    assert "wuna" not in results["compiled"][1] and "List" not in results["compiled"][1]


# x op= y where x is not changed in place: the value, or Python's in-place wording.
def sub_float_from_str(node, rt):
    x = str(rt.eval(node.value))
    x -= 2.5
    return x


def shift_float(node, rt):
    x = 0.5 * rt.eval(node.value)
    x <<= 1
    return x


def power_str(node, rt):
    x = str(rt.eval(node.value))
    x **= 2.5
    return x


def floor_divide_tuple(node, rt):
    x = (rt.eval(node.value),)
    x //= 1.5
    return x


def or_list_with_dict(node, rt):
    x = [rt.eval(node.value)]
    x |= {1: 2}
    return x


def xor_int_with_str(node, rt):
    x = rt.eval(node.value)
    x ^= "a"
    return x


def add_to_int(node, rt):
    x = rt.eval(node.value)
    x += 30
    return x


def shift_int_far(node, rt):
    x = rt.eval(node.value)
    x <<= 70
    return x


def repeat_str(node, rt):
    x = "ab"
    x *= rt.eval(node.value) // 4
    return x


def add_list_to_tuple(node, rt):
    x = (rt.eval(node.value),)
    x += [1]
    return x


AUGMENTED = [sub_float_from_str, shift_float, power_str, floor_divide_tuple, or_list_with_dict,
             xor_int_with_str, add_to_int, shift_int_far, repeat_str, add_list_to_tuple]


@pytest.mark.parametrize("body", AUGMENTED, ids=lambda f: f.__name__)
def test_augmented_assignment_gives_pythons_value_or_in_place_text(body):
    results = outcomes(body)
    assert results["compiled"] == results["python"]


# l *= n is the list itself, repeated; d | e a new dict.
def list_repeated_in_place(node, rt):
    a = [rt.eval(node.value), "x"]
    b = a
    b *= 3
    return a, a is b


def list_repeated_zero_times(node, rt):
    a = [rt.eval(node.value), [1]]
    b = a
    b *= 0
    return a, len(b), a is b


def list_repeated_negative_times(node, rt):
    a = [rt.eval(node.value)]
    b = a
    b *= -2
    return a, a is b


def list_repeated_once(node, rt):
    a = [rt.eval(node.value)]
    b = a
    b *= 1
    return a, a is b


def list_times_str_in_place(node, rt):
    a = [rt.eval(node.value)]
    a *= "x"
    return a


def list_repeated_keeps_items(node, rt):
    inner = [rt.eval(node.value)]
    a = [inner]
    a *= 2
    inner.append(1)
    return a, a[0] is a[1]


def dict_union(node, rt):
    v = rt.eval(node.value)
    d = {v: 1, "k": 2}
    e = {"k": 3, 4: [v]}
    u = d | e
    return u, list(u), d, e, u is d


def dict_union_with_itself(node, rt):
    d = {rt.eval(node.value): 1}
    return d | d


def dict_union_with_list(node, rt):
    return {rt.eval(node.value): 1} | [(1, 2)]


def dict_updated_in_place(node, rt):
    d = {rt.eval(node.value): 1}
    e = d
    e |= {2: 3}
    return d, d is e


IN_PLACE = [list_repeated_in_place, list_repeated_zero_times, list_repeated_negative_times,
            list_repeated_once, list_times_str_in_place, list_repeated_keeps_items, dict_union,
            dict_union_with_itself, dict_union_with_list, dict_updated_in_place]


@pytest.mark.parametrize("body", IN_PLACE, ids=lambda f: f.__name__)
def test_list_repetition_and_dict_union_as_python(body):
    results = outcomes(body)
    assert results["compiled"] == results["python"]
