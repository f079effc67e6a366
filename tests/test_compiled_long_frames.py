"""A long function recursing deep in compiled code. The fast code of a first run gives every
value a stack slot of its own, so a function of 200 statements takes about 500 KiB of native
stack a call: more than the room a call's stack check kept below its caller's frame. Such a
recursion ran off the end of the thread's stack and crashed the process; now one that the
thread's stack holds gives the reference mode's value, and one deeper fails with the depth
error. A compiled run no longer takes the calling thread, whose room was counted at a few KiB
a level: a function of 40 statements recursing 990 deep stopped there with the depth error
that the reference mode raises only past max_depth."""
import subprocess
import sys
import textwrap

import pytest

from support.processes import python_env

# Run from a file: compiling a semantic takes its source. A run takes a thread of its own,
# sized for max_depth levels of compiled code, printing or not.
PROGRAM = """
    import os, sys
    import wuna
    from support.toy import toy

    depth, statements, printing = {depth}, {statements}, {printing}
    body = "".join(f"var a{{i}} = n + {{i}}; " for i in range(statements))
    source = f"def f(n) {{{{ if n < 1 {{{{ return 0; }}}} {{body}} var r = f(n - 1); return r + 1; }}}}"
    source += f" out(f({{depth}}));" if printing else f" f({{depth}});"
    lang = toy(max_depth=1000, tail=False)

    @lang.eval("Binary")
    def binary(node, rt):
        left = rt.eval(node.left)
        right = rt.eval(node.right)
        if node.op == "+":
            return left + right
        if node.op == "-":
            return left - right
        return left < right

"""

CHILD = PROGRAM + """
    for mode in ("python", "compiled"):
        lang.printed.clear()
        try:
            lang.load(source).run(mode)
            print(mode, "gave", lang.printed[0] if printing else "nothing")
        except wuna.Error as e:
            print(mode, "failed", e.diagnostic.message)
    print("semantics", lang.python_semantics())
    sys.stdout.flush()
    # The optimized build of so long a function would hold the exit for minutes.
    os._exit(0)
"""


def outcomes(tmp_path, depth, statements, printing):
    script = tmp_path / "long_frames.py"
    script.write_text(textwrap.dedent(CHILD.format(depth=depth, statements=statements,
                                                   printing=printing)))
    child = subprocess.run([sys.executable, str(script)], env=python_env(), capture_output=True,
                           text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-2000:]
    return dict(line.split(" ", 1) for line in child.stdout.splitlines())


@pytest.mark.parametrize("depth, statements, printing", [
    (200, 120, True),
    (990, 40, False),   # no Python called: it ran on the calling thread, and stopped short
])
def test_a_long_function_recursing_on_a_thread_that_holds_it_gives_the_same_value(
        tmp_path, depth, statements, printing):
    got = outcomes(tmp_path, depth, statements, printing)
    gave = f"gave {depth}" if printing else "gave nothing"
    assert got == {"python": gave, "compiled": gave, "semantics": "{}"}


@pytest.mark.parametrize("depth, statements, printing", [
    (100, 200, False),
    (990, 200, True),
])
def test_one_deeper_than_the_stack_holds_fails_with_the_depth_error_not_a_crash(
        tmp_path, depth, statements, printing):
    got = outcomes(tmp_path, depth, statements, printing)
    assert got["python"] == (f"gave {depth}" if printing else "gave nothing")
    assert got["compiled"] in (got["python"], "failed call stack too deep")
    assert got["semantics"] == "{}"


# Two runs of one program in a process that finds its optimized code in the cache: the second
# run takes the type the first saw its function called with and compiles a typed entry for it,
# as fast code, during the run; that entry's recursion needs the fast code's room.
WARM_CHILD = PROGRAM + """
    for run in range(2):
        program = lang.load(source)
        try:
            program.run("compiled")
            print("gave nothing", program.report()["code"])
        except wuna.Error as e:
            print("failed", e.diagnostic.message)
"""


def test_runs_of_optimized_code_compiling_fast_code_as_they_go_recurse_to_max_depth(tmp_path):
    script = tmp_path / "warm_frames.py"
    script.write_text(textwrap.dedent(WARM_CHILD.format(depth=990, statements=40,
                                                        printing=False)))
    env = dict(python_env(), XDG_CACHE_HOME=str(tmp_path / "cache"))
    outputs = []
    for process in range(2):
        child = subprocess.run([sys.executable, str(script)], env=env, capture_output=True,
                               text=True, timeout=300)
        assert child.returncode == 0, child.stderr[-2000:]
        outputs.append(child.stdout.splitlines())
    assert outputs == [["gave nothing fast"] * 2, ["gave nothing optimized"] * 2]
