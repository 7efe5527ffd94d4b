"""Items of lists and tuples bound to a local, by a loop over the sequence or by `x = xs[i]`: an
item that is a str, list, tuple or dict may take the slot of the local's old value, so the local
must read the new item, every other holder of the old one must keep it, and the old value must
go exactly when the local lets it go, as with any other store."""
import math

import pytest

from velmor import _vorn

from live_counts import assert_leaves_nothing


@pytest.mark.parametrize("source, expected", [
    # Items of every kind, so that a slot taken over follows a number, a NaN float and None.
    ('out = []\nfor x in ["a", [1], 2, tuple(3, 4), {"k": 5}, 1.5, None, "b", float("nan"), "c"] '
     '{ out.append(str(x)) }\nout',
     ["a", "[1]", "2", "(3, 4)", "{'k': 5}", "1.5", "None", "b", "nan", "c"]),
    # One object again and again.
    ('d = {"n": 0}\nfor x in [d, d, d] { x["n"] = x["n"] + 1 }\nd["n"]', 3),
    # Another local shares the variable's word: it must keep the item it was given.
    ('out = []\nprev = "start"\nfor x in ["a", "b", "c"] { out.append(prev); prev = x }\nout.append(prev)\nout',
     ["start", "a", "b", "c"]),
    # The variable's item held by a list it was appended to, then read back.
    ('keep = []\nfor x in tuple(["a"], ["b"], ["c"]) { keep.append(x) }\n[keep[0][0], keep[2][0]]',
     ["a", "c"]),
    # Inside a function, nested loops over the same rows.
    ('run = (rows) => {\n  total = 0\n  for r in rows { for s in rows { total = total + len(r) * len(s) } }\n'
     '  total\n}\nrun(["ab", "c", "def"])', 36),
])
def test_loop_variable_reads_each_item(source, expected):
    assert _vorn.Pipeline().execute(source) == expected
    assert_leaves_nothing(source)


@pytest.mark.parametrize("source, expected", [
    # Index expressions over a local list, values of every kind before and after.
    ('xs = ["a", [1], 2, tuple(3, 4), {"k": 5}, float("nan"), None, "b"]\nout = []\n'
     'for i in range(16) { x = xs[(i * 5) % 8]; out.append(str(x)) }\nout',
     ["a", "nan", "2", "b", "{'k': 5}", "[1]", "None", "(3, 4)"] * 2),
    # A list of lists read twice over, the outer item rebinding the local it came out of.
    ('g = [["a", "b"], ["c", "d"]]\nrow = g\nrow = row[1]\ncell = row[0]\ncell = g[0][1]\n[row, cell, g]',
     [["c", "d"], "b", [["a", "b"], ["c", "d"]]]),
    # Another local shares the word: it keeps the old item.
    ('xs = ["a", "b", "c"]\nx = xs[0]\ny = x\nx = xs[2]\n[x, y]', ["c", "a"]),
    # The container a temporary (a call's result, a list made on the spot) and a tuple.
    ('f = () => { ["p", "q"] }\nx = "z"\nx = f()[1]\ny = "z"\ny = [["r"], "s"][0]\nt = tuple("u", "v")\n'
     'w = "z"\nw = t[-1]\n[x, y, w]', ["q", ["r"], "v"]),
    # Inside a function, in a loop.
    ('run = (words) => {\n  n = 0\n  w = ""\n  for i in range(10) { w = words[i % 3]; n = n + len(w) }\n  [n, w]\n}\n'
     'run(["ab", "c", "def"])', [20, "ab"]),
    # Bytes beside a bytearray and a str, read in a loop into a local that held another kind.
    ('run = (xs) => {\n  out = []\n  b = 0\n  for i in range(8) { b = xs[i % 4]; out.append([b, len(b)]) }\n  out\n}\n'
     'run([b"ab", bytearray(b"c"), b"", "d"])', [[b"ab", 2], [bytearray(b"c"), 1], [b"", 0], ["d", 1]] * 2),
])
def test_local_reads_each_item(source, expected):
    assert _vorn.Pipeline().execute(source) == expected
    assert_leaves_nothing(source)


def test_bytes_items_read_give_back_their_references():
    # Bytes read out of a list and a tuple twenty thousand times: each read's reference goes when
    # the local takes the next one, so the objects' counts come back where they were.
    import sys
    p = _vorn.Pipeline()
    first, second = b"x" * 40, b"y" * 40
    p.set_global("rows", [first, tuple([second])])
    source = ('run = (n) => {\n  m = 0\n  for i in range(n) { b = rows[0]; t = rows[1]; c = t[0]; m = m + len(b) + len(c) }'
              '\n  m\n}\nrun(SIZE)')
    p.execute(source.replace("SIZE", "10"))
    counts = sys.getrefcount(first), sys.getrefcount(second)
    assert p.execute(source.replace("SIZE", "20000")) == 20000 * 80
    assert sys.getrefcount(first) - counts[0] < 100 and sys.getrefcount(second) - counts[1] < 100


class Probe:
    """An object whose finaliser writes to a log."""

    def __init__(self, log, name):
        self.log, self.name = log, name

    def __del__(self):
        self.log.append(f"del {self.name}")


@pytest.mark.parametrize("wrap", ["list", "tuple"])
def test_an_item_only_the_variable_holds_goes_when_the_next_one_is_bound(wrap):
    # Each item is a list or tuple holding a probe; the body takes the item out of the sequence,
    # so that the variable alone holds it and binding the next item must finalise it, before the
    # next body runs; the last goes with the loop.
    log = []
    p = _vorn.Pipeline()
    p.set_global("log", log)
    p.set_global("items", [[Probe(log, i)] if wrap == "list" else (Probe(log, i),) for i in range(3)])
    p.execute('run = () => {\n  k = 0\n  for x in items { log.append("body " + str(k)); items[k] = 0; k = k + 1 }\n'
              '  log.append("after")\n}\nrun()')
    assert log == ["body 0", "del 0", "body 1", "del 1", "body 2", "del 2", "after"]


def test_an_item_only_the_local_holds_goes_when_the_next_read_is_bound():
    log = []
    p = _vorn.Pipeline()
    p.set_global("log", log)
    p.set_global("items", [[Probe(log, i)] for i in range(6)])
    p.execute('run = () => {\n  x = "start"\n  for k in range(6) { x = items[k]; items[k] = 0; log.append("read " + str(k)) }\n'
              '  log.append("after")\n  x = "end"\n  log.append("end")\n}\nrun()')
    assert log == ["read 0"] + [e for k in range(1, 6) for e in (f"del {k - 1}", f"read {k}")] + ["after", "del 5", "end"]


# `g[a][b]` read in one step: every kind of item, each index shape (a local, a constant, two loads
# and an Add, Sub, Mul or Mod), negative indexes, and the shapes the step leaves to the reads one
# by one (a dict or str inside, a big int index, an index out of range) with their own answers.
NESTED_ROWS = '[[1, 2.5, "s", [7]], tuple(4, 5, tuple(6), None), [True, 2 ** 80, -3, {"k": 1}]]'


@pytest.mark.parametrize("expression", [
    "g[i % 3][i % 4]", "g[i % 3][j]", "g[j][i % 4]", "g[i % 3][-1]", "g[-1 - i % 3][1]", "g[i % 3][i - i]",
    "g[i % 3][i * 3 % 4]", "g[i % 3][i + 1 - i]", "g[2][3]", "g[1][2][i - i]",
])
def test_an_item_of_an_item_is_read_as_two_reads(expression):
    source = (f"run = () => {{\n  g = {NESTED_ROWS}\n  out = []\n  for i in range(12) {{\n    j = (i * 7) % 3\n"
              f"    out.append({expression})\n  }}\n  out\n}}\nrun()")
    g = [[1, 2.5, "s", [7]], (4, 5, (6,), None), [True, 2 ** 80, -3, {"k": 1}]]
    expected = [eval(expression, {"g": g, "i": i, "j": (i * 7) % 3}) for i in range(12)]
    assert _vorn.Pipeline().execute(source) == expected
    assert_leaves_nothing(source)


def test_a_number_item_of_an_item_keeps_its_value_at_the_edges():
    # A NaN, a negative zero and the ints either side of the small range, in a float row and in a
    # tuple row.
    source = ('run = () => {\n  g = [[float("nan"), -0.0, 2.5], tuple(2 ** 46 - 1, 2 ** 46, -(2 ** 46) - 1)]\n'
              '  out = []\n  for i in range(12) { out.append(g[i % 2][i % 3]) }\n  out\n}\nrun()')
    out = _vorn.Pipeline().execute(source)
    rows = [[math.nan, -0.0, 2.5], (2 ** 46 - 1, 2 ** 46, -(2 ** 46) - 1)]
    for i, got in enumerate(out):
        want = rows[i % 2][i % 3]
        assert type(got) is type(want)
        assert (math.isnan(got) and math.isnan(want)) or (got == want and math.copysign(1, got) == math.copysign(1, want))
    assert_leaves_nothing(source)


@pytest.mark.parametrize("expression, message", [
    ("g[i % 2][i % 5]", "list index out of range"),
    ("g[i % 2][4 - i]", "list index out of range"),
    ("g[2][i % 2]", "'int' object is not subscriptable"),
])
def test_an_item_of_an_item_out_of_reach_fails_as_the_reads_one_by_one(expression, message):
    source = (f"run = () => {{\n  g = [[1, 2, 3, 4], [5, 6, 7, 8], 9]\n  out = []\n"
              f"  for i in range(6) {{ out.append({expression}) }}\n  out\n}}\nrun()")
    with pytest.raises(Exception, match=message):
        _vorn.Pipeline().execute(source)
    assert_leaves_nothing(source)


def test_an_item_of_a_dict_or_str_row_is_read_as_before():
    source = ('run = () => {\n  rows = [{0: "a", 1: "b"}, "cd", [2 ** 70, 3]]\n  out = []\n'
              '  for i in range(6) { out.append(rows[i % 3][i % 2]) }\n  out\n}\nrun()')
    assert _vorn.Pipeline().execute(source) == ["a", "d", 2 ** 70, "b", "c", 3]
