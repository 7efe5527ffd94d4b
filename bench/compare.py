#!/usr/bin/env python3
"""Times the programs of bench/programs and bench/shapes in Velmor and in CPython and prints
Velmor/CPython.

Every NAME.vlm with a NAME.py beside it runs as a whole process, ``velmor NAME.vlm`` (this
tree's ``./velmor``, the command people run) against ``python3 NAME.py`` on the same
interpreter, and the best wall time of N runs counts. ``--module`` runs ``python3 -m velmor
NAME.vlm`` instead, whose start goes through runpy (about 12M instructions more than the
command's own start).
Both must print the same output; a program that fails or disagrees is reported and gets no
ratio. The empty program "startup" shows the fixed cost of starting each command, which the
other figures include. PYTHONDONTWRITEBYTECODE is dropped, as in bench/startup.py.

    bench/compare.py [-n N] [--module] [--native DIR] [NAME ...]

The native modules come from --native, else $VELMOR_NATIVE_DIR, else build/native.
"""
import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PROGRAMS = ROOT / "bench" / "programs"
# Neighbouring shapes of the programs: a key that is an expression, a list in place of a dict,
# structs in place of dicts and tuples, integers past 47 bits, callbacks from Python.
SHAPES = ROOT / "bench" / "shapes"
FOLDERS = (PROGRAMS, SHAPES)


def folder_of(name):
    """The folder holding NAME.vlm (bench/programs first)."""
    for folder in FOLDERS:
        if (folder / f"{name}.vlm").exists():
            return folder
    return PROGRAMS


def timed(command, env):
    start = time.perf_counter()
    run = subprocess.run(command, cwd=folder_of(Path(command[-1]).stem), env=env, capture_output=True, text=True)
    return time.perf_counter() - start, run


class Best:
    """The best wall time of one command over the runs, and the output it must repeat."""

    def __init__(self, command):
        self.command = command
        self.seconds = None
        self.output = None
        self.stderr = ""  # of the best run
        self.error = None

    def run(self, env):
        if self.error is not None:
            return
        seconds, run = timed(self.command, env)
        if run.returncode != 0:
            self.error = (run.stderr.strip().splitlines() or [f"exit status {run.returncode}"])[-1]
        elif self.output is not None and run.stdout != self.output:
            self.error = "output differs between runs"
        else:
            self.output = run.stdout
            if self.seconds is None or seconds < self.seconds:
                self.seconds, self.stderr = seconds, run.stderr


def setup(description, argv=None, roads=False, more=None):
    """Options, the environment of the runs and the program names, for this script and its kin.
    With `roads`, the option of running the package as a module in place of the command; `more`
    adds a script's own options to the parser."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("-n", "--runs", type=int, default=3, help="runs per program (best counts)")
    if roads:
        parser.add_argument("--module", action="store_true",
                            help="run python3 -m velmor in place of the velmor command")
    parser.add_argument("--native", help="folder of the built native modules")
    parser.add_argument("names", nargs="*", help="programs to run (default: all)")
    if more is not None:
        more(parser)
    options = parser.parse_args(argv)

    native = options.native or os.environ.get("VELMOR_NATIVE_DIR") or str(ROOT / "build" / "native")
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), VELMOR_NATIVE_DIR=os.path.abspath(native))
    # As on a usual machine, the package's modules load from cached bytecode (the best run
    # counts, so the first one may write it): with PYTHONDONTWRITEBYTECODE set, every Velmor run
    # would compile them again, while the CPython programs import nothing of their own.
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    names = options.names or [p.stem for folder in FOLDERS
                               for p in sorted(folder.glob("*.vlm")) if p.with_suffix(".py").exists()]
    return options, env, names


def main(argv=None):
    options, env, names = setup("Velmor against CPython on bench/programs and bench/shapes.", argv, roads=True)
    if options.module:
        command = [sys.executable, "-m", "velmor"]
    else:
        command = [str(ROOT / "velmor")]
        # The command builds what is out of date first: not inside a timed run.
        warm = subprocess.run(command + [str(PROGRAMS / "startup.vlm")], env=env, capture_output=True, text=True)
        if warm.returncode != 0:
            print(f"velmor: {(warm.stderr.strip().splitlines() or ['the command failed'])[-1]}", file=sys.stderr)
            return 1

    print(f"CPython {sys.version.split()[0]} ({sys.executable}), best of {options.runs}, "
          f"velmor as {'python3 -m velmor' if options.module else 'the velmor command'}")
    print(f"{'program':<14} {'velmor s':>9} {'cpython s':>9} {'ratio':>7}")
    failed = False
    for name in names:
        velmor = Best(command + [f"{name}.vlm"])
        python = Best([sys.executable, f"{name}.py"])
        # Alternate the two so that a change in the machine's load hits both alike.
        for _ in range(options.runs):
            velmor.run(env)
            python.run(env)
        if velmor.error or python.error or velmor.output != python.output:
            failed = True
            if velmor.error:
                reason = f"velmor failed: {velmor.error}"
            elif python.error:
                reason = f"cpython failed: {python.error}"
            else:
                reason = f"outputs differ: {velmor.output.strip()!r} vs {python.output.strip()!r}"
            print(f"{name:<14} {'-':>9} {'-':>9} {'-':>7}  {reason}")
            continue
        print(f"{name:<14} {velmor.seconds:9.3f} {python.seconds:9.3f} {velmor.seconds / python.seconds:7.2f}",
              flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
