"""A semantic's multi-line strings hold in compiled code what they hold in Python, wherever its
def stands: the front end reads the def's source without changing its text. It used to dedent
the source first, which took the def's margin off the lines inside its strings too and
emptied every line of nothing but spaces, strings' included (and a string line left of the
def's margin left it indented, which the parser refused). Positions of what the front end
refuses stay the file's, for indented defs as for the others."""
import pytest

import wuna
from support.front import load, parser, strict  # noqa: F401 (fixtures)
from support.small_language import make_language

# Each case: a module whose function f is the Print semantic; it appends to the module's OUT.
CASES = {
    "blank_line_in_string_at_margin": (
        'OUT = []\n'
        'def f(node, rt):\n'
        '    OUT.append("""a\n'
        '   \n'
        'b""")\n'),
    "indented_def_keeps_its_strings_indentation": (
        'OUT = []\n'
        'if True:\n'
        '    def f(node, rt):\n'
        '        OUT.append("""a\n'
        '        b\n'
        '    c""")\n'),
    "blank_line_in_string_of_indented_def": (
        'OUT = []\n'
        'if True:\n'
        '    def f(node, rt):\n'
        '        OUT.append("""a\n'
        '      \n'
        '        b""")\n'),
    "f_string_of_indented_def": (
        'OUT = []\n'
        'if True:\n'
        '    def f(node, rt):\n'
        '        OUT.append(f"""x\n'
        '        {rt.eval(node.value)}\n'
        '    y""")\n'),
    "decorated_method": (
        'OUT = []\n'
        'class Holder:\n'
        '    @staticmethod\n'
        '    def f(node, rt):\n'
        '        OUT.append("""m\n'
        '        n""")\n'
        'f = Holder.f\n'),
    "one_line_method": (
        'OUT = []\n'
        'if True:\n'
        '    def f(node, rt): OUT.append("""one\n'
        '        line""")\n'),
    # a comment left of the margin inside the body, which the dedented text could not parse
    "comment_left_of_the_margin": (
        'OUT = []\n'
        'if True:\n'
        '    def f(node, rt):\n'
        '# a note\n'
        '        OUT.append("""c\n'
        '          d""")\n'),
    "def_in_a_function": (
        'OUT = []\n'
        'def make():\n'
        '    def f(node, rt):\n'
        '        text = """one\n'
        '          two\n'
        '        """\n'
        '        OUT.append(text + str(rt.eval(node.value)))\n'
        '    return f\n'
        'f = make()\n'),
    # the dedented text began indented, which the parser refused: f ran as Python
    "string_line_left_of_the_margin": (
        'OUT = []\n'
        'if True:\n'
        '    def f(node, rt):\n'
        '        OUT.append("""x\n'
        'y""")\n'),
    "tab_indented_def": (
        'OUT = []\n'
        'if True:\n'
        '\tdef f(node, rt):\n'
        '\t\tOUT.append("""p\n'
        '\t\tq""")\n'),
}


@pytest.mark.parametrize("source", CASES.values(), ids=CASES.keys())
def test_multi_line_strings_reach_compiled_code_unchanged(tmp_path, source):
    fn = load(tmp_path, source)
    outputs = []
    for mode in ("python", "compiled"):
        lang = make_language()
        lang.exec("Print")(fn)
        fn.__globals__["OUT"].clear()
        lang.load("print 7;", "t").run(mode)
        outputs.append(list(fn.__globals__["OUT"]))
        assert lang.python_semantics() == {}
    assert outputs[1] == outputs[0] != []


@pytest.mark.parametrize("source, line, column", [
    ("def f(a, b):\n    return a @ b\n", 2, 12),
    ("if True:\n    def f(a, b):\n        return a @ b\n", 3, 16),
    ("if True:\n    if True:\n        def f(a, b):\n\n            return (a\n"
     "                    @ b)\n", 5, 21),
    ("if True:\n\tdef f(a, b):\n\t\treturn a @ b\n", 3, 10),
    # in a lambda and in a nested def of an indented def
    ("if True:\n    def f(a, b):\n        g = lambda: a @ b\n        return g\n", 3, 21),
    ("if True:\n    def f(a, b):\n        def g():\n            return a @ b\n"
     "        return g\n", 4, 20),
    # a decorated method: its code starts at the decorator's line
    ("class C:\n    @staticmethod\n    def f(a, b):\n        return a @ b\nf = C.f\n", 4, 16),
])
def test_a_refusal_in_an_indented_def_names_the_files_position(strict, tmp_path, source, line,
                                                               column):
    fn = load(tmp_path, source)
    with pytest.raises(wuna.CompileError) as caught:
        strict.eval("Print")(fn)
    error = caught.value
    assert (error.reason, error.line, error.column) == (
        "the operator MatMult can't be compiled", line, column)
