#!/usr/bin/env python3
"""Times Velmor programs with the JIT off and on, beside CPython (and a peer interpreter when
one is asked for), and prints what the JIT compiled in each.

The programs: every NAME.vlm of bench/programs with a NAME.py beside it, every one of
bench/jit_programs (the JIT's own shapes: collatz, an if/else loop, a two-argument fib), and
every NAME.vlm of bench/shapes when that folder exists (there the CPython twin is optional).
Each runs as a whole process: ``python3 -m velmor NAME.vlm`` with the JIT off, the same with
``VELMOR_JIT=1``, and ``python3 NAME.py``; the best wall time of N runs counts. All must print
the same output. The JIT-on runs set ``VELMOR_JIT_REPORT=1``, whose "[JIT] compiled NAME (N
ops) in T ms" lines on standard error give the compile times and whose "[JIT] rejected ..."
lines say why a trace was not compiled (the last column counts them).

The JIT keeps compiled machine code and loop traces in its cache directory, so after the first
run a program starts warm. ``--cold`` gives every JIT-on run an empty cache directory of its own
(removed afterwards): the figures then include loading the code generator and compiling.
``--peer pypy3`` adds a column for another Python (run on the NAME.py twin); a peer that is not
installed is skipped with a note.

``--instructions`` counts machine instructions instead of timing: each program runs once with the
JIT off and once on under ``valgrind --tool=callgrind`` (PYTHONHASHSEED=0, warm JIT cache: a
JIT-on run under ``valgrind --tool=none`` fills it first, for valgrind's processor), a few at a
time (``--jobs N``, 3 unless told), and the ratio of the two totals is printed. Instruction counts hardly move with
the machine's load, so "never slower" is judged by these.

    bench/jit_compare.py [-n N] [--cold] [--peer CMD] [--native DIR] [NAME ...]
    bench/jit_compare.py --instructions [--jobs N] [--native DIR] [NAME ...]
"""
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from compare import Best, ROOT, setup

REPORT = re.compile(r"^\[JIT\] compiled (\S+) \((\d+) ops\) in ([0-9.]+) ms$")
REJECTED = re.compile(r"^\[JIT\] rejected ")
FOLDERS = ("programs", "jit_programs", "shapes")


def programs():
    """(name, .vlm path, .py twin or None) of every program, in folder order."""
    found = []
    for folder in FOLDERS:
        for vlm in sorted((ROOT / "bench" / folder).glob("*.vlm")):
            twin = vlm.with_suffix(".py")
            if folder == "programs" and not twin.exists():
                continue
            found.append((vlm.stem, vlm, twin if twin.exists() else None))
    return found


def jit_options(parser):
    parser.add_argument("--cold", action="store_true", help="an empty JIT cache directory for every JIT-on run")
    parser.add_argument("--peer", help="another Python to run the .py twins with (skipped when not installed)")
    parser.add_argument("--instructions", action="store_true",
                        help="count machine instructions under callgrind instead of timing")
    parser.add_argument("--jobs", type=int, default=3, help="callgrind runs at a time (with --instructions)")


def ratio(a, b):
    return f"{a / b:7.2f}" if a is not None and b else f"{'-':>7}"


def seconds(best):
    return f"{best.seconds:9.3f}" if best is not None and best.seconds is not None else f"{'-':>9}"


def main(argv=None):
    options, env, names = setup("Velmor with the JIT off and on against CPython.", argv, more=jit_options)
    cold, instructions, peer, jobs = options.cold, options.instructions, options.peer, options.jobs
    chosen = set(options.names)
    env.pop("VELMOR_JIT", None)
    jit_env = dict(env, VELMOR_JIT="1", VELMOR_JIT_REPORT="1")
    if instructions:
        return count_instructions(chosen, env, jit_env, jobs)
    peer_path = shutil.which(peer) if peer else None

    print(f"CPython {sys.version.split()[0]} ({sys.executable}), best of {options.runs}, "
          f"{'cold (empty JIT caches)' if cold else 'warm JIT caches'}")
    if peer and not peer_path:
        print(f"peer {peer}: not installed, skipped")
    peer_head = f" {'peer s':>9} {'on/peer':>7}" if peer_path else ""
    print(f"{'program':<16} {'jit off s':>9} {'jit on s':>9} {'on/off':>7} {'cpython s':>9} {'on/py':>7}{peer_head}"
          f"  compiled")
    failed = False
    for name, vlm, twin in programs():
        if chosen and name not in chosen:
            continue
        off = Best([sys.executable, "-m", "velmor", str(vlm)])
        on = Best([sys.executable, "-m", "velmor", str(vlm)])
        py = Best([sys.executable, str(twin)]) if twin else None
        other = Best([peer_path, str(twin)]) if twin and peer_path else None
        # Taken in turn so that a change in the machine's load hits all alike.
        for _ in range(options.runs):
            off.run(env)
            if cold:
                with tempfile.TemporaryDirectory(prefix="jit_compare_") as cache:
                    on.run(dict(jit_env, XDG_CACHE_HOME=cache))
            else:
                on.run(jit_env)
            for extra in (py, other):
                if extra is not None:
                    extra.run(env)
        runs = [("jit off", off), ("jit on", on), ("cpython", py), (peer, other)]
        problem = next((f"{label} failed: {b.error}" for label, b in runs if b is not None and b.error), None)
        outputs = {b.output for _, b in runs if b is not None}
        if problem is None and len(outputs) != 1:
            problem = "outputs differ"
        if problem:
            failed = True
            print(f"{name:<16} {'-':>9} {'-':>9} {'-':>7} {'-':>9} {'-':>7}  {problem}")
            continue
        traces = [m.groups() for m in map(REPORT.match, on.stderr.splitlines()) if m]
        rejected = sum(1 for line in on.stderr.splitlines() if REJECTED.match(line))
        compiled = ", ".join(f"{ops} ops {float(ms):.1f} ms" for _, ops, ms in traces) or "nothing"
        if rejected:
            compiled += f"; {rejected} rejected"
        py_seconds = py.seconds if py is not None else None
        peer_cells = f" {seconds(other)} {ratio(on.seconds, other.seconds if other else None)}" if peer_path else ""
        print(f"{name:<16} {off.seconds:9.3f} {on.seconds:9.3f} {on.seconds / off.seconds:7.2f} {seconds(py)} "
              f"{ratio(on.seconds, py_seconds)}{peer_cells}  {compiled}", flush=True)
    return 1 if failed else 0


CALLGRIND_TOTAL = re.compile(r"^summary:\s+(\d+)", re.M)


def callgrind_total(vlm, env):
    """Machine instructions of one whole run of `vlm` under callgrind, with its output."""
    with tempfile.TemporaryDirectory(prefix="jit_ir_") as scratch:
        out = Path(scratch) / "callgrind.out"
        run = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                              sys.executable, "-m", "velmor", str(vlm)],
                             cwd=vlm.parent, env=dict(env, PYTHONHASHSEED="0"), capture_output=True, text=True)
        if run.returncode != 0:
            return None, run.stdout, (run.stderr.strip().splitlines() or ["failed"])[-1]
        found = CALLGRIND_TOTAL.search(out.read_text(errors="replace"))
        return (int(found.group(1)) if found else None), run.stdout, None


def count_instructions(chosen, env, jit_env, jobs=3):
    """JIT on / JIT off by callgrind's instruction totals, one run each, `jobs` at a time."""
    if shutil.which("valgrind") is None:
        print("valgrind: not installed")
        return 1
    chosen_programs = [(name, vlm) for name, vlm, _ in programs() if not chosen or name in chosen]
    # One JIT-on run first fills the JIT's cache, so that the counted run starts warm. It runs
    # under valgrind too: the code generator builds for the processor it sees and the code cache
    # keys entries by it, and valgrind's emulated processor lacks features of the real one
    # (AVX-512), so code cached by a run outside valgrind would not be found (nor could it run).
    # The compiles are made in the foreground, so that every one is cached before the run ends.
    warm_env = dict(jit_env, VELMOR_JIT_BACKGROUND="0")
    with ThreadPoolExecutor(jobs) as pool:
        list(pool.map(lambda item: subprocess.run(["valgrind", "--tool=none", sys.executable, "-m", "velmor",
                                                   str(item[1])], cwd=item[1].parent, env=warm_env,
                                                  capture_output=True), chosen_programs))
        jobs_off = {name: pool.submit(callgrind_total, vlm, env) for name, vlm in chosen_programs}
        jobs_on = {name: pool.submit(callgrind_total, vlm, jit_env) for name, vlm in chosen_programs}
        print(f"{'program':<16} {'jit off Ir':>14} {'jit on Ir':>14} {'on/off':>7}")
        failed = False
        for name, _ in chosen_programs:
            off, off_out, off_error = jobs_off[name].result()
            on, on_out, on_error = jobs_on[name].result()
            problem = off_error or on_error or ("outputs differ" if off_out != on_out else None)
            if problem or not off or not on:
                failed = True
                print(f"{name:<16} {'-':>14} {'-':>14} {'-':>7}  {problem or 'no total'}", flush=True)
                continue
            print(f"{name:<16} {off:14,} {on:14,} {on / off:7.4f}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
