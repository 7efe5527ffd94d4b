"""The layering check (scripts/check_layering.py): it passes on the tree as it is and fails on a
copy of the tree with an include that the layer table forbids."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_layering.py"


def run_check(root):
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)


def test_the_tree_keeps_its_layers():
    result = run_check(ROOT)
    assert result.returncode == 0, result.stderr


@pytest.fixture(scope="module")
def tree_copy(tmp_path_factory):
    copy = tmp_path_factory.mktemp("tree")
    for top in ("core", "engine", "runtime", "tools/linter", "tools/lint_cfg"):
        shutil.copytree(ROOT / top, copy / top)
    assert run_check(copy).returncode == 0
    return copy


def plant(path, line):
    original = path.read_text()
    path.write_text(original + line + "\n")
    return original


@pytest.mark.parametrize(
    "file, line, expected",
    [
        # Upward: the value word may not know the VM that runs it.
        ("runtime/value/value.h", '#include "runtime/vm/vm.h"', "runtime/value may not include runtime/vm/vm.h"),
        # Circular: frames sit above code objects, never the other way round.
        ("runtime/code/code_object.h", '#include "runtime/frames/frame.h"', "runtime/code may not include"),
        # Sideways between folders that do not know each other.
        ("runtime/enums/enum_registry.h", '#include "runtime/structs/struct_type.h"', "runtime/enums may not include"),
        # The Python-free layers stay Python-free, and never reach into runtime/.
        ("engine/hash_key.h", "#include <Python.h>", "engine stays Python-free"),
        ("core/vm/opcode.h", "#include <pybind11/pybind11.h>", "core/vm stays Python-free"),
        ("core/ir/ir_opcode.h", '#include "runtime/value/value.h"', "core/ir may not include"),
        # The linter is checked like core/: no Python, nothing of the runtime.
        ("tools/linter/lint_tree.h", "#include <Python.h>", "tools/linter stays Python-free"),
        ("tools/linter/lint_tree.h", '#include "runtime/value/value.h"', "tools/linter may not include"),
        ("tools/lint_cfg/lint_graph.h", "#include <Python.h>", "tools/lint_cfg stays Python-free"),
        ("tools/lint_cfg/lint_graph.h", '#include "tools/linter/lint_driver.h"', "tools/lint_cfg may not include"),
    ],
)
def test_a_forbidden_include_fails(tree_copy, file, line, expected):
    path = tree_copy / file
    original = plant(path, line)
    try:
        result = run_check(tree_copy)
    finally:
        path.write_text(original)
    assert result.returncode == 1
    assert expected in result.stderr
    assert f"{file}:" in result.stderr


def test_a_folder_missing_from_the_table_fails(tree_copy):
    extra = tree_copy / "runtime" / "unlisted"
    extra.mkdir()
    (extra / "trace.h").write_text('#include "runtime/value/value.h"\n')
    try:
        result = run_check(tree_copy)
    finally:
        shutil.rmtree(extra)
    assert result.returncode == 1
    assert "runtime/unlisted: folder missing from the layer table" in result.stderr
