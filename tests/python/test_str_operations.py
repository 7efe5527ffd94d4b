"""`t in s`, `s[i]` and the orderings of strs answer as Python does, at sites run often enough to
specialise and then meeting every other kind again: characters of every width, a str subclass
whose own methods must run, and operands that are no str (the same error, with the same text)."""
import gc

import pytest

from velmor import _vorn


class Mine(str):
    def __contains__(self, item):
        return True

    def __getitem__(self, index):
        return "mine"

    def __lt__(self, other):
        return True

    def __gt__(self, other):
        return True


SOURCE = """
member = (a, b) => { [a in b, a not in b] }
member_of_constant = (a, b) => { ["o" in b, a not in "w\u00f6rd", a in "word"] }
item = (s, i) => { s[i] }
shifted = (s, i) => { s[i - 1] }
order = (a, b) => { [a < b, a <= b, a > b, a >= b] }
literal = (a, b) => { [a == "word", "word" != a, a < "m", "m" >= b] }
character = (s, t) => { [s[0] == t, s[-1] != t, s[1] == "\u00f6", t == s[0]] }
branch = (a, b) => {
  if a < b { 1 } elif a == b { 2 } elif a != b { 3 } else { 4 }
}
character_kept = (s, t) => {
  c = s[1]
  d = s[-1]
  [c, d, c == t, s[0] != t]
}
character_in = (s, t) => { [s[0] in "a\u00f6\U0001f600", s[-1] not in t, s[1] in t] }
character_branch = (s, t) => {
  if s[0] == t { 1 } elif s[1] == "\u00f6" { 2 } else { 3 }
}
equal = (a, b) => { [a == b, a != b, b == a] }
characters = (s, t) => {
  found = []
  for c in s {
    if c == "\u00f6" { found.append(c) } elif c != "x" { found.append([c]) }
    c = t
  }
  found
}
characters_kept = (s, t) => {
  kept = []
  for c in s {
    last = c
    kept.append(last)
    kept.append(c == last)
  }
  kept
}
characters_compared = (s, t) => {
  out = []
  prev = t
  for c in s {
    out.append([c < prev, c <= "m", c > "\u00e9", c >= prev, c == prev, c != "a", c is s[0], c is prev])
    prev = c
  }
  out
}
characters_counted = (s, t) => {
  counts = dict()
  for c in s { counts[c] = counts.get(c, 0) + 1 }
  [counts, t in counts, counts.get(t, 0), [*counts.keys()]]
}
joined = (a, b) => {
  c = a + b
  d = c + "!"
  [d, "<" + d, b + a, a + a]
}
unpacked = (p, t) => {
  (x, y) = p
  (u, v) = tuple(t, x)
  [x, y, u, v, x < y, x == y, x is p[0], v is x]
}
swap = (a, b) => { tuple(b, a) }
swapped = (a, b) => {
  (x, y) = swap(a, b)
  (x, y) = swap(x, y)
  [x, y, x is a, y is b]
}
"""


def characters(s, t):
    found = []
    for c in s:
        if c == "\u00f6":
            found.append(c)
        elif c != "x":
            found.append([c])
        c = t
    return found


def characters_kept(s, t):
    kept = []
    for c in s:
        last = c
        kept.append(last)
        kept.append(c == last)
    return kept


def characters_compared(s, t):
    out = []
    prev = t
    for c in s:
        out.append([c < prev, c <= "m", c > "\u00e9", c >= prev, c == prev, c != "a", c is s[0], c is prev])
        prev = c
    return out


def characters_counted(s, t):
    counts = {}
    for c in s:
        counts[c] = counts.get(c, 0) + 1
    return [counts, t in counts, counts.get(t, 0), [*counts.keys()]]


def joined(a, b):
    c = a + b
    d = c + "!"
    return [d, "<" + d, b + a, a + a]


def unpacked(p, t):
    (x, y) = p
    (u, v) = (t, x)
    return [x, y, u, v, x < y, x == y, x is p[0], v is x]


def swapped(a, b):
    (x, y) = (b, a)
    (x, y) = (y, x)
    return [x, y, x is a, y is b]


class Finalised:
    def __del__(self):
        Finalised.gone = True


# Long strs equal or not, one of each pair with its hash already computed.
LONG = "a word of twenty-six chars"
HASHED = "a word of twenty-six chart"
hash(HASHED)

# name: (Python's own answer, operand pairs in the order one site meets them)
CASES = {
    "member": (lambda a, b: [a in b, a not in b], [
        ("o", "word"), ("w", "word"), ("d", "word"), ("x", "word"), ("", "word"), ("", ""), ("word", "wor"),
        ("\u00f6r", "w\u00f6rd"), ("\U0001f600", "a\U0001f600b"), ("\u4e2d", "\u4e2d\u6587"), ("o", "w\u00f6rd"),
        ("x", Mine("abc")), (Mine("b"), "abc"), ("a", ["a"]), ("a", {"a": 1}), (1, "abc"), ("a", 3), ("o", "word"),
    ]),
    "member_of_constant": (lambda a, b: ["o" in b, a not in "w\u00f6rd", a in "word"], [
        ("o", "word"), ("\u00f6", "w\u00f6rd"), ("", "x"), ("rd", "\U0001f600o"), ("x", Mine("abc")), (Mine("w"), "o"),
        (1, "abc"), ("a", ["o"]), ("a", {"o": 1}), ("a", 3), ("o", "word"),
    ]),
    "item": (lambda s, i: s[i], [
        ("word", 0), ("word", 3), ("word", -1), ("word", -4), ("w\u00f6rd", 1), ("a\U0001f600", -1),
        ("\u4e2d\u6587", 1), ("word", 4), ("word", -5), ("", 0), ("word", "0"), (Mine("abc"), 0), (["x"], 0),
        ("word", 2),
    ]),
    "shifted": (lambda s, i: s[i - 1], [
        ("word", 1), ("word", 4), ("word", 0), ("word", -3), ("w\u00f6rd", 2), ("a\U0001f600", 2), ("word", 5),
        ("word", -4), ("", 1), (Mine("abc"), 1), (["x"], 1), (("x", "y"), 2), ("word", 3),
    ]),
    "order": (lambda a, b: [a < b, a <= b, a > b, a >= b], [
        ("a", "b"), ("b", "a"), ("a", "a"), ("", "a"), ("ab", "a"), ("Word", "word"), ("\u00e9", "z"),
        ("\U0001f600", "\uffff"), ("\uffff", "\U0001f600"), (Mine("a"), "b"), ("a", Mine("b")), ("a", 1),
        (1, "a"), ("abcdefghij", "abcdefghik"), ("abcdefghijk", "abcdefghij"), (LONG, HASHED), ("caf\u00e9", "cafe"),
        ("\u00ff", "\u0100"), ("a\x00", "a"), ("\x00", "a"), ("\u0436", "\u0436"), ("a", "\U0001f600"),
        ("\x00", "\x00"), ("a", "b"),
    ]),
    "literal": (lambda a, b: [a == "word", "word" != a, a < "m", "m" >= b], [
        ("word", "m"), ("ward", "z"), ("w\u00f6rd", "\u00f6"), ("\U0001f600", "a"), ("", ""), (Mine("word"), Mine("a")),
        ("word", 1), (1, "a"), (None, "m"), ("word", "m"),
    ]),
    "character": (lambda s, t: [s[0] == t, s[-1] != t, s[1] == "\u00f6", t == s[0]], [
        ("word", "w"), ("word", "d"), ("w\u00f6rd", "w"), ("\U0001f600\u00f6", "\U0001f600"), ("\u4e2d\u00f6", "\u4e2d"),
        ("word", "wo"), ("word", ""), ("word", Mine("w")), ("word", 1), (Mine("abc"), "a"), ("", "a"), ("x", "x"),
        (["w", "\u00f6"], "w"), ("word", "w"),
    ]),
    "branch": (lambda a, b: 1 if a < b else 2 if a == b else 3 if a != b else 4, [
        ("a", "b"), ("b", "a"), ("a", "a"), ("\u00e9", "\u00e9"), ("\U0001f600", "\uffff"), (Mine("a"), "a"),
        ("\u0436", "\u0435"), ("\u0436", "\u0436"), ("a", Mine("a")), ("a", 1), (1, 1), (1.5, 2), ("a", "b"),
    ]),
    "character_kept": (lambda s, t: [s[1], s[-1], s[1] == t, s[0] != t], [
        ("word", "o"), ("w\u00f6rd", "\u00f6"), ("\U0001f600\u4e2d", "\u4e2d"), ("ab", 1), (Mine("abc"), "b"),
        ("a", "a"), (["w", "\u00f6"], "\u00f6"), ("word", "o"),
    ]),
    "character_in": (lambda s, t: [s[0] in "a\u00f6\U0001f600", s[-1] not in t, s[1] in t], [
        ("ab", "xb"), ("\u00f6d", "abc"), ("\U0001f600\u4e2d", "\u4e2d\u6587"), ("ba", ""), ("ab", 1),
        ("ab", ["b"]), (Mine("ab"), "b"), ("a", "a"), ("ab", "xb"),
    ]),
    "character_branch": (lambda s, t: 1 if s[0] == t else 2 if s[1] == "\u00f6" else 3, [
        ("word", "w"), ("w\u00f6rd", "x"), ("word", "x"), ("\U0001f600\u00f6", "\U0001f600"), ("word", 1),
        (Mine("abc"), "a"), ("", "a"), ("x", "y"), ("word", "w"),
    ]),
    "equal": (lambda a, b: [a == b, a != b, b == a], [
        (LONG, "".join(LONG)), (LONG, HASHED), (HASHED, "".join(HASHED)), ("ab", "ac"), ("ab", "ab"[:1] + "b"),
        ("\u00f6\u00f6", "\u00f6\u00f6"), ("\u00f6a", "\u00f6b"), ("\U0001f600", "\U0001f601"), ("", ""), ("a", "ab"),
        ("a", Mine("a")), (Mine("a"), "b"), ("a", 1), (LONG, LONG),
    ]),
    "characters": (characters, [
        ("w\u00f6rd", 0), ("xyx", "prev"), ("", "prev"), ("a\U0001f600\u00f6x", [1]), ("\u4e2d\u00f6", 2.5),
        ("\xe9x\u00f6\xff\u00f6" * 3, "p"), ("\u0436\u00f6x\u0436", 7),
        ("ab", Finalised()), (Mine("\u00f6x"), None), (Mine("xab"), Finalised()), ("w\u00f6rd", "w"),
    ]),
    "characters_kept": (characters_kept, [
        ("word", 1), ("\u00f6\U0001f600", "p"), ("x", Finalised()), (Mine("ab"), Finalised()), ("word", 1),
        ("\x00a\x7f\x7fa\x00", 2), ("abba" * 3, 3), ("\xe9t\xe9\x80\xff\xe9" * 2, 4),
        ("a\u0436b\xe9\u0436a\xff", 5), ("\U0001f600\xe9\xe9\U0001f600z", 6),
    ]),
    # Characters of Latin-1 against each other, constants and one another's identity, and wider
    # ones beside them; the previous character starts as the second operand.
    "characters_compared": (characters_compared, [
        ("abcab", "b"), ("\x00\xff\xe9\xe8m", "m"), ("a\u0436\u0436a", "\u0436"), ("\U0001f600a\U0001f600", "a"),
        ("mmz", "".join(["m"])), ("ab", 1), (Mine("ab"), "a"), ("", "a"), ("abcab", "b"),
    ]),
    "characters_counted": (characters_counted, [
        ("hello world", "l"), ("\xe9t\xe9\xff", "\xe9"), ("a\u0436a\u0436", "\u0436"), ("", "x"), ("abc", 1),
        ("hello world", "l"),
    ]),
    # Sums of strs of every width, whose operands' words die there (a temporary, a local's last
    # use) or live on; a subclass and operands that are no str.
    "joined": (joined, [
        ("a", "b"), ("\u00e9", "x"), ("\u0436", "\u00e9"), ("\U0001f600", "ab"), ("", ""), ("word", "s" * 40),
        (Mine("a"), "b"), ("a", Mine("b")), ("a", 1), (1, "a"), ("a", ["b"]), ("a", "b"),
    ]),
    # Pairs of characters of every width and longer strs unpacked into locals that hold them
    # already, or a finaliser's object; a str itself unpacked, and a pair that does not order.
    "unpacked": (unpacked, [
        (("a", "b"), "t"), (("\u00e9", "\u0436"), "\u00ff"), (["\U0001f600", "a"], "ab"), (("ab", "a"), "x"),
        (("b", "a"), Finalised()), ("ab", "t"), (Mine("ba"), "t"), (("a", 1), "t"), (("a", "b"), "t"),
    ]),
    "swapped": (swapped, [
        ("a", "b"), ("\u00e9", "\u0436"), ("\U0001f600", "ab"), ("x", 1), ([1], "a"), (Mine("a"), "b"), ("a", "b"),
    ]),
}


def answer(fn, a, b):
    try:
        return ("value", fn(a, b))
    except Exception as error:  # the kind and the text are compared
        return (type(error), str(error))


@pytest.mark.parametrize("name", CASES)
def test_str_operations_answer_as_python_does(name):
    reference, pairs = CASES[name]
    pipeline = _vorn.Pipeline()
    pipeline.execute(SOURCE)
    fn = pipeline.get_global(name)
    for a, b in pairs:
        answer(fn, a, b)
    gc.collect()
    live = _vorn._debug_live_counts()
    for _ in range(4):
        for a, b in pairs:
            assert answer(fn, a, b) == answer(reference, a, b), (a, b)
    gc.collect()
    assert _vorn._debug_live_counts() == live  # every operand and result given back
