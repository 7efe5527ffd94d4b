#!/usr/bin/env python3
"""Runs the Velmor program corpus: every tests/programs/NAME.vlm through the velmor command.

A program passes when its standard output equals NAME.out, its standard error equals NAME.err
(empty when there is no such file) and its exit status equals NAME.status (0 when there is no
such file). NAME.env, when present, sets environment variables for the run. Programs run from
tests/programs, so error reports name the file as "NAME.vlm".

With VELMOR_NATIVE_DIR set (scripts/test sets it, with PYTHONPATH) the command is
``python3 -m velmor`` on that build; otherwise it is the ./velmor launcher, which builds first.

With ``--level N`` every program runs with the pipeline's optimisation level set to N (the
command's own pipeline, through a small launcher; the build in VELMOR_NATIVE_DIR, else
build/native, must exist) and must give the same output: level 3 adds the graph chain.

    tests/run_programs.py [--level N] [NAME ...]
"""
import difflib
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PROGRAMS = ROOT / "tests" / "programs"
# A sanitizer build (preloaded into python) runs programs twenty to a hundred times slower.
TIMEOUT_SECONDS = 120 * (10 if "libasan" in os.environ.get("LD_PRELOAD", "") else 1)

# Runs the velmor command with every Pipeline it makes set to the level given first.
LEVEL_LAUNCHER = """
import sys
from velmor import _vorn
import velmor.__main__ as command
level = int(sys.argv.pop(1))
plain = _vorn.Pipeline
def pipeline_at_level():
    pipeline = plain()
    pipeline.set_optimize_level(level)
    return pipeline
_vorn.Pipeline = pipeline_at_level
sys.exit(command.main(sys.argv[1:]))
"""


def velmor_command(level=None):
    if level is not None:
        return [sys.executable, "-c", LEVEL_LAUNCHER, str(level)]
    if os.environ.get("VELMOR_NATIVE_DIR"):
        return [sys.executable, "-m", "velmor"]
    return [str(ROOT / "velmor")]


def program_environment(level=None, program=None):
    """The caller's environment with its paths made absolute: programs run in another folder.
    A program's NAME.env file adds variables, one NAME=VALUE a line."""
    env = dict(os.environ)
    extra = program.with_suffix(".env") if program is not None else None
    if extra is not None and extra.exists():
        for line in extra.read_text(encoding="utf-8").splitlines():
            if line.strip() and not line.startswith("#"):
                name, _, value = line.partition("=")
                env[name.strip()] = value.strip()
    if level is not None:
        env.setdefault("VELMOR_NATIVE_DIR", str(ROOT / "build" / "native"))
    inherited = [path for path in env.get("PYTHONPATH", "").split(os.pathsep) if path]
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT / "python"), *inherited])
    if env.get("VELMOR_NATIVE_DIR"):
        env["VELMOR_NATIVE_DIR"] = os.path.abspath(env["VELMOR_NATIVE_DIR"])
    return env


def expected(program, suffix, default):
    path = program.with_suffix(suffix)
    return path.read_text(encoding="utf-8") if path.exists() else default


def diff(label, want, got):
    lines = difflib.unified_diff(want.splitlines(keepends=True), got.splitlines(keepends=True),
                                 f"expected {label}", f"actual {label}")
    return "".join(line if line.endswith("\n") else line + "\n" for line in lines)


def check(program, command, level=None):
    try:
        run = subprocess.run([*command, program.name], cwd=PROGRAMS, env=program_environment(level, program),
                             capture_output=True, timeout=TIMEOUT_SECONDS, encoding="utf-8", errors="replace")
    except subprocess.TimeoutExpired:
        return f"timed out after {TIMEOUT_SECONDS} s\n"
    problems = []
    for label, want, got in (("stdout", expected(program, ".out", ""), run.stdout),
                             ("stderr", expected(program, ".err", ""), run.stderr)):
        if want != got:
            problems.append(diff(label, want, got))
    status = int(expected(program, ".status", "0"))
    if run.returncode != status:
        problems.append(f"exit status {run.returncode}, expected {status}\n")
    return "".join(problems)


def main(arguments):
    level = None
    names = list(arguments)
    if names[:1] == ["--level"] and len(names) > 1:
        level = int(names[1])
        names = names[2:]
    programs = sorted(PROGRAMS.glob("*.vlm"))
    if names:
        programs = [p for p in programs if p.stem in names]
        missing = set(names) - {p.stem for p in programs}
        if missing:
            print(f"no such program: {', '.join(sorted(missing))}", file=sys.stderr)
            return 2
    command = velmor_command(level)
    failed = []
    for program in programs:
        problems = check(program, command, level)
        print(f"{'FAIL' if problems else 'ok  '} {program.stem}", flush=True)
        if problems:
            failed.append(program.stem)
            print(problems, end="", flush=True)
    at_level = f" at level {level}" if level is not None else ""
    print(f"{len(programs) - len(failed)} of {len(programs)} programs passed{at_level}")
    if failed:
        print(f"failed: {' '.join(failed)}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
