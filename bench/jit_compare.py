#!/usr/bin/env python3
"""Times the programs of bench/programs with the JIT off and on, beside CPython, and prints the
compile time of every trace the JIT compiled.

Every NAME.vlm with a NAME.py beside it runs as a whole process: ``python3 -m velmor NAME.vlm``
with the JIT off, the same with ``VELMOR_JIT=1``, and ``python3 NAME.py``; the best wall time of
N runs counts. All three must print the same output. The JIT-on runs set
``VELMOR_JIT_REPORT=1``, whose "[JIT] compiled NAME (N ops) in T ms" lines on standard error
give the compile times.

The JIT keeps compiled machine code and loop traces in its cache directory, so after the first
run a program starts warm. ``--cold`` gives every JIT-on run an empty cache directory of its own
(removed afterwards): the figures then include loading the code generator and compiling.

    bench/jit_compare.py [-n N] [--cold] [--native DIR] [NAME ...]
"""
import re
import sys
import tempfile

from compare import Best, setup

REPORT = re.compile(r"^\[JIT\] compiled (\S+) \((\d+) ops\) in ([0-9.]+) ms$")


def main(argv=None):
    cold = "--cold" in (argv if argv is not None else sys.argv[1:])
    if argv is None:
        argv = sys.argv[1:]
    options, env, names = setup("Velmor with the JIT off and on against CPython.", [a for a in argv if a != "--cold"])
    env.pop("VELMOR_JIT", None)
    jit_env = dict(env, VELMOR_JIT="1", VELMOR_JIT_REPORT="1")

    print(f"CPython {sys.version.split()[0]} ({sys.executable}), best of {options.runs}, "
          f"{'cold (empty JIT caches)' if cold else 'warm JIT caches'}")
    print(f"{'program':<14} {'jit off s':>9} {'jit on s':>9} {'cpython s':>9} {'off/py':>7} {'on/py':>7}  compiled")
    failed = False
    for name in names:
        off = Best([sys.executable, "-m", "velmor", f"{name}.vlm"])
        on = Best([sys.executable, "-m", "velmor", f"{name}.vlm"])
        py = Best([sys.executable, f"{name}.py"])
        # Taken in turn so that a change in the machine's load hits all three alike.
        for _ in range(options.runs):
            off.run(env)
            if cold:
                with tempfile.TemporaryDirectory(prefix="jit_compare_") as cache:
                    on.run(dict(jit_env, XDG_CACHE_HOME=cache))
            else:
                on.run(jit_env)
            py.run(env)
        problem = next((f"{label} failed: {b.error}" for label, b in (("jit off", off), ("jit on", on), ("cpython", py))
                        if b.error), None)
        if problem is None and not (off.output == on.output == py.output):
            problem = "outputs differ"
        if problem:
            failed = True
            print(f"{name:<14} {'-':>9} {'-':>9} {'-':>9} {'-':>7} {'-':>7}  {problem}")
            continue
        traces = [m.groups() for m in map(REPORT.match, on.stderr.splitlines()) if m]
        compiled = ", ".join(f"{ops} ops {float(ms):.1f} ms" for _, ops, ms in traces) or "nothing"
        print(f"{name:<14} {off.seconds:9.3f} {on.seconds:9.3f} {py.seconds:9.3f} {off.seconds / py.seconds:7.2f} "
              f"{on.seconds / py.seconds:7.2f}  {compiled}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
