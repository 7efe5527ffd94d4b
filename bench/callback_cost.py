#!/usr/bin/env python3
"""What calling a Velmor function from Python costs, against calling it from Velmor.

Each case runs N calls of one small function inside a Velmor program (best of R runs of the
program's execution time, as the pipeline measures it):

  direct    a Velmor loop calls f(x) itself
  map       sum(map(f, xs)): Python's map calls f for every element
  sorted    sorted(xs, key=f): Python's sort calls f for every element

and prints each callback case's time per call over the direct case's (the figure to keep at
or below 2). A last line times calls of the function made from Python outside any run (the
host of such a call is built per call).

With --callgrind each case instead runs as a whole process under valgrind's callgrind at two
sizes, and the difference of the instruction totals over the difference of the calls gives
the machine instructions per call (start-up and compilation cancel out; the load of the
machine does not move them).

    bench/callback_cost.py [-n N] [-r R] [--callgrind]

Run with PYTHONPATH=python and VELMOR_NATIVE_DIR=build/native (or an installed package).
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

from velmor import _vorn

FUNCTION = "f = (x) => {{ x * 3 + 1 }}\n"
# Each case runs inside a function, so that its loop works on locals.
PROGRAMS = {
    "direct": FUNCTION + "run = (n) => {{ total = 0\n for x in range(n) {{ total = total + f(x) }}\n total }}\nrun({n})\n",
    "map": FUNCTION + "run = (n) => {{ sum(map(f, range(n))) }}\nrun({n})\n",
    "sorted": FUNCTION + "run = (n) => {{ len(sorted(range(n), key=f)) }}\nrun({n})\n",
}


def best_execute_us(source, runs):
    best = None
    for _ in range(runs):
        pipeline = _vorn.Pipeline()
        result = pipeline.execute_timed(source)
        if len(result) != 2:
            raise SystemExit(f"the program failed: {result!r}")
        us = result[1]["execute"]
        best = us if best is None else min(best, us)
    return best


def outside_run_us(n, runs):
    pipeline = _vorn.Pipeline()
    f = pipeline.execute(FUNCTION.format() + "f\n")
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        for x in range(n):
            f(x)
        seconds = time.perf_counter() - start
        best = seconds if best is None else min(best, seconds)
    return best * 1e6


def instructions(source):
    """The instruction total of a process that executes `source` once, under callgrind."""
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "callgrind.out")
        script = f"from velmor import _vorn\n_vorn.Pipeline().execute({source!r})\n"
        subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, "-c", script],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as profile:
            for line in profile:
                found = re.match(r"(?:summary|totals): (\d+)", line)
                if found:
                    return int(found.group(1))
    raise SystemExit("callgrind wrote no total")


def instructions_per_call(n):
    small = max(n // 2, 1)
    counts = {name: (instructions(source.format(n=n)) - instructions(source.format(n=small))) / (n - small)
              for name, source in PROGRAMS.items()}
    print(f"direct   {counts['direct']:8.0f} instructions/call")
    for name in ("map", "sorted"):
        print(f"{name:8} {counts[name]:8.0f} instructions/call  ratio {counts[name] / counts['direct']:5.2f}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-n", type=int, default=50000, help="calls per run")
    parser.add_argument("-r", type=int, default=5, help="runs per case (best counts)")
    parser.add_argument("--callgrind", action="store_true", help="instructions per call under callgrind")
    options = parser.parse_args(argv)
    n = options.n
    if options.callgrind:
        instructions_per_call(min(n, 20000))
        return
    times = {name: best_execute_us(source.format(n=n), options.r) for name, source in PROGRAMS.items()}
    direct = times["direct"] / n
    print(f"direct   {direct:8.3f} us/call")
    for name in ("map", "sorted"):
        per_call = times[name] / n
        print(f"{name:8} {per_call:8.3f} us/call  ratio {per_call / direct:5.2f}")
    outside = outside_run_us(min(n, 2000), options.r) / min(n, 2000)
    print(f"python   {outside:8.3f} us/call  ratio {outside / direct:5.2f}  (called from Python outside a run)")


if __name__ == "__main__":
    main()
