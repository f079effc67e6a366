"""The source text the front end reads a function from is exactly inspect.getsource's, under
every supported Python: the front end takes it from the module's parsed tree (the def's lines,
then the comments after it that getsource's tokenizer counts as the block's) and falls back to
inspect where that can't tell. The script is taken from the C++ file that embeds it, so the
code under test is the code the extension runs."""
import ast
import hashlib
import importlib
import inspect
import linecache
import marshal
import pathlib
import re
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCRIPT_FILE = ROOT / "compiler" / "front" / "script.cpp"


@pytest.fixture(scope="module")
def script():
    text = SCRIPT_FILE.read_text()
    body = re.search(r'R"PY\((.*?)\)PY"', text, re.S).group(1)
    # The module gives the script its SHA-256 (no hashlib import at run time); the same digest.
    names = {"__name__": "wuna_front_script",
             "_sha256": lambda data: hashlib.sha256(data).digest()}
    exec(compile(body, str(SCRIPT_FILE), "exec"), names)
    return names


# Each fixture module defines the functions named in its row; the layouts are the ones where
# the end of a block is decided by more than the def's last statement.
FIXTURES = {
    "trailing_comments": ('''
        def deeper():
            return 1
                # deeper than the body: the block's

        def at_body():
            x = 1
            return x
            # at the body's indent: the block's

        def at_def():
            return 2
        # at the def's indent: not the block's

        def mixed():
            return 3
        # at the def's indent, yet inside the block: the comment below is the block's
            # the block's


        def last():
            return 4
    ''', ["deeper", "at_body", "at_def", "mixed", "last"]),
    "one_liners": ('''
        def one(): return 1
            # a body on the header's line opens no indent: never the block's
        def two(a,
                b): return a + b
        def after(): pass
    ''', ["one", "two", "after"]),
    "headers": ('''
        import functools

        def long_header(a,
                        b,
                        c=3):
            """Docstring only."""

        @functools.lru_cache(
            maxsize=None,
        )
        # a comment between a decorator and its def
        def decorated(x):
            return x
            # the block's

        @staticmethod
        @functools.lru_cache(maxsize=None)
        def stacked(x):
            return (
                x
            )

        async def coroutine():
            await coroutine()

        def continued():
            return 1 + \\
                2

        def text():
            return """
        not indented
        """
        # not the block's
    ''', ["long_header", "decorated", "stacked", "coroutine", "continued", "text"]),
    "nested": ('''
        if True:
            def inside_if(node):
                return node
                # the block's
            # not the block's

        class Holder:
            def method(self):
                return self
                    # the block's

            @property
            def value(self):
                return 1

        def outer():
            def inner():
                return 5
                # inner's
            return inner

        inner = outer()
        method = Holder.method
        value = Holder.value.fget
        lam = lambda x: x + 1  # noqa: E731
    ''', ["inside_if", "method", "value", "outer", "inner", "lam"]),
    "in_statements": ('''
        try:
            def in_try():
                return 1
        except ImportError:
            pass
        else:
            def in_else():
                return 2
                # the block's
        finally:
            def in_finally():
                return 3
        try:
            raise ImportError
        except ImportError:
            def in_except():
                return 4
        with open(__file__) as _f:
            def in_with():
                return 5
        for _i in range(1):
            pass
        else:
            def in_for_else():
                return 6
        match 1:
            case 1:
                def in_match():
                    return 7
    ''', ["in_try", "in_else", "in_finally", "in_except", "in_with", "in_for_else",
          "in_match"]),
    # A decorator's wrapper reads as the def it wraps, as getsource unwraps it.
    "wrapped": ('''
        import functools

        def logged(fn):
            @functools.wraps(fn)
            def wrapper(*args):
                return fn(*args)
            return wrapper

        @logged
        def kept(node):
            return node
    ''', ["kept"]),
    "tabs": ('def tabbed():\n\tx = 1\n\treturn x\n\t# the block\'s\n# not\n', ["tabbed"]),
    "no_newline_at_end": ('def final():\n    return 6\n    # the block\'s', ["final"]),
}

# Layouts where only the tokenizer can tell where the block starts or ends: the tree leaves
# them to inspect, whose answer source_of then gives.
LEFT_TO_INSPECT = {
    "continued_last_line": (
        "def blank():\n    return 1 \\\n\nx = 2\n\n"
        "def comment():\n    y = 1 \\\n# the block's, joined to its last line\n\nz = 2\n",
        ["blank", "comment"]),
    "continued_header": ("def header():\\\n    return 1\n    # no indented block: not the block's\n"
                         "class Holder:\n    def method(self):\\\n        return 2\n        # nor\n",
                         ["header", "method"]),
    # Before 3.13 inspect looks back from such a line for one that opens a def.
    "async_continued": ("def before(): pass\nasync \\\ndef after():\n    return 1\n", ["after"]),
}


@pytest.fixture(scope="module")
def fixture_modules(tmp_path_factory):
    folder = tmp_path_factory.mktemp("sources")
    sys.path.insert(0, str(folder))
    modules = {}
    try:
        for name, (text, _) in {**FIXTURES, **LEFT_TO_INSPECT}.items():
            module_name = "wuna_source_fixture_" + name
            (folder / (module_name + ".py")).write_text(textwrap.dedent(text).lstrip("\n"))
            modules[name] = importlib.import_module(module_name)
        yield modules
    finally:
        sys.path.remove(str(folder))
        for name in {**FIXTURES, **LEFT_TO_INSPECT}:
            sys.modules.pop("wuna_source_fixture_" + name, None)


@pytest.mark.parametrize("fixture", sorted(FIXTURES))
def test_fixture_functions_read_as_getsource_reads_them(script, fixture_modules, fixture):
    module = fixture_modules[fixture]
    for name in FIXTURES[fixture][1]:
        f = getattr(module, name)
        expected = inspect.getsource(f)
        assert script["source_of"](f) == expected, name
        answered = script["_def_source"](f)
        if f.__name__ != "<lambda>":
            assert answered == expected, f"{name}: read from the tree"
        else:
            assert answered is None, "a lambda is left to inspect"


@pytest.mark.parametrize("fixture", sorted(LEFT_TO_INSPECT))
def test_layouts_only_the_tokenizer_reads_are_left_to_inspect(script, fixture_modules, fixture):
    module = fixture_modules[fixture]
    for name in LEFT_TO_INSPECT[fixture][1]:
        f = getattr(module, name, None) or getattr(module.Holder, name)
        assert script["_def_source"](f) is None, name
        assert script["source_of"](f) == inspect.getsource(f), name


def exec_in_linecache(tmp_path):
    # A file's lines as linecache holds them when an entry was made with str.splitlines: the
    # form feed ends an entry, while the parser counts it as no line break.
    path = str(tmp_path / "split_apart.py")
    text = "x = 1\x0c\ndef g(): pass\ndef f():\n    return 1\n"
    linecache.cache[path] = (len(text), None, text.splitlines(True), path)
    names = {"__name__": "wuna_split_apart"}
    exec(compile(text, path, "exec"), names)
    return names["f"], path


def exec_under_a_relative_name(tmp_path):
    # Found along sys.path by linecache, but not by inspect, which looks where the name points.
    (tmp_path / "wuna_relative_name.py").write_text("def f():\n    return 1\n")
    names = {"__name__": "wuna_relative_name"}
    exec(compile("def f():\n    return 1\n", "wuna_relative_name.py", "exec"), names)
    return names["f"], "wuna_relative_name.py"


def object_with_code(tmp_path):
    def real():
        return 1

    class Impostor:
        __code__ = real.__code__

    return Impostor(), None


def outcome(read, f):
    try:
        return read(f)
    except (OSError, TypeError) as e:
        return type(e).__name__


@pytest.mark.parametrize("make", [exec_in_linecache, exec_under_a_relative_name, object_with_code])
def test_what_the_tree_cannot_vouch_for_is_left_to_inspect(script, tmp_path, monkeypatch, make):
    monkeypatch.syspath_prepend(str(tmp_path))
    f, entry = make(tmp_path)
    try:
        assert script["_def_source"](f) is None
        assert outcome(script["source_of"], f) == outcome(inspect.getsource, f)
    finally:
        linecache.cache.pop(entry, None)


def test_a_file_changed_on_disk_is_read_again(script, tmp_path, monkeypatch):
    monkeypatch.syspath_prepend(str(tmp_path))
    path = tmp_path / "wuna_changing_source.py"
    path.write_text("def f():\n    return 1\n")
    try:
        f = importlib.import_module("wuna_changing_source").f
        assert script["_def_source"](f) == inspect.getsource(f)
        path.write_text("def f():\n    return 22\n")  # another size: linecache sees the change
        assert script["_def_source"](f) == inspect.getsource(f) == "def f():\n    return 22\n"
    finally:
        sys.modules.pop("wuna_changing_source", None)



# A file edited after its module was loaded: the text now at a function's first line is not
# what made the function. Each row: the module's text as loaded, then as edited (a size of its
# own, so that linecache sees the change), and whether the edit touches g.
EDITS = [
    ("body", "def g(x):\n    return x + 1\n", "def g(x):\n    return x + 100\n", True),
    ("constant", "def g():\n    return 'old'\n", "def g():\n    return 'newer'\n", True),
    ("lines_above", "def g():\n    return 1\n", "\n\n# moved\ndef g():\n    return 1\n", True),
    ("same_name_moved_in",
     "def g():\n    return 1\n\n\ndef h():\n    return 2\n",
     "def h():\n    return 2\n\n\ndef g():\n    return 22\n", True),
    ("nested_function", "def g():\n    def inner():\n        return 1\n    return inner\n",
     "def g():\n    def inner():\n        return 10\n    return inner\n", True),
    ("another_function", "def g():\n    return 1\n\n\ndef h():\n    return 2\n",
     "def g():\n    return 1\n\n\ndef h():\n    return 20\n", False),
    ("comment_only", "def g():\n    return 1\n", "def g():\n    return 1  # the same code\n", False),
]


@pytest.mark.parametrize("name, loaded, edited, touched", EDITS, ids=[e[0] for e in EDITS])
def test_a_function_whose_file_changed_after_loading_is_not_read(script, tmp_path, monkeypatch,
                                                                  name, loaded, edited, touched):
    monkeypatch.syspath_prepend(str(tmp_path))
    module_name = "wuna_edited_" + name
    path = tmp_path / (module_name + ".py")
    path.write_text(loaded)
    try:
        g = importlib.import_module(module_name).g
        assert script["source_of"](g) == inspect.getsource(g)
        path.write_text(edited)
        if touched:
            with pytest.raises(script["SourceChanged"]):
                script["source_of"](g)
        else:
            assert script["source_of"](g) == inspect.getsource(g)
    finally:
        sys.modules.pop(module_name, None)


def test_code_digests_leave_out_where_the_code_stands(script):
    # The same function further down, or in another file, is the same code; another constant
    # is not. Frozensets go in sorted: a .pyc may fill one in another order.
    first = compile("def f(x):\n    return x in {1, 2, 3}\n", "a.py", "exec").co_consts[0]
    moved = compile("\n\n\ndef f(x):\n    return x in {3, 1, 2}\n", "b.py", "exec").co_consts[0]
    other = compile("def f(x):\n    return x in {1, 2, 4}\n", "a.py", "exec").co_consts[0]
    digest = script["_code_digest"]
    assert digest(first) == digest(moved) != digest(other)

def test_the_tree_is_parsed_once_per_file_and_again_after_it_changed(script, tmp_path):
    path = tmp_path / "changing.py"
    path.write_text("def f():\n    return 1\n")
    lines = ["def f():\n", "    return 1\n"]
    tree, defs = script["module_tree"](str(path), lines)
    assert script["module_tree"](str(path), lines)[0] is tree
    assert list(defs) == [1]
    changed = ["\n", "def f():\n", "    return 2\n"]
    tree2, defs2 = script["module_tree"](str(path), changed)
    assert tree2 is not tree and list(defs2) == [2]


def functions_of(module):
    seen = []
    for value in vars(module).values():
        if inspect.isfunction(value) and value.__module__ == module.__name__:
            seen.append(value)
        elif inspect.isclass(value) and value.__module__ == module.__name__:
            for item in vars(value).values():
                if inspect.isfunction(item):
                    seen.append(item)
    return seen


# Whole modules, from the standard library and the Lua example, whose functions' layouts no
# one chose for this test.
MODULES = ["inspect", "ast", "argparse", "json.decoder", "dataclasses", "tokenize", "textwrap",
           "collections", "typing", "enum", "pprint", "lualang", "lualib", "luavalues"]


@pytest.mark.parametrize("module_name", MODULES)
def test_every_function_of_a_module_reads_as_getsource_reads_it(script, module_name):
    sys.path.insert(0, str(ROOT / "examples" / "lua"))
    try:
        module = importlib.import_module(module_name)
    finally:
        sys.path.remove(str(ROOT / "examples" / "lua"))
    functions = functions_of(module)
    assert functions
    answered = 0
    for f in functions:
        try:
            expected = inspect.getsource(f)
        except (OSError, TypeError):
            continue
        text = script["_def_source"](f)
        if text is not None:
            answered += 1
            assert text == expected, f.__qualname__
        assert script["source_of"](f) == expected, f.__qualname__
    assert answered >= 0.9 * len(functions), "the tree answers for nearly every def"


def test_the_module_scan_and_the_reading_share_one_parse(script, fixture_modules):
    module = fixture_modules["nested"]
    f = module.method
    script["_def_source"](f)
    cached = script["_trees"][f.__code__.co_filename]
    script["_def_source"](module.inner)
    assert script["_trees"][f.__code__.co_filename] is cached
    assert isinstance(cached[1], ast.Module)


def test_a_files_line_breaks_are_scanned_once_and_again_for_new_lines(script, fixture_modules):
    # Every function read asks whether its file's lines are numbered as the parser numbers
    # them; a long file scanned once per function cost more than the reading itself.
    module = fixture_modules["trailing_comments"]
    functions = [getattr(module, name) for name in FIXTURES["trailing_comments"][1]]
    assert len(functions) >= 2
    filename = functions[0].__code__.co_filename
    scans = []
    real = script["_scan_line_breaks"]
    script["_scan_line_breaks"] = lambda lines: scans.append(lines) or real(lines)
    script["_numbered"].clear()
    try:
        sources = [script["_def_source"](f) for f in functions]
        assert sources == [inspect.getsource(f) for f in functions]
        assert len(scans) == 1
        # Other lines for the file (it changed, or an entry was made with str.splitlines):
        # the answer kept for the old lines must not stand for them.
        lines = list(linecache.getlines(filename))
        lines[0] = lines[0].rstrip("\n") + "\r\n"
        assert script["def_facts"](filename, lines) == {}
        assert len(scans) == 2
    finally:
        script["_scan_line_breaks"] = real
        script["_numbered"].clear()


def test_the_scan_parses_the_text_getsource_gives_and_shares_the_tree(script):
    text = (ROOT / "compiler" / "front" / "analyzer.cpp").read_text()
    body = re.search(r'R"PY\((.*?)\)PY"', text, re.S).group(1)
    analyzer = {"__name__": "wuna_analyzer_script"}
    exec(compile(body, "analyzer.cpp", "exec"), analyzer)
    analyzer["module_tree"] = script["module_tree"]
    sys.path.insert(0, str(ROOT / "examples" / "lua"))
    try:
        import lualib
    finally:
        sys.path.remove(str(ROOT / "examples" / "lua"))
    analyzer["file_facts"] = script["file_facts"]
    script["_facts"].clear()
    script["_trees"].clear()
    assert analyzer["frozen"](lualib.__dict__)
    filename = lualib.make_libraries.__code__.co_filename
    tree = script["_trees"][filename][1]
    assert ast.dump(tree) == ast.dump(ast.parse(inspect.getsource(lualib)))
    script["_def_source"](lualib.make_libraries)
    assert script["_trees"][filename][1] is tree


# ---- what is read from a file's tree, kept on disk ------------------------------------------

@pytest.fixture
def disk(script, tmp_path):
    """The script with a cache directory of its own and nothing read yet in this process."""
    saved = script["_cache_directory"], script["module_tree"]
    script["_cache_directory"] = lambda: str(tmp_path)
    forget(script)
    yield tmp_path
    script["_cache_directory"], script["module_tree"] = saved
    forget(script)


def forget(names):
    # What a new process knows of the files: nothing.
    names["_facts"].clear()
    names["_trees"].clear()


def refuse_to_parse(names):
    def module_tree(filename, lines):
        raise AssertionError("parsed " + filename)
    names["module_tree"] = module_tree


def test_a_later_process_reads_the_defs_from_disk_instead_of_parsing(script, fixture_modules,
                                                                     disk):
    module = fixture_modules["trailing_comments"]
    functions = [getattr(module, name) for name in FIXTURES["trailing_comments"][1]]
    expected = [inspect.getsource(f) for f in functions]
    assert [script["_def_source"](f) for f in functions] == expected
    assert [p.suffix for p in disk.iterdir()] == [".facts"], "one file for the module's defs"
    forget(script)
    refuse_to_parse(script)
    assert [script["_def_source"](f) for f in functions] == expected


def cut_short(path):
    path.write_bytes(path.read_bytes()[:-3])


def garbage(path):
    path.write_bytes(b"\x00 not marshal data")


def another_files_fact(path):
    # A whole fact, but of another key: this one's file would give no defs at all.
    payload = marshal.dumps({})
    path.write_bytes(b"0" * 64 + hashlib.sha256(payload).digest() + payload)


def without_a_digest(path):
    path.write_bytes(path.stem.encode() + marshal.dumps({}))


def another_value_under_the_digest(path):
    # The key and digest kept, the fact changed: no defs at all.
    data = path.read_bytes()
    path.write_bytes(data[:96] + marshal.dumps({}))


def a_damaged_length(path):
    # A tuple said to hold two billion items: read unchecked, marshal would try to allocate
    # gigabytes before finding the file too short.
    data = path.read_bytes()
    path.write_bytes(data[:96] + b"(\xff\xff\xff\x7f" + data[101:])


def a_directory_instead(path):
    path.unlink()
    path.mkdir()


@pytest.mark.parametrize("spoil", [cut_short, garbage, another_files_fact, without_a_digest,
                                   another_value_under_the_digest, a_damaged_length,
                                   a_directory_instead])
def test_a_spoilt_fact_is_read_again_from_the_source(script, fixture_modules, disk, spoil):
    f = fixture_modules["nested"].method
    expected = inspect.getsource(f)
    assert script["_def_source"](f) == expected
    (path,) = disk.glob("*.facts")
    spoil(path)
    forget(script)
    assert script["_def_source"](f) == expected
    if path.is_file():
        data = path.read_bytes()
        assert data[:64] == path.stem.encode(), "written again"
        assert hashlib.sha256(data[96:]).digest() == data[64:96]


def test_a_changed_file_is_read_under_a_key_of_its_own(script, tmp_path, disk, monkeypatch):
    source = tmp_path / "src"
    source.mkdir()
    monkeypatch.syspath_prepend(str(source))
    path = source / "wuna_facts_changing.py"
    path.write_text("def f():\n    return 1\n")
    try:
        f = importlib.import_module("wuna_facts_changing").f
        assert script["_def_source"](f) == "def f():\n    return 1\n"
        path.write_text("def f():\n    return 22  # longer\n")
        assert script["_def_source"](f) == "def f():\n    return 22  # longer\n"
        assert len(list(disk.glob("*.facts"))) == 2
    finally:
        sys.modules.pop("wuna_facts_changing", None)


def test_the_key_follows_the_text_the_kind_the_script_and_the_interpreter(script, monkeypatch):
    key = script["_facts_key"]
    lines = ["def f():\n", "    return 1\n"]
    base = key(lines, "defs", "script")
    assert key(["def f():\n    return 1\n"], "defs", "script") == base, "the text, not its lines"
    others = [key(["def f():\n", "    return 2\n"], "defs", "script"),
              key(lines, "unsafe names", "script"),
              key(lines, "defs", "script, changed")]
    monkeypatch.setattr(sys, "version", sys.version + " (another build)")
    others.append(key(lines, "defs", "script"))
    assert len({base, *others}) == 5


def test_without_a_cache_directory_nothing_is_written(script, fixture_modules, disk):
    script["_cache_directory"] = lambda: None
    f = fixture_modules["nested"].method
    assert script["_def_source"](f) == inspect.getsource(f)
    assert list(disk.iterdir()) == []


def test_the_module_scan_reads_its_verdicts_from_disk(script, disk):
    text = (ROOT / "compiler" / "front" / "analyzer.cpp").read_text()
    body = re.search(r'R"PY\((.*?)\)PY"', text, re.S).group(1)
    analyzer = {"__name__": "wuna_analyzer_script", "_SCRIPT_TEXT": body}
    exec(compile(body, "analyzer.cpp", "exec"), analyzer)
    analyzer.update(module_tree=script["module_tree"], file_facts=script["file_facts"])
    sys.path.insert(0, str(ROOT / "examples" / "lua"))
    try:
        import lualang as lua
    finally:
        sys.path.remove(str(ROOT / "examples" / "lua"))
    tables = analyzer["frozen"](lua.__dict__)
    assert {"ESCAPES", "EVENTS", "SPECIAL"} <= tables
    assert "SCRIPT_ARGS" not in tables and "LITERALS" not in tables, "tables written to"
    forget(script)
    refuse_to_parse(analyzer)
    assert analyzer["frozen"](lua.__dict__) == tables
