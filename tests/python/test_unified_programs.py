"""Every program of tests/programs run once more with a Decimal literal added at its end, which
makes the pipeline compile the whole program with the unified compiler instead of the pure one.
Its output, errors and exit status must be the ones the program expects. No program of the corpus
meets a stated difference between the two compilers (those are pinned in
test_unified_statements.py)."""

import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(TESTS))
import run_programs  # noqa: E402

# Appended, so that no line or offset an error report names moves.
DECIMAL_LINE = "\n__unified_d = 1d\n"

# Programs whose run through the unified compiler may not match, with what differs (none at
# present; a gap listed here belongs in the README too). A listed program that starts to match
# fails here, so that the entry is removed.
KNOWN_DIFFERENCES = {}


def programs():
    return sorted(run_programs.PROGRAMS.glob("*.vlm"))


def run_copy(folder, program):
    command = run_programs.velmor_command()
    try:
        run = subprocess.run([*command, program.name], cwd=folder, env=run_programs.program_environment(program=program),
                             capture_output=True, timeout=run_programs.TIMEOUT_SECONDS, encoding="utf-8",
                             errors="replace")
    except subprocess.TimeoutExpired:
        return None
    return run


@pytest.fixture(scope="module")
def unified_runs(tmp_path_factory):
    """Every program, copied with the literal added, run once (three at a time)."""
    folder = tmp_path_factory.mktemp("programs")
    shutil.copytree(run_programs.PROGRAMS, folder, dirs_exist_ok=True)
    for program in programs():
        copy = folder / program.name
        copy.write_text(program.read_text(encoding="utf-8") + DECIMAL_LINE, encoding="utf-8")
    with ThreadPoolExecutor(max_workers=3) as pool:
        runs = dict(zip([p.stem for p in programs()], pool.map(lambda p: run_copy(folder, p), programs())))
    return runs


@pytest.mark.parametrize("program", programs(), ids=lambda p: p.stem)
def test_program_runs_the_same_through_the_unified_compiler(unified_runs, program):
    run = unified_runs[program.stem]
    assert run is not None, "timed out"
    if program.stem in KNOWN_DIFFERENCES:
        same = (run.stdout == run_programs.expected(program, ".out", "")
                and run.stderr == run_programs.expected(program, ".err", ""))
        assert not same, f"{program.stem} now matches: remove it from KNOWN_DIFFERENCES"
        pytest.xfail(KNOWN_DIFFERENCES[program.stem])
    assert run.stdout == run_programs.expected(program, ".out", "")
    assert run.stderr == run_programs.expected(program, ".err", "")
    assert run.returncode == int(run_programs.expected(program, ".status", "0"))
