"""Integers around the 47-, 64-, 128- and 256-bit edges, where the VM computes in registers, on
GMP's limb functions or hands over to GMP's numbers: every operator against Python's own int
arithmetic, on operands that come from Python and on operands the VM computed itself, and
results that fit the small integers going back to the small form."""
import math
import operator

import pytest

from velmor import _vorn

SMALL_MIN, SMALL_MAX = -(2**46), 2**46 - 1

EDGES = [2**46, 2**47, 2**63, 2**64, 2**127, 2**128, 2**192, 2**255, 2**256]
WIDE = sorted({s * (e + d) for e in EDGES for d in (-1, 0, 1) for s in (1, -1)})
SMALL = [0, 1, -1, 3, -7, SMALL_MAX, SMALL_MIN]
FLOATS = [0.5, -2.0, 1e20]

BINARY = {
    "+": operator.add,
    "-": operator.sub,
    "*": operator.mul,
    "/": operator.truediv,
    "//": operator.floordiv,
    "%": operator.mod,
    "==": operator.eq,
    "!=": operator.ne,
    "<": operator.lt,
    "<=": operator.le,
    ">": operator.gt,
    ">=": operator.ge,
    "&": operator.and_,
    "|": operator.or_,
    "^": operator.xor,
}
# Floats stay out of the bitwise operators (Python refuses them) and of % (the language's float
# modulo is a - b * floor(a / b) in doubles, not Python's).
INTEGER_ONLY = {"&", "|", "^", "%"}

# Each operand pair once with its operands as they came from Python, once recomputed by the VM
# (`a + 0` is a new word made by the VM's own integer path).
PROGRAM = """out = []
small = []
for a in xs {
  for b in ys {
    try {
      r = OPERANDS
      out.append(r)
      small.append(r is r + 0)
    } except {
      err: ZeroDivisionError => {
        out.append("ZeroDivisionError")
        small.append(None)
      }
    }
  }
}
[out, small]
"""
FORMS = {"as given": "a OP b", "recomputed": "(a + 0) OP (b + 0)"}


def expected(fn, xs, ys):
    out, small = [], []
    for a in xs:
        for b in ys:
            try:
                r = fn(a, b)
            except ZeroDivisionError:
                out.append("ZeroDivisionError")
                small.append(None)
                continue
            out.append(r)
            # A word is identical to itself plus 0 exactly when it is immediate: a float (but
            # -0.0, whose sum with 0 is 0.0), or an integer in the small range (a bool plus 0 is
            # an int).
            small.append((type(r) is float and math.copysign(1.0, r + 0) == math.copysign(1.0, r))
                         or (type(r) is int and SMALL_MIN <= r <= SMALL_MAX))
    return [out, small]


def differences(got, want, xs, ys):
    pairs = [(a, b) for a in xs for b in ys]
    found = []
    for kind, g_list, w_list in (("value", got[0], want[0]), ("small form", got[1], want[1])):
        assert len(g_list) == len(w_list)
        for (a, b), g, w in zip(pairs, g_list, w_list):
            if type(g) is not type(w) or g != w:
                found.append(f"{kind} of {a} , {b}: velmor {g!r}, Python {w!r}")
    return found


@pytest.fixture(scope="module")
def p():
    return _vorn.Pipeline()


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("op", BINARY)
def test_binary_operators_at_the_edges_agree_with_python(p, op, form):
    xs = WIDE + SMALL + ([] if op in INTEGER_ONLY else FLOATS)
    p.set_global("xs", xs)
    p.set_global("ys", xs)
    got = p.execute(PROGRAM.replace("OPERANDS", FORMS[form]).replace("OP", op))
    found = differences(got, expected(BINARY[op], xs, xs), xs, xs)
    assert not found, "\n".join(found[:20])


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("op", ["<<", ">>"])
def test_shifts_at_the_edges_agree_with_python(p, op, form):
    counts = [0, 1, 17, 46, 63, 64, 65, 81, 127, 128, 200]
    xs = WIDE + SMALL
    p.set_global("xs", xs)
    p.set_global("ys", counts)
    fn = operator.lshift if op == "<<" else operator.rshift
    got = p.execute(PROGRAM.replace("OPERANDS", FORMS[form].replace("(b + 0)", "b")).replace("OP", op))
    found = differences(got, expected(fn, xs, counts), xs, counts)
    assert not found, "\n".join(found[:20])


@pytest.mark.parametrize("source, fn", [("-a", operator.neg), ("~a", operator.invert), ("abs(a)", abs),
                                        ("-(a + 0)", operator.neg), ("~(a + 0)", operator.invert)])
def test_unary_operators_at_the_edges_agree_with_python(p, source, fn):
    xs = WIDE + SMALL
    p.set_global("xs", xs)
    got = p.execute(f"out = []\nfor a in xs {{ r = {source}\nout.append([r, r is r + 0]) }}\nout")
    want = [[fn(a), SMALL_MIN <= fn(a) <= SMALL_MAX] for a in xs]
    assert got == want


def test_text_hash_and_python_equality_of_computed_integers(p):
    xs = WIDE + SMALL
    p.set_global("xs", xs)
    got = p.execute(
        "out = []\nfor a in xs { for b in xs { r = a * b - b\n out.append([r, str(r), repr(r), hash(r), r == a * b - b]) } }\nout"
    )
    want = [[a * b - b, str(a * b - b), repr(a * b - b), hash(a * b - b), True] for a in xs for b in xs]
    assert got == want


@pytest.mark.parametrize(
    "source, value",
    [
        ("(2**46 + 5) - 10", 2**46 - 5),
        ("x = 2**63\n x - (x - 1)", 1),
        ("x = -(2**64)\n x // (2**18) + 2**46", 0),
        ("x = 2**127\n x % 2**46 - 1", -1),
        ("x = 2**63 + 7\n (x & 255) - 7", 0),
        ("x = 2**46\n -x", -(2**46)),
    ],
)
def test_results_in_the_small_range_are_small_integers(p, source, value):
    *setup, last = source.split("\n")
    assert p.execute(source) == value
    assert p.execute("\n".join(setup + [f"r = {last.strip()}", "r is r + 0"])) is True


@pytest.mark.parametrize(
    "source, text",
    [
        ("2**64 // 0", "integer division or modulo by zero"),
        ("(2**64 + 0) % 0", "integer division or modulo by zero"),
        ("-(2**127) // (2**46 - 2**46)", "integer division or modulo by zero"),
    ],
)
def test_division_by_zero_keeps_its_text(p, source, text):
    got = p.execute(f'r = ""\ntry {{ r = {source} }} except {{ err: ZeroDivisionError => {{ r = str(err) }} }}\nr')
    assert got == text


def test_a_long_loop_past_47_bits_leaves_no_cells():
    p = _vorn.Pipeline()
    p.execute("run = (n) => {\n s = 2**46\n for i in range(n) { k = i + 9000000\n"
              " s = s + k * k % 7 + (k * k * k) // (k * k) - k }\n s - 2**46\n}")
    live_cells = _vorn._debug_live_counts()[2]
    assert p.execute("run(200000)") == sum((i + 9000000) ** 2 % 7 for i in range(200000))
    assert _vorn._debug_live_counts()[2] == live_cells


def test_items_read_in_place_at_the_edges_keep_their_values():
    # Read out of a local list (each read makes the word from the item's digits), kept,
    # and used in arithmetic, with no cell left behind.
    p = _vorn.Pipeline()
    values = WIDE + SMALL
    p.set_global("xs", values)
    p.execute("run = (ys) => {\n  out = []\n  for i in range(len(ys)) {\n    k = ys[i]\n"
              "    out.append(k)\n    out.append(k - 1)\n  }\n  out\n}")
    live_cells = _vorn._debug_live_counts()[2]
    got = p.execute("run(xs)")
    want = [w for v in values for w in (v, v - 1)]
    assert [(type(g), g) for g in got] == [(type(w), w) for w in want]
    del got
    assert _vorn._debug_live_counts()[2] == live_cells
