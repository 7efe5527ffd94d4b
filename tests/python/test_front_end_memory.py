"""Running out of memory in the front end: whichever stage the limit hits (the parsing runtime,
the syntax report, the lowering, the analysis, the compiler), the caller gets MemoryError, the
process goes on, and the same parser or pipeline parses the next program normally."""
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

LIMITED_SCRIPT = """
import resource, sys
from velmor import _vorn

def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

entry, headroom_mb, lines = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
source = "x = 1\\n" * lines
p = _vorn.Pipeline()
parser = _vorn.TreeSitterParser()
calls = {
    "check": lambda: p.check(source),
    "parse_to_ir": lambda: p.parse_to_ir(source, semantic=False),
    "execute": lambda: p.execute(source),
    "tree": lambda: parser.parse(source, 0),
}
limit = vm_size() + headroom_mb * 2**20
hard = resource.getrlimit(resource.RLIMIT_AS)[1]
resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
try:
    calls[entry]()
    print("done")
except MemoryError:
    print("MemoryError")
resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
print(p.execute("y = 20\\ny + 1"), parser.parse("z = 1", 0).kind)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer reserves more address space than the limit allows")
@pytest.mark.parametrize("entry", ["check", "parse_to_ir", "execute", "tree"])
def test_running_out_of_memory_anywhere_in_the_front_end_is_a_memory_error(entry):
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    outcomes = set()
    # From a limit the reserve for the source does not fit in, through limits met while parsing
    # or later (among them limits met while a finished tree or IR is being dropped, and while the
    # syntax tree's Python nodes are made), to one the whole run fits in.
    for headroom_mb in (8, 30, 60, 90, 130, 200, 260, 300, 330, 350, 365, 380, 400, 3000):
        done = subprocess.run([sys.executable, "-c", LIMITED_SCRIPT, entry, str(headroom_mb), "200000"], env=env,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, (headroom_mb, done.stderr[-2000:])
        first, after = done.stdout.splitlines()
        outcomes.add(first)
        assert after == "21 source_file", (headroom_mb, after)
    assert outcomes == {"MemoryError", "done"}
