#!/usr/bin/env python3
"""Time of a module made of many function definitions, at sizes ten times apart: parsing,
compiling, running and tearing the pipeline down should each grow with the size, not its square.

    PYTHONPATH=python VELMOR_NATIVE_DIR=build/native bench/module_definitions.py [N ...]
"""
import gc
import sys
import time

from velmor import _vorn


def measure(n):
    # Every function also calls one defined after all of them, through the module scope.
    source = "\n".join(f"f{i} = (x) => {{ x + {i} + g(x) }}" for i in range(n))
    source += f"\ng = (x) => {{ 1 }}\nf0(1) + f{n - 1}(1)\n"
    pipeline = _vorn.Pipeline()
    result, timings = pipeline.execute_timed(source)
    start = time.perf_counter()
    del pipeline
    gc.collect()
    teardown = time.perf_counter() - start
    assert result == n + 3, result
    return timings["parse"] / 1e6, timings["compile"] / 1e6, timings["execute"] / 1e6, teardown


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [4000, 40000]
    print(f"{'definitions':>12} {'parse s':>8} {'compile s':>10} {'run s':>8} {'teardown s':>11}")
    for n in sizes:
        parse, compile_, run, teardown = measure(n)
        print(f"{n:>12} {parse:>8.3f} {compile_:>10.3f} {run:>8.3f} {teardown:>11.3f}")


if __name__ == "__main__":
    main()
