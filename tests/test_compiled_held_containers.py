"""A list or dict a variable holds, tested for membership of a value known only at run time:
the compiled test of a str against the container's str items has a fallback arm for other
values, and the container must not be made at run time in that arm only, where the
variable's later reads on the other arm would not see it (LLVM refused such a module, and
the semantic failed to compile). Each case runs on the values 0, 1 and 12 in both modes and
must give the same value, or the same exception type and text."""
import pytest

from support.toy import outcomes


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


@pytest.mark.parametrize("source", ["0;", "1;", "12;"])
@pytest.mark.parametrize("case", [empty_list_then_a_try, list_of_strs_then_appended,
                                  dict_of_str_keys_then_set, not_in_then_read_in_a_loop],
                         ids=lambda f: f.__name__)
def test_membership_in_a_held_container_as_in_python(case, source):
    def body(node, rt):
        return case(rt.eval(node.value))

    body.__name__ = case.__name__
    results = outcomes(body, source)
    assert results["compiled"] == results["python"]
