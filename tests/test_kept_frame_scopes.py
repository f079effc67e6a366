"""The scopes a program's generation found needing heap frames, kept in the cache directory as a
fact: the next process marks them from its first attempt instead of finding them again, and a
fact holding ids that are no scope of the program (damaged, or from another program) changes
nothing but speed. Each run is a fresh interpreter; its output must be the python mode's."""
import hashlib
import marshal
import struct

from support.processes import run_python

# Each function hands rt to Python on its rare path (a string operand), so each needs its
# frame; the calls take both paths.
SOURCE = "".join(
    f'def f{i}(a, b) {{ c = a + b; d = c + {i}; return d; }}\n' for i in range(6)
) + "".join(f'print f{i}({i}, 1); print f{i}({i}, "s");\n' for i in range(6))

PROGRAM = """
    import wuna
    from test_compiled_rt_to_python import make_language
    wuna.configure(cache={cache!r})
    printed = []
    lang = make_language(printed)
    lang.load({source!r}, "prog.sl").run({mode!r})
    print(printed)
"""


def run(cache, mode="compiled"):
    done = run_python(PROGRAM.format(cache=str(cache), source=SOURCE, mode=mode), timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def facts(cache):
    """{path: payload} of the facts files whose header and digest are sound."""
    found = {}
    for path in cache.glob("*.facts"):
        data = path.read_bytes()
        key, digest, payload = data[:64], data[64:96], data[96:]
        if key == path.stem.encode() and hashlib.sha256(payload).digest() == digest:
            found[path] = payload
    return found


def scope_facts(cache):
    """The facts that hold scope ids: bytes of whole u32s."""
    out = {}
    for path, payload in facts(cache).items():
        value = marshal.loads(payload)
        if type(value) is bytes and value and len(value) % 4 == 0:
            out[path] = struct.unpack("<%dI" % (len(value) // 4), value)
    return out


def test_the_scopes_found_are_kept_and_the_next_process_runs_the_same(tmp_path):
    expected = run(tmp_path, "python")
    assert run(tmp_path) == expected
    kept = scope_facts(tmp_path)
    assert len(kept) == 1
    (scopes,) = kept.values()
    assert len(scopes) == 6 and len(set(scopes)) == 6
    assert run(tmp_path) == expected
    assert scope_facts(tmp_path) == kept, "nothing new found, nothing written"


def test_ids_that_are_no_scope_of_the_program_change_nothing_but_speed(tmp_path):
    expected = run(tmp_path, "python")
    run(tmp_path)
    (path,) = scope_facts(tmp_path)
    junk = marshal.dumps(struct.pack("<6I", 0, 1, 2, 3, 10**6, 2**32 - 1))
    data = path.stem.encode() + hashlib.sha256(junk).digest() + junk
    path.write_bytes(data)
    assert run(tmp_path) == expected
    # The scopes found besides are added to the fact.
    (scopes,) = scope_facts(tmp_path).values()
    assert scopes[:6] == (0, 1, 2, 3, 10**6, 2**32 - 1) and len(scopes) > 6
