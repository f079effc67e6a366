"""The Lua example (examples/lua) for the tests: its folder, its samples, and the language's
module (lualang.py, which the command lua.py runs), imported once so that every test module
shares one parser and one language."""
import importlib
import os
import pathlib
import shutil
import subprocess
import sys

from support.processes import python_env

ROOT = pathlib.Path(__file__).resolve().parents[2]
LUA_DIR = ROOT / "examples" / "lua"
SAMPLES = sorted((LUA_DIR / "samples").glob("*.lua"))
TEST_PROGRAMS = sorted((ROOT / "tests" / "lua").glob("*.lua"))


def this_runs_share(items):
    """The items this run takes: all of them, or, when WUNA_TEST_SHARE is "k/n", every n-th
    from the k-th. CI runs the suite on the other Pythons with shares 0/n .. n-1/n (see
    dev/versions.sh --share): each of those runs compiles its own share of the Lua programs,
    the costliest tests, and together they compile every one of them once more."""
    share = os.environ.get("WUNA_TEST_SHARE")
    if not share:
        return list(items)
    k, n = (int(part) for part in share.split("/"))
    return list(items)[k::n]


def lua_example():
    """The example's module, imported from its folder on the first call (the folder leaves
    sys.path again); raises what the import raises."""
    if "lualang" in sys.modules:
        return sys.modules["lualang"]
    sys.path.insert(0, str(LUA_DIR))
    try:
        return importlib.import_module("lualang")
    finally:
        sys.path.remove(str(LUA_DIR))


def lua_command(*args, cwd=None, cache=None, **options):
    """The example's command (lua.py) run with args from cwd, finding wuna, pargo and nomos
    where this interpreter found them, and compiling into the directory cache when one is given
    (else into the tests' own): the finished process, its output captured as text. options go
    to subprocess.run (input, preexec_fn, text=False for bytes); the timeout only catches a
    hang."""
    env = python_env()
    if cache is not None:
        env["XDG_CACHE_HOME"] = str(cache)
    options = {"capture_output": True, "text": True, "timeout": 600, **options}
    return subprocess.run([sys.executable, str(LUA_DIR / "lua.py"), *args], cwd=cwd, env=env,
                          **options)


def run_lua_file(path, mode, *args, **options):
    """path run by the example's command in the mode with the script arguments args, from the
    file's folder (lua5.4 shortens a long chunk name in its messages, and a message's length
    may be what a program counts); options: those of lua_command. (stdout, stderr, return
    code)."""
    out = lua_command("--mode", mode, path.name, *args, cwd=path.parent, **options)
    return out.stdout, out.stderr, out.returncode


def lua54_stdout(path):
    """What lua5.4 prints running path from its folder, or None when lua5.4 isn't installed."""
    if not shutil.which("lua5.4"):
        return None
    return subprocess.run(["lua5.4", path.name], capture_output=True, text=True,
                          cwd=path.parent).stdout
