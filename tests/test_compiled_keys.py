"""Dict keys and set elements that are Python objects, in compiled semantics against the
reference mode. A key equal to another of a different kind (Decimal(1) and 1, Fraction(1, 2)
and 0.5, an object whose __eq__ and __hash__ say it is 1) is the same key, found, replaced and
counted as Python's dict does; a str or int subclass with its own __eq__ and __hash__ is keyed
by them, not by the text or number it holds; an __eq__ that raises is asked where Python asks
it, and pop asks a key's __hash__ and __eq__ as often as Python's dict does. Hashing asks an
object for its hash alone, and an __eq__ that grows or changes the dict during a lookup finds
the lookup started again."""
import dataclasses
import decimal
import enum
import weakref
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


class Name(str):
    def __eq__(self, other):
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class Tagged(int):
    def __eq__(self, other):
        return int(self) == other

    __hash__ = int.__hash__


def a_str_subclass_finds_its_own_text(node, rt):
    return {"key": 1}.get(Name("key")), {Name("key"): 2}.get("key"), Name("a") in {"a": 0}


def an_int_subclass_finds_ints_whose_hash_is_not_themselves(node, rt):
    return {-1: "m"}.get(Tagged(-1)), {2 ** 62: "b"}.get(Tagged(2 ** 62))


class MutableNumber:
    def __index__(self):
        return 1

    def __eq__(self, other):
        return other == 1

    def __hash__(self):
        raise TypeError("mutable, no hash")


def a_raising_hash_fails_even_for_a_number(node, rt):
    return {1: "a"}.get(MutableNumber())


ASKED = []


class Logged:
    def __index__(self):
        ASKED.append("index")
        return 5

    def __eq__(self, other):
        ASKED.append("eq")
        return other == 5

    def __hash__(self):
        ASKED.append("hash")
        return 5


def hashing_asks_only_hash(node, rt):
    ASKED.clear()
    {"x": 1}.get(Logged())
    return list(ASKED)


class RaisingHash:
    def __eq__(self, other):
        ASKED.append("eq")
        return False

    def __hash__(self):
        raise ValueError("bad hash")


def a_raising_hash_asks_no_eq(node, rt):
    ASKED.clear()
    try:
        {-1: "m"}.pop(RaisingHash())
    except ValueError as e:
        return str(e), list(ASKED)


@dataclasses.dataclass(frozen=True)
class Point:
    x: int
    y: str


HELD = {"k": Point(1, "a")}


def a_record_key_finds_its_python_counterpart(node, rt):
    d = {Point(1, "a"): "native"}
    return d.get(HELD["k"]), HELD["k"] in d


def hashing_a_decimal_sets_no_context_flag(node, rt):
    ctx = decimal.getcontext()
    ctx.clear_flags()
    {1: "a"}.get(Decimal("2.5"))
    return bool(ctx.flags[decimal.FloatOperation])


GROW = []


class Grower:
    def __hash__(self):
        return 7

    def __eq__(self, other):
        if GROW:
            d = GROW.pop()
            for i in range(100, 200):
                d[i] = i
        return isinstance(other, Grower)


class Held:
    pass


def pop_while_eq_grows_the_dict(node, rt):
    g = Grower()
    v = Held()
    alive = weakref.ref(v)
    d = {g: v}
    v = None
    GROW.append(d)
    got = d.pop(Grower())
    d.clear()
    return alive() is got, g in d


LOGGED = []


class RaisesForQ:
    def __hash__(self):
        return 9

    def __eq__(self, other):
        LOGGED.append("R")
        if isinstance(other, Q):
            raise ValueError("r")
        return False


class Other:
    def __hash__(self):
        return 9

    def __eq__(self, other):
        LOGGED.append("O")
        return False


class Q:
    def __hash__(self):
        return 9

    def __eq__(self, other):
        return False


def eq_after_a_raising_eq(node, rt):
    d = {RaisesForQ(): 1, Other(): 2}
    LOGGED.clear()
    try:
        d.pop(Q())
    except ValueError:
        pass
    return list(LOGGED), len(d)

def del_while_eq_grows_the_dict(node, rt):
    d = {Grower(): "g", "k": "v"}
    GROW.append(d)
    del d[Grower()]
    return len(d), Grower() in d


def set_while_eq_grows_the_dict(node, rt):
    d = {Grower(): "g"}
    GROW.append(d)
    d[Grower()] = "again"
    return len(d), d[Grower()]


def numbers_past_the_hash_modulus_find_their_int(node, rt):
    # hash(Decimal(n)) is hash(n), not hash(float(n)), once n >= 2**61 - 1 and no float holds it.
    n, w = 2 ** 62 + 1, 2 ** 100 + 1
    return ({n: "a"}.get(Decimal(n)), {n: "a"}.get(Fraction(n)), {-n: "b"}.get(Decimal(-n)),
            {w: "c"}.get(Fraction(w)), {Decimal(2 ** 61 - 1): "d"}.get(2 ** 61 - 1))


class RaisingHashOnly:
    def __eq__(self, other):
        return False

    def __hash__(self):
        raise ValueError("bad hash")


def an_empty_dict_still_hashes_the_key(node, rt):
    out = []
    for look in (lambda: {}.get(RaisingHashOnly()), lambda: RaisingHashOnly() in {},
                 lambda: {}[RaisingHashOnly()]):
        try:
            out.append(look())
        except (ValueError, KeyError) as e:
            out.append(type(e).__name__)
    return out


TARGET = []
SPIED = []


class Spy:
    def __eq__(self, other):
        SPIED.append("spy")
        return False

    __hash__ = object.__hash__


class Clears:
    def __hash__(self):
        return 3

    def __eq__(self, other):
        # Drops the tuple key this item belongs to while the tuple is being compared, then
        # makes new tuples (which take its memory).
        if TARGET:
            d = TARGET.pop()
            d.clear()
            for i in range(6):
                d[i] = (Spy(), Spy())
        return True


def a_tuple_key_dropped_by_its_items_eq_is_not_read_after(node, rt):
    SPIED.clear()
    d = {(Clears(), 1): "v"}
    TARGET.append(d)
    return d.get((Clears(), 1)), len(d), list(SPIED)


@pytest.mark.parametrize("body", [
    numbers_of_other_kinds_find_ints_and_floats, an_equal_key_of_another_kind_replaces,
    counting_equal_keys_of_every_kind, numbers_equal_to_no_native_value,
    an_object_equal_to_an_int, a_raising_eq_is_asked_as_python_asks_it,
    subclasses_keyed_by_their_own_eq_and_hash, enums_keyed_as_their_values,
    pop_asks_hash_and_eq_once, a_failed_pop_leaves_the_dict_as_it_was,
    a_str_subclass_finds_its_own_text, an_int_subclass_finds_ints_whose_hash_is_not_themselves,
    a_raising_hash_fails_even_for_a_number, hashing_asks_only_hash, a_raising_hash_asks_no_eq,
    a_record_key_finds_its_python_counterpart, hashing_a_decimal_sets_no_context_flag,
    pop_while_eq_grows_the_dict, del_while_eq_grows_the_dict, set_while_eq_grows_the_dict,
    eq_after_a_raising_eq, numbers_past_the_hash_modulus_find_their_int,
    an_empty_dict_still_hashes_the_key, a_tuple_key_dropped_by_its_items_eq_is_not_read_after,
], ids=lambda body: body.__name__)
def test_keys_equal_in_python_are_one_key_compiled(body):
    got = toy.outcomes(body)
    assert got["compiled"] == got["python"]
