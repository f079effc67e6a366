"""The exception a handler is handling, as Python keeps it: until the handler ends. A bare
`raise` in a helper the handler calls raises it again (compiled code had given it back at the
handler's start unless the handler's own statements held a bare raise, and the helper raised
None: "exceptions must derive from BaseException"); and a break, continue or return out of the
handler gives it back, so that nothing is kept past the handler."""
import sys

import pytest

from support.toy import outcomes


def raise_again():
    raise


def raise_again_if(flag):
    if flag:
        raise
    return "kept"


def helper_raises_it_again(node, rt):
    try:
        try:
            raise KeyError(node.value)
        except KeyError:
            raise_again()
    except KeyError as e:
        return "again", repr(e)


def helper_raises_it_again_uncaught(node, rt):
    try:
        raise ValueError(node.value)
    except ValueError:
        raise_again()


def helper_raises_it_on_one_path(node, rt):
    out = []
    for i in range(node.value):
        try:
            try:
                raise KeyError(i)
            except KeyError:
                out.append(raise_again_if(i == 1))
        except KeyError as e:
            out.append(repr(e))
    return out


def helper_in_a_nested_handler(node, rt):
    try:
        try:
            raise KeyError(node.value)
        except KeyError:
            try:
                raise ValueError("inner")
            except ValueError:
                pass
            raise_again()
    except Exception as e:
        return type(e).__name__, str(e)


class Held:
    pass


HELD = Held()


def break_out_of_handlers(node, rt):
    before = sys.getrefcount(HELD)
    for i in range(node.value):
        for j in range(3):
            try:
                raise ValueError(HELD)
            except ValueError:
                break
    return sys.getrefcount(HELD) - before


def continue_out_of_handlers(node, rt):
    before = sys.getrefcount(HELD)
    for i in range(node.value):
        try:
            raise ValueError(HELD)
        except ValueError:
            continue
    return sys.getrefcount(HELD) - before


def caught_and_returned(x):
    try:
        raise ValueError(x)
    except ValueError:
        return 1
    finally:
        pass


def return_out_of_handlers(node, rt):
    before = sys.getrefcount(HELD)
    for i in range(node.value):
        caught_and_returned(HELD)
    return sys.getrefcount(HELD) - before


@pytest.mark.parametrize("body", [
    helper_raises_it_again, helper_raises_it_again_uncaught, helper_raises_it_on_one_path,
    helper_in_a_nested_handler,
    break_out_of_handlers, continue_out_of_handlers, return_out_of_handlers,
], ids=lambda f: f.__name__)
def test_a_handled_exception_is_kept_until_the_handler_ends(body):
    got = outcomes(body, "3;")
    assert got["compiled"] == got["python"]
