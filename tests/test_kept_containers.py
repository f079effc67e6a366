"""The containers a program's compiled code makes at run time are kept beside the compiled code:
a list that escapes inside run-time control flow is found out halfway through compiling its
module, which is then compiled again with the list made at run time. The next process of the
program (here: a new Language of the same definition, which knows nothing of the first) reads
what was found out and compiles the module once. A kept fact that is damaged or of another
shape is not read: the next run finds the container out again, writes the fact anew, and
prints the same."""

import pytest

from support.facts import damaged, read_fact, write_fact
from support.small_language import make_language

SOURCE = "print nums(0) + 1; print nums(3) + 4; print nums(5) + 2;"
EXPECTED = ["0", "3", "5"]  # how many items each list got
ENTRY = 24  # bytes per kept container


def nums(n):
    return list(range(n))


def nested(node, rt):
    # The inner list escapes into the loop, which only run time decides.
    gs = [[]]
    for v in rt.eval(node.left):
        gs[0].append(str(v) + "n")
    return len(gs[0])


pytestmark = pytest.mark.usefixtures("fresh_cache")


def refuse(value):
    raise ValueError("refused %r" % (value,))


def run_anew(mode="compiled", source=SOURCE):
    """A run by a Language no earlier run used: it knows only what the cache holds."""
    printed = []
    lang = make_language(printed, fail=refuse, hosts=[nums])
    lang.eval("Binary")(nested)
    lang.load(source, "kept.sl").run(mode)
    assert "nested" not in lang.python_semantics()
    return [str(p) for p in printed]


def containers_facts(directory):
    """{path: (inode, entries)} of the facts holding containers made at run time."""
    found = {}
    for path in directory.glob("*.facts"):
        value = read_fact(path)
        if type(value) is bytes and len(value) % ENTRY == 0:
            found[path] = (path.stat().st_ino, len(value) // ENTRY)
    return found


def test_what_a_run_found_out_is_read_by_the_next_and_not_found_out_again(tmp_path):
    assert run_anew() == EXPECTED
    first = containers_facts(tmp_path)
    assert len(first) == 1, "the run kept the container it found out"
    assert list(first.values())[0][1] >= 1
    # Read, not written again: the next runs found nothing new to keep.
    for _ in range(2):
        assert run_anew() == EXPECTED
        assert containers_facts(tmp_path) == first
    assert run_anew("python") == EXPECTED


@pytest.mark.parametrize("spoil", [
    damaged,
    lambda path: path.write_bytes(path.read_bytes()[:80]),
    lambda path: write_fact(path, b"\0" * (ENTRY - 1)),
    lambda path: write_fact(path, {"not": "bytes"}),
    # An entry whose unused word is not zero: not written by this system.
    lambda path: write_fact(path, b"\0" * 20 + b"\1\0\0\0"),
    lambda path: write_fact(path, payload=b"\xff not marshal"),
], ids=["damaged", "cut short", "not whole entries", "not bytes", "unused word set",
        "not marshal"])
def test_a_kept_fact_that_cant_be_read_is_found_out_again(tmp_path, spoil):
    assert run_anew() == EXPECTED
    (path, (inode, entries)), = containers_facts(tmp_path).items()
    spoil(path)
    assert run_anew() == EXPECTED
    # Written anew (renamed into place), holding what the first run kept.
    again = containers_facts(tmp_path)
    assert list(again) == [path]
    assert again[path][0] != inode and again[path][1] == entries
    assert run_anew() == EXPECTED


def test_containers_made_at_run_time_that_never_escape_change_no_output(tmp_path):
    # Entries that match nothing of the program (another program's, or a changed file's):
    # they cost a lookup and change nothing.
    assert run_anew() == EXPECTED
    (path, (_, entries)), = containers_facts(tmp_path).items()
    kept = read_fact(path)
    strangers = b"".join(bytes([i + 1]) * 8 + bytes([i + 7]) * 8 + bytes([i, 0, 0, 0, 0, 0, 0, 0])
                         for i in range(5))
    write_fact(path, kept + strangers)
    assert run_anew() == EXPECTED
    assert containers_facts(tmp_path)[path][1] == entries + 5, "read whole, nothing new found"


def test_a_run_that_fails_keeps_what_it_found_out_and_its_error(tmp_path):
    # The fact is written after the run, with the run's error pending: the error is the
    # reference mode's, and the next process reads the fact.
    source = SOURCE + " fail 7;"
    errors = {}
    for mode in ["python", "compiled"]:
        with pytest.raises(Exception) as caught:
            run_anew(mode, source)
        errors[mode] = (type(caught.value), str(caught.value))
    assert errors["compiled"] == errors["python"]
    kept = containers_facts(tmp_path)
    assert len(kept) == 1
    with pytest.raises(Exception):
        run_anew("compiled", source)
    assert containers_facts(tmp_path) == kept, "read, not found out again"
