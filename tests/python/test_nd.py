"""ND operators in thread mode: the parallel map keeps element order and shape, and the first
failing element in element order is the one reported, after every element has run."""
import pytest

from velmor import _vorn


def run(source, mode="thread", **names):
    pipeline = _vorn.Pipeline()
    pipeline.set_nd_mode(mode)
    for name, value in names.items():
        pipeline.set_global(name, value)
    pipeline.execute(source)
    return pipeline


@pytest.mark.parametrize("mode", ["sequential", "thread"])
def test_nd_map_each_keeps_order_and_shape(mode):
    seen = []
    run("out([1, 2, 3, 4, 5, 6, 7, 8, 9].[~> (x) => { x * 2 }])\n"
        "out(tuple(1, 2).[~> (x) => { x + 1 }])\n"
        "out([1, 2, 10].[~~ (n, recur) => { if n <= 1 { return n }\n recur(n - 1) + recur(n - 2) }])",
        mode, out=seen.append)
    assert seen == [[2, 4, 6, 8, 10, 12, 14, 16, 18], (2, 3), [1, 1, 55]]


def test_thread_mode_reports_the_first_failing_element():
    ran = []

    def check(x):
        ran.append(x)
        if x >= 2:
            raise ValueError(f"bad {x}")
        return x

    with pytest.raises(RuntimeError, match=r"ValueError: bad 2"):
        run("[1, 2, 3].[~> (x) => { check(x) }]", check=check)
    assert sorted(ran) == [1, 2, 3]
