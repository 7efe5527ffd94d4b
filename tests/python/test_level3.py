"""Optimisation level 3: the graph chain (control-flow graph, SSA, loop-invariant motion, dead
stores, value numbering, region reconstruction) keeps the meaning of every program. Each program
of the table gives the same result, the same printed output and the same error at levels 0 and
3; the IR shows that the chain did its work where it should; and the program corpus runs at
level 3 as well."""
import json
import subprocess
import sys
from pathlib import Path

import pytest

from velmor import _vorn

ROOT = Path(__file__).resolve().parents[2]


def outcome(source, level, capsys):
    p = _vorn.Pipeline()
    p.set_optimize_level(level)
    try:
        result = ("value", p.execute(source))
    except Exception as error:  # noqa: BLE001 - the error itself is what is compared
        result = ("error", type(error).__name__, str(error).splitlines()[0])
    return result, capsys.readouterr().out


def level3_ir(source):
    p = _vorn.Pipeline()
    p.set_optimize_level(3)
    return [json.loads(node.to_json()) for node in p.parse_to_ir(source, True)]


def ops(tree):
    """Every opcode name in the tree, in walk order."""
    found = []
    stack = [tree]
    while stack:
        node = stack.pop()
        if isinstance(node, dict):
            if "op" in node:
                found.append(node["op"])
            stack.extend(node.values())
        elif isinstance(node, list):
            stack.extend(node)
    return found


PROGRAMS = {
    "straight line": "a = 1\nb = a + 2\na = 5\nc = a * b\nc",
    "while with invariant": "i = 0\nn = 5\na = 2\nb = 3\nx = 0\ns = 0\nwhile i < n { x = a * b\n s = s + x + i\n i = i + 1 }\ns * 100 + x",
    "while that never runs": "i = 9\na = 2\nb = 3\nx = 0\nwhile i < 3 { x = a * b\n i = i + 1 }\nx",
    "invariant of a name first made in the body": "i = 0\na = 2\nwhile i < 2 { t = a * 3\n i = i + 1 }\nt",
    "for with continue": "t = 0\nfor k in range(6) { if k == 3 { continue }\n t = t + k }\nt",
    "while with break": "j = 0\nwhile j < 100 { j = j + 1\n if j > 4 { break } }\nj",
    "nested loops": "s = 0\ni = 0\nwhile i < 3 { j = 0\n while j < 3 { s = s + i * j\n j = j + 1 }\n i = i + 1 }\ns",
    "if elif else": "r = []\nfor x in range(5) { if x > 3 { r = r + [3] } elif x > 1 { r = r + [2] } else { r = r + [1] } }\nr",
    "if without else then dead store": "x = 1\nx = 2\ny = 0\nif y { y = 5 }\nx = 3\nprint(x)\nx + y",
    "try and except": "r = 0\ntry { r = 1 / 0 } except { ZeroDivisionError => { r = 5 } }\nr",
    "nested blocks": "a = 1\n{ a = 2\n q = 3 }\nb = a * 2\nb",
    "same value twice": "a = 2\nb = a * 3\nc = a * 3\nc + b",
    "same value, leader reassigned": "a = 2\nb = a * 3\nb = 1\nc = a * 3\nc * 10 + b",
    "same value in both branches": "a = 2\nk = 1\nif k { b = a * 3 } else { b = a * 4 }\nc = a * 3\nb + c",
    "function writes a global": "a = 2\nb = a * 3\nset_b = () => { b = 7 }\nc = a * 3\nc",
    "value read after the loop": "x = 0\ni = 0\nwhile i < 3 { x = x + 2\n i = i + 1 }\nx",
    "undefined name stays an error": "i = 0\nwhile i < 1 { x = 5\n i = i + 1 }\nx",
    # The faults the graph passes once had.
    "nested block writes the leader": "a = 2\nb = a * 3\n{ b = 7\n z = 0 }\nc = a * 3\nc",
    "try in the loop writes the hoisted name": (
        "i = 0\ns = 0\na = 2\nb = 3\nx = 0\n"
        "while i < 3 { x = a * b\n s = s + x\n try { x = 0 } except { _ => { } }\n i = i + 1 }\ns"
    ),
    "break hidden in a try before the invariant": (
        "i = 0\nx = 0\na = 2\nb = 3\n"
        "while i < 3 { try { break } except { _ => { } }\n x = a * b\n i = i + 1 }\nx"
    ),
    "continue hidden in a block before the invariant": (
        "i = 0\nx = 0\na = 2\nb = 3\n"
        "while i < 3 { i = i + 1\n { if i > 0 { continue } }\n x = a * b }\nx"
    ),
    "if condition reads the store": "x = 1\ny = 0\nif x { y = 5 }\nx = 2\ny",
    "condition reads the store through a merge": "x = 1\nk = 0\nif k { x = 4 }\ny = 0\nif x { y = 5 }\nx = 2\ny",
    "read through a merge before the overwrite": "x = 1\nk = 0\nif k { x = 2 }\ny = x\nx = 3\ny",
}


@pytest.mark.parametrize("source", PROGRAMS.values(), ids=PROGRAMS.keys())
def test_level_three_keeps_the_meaning(source, capsys):
    assert outcome(source, 3, capsys) == outcome(source, 0, capsys)


def test_loop_invariant_moves_in_front_of_the_loop_behind_a_guard():
    ir = level3_ir("i = 0\nn = 4\na = 2\nb = 3\nx = 0\nwhile i < n { x = a * b\n i = i + 1 }\nx")
    kinds = [node.get("op") for node in ir]
    guard, loop = ir[kinds.index("OpIf")], ir[kinds.index("OpWhile")]
    assert kinds.index("OpIf") + 1 == kinds.index("OpWhile")
    (branch,) = guard["args"][0]
    assert branch[0] == loop["args"][0]  # the guard tests the loop's own condition
    assert ops(branch[1]) == ["OpBlock", "SetLocals", "Mul"]
    assert "Mul" not in ops(loop)


def test_recomputed_value_reads_the_earlier_result():
    ir = level3_ir("a = 2\nb = a * 3\nc = a * 3\nc")
    assert ir[2]["args"][1] == {"ref": "b"}
    # With the leader reassigned later, a temporary keeps its value.
    ir = level3_ir("a = 2\nb = a * 3\nb = 1\nc = a * 3\nc + b")
    assert ir[2]["args"][:2] == [[{"ref": "__gvn0"}], {"ref": "b"}]
    assert ir[4]["args"][1] == {"ref": "__gvn0"}


def test_match_statements_come_back_whole():
    # The VM does not run match yet: the IR shows the statement untouched, arm assignments kept.
    source = "x = 2\ny = 0\nmatch x { 1 => { y = 1 } _ => { y = 2 } }\nz = y\ny = 5\nz"
    p = _vorn.Pipeline()
    p.set_optimize_level(2)
    before = [json.loads(node.to_json()) for node in p.parse_to_ir(source, True)]
    after = level3_ir(source)
    match = [node for node in before if node.get("op") == "OpMatch"]
    assert match and match == [node for node in after if node.get("op") == "OpMatch"]
    assert after[-1] == {"ref": "z"} and len(after) == len(before)


def test_every_corpus_program_runs_at_level_three():
    run = subprocess.run([sys.executable, str(ROOT / "tests" / "run_programs.py"), "--level", "3"],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-2000:]
