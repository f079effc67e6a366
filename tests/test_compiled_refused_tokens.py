"""A token whose text its rule refuses to make a value of (an int literal past 64 bits) fails
when a semantic reads its value, where the semantic's handler may catch it, as the reference
mode's read does. Compiled code read token values while compiling, so such a program failed
with a bare ValueError before any semantic ran; now the semantic that reads it runs as Python."""
import pytest

import wuna
from support.small_language import parser, rules

SOURCE = "x = 9223372036854775808;"


def caught(rt, node):
    try:
        return node.value
    except ValueError as e:
        return "caught", str(e)


def uncaught(rt, node):
    return node.value


def never_read(rt, node):
    return "fine"


def run_both(body):
    results = {}
    for mode in ("python", "compiled"):
        lang = wuna.Language(parser(), rules())
        seen = []

        @lang.exec("Assign")
        def assign(node, rt):
            seen.append(body(rt, node))

        try:
            lang.load(SOURCE, "p.sl").run(mode)
            results[mode] = ("value", seen)
        except wuna.Error as e:
            results[mode] = ("error", str(e))
    return results


@pytest.mark.parametrize("body, expected", [
    (caught, ("value", [("caught", "the int rule refuses the text '9223372036854775808'")])),
    (uncaught, ("error", "p.sl:1:1:")),
    (never_read, ("value", ["fine"])),
], ids=lambda v: getattr(v, "__name__", ""))
def test_a_refused_token_fails_where_a_semantic_reads_it(body, expected):
    results = run_both(body)
    assert results["compiled"] == results["python"]
    kind, detail = results["python"]
    assert kind == expected[0]
    if kind == "error":
        assert detail.startswith(expected[1])
    else:
        assert detail == expected[1]
