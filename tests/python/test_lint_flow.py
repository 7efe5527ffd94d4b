"""The flow lints through lint_code with check_ir on: names read before some path assigns them
(W310), unreachable code (W311), dead stores (W312) and redundant else and elif clauses (W313).
The semantic checks are off, so that only these lints speak."""
from pathlib import Path

import pytest

from lint_support import lint

PROGRAMS = sorted((Path(__file__).resolve().parents[1] / "programs").glob("*.vlm"))

FLOW = dict(check_ir=True, check_semantic=False)

UNINITIALIZED = "'{}' may be uninitialized"
DEAD = "dead store: '{}' is overwritten before being read"
ELSE = "redundant else: previous branch always exits; flatten this block to the enclosing scope"
ELIF = "redundant elif: previous branch always exits; this can be a top-level if"


def found(source):
    return [(d.code, d.line, d.column, d.message, d.source_line) for d in lint(source, **FLOW)]


@pytest.mark.parametrize("source, expected", [
    # Dead stores.
    ("x = 1\nx = 2\nprint(x)", [("W312", 1, 1, DEAD.format("x"), "x = 1")]),
    ("x = 1\nprint(x)\nx = 2", [("W312", 3, 1, DEAD.format("x"), "x = 2")]),
    ("x = 1\nx = 2\nx = 3", []),
    ("x = x + 1", [("W312", 1, 1, DEAD.format("x"), "x = x + 1"),
                   ("W310", 1, 5, UNINITIALIZED.format("x"), "x = x + 1")]),
    ("x = 0\nwhile c { x = x + 1 }\nprint(x)", []),
    ("for i in xs { }\nprint(i)", []),
    ("if c { y = 1 } else { y = 2 }\nprint(y)", []),
    ("if c { y = 1 } else { y = 2 }\ny = 3\nprint(y)", [("W312", 1, 8, DEAD.format("y"), "if c { y = 1 } else { y = 2 }"),
                                                        ("W312", 1, 23, DEAD.format("y"), "if c { y = 1 } else { y = 2 }")]),
    # Definite assignment.
    ("if c { x = 1 }\nprint(x)", [("W310", 2, 7, UNINITIALIZED.format("x"), "print(x)")]),
    ("if c { x = 1 } else { x = 2 }\nprint(x)", []),
    ("while c { x = 1 }\nprint(x)", [("W310", 2, 7, UNINITIALIZED.format("x"), "print(x)")]),
    ("print(elsewhere)", []),
    ("if c { len = 1 }\nprint(len)", []),
    ("print(x)\nprint(x)\nx = 1", [("W310", 1, 7, UNINITIALIZED.format("x"), "print(x)"),
                                  ("W312", 3, 1, DEAD.format("x"), "x = 1")]),
    ("f = (a) => { print(a) }", []),
    ("x = 1; print(x)", []),
    # Unreachable code.
    ("if c { return 1 } else { return 2 }\ny = 1", [("W311", 2, 1, "unreachable code", "y = 1")]),
    ("f = () => { return 1; y = 2 }", []),
    ("if c { return 1 } else { return 2 }\n# after", [("W311", 2, 1, "unreachable code", "# after")]),
    ("try { return 1 } except { e: ValueError => { return 2 } }\ny = 1", [("W311", 2, 1, "unreachable code", "y = 1")]),
    ("try { return 1 } except { ValueError => { y = 0 } }\ny = 1", []),
    ("try { return 1 } finally { f() }\ny = 1", [("W311", 2, 1, "unreachable code", "y = 1")]),
    ("try { return 1 } finally { return 2 }\ny = 1", []),
    ("match v { 1 => { return 1 } _ => { return 2 } }\ny = 1", [("W311", 2, 1, "unreachable code", "y = 1")]),
    ("match v { 1 => { return 1 } _ if c => { return 2 } }\ny = 1", []),
    ("match v { 1 => { return 1 } n => { return n } }\ny = 1", [("W311", 2, 1, "unreachable code", "y = 1")]),
])
def test_flow_lints(source, expected):
    assert found(source) == expected


@pytest.mark.parametrize("source, expected", [
    ("f = (x) => {\n  if x { return 1 } else { y = 2 }\n  y\n}", [("W313", 2, 21, ELSE, "  if x { return 1 } else { y = 2 }")]),
    ("f = (x) => { if x { return 1 } else { return 2 } }", []),
    ("f = (x) => {\n  if x { return 1 }\n  elif x > 1 { a() }\n  elif x > 2 { b() }\n}",
     [("W313", 3, 3, ELIF, "  elif x > 1 { a() }")]),
    ("f = (x) => {\n  if x { a() }\n  elif x > 1 { return 2 }\n  else { b() }\n}",
     [("W313", 4, 3, ELSE, "  else { b() }")]),
    ("f = (x) => { if x { return 1 } }", []),
    ("f = (x) => {\n  if x {\n    return 1\n    # done\n  } else { b() }\n}", []),
    ("while c {\n  if x { break } else { b() }\n}", [("W313", 2, 18, ELSE, "  if x { break } else { b() }")]),
    ("f = (x) => {\n  if x { match x { 1 => { return 1 } _ => { return 2 } } } else { b() }\n}",
     [("W313", 2, 60, ELSE, "  if x { match x { 1 => { return 1 } _ => { return 2 } } } else { b() }")]),
    ("f = (x) => {\n  if x { match x { 1 => { return 1 } _ if x => { return 2 } } } else { b() }\n}", []),
    ("f = (x) => {\n  if x { return 1 } else {\n    if x { return 2 } else { b() }\n  }\n}",
     [("W313", 2, 21, ELSE, "  if x { return 1 } else {"), ("W313", 3, 23, ELSE, "    if x { return 2 } else { b() }")]),
])
def test_redundant_else(source, expected):
    assert found(source) == expected


@pytest.mark.parametrize("body, expected", [
    # A module name read, then assigned a plain value: not captured.
    ("print(x); x = 2", [("W310", 2, 19), ("W312", 2, 23)]),
    # Read and assigned from itself: captured, so neither a W310 nor the W312 of the last store.
    ("print(x); x = x + 1", []),
    # Assigned before it is read: a local of the function.
    ("x = 2; print(x)", []),
    # Only read: captured, counts as assigned at the entry.
    ("print(x)", []),
])
def test_names_of_enclosing_scopes(body, expected):
    source = f"x = 0\nf = () => {{ {body} }}\nprint(x)"
    assert [(c, line, col) for c, line, col, _, _ in found(source)] == expected


def test_every_program_lints_with_the_flow_lints():
    assert PROGRAMS
    for path in PROGRAMS:
        source = path.read_text(encoding="utf-8")
        lint(source, check_ir=True, check_semantic=True)
        lint(source, **FLOW)


def test_big_and_deep_sources():
    source = "".join(f"f{i} = (a) => {{ t = a; t = 2; if a {{ return t }} else {{ return a }} }}\n" for i in range(3000))
    result = lint(source, **FLOW)
    assert [(d.code, d.line) for d in result] == [("W312", i + 1) for i in range(3000)]
    depth = 20_000
    deep = "c = 1\n" + "if c { " * depth + "x = 1" + " }" * depth + "\nprint(x)\n"
    assert [(d.code, d.line) for d in lint(deep, **FLOW)] == [("W310", 3)]
    lambdas = "f = " + "() => { y = 1; " * 3000 + "y" + " }" * 3000 + "\n"
    assert lint(lambdas, **FLOW) == []
