"""Process-mode ND over collections: batches run in `velmor worker` children over the framed
protocol, and whatever goes wrong with a worker (a crash, an oversized or broken frame, an error
answer, a bad handshake) gives at most one fallback warning while the result still comes back
from thread mode, and never leaves an unreaped child."""
import os
import sys
import textwrap
import warnings
from pathlib import Path

import pytest

import velmor
from velmor import _vorn
from velmor.exc import VelmorNDFallbackWarning

PYTHON_DIR = Path(velmor.__file__).resolve().parent.parent
NATIVE_DIR = Path(_vorn.__file__).resolve().parent


def script(tmp_path, name, body):
    path = tmp_path / name
    path.write_text(body)
    path.chmod(0o755)
    return path


@pytest.fixture
def real_worker(tmp_path, monkeypatch):
    # Every request a worker reads is kept in `requests`, so a test can see what was shipped.
    path = script(tmp_path, "velmor-worker", textwrap.dedent(f"""\
        #!/bin/sh
        echo "$@" >> {tmp_path}/starts
        tee -a {tmp_path}/requests | PYTHONPATH={PYTHON_DIR} VELMOR_NATIVE_DIR={NATIVE_DIR} {sys.executable} -m velmor "$@"
        """))
    monkeypatch.setenv("VELMOR_WORKER_BIN", str(path))
    return path


# A stand-in worker: answers the handshake, then does what `behaviour` says with the first task.
FAKE = """\
#!{python}
import os, sys
read, write = sys.stdin.buffer, sys.stdout.buffer
def frame():
    head = read.read(4)
    if len(head) < 4:
        sys.exit(0)
    return read.read(int.from_bytes(head, "little"))
def send(payload):
    write.write(len(payload).to_bytes(4, "little") + payload)
    write.flush()
assert frame() == b"\\x02"
send({pong!r})
while True:
    request = frame()
    if request == b"\\x01":
        sys.exit(0)
{behaviour}
"""


def fake_worker(tmp_path, monkeypatch, behaviour, pong=b"\x02"):
    body = FAKE.format(python=sys.executable, pong=pong, behaviour=textwrap.indent(textwrap.dedent(behaviour), "    "))
    monkeypatch.setenv("VELMOR_WORKER_BIN", str(script(tmp_path, "fake-worker", body)))


def run(source, workers=2, **names):
    pipeline = _vorn.Pipeline()
    pipeline.set_nd_mode("process")
    pipeline.set_nd_workers(workers)
    for name, value in names.items():
        pipeline.set_global(name, value)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pipeline.execute(source)
    fallbacks = [str(w.message) for w in caught if w.category is VelmorNDFallbackWarning]
    return pipeline, fallbacks


def zombie_children():
    me = str(os.getpid())
    zombies = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[1] == me and fields[0] == "Z":
            zombies.append(entry.name)
    return zombies


def test_batches_run_in_workers_and_keep_order(real_worker):
    seen = []
    before = _vorn._debug_nd_native_batch_attempts()
    pipeline, fallbacks = run(
        "k = 3\n"
        "out([1, 2, 3, 4, 5].[~> (x) => { x * k }])\n"
        "out(tuple(1, 2, 10).[~~ (n, recur) => { if n <= 1 { return n }\n recur(n - 1) + recur(n - 2) }])\n"
        "out([].[~> (x) => { x }])",
        out=seen.append)
    assert fallbacks == []
    assert seen == [[3, 6, 9, 12, 15], (1, 1, 55), []]
    # Three batches reached the pool (the empty one too, which sends nothing).
    assert _vorn._debug_nd_native_batch_attempts() == before + 3
    # Two workers, started once each and reused by all three batches.
    assert (real_worker.parent / "starts").read_text() == "worker\nworker\n"
    del pipeline
    assert zombie_children() == []


def test_large_payloads_both_ways_and_an_error_batch_does_not_leak_into_the_next(real_worker):
    seen = []
    # Four tasks over two workers, each request and answer well over a pipe's 64 KiB.
    big = ["a" * 200_000, "b" * 150_000, "c" * 100_000, "d" * 70_000]
    pipeline, fallbacks = run(
        "out(big.[~> (s) => { s + s + s }])\n"
        "bad = [1, 0, 2, 4]\n"
        "try { bad.[~> (x) => { 10 / x }] } except { err: RuntimeError => { out(\"failed\") } }\n"
        "out([1, 2, 4, 5].[~> (x) => { 10 / x }])",
        big=big, out=seen.append)
    assert seen[0] == [s * 3 for s in big]
    assert seen[1:] == ["failed", [10.0, 5.0, 2.5, 2.0]]
    assert len(fallbacks) == 1 and "Reason: worker error: " in fallbacks[0]
    assert "ND mode process (native) could not run: fell back to thread." in fallbacks[0]


@pytest.mark.parametrize("behaviour, reason", [
    ("sys.exit(3)", "worker 0 crashed: worker: unexpected EOF"),
    ('write.write((67108865).to_bytes(4, "little")); write.flush(); read.read()',
     "worker 0 crashed: worker recv: message too large: 67108865 bytes (max 67108864)"),
    ('send(b"")', "worker 0 crashed: worker recv: Hit the end of buffer, expected more data"),
    ('send(b"\\x02")', "worker: unexpected Pong"),
])
def test_a_failing_worker_gives_one_warning_and_the_result(tmp_path, monkeypatch, behaviour, reason):
    fake_worker(tmp_path, monkeypatch, behaviour)
    seen = []
    pipeline, fallbacks = run("out([1, 2, 3].[~> (x) => { x + 1 }])", workers=1, out=seen.append)
    assert seen == [[2, 3, 4]]
    assert fallbacks == [f"ND mode process (native) could not run: fell back to thread. Reason: {reason}"]
    del pipeline
    assert zombie_children() == []


def test_a_stopped_worker_is_a_failed_worker(tmp_path, monkeypatch):
    # The worker stops itself (SIGSTOP) on its first task: silence past the bound is a failure.
    fake_worker(tmp_path, monkeypatch, "import signal; os.kill(os.getpid(), signal.SIGSTOP)")
    monkeypatch.setenv("VELMOR_WORKER_TIMEOUT", "0.5")
    seen = []
    pipeline, fallbacks = run("out([1, 2, 3].[~> (x) => { x + 1 }])", workers=1, out=seen.append)
    assert seen == [[2, 3, 4]]
    assert fallbacks == ["ND mode process (native) could not run: fell back to thread. "
                         "Reason: worker 0 crashed: worker recv: no answer within 0.5 seconds"]
    del pipeline
    assert zombie_children() == []


@pytest.mark.parametrize("pong", [b"\x00\x00", b"\x07"])
def test_a_pool_that_cannot_start_falls_back_with_the_warning_and_reaps(tmp_path, monkeypatch, pong):
    fake_worker(tmp_path, monkeypatch, "pass", pong=pong)
    seen = []
    before = _vorn._debug_nd_native_batch_attempts()
    _, fallbacks = run("out([1, 2].[~> (x) => { x * 5 }])", workers=3, out=seen.append)
    assert seen == [[5, 10]]
    assert len(fallbacks) == 1
    assert fallbacks[0].startswith("ND mode process (native) could not run: fell back to thread. Reason: worker")
    assert _vorn._debug_nd_native_batch_attempts() == before + 1
    assert zombie_children() == []


def test_python_callables_fall_back_with_their_reason_and_the_interpreter_is_the_last_worker(tmp_path, monkeypatch):
    # No program named, none beside the interpreter or on the search path: the interpreter
    # itself serves as `python3 -m velmor worker`.
    monkeypatch.setenv("VELMOR_WORKER_BIN", str(tmp_path / "missing"))
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.setenv("PYTHONPATH", str(PYTHON_DIR))
    monkeypatch.setenv("VELMOR_NATIVE_DIR", str(NATIVE_DIR))
    seen = []
    before = _vorn._debug_nd_native_batch_attempts()
    pipeline, fallbacks = run("out([1, 2].[~> double])\nout([1, 2].[~> (x) => { x - 1 }])",
                              double=lambda x: x * 2, out=seen.append)
    assert seen == [[2, 4], [0, 1]]
    assert fallbacks == ["ND mode process (native) could not run: fell back to thread. "
                         "Reason: the function is not a compiled Velmor function"]
    # The Python function never reaches the pool; the Velmor one does and runs there.
    assert _vorn._debug_nd_native_batch_attempts() == before + 1
    del pipeline
    assert zombie_children() == []


def test_map_elements_that_are_collections_are_mapped_into(real_worker):
    seen = []
    _, fallbacks = run("dbl = (x) => { x + x }\n"
                       "out([[1, 2], 3, tuple(4, [5])].[~> dbl])\n"
                       "out([[1, 2], 3].[~> (x) => { x * 10 }])", out=seen.append)
    assert fallbacks == []
    assert seen == [[[2, 4], 6, (8, [10])], [[10, 20], 30]]


def test_velmor_worker_answers_ping_and_bad_frames(real_worker):
    import subprocess

    ping, shutdown = b"\x01\x00\x00\x00\x02", b"\x01\x00\x00\x00\x01"
    huge = (67108865).to_bytes(4, "little")
    out = subprocess.run([str(real_worker), "worker"], input=ping + b"\x00\x00\x00\x00" + ping + shutdown,
                         capture_output=True, timeout=60).stdout
    # Pong, an error answer for the empty request, Pong again; nothing after Shutdown.
    assert out[:5] == b"\x01\x00\x00\x00\x02"
    assert out[-5:] == b"\x01\x00\x00\x00\x02"
    assert b"Hit the end of buffer" in out
    # A declared length over the limit is refused with a clear answer once the bytes are read.
    out = subprocess.run([str(real_worker), "worker"], input=huge + b"x" * 67108865 + ping,
                         capture_output=True, timeout=120).stdout
    assert b"message too large: 67108865 bytes (max 67108864)" in out and out.endswith(ping)


STRUCTS = """\
struct Point {
  x
  y = 10
  total(self) => { self.x + self.y }
  @static origin() => { Point(0, 0) }
}
"""


def test_struct_types_travel_with_the_batch(real_worker):
    seen = []
    before = _vorn._debug_nd_native_batch_attempts()
    _, fallbacks = run(
        STRUCTS +
        # Named by the code only; instances as seeds; instances as results; a static method.
        "out([1, 2, 3].[~> (v) => { Point(v).total() }])\n"
        "out([Point(1, 2), Point(3)].[~> (p) => { p.x * 100 + p.y }])\n"
        "out([1, 2].[~> (v) => { Point(v, v * 2) }])\n"
        "out(tuple(1, 2).[~~ (n, recur) => { if n <= 0 { return Point.origin() }\n recur(n - 1) }])\n"
        "keep = Point(5)\n"
        "out([1].[~> (v) => { keep.total() + v }])",
        out=seen.append)
    assert fallbacks == []
    assert [repr(v) for v in seen] == [
        "[11, 12, 13]", "[102, 310]", "[Point(x=1, y=2), Point(x=2, y=4)]",
        "(Point(x=0, y=0), Point(x=0, y=0))", "[16]"]
    assert _vorn._debug_nd_native_batch_attempts() == before + 5
    # The definitions went to the workers (not a silent run in this process).
    assert (real_worker.parent / "requests").read_bytes().count(b"Point") >= 5


def test_older_declarations_and_rebound_names(real_worker):
    seen = []
    _, fallbacks = run(
        "struct P { x }\n"
        "old = P(1)\n"
        "struct P {\n  x\n  y = 2\n}\n"
        # The old instance keeps its own type; the name means the new one.
        "out([old, P(7)].[~> (p) => { p }])\n"
        "out([1].[~> (v) => { P(v) }])\n"
        # A name rebound to a value is that value in the worker, not the type it once named.
        "struct Q { a }\n"
        "q = Q(3)\n"
        "Q = 5\n"
        "out([q].[~> (v) => { v.a + Q }])",
        out=seen.append)
    assert fallbacks == []
    assert [repr(v) for v in seen] == ["[P(x=1), P(x=7, y=2)]", "[P(x=1, y=2)]", "[8]"]
    # Rebound to a value that does not travel: the worker must not bind the old type to the
    # name; the name is unknown there, so the batch runs here, with the right answer.
    seen.clear()
    _, fallbacks = run("struct R { a }\nr = R(3)\nR = range\nout([r].[~> (v) => { R == range }])", out=seen.append)
    assert seen == [[True]]
    assert len(fallbacks) == 1 and "NameError" in fallbacks[0]


def test_types_that_cannot_travel_fall_back_with_the_warning(real_worker):
    seen = []
    # A derived type is not shipped: the worker cannot thaw the seed, and the batch runs here.
    _, fallbacks = run(
        "struct Base { n = 1 }\nstruct Derived extends(Base) { m = 2 }\n"
        "out([Derived(), Derived(5, 6)].[~> (d) => { d.n + d.m }])",
        out=seen.append)
    assert seen == [[3, 11]]
    assert len(fallbacks) == 1 and "cannot thaw struct 'Derived'" in fallbacks[0]


def test_results_holding_instances_inside_collections_come_back(real_worker):
    seen = []
    _, fallbacks = run(
        "struct P { x; kids = [] }\n"
        "out([1, 2].[~> (v) => { [P(v), tuple(P(v + 1))] }])\n"
        "out([1].[~> (v) => { {\"a\": P(v, [P(5)])} }])",
        out=seen.append)
    assert fallbacks == []
    assert [repr(v) for v in seen] == [
        "[[P(x=1, kids=[]), (P(x=2, kids=[]),)], [P(x=2, kids=[]), (P(x=3, kids=[]),)]]",
        "[{'a': P(x=1, kids=[P(x=5, kids=[])])}]"]
    # An instance that holds itself through a list cannot travel: one warning, and the result.
    seen.clear()
    _, fallbacks = run("struct P { x; kids = [] }\nout([1].[~> (v) => { p = P(v)\n p.kids = [p]\n p.x }])\n"
                       "r = [1].[~> (v) => { p = P(v)\n p.kids = [p]\n p }]\nout(r[0].x)", out=seen.append)
    assert seen == [[1], 1]
    assert len(fallbacks) == 1 and "cannot freeze a value nested deeper than 1000 levels" in fallbacks[0]
