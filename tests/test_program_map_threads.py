"""Program.map runs the program's compiled code on native threads: items run side by side on
several workers, results come back in item order whatever the order the workers finished in,
code that needs no Python never takes the interpreter lock, a strict language's map that went
into Python raises StrictError, and values the globals reach (shared by every worker) stay
whole. The argument checks and the lowest failing item's error are in test_program_call."""
import fractions
import threading
import time

import pytest

import wuna
from support.small_language import make_language


def test_items_run_on_several_native_threads_at_once():
    idents = set()
    running = []
    overlapped = []

    def nap(x):
        running.append(x)
        overlapped.append(len(running))
        time.sleep(0.02)  # gives up the interpreter lock: another worker's item goes on
        idents.add(threading.get_ident())
        running.remove(x)
        return x

    program = make_language(hosts=[nap]).load("def f(x) { return nap(x) + 1; }")
    assert program.map("f", list(range(16)), threads=4) == list(range(1, 17))
    assert threading.get_ident() not in idents
    assert 2 <= len(idents) <= 4
    assert max(overlapped) > 1


@pytest.mark.parametrize("threads", [1, 3, 8, 64])
@pytest.mark.parametrize("count", [0, 1, 7, 500])
def test_results_come_in_item_order_whatever_the_workers(threads, count):
    program = make_language().load("def f(a, b) { return a + b + b; }")
    items = [(i, 1000 - i) for i in range(count)]
    assert program.map("f", items, threads=threads) == [a + 2 * b for a, b in items]


def test_compiled_code_that_needs_no_python_takes_no_lock():
    program = make_language().load("def f(a) { return a + a - 1; }")
    # The first map makes f hot: compiling its typed entry takes the lock, once.
    program.map("f", list(range(1000)), threads=4)
    before = program.report()["gil_taken"]
    assert program.map("f", list(range(1000)), threads=4) == [2 * a - 1 for a in range(1000)]
    assert program.report()["gil_taken"] == before


def test_strings_made_by_the_workers_come_back_whole():
    program = make_language().load('def f(a, b) { return a + "-" + b + "-" + a; }')
    items = [("x%d" % i, "y" * (i % 13)) for i in range(2000)]
    results = program.map("f", items, threads=8)
    assert results == ["%s-%s-%s" % (a, b, a) for a, b in items]


def test_values_the_globals_reach_are_shared_by_every_worker():
    # sep and prefix are values of the global frame: every worker reads them at once.
    program = make_language().load(
        'sep = ", "; prefix = "item" + sep;\n'
        "def label(x) { return prefix + x + sep + prefix; }\n")
    items = ["n%d" % i for i in range(3000)]
    for _ in range(3):
        assert program.map("label", items, threads=8) == \
            ["item, %s, item, " % x for x in items]
    assert program.call("label", "z", mode="compiled") == "item, z, item, "


def test_a_strict_map_that_went_into_python_raises_strict_error():
    program = make_language(strict=True).load("def big(a) { return a + a; }\n", "big.calc")
    assert program.map("big", [1, 2, 3], threads=2) == [2, 4, 6]
    # The sum of two Fractions is Python's: one item went into Python.
    items = [1, 2, fractions.Fraction(1, 3), 4]
    with pytest.raises(wuna.StrictError) as caught:
        program.map("big", items, threads=2)
    assert str(caught.value).startswith(
        "strict: big.calc:1:21: the compiled code went into Python while it ran")
    assert program.map("big", [5], threads=2) == [10]


def test_a_failing_item_leaves_the_others_results_alone():
    program = make_language().load("def f(a, b) { return a / b; }")
    with pytest.raises(wuna.Error) as caught:
        program.map("f", [(6, 3)] * 50 + [(1, 0)] + [(8, 2)] * 50, threads=6)
    assert "division by zero" in caught.value.diagnostic.message
    assert program.map("f", [(6, 3), (8, 2)], threads=6) == [2, 4]


def test_a_host_function_compiled_for_the_workers_is_compiled_once_for_all():
    # Every worker meets the host at once: its compiled form is made while the others wait.
    def twice(x):
        return x + x

    program = make_language(hosts=[twice]).load("def f(x) { return twice(x) + 1; }")
    for _ in range(3):
        assert program.map("f", list(range(200)), threads=8) == [2 * x + 1 for x in range(200)]


def test_maps_leave_no_blocks_behind():
    # Strings made by the workers are freed by the caller once their results are gone.
    program = make_language().load('def f(a, b) { return a + "-" + b; }')
    program.map("f", [("a", "b")] * 10, threads=4)
    before = wuna._blocks()
    for i in range(3):
        results = program.map("f", [("a%d" % i, "b")] * 1000, threads=4)
        assert results[-1] == "a%d-b" % i
        del results
        assert wuna._blocks() == before


# A list the program keeps in a global, changed by a host function through the proxy it gets.
KEPT = "items = make(); def push(x) { return add(items, x); } def same(x) { return x; }"


def kept_list_program():
    def make():
        return []

    def add(xs, x):
        xs.append(x)
        return len(xs)

    return make_language(hosts=[make, add]).load(KEPT)


@pytest.mark.parametrize("threads, items", [(1, [1, 2, 3]), (4, [1]), (None, [])])
def test_compiled_calls_change_what_the_globals_hold_unless_a_map_shared_it(threads, items):
    program = kept_list_program()
    assert [program.call("push", i, mode="compiled") for i in range(3)] == [1, 2, 3]
    # No items side by side: nothing is shared, and the calls go on changing the list.
    assert program.map("same", items, threads=threads) == items
    assert program.call("push", 3, mode="compiled") == 4


def test_a_map_running_items_side_by_side_leaves_the_globals_read_only():
    program = kept_list_program()
    assert program.call("push", 0, mode="compiled") == 1
    assert program.map("same", [1, 2, 3], threads=2) == [1, 2, 3]
    with pytest.raises(wuna.Error) as caught:
        program.call("push", 1, mode="compiled")
    assert caught.value.diagnostic.message == (
        "add: TypeError: this list is shared by compiled code (a constant, or shared with "
        "threads) and can't be changed")


def extend_by(xs, x):
    xs += [x]
    return len(xs)


def repeat_twice(xs, x):
    xs *= 2
    return len(xs)


def update_with(xs, x):
    xs |= {x: 1}
    return len(xs)


# The in-place operators of compiled code change a list or dict as its methods do, so they
# refuse one a map shared as its methods do (+= and |= once said "out of memory", and *= of an
# empty list went through).
@pytest.mark.parametrize("host, make, kind", [(extend_by, list, "list"),
                                              (repeat_twice, list, "list"),
                                              (update_with, dict, "dict")],
                         ids=["+=", "*=", "|="])
def test_compiled_in_place_operators_refuse_what_a_map_shared(host, make, kind):
    def made():
        return make()

    program = make_language(hosts=[made, host]).load(
        f"items = made(); def push(x) {{ return {host.__name__}(items, x); }} "
        "def same(x) { return x; }")
    assert program.call("push", 0, mode="compiled") == (0 if host is repeat_twice else 1)
    assert program.map("same", [1, 2, 3], threads=2) == [1, 2, 3]
    with pytest.raises(wuna.Error) as caught:
        program.call("push", 1, mode="compiled")
    assert caught.value.diagnostic.message == (
        f"{host.__name__}: TypeError: this {kind} is shared by compiled code (a constant, or "
        "shared with threads) and can't be changed")
    assert host.__name__ not in program.report()["python_functions"]


# A store into a global found only at run time (here by a semantic that runs as Python) can't
# make the map run its items one after another: side by side it is refused instead.
def test_a_store_into_a_global_that_compiled_code_did_not_see_is_refused_side_by_side():
    lang = make_language([])

    @lang.exec("Assign")
    def assign(node, rt):
        scratch = [0]
        del scratch[0:]  # deleting a slice has no compiled form: this runs as Python
        rt.store(node.name, rt.eval(node.value))

    program = lang.load('last = ""; def keep(a) { last = a + "."; return a; }')
    program.run("compiled")
    assert program.map("keep", ["a"], threads=4) == ["a"]
    assert program.map("keep", ["a", "b"], threads=1) == ["a", "b"]
    with pytest.raises(wuna.Error) as caught:
        program.map("keep", [str(i) for i in range(50)], threads=4)
    assert caught.value.diagnostic.message == (
        "a map's items run side by side and can't change the global variable 'last'")
    assert program.call("keep", "x", mode="compiled") == "x"
