"""Dict keys and set elements that are Python objects, in compiled semantics against the
reference mode. A key equal to another of a different kind (Decimal(1) and 1, Fraction(1, 2)
and 0.5, an object whose __eq__ and __hash__ say it is 1) is the same key, found, replaced and
counted as Python's dict does; a str or int subclass with its own __eq__ and __hash__ is keyed
by them, not by the text or number it holds; an __eq__ that raises is asked where Python asks
it, and pop asks a key's __hash__ and __eq__ as often as Python's dict does."""
import enum
from decimal import Decimal
from fractions import Fraction

import pytest

from support import toy


class NoCase(str):
    def __eq__(self, other):
        return self.lower() == other.lower()

    def __hash__(self):
        return hash(self.lower())


class LastDigit(int):
    def __eq__(self, other):
        return int(self) % 10 == int(other) % 10

    def __hash__(self):
        return hash(int(self) % 10)


class One:
    def __eq__(self, other):
        return other == 1

    def __hash__(self):
        return 1


class RaisingEq:
    def __eq__(self, other):
        raise ValueError("no answer from __eq__")

    def __hash__(self):
        return 1


class Counted:
    """Logs each __hash__ and __eq__ asked of it."""
    asked = []

    def __hash__(self):
        Counted.asked.append("hash")
        return 7

    def __eq__(self, other):
        Counted.asked.append("eq")
        return isinstance(other, Counted)


class Color(enum.IntEnum):
    RED = 1


class Letter(str, enum.Enum):
    A = "a"


def numbers_of_other_kinds_find_ints_and_floats(node, rt):
    return ({1: "a"}[Decimal(1)], {Decimal(1): "d"}[1], {1: "i"}[Fraction(1)],
            {0.5: "h"}[Fraction(1, 2)], {(1, 2): "t"}[(Decimal(1), 2)], Decimal(1) in {1: 2},
            {1: "a"} == {Decimal(1): "a"})


def an_equal_key_of_another_kind_replaces(node, rt):
    d = {1: "x"}
    first = d.setdefault(Decimal(1), "z")
    d[Fraction(1)] = "f"
    d[1.0] = "g"
    return first, len(d), list(d.items())


def counting_equal_keys_of_every_kind(node, rt):
    d = {}
    for k in [1, Decimal(1), 1.0, Fraction(2, 2), 2, Decimal("2.0"), Decimal("2.5"), 2.5,
              Fraction(5, 2)]:
        d[k] = d.get(k, 0) + 1
    return sorted(d.values()), len(d)


def numbers_equal_to_no_native_value(node, rt):
    return ({Decimal("1.5"): 1}.get(1.5), {Decimal("0.1"): 1}.get(0.1),
            {Decimal("NaN"): 1}.get(Decimal("NaN")), {float("inf"): 1}[Decimal("Infinity")],
            {2 ** 70: "b"}[Decimal(2 ** 70)], {complex(1, 0): "c"}.get(1))


def an_object_equal_to_an_int(node, rt):
    return {One(): "o"}[1], {1: "i"}[One()], One() in {1: 0}


def a_raising_eq_is_asked_as_python_asks_it(node, rt):
    return {RaisingEq(): 1}[1]


def subclasses_keyed_by_their_own_eq_and_hash(node, rt):
    return ({NoCase("Key"): 1}[NoCase("KEY")], len({NoCase("A"), NoCase("a")}),
            NoCase("a") in {"A": 1}, {"Key": 1}.get(NoCase("Key")), {LastDigit(3): "x"}.get(3),
            {3: "y"}.get(LastDigit(3)), {LastDigit(3): "z"}[LastDigit(13)])


def enums_keyed_as_their_values(node, rt):
    return {Color.RED: "r"}[1], {1: "one"}[Color.RED], {Letter.A: 1}["a"], {"a": 2}[Letter.A]


def pop_asks_hash_and_eq_once(node, rt):
    d = {Counted(): 1, "k": "v"}
    Counted.asked.clear()
    first = d.pop(Counted())
    asked = list(Counted.asked)
    d[Counted()] = 2
    Counted.asked.clear()
    second = d.pop(Counted(), None)
    again = list(Counted.asked)
    Counted.asked.clear()
    missing = d.pop(Counted(), "none")
    return first, asked, second, again, missing, list(Counted.asked), len(d)


def a_failed_pop_leaves_the_dict_as_it_was(node, rt):
    d = {RaisingEq(): "r", 2: "two"}
    try:
        d.pop(1)
    except ValueError as e:
        return str(e), len(d), d.pop(2)
    return "popped", len(d)


@pytest.mark.parametrize("body", [
    numbers_of_other_kinds_find_ints_and_floats, an_equal_key_of_another_kind_replaces,
    counting_equal_keys_of_every_kind, numbers_equal_to_no_native_value,
    an_object_equal_to_an_int, a_raising_eq_is_asked_as_python_asks_it,
    subclasses_keyed_by_their_own_eq_and_hash, enums_keyed_as_their_values,
    pop_asks_hash_and_eq_once, a_failed_pop_leaves_the_dict_as_it_was,
], ids=lambda body: body.__name__)
def test_keys_equal_in_python_are_one_key_compiled(body):
    got = toy.outcomes(body)
    assert got["compiled"] == got["python"]
