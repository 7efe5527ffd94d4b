"""The semantic, function-shape, scope and ND-callback lints, as lint_code reports them (the
style check off, every other default on). Each row lists everything reported for its text, so
that the interplay of the checks is part of the expectation."""
import pytest

from lint_support import places, rows

NO_WILDCARD = "Match has no wildcard branch; exhaustiveness depends on runtime values"
BOOL = "Redundant comparison with boolean literal"
TRUE_BRANCH = "Dead branch: previous condition is always True"
ENDLESS = "Loop condition is always True and body has no break"
ND_HINT = "Accumulate through a reduction (fold/reduce), not a write to the enclosing scope"
ND_CALL_HINT = "If the call mutates the receiver, accumulate through a reduction (fold/reduce) instead"


@pytest.mark.parametrize("source, expected", [
    # I101 and its suggestions.
    ("x = 1\nif x == True { }\n", [("I101", 2, 4, BOOL, "x")]),
    ("x = 1\ny = x == False\n", [("I101", 2, 5, BOOL, "not x")]),
    ("x = 1\ny = x != True\n", [("I101", 2, 5, BOOL, "not x")]),
    ("x = 1\ny = x != False\n", [("I101", 2, 5, BOOL, "x")]),
    ("x = 1\ny = True == x\n", [("I101", 2, 5, BOOL, "x")]),
    ("a = 1\nb = 2\ny = a < b < True\n", []),
    # I102.
    ("x = 1\nx = x\n", [("I102", 2, 1, "Self-assignment has no effect", "remove")]),
    ("x = 1\ny = 2\nx = y\nx = x + 1\na = 1\na = y = a\n", []),
    # W301.
    ("c = 1\nif True { 1 } elif c { 2 } else { 3 }\n",
     [("W301", 2, 15, TRUE_BRANCH, None), ("W301", 2, 28, TRUE_BRANCH, None)]),
    ("if False { 1 } else { 2 }\n", [("W301", 1, 10, "Dead branch: condition is always False", None)]),
    # W302, with the W200 of the loop variable nobody reads.
    ("x = 0\nwhile True { x = x + 1 }\n", [("W302", 2, 1, ENDLESS, None)]),
    ("done = 1\nwhile True { if done { break } }\n", []),
    ("xs = []\nwhile True { for i in xs { break } }\n",
     [("W302", 2, 1, ENDLESS, None), ("W200", 2, 18, "Variable 'i' is defined but never used", None)]),
    # W303 (continue does not end the search).
    ("running = True\nn = 0\nwhile running { n = n + 1 }\n",
     [("W303", 3, 1, "Loop condition 'running' is never modified in the body; the loop cannot terminate normally",
       None)]),
    ("c = True\nwhile c { continue }\n",
     [("W303", 2, 1, "Loop condition 'c' is never modified in the body; the loop cannot terminate normally", None)]),
    ("running = True\nn = 0\nwhile running { running = False }\nwhile running { n = n + 1; break }\n", []),
    # W304.
    ("d = dict()\ny = d['key'] ?? 0\n",
     [("W304", 2, 5, "'??' only coalesces None: ['key'] still raises KeyError when the key is missing",
       "use .get('key') ?? default")]),
    ("d = dict()\ne = dict()\ny = d['a'] ?? e['b'] ?? 0\nz = 0 ?? d['a']\nk = 1\nw = d[k] ?? 0\n",
     [("W304", 3, 5, "'??' only coalesces None: ['a'] still raises KeyError when the key is missing",
       "use .get('a') ?? default"),
      ("W304", 3, 15, "'??' only coalesces None: ['b'] still raises KeyError when the key is missing",
       "use .get('b') ?? default")]),
    ("d = dict()\ny = (d['a', 'b']) ?? 0\n",
     [("W304", 2, 5, "'??' only coalesces None: [('a', 'b')] still raises KeyError when the key is missing",
       "use .get(('a', 'b')) ?? default")]),
    # I100 (the lambda's unread parameters are W201 where there are any).
    ("fact = (n) => { if n <= 1 { 1 } else { n * fact(n - 1) } }\n",
     [("I100", 1, 44, "Recursive call to 'fact' is not in tail position - consider restructuring for TCO", None)]),
    ("loop = (n, acc) => { if n == 0 { acc } else { loop(n - 1, acc + n) } }\n"
     "g = (n) => { return g(n - 1) }\nfib = (n) => { fib(n - 1) + fib(n - 2) }\n", []),
    ("f = (n) => { f(n - 1); 0 }\n",
     [("I100", 1, 14, "Recursive call to 'f' is not in tail position - consider restructuring for TCO", None)]),
    ("ok = 1\nf = (n) => { ok and f(n) }\n",
     [("I100", 2, 21, "Recursive call to 'f' is not in tail position - consider restructuring for TCO", None)]),
])
def test_semantic_checks(source, expected):
    assert rows(source) == expected


def test_function_shape_thresholds():
    source = "a = 1\nif a { while a { for x in a { x } } }\n"
    assert rows(source, max_nesting_depth=2) == [("I200", 2, 18, "Nesting depth 3 exceeds threshold 2", None)]
    assert rows(source, max_nesting_depth=3) == rows(source, max_nesting_depth=0) == []
    branchy = "f = (a, b, c) => { if a { 1 } elif b { 2 }; while c { c = a and b or c } }\n"
    assert rows(branchy, max_cyclomatic_complexity=5) == [
        ("I201", 1, 5, "Function cyclomatic complexity is 6, threshold is 5", None)]
    assert rows(branchy, max_cyclomatic_complexity=6) == rows(branchy, max_cyclomatic_complexity=0) == []
    matching = "f = (v) => { match v { 1 => { 1 } 2 => { 2 } 3 => { 3 } _ => { 4 } } }\n"
    assert places(matching, max_cyclomatic_complexity=3) == [("I201", 1, 5)]
    assert places(matching, max_cyclomatic_complexity=4) == []
    long_body = "f = () => {\n" + "  1\n" * 31 + "}\n"
    assert rows(long_body) == [("I202", 1, 5, "Function has 31 statements, threshold is 30", None)]
    assert rows(long_body, max_function_length=31) == []


def test_parameter_count_and_unread_parameters():
    many = "f = (a, b, c, d, e, f, g) => { }\n"
    unread = [("W201", 1, col) for col in range(6, 25, 3)]
    assert places(many) == [("I203", 1, 5)] + unread
    assert rows(many)[0] == ("I203", 1, 5, "Function has 7 parameters, threshold is 6", None)
    assert places(many, max_parameters=0) == unread
    with_self = "f = (self, a, b, c, d, e, f) => { a + b + c + d + e + f }\n"
    assert places(with_self) == []
    assert places("f = (a, *rest) => { }\n") == [("W201", 1, 6), ("W201", 1, 10)]


def test_matches_without_a_catch_all_case():
    # When the semantic driver fails (here on the module-level return), the syntax-tree I103
    # stays, with its suggestion; when it succeeds, only its own I103 can appear.
    failing = "v = 1\nmatch v { 1 => { 2 } 2 => { 3 } }\nreturn 1\n"
    found = rows(failing)
    assert found[0] == ("I103", 2, 1, NO_WILDCARD, "_ => { ... }")
    assert [r[0] for r in found] == ["I103", "E400"]
    for fine in ("v = 1\nmatch v { 1 => { 2 } _ => { 3 } }\nreturn 1\n",
                 "v = 1\nmatch v { 1 => { 2 } other => { other } }\nreturn 1\n"):
        assert [r[0] for r in rows(fine)] == ["E400"]
    guarded = "v = 1\nflag = 1\nmatch v { 1 => { 2 } _ if flag => { 3 } }\nreturn 1\n"
    assert [r[0] for r in rows(guarded)] == ["I103", "E400"]
    assert all(d[4] is None for d in rows("f = (v) => { match v { 1 => { 2 } } }\nf(1)\n") if d[0] == "I103")


def test_impure_calls_in_parallel_broadcasts():
    body = "xs = [1]\nys = xs.[(x) => { print(x) }]\n"
    found = rows("pragma('nd_mode', ND.thread)\n" + body)
    assert ("W401", 3, 19, "Side effect in broadcast: 'print' is impure; it runs per element in unspecified order",
            None) in found
    assert not [r for r in rows(body) if r[0] == "W401"]
    assert not [r for r in rows("pragma('nd_mode', ND.sequential)\n" + body) if r[0] == "W401"]


@pytest.mark.parametrize("source, options, expected", [
    # Module-level bindings are never reported; the same inside a lambda is.
    ("x = 1\nf = () => { y = 1 }\n", {}, [("W200", 2, 13, "Variable 'y' is defined but never used", None)]),
    ("f = (self, _a) => { }\n", {}, []),
    ("xs = []\nfor (x, *rest) in xs { x }\n", {}, [("W201", 2, 10, "Parameter 'rest' is never used", None)]),
    ("g()\ng = () => { 1 }\n", {"check_names": True}, [("E200", 1, 1, "Name 'g' is not defined", None)]),
    ("f = () => { g() }\ng = () => { 1 }\n", {"check_names": True}, [("E200", 1, 13, "Name 'g' is not defined", None)]),
    ("print(fold, ND, META)\n", {"check_names": True}, []),
    # Shadowing: W204 and then W200 at one position.
    ("total = 0\nf = () => { total = 0 }\n", {},
     [("W204", 2, 13, "'total' shadows variable from outer scope", None),
      ("W200", 2, 13, "Variable 'total' is defined but never used", None)]),
    ("total = 0\nf = () => { total = total + 1 }\ng = () => { _total = 0 }\n", {}, []),
    ("total = 0\nxs = []\nfor x in xs { total = x }\n", {}, []),
    # Wild and selective imports.
    ("x = import('m', wild=True)\n", {},
     [("W202", 1, 1, "Wild import returns None; assignment is useless",
       'Use import("...", wild=True) without assignment')]),
    ("import('m', 'a', 'b:c')\nprint(a, c)\n", {"check_names": True}, []),
    ("import('m', 'a', x=1)\nprint(a)\n", {"check_names": True}, [("E200", 2, 7, "Name 'a' is not defined", None)]),
    ("f = () => { for x in x { } }\n", {}, []),
    # Recursion sees its own name; `for x in x` reads the loop variable.
    ("f = () => { g = (n) => { g(n) }; g(1) }\n", {}, []),
    # Attribute and item targets are no uses: `items` stays unread.
    ("obj = 1\nv = 2\nf = () => { obj.field = v; items = []; items[0] = v }\n", {},
     [("W200", 3, 28, "Variable 'items' is defined but never used", None)]),
    ("v = 1\nf = () => { match v { n => { 1 } } }\n", {}, [("W200", 2, 23, "Variable 'n' is defined but never used", None)]),
    # The guard reads the case's binding; the semantic driver's own I103 (no suggestion).
    ("v = 1\nf = () => { match v { (a, _) if a => { 1 } } }\n", {}, [("I103", 2, 13, NO_WILDCARD, None)]),
    ("f = () => { with h = open('p') { 1 } }\n", {}, [("W200", 1, 18, "Variable 'h' is defined but never used", None)]),
    ("with h = open('p') { 1 }\n", {}, []),
    ("f = () => { struct P { x; y } }\n", {}, [("W200", 1, 20, "Variable 'P' is defined but never used", None)]),
])
def test_scope_analysis(source, options, expected):
    assert rows(source, **options) == expected


def test_keyword_names():
    # Words of the grammar that it also takes as plain names, where the keyword cannot stand.
    assert rows("f = (while) => { 1 }\n") == [
        ("W203", 1, 6, "'while' is a language keyword, avoid using it as a name", None),
        ("W201", 1, 6, "Parameter 'while' is never used", None)]
    assert places("xs = []\nfor op in xs { 1 }\n") == [("W203", 2, 5), ("W200", 2, 5)]
    assert places("f = (attr) => { attr }\n") == []


@pytest.mark.parametrize("source, expected", [
    ("acc = []\nxs = [1]\n~>(xs, (x) => { acc.append(x) })\n",
     [("E205", 3, 17, "'acc' is mutated inside a parallel ND callback; the captured scope is read-only", ND_HINT)]),
    ("acc = len([])\nxs = [1]\n~>(xs, (x) => { acc.append(x) })\n",
     [("W205", 3, 17, "'acc' may be mutated by '.append()' inside a parallel ND callback; the captured scope is "
       "read-only", ND_CALL_HINT)]),
    ("acc = []\nxs = [1]\n~>(xs, (x) => { acc.get(x) })\n~>(xs, (x) => { acc.items.append(x) })\n", []),
    ("acc = []\nxs = [1]\n~>(xs, (x) => { acc[0] = x })\n",
     [("E205", 3, 17, "'acc' is mutated inside a parallel ND callback; the captured scope is read-only", ND_HINT)]),
    ("total = 0\nxs = [1]\n~>(xs, (x) => { total = total + x })\n",
     [("E205", 3, 17, "'total' is reassigned inside a parallel ND callback; the captured scope is read-only",
       ND_HINT)]),
    ("total = 0\nxs = [1]\n~>(xs, (x) => { total = x })\n",
     [("W204", 3, 17, "'total' shadows variable from outer scope", None),
      ("W200", 3, 17, "Variable 'total' is defined but never used", None)]),
    # A lambda passed by name is checked where its body lies, once for equal findings.
    ("acc = []\nxs = [1]\nf = (x) => { acc.append(x) }\n~>(xs, f)\n~>(xs, f)\n",
     [("E205", 3, 14, "'acc' is mutated inside a parallel ND callback; the captured scope is read-only", ND_HINT)]),
    ("acc = []\nf = (x) => { acc.append(x) }\nf(1)\n", []),
])
def test_nd_callback_writes(source, expected):
    assert rows(source) == expected


def test_nd_callback_struct_methods():
    struct = ("struct Counter {\n  n\n  inc(self) => { self.n = self.n + 1 }\n  get(self) => { self.n }\n}\n"
              "c = Counter(0)\nxs = [1]\n")
    assert places(struct + "~>(xs, (x) => { c.inc() })\n") == [("W201", 8, 9), ("E205", 8, 17)]
    assert places(struct + "~>(xs, (x) => { c.get() })\n") == [("W201", 8, 9)]
    assert places(struct + "~>(xs, (x) => { c.append(x) })\n") == []
