"""A loop over a list or tuple binding each item to its variable: an item that is a str, list,
tuple or dict may take the slot of the item before it, so the variable must read the new item,
every other holder of the old one must keep it, and the old item must go exactly when the
variable lets it go, as with any other store."""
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
