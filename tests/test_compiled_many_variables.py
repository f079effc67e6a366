"""A long function with many variables, compiled. Every call that needs the function's
variables in a frame (a piece of a function cut up, a helper compiled out of line) copied each
variable from its stack slot into the frame and back: code growing with the function's length
times its variables, so that a Lua function of 200 `local` lines took thirteen minutes to
compile. Past a budget of such copies the function now keeps its variables in a heap frame,
and its code grows with its length alone; it runs as the reference mode and lua5.4 run it."""
import re

import pytest

from support.lua import lua54_stdout, run_lua_file


def locals_function(n):
    body = "".join(f"  local a{i} = n + {i}\n" for i in range(n))
    return f"local function f(n)\n{body}  return a0 + a{n - 1}\nend\nprint(f(3))\n"


def ir_lines(ir):
    inside = False
    count = 0
    for line in ir.splitlines():
        if re.match(r"define ", line):
            inside = True
        elif line == "}":
            inside = False
        elif inside:
            count += 1
    return count


def test_the_code_of_a_function_grows_with_its_length_not_its_length_times_its_variables(lua):
    sizes = {n: ir_lines(lua.language.load(locals_function(n), "locals.lua").compiled_ir())
             for n in (160, 320)}
    # Each further line is a piece of about the same size; with every variable copied at
    # every piece's call, doubling the lines made four times the copies.
    assert sizes[320] < 2.5 * sizes[160], sizes


def function_of(n, steps, before, after):
    """A function f of n locals a0.., each followed by the lines of steps[i % len(steps)]
    ({i} standing for its number), between the lines before and after."""
    lines = list(before)
    for i in range(n):
        lines.append(f"  local a{i} = n + {i}")
        lines += [line.replace("{i}", str(i)) for line in steps[i % len(steps)]]
    return "\n".join(lines + after) + "\n"


# Every few variables something that reads or writes them from elsewhere: a closure that
# changes one, a loop with break, an error caught by pcall, a recursive call; the results are
# summed after the calls, so a value lost on the way back from a call shows.
CLOSURES = [[], [], [],
            ["  fns[#fns + 1] = function() a{i} = a{i} + 1; return a{i} end"],
            [],
            ["  for j = 1, 3 do if j == 2 then break end a{i} = a{i} + j end"],
            [],
            ["  local ok, err = pcall(function() error('e{i}') end)",
             "  if not ok then a{i} = a{i} + #err end"],
            [],
            ["  if n > 1 then a{i} = a{i} + f(n - 1) end"]]


def many_variables(n):
    total = " + ".join(f"a{i}" for i in range(0, n, 7))
    return function_of(
        n, CLOSURES,
        ["local function f(n, ...)", "  local extra = select('#', ...)", "  local fns = {}"],
        ["  local s = 0", "  for k = 1, #fns do s = s + fns[k]() + fns[k]() end",
         f"  return {total} + s + extra", "end", "print(f(3, 'x', 'y'))", "print(f(1))"])


# The same without nested functions, which give the function around them a heap frame of
# their own accord: here only the copies its calls would make decide.
CALLS = [["  if n > 0 then a{i} = a{i} + f(n - 1) end"],
         ["  a{i} = a{i} + bump(a{i}, {i})"],
         ["  while true do a{i} = a{i} + 1; if a{i} % 3 == 0 then break end end"],
         ["  local ok{i}, e{i} = pcall(bad, a{i})", "  if not ok{i} then a{i} = a{i} + #e{i} end"]]


def flat_many_variables(n):
    total = " + ".join(f"a{i}" for i in range(0, n, 3))
    return function_of(
        n, CALLS,
        ["function bump(x, y) return (x + y) % 7 end",
         "function bad(x) local t = nil; return t.x + x end",
         "local function f(n, ...)", "  local extra = select('#', ...)"],
        [f"  return {total} + extra", "end", "print(f(2, 'x', 'y'))", "print(pcall(f, 1))"])


ERRS = ("local function g()\n" + "".join(f"  local b{i} = {i}\n" for i in range(60)) +
        "  local t = nil\n  return b59 + t.x\nend\nprint(pcall(g))\ng()\n")


@pytest.mark.parametrize("source, lines", [
    (many_variables(70), 2),
    (flat_many_variables(60), 2),
    (many_variables(70) + ERRS, 3),
], ids=["closures", "calls", "errors"])
def test_a_function_of_many_variables_runs_as_the_reference_mode(tmp_path, source, lines):
    path = tmp_path / "many.lua"
    path.write_text(source)
    python = run_lua_file(path, "python")
    assert python[0].count("\n") == lines
    assert run_lua_file(path, "compiled") == python
    native = lua54_stdout(path)
    if native is not None:
        assert native == python[0]
