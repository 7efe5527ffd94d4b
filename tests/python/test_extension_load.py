"""Loading the extension and running an empty program bring no C++ runtime library into the
process: the extension links libstdc++, fmt and toml++ in, and loading their shared libraries
was a third of the extension's import. The JIT's code generator links them in as well, so the
first compilation does not load them either. The small libraries of the hash tables and of the
REPL's character classes are linked into the extension too: an empty run maps none of them.
(A sanitizer build keeps them all shared.)"""
import os
import subprocess
import sys
from pathlib import Path

import pytest

CPP_LIBRARIES = ("libstdc++", "libfmt", "libtomlplusplus")
# Each was a library the loader opened, mapped and relocated at every start.
LINKED_IN = CPP_LIBRARIES + ("libabsl_hash.", "libabsl_city.", "libabsl_low_level_hash.", "libutf8proc.")

RUN_EMPTY = """
import sys, tempfile
from velmor.__main__ import run_file
with tempfile.NamedTemporaryFile(suffix=".vlm") as empty:
    assert run_file(empty.name) == 0
sys.stdout.write(open("/proc/self/maps").read())
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="a sanitizer build loads the shared libstdc++")
def test_an_empty_run_maps_no_cpp_library():
    maps = subprocess.run([sys.executable, "-c", RUN_EMPTY], capture_output=True, text=True,
                          check=True, timeout=60).stdout
    mapped = {line.rsplit("/", 1)[-1] for line in maps.splitlines() if "/" in line}
    assert any(name.startswith("_vorn.") or name.startswith("_repl.") for name in mapped)
    assert [n for n in mapped if n.startswith(LINKED_IN)] == []


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="a sanitizer build loads the shared libstdc++")
def test_the_first_compilation_maps_no_cpp_library(tmp_path):
    program = tmp_path / "loop.vlm"
    program.write_text("t = 0\nfor i in range(500) { t = t + i * 3 }\nprint(t)\n")
    probe = ("import sys\nfrom velmor.__main__ import run_file\nrun_file(sys.argv[1])\n"
             "sys.stdout.write(open('/proc/self/maps').read())\n")
    env = dict(os.environ, VELMOR_JIT="1", VELMOR_JIT_THRESHOLD="2", VELMOR_JIT_BACKGROUND="0",
               VELMOR_JIT_REPORT="1", XDG_CACHE_HOME=str(tmp_path / "cache"))
    run = subprocess.run([sys.executable, "-c", probe, str(program)], capture_output=True, text=True,
                         env=env, check=True, timeout=60)
    assert "[JIT] compiled " in run.stderr, run.stderr
    mapped = {Path(line.split()[-1]).name for line in run.stdout.splitlines()[1:] if "/" in line}
    assert run.stdout.splitlines()[0] == "374250"
    assert "libvelmor_jit.so" in mapped
    assert [n for n in mapped if n.startswith(CPP_LIBRARIES)] == []
