"""Python callables called from Velmor code: whatever instruction makes the call, what the
callable's callbacks store into module globals is what the module reads afterwards, and a later
direct call never writes a stale value back."""
import sys

import pytest

from velmor import _vorn

from live_counts import assert_leaves_nothing


class Box:
    """A Python operand whose operators call a Velmor function back."""

    def __init__(self, callback):
        self.callback = callback

    def __add__(self, other):
        return self.callback(other)

    def __lt__(self, other):
        return self.callback(other) < 0


def apply(f, x):
    return f(x)


PRELUDE = "count = 0\nbump = (x) => { count = count + 100; x }\n"


@pytest.mark.parametrize("statement, calls", [
    ("ys = apply(bump, 1)", 1),                              # Call
    ("ys = sorted([2, 1], key=bump)", 2),                    # CallKw
    ("ys = sum(map(bump, [2, 1]))", 2),                      # map callback
    ("ys = sum(filter(bump, [2, 1]))", 2),                   # filter callback
    ("run = () => { sorted([2, 1], key=bump) }\nys = run()", 2),  # CallKw inside a function
    ("run = () => { apply(bump, 1) }\nys = run()", 1),       # TailCall
    ("run = () => { apply(bump, 1); count }\nys = run()", 1),  # the function reads it back
    ("ys = Box(bump) + 1", 1),                               # operator fallback
    ("ys = Box(bump) < 1", 1),                               # comparison fallback
])
def test_module_writes_of_callbacks_are_kept(statement, calls):
    p = _vorn.Pipeline()
    p.set_global("apply", apply)
    p.set_global("Box", Box)
    source = PRELUDE + statement + "\nseen = count\nbump(0)\n[seen, count]"
    assert p.execute(source) == [100 * calls, 100 * calls + 100]


# Builtin callables called with handles and plain words: the callee and the arguments' handles
# are read and released together, so a callee or argument whose only handle is the call's own
# temporary must survive until the call is done, and nothing may be left behind.
@pytest.mark.parametrize("source, expected", [
    ('d = dict()\ns = d.__setitem__\ns("k", [1, "a"])\ns("n", 2.5)\nd', {"k": [1, "a"], "n": 2.5}),
    ('d = dict()\ngetattr(d, "__setitem__")("k" + "1", [1] + [2])\nd', {"k1": [1, 2]}),
    ('getattr("a-b", "split")("-")', ["a", "b"]),
    ('d = {"x": 1}\ng = d.get\n[g("x"), g("y"), g("y", None), g("y", True)]', [1, None, None, True]),
    ('sum(map((x) => { x + 1 }, [1, 2]))', 5),  # a closure argument takes the general road
    ('[str(0), str(-7), str(123456789012), str(-140737488355328)]',
     ["0", "-7", "123456789012", "-140737488355328"]),
])
def test_builtin_calls_with_handle_arguments(source, expected):
    assert _vorn.Pipeline().execute(source) == expected
    assert_leaves_nothing(source)


def test_builtin_call_failure_releases_its_arguments():
    source = 'd = dict()\ns = d.__setitem__\ns([1], "v")'
    with pytest.raises(RuntimeError, match="unhashable type: 'list'"):
        _vorn.Pipeline().execute(source)
    assert_leaves_nothing(source)


def test_callback_arguments_keep_their_kinds():
    # Small ints take a road of their own into a callback: every other kind must still arrive as
    # it was given, bools as bools and ints past the small range whole.
    values = [0, -1, 7, 2**30 - 1, -(2**30) + 1, 2**30, -(2**30), -(2**30) - 1, 2**46 - 1, 2**46, -(2**47),
              2**70, True, False, 1.5, None, "s"]
    p = _vorn.Pipeline()
    p.set_global("values", values)
    got = p.execute("same = (x) => { x }\n[*map(same, values)]")
    assert got == values
    assert [type(v) for v in got] == [type(v) for v in values]


# A callback's result that is a table object comes out of its slot: the slot's own reference
# where the result held the last one (a str, tuple or dict made in the callback), one more on the
# object where something else still holds it (an argument, a global, a field) and the same object.
@pytest.mark.parametrize("source, expected", [
    ("[*map((x) => { str(x) + '!' }, range(3))]", ["0!", "1!", "2!"]),
    ("[*map((x) => { tuple(x, [x]) }, range(2))]", [(0, [0]), (1, [1])]),
    ("[*map((x) => { {'k': x} }, range(2))]", [{"k": 0}, {"k": 1}]),
    ("[*map((x) => { x }, ['a', tuple('b'), {'c': 1}])]", ["a", ("b",), {"c": 1}]),
    ("held = 'kept'\nr = [*map((x) => { held }, range(3))]\n[*r, held]", ["kept"] * 4),
    ("struct W { t }\nws = [W('b'), W('a')]\n[*map((w) => { w.t }, sorted(ws, key=(w) => { w.t })), ws[0].t]",
     ["a", "b", "b"]),
])
def test_callback_results_that_are_objects_come_back_whole(source, expected):
    p = _vorn.Pipeline()
    assert p.execute(source) == expected
    assert p.execute(source) == expected
    assert_leaves_nothing(source)


# Each callback runs on the caller's VM with the function's code and captured scope borrowed:
# the function object must come out of every kind of run (a closure, a recursion, a failure
# caught in Velmor or left to Python, a run after a failed one) as it went in, and be callable
# again as often as before.
@pytest.mark.parametrize("source, expected", [
    ("make = (k) => { (x) => { x + k } }\nadd = make(5)\nsum(map(add, range(1000))) + sum(map(add, range(10)))",
     sum(range(1000)) + 5000 + sum(range(10)) + 50),
    ("fib = (n) => { if n < 2 { return n }\n fib(n - 1) + fib(n - 2) }\n[*map(fib, range(12))]",
     [0, 1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89]),
    ("inv = (x) => { 10 // x }\nr = 0\nfor k in range(3) {\n  try { r = r + sum(map(inv, [1, 0])) }"
     " except { err: ZeroDivisionError => { r = r + 100 } }\n}\nr + sum(map(inv, [1, 2, 5]))", 317),
    ("key = (x) => { -x }\nrounds = [*map((k) => { sorted(range(k), key=key)[0] }, range(1, 50))]\n"
     "rounds[48] + len(rounds)", 97),
])
def test_callbacks_borrowing_the_functions_code_leave_it_whole(source, expected):
    p = _vorn.Pipeline()
    assert p.execute(source) == expected
    assert p.execute(source) == expected
    assert_leaves_nothing(source)


# A callback's run ends every way a run can: with a value after an error caught in its own frame
# or in one it called, after a finally block's return, after a tail call, after calls deep enough
# to grow its frame stack (above a caller deep in calls of its own, and in a callback of a callback
# that goes as deep after its own callback did), with an error unwound through many frames to the
# caller, around a callback of its own that fails, with records handed in that a failing key gives
# back, and around callbacks of its own that take its argument. The caller's run goes on with the right
# value each time.
@pytest.mark.parametrize("source, expected", [
    ("f = (x) => { try { 10 // x } except { e: ZeroDivisionError => { -1 } } }\n[*map(f, [2, 0, 5])]",
     [5, -1, 2]),
    ("inv = (x) => { 10 // x }\nf = (x) => { try { inv(x) } except { e: ZeroDivisionError => { -1 } } }\n"
     "[*map(f, [2, 0, 5])]", [5, -1, 2]),
    ("g = (x) => { try { 10 // x } except { e: ZeroDivisionError => { 0 } } }\nf = (x) => { g(x) + 1 }\n"
     "[*map(f, [0, 5])]", [1, 3]),
    ("f = (x) => { try { return x * 2 } finally { x = 0 } }\n[*map(f, [1, 2])]", [2, 4]),
    ("g = (x) => { try { return x } finally { x = 0 } }\nf = (x) => { g(x) + 1 }\n[*map(f, [1, 2])]", [2, 3]),
    ("g = (x) => { x + 1 }\nf = (x) => { g(x * 2) }\n[*map(f, [1, 2])]", [3, 5]),
    ("down = (n) => { if n == 0 { return 0 }\n 1 + down(n - 1) }\n[*map(down, [300, 5, 300])]", [300, 5, 300]),
    ("down = (n) => { if n == 0 { return 0 }\n 1 + down(n - 1) }\nouter = (k, xs) => { if k == 0 {"
     " return sum(map(down, xs)) }\n k + outer(k - 1, xs) }\n[outer(40, [100, 3, 200]), outer(90, [300])]",
     [1123, 4395]),
    ("down = (n) => { if n == 0 { return 0 }\n 1 + down(n - 1) }\nf = (x) => { sum(map(down, [x, 2])) + down(x) }\n"
     "[*map(f, [100, 250, 3])]", [202, 502, 8]),
    ("bad = (n) => { if n == 0 { return 1 // 0 }\n if n == 1 { return 7 }\n 1 + bad(n - 2) }\nr = 0\n"
     "try { r = sum(map(bad, [3, 200])) } except { e: ZeroDivisionError => { r = -1 } }\n[r, *map(bad, [5])]",
     [-1, 9]),
    ("key = (x) => { 10 // x }\nf = (k) => { try { sorted([1, 0], key=key)[0] } except { e: ZeroDivisionError"
     " => { -k } } }\n[*map(f, [1, 2]), *sorted([2, 5], key=key)]", [-1, -2, 5, 2]),
    ("key = (r) => { 10 // r['d'] }\nr = 0\ntry { r = sorted([{'d': 1}, {'d': 0}], key=key)[0]['d'] } except {"
     " e: ZeroDivisionError => { r = -1 } }\n[r, sorted([{'d': 2}, {'d': 5}], key=key)[0]['d']]", [-1, 5]),
    ("inner = (s) => { len(s) }\nouter = (s) => { sum(map(inner, [s, s + s])) }\n[*map(outer, ['ab', 'c'])]",
     [6, 3]),
])
def test_callbacks_end_every_way_a_run_can(source, expected):
    p = _vorn.Pipeline()
    assert p.execute(source) == expected
    assert p.execute(source) == expected
    assert_leaves_nothing(source)


def python_depth(n):
    return 0 if n == 0 else 1 + python_depth(n - 1)


# Callbacks nested in callbacks until the interpreter refuses one: the error, with its text,
# reaches the outermost caller, every level gives its count back (Python recurses as deep as before, and
# the same nesting fails the same way again), and a shallower nesting still runs.
def test_callbacks_nested_past_the_recursion_limit_fail_and_give_their_counts_back():
    p = _vorn.Pipeline()
    p.execute("deeper = (n) => { if n == 0 { return 0 }\n sum(map(deeper, [n - 1])) + 1 }")
    for _ in range(2):
        with pytest.raises(RuntimeError, match="maximum recursion depth exceeded"):
            p.execute("deeper(100000)")
        assert python_depth(sys.getrecursionlimit() - 200) == sys.getrecursionlimit() - 200
    assert p.execute("deeper(50)") == 50


class UnprintableError(Exception):
    def __str__(self):
        raise ValueError("no text")


# An exception whose own str() raises is reported by a placeholder, never by its arguments.
def test_a_python_error_without_text_is_reported_by_a_placeholder():
    def fail():
        raise UnprintableError("hidden")

    p = _vorn.Pipeline()
    p.set_global("fail", fail)
    with pytest.raises(RuntimeError, match=r"^UnprintableError: <exception str\(\) failed>\n"):
        p.execute("fail()")


def test_iterators_made_in_callbacks_outlive_them():
    # Each inner map holds a closure over the callback's local, called back after the callback
    # that made it has returned.
    p = _vorn.Pipeline()
    source = "its = [*map((k) => { map((y) => { y * k }, range(3)) }, [1, 2])]\n[*its[0], *its[1]]"
    assert p.execute(source) == [0, 1, 2, 0, 2, 4]
    assert p.execute(source) == [0, 1, 2, 0, 2, 4]


def test_a_callback_that_fails_in_python_can_be_called_again():
    p = _vorn.Pipeline()
    inv = p.execute("inv = (x) => { 10 // x }\ninv")
    p.set_global("f", inv)
    with pytest.raises(RuntimeError, match="ZeroDivisionError: integer division or modulo by zero"):
        p.execute("sum(map(f, [1, 0]))")
    assert p.execute("sum(map(f, [1, 2, 5]))") == 17
    assert list(map(inv, [5, 10])) == [2, 1]


def outcome(call):
    try:
        return ("value", call())
    except Exception as e:  # the kind and the text are what must agree
        return ("raised", type(e).__name__, str(e))


# Whether a callback runs nested on the caller's VM depends on the function's parameters and
# the count of arguments Python passes: every function, called back from a run with as many
# arguments as, fewer or more than it has parameters, ends as the same function called from
# Python outside any run.
@pytest.mark.parametrize("function, rows", [
    ("(x) => { x * 2 }", [(3,), (), (1, 2)]),
    ("(x, y) => { [x, y] }", [(1,), (1, 2), (1, 2, 3)]),
    ("(x, y=2) => { x + y }", [(1,), (1, 5), ()]),
    ("(*xs) => { len(xs) }", [(), (1,), (1, 2, 3)]),
    ("(x, *rest) => { [x, len(rest)] }", [(1,), (1, 2, 3)]),
    ("() => { 7 }", [(), (1,)]),
    ("(a, b, c, d) => { a + b + c + d }", [(1, 2, 3, 4), (1, 2, 3), (1, 2, 3, 4, 5)]),
    ("(a, b, c, d, e) => { [a, e] }", [(1, 2, 3, 4, 5), (1, 2, 3, 4)]),
])
def test_callbacks_of_any_arity_end_as_calls_from_outside_a_run(function, rows):
    p = _vorn.Pipeline()
    f = p.execute(f"f = {function}\nf")
    p.set_global("rows", rows)
    p.set_global("apply_row", lambda g, row: outcome(lambda: g(*row)))
    inside = p.execute("[*map((row) => { apply_row(f, row) }, rows)]")
    assert inside == [outcome(lambda: f(*row)) for row in rows]
