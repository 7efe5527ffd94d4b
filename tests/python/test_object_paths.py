"""The VM's short roads for dict literals and `d.get`: every operand word released on success
and on failure, and the failure Python's own."""
import gc

import pytest

from velmor import _vorn


def live_after(source):
    pipeline = _vorn.Pipeline()
    try:
        pipeline.execute(source)
    except RuntimeError:
        pass
    del pipeline
    gc.collect()
    return _vorn._debug_live_counts()


@pytest.mark.parametrize("source", [
    'd = {"a": [2 ** 70], "b": "text", 2 ** 71: 1.5}',
    # The key fails to hash after some pairs went in: the rest are still taken off the stack.
    'k = [1]\nd = {"x": [2 ** 70], k: "v", "y": [2 ** 71]}',
    'd = {"a": [1]}\nx = [d.get("a"), d.get("b"), d.get("b", [2 ** 70]), d.get(2 ** 72, "z")]',
    'd = {"a": 1}\nx = d.get([2 ** 70], "default")',
])
def test_dict_roads_leave_nothing_behind(source):
    live_after("1")
    before = _vorn._debug_live_counts()
    assert live_after(source) == before


def test_dict_errors_are_pythons():
    pipeline = _vorn.Pipeline()
    for source in ('k = [1]\nd = {"x": 1, k: 2}', 'd = {"a": 1}\nd.get([1])'):
        with pytest.raises(RuntimeError, match=r"unhashable type: 'list'"):
            pipeline.execute(source)
    assert pipeline.execute('d = {"a": 1, 2: None}\n[d.get("a"), d.get(2, 5), d.get(3), d.get(3, "x")]') == [
        1, None, None, "x"]
