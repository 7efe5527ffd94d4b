#!/usr/bin/env python3
"""Peak memory of the front end per source byte, Velmor beside CPython's compile().

Velmor: bench_front_end_stages (built with the tree) runs the whole front end on the program in
a process of its own: parse, syntax report, lowering to IR, control-flow check, semantic
analysis and compilation to bytecode, nothing run; it prints the peak resident size (VmHWM)
over its baseline after each stage. CPython: a fresh interpreter reads its peak, builds the
equivalent Python source and runs compile(source, "<bench>", "exec"). Both figures are divided by
the size of the Velmor source, so they compare the same program.

    bench/front_end_memory.py [--sizes 0.1,1,5] [--build DIR] [--stages] [SHAPE ...]

Shapes: straight (x = 1 lines), branchy (if/else blocks), defs (many definitions), consts (a
long list literal of distinct ints). Sizes are in MB of Velmor source. --stages also prints
Velmor's figure after each stage.
"""
import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def straight(n, py):
    return "".join(f"x{i % 97} = {i}\n" for i in range(n))


def branchy(n, py):
    out = []
    for i in range(n):
        if py:
            out.append(f"if x{i % 7} < {i}:\n    y = {i}\nelse:\n    y = x{i % 5}\n")
        else:
            out.append(f"if x{i % 7} < {i} {{\n  y = {i}\n}} else {{\n  y = x{i % 5}\n}}\n")
    head = "".join(f"x{i} = {i}\n" for i in range(7))
    return head + "".join(out)


def defs(n, py):
    if py:
        return "".join(f"def f{i}(a, b):\n    return a + b * {i}\n" for i in range(n))
    return "".join(f"f{i} = (a, b) => {{ a + b * {i} }}\n" for i in range(n))


def consts(n, py):
    return "x = [" + ", ".join(str(i * 7 + 3) for i in range(n)) + "]\n"


SHAPES = {"straight": straight, "branchy": branchy, "defs": defs, "consts": consts}

CHILD = r"""
import sys
sys.path.insert(0, {bench!r})
import front_end_memory as m

def hwm():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0

n = {count!r}
src = m.SHAPES[{shape!r}](n, True)
before = hwm()
compile(src, "<bench>", "exec")
print(hwm() - before)
"""


def count_for(shape, target):
    """How many repetitions make about `target` bytes of Velmor source."""
    one = len(SHAPES[shape](1000, False)) / 1000
    return max(1, int(target / one))


def measure_cpython(shape, count, size):
    code = CHILD.format(bench=str(ROOT / "bench"), shape=shape, count=count)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if run.returncode != 0:
        return None
    return int(run.stdout) / size


def measure_velmor(shape, count, build):
    """The stage lines of bench_front_end_stages and the final peak per byte."""
    stages = Path(build) / "bench" / "bench_front_end_stages"
    with tempfile.NamedTemporaryFile("w", suffix=".vlm") as f:
        f.write(SHAPES[shape](count, False))
        f.flush()
        run = subprocess.run([str(stages), f.name], capture_output=True, text=True)
    if run.returncode != 0:
        return None, [run.stderr.strip()]
    lines = run.stdout.strip().splitlines()
    return float(lines[-1].split()[-2]), lines


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="0.1,1,5", help="source sizes in MB, comma separated")
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--stages", action="store_true")
    parser.add_argument("shapes", nargs="*", default=list(SHAPES))
    args = parser.parse_args()
    sizes = [float(s) for s in args.sizes.split(",")]
    print(f"{'shape':<10} {'MB':>5} {'velmor B/B':>11} {'cpython B/B':>12} {'ratio':>6}")
    for shape in args.shapes:
        for mb in sizes:
            count = count_for(shape, int(mb * 1_000_000))
            size = len(SHAPES[shape](count, False))
            v, lines = measure_velmor(shape, count, args.build)
            c = measure_cpython(shape, count, size)
            vs = f"{v:11.1f}" if v is not None else f"{'failed':>11}"
            cs = f"{c:12.1f}" if c is not None else f"{'failed':>12}"
            ratio = f"{v / c:6.2f}" if v is not None and c else f"{'':>6}"
            print(f"{shape:<10} {size / 1e6:5.1f} {vs} {cs} {ratio}", flush=True)
            if args.stages or v is None:
                for line in lines:
                    print("    " + line)


if __name__ == "__main__":
    main()
