"""The Lua example in its two modes beside lua5.4: the same programs run by
`examples/lua/lua.py --mode python`, `--mode compiled` and `lua5.4`, in one run, with a table
of wall times (process start and loading included; the example's modules are imported from
their cached bytecode, as a user's would be). The compiled mode runs each program three
times against a code cache of its own, empty at the start: "cold" is the first run (every
function compiled, and the process waits at exit for the optimized build), "warm" the best
of the third and later runs (the optimized code, and the code the earlier runs compiled while
running, come from the cache); lua5.4's time is the best of as many runs. "again" is the
compiled code alone: the best time of a second Program.run of the program in one process
after the warm runs, with nothing left to load or compile (start-up, imports, reading the
semantics and generating the module for its cache key are what warm adds to it). The ratios:
python/warm (how many times faster the compiled mode is), warm/lua5.4 and again/lua5.4.
Each program prints one checksum; the outputs must agree, else the row says so.
No assertions on time.

    python bench/modes.py [--scale F] [--only NAME ...] [--repeat N]

--scale multiplies every program's size (0.1 for a quick look: the python mode is slow);
--repeat is how many warm runs (and lua5.4 runs) the best is taken of (3).
"""
import argparse
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LUA = os.path.join(HERE, "..", "examples", "lua", "lua.py")

PROGRAMS = {
    "fib(27)": ("""
local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end
print(fib(%(n)d))
""", {"n": 27}, lambda scale, v: {"n": max(10, v["n"] + round(math.log(scale, 1.618)))}),
    "while 3e6": ("""
local i, acc = 0, 0
while i < %(n)d do acc = (acc + i * 7) %% 1000003; i = i + 1 end
print(acc)
""", {"n": 3_000_000}, None),
    "closures 3e5": ("""
local total = 0
for i = 1, %(n)d do
  local function add(x) return x + i end
  total = total + add(1)
end
print(total)
""", {"n": 300_000}, None),
    "strings": ("""
local parts = {}
for i = 1, %(n)d do parts[#parts + 1] = tostring(i) .. "," end
local s = table.concat(parts)
print(#s)
""", {"n": 200_000}, None),
    "tables": ("""
local t = {}
for i = 1, %(n)d do table.insert(t, (i * 7919) %% 100003) end
table.sort(t)
local acc = 0
for i = 1, #t, 97 do acc = acc + t[i] end
print(acc)
""", {"n": 200_000}, None),
}


def sized(values, scale, rescale):
    if rescale:
        return rescale(scale, values)
    return {k: max(1, int(v * scale)) for k, v in values.items()}


def timed(command, env=None):
    start = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True, env=env)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        lines = done.stderr.splitlines()
        said = [line for line in lines if "rror" in line] or [line for line in lines if line.strip()]
        return elapsed, None, (said or ["exit %d" % done.returncode])[-1].strip()
    return elapsed, done.stdout, None


# A second run of the program in the process of the first: its time, on stderr's last line.
AGAIN = """
import os, sys, time
sys.path.insert(0, os.path.dirname(sys.argv[1]))
import lualang
path = sys.argv[2]
with open(path) as f:
    program = lualang.language.load(lualang.file_text(f.read()), path)
program.run("compiled")
start = time.perf_counter()
program.run("compiled")
print("%.6f" % (time.perf_counter() - start), file=sys.stderr)
"""


def again(path, env, repeat):
    """The best time of a second run in one process, as (seconds, output, failure)."""
    times = []
    for _ in range(repeat):
        done = subprocess.run([sys.executable, "-c", AGAIN, LUA, path], capture_output=True,
                              text=True, env=env)
        lines = done.stderr.strip().splitlines()
        if done.returncode != 0 or not lines:
            return None, None, (lines or ["exit %d" % done.returncode])[-1].strip()
        times.append(float(lines[-1]))
    return min(times), None, None


def best(command, env, repeat):
    """The fastest of repeat runs: a short run's time is mostly the machine's noise."""
    runs = [timed(command, env) for _ in range(repeat)]
    failed = [r for r in runs if r[2]]
    return failed[0] if failed else min(runs, key=lambda r: r[0])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--only", nargs="*")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    lua54 = shutil.which("lua5.4")
    rows = []
    # The language's modules are imported from their cached bytecode, as on a user's machine:
    # an environment that turns the bytecode cache off would time Python compiling the
    # example's modules again in every run of both modes. One run writes it first.
    base = {k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}
    with tempfile.TemporaryDirectory() as tmp:
        first = os.path.join(tmp, "first.lua")
        with open(first, "w") as f:
            f.write("print(1)\n")
        timed([sys.executable, LUA, "--mode", "python", first], base)
        for name, (text, values, rescale) in PROGRAMS.items():
            if args.only and name not in args.only:
                continue
            path = os.path.join(tmp, "bench.lua")
            with open(path, "w") as f:
                f.write(text % sized(values, args.scale, rescale))
            # A cache directory per program: its first compiled run finds nothing.
            env = dict(base, XDG_CACHE_HOME=os.path.join(tmp, "cache-" + name))
            results = {"python": timed([sys.executable, LUA, "--mode", "python", path], base)}
            compiled = [sys.executable, LUA, "--mode", "compiled", path]
            results["cold"] = timed(compiled, env)
            timed(compiled, env)
            results["warm"] = best(compiled, env, args.repeat)
            results["again"] = again(path, env, args.repeat)
            results["lua5.4"] = (best([lua54, path], None, args.repeat) if lua54
                                 else (None, None, "not installed"))
            rows.append((name, results))
    print(f"{'program':<14}{'python s':>10}{'cold s':>9}{'warm s':>9}{'again s':>9}"
          f"{'lua5.4 s':>10}{'py/warm':>9}{'warm/lua':>9}{'again/lua':>10}  note")
    for name, results in rows:
        py, cold, comp, rerun, lua = (results[k]
                                      for k in ("python", "cold", "warm", "again", "lua5.4"))
        notes = [f"{k}: {r[2]}" for k, r in results.items() if r[2]]
        outputs = {r[1] for r in results.values() if r[1] is not None}
        if len(outputs) > 1:
            notes.append("outputs differ")

        def cell(r, width):
            return f"{r[0]:>{width}.3f}" if r[0] is not None and r[2] is None else f"{'-':>{width}}"

        def ratio(a, b, width=9):
            if a[2] or b[2] or a[0] is None or b[0] is None:
                return f"{'-':>{width}}"
            return f"{a[0] / b[0]:>{width}.3f}"
        print(f"{name:<14}{cell(py, 10)}{cell(cold, 9)}{cell(comp, 9)}{cell(rerun, 9)}"
              f"{cell(lua, 10)}{ratio(py, comp)}{ratio(comp, lua)}{ratio(rerun, lua, 10)}"
              f"  {'; '.join(notes)}")


if __name__ == "__main__":
    main()
