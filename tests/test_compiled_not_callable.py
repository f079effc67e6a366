"""rt.call of a value that can't be called fails alike in both modes: "'<type>' value is not
callable", the type being None, bool, int, float, str, list, tuple or dict (the first the value
is an instance of) and "object" for anything else. Native values made at run time and Python
objects the semantic's module keeps take different roads in compiled code; both are here. A
plain Python call of such a value in a semantic still raises Python's TypeError."""
import wuna

from support.cases import assert_same_in_both_modes, failed

CASES = " ".join("case %d;" % n for n in range(4))


class Kept:
    __slots__ = ("a",)

    def __init__(self, a):
        self.a = a


class Plain:
    pass


class Count(int):
    pass


KEPT = [None, True, 5, 2 ** 70, 1.5, "s", [1], (1,), {1: 2}, {1}, b"x", bytearray(b"a"),
        Kept(1), Plain(), Count(3), wuna.I64(4)]


def message(e):
    return str(e).splitlines()[0].split(": ", 2)[-1]


def made_values(node):
    """Values of every kind, made while the semantic runs."""
    n = node.value
    return [None, n > 1, n, n * 2 ** 40, n / 2, "s%d" % n, [n], (n,), {n: n}, {n}, b"x" * n,
            Kept(n), node]


def calls_made_values(node, rt):
    n = node.value
    for v in made_values(node):
        try:
            rt.call(v, [n])
        except wuna.Error as e:
            print(message(e))


def calls_kept_objects(node, rt):
    for v in KEPT:
        try:
            rt.call(v, [node.value])
        except wuna.Error as e:
            print(message(e))


def calls_plainly(node, rt):
    for v in (KEPT[node.value + 9], KEPT[6]):
        try:
            v(node.value)
        except TypeError as e:
            print(failed(e))


def test_a_made_value_that_is_not_callable(capfd):
    out, _ = assert_same_in_both_modes(calls_made_values, capfd, CASES)
    assert out.splitlines()[:13] == [
        "'None' value is not callable", "'bool' value is not callable",
        "'int' value is not callable", "'int' value is not callable",
        "'float' value is not callable", "'str' value is not callable",
        "'list' value is not callable", "'tuple' value is not callable",
        "'dict' value is not callable", "'object' value is not callable",
        "'object' value is not callable", "'object' value is not callable",
        "'object' value is not callable"]


def test_a_kept_object_that_is_not_callable(capfd):
    out, _ = assert_same_in_both_modes(calls_kept_objects, capfd, CASES)
    names = [line.split("'")[1] for line in out.splitlines()[:len(KEPT)]]
    assert names == ["None", "bool", "int", "int", "float", "str", "list", "tuple", "dict",
                     "object", "object", "object", "object", "object", "int", "int"]


def test_a_plain_call_of_such_a_value_raises_type_error(capfd):
    out, _ = assert_same_in_both_modes(calls_plainly, capfd, CASES)
    assert "TypeError: 'set' object is not callable" in out
    assert "TypeError: 'list' object is not callable" in out


STATE = {"made": None}


def at_run_time(v):
    """v as compiled code knows it only at run time: read back from the module's state."""
    STATE["made"] = v
    return STATE["made"]


class Callable:
    __slots__ = ("a",)

    def __init__(self, a):
        self.a = a

    def __call__(self, x):
        return self.a * 10 + x


def calls_made_values_plainly(node, rt):
    n = node.value
    for v in made_values(node):
        try:
            at_run_time(v)(n)
        except TypeError as e:
            print(failed(e))
    print(at_run_time(Callable(n))(7))
    try:
        at_run_time(Kept(n)).a(1)
    except TypeError as e:
        print(failed(e))


def test_a_plain_call_of_a_made_value_raises_what_python_raises(capfd):
    out, _ = assert_same_in_both_modes(calls_made_values_plainly, capfd, CASES)
    lines = out.splitlines()
    assert "TypeError: 'list' object is not callable" in lines
    assert "TypeError: 'Kept' object is not callable" in lines
    assert "17" in lines
