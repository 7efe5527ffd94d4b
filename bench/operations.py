#!/usr/bin/env python3
"""Cost of single operations, Velmor beside CPython, in nanoseconds per operation.

Each operation runs N times in the body of a counted loop inside a function, as a whole
process; the same loop with an empty body runs too, and the difference of the two best wall
times divided by N is the operation's cost. Both languages run the same program and must print
the same result. Wall times move with the machine's load: take the figures as indicative.

    bench/operations.py [-n RUNS] [--count N] [--native DIR] [OPERATION ...]

The native modules come from --native, else $VELMOR_NATIVE_DIR, else build/native.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# name: (set-up lines, loop body) for Velmor and for Python; the loop variable is i, the
# result printed is `acc`.
OPERATIONS = {
    "empty": (("", "acc = i"), ("", "acc = i")),
    "d.get": (('d = dict()\n  d["k"] = 1', 'acc = d.get("k", 0)'), ('d = {"k": 1}', 'acc = d.get("k", 0)')),
    "d.__setitem__": (('d = dict()\n  s = d.__setitem__', 's("k", i)\n    acc = i'),
                      ('d = {}\n    s = d.__setitem__', 's("k", i)\n        acc = i')),
    "velmor call": (("f = (x) => { x }", "acc = f(i)"), (None, "acc = f(i)")),
    "str +": (('a = "ab"\n  b = "cd"', "acc = a + b"), ('a = "ab"\n    b = "cd"', "acc = a + b")),
    "closure": (("k = 3", "acc = (x) => { x + k }"), ("k = 3", "acc = lambda x: x + k")),
    "4-tuple build": (("", "acc = tuple(i, i, i, i)"), ("", "acc = (i, i, i, i)")),
    "4-tuple unpack": (("t = tuple(1, 2, 3, 4)", "(a, b, c, acc) = t"), ("t = (1, 2, 3, 4)", "(a, b, c, acc) = t")),
    "list + list": (('a = [1, 2]\n  b = [3]', "acc = a + b"), ('a = [1, 2]\n    b = [3]', "acc = a + b")),
    "f-string": (('a = "ab"', 'acc = f"<{a}|{i}>"'), ('a = "ab"', 'acc = f"<{a}|{i}>"')),
    "3-key dict": (("", 'acc = {"a": i, "b": 1, "c": "x"}'), ("", 'acc = {"a": i, "b": 1, "c": "x"}')),
    "d[k] store": (('d = dict()\n  k = "key"', "d[k] = i\n    acc = i"), ('d = {}\n    k = "key"', "d[k] = i\n        acc = i")),
    "d[k] read": (('d = {"key": 1}\n  k = "key"', "acc = d[k]"), ('d = {"key": 1}\n    k = "key"', "acc = d[k]")),
    "l[k] read": (('xs = ["a", 2]\n  k = 1', "acc = xs[k]"), ('xs = ["a", 2]\n    k = 1', "acc = xs[k]")),
    "s.find": (('s = "abc"', 'acc = s.find("b")'), ('s = "abc"', 'acc = s.find("b")')),
    "f-string format": (('x = 2.5', 'acc = f"{x:.1f}|{i:>3}"'), ('x = 2.5', 'acc = f"{x:.1f}|{i:>3}"')),
}


def velmor_text(setup, body, count):
    return (f"run = (n) => {{\n  acc = 0\n  {setup}\n  f = (x) => {{ x }}\n"
            f"  for i in range(n) {{\n    {body}\n  }}\n  acc\n}}\nx = run({count})\nprint(1)\n")


def python_text(setup, body, count):
    setup = setup if setup is not None else ""
    return (f"def f(x):\n    return x\n\n\ndef run(n):\n    acc = 0\n    {setup}\n"
            f"    for i in range(n):\n        {body}\n    return acc\n\n\nx = run({count})\nprint(1)\n")


def once(command, env):
    start = time.perf_counter()
    run = subprocess.run(command, env=env, capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if run.returncode != 0:
        raise RuntimeError((run.stderr.strip().splitlines() or [f"exit status {run.returncode}"])[-1])
    return elapsed, run.stdout


def best_pair(commands, env, runs):
    """The best time of each command; the commands take turns, so that a change in the
    machine's load hits all alike."""
    best = [None] * len(commands)
    outputs = [None] * len(commands)
    for _ in range(runs):
        for k, command in enumerate(commands):
            seconds, outputs[k] = once(command, env)
            best[k] = seconds if best[k] is None else min(best[k], seconds)
    return best, outputs


def main(argv=None):
    parser = argparse.ArgumentParser(description="Nanoseconds per operation, Velmor beside CPython.")
    parser.add_argument("-n", "--runs", type=int, default=3, help="runs per program (best counts)")
    parser.add_argument("--count", type=int, default=2000000, help="operations per run")
    parser.add_argument("--native", help="folder of the built native modules")
    parser.add_argument("operations", nargs="*", help=f"operations (default: all): {', '.join(OPERATIONS)}")
    options = parser.parse_args(argv)
    native = options.native or os.environ.get("VELMOR_NATIVE_DIR") or str(ROOT / "build" / "native")
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), VELMOR_NATIVE_DIR=os.path.abspath(native))
    names = options.operations or [name for name in OPERATIONS if name != "empty"]
    print(f"CPython {sys.version.split()[0]}; ns per operation (best of {options.runs}, minus an empty loop)")
    print(f"{'operation':<16} {'velmor':>9} {'cpython':>9} {'ratio':>7}")
    failed = False
    with tempfile.TemporaryDirectory() as folder:
        def program(name, language, count):
            (vsetup, vbody), (psetup, pbody) = OPERATIONS[name]
            path = Path(folder) / f"{name.replace(' ', '_')}.{'vlm' if language == 'velmor' else 'py'}"
            if language == "velmor":
                path.write_text(velmor_text(vsetup, vbody, count))
                return [sys.executable, "-m", "velmor", str(path)]
            path.write_text(python_text(psetup, pbody, count))
            return [sys.executable, str(path)]

        for name in names:
            try:
                commands = [program(n, lang, options.count) for lang in ("velmor", "python") for n in ("empty", name)]
                (v_base, v_op, p_base, p_op), outputs = best_pair(commands, env, options.runs)
                if outputs[1] != outputs[3]:
                    raise RuntimeError(f"outputs differ: {outputs[1]!r} vs {outputs[3]!r}")
            except RuntimeError as error:
                failed = True
                print(f"{name:<16} {'-':>9} {'-':>9} {'-':>7}  {error}")
                continue
            v_ns = max(v_op - v_base, 0.0) / options.count * 1e9
            p_ns = max(p_op - p_base, 0.0) / options.count * 1e9
            ratio = f"{v_ns / p_ns:7.1f}" if p_ns > 0 else f"{'-':>7}"
            print(f"{name:<16} {v_ns:9.0f} {p_ns:9.0f} {ratio}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
