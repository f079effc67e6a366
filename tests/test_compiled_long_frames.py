"""A long function recursing deep in compiled code. The fast code of a first run gives every
value a stack slot of its own, so a function of 200 statements takes about 500 KiB of native
stack a call: more than the room a call's stack check kept below its caller's frame. Such a
recursion ran off the end of the thread's stack and crashed the process; now one that the
thread's stack holds gives the reference mode's value, and one deeper fails with the depth
error."""
import subprocess
import sys
import textwrap

import pytest

from support.processes import python_env

# Run from a file: compiling a semantic takes its source. A program whose code calls no Python
# runs on the calling thread; one printing through the toy's out() runs on a thread of its own.
CHILD = """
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


def test_a_long_function_recursing_on_a_thread_that_holds_it_gives_the_same_value(tmp_path):
    got = outcomes(tmp_path, 200, 120, True)
    assert got == {"python": "gave 200", "compiled": "gave 200", "semantics": "{}"}


@pytest.mark.parametrize("depth, statements, printing", [
    (100, 200, False),   # on the calling thread
    (990, 200, True),    # on a run thread
])
def test_one_deeper_than_the_stack_holds_fails_with_the_depth_error_not_a_crash(
        tmp_path, depth, statements, printing):
    got = outcomes(tmp_path, depth, statements, printing)
    assert got["python"] == (f"gave {depth}" if printing else "gave nothing")
    assert got["compiled"] in (got["python"], "failed call stack too deep")
    assert got["semantics"] == "{}"
