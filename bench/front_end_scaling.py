#!/usr/bin/env python3
"""Front-end and compile time against program size, per program family, beside CPython.

Generates four families of programs at growing sizes and times, through a `_vorn.Pipeline`:

    ir       parse_to_ir(source, semantic=False)     parse and transforms
    check    check(source)                           ... plus the semantic stage and the analyzer
    compile  compile(source)                         ... plus the bytecode compiler
    cpython  compile(source, "<bench>", "exec")      CPython on the same program in Python

Each phase runs in a process of its own, --repeat times over, and the figure is the best of the
runs' CPU times (time.process_time): the machine's load can only make a run slower, so the
fastest run is the one least disturbed. With --rounds N the sizes are measured N times over in
turn and the best of all passes counts, so a burst of load cannot inflate one size alone.

The table gives, per family and size, the throughput of each phase in MB of Velmor source per
CPU second (CPython's over the same number of bytes, for its twin in Python), `x10` the ratio of
the time to that at a tenth of the size when that size was measured (the target is at most 11x),
and `vs py` the throughput of `compile` and of `check` over CPython's compile() (the target is
at least 1). `peak B/B` is the growth of the process's peak resident size (VmHWM) over the first
run of `compile`, per byte of Velmor source, and beside it CPython's compile() on the equivalent
source, per the same bytes.

    bench/front_end_scaling.py [--sizes 1,10] [--family NAME ...] [--repeat N] [--rounds N]
                               [--timeout SECONDS]
    bench/front_end_scaling.py --instructions [--sizes 0.1,1] [--family NAME ...]
    bench/front_end_scaling.py --write DIR [--sizes 1] [--family NAME ...]

With --instructions each phase runs alone under callgrind and the figure is the machine
instructions it took beyond a run of the prelude alone, in millions and per source byte: free of
the noise of a busy machine, but blind to memory effects, and slow (about a minute per megabyte).
With --write the programs are written to DIR as FAMILY-MB.vlm (and the twins as FAMILY-MB.py),
for bench_front_end_stages and callgrind.

A measurement that takes longer than the timeout is shown as "timeout" and the larger sizes of
that family are skipped. The native modules come from --native, else $VELMOR_NATIVE_DIR, else
build/native.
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


# The same units in Python, for CPython's compile().
def branchy_py(i):
    return (f"x{i} = {i}\n"
            f"if a > {i}:\n    b = x{i} + 1\nelif a < {i % 13}:\n    b = b - {i}\nelse:\n    b = 0\n"
            f"while b > {i}:\n    b = b - 1\n"
            f"for k in range({i % 5}):\n    if k == b:\n        a = k\n")


def definitions_py(i):
    return f"def f{i}(x, y):\n    z = x + y * {i}\n    return z - x\n"


FAMILIES = {"straight": straight_line, "branchy": branchy, "definitions": definitions, "constants": constants}
PYTHON = {"straight": straight_line, "branchy": branchy_py, "definitions": definitions_py, "constants": constants}
PRELUDE = "a = 1\nb = 2\n" + "".join(f"v{i} = 0\n" for i in range(97))


def units(family, megabytes):
    """How many units make the Velmor program of this size."""
    target = int(megabytes * 1_000_000)
    make = FAMILIES[family]
    size = len(PRELUDE)
    i = 0
    while size < target:
        size += len(make(i))
        i += 1
    return i


def program(family, megabytes, python=False):
    make = (PYTHON if python else FAMILIES)[family]
    return PRELUDE + "".join(make(i) for i in range(units(family, megabytes)))


# --- One measurement, in a child process --------------------------------------------------------


def run_phase(phase, source):
    """One phase on a fresh pipeline; "none" does nothing (the baseline of --instructions)."""
    from velmor import _vorn

    if phase == "none":
        return
    if phase == "cpython":
        compile(source, "<bench>", "exec")
        return
    p = _vorn.Pipeline()
    if phase == "ir":
        p.parse_to_ir(source, semantic=False)
    elif phase == "check":
        p.check(source)
    else:
        p.compile(source)


def peak_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def measure(family, megabytes, phase, repeat):
    """Best CPU time of `repeat` runs of one phase, and the peak growth of the first run."""
    from velmor import _vorn  # noqa: F401 (imported before any clock starts)

    size = len(program(family, megabytes))
    source = program(family, megabytes, python=phase == "cpython")
    run_phase(phase, PRELUDE)  # one-time costs (the executor, first allocations) stay out of the peak
    best = None
    peak = None
    for _ in range(repeat):
        before = peak_bytes()
        start = time.process_time()
        run_phase(phase, source)
        elapsed = time.process_time() - start
        if peak is None:
            peak = peak_bytes() - before
        best = elapsed if best is None else min(best, elapsed)
    print(json.dumps({"bytes": size, "seconds": best, "peak": peak}))


def run_child(family, megabytes, phase, repeat, timeout, env):
    command = [sys.executable, __file__, "--one", family, str(megabytes), phase, str(repeat)]
    try:
        run = subprocess.run(command, env=env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return "timeout"
    if run.returncode != 0:
        lines = (run.stderr.strip() or run.stdout.strip() or f"exit {run.returncode}").splitlines()
        return "failed: " + (lines[-1] if lines else f"exit {run.returncode}")
    return json.loads(run.stdout.strip().splitlines()[-1])


def measure_family(family, sizes, phases, args, env):
    """Best time per size and phase over --rounds passes through every size.

    A pass measures each size once, so a burst of load on the shared machine lands on one pass of
    every size rather than on all the runs of one size: the best of the passes is then compared
    with the best of the passes at a tenth of the size. The peak is the first pass's. A failure
    or timeout ends the family at that size."""
    results = {}
    failure = None
    for _ in range(args.rounds):
        for mb in sizes:
            if failure and mb >= failure[0]:
                break
            for phase in phases:
                run = run_child(family, mb, phase, args.repeat, args.timeout, env)
                if isinstance(run, str):
                    failure = (mb, run)
                    results.pop(mb, None)
                    break
                best = results.setdefault(mb, {}).get(phase)
                if best is None or run["seconds"] < best["seconds"]:
                    results[mb][phase] = {**run, "peak": best["peak"]} if best else run
    return results, failure


def instructions(family, megabytes, phases, env):
    """Millions of instructions each phase takes beyond making the program alone."""
    from instructions import collected

    def count(phase):
        return collected([sys.executable, __file__, "--phase", family, str(megabytes), phase], env)[0]

    base = count("none")
    return {phase: (count(phase) - base) / 1e6 for phase in phases}


def instruction_table(families, sizes, env):
    phases = PHASES + ("cpython",)
    print("millions of instructions per phase (callgrind), per source byte (/B); x = ratio to the previous size")
    print(f"{'family':<12} {'MB':>6} " + " ".join(f"{p:>10} {'/B':>6} {'x':>5}" for p in phases))
    for family in families:
        previous = None
        for mb in sizes:
            counts = instructions(family, mb, phases, env)
            size = len(program(family, mb))
            cells = []
            for phase in phases:
                ratio = f"{counts[phase] / previous[phase]:.1f}" if previous and previous[phase] > 0 else "-"
                cells.append(f"{counts[phase]:>10.0f} {counts[phase] * 1e6 / size:>6.0f} {ratio:>5}")
            print(f"{family:<12} {size / 1e6:>6.2f} " + " ".join(cells), flush=True)
            previous = counts


def write_programs(directory, families, sizes):
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    for family in families:
        for mb in sizes:
            for python, suffix in ((False, "vlm"), (True, "py")):
                path = directory / f"{family}-{mb:g}.{suffix}"
                temporary = path.with_suffix(path.suffix + ".tmp")
                with open(temporary, "w") as out:
                    out.write(program(family, mb, python=python))
                    out.flush()
                    os.fsync(out.fileno())
                os.replace(temporary, path)
                print(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="1,10", help="program sizes in MB, comma-separated")
    parser.add_argument("--family", action="append", choices=sorted(FAMILIES), help="only these families")
    parser.add_argument("--timeout", type=float, default=300.0, help="seconds per size and family")
    parser.add_argument("--native", help="directory of the native modules")
    parser.add_argument("--instructions", action="store_true", help="count instructions under callgrind")
    parser.add_argument("--write", metavar="DIR", help="write the programs to DIR instead of measuring")
    parser.add_argument("--repeat", type=int, default=3, help="runs per phase and size; the best counts")
    parser.add_argument("--rounds", type=int, default=1,
                        help="passes through every size, one process per phase and size each; the best counts")
    parser.add_argument("--one", nargs=4, metavar=("FAMILY", "MB", "PHASE", "REPEAT"), help=argparse.SUPPRESS)
    parser.add_argument("--phase", nargs=3, metavar=("FAMILY", "MB", "PHASE"), help=argparse.SUPPRESS)
    args = parser.parse_args()

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT / "python"), env.get("PYTHONPATH")]))
    env["VELMOR_NATIVE_DIR"] = args.native or env.get("VELMOR_NATIVE_DIR") or str(ROOT / "build" / "native")
    if args.one:
        os.environ.update(env)
        sys.path.insert(0, str(ROOT / "python"))
        family, mb, phase, repeat = args.one
        measure(family, float(mb), phase, int(repeat))
        return
    if args.phase:
        os.environ.update(env)
        sys.path.insert(0, str(ROOT / "python"))
        family, mb, phase = args.phase
        run_phase(phase, program(family, float(mb), python=phase == "cpython"))
        return

    sizes = [float(s) for s in args.sizes.split(",")]
    families = args.family or list(FAMILIES)
    if args.write:
        write_programs(args.write, families, sizes)
        return
    if args.instructions:
        instruction_table(families, sizes, env)
        return
    timed = PHASES + ("cpython",)
    print(f"MB/s of best CPU time of {args.rounds} rounds x {args.repeat} runs per phase; x10 = time ratio to a tenth "
          "of the size; vs py = MB/s over CPython compile(); peak B/B = peak growth of compile per source byte")
    print(f"{'family':<12} {'MB':>6} " + " ".join(f"{p + ' MB/s':>12} {'x10':>5}" for p in timed)
          + f" {'compile':>7} {'check':>6} {'peak B/B':>9} {'cpython':>8}")
    print(f"{'':<12} {'':>6} " + " ".join(f"{'':>12} {'':>5}" for p in timed) + f" {'vs py':>7} {'vs py':>6}")
    for family in families:
        results, failure = measure_family(family, sizes, timed, args, env)
        for mb in sizes:
            if mb not in results:
                break
            row = results[mb]
            tenth = results.get(round(mb / 10, 6))
            cells = []
            size = row["compile"]["bytes"]
            rate = {}
            for phase in timed:
                seconds = row[phase]["seconds"]
                rate[phase] = size / 1e6 / seconds if seconds > 0 else float("inf")
                ratio = f"{seconds / tenth[phase]['seconds']:.1f}" if tenth and tenth[phase]["seconds"] > 0 else "-"
                cells.append(f"{rate[phase]:>12.2f} {ratio:>5}")
            versus = f"{rate['compile'] / rate['cpython']:>7.2f} {rate['check'] / rate['cpython']:>6.2f}"
            peaks = f"{row['compile']['peak'] / size:>9.1f} {row['cpython']['peak'] / size:>8.1f}"
            print(f"{family:<12} {size / 1e6:>6.2f} " + " ".join(cells) + " " + versus + " " + peaks, flush=True)
        if failure:
            print(f"{family:<12} {failure[0]:>6g} {failure[1]}", flush=True)

if __name__ == "__main__":
    main()
