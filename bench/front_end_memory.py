#!/usr/bin/env python3
"""Peak memory of the front end per source byte, Velmor beside CPython's compile().

Each measurement runs in a fresh process: the interpreter starts, imports what it needs, reads
its peak resident size (VmHWM), builds the source, then parses and compiles it. The figure is
(peak after - peak before) / bytes of Velmor source, for both languages, so the interpreter,
the extension and the source string built beforehand are left out. Velmor runs the whole front end: parse,
syntax check, lowering to IR, semantic analysis and compilation to bytecode (Pipeline.prepare
and the compiler behind Pipeline.execute_prepared); the programs do no work when run. CPython
runs compile(source, "<bench>", "exec") on the equivalent Python text.

    bench/front_end_memory.py [--sizes 0.1,1,5] [--native DIR] [SHAPE ...]

Shapes: straight (x = 1 lines), branchy (if/else blocks), defs (many definitions), consts (a
long list literal of distinct ints). Sizes are in MB of Velmor source. The native modules come
from --native, else $VELMOR_NATIVE_DIR, else build/native.
"""
import argparse
import os
import subprocess
import sys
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

shape, target, lang = {shape!r}, {target!r}, {lang!r}
build = m.SHAPES[shape]
# Find the count that makes about `target` bytes of Velmor source.
one = len(build(1000, False)) / 1000
n = max(1, int(target / one))
src = build(n, lang == "py")
if lang == "vlm":
    from velmor import _vorn
    p = _vorn.Pipeline()
    before = hwm()
    p.prepare(src)
    try:
        p.execute_prepared()
    except Exception as e:
        print("error", e, file=sys.stderr)
else:
    before = hwm()
    compile(src, "<bench>", "exec")
after = hwm()
print(len(build(n, False)), before, after)
"""


def measure(shape, target, lang, env):
    code = CHILD.format(bench=str(ROOT / "bench"), shape=shape, target=target, lang=lang)
    run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    if run.returncode != 0:
        return None, run.stderr.strip().splitlines()[-1:] or ["exit %d" % run.returncode]
    size, before, after = map(int, run.stdout.split())
    return max(0, after - before) / size, None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="0.1,1,5", help="source sizes in MB, comma separated")
    parser.add_argument("--native", default=None)
    parser.add_argument("shapes", nargs="*", default=list(SHAPES))
    args = parser.parse_args()
    env = dict(os.environ)
    env["PYTHONPATH"] = str(ROOT / "python")
    env["VELMOR_NATIVE_DIR"] = args.native or env.get("VELMOR_NATIVE_DIR") or str(ROOT / "build" / "native")
    sizes = [float(s) for s in args.sizes.split(",")]
    print(f"{'shape':<10} {'MB':>5} {'velmor B/B':>11} {'cpython B/B':>12} {'ratio':>6}")
    for shape in args.shapes:
        for mb in sizes:
            target = int(mb * 1_000_000)
            v, verr = measure(shape, target, "vlm", env)
            c, cerr = measure(shape, target, "py", env)
            vs = f"{v:11.1f}" if v is not None else f"{'failed':>11}"
            cs = f"{c:12.1f}" if c is not None else f"{'failed':>12}"
            ratio = f"{v / c:6.2f}" if v is not None and c else f"{'':>6}"
            print(f"{shape:<10} {mb:5.1f} {vs} {cs} {ratio}", flush=True)
            for err in (verr, cerr):
                if err:
                    print("   ", err[0], file=sys.stderr)


if __name__ == "__main__":
    main()
