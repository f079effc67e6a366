"""Variables, block scopes and closures of the Toy language run compiled: the same output and
the same errors (text and place) as the reference mode, undefined variables included."""
import pytest

import wuna
from support.toy import probe, toy
from test_variables import CLOSURES

PROGRAMS = {
    "assignment": "var x = 1; x = x + 2; out(x); var y = x * 10; out(y); x = y; out(x);",
    "block_variables": "var i = 0;\nwhile i < 3 { var j = i * 10; i = i + 1; out(j); }\nout(i);",
    "closures_of_a_captured_block": CLOSURES,
    "adders": """
def adder(n) { return lambda(x) { return x + n; }; }
var add2 = adder(2);
var add5 = adder(5);
out(add2(1)); out(add5(1));
""",
    "counter_in_a_closure": """
def counter() { var n = 0; return lambda() { n = n + 1; return n; }; }
var c = counter(); c(); c(); out(c());
var d = counter(); out(d());
""",
    "hoisted_functions": """
out(even(10));
def even(n) { if n == 0 { return 1; } return odd(n - 1); }
def odd(n) { if n == 0 { return 0; } return even(n - 1); }
""",
    "recursion": "def fact(n) { if n < 2 { return 1; } return n * fact(n - 1); } out(fact(20));",
    "rebinding_a_global_function": """
def one() { return 1; } def two() { return 2; }
var f = one;
def call_and_rebind() { var before = f(); f = two; return before + f(); }
out(call_and_rebind()); out(f());
""",
    "shadowing": "var x = 1; def f(x) { return x + 1; } out(f(10)); out(x);",
}

ERRORS = {
    "read_before_store": "def f() { return later; }\nout(f());\nvar later = 1;",
    "fn_before_definition": "out(f());\nfn f() { return 1; }",
    "no_host_function": "out(nohost);",
    "assign_to_builtin": "nohost = 1;",
    "unset_in_block": "var i = 0;\nwhile i < 1 { out(k); var k = 1; i = i + 1; }",
}


def run_in(mode, source, lang=None):
    lang = lang or toy()
    program = lang.load(source)
    try:
        program.run(mode)
    except wuna.Error as error:
        d = error.diagnostic
        return lang.printed, (str(error), d.message, d.line, d.column, d.span)
    return lang.printed, None


@pytest.mark.parametrize("name", sorted(PROGRAMS))
def test_a_program_prints_what_the_reference_mode_prints(name):
    source = PROGRAMS[name]
    expected = run_in("python", source)
    assert expected[1] is None, expected[1]
    assert run_in("compiled", source) == expected


@pytest.mark.parametrize("name", sorted(ERRORS))
def test_a_variable_error_reads_as_in_the_reference_mode(name):
    source = ERRORS[name]
    expected = run_in("python", source)
    assert expected[1] is not None
    assert run_in("compiled", source) == expected


def test_a_semantic_calling_a_lambda_of_a_table_runs_as_python():
    # Toy's OPS lambdas are written inside a dict display: their lines are no statement, so
    # reading one refuses the caller instead of failing the run.
    lang = toy()
    lang.load("out(6 * 7);").run("compiled")
    assert lang.printed == [42]
    assert lang.python_semantics()["binary"] == "only functions defined with def can be compiled"


@pytest.mark.xfail(strict=True, reason=(
    "Toy's binary calls the OPS lambdas, which are refused (only functions defined with def can "
    "be compiled), so binary runs as Python and no compiled code reads OPS"))
def test_the_report_names_each_module_variable_compiled_code_read():
    # Toy's Binary semantic reads the module's OPS table, which no function rebinds.
    lang = toy()
    program = lang.load("out(1 + 2);")
    program.run("compiled")
    assert lang.printed == [3]
    assert program.report()["module_state"] == {"OPS": "constant (only read)"}


# A Shown semantic reaching a variable of a scope its code does not run in: the lambda's q and
# fn g's r are nobody's variables at the top level, where Shown runs. The compiled semantic
# must fail at run time as the reference mode does, not refuse to compile (a thunk compiled
# for q on demand used to end the run with the compiler's own text).
OUT_OF_REACH_SOURCE = "var f = lambda(q) { return q; };\nfn g(r) { return r; }\n12;"


def _eval_q(q, r):
    def eval_q(node, rt):
        return rt.eval(rt.node_at(q))

    return eval_q


def _load_r(q, r):
    def load_r(node, rt):
        return rt.load(rt.node_at(r))

    return load_r


def _store_q(q, r):
    def store_q(node, rt):
        rt.store(rt.node_at(q), [1, 2])
        return 1

    return store_q


def _caught_q(q, r):
    def caught_q(node, rt):
        try:
            return rt.load(rt.node_at(q))
        except wuna.Error as e:
            return "caught " + str(e).splitlines()[0]

    return caught_q


def _deep_load(rt, node, k):
    # Recursive, so compiled out of line: its frames are found at run time.
    if k > 0:
        return _deep_load(rt, node, k - 1)
    return rt.load(node)


def _helper_q(q, r):
    def helper_q(node, rt):
        return _deep_load(rt, rt.node_at(q), 2)

    return helper_q


@pytest.mark.parametrize("make", [_eval_q, _load_r, _store_q, _caught_q, _helper_q],
                         ids=lambda make: make.__name__.strip("_"))
def test_a_variable_out_of_reach_fails_as_in_the_reference_mode(make):
    lang = toy()
    program = lang.load(OUT_OF_REACH_SOURCE)
    q = program.root.find("Lambda")[0].params[0].index
    r = program.root.find("Fn")[0].params[0].index
    seen = probe(lang, make(q, r))
    got = {}
    for mode in ("python", "compiled"):
        seen.clear()
        got[mode] = (run_in(mode, OUT_OF_REACH_SOURCE, lang)[1], list(seen))
    assert got["compiled"] == got["python"]
    assert "isn't reachable from here" in str(got["python"])
    assert lang.python_semantics() == {}
