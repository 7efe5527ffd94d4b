"""`x = x + t` on a local str or list that nothing else holds grows it where it stands, and the
store that follows is done with it. Every other holder must still see the old value, the sum must
be the plain sum, and the run must leave the object table as it found it."""
import pytest

from velmor import _vorn

from live_counts import assert_leaves_nothing

CASES = [
    # Another local names the str: it keeps the old text.
    ("""
f = () => {
  x = "a" + "b"
  y = x
  x = x + "c"
  [x, y]
}
f()
""", ["abc", "ab"]),
    # The operand is the local itself: three references, so a new str each time.
    ("""
f = () => {
  x = "a" + "b"
  for i in range(3) { x = x + x }
  x
}
f()
""", "ab" * 8),
    # Tails that nothing else holds are dropped once the sum is made.
    ("""
f = () => {
  x = "" + "-"
  for i in range(12) { x = x + str(i) }
  x
}
f()
""", "-" + "".join(str(i) for i in range(12))),
    # A str's characters as the tails, of Latin-1 (whose words own nothing) and wider: each
    # state the container saw stays as it was.
    ("""
f = () => {
  x = "" + ">"
  kept = []
  for c in "ab\u00e9\u0436c\u00e9" {
    x = x + c
    if c == "\u00e9" { kept.append(x) }
  }
  [x, kept]
}
f()
""", [">ab\u00e9\u0436c\u00e9", [">ab\u00e9", ">ab\u00e9\u0436c\u00e9"]]),
    # A container holding the str keeps each state it saw.
    ("""
f = () => {
  x = "" + "s"
  kept = []
  for i in range(4) {
    kept.append(x)
    x = x + "t"
  }
  [x, kept]
}
f()
""", ["stttt", ["s", "st", "stt", "sttt"]]),
    # Lists take the same path, and an alias taken before the growth keeps its length.
    ("""
f = () => {
  xs = [] + [0]
  seen = xs
  for i in range(1, 5) { xs = xs + [i] }
  [xs, seen]
}
f()
""", [[0, 1, 2, 3, 4], [0]]),
    # A str and a list never mix: the usual TypeError text.
    ("""
f = () => {
  x = "" + "a"
  r = ""
  try { x = x + [1] } except { err: TypeError => { r = str(err) } }
  [r, x]
}
f()
""", ['can only concatenate str (not "list") to str', "a"]),
]


@pytest.mark.parametrize("source, expected", CASES)
def test_grown_local_matches_the_plain_sum(source, expected):
    assert _vorn.Pipeline().execute(source) == expected
    assert_leaves_nothing(source)

