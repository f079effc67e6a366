"""The functions whose variables compiled code needs in a heap frame are kept beside the
compiled code: a function whose rt goes into a value handed to Python is found out halfway
through compiling its module, which is then compiled again with the frame. The next process of
the program (here: a new Language of the same definition, which knows nothing of the first)
reads what was found out, compiles the module once, and has nothing new to write. A kept fact
that is damaged, of another shape, or names scopes the program doesn't have is trusted no
further than the program's tree: the run prints the same."""
import functools
import struct

import pytest

from support.facts import damaged, read_fact, write_fact
from support.small_language import make_language

SOURCE = ("def f(a) { b = a + 1; return b + a; }\n"
          "def g(x) { return f(x) + f(x + 1); }\n"
          "print g(1); print f(10);")
EXPECTED = [8, 21]
CONTAINER_ENTRY = 24  # the containers' facts hold entries of this size

pytestmark = pytest.mark.usefixtures("fresh_cache")


def countdown(rt, value, depth):
    """Returns value from the program function after depth recursive calls: compiled out of
    line, it takes rt."""
    if depth == 0:
        raise rt.Return(value)
    countdown(rt, value, depth - 1)


# Left to Python by the compiler: the tuple it is given is a value made at run time, and rt
# in it stands for the function's frame.
keep = functools.partial(lambda pair: None)


def count_down_from(node, rt):
    countdown(rt, rt.eval(node.value), 2)


def return_through_helper(node, rt):
    keep((rt, node))
    countdown(rt, rt.eval(node.value), 2)


def run_anew(mode="compiled"):
    """A run by a Language no earlier run used: it knows only what the cache holds."""
    printed = []
    lang = make_language(printed)
    lang.exec("Return")(return_through_helper)
    lang.load(SOURCE, "frames.sl").run(mode)
    assert lang.python_semantics() == {}
    return printed


def frames_facts(directory):
    """{path: (inode, (all-frames flag, scopes...))} of the facts holding frames."""
    found = {}
    for path in directory.glob("*.facts"):
        value = read_fact(path)
        if type(value) is not bytes or len(value) < 4 or len(value) % 4:
            continue
        if len(value) % CONTAINER_ENTRY == 0:
            continue
        words = struct.unpack("<%dI" % (len(value) // 4), value)
        if words[0] in (0, 1):
            found[path] = (path.stat().st_ino, words)
    return found


def words(*values):
    return struct.pack("<%dI" % len(values), *values)


def test_the_frames_a_run_found_are_read_by_the_next_and_not_found_again(tmp_path):
    assert run_anew("python") == EXPECTED
    assert run_anew() == EXPECTED
    first = frames_facts(tmp_path)
    assert first, "the run kept the frames it found"
    for _, kept in first.values():
        assert kept[0] == 0 and len(kept) >= 2, "some function's frame, not every one's"
    # Read, not written again: the next runs found nothing new to keep.
    for _ in range(2):
        assert run_anew() == EXPECTED
        assert frames_facts(tmp_path) == first


def test_a_function_that_only_hands_rt_to_compiled_code_needs_no_frame(tmp_path):
    # countdown, compiled out of line, reads and returns through rt: the frame lent to each
    # call holds the function's variables while it runs, and nothing is found out or kept.
    printed = []
    lang = make_language(printed)
    lang.exec("Return")(count_down_from)
    lang.load(SOURCE, "frames.sl").run("compiled")
    assert printed == EXPECTED
    assert lang.python_semantics() == {}
    assert frames_facts(tmp_path) == {}


@pytest.mark.parametrize("spoil", [
    damaged,
    lambda path: path.write_bytes(path.read_bytes()[:80]),
    lambda path: write_fact(path, b"\0\0\0"),
    lambda path: write_fact(path, {"not": "bytes"}),
    lambda path: write_fact(path, words(2, 5)),  # a flag this system never writes
    lambda path: write_fact(path, payload=b"\xff not marshal"),
], ids=["damaged", "cut short", "no whole word", "not bytes", "flag not 0 or 1",
        "not marshal"])
def test_a_kept_fact_that_cant_be_read_is_found_out_again(tmp_path, spoil):
    assert run_anew() == EXPECTED
    before = frames_facts(tmp_path)
    for path in before:
        spoil(path)
    assert run_anew() == EXPECTED
    # Written anew (renamed into place), holding what the first run kept.
    after = frames_facts(tmp_path)
    assert list(after) == list(before)
    for path, (inode, kept) in before.items():
        assert after[path][0] != inode and after[path][1] == kept
    assert run_anew() == EXPECTED


@pytest.mark.parametrize("strange", [
    [0xFFFFFFFF, 0xFFFFFFFE, 10**9],  # no node of the program
    [0, 1, 2, 3],  # nodes that are no function
    [],  # every function's frame, by the flag
], ids=["outside the tree", "not functions", "all frames"])
def test_strange_scopes_in_a_fact_change_no_output(tmp_path, strange):
    assert run_anew() == EXPECTED
    for path, (_, kept) in frames_facts(tmp_path).items():
        flag = 1 if not strange else kept[0]
        write_fact(path, words(flag, *strange, *kept[1:]))
    assert run_anew() == EXPECTED
    assert run_anew() == EXPECTED


def run_looping():
    """A run whose print semantic holds a loop known while compiling that turns ten times:
    unrolling gives up after eight, and the module is compiled again with the loop at run
    time. The loop is kept beside the frames, so that the next process compiles it at run time
    from its first attempt."""
    printed = []
    lang = make_language(printed)

    @lang.exec("Print")
    def print_(node, rt):
        n, i = 0, 0
        while i < 10:
            n, i = n + i, i + 1
        printed.append(rt.eval(node.value) + n)

    lang.load("print 1; print 2;", "loops.sl").run("compiled")
    assert lang.python_semantics() == {}
    return printed


def all_facts(directory):
    return {path.name: path.stat().st_ino for path in directory.glob("*.facts")}


@pytest.mark.parametrize("spoil", [None, damaged], ids=["kept", "damaged"])
def test_the_loops_a_run_gave_up_unrolling_are_read_by_the_next(tmp_path, spoil):
    assert run_looping() == [46, 47]
    kept = all_facts(tmp_path)
    if spoil:
        for name in kept:
            spoil(tmp_path / name)
    assert run_looping() == [46, 47]
    # What the second run read (or found out again and wrote) the third reads as it is.
    after = all_facts(tmp_path)
    assert set(after) == set(kept)
    assert run_looping() == [46, 47]
    assert all_facts(tmp_path) == after
