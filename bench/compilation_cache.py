#!/usr/bin/env python3
"""The compilation cache of the velmor command: a program that is mostly definitions (so that
parsing and compiling weigh), run as a whole process with the cache off, with a cold cache
(compiled and stored) and with a warm one (the stored code runs, nothing is parsed or compiled).
The best wall time of N runs counts; the cache lives in a fresh temporary directory.

    bench/compilation_cache.py [-n N] [--functions F] [--python PATH]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def program(functions):
    lines = [f"f{i} = (a, b) => {{\n  c = a * {i} + b\n  if c > {i} {{ c - 1 }} else {{ c + 1 }}\n}}"
             for i in range(functions)]
    lines.append(f"print(f{functions - 1}(2, 3))")
    return "\n".join(lines) + "\n"


def timed(command, env):
    start = time.perf_counter()
    run = subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if run.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed: {run.stderr.decode().strip()}")
    return seconds


def main(argv=None):
    parser = argparse.ArgumentParser(description="Run time with and without the compilation cache.")
    parser.add_argument("-n", "--runs", type=int, default=10, help="runs per case (best counts)")
    parser.add_argument("--functions", type=int, default=3000, help="function definitions in the program")
    parser.add_argument("--python", default="/usr/bin/python3")
    options = parser.parse_args(argv)

    native = os.environ.get("VELMOR_NATIVE_DIR") or str(ROOT / "build" / "native")
    work = Path(tempfile.mkdtemp(prefix="velmor-cache-bench-"))
    try:
        source = work / "defs.vlm"
        source.write_text(program(options.functions))
        base = dict(os.environ, PYTHONPATH=str(ROOT / "python"), VELMOR_NATIVE_DIR=os.path.abspath(native),
                    XDG_CACHE_HOME=str(work / "cache"))
        command = [options.python, "-m", "velmor", str(source)]
        off = dict(base, VELMOR_CACHE="0")
        on = dict(base, VELMOR_CACHE="1")
        best = {"cache off": [], "cold cache": [], "warm cache": []}
        for _ in range(options.runs):
            best["cache off"].append(timed(command, off))
            shutil.rmtree(work / "cache", ignore_errors=True)
            best["cold cache"].append(timed(command, on))
            best["warm cache"].append(timed(command, on))
        print(f"{options.functions} definitions, {source.stat().st_size} bytes of source, best of {options.runs}:")
        reference = min(best["cache off"])
        for name, times in best.items():
            print(f"  {name:<11} {min(times) * 1000:8.1f} ms   {min(times) / reference:5.2f}x")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
