#!/usr/bin/env python3
"""Splits the wall time of each program of bench/programs and bench/shapes into its fixed part
(start-up, compiling the program, the end of the process) and its per-run part, for Velmor and
for CPython, so that a ratio above 1.0 in bench/compare.py can be told apart: a fixed cost
shows at the same size in every program, a per-run one grows with it.

The fixed part is the best time of a copy of the program whose last line (the call that runs
it, `print(run(3000000))`) has every integer argument made 1; the per-run part is the whole
program's best time less that. Programs whose last line calls nothing with a number (match_arms,
startup) give their whole time only. The four commands of a program take turns, each pinned to
the processor given with --core (default: none; pick one that is idle, the figures of a busy
one mostly measure the wait), and the best of N runs counts. Beside the times, the page faults
of one run of each whole program (perf stat), which show memory that grows with the run.

    bench/wall_split.py [-n N] [--module] [--native DIR] [--core N] [NAME ...]
"""
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from compare import PROGRAMS, ROOT, folder_of, setup

# The integer arguments of a call: `(3000000)`, `(20000, 50)`.
CALL_NUMBER = re.compile(r"(?<=[(,])(\s*)\d+(?=\s*[,)])")


def one_run_copy(source):
    """The program with every integer argument of its last line made 1, or None when that line
    has none."""
    lines = source.rstrip("\n").split("\n")
    small, count = CALL_NUMBER.subn(r"\g<1>1", lines[-1])
    if count == 0 or lines[-1].lstrip().startswith("#"):
        return None
    return "\n".join(lines[:-1] + [small]) + "\n"


def best_time(command, env, cwd, runs):
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        done = subprocess.run(command, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        seconds = time.perf_counter() - start
        if done.returncode != 0:
            raise RuntimeError((done.stderr.strip().splitlines() or [f"exit status {done.returncode}"])[-1])
        best = seconds if best is None else min(best, seconds)
    return best


def page_faults(command, env, cwd):
    """The page faults of one run (perf stat), or None without perf."""
    if shutil.which("perf") is None:
        return None
    done = subprocess.run(["perf", "stat", "-x,", "-e", "page-faults", *command], env=env, cwd=cwd,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    for line in done.stderr.splitlines():
        count, _, rest = line.partition(",")
        if "page-faults" in rest and count.isdigit():
            return int(count)
    return None


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    core = None
    if "--core" in argv:
        at = argv.index("--core")
        core = argv[at + 1]
        del argv[at:at + 2]
    options, env, names = setup(__doc__.split("\n\n")[0], argv, roads=True)
    velmor = [sys.executable, "-m", "velmor"] if options.module else [str(ROOT / "velmor")]
    if not options.module:
        # The command builds what is out of date first: not inside a timed run.
        subprocess.run(velmor + [str(PROGRAMS / "startup.vlm")], env=env, capture_output=True)
    pinned = ["taskset", "-c", core] if core is not None else []
    print(f"best of {options.runs} (ms); fixed = the program run once; per run = whole - fixed")
    print(f"{'program':<15} {'fixed V':>8} {'fixed P':>8} {'whole V':>8} {'whole P':>8} {'ratio':>6} "
          f"{'run V':>8} {'run P':>8} {'ratio':>6} {'faults V':>9} {'faults P':>9}")
    failed = False
    with tempfile.TemporaryDirectory() as scratch:
        for name in names:
            folder = folder_of(name)
            sizes = {"whole": folder}
            small_vlm = one_run_copy((folder / f"{name}.vlm").read_text())
            small_py = one_run_copy((folder / f"{name}.py").read_text())
            if small_vlm is not None and small_py is not None:
                (Path(scratch) / f"{name}.vlm").write_text(small_vlm)
                (Path(scratch) / f"{name}.py").write_text(small_py)
                sizes["fixed"] = Path(scratch)
            commands = {(size, side): (pinned + (velmor if side == "V" else [sys.executable]) +
                                       [f"{name}.{'vlm' if side == 'V' else 'py'}"], where)
                        for size, where in sizes.items() for side in "VP"}
            best = {}
            try:
                # Take turns, so that a change in the machine's load hits all four alike.
                for _ in range(options.runs):
                    for key, (command, where) in commands.items():
                        seconds = best_time(command, env, where, 1)
                        best[key] = min(best.get(key, seconds), seconds)
            except RuntimeError as error:
                failed = True
                print(f"{name:<15} failed: {error}")
                continue
            faults = {side: page_faults(commands["whole", side][0], env, folder) for side in "VP"}
            ms = {key: seconds * 1000 for key, seconds in best.items()}
            row = f"{name:<15} "
            if "fixed" in sizes:
                row += f"{ms['fixed', 'V']:8.1f} {ms['fixed', 'P']:8.1f} "
            else:
                row += f"{'-':>8} {'-':>8} "
            row += f"{ms['whole', 'V']:8.1f} {ms['whole', 'P']:8.1f} {ms['whole', 'V'] / ms['whole', 'P']:6.2f} "
            if "fixed" in sizes:
                run_v = ms["whole", "V"] - ms["fixed", "V"]
                run_p = ms["whole", "P"] - ms["fixed", "P"]
                row += f"{run_v:8.1f} {run_p:8.1f} {run_v / run_p if run_p > 0 else float('nan'):6.2f} "
            else:
                row += f"{'-':>8} {'-':>8} {'-':>6} "
            row += " ".join(f"{faults[side] if faults[side] is not None else '-':>9}" for side in "VP")
            print(row, flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
