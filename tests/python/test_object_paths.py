"""The VM's short roads for dict literals, `d.get` and sequence sums: every operand word released
on success and on failure, and the failure Python's own."""
import gc
import re
import sys
import types

import pytest

from velmor import _vorn

from live_counts import assert_leaves_nothing, live_after


@pytest.mark.parametrize("source", [
    'd = {"a": [2 ** 70], "b": "text", 2 ** 71: 1.5}',
    # The key fails to hash after some pairs went in: the rest are still taken off the stack.
    'k = [1]\nd = {"x": [2 ** 70], k: "v", "y": [2 ** 71]}',
    'd = {"a": [1]}\nx = [d.get("a"), d.get("b"), d.get("b", [2 ** 70]), d.get(2 ** 72, "z")]',
    'd = {"a": 1}\nx = d.get([2 ** 70], "default")',
])
def test_dict_roads_leave_nothing_behind(source):
    assert_leaves_nothing(source)


def test_dict_errors_are_pythons():
    pipeline = _vorn.Pipeline()
    for source in ('k = [1]\nd = {"x": 1, k: 2}', 'd = {"a": 1}\nd.get([1])'):
        with pytest.raises(RuntimeError, match=r"unhashable type: 'list'"):
            pipeline.execute(source)
    assert pipeline.execute('d = {"a": 1, 2: None}\n[d.get("a"), d.get(2, 5), d.get(3), d.get(3, "x")]') == [
        1, None, None, "x"]


@pytest.mark.parametrize("source, expected", [
    ('["a", [1]] + [2 ** 70]', ["a", [1], 2 ** 70]),
    ('tuple(1, "x") + tuple(2 ** 71)', (1, "x", 2 ** 71)),
    ('a = [1, 2]\na + a', [1, 2, 1, 2]),
    ('[] + []', []),
    ('"ab" + "cd" + ""', "abcd"),
    # The sum is a new object: growing it leaves the operand alone.
    ('a = [1]\nb = a + []\nb.append(2)\n[a, b]', [[1], [1, 2]]),
])
def test_sequence_sums(source, expected):
    result = _vorn.Pipeline().execute(source)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("source, message", [
    ('[1] + tuple(2)', 'can only concatenate list (not "tuple") to list'),
    ('tuple(1) + [2]', 'can only concatenate tuple (not "list") to tuple'),
    ('"a" + [1]', 'can only concatenate str (not "list") to str'),
])
def test_mixed_sequence_sums_fail_as_pythons(source, message):
    with pytest.raises(RuntimeError, match=re.escape(message)):
        _vorn.Pipeline().execute(source)


@pytest.mark.parametrize("source", [
    'a = [[2 ** 70]]\nfor i in range(3) { a = a + [[2 ** 71]] }',
    't = tuple([2 ** 70])\nu = t + t + tuple("x")',
    'x = [2 ** 70] + tuple(1)',
])
def test_sequence_sums_leave_nothing_behind(source):
    assert_leaves_nothing(source)


FRAGMENTS = "".join(f"{{x}}{k}" for k in range(12))  # 24 fragments: more than the joined-in-place limit


@pytest.mark.parametrize("source, expected", [
    ('x = "ab"\nf"<{x}|{2.5:.1f}|{7:>3}>"', "<ab|2.5|  7>"),
    ('x = "é"\nf"{x}-{1}"', "é-1"),
    ('x = "é"\nf"a{x}"', "aé"),
    (f'x = "-"\nf"{FRAGMENTS}"', "".join(f"-{k}" for k in range(12))),
    ('x = ""\nf"{x}{x}"', ""),
])
def test_joined_strings(source, expected):
    assert _vorn.Pipeline().execute(source) == expected
    assert_leaves_nothing(source)


# Item reads of exact lists and tuples by int: the item outlives a container freed by the read
# itself, and items that need converting take the longer road with the same answer.
@pytest.mark.parametrize("source, expected", [
    ('[[1, 2], "a"][0]', [1, 2]),
    ('tuple("s", 3)[-2]', "s"),
    ('[None, 5][0]', None),
    ('xs = [7, -(2 ** 46), 2 ** 70, 1.5, True, tuple(1)]\n[xs[0], xs[1], xs[2], xs[3], xs[4], xs[5], xs[-1]]',
     [7, -(2 ** 46), 2 ** 70, 1.5, True, (1,), (1,)]),
])
def test_sequence_items(source, expected):
    result = _vorn.Pipeline().execute(source)
    assert repr(result) == repr(expected)  # True is not 1, nor a tuple a list
    assert_leaves_nothing(source)


def test_sequence_item_misses_fail_as_pythons():
    for source, message in (('[1][1]', "list index out of range"), ('tuple(1)[-2]', "tuple index out of range")):
        with pytest.raises(RuntimeError, match=message):
            _vorn.Pipeline().execute(source)


# Item reads of a dict in a local at an int key worked out from locals (`d[i % 4]`, `d[i]`,
# `d[n - 6]`): items of every kind, a bool key equal to 1 standing for it, and a miss that fails
# with Python's KeyError at the read.
def test_int_key_reads_of_a_local_dict():
    source = (
        'f = (d, n) => {\n  out = []\n  for i in range(n) { out.append(d[i % 4]) }\n'
        '  for i in range(3) { out.append(d[i]) }\n  out.append(d[n - 6])\n  out\n}\n'
        'f({0: "a", True: [2 ** 70], 2: 7, 3: 1.5, -1: None}, 5)')
    expected = ["a", [2 ** 70], 7, 1.5, "a", "a", [2 ** 70], 7, None]
    assert repr(_vorn.Pipeline().execute(source)) == repr(expected)
    assert_leaves_nothing(source)
    with pytest.raises(RuntimeError, match=r"KeyError: 2\b"):
        _vorn.Pipeline().execute('f = (d, n) => {\n  for i in range(n) { d[i % 4] }\n}\nf({0: 1, 1: 2}, 5)')


# `d.get(key)` at a key that is an expression (the call road, not the fused one of a loaded
# key): answers of every kind, a miss with and without a default, and Python's error for an
# unhashable key.
def test_get_at_a_key_expression():
    source = (
        'f = (d, ks) => {\n  out = []\n  for i in range(len(ks)) { out.append(d.get(ks[i], 0)) }\n'
        '  for i in range(len(ks)) { out.append(d.get(ks[i])) }\n  out\n}\n'
        'f({"a": 1, "b": None, "c": "s", "d": 1.5, "e": 2 ** 70, "f": [1], "t": True}, '
        '["a", "b", "c", "d", "e", "f", "t", "g"])')
    answers = [1, None, "s", 1.5, 2 ** 70, [1], True]
    assert repr(_vorn.Pipeline().execute(source)) == repr(answers + [0] + answers + [None])
    assert_leaves_nothing(source)
    # Int keys worked out in place, a bool key equal to 1 standing for it.
    ints = 'f = (d, n) => {\n  out = []\n  for i in range(n) { out.append(d.get(i % 4 - 1, -5)) }\n  out\n}\n'
    assert _vorn.Pipeline().execute(ints + 'f({-1: "m", True: 2 ** 70, 2: 3}, 5)') == ["m", -5, 2 ** 70, 3, "m"]
    assert_leaves_nothing(ints + 'f({-1: "m", True: 2 ** 70, 2: 3}, 5)')
    with pytest.raises(RuntimeError, match=r"unhashable type: 'list'"):
        _vorn.Pipeline().execute('f = (d, ks) => {\n  for k in ks { d.get(ks[0], 0) }\n}\nf({"a": 1}, [[1], [2]])')
    # An int answer's object keeps its count: each get gives back the reference it took.
    counted = _vorn.Pipeline().execute('f = (d, ks) => {\n  for i in range(50) { d.get(ks[0]) }\n  d\n}\n'
                                       'f({"n": 1000007}, ["n"])')
    assert sys.getrefcount(counted["n"]) < 10


# Unpacking exact tuples and lists: items that need no conversion are made in the same visit that
# gives the sequence back; the rest take the longer road, with the same words either way.
@pytest.mark.parametrize("source, expected", [
    ('(a, b, c) = tuple("s", None, -5)\n[a, b, c]', ["s", None, -5]),
    ('(a, b) = [[1], tuple(2)]\n[b, a]', [(2,), [1]]),
    ('(a, b, c, d) = tuple(2 ** 70, 1.5, True, 3)\n[a, b, c, d]', [2 ** 70, 1.5, True, 3]),
    ('t = tuple("only")\n(a,) = t\n[a, t]', ["only", ("only",)]),
    # Floats are read straight out of their objects, into locals and onto the stack; a NaN and
    # -0.0 stay what they were, and an int or a bool beside a float keeps its kind.
    ('f = (p) => {\n  (x, y, z, w) = p\n  [w, z, y, x]\n}\nf(tuple(1.5, -0.0, 7, float("inf")))',
     [float("inf"), 7, -0.0, 1.5]),
    ('f = (p) => {\n  (x, y) = p\n  [y, x]\n}\nf([float("nan"), True])', [True, float("nan")]),
    # At one site, sequences whose later item takes the longer road after the first ones were
    # read: every target ends with its own item.
    ('f = (ps) => {\n  out = []\n  for p in ps {\n    (x, y, z) = p\n    out.append([z, y, x])\n  }\n  out\n}\n'
     'f([tuple(1.5, 2.5, 3.5), tuple(0.5, 2 ** 70, 1.0), [4.5, 5.5, float("nan")], tuple(6.5, set(), 7), tuple(1, 2, 3)])',
     [[3.5, 2.5, 1.5], [1.0, 2 ** 70, 0.5], [float("nan"), 5.5, 4.5], [7, set(), 6.5], [3, 2, 1]]),
    ('step = (a, b) => { tuple(b * 1.0, a + 0.5) }\n(x, y) = step(1, 2.0)\n[x, y, step(0.5, -0.0)]',
     [2.0, 1.5, (-0.0, 1.0)]),
    ('a = 2.5\nb = 3\n[tuple(a, a * 2.0), [a, b], tuple(a, True, None), [a - a, -a]]',
     [(2.5, 5.0), [2.5, 3], (2.5, True, None), [0.0, -2.5]]),
    # Characters of Latin-1 beside wider ones and longer strs: each item is the very object the
    # sequence holds, and orders as that str does.
    ('t = tuple("a", "\u00e9", "\u0436", "\U0001f600", "ab")\n(a, b, c, d, e) = t\n'
     '[a, b, c, d, e, a is t[0], b is t[1], c is t[2], a < b, b < c, c < d, e < b, a == "a", b != "\u00e9"]',
     ["a", "\u00e9", "\u0436", "\U0001f600", "ab", True, True, True, True, True, True, True, True, False]),
])
def test_unpacked_items(source, expected):
    assert repr(_vorn.Pipeline().execute(source)) == repr(expected)
    assert_leaves_nothing(source)


# A tuple returned straight into the caller's unpack, many times at one site: strs, lists, dicts
# and tuples come back as the very objects returned; other objects (a set, a range, a struct
# instance) met at the same site between them still unpack as they are.
@pytest.mark.parametrize("other, shown", [
    ('"s"', "s"), ("set()", "set()"), ("range(2)", "range(0, 2)"), ("P(1)", "P(x=1)"), ("2 ** 70", str(2 ** 70)),
])
def test_returned_tuples_of_objects_reach_the_unpack(other, shown):
    source = ("struct P { x }\n"
              "f = (i, xs, o) => { tuple(\"w\" + str(i), xs, {\"k\": i}, tuple(i, xs), o) }\n"
              "run = (n) => {\n  xs = []\n  out = []\n  for i in range(n) {\n"
              "    o = if i % 7 == 3 { OTHER } else { \"s\" }\n"
              "    (s, l, d, t, p) = f(i, xs, o)\n    l.append(i)\n"
              "    out.append([s, d[\"k\"], t[0], t[1] is xs, str(p)])\n  }\n"
              "  [out[3], out[n - 1], len(xs), xs[n - 1]]\n}\nrun(40)").replace("OTHER", other)
    assert _vorn.Pipeline().execute(source) == [["w3", 3, 3, True, shown], ["w39", 39, 39, True, "s"], 40, 39]
    assert_leaves_nothing(source)


# `(x, y) = pairs[i]` into locals that already hold words, many times at one site: strs and
# numbers given back in the unpack's own visit, anything else (a list held twice, an object with
# a finaliser, a struct instance) by the stores as before, each finaliser as its word goes.
def noting_pipeline():
    """A pipeline whose `log` is appended to by the program and whose `noted()` objects note, when
    freed, how long `log` was then: (pipeline, log, dropped)."""
    log, dropped = [], []

    class Noted:
        def __del__(self):
            dropped.append(len(log))

    pipeline = _vorn.Pipeline()
    pipeline.set_global("noted", Noted)
    pipeline.set_global("log", log)
    return pipeline, log, dropped


@pytest.mark.parametrize("pairs, first", [
    ('[tuple("a", "b"), ["c", "d"]]', '"s"'),
    ('[tuple(1.5, "b"), tuple("c", 7), tuple(2 ** 70, None)]', '"s"'),
    ('[tuple("a", [1]), tuple([2], "b")]', '[0]'),
    ('[tuple("a", "b"), tuple("c", "d")]', 'P(1)'),
    ('[tuple("a", "b"), tuple("c", "d")]', 'noted()'),
    # Characters of Latin-1 (whose words count nothing) replaced by wider ones and longer strs,
    # and the other way round.
    ('[tuple("a", "\u00ff"), tuple("\u0436", "b"), tuple("\U0001f600", "cd"), ["\u00e9", "x"]]', '"s"'),
    ('[tuple("a", "\u00ff"), tuple("\u0436", "b"), tuple("\U0001f600", "cd"), ["\u00e9", "x"]]', '"q"'),
    ('[tuple("a", "\u00ff"), tuple("\u0436", "b")]', 'noted()'),
])
def test_unpacks_into_locals_holding_words(pairs, first):
    pipeline, log, dropped = noting_pipeline()
    source = ("struct P { x }\nf = (n) => {\n  pairs = PAIRS\n  x = FIRST\n  y = FIRST\n  out = []\n"
              "  for i in range(n) {\n    log.append(i)\n    (x, y) = pairs[i % len(pairs)]\n"
              "    out.append(str(x) + str(y))\n    if i == 0 { (x, y) = tuple(noted(), 5) }\n  }\n  out\n}\nf(12)")
    source = source.replace("PAIRS", pairs).replace("FIRST", first)
    values = eval(pairs.replace("tuple(", "("))
    assert pipeline.execute(source) == [str(a) + str(b) for i in range(12) for (a, b) in [values[i % len(values)]]]
    gc.collect()
    # Each object goes at the unpack that replaces its word: the first value's at the first
    # step's, the one made on the first step at the second step's.
    assert dropped == ([1, 1] if first == "noted()" else []) + [2]
    assert_leaves_nothing(source.replace("noted()", "1"))


# Words that pass through a return or an unpack and give up the slot or the reference of another
# as they go: a local's slot taken by the item stored there, a temporary sequence's slot by one
# of its items, a returned parameter's reference given back with the return's own visit. Locals
# that share a slot, a swap, a parameter returned twice or beside a copy of itself: the same
# words come back and the table ends as it began.
@pytest.mark.parametrize("body, expected", [
    ('x = "s" + "t"\n  y = x\n  for i in range(30) { (x, y) = pairs[i % 3] }\n  [x, y]', ["e", "f"]),
    ('x = "p"\n  y = [0]\n  for i in range(31) { (x, y) = tuple(y, x) }\n  [x, y]', [[0], "p"]),
    ('x = "p"\n  y = "q"\n  for i in range(31) { (x, y) = swap(x, y) }\n  [x, y]', ["q", "p"]),
    ('x = "p"\n  y = [0]\n  for i in range(31) { (x, y) = lswap(x, y) }\n  [x, y]', [[0], "p"]),
    ('x = 1.5\n  y = 2\n  for i in range(31) { (x, y) = lswap(x, y) }\n  [x, y]', [2, 1.5]),
    ('x = "p"\n  y = "q"\n  for i in range(30) { (x, y) = twice(y, x) }\n  [x, y]', ["q", "q"]),
    ('x = "\u00e9"\n  y = "\u0436"\n  for i in range(31) { (x, y) = swap(x, y) }\n  [x, y, x < y]', ["\u0436", "\u00e9", False]),
    ('x = "p"\n  y = "pq"\n  for i in range(30) { (x, y) = twice(y, x) }\n  [x, y]', ["pq", "pq"]),
    ('x = "p"\n  y = [0]\n  for i in range(31) { (x, y) = copied(x, y) }\n  [x, y, x is y]', ["p", "p", True]),
    ('x = [1]\n  y = "q"\n  for i in range(30) { (x, y) = copied(x, y) }\n  [x, y, x is y]', [[1], [1], True]),
])
def test_words_moved_through_returns_and_unpacks(body, expected):
    source = ('swap = (a, b) => { tuple(b, a) }\nlswap = (a, b) => { [b, a] }\ntwice = (a, b) => { tuple(a, a) }\n'
              'copied = (a, b) => {\n  c = a\n  tuple(a, c)\n}\n'
              'f = () => {\n  pairs = [tuple("a", "b"), ["c", "d"], tuple("e", "f")]\n  BODY\n}\nf()').replace("BODY", body)
    assert _vorn.Pipeline().execute(source) == expected
    assert_leaves_nothing(source)



# A local's last use takes its word off the local (core/vm/local_moves.h); with the table trace
# armed (on an object no run touches) every instruction is observed and runs as compiled, each
# load a plain one. Both runs agree, on the result or on the error's whole text (a name read
# after a move still offers the moved local), and leave the table as they found it: a value
# read once, twice, on every pass of a loop, in a branch only, after a handler, captured by a
# closure, replaced by the call it goes to, on the stack of a frame an error unwinds.
MOVED_LOADS = [
    ('f = (s) => { [s] }\nf("a" + "b")', ["ab"]),
    ('f = (s) => { [s, s + "!"] }\nf("a" + "b")', ["ab", "ab!"]),
    ('f = (n) => {\n  s = "a" + "b"\n  out = []\n  for i in range(n) {\n    t = s + "x"\n    out.append(t)\n  }\n'
     '  out\n}\nf(3)', ["abx", "abx", "abx"]),
    ('f = (s, c) => {\n  if c { s = s + "!" }\n  [s]\n}\n[f("a" + "b", True), f("c" + "d", False)]',
     [["ab!"], ["cd"]]),
    ('f = (s) => {\n  t = s + "?"\n  try {\n    u = [t][1]\n  } except {\n    err: IndexError => { t = t + "!" }\n'
     '  }\n  t\n}\nf("a" + "b")', "ab?!"),
    ('f = (s) => {\n  g = () => { s + "!" }\n  t = s + "?"\n  [g(), t]\n}\nf("a" + "b")', ["ab!", "ab?"]),
    ('step = (p) => { tuple(p[1], p[0] + "!") }\nf = (n) => {\n  p = tuple("a" + "b", "c")\n'
     '  for i in range(n) { p = step(p) }\n  p\n}\nf(3)', ("c!", "ab!!")),
    # Moved words on the stacks of frames an error unwinds, out to the caller's handler.
    ('boom = (w) => { [w][1] }\nf = (s) => {\n  t = s + "?"\n  try {\n    boom(t)\n  } except {\n'
     '    err: IndexError => { "caught" }\n  }\n}\nf("a" + "b")', "caught"),
    ('f = (word) => {\n  s = word + "!"\n  wrod\n}\nf("a")', None),
]


def observed_outcome(source, observed):
    sentinel = object()
    _vorn._debug_set_table_trace_ptr(id(sentinel) if observed else 0)
    try:
        return ("value", _vorn.Pipeline().execute(source))
    except RuntimeError as error:
        return ("error", str(error))
    finally:
        _vorn._debug_set_table_trace_ptr(0)


@pytest.mark.parametrize("source, expected", MOVED_LOADS)
def test_moved_loads_agree_with_plain_loads(source, expected):
    outcome = observed_outcome(source, False)
    assert outcome == observed_outcome(source, True)
    if expected is None:
        assert outcome == ("error", "NameError: name 'wrod' is not defined. Did you mean 'word'?\n  3 |   wrod\n    |   ^")
    else:
        assert outcome == ("value", expected)
    assert_leaves_nothing(source)


def test_the_leak_round_sees_a_moved_word_still_held():
    # The check above has teeth: a pipeline kept alive keeps the str its global took by a move.
    source = 'f = (s) => { [s] }\nkept = f("a" + "b")'
    live_after("1")
    before = _vorn._debug_live_counts()
    pipeline = _vorn.Pipeline()
    pipeline.execute(source)
    gc.collect()
    assert _vorn._debug_live_counts() != before
    del pipeline
    gc.collect()
    assert _vorn._debug_live_counts() == before

# A tuple of numbers returned straight into the caller's `xs[i] = f(...)`, many times at one site:
# floats that reuse a replaced record (one still held elsewhere stays as it was), ints, bools and
# nil, a negative index; the stores that need more (a dict, a list read out of a struct, an item
# with a finaliser, an index out of range) take the general store with the same result.
@pytest.mark.parametrize("body, expected", [
    ('xs = [tuple(1.0, 2.0), tuple(3.0, 4.0)]\n  kept = xs[0]\n'
     '  for i in range(20) { xs[i % 2] = step(xs[i % 2], 0.5) }\n  [kept, xs]',
     [(1.0, 2.0), [(2.998046875, 0.001953125), (6.99609375, 0.00390625)]]),
    ('xs = [0, 0, 0]\n  for i in range(20) { xs[-1 - i % 2] = mixed(i) }\n  xs',
     [0, (19, False, None, 9.5), (18, True, None, 9.0)]),
    ('d = dict()\n  for i in range(20) { d[i % 3] = mixed(i) }\n  d',
     {0: (18, True, None, 9.0), 1: (19, False, None, 9.5), 2: (17, False, None, 8.5)}),
    ('b = Box([1, 2])\n  for i in range(20) { b.xs[i % 2] = mixed(i) }\n  b.xs',
     [(18, True, None, 9.0), (19, False, None, 9.5)]),
    ('xs = [tuple(noted(), 1)]\n  for i in range(20) {\n    log.append(i)\n    xs[0] = mixed(i)\n'
     '    if i == 5 { xs[0] = tuple(noted(), 2) }\n  }\n  xs', [(19, False, None, 9.5)]),
    # Records of strs and numbers: a parameter's str, a temporary's, a list.
    ('ws = ["a", "b" + "c"]\n  xs = [0, 0]\n  for i in range(20) { xs[i % 2] = rec(ws[i % 2], i) }\n  [xs, ws]',
     [[("a", 18, "a!", [18]), ("bc", 19, "bc!", [19])], ["a", "bc"]]),
    ('r = rec("s", 0)\n  first = r\n  for i in range(20) { r = rec(r[2], i) }\n  [first, r[0], r[1], len(r[2])]',
     [("s", 0, "s!", [0]), "s" + "!" * 20, 19, 22]),
    # The step's frame holds another object beside the record, or only a record that nothing
    # else holds, which the store's visit cannot give back early: each goes with the frame.
    ('xs = [tuple(1.0, 2.0), tuple(3.0, 4.0)]\n  for i in range(20) { xs[i % 2] = hstep(xs[i % 2], [2 ** 70]) }\n'
     '  [xs[0][1], xs[1][1]]', [2.0, 4.0]),
    ('xs = [0, 0]\n  for i in range(20) { xs[i % 2] = hstep(tuple(i * 1.0, 0.5), [i]) }\n  xs',
     [(18.0, 0.5), (19.0, 0.5)]),
    # A list literal returned: stored as a list, the replaced list of floats reused.
    ('xs = [[1.0, 2.0], [3.0, 4.0]]\n  kept = xs[1]\n'
     '  for i in range(20) { xs[i % 2] = lstep(xs[i % 2]) }\n  p = [0.5, 0.5]\n'
     '  for i in range(3) { p = lstep(p) }\n  [kept, xs, p]',
     [[3.0, 4.0], [[21.0, 2.0], [43.0, 4.0]], [2.0, 0.5]]),
    # Into a local: a record only it holds, one held elsewhere too, a str or nothing before.
    ('p = tuple(1.0, 2.0)\n  q = p\n  for i in range(10) { p = step(p, 0.5) }\n  [q, p]',
     [(1.0, 2.0), (2.998046875, 0.001953125)]),
    ('p = "s"\n  out = []\n  for i in range(20) {\n    p = mixed(i)\n    if i % 5 == 0 { out.append(p) }\n'
     '    if i == 7 { p = None }\n  }\n  [out, p]',
     [[(0, True, None, 0.0), (5, False, None, 2.5), (10, False, None, 5.0), (15, False, None, 7.5)],
      (19, False, None, 9.5)]),
    ('p = tuple(noted(), 1)\n  for i in range(20) {\n    log.append(i)\n    p = mixed(i)\n'
     '    if i == 5 { p = tuple(noted(), 2) }\n  }\n  p', (19, False, None, 9.5)),
    # The record passed in, once the step's parameter gave it back, is its list's or local's
    # alone and takes the returned items itself: ints over floats and floats over ints, a str
    # kept, eight items, a record first held twice. One that the returned record holds is not.
    ('xs = [tuple(1, 2.0, "a"), tuple(3, 4.0, "b")]\n  for i in range(20) { xs[i % 2] = turn(xs[i % 2], i) }\n  xs',
     [(41, 52.0, "a"), (48, 59.0, "b")]),
    ('p = tuple(1, 2.0, 3, 4.0, 5, 6.0, 7, 8.0)\n  xs = [p, p]\n  q = p\n'
     '  for i in range(20) {\n    xs[i % 2] = roll(xs[i % 2])\n    p = roll(p)\n  }\n  [q, xs, p]',
     [(1, 2.0, 3, 4.0, 5, 6.0, 7, 8.0), [(16.0, 19.0, 10.0, 10.0, 8.0, 10.0, 12.0, 14.0)] * 2,
      (26.0, 31.0, 70.0, 78.0, 22.0, 22.0, 18.0, 22.0)]),
    ('r = tuple(0.0, 1.0)\n  xs = [r]\n  for i in range(3) {\n    r = nest(r)\n    xs[0] = nest(xs[0])\n  }\n  [r, xs]',
     [((((0.0, 1.0), 1.0), 1.0), 1.0), [((((0.0, 1.0), 1.0), 1.0), 1.0)]]),
    # A local given up to the step's parameter, which holds its record alone, and the result
    # stored into another local that holds a record of its own.
    ('a = tuple(1.0, 2.0)\n  b = tuple(3.0, 4.0)\n'
     '  for i in range(3) {\n    b = step(a, 0.5)\n    a = tuple(i * 1.0, 1.0)\n  }\n  [a, b]',
     [(2.0, 1.0), (1.5, 0.5)]),
])
def test_returned_tuples_stored_into_lists(body, expected):
    pipeline, log, dropped = noting_pipeline()
    source = ('struct Box { xs }\nstep = (p, dt) => {\n  (x, v) = p\n  tuple(x + v * dt, v * 0.5)\n}\n'
              'mixed = (i) => { tuple(i, i % 6 == 0, None, i / 2) }\nrec = (w, i) => { tuple(w, i, w + "!", [i]) }\n'
              'lstep = (p) => {\n  (x, v) = p\n  [x + v, v]\n}\n'
              'hstep = (p, extra) => {\n  (x, v) = p\n  tuple(x + 0.0 * len(extra), v)\n}\n'
              'turn = (p, i) => {\n  (a, b, c) = p\n  tuple(b, a + i, c)\n}\nnest = (p) => { tuple(p, 1.0) }\n'
              'roll = (r) => {\n  (a, b, c, d, e, f, g, h) = r\n  tuple(h, a + 1, b * 2.0, c, d, e, f, g)\n}\n'
              'f = () => {\n  BODY\n}\nf()').replace("BODY", body)
    assert pipeline.execute(source) == expected
    gc.collect()
    # Each finaliser runs at the store that replaces its record.
    assert dropped == ([1, 7] if "noted" in body else [])
    assert_leaves_nothing(source.replace("noted()", "1"))


# Steps enough to pass the interrupt poll many times: a return that meets the poll too near runs
# its instructions one by one and the next one takes the short road again, into an unpack, a
# list's item or a local alike, with Python's own result.
@pytest.mark.parametrize("loop, result", [
    ("(x, v) = step(tuple(x, v), 0.001)", "tuple(x, v)"),
    ("xs[i % 2] = step(xs[i % 2], 0.001)", "xs[1]"),
    ("p = step(p, 0.001)", "p"),
])
def test_returned_tuples_across_interrupt_polls(loop, result):
    source = ("step = (p, dt) => {\n  (x, v) = p\n  tuple(x + v * dt, v * 0.999)\n}\n"
              "f = () => {\n  x = 1.0\n  v = 2.0\n  p = tuple(x, v)\n  xs = [p, p]\n"
              "  for i in range(30000) { LOOP }\n  RESULT\n}\nf()").replace("LOOP", loop).replace("RESULT", result)
    x, v = 1.0, 2.0
    for _ in range(30000 if "xs" not in loop else 15000):
        x, v = x + v * 0.001, v * 0.999
    assert _vorn.Pipeline().execute(source) == (x, v)
    assert_leaves_nothing(source)


# At a module's level, whose locals are its globals.
def test_returned_tuples_stored_into_module_locals():
    source = ('step = (p) => {\n  (x, v) = p\n  tuple(x + v, v * 2.0)\n}\np = tuple(0.0, 1.0)\n'
              'for i in range(20) { p = step(p) }\nq = p\nfor i in range(3) { p = step(p) }\n[q, p]')
    assert _vorn.Pipeline().execute(source) == [(1048575.0, 1048576.0), (8388607.0, 8388608.0)]
    assert_leaves_nothing(source)


# The store after the return sees what the callee's release did: a parameter's finaliser that
# empties the list makes the store fail as Python's does; one past the list's end fails too.
@pytest.mark.parametrize("call, message", [
    ("xs[0] = f(xs, clearing(xs))", "list assignment index out of range"),
    ("xs[i + 1] = f(xs, 0)", "list assignment index out of range"),
])
def test_returned_tuple_stores_that_fail(call, message):
    class Clearing:
        def __init__(self, xs):
            self.xs = xs

        def __del__(self):
            self.xs.clear()

    pipeline = _vorn.Pipeline()
    pipeline.set_global("clearing", Clearing)
    source = ("f = (xs, o) => { tuple(1.5, 2.5) }\ng = () => {\n  xs = [0, 0]\n"
              "  for i in range(20) { xs[i % 2] = f(xs, 0) }\n  i = 1\n  CALL\n}\ng()").replace("CALL", call)
    with pytest.raises(RuntimeError, match=re.escape(message)):
        pipeline.execute(source)
    assert_leaves_nothing(source.replace("clearing(xs)", "0"))


# Literals of handles and numbers made in one visit: a temporary's word hands its slot's reference
# over, a local's word keeps its own, one word twice goes in twice; anything else in the literal
# (a struct instance, a big int) and a literal past 16 items take the general road.
@pytest.mark.parametrize("literal, expected", [
    ('tuple(s + "!", s, s, 7, 1.5, True, None)', ("ab!", "ab", "ab", 7, 1.5, True, None)),
    ('[xs, s, xs, -3]', [[1, 2], "ab", [1, 2], -3]),
    ('tuple(s, P(1), 2 ** 70)', f"('ab', P(x=1), {2 ** 70})"),
    ('[' + ', '.join(['s'] * 17) + ']', ["ab"] * 17),
])
def test_literals_of_handles_and_numbers(literal, expected):
    source = ('struct P { x }\nf = () => {\n  s = "a" + "b"\n  xs = [1, 2]\n  out = []\n'
              '  for i in range(20) { out.append(LITERAL) }\n  [out[0], out[19], out[0] is out[19], len(xs), s]\n}\nf()'
              ).replace("LITERAL", literal)
    made = _vorn.Pipeline().execute(source)
    assert repr(made[0]) == (expected if isinstance(expected, str) else repr(expected))
    assert [repr(made[1]), made[2], made[3], made[4]] == [repr(made[0]), False, 2, "ab"]
    assert_leaves_nothing(source)


def test_unpack_count_mismatch_releases_everything():
    live_after("1")
    before = _vorn._debug_live_counts()
    with pytest.raises(RuntimeError):
        _vorn.Pipeline().execute('(a, b) = tuple("x", [2 ** 70], 3)')
    gc.collect()
    assert _vorn._debug_live_counts() == before


EDGE_INTS = [0, -1, 2 ** 30 - 1, 2 ** 30, -(2 ** 30), 2 ** 46 - 1, -(2 ** 46), 2 ** 46, -(2 ** 46) - 1, 2 ** 63]


# Ints at the edges of one digit and of the small ints, through every road that reads an item in
# place (an unpack of a local, an index, `d.get`, a dict read, `len`) and every one that stores
# one (a tuple, list or dict literal, an item store): the same int comes back on each.
def test_edge_ints_cross_every_road():
    source = (
        f"xs = {EDGE_INTS}\n"
        "out = []\n"
        "for v in xs {\n"
        "  t = tuple(v, v)\n"
        "  (a, b) = t\n"
        '  d = {"k": v}\n'
        '  e = dict()\n  e["k"] = v + 0\n'
        '  out.append([a, b, [v][0], d.get("k"), d.get("x", v), d["k"], e["k"], len([v, v])])\n'
        "}\n"
        "out\n"
    )
    assert _vorn.Pipeline().execute(source) == [[v] * 7 + [2] for v in EDGE_INTS]
    assert_leaves_nothing(source)


class Collider:
    """A dict key hashed like the str "k": a lookup of "k" that meets it first compares with its
    own __eq__, which counts its calls (and raises when asked to)."""

    def __init__(self, fail=False):
        self.calls = 0
        self.fail = fail

    def __hash__(self):
        return hash("k")

    def __eq__(self, other):
        self.calls += 1
        if self.fail:
            raise ValueError("compared with " + repr(other))
        return False


READS_OF_K = [
    ('d["k"]', 1),
    ('"k" in d', True),
    ('"k" not in d', False),
    ('if "k" in d { "yes" } else { "no" }', "yes"),
    ('d.get("k")', 1),
    ('d.get("k", 0)', 1),
    ('s = "k"\nd[s] + d.get(s, 5)', 2),
    # The key an expression: the call road of `get`.
    ('ks = ["k"]\nd.get(ks[0], 5)', 1),
]


@pytest.mark.parametrize("read, expected", READS_OF_K)
def test_reads_of_a_local_dict_compare_a_colliding_key_once_each(read, expected):
    key = Collider()
    table = {key: 0, "k": 1}
    # One lookup of "k" as Python makes it: with some hash seeds its probe meets the colliding
    # key twice.
    key.calls = 0
    assert table["k"] == 1
    per_lookup = key.calls
    key.calls = 0
    pipeline = _vorn.Pipeline()
    pipeline.set_global("table", table)
    assert pipeline.execute("f = (d) => {\n" + read + "\n}\nf(table)") == expected
    assert key.calls == per_lookup * (read.count("d[") + read.count(" in d") + read.count("d.get"))


# A record's field read at a constant key the dict holds, answered where the table keeps it: the
# item of each kind as Python reads it, with nothing left behind.
RECORD = {"s": "ab", "l": [1], "f": 1.5, "n": None, "b": True, "i": 7, "big": 2 ** 70}


@pytest.mark.parametrize("read, expected", [
    *[(f'r["{key}"]', value) for key, value in RECORD.items()],
    ('r.get("s")', "ab"),
    ('r.get("f", 0)', 1.5),
    ('len(r["s"])', 2),
])
def test_record_fields_read_at_constant_keys(read, expected):
    source = ('f = (r) => {\n  out = []\n  for i in range(20) { out.append(' + read + ') }\n  [out[0], out[19]]\n}\n'
              'f(' + repr(RECORD) + ')')
    assert _vorn.Pipeline().execute(source) == [expected, expected]
    assert_leaves_nothing(source)


@pytest.mark.parametrize("read", [read for read, _ in READS_OF_K])
def test_a_failing_comparison_is_the_reads_error(read):
    key = Collider()
    table = {key: 0, "k": 1}
    key.fail = True
    pipeline = _vorn.Pipeline()
    pipeline.set_global("table", table)
    with pytest.raises(RuntimeError, match=re.escape("compared with 'k'")):
        pipeline.execute("f = (d) => {\n" + read + "\n}\nf(table)")


class IntCollider:
    """A key hashed like the int 7, counting its comparisons."""

    def __init__(self):
        self.calls = 0

    def __hash__(self):
        return hash(7)

    def __eq__(self, other):
        self.calls += 1
        return False


class OwnContains(dict):
    def __contains__(self, key):
        return key == 3


def test_small_ints_in_containers_answer_as_python_does():
    collider = IntCollider()
    # -1 and -2 share a hash; 7 meets a key of its hash that is no int.
    containers = [
        {collider: 0, 7: 1, -1: 2, 2**40: 3},
        [7, -2, 0],
        (5, -1),
        {7, -1},
        frozenset({0, 8}),
        OwnContains(a=1),
    ]
    probes = [-3, -2, -1, 0, 3, 5, 7, 8, 2**40, -(2**40)]
    pipeline = _vorn.Pipeline()
    pipeline.set_global("containers", containers)
    pipeline.set_global("probes", probes)
    # The int a local and an expression's result: the test in place, and the general one.
    source = "out = []\nfor c in containers { for p in probes { out.append(p in c)\nout.append(p + 0 in c) } }\nout\n"
    collider.calls = 0
    expected = [found for c in containers for p in probes for found in (p in c, p + 0 in c)]
    python_calls = collider.calls
    collider.calls = 0
    assert pipeline.execute(source) == expected
    assert collider.calls == python_calls
    # The same keys read by get, the key a local and an expression's result.
    got = "d = containers[0]\nout = []\nfor p in probes { out.append(d.get(p, 9))\nout.append(d.get(p + 0, 9)) }\nout\n"
    assert pipeline.execute(got) == [containers[0].get(p, 9) for p in probes for _ in range(2)]
    assert_leaves_nothing(source.replace("containers", "[dict(), [1], tuple(2)]").replace("probes", "[1, 2]"))


class Slotted:
    __slots__ = ("x", "y")

    def __init__(self, x):
        self.x = x


class LoudSlotted(Slotted):
    __slots__ = ()

    def __getattribute__(self, name):
        return "loud " + name


READ_X = "f = (o) => {\n  total = 0\n  for i in range(3) { total = total + o.x }\n  total\n}\n"


def test_member_slot_reads_follow_the_objects_and_their_types():
    pipeline = _vorn.Pipeline()
    pipeline.execute(READ_X)
    pipeline.set_global("objects", [Slotted(1), Slotted(2), range(0, 7)])
    # The second object's read finds the slot the first one's left; range keeps stop in a slot
    # of another type.
    assert pipeline.execute("[f(objects[0]), f(objects[1])]") == [3, 6]
    assert pipeline.execute("g = (r) => { r.stop }\n[g(objects[2]), g(range(3)), g(range(1, 9, 2))]") == [7, 3, 9]
    pipeline.set_global("loud", LoudSlotted(5))
    assert pipeline.execute("h = (o) => { o.x + \"!\" }\nh(loud)") == "loud x!"


# The same read where the object is no local (an item of a list): GetAttr's own road.
READ_ITEM_X = "f = (o) => {\n  os = [o]\n  total = 0\n  for i in range(3) { total = total + os[0].x }\n  total\n}\n"


@pytest.mark.parametrize("reader", [READ_X, READ_ITEM_X])
def test_a_changed_type_or_an_empty_slot_takes_pythons_lookup(reader):
    pipeline = _vorn.Pipeline()
    pipeline.execute(reader)
    class Changing:
        __slots__ = ("x",)
    obj = Changing()
    obj.x = 4
    pipeline.set_global("obj", obj)
    assert pipeline.execute("f(obj)") == 12
    del obj.x
    with pytest.raises(RuntimeError, match=r"'Changing' object has no attribute 'x'"):
        pipeline.execute("f(obj)")
    obj.x = 5
    Changing.x = property(lambda self: 100)  # the slot's value stays behind, unreachable
    assert pipeline.execute("f(obj)") == 300
    # Other kinds of attribute value read at the site: each as Python's lookup gives it.
    for value, total in ((-3, -9), (2 ** 70, 3 * 2 ** 70), (1.5, 4.5)):
        Changing.x = property(lambda self, value=value: value)
        assert pipeline.execute("f(obj)") == total
    Changing.x = property(lambda self: None)
    with pytest.raises(RuntimeError, match=r"'int' and 'NoneType'"):
        pipeline.execute("f(obj)")


@pytest.mark.parametrize("body", [
    '(a, b, c) = p\n    t = a + b[0]',
    't = d["k"] + d.get("k", "z") + d.get("missing", "z") + xs[i % 2] + xs[-1]',
    't = ["k" in d, "k" not in d, "q" in s, r.stop]',
    't = d["missing"]',
])
def test_reads_in_place_leave_nothing_behind(body):
    assert_leaves_nothing(
        'f = (p, d, xs, s, r) => {\n  t = 0\n  for i in range(3) {\n    ' + body + '\n  }\n  t\n}\n'
        'f(tuple("x", ["y"], [2 ** 70]), {"k": "v"}, ["a", "b"], set("q"), range(4))')


def test_a_name_cache_entry_taken_over_by_another_name_forgets_the_slot_it_knew():
    # Enough functions that some share an entry of the cache of attribute names: a store's
    # lookup of "y" takes over an entry that a read of "x" left, and the read after it must not
    # find x's slot there.
    obj = Slotted(1)
    names = ["y" if i % 3 == 0 else "x" for i in range(600)]
    source = "\n".join(f"f{i} = (o) => {{\n  o.{name} = 2\n  o.{name}\n}}" if name == "y" else
                       f"f{i} = (o) => {{ o.{name} }}" for i, name in enumerate(names))
    obj.y = 2
    calls = ", ".join(f"f{i}(obj)" for i in range(len(names)))
    pipeline = _vorn.Pipeline()
    pipeline.set_global("obj", obj)
    assert pipeline.execute(source + f"\n[{calls}]") == [getattr(obj, name) for name in names]


# An item read of a list or tuple whose StoreLocal runs with it: the local's old word goes in
# the read's visit (its slot taken by the new item when that was its last reference), whatever
# the old word was and whatever the item needs.
@pytest.mark.parametrize("body, expected", [
    ('x = xs[i % 2]', ["b", "a", "b"]),              # the old slot taken over each time
    ('x = xs[i % 2]\n    y = x', ["b", "a", "b"]),   # the old slot still held by another local
    ('x = nested\n    x = x[0]', [["in"], ["in"], ["in"]]),  # the local was the container itself
    ('x = ints[i % 2]', [2, 1, 2]),                  # a small int over a str
    ('x = 2 ** 70\n    x = xs[0]', ["a", "a", "a"]),  # over a word the visit cannot give back
    ('x = xs[0]\n    x = floats[i % 2]', [2.5, 1.5, 2.5]),  # an item that needs converting
])
def test_item_reads_stored_into_the_local_they_overwrite(body, expected):
    source = ('f = (xs, ints, floats, nested) => {\n  out = []\n  x = "start"\n  for i in range(3) {\n    '
              + body + '\n    out.append(x)\n  }\n  out\n}\n'
              'f(["a", "b"], [1, 2], [1.5, 2.5], [["in"]])')
    result = _vorn.Pipeline().execute(source.replace("range(3)", "range(1, 4)"))
    assert result == expected
    assert_leaves_nothing(source)


def test_an_overwritten_locals_last_object_is_dropped_outside_the_table():
    dropped = []

    class Noted:
        def __del__(self):
            dropped.append(len(dropped))

    pipeline = _vorn.Pipeline()
    pipeline.set_global("make", lambda: [Noted()])
    pipeline.execute('f = (xs) => {\n  x = ""\n  for i in range(3) {\n    x = make()\n    x = xs[0]\n  }\n  x\n}')
    assert pipeline.execute('f(["kept"])') == "kept"
    gc.collect()
    assert dropped == [0, 1, 2]


# `d[k] = <value>` with d and k in locals, taken in one step where the operands allow it: every
# road of the step (through to the store, stopped part way, not started) stores what Python
# would and leaves nothing behind.
@pytest.mark.parametrize("body, expected", [
    ('d[k] = d[k] + ints[i % 2]', {"a": 1, "b": 4}),      # worked out and stored in place
    ('d[k] = d[k] + floats[i % 2]', {"a": 1.5, "b": 5.0}),  # the store's own item a float
    ('t = tuple(1, 2)\n    d[k] = d[k] + t[i % 2]', {"a": 1, "b": 4}),  # a tuple's small int
    ('d[k] = d[k] + ints[i % 2 - 2]', {"a": 1, "b": 4}),  # ... at an index from the end
    ('d[k] = d[k] + big[0]', {"a": 2 ** 70, "b": 2 ** 71}),  # an item no small int
    ('d[k] = xs[i % 2]', {"a": "a", "b": "b"}),           # a read's str
    ('d[k] = k', {"a": "a", "b": "b"}),                   # a local's str
    ('d[k] = d.get(k, 0) + 1', {"a": 1, "b": 2}),         # a counter's tail taken with its read
    ('d[k] = d.get(k, 0) + i', {"a": 2, "b": 4}),         # ... by a local
    ('d.pop(k)\n    d[k] = d.get(k, 5) - i', {"a": 3, "b": 2}),  # ... from a missing key's default
    ('d[k] = d[k] + 1', {"a": 1, "b": 2}),                # ... of d[k]
    ('d.pop(k)\n    c = [0, 0.5, 2][i - 1]\n    d[k] = d.get(k, c) + 1', {"a": 1.5, "b": 3}),  # a default of
    ('n = [1, 0.5, 2][i - 1]\n    d[k] = d.get(k, 0) + n', {"a": 0.5, "b": 3}),  # ... or a step of another kind
    ('d[k] = 0.5\n    d[k] = d[k] + 1', {"a": 1.5, "b": 1.5}),  # ... an item no small int: stopped
    ('d[k] = d[k] + 70368744177663', {"a": 70368744177663, "b": 140737488355326}),  # past the small ints
    ('d[k] = 1.5', {"a": 1.5, "b": 1.5}),                 # an immediate that converts
    ('d[k] = floats[i % 2] * 2', {"a": 3.0, "b": 5.0}),   # a read's float, then the plain road
    ('d[k] = big[0] + 1', {"a": 2 ** 70 + 1, "b": 2 ** 70 + 1}),
    ('d[k] = xs[i % 2] + "!"', {"a": "a!", "b": "b!"}),   # stopped at an Add of strs
    ('d[k] = nested[0][0]', {"a": "in", "b": "in"}),      # stopped at a GetItem of a read
    ('sub[k] = ints[i % 2]', {"a": 1, "b": 2}),           # a dict subclass: not started
    ('d[i] = k', {"a": 0, "b": 0, 1: "b", 2: "a", 3: "b"}),  # an int key: not started
    ('j = i - 2\n    d[j] = d.get(j, 0) + 1\n    d[j] = d[j] + 1', {"a": 0, "b": 0, -1: 2, 0: 2, 1: 2}),  # but counted
])
def test_stores_into_a_local_dict_at_a_local_key(body, expected):
    source = ('f = (xs, ints, floats, big, nested, sub) => {\n  d = {"a": 0, "b": 0}\n  for i in range(1, 4) {\n'
              '    k = xs[i % 2]\n    ' + body + '\n  }\n  if sub { sub } else { d }\n}\n'
              'f(["a", "b"], [1, 2], [1.5, 2.5], [2 ** 70], [["in"]], SUB)')
    pipeline = _vorn.Pipeline()
    pipeline.set_global("SUB", Sub() if body.startswith("sub") else {})
    result = pipeline.execute(source)
    assert dict(result) == expected
    assert_leaves_nothing(source.replace("SUB", "{}"))


class Sub(dict):
    pass


def test_a_store_steps_failure_is_the_failing_instructions():
    pipeline = _vorn.Pipeline()
    pipeline.execute('f = (d, k, xs) => {\n  d[k] = d[k] + xs[0]\n  d\n}')
    with pytest.raises(RuntimeError, match=r"KeyError: 'x'"):
        pipeline.execute('f({"a": 1}, "x", [1])')
    with pytest.raises(RuntimeError, match=r"unsupported operand type\(s\) for \+: 'int' and 'str'"):
        pipeline.execute('f({"a": 1}, "a", ["s"])')
    with pytest.raises(RuntimeError, match=r"IndexError: list index out of range"):
        pipeline.execute('f({"a": 1}, "a", [])')
    assert pipeline.execute('f({"a": 1}, "a", [2])') == {"a": 3}
    pipeline.execute('g = (d, k) => {\n  d[k] = d[k] + 1\n  d\n}')
    with pytest.raises(RuntimeError, match=r"KeyError: 'x'"):
        pipeline.execute('g({"a": 1}, "x")')
    assert pipeline.execute('g({"a": 1}, "a")') == {"a": 2}
    assert_leaves_nothing('f = (d, k, xs) => {\n  d[k] = d[k] + xs[0]\n}\nf({"a": 1}, "x", [[2 ** 70]])')


# Each road of the store's step that reads d at the key: the counter (by `d[s]` or by `get`), the
# general run's own read (a tail that reads a list), and an update at a key worked out.
@pytest.mark.parametrize("store", [
    'd[s] = d[s] + 1',
    'd[s] = d.get(s, 0) + 1',
    'd[s] = d[s] + xs[0]',
    'd[ks[0]] = d[ks[0]] + 1',
])
@pytest.mark.parametrize("fail", [False, True])
def test_a_store_in_one_step_compares_a_colliding_key_as_python(store, fail):
    key = Collider()
    table = {key: 0, "k": 1}
    key.calls = 0
    assert table["k"] == 1
    per_read = key.calls
    key.calls = 0
    table["k"] = 2
    per_store = key.calls
    key.fail = fail
    key.calls = 0
    pipeline = _vorn.Pipeline()
    pipeline.set_global("table", table)
    source = ('f = (d, xs, ks) => {\n  s = "k"\n  ' + store + '\n  d[s]\n}\nf(table, [1], ["k"])')
    if fail:
        with pytest.raises(RuntimeError, match=re.escape("compared with 'k'")):
            pipeline.execute(source)
    else:
        assert pipeline.execute(source) == 3
        assert key.calls == 2 * per_read + per_store


# A read's truth test (the ToBools and the conditional jump after it) taken with the read: the
# same branches and the same values left as the instructions one by one give (`and` and `or`
# leave bools).
TRUTH_BODIES = [
    'if xs[i] { out.append("t") } else { out.append("f") }',
    'out.append(xs[i] or "other")',
    'out.append(xs[i] and "then")',
    'out.append(k in d and xs[i] or "neither")',
    'out.append(if k not in d { "missing" } else { d[k] })',
    'j = keys[i % 2]\n    while d[j] { d[j] = d[j] - 1 }\n    out.append(d[j])',
]


@pytest.mark.parametrize("body", TRUTH_BODIES)
def test_truth_tests_of_reads(body):
    source = ('f = (xs, d) => {\n  out = []\n  for i in range(len(xs)) {\n    k = keys[i % 3]\n    ' + body +
              '\n  }\n  out\n}\nf([0, 1, True, False, None, -2, 2 ** 70, ""], {"a": 2, "b": 0})')
    pipeline = _vorn.Pipeline()
    pipeline.set_global("keys", ["a", "b", "c"])
    expected = _truth_expected(body)
    assert pipeline.execute(source) == expected


def _truth_expected(body):
    xs = [0, 1, True, False, None, -2, 2 ** 70, ""]
    d = {"a": 2, "b": 0}
    keys = ["a", "b", "c"]
    out = []
    for i in range(len(xs)):
        k = keys[i % 3]
        if body.startswith("if xs[i]"):
            out.append("t" if xs[i] else "f")
        elif body.startswith("out.append(xs[i] or"):
            out.append(bool(xs[i] or "other"))
        elif body.startswith("out.append(xs[i] and"):
            out.append(bool(xs[i] and "then"))
        elif body.startswith("out.append(k in d"):
            out.append(bool(k in d and xs[i] or "neither"))
        elif body.startswith("out.append(if"):
            out.append("missing" if k not in d else d[k])
        else:
            j = keys[i % 2]
            while d[j]:
                d[j] = d[j] - 1
            out.append(d[j])
    return out


# `d[w] = d.get(w, default) + n` of the store's own dict and key, in the store's step: the
# default's word as the local or constant holds it, then the plain road where the value needs it.
@pytest.mark.parametrize("value, expected", [
    ('d.get(w, 0) + 1', {"a": 2, "b": 1}),
    ('d.get(w, big) + 1', {"a": 2 ** 70 + 2, "b": 2 ** 70 + 1}),  # a default that stops the step
    ('d.get(w)', {"a": None, "b": None}),
    ('d.get(w, w)', {"a": "a", "b": "b"}),
])
def test_counting_stores_with_get(value, expected):
    source = ('f = (ws, big) => {\n  d = dict()\n  for w in ws {\n    d[w] = ' + value + '\n  }\n  d\n}\n'
              'f(["a", "b", "a"], 2 ** 70)')
    assert _vorn.Pipeline().execute(source) == expected
    assert_leaves_nothing(source)


# A counter into a dict that is a global or a field of a local, `g[w] = g.get(w, 0) + 1`: stored in
# one step where the dict's second read is the first's word, stopped part way (a float item, a
# step past the small ints), not started (a subclass, another instance's dict, an object that is
# no instance), each as Python counts it, with nothing left behind.
@pytest.mark.parametrize("body", [
    'g[w] = g.get(w, 0) + 1',
    'g[w] = g[w] - 2',
    'j = i % 3\n    g[j] = g.get(j, 5) + 1',                     # an int key
    't.d[w] = t.d.get(w, 0) + i',
    't.d[w] = t.d[w] + 1',
    'if i == 30 { g[w] = 0.5 }\n    g[w] = g[w] + 1',           # an item no small int: stopped
    'g[w] = g.get(w, 0) + 70368744177663',                     # past the small ints: stopped
    's.d[w] = s.d.get(w, 0) + 1',                              # a dict subclass: not started
    'u.d[w] = t.d.get(w, 0) + 1',                              # another instance's dict
    'o.d[w] = o.d.get(w, 0) + 1',                              # no instance: the plain road
    'if i == 30 { t.d = u.d }\n    t.d[w] = t.d[w] + 1',        # a field rebound part way
])
def test_counters_into_a_global_or_field_dict_count_as_python_does(body):
    setup = 'g = {"a": 0, "b": 0}\n'
    loop = 'for i in range(60) {\n    w = xs[i % 2]\n    ' + body + '\n  }\n'
    source = ('struct Tally { d }\n' + setup + 'f = (xs, t, u, s, o) => {\n  ' + loop +
              '  [g, t.d, u.d, s.d, o.d]\n}\n'
              'f(["a", "b"], Tally({"a": 0, "b": 0}), Tally({"a": 0, "b": 0}), Tally(SUB), OBJ)')
    pipeline = _vorn.Pipeline()
    pipeline.set_global("SUB", Sub(a=0, b=0))
    pipeline.set_global("OBJ", types.SimpleNamespace(d={"a": 0, "b": 0}))
    got = [dict(d) for d in pipeline.execute(source)]

    class Tally:
        def __init__(self, d):
            self.d = d

    names = {"g": {"a": 0, "b": 0}}
    py_body = re.sub(r"if (.*?) \{ (.*?) \}", r"if \1: \2", body).replace("\n    ", "\n        ")
    exec("def f(xs, t, u, s, o):\n    global g\n    for i in range(60):\n        w = xs[i % 2]\n        " + py_body +
         "\n    return [g, t.d, u.d, s.d, o.d]", names)
    expected = names["f"](["a", "b"], Tally({"a": 0, "b": 0}), Tally({"a": 0, "b": 0}), Tally(Sub(a=0, b=0)),
                          types.SimpleNamespace(d={"a": 0, "b": 0}))
    assert got == [dict(d) for d in expected]
    assert_leaves_nothing(source.replace("SUB", '{"a": 0, "b": 0}').replace("OBJ", 'Tally({"a": 0, "b": 0})'))


# A method of the fused shapes whose name is three letters but not `get` is no lookup: the
# plain road reports the missing method, in the counting store and in a read alike.
@pytest.mark.parametrize("body", ['d[w] = d.got(w, 0) + 1', 'k = d.gex(w)', 'k = d.ge(w)'])
def test_fused_dict_steps_take_only_get(body):
    source = 'f = (ws) => {\n  d = dict()\n  for w in ws {\n    ' + body + '\n  }\n  d\n}\nf(["a", "b", "a"])'
    name = re.search(r"d\.(\w+)", body).group(1)
    with pytest.raises(RuntimeError, match=f"'dict' object has no attribute '{name}'"):
        _vorn.Pipeline().execute(source)


class Rebinder:
    """A key whose comparison calls back into Velmor code (which may rebind module names)."""

    def __init__(self):
        self.callback = None

    def __hash__(self):
        return hash("k")

    def __eq__(self, other):
        if self.callback:
            self.callback(0)
        return False


def test_a_get_whose_comparison_rebinds_the_stores_names_stores_where_they_were():
    # Module code: d and k mirror globals, and the callback rebinds both while d.get looks k up.
    key = Rebinder()
    table = {key: 0, "k": 1}
    other = {}
    pipeline = _vorn.Pipeline()
    pipeline.set_global("table", table)
    pipeline.set_global("other", other)
    pipeline.set_global("key", key)
    # The lookup may compare with the key more than once (as the hash seed has it): the callback
    # gives the same names each time.
    source = ('d = table\nk = "k"\nswap = (x) => { d = [d, other][1]; k = [k, "z"][1]; x }\n'
              'key.callback = swap\nd[k] = d.get(k, 0) + 1\n[d is other, k]')
    assert pipeline.execute(source) == [True, "z"]
    assert table == {key: 0, "k": 2} and other == {}
    key.callback = None



# A list item store that replaces the last reference to a record: a record of numbers and strs
# goes at once; one whose items may run code as they go (an object with a finaliser, directly
# or in an item the record holds twice) goes after the store, the finaliser free to call back
# into the running program.
@pytest.mark.parametrize("record, made", [
    ('[1.5, 2, "s"]', 1),
    ('tuple(1.5, 2, "s")', 1),
    ("[noted()]", 2),
    ("[[noted()], 1.5]", 2),
    ("[pair, pair]", 1),
    ("tuple(pair, pair)", 1),
])
def test_list_stores_drop_replaced_records_as_python(record, made):
    dropped = []

    class Noted:
        def __del__(self):
            dropped.append(report(len(dropped)))

    pipeline = _vorn.Pipeline()
    pipeline.set_global("noted", Noted)
    report = pipeline.execute("report = (n) => { n * 10 }\nreport")
    source = ("f = () => {\n  xs = [0, 1]\n  for i in range(4) {\n    pair = tuple(noted())\n"
              "    xs[i % 2] = RECORD\n    pair = 0\n  }\n  xs[0] = 0\n  xs[1] = 0\n  xs\n}\nf()")
    assert pipeline.execute(source.replace("RECORD", record)) == [0, 0]
    gc.collect()
    # Every step makes the Noted of `pair`, and one more where the record makes its own.
    assert dropped == [10 * n for n in range(4 * made)]
    assert_leaves_nothing(source.replace("RECORD", record).replace("noted()", "1"))


# Literals of handles and numbers stored into list items, many times at one site: a temporary's
# str and a list's, a negative index, the list itself inside its own item (a cycle the collector
# takes), a list read out of a struct field; at the same site a dict between the lists, a struct
# instance in the literal and an index past the end take the general store with its result.
@pytest.mark.parametrize("body, expected", [
    ('ws = ["a", "b" + "c"]\n  xs = [0, 0, 0]\n  for i in range(30) { xs[i % 3] = tuple(ws[i % 2], i, ws[i % 2] + "!") }\n'
     '  [xs, ws]', [[("bc", 27, "bc!"), ("a", 28, "a!"), ("bc", 29, "bc!")], ["a", "bc"]]),
    ('xs = [0, 0]\n  for i in range(30) { xs[-1 - i % 2] = [str(i), i, None] }\n  xs', [["29", 29, None], ["28", 28, None]]),
    ('xs = [0, 0]\n  for i in range(30) { xs[i % 2] = tuple(xs, i) }\n  [xs[0][1], xs[1][1], xs[0][0] is xs]', [28, 29, True]),
    ('b = Box([0, 0])\n  for i in range(30) { b.xs[i % 2] = tuple("k" + str(i), 1.5) }\n  b.xs', [("k28", 1.5), ("k29", 1.5)]),
    ('xs = [0, 0]\n  d = dict()\n  for i in range(30) {\n    c = if i % 7 == 6 { d } else { xs }\n'
     '    c[i % 2] = tuple(str(i), i)\n  }\n  [xs, d]', [[("28", 28), ("29", 29)], {0: ("20", 20), 1: ("27", 27)}]),
    ('xs = [0, 0]\n  for i in range(30) { xs[i % 2] = if i % 9 == 8 { tuple("p", P(i)) } else { tuple("s", i) } }\n'
     '  [xs[0], str(xs[1][1])]', [("s", 28), "29"]),
])
def test_literals_stored_into_list_items(body, expected):
    source = 'struct Box { xs }\nstruct P { x }\nf = () => {\n  BODY\n}\nf()'.replace("BODY", body)
    assert _vorn.Pipeline().execute(source) == expected
    assert_leaves_nothing(source)


def test_a_literal_stored_past_a_lists_end_fails_as_pythons():
    source = ('f = () => {\n  xs = [0, 0]\n  for i in range(30) { xs[i % 2 + (i // 25) * 5] = tuple("s" + str(i), i) }\n'
              '  xs\n}\nf()')
    with pytest.raises(RuntimeError, match=re.escape("list assignment index out of range")):
        _vorn.Pipeline().execute(source)
    assert_leaves_nothing(source)


# A list store of a number over a number, many times at one site: an item only the list holds
# may be taken over by the new number, one another holder shares never is. Across Python's shared
# small ints, across one digit to two, into a big int, between ints and floats, negative.
@pytest.mark.parametrize("start, step", [
    (1000, 7), (-1000, -7), (200, 1), (-300, 3), (2 ** 30 - 150, 1), (-(2 ** 30) + 150, -1),
    (2 ** 46 - 150, 1), (2 ** 60, -(2 ** 58)), (0.5, 0.25), (1000, 0.5), (2.5, -1.0), (3, 0),
])
def test_list_number_stores_keep_shared_items(start, step):
    def fresh():
        return [start + 0 * k + k * step for k in range(4)]

    expected = fresh()
    for i in range(200):
        expected[i % 4] = expected[i % 4] + step
    pipeline = _vorn.Pipeline()
    run = pipeline.execute("(xs, step) => {\n  for i in range(200) {\n    j = i % 4\n"
                           "    xs[j] = xs[j] + step\n  }\n  xs\n}")
    alone, shared = fresh(), fresh()
    held = tuple(shared)
    before = [repr(x) for x in held]
    assert run(alone, step) == expected and run(shared, step) == expected
    assert [type(x) for x in alone] == [type(x) for x in expected]
    assert [repr(x) for x in held] == before
    assert_leaves_nothing("xs = [1000, 2000.5, 3000]\nfor i in range(50) { xs[i % 3] = xs[i % 3] + 1 }")


# Loops over lists and tuples started on every step of another, which reuse one iterator
# object: nested, left by break, over a list that drops the last reference to its items as it
# ends (whose finaliser runs a loop of its own), and over a subclass, which takes Python's road.
@pytest.mark.parametrize("body, expected", [
    ('for k in ["a", "b"] { for m in tuple(1, 2) { out.append(k + str(m + i)) } }',
     ["a1", "a2", "b1", "b2", "a2", "a3", "b2", "b3"]),
    ('for k in [10, 20, 30] { if k > 10 { break }\n out.append(k + i) }', [10, 11]),
    ('for k in [noted(i)] { out.append(i)\n out.append(i + 100) }', [0, 100, 1, 101]),
    ('for k in sub([i, i + 1]) { out.append(k) }', [0, 1, 1, 2]),
])
def test_loops_started_in_loops(body, expected):
    out_of_finaliser = []

    class Noted:
        def __init__(self, n):
            self.n = n

        def __del__(self):
            out_of_finaliser.append(self.n)
            total(self.n)

    class Sub(list):
        pass

    pipeline = _vorn.Pipeline()
    pipeline.set_global("noted", Noted)
    pipeline.set_global("sub", Sub)
    total = pipeline.execute('total = (n) => { s = 0\n for x in [n, n] { s = s + x }\n s }\ntotal')
    source = "f = () => {\n  out = []\n  for i in range(2) {\n    " + body + "\n  }\n  out\n}\nf()"
    assert pipeline.execute(source) == expected
    assert out_of_finaliser == ([0, 1] if "noted" in body else [])
    assert_leaves_nothing(source.replace("noted(i)", "i").replace("sub(", "list("))


# `k in xs` of two locals in a loop: exact lists and tuples are tested in the fused step as dicts
# and sets are, an element's own __eq__ (which may run Python code, or fail) asked as Python asks it.
class Loud:
    def __init__(self, log, fail=False):
        self.log, self.fail = log, fail

    def __eq__(self, other):
        self.log.append(other)
        if self.fail:
            raise ValueError("no comparing")
        return other == "hit"

    __hash__ = object.__hash__


def test_membership_in_a_list_or_tuple_local_answers_as_python_does():
    f = _vorn.Pipeline().execute(
        'f = (xs, ks) => {\n  out = []\n  for k in ks {\n    a = k in xs\n    b = k not in xs\n'
        '    if k in xs { out.append(tuple(k, a, b)) } else { out.append(tuple(k, a, b)) }\n  }\n  out\n}\nf')
    ks = ["alpha", "x", "hit", "beta"]
    for xs in (["alpha", "beta"], ("alpha", "beta"), [], ("beta",)):
        assert f(xs, ks) == [(k, k in xs, k not in xs) for k in ks]
    log = []
    assert f([Loud(log), "alpha"], ["hit", "zeta"]) == [("hit", True, False), ("zeta", False, True)]
    assert log == ["hit"] * 3 + ["zeta"] * 3
    with pytest.raises(ValueError, match="no comparing"):
        f((Loud([], fail=True),), ["hit"])
    assert_leaves_nothing('xs = ["alpha", [2 ** 70]]\nks = ["alpha", "b"]\nn = 0\n'
                          'for k in ks { if k in xs { n = n + 1 } }\nn')


# `x in c` where x is no local (an item read, a call's result): the In arm's first try answers
# exact dicts, sets, lists and tuples at a str or small int item, and a str in a str; anything
# else (a range, a struct's op_in, a str in a list of objects whose __eq__ fails) goes the
# general way, with Python's own answers and errors.
def test_membership_of_a_computed_item_answers_as_python_does():
    f = _vorn.Pipeline().execute(
        'f = (items, c) => {\n  out = []\n  for i in range(len(items)) {\n'
        '    out.append(tuple(items[i] in c, items[i] not in c))\n  }\n  out\n}\nf')
    items = ["a", "b", 3, 70, "ab"]
    for c in ({"a": 1, 3: 0}, {"b", 70}, ["a", 3, "ab"], ("b",), frozenset({3}), "xaby", range(5), [], {}):
        checked = items if not isinstance(c, str) else ["a", "b", "ab"]
        assert f(checked, c) == [(x in c, x not in c) for x in checked], c
    with pytest.raises(TypeError):
        f([3], "abc")
    log = []
    assert f(["hit", 2], [Loud(log)]) == [(True, False), (False, True)]
    assert log == ["hit", "hit", 2, 2]
    with pytest.raises(ValueError, match="no comparing"):
        f(["x"], (Loud([], fail=True),))
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        f([[1]], {"a": 1})
    assert_leaves_nothing('xs = ["a", "b"]\nd = {"a": [2 ** 70]}\nn = 0\n'
                          'for i in range(4) { if xs[i % 2] in d { n = n + 1 } }\nn')
