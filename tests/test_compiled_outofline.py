"""Python helpers that compiled semantics call out of line: a recursive helper whose first
test is inlined (its other path calls the helper's own compiled function), a helper inlined at
so many places that further calls go out of line, an error raised deep inside such a helper,
and rt jumps (Return, Break) raised by it. Each program runs in 'python' and 'compiled' mode
and must print the same values and fail with the same error; the semantics that call the
helpers must run compiled (python_semantics() doesn't list them)."""
import pytest

import nomos
import wuna
from support.runs import error_of
from support.small_language import parser


def power(base, n):
    """base to the n-th, by recursion."""
    if n == 0:
        return 1
    return base * power(base, n - 1)


def mix(x, depth):
    """Too big to inline: only its first test and branch are, the rest is called out of
    line (and so is its recursion)."""
    if depth <= 0:
        return x
    if depth == 13:
        raise ValueError("unlucky depth " + str(x))
    a = x * 3 + depth * 5 - (x // 7) * 2 + (x % 5) * (depth % 3) + (x - depth) // 4
    b = (a % 11) * (a % 13) + (a // 17) - (x % 19) * (depth + 2) + a * 2 - x * 3 + depth
    c = (a + b) % 997 + (a - b) % 991 + (a * b) % 983 + (a % 7) * (b % 5) - (a // 3)
    if c % 2 == 0:
        c = c // 2 + (a % 3) * (b % 3) + (x % 4) * 7 + depth * depth - a % 9
    else:
        c = c * 3 + 1 + (a % 5) * (b % 7) + (x % 6) * 5 + depth * 2 - b % 8
    return mix(c % 100000, depth - 1)


def countdown(rt, value, depth):
    """Returns value from the program function after depth recursive calls."""
    if depth == 0:
        raise rt.Return(value)
    countdown(rt, value, depth - 1)


def hand_over(rt, callee, args, depth):
    """Makes the tail call after depth recursive calls."""
    if depth == 0:
        rt.tail_call(callee, args)
    hand_over(rt, callee, args, depth - 1)


def leave(rt, depth):
    """Breaks out of the caller's loop after depth recursive calls."""
    if depth == 0:
        raise rt.Break()
    leave(rt, depth - 1)


def spread(a, b):
    """A helper of more than a few nodes, inlined at many places of one semantic."""
    total = a * 3 + b * 5
    if total > 1000:
        total = total - 1000
    if total < 0:
        total = total + 7
    return total + (a - b) * 2 - (b - a) // 3


def make_language(printed, **options):
    rules = nomos.Rules(parser(), names=["Name"], functions=["FuncDef"], blocks=["Block"],
                        declare={"FuncDef.name": "function enclosing hoist",
                                 "FuncDef.params": "parameter"},
                        assign={"Assign.name": "variable"}, undeclared="global")
    lang = wuna.Language(parser(), rules, **options)
    lang.function("FuncDef", params="params", body="body", name="name")

    # '+' adds, or mixes when the right operand is 0 and the left a string ("9" + 0 mixes
    # 9 for 3 rounds); '-' raises to a power (recursively); '/' spreads its operands many
    # times.
    @lang.eval("Binary")
    def binary(node, rt):
        a, b = rt.eval(node.left), rt.eval(node.right)
        if node.op == "+":
            if type(a) is str:
                return mix(int(a), b)
            return a + b
        if node.op == "-":
            return power(a, b)
        return (spread(a, b) + spread(b, a) + spread(a, a) + spread(b, b) + spread(a, 1)
                + spread(1, a) + spread(b, 1) + spread(1, b) + spread(a, 2) + spread(2, a)
                + spread(b, 2) + spread(2, b) + spread(a, 3) + spread(3, a) + spread(b, 3)
                + spread(3, b) + spread(a, 4) + spread(4, a) + spread(b, 4) + spread(4, b))

    @lang.eval("Call")
    def call(node, rt):
        return rt.call(rt.eval(node.callee), [rt.eval(a) for a in node.args])

    @lang.exec("Assign")
    def assign(node, rt):
        rt.store(node.name, rt.eval(node.value))

    # `return v;` returns through a recursive helper; `throw n, e;` counts up to n, running e
    # as a loop body each time, and `context` breaks out of that loop through another.
    @lang.exec("Return")
    def return_(node, rt):
        countdown(rt, rt.eval(node.value), 3)

    # `fail f(x);` returns what the tail call f(x) gives, made through a recursive helper.
    @lang.exec("Fail")
    def tail(node, rt):
        call = node.value
        hand_over(rt, rt.eval(call.callee), [rt.eval(a) for a in call.args], 3)

    @lang.exec("Throw")
    def throw(node, rt):
        n = rt.eval(node.value)
        i = 0
        while i < n:
            printed.append(i)
            i += 1
            if node.message is not None and not rt.loop(node.message):
                printed.append("broke")
                break

    @lang.eval("Context")
    def context(node, rt):
        leave(rt, 2)

    @lang.exec("Print")
    def print_(node, rt):
        printed.append(rt.eval(node.value))

    return lang


def outcomes(source, **options):
    """{mode: (printed values, error text or None)} and the compiled run's Python semantics."""
    results = {}
    semantics = {}
    for mode in ("python", "compiled"):
        printed = []
        lang = make_language(printed, **options)
        program = lang.load(source, "prog.sl")
        error = error_of(program, mode)
        results[mode] = (printed, error)
        if mode == "compiled":
            semantics = lang.python_semantics()
    return results, semantics


@pytest.mark.parametrize("source, printed", [
    ("print 2 - 10;", [1024]),
    ("print 3 - 0;", [1]),
    ("x = 2; y = 5; print x - y; print y - x;", [32, 25]),
    ("def f(a, b) { return a - b; } print f(2, 3); print f(3, 2) + 1;", [8, 10]),
], ids=["constants", "guard-taken", "run-time", "in-function"])
def test_a_recursive_helper_is_compiled_out_of_line(source, printed):
    results, semantics = outcomes(source)
    assert results["python"] == (printed, None)
    assert results["compiled"] == results["python"]
    assert "binary" not in semantics


@pytest.mark.parametrize("source, printed", [
    ('print "9" + 3;', [mix(9, 3)]),
    ('print "9" + 0;', [9]),
    ('x = 3; print "77" + x; print "5" + (x - 1);', [mix(77, 3), mix(5, 3)]),
    ('def f(a, n) { return a + n; } print f("12", 4); print f("12", 0); '
     'print f(1, 2);', [mix(12, 4), 12, 3]),
], ids=["constant-depth", "guard-taken", "run-time", "in-function"])
@pytest.mark.parametrize("hot_calls", [1, 1000])
def test_a_big_helper_inlines_its_guard_and_calls_the_rest_out_of_line(source, printed,
                                                                       hot_calls):
    results, semantics = outcomes(source, hot_calls=hot_calls)
    assert results["python"] == (printed, None)
    assert results["compiled"] == results["python"]
    assert "binary" not in semantics


def test_a_helper_inlined_at_many_places_goes_out_of_line():
    results, semantics = outcomes("x = 3; y = 4; print x / y; print 5 / 6;")
    assert results["python"][1] is None
    assert results["compiled"] == results["python"]
    assert "binary" not in semantics


# "ab" to the 3rd multiplies "ab" by "ab" two calls down power's recursion; mix fails at
# depth 13, two calls down its out-of-line recursion from 15 (below its inlined guard).
ERRORS = [
    ('def f(a, b) { return a - b; }\ndef g(a) { return f(a, 3); }\n'
     'print g(2);\nprint g(2);\nprint g("ab");\n',
     [8, 8], "can't multiply sequence by non-int of type 'str'"),
    ('def f(a, n) { return a + n; }\nprint f("4", 2);\nprint f("4", 2);\nprint f("4", 15);\n',
     [mix(4, 2), mix(4, 2)], "unlucky depth"),
]


@pytest.mark.parametrize("source, printed, text", [
    ERRORS[0], ERRORS[1]], ids=["recursive", "guarded"])
@pytest.mark.parametrize("hot_calls", [1, 2, 1000])
def test_an_error_inside_the_helper_has_the_same_text_and_call_stack(source, printed, text,
                                                                     hot_calls):
    results, semantics = outcomes(source, hot_calls=hot_calls)
    assert results["python"][0] == printed
    assert text in results["python"][1]
    assert results["compiled"] == results["python"]
    assert "binary" not in semantics


def test_a_return_raised_inside_the_helper_returns_from_the_function():
    source = "def f(a) { return a + 1; print 99; }\nprint f(4);\nprint f(f(1));\n"
    results, semantics = outcomes(source)
    assert results["python"] == ([5, 3], None)
    assert results["compiled"] == results["python"]
    assert "return_" not in semantics


@pytest.mark.parametrize("source, printed, fails", [
    ("def g(a) { return a + 1; }\ndef f(a) { fail g(a + 10); }\nprint f(1);\nprint f(f(2));\n",
     [12, 24], False),
    ("def g(a) { return a - 2; }\ndef f(a) { fail g(a); }\nprint f(3);\nprint f(\"x\");\n",
     [9], True),
], ids=["returns", "fails"])
def test_a_tail_call_made_inside_the_helper_runs_after_the_function_returns(source, printed,
                                                                            fails):
    results, semantics = outcomes(source)
    assert results["python"][0] == printed
    assert (results["python"][1] is not None) == fails
    assert results["compiled"] == results["python"]
    assert "tail" not in semantics


def test_a_break_raised_inside_the_helper_leaves_the_loop():
    source = "throw 3;\nthrow 3, 1;\nthrow 3, context;\nprint 7;\n"
    results, semantics = outcomes(source)
    assert results["python"] == ([0, 1, 2, 0, 1, 2, 0, "broke", 7], None)
    assert results["compiled"] == results["python"]
    assert "context" not in semantics


def weigh(weights, x):
    """Reads its list only: a hot site specialises on the list it is given."""
    if x <= 0:
        return 0
    total = 0
    for w in weights:
        total = total + w * x
    return total + weigh(weights, x - 1)


@pytest.mark.parametrize("hot_calls", [1, 2, 1000])
def test_a_list_the_helper_only_reads_gives_the_same_results_when_specialised_on(hot_calls):
    printed = {}
    for mode in ("python", "compiled"):
        out = []
        rules = nomos.Rules(parser(), names=["Name"], assign={"Assign.name": "variable"},
                            undeclared="global")
        lang = wuna.Language(parser(), rules, hot_calls=hot_calls)

        @lang.exec("Assign")
        def assign(node, rt):
            rt.store(node.name, rt.eval(node.value))

        @lang.eval("Binary")
        def binary(node, rt):
            return weigh([1, 2, 3], rt.eval(node.left)) + rt.eval(node.right)

        @lang.exec("Print")
        def print_(node, rt):
            out.append(rt.eval(node.value))

        lang.load("x = 1; print x + 0; print x + 1; x = 3; print x + 2; print x + 3;",
                  "w.sl").run(mode)
        printed[mode] = out
        if mode == "compiled":
            assert "binary" not in lang.python_semantics()
    assert printed["python"] == [6, 7, 38, 39]
    assert printed["compiled"] == printed["python"]


@pytest.mark.parametrize("source, dispatched", [
    ("x = 2; y = 5; print x - y;", False),  # power makes no jump: done, failed, or a bug
    ("def f(a) { return a; } print f(4);", True),  # countdown raises rt.Return
    ("fail power(2, 3);", True),  # hand_over makes a tail call
], ids=["jumpless", "return", "tail-call"])
def test_only_a_helper_that_can_jump_gets_the_jump_dispatch_after_its_call(source, dispatched):
    program = make_language([]).load(source, "prog.sl")
    code = program.compiled_ir()
    assert ("raised_tail_call" in code) == dispatched
    assert ("jumped" in code) != dispatched
    results, _ = outcomes(source)
    assert results["compiled"] == results["python"]
