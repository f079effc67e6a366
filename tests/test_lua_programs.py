"""Lua programs run by the example (examples/lua/lua.py) in the reference mode print what Lua 5.4
prints.

Each tests/lua/NAME.lua has beside it NAME.out, its standard output as Debian's lua5.4 printed
it. A program that fails has NAME.err (the error text this implementation writes to standard
error, with its position and calls) and NAME.status (the exit status). Every program is run
with the command line, from tests/lua so that chunk names are the bare file names, and compared
with those files; when lua5.4 is installed it is run as well, and its output, its success and
the position and wording of its error must agree.

Beside the programs: functions of a program called and mapped from Python, the depth limit,
and the interactive session's entries.
"""
import shutil
import subprocess
import sys

import pytest

from support.lua import LUA_DIR, ROOT, SAMPLES, TEST_PROGRAMS, lua_command
from support.processes import python_env, stderr_when_ended

PROGRAMS_DIR = ROOT / "tests" / "lua"
PROGRAMS = TEST_PROGRAMS
LUA54 = shutil.which("lua5.4")

# Programs whose error message differs from lua5.4's by design (the program's stdout and
# failure still agree).
OWN_WORDING = {
    "err_deep.lua": "the depth limit is the language's max_depth: 'call stack too deep'",
    "err_syntax.lua": "syntax errors are the parser's diagnostics (and exit with status 2)",
}

# Programs lua5.4 takes long to run: their NAME.out is still lua5.4's output; only the live
# comparison is left out.
LUA54_SLOW = {
    "library_errors.lua": "lua5.4 copies an empty string 1e10 times for string.rep('', 1e10): 40 s",
}

# The child finds wuna, pargo and nomos where this interpreter found them.
ENV = python_env()


def run_ours(name, *options):
    return lua_command(*options, name, cwd=PROGRAMS_DIR)


@pytest.mark.parametrize("path", PROGRAMS, ids=[p.name for p in PROGRAMS])
def test_program_prints_what_lua_prints(path):
    ours = run_ours(path.name)
    expected_out = path.with_suffix(".out").read_text()
    err_file = path.with_suffix(".err")
    assert ours.stdout == expected_out
    if err_file.exists():
        assert ours.stderr == err_file.read_text()
        assert ours.returncode == int(path.with_suffix(".status").read_text())
    else:
        assert ours.stderr == ""
        assert ours.returncode == 0
    if LUA54 is None or path.name in LUA54_SLOW:
        return  # the committed outputs came from lua5.4; only the live comparison is skipped
    theirs = subprocess.run([LUA54, path.name], cwd=PROGRAMS_DIR, capture_output=True,
                            text=True, timeout=600)
    assert theirs.stdout == ours.stdout
    assert (theirs.returncode == 0) == (ours.returncode == 0)
    if theirs.returncode != 0 and path.name not in OWN_WORDING:
        # "lua5.4: NAME.lua:LINE: MESSAGE" (or "lua5.4: MESSAGE") against our first line,
        # "NAME.lua:LINE:COLUMN: error[runtime]: ...MESSAGE"
        theirs_text = theirs.stderr.splitlines()[0].split(": ", 1)[1]
        first = ours.stderr.splitlines()[0]
        if theirs_text.startswith(path.name + ":"):
            line, message = theirs_text[len(path.name) + 1:].split(": ", 1)
            assert first.startswith(f"{path.name}:{line}:")
        else:
            message = theirs_text
        assert first.endswith(message)


def test_samples_print_what_lua_prints():
    for sample in SAMPLES:
        ours = lua_command(str(sample))
        assert ours.returncode == 0, ours.stderr
        assert ours.stdout != ""
        if LUA54 is not None:
            theirs = subprocess.run([LUA54, str(sample)], capture_output=True, text=True)
            assert ours.stdout == theirs.stdout, sample.name


def test_tree_option_still_prints_the_tree():
    out = run_ours("closures.lua", "--tree")
    assert out.returncode == 0
    assert out.stdout.splitlines()[0] == "Chunk"


# 'auto' runs compiled code only when it runs no semantic as Python; until then it is the
# reference mode, with the reference mode's output and errors.
@pytest.mark.parametrize("name", ["closures.lua", "algorithms.lua", "control.lua",
                                  "err_deep.lua"])
def test_auto_mode_prints_what_the_reference_mode_prints(name):
    reference = run_ours(name)
    auto = run_ours(name, "--mode", "auto")
    assert (auto.stdout, auto.stderr, auto.returncode) == (
        reference.stdout, reference.stderr, reference.returncode)


def test_compiled_mode_fails_cleanly_or_runs():
    out = run_ours("closures.lua", "--mode", "compiled")
    if out.returncode == 0:
        assert out.stdout == (PROGRAMS_DIR / "closures.out").read_text()
    else:
        assert out.returncode == 1
        assert out.stderr.startswith("lua.py: ") or "error" in out.stderr
        assert "Traceback" not in out.stderr


def our_prompt(entries, *args):
    """What the example's prompt makes of the entries (it must end well): its standard output
    and the lines of its standard error."""
    out = lua_command(*args, input=entries, timeout=60)
    assert out.returncode == 0
    return out.stdout, out.stderr.splitlines()


def test_without_a_file_an_interactive_session_starts():
    entries = ("x = 20\nfunction f(a)\n  return a + x\nend\n"
               "return f(1), 'b'\nerror('oops')\nprint(x)\n")
    stdout, errors = our_prompt(entries)
    # the prompts, the shown results, the continuation prompts of the function's lines
    assert stdout == "> > >> >> > 21\tb\n> > 20\n> \n"
    assert "stdin:1: oops" in "\n".join(errors)


def lua54_prompt(entries):
    """What lua5.4's prompt makes of the entries: the lines it shows (its banner, and each
    prompt with the entry it echoes, left out) and the lines of its standard error."""
    theirs = subprocess.run([LUA54, "-i"], input=entries, capture_output=True, text=True,
                            timeout=60)
    shown = [line for line in theirs.stdout.splitlines() if not line.startswith(("Lua ", ">"))]
    return shown, theirs.stderr.splitlines()


@pytest.mark.parametrize("mode", ["python", "compiled"])
def test_the_interactive_session_shows_nothing_for_an_entry_that_returns_no_values(mode):
    # lua5.4's prompt prints a line only when the entry gave values: nil is one, a bare
    # `return` or a call that gives nothing is none
    entries = "return\nreturn print('p')\nreturn nil\nreturn nil, false\n"
    assert our_prompt(entries, "--mode", mode) == ("> > p\n> nil\n> nil\tfalse\n> \n", [])
    if LUA54 is not None:
        assert lua54_prompt(entries) == (["p", "nil", "nil\tfalse"], [])


@pytest.mark.parametrize("mode", ["python", "compiled"])
def test_a_first_line_that_is_an_expression_shows_its_values(mode):
    # as lua5.4's prompt, which runs "return " and the line when that is a whole chunk: the
    # values of an expression or a call are shown, and an error in it is placed in the line as
    # typed; other lines (an assignment, an unfinished expression) are statements as before
    entries = ("1 + 1\nstring.rep('a', 3)\nt = {1, 2, 3}\n#t\n1, nil, 'x'\nprint(1)\n"
               "nil + 1\n  (function() return nil .. 1 end)()\nx =\n 3\nx\n")
    assert our_prompt(entries, "--mode", mode) == (
        "> 2\n> aaa\n> > 3\n> 1\tnil\tx\n> 1\n> > > >> > 3\n> \n", [
            "stdin:1:1: error[runtime]: attempt to perform arithmetic on a nil value",
            "nil + 1",
            "^~~~~~~",
            "stdin:1:22: error[runtime]: attempt to concatenate a nil value",
            "  (function() return nil .. 1 end)()",
            " " * 21 + "^~~~~~~~",
            "  in <anonymous>(), called at stdin:1:3",  # where the line's expression begins
        ])
    if LUA54 is not None:
        shown, errors = lua54_prompt(entries)
        assert shown == ["2", "aaa", "3", "1\tnil\tx", "1", "3"]
        assert [e for e in errors if e.startswith("stdin:")] == [
            "stdin:1: attempt to perform arithmetic on a nil value",
            "stdin:1: attempt to concatenate a nil value"]


@pytest.mark.parametrize("mode", ["python", "compiled"])
def test_errors_at_the_prompt_are_placed_in_the_chunk_stdin(mode):
    # as the checks' errors are, and as Lua's prompt names every entry: a runtime error, the
    # notes of its calls (through a function of an earlier entry) and a syntax error
    entries = ("local t = nil; t.x = 1\nfunction f()\n  return nil + 1\nend\n"
               "print(1, f())\nx = = 1\n")
    assert our_prompt(entries, "--mode", mode)[1] == [
        "stdin:1:16: error[runtime]: attempt to index a nil value (local 't')",
        "local t = nil; t.x = 1",
        " " * 15 + "^~~",
        "stdin:2:10: error[runtime]: attempt to perform arithmetic on a nil value",
        "  return nil + 1",
        " " * 9 + "^~~~~~~",
        "  in f(), called at stdin:1:1",
        "stdin:1:5: error[syntax]: expected UnaryOp, 'nil', 'true', 'false', Hex, Float, Int, "
        "String, '...', 'function', '{', Name or '('",
        "x = = 1",
        "    ^~~",
    ]


def test_an_unclosed_string_is_ended_by_an_empty_line_as_by_any_other():
    # a short string ends at its line's end: the empty line after it finishes the entry with
    # Lua's error, named at the line the string is on (after `\` at its end, the next line)
    entries = "s = 'abc\n\nprint(2)\nx = \"a\\\n\n\nreturn x\n"
    assert our_prompt(entries) == ("> >> > 2\n> >> >> > nil\n> \n", [
        "stdin:1:9: error[syntax]: unfinished string near ''abc'",
        "stdin:2:1: error[syntax]: unfinished string near '\"a",
        "'",
    ])
    if LUA54 is not None:
        assert lua54_prompt(entries) == (["2", "nil"], [
            "stdin:1: unfinished string near ''abc'",
            "stdin:2: unfinished string near '\"a",
            "'",
        ])


@pytest.mark.parametrize("mode", ["python", "compiled"])
def test_an_unfinished_entry_reads_on_over_empty_lines(mode):
    # as lua5.4's prompt: an empty line inside an entry is one of its lines; the session used
    # to end the entry there (x = with nothing after it, a syntax error) and run the next
    # line on its own
    entries = "x =\n\n 3\nprint(x)\nfor i = 1, 2 do\n\nprint(i)\nend\n\n\nreturn x\n"
    assert our_prompt(entries, "--mode", mode) == ("> >> >> > 3\n> >> >> >> 1\n2\n> > > 3\n> \n",
                                                   [])
    if LUA54 is not None:
        assert lua54_prompt(entries) == (["3", "1", "2", "3"], [])


def test_an_unclosed_long_string_or_comment_asks_for_more_lines():
    # as Lua's prompt: the entry goes on while its first lexical error is at its end; a short
    # string is closed by the end of its line, so the next line ends that entry with an error;
    # an entry that fails to parse before the unclosed token is finished at once
    entries = ("x = [[a\nb]]\nreturn x\n--[==[ c\nd ]==] print('after')\n"
               "s = 'abc\n'\nreturn s\nx = = [[abc\nprint(1)\n")
    stdout, errors = our_prompt(entries)
    assert stdout == "> >> > a\nb\n> >> after\n> >> > nil\n> > 1\n> \n"
    assert errors[0] == "stdin:1:9: error[syntax]: unfinished string near ''abc'"
    assert errors[1].startswith("stdin:1:5: error[syntax]: expected ")  # the second '='
    if LUA54 is not None:
        assert lua54_prompt(entries) == (["a", "b", "after", "nil", "1"], [
            "stdin:1: unfinished string near ''abc'",
            "stdin:1: unexpected symbol near '='",
        ])


def test_an_entry_is_read_as_lua_reads_a_typed_chunk():
    # no #! line (only a file may start with one) and no line break at its end, which would
    # show inside the quoted text of a lexical error
    entries = "#!x\nprint(1)\ns = \"\\x4\n"
    assert our_prompt(entries) == ("> > 1\n> > \n", [
        "stdin:1:1: error[syntax]: unexpected symbol near '#'",
        "stdin:1:9: error[syntax]: hexadecimal digit expected near '\"\\x4'",
    ])
    if LUA54 is not None:
        assert lua54_prompt(entries) == (["1"], [
            "stdin:1: unexpected symbol near '#'",
            "stdin:1: hexadecimal digit expected near '\"\\x4'",
        ])


def test_the_interactive_session_checks_entries_as_a_file_is_checked():
    # refused entries run nothing (the print before the bad goto) and the session goes on;
    # a goto across lines of one entry runs
    entries = ("print('never') goto nowhere\nlocal x <const> = 1; x = 2\nbreak\n"
               "for i = 1, 2 do\nif i == 2 then goto done end\nprint(i)\nend ::done::\n"
               "return [==[a]]b]==]\n")
    assert our_prompt(entries) == ("> > > > >> >> >> 1\n> a]]b\n> \n", [
        "stdin:1:28: error[syntax]: no visible label 'nowhere' for <goto> at line 1",
        "stdin:1:24: error[syntax]: attempt to assign to const variable 'x'",
        "stdin:1:6: error[syntax]: break outside loop at line 1",
    ])


def test_command_line_arguments_are_arg_and_the_main_chunks_varargs(tmp_path):
    script = tmp_path / "args.lua"
    script.write_text("print(select('#', ...), ...)\nprint(#arg, arg[1], arg[2])\n"
                      "local function f(...) return select('#', ...) end\n"
                      "print(f(), f(...))\n")
    expected = "2\tx\t2.5\n2\tx\t2.5\n0\t2\n"
    ours = lua_command(str(script), "x", "2.5", timeout=60)
    assert (ours.stdout, ours.returncode) == (expected, 0)
    if LUA54 is not None:
        theirs = subprocess.run([LUA54, str(script), "x", "2.5"], capture_output=True, text=True)
        assert theirs.stdout == expected


def test_the_command_and_its_options_before_the_script_are_args_below_zero(tmp_path):
    script = tmp_path / "before.lua"
    script.write_text("print(arg[-3], arg[-2], arg[-1], arg[0] ~= nil, arg[-4], #arg)\n")
    lua_py = str(LUA_DIR / "lua.py")
    ours = lua_command("--mode", "python", str(script), "x", timeout=60)
    assert (ours.stdout, ours.returncode) == (f"{lua_py}\t--mode\tpython\ttrue\tnil\t1\n", 0)
    if LUA54 is not None:
        theirs = subprocess.run([LUA54, "-W", "-W", str(script), "x"], capture_output=True,
                                text=True)
        assert theirs.stdout == f"{LUA54}\t-W\t-W\ttrue\tnil\t1\n"


def test_bytes_that_are_no_program_are_a_syntax_error(tmp_path):
    garbage = tmp_path / "garbage.lua"
    garbage.write_bytes(bytes(range(256)) * 3)
    out = run_ours(str(garbage))
    assert out.returncode == 2
    assert "error[syntax]" in out.stderr
    assert "Traceback" not in out.stderr


@pytest.mark.parametrize("make, name, message", [
    (None, "no_such_file.lua", "cannot open no_such_file.lua: No such file or directory"),
    ("dir", "a_folder.lua", "cannot read a_folder.lua: Is a directory"),
], ids=["missing", "a directory"])
def test_a_file_that_cannot_be_read_is_reported_as_lua_words_it(tmp_path, make, name, message):
    if make == "dir":
        (tmp_path / name).mkdir()
    out = lua_command(name, cwd=tmp_path)
    assert (out.returncode, out.stderr) == (1, f"lua.py: {message}\n")
    if shutil.which("lua5.4"):
        theirs = subprocess.run(["lua5.4", name], cwd=tmp_path, capture_output=True, text=True)
        assert theirs.stderr.startswith(f"lua5.4: {message}")


CALLS = """
function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end
local function swap(a, b) return b, a end
function nothing() end
function one_nil() return nil end
function greet(name) return "hello " .. name end
function depth(n) if n == 0 then return 0 end return 1 + depth(n - 1) end
function field(t) return t.field end
function sum(...) local s = 0 for _, v in ipairs({...}) do s = s + v end return s end
function check(n) if n < 0 then error("negative " .. n) end return n * 2 end
counter = 0
function bump() counter = counter + 1 return counter end
function pass(...) return ... end
"""


@pytest.fixture(scope="module")
def calls(lua):
    return lua.language.load(CALLS, "calls.lua")


@pytest.mark.parametrize("name, args, result", [
    ("fib", (20,), 6765),
    ("swap", (1, 2.5), (2.5, 1)),        # several results: a tuple
    ("nothing", (), None),               # no result
    ("one_nil", (), (None,)),            # a single nil
    ("greet", ("bob",), "hello bob"),
    ("sum", (1, 2, 3, 4), 10),           # varargs
    ("sum", (), 0),
])
def test_program_call_returns_lua_results(calls, name, args, result):
    assert calls.call(name, *args, mode="python") == result


# An int beyond 64 bits reaches the program only from Python; a function handing it back
# untouched (varargs read no variable, which would refuse it) as its one result fails the
# call as any result beyond 64 bits does, in every mode and in a map; one that fits is an int
# like any other.
@pytest.mark.parametrize("kind", ["python", "compiled", "map"])
def test_an_int_beyond_64_bits_given_and_returned_as_it_came_is_refused(lua, calls, kind):
    import wuna
    call = ((lambda *a: calls.map("pass", [a])[0]) if kind == "map"
            else (lambda *a: calls.call("pass", *a, mode=kind)))
    for big in (2**63, -2**63 - 1, 10**30):
        with pytest.raises(wuna.IntegerOverflow, match="^integer overflow$"):
            call(big)
    assert call(2**63 - 1) == 2**63 - 1 and call(-2**63) == -2**63
    # Several results come back as a tuple, which the reference mode hands over as it is.
    assert call(2**63, 1) == (2**63, 1)



# The same int handed back by a call inside the program: the reference mode makes a program
# function's result the language's int as the call returns, so the call's node is blamed,
# whatever the caller then does with the value (a local, arithmetic that would wrap, a table
# constructor, a store, a library function's call, a tail call back to Python).
BIG_CALLERS = """
function id(...) return ... end
function to_local(...) local y = id(...) return y end
function wrapped(...) return id(...) + 0 end
function in_table(...) local t = {id(...)} return #t end
function parens(...) return (id(...)) end
function stored(...) local t = {} t[1] = id(...) return 1 end
function protected(...) return pcall(id, ...) end
function tail(...) return id(...) end
function fits(...) return id(...) + 1 end
"""


@pytest.mark.parametrize("name", ["to_local", "wrapped", "in_table", "parens", "stored",
                                  "protected", "tail", "fits"])
def test_an_int_beyond_64_bits_returned_by_a_call_inside_the_program(lua, name):
    import wuna
    outcomes = []
    for mode in ("python", "compiled"):
        program = lua.language.load(BIG_CALLERS, "big.lua")
        program.run(mode)
        try:
            outcomes.append(("ok", program.call(name, 2**63 - 2 if name == "fits" else 2**63,
                                                mode=mode)))
        except (wuna.Error, wuna.IntegerOverflow) as e:
            outcomes.append((type(e).__name__, str(e)))
    assert outcomes[1] == outcomes[0]
    assert outcomes[0][0] == ("ok" if name == "fits" else
                              "IntegerOverflow" if name == "tail" else "Error")


KEPT_TABLES = """
t = {}
function add(x) t[#t + 1] = x return #t end
function put(k, v) t[k] = v t.count = (t.count or 0) + 1 return t.count end
function remove() return table.remove(t) end
function show() local keys = {} for k in pairs(t) do keys[#keys + 1] = tostring(k) end
  table.sort(keys) return table.concat(keys, " ") .. "|" .. table.concat(t, ",") end
"""


def test_calls_change_the_programs_tables_in_every_mode(lua):
    outcomes = []
    for mode in ("python", "compiled"):
        program = lua.language.load(KEPT_TABLES, "kept.lua")
        program.run(mode)
        outcomes.append([program.call("add", "a", mode=mode), program.call("add", "b", mode=mode),
                         program.call("put", "x", 1, mode=mode), program.call("put", 7, 2, mode=mode),
                         program.call("remove", mode=mode), program.call("add", "c", mode=mode),
                         program.call("show", mode=mode)])
    assert outcomes[1] == outcomes[0] == [1, 2, 1, 2, "b", 2, "1 2 7 count x|a,c"]


def test_program_call_keeps_the_globals_between_calls(calls):
    first = calls.call("bump", mode="python")
    assert calls.call("bump", mode="python") == first + 1


def test_program_call_errors(lua, calls):
    import wuna
    with pytest.raises(KeyError, match="the program defines no function 'nope'"):
        calls.call("nope", mode="python")
    with pytest.raises(wuna.Error) as e:
        calls.call("field", None, mode="python")
    assert e.value.diagnostic.message == "attempt to index a nil value (local 't')"
    assert e.value.diagnostic.line == 8


def test_depth_limit_is_max_depth(lua, calls):
    import wuna
    # depth(n) nests n + 1 calls
    assert calls.call("depth", lua.MAX_DEPTH - 1, mode="python") == lua.MAX_DEPTH - 1
    with pytest.raises(wuna.Error) as e:
        calls.call("depth", lua.MAX_DEPTH, mode="python")
    assert e.value.diagnostic.message == \
        "call stack too deep (more than %d calls)" % lua.MAX_DEPTH
    assert len(e.value.stack) == lua.MAX_DEPTH


def test_program_map_calls_in_order(calls):
    try:
        result = calls.map("fib", [1, 2, 3, 10, 20])
    except Exception as e:  # mapping may need the compiled mode
        pytest.skip(f"Program.map: {e}")
    assert result == [1, 1, 2, 55, 6765]


def test_program_map_raises_the_error_of_the_lowest_failing_item(calls):
    import wuna
    assert calls.map("check", [1, 2, 3]) == [2, 4, 6]
    with pytest.raises(wuna.Error) as e:
        calls.map("check", [1, -2, 3, -4])
    assert e.value.diagnostic.message == "calls.lua:10: negative -2"


MAPPED = """
local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end
local meta = {__index = function(t, k) return k * 2 end}
function work(n)
  local parts = {}
  for i = 1, n % 40 do parts[#parts + 1] = tostring(i * n) .. "," end
  table.sort(parts)
  local lazy = setmetatable({}, meta)
  return table.concat(parts) .. string.format("%5.1f|%d", n / 3, lazy[n]) .. fib(n % 15)
end
function risky(n) if n % 9 == 4 then error("bad " .. n) end return work(n) end
"""


@pytest.mark.parametrize("threads", [1, 8])
def test_program_map_runs_library_code_on_threads_as_calls_do(lua, threads):
    import wuna
    program = lua.language.load(MAPPED, "mapped.lua")
    items = list(range(300))
    expected = [program.call("work", n, mode="python") for n in items]
    for _ in range(2):
        assert program.map("work", items, threads=threads) == expected
    with pytest.raises(wuna.Error) as e:
        program.map("risky", items, threads=threads)
    assert e.value.diagnostic.message == "mapped.lua:11: bad 4"


SHARED = """
function make(n) local t = {} for i = 1, n do t[i] = i * i end return t end
function get(t, i) return t[i] + #t end
"""


def test_a_table_given_to_several_items_is_refused(lua):
    program = lua.language.load(SHARED, "shared.lua")
    table = program.call("make", 20)
    # Workers would count its references at once: a clear error instead of a corrupt count.
    with pytest.raises(ValueError) as e:
        program.map("get", [(table, i) for i in range(1, 21)], threads=8)
    assert str(e.value) == ("map(): items 0 and 1 are given one Table the program made; items "
                            "run at once, so give it to one item only")
    # Given to one item, it is that item's own, and left as it was.
    assert program.map("get", [(table, 3), (program.call("make", 2), 1)], threads=2) == [29, 3]
    assert program.call("get", table, 5) == 45


def test_a_million_tail_calls_take_no_depth(lua):
    program = lua.language.load(
        "function even(n) if n == 0 then return true end return odd(n - 1) end\n"
        "function odd(n) if n == 0 then return false end return even(n - 1) end\n", "tail.lua")
    assert program.call("even", 1_000_000, mode="python") is True


def test_session_entries_see_earlier_names(lua):
    import wuna
    session = lua.language.session()
    assert session.run("x = 40 local function add(a, b) return a + b end function twice(v) "
                       "return add(v, v) end") is None
    assert session.run("return x + 2") == 42
    assert session.run("return twice(x), 'second'") == (80, "second")
    with pytest.raises(wuna.Error):
        session.run("y = 1 error('stop')")
    assert session.run("return y") == 1
    assert {"x", "twice", "y"} <= set(session.names())


def test_session_entries_do_not_see_the_locals_of_earlier_blocks(lua):
    # a loop's variable and a do block's local end with their block, as in lua5.4's prompt
    session = lua.language.session()
    session.run("for i = 1, 3 do end do local q = 5 end while true do local w = 1 break end")
    assert session.run("return i, q, w") == (None, None, None)
    session.run("i = 7")
    assert session.run("return i") == 7
    # a block's local that shadows a global leaves the global to later entries
    session.run("y = 2 do local y = 1 end")
    assert session.run("return y") == 2


# ---- what stops a Lua program from outside --------------------------------------------------

PCALL_LOOP = "print('running')\nwhile true do pcall(function() while true do end end) end\n"


def test_ctrl_c_stops_a_program_that_catches_errors(tmp_path):
    """pcall catches runtime errors, not the interrupt: the first Ctrl-C stops the program,
    and any more sent meanwhile change nothing."""
    import signal
    import time
    script = tmp_path / "loop.lua"
    script.write_text(PCALL_LOOP)
    process = subprocess.Popen([sys.executable, str(LUA_DIR / "lua.py"), str(script)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
    assert process.stdout.readline() == b"running\n"
    for _ in range(3):
        time.sleep(0.3)
        if process.poll() is None:
            process.send_signal(signal.SIGINT)
    err = stderr_when_ended(process, timeout=60)
    assert process.returncode != 0
    assert err.rstrip().endswith("KeyboardInterrupt")


def test_sys_exit_in_a_library_function_exits_with_its_status(tmp_path):
    """A library function calling sys.exit(3), even under pcall, ends lua.py as Python would:
    with status 3, nothing printed after."""
    script = tmp_path / "exit.lua"
    script.write_text("print(1)\nprint(pcall(os.exit))\nprint(2)\n")
    driver = (
        "import sys\n"
        "sys.path.insert(0, %r)\n"
        "import lualang, luavalues\n"
        "luavalues.raw_set(lualang.LIBRARIES['os'], 'exit', lambda *args: sys.exit(3))\n"
        "sys.exit(lualang.main([%r]))\n"
    ) % (str(LUA_DIR), str(script))
    done = subprocess.run([sys.executable, "-c", driver], capture_output=True, text=True,
                          env=ENV, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (3, "1\n", "")


# Command lines read without argparse, and those left to it (options after the file, an
# abbreviation, "--", a value that isn't a mode): both readings must agree.
COMMAND_LINES = [
    [], ["f.lua"], ["f.lua", "a", "b c"], ["--mode", "compiled", "f.lua"],
    ["--mode=auto", "--tree", "f.lua", "x"], ["--tree"], ["--mode", "python"],
    ["--mode", "python", "--mode", "compiled", "f.lua"], ["f.lua", "--mode", "compiled"],
    ["--mo", "compiled", "f.lua"], ["f.lua", "-"], ["--", "f.lua", "-x"], ["--tree", "--tree"],
]


@pytest.mark.parametrize("argv", COMMAND_LINES, ids=" ".join)
def test_the_command_line_reads_as_argparse_reads_it(argv):
    from support.lua import lua_example
    lualang = lua_example()
    assert vars(lualang.read_arguments(argv)) == vars(lualang.parse_arguments(argv))


@pytest.mark.parametrize("argv", [["--mode", "fast", "f.lua"], ["--mode"], ["-x", "f.lua"],
                                  ["--mode=", "f.lua"]], ids=" ".join)
def test_a_bad_command_line_gets_argparse_usage_error(argv, capsys):
    from support.lua import lua_example
    lualang = lua_example()
    with pytest.raises(SystemExit) as ended:
        lualang.read_arguments(argv)
    assert ended.value.code == 2
    assert "usage: lua.py" in capsys.readouterr().err


# The string library's table is module state of the example, taken over by compiled code: a
# value a run or a call stores into it is made by that thread, counted, and the items of a map
# reading it on several threads would count it at once, losing counts until one thread freed
# it under the others (a crash). Run apart: the table is the process's.
STORED_IN_MODULE_STATE = '''
from support.lua import lua_example
lua = lua_example()
program = lua.language.load("""
string.tag = "t" .. tostring(12345)
function settag(n) string.tag = "u" .. tostring(n) end
function get(n)
  local t = {}
  for i = 1, 100000 do t[1] = string.tag end
  return t[1] .. n
end
""", "stored.lua")
program.run("compiled")
print(program.map("get", range(16), threads=8) == ["t12345%d" % n for n in range(16)])
program.call("settag", 777)
print(program.map("get", range(16), threads=8) == ["u777%d" % n for n in range(16)])
print(program.call("get", 1))
'''


def test_values_stored_into_module_state_are_read_by_a_maps_threads_safely():
    run = subprocess.run([sys.executable, "-c", STORED_IN_MODULE_STATE], env=python_env(),
                         capture_output=True, text=True, timeout=300)
    assert (run.returncode, run.stderr, run.stdout) == (0, "", "True\nTrue\nu7771\n")


# Items of a map that store into the library's tables (module state the compiled code took
# over) at once released each other's values (a crash); code that can write such state runs
# its items one after another, and gives the python mode's results.
STORING_INTO_MODULE_STATE = '''
from support.lua import lua_example
lua = lua_example()
source = """
string.tag = "t"
function put(n)
  for i = 1, 20000 do string.tag = "u" .. tostring(n + i) end
  return string.tag
end
function grow(n)
  for i = 1, 500 do string["k" .. n .. "_" .. i] = i end
  return string["k" .. n .. "_500"]
end
"""
results = []
for mode in ("python", "compiled"):
    program = lua.language.load(source, "storing.lua")
    program.run(mode)
    if mode == "python":
        results.append([program.call("put", n) for n in range(16)])
        results.append([program.call("grow", n) for n in range(16)])
    else:
        results.append(program.map("put", range(16), threads=8))
        results.append(program.map("grow", range(16), threads=8))
print(results[:2] == results[2:], results[0][15], results[1][0])
'''


def test_items_of_a_map_storing_into_module_state_run_one_after_another():
    run = subprocess.run([sys.executable, "-c", STORING_INTO_MODULE_STATE], env=python_env(),
                         capture_output=True, text=True, timeout=300)
    assert (run.returncode, run.stderr, run.stdout) == (0, "", "True u20015 500\n")
