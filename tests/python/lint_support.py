"""Helpers of the linter's tests: lint_code with the style check off by default (so that the
formatter's layout of the fixtures does not enter the tables) and the invariants every result
must meet."""
from velmor._vorn import LintConfig, Severity, lint_code

# The severity of every code lint_code can return.
SEVERITY = {
    "E100": Severity.Error, "E200": Severity.Error, "E205": Severity.Error, "E300": Severity.Error,
    "E400": Severity.Error, "I100": Severity.Hint, "I101": Severity.Hint, "I102": Severity.Hint,
    "I103": Severity.Hint, "I200": Severity.Hint, "I201": Severity.Hint, "I202": Severity.Hint,
    "I203": Severity.Hint, "W100": Severity.Warning, "W101": Severity.Warning, "W102": Severity.Info,
    "W200": Severity.Warning, "W201": Severity.Warning, "W202": Severity.Warning, "W203": Severity.Warning,
    "W204": Severity.Warning, "W205": Severity.Warning, "W300": Severity.Warning, "W301": Severity.Warning,
    "W302": Severity.Warning, "W303": Severity.Info, "W304": Severity.Warning, "W310": Severity.Warning,
    "W311": Severity.Warning, "W312": Severity.Warning, "W313": Severity.Hint, "W401": Severity.Warning,
}

ALL_CHECKS = dict(check_syntax=True, check_style=True, check_semantic=True, check_ir=True, check_names=True)


def source_lines(source):
    lines = source.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return [line[:-1] if line.endswith("\r") else line for line in lines]


def check_invariants(source, found):
    """Sorted by position, severities as in the index, positions inside the text, source lines
    copied from the start line."""
    lines = source_lines(source)
    assert [(d.line, d.column) for d in found] == sorted((d.line, d.column) for d in found)
    for d in found:
        assert d.severity is SEVERITY[d.code], d
        if d.code == "W102":
            assert d.line == len(lines) and d.source_line is None
            continue
        assert 1 <= d.line <= max(len(lines), 1), d
        assert d.column >= 1
        expected_line = lines[d.line - 1] if d.line <= len(lines) else None
        if d.code != "E100" or expected_line is not None:
            assert d.source_line == expected_line, d


def lint(source, **options):
    options.setdefault("check_style", False)
    found = lint_code(source, LintConfig(**options))
    check_invariants(source, found)
    return found


def rows(source, **options):
    """(code, line, column, message, suggestion) of each diagnostic."""
    return [(d.code, d.line, d.column, d.message, d.suggestion) for d in lint(source, **options)]


def places(source, **options):
    """(code, line, column) of each diagnostic."""
    return [(d.code, d.line, d.column) for d in lint(source, **options)]
