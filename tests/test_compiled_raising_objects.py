"""A Python object whose special methods raise, used by a compiled semantic: the run fails
where the reference mode's does, with its message, after the statements before it ran, and
the failure leaves nothing behind for the next run. The objects are known while compiling
(module globals), so the compiler must not fold such a test into an answer or into its own
failure; and a value known only at run time must not count as false."""
import gc
import sys

import pytest

from support.small_language import calling_language


class Refusing(type):
    def __instancecheck__(cls, obj):
        raise ValueError("no instance check")


class Checked(metaclass=Refusing):
    pass


class Touchy:
    def __bool__(self):
        raise ValueError("no truth")

    def __len__(self):
        raise ValueError("no length")

    def __eq__(self, other):
        raise ValueError("no equality")

    def __hash__(self):
        raise ValueError("no hash")


TOUCHY = Touchy()
VALUES = (0, TOUCHY)
printed = []


def is_checked(node, rt):
    printed.append(isinstance(TOUCHY, Checked) if rt.eval(node.value) else 0)


def truth_of_a_global(node, rt):
    printed.append((1 if TOUCHY else 2) if rt.eval(node.value) else 0)


def truth_of_a_run_time_value(node, rt):
    v = VALUES[rt.eval(node.value)]  # picked at run time: f's parameter
    printed.append(1 if v else 2)


def negation(node, rt):
    v = VALUES[rt.eval(node.value)]
    printed.append(not v)


def and_of(node, rt):
    v = VALUES[rt.eval(node.value)]
    printed.append(v and 3)


def while_test(node, rt):
    v = VALUES[rt.eval(node.value)]
    n = 0
    while v and n < 2:
        n += 1
    printed.append(n)


def length(node, rt):
    printed.append(len(TOUCHY) if rt.eval(node.value) else 0)


def equality(node, rt):
    printed.append(TOUCHY == 1 if rt.eval(node.value) else 0)


def hashed(node, rt):
    printed.append({TOUCHY: 1}[TOUCHY] if rt.eval(node.value) else 0)


SEMANTICS = [is_checked, truth_of_a_global, truth_of_a_run_time_value, negation, and_of,
             while_test, length, equality, hashed]


def program_of(semantic, calls=(0, 1, 0)):
    lang = calling_language()

    lang.exec("Print")(semantic)
    source = "def f(n) { print n; } " + " ".join("f(%d);" % n for n in calls)
    return lang.load(source, "touchy.sl"), lang


def run_program(program, mode):
    printed.clear()
    try:
        program.run(mode)
        error = None
    except Exception as e:
        error = "%s: %s" % (type(e).__name__, str(e).splitlines()[0])
    return list(printed), error


def run(semantic, mode, calls=(0, 1, 0)):
    program, lang = program_of(semantic, calls)
    return run_program(program, mode) + (lang,)


@pytest.mark.parametrize("semantic", SEMANTICS, ids=lambda f: f.__name__)
def test_a_raising_special_method_fails_the_compiled_run_where_the_reference_does(semantic):
    expected = run(semantic, "python")[:2]
    got, error, lang = run(semantic, "compiled")
    assert lang.python_semantics() == {}
    assert (got, error) == expected
    assert len(expected[0]) == 1  # the first call printed, the second failed
    assert expected[1].startswith("Error: touchy.sl:1:")
    # Nothing is left over for a run that fails nowhere.
    again = run(semantic, "python", calls=(0, 0))[:2]
    assert run(semantic, "compiled", calls=(0, 0))[:2] == again
    assert again[1] is None


@pytest.mark.parametrize("semantic", [and_of, while_test, negation, truth_of_a_run_time_value],
                         ids=lambda f: f.__name__)
def test_a_failed_truth_test_keeps_the_counts_of_what_it_held(semantic):
    program, _ = program_of(semantic)
    assert run_program(program, "compiled")[1] is not None  # compiled once
    gc.collect()
    before = sys.getrefcount(TOUCHY)
    for _ in range(20):
        assert run_program(program, "compiled")[1] is not None
    gc.collect()
    assert sys.getrefcount(TOUCHY) == before


MIXED = (0, TOUCHY, "s", [1], Touchy())


def first_class_decides(node, rt):
    n = rt.eval(node.value)
    v = MIXED[n]  # known only at run time
    printed.append((isinstance(TOUCHY, (Touchy, Checked)),
                    isinstance(v, (int, Touchy, Checked)), isinstance(v, (str, list, Touchy))))


@pytest.mark.parametrize("calls, failed", [((0, 1, 4), False), ((0, 2, 1, 3), True)])
def test_isinstance_asks_no_class_after_the_one_that_answers(calls, failed):
    # Python stops at the first class that answers: Checked's check, which raises, is asked
    # only of the str and the list.
    expected = run(first_class_decides, "python", calls)[:2]
    got, error, lang = run(first_class_decides, "compiled", calls)
    assert lang.python_semantics() == {}
    assert (got, error) == expected
    assert expected[0][0] == (True, True, False)
    assert (expected[1] is not None) == failed
