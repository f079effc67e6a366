"""rt put into a list, a dict or a tuple by a compiled semantic (module state compiled code took
over) and used again later: the value holds the frame it stands for, so a later use in the same
call reads that call's variables, as the reference mode does, and a use after the call has
returned reads a frame that is still there (it used to read freed memory and crash). The
frames go when the containers drop them."""
import gc

import pytest

import wuna
from support import small_language
from support.runs import error_of

KEPT = []
BY_NAME = {}


def make_language(printed, store):
    """The small language whose '+' keeps rt with "keep" and reads the kept variable with
    "read" (a thousand more than its value), storing both as store says."""
    lang = small_language.make_language(printed)

    if store == "list":
        @lang.eval("Binary")
        def binary(node, rt):
            a, b = rt.eval(node.left), rt.eval(node.right)
            if node.op == "+" and b == "keep":
                KEPT.append(rt)
                KEPT.append(node.left)
                return a
            if node.op == "+" and b == "read":
                name = KEPT.pop()
                kept = KEPT.pop()
                return kept.eval(name) + 1000
            if node.op == "+":
                return a + b
            return a - b
    elif store == "dict":
        @lang.eval("Binary")
        def binary(node, rt):
            a, b = rt.eval(node.left), rt.eval(node.right)
            if node.op == "+" and b == "keep":
                BY_NAME[len(BY_NAME)] = (rt, node.left)
                return a
            if node.op == "+" and b == "read":
                kept, name = BY_NAME.pop(len(BY_NAME) - 1)
                return kept.eval(name) + 1000
            if node.op == "+":
                return a + b
            return a - b
    else:
        @lang.eval("Binary")
        def binary(node, rt):
            a, b = rt.eval(node.left), rt.eval(node.right)
            if node.op == "+" and b == "keep":
                KEPT.append([rt, node.left])
                return a
            if node.op == "+" and b == "read":
                kept = KEPT.pop()
                return kept[0].eval(kept[1]) + 1000
            if node.op == "+":
                return a + b
            return a - b

    return lang


STORES = ["list", "dict", "nested-list"]


def run(source, store, mode):
    """(printed, error text or None, the language's Python semantics)."""
    KEPT.clear()
    BY_NAME.clear()
    printed = []
    lang = make_language(printed, store)
    program = lang.load(source, "prog.sl")
    error = error_of(program, mode)
    return printed, error, lang.python_semantics() if mode == "compiled" else {}


# Kept and read again within one call of f; g keeps and reads its own in between, and calls of
# f before and after reuse the memory of frames that have gone.
SAME_CALL = [
    ("one-call", 'def f(a) { x = a + "keep"; a = 5; y = a + "read"; print y; return x; }\n'
     "print f(2);", [1005, 2]),
    ("calls-between",
     'def g(b) { p = b + "keep"; b = b + 1; q = b + "read"; return q; }\n'
     'def f(a) { x = a + "keep"; z = g(a + 10); a = a + 1; y = a + "read"; print z;'
     " print y; return x; }\n"
     "print f(2); print f(7); print g(1);", [1013, 1003, 2, 1018, 1008, 7, 1002]),
]


@pytest.mark.parametrize("store", STORES)
@pytest.mark.parametrize("source, printed", [c[1:] for c in SAME_CALL],
                         ids=[c[0] for c in SAME_CALL])
def test_an_rt_kept_in_a_container_reads_its_calls_variables(source, printed, store):
    for _ in range(10):
        reference = run(source, store, "python")
        assert reference[:2] == (printed, None)
        compiled = run(source, store, "compiled")
        assert compiled[:2] == reference[:2]
        assert "binary" not in compiled[2]


# Kept in f's call and used after f returned, from g: the compiled run reads the frame of the
# call that kept it, which the container holds, where it read freed memory. (The reference
# mode reads through rt the frame running when it is used, and fails here: the README says
# so.) The frames are freed once the containers let them go.
@pytest.mark.parametrize("store", STORES)
def test_an_rt_kept_past_its_call_holds_its_frame_until_dropped(store):
    source = ('def f(a) { x = a + "keep"; return x; }\n'
              'def g(a) { z = 123; w = a + 1; return a + "read"; }\n'
              + "".join("print f(%d); print g(%d);\n" % (i, i) for i in range(20)))
    run(source, store, "compiled")
    KEPT.clear()
    BY_NAME.clear()
    gc.collect()
    wuna.collect()
    before = wuna._blocks()
    for _ in range(5):
        printed, error, semantics = run(source, store, "compiled")
        assert error is None
        assert printed == [v for i in range(20) for v in (i, i + 1000)]
        assert "binary" not in semantics
    KEPT.clear()
    BY_NAME.clear()
    gc.collect()
    wuna.collect()
    assert wuna._blocks() == before
