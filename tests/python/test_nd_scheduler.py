"""The context side of ND recursion: NDScheduler and NDRecur (modes, memo, depth limit, the
process pool and its fallback warning), and the NDFuture and NDState objects."""
import os
import threading
import warnings

import pytest

from velmor import _vorn
from velmor.exc import VelmorNDFallbackWarning

NDScheduler, NDRecur, NDFuture, NDState = _vorn.NDScheduler, _vorn.NDRecur, _vorn.NDFuture, _vorn.NDState
# Inherited by the pool's spawned workers, which import this module again.
os.environ.setdefault("VELMOR_ND_TEST_PARENT", str(os.getpid()))


def countdown(n, recur):
    return 0 if n == 0 else 1 + recur(n - 1)


def square_in_child_only(n, recur):
    # Picklable: runs in a spawned worker. Fails in this process, so a right answer can only
    # have come from the pool.
    if os.environ["VELMOR_ND_TEST_PARENT"] == str(os.getpid()):
        raise AssertionError("ran in the parent")
    return n * n


def on_other_thread(fn):
    box = {}

    def body():
        try:
            box["value"] = fn()
        except Exception as error:  # noqa: BLE001 - handed back to the test
            box["error"] = error

    t = threading.Thread(target=body)
    t.start()
    t.join()
    return box


def test_depth_limit_is_300_and_the_counter_comes_back():
    s = NDScheduler(2)
    assert s.execute_sync(300, countdown) == 300
    with pytest.raises(RecursionError, match="maximum ND recursion depth exceeded"):
        s.execute_sync(301, countdown)
    # Nothing is left counted after the failure: the full depth is available again.
    assert s.execute_thread(300, countdown) == 300


def test_memo_hits_skip_the_lambda_and_keep_colliding_hashes_apart():
    calls = []

    def ident(n, recur):
        calls.append(n)
        return ("r", n)

    s = NDScheduler(1, "sequential", True)
    assert s.execute_sync(5, ident) == ("r", 5)
    assert s.execute_sync(5, ident) == ("r", 5)
    assert calls == [5]
    assert repr(s) == "NDScheduler(workers=1, mode='sequential', cache=1)"
    # hash(-1) == hash(-2) in CPython: each keeps its own entry.
    assert hash(-1) == hash(-2)
    assert s.execute_sync(-1, ident) == ("r", -1)
    assert s.execute_sync(-2, ident) == ("r", -2)
    # Unhashable seeds are keyed by their text; equal values of other types stay apart.
    assert s.execute_sync([1], ident) == ("r", [1])
    assert s.execute_sync([1], ident) == ("r", [1])
    assert s.execute_sync(True, ident) == ("r", True)
    assert calls == [5, -1, -2, [1], True]
    s.clear_cache()
    assert repr(s) == "NDScheduler(workers=1, mode='sequential', cache=0)"


def test_modes_handles_and_settings():
    seen = []
    s = NDScheduler(3, "thread")
    assert (s.n_workers, s.mode, s.memoize_enabled) == (3, "thread", False)
    assert repr(s) == "NDScheduler(workers=3, mode='thread')"
    s.execute_thread(0, lambda n, recur: seen.append((repr(recur), recur.mode, threading.get_ident())))
    assert seen == [("NDRecur(mode='thread')", "thread", threading.get_ident())]
    with pytest.raises(ValueError, match=r"^Invalid mode: Fast\. Use 'sequential', 'thread', or 'process'$"):
        s.set_mode("Fast")
    assert s.mode == "thread"
    odd = NDScheduler(1, "weird")
    assert odd.mode == "weird" and odd.execute_sync(3, countdown) == 3
    handle = NDRecur(odd, countdown, None, "x")
    assert repr(handle) == "NDRecur(mode='x')" and handle(4) == 4


def test_worker_count_defaults_to_the_processor_count(monkeypatch):
    assert NDScheduler().n_workers == (os.cpu_count() or 4)
    monkeypatch.setattr(os, "cpu_count", lambda: None)
    assert NDScheduler().n_workers == 4


def test_scheduler_is_bound_to_its_thread():
    s = NDScheduler(1)
    box = on_other_thread(lambda: s.execute_sync(1, countdown))
    assert "NDScheduler" in str(box["error"])
    box = on_other_thread(lambda: s.mode)
    assert "NDScheduler" in str(box["error"])


def test_process_mode_runs_in_the_pool_and_warns_once_per_scheduler():
    s = NDScheduler(1, "sequential")
    s.set_mode("process")
    assert s.execute_process(7, square_in_child_only) == 49
    # A lambda defined here cannot be pickled for the pool: the work comes back to this thread
    # after one warning; the second failing call falls back silently.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert s.execute_process(4, lambda n, recur: n + 1) == 5
        assert s.execute_process(5, lambda n, recur: n + 1) == 6
    texts = [str(w.message) for w in caught if w.category is VelmorNDFallbackWarning]
    assert len(texts) == 1
    assert texts[0].startswith("ND mode process could not run: fell back to thread. Reason: ")
    # An unpicklable seed never reaches the pool.
    assert s.execute_process(threading.Lock(), lambda n, recur: "local") == "local"


def test_fallback_warning_as_error_is_the_result():
    s = NDScheduler(1, "process")
    with warnings.catch_warnings():
        warnings.simplefilter("error", VelmorNDFallbackWarning)
        with pytest.raises(VelmorNDFallbackWarning):
            s.execute_process(1, lambda n, recur: n)


def test_states():
    assert [repr(s) for s in (NDState.PENDING, NDState.RUNNING, NDState.COMPLETED, NDState.FAILED)] == [
        "NDState.PENDING", "NDState.RUNNING", "NDState.COMPLETED", "NDState.FAILED"]
    assert int(NDState.FAILED) == 3
    assert NDState.RUNNING == 1 and NDState.RUNNING != NDState.FAILED and NDState.COMPLETED != "2"
    with pytest.raises(TypeError):
        NDState.PENDING < NDState.RUNNING
    with pytest.raises(TypeError):
        hash(NDState.PENDING)
    with pytest.raises(TypeError):
        NDState()


def test_futures():
    f = NDFuture()
    assert f.state is NDState.PENDING and f.is_ready() and not f.is_done()
    assert repr(f) == "NDFuture(PENDING)"
    with pytest.raises(RuntimeError, match=r"^NDFuture not completed \(state=PENDING\)$"):
        f.result()
    g = NDFuture()
    f.add_dependency(g)
    f.add_dependency(g)
    assert f.dependencies == [g] and g.dependents == [f]
    assert not f.is_ready()
    g.set_result(None)
    assert f.is_ready() and g.result() is None and g.state is NDState.COMPLETED
    assert repr(g) == "NDFuture(COMPLETED, value=None)"
    deps = []
    assert NDFuture(dependencies=deps).dependencies is deps
    with pytest.raises(TypeError, match="dependencies"):
        NDFuture(dependencies=(1,))
    h = NDFuture(task="t")
    h.set_exception(ValueError("boom"))
    assert h.is_done() and repr(h) == "NDFuture(FAILED, exc=ValueError('boom'))"
    with pytest.raises(ValueError, match="boom"):
        h.result()
    h.set_exception(None)
    with pytest.raises(RuntimeError, match=r"^NDFuture failed\?$"):
        h.result()
    h.set_running()
    with pytest.raises(RuntimeError, match=r"state=RUNNING"):
        h.result()

    class Done:
        def result(self, *timeout):
            return ("py", timeout)

    h.py_future = Done()
    assert h.result() == ("py", ()) and h.result(timeout=1) == ("py", (1.0,))
    with pytest.raises(AttributeError):
        del h.task
    box = on_other_thread(lambda: h.state)
    assert "NDFuture" in str(box["error"])


def test_native_broadcast_counters():
    maps, filters = _vorn._debug_broadcast_fast_path_hits()
    pipeline = _vorn.Pipeline()
    pipeline.execute("sq = (x) => { x * x }\nr = [1, 2, 3].[sq]\nr = [[1], 2].[sq]\nr = [1, 2].[+ 1]")
    # Two in-line maps of a Velmor function; the operator broadcast goes to the host.
    assert _vorn._debug_broadcast_fast_path_hits() == (maps + 2, filters)
    assert _vorn._debug_nd_native_batch_attempts() >= 0


def test_declaration_form_with_a_context():
    code = _vorn.Pipeline().compile(
        "f = ~~(n, recur) => { if n <= 0 { return 0 }\n 1 + recur(n - 1) }\n"
        "g = ~~(n, recur) => { n }\n[f, g]")

    class Ctx(_vorn.ContextBase):
        pass

    ctx = Ctx()
    ctx.globals = {}
    ctx.nd_mode = "process"
    vm = _vorn.VM()
    vm.set_context(ctx)
    f, g = vm.execute(code)
    assert type(f) is _vorn.NDDeclaration and repr(f) == "NDDeclaration(~~)"
    # A compiled lambda runs through its own handle: the context's settings are not consulted.
    assert f(300) == 300 and f(seed=3) == 3
    with pytest.raises(RecursionError, match="maximum ND recursion depth exceeded"):
        f(301)
    assert getattr(ctx, "nd_scheduler", None) is None
    # The declaration stands for its lambda wherever an ND lambda is expected.
    vm2 = _vorn.Pipeline()
    vm2.set_global("g", g)
    assert vm2.execute("[1, 2].[~~ g]") == [1, 2]
    with pytest.raises(TypeError):
        _vorn.NDDeclaration()
