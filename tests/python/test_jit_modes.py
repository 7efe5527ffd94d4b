"""Every benchmark program (bench/programs, bench/jit_programs) and a few corpus programs print
the same with the JIT off, on, and on at a threshold of 1 (every loop and call recorded at its
first chance). The three runs of a program are whole `velmor` processes, started together;
each JIT-on run has an empty cache directory of its own, so it compiles rather than loading."""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent.parent
BENCH = sorted((ROOT / "bench" / "programs").glob("*.vlm")) + sorted((ROOT / "bench" / "jit_programs").glob("*.vlm"))
CORPUS = [ROOT / "tests" / "programs" / f"{name}.vlm"
          for name in ("loops", "fib", "arithmetic", "break_continue", "closures", "tail_calls", "big_numbers")]
PROGRAMS = BENCH + CORPUS
MODES = {"off": {"VELMOR_JIT": "0"}, "on": {"VELMOR_JIT": "1"}, "threshold 1": {"VELMOR_JIT": "1", "VELMOR_JIT_THRESHOLD": "1"}}


@pytest.mark.parametrize("program", PROGRAMS, ids=[f"{p.parent.name}/{p.stem}" for p in PROGRAMS])
def test_a_program_prints_the_same_with_the_jit_off_on_and_eager(program):
    base = {k: v for k, v in os.environ.items() if not k.startswith("VELMOR_JIT")}
    # The programs run in their own folders: the package and the native modules by absolute paths.
    base["PYTHONPATH"] = os.pathsep.join([str(ROOT / "python")] + [os.path.abspath(p) for p in
                                                                    base.get("PYTHONPATH", "").split(os.pathsep) if p])
    if base.get("VELMOR_NATIVE_DIR"):
        base["VELMOR_NATIVE_DIR"] = os.path.abspath(base["VELMOR_NATIVE_DIR"])
    with tempfile.TemporaryDirectory() as cache:
        runs = {}
        for mode, extra in MODES.items():
            env = dict(base, XDG_CACHE_HOME=os.path.join(cache, mode.replace(" ", "_")), **extra)
            runs[mode] = subprocess.Popen([sys.executable, "-m", "velmor", str(program)], cwd=program.parent, env=env,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        results = {mode: (p.communicate(timeout=300), p.returncode) for mode, p in runs.items()}
    (off_out, off_err), off_status = results["off"]
    assert off_status == 0, off_err
    for mode in ("on", "threshold 1"):
        (out, err), status = results[mode]
        assert (out, status) == (off_out, off_status), f"{mode}: {err}"
        assert err == off_err, mode
