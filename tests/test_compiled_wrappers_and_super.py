"""Python functions compiled code calls whose source is not the code they run. A wrapper that
functools.wraps made (it has __wrapped__) reads, as inspect reads it, as the function it wraps:
compiled from that source, the call skipped the wrapper; it now runs as Python (as lru_cache's
wrapper, no Python function, always did). And super() without arguments reads the calling frame's class
cell, which compiled code has none of ("super(): __class__ cell not found"): a method calling
it runs as Python, and super(C, self) is compiled as before."""
import functools

import pytest

from support.toy import outcomes, shown_in_both_modes


def adding(fn):
    @functools.wraps(fn)
    def wrapper(x):
        return fn(x) + 1000
    return wrapper


@adding
def added(x):
    return x


CALLS = []


@functools.lru_cache(maxsize=None)
def cached(x):
    CALLS.append(x)
    return x * 2


def calls_a_wrapper(node, rt):
    return added(node.value)


def calls_a_cache_twice(node, rt):
    CALLS.clear()
    cached.cache_clear()
    return cached(node.value) + cached(node.value), len(CALLS)


class Base:
    def f(self):
        return 1

    @classmethod
    def make(cls, n):
        return [cls.__name__, n]


class Derived(Base):
    def f(self):
        return super().f() + 1

    @classmethod
    def make(cls, n):
        return super().make(n) + ["derived"]


class Explicit(Base):
    def f(self):
        return super(Explicit, self).f() + 10


def calls_super(node, rt):
    return Derived().f() + node.value


def calls_super_in_a_classmethod(node, rt):
    return Derived.make(node.value)


def calls_super_with_arguments(node, rt):
    return Explicit().f() + node.value


@pytest.mark.parametrize("body, expected, reason", [
    (calls_a_wrapper, 1005, "a wrapper (a function with __wrapped__) isn't compiled"),
    (calls_a_cache_twice, (20, 1), None),
    (calls_super, 7, None),
    (calls_super_in_a_classmethod, ["Derived", 5, "derived"], None),
], ids=lambda v: getattr(v, "__name__", ""))
def test_code_the_source_does_not_show_runs_as_python(body, expected, reason):
    got, reasons = shown_in_both_modes(body, "5;")
    assert got["python"] == got["compiled"] == [expected]
    if reason:
        assert any(reason in text for text in reasons.values()), reasons


def test_super_with_its_arguments_is_compiled():
    got = outcomes(calls_super_with_arguments, "5;")
    assert got["python"] == got["compiled"] == ("value", 16)
