"""Running out of memory in a run, under an address-space cap in a child process: a big-integer
operation whose result GMP cannot allocate, and a run that fills memory with struct instances,
both end in the memory error; the process then runs the next program on the same pipeline and on
a new one, and tears everything down without aborting."""
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

LIMITED_SCRIPT = """
import gc, resource, sys
from velmor import _vorn

def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

source, headroom_mb, then = sys.argv[1], int(sys.argv[2]), sys.argv[3]
p = _vorn.Pipeline()
p.execute("warm = 1")
hard = resource.getrlimit(resource.RLIMIT_AS)[1]
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + headroom_mb * 2**20, hard))
try:
    p.execute(source)
    print("done")
except MemoryError:
    print("MemoryError")
except RuntimeError as error:
    print(str(error).splitlines()[0].split(":")[0])
if then:
    # Under the same cap: nothing the failed operation took is still held.
    print(p.execute(then))
resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
print(p.execute("s = 'a' + str(40)\\ns + str(2 ** 70 + 1)"))
print(_vorn.Pipeline().execute("struct P { x }\\nP(2).x * 21"))
del p
gc.collect()
print("clean")
"""

# (source, headroom in MiB): each needs far more than the headroom, GMP's allocation or the
# instances' fails, and the run ends with the memory error. After a big-integer failure a number
# of 75 MB (and its sum, as much again) still fits under the same cap once `x` is let go.
CASES = [
    ("x = 3 ** 2000000000", 300),       # exact_power: GMP's own estimate is under the refusal size
    ("x = 1 << 3000000000", 200),       # the shift's result
    ("x = 1 << 1400000000\ny = x * x", 300),  # the product, beside a 175 MB factor
    ("x = 1 << 1600000000\ny = x | 1", 300),  # a bitwise result: copies of both operands
    ("x = -(1 << 2000000000)\ny = -x", 300),  # the negation's copy
    ("x = (1 << 2200000000) // 3", 300),  # the quotient and GMP's temporaries
    ("struct S { name }\nxs = []\ni = 0\nwhile True {\n  xs.append(S(str(i)))\n  i = i + 1\n}", 200),
    ("xs = []\ni = 0\nwhile True {\n  xs.append(\"v\" + str(i))\n  i = i + 1\n}", 200),  # handles of strs
]


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer reserves more address space than the limit allows")
@pytest.mark.parametrize("source, headroom_mb", CASES)
def test_running_out_of_memory_is_a_memory_error_and_the_process_lives_on(source, headroom_mb):
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    then = "" if "while" in source else "x = 0\nz = (1 << 600000000) + 1\nz % 7"
    done = subprocess.run([sys.executable, "-c", LIMITED_SCRIPT, source, str(headroom_mb), then], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    first, *after = done.stdout.splitlines()
    # MemoryError when the limit is met outside the run itself (converting, reporting).
    assert first in ("MemoryLimitExceeded", "MemoryError"), done.stdout
    assert after == ["2"] * bool(then) + ["a401180591620717411303425", "42", "clean"], done.stderr[-2000:]
