"""The compiled code of wuna's own embedded scripts, kept in the cache directory as
"<key>.pyc": the first process writes it, the next reads it, and a file damaged in any way is
passed over (the script compiled again and the file written anew), never trusted. Each run is a
fresh interpreter, as the scripts are compiled once per process."""
import hashlib
import marshal

import pytest

from support.processes import run_python

PROGRAM = """
    from support import small_language
    import wuna
    wuna.configure(cache={cache!r})
    printed = []
    lang = small_language.make_language(printed)
    lang.load("def f(a) {{ return a + 1; }} print f(41) - 2;").run("compiled")
    print(printed)
"""


def run(cache, *options):
    done = run_python(PROGRAM.format(cache=str(cache)), *options)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def script_files(cache):
    return sorted(p for p in cache.iterdir() if p.suffix == ".pyc")


def header_and_payload(data):
    return data[:96], data[96:]


def with_digest(key, payload):
    return key + hashlib.sha256(payload).digest() + payload


# Each damage keeps the name; the reader must notice it before marshal reads the payload.
DAMAGES = {
    "empty": lambda key, payload: b"",
    "cut short": lambda key, payload: with_digest(key, payload)[:-7],
    "a payload byte changed": lambda key, payload: (
        key + hashlib.sha256(payload).digest() + payload[:10] + bytes([payload[10] ^ 0xFF])
        + payload[11:]),
    "another key": lambda key, payload: with_digest(b"0" * 64, payload),
    "not marshal data": lambda key, payload: with_digest(key, b"\xff\xfe junk"),
    "a value that is no code": lambda key, payload: with_digest(key, marshal.dumps(42)),
}


def test_the_first_run_writes_the_scripts_code_and_the_next_reads_it(tmp_path):
    assert run(tmp_path) == "[40]"
    files = script_files(tmp_path)
    assert files, "no script code was kept"
    for path in files:
        data = path.read_bytes()
        key, payload = header_and_payload(data)
        assert key[:64] == path.stem.encode()
        assert key[64:] == hashlib.sha256(payload).digest()
        assert type(marshal.loads(payload)).__name__ == "code"
    # Read, not written again: a file written anew would be another inode.
    kept = {p: p.stat().st_ino for p in files}
    assert run(tmp_path) == "[40]"
    assert {p: p.stat().st_ino for p in script_files(tmp_path)} == kept


@pytest.mark.parametrize("damage", DAMAGES, ids=list(DAMAGES))
def test_a_damaged_script_code_file_is_compiled_again_and_rewritten(tmp_path, damage):
    run(tmp_path)
    good = {p: p.read_bytes() for p in script_files(tmp_path)}
    for path, data in good.items():
        key, payload = header_and_payload(data)
        path.write_bytes(DAMAGES[damage](key[:64], payload))
    assert run(tmp_path) == "[40]"
    assert {p: p.read_bytes() for p in script_files(tmp_path)} == good


def test_code_compiled_under_another_optimisation_level_is_kept_apart(tmp_path):
    # -OO drops docstrings and asserts: its code is not the code of a plain run.
    assert run(tmp_path) == "[40]"
    plain = set(script_files(tmp_path))
    assert run(tmp_path, "-OO") == "[40]"
    optimised = set(script_files(tmp_path)) - plain
    assert len(optimised) == len(plain)
    for path in optimised:
        code = marshal.loads(header_and_payload(path.read_bytes())[1])
        assert type(code).__name__ == "code"


def test_without_a_cache_the_scripts_are_compiled_from_their_source():
    done = run_python(PROGRAM.format(cache=False))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[40]"


def test_a_name_taken_by_a_directory_is_neither_read_nor_written(tmp_path):
    run(tmp_path)
    names = [p.name for p in script_files(tmp_path)]
    for name in names:
        (tmp_path / name).unlink()
        (tmp_path / name).mkdir()
    assert run(tmp_path) == "[40]"
    assert all((tmp_path / name).is_dir() for name in names)
