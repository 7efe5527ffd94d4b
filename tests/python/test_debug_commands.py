"""The debugger's command language and texts (parse_debug_command, DebugCommand,
ParsedDebugCommand, the format_debug_* functions) and the SourceMap class."""
import pytest

from velmor import _vorn

C = _vorn.DebugCommand


@pytest.mark.parametrize("text, kind, arg_int, arg_str", [
    ("", C.Repeat, 0, ""),
    ("   ", C.Repeat, 0, ""),
    ("\tq\n", C.Quit, 0, ""),
    ("CONTINUE", C.Continue, 0, ""),
    ("Step", C.StepInto, 0, ""),
    ("c now", C.Continue, 0, ""),
    ("n", C.StepOver, 0, ""),
    ("o", C.StepOut, 0, ""),
    ("b 12", C.Break, 12, ""),
    ("break 12", C.Break, 12, ""),
    ("B +12", C.Break, 12, ""),
    ("rb 3", C.RemoveBreak, 3, ""),
    ("remove 3", C.Unknown, 0, "remove"),
    ("b", C.Unknown, 0, "b"),
    ("b x", C.Unknown, 0, "b x"),
    ("b -1", C.Unknown, 0, "b -1"),
    ("b +", C.Unknown, 0, "b +"),
    (" b 1 2 ", C.Unknown, 0, "b 1 2"),
    ("b 4294967296", C.Unknown, 0, "b 4294967296"),
    ("b 4294967295", C.Break, 4294967295, ""),
    ("b 0", C.Break, 0, ""),
    ("p", C.Unknown, 0, "p"),
    ("print", C.Unknown, 0, "print"),
    ("print    x + 1   ", C.Print, 0, "x + 1"),
    ("Foo bar", C.Unknown, 0, "Foo"),
    ("foo", C.Unknown, 0, "foo"),
    ("c\u00a0x", C.Continue, 0, ""),
    ("\u3000v\u2028", C.Vars, 0, ""),
    ("\uff43", C.Unknown, 0, "\uff43"),   # full-width c is not lowered
    ("l", C.List, 0, ""), ("bt", C.Backtrace, 0, ""), ("backtrace", C.Backtrace, 0, ""),
    ("repl", C.Repl, 0, ""), ("h", C.Help, 0, ""), ("help", C.Help, 0, ""),
])
def test_parse_debug_command(text, kind, arg_int, arg_str):
    parsed = _vorn.parse_debug_command(text)
    assert parsed.kind is kind
    assert (parsed.arg_int, parsed.arg_str) == (arg_int, arg_str)
    assert _vorn.parse_debug_command(input=text).kind is kind


def test_debug_command_objects():
    names = ["Continue", "StepInto", "StepOver", "StepOut", "Break", "RemoveBreak", "Print", "Vars", "List",
             "Backtrace", "Repl", "Quit", "Help", "Repeat", "Unknown"]
    for value, name in enumerate(names):
        kind = getattr(C, name)
        assert kind is getattr(C, name)
        assert int(kind) == value and kind == value and value == kind and kind != value + 1
        assert repr(kind) == f"DebugCommand.{name}"
    assert C.Break == C.Break and C.Break != C.Print
    assert (C.Break == "Break") is False and C.Break != None  # noqa: E711
    assert _vorn.parse_debug_command("b 7").kind is C.Break and int(_vorn.parse_debug_command("b 7").kind) == 4
    for compare in [lambda: C.Break < C.Print, lambda: C.Break <= 4, lambda: C.Break > 1, lambda: C.Break >= C.Break]:
        with pytest.raises(TypeError):
            compare()
    with pytest.raises(TypeError):
        C()
    with pytest.raises(TypeError):
        _vorn.ParsedDebugCommand()
    assert C.__doc__ == "Discriminant tag exposed to Python as an integer enum."


@pytest.mark.parametrize("text, shown", [
    ("n", "ParsedDebugCommand(StepOver)"),
    ("c", "ParsedDebugCommand(Continue)"),
    ("b 7", "ParsedDebugCommand(Break, 7)"),
    ("rb 9", "ParsedDebugCommand(RemoveBreak, 9)"),
    ("p 'a'", "ParsedDebugCommand(Print, \"'a'\")"),
    ('p "a\\b"', 'ParsedDebugCommand(Print, "\\"a\\\\b\\"")'),
    ("p a\tb", 'ParsedDebugCommand(Print, "a\\tb")'),
    ("zz\x00\x07\u00e9", 'ParsedDebugCommand(Unknown, "zz\\0\\u{7}\u00e9")'),
])
def test_parsed_debug_command_repr(text, shown):
    assert repr(_vorn.parse_debug_command(text)) == shown


def test_format_texts():
    assert _vorn.format_debug_header() == "Velmor Debugger\nType 'h' for help."
    help_lines = _vorn.format_debug_help().split("\n")
    assert len(help_lines) == 18 and help_lines[15] == ""
    assert help_lines[0] == "Commands:" and help_lines[5] == "  b N           - Breakpoint at line N"
    assert help_lines[14] == "  (empty)       - Repeat last action"
    assert help_lines[17] == "Unknown input is evaluated as a Velmor expression."
    assert _vorn.format_debug_pause(3, 5, "") == "\nStopped at line 3, col 5"
    assert _vorn.format_debug_pause(3, 5, "a\r\nb\n") == "\nStopped at line 3, col 5\n  a\n  b"
    assert _vorn.format_debug_pause(line=1, col=2, snippet="x\n\ny") == "\nStopped at line 1, col 2\n  x\n  \n  y"
    assert _vorn.format_debug_vars([]) == "  (no local variables)"
    assert _vorn.format_debug_vars([("a", "'x'"), ("b", "1")]) == "  a = 'x'\n  b = 1"
    assert _vorn.format_debug_backtrace([]) == "  (at top level)"
    assert _vorn.format_debug_backtrace([("f", 3), ("<module>", 9)]) == "  #0 f at line 3\n  #1 <module> at line 9"
    assert _vorn.format_debug_backtrace((("g", 1),)) == "  #0 g at line 1"
    assert _vorn.format_debug_unknown_command("zz") == "Unknown command: zz. Type 'h' for help."


@pytest.mark.parametrize("call, error, note", [
    (lambda: _vorn.format_debug_vars("ab"), TypeError, "vars"),
    (lambda: _vorn.format_debug_vars([("a", 1)]), TypeError, "vars"),
    (lambda: _vorn.format_debug_vars([("a", "b", "c")]), TypeError, "vars"),
    (lambda: _vorn.format_debug_vars(5), TypeError, "vars"),
    (lambda: _vorn.format_debug_backtrace([("f", -1)]), OverflowError, "frames"),
    (lambda: _vorn.format_debug_backtrace([("f", 2**32)]), OverflowError, "frames"),
    (lambda: _vorn.format_debug_pause(-1, 1, ""), OverflowError, "line"),
    (lambda: _vorn.format_debug_pause(1, 1.5, ""), TypeError, "col"),
    (lambda: _vorn.format_debug_pause(1, 1, None), TypeError, "snippet"),
    (lambda: _vorn.parse_debug_command(3), TypeError, "input"),
])
def test_format_argument_errors(call, error, note):
    with pytest.raises(error) as raised:
        call()
    assert raised.value.__notes__ == [f"while processing '{note}'"]


def test_a_str_is_no_sequence():
    for call in [lambda: _vorn.format_debug_vars("ab"), lambda: _vorn.format_debug_backtrace("ab"),
                 lambda: _vorn.SourceMap("ab")]:
        with pytest.raises(TypeError, match="^'str' object cannot be converted to a sequence$"):
            call()


def test_source_map_conversions():
    empty = _vorn.SourceMap(b"")
    assert (empty.line_count(), empty.get_line(1), empty.line_to_offset(1), empty.line_to_offset(2)) == (1, "", 0, None)
    assert empty.byte_to_line_col(0) == (1, 1)
    m = _vorn.SourceMap(b"a\nbc\n")
    assert m.line_count() == 3 and m.line_count() == 3
    assert (m.line_to_offset(2), m.line_to_offset(0), m.byte_to_line_col(3), m.get_line(3)) == (2, None, (2, 2), "")
    assert m.get_line(2) == "bc" and m.source == b"a\nbc\n" and m.filename == "<input>"
    assert _vorn.SourceMap([104, 105]).source == b"hi"
    assert _vorn.SourceMap(bytearray(b"x"), "f.vlm").filename == "f.vlm"
    assert repr(_vorn.SourceMap(b"x")) == 'SourceMap("<input>", 1 bytes)'
    assert repr(_vorn.SourceMap(b"x" * 42)) == 'SourceMap("<input>", 42 bytes)'
    assert repr(_vorn.SourceMap(b"", 'a"b\\')) == 'SourceMap("a\\"b\\\\", 0 bytes)'
    assert _vorn.SourceMap(b"ok\xff\xfe!\n").get_line(1) == "ok\ufffd\ufffd!"
    assert "1 | abc" in _vorn.SourceMap(b"abc\n").get_snippet(1, 2, context_lines=0)
    assert _vorn.SourceMap.__text_signature__ == '(source, filename="<input>")'


def test_source_map_snippets_clamp():
    m = _vorn.SourceMap(b"one\ntwo\n")
    assert m.get_snippet(4, 5, 1) == "  1 | one\n  2 | two\n    | ^\n  3 | "
    # Offsets past the end mean the end; the context's sum saturates.
    wild = m.get_snippet(2**62, 2**63, 2**64 - 1)
    assert wild == m.get_snippet(8, 8, 2**64 - 1) and len(wild) < 200 and wild.endswith("3 | \n" + " " * 23 + "| ^")


@pytest.mark.parametrize("make, error, note", [
    (lambda: _vorn.SourceMap("abc"), TypeError, "source"),
    (lambda: _vorn.SourceMap(5), TypeError, "source"),
    (lambda: _vorn.SourceMap([1, 256]), OverflowError, "source"),
    (lambda: _vorn.SourceMap([1, "a"]), TypeError, "source"),
    (lambda: _vorn.SourceMap(b"", None), TypeError, "filename"),
    (lambda: _vorn.SourceMap(b"").get_line(-1), OverflowError, "line_num"),
    (lambda: _vorn.SourceMap(b"").get_snippet(0, "1"), TypeError, "end_byte"),
    (lambda: _vorn.SourceMap(b"").byte_to_line_col(-2), OverflowError, "byte_offset"),
])
def test_source_map_argument_errors(make, error, note):
    with pytest.raises(error) as raised:
        make()
    assert raised.value.__notes__ == [f"while processing '{note}'"]


def test_source_map_builds_in_linear_time():
    big = b"x = 1\n" * 2_000_000  # 12 MB
    m = _vorn.SourceMap(big)
    assert m.line_count() == 2_000_001
    assert m.line_to_offset(1_000_000) == 6 * 999_999
