"""The language of the compiled module file tests: the small language's grammar and rules, with
semantics of its own that read module values compiled code adopts natively (a record and a
list), so that what a program's code is saved under must not change when a compiled run has
adopted them. print writes to standard output, which a child process shows."""
import dataclasses

import wuna
from support.small_language import parser, rules


@dataclasses.dataclass(frozen=True)
class Scale:
    factor: int


SCALE = Scale(1)
OFFSETS = [0]


def binary(node, rt):
    a, b = rt.eval(node.left), rt.eval(node.right)
    if node.op == "+":
        return a + b + OFFSETS[0]
    if node.op == "-":
        return a - b
    return a // b * SCALE.factor


def call(node, rt):
    return rt.call(rt.eval(node.callee), [rt.eval(a) for a in node.args])


def assign(node, rt):
    rt.store(node.name, rt.eval(node.value))


def return_(node, rt):
    raise rt.Return(rt.eval(node.value))


def print_(node, rt):
    print(rt.eval(node.value))


def make(extra=False):
    """The language; extra registers one semantic more (another definition)."""
    lang = wuna.Language(parser(), rules())
    lang.function("FuncDef", params="params", body="body", name="name")
    lang.eval("Binary")(binary)
    lang.eval("Call")(call)
    lang.exec("Assign")(assign)
    lang.exec("Return")(return_)
    lang.exec("Print")(print_)
    if extra:
        lang.eval("Context")(lambda node, rt: 0)
    return lang


SOURCE = """def double(n) { return n + n; }
def half(n) { return n / 2; }
x = 20;
print double(x) + 1;
print half(double(x)) - 3;
"""
OUTPUT = "41\n17\n"
