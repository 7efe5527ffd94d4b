"""`xs.append(item)` of an exact list takes the item into the list (an object of the table as it
is: a str, a dict, a list, the list itself; a number, a bool or None as the object made for it)
and gives the words back at once. Each case runs the loop well past the point where the call adapts, so the in-place road and
the first, general calls meet the same operands; the result must be the plain one and the run
must leave the object table as it found it."""
import pytest

from velmor import _vorn

from live_counts import assert_leaves_nothing

CASES = [
    # Fresh dict literals (temporaries whose only word is handed to the list), read back.
    ("""
f = () => {
  rows = []
  for i in range(40) { rows.append({"id": i, "name": "r"}) }
  [len(rows), rows[0]["id"], rows[39]["id"], rows[7]["name"]]
}
f()
""", [40, 0, 39, "r"]),
    # A local str and a constant appended many times: the words stay live for the next turn.
    ("""
f = () => {
  s = "a" + "b"
  out = []
  for i in range(30) {
    out.append(s)
    out.append("k")
  }
  [len(out), out[0], out[59], s]
}
f()
""", [60, "ab", "k", "ab"]),
    # Handle items mixed with the words made into objects on the spot (ints, floats, None,
    # bools) and with those the general road converts (an int past the word's range).
    ("""
f = () => {
  out = []
  for i in range(20) {
    out.append([i])
    out.append(i)
    out.append(None)
    out.append(i % 2 == 0)
    out.append(i * 0.5)
    out.append(i + 1000000000000000000000)
  }
  [len(out), out[0], out[1], out[2], out[3], out[4], out[5], out[114], out[116], out[119]]
}
f()
""", [120, [0], 0, None, True, 0.0, 10**21, [19], None, 10**21 + 19]),
    # The list appended to itself, and a second holder seeing every append.
    ("""
f = () => {
  xs = [0]
  alias = xs
  for i in range(12) { xs.append(xs) }
  [len(alias), xs[12] is xs]
}
f()
""", [13, True]),
    # A temporary receiver: the list goes once the call is done; the call's value is None.
    ("""
f = () => {
  r = 0
  for i in range(20) { r = [].append("x") }
  r
}
f()
""", None),
    # A receiver that is no list at the same site: the dict's own method lookup fails as usual.
    ("""
f = (xs) => { xs.append("v") }
g = () => {
  for i in range(20) { f([]) }
  r = ""
  try { f({"k": 1}) } except { err: AttributeError => { r = str(err) } }
  r
}
g()
""", "'dict' object has no attribute 'append'"),
]


@pytest.mark.parametrize("source, expected", CASES)
def test_handle_appends_match_the_plain_result(source, expected):
    assert _vorn.Pipeline().execute(source) == expected
    assert_leaves_nothing(source)
