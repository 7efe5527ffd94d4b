#!/usr/bin/env python3
"""Times the programs of bench/programs with the JIT off and on, beside CPython, and prints the
compile time of every trace the JIT compiled.

Every NAME.vlm with a NAME.py beside it runs as a whole process: ``python3 -m velmor NAME.vlm``
with the JIT off, the same with ``VELMOR_JIT=1``, and ``python3 NAME.py``; the best wall time of
N runs counts. All three must print the same output. The JIT-on runs set
``VELMOR_JIT_REPORT=1``, whose "[JIT] compiled NAME (N ops) in T ms" lines on standard error
give the compile times.

    bench/jit_compare.py [-n N] [--native DIR] [NAME ...]
"""
import argparse
import os
import re
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PROGRAMS = ROOT / "bench" / "programs"
REPORT = re.compile(r"^\[JIT\] compiled (\S+) \((\d+) ops\) in ([0-9.]+) ms$")


def best_of(command, env, runs):
    """(best seconds, output, stderr of the best run) or (None, error text, '')."""
    best, output, errors = None, None, ""
    for _ in range(runs):
        start = time.perf_counter()
        run = subprocess.run(command, cwd=PROGRAMS, env=env, capture_output=True, text=True)
        seconds = time.perf_counter() - start
        if run.returncode != 0:
            return None, (run.stderr.strip().splitlines() or [f"exit status {run.returncode}"])[-1], ""
        if output is not None and run.stdout != output:
            return None, "output differs between runs", ""
        output = run.stdout
        if best is None or seconds < best:
            best, errors = seconds, run.stderr
    return best, output, errors


def main(argv=None):
    parser = argparse.ArgumentParser(description="Velmor with the JIT off and on against CPython.")
    parser.add_argument("-n", "--runs", type=int, default=3, help="runs per program (best counts)")
    parser.add_argument("--native", help="folder of the built native modules")
    parser.add_argument("names", nargs="*", help="programs to run (default: all)")
    options = parser.parse_args(argv)

    native = options.native or os.environ.get("VELMOR_NATIVE_DIR") or str(ROOT / "build" / "native")
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), VELMOR_NATIVE_DIR=os.path.abspath(native))
    env.pop("VELMOR_JIT", None)
    jit_env = dict(env, VELMOR_JIT="1", VELMOR_JIT_REPORT="1")
    names = options.names or sorted(p.stem for p in PROGRAMS.glob("*.vlm") if p.with_suffix(".py").exists())

    print(f"CPython {sys.version.split()[0]} ({sys.executable}), best of {options.runs}")
    print(f"{'program':<14} {'jit off s':>9} {'jit on s':>9} {'cpython s':>9} {'off/py':>7} {'on/py':>7}  compiled")
    failed = False
    for name in names:
        off = best_of([sys.executable, "-m", "velmor", f"{name}.vlm"], env, options.runs)
        on = best_of([sys.executable, "-m", "velmor", f"{name}.vlm"], jit_env, options.runs)
        py = best_of([sys.executable, f"{name}.py"], env, options.runs)
        problem = next((f"{label} failed: {r[1]}" for label, r in (("jit off", off), ("jit on", on), ("cpython", py))
                        if r[0] is None), None)
        if problem is None and not (off[1] == on[1] == py[1]):
            problem = "outputs differ"
        if problem:
            failed = True
            print(f"{name:<14} {'-':>9} {'-':>9} {'-':>9} {'-':>7} {'-':>7}  {problem}")
            continue
        traces = [m.groups() for m in map(REPORT.match, on[2].splitlines()) if m]
        compiled = ", ".join(f"{ops} ops {float(ms):.1f} ms" for _, ops, ms in traces) or "nothing"
        print(f"{name:<14} {off[0]:9.3f} {on[0]:9.3f} {py[0]:9.3f} {off[0] / py[0]:7.2f} {on[0] / py[0]:7.2f}  {compiled}",
              flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
