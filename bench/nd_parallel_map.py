"""Speed-up of the thread-parallel ND map over the sequential one.

The parallel map releases the interpreter lock for the whole run and lets each element take it
back for its own work, so elements overlap wherever their work gives the lock up (I/O, sleeps,
native calls that release it); pure Python work of different elements still takes turns.

    PYTHONPATH=python VELMOR_NATIVE_DIR=build/native python3 bench/nd_parallel_map.py [-n N]
"""
import argparse
import os
import time

from velmor import _vorn

SOURCE = """
work = (x) => {
  wait(0.01)
  x * 2
}
result = range(ELEMENTS).[~> work]
"""


def run(mode, elements):
    pipeline = _vorn.Pipeline()
    pipeline.set_nd_mode(mode)
    pipeline.set_global("wait", time.sleep)
    start = time.perf_counter()
    pipeline.execute(SOURCE.replace("ELEMENTS", str(elements)))
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-n", type=int, default=64, help="elements (each waits 10 ms)")
    options = parser.parse_args()
    sequential = run("sequential", options.n)
    thread = run("thread", options.n)
    print(f"cores {os.cpu_count()}  elements {options.n}")
    print(f"sequential {sequential * 1000:.1f} ms  thread {thread * 1000:.1f} ms  speed-up {sequential / thread:.2f}x")


if __name__ == "__main__":
    main()
