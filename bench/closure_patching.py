#!/usr/bin/env python3
"""Compile time of one block holding many functions stored by assignment, at sizes ten times
apart: the closure patching that lets them see each other should grow with the size, not its
square. Two shapes: each function calls the next one (a chain), and functions that call none.
The pure compiler is measured through a pipeline, the unified one through the Compiler class on
the same function body built as Python nodes.

    PYTHONPATH=python VELMOR_NATIVE_DIR=build/native bench/closure_patching.py [N ...]
"""
import sys
import time

from velmor import _vorn
from velmor._vorn import Compiler, Op, Ref


def program(n, chained):
    lines = []
    for i in range(n):
        body = f"f{i + 1}(x)" if chained and i + 1 < n else "x"
        lines.append(f"  f{i} = (x) => {{ {body} }}")
    return "run = () => {\n" + "\n".join(lines) + "\n  f0(1)\n}\nrun()\n"


def nodes(n, chained):
    body = []
    for i in range(n):
        value = Op("CALL", [Ref(f"f{i + 1}"), Ref("x")]) if chained and i + 1 < n else Ref("x")
        body.append(Op("SET_LOCALS", [(Ref(f"f{i}"),), Op("LAMBDA", [[Ref("x")], value])]))
    body.append(Op("CALL", [Ref("f0"), 1]))
    return body


def pure_seconds(n, chained):
    source = program(n, chained)
    pipeline = _vorn.Pipeline()
    best = None
    for _ in range(3):
        _, timings = pipeline.execute_timed(source)
        seconds = timings["compile"] / 1e6
        best = seconds if best is None else min(best, seconds)
    return best


def unified_seconds(n, chained):
    body = nodes(n, chained)
    compiler = Compiler()
    best = None
    for _ in range(3):
        start = time.perf_counter()
        compiler.compile_function([], body, "run")
        seconds = time.perf_counter() - start
        best = seconds if best is None else min(best, seconds)
    return best


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [500, 5000]
    print(f"{'functions':>10} {'shape':>8} {'compiler':>9} {'compile s':>10} {'ratio':>6}")
    for which, measure in (("pure", pure_seconds), ("unified", unified_seconds)):
        for chained in (True, False):
            previous = None
            for n in sizes:
                seconds = measure(n, chained)
                ratio = f"{seconds / previous:6.1f}" if previous else ""
                print(f"{n:>10} {'chain' if chained else 'apart':>8} {which:>9} {seconds:>10.4f} {ratio:>6}")
                previous = seconds


if __name__ == "__main__":
    main()
