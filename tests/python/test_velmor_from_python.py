"""Velmor functions called from Python: keyword arguments bind parameters by name, and a keyword
the function cannot take is refused with the TypeError a Python function would raise (never
dropped in silence); calls made outside any run share one builtins host per thread as long as
no call changes its map."""
import functools
import gc

import pytest

from velmor import _vorn

from live_counts import assert_leaves_nothing


@pytest.fixture
def f():
    p = _vorn.Pipeline()
    p.execute("f = (a, b = 10, c = 100) => { [a, b, c] }\ng = (a, *rest) => { [a, rest] }")
    return p.get_global("f"), p.get_global("g"), p


def test_keywords_bind_parameters_by_name(f):
    fn, g, _ = f
    assert fn(1) == [1, 10, 100]
    assert fn(1, c=3) == [1, 10, 3]
    assert fn(b=2, a=1) == [1, 2, 100]
    assert fn(1, 2, c=3) == [1, 2, 3]
    assert g(a=1) == [1, []]


@pytest.mark.parametrize("args, kwargs, text", [
    ((1,), {"d": 4}, "f() got an unexpected keyword argument 'd'"),
    ((1,), {"a": 2}, "f() got multiple values for argument 'a'"),
    ((1, 2), {"b": 3}, "f() got multiple values for argument 'b'"),
])
def test_keywords_the_function_cannot_take_are_refused(f, args, kwargs, text):
    fn, _, _ = f
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    assert str(info.value) == text


@pytest.mark.parametrize("call", [
    lambda fn, *a, **k: fn(*a, **k),
    lambda fn, *a, **k: type(fn).__call__(fn, *a, **k),
    lambda fn, *a, **k: functools.partial(fn, **k)(*a),
], ids=["vectorcall", "tuple_and_dict", "partial"])
def test_every_way_of_calling_binds_and_checks_keywords(f, call):
    fn, _, _ = f
    assert call(fn, 1, c=3) == [1, 10, 3]
    assert call(fn, b=2, a=1) == [1, 2, 100]
    with pytest.raises(TypeError, match=r"^f\(\) got an unexpected keyword argument 'd'$"):
        call(fn, 1, d=4)


def test_keyword_names_must_be_strings(f):
    fn, _, _ = f
    with pytest.raises(TypeError, match=r"^f\(\) keywords must be strings$"):
        type(fn).__call__(fn, **{1: 2})
    with pytest.raises(TypeError, match="keywords must be strings"):
        fn(**{1: 2})


def test_callbacks_leave_the_runs_globals_in_place():
    # Each callback borrows the run's globals for its host and must hand them back: a later
    # callback and the run itself still find `k`.
    p = _vorn.Pipeline()
    assert p.execute("""k = 7
g = (x) => { x + k }
h = (d) => { if d == 0 { k } else { sum(map(h, [d - 1])) + 1 } }
[sum(map(g, [1, 2])), h(6), sum(map(g, [1])), k]""") == [17, 13, 8, 7]


# Results of every kind handed back from callbacks that run on the caller's VM: numbers, bools
# and nil own nothing there, strs, lists and big ints hold a table slot that must go back.
@pytest.mark.parametrize("body, expected", [
    ("x * 3 % 5", [0, 3, 1, 4]),
    ("x / 2", [0.0, 0.5, 1.0, 1.5]),
    ("x > 1", [False, False, True, True]),
    ("None", [None, None, None, None]),
    ('str(x) + "!"', ["0!", "1!", "2!", "3!"]),
    ("[x, -x]", [[0, 0], [1, -1], [2, -2], [3, -3]]),
    ("2 ** (70 + x)", [2 ** 70, 2 ** 71, 2 ** 72, 2 ** 73]),
])
def test_callback_results_of_every_kind_come_back_and_leave_nothing(body, expected):
    source = f"f = (x) => {{ {body} }}\n[[*map(f, range(4))], sorted(range(4), key=(x) => {{ [f(x), -x] }})]"
    ordered = sorted(range(4), key=lambda i: [expected[i], -i])
    assert _vorn.Pipeline().execute(source) == [expected, ordered]
    assert_leaves_nothing(source)


def test_the_variadic_parameter_is_not_a_keyword(f):
    _, g, _ = f
    with pytest.raises(TypeError, match=r"^g\(\) got an unexpected keyword argument 'rest'$"):
        g(1, rest=[2])


def test_calls_outside_a_run_keep_their_builtins_and_leak_nothing():
    p = _vorn.Pipeline()
    count = p.execute("(xs) => { len(xs) + sum(xs) + abs(-1) }")
    del p
    assert count([1, 2]) == 6  # the first call builds the thread's builtins host
    gc.collect()
    before = _vorn._debug_live_counts()
    for n in range(50):
        assert count(list(range(n))) == n + n * (n - 1) // 2 + 1
    gc.collect()
    assert _vorn._debug_live_counts() == before


def test_a_call_that_shadows_a_builtin_leaves_the_builtin_to_the_next_call():
    p = _vorn.Pipeline()
    shadow, read = p.execute("[() => { len = 5\n len }, () => { len([1, 2, 3]) }]")
    del p
    assert read() == 3
    assert shadow() == 5
    assert read() == 3
