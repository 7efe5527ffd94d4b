#!/usr/bin/env python3
"""Compile time of one block holding many functions stored by assignment, at sizes ten times
apart: the closure patching that lets them see each other should grow with the size, not its
square. Two shapes: each function calls the next one (a chain), and functions that call none.
Both compilers are measured, the unified one by adding a Decimal literal to the program.

    PYTHONPATH=python VELMOR_NATIVE_DIR=build/native bench/closure_patching.py [N ...]
"""
import sys
import time

from velmor import _vorn


def program(n, chained, decimal):
    lines = []
    for i in range(n):
        body = f"f{i + 1}(x)" if chained and i + 1 < n else "x"
        lines.append(f"  f{i} = (x) => {{ {body} }}")
    tail = "  f0(1)" + (" + 0d" if decimal else "")
    return "run = () => {\n" + "\n".join(lines) + "\n" + tail + "\n}\nrun()\n"


def compile_seconds(source):
    pipeline = _vorn.Pipeline()
    best = None
    for _ in range(3):
        _, timings = pipeline.execute_timed(source)
        seconds = timings["compile"] / 1e6
        best = seconds if best is None else min(best, seconds)
    return best


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [500, 5000]
    print(f"{'functions':>10} {'shape':>8} {'compiler':>9} {'compile s':>10} {'ratio':>6}")
    for decimal in (False, True):
        for chained in (True, False):
            previous = None
            for n in sizes:
                seconds = compile_seconds(program(n, chained, decimal))
                ratio = f"{seconds / previous:6.1f}" if previous else ""
                print(f"{n:>10} {'chain' if chained else 'apart':>8} {'unified' if decimal else 'pure':>9} "
                      f"{seconds:>10.4f} {ratio:>6}")
                previous = seconds


if __name__ == "__main__":
    main()
