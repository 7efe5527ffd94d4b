"""Runs inside Python share the interpreter: Ctrl+C (SIGINT) stops an endless Velmor loop with
KeyboardInterrupt through every entry, the JIT on or off, and another Python thread keeps getting
the interpreter lock while a long Velmor loop runs."""
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from velmor import _vorn

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

ENDLESS_SCRIPT = """
import signal
import sys
from velmor import _vorn

# Started with SIGINT ignored (a background job of a script ignores it, and the child inherits
# that), Python installs no handler of its own: the test would wait for a Ctrl+C nothing sees.
signal.signal(signal.SIGINT, signal.default_int_handler)

entry, jit = sys.argv[1], sys.argv[2] == "jit"
p = _vorn.Pipeline()
p.set_jit_enabled(jit)
loop = "i = 0\\nwhile True {\\n  i = i + 1\\n}"
runs = {
    "execute": lambda: p.execute(loop),
    "execute_prepared": lambda: (p.prepare(loop), p.execute_prepared()),
    "vm_execute": lambda: _vorn.VM().execute(p.compile(loop), None, None, None),
    "callback": lambda: p.execute("spin = () => {\\n" + loop + "\\n}\\nspin")(),
    "map_callback": lambda: p.execute("spin = (x) => {\\n" + loop + "\\n}\\nsum(map(spin, [1]))"),
    "empty_loop": lambda: p.execute("while True {}"),
}
print("ready", flush=True)
try:
    runs[entry]()
except KeyboardInterrupt:
    print("KeyboardInterrupt")
print(p.execute("1 + 2"))
"""


# A sanitizer build (preloaded into python) starts and runs far slower.
SLOW = 10 if "libasan" in os.environ.get("LD_PRELOAD", "") else 1


@pytest.mark.parametrize("jit", ["interpreted", "jit"])
@pytest.mark.parametrize("entry", ["execute", "execute_prepared", "vm_execute", "callback", "map_callback",
                                   "empty_loop"])
def test_sigint_stops_an_endless_loop_with_keyboard_interrupt(entry, jit):
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"), VELMOR_JIT_BACKGROUND="0")
    child = subprocess.Popen([sys.executable, "-c", ENDLESS_SCRIPT, entry, jit], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.5 * SLOW)  # well inside the loop (and, with the JIT, inside the compiled loop)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60 * SLOW)
    finally:
        child.kill()
    assert child.returncode == 0, err[-2000:]
    assert out.splitlines() == ["KeyboardInterrupt", "3"], err[-2000:]


def test_another_python_thread_keeps_running_during_a_long_loop():
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    p = _vorn.Pipeline()
    p.execute("warm = 1")
    thread = threading.Thread(target=ticker)
    thread.start()
    time.sleep(0.05)
    try:
        start = time.perf_counter()
        p.execute("i = 0\nwhile i < 30000000 {\n  i = i + 1\n}\ni")
        end = time.perf_counter()
    finally:
        stop.set()
        thread.join()
    during = [t for t in ticks if start <= t <= end]
    # CPython hands the lock over every switch interval (5 ms); a loop that never let it go
    # would leave the ticker one or two turns in all.
    assert end - start > 0.2
    assert len(during) >= (end - start) / 0.05, (len(during), end - start)
