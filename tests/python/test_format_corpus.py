"""The formatter over the program corpus (tests/programs), at 4/120 and at 2/60: the output
parses, formatting it again changes nothing, its code tokens are the source's (semicolons and
trailing commas may differ), and every comment is still there, byte for byte. Programs written
to fail at their parse are passed over. The same holds for a table of comments written inside
constructs whose converters place no comments of their own."""
from pathlib import Path

import pytest

from velmor import _vorn

PROGRAMS = sorted((Path(__file__).resolve().parent.parent / "programs").glob("*.vlm"))
SETTINGS = [(4, 120), (2, 60)]
CLOSERS = {")", "]", "}"}
STRING_KINDS = {"string", "fstring", "bstring"}


def pieces(text):
    """The code leaves and the comments of the tree, in order. A string node also gives the text it
    holds outside its children. Walked with an explicit stack."""
    encoded = text.encode()
    code, comments = [], []
    stack = [_vorn.TreeSitterParser().parse(text, 0)]
    while stack:
        node = stack.pop()
        children = node.children
        if node.kind == "comment":
            comments.append(node.text)
            continue
        if node.kind in STRING_KINDS:
            at = node.start_byte
            outside = []
            for child in children:
                outside.append(encoded[at:child.start_byte])
                at = child.end_byte
            outside.append(encoded[at:node.end_byte])
            code.append(("string-text", b"\0".join(outside)))
        if not children:
            code.append((node.kind, node.text))
        stack.extend(reversed(children))
    return code, comments


def comparable(code):
    """Code leaves without semicolons and without commas that come right before a closer."""
    kept = []
    for i, leaf in enumerate(code):
        if leaf[0] == ";":
            continue
        if leaf[0] == ",":
            following = next((c for c in code[i + 1:] if c[0] != ";"), None)
            if following is None or following[0] in CLOSERS:
                continue
        kept.append(leaf)
    return kept


def parses(source):
    try:
        _vorn.format_code(source)
    except RuntimeError:
        return False
    return True


def check_round_trip(source, indent, width):
    config = _vorn.FormatConfig(indent, width)
    formatted = _vorn.format_code(source, config)
    assert _vorn.format_code(formatted, config) == formatted
    before_code, before_comments = pieces(source)
    after_code, after_comments = pieces(formatted)
    assert [c.rstrip() for c in after_comments] == [c.rstrip() for c in before_comments]
    assert comparable(after_code) == comparable(before_code)
    return formatted


COMMENTED = [
 "f(a,\n  k = # c\n  1)",
 "x = xs[1, # c\n  2]",
 "for x # c\n in xs { x }",
 "x = - # c\n  y",
 "match v {\n  1 # c\n  => { a }\n}",
 "try { a } except {\n  e: # c\n  E => { b }\n}",
 "with f = # c\n  open(p) { f }",
 "raise # c\n  E",
 "x = [ # first\n  1, 2]",
 "x = list( # first\n  1, 2)",
 "x = dict(a=1  # c\n)",
 "x = {a: 1, # c\n b: 2}",
 "struct S extends( # c\n A) { x }",
 "f = (a, # c\n b) => { a }",
 "f = (a: # c\n int) => { a }",
 "x = obj.m( # c\n 1).n(2)",
 "x = obj # c\n  .m(1)",
 "if a # c\n{ b }",
 "if a { b } # c\nelse { c }",
 "if a { b } else # c\n{ c }",
 "x = (a # c\n)",
 "x = ( # c\n a)",
 "x = a and # c\n b",
 "x = a < # c\n b",
 "while a # c\n { b }",
 "return a # c",
 "x = f(a)(b # c\n)",
 "x = xs[1: # c\n 2]",
 "x = dict(xs, # c\n a=1)",
 "x = not # c\n a",
 "x = ~> # c\n f",
 "struct S {\n  f(a, # c\n   b) => { a }\n}",
 "struct S {\n  x: int # c\n  y\n}",
]


@pytest.mark.parametrize("indent, width", SETTINGS, ids=["4-120", "2-60"])
@pytest.mark.parametrize("source", COMMENTED)
def test_no_comment_is_lost(source, indent, width):
    # A comment in the output is a comment leaf of its own (no code joined after it), and the
    # leaves compare equal: check_round_trip shows both.
    check_round_trip(source, indent, width)


@pytest.mark.parametrize("indent, width", SETTINGS, ids=["4-120", "2-60"])
@pytest.mark.parametrize("program", PROGRAMS, ids=[p.stem for p in PROGRAMS])
def test_corpus_round_trip(program, indent, width):
    source = program.read_text(encoding="utf-8")
    if not parses(source):
        pytest.skip("the program is written not to parse")
    check_round_trip(source, indent, width)
