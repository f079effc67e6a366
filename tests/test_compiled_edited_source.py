"""A language's file edited after its module was loaded. The reference mode runs the functions
Python loaded; compiled code is made from the file's text, which then holds another program
(at the function's first line, or in its body). Such a semantic runs as Python, with the
reason, so that both modes still run the same program."""
import importlib
import sys
import textwrap

import pytest

from support.cases import SOURCE, make_language

LOADED = textwrap.dedent("""
    def helper(n):
        return n * 2


    def semantic(node, rt):
        print("case", helper(node.value))
""")

# Each edit gives the file a size of its own, so that linecache sees the change, and says
# whether it changes what is read after it: the semantic was read when it was registered,
# before the edit; its helper is read when a run first compiles it.
EDITED = {
    "helper_body": (LOADED.replace("n * 2", "n * 20"), True),
    "lines_above": ("# put in above\n# the functions\n" + LOADED, True),
    "semantic_only": (LOADED.replace("helper(node.value))", "helper(node.value) + 1000)"), False),
}


def outputs(program, capfd):
    seen = {}
    for mode in ("python", "compiled"):
        capfd.readouterr()
        program.run(mode)
        seen[mode] = capfd.readouterr().out
    return seen


@pytest.mark.parametrize("edit", sorted(EDITED))
def test_code_read_after_its_file_was_edited_runs_as_python(tmp_path, monkeypatch, capfd, edit):
    monkeypatch.syspath_prepend(str(tmp_path))
    module_name = "wuna_edited_semantics_" + edit
    path = tmp_path / (module_name + ".py")
    path.write_text(LOADED)
    text, read_after = EDITED[edit]
    try:
        module = importlib.import_module(module_name)
        lang = make_language(module.semantic)
        path.write_text(text)
        seen = outputs(lang.load(SOURCE), capfd)
    finally:
        sys.modules.pop(module_name, None)
    assert seen["python"] == "case 2\ncase 4\ncase 6\ncase 10\n"
    assert seen["compiled"] == seen["python"]
    reasons = lang.python_semantics()
    if read_after:
        assert reasons == {"semantic": "the source of helper() isn't the code it runs: its file "
                                       "changed after it was loaded"}
    else:
        assert reasons == {}


def test_an_unedited_file_compiles_as_before(tmp_path, monkeypatch, capfd):
    monkeypatch.syspath_prepend(str(tmp_path))
    module_name = "wuna_unedited_semantics"
    (tmp_path / (module_name + ".py")).write_text(LOADED)
    try:
        lang = make_language(importlib.import_module(module_name).semantic)
        seen = outputs(lang.load(SOURCE), capfd)
    finally:
        sys.modules.pop(module_name, None)
    assert seen["compiled"] == seen["python"] == "case 2\ncase 4\ncase 6\ncase 10\n"
    assert lang.python_semantics() == {}
