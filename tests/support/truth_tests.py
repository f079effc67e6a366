"""The helpers of tests/test_compiled_tests_of_truth.py, which its semantics call: kept out of
the test module so that its asserts are the ones written here (pytest rewrites a test
module's asserts, asking more truths than the written test asks)."""

ASKED = []


class Truthy:
    """An object whose truth is asked through Python, each time noted."""

    def __init__(self, name, truth):
        self.name = name
        self.truth = truth

    def __bool__(self):
        ASKED.append(self.name)
        return self.truth


YES = Truthy("yes", True)
NO = Truthy("no", False)

# What f(n) gives the semantic at run time: values of each kind, both truths of each, and the
# objects whose truth is noted.
VALUES = (0, 1, "", "s", [], [0], None, 2.5, 0.0, YES, NO, (), (1,), {}, {1: 2})


def all_tests(a, b, c):
    """Each form of test, each with and, or and not mixed; what is printed names the branch."""
    out = []
    if a and b:
        out.append("and")
    if a or b:
        out.append("or")
    if not (a and b) or c:
        out.append("not-and-or")
    if a and not b and c:
        out.append("and-not-and")
    if not a or (b and c):
        out.append("not-or-and")
    out.append("x" if a and (b or c) else "y")
    out.append([v for v in (a, b, c) if v and not v is c or v is None])
    n = 0
    while (n < 3 and a) or (n < 1 and b):
        n += 1
    out.append(n)
    try:
        assert a or b or not c, "failed"
        out.append("asserted")
    except AssertionError:
        out.append("assertion failed")
    return out


class Site:
    __slots__ = ("line",)

    def __init__(self, line):
        self.line = line


def where(site, level):
    # Called with None as well: the guard written after the other test still keeps the
    # attribute of None from ever being read.
    if level == 1 and site is not None:
        return "line %d" % site.line
    if level > 1 or site is not None:
        return "level %d" % level
    return "nowhere" if level and site is not None and site.line else "none"


def describe(node_line, level):
    if node_line:
        return where(Site(node_line), level)
    return where(None, level)
