"""The functions whose variables compiled code needs in a heap frame are kept beside the
compiled code: a function that hands rt to a helper compiled out of line is found out halfway
through compiling its module, which is then compiled again with the frame. The next process of
the program (here: a new Language of the same definition, which knows nothing of the first)
reads what was found out, compiles the module once, and has nothing new to write. A kept fact
that is damaged, of another shape, or names scopes the program doesn't have is trusted no
further than the program's tree: the run prints the same."""
import hashlib
import marshal
import struct

import nomos
import pytest

import wuna
from support.small_language import parser

SOURCE = ("def f(a) { b = a + 1; return b + a; }\n"
          "def g(x) { return f(x) + f(x + 1); }\n"
          "print g(1); print f(10);")
EXPECTED = [8, 21]
CONTAINER_ENTRY = 24  # the containers' facts hold entries of this size

pytestmark = pytest.mark.usefixtures("fresh_cache")


def countdown(rt, value, depth):
    """Returns value from the program function after depth recursive calls: compiled out of
    line, it takes rt, and so the function's frame."""
    if depth == 0:
        raise rt.Return(value)
    countdown(rt, value, depth - 1)


def run_anew(mode="compiled"):
    """A run by a Language no earlier run used: it knows only what the cache holds."""
    printed = []
    rules = nomos.Rules(parser(), names=["Name"], functions=["FuncDef"], blocks=["Block"],
                        declare={"FuncDef.name": "function enclosing hoist",
                                 "FuncDef.params": "parameter"},
                        assign={"Assign.name": "variable"}, undeclared="global")
    lang = wuna.Language(parser(), rules)
    lang.function("FuncDef", params="params", body="body", name="name")

    @lang.eval("Binary")
    def binary(node, rt):
        return rt.eval(node.left) + rt.eval(node.right)

    @lang.eval("Call")
    def call(node, rt):
        return rt.call(rt.eval(node.callee), [rt.eval(a) for a in node.args])

    @lang.exec("Assign")
    def assign(node, rt):
        rt.store(node.name, rt.eval(node.value))

    @lang.exec("Return")
    def return_(node, rt):
        countdown(rt, rt.eval(node.value), 2)

    @lang.exec("Print")
    def print_(node, rt):
        printed.append(rt.eval(node.value))

    lang.load(SOURCE, "frames.sl").run(mode)
    assert lang.python_semantics() == {}
    return printed


def frames_facts(directory):
    """{path: (inode, (all-frames flag, scopes...))} of the facts holding frames."""
    found = {}
    for path in directory.glob("*.facts"):
        try:
            value = marshal.loads(path.read_bytes()[96:])
        except Exception:
            continue
        if type(value) is not bytes or len(value) < 4 or len(value) % 4:
            continue
        if len(value) % CONTAINER_ENTRY == 0:
            continue
        words = struct.unpack("<%dI" % (len(value) // 4), value)
        if words[0] in (0, 1):
            found[path] = (path.stat().st_ino, words)
    return found


def write_fact(path, value=None, payload=None):
    """The fact file as the cache holds one: its key, the SHA-256 of the rest, the rest."""
    if payload is None:
        payload = marshal.dumps(value)
    path.write_bytes(path.stem.encode() + hashlib.sha256(payload).digest() + payload)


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


def damaged(path):
    data = bytearray(path.read_bytes())
    data[-1] ^= 0xFF
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("spoil", [
    damaged,
    lambda path: path.write_bytes(path.read_bytes()[:80]),
    lambda path: write_fact(path, b"\0\0\0"),
    lambda path: write_fact(path, {"not": "bytes"}),
    lambda path: write_fact(path, words(2, 5)),  # a flag this system never writes
    lambda path: write_fact(path, payload=b"\xff not marshal"),
], ids=["damaged", "cut short", "no whole word", "not bytes", "flag not 0 or 1", "not marshal"])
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
