"""Statements, loops, exceptions, match and destructuring through both compilers. A program with
a Decimal literal anywhere is compiled wholly by the unified compiler, so each row runs once as
written (pure compiler) and once with a Decimal literal in front (unified compiler).

SAME_RESULT rows must agree. DIVERGES rows are the differences the two compilers keep on
purpose; each pins both results, so a change on either side shows."""

import pytest

from velmor._vorn import Pipeline

DECIMAL = "_d = 0.5d\n"

SAME_RESULT = [
    # A default that is not a literal is computed in the callee by both compilers.
    ("f = (a, b = [5][0]) => { b }\nf(1)", 5),
    ("f = (a, b = -a) => { b }\nf(3)", -3),
    ("s = 0\nfor i in range(5) { s = s + i }\ns", 10),
    ("s = 0\nfor i in range(10, 0, -3) { s = s + i }\ns", 22),
    ("s = 0\nfor i in range(0, 1000, 300) { s = s + i }\ns", 1800),
    ("s = 0\nfor i in range(3, 0, -1000) { s = s + i }\ns", 3),
    ("s = 0\nfor x in [1, 2, 3, 4] {\n  if x == 3 { break }\n  s = s + x\n}\ns", 3),
    ("s = 0\nfor x in [1, 2, 3, 4] {\n  if x == 3 { continue }\n  s = s + x\n}\ns", 7),
    ("s = 0\nfor i in range(4) {\n  if i == 1 { continue }\n  s = s + i\n}\ns", 5),
    ("i = 5\nfor i in [1, 2] { i }\ni", 5),
    ("t = 0\nfor (a, b) in [[1, 2], [3, 4]] { t = t + a * b }\nt", 14),
    ("t = 0\nfor (a, *r) in [[1, 2, 3]] { t = r }\nt", [2, 3]),
    ("i = 0\nwhile i < 5 { i = i + 1 }\ni", 5),
    ("i = 0\nwhile True {\n  i = i + 1\n  if i > 3 { break }\n}\ni", 4),
    ("x = 0\nif x > 0 { 1 } else { 2 }", 2),
    ("x = 3\nif x > 5 { 1 } elif x > 2 { 3 } else { 2 }", 3),
    ("r = 0\ntry { r = 1 / 0 } except { ZeroDivisionError => { r = 2 } }\nr", 2),
    ("r = []\ntry { r.append(1) } finally { r.append(2) }\nr", [1, 2]),
    ("m = ''\ntry { raise ValueError('bad') } except { e: ValueError => { m = e } }\nm", "bad"),
    ("m = 0\ntry {\n  try { raise KeyError('k') } except { ValueError => { m = 1 } }\n}"
     " except { KeyError => { m = 2 } }\nm", 2),
    # Leaving a handler by break clears its exception: a later bare raise has none to re-raise.
    ("n = 0\nfor x in [1, 2] {\n  try { raise ValueError('v') } except { ValueError => { n = n + 1\n break } }\n}\n"
     "r = 'none'\ntry { raise } except { e: RuntimeError => { r = 'runtime' } }\nr", "runtime"),
    ("match [1, 2, 3] { (a, *b) => { b } }", [2, 3]),
    ("match 5 {\n  1 => { 'one' }\n  n if n > 2 => { 'big' }\n  _ => { 'other' }\n}", "big"),
    ("match 1 {\n  n if n > 2 => { 'big' }\n  0 | 1 => { 'small' }\n}", "small"),
    ("match -1 {\n  -1 => { 'minus one' }\n  _ => { 'other' }\n}", "minus one"),
    ("(a, (b, c)) = [1, [2, 3]]\na + b + c", 6),
    ("(a, (b, *c)) = [1, [2, 3, 4]]\nc", [3, 4]),
    ("(a, *b) = [1, 2, 3]\nb", [2, 3]),
    ("o = {'k': 1}\no['k'] = 5\no['k']", 5),
    # The two compilers read a slice differently (GetItem of the parts, or a slice object and
    # GetItem); the results agree.
    ("[1, 2, 3, 4][1:3]", [2, 3]),
]


def run(source):
    return Pipeline().execute(source)


def outcome(source):
    """The program's value, or ("error", text) when it fails."""
    try:
        return run(source)
    except Exception as error:  # noqa: BLE001 - the failure is the result being compared
        return ("error", str(error))


@pytest.mark.parametrize("source, value", SAME_RESULT)
def test_both_compilers_agree(source, value):
    pure = outcome(source)
    assert pure == value
    assert outcome(DECIMAL + source) == pure


def test_a_match_without_a_matching_case_fails_the_same_way():
    source = "match 3 { 1 => { 'one' } }"
    pure = outcome(source)
    assert pure[0] == "error" and "No matching pattern" in pure[1]
    unified = outcome(DECIMAL + source)
    assert unified[0] == "error" and "No matching pattern" in unified[1]


# (what differs, program, pure result, unified result). A result is the program's value or
# ("error", text).
DIVERGES = [
    ("a name first bound in a module-level while body: the pure compiler's loop is a block, the "
     "unified compiler's is not",
     "i = 0\nwhile i < 1 {\n  i = i + 1\n  w = 7\n}\nw", ("error", "NameError: name 'w' is not defined\n  6 | w\n    | ^"), 7),
    ("a name first bound in a module-level for body: the unified compiler's loop block is not "
     "marked as a module-level one",
     "for i in [1] { z = 2 }\nz", ("error", "NameError: name 'z' is not defined\n  2 | z\n    | ^"), 2),
]

@pytest.mark.parametrize("what, source, pure, unified", DIVERGES, ids=[row[0][:40] for row in DIVERGES])
def test_stated_divergences(what, source, pure, unified):
    assert outcome(source) == pure
    unified_outcome = outcome(DECIMAL + source)
    assert unified_outcome == unified


def test_functions_nested_too_deeply_fail_the_same_way():
    def nested(depth):
        return "f = " + "() => { " * depth + "1" + " }" * depth + "\nf"

    assert callable(outcome(nested(256))) and callable(outcome(DECIMAL + nested(256)))
    pure = outcome(nested(257))
    assert pure == ("error", "Compilation error: RecursionError: functions nested too deeply (more than 256 levels)")
    assert outcome(DECIMAL + nested(257)) == pure
