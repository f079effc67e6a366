"""A list or dict a variable holds, tested for membership of a value known only at run time:
the compiled test of a str against the container's str items has a fallback arm for other
values, and the container must not be made at run time in that arm only, where the
variable's later reads on the other arm would not see it (LLVM refused such a module, and
the semantic failed to compile). Each case runs on the values 0, 1 and 12 in both modes and
must give the same value, or the same exception type and text.

A method called on such a container with an argument that makes it at run time (the copy in
`l.extend(list(l))`) is called on the container the variable holds from then on: it once went
to a second one made from the compile-time list, and the variable kept the first, unchanged."""
import pytest

from support.toy import on_value, outcomes


def empty_list_then_a_try(v):
    acc = []
    l0 = []
    if (1 // v) in l0:
        acc.append("")
    try:
        i1 = int(str(v))
    except ValueError as ex:
        acc.append(str(ex))
    return acc, l0


def list_of_strs_then_appended(v):
    l0 = ["a", "b"]
    try:
        r = str(1 // v) in l0
    except ZeroDivisionError as ex:
        r = str(ex)
    l0.append(v)
    return r, l0


def dict_of_str_keys_then_set(v):
    d = {"a": 1, "0": 2}
    try:
        r = str(1 // v) in d
    except ZeroDivisionError as ex:
        r = str(ex)
    d["x"] = v
    return r, d


def not_in_then_read_in_a_loop(v):
    l0 = ["1", "2"]
    acc = []
    if str(1 // (v or 1)) not in l0:
        acc.append("new")
    for x in l0:
        acc.append(x)
    return acc


def extended_by_a_copy_of_itself(v):
    l1 = [1, 2, v]
    l1.extend(list(l1))
    return 0, l1


def extended_by_an_empty_list_plus_itself(v):
    acc = []
    l1 = [1, 2, 3]
    l1.extend(([] + l1)[:])
    return acc, l1


def copied_into_a_comprehension_then_popped_in_a_try(v):
    acc = []
    l1 = [1, 2, 3]
    l1.extend([x // 2**64 for x in ([] + l1)[:]])
    try:
        l1.pop()
        l1.pop()
    except IndexError as ex:
        acc.append(str(ex))
    return acc, l1


def inserted_its_copys_length(v):
    l1 = [1, 2, 3]
    l1.insert(0, len(list(l1)))
    return 0, l1


def dict_updated_with_its_copy(v):
    d = {"a": v}
    d.update(dict(d))
    d.setdefault("n", len(dict(d)))
    return 0, d


def split_list_extended_by_its_copy_in_an_if(v):
    l1 = "a b".split()
    if v > 3:
        l1.extend(list(l1))
    return 0, l1


def split_list_extended_by_a_function_in_an_if(v):
    l1 = "a b".split()
    if v > 3:
        l1.extend(sorted(l1, reverse=True))
    return 0, l1


def extended_in_a_loop(v):
    l1 = [1, 2, 3]
    for i in range(v % 3):
        l1.extend(list(l1))
    return 0, l1


@pytest.mark.parametrize("source", ["0;", "1;", "12;"])
@pytest.mark.parametrize("case", [extended_by_a_copy_of_itself,
                                  extended_by_an_empty_list_plus_itself,
                                  copied_into_a_comprehension_then_popped_in_a_try,
                                  inserted_its_copys_length, dict_updated_with_its_copy,
                                  split_list_extended_by_its_copy_in_an_if,
                                  split_list_extended_by_a_function_in_an_if, extended_in_a_loop],
                         ids=lambda f: f.__name__)
def test_a_method_goes_to_the_container_its_argument_made(case, source):
    results = outcomes(on_value(case), source)
    assert results["compiled"] == results["python"]


@pytest.mark.parametrize("source", ["0;", "1;", "12;"])
@pytest.mark.parametrize("case", [empty_list_then_a_try, list_of_strs_then_appended,
                                  dict_of_str_keys_then_set, not_in_then_read_in_a_loop],
                         ids=lambda f: f.__name__)
def test_membership_in_a_held_container_as_in_python(case, source):
    results = outcomes(on_value(case), source)
    assert results["compiled"] == results["python"]
