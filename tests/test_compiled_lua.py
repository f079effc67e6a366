"""The Lua example run compiled: every program of tests/lua prints, fails and exits as the
reference mode does (its NAME.out, NAME.err and NAME.status), with each semantic the lowering
does not compile yet run as Python through the bridge; Lua functions are compiled program
functions (made by rt.function from a Python semantic, called through their generic entry),
recursion, tail calls (rt.tail_call from a Python semantic takes no depth) and errors inside
them included; a host function's wuna.Throw reaches the semantic that called it unchanged."""
import contextlib
import io
import os
import resource
import shutil
import subprocess
import sys

import pytest

import wuna

from support.lua import LUA_DIR, ROOT, TEST_PROGRAMS, run_lua_file, this_runs_share
from support.processes import run_python

PROGRAMS_DIR = ROOT / "tests" / "lua"
PROGRAMS = this_runs_share(TEST_PROGRAMS)


def expected(path):
    err = path.with_suffix(".err")
    status = path.with_suffix(".status")
    return (path.with_suffix(".out").read_text(), err.read_text() if err.exists() else "",
            int(status.read_text()) if status.exists() else 0)


@pytest.mark.parametrize("path", PROGRAMS, ids=[p.name for p in PROGRAMS])
def test_compiled_program_prints_and_fails_as_the_reference_mode(path):
    assert run_lua_file(path, "compiled") == expected(path)


RECURSION = """\
local function fib(n)
  if n < 2 then return n end
  return fib(n - 1) + fib(n - 2)
end
local function counter()
  local count = 0
  return function() count = count + 1; return count end
end
function fact(n)
  if n == 0 then return 1 end
  return n * fact(n - 1)
end
local c = counter()
c(); c()
print(fib(15), fact(10), c())
local function pick(...)
  local t = {...}
  return #t, t[1], select('#', ...)
end
print(pick(), pick(7, 8, 9))
local obj = {n = 3}
function obj:twice() return self.n * 2 end
print(obj:twice())
-- a chain of tail calls deeper than the depth limit takes no depth
local function loop(n, acc) if n == 0 then return acc end return loop(n - 1, acc + n) end
print(loop(30000, 0))
"""

FAILING = """\
local function inner(x)
  if x > 2 then error("too deep: " .. x) end
  return inner(x + 1) + 1
end
local function outer()
  return 1 + inner(0)
end
print("before")
print(outer())
print("never")
"""


@pytest.mark.parametrize("source", [RECURSION, FAILING], ids=["recursion", "failing"])
def test_lua_functions_compiled_give_the_reference_output_and_errors(tmp_path, source):
    path = tmp_path / "program.lua"
    path.write_text(source)
    reference = run_lua_file(path, "python")
    assert run_lua_file(path, "compiled") == reference
    if source is FAILING:
        out, err, status = reference
        assert status == 1 and out == "before\n"
        # the error's position and the calls that led to it
        assert "too deep: 3" in err and "in inner()" in err and "in outer()" in err


# A recursive function that indexes a table by a string key, then (one call deeper) a table
# of two items by an int key: compiled with the semantics that call a helper behind an inlined
# guard, the inner index read "Name" or "Suffixed" (a node kind) instead of "fast", or the
# process died of a segmentation fault inside the recursive call: a value freed too early.
NESTED_INDEX = [
    """\
local function ser(v)
  if type(v) == "table" then
    local keys = {}
    for k in pairs(v) do keys[#keys + 1] = k end
    local out = {}
    for _, k in ipairs(keys) do out[#out + 1] = "<" .. ser(v[k]) .. ">" end
    return table.concat(out, ",")
  end
  return v
end
print(ser({a = {"fast", "small"}}))
""",
    """\
local function ser(v)
  if type(v) == "table" then
    local keys = {}
    for k in pairs(v) do keys[#keys + 1] = k end
    local r = v[keys[1]]
    print(r == nil, type(r))
    return ser(r)
  end
  print("leaf", v)
  return v
end
print(ser({a = {"fast", "x"}}))
""",
    """local function ser(v, d)
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  local r = v[keys[1]]
  print(d, type(r))
  if d == 0 then ser(r, 1) end
  print("after", d)
end
ser({a = {"fast", "x"}}, 0)
print("end")
""",
]


@pytest.mark.parametrize("source", NESTED_INDEX, ids=["serialise", "reduced", "crashed"])
def test_a_nested_index_through_a_recursive_function_reads_the_item(tmp_path, source):
    path = tmp_path / "program.lua"
    path.write_text(source)
    reference = run_lua_file(path, "python")
    assert "fast" in reference[0] or "string" in reference[0]
    assert run_lua_file(path, "compiled") == reference


# string.format of a format with no conversion that takes an argument, its result spread into
# a call's arguments or a table: the fast code the first run compiles released, on the way
# out, a slot of the format's loop that the run never reached (no '%' to read), and a later
# call died of a segmentation fault. A cache of its own, so that the fast code runs.
FORMAT_WITHOUT_CONVERSIONS = """\
print(string.format("a"))
print(string.format("a"))
for i = 1, 2 do print(string.format("%%")) end
print(string.format("a"), string.format("b"))
local x, y = string.format("c"), ("d"):format()
local t = {string.format("e")}
print(x, y, t[1], #t)
"""


def test_a_format_without_conversions_runs_compiled_in_a_fresh_cache(tmp_path):
    path = tmp_path / "program.lua"
    path.write_text(FORMAT_WITHOUT_CONVERSIONS)
    reference = run_lua_file(path, "python")
    # lua5.4's output
    assert reference == ("a\na\n%\n%\na\tb\nc\td\te\t1\n", "", 0)
    assert run_lua_file(path, "compiled", cache=tmp_path / "cache") == reference


# The library as compiled code calls it: every function the bench programs (bench/modes.py,
# small) and LIBRARY call is compiled, none runs as Python. They ran as Python while they
# spread a run-time list into *args or handed the library closures over rt (tostring, print,
# table.insert and table.concat on the bench's hot paths), and pcall while its result could
# be read before it was set.
LIBRARY = """\
local mt = {__tostring = function(p) return "P(" .. p.x .. ")" end}
local p = setmetatable({x = 3}, mt)
print(p, tostring(p), type(p), string.format("%s|%5.1f|%d", p, 2.25, 7))
local proxy = setmetatable({}, {__index = {10, 20, 30}})
for i, v in ipairs(proxy) do io.write(i, "=", v, " ") end
print(table.concat({"a", "b", 3}, ","), table.unpack(proxy, 1, 2))
table.insert(proxy, 1, 5)
print(rawget(proxy, 1), rawlen(proxy), next({}), select("#", 1, 2), select(2, "x", "y"))
print(("abc"):sub(2), string.rep("ab", 3, "-"), ("x"):upper(), math.floor(2.5), math.max(1, 9))
local ok, e = pcall(error, {code = 1})
print(ok, type(e), tostring(nil), tonumber("0x10"), #string.char(104, 105))
"""


def bench_programs():
    """The bench programs at a small size, each in a block of its own."""
    sys.path.insert(0, str(ROOT / "bench"))
    try:
        import modes
    finally:
        sys.path.remove(str(ROOT / "bench"))
    return ["do\n%s\nend\n" % (text % modes.sized(values, 0.005, rescale))
            for text, values, rescale in modes.PROGRAMS.values()]


def test_the_library_runs_compiled_without_python_functions(lua):
    # one program, so that the test compiles once
    source = "".join(bench_programs()) + LIBRARY
    outputs = []
    for mode in ("python", "compiled"):
        program = lua.language.load(source, "library.lua")
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            program.run(mode, report=True)
        outputs.append(out.getvalue())
    assert outputs[1] == outputs[0]
    assert outputs[0].count("\n") == 10  # each bench program's line and LIBRARY's
    report = program.report()
    ran_as_python = {k[len("python function "):] for k in report["python_crossings"]
                     if k.startswith("python function ")}
    assert ran_as_python == set()
    # the process's table of refusals: none names a function of the example
    example = set(vars(lua)) | set(vars(lua.lualib)) | set(vars(lua.luacheck))
    refused = set(report["python_functions"]) & example
    assert not refused, {f: report["python_functions"][f] for f in refused}


def test_every_semantic_the_test_programs_run_compiles(lua):
    # Generating a program's code (compiled_ir emits nothing) meets every semantic its nodes
    # run; none may be left to run as Python, where the tables it is given are proxies (a
    # helper that takes a node only known at run time makes its semantic run as Python).
    for path in TEST_PROGRAMS:
        with open(path, encoding="utf-8", errors="replace", newline="") as f:  # as lua.py
            source = lua.file_text(f.read())
        try:
            program = lua.language.load(source, path.name)
        except wuna.LoadError:
            continue  # the programs that test syntax errors
        program.compiled_ir()
    assert lua.language.python_semantics() == {}


# Library fields read in a loop: table.insert, string.rep, math.max, a string's method (through
# the string table) and io.stdout's write (through its metatable's __index table).
LIBRARY_LOOP = """\
local t, s = {}, 0
for i = 1, %d do
  table.insert(t, i)
  s = s + math.max(i, 2) + (string.rep("a", i %% 3) == "aa" and 1 or 0)
  if ("ab"):upper() == "AB" then s = s + 1 end
  local w = io.stdout.write
end
print(#t, s)
"""


def test_library_tables_are_read_without_python(lua):
    # The library tables were Python objects (a host must be callable): every table.insert
    # read the table's dict and looked the field up in Python, two crossings a call. Compiled
    # code now takes the tables over as native records, so no crossing happens once per step.
    steps = 60
    program = lua.language.load(LIBRARY_LOOP % steps, "loop.lua")
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        program.run("compiled", report=True)
    assert out.getvalue() == "60\t1911\n"
    crossings = program.report()["python_crossings"]
    per_step = {k for k, n in crossings.items() if n >= steps}
    assert per_step == set(), crossings


# The string operations that count bytes (length, sub, order, upper, lower, reverse, find,
# %s with a width) ask whether a string is ASCII: str.isascii is no method compiled code
# answers, and each such operation went into Python. An ASCII string now stays native; a
# string that isn't ASCII still goes to Python, and its answers count its bytes.
STRING_LOOP = r"""local n, s = 0, "hello, world"
for i = 1, %d do
  n = n + #s + #(s:sub(2, 5)) + (s < "help" and 1 or 0) + #s:upper() + #s:lower()
  n = n + #s:reverse() + (s:find("wor", 1, true) or 0) + #string.format("%%14s", s)
end
local e = "\u{e9}t\u{e9}"
print(n, #e, e:sub(2, 3) == "\xa9t", e:upper(), e:reverse() == "\xa9\xc3t\xa9\xc3",
      e:find("t", 1, true), ("[%%6s]"):format(e), e < "\u{e9}u", "\xff" > e)
"""


def test_string_operations_on_ascii_strings_stay_native(lua):
    steps = 60
    source = STRING_LOOP % steps
    outputs = {}
    for mode in ("python", "compiled"):
        program = lua.language.load(source, "strings.lua")
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            program.run(mode, report=True)
        outputs[mode] = out.getvalue()
    # lua5.4's output
    assert outputs["python"] == ("4500\t5\ttrue\t\u00e9T\u00e9\ttrue\t3\t[ \u00e9t\u00e9]"
                                 "\ttrue\ttrue\n")
    assert outputs["compiled"] == outputs["python"]
    crossings = program.report()["python_crossings"]
    assert {k for k, n in crossings.items() if n >= steps} == set(), crossings


# A Lua function's results are one value, or a tuple made from a list (`tuple(values)`) for
# none or several: every `return` of two values, and every bare `return`, went into Python
# to make it. A list or a tuple now becomes a tuple natively; anything else still goes to
# Python, where it fails as Python fails.
MULTI_LOOP = """local function two(x) return x, x + 1 end
local function none() return end
local function all(...) return ... end
local s, n = 0, 0
for i = 1, %d do
  local a, b = two(i)
  none()
  n = n + select("#", all(i, nil, i)) + select("#", none())
  s = s + a + b
end
print(s, n, all(1, 2, 3))
"""


# A read of `self` asks the name's symbol whether it is a method's own parameter; the symbol is
# a Python object whose fields compiled code read through Python, three crossings a read, until
# the question was made one the compiler answers. string.format's %d wrote its digits with
# Python's format().
METHOD_LOOP = """local P = {}
P.__index = P
function P:get() return self.x end
function P.put(self, v) self.x = v end
local o = setmetatable({x = 1}, P)
local s = 0
for i = 1, %d do
  o:put(i)
  s = s + o:get() + #string.format("%%d|%%5d", i, -i)
end
print(s, string.format("%%d %%x", -7, 255))
"""


# string.byte and string.char encoded and decoded their strings through Python, and
# table.concat of a few items asked str.join of it (and of numbers failed there first).
BYTES_LOOP = r"""local n, last = 0, ""
for i = 1, %d do
  local s = string.char(65 + i %% 26, 97 + i %% 5)
  n = n + s:byte(1) + select("#", s:byte(1, -1))
  last = table.concat({i, s, i / 2}, ",") .. table.concat({s, s})
  n = n + #last
end
print(n, last, ("\u{e9}"):byte(1, -1))
"""


# A function statement with a dotted or method name copied its field list on every run, a list
# compiled code left to Python to build.
DEFINE_LOOP = """local t = {a = {}}
local s = 0
for i = 1, %d do
  function t.a.f(x) return x + i end
  function t.a:g(x) return self.f(x) * 2 end
  function t.h() return i end
  function gf() return -i end
  s = s + t.a.f(1) + t.a:g(i) + t.h() + gf()
end
print(s, t.a.f(0), gf())
"""

# Loops that ran through Python on every step, each with lua5.4's output at 60 steps.
NATIVE_LOOPS = [
    ("several_results", MULTI_LOOP, "3720\t180\t1\t2\t3\n"),
    ("method_self", METHOD_LOOP, "2301\t-7 ff\n"),
    ("ascii_bytes_and_short_concats", BYTES_LOOP, "5518\t60,Ia,30.0IaIa\t195\t169\n"),
    ("dotted_function_names", DEFINE_LOOP, "9210\t60\t-60\n"),
]


@pytest.mark.parametrize("name, source, expected", NATIVE_LOOPS, ids=[r[0] for r in NATIVE_LOOPS])
def test_a_loop_of_everyday_lua_asks_python_nothing_per_step(lua, name, source, expected):
    steps = 60
    outputs = {}
    for mode in ("python", "compiled"):
        program = lua.language.load(source % steps, name + ".lua")
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            program.run(mode, report=True)
        outputs[mode] = out.getvalue()
    assert outputs["python"] == expected
    assert outputs["compiled"] == outputs["python"]
    crossings = program.report()["python_crossings"]
    assert {k for k, n in crossings.items() if n >= steps} == set(), crossings


def test_a_later_run_reads_the_sources_facts_from_the_cache(tmp_path):
    # The first run parses the language's modules and keeps what it read of them beside the
    # compiled code; the runs after it, in either mode, take it from there and answer alike.
    program = PROGRAMS_DIR / "closures.lua"
    runs = []
    for mode in ["compiled", "compiled", "python"]:
        out = run_lua_file(program, mode, cache=tmp_path)
        # A file's inode changes when it is written again (renamed into place).
        facts = sorted((p.name, p.stat().st_ino) for p in (tmp_path / "wuna").glob("*.facts"))
        runs.append((*out, facts))
    assert runs[0][3], "facts were kept"
    assert runs[0] == runs[1] == runs[2], "and read, not written again"
    assert runs[0][:3] == expected(program)


# The optimized build that a first 'auto' run starts in the background (and waits for at exit)
# is the code of the next process, found under its key instead of built again. This program's
# first generation needs a second attempt (a Lua function's frame is found needing a heap frame
# halfway, and library loops give up unrolling); the next process knows the frame from the
# cache and generates the program in one attempt, and must still come to the same code.
AUTO_TWICE = """
import sys
import wuna
sys.path.insert(0, LUA_DIR)
import lualang
wuna.configure(cache=CACHE)
source = '''local function f(n) if n < 2 then return n end return f(n-1) + f(n-2) end
print(f(20))
local t = {}
for i = 1, 10 do t[#t+1] = tostring(i) end
print(table.concat(t, ","))
'''
program = lualang.language.load(source, "auto.lua")
program.run("auto")
report = program.report()
print(report["code"], report["cache"]["loaded"], report["cache"]["compiled"])
"""


def test_the_build_a_first_auto_run_leaves_is_the_code_of_the_next(tmp_path):
    script = AUTO_TWICE.replace("LUA_DIR", repr(str(LUA_DIR))).replace("CACHE",
                                                                        repr(str(tmp_path)))
    runs, objects = [], []
    for _ in range(2):
        out = run_python(script, timeout=600)
        runs.append((out.stdout, out.stderr, out.returncode))
        objects.append(sorted(p.name for p in tmp_path.glob("*.o")))
    printed = "6765\n1,2,3,4,5,6,7,8,9,10\n"
    # The first ran as Python while the build went on; the next runs the build's code.
    assert runs == [(printed + "None 0 0\n", "", 0), (printed + "optimized 1 0\n", "", 0)]
    assert objects[0] and objects[1] == objects[0], "no other build was made"


# An uncaught error whose message holds a byte that is no UTF-8: the compiled run wrote an
# empty message where the reference run writes it; both write the byte itself, as lua5.4 does
# (it was written as the text "\udcff").
UNCAUGHT_BYTES = {
    "error_value": 'error("bad\\xff")\n',
    "tostring_value": 'error(setmetatable({}, {__tostring = function() return "obj\\xfe" end}))\n',
    "field_name": 'local t = {}\nprint(t["\\xff"].x)\n',
}


@pytest.mark.parametrize("name", sorted(UNCAUGHT_BYTES))
def test_an_uncaught_message_with_a_byte_no_utf8_is_written_as_the_reference_mode_does(
        tmp_path, name):
    path = tmp_path / "program.lua"
    path.write_text(UNCAUGHT_BYTES[name])
    got = {mode: run_lua_file(path, mode, cache=tmp_path / "cache", text=False)
           for mode in ("python", "compiled")}
    assert got["compiled"] == got["python"]
    assert got["python"][2] == 1
    assert b"error[runtime]: " in got["python"][1]
    message = got["python"][1].split(b"error[runtime]: ", 1)[1].split(b"\n", 1)[0]
    assert message.endswith((b"bad\xff", b"obj\xfe", b"field '\xff')"))


# A string repeated by a library function pcall calls, then strings doubled n times, in
# pcall and uncaught: with n = 40 memory runs out in each.
MEMORY = """\
local n = tonumber(arg[1])
local ok, e = pcall(string.rep, string.rep("z", 2^20), n * 48)
print(ok, ok and #e or e)
ok, e = pcall(function()
  local s = "x"
  for i = 1, n do s = s .. s end
  return #s
end)
print(ok, e)
local s = "y"
for i = 1, n do s = s .. s end
print(#s)
"""


def limited_address_space():
    limit = 2048 * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer reserves more address space than the limit")
def test_memory_running_out_is_luas_not_enough_memory_in_both_modes(tmp_path):
    """The reference mode's Python MemoryError and compiled code's own failure both read as
    Lua's "not enough memory": with no position in pcall's message, and in the uncaught
    error's text. The compiled mode first runs the program with a small n, twice (fast code,
    then the optimized build), so that the run under the limit compiles nothing: LLVM treats a
    failed allocation as fatal."""
    path = tmp_path / "memory.lua"
    path.write_text(MEMORY)

    def run_with(mode, n, limit=None):
        return run_lua_file(path, mode, n, cache=tmp_path / "cache", preexec_fn=limit)

    for _ in range(2):
        assert run_with("compiled", "3") == ("true\t150994944\ntrue\t8\n8\n", "", 0)
    cached = sorted((tmp_path / "cache").rglob("*.o"))
    got = {mode: run_with(mode, "40", limited_address_space) for mode in ("python", "compiled")}
    assert sorted((tmp_path / "cache").rglob("*.o")) == cached, "compiled under the limit"
    assert got["compiled"] == got["python"]
    out, err, status = got["python"]
    assert (out, status) == ("false\tnot enough memory\n" * 2, 1)
    assert err.startswith("memory.lua:11:21: error[runtime]: not enough memory\n")
    if shutil.which("lua5.4"):
        theirs = subprocess.run(["lua5.4", path.name, "40"], cwd=tmp_path, capture_output=True,
                                text=True, preexec_fn=limited_address_space)
        assert (theirs.stdout, theirs.stderr) == (out, "lua5.4: not enough memory\n")


def test_a_compiled_run_with_other_arguments_compiles_nothing_new(tmp_path):
    """The script's arguments (the main chunk's `...`) are read as the program runs: once a
    program's code is cached (a first run, then a second for the optimized module's own
    code), a run with other arguments, or none, takes all of its code from the cache."""
    path = tmp_path / "args.lua"
    path.write_text('print(select("#", ...), ...)\nlocal a, b = ...\nprint(a, b, arg[1])\n'
                    'local function f(...) return ... end\nprint(f(...))\n')

    def run_with(*args):
        return run_lua_file(path, "compiled", *args, cache=tmp_path / "cache")

    for _ in range(2):
        assert run_with("x", "y") == ("2\tx\ty\nx\ty\tx\nx\ty\n", "", 0)
    cached = sorted((tmp_path / "cache").rglob("*.o"))
    assert run_with("p", "q", "r") == ("3\tp\tq\tr\np\tq\tp\np\tq\tr\n", "", 0)
    assert run_with() == ("0\nnil\tnil\tnil\n\n", "", 0)
    assert sorted((tmp_path / "cache").rglob("*.o")) == cached
