"""The REPL's text functions of _vorn: the exit message, the slash-command split, the multi-line
preprocessing and the continuation test, with their argument checks."""

import pytest

from velmor import _vorn

@pytest.mark.parametrize(
    "command, expected",
    [
        ("/HELP", ("help", None)),
        ("/config  set  theme dark ", ("config", "set  theme dark")),
        ("/", (None, None)),
        ("/   ", (None, None)),
        ("help", (None, None)),
        ("", (None, None)),
        ("/Clear\t", ("clear", None)),
        ("/\u0130x a", ("i\u0307x", "a")),  # Unicode lower case
        ("/load\u3000f.vlm", ("load", "f.vlm")),  # a Unicode space separates
        (" /help", (None, None)),
    ],
)
def test_parse_repl_command(command, expected):
    assert _vorn.parse_repl_command(command) == expected


@pytest.mark.parametrize(
    "code, joined",
    [
        ("x = 1 +\n    2", "x = 1 + 2"),
        ("a = [1,\n  2,\n  3]", "a = [1, 2, 3]"),
        ("s\n    .upper()", "s.upper()"),
        ("    .upper()\nx", "    .upper()\nx"),
        ("x = 1\n", "x = 1\n"),
        ("x = 1\ny = 2\n", "x = 1\ny = 2"),
        ("x = 1 +\n\ny = 2", "x = 1 + \ny = 2"),
        ("", ""),
    ],
)
def test_preprocess_multiline(code, joined):
    assert _vorn.preprocess_multiline(code) == joined
    assert _vorn.preprocess_multiline(code=code) == joined


@pytest.mark.parametrize(
    "text, continues",
    [
        ("if x {", True),
        ("else", True),
        ("x = 10", False),
        ("", False),
        ("  \n ", False),
        ('s = "{"', True),
        ("x +  ", True),
        ("f(a,", True),
        ("x and", False),
        ("y = f(x)", False),
    ],
)
def test_should_continue_multiline(text, continues):
    assert _vorn.should_continue_multiline(text) is continues


RARE = {
    "this was an exit.", "evaluation evaluated itself.", "the repl has decided.",
    "no further interpretation available.", "this message is final.", "nothing follows.",
    "this statement terminates.", "the rest is silence.", "control returned to nowhere.",
    "the computation noticed you watching.",
}
# Words found only in abnormal lines.
ABNORMAL_WORDS = ("abort", "dead", "destroyed", "panic", "broken", "rollback", "lost", "force", "dirty")


def test_repl_exit_message_picks_its_list_by_the_reason():
    for _ in range(30):
        assert _vorn.repl_exit_message("varez") in RARE
        assert _vorn.repl_exit_message(reason="abort") not in RARE
        for reason in ["ok", "OK", "", "Abort", "VAREZ"]:
            line = _vorn.repl_exit_message(reason)
            assert line not in RARE and not any(word in line for word in ABNORMAL_WORDS), (reason, line)


SIGNATURES = {
    "repl_exit_message": ("reason", "Pick a random exit message for the given reason."),
    "parse_repl_command": ("command", "Parse a REPL command (starting with slash)."),
    "preprocess_multiline": ("code", "Preprocess multiline code to handle implicit continuations."),
    "should_continue_multiline": ("text", "Check if input requires multiline continuation."),
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_arguments_must_be_one_str(name):
    function = getattr(_vorn, name)
    param, summary = SIGNATURES[name]
    assert function.__text_signature__ == f"({param})"
    assert function.__doc__.startswith(summary + "\n\n")
    for bad in [1, None, b"x", ["/x"]]:
        with pytest.raises(TypeError, match=param):
            function(bad)
    with pytest.raises(TypeError):
        function()
    with pytest.raises(TypeError):
        function("a", "b")
    with pytest.raises(TypeError):
        function(other="a")
    with pytest.raises(UnicodeEncodeError):
        function("/x\ud800")


def test_exit_message_docstring_names_the_reasons():
    doc = _vorn.repl_exit_message.__doc__
    assert '`"ok"`' in doc and '`"abort"`' in doc and '`"varez"`' in doc and "`reason`" in doc


def test_long_inputs_stay_linear():
    text = "1 +\n" * 100000 + "1"
    assert _vorn.preprocess_multiline(text).count("+") == 100000
    assert _vorn.should_continue_multiline("(" * 100000) is True
