#!/usr/bin/env python3
"""Front-end and compile time against program size, per program family.

Generates four families of programs at growing sizes and times, through a `_vorn.Pipeline`:

    ir       parse_to_ir(source, semantic=False)     parse and transforms
    check    check(source)                           ... plus the semantic stage and the analyzer
    compile  prepare(source) + execute_prepared()    ... plus the bytecode compiler

For `compile` the program stands in the body of `if skip { ... }` with the global `skip` false,
so running it costs nothing and the figure is parse, analysis and compilation of every line.
Times are the process's CPU time (time.process_time), which other work on the machine
disturbs less than wall time. Beside each time, the ratio to the time of the previous size and the ratio of the sizes: growth
is linear when the time ratio stays near the size ratio (the target is 10x the size for at most
12x the time, from 0.1 MB to 5 MB).

    bench/front_end_scaling.py [--sizes 0.1,0.5,1,5] [--family NAME ...] [--timeout SECONDS]
    bench/front_end_scaling.py --instructions [--sizes 0.1,1] [--family NAME ...]

With --instructions each phase runs alone under callgrind and the figure is the machine
instructions it took beyond a run of the prelude alone (millions): free of the noise of a busy
machine, but blind to memory effects, and slow (about a minute per megabyte).

Each measurement runs in a process of its own; one that takes longer than the timeout is shown
as "timeout" and the larger sizes of that family are skipped. The native modules come from
--native, else $VELMOR_NATIVE_DIR, else build/native.
"""
import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PHASES = ("ir", "check", "compile")


# --- Program families: each yields lines (one statement each) until the size is reached -------


def straight_line(i):
    return f"v{i % 97} = a * {i} + b - v{(i + 1) % 97}\n"


def branchy(i):
    # Each unit also defines a variable of its own, so the names the analysis knows keep growing.
    return (f"x{i} = {i}\n"
            f"if a > {i} {{ b = x{i} + 1 }} elif a < {i % 13} {{ b = b - {i} }} else {{ b = 0 }}\n"
            f"while b > {i} {{ b = b - 1 }}\n"
            f"for k in range({i % 5}) {{ if k == b {{ a = k }} }}\n")


def definitions(i):
    return f"f{i} = (x, y) => {{\n  z = x + y * {i}\n  return z - x\n}}\n"


def constants(i):
    # Distinct ints, floats and strings, 40 to a list literal.
    base = i * 40
    items = []
    for k in range(base, base + 40):
        kind = k % 3
        items.append(str(k) if kind == 0 else f"{k}.5" if kind == 1 else f'"s{k}"')
    return f"c{i} = [{', '.join(items)}]\n"


FAMILIES = {"straight": straight_line, "branchy": branchy, "definitions": definitions, "constants": constants}
PRELUDE = "a = 1\nb = 2\n" + "".join(f"v{i} = 0\n" for i in range(97))


def program(family, megabytes):
    target = int(megabytes * 1_000_000)
    make = FAMILIES[family]
    parts = [PRELUDE]
    size = len(PRELUDE)
    i = 0
    while size < target:
        line = make(i)
        parts.append(line)
        size += len(line)
        i += 1
    return "".join(parts)


def guarded(source):
    return "if skip {\n" + source + "}\n"


# --- One measurement, in a child process --------------------------------------------------------


def run_phase(phase, source):
    """One phase on a fresh pipeline; "none" does nothing (the baseline of --instructions)."""
    from velmor import _vorn

    if phase == "none":
        return
    p = _vorn.Pipeline()
    if phase == "ir":
        p.parse_to_ir(source, semantic=False)
    elif phase == "check":
        p.check(source)
    else:
        p.set_global("skip", False)
        p.prepare(guarded(source))
        p.execute_prepared()


def measure(family, megabytes):
    from velmor import _vorn  # noqa: F401 (imported before any clock starts)

    source = program(family, megabytes)
    times = {"bytes": len(source)}
    for phase in PHASES:
        start = time.process_time()
        run_phase(phase, source)
        times[phase] = time.process_time() - start
    print(json.dumps(times))


def run_child(family, megabytes, timeout, env):
    command = [sys.executable, __file__, "--one", family, str(megabytes)]
    try:
        run = subprocess.run(command, env=env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return "timeout"
    if run.returncode != 0:
        lines = (run.stderr.strip() or run.stdout.strip() or f"exit {run.returncode}").splitlines()
        return "failed: " + (lines[-1] if lines else f"exit {run.returncode}")
    return json.loads(run.stdout.strip().splitlines()[-1])


def instructions(family, megabytes, phases, env):
    """Millions of instructions each phase takes beyond making the program alone."""
    from instructions import collected

    def count(phase):
        return collected([sys.executable, __file__, "--phase", family, str(megabytes), phase], env)[0]

    base = count("none")
    return {phase: (count(phase) - base) / 1e6 for phase in phases}


def instruction_table(families, sizes, env):
    print("millions of instructions per phase (callgrind); x = ratio to the previous size")
    print(f"{'family':<12} {'MB':>6} " + " ".join(f"{p:>10} {'x':>6}" for p in PHASES))
    for family in families:
        previous = None
        for mb in sizes:
            counts = instructions(family, mb, PHASES, env)
            cells = []
            for phase in PHASES:
                ratio = f"{counts[phase] / previous[phase]:.1f}" if previous and previous[phase] > 0 else "-"
                cells.append(f"{counts[phase]:>10.0f} {ratio:>6}")
            print(f"{family:<12} {mb:>6g} " + " ".join(cells), flush=True)
            previous = counts


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="0.1,0.5,1,5", help="program sizes in MB, comma-separated")
    parser.add_argument("--family", action="append", choices=sorted(FAMILIES), help="only these families")
    parser.add_argument("--timeout", type=float, default=300.0, help="seconds per size and family")
    parser.add_argument("--native", help="directory of the native modules")
    parser.add_argument("--instructions", action="store_true", help="count instructions under callgrind")
    parser.add_argument("--one", nargs=2, metavar=("FAMILY", "MB"), help=argparse.SUPPRESS)
    parser.add_argument("--phase", nargs=3, metavar=("FAMILY", "MB", "PHASE"), help=argparse.SUPPRESS)
    args = parser.parse_args()

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT / "python"), env.get("PYTHONPATH")]))
    env["VELMOR_NATIVE_DIR"] = args.native or env.get("VELMOR_NATIVE_DIR") or str(ROOT / "build" / "native")
    if args.one:
        os.environ.update(env)
        sys.path.insert(0, str(ROOT / "python"))
        measure(args.one[0], float(args.one[1]))
        return
    if args.phase:
        os.environ.update(env)
        sys.path.insert(0, str(ROOT / "python"))
        family, mb, phase = args.phase
        run_phase(phase, program(family, float(mb)))
        return

    sizes = [float(s) for s in args.sizes.split(",")]
    families = args.family or list(FAMILIES)
    if args.instructions:
        instruction_table(families, sizes, env)
        return
    print("CPU seconds per phase; x = ratio to the previous size")
    print(f"{'family':<12} {'MB':>6} " + " ".join(f"{p + ' s':>10} {'x':>6}" for p in PHASES) + f" {'size x':>7}")
    for family in families:
        previous = None
        for mb in sizes:
            result = run_child(family, mb, args.timeout, env)
            if isinstance(result, str):
                print(f"{family:<12} {mb:>6g} {result}")
                break
            cells = []
            for phase in PHASES:
                ratio = f"{result[phase] / previous[phase]:.1f}" if previous and previous[phase] > 0 else "-"
                cells.append(f"{result[phase]:>10.3f} {ratio:>6}")
            size_ratio = f"{result['bytes'] / previous['bytes']:.1f}" if previous else "-"
            print(f"{family:<12} {result['bytes'] / 1e6:>6.2f} " + " ".join(cells) + f" {size_ratio:>7}", flush=True)
            previous = result


if __name__ == "__main__":
    main()
