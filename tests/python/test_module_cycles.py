"""Source modules that import themselves or each other: a module is known from the start of its
body, so an import of it meanwhile returns it as it stands (as Python's import does); and the
source snippets that nested runs add to a failure show once, with repeats counted."""
import os
import subprocess
import sys

import pytest

from velmor import _vorn


def run_program(path):
    pipeline = _vorn.Pipeline()
    pipeline.set_source_path(str(path))
    seen = []
    pipeline.set_global("out", seen.append)
    pipeline.execute(path.read_text())
    return seen


def velmor(path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path),
               VELMOR_NATIVE_DIR=os.path.dirname(os.path.abspath(_vorn.__file__)))
    return subprocess.run([sys.executable, "-m", "velmor", path.name], cwd=path.parent, capture_output=True,
                          text=True, env=env, timeout=120)


def test_a_program_that_imports_itself_runs_its_body_once_more_as_the_module(tmp_path):
    program = tmp_path / "os.vlm"
    program.write_text('os = import("os")\nprint("body", os.__name__)\n')
    run = velmor(program)
    assert (run.returncode, run.stderr) == (0, "")
    # The module's own import of "os" is the module itself, still loading.
    assert run.stdout == "body os\nbody os\n"


def test_a_cycle_sees_the_names_bound_so_far(tmp_path):
    (tmp_path / "a.vlm").write_text('x = 1\nb = import("b")\nafter = b.y + 10\n')
    (tmp_path / "b.vlm").write_text('a = import("a")\ny = a.x + 1\n')
    main = tmp_path / "main.vlm"
    main.write_text('a = import("a")\nout([a.x, a.after, a.b.y, a.b.a.after])\n')
    assert run_program(main) == [[1, 12, 2, 12]]


def test_a_name_bound_later_in_a_loading_module_is_missing_with_pythons_text(tmp_path):
    (tmp_path / "a.vlm").write_text('b = import("b")\nlate = 1\n')
    (tmp_path / "b.vlm").write_text('a = import("a")\nz = a.late\n')
    main = tmp_path / "main.vlm"
    main.write_text('import("a")\n')
    with pytest.raises(RuntimeError) as info:
        run_program(main)
    assert ("partially initialized module 'a' has no attribute 'late' (most likely due to a circular import)"
            in str(info.value))
    # The failed load left nothing half made behind: a fresh import runs the module again.
    (tmp_path / "b.vlm").write_text('y = 2\n')
    assert run_program(main) == []


def descend(depth):
    pipeline = _vorn.Pipeline()
    pipeline.set_global("descend", descend)
    pipeline.set_global("depth", depth)
    return pipeline.execute("x = 1\nif depth == 0 { 1 / 0 }\ndescend(depth - 1)\n")


@pytest.mark.parametrize("depth, counted", [
    (1, []),
    (2, ["  [Previous line repeated 1 more time]"]),
    (5, ["  [Previous line repeated 4 more times]"]),
])
def test_repeated_snippets_of_nested_runs_are_counted(depth, counted):
    with pytest.raises(RuntimeError) as info:
        descend(depth)
    assert str(info.value).splitlines() == [
        "ZeroDivisionError: division by zero",
        "  2 | if depth == 0 { 1 / 0 }",
        "    |                 ^",
        "  3 | descend(depth - 1)",
        "    |         ^",
    ] + counted
