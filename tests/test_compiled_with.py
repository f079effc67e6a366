"""A with statement in a compiled semantic does what the running Python does with it: the
order of __enter__, the body and __exit__, what __exit__ is given and what its answer does,
nested managers, and a manager without __enter__ or __exit__ in its type failing with the
exception and words of the running Python version (an AttributeError naming the method on
3.10, a TypeError naming the manager's type later), before anything of it ran, where a
property that fails when read fails with its own exception. Every semantic must compile."""
import pytest

from support.toy import shown_in_both_modes


class Recording:
    """A manager that notes what it is given in the list it was made with."""

    def __init__(self, notes, name, suppress=False):
        self.notes, self.name, self.suppress = notes, name, suppress

    def __enter__(self):
        self.notes.append(self.name + " enter")
        return self.name.upper()

    def __exit__(self, kind, value, tb):
        self.notes.append("%s exit %s" % (self.name, kind.__name__ if kind else None))
        return self.suppress


class NoEnter:
    ran = []

    def __exit__(self, *args):
        self.ran.append("exit")
        return False


class NoExit:
    ran = []

    def __enter__(self):
        self.ran.append("enter")
        return self


class Neither:
    pass


class HeldByInstance:
    """__enter__ only in the instance: Python looks for it in the type alone."""

    def __init__(self):
        self.__enter__ = lambda: "held"

    def __exit__(self, *args):
        return False


class GivenByGetattr:
    def __getattr__(self, name):
        return lambda *args: "given"


class FailingProperty:
    """__enter__ found in the type, but reading it fails: the failure comes through as is."""

    @property
    def __enter__(self):
        raise AttributeError("inner detail")

    def __exit__(self, *args):
        return False


class FailingExitProperty:
    def __enter__(self):
        return self

    @property
    def __exit__(self):
        raise AttributeError("exit detail")


# Python cuts a type's name at 200 characters in its message.
LongNamed = type("L" * 250, (), {})


def ordered(node, rt):
    notes = []
    with Recording(notes, "a") as got:
        notes.append("body " + got)
    return notes


def nested(node, rt):
    notes = []
    with Recording(notes, "a") as x, Recording(notes, "b") as y:
        notes.append(x + y)
    return notes


def suppressed(node, rt):
    notes = []
    with Recording(notes, "a", True):
        raise KeyError("k")
    notes.append("after")
    return notes


def propagated(node, rt):
    notes = []
    try:
        with Recording(notes, "a"):
            raise ValueError("v")
    except ValueError as e:
        notes.append("caught " + str(e))
    return notes


def returned_inside(node, rt):
    notes = []

    def inner():
        with Recording(notes, "a"):
            return "from body"

    notes.append(inner())
    return notes


def refused(manager):
    def body(node, rt):
        ran = []
        try:
            with manager():
                ran.append("body")
        except Exception as e:
            return [type(e).__name__, str(e), ran, e.__cause__ is None]
        return ["no failure", ran]

    body.__name__ = "refused_" + manager.__name__
    return body


def no_int_manager(node, rt):
    try:
        with rt.eval(node.value):
            pass
    except Exception as e:
        return [type(e).__name__, str(e)]
    return ["no failure"]


CASES = [ordered, nested, suppressed, propagated, returned_inside,
         refused(NoEnter), refused(NoExit), refused(Neither), no_int_manager,
         refused(HeldByInstance), refused(GivenByGetattr), refused(FailingProperty),
         refused(FailingExitProperty), refused(LongNamed)]


@pytest.mark.parametrize("body", CASES, ids=lambda body: body.__name__)
def test_with_as_python_does(body):
    NoEnter.ran.clear()
    NoExit.ran.clear()
    got, python_semantics = shown_in_both_modes(body)
    assert python_semantics == {}
    assert got["compiled"] == got["python"]


@pytest.mark.parametrize("manager", [NoEnter, NoExit, Neither], ids=lambda m: m.__name__)
def test_missing_method_fails_before_enter_runs(manager):
    NoEnter.ran.clear()
    NoExit.ran.clear()
    got, _ = shown_in_both_modes(refused(manager))
    kind, _text, ran, _ = got["compiled"][0]
    assert kind in ("AttributeError", "TypeError")
    assert ran == [] and NoExit.ran == [] and NoEnter.ran == []
