"""TreeSitterParser and TreeNode: parse trees at level 0, node attributes, the outline, and the
syntax-error messages every parse raises before anything else."""

import pytest

from velmor import _vorn

TreeSitterParser = _vorn.TreeSitterParser
TreeNode = _vorn.TreeNode


@pytest.fixture(scope="module")
def parser():
    return TreeSitterParser()


def parse(parser, source):
    return parser.parse(source, 0)


def test_tree_of_a_statement(parser):
    root = parse(parser, "x = (1)\n")
    assert (root.kind, root.start_byte, root.end_byte) == ("source_file", 0, 8)
    (statement,) = root.children
    assignment = statement.children[0]
    assert assignment.kind == "assignment"
    group = assignment.children[-1]
    assert group.kind == "group"
    # Anonymous tokens are children too, with their text as kind.
    assert [c.kind for c in group.children] == ["(", "literal", ")"]
    assert [c.text for c in group.children] == ["(", "1", ")"]
    literal = group.children[1]
    assert (literal.start_byte, literal.end_byte, literal.start_row, literal.start_col) == (5, 6, 0, 5)
    assert repr(literal) == "<TreeNode literal 5..6>"


def test_positions_count_bytes_and_rows(parser):
    root = parse(parser, 'a = "é"\nbb = 2')
    second = root.children[1]
    assert (second.start_row, second.start_col, second.end_row, second.end_col) == (1, 0, 1, 6)
    assert second.start_byte == 9  # "é" is two bytes
    assert root.children[0].children[0].children[-1].text == '"é"'


def test_empty_source(parser):
    root = parse(parser, "")
    assert root.kind == "source_file"
    assert root.children == [] and root.text == ""
    assert (root.start_byte, root.end_byte, root.start_row, root.start_col, root.end_row, root.end_col) == (0,) * 6


def test_comments_are_children(parser):
    root = parse(parser, "x = 1 # note")
    assert [c.kind for c in root.children] == ["statement", "comment"]
    assert root.children[1].text == "# note"


def test_children_is_a_fresh_list_of_the_same_nodes(parser):
    root = parse(parser, "x\ny")
    first, second = root.children, root.children
    assert first is not second
    assert all(a is b for a, b in zip(first, second))
    first.clear()
    assert len(root.children) == 2


def test_nodes_are_read_only_and_not_constructible(parser):
    root = parse(parser, "x")
    with pytest.raises(AttributeError):
        root.kind = "other"
    with pytest.raises(TypeError):
        TreeNode()
    with pytest.raises(TypeError):
        type("Sub", (TreeNode,), {})
    assert TreeNode.__doc__ == "A Python-accessible representation of a tree-sitter Node"


def test_pretty(parser):
    assert parse(parser, "x").children[0].children[0].pretty() == '(identifier "x")'
    assert parse(parser, "f(1)").pretty() == "\n".join([
        "(source_file",
        "  (statement",
        "    (call",
        '      (identifier "f")',
        "      (arguments",
        '        (( "(")',
        "        (args",
        "          (literal",
        "            (number",
        '              (integer "1")',
        "            )",
        "          )",
        "        )",
        '        () ")")',
        "      )",
        "    )",
        "  )",
        ")",
    ])


def leaf_outline(parser, source):
    node = parse(parser, source)
    while node.children:
        node = node.children[0]
    return node.pretty()


@pytest.mark.parametrize("source, outline", [
    ("x" * 39, "(identifier \"" + "x" * 39 + "\")"),
    ("x" * 40, "(identifier)"),
    ('"""a\n\tb\\\\"c"""', '(string "\\"\\"\\"a\\n\\tb\\\\\\\\\\"c\\"\\"\\"")'),
    ('"a\tb"', '(string "\"a\tb\"")'),  # no line feed: shown as written
    # With a line feed, the invisible characters are escaped and the others of every UTF-8
    # length kept.
    ('"""\u200b\n\u00e9\U0001F600\u0085\u00ad"""',
     '(string "\\"\\"\\"\\u{200b}\\n\u00e9\U0001F600\\u{85}\\u{ad}\\"\\"\\"")'),
])
def test_pretty_leaf_text(parser, source, outline):
    assert leaf_outline(parser, source) == outline


def test_signatures():
    assert TreeSitterParser.__text_signature__ == "()"
    assert TreeSitterParser.parse.__text_signature__ == "($self, source, level=3)"
    assert TreeNode.pretty.__text_signature__ == "($self)"
    assert TreeSitterParser.__module__ == "builtins"
    assert TreeNode.__module__ == "builtins"


def test_arguments(parser):
    assert parser.parse(source="x", level=0).kind == "source_file"
    with pytest.raises(TypeError, match="'source'"):
        parser.parse(1, 0)
    with pytest.raises(TypeError, match="'level'"):
        parser.parse("x", "0")
    with pytest.raises(OverflowError):
        parser.parse("x", 2**40)
    with pytest.raises(OverflowError):
        parser.parse("x", 2**31)


@pytest.mark.parametrize("level", [3, 1, 2, -1, 7])
def test_levels_above_zero_give_python_nodes(parser, level):
    from velmor.nodes import Op, Ref

    (statement,) = parser.parse("x = 1", level)
    assert type(statement) is Op and statement.ident == 64  # SET_LOCALS
    assert statement.args[0] == (Ref("x"),) and statement.args[1] == 1


SYNTAX_ERRORS = [
    # A missing token: its name, and the place it was expected.
    ("struct S { x", "Expected } at line 1, column 13"),
    # Columns count bytes: "é" before the error moves it by two.
    ('s = "é" + )', "Unexpected token '+ )' at line 1, column 10"),
    # Only the first of two errors is reported.
    ("f(1 2)\ng(3 4)", "Unexpected token '2' at line 1, column 5"),
    # The quoted text is at most 20 characters, counted as characters.
    ("abcdefghij = (1, 2, 3, 4, 5, 6, 7, 8, 9", "Unexpected token '1, 2, 3, 4, 5, 6, 7,' at line 1, column 15"),
    ("é" * 25, "Unexpected token '" + "é" * 20 + "' at line 1, column 1"),
    ("x = 1\n  )", "Unexpected token ')' at line 2, column 3"),
    # Words of other languages.
    ("class Point {}", "Unexpected token 'class Point' at line 1, column 1. Did you mean 'struct'?"),
    ("switch x {}", "Unexpected token 'switch x' at line 1, column 1. Did you mean 'match'?"),
    ("elseif x {1}", "Unexpected token 'elseif x' at line 1, column 1. Did you mean 'elif'?"),
    ("def add(a, b): return a + b",
     "Unexpected token 'def add(a, b):' at line 1, column 1. "
     "Velmor uses `(args) => { }` for function definitions"),
    # The parse may fail after the word; the statement's first word still gives the hint.
    ("function f() {}",
     "Unexpected token 'f' at line 1, column 10. "
     "Velmor uses `(args) => { }` for function definitions"),
    # Near misses of keywords, and a keyword offered back as itself.
    ("whle x {1}", "Unexpected token 'whle x' at line 1, column 1. Did you mean 'while'?"),
    ("while", "Unexpected token 'while' at line 1, column 1. Did you mean 'while'?"),
    # Nothing close: no hint.
    ("1 2 3", "Unexpected token '1 2' at line 1, column 1"),
]


@pytest.mark.parametrize("source, message", SYNTAX_ERRORS)
def test_syntax_errors(parser, source, message):
    with pytest.raises(SyntaxError) as raised:
        parser.parse(source, 0)
    assert str(raised.value) == message


def test_syntax_error_comes_before_the_level(parser):
    with pytest.raises(SyntaxError):
        parser.parse("x = (1", 3)


def test_parser_is_reusable_after_errors(parser):
    with pytest.raises(SyntaxError):
        parser.parse("(", 0)
    assert parser.parse("None", 0).children[0].children[0].children[0].kind == "none"


def test_deep_nesting_builds_and_frees(parser):
    depth = 200_000
    root = parser.parse("(" * depth + "1" + ")" * depth, 0)
    node, levels = root, 0
    while node.children:
        node = node.children[1] if node.kind == "group" else node.children[0]
        levels += 1
    assert node.text == "1" and levels > depth
    del root, node  # freeing must not recurse through the C stack
    with pytest.raises(SyntaxError):
        parser.parse("(" * depth, 0)
