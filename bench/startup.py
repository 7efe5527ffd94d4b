#!/usr/bin/env python3
"""Start-up of an empty program, side by side: ``./velmor`` and ``python3 -m velmor`` against
``python3 -c pass`` on the same interpreter, plus the import of the package and of the native
runtime alone, so that a regression shows where it came from.

Every command runs as a whole process; the best wall time of N runs counts, and the commands
take turns so that a change in the machine's load hits all alike. Beside it, the least CPU time
(user and system, of the process and its children) of the N runs: on a busy machine the wall
time mostly measures the wait for a processor, the CPU time much less so. The build must be current:
the first ``./velmor`` run (not timed) brings it up to date. PYTHONDONTWRITEBYTECODE is
dropped, as on a usual machine: the package's modules load from cached bytecode.

    bench/startup.py [-n N] [--python PATH]
"""
import argparse
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
EMPTY = ROOT / "bench" / "programs" / "startup.vlm"


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed_run(command, env):
    """(wall seconds, CPU seconds) of one run."""
    cpu = children_cpu()
    start = time.perf_counter()
    run = subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if run.returncode != 0:
        raise SystemExit(f"{' '.join(map(str, command))} failed: {run.stderr.decode().strip()}")
    return seconds, children_cpu() - cpu


def main(argv=None):
    parser = argparse.ArgumentParser(description="Start-up time of the velmor command.")
    parser.add_argument("-n", "--runs", type=int, default=20, help="runs per command (best counts)")
    parser.add_argument("--python", default="/usr/bin/python3",
                        help="interpreter of the velmor command and of the baseline")
    options = parser.parse_args(argv)

    native = os.environ.get("VELMOR_NATIVE_DIR") or str(ROOT / "build" / "native")
    caller = {k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}
    env = dict(caller, PYTHONPATH=str(ROOT / "python"), VELMOR_NATIVE_DIR=os.path.abspath(native),
               PYTHON=options.python)
    launcher_env = {k: v for k, v in env.items() if k not in ("PYTHONPATH", "VELMOR_NATIVE_DIR")}
    velmor = str(ROOT / "velmor")
    # Brings the build (and ./velmor's stamp) up to date; this run is not timed.
    warm = subprocess.run([velmor, str(EMPTY)], env=launcher_env, capture_output=True, text=True)
    if warm.returncode != 0:
        raise SystemExit(f"./velmor failed: {warm.stderr.strip()}")

    commands = [
        ("python3 -c pass", [options.python, "-c", "pass"], env),
        # Without site's set-up, which the launcher runs only when an import needs it.
        ("python3 -S -c pass", [options.python, "-S", "-c", "pass"], env),
        ("./velmor empty.vlm", [velmor, str(EMPTY)], launcher_env),
        # The launcher's other route (the small shell and the compiled check's program), as
        # `sh velmor` takes it, or ./velmor when its check module is missing.
        ("sh velmor empty.vlm", ["/bin/sh", velmor, str(EMPTY)], launcher_env),
        ("python3 -m velmor empty.vlm", [options.python, "-m", "velmor", str(EMPTY)], env),
        ("import velmor", [options.python, "-c", "import velmor"], env),
        ("import velmor._vorn", [options.python, "-c", "import velmor._vorn"], env),
    ]
    best = {label: (float("inf"), float("inf")) for label, _, _ in commands}
    # Rounds of one run each, so that every command sees the same spread of load.
    for _ in range(options.runs):
        for label, command, command_env in commands:
            wall, cpu = timed_run(command, command_env)
            best[label] = (min(best[label][0], wall), min(best[label][1], cpu))

    base_wall, base_cpu = best["python3 -c pass"]
    print(f"{options.python}, best of {options.runs}")
    print(f"{'command':<30} {'ms':>8} {'+ms':>8} {'cpu ms':>8} {'+cpu ms':>8}")
    for label, _, _ in commands:
        wall, cpu = best[label]
        print(f"{label:<30} {wall * 1e3:8.1f} {(wall - base_wall) * 1e3:+8.1f} "
              f"{cpu * 1e3:8.1f} {(cpu - base_cpu) * 1e3:+8.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
