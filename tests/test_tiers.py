"""Tiers: with tiers on, a compiled run that need not wait gets fast code while the optimized
build is emitted in the background; the first run after the build is done, or a call (which
waits for it), runs optimized code, with the same results. 'auto' runs as Python until
optimized code is at hand and never waits. With tiers off, optimized code comes at once."""
import subprocess
import sys

import pytest

import wuna
from support.processes import python_env, run_python
from support.small_language import make_language

SOURCE = "def add(a, b) {\n  return a + b;\n}\nprint add(1, 2);\n"


pytestmark = pytest.mark.usefixtures("fresh_cache")


def state(program):
    report = program.report()
    return report["code"], report["optimizing"]


def test_a_compiled_run_gets_fast_code_and_a_call_waits_for_the_optimized():
    out = []
    program = make_language(printed=out).load(SOURCE)
    program.run("compiled")
    assert state(program) == ("fast", True)
    assert program.call("add", 3, 4, mode="compiled") == 7
    assert state(program) == ("optimized", False)
    program.run("compiled")
    # The call ran the top level once more, for its global frame.
    assert out == [3, 3, 3]
    assert state(program) == ("optimized", False)


def test_with_tiers_off_a_run_gets_optimized_code_at_once():
    wuna.configure(tiers=False)
    out = []
    program = make_language(printed=out).load(SOURCE)
    program.run("compiled")
    assert out == [3]
    assert state(program) == ("optimized", False)


def test_auto_runs_as_python_until_optimized_code_is_at_hand():
    out = []
    program = make_language(printed=out).load(SOURCE)
    program.run("auto")
    # The build started; the run did not wait for it.
    assert state(program) == (None, True)
    assert program.call("add", 3, 4, mode="compiled") == 7
    program.run("auto")
    assert out == [3, 3, 3]
    assert state(program) == ("optimized", False)


def test_auto_gives_the_reference_modes_output_and_errors():
    source = SOURCE + "print add(5, \"x\");\n"
    results = {}
    for mode in ("python", "auto", "auto"):
        out = []
        program = make_language(printed=out).load(source)
        with pytest.raises(wuna.Error) as caught:
            program.run(mode)
        results.setdefault(mode, []).append((out, str(caught.value)))
    assert results["auto"] == results["python"] * 2


def test_a_program_released_while_its_build_runs_frees_it_safely():
    for _ in range(3):
        out = []
        program = make_language(printed=out).load(SOURCE)
        program.run("compiled")
        assert out == [3]
        del program
    wuna.collect()


# Code compiled at run time (typed entries of hot functions) for a program whose optimized code
# is linked: fast code now, its optimized object written to the cache by a background job
# (waited for at exit), loaded by the next process instead of compiled again.
ADDED_AT_RUN_TIME = """
import wuna
from support.small_language import make_language

wuna.configure(cache=CACHE, tiers=TIERS)
source = "def add(a, b) {\\n  return a + b;\\n}\\ndef twice(a) {\\n  return add(a, a);\\n}\\n"
program = make_language(hot_calls=1).load(source + "print twice(4);\\n")
assert program.call("add", 3, 4, mode="compiled") == 7
program.run("compiled")
report = program.report()
print(report["code"], len(report["speculated"]), report["cache"]["loaded"],
      report["cache"]["compiled"])
"""


@pytest.mark.parametrize("tiers, first, files", [
    # The optimized build, then per typed entry fast code now and its optimized object later.
    (True, "optimized 2 0 3", 5),
    # Every typed entry optimized at once: nothing left for later.
    (False, "optimized 2 0 3", 3),
])
def test_code_added_to_optimized_code_is_fast_now_and_optimized_for_the_next_process(
        tmp_path, tiers, first, files):
    script = ADDED_AT_RUN_TIME.replace("CACHE", repr(str(tmp_path))).replace("TIERS", str(tiers))
    runs, counts = [], []
    for _ in range(2):
        runs.append(run_python(script))
        # Counted once the process is gone: it waited for its background jobs at exit. The
        # objects only: beside them lie the facts read from the language's source files and
        # the code of wuna's own scripts.
        counts.append(len(list(tmp_path.glob("*.o"))))
        suffixes = {p.suffix for p in tmp_path.iterdir()}
        assert suffixes <= {".o", ".facts", ".pyc"}, "nothing else left"
    for run in runs:
        assert (run.returncode, run.stderr) == (0, "")
    assert (runs[0].stdout, counts[0]) == (first + "\n", files)
    # The next process finds every object under the key of the optimized level.
    assert (runs[1].stdout, counts[1]) == ("optimized 2 3 0\n", files)


# A child forked while the optimized build runs in the parent has none of the parent's workers
# (the fork waited for the emission running on one); it ends as any process does, without
# waiting for workers it doesn't have.
FORKED_DURING_A_BUILD = """
import os, sys, time, warnings
import wuna
from support.lua import lua_example

wuna.configure(cache=CACHE)
lua = lua_example()
program = lua.language.load("local function f(n) return n + 1 end\\nprint(f(41))\\n")
program.run("compiled")
sys.stdout.flush()
building = program.report()["optimizing"]
with warnings.catch_warnings():
    # Python 3.12 on warns of a fork in a process with threads: here that is the point.
    warnings.simplefilter("ignore", DeprecationWarning)
    child = os.fork()
if child == 0:
    sys.exit(0)  # through the interpreter's exit, which waits for pending background jobs
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    done, status = os.waitpid(child, os.WNOHANG)
    if done:
        print(building, os.waitstatus_to_exitcode(status))
        break
    time.sleep(0.05)
else:
    os.kill(child, 9)
    print(building, "the child never ended")
"""


def run_forking(script, cache):
    """Runs a script that forks with its code cache in the folder cache; the finished process."""
    env = python_env()
    # Under the sanitizers the child's leak check would count what the parent's worker holds:
    # the child has the memory, not the thread.
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    script = script.replace("CACHE", repr(str(cache)))
    return subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                          text=True, timeout=300)


def test_a_child_forked_during_a_build_ends_without_waiting_for_it(tmp_path):
    run = run_forking(FORKED_DURING_A_BUILD, tmp_path)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout == "42\nTrue 0\n"


# A fork while the parent's one worker emits one program's optimized build and a second
# program's build waits in the queue: the fork waits for the emission running (a child emitting
# over the code engine's state half changed by a worker it doesn't have crashed), and the
# queued build is the child's, with no worker to run it. A call in the child that waits for it
# runs it itself, instead of waiting for ever.
CALLED_IN_A_CHILD = """
import os, sys, time, warnings
# One worker at most: the second build waits in the queue behind the first.
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
import wuna
from support.lua import lua_example

wuna.configure(cache=CACHE)
lua = lua_example()
first = lua.language.load("function f(n) return n + 1 end\\n")
second = lua.language.load("function g(n) return n * 2 end\\n")
first.run("compiled")
second.run("compiled")
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    child = os.fork()
if child == 0:
    results = [first.call("f", 41, mode="compiled"), second.call("g", 21, mode="compiled")]
    print(results, first.report()["code"], second.report()["code"], flush=True)
    os._exit(0)
deadline = time.monotonic() + 120
while time.monotonic() < deadline:
    done, status = os.waitpid(child, os.WNOHANG)
    if done:
        print(os.waitstatus_to_exitcode(status))
        break
    time.sleep(0.05)
else:
    os.kill(child, 9)
    print("the child never ended")
"""


def test_a_child_forked_during_builds_runs_the_queued_build_it_waits_for(tmp_path):
    run = run_forking(CALLED_IN_A_CHILD, tmp_path)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout == "[42, 42] optimized optimized\n0\n"
