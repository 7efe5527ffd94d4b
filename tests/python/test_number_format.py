"""f-string fields of ints and floats: the VM lays the common layouts out itself, and every
answer, its own or the general road's, must be Python's format() to the character (or Python's
error)."""
import pytest

from velmor import _vorn

from live_counts import assert_leaves_nothing

INTS = [0, 7, -7, 42, -123456, 2 ** 40]
FLOATS = [0.0, -0.0, 0.5, -1.25, 2.675, 0.125, 1 / 3, 1e16, -1e300, 123456.789, 5e-324,
          float("inf"), float("-inf"), float("nan")]
FLOAT_WORDS = {"inf": 'float("inf")', "-inf": 'float("-inf")', "nan": 'float("nan")'}

# Laid out by the VM, then layouts it leaves to Python (zero padding, '=', grouping, other types,
# 'z', long widths) and layouts Python refuses.
LAYOUTS = ["", ">3", "<5", "^6", "^7", "*^7", "0>4", "x<9", "+", " ", "-", "+8", " >6", "10", "3",
         ".1f", ".0f", "f", "+.2f", ">10.3f", "x<9.1f", "^12.4f", "d", ">4d", ".3",
         "05", "=+6", ",", "_", ".2e", "g", "%", "x", "#x", "z.1f", "99999", "<<", ".f", "é>5"]


def velmor_word(x):
    if isinstance(x, float) and repr(x) in FLOAT_WORDS:
        return FLOAT_WORDS[repr(x)]
    return repr(x)


def python_answer(x, layout):
    try:
        return format(x, layout)
    except (ValueError, TypeError) as error:
        return ("error", str(error))


def velmor_answer(pipeline, x, layout):
    try:
        field = f"{{x:{layout}}}" if layout else "{x}"  # an empty layout is written without the colon
        return pipeline.execute(f'x = {velmor_word(x)}\nf"{field}"')
    except RuntimeError as error:
        return ("error", str(error))


@pytest.mark.parametrize("values", [INTS, FLOATS], ids=["int", "float"])
def test_fields_match_pythons_format(values):
    pipeline = _vorn.Pipeline()
    differences = []
    for layout in LAYOUTS:
        for x in values:
            want = python_answer(x, layout)
            got = velmor_answer(pipeline, x, layout)
            agrees = got == want or (isinstance(want, tuple) and isinstance(got, tuple) and want[1] in got[1])
            if not agrees:
                differences.append(f"{x!r:>12} {layout!r:>9}: velmor {got!r}, Python {want!r}")
    assert not differences, "\n".join(differences)


@pytest.mark.parametrize("source, expected", [
    # No layout, and `!s` without one: the number's str.
    ('x = 12\ny = 0.1\nf"{x}|{y}|{x!s}|{y!s}|{-x}"', "12|0.1|12|0.1|-12"),
    # `!r` and `!s` with a layout format the str: left to the general road.
    ('x = 5\nf"{x!r:>4}|{x!s:>4}|{x!s:<4}|"', "   5|   5|5   |"),
    # Bools are ints to format() but print as words without a layout.
    ('b = True\nf"{b}|{b:>3}|{b:d}"', "True|  1|1"),
    ('i = 7\nf"item {i:>3}: {i * 0.5:.1f}"', "item   7: 3.5"),
    # A str field without a layout is the str itself; `!r` and a layout still format it.
    ('s = "ab"\nt = "é"\nf"<{s}|{t!s}|{s!r}|{t:>3}>"', "<ab|é|'ab'|  é>"),
])
def test_fields_beside_other_fragments(source, expected):
    assert _vorn.Pipeline().execute(source) == expected


@pytest.mark.parametrize("source", [
    'x = 3.5\ns = ""\nfor i in range(5) { s = s + f"{x:>8.2f}{i:<3}{i}" }',
    'x = 3\nf"{x:,}"',
    'x = 3\nf"{x:q}"',
    's = "ab"\nt = s + "c"\nu = f"{s}{t!s}{t}"',
])
def test_fields_leave_nothing_behind(source):
    assert_leaves_nothing(source)
