"""Where the VM's integers meet floats and bounds, checked against CPython: big integers and
mixed big-integer/float arithmetic and comparisons, counting loops whose bounds leave the
small integers, recursive closures handed to Python, and the RUNTIME and ND builtins."""
import gc
import math

import pytest

from velmor import _vorn

SMALL_MAX = 2**46 - 1

BIG = [
    2**63 - 1,
    -(2**63),
    2**53 + 1,
    -(2**53 + 1),
    2**54 - 1,
    10**399,
    10**400,
    -(10**400),
    2**1024 - 2**970,  # rounds up to 2**1024: beyond the double range
    2**1024 - 2**970 - 1,  # the largest double, rounded
    10**5000 + 7,
    3 * 10**4999,
]
FLOATS = [0.0, -0.0, 1.5, -2.5, 1e308, 1e-300, math.inf]
SMALL = [1, -3, 7, SMALL_MAX]


def outcome(compute):
    """("ok", value) or ("error", exception class name, its text)."""
    try:
        return ("ok", compute())
    except Exception as e:  # noqa: BLE001 - every failure is compared
        return ("error",) + velmor_error(e)


def velmor_error(e):
    """The Python exception class a failure stands for, and its message."""
    if isinstance(e, RuntimeError) and ": " in str(e):
        name, _, text = str(e).partition(": ")
        if name.isidentifier():
            return name, text.splitlines()[0]
    return type(e).__name__, str(e)


def same(a, b):
    if a[0] != b[0]:
        return False
    if a[0] == "error":
        # The language words every division by zero "division by zero" (Python says "float
        # division by zero" for floats); the class is what is compared there.
        return a[1] == b[1] and (a[1] == "ZeroDivisionError" or a[2] == b[2])
    x, y = a[1], b[1]
    if type(x) is not type(y):
        return False
    if isinstance(x, float):
        if math.isnan(x) or math.isnan(y):
            return math.isnan(x) and math.isnan(y)
        return x == y and math.copysign(1.0, x) == math.copysign(1.0, y)
    return x == y


def operand_pairs():
    for a in BIG:
        for b in BIG + FLOATS + SMALL:
            yield a, b
            yield b, a


@pytest.fixture(scope="module")
def p():
    return _vorn.Pipeline()


@pytest.mark.parametrize("op", ["+", "-", "*", "/", "==", "!=", "<", "<=", ">", ">="])
def test_big_integers_and_floats_agree_with_cpython(p, op):
    differences = []
    for a, b in operand_pairs():
        p.set_global("a", a)
        p.set_global("b", b)
        want = outcome(lambda: eval(f"a {op} b", {"a": a, "b": b}))
        got = outcome(lambda: p.execute(f"a {op} b"))
        if not same(got, want):
            differences.append(f"{a!r:.40} {op} {b!r:.40}: velmor {got!r:.120}, CPython {want!r:.120}")
    assert not differences, "\n".join(differences[:20])


@pytest.mark.parametrize(
    "source",
    [
        "(2**63 - 1) / -(2**63)",
        "10**400 / 10**399",
        "2**63 - 1 + 0.0",
        "(2**53 + 1) / 1",
        "(2**53 + 1) + 0.5",
        "-(2**53 + 3) * 1.0",
        "10**5000 / (10**4999 + 7)",
        "-(10**5000) / 3",
        "1 / 10**400",
        "-1 / 10**400",
        "0 / -(10**30)",
        "10**400 / 3",
        "10**400 + 0.5",
        "1.0 / 10**400",
        "10**400 / 0",
        "(2**1024 - 2**970) * 1.0",
        "(2**1024 - 2**970 - 1) * 1.0",
        "(10**400) ** 0.5",
        "(10**400) ** -1",
        "2**63 < 2.0**63 + 1",
        "2**53 + 1 == 2.0**53",
        "10**400 > 1e308",
    ],
)
def test_written_expressions_agree_with_cpython(p, source):
    want = outcome(lambda: eval(source))
    got = outcome(lambda: p.execute(source))
    assert same(got, want), (got, want)


def test_overflow_is_catchable_as_overflow_error(p):
    source = "r = 0\ntry { r = 10**400 * 1.5 } except { err: OverflowError => { r = err } }\nr"
    assert p.execute(source) == "int too large to convert to float"


# --- Counting loops beyond the small integers -------------------------------------------------


RANGES = [
    (2**50, 2**50 + 3, 1),
    (SMALL_MAX - 1, SMALL_MAX + 3, 1),  # crosses the small-integer edge upwards
    (-SMALL_MAX + 1, -SMALL_MAX - 4, -1),  # and downwards
    (SMALL_MAX + 2, SMALL_MAX - 2, -1),
    (0, 2**50, 2**48),  # a step beyond 47 bits
    (2**50, 0, -(2**48)),
    (-(2**60), -(2**60) + 10, 3),
    (2**70, 2**70 + 2, 1),
    (2**70 + 5, 2**70, -2),
    (5, 2**70, 2**69),
    (2**50, 2**50, 1),
    (2**50 + 1, 2**50, 1),
]


@pytest.mark.parametrize("start,stop,step", RANGES)
def test_range_loops_beyond_47_bits_run_as_range_does(p, start, stop, step):
    p.set_global("start", start)
    p.set_global("stop", stop)
    # The step is written as a literal (possibly negated), as the counting loop needs.
    source = f"out = []\nfor i in range(start, stop, {step}) {{ out = out + [i] }}\nout"
    assert p.execute(source) == list(range(start, stop, step))


def test_range_loop_bounds_convert_as_range_converts_them(p):
    assert p.execute("out = []\nfor i in range(True, 3) { out = out + [i] }\nout") == [1, 2]
    for source in ["for i in range(0, 2.5) { i }", "for i in range(None) { i }"]:
        with pytest.raises(RuntimeError, match="TypeError: '(float|NoneType)' object cannot be interpreted as an integer"):
            p.execute(source)


def test_range_loop_with_a_zero_step_is_refused(p):
    with pytest.raises(RuntimeError, match="ValueError: range\\(\\) arg 3 must not be zero"):
        p.execute("n = 0\nfor i in range(5, 0, 0) { n = n + 1 }\nn")


# --- Closures handed to Python ----------------------------------------------------------------


RECURSIVE = """
mk = () => {
  fact = (k) => { if k <= 1 { 1 } else { k * fact(k - 1) } }
  fact
}
mk()
"""


MUTUAL = """
mk = () => {
  ev = (n) => { if n == 0 { True } else { od(n - 1) } }
  od = (n) => { if n == 0 { False } else { ev(n - 1) } }
  ev
}
mk()
"""


@pytest.mark.parametrize(
    "source, calls",
    [(RECURSIVE, [(5, 120), (1, 1)]), (MUTUAL, [(10, True), (7, False)])],
    ids=["self-recursive", "mutually-recursive"],
)
def test_recursive_closure_keeps_working_after_its_pipeline_and_is_freed(source, calls):
    # A call from Python outside any run uses the thread's builtins host, built at the first
    # such call and kept: built before the baseline is taken.
    _vorn.Pipeline().execute("() => { 0 }")()
    gc.collect()
    baseline = _vorn._debug_live_counts()
    pipeline = _vorn.Pipeline()
    fn = pipeline.execute(source)
    for name in ("fact", "ev", "od"):
        pipeline.set_global(name, 0)  # a global of the same name must not be found instead
    del pipeline
    gc.collect()
    for arg, expected in calls:
        assert fn(arg) == expected
    assert _vorn._debug_live_counts() != baseline
    del fn
    gc.collect()
    assert _vorn._debug_live_counts() == baseline


def test_recursive_closure_in_a_global_cycle_is_collected():
    _vorn.Pipeline().execute("() => { 0 }")()  # the thread's builtins host, as above
    gc.collect()
    baseline = _vorn._debug_live_counts()
    pipeline = _vorn.Pipeline()
    pipeline.execute(RECURSIVE.replace("mk()", "keep = mk()\nkeep(3)"))
    fact = pipeline.get_global("keep")
    del pipeline
    gc.collect()
    assert fact(4) == 24
    del fact
    gc.collect()
    assert _vorn._debug_live_counts() == baseline


# --- RUNTIME and ND ---------------------------------------------------------------------------


def test_runtime_and_nd_are_builtins(p):
    # The VM does not run attribute access yet: the namespaces are read from Python here.
    runtime, nd = p.execute("[RUNTIME, ND]")
    assert (runtime.smallint_min, runtime.smallint_max) == (-(2**46), SMALL_MAX)
    assert (nd.sequential, nd.thread, nd.process) == ("sequential", "thread", "process")
    assert p.execute("repr(ND)") == "ND(ND.process, ND.sequential, ND.thread)"
    assert p.execute("repr(RUNTIME)") == "RUNTIME(RUNTIME.smallint_max, RUNTIME.smallint_min)"
