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


# Every few variables something that reads or writes them from elsewhere: a closure that
# changes one, a loop with break, an error caught by pcall, a recursive call; the results are
# summed after the calls, so a value lost on the way back from a call shows.
def many_variables(n):
    lines = ["local function f(n, ...)", "  local extra = select('#', ...)", "  local fns = {}"]
    for i in range(n):
        lines.append(f"  local a{i} = n + {i}")
        step = i % 10
        if step == 3:
            lines.append(f"  fns[#fns + 1] = function() a{i} = a{i} + 1; return a{i} end")
        elif step == 5:
            lines.append(f"  for j = 1, 3 do if j == 2 then break end a{i} = a{i} + j end")
        elif step == 7:
            lines.append(f"  local ok, err = pcall(function() error('e{i}') end)")
            lines.append(f"  if not ok then a{i} = a{i} + #err end")
        elif step == 9:
            lines.append(f"  if n > 1 then a{i} = a{i} + f(n - 1) end")
    total = " + ".join(f"a{i}" for i in range(0, n, 7))
    lines += ["  local s = 0",
              "  for k = 1, #fns do s = s + fns[k]() + fns[k]() end",
              f"  return {total} + s + extra",
              "end",
              "print(f(3, 'x', 'y'))",
              "print(f(1))"]
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("tail", [
    "",
    "local function g()\n" + "".join(f"  local b{i} = {i}\n" for i in range(60)) +
    "  local t = nil\n  return b59 + t.x\nend\nprint(pcall(g))\ng()\n",
], ids=["returns", "errors"])
def test_a_function_of_many_variables_runs_as_the_reference_mode(tmp_path, tail):
    path = tmp_path / "many.lua"
    path.write_text(many_variables(70) + tail)
    python = run_lua_file(path, "python")
    assert python[0].count("\n") == (2 if not tail else 3)
    assert run_lua_file(path, "compiled") == python
    native = lua54_stdout(path)
    if native is not None:
        assert native == python[0]
