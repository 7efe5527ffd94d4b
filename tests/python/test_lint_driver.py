"""The linter driver: the syntax and style checks, W300, the semantic driver's diagnostics and
E400, suppression comments, disabled codes and the order of the result; every program of the
corpus; deep and large texts."""
import time
from pathlib import Path

import pytest

from velmor import _vorn
from velmor._vorn import LintConfig, lint_code

from lint_support import ALL_CHECKS, check_invariants, lint, places, rows

PROGRAMS = sorted((Path(__file__).resolve().parents[1] / "programs").glob("*.vlm"))


def real_formatter():
    """Whether format_code is the formatter itself (and not the pass-through that stands in for it
    until it lands)."""
    format_code = getattr(_vorn, "format_code", None)
    if format_code is None:
        return False
    try:
        return format_code("list(1,2,3)") != "list(1,2,3)"
    except RuntimeError:
        return False


needs_formatter = pytest.mark.skipif(not real_formatter(), reason="format_code is not the real formatter yet")

STYLE = dict(check_semantic=False, check_style=True)
# The style checks but for those that depend on the formatter's layout.
WHITE_SPACE = dict(STYLE, disabled_codes=["W100", "W102"])


def test_a_syntax_error_is_the_only_finding():
    found = lint("x = (")
    assert [d.code for d in found] == ["E100"]
    [d] = found
    assert d.message.startswith("Expected") or d.message.startswith("Unexpected") or d.message.startswith("Syntax")
    assert f"at line {d.line}, column {d.column}" in d.message
    assert d.suggestion is None and d.end_line is None
    for source in ("x = (  # noqa\n", "x = (  # noqa: E100\n"):
        assert [d.code for d in lint(source)] == ["E100"]
    assert [d.code for d in lint("x = (", disabled_codes=["E100"])] == ["E100"]
    report = lint("a = 1\nb = (1 +\n")[0]
    assert (report.code, report.source_line) == ("E100", report.source_line)
    assert lint("x = (", check_syntax=False, check_semantic=False) == []


def test_the_report_position_is_read_from_its_text():
    [d] = lint("x = 1\n\n\n   )\n")
    assert (d.line, d.column) == (4, 4)
    assert d.message.endswith("at line 4, column 4")


def test_trailing_white_space():
    assert rows("x = 1  \n", **WHITE_SPACE) == [("W101", 1, 6, "Trailing whitespace", "x = 1")]
    assert rows("x = 1\r\ny = 2\t\r\n", **WHITE_SPACE) == [("W101", 2, 6, "Trailing whitespace", "y = 2")]
    # Unicode white space counts (the grammar itself refuses U+3000); the column counts bytes.
    assert rows("s = 'é' \u3000\n", check_syntax=False, **WHITE_SPACE) == [
        ("W101", 1, 9, "Trailing whitespace", "s = 'é'")]
    # A text the formatter refuses still gets its W101 (and nothing else).
    assert places("x = (  \n", check_syntax=False, **STYLE) == [("W101", 1, 6)]


def test_no_style_findings_for_a_formatted_line():
    assert lint("x = 1", **STYLE) == []
    assert lint("x = 1\r\ny = 2\r\n", **STYLE) == []


@needs_formatter
def test_lines_the_formatter_writes_differently():
    assert rows("list(1,2,3)\n", **STYLE) == [
        ("W100", 1, 1, "Line differs from formatted version", "list(1, 2, 3)")]
    assert rows("x = 1  \n", **STYLE) == [("W100", 1, 1, "Line differs from formatted version", "x = 1"),
                                         ("W101", 1, 6, "Trailing whitespace", "x = 1")]
    assert rows("x = 1\n\n\n", **STYLE) == [("W102", 3, 1, "Expected 1 lines, got 3", None)]
    assert rows("", **STYLE) == [("W102", 0, 1, "Expected 1 lines, got 0", None)]
    assert lint("x = 1\r\ny = 2\r\n", **STYLE) == []


def test_unreachable_statements():
    source = "f = () => { return 1; a; b }\n"
    assert rows(source) == [("W300", 1, 23, "Unreachable code after return", None),
                            ("W300", 1, 26, "Unreachable code after return", None)]
    assert places("xs = []\nfor x in xs { x; break; x }\n") == [("W300", 2, 25)]
    assert places("while c { raise; a }\n")[0] == ("W300", 1, 18)
    # At module level: no W300, but the transform refuses the return.
    [d] = lint("return 1\na = 1\nb = 2\n")
    assert (d.code, d.line, d.column) == ("E400", 1, 1)
    assert "'return' outside function" in d.message and "@at:" not in d.message


def test_semantic_driver_diagnostics_count_characters():
    source = "f = (x: int) => { x }\ns = 'éé'; f('a')\n"
    [d] = [d for d in lint(source) if d.code == "E300"]
    # The call «f('a')» spans characters 11 to 16 of its line (bytes 13 to 18).
    assert (d.line, d.column, d.end_line, d.end_column) == (2, 11, 2, 17)
    assert d.message == "argument 'x' of 'f' expects 'int' but got 'str'"


def test_transform_errors_become_E400_at_their_marker():
    [d] = lint("s = 'é'; return 1")
    assert (d.code, d.line, d.column, d.end_line) == ("E400", 1, 10, None)
    assert d.source_line == "s = 'é'; return 1" and d.suggestion is None


def test_deep_nesting_reports_the_nesting_cap():
    depth = 20_000
    source = "x = " + "(" * depth + "1" + ")" * depth + "\n"
    found = lint_code(source, LintConfig(**ALL_CHECKS))
    check_invariants(source, found)
    [e400] = [d for d in found if d.code == "E400"]
    assert e400.message == "maximum expression nesting depth exceeded (1000)"
    assert e400.line == 1 and source[e400.column - 1] == "("
    lists = "x = " + "[" * depth + "]" * depth + "\n"
    check_invariants(lists, lint_code(lists, LintConfig(**ALL_CHECKS)))
    lambdas = "f = " + "() => { " * 3000 + "print(1)" + " }" * 3000 + "\n"
    found = lint_code(lambdas, LintConfig(**ALL_CHECKS))
    check_invariants(lambdas, found)
    ifs = "c = 1\n" + "if c { " * 5000 + "1" + " }" * 5000 + "\n"
    check_invariants(ifs, lint_code(ifs, LintConfig(**ALL_CHECKS)))


def test_many_functions():
    source = "".join(f"f{i} = (a, b) => {{ t = 1; if a {{ a + b }} else {{ f{i}(b, a) }} }}  # noqa: W100\n"
                     for i in range(3000))
    start = time.perf_counter()
    found = lint_code(source, LintConfig(**ALL_CHECKS))
    elapsed = time.perf_counter() - start
    check_invariants(source, found)
    assert [d.code for d in found] == ["W200"] * 3000
    print(f"3000 functions: {elapsed:.2f} s, {len(found)} diagnostics")


@pytest.mark.parametrize("comment, left", [
    ("# noqa", []),
    ("# noqa: W101", ["W201"]),
    ("# noqa:W101,W201", []),
    ("# noqa: W101 because", ["W201"]),
    ("# noqa: -x", []),
    ("#noqa", []),
    ("# noqaX", ["W101", "W201"]),
    ("# noqa_x", ["W101", "W201"]),
    ("# noqaé", ["W101", "W201"]),
    ("# NOQA", ["W101", "W201"]),
    ("# noqa : W201", ["W101"]),
])
def test_suppression_comments(comment, left):
    source = f"f = (a) => {{ 1 }}  {comment}  \n"
    assert sorted(d.code for d in lint(source, check_style=True, disabled_codes=["W100"])) == sorted(left)


def test_suppression_goes_by_the_start_line_only():
    source = "f = (x: int) => { x }\nf(\n'a')  # noqa\n"
    assert [d.code for d in lint(source)] == ["E300"]
    source = "f = (x: int) => { x }\nf(  # noqa\n'a')\n"
    assert lint(source) == []


def test_disabled_codes_and_the_stable_order():
    source = "total = 0\nf = () => { total = 0 }  \n"
    assert [d.code for d in lint(source, check_style=True, disabled_codes=["W100"])] == ["W204", "W200", "W101"]
    assert [d.code for d in lint(source, check_style=True, disabled_codes=["W100", "W204", "W101"])] == ["W200"]


def test_the_switches():
    source = "f = () => { x = 1 }  \n"
    only_style = dict(check_style=True, check_semantic=False, disabled_codes=["W100"])
    assert [d.code for d in lint(source, check_ir=True, **only_style)] == ["W101"]
    assert [d.code for d in lint(source, **only_style)] == ["W101"]
    assert [d.code for d in lint(source, check_style=False)] == ["W200"]


def test_i103_of_the_syntax_tree_goes_when_the_semantic_driver_succeeds():
    source = "v = 1\nmatch v { 1 => { 2 } }\n"
    assert not [d for d in lint(source) if d.code == "I103" and d.suggestion is not None]


@pytest.mark.parametrize("program", PROGRAMS, ids=lambda p: p.stem)
def test_every_program_lints(program):
    source = program.read_bytes().decode("utf-8")
    for options in ({}, ALL_CHECKS):
        check_invariants(source, lint_code(source, LintConfig(**options)))


@needs_formatter
@pytest.mark.parametrize("program", PROGRAMS, ids=lambda p: p.stem)
def test_formatted_programs_have_no_style_findings(program):
    source = program.read_bytes().decode("utf-8")
    try:
        formatted = _vorn.format_code(source)
    except RuntimeError:
        pytest.skip("the program does not parse")
    style = [d for d in lint_code(formatted) if d.code in ("W100", "W101", "W102")]
    assert style == []
