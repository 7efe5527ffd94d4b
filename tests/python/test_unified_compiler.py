"""The compile entry: the pure compiler first, the unified compiler for programs holding a
Decimal literal. A program with a Decimal literal anywhere is compiled wholly by the unified
compiler, so each row runs the same code once through each compiler and compares results."""

import decimal

import pytest

from velmor._vorn import Pipeline

# (program, its value). Each runs as written (pure compiler) and with `_d = 0.5d` in front
# (unified compiler); both must agree.
SAME_RESULT = [
    ("x = 3\ny = x * 2 + 1\ny", 7),
    ("a = 7\nb = 2\na // b + a % b * 10 - a ** b", -36),
    ("a = 7\nb = 2\n-a / b", -3.5),
    ("x = None\nx ?? 5", 5),
    ("x = 4\nx ?? 5", 4),
    ("1 << 3 | 1", 9),
    ("x = 10**30\nx + 1", 10**30 + 1),
    ("2 ** 46", 2**46),
    ("1.5e300 * 1e10", float("inf")),
    ("'a' + 'b'", "ab"),
    ("a = b = 3\na + b", None),
    ("x = 1\nx = x + 1\nx", 2),
    ("x = 2\nx == 2", True),
    ("f = len\nf([1, 2, 3])", 3),
    ("round(2.567, ndigits=2)", 2.57),
    ("2j * 2j", -4 + 0j),
]


def run(source):
    return Pipeline().execute(source)


@pytest.mark.parametrize("source, value", SAME_RESULT)
def test_both_compilers_agree(source, value):
    pure = run(source)
    unified = run("_d = 0.5d\n" + source)
    assert unified == pure
    if value is not None:
        assert pure == value


def test_decimal_literals_compile_to_decimal_constants():
    assert run("x = 1.5d\ny = x + 1\ny") == decimal.Decimal("2.5")
    assert run("1.5d ?? 2") == decimal.Decimal("1.5")



@pytest.mark.parametrize("level", [0, 1, 2, 3])
@pytest.mark.parametrize("prefix", ["", "_d = 0.5d\n"], ids=["pure", "unified"])
def test_float_constants_are_one_only_when_their_bits_are(level, prefix, capsys):
    p = Pipeline()
    p.set_optimize_level(level)
    p.execute(prefix + "print(-0.0, 0.0)\nprint(0.0, -0.0, 0.0)\nprint(1.0, 1, 1.0)")
    assert capsys.readouterr().out == "-0.0 0.0\n0.0 -0.0 0.0\n1.0 1 1.0\n"


# A function made before later lambda assignments sees them through its patched scope, at
# module level as inside a function: rebinding a name to a value that is no new lambda does
# not reach it.
LATER_LAMBDAS = "f = () => { g() }\ng = () => { 1 }\nk = () => { 2 }\ng = k\nf()"


@pytest.mark.parametrize("prefix", ["", "_d = 0.5d\n"], ids=["pure", "unified"])
def test_later_lambdas_reach_earlier_functions_alike_at_every_level(prefix):
    in_function = "run = () => {\n" + LATER_LAMBDAS + "\n}\nrun()"
    assert run(prefix + LATER_LAMBDAS) == 1
    assert run(prefix + in_function) == 1
    assert run(prefix + "f = () => { g() }\ng = () => { 1 }\ng = () => { 3 }\nf()") == 3
