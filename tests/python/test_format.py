"""The formatter through its Python face: format_code and Formatter on the layouts of the
printer, the statement sequences, the dispatcher, the item lists, declarations, expressions and
statements, the alignment pass and the entry's clean-up; then the classes FormatConfig and
Formatter themselves."""
import inspect

import pytest

from velmor import _vorn


def fmt(source, indent=4, width=120, align=True):
    return _vorn.format_code(source, _vorn.FormatConfig(indent, width, align))


@pytest.mark.parametrize("source, expected", [
    # Item lists.
    ("list(1,2,3)", "list(1, 2, 3)\n"),
    ("f(a,b)", "f(a, b)\n"),
    ("{a:1}", "{a: 1}\n"),
    # A line feed right after "{" would make a block: a broken dictionary keeps its first entry there.
    ("x = {a: 1, # c\n b: 2}", "x = {a: 1,  # c\n    b: 2\n}\n"),
    ("x = {a: 1,\n b: 2,}", "x = {a: 1,\n    b: 2,\n}\n"),
    ("dict(a = 1,(k,v), **d)", "dict(a=1, (k, v), **d)\n"),
    ("list( )\nset()\n[ ]", "list()\nset()\n[]\n"),
    ("[1, 2,]", "[\n    1,\n    2,\n]\n"),
    ("f(\n  a, b)", "f(\n    a,\n    b\n)\n"),
    ("f(a,  # first\n  b)", "f(\n    a,  # first\n    b\n)\n"),
    ("[1,\n  # between\n  2]", "[\n    1,\n    # between\n    2\n]\n"),
    ("[1,\n  2,\n  # after\n]", "[\n    1,\n    2,\n    # after\n]\n"),
    ("dict(xs, a=1)", "dict(xs, a=1)\n"),
    ("f(a).g(b)", "f(a).g(b)\n"),
    # Expressions.
    ("-  x", "-x\n"),
    ("not(x)\nnot (x)\nnot  x", "not(x)\nnot(x)\nnot x\n"),
    ("a<b\na  <  b", "a < b\na < b\n"),
    ("x not in y", "x not in y\n"),
    ("( x )", "(x)\n"),
    ("obj.attr\nobj.m(1)\nxs[1,2]\nxs[1 : 2]\nxs.[+ 1]\nxs.[1:3]", "obj.attr\nobj.m(1)\nxs[1, 2]\nxs[1:2]\nxs.[+ 1]\nxs.[1:3]\n"),
    ("~>  f", "~> f\n"),
    ("x = a<b  # why\n", "x = a < b  # why\n"),
    ("a +  # why\n  b", "a +  # why\n    b\n"),
    ("f = (a,b=1,c: int = 2) => { a }", "f = (a, b=1, c: int = 2) => { a }\n"),
    ("f = (x): list[ int,str ] => { x }", "f = (x): list[int, str] => { x }\n"),
    ("s = \"a\" +\n  \"b\"", "s = \"a\" +\n    \"b\"\n"),
    ("pragma( opt . fast ,  1)", "pragma(opt.fast, 1)\n"),
    ("f( k  =  1 )", "f(k=1)\n"),
    # Statements and blocks.
    ("x=1\na = b = 1", "x = 1\na = b = 1\n"),
    ("a = 1; b = 2\nc = 3;\nd = 4", "a = 1; b = 2\nc = 3\nd = 4\n"),
    ("a = 1\n\n\n\nb = 2", "a = 1\n\nb = 2\n"),
    ("if c { a }", "if c { a }\n"),
    ("if c {\n  a\n}", "if c {\n    a\n}\n"),
    ("if a { b } else { c }", "if a { b } else { c }\n"),
    ("if a {\n  b\n}\nelse {\n  c\n}", "if a {\n    b\n}\nelse {\n    c\n}\n"),
    ("if a { b } elif c { d }", "if a { b } elif c { d }\n"),
    ("for x in xs {}", "for x in xs {}\n"),
    ("for (a, b,) in pairs { a }", "for (a, b) in pairs { a }\n"),
    ("while x { y }", "while x { y }\n"),
    ("return\nraise", "return\nraise\n"),
    ("try { a } except { e: ValueError|KeyError => { b } } finally { d }",
     "try { a } except { e: ValueError | KeyError => { b } } finally { d }\n"),
    # Several arms on one row take a line each, all from that row, so their arrows align.
    ("try { a } except { e: ValueError => { b } _ => { c } }",
     "try { a } except {\n    e: ValueError => { b }\n    _             => { c }\n}\n"),
    ("with f = open(p), g = open(q), { f }", "with f = open(p), g = open(q) { f }\n"),
    # Comments: moved above a conditional or loop, kept at a line's end, the rest continuing
    # one indent deeper.
    ("if a # c\n{ b }", "# c\nif a { b }\n"),
    ("while x # c\n{ y }", "# c\nwhile x { y }\n"),
    ("x = obj.m(1)  # c\n  .n(2)", "x = obj.m(1)  # c\n    .n(2)\n"),
    ("x = obj\n  .m(1)\n  .n(2)", "x = obj\n    .m(1)\n    .n(2)\n"),
    ("x = a < # c\n b", "x = a <  # c\n    b\n"),
    ("x = # c\n  1", "x =  # c\n    1\n"),
    ("x = (a # c\n)", "x = (\n    a  # c\n)\n"),
    ("if a {\n  # only\n}", "if a {\n    # only\n}\n"),
    ("@dec x = 1", "@dec\nx = 1\n"),
    ("f = (\n a, b) => { a }", "f = (\n    a,\n    b\n) => { a }\n"),
    # Declarations.
    ("struct P {}", "struct P {}\n"),
    ("struct Point { x; y }", "struct Point { x; y }\n"),
    ("struct Point {\n  x; y\n}", "struct Point {\n    x; y\n}\n"),
    ("struct Point {\n  x\n  y\n}", "struct Point {\n    x\n    y\n}\n"),
    ("struct Box { v: list[ int,str ] = 1 }", "struct Box { v: list[int, str] = 1 }\n"),
    ("struct B extends(A, C) { x }", "struct B extends(A, C) { x }\n"),
    ("struct S {\n  @abstract area(self)\n}", "struct S {\n    @abstract\n    area(self)\n}\n"),
    # Patterns.
    ("match v { Point{ x,y } => { a } }", "match v { Point{x, y} => { a } }\n"),
    ("match v { Shape.Circle{r} => { a } }", "match v { Shape.Circle{r} => { a } }\n"),
    ("match v { 1|2 => { a } }", "match v { 1 | 2 => { a } }\n"),
    ("match v { ( a , *rest ) => { a } }", "match v { (a, *rest) => { a } }\n"),
    ("match v { - 1 => { a } }", "match v { -1 => { a } }\n"),
    ("match v {\n  1 => { a }\n\n\n  _ => { b }  # rest\n}", "match v {\n    1 => { a }\n\n    _ => { b }  # rest\n}\n"),
    # A subject broken by its trailing comma leaves the arms on the row of the brace, as written.
    ("match [1, 2, ] { n => { n } }", "match [\n    1,\n    2,\n] { n => { n } }\n"),
    # Enums and unions keep their lines, re-indented.
    ("if c {\n      enum E {\n        Red\n      }\n}", "if c {\n    enum E {\n      Red\n    }\n}\n"),
    # The entry's clean-up.
    ("", "\n"),
    ("\n\n  \n", "\n"),
    ("\n\nx = 1   \n\n\n", "x = 1\n"),
    ("#!/usr/bin/env velmor", "#!/usr/bin/env velmor\n"),
    ("#!/usr/bin/env velmor\n\n\nx = 1", "#!/usr/bin/env velmor\n\nx = 1\n"),
    ("#!/usr/bin/env velmor\nx = 1", "#!/usr/bin/env velmor\nx = 1\n"),
    ("#!/usr/bin/env velmor\n\n\n", "#!/usr/bin/env velmor\n"),
    # String contents are data: neither trailing spaces nor blank lines inside change.
    ('s = """a  \n\n\n\n  b"""\n', 's = """a  \n\n\n\n  b"""\n'),
])
def test_layouts(source, expected):
    assert fmt(source) == expected
    assert fmt(expected) == expected


@pytest.mark.parametrize("source, width, expected", [
    # A hugged list fills its lines; each full line ends with ",", continuations one indent deeper.
    ("x = list(aaaa, bbbb, cccc, dddd)", 20, "x = list(aaaa, bbbb,\n    cccc, dddd)\n"),
    # Nested infix operations break from the outermost group inwards.
    ("x = aaaa + bbbb + cccc", 18, "x = aaaa + bbbb +\n    cccc\n"),
    ("x = aaaa + bbbb + cccc", 8, "x = aaaa +\n    bbbb +\n    cccc\n"),
    # A block written on one line breaks when it does not fit.
    ("if cond { value }", 10, "if cond {\n    value\n}\n"),
    # A struct written on one row stays there while it fits.
    ("struct Point { x; y }", 12, "struct Point {\n    x; y\n}\n"),
    # Parameters broken past the width and the body's first line come from different source
    # rows: their arrows were never aligned by the author and stay apart.
    ("f = (aaaa, bbbb, cccc) => {\n    g = (x) => {\n        x\n    }\n}", 20,
     "f = (aaaa, bbbb,\n    cccc) => {\n    g = (x) => {\n        x\n    }\n}\n"),
])
def test_widths(source, width, expected):
    assert fmt(source, width=width) == expected
    assert fmt(expected, width=width) == expected


def test_indent_sizes():
    assert fmt("if c {\n  a\n}", indent=2) == "if c {\n  a\n}\n"
    assert fmt("if c {\n  a\n}", indent=0) == "if c {\na\n}\n"
    with pytest.raises(RuntimeError, match="^indent_size must be between 0 and 64, got 65$"):
        fmt("x", indent=65)
    with pytest.raises(RuntimeError, match="^indent_size must be between 0 and 64, got 1000000000$"):
        _vorn.Formatter(_vorn.FormatConfig(10**9)).format("x")


ALIGNED_ARMS = """match v {
  1     => { "one" }
  22    => { "two" }
  333   => { "three" }
}
"""
UNALIGNED_ARMS = """match v {
  1 => { "one" }
  22 => { "two" }
  333 => { "three" }
}
"""
WIDE_ARMS = """match v {
  "日本" => { 1 }
  "abcd" => { 2 }
  "x" => { 3 }
}
"""


@pytest.mark.parametrize("source, align, expected", [
    (ALIGNED_ARMS, True, 'match v {\n    1   => { "one" }\n    22  => { "two" }\n    333 => { "three" }\n}\n'),
    (UNALIGNED_ARMS, True, 'match v {\n    1 => { "one" }\n    22 => { "two" }\n    333 => { "three" }\n}\n'),
    (ALIGNED_ARMS, False, 'match v {\n    1 => { "one" }\n    22 => { "two" }\n    333 => { "three" }\n}\n'),
    # Widths are display widths: "日本" is as wide as "abcd".
    (WIDE_ARMS, True, 'match v {\n    "日本" => { 1 }\n    "abcd" => { 2 }\n    "x"    => { 3 }\n}\n'),
    # Trailing comments the author aligned; a comment-only line ends the group.
    ("a = 1    # one\nbbb = 2  # two\n", True, "a = 1    # one\nbbb = 2  # two\n"),
    ("a = 1  # one\nbbb = 2 # two\n", True, "a = 1  # one\nbbb = 2  # two\n"),
    ("a   = 1  # one\nbbb = 2  # two\n# alone\nc = 3    # three\n", True,
     "a = 1    # one\nbbb = 2  # two\n# alone\nc = 3  # three\n"),
    # An arrow inside brackets makes no arm.
    ("a   = [(c) => { 1 }]\nbbb = [(d) => { 2 }]\n", True, "a = [(c) => { 1 }]\nbbb = [(d) => { 2 }]\n"),
])
def test_alignment(source, align, expected):
    assert fmt(source, align=align) == expected


def test_syntax_errors_are_the_report_of_the_whole_text():
    with pytest.raises(RuntimeError) as caught:
        _vorn.format_code("#!/usr/bin/env velmor\nx = (")
    assert str(caught.value) == "Unexpected token 'x = (' at line 2, column 1"
    with pytest.raises(RuntimeError, match="^Unexpected token 'x = \\(' at line 1, column 1$"):
        _vorn.Formatter().format("x = (")


def test_deep_and_long_input():
    deep = "x = " + "(" * 20_000 + "1" + ")" * 20_000
    try:
        out = _vorn.format_code(deep)
    except RuntimeError:
        pass
    else:
        assert out.replace(" ", "").replace("\n", "") == deep.replace(" ", "")
    nested = "x = " + "f(" * 20_000 + "1" + ")" * 20_000
    try:
        _vorn.format_code(nested)
    except RuntimeError:
        pass
    # Chains nested in the arguments of chains: each member is converted once.
    chains = "x = " + "a.m(b.n(" * 2_000 + "1" + "))" * 2_000
    assert _vorn.format_code(chains).replace(" ", "").replace("\n", "") == chains.replace(" ", "")
    long = "".join(f"x{i} = {i}\n" for i in range(40_000))
    assert _vorn.format_code(long) == long.replace("= ", "= ")


def test_deep_input_on_a_small_thread_stack():
    import threading

    shapes = ["x = " + "f(g(" * 3_000 + "1" + "))" * 3_000, "x = " + "a.m(" * 3_000 + "1" + ")" * 3_000,
              "if a { " * 3_000 + "b" + " }" * 3_000]
    results = []
    previous = threading.stack_size(256 * 1024)
    try:
        worker = threading.Thread(target=lambda: results.extend(_vorn.format_code(s) for s in shapes))
        worker.start()
        worker.join()
    finally:
        threading.stack_size(previous)
    assert [r.replace(" ", "").replace("\n", "") for r in results] == [s.replace(" ", "") for s in shapes]


def test_signatures_and_argument_errors():
    assert _vorn.format_code.__text_signature__ == "(source, config=None)"
    assert _vorn.Formatter.__text_signature__ == "(config=None)"
    assert _vorn.Formatter.format.__text_signature__ == "($self, source)"
    assert _vorn.FormatConfig.from_toml_section.__text_signature__ == "(text)"
    assert _vorn.format_code(source="x", config=None) == "x\n"
    for call in (lambda: _vorn.format_code(1), lambda: _vorn.format_code("x", config=1),
                 lambda: _vorn.format_code(), lambda: _vorn.format_code("x", other=1),
                 lambda: _vorn.Formatter(1), lambda: _vorn.Formatter().format(b"x")):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(TypeError, match="config"):
        _vorn.Formatter("x")
    with pytest.raises(TypeError, match="source"):
        _vorn.format_code(source=3)


def test_formatter_copies_its_config():
    config = _vorn.FormatConfig(indent_size=2)
    formatter = _vorn.Formatter(config=config)
    config.indent_size = 8
    assert formatter.format("if c {\n a\n}") == "if c {\n  a\n}\n"
    assert _vorn.Formatter().format("if c {\n a\n}") == "if c {\n    a\n}\n"


def test_format_config_repr_and_delete():
    assert repr(_vorn.FormatConfig()) == "FormatConfig(indent_size=4, line_length=120, align=True)"
    assert repr(_vorn.FormatConfig(0, 80, False)) == "FormatConfig(indent_size=0, line_length=80, align=False)"
    config = _vorn.FormatConfig()
    for name in ("indent_size", "line_length", "align"):
        with pytest.raises(TypeError, match="^can't delete attribute$"):
            delattr(config, name)
    assert config.indent_size == 4


@pytest.mark.parametrize("text, expected", [
    ("indent_size = 2", (4, 120, True)),
    ("[format]\nindent_size = 2\n[other]\nindent_size = 8", (2, 120, True)),
    ("[format]\r\n  # note\n line_length = +80\nalign = false\nindent_size = 3\nindent_size = 6\nwho = x\n", (6, 80, False)),
    ("[tool]\nalign = maybe\n[format]\nalign = true", (4, 120, True)),
])
def test_from_toml_section(text, expected):
    config = _vorn.FormatConfig.from_toml_section(text)
    assert type(config) is _vorn.FormatConfig
    assert (config.indent_size, config.line_length, config.align) == expected


@pytest.mark.parametrize("text, message", [
    ("[format]\nalign = yes", "Invalid align value: yes. Expected 'true' or 'false'"),
    ("[format]\nline_length = -1", "Invalid line_length value: -1"),
    ("[format]\nindent_size =", "Invalid indent_size value: "),
    ('[format]\nindent_size = "2"', 'Invalid indent_size value: "2"'),
    ("[format]\nindent_size = 2  # two", "Invalid indent_size value: 2  # two"),
    ("[format]\nline_length = 99999999999999999999", "Invalid line_length value: 99999999999999999999"),
])
def test_from_toml_section_errors(text, message):
    with pytest.raises(ValueError) as caught:
        _vorn.FormatConfig.from_toml_section(text)
    assert str(caught.value) == message
