"""Every program of tests/programs run once more with a Decimal literal added at its end, which
makes the pipeline compile the whole program with the unified compiler instead of the pure one.
Its output, errors and exit status must be the ones the program expects. No program of the corpus
meets a stated difference between the two compilers (those are pinned in
test_unified_statements.py); programs needing constructs not built yet are listed below."""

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

# Programs that use constructs the unified compiler does not build yet (functions, lambdas and
# closures, user types, f-strings and the ND operators), with the first one the compilation
# stops at. Such a program is skipped while its run stops at one of these constructs with
# "UnifiedCompiler: cannot compile IR opcode: …"; once they are built, it is checked like the others.
NOT_BUILT_YET = {
    "arithmetic": "OpLambda",
    "attrs_access": "OpLambda",
    "attrs_typed": "OpLambda",
    "break_continue": "OpLambda",
    "closures": "OpLambda",
    "collections": "Fstring",
    "error_finally": "OpLambda",
    "error_raise": "OpLambda",
    "error_recursion": "OpLambda",
    "error_traceback": "OpLambda",
    "exceptions": "OpLambda",
    "exit_finally": "OpLambda",
    "exit_status": "OpLambda",
    "expressions": "OpLambda",
    "fib": "OpLambda",
    "freeze_cached": "OpLambda",
    "higher_order": "OpLambda",
    "keyword_args": "OpLambda",
    "loops": "Fstring",
    "match_enums": "EnumDef",
    "match_guards": "OpLambda",
    "match_literals": "OpLambda",
    "match_no_match": "OpLambda",
    "match_structs": "OpStruct",
    "match_tuples": "OpLambda",
    "nd_broadcast": "OpLambda",
    "nd_limits": "NdRecursion",
    "nd_memo": "OpLambda",
    "nd_recursion": "NdRecursion",
    "strings": "Fstring",
    "tail_calls": "OpLambda",
    "types_enums_unions": "EnumDef",
    "types_error_abstract": "OpStruct",
    "types_error_arguments": "OpStruct",
    "types_structs": "OpStruct",
    "types_together": "OpStruct",
}

# The constructs of that list: a listed program may stop at any of them until all are built.
NOT_BUILT_OPCODES = {"OpLambda", "FnDef", "OpStruct", "TraitDef", "EnumDef", "UnionDef", "Fstring", "Broadcast",
                     "NdRecursion", "NdMap"}

def programs():
    return sorted(run_programs.PROGRAMS.glob("*.vlm"))


def run_copy(folder, program):
    command = run_programs.velmor_command()
    try:
        run = subprocess.run([*command, program.name], cwd=folder, env=run_programs.program_environment(),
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


def stopped_at(run):
    """The opcode the unified compiler stopped at, if it did."""
    marker = "UnifiedCompiler: cannot compile IR opcode: "
    if run is None or marker not in run.stderr:
        return None
    return run.stderr.split(marker, 1)[1].split()[0]


@pytest.mark.parametrize("program", programs(), ids=lambda p: p.stem)
def test_program_runs_the_same_through_the_unified_compiler(unified_runs, program):
    run = unified_runs[program.stem]
    assert run is not None, "timed out"
    if program.stem in NOT_BUILT_YET and stopped_at(run) in NOT_BUILT_OPCODES:
        pytest.skip(f"the unified compiler does not build {stopped_at(run)} yet")
    assert run.stdout == run_programs.expected(program, ".out", "")
    assert run.stderr == run_programs.expected(program, ".err", "")
    assert run.returncode == int(run_programs.expected(program, ".status", "0"))
