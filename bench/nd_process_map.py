"""Speed-up of process-mode ND map over the sequential one on CPU-bound elements.

Each element runs a loop of pure Velmor work, which threads cannot overlap (every element takes
the interpreter lock for its work); `velmor worker` processes run them side by side. The pool is
started by a first, small batch, so the timed batch measures the work and the messages only.
The worker program comes from VELMOR_WORKER_BIN (default: this tree's python/velmor through a
small launcher written to a temporary directory).

    PYTHONPATH=python VELMOR_NATIVE_DIR=build/native python3 bench/nd_process_map.py [-n N] [-w W]
"""
import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

import velmor
from velmor import _vorn

SOURCE = """
work = (x) => {
  i = 0
  s = 0
  while i < LOOPS { s = s + i * x; i = i + 1 }
  s
}
result = range(ELEMENTS).[~> work]
"""


def launcher(directory):
    path = Path(directory) / "velmor-worker"
    python_dir = Path(velmor.__file__).resolve().parent.parent
    native_dir = Path(_vorn.__file__).resolve().parent
    path.write_text(f'#!/bin/sh\nPYTHONPATH={python_dir} VELMOR_NATIVE_DIR={native_dir} exec {sys.executable} -m velmor "$@"\n')
    path.chmod(0o755)
    return str(path)


def run(pipeline, elements, loops):
    start = time.perf_counter()
    pipeline.execute(SOURCE.replace("ELEMENTS", str(elements)).replace("LOOPS", str(loops)))
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-n", type=int, default=32, help="elements")
    parser.add_argument("-l", type=int, default=200_000, help="loop iterations per element")
    parser.add_argument("-w", type=int, default=8, help="workers")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        os.environ.setdefault("VELMOR_WORKER_BIN", launcher(directory))
        sequential = _vorn.Pipeline()
        sequential.set_nd_mode("sequential")
        process = _vorn.Pipeline()
        process.set_nd_mode("process")
        process.set_nd_workers(options.w)
        run(process, options.w, 1)  # starts the pool
        before = _vorn._debug_nd_native_batch_attempts()
        t_seq = run(sequential, options.n, options.l)
        t_proc = run(process, options.n, options.l)
        assert _vorn._debug_nd_native_batch_attempts() == before + 1
        print(f"sequential {t_seq:.3f} s, process ({options.w} workers) {t_proc:.3f} s, "
              f"speed-up {t_seq / t_proc:.2f}x on {os.cpu_count()} cores")
        del process


if __name__ == "__main__":
    main()
