"""`match` and destructuring through the pipeline: literal, sequence, or- and guarded arms, the
order in which bindings land, what a guard that fails leaves behind, the names of struct and
enum patterns and their errors, and destructuring assignments and loop targets."""
import pytest

from velmor import _vorn

from live_counts import assert_leaves_nothing


@pytest.fixture
def p():
    return _vorn.Pipeline()


def first_line_of_error(p, source):
    with pytest.raises(RuntimeError) as info:
        p.execute(source)
    return str(info.value).splitlines()[0]


MATCHES = [
    # Literals, negative ones and byte strings included.
    ('match b"x" { b"x" => { 1 } _ => { 2 } }', 1),
    ('match b"y" { b"x" => { 1 } _ => { 2 } }', 2),
    ("match -5 { 5 => { 'pos' } -5 => { 'neg' } _ => { 'no' } }", "neg"),
    ("match 5 { -5 => { 'neg' } _ => { 'no' } }", "no"),
    ("match -2.5 { -2.5 => { 'f' } _ => { 'no' } }", "f"),
    ("match -2**80 { -1208925819614629174706176 => { 'big' } _ => { 'no' } }", "big"),
    ("match -9223372036854775808 { -9223372036854775808 => { 'min' } _ => { 'no' } }", "min"),
    ("match 1.0 { 1 => { 'one' } _ => { 'no' } }", "one"),
    ("match None { 0 => { 'zero' } None => { 'none' } }", "none"),
    ("match 'abc' { 'ab' => { 1 } 'abc' => { 2 } }", 2),
    # Or-patterns take the first alternative that fits.
    ("match 3 { 1 | 2 => { 'low' } 3 | 4 => { 'mid' } _ => { 'high' } }", "mid"),
    ("match [1, 9] { (1, x) | (x, 1) => { x } }", 9),
    # Sequences: any iterable, stars, nesting.
    ("match [1, 2, 3] { (a, b) => { 'two' } (a, b, c) => { a + b + c } }", 6),
    ("match 'hey' { (a, *rest) => { [a, rest] } }", ["h", ["e", "y"]]),
    ("match [1, [2, 3]] { (a, (b, c)) => { [c, b, a] } }", [3, 2, 1]),
    ("match [5, [0, 7]] { (a, (1, b)) => { 'one' } (a, (0, b)) => { [a, b] } }", [5, 7]),
    ("match [5, [0, 2**70]] { (a, (0, 1)) => { 'one' } (a, (0, b)) => { b - 2**70 } }", 0),
    ("match [1, 2, 3, 4] { (first, *_, last) => { [first, last] } }", [1, 4]),
    ("match 5 { (a, *rest) => { 'seq' } _ => { 'other' } }", "other"),
    # Exact lists and tuples: a later element that fails drops what the earlier ones bound.
    ("a = 0\nmatch [2, 3] { (a, 4) => { 'no' } (b, c) => { [a, b * c] } }", [0, 6]),
    ("match tuple(1, [2, 3], 4) { (x, (y, 9), z) => { 'no' } (x, (_, y), *z) => { [x, y, z] } }", [1, 3, [4]]),
    ("match [1, 2] { (a, b, c) => { 3 } (a,) => { 1 } _ => { 'other' } }", "other"),
    # Binding order: a repeated variable keeps the later value; a star binds after the
    # elements behind it.
    ("match [1, 2, 3] { (a, a, a) => { a } }", 3),
    ("match [1, 2, 3] { (*r, r) => { r } }", [1, 2]),
    ("match [1, 2, 3] { (r, *r) => { r } }", [2, 3]),
    # Guards see the arm's bindings; a guard that fails leaves the outer values in place.
    ("x = 10\nmatch [1, 2] { (x, y) if y > 5 => { 'no' } _ => { x } }", 10),
    ("x = 10\nmatch [1, 2] { (x, y) if y > 5 => { 'no' } (x, 2) => { x } }", 1),
    ("match 7 { n if n > 10 => { 'big' } n if n > 5 => { n * 2 } _ => { 0 } }", 14),
    ('f = (v) => { match v { s if s > "m" => { [s] } s if s <= "b" => { 2 } s if s != v => { 3 } _ => { 0 } } }\n'
     '[f("z"), f("b"), f("ab"), f("m"), f("\u20ac"), f("c")]', [["z"], 2, 2, 0, ["\u20ac"], 0]),
    # Subjects that are plain words: numeric equality across int, float and bool, a name
    # among an or-pattern's alternatives, and sequences that never fit.
    ('match 2 { 1 | 2.0 => { "f" } _ => { "no" } }', "f"),
    ("match 3 { 1 | x => { x } }", 3),
    ("match None { (a, b) => { 1 } n => { [n] } }", [None]),
    ('f = (v) => { match v { 0 => { "z" } 1 | 2 => { "s" } (a, b) => { a } n if n > 5 => { n } _ => { "o" } } }\n'
     "[f(0), f(2), f(9), f(5), f(2.0), f(False), f(True), f(0.5)]", ["z", "s", 9, "o", "s", "z", "s", "o"]),
    # Containers read in place: plain items bind straight from the list, any other item, a
    # literal that is not a number and a subject that is no list or tuple go the general way.
    ('match ["x", True, None] { (a, b, c) => { [c, b, a] } }', [None, True, "x"]),
    ("match tuple(1.5, [2]) { (a, b) => { [b, a] } }", [[2], 1.5]),
    ("match [1, 2] { (_, _) => { 'pair' } }", "pair"),
    ("match [1] { 0 | _ => { 'any' } }", "any"),
    ("match 'ab' { 0 | 'ab' => { 1 } _ => { 2 } }", 1),
    ("match dict(x=1, y=2) { 0 => { 0 } (a, b) => { a + b } }", "xy"),
    # Text literals compare the text, and never equal a number, a bool or a container.
    ('f = (v) => { match v { "a" => { 1 } 0 | "b\u20ac" => { 2 } (x, y) => { 3 } _ => { 0 } } }\n'
     '[f("a"), f("b" + "\u20ac"), f("b"), f("ab"), f(1), f(1.5), f(True), f(None), f(["a"]), f(["a", 1]), '
     'f(tuple("a", 1)), f(dict(a=1)), f(b"a"), f(0)]', [1, 2, 0, 3, 0, 0, 0, 0, 0, 3, 3, 0, 0, 2]),
]


@pytest.mark.parametrize("source, expected", MATCHES, ids=[m[0] for m in MATCHES])
def test_match(p, source, expected):
    assert p.execute(source) == expected


def test_match_inside_functions_and_loops(p):
    source = """
classify = (v) => {
  match v {
    0 => { "zero" }
    (a, b) if a == b => { "pair of " + str(a) }
    (a, *rest) => { "starts with " + str(a) }
    n if n < 0 => { "negative" }
    _ => { "other" }
  }
}
out = []
for v in [0, [2, 2], [1, 2, 3], -4, 8] { out = out + [classify(v)] }
out
"""
    assert p.execute(source) == ["zero", "pair of 2", "starts with 1", "negative", "other"]


def test_text_literals_against_objects_that_define_equality(p):
    # Only an exact str is compared by its text: anything else answers for itself.
    class Text(str):
        def __eq__(self, other):
            return other == "b"

        __hash__ = str.__hash__

    p.execute('f = (v) => { match v { "a" => { 1 } "b" | "c" => { 2 } _ => { 0 } } }')
    anything = type("Any", (), {"__eq__": lambda s, o: True})()
    for subject, expected in [(Text("a"), 2), (Text("zz"), 2), ("a", 1), ("c", 2), (anything, 1)]:
        p.set_global("subject", subject)
        assert p.execute("f(subject)") == expected, subject


def test_guards_over_text_and_numbers_fail_as_the_comparison_does(p):
    p.execute('f = (v) => { match v { s if s > "m" => { 1 } _ => { 0 } } }')
    assert first_line_of_error(p, "f(5)") == first_line_of_error(p, '5 > "m"')
    assert first_line_of_error(p, "f([1])") == first_line_of_error(p, '[1] > "m"')


def test_subjects_from_python(p):
    p.set_global("gen", (x * 10 for x in range(3)))
    assert p.execute("match gen { (a, *rest) => { [a, rest] } }") == [0, [10, 20]]

    class Boom:
        def __iter__(self):
            return self

        def __next__(self):
            raise ValueError("no iterating")

    # A value Python cannot iterate is no match; an iterator that fails is an error.
    p.set_global("boom", Boom())
    assert first_line_of_error(p, "match boom { (a, b) => { 1 } _ => { 2 } }") == "ValueError: no iterating"
    p.set_global("opaque", type("Opaque", (), {"__iter__": lambda self: 1 // 0})())
    assert p.execute("match opaque { (a, b) => { 1 } _ => { 2 } }") == 2
    # The old sequence protocol counts as iterable.
    p.set_global("indexed", type("Indexed", (), {"__getitem__": lambda self, i: [5, 6][i]})())
    assert p.execute("match indexed { (a, b) => { a * b } _ => { 0 } }") == 30
    assert p.execute("match 2 ** 80 { (a, *b) => { 1 } _ => { 2 } }") == 2


SEQUENCE_ARMS = (
    '(a, (b, c, d)) => { [a, b, c, d] } (Point{x, y}, b) => { [x, y, b] } ("a", b) => { ["lit", b] } '
    '(a, b) => { ["two", a, b] } (a, b, *r) => { ["star", a, b, r] } _ => { "other" }'
)
# Subjects of every length against the arms above, each answer what iterating the subject
# gives: text and bytes that are too short or too long fall through to the next arm, and so
# does a list whose length is wrong for an arm with a struct or text element.
SEQUENCE_SUBJECTS = [
    ('"x"', "other"),
    ('"ab"', ["lit", "b"]),
    ('"abc"', ["star", "a", "b", ["c"]]),
    ('""', "other"),
    ('"h\u00e9llo"', ["star", "h", "\u00e9", ["l", "l", "o"]]),
    ('b"xy"', ["two", 120, 121]),
    ('b"x"', "other"),
    ('b"xyz"', ["star", 120, 121, [122]]),
    ('[1, "xyz"]', [1, "x", "y", "z"]),
    ('[1, "xy"]', ["two", 1, "xy"]),
    ("[Point(1, 2), 5]", [1, 2, 5]),
    ("[Point(1, 2), 5, 6]", ["star", "Point(x=1, y=2)", 5, [6]]),
    ('["a"]', "other"),
    ('["a", 2]', ["lit", 2]),
    ('tuple("a", 1, 2, 3)', ["star", "a", 1, [2, 3]]),
    ("tuple(7, tuple(8, 9, 10))", [7, 8, 9, 10]),
    ("[9, 4]", ["two", 9, 4]),
    ("[9, 2 ** 70]", ["two", 9, 2 ** 70]),
    ("tuple(9, 2.5)", ["two", 9, 2.5]),
    ("[None, None]", ["two", None, None]),
    ("[False, True]", ["two", False, True]),
    ("2 ** 70", "other"),
    ("5", "other"),
    ("short", "other"),
    ("pair", ["two", "q", "r"]),
]


def plain(value):
    return str(value) if hasattr(value, "y") else value


@pytest.mark.parametrize("where", ["function", "module"])
def test_sequence_patterns_over_sized_subjects(p, where):
    class Text(str):
        pass

    p.set_global("short", Text("q"))
    p.set_global("pair", "qr")
    subjects = "[" + ", ".join(s for s, _ in SEQUENCE_SUBJECTS) + "]"
    if where == "function":
        body = f"f = (v) => {{ match v {{ {SEQUENCE_ARMS} }} }}\nout = []\nfor v in subjects {{ out = out + [f(v)] }}"
    else:
        body = f"out = []\nfor v in subjects {{ out = out + [match v {{ {SEQUENCE_ARMS} }}] }}"
    got = p.execute(f"struct Point {{ x; y }}\nsubjects = {subjects}\n{body}\nout")
    assert [[plain(x) for x in g] if isinstance(g, list) else g for g in got] == [e for _, e in SEQUENCE_SUBJECTS]


@pytest.mark.parametrize("subject, outcome", [
    ("[1, 2, 3]", 2), ('"xyz"', 2), ("[1, 2]", "NameError: name 'Nope' is not defined"),
    ('"xy"', "NameError: name 'Nope' is not defined"), ('b"xy"', "NameError: name 'Nope' is not defined"),
])
def test_sequence_length_is_looked_at_before_names(p, subject, outcome):
    # A subject of the wrong length never reaches the struct name, bound or not.
    source = f"f = (v) => {{ match v {{ (Nope{{x}}, b) => {{ 1 }} _ => {{ 2 }} }} }}\nf({subject})"
    if isinstance(outcome, int):
        assert p.execute(source) == outcome
    else:
        assert first_line_of_error(p, source) == outcome


def test_arms_naming_the_same_struct(p):
    # Arms that name one struct (with a guard, around another struct's arm) against instances,
    # other values, a struct redefined with its fields swapped, an instance of the old
    # definition, a name bound to a struct type as a parameter, and an instance from Python.
    p.execute("""
struct P { x; y }
struct Q { x; y }
f = (v) => { match v { P{x, y} if x > y => { "gt" } Q{x, y} => { "q" } P{x, y} => { ["le", x, y] } (a, b) => { "pair" } _ => { "other" } } }
g = (v, P) => { match v { P{x, y} if x > y => { "gt" } P{x, y} => { ["le", x, y] } _ => { "other" } } }
""")
    assert p.execute('[f(P(2, 1)), f(P(1, 2)), f(Q(1, 2)), f(tuple(1, 2)), f(0), f("ab")]') == [
        "gt", ["le", 1, 2], "q", "pair", "other", "pair"]
    p.execute("old = P(1, 2)\nstruct P { y; x }")
    assert p.execute("[f(P(2, 1)), f(P(1, 2)), f(old), f(Q(5, 6))]") == [["le", 1, 2], "gt", "other", "q"]
    assert p.execute("[g(Q(3, 4), Q), g(Q(4, 3), Q), g(old, Q), g(1, Q)]") == [["le", 3, 4], "gt", "other", "other"]
    p.set_global("pt", p.execute("P(7, 8)"))
    assert p.execute("[f(pt), g(pt, P)]") == ["gt", "gt"]
    arms = "h = (v) => { match v { Nope{x} if x => { 1 } Nope{x} => { 2 } _ => { 3 } } }\nh(P(1, 2))"
    assert first_line_of_error(p, arms) == "NameError: name 'Nope' is not defined"
    assert first_line_of_error(p, "Nope = 3\n" + arms) == "TypeError: match pattern 'Nope' is not a struct type"


def test_no_matching_arm(p):
    assert first_line_of_error(p, "match 5 { 1 => { 'one' } 2 => { 'two' } }") == "No matching pattern"
    assert p.get_last_error_context()["error_type"] == "RuntimeError"
    assert first_line_of_error(p, "match [1, 2] { (a, b) if a > b => { 1 } }") == "No matching pattern"


def test_struct_and_enum_pattern_names(p):
    assert first_line_of_error(p, "match 1 { Point{x} => { x } }") == "NameError: name 'Point' is not defined"
    assert p.get_last_error_context()["error_type"] == "NameError"
    assert first_line_of_error(p, "Point = 5\nmatch 1 { Point{x} => { x } }") == (
        "TypeError: match pattern 'Point' is not a struct type")
    assert first_line_of_error(p, "match 1 { Color.Red => { 1 } }") == "NameError: name 'Color' is not defined"


def test_struct_type_names_resolve_through_closures(p):
    # A struct type object as the user-type layer shows it: found in an enclosing function's
    # scope, it makes the pattern a type test (no instance here, so no match) instead of an error.
    p.set_global("make_type", lambda: type("VelmorStructType", (), {"shape_signature": lambda self: 1})())
    source = """
outer = () => {
  Shape = make_type()
  inner = (v) => { match v { Shape{x} => { "shape" } _ => { "not a shape" } } }
  inner(1)
}
outer()
"""
    assert p.execute(source) == "not a shape"


def test_variant_patterns_on_foreign_objects(p):
    Some = type("Option.Some", (), {"__init__": lambda self, v: setattr(self, "value", v)})
    p.set_global("obj", Some(42))
    assert p.execute("match obj { Option.None{value} => { 0 } Option.Some{value} => { value } }") == 42
    assert p.execute("match obj { Option.Some{missing} => { 1 } _ => { 2 } }") == 2


def test_enum_names_of_other_pipelines_compare_as_text(p):
    # An enum variant never declared on this thread is compared with its qualified name.
    assert p.execute('Shade = 1\nmatch "Shade.Dark" { Shade.Light => { 1 } Shade.Dark => { 2 } }') == 2


DESTRUCTURING = [
    ("(a, b, *rest) = [1, 2, 3, 4, 5]\n[a, b, rest]", [1, 2, [3, 4, 5]]),
    ("(a, *mid, z) = 'abcd'\n[a, mid, z]", ["a", ["b", "c"], "d"]),
    ("(a, (b, c)) = [1, [2, 3]]\n[a, b, c]", [1, 2, 3]),
    ("(a, *_) = [1, 2]\na", 1),
    ("out = []\nfor (k, v) in [[1, 2], [3, 4]] { out = out + [k * v] }\nout", [2, 12]),
    ("out = []\nfor (k, *vs) in [[1, 2, 3], [4]] { out = out + [[k, vs]] }\nout", [[1, [2, 3]], [4, []]]),
]


@pytest.mark.parametrize("source, expected", DESTRUCTURING, ids=[d[0] for d in DESTRUCTURING])
def test_destructuring(p, source, expected):
    assert p.execute(source) == expected


def test_destructured_names_are_module_globals(p):
    p.execute("(first, *others) = [1, 2, 3]")
    assert p.get_global("first") == 1 and p.get_global("others") == [2, 3]


@pytest.mark.parametrize("source, message", [
    ("(a, b) = [1, 2, 3]", "Cannot unpack 3 values into 2 variables"),
    ("(a, *b, c) = [1]", "Not enough values to unpack: expected at least 2, got 1"),
    ("(a, b) = 5", "TypeError: Cannot unpack non-iterable int"),
    ("for (k, v) in [[1, 2], [3]] { }", "Cannot unpack 1 values into 2 variables"),
])
def test_destructuring_errors(p, source, message):
    assert first_line_of_error(p, source) == message


def test_tail_calls_from_match_arms_reuse_the_frame(p):
    source = """
count = (n, acc) => { match n { 0 => { acc } m => { count(m - 1, acc + 1) } } }
walk = (xs, acc) => { match xs { (x, *rest) => { walk(rest, acc + x) } _ => { acc } } }
[count(100000, 0), walk(range(500), 0)]
"""
    assert p.execute(source) == [100000, 124750]


MATCH_LEAK_SOURCES = [
    # Big integers and lists bound, parked, rebound for a guard and dropped when the guard fails.
    "r = match [2 ** 80, [2 ** 81], 2 ** 82] { (a, *b) if a < 0 => { 0 } (a, *b) => { [a, b] } }",
    # A failing iterator in the middle of a sequence and a failed destructuring.
    "f = (v) => { match v { (a, b, c) => { a } _ => { 0 } } }\nx = f(2 ** 70)\ny = f([2 ** 70, 2 ** 71])",
    "(a, b) = [2 ** 90, 2 ** 91, 2 ** 92]",
    "match 2 ** 75 { 1 => { 1 } }",
    # Literals against containers, answered without Python's ==; sequences read in place.
    "f = (v) => { match v { 0 => { 0 } None => { 1 } (a, b) => { [a, b] } _ => { 2 } } }\n"
    "x = [f([2 ** 70, [3]]), f(tuple(2 ** 71, 1)), f(\"ab\"), f(dict()), f([2 ** 72])]",
    # Names bound before a failing element of an exact list, and wildcards over big integers.
    "r = match [2 ** 80, 2 ** 81, 3] { (a, b, 4) => { 0 } (a, (b, c), d) => { 1 } (_, b, _) => { b } }",
    # Text items bound from an exact list, and a non-plain item that sends the arm the general way.
    "f = (v) => { match v { 0 | 1 => { 0 } (a, b) => { [a, b] } _ => { 2 } } }\n"
    "x = [f(['s', 't']), f(tuple('u', [2 ** 70])), f([1, 2, 3])]",
    # Text and bytes too short or too long for a sequence, beside big integers bound by others.
    "f = (v) => { match v { (a, (b, c)) => { [a, b] } (a, b, *r) => { r } _ => { 2 } } }\n"
    "x = [f('a'), f(b'q'), f([2 ** 70, 'bc']), f([2 ** 71, 'bcd']), f('abcd'), f(tuple(2 ** 72))]",
]


@pytest.mark.parametrize("source", MATCH_LEAK_SOURCES)
def test_matching_leaves_nothing_behind(source):
    assert_leaves_nothing(source)
