"""Loading the extension and running an empty program bring no C++ runtime library into the
process: the extension links libstdc++, fmt and toml++ in, and loading their shared libraries
was a third of the extension's import. (A sanitizer build keeps libstdc++ shared.)"""
import os
import subprocess
import sys

import pytest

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
    assert [n for n in mapped if n.startswith(("libstdc++", "libfmt", "libtomlplusplus"))] == []
