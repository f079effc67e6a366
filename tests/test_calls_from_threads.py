"""Compiled runs, calls and maps from several Python threads at once: code storing fresh
values into a program's globals or into the module state the language's code took over gives
what the calls give one at a time, without crashing the process, and so does a map over such
code; proxies read while other threads' calls change what they show; a host function waiting
for Python threads that read a proxy; a fork while another thread runs compiled code; the
python mode's calls from several threads;
compiled code that calls compiled code again, on its own thread, on a run thread or from a
map's worker; and calls a map's items make side by side, one at a time.

Each case runs in a fresh interpreter: a fault here takes the whole process down."""
import pytest

from support.lua import LUA_DIR
from support.processes import run_python

CALLS = 3000

# Four Python threads call one program's function; the calls store into the program's globals
# (and, in Lua, into a library table) values made by the call itself. Each thread checks its
# own results, which the function does not make from what another call may have stored since;
# the program's globals end as some call left them.
SMALL = """
import sys, threading
sys.path.insert(0, TESTS)
from support.small_language import make_language
program = make_language([]).load('''
last = "";
def keep(a) { last = a + "."; return a + "."; }
''')
program.run(MODE)
wrong = []
def worker(k):
    for i in range(CALLS):
        text = str(k) + "-" + str(i)
        if program.call("keep", text) != text + ".":
            wrong.append(text)
threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
for t in threads: t.start()
for t in threads: t.join()
print(len(wrong), program.call("keep", "end"))
"""

LUA = """
import sys, threading
sys.path.insert(0, LUA_DIR)
import lualang
program = lualang.language.load('''
count = 0
function keep(k)
  count = count + 1
  local t = {k, tostring(k) .. "x"}
  last = t
  string.last = t
  return #t .. t[2]
end
''', "threads.lua")
program.run(MODE)
wrong = []
def worker(k):
    for i in range(CALLS):
        n = k * 100000 + i
        if program.call("keep", n) != "2" + str(n) + "x":
            wrong.append(n)
threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
for t in threads: t.start()
for t in threads: t.join()
print(len(wrong), program.call("keep", 7))
"""


def run(script, mode):
    code = (script.replace("TESTS", repr(str(LUA_DIR.parent.parent / "tests")))
            .replace("LUA_DIR", repr(str(LUA_DIR))).replace("CALLS", str(CALLS))
            .replace("MODE", repr(mode)))
    out = run_python(code, timeout=600)
    return out.stdout, out.stderr[-2000:], out.returncode


@pytest.mark.parametrize("script, last", [(SMALL, "end."), (LUA, "27x")],
                         ids=["globals-on-the-calling-thread", "lua-state-on-run-threads"])
def test_calls_from_several_threads_storing_values_give_what_one_thread_gets(script, last):
    assert run(script, "compiled") == (f"0 {last}\n", "", 0)


# The python mode's calls from several threads each start a run thread while other threads'
# runs raise and restore Python's recursion limit: a thread state made in between started
# with a budget far below zero and stopped the process now and then ("Cannot recover from
# stack overflow").
def test_python_mode_calls_from_several_threads_run_whole():
    for _ in range(3):
        assert run(SMALL, "python") == ("0 end.\n", "", 0)


# Compiled code calling compiled code again from a host function: on the same thread, on a
# run thread of its own (the language's code calls Python, so its calls go to run threads),
# and from the worker of a map; while other Python threads call the same program.
NESTED = """
import sys, threading
sys.path.insert(0, TESTS)
import wuna
from support.small_language import make_language
inner = make_language([]).load("def twice(a) { return a + a; }")
inner.run("compiled")
def via_inner(a):
    return inner.call("twice", a)
def via_map(a):
    return sum(inner.map("twice", [a, a], threads=2))
outer = make_language([], hosts=[via_inner, via_map]).load('''
def f(a) { return via_inner(a) + 1; }
def g(a) { return via_map(a) + 1; }
''')
outer.run("compiled")
wrong = []
def worker(k):
    for i in range(200):
        if outer.call("f", i) != 2 * i + 1 or outer.call("g", i) != 4 * i + 1:
            wrong.append((k, i))
    if outer.map("f", list(range(50)), threads=3) != [2 * i + 1 for i in range(50)]:
        wrong.append((k, "map"))
threads = [threading.Thread(target=worker, args=(k,)) for k in range(3)]
for t in threads: t.start()
for t in threads: t.join()
print(wrong)
"""


def test_compiled_code_calls_compiled_code_again_while_other_threads_call_it():
    assert run(NESTED, "compiled") == ("[]\n", "", 0)


# A map asked for four workers over code that stores fresh values into a global.
MAP = """
import sys
sys.path.insert(0, TESTS)
from support.small_language import make_language
program = make_language([]).load('''
last = "";
def keep(a) { last = a + "."; return last; }
''')
program.run("compiled")
items = [str(i) for i in range(CALLS * 4)]
print(program.map("keep", items, threads=4) == [i + "." for i in items], program.call("keep", "x"))
"""


def test_a_map_over_code_storing_into_globals_runs_whole():
    for _ in range(3):
        assert run(MAP, "compiled") == ("True x.\n", "", 0)


# One Python thread reads, through its proxy, a table of the program's globals that another
# thread's calls keep growing and emptying.
PROXY = """
import sys, threading
sys.path.insert(0, LUA_DIR)
import lualang
program = lualang.language.load('''
t = {}
function grow(n)
  for i = 1, n do t[#t + 1] = tostring(i) .. "x" end
  if #t > 3000 then for i = #t, 1, -1 do t[i] = nil end end
  return #t
end
function get() return t end
''', "proxy.lua")
program.run(MODE)
table = program.call("get")
done = []
def reader():
    while not done:
        assert all(isinstance(x, str) and x.endswith("x") for x in list(table.arr)[:200])
def writer():
    for i in range(GROWS):
        program.call("grow", 50)
    done.append(True)
threads = [threading.Thread(target=reader), threading.Thread(target=writer)]
for t in threads: t.start()
for t in threads: t.join()
print(len(table.arr) == program.call("grow", 0))
"""


# The python mode's calls are slower by far: fewer of them see as many reads.
@pytest.mark.parametrize("mode, grows", [("python", 100), ("compiled", 600)])
def test_a_proxy_reads_while_another_threads_calls_change_what_it_shows(mode, grows):
    assert run(PROXY.replace("GROWS", str(grows)), mode) == ("True\n", "", 0)


# A host function that hands a list the program keeps to a pool of Python threads and waits
# for them: the run is in Python, so their reads through the proxy go on.
POOL = """
import sys, concurrent.futures
sys.path.insert(0, TESTS)
from support.small_language import make_language
def make():
    return [str(i) for i in range(100)]
def total(xs):
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        got = list(pool.map(xs.__getitem__, range(len(xs))))
    return sum(map(len, got))
program = make_language([], hosts=[make, total]).load(
    "items = make(); def run() { return total(items); }")
program.run(MODE)
print(program.call("run"), program.call("run"))
"""


@pytest.mark.parametrize("mode", ["python", "compiled"])
def test_a_host_function_waiting_for_python_threads_that_read_a_proxy_goes_on(mode):
    assert run(POOL, mode) == ("190 190\n", "", 0)


# A fork while another thread's compiled call runs: the child runs compiled code of its own.
FORK = """
import os, sys, threading, time, warnings
# Python 3.12 on warns of any fork in a process with threads.
warnings.simplefilter("ignore", DeprecationWarning)
sys.path.insert(0, LUA_DIR)
import lualang
program = lualang.language.load('''
function spin(n) local s = 0 for i = 1, n do s = s + i % 7 end return s end
''', "fork.lua")
program.run(MODE)
started = threading.Event()
def busy():
    started.set()
    program.call("spin", 200000000)
thread = threading.Thread(target=busy)
thread.start()
started.wait()
time.sleep(0.05)
running = thread.is_alive()
pid = os.fork()
if pid == 0:
    os._exit(0 if program.call("spin", 10) == 27 else 1)
_, status = os.waitpid(pid, 0)
thread.join()
print(running, os.waitstatus_to_exitcode(status))
"""


def test_a_child_forked_while_another_thread_runs_compiled_code_runs_its_own():
    assert run(FORK, "compiled") == ("True 0\n", "", 0)


# A map's items side by side call, through a host function, another program whose calls
# change a table of its globals: those calls go one at a time.
SIBLINGS = """
import sys
sys.path.insert(0, TESTS)
sys.path.insert(0, LUA_DIR)
import lualang
from support.small_language import make_language
kept = lualang.language.load('''
t = {}
function add(x) t[#t + 1] = tostring(x) .. "!" return #t end
function size() return #t end
''', "kept.lua")
kept.run("compiled")
def via(x):
    return kept.call("add", x)
outer = make_language([], hosts=[via]).load("def f(x) { return via(x); }")
outer.run("compiled")
got = outer.map("f", list(range(CALLS)), threads=4)
print(sorted(got) == list(range(1, CALLS + 1)), kept.call("size"))
"""


def test_calls_that_a_maps_items_make_side_by_side_run_one_at_a_time():
    assert run(SIBLINGS, "compiled") == (f"True {CALLS}\n", "", 0)
