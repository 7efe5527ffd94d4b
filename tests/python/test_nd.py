"""ND operators in thread mode: the parallel map keeps element order and shape, and the first
failing element in element order is the one reported, after every element has run."""
import os
import resource
import subprocess
import sys
import threading
import time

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


@pytest.mark.skipif((os.cpu_count() or 1) < 2, reason="needs two processors")
def test_parallel_map_gives_the_interpreter_lock_up_while_elements_wait():
    # Element 0 waits for element 1 to open the gate: only elements that run at the same time
    # both see it open.
    gate = threading.Event()

    def meet(x):
        if x == 0:
            return gate.wait(30)
        gate.set()
        return True

    seen = []
    run("out([0, 1].[~> (x) => { meet(x) }])", meet=meet, out=seen.append)
    assert seen == [[True, True]]


def test_an_element_failure_whose_str_fails_still_names_its_message():
    class Unprintable(ValueError):
        def __str__(self):
            raise RuntimeError("no str")

    def check(x):
        raise Unprintable(f"bad {x}")

    # The Python function is the element's callback itself: its exception reaches the report
    # as raised.
    with pytest.raises(RuntimeError, match=r"Unprintable: bad 1\n"):
        run("[1].[~> check]", check=check)


@pytest.mark.skipif((os.cpu_count() or 1) < 2, reason="needs two processors")
def test_overlapping_parallel_recursions_leave_the_recursion_limit_as_found():
    # Both elements are inside their recursion at once and element 0 ends first, with the
    # interpreter lock changing hands as often as it can (as on a loaded machine). Raising and
    # restoring the limit per pool thread left it raised whenever element 0 had raised it first.
    limit = sys.getrecursionlimit()
    interval = sys.getswitchinterval()

    def meet(n):
        started[n].set()
        started[1 - n].wait(10)
        if n == 1:
            time.sleep(0.02)
        return n

    sys.setswitchinterval(1e-6)
    try:
        for _ in range(16):
            started = [threading.Event(), threading.Event()]
            seen = []
            run("out([0, 1].[~~ (n, recur) => { meet(n) }])", meet=meet, out=seen.append)
            assert seen == [[0, 1]]
            assert sys.getrecursionlimit() == limit
    finally:
        sys.setswitchinterval(interval)


def test_the_import_loader_stays_on_the_main_thread():
    kinds = []
    with pytest.raises(RuntimeError, match=r"import\(\) is not supported inside a thread-parallel ND callback"):
        run("out([1, 2].[~> (v) => { kind(import) }])\n"
            "out(kind(import))\n"
            "[1].[~> (v) => { import(\"math\") }]",
            kind=lambda x: type(x).__name__, out=kinds.append)
    # A Python callee is handed a stand-in inside the parallel callback, the loader outside it.
    assert kinds == [["NdImportStub", "NdImportStub"], "ImportLoader"]
    # In sequential mode the callback runs on this thread and may import.
    run("out([1].[~> (v) => { kind(import(\"math\")) }])", "sequential",
        kind=lambda x: type(x).__name__, out=kinds.append)
    assert kinds[-1] == ["ModuleNamespace"]


def test_recursion_depth_over_a_collection_comes_back_after_failing():
    seen = []
    # An element's handle is its declaration: its first call starts the count of 300 below it.
    run("down = (n, recur) => { if n <= 0 { return 0 }\n 1 + recur(n - 1) }\n"
        "try { [302].[~~ down] } except { err: RuntimeError => { out(\"deep\") } }\n"
        "out([301, 2].[~~ down])\n"
        "out(~~(300, down))",
        out=seen.append)
    assert seen == ["deep", [301, 2], 300]


def test_pool_threads_have_stack_for_the_deepest_recursion_under_a_low_stack_limit():
    # A new thread's default stack follows the process's stack limit; every level of a parallel
    # element's recursion is a nested run on its thread's stack.
    program = (
        "from velmor import _vorn\n"
        "for mode in ('sequential', 'thread'):\n"
        "    seen = []\n"
        "    p = _vorn.Pipeline(); p.set_nd_mode(mode); p.set_global('out', seen.append)\n"
        "    p.execute('down = (n, recur) => { if n <= 0 { return 0 }\\n 1 + recur(n - 1) }\\n'\n"
        "              'out([300, 2].[~~ down])')\n"
        "    print(mode, seen)\n")

    def low_stack():
        resource.setrlimit(resource.RLIMIT_STACK, (1 << 20, resource.getrlimit(resource.RLIMIT_STACK)[1]))

    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120,
                          preexec_fn=low_stack)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["sequential [[300, 2]]", "thread [[300, 2]]"]


def test_instances_older_than_an_nd_recursion_are_read_only_in_all_its_frames():
    seen = []
    run("struct Cell { n = 0 }\n"
        "outer = Cell()\n"
        # Five recursion frames down, the instance made before the recursion may not change.
        "deep = ~~(k, recur) => {\n  if k <= 0 {\n    outer.n = 1\n    return 0\n  }\n  recur(k - 1)\n}\n"
        "try { deep(5) } except { err: RuntimeError => { out(str(err)) } }\n"
        # Instances made inside stay writable.
        "made = ~~(k, recur) => {\n  c = Cell(k)\n  if k > 0 { c.n = c.n + recur(k - 1) }\n  c.n\n}\n"
        "out(made(4))\n"
        # An instance a memoizing recursion took as its key may not change.
        "handed = ~~(x, recur) => {\n  if x == 0 { return recur(Cell(1)) }\n  x.n = x.n + 1\n  x.n\n}\n"
        "try { handed(0) } except { err: RuntimeError => { out(str(err)) } }\n"
        # After the recursion everything is writable again.
        "outer.n = 7\n"
        "out(outer.n)",
        "sequential", out=seen.append)
    assert seen == [
        "cannot mutate 'Cell' inside a parallel ND callback: the captured scope is read-only",
        10,
        "cannot mutate 'Cell' after it has been hashed (used as dict/set key)",
        7,
    ]


def test_thread_mode_recursion_hands_each_element_a_parallel_declaration():
    seen = []
    run("g = (n, recur) => { if n <= 0 { return recur }\n recur(n - 1) }\n"
        "out([0, 2].[~~ g])\nout([1].[~~ (n, recur) => { if n == 0 { return 7 }\n recur(n - 1) }])",
        out=seen.append)
    # The element's own handle is the declaration; what it hands down are parallel recur handles.
    assert [repr(h) for h in seen[0]] == ["NDParallelDecl(~~)", "NDParallelRecur(~~)"]
    assert seen[1] == [7]


def test_recur_handles_take_their_argument_by_keyword_and_have_docstrings():
    handles = []
    recur_run = _vorn.Pipeline()
    recur_run.set_global("keep", handles.append)
    recur_run.execute("h = (n, recur) => { keep(recur)\n n }\ntuple(1).[~~ h]")
    handle = handles[0]
    assert type(handle).__name__ == "NDVmRecur"
    assert handle(value=5) == 5
    with pytest.raises(TypeError):
        handle(other=5)
    assert _vorn.NDScheduler().execute_thread(1, lambda n, recur: repr(recur)) == "NDRecur(mode='thread')"
    docs = {name: getattr(_vorn, name).__doc__ for name in ("NDVmDecl", "NDVmRecur", "NDParallelDecl", "NDParallelRecur")}
    assert docs["NDVmDecl"] == ("Standalone ND declaration wrapper.\n\nCreated by the VM when encountering `f = ~~lambda` "
                                "in standalone mode\n(no context available for NDDeclaration). Calling `f(seed)` invokes\n"
                                "`lambda(seed, recur)` via an NDVmRecur handle.")
    assert docs["NDVmRecur"] == ("Recur handle for standalone ND recursion.\n\nPassed as second arg to ND lambdas. Calling "
                                 "`recur(value)` re-invokes\nthe lambda with `(value, self)`. Includes memoization cache "
                                 "and depth guard.")
    assert docs["NDParallelDecl"].startswith("Thread-safe ND declaration wrapper for parallel broadcast.")
    assert docs["NDParallelRecur"].startswith("Thread-safe recur handle for parallel ND recursion.")
