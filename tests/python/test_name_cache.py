"""Remembered name lookups never outlive what they remember: a function that has read a builtin,
a global or a captured name many times sees every later rebinding, shadowing and removal, and
closures made afresh from one code each see their own captures."""
import types

import pytest

from velmor import _vorn


def test_a_remembered_builtin_follows_rebinding_from_python_and_from_velmor():
    p = _vorn.Pipeline()
    p.execute("probe = () => { len([1, 2, 3]) }")
    assert p.execute("[probe(), probe(), probe()]") == [3, 3, 3]
    p.set_global("len", lambda xs: 42)  # in place, from Python
    assert p.execute("[probe(), probe()]") == [42, 42]
    p.execute("len = (xs) => { 7 }")  # now a global of the VM as well
    assert p.execute("[probe(), probe()]") == [7, 7]


def test_block_names_shadow_and_go_away():
    p = _vorn.Pipeline()
    assert p.execute(
        "seen = () => { abs(-2) }\n"
        "r = [seen(), seen()]\n"
        "if True {\n  abs = (x) => { 100 }\n  r.append(seen())\n}\n"
        "r.append(seen())\nr"
    ) == [2, 2, 100, 100]
    assert p.execute(
        "probe = () => { fresh }\n"
        "out = []\n"
        "for i in range(3) {\n  fresh = i * 10\n  out.append(probe())\n}\nout"
    ) == [0, 10, 20]
    with pytest.raises(RuntimeError, match="NameError: name 'fresh' is not defined"):
        p.execute("probe()")


@pytest.mark.parametrize("source, expected", [
    # One code, scopes that capture the name or leave it to the builtin, alternately.
    ('mk = (flag) => {\n  if flag { str = "shadow" }\n  () => { str }\n}\n'
     '[mk(False)() == "shadow", mk(True)(), mk(False)() == "shadow", mk(True)()]',
     [False, "shadow", False, "shadow"]),
    # Captures at two depths, each closure with its own values.
    ("deep = (k) => { (j) => { () => { k * 10 + j } } }\n[deep(1)(2)(), deep(3)(4)(), deep(5)(6)()]",
     [12, 34, 56]),
    # A parameter named like a builtin, in fresh scopes of one code.
    ("mk = (len) => { () => { len } }\n[mk(1)(), mk(2)(), len([1])]", [1, 2, 1]),
    # Recursion through the own name from closures made in a loop.
    ("mk = (base) => { f = (n) => { if n == 0 { base } else { f(n - 1) + 1 } }\n f }\n"
     "out = []\nfor b in range(3) { out.append(mk(b)(3)) }\nout", [3, 4, 5]),
])
def test_fresh_scopes_of_one_code(source, expected):
    assert _vorn.Pipeline().execute(source) == expected


def test_module_level_loops_see_rebinding_and_moved_globals():
    p = _vorn.Pipeline()
    # A builtin read at module level by one code run twice, rebound from Python in place
    # between the runs, then shadowed from Velmor in the middle of a loop.
    text = "out = []\nfor i in range(3) { out.append(len(\"ab\")) }\nout"
    code = p.compile(text)
    assert p.execute_code(code, text) == [2, 2, 2]
    p.set_global("len", lambda xs: 42)
    assert p.execute_code(code, text) == [42, 42, 42]
    assert p.execute(
        "out = []\n"
        "for i in range(4) {\n"
        "  out.append(len(\"ab\"))\n"
        "  if i == 1 { len = (xs) => { 7 } }\n"
        "}\nout"
    ) == [42, 42, 7, 7]
    # Block names come and go around a remembered store, so the stored name changes position
    # in the globals table; neighbouring names keep their own values.
    assert p.execute(
        "pairs = []\n"
        "for i in range(5) {\n"
        "  if True {\n"
        "    if i % 2 == 0 { a = i }\n"
        "    b = i * 10\n"
        "    if i % 2 == 0 { pairs.append([a, b]) } else { pairs.append(b) }\n"
        "  }\n"
        "}\npairs"
    ) == [[0, 0], 10, [2, 20], 30, [4, 40]]
    p.execute("total = 0\nfor i in range(5) { total = total + i }")
    assert p.get_global("total") == 10
    # A remembered store into the host's globals while block names before it come and go
    # (moving it in the host's table); Python reads the host's value after each run.
    text = (
        "for i in range(6) {\n"
        "  if i % 2 == 0 { if True { tmp = i } }\n"
        "  total = total + i\n"
        "  if i % 3 == 0 { if True { other = i } }\n"
        "}\ntotal"
    )
    code = p.compile(text)
    assert p.execute_code(code, text) == 25
    assert p.get_global("total") == 25
    assert p.execute_code(code, text) == 40
    assert p.get_global("total") == 40


@pytest.mark.parametrize("source, expected", [
    # A captured name stored and read back by the closure itself, in two scopes of one code
    # taking turns.
    ("mk = () => {\n  k = 1\n  step = () => { k = k + 1\n k }\n  step\n}\n"
     "s = mk()\nt = mk()\n[s(), s(), t(), s(), t()]", [2, 3, 2, 4, 3]),
    ("mk = () => {\n  k = 1\n  step = () => { r = k\n k = k * 2\n r }\n  step\n}\n"
     "s = mk()\n[s(), s(), s(), mk()()]", [1, 2, 4, 1]),
    # The own name rebound between recursive runs: each function keeps reading its own.
    ("mk = () => {\n  f = (n) => { if n == 0 { 0 } else { f(n - 1) + 1 } }\n  a = f(4)\n"
     "  g = f\n  f = (n) => { if n == 0 { 50 } else { f(n - 1) + 1 } }\n  [a, f(4), g(4)]\n}\nmk()",
     [4, 54, 4]),
    ("f = (n) => { if n == 0 { 0 } else { f(n - 1) + 1 } }\nr = [f(3)]\ng = f\n"
     "f = (n) => { 100 }\nr.append(g(3))\nr.append(f(3))\nr", [3, 3, 100]),
    # A recursive closure that outlives the call that made it, beside fresh ones of one code.
    ('mk = () => { h = (n) => { if n == 0 { "done" } else { h(n - 1) } }\n h }\n'
     "x = mk()\n[x(5), mk()(2), x(1)]", ["done", "done", "done"]),
    # Recursive closures of one code taking turns, each reading its own name in its own scope.
    ("mk = (b) => { f = (n) => { if n == 0 { b } else { f(n - 1) } }\n f }\nx = mk(1)\ny = mk(2)\n"
     "[x(3), y(3), x(1), y(0), x(2)]", [1, 2, 1, 2, 1]),
    # Recursive closures made, run and dropped in turn: a later one may take an earlier one's
    # memory, and must read its own cell.
    ("mk = (b) => { f = (n) => { if n == 0 { b } else { f(n - 1) + 1 } }\n f(3) }\n"
     "[mk(0), mk(10), mk(20), mk(30)]", [3, 13, 23, 33]),
    # Two functions each calling itself and the other, their reads of the two names interleaved.
    ("f = (n) => { if n <= 0 { 1 } else { f(n - 1) + g(n - 2) } }\n"
     "g = (n) => { if n <= 0 { 2 } else { g(n - 1) + f(n - 2) } }\n[f(6), g(6)]", [31, 32]),
])
def test_names_remembered_by_the_code_follow_every_store(source, expected):
    p = _vorn.Pipeline()
    assert p.execute(source) == expected
    assert p.execute(source) == expected  # once more with everything remembered


def test_codes_made_and_dropped_in_turn_read_their_own_names():
    # Each run compiles a new module code and drops it afterwards, so a later code may be made
    # where an earlier one was: the same name position reads another global (or builtin) in
    # each, and a remembered read of the earlier code must never answer for the later one.
    p = _vorn.Pipeline()
    p.execute("alpha = 1\nbeta = 20\nwrap = (v) => { v }")
    reads = [("alpha", 1), ("beta", 20), ('len("abc")', 3), ("abs(-4)", 4)]
    for i in range(24):
        text, value = reads[i % len(reads)]
        assert p.execute(f"out = 0\nfor j in range(3) {{ out = out + {text} }}\nout") == 3 * value
        assert p.execute(f"wrap({text})") == value


class CountedList(list):
    def __len__(self):
        return 99


def test_len_of_a_local_read_in_a_loop():
    # `len(x)` of the builtin over a local is read in place for the exact built-in containers;
    # anything else, a rebinding of `len` and a failing call take the call as before.
    p = _vorn.Pipeline()
    p.execute("sizes = (x) => {\n  out = []\n  for i in range(3) { out.append(len(x)) }\n  out\n}")
    for text, size in [('"héllo"', 5), ("[1, 2, 3]", 3), ('{"a": 1}', 1), ('""', 0)]:
        assert p.execute(f"sizes({text})") == [size] * 3, text
    p.set_global("counted", CountedList([1]))
    p.set_global("frozen", frozenset([1, 2]))
    p.set_global("numbers", {1, 2, 3, 4})
    p.set_global("pair", (1, 2))
    assert p.execute("[sizes(counted), sizes(frozen), sizes(numbers), sizes(pair)]") == [
        [99] * 3, [2] * 3, [4] * 3, [2] * 3]
    with pytest.raises(RuntimeError, match="object of type 'int' has no len"):
        p.execute("sizes(5)")
    assert p.execute(
        "s = \"abc\"\nout = []\n"
        "for i in range(4) {\n  out.append(len(s))\n  if i == 1 { len = (v) => { -1 } }\n}\nout"
    ) == [3, 3, -1, -1]


@pytest.mark.parametrize("form", [
    "ns.a{i}",  # a global receiver
    "f = (o) => {{ o.a{i} + o.a{i} - o.a{i} }}\nf(ns)",  # a local receiver, read several times
    "ns.a{i} = -ns.a{i}\nns.a{i} = -ns.a{i}\nns.a{i}",  # written back and read
])
def test_attribute_names_follow_each_code(form):
    # Codes made one after another (a freed code's memory is reused by the next) and more of them
    # than the remembered names have room for: every one reads and writes the attribute its own
    # text names, at the same name position as all the others.
    p = _vorn.Pipeline()
    ns = types.SimpleNamespace(**{f"a{i}": i for i in range(600)})
    p.set_global("ns", ns)
    for i in range(600):
        assert p.execute(form.format(i=i)) == i
    # Functions kept alive and called again after all the others filled the room.
    p.execute("getters = [(o) => { o.a5 }, (o) => { o.a77 }, (o) => { o.a599 }]")
    for _ in range(3):
        assert p.execute("[getters[0](ns), getters[1](ns), getters[2](ns)]") == [5, 77, 599]
        for i in range(300):
            p.execute(f"ns.a{i}")
