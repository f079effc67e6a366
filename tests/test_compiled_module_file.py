"""The compiled module file: Program.save writes a program with its compiled code,
Language.load_compiled loads it in another process without compiling (its code found in the
file even with no cache), Language.compile does load and save in one call; the file's layout;
files cut short, made by another version, for another definition of the language or for
another CPU refused with their messages; argument and I/O errors."""
import os
import pathlib
import struct

import pytest

import wuna
from support import module_file_language as language
from support.processes import run_python

MAGIC = b"WUNAMOD1"


def fields(data):
    """The file's fields as the layout has them: version, hash, stamp, path, source and the
    (key, object bytes) entries; the offset where each field ends, in order."""
    at, ends = 8, []

    def take(n):
        nonlocal at
        piece = data[at:at + n]
        at += n
        ends.append(at)
        return piece

    (v,) = struct.unpack("<I", take(4))
    version = take(v)
    definition, stamp = take(32), take(32)
    (p,) = struct.unpack("<I", take(4))
    path = take(p)
    (s,) = struct.unpack("<Q", take(8))
    source = take(s)
    (n,) = struct.unpack("<I", take(4))
    entries = []
    for _ in range(n):
        key = take(32)
        (length,) = struct.unpack("<Q", take(8))
        entries.append((key, take(length)))
    return {"version": version, "hash": definition, "stamp": stamp, "path": path,
            "source": source, "entries": entries, "ends": ends, "size": at}


def child(code, **names):
    """Runs code in a fresh interpreter after `lang = make()` and the names given; its
    standard output, or the test fails with its standard error."""
    head = "import wuna\nfrom support.module_file_language import make, SOURCE\nlang = make()\n"
    head += "".join(f"{k} = {v!r}\n" for k, v in names.items())
    done = run_python(head + code, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """A file saved by a process that ran the program compiled first (so that its code adopted
    the semantics' module values before the save hashed the language)."""
    path = tmp_path_factory.mktemp("saved") / "program.wmod"
    out = child("p = lang.load(SOURCE, 'prog.calc')\n"
                "p.run('compiled')\n"
                "p.save(path)\n", path=str(path))
    assert out == language.OUTPUT
    return path


def test_another_process_runs_the_saved_code_without_compiling(saved):
    out = child("wuna.configure(cache=False)\n"
                "p = lang.load_compiled(path)\n"
                "assert p.source == SOURCE\n"
                "p.run('compiled', report=True)\n"
                "print(p.report()['cache'])\n", path=str(saved))
    printed, cache = out.rsplit("\n", 2)[:2]
    assert printed + "\n" == language.OUTPUT
    assert eval(cache) == {"loaded": 1, "compiled": 0}, "the code came from the file"


def test_the_file_holds_the_stamps_the_program_and_each_key_once(saved):
    data = saved.read_bytes()
    assert data[:8] == MAGIC
    f = fields(data)
    assert f["version"] == wuna.version().encode() == b"0.7.4"
    assert f["path"] == b"prog.calc" and f["source"] == language.SOURCE.encode()
    assert f["size"] == len(data), "nothing after the last entry"
    keys = [key for key, _ in f["entries"]]
    assert keys and len(set(keys)) == len(keys)
    assert all(obj[:4] == b"\x7fELF" for _, obj in f["entries"])


def test_saving_again_gives_the_same_file_and_a_pathless_program_saves_no_path(tmp_path):
    program = language.make().load(language.SOURCE)
    first, second = tmp_path / "a.wmod", tmp_path / "b.wmod"
    program.save(str(first))
    assert program.report()["code"] == "optimized", "saving made the optimized code"
    program.save(str(second))
    assert first.read_bytes() == second.read_bytes()
    assert fields(first.read_bytes())["path"] == b""
    loaded = language.make().load_compiled(str(first))
    assert loaded.source == language.SOURCE


def test_compile_loads_and_saves_in_one_call(tmp_path):
    output = tmp_path / "c.wmod"
    child("p = lang.compile(SOURCE, output, path='c.calc')\n"
          "assert isinstance(p, wuna.Program) and p.source == SOURCE\n", output=str(output))
    assert fields(output.read_bytes())["path"] == b"c.calc"
    out = child("wuna.configure(cache=False)\n"
                "p = lang.load_compiled(output)\n"
                "p.run('compiled', report=True)\n"
                "print(p.report()['cache']['loaded'])\n", output=str(output))
    assert out == language.OUTPUT + "1\n"


def test_compile_of_a_program_that_does_not_load_writes_nothing(tmp_path):
    output = tmp_path / "bad.wmod"
    with pytest.raises(wuna.LoadError):
        language.make().compile("print ;", str(output))
    assert not output.exists()


def cut_points(data):
    """Every length a file could be cut to in its header, program text and entry heads, and a
    few inside each object."""
    f = fields(data)
    points = set(range(0, f["ends"][8] + 1))  # through the entry count
    for end in f["ends"][8:]:
        points.update(range(end - 1, end + 1))
    return sorted(p for p in points if p < len(data))


def test_a_file_cut_short_anywhere_is_refused(saved, tmp_path):
    data = saved.read_bytes()
    lang = language.make()
    target = tmp_path / "cut.wmod"
    for n in cut_points(data):
        target.write_bytes(data[:n])
        with pytest.raises(ValueError) as e:
            lang.load_compiled(str(target))
        assert str(e.value) == f"{target} isn't a compiled module of wuna's (or it's cut short)", n


def test_bytes_after_the_last_entry_are_not_read(saved, tmp_path):
    target = tmp_path / "longer.wmod"
    target.write_bytes(saved.read_bytes() + b"trailing")
    assert language.make().load_compiled(str(target)).source == language.SOURCE


def with_version(data, version):
    f = fields(data)
    old = 12 + len(f["version"])
    return data[:8] + struct.pack("<I", len(version)) + version + data[old:]


def with_length(data, field, size, value):
    """The file with the length that ends the field'th field (fields()' ends) set to value."""
    end = fields(data)["ends"][field]
    return data[:end - size] + value.to_bytes(size, "little") + data[end:]


def with_byte_flipped(data, offset):
    return data[:offset] + bytes([data[offset] ^ 1]) + data[offset + 1:]


@pytest.mark.parametrize("change, extra, message", [
    (lambda d: b"", False, "{} isn't a compiled module of wuna's (or it's cut short)"),
    (lambda d: b"WUNAMOD2" + d[8:], False,
     "{} isn't a compiled module of wuna's (or it's cut short)"),
    (lambda d: with_version(d, b"0.7.3"), False,
     "{} was compiled by wuna 0.7.3, this is wuna 0.7.4: compile it again"),
    (lambda d: d, True,
     "{} was compiled for another definition of the language (its grammar, semantics or host "
     "functions changed since): compile it again"),
    (lambda d: with_byte_flipped(d, 12 + 5 + 32), False,
     "{} was compiled for another CPU (or another LLVM): compile it again"),
    (lambda d: with_version(d, b"0.7.4x"), False,
     "{} was compiled by wuna 0.7.4x, this is wuna 0.7.4: compile it again"),
    (lambda d: with_version(d, b"\xff0.7"), False,
     "{} was compiled by wuna \ufffd0.7, this is wuna 0.7.4: compile it again"),
    # the checks go in order: the version before the definition, the definition before the
    # CPU, and the layout before any of them
    (lambda d: with_version(d, b"0.7.3"), True,
     "{} was compiled by wuna 0.7.3, this is wuna 0.7.4: compile it again"),
    (lambda d: with_byte_flipped(d, 12 + 5 + 32), True,
     "{} was compiled for another definition of the language (its grammar, semantics or host "
     "functions changed since): compile it again"),
    (lambda d: with_version(d, b"0.7.3")[:-1], False,
     "{} isn't a compiled module of wuna's (or it's cut short)"),
    # lengths that reach past the end of the file, however large
    (lambda d: d[:8] + b"\xff\xff\xff\xff" + d[12:], False,
     "{} isn't a compiled module of wuna's (or it's cut short)"),
    (lambda d: with_length(d, 6, 8, 2**64 - 1), False,
     "{} isn't a compiled module of wuna's (or it's cut short)"),
    (lambda d: with_length(d, 10, 8, 2**64 - 1), False,
     "{} isn't a compiled module of wuna's (or it's cut short)"),
], ids=["empty", "magic", "version", "definition", "cpu", "longer-version", "version-not-utf8",
        "version-first", "definition-first", "layout-first", "huge-version", "huge-source",
        "huge-object"])
def test_a_file_made_elsewhere_is_refused(saved, tmp_path, change, extra, message):
    target = tmp_path / "other.wmod"
    target.write_bytes(change(saved.read_bytes()))
    with pytest.raises(ValueError) as e:
        language.make(extra=extra).load_compiled(str(target))
    assert str(e.value) == message.format(target)


@pytest.mark.parametrize("call, error, message", [
    (lambda p, d: p.save(), TypeError, "WrongArgumentCount"),
    (lambda p, d: p.save("a", "b"), TypeError, "WrongArgumentCount"),
    (lambda p, d: p.save(path=str(d / "a")), TypeError, "WrongArgumentCount"),
    (lambda p, d: p.save(5), TypeError, "path must be a str"),
    (lambda p, d: language.make().load_compiled(), TypeError, "WrongArgumentCount"),
    (lambda p, d: language.make().load_compiled(b"x"), TypeError, "path must be a str"),
    (lambda p, d: language.make().load_compiled(str(d / "none.wmod")), OSError,
     "can't read the compiled module {}/none.wmod"),
    (lambda p, d: language.make().load_compiled(str(d)), OSError,
     "can't read the compiled module {}"),
    (lambda p, d: p.save(str(d / "no" / "dir.wmod")), OSError,
     "can't write the compiled module {}/no/dir.wmod"),
    (lambda p, d: p.save(str(d / "a\0b")), OSError, "can't write the compiled module {}/a\0b"),
    (lambda p, d: language.make().load_compiled("a", "b"), TypeError, "WrongArgumentCount"),
    (lambda p, d: language.make().load_compiled(path="a"), TypeError, "WrongArgumentCount"),
    (lambda p, d: language.make().load_compiled(str(d / "a\0b")), OSError,
     "can't read the compiled module {}/a\0b"),
    (lambda p, d: language.make().compile(language.SOURCE), TypeError,
     "compile() missing required argument 'output'"),
    (lambda p, d: language.make().compile(language.SOURCE, "x", None, 4), TypeError,
     "compile() takes at most 3 positional arguments (4 given)"),
    (lambda p, d: language.make().compile(language.SOURCE, "x", output="y"), TypeError,
     "compile() got multiple values for argument 'output'"),
    (lambda p, d: language.make().compile(language.SOURCE, 5), TypeError, "path must be a str"),
    (lambda p, d: language.make().compile(language.SOURCE, str(d / "no" / "c.wmod")), OSError,
     "can't write the compiled module {}/no/c.wmod"),
])
def test_bad_arguments_and_paths_get_clear_errors(tmp_path, call, error, message):
    program = language.make().load(language.SOURCE)
    with pytest.raises(error) as e:
        call(program, tmp_path)
    assert str(e.value) == message.format(tmp_path)
    assert list(tmp_path.iterdir()) == [], "nothing written, no temporary file left"


def test_the_loaded_code_table_keeps_the_first_copy_and_nothing_of_a_refused_file(saved,
                                                                                  tmp_path):
    # A copy whose object bytes are zeros would fail the run if its entries went in: first
    # refused (another CPU), then loaded after the good file, whose copies stay.
    data = saved.read_bytes()
    f = fields(data)
    zeroed = data[:f["ends"][8]]
    for key, obj in f["entries"]:
        zeroed += key + len(obj).to_bytes(8, "little") + bytes(len(obj))
    (tmp_path / "zero.wmod").write_bytes(zeroed)
    (tmp_path / "zero-cpu.wmod").write_bytes(with_byte_flipped(zeroed, 12 + 5 + 32))
    out = child("wuna.configure(cache=False)\n"
                "try:\n"
                "    lang.load_compiled(d + '/zero-cpu.wmod')\n"
                "except ValueError:\n"
                "    pass\n"
                "lang.load_compiled(good)\n"
                "p = lang.load_compiled(d + '/zero.wmod')\n"
                "p.run('compiled', report=True)\n"
                "print(p.report()['cache']['loaded'])\n", d=str(tmp_path), good=str(saved))
    assert out == language.OUTPUT + "1\n"


def test_a_write_that_fails_midway_leaves_no_file_behind(tmp_path):
    # Files may grow to 4 KiB only: the module's object files are larger.
    out = child("import resource, signal, os\n"
                "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
                "p = lang.load(SOURCE)\n"
                "p.save(d + '/first.wmod')\n"
                "resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))\n"
                "try:\n"
                "    p.save(d + '/big.wmod')\n"
                "except OSError as e:\n"
                "    print(e)\n"
                "print(sorted(os.listdir(d)))\n", d=str(tmp_path))
    assert out == f"can't write the compiled module {tmp_path}/big.wmod\n['first.wmod']\n"


def test_saving_code_the_cache_lost_asks_to_load_again(fresh_cache, tmp_path):
    program = language.make().load(language.SOURCE + "y = 3;\n", "lost.calc")
    program.save(str(tmp_path / "first.wmod"))
    wuna.clear_cache()
    with pytest.raises(RuntimeError) as e:
        program.save(str(tmp_path / "second.wmod"))
    assert str(e.value) == ("the compiled code of the program isn't at hand any more (the cache "
                            "cleared?): load the program again, then save it")
    assert not (tmp_path / "second.wmod").exists()



def overcommit_refuses_huge_allocations():
    try:
        with open("/proc/sys/vm/overcommit_memory") as f:
            return f.read().strip() == "0"
    except OSError:
        return False


@pytest.mark.skipif(not overcommit_refuses_huge_allocations(),
                    reason="a huge allocation must fail at once, not be promised")
def test_saving_code_too_big_for_memory_is_a_memory_error(fresh_cache, tmp_path):
    # The code's cache file is there but can't be read into memory: that is no lost code.
    program = language.make().load(language.SOURCE + "y = 4;\n", "huge.calc")
    program.save(str(tmp_path / "first.wmod"))
    objects = sorted(tmp_path.glob("*.o"))  # the test's cache is its directory
    assert objects
    for path in objects:
        os.truncate(path, 1 << 43)  # sparse: 8 TiB that take no disk
    with pytest.raises(MemoryError):
        program.save(str(tmp_path / "second.wmod"))
    assert not (tmp_path / "second.wmod").exists()

def test_without_a_cache_the_code_kept_in_memory_is_saved(tmp_path):
    path = tmp_path / "m.wmod"
    child("wuna.configure(cache=False)\n"
          "lang.load(SOURCE, 'memory.calc').save(path)\n", path=str(path))
    out = child("wuna.configure(cache=False)\n"
                "p = lang.load_compiled(path)\n"
                "p.run('compiled', report=True)\n"
                "print(p.report()['cache']['loaded'])\n", path=str(path))
    assert out == language.OUTPUT + "1\n"


LUA_PROGRAM = """local function twice(f, x) return f(f(x)) end
print(twice(function(n) return n * 2 end, 10) + 2, ("hello"):lower())
"""


def test_a_lua_program_saved_after_a_run_loads_with_every_module_it_compiled(tmp_path):
    # Saved, run (compiling on demand into its optimized code) and saved again: the second
    # file has that code too, so that another process finds every module it needs in it.
    lua = "from support.lua import lua_example\nL = lua_example().language\n"
    program = str(tmp_path / "twice.lua")
    pathlib.Path(program).write_text(LUA_PROGRAM)
    path = tmp_path / "twice.wmod"
    saving = run_python(lua + f"p = L.load(open({program!r}).read(), {program!r})\n"
                        f"p.save({str(path)!r})\np.run('compiled')\np.save({str(path)!r})\n",
                        timeout=600)
    assert saving.returncode == 0, saving.stderr
    # An empty cache: code found is the file's.
    out = child(lua + f"wuna.configure(cache={str(tmp_path / 'empty')!r})\n"
                f"p = L.load_compiled({str(path)!r})\n"
                "p.run('compiled', report=True)\n"
                "print(p.report()['cache'])\n")
    printed, cache = out.rstrip("\n").rsplit("\n", 1)
    assert printed == "42\thello"
    assert eval(cache)["loaded"] > 1, "more than the main module came from the file"
