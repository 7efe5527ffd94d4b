"""run_debugger with standard input piped: the exact dialogue on standard error, the exit codes,
the REPL sub-mode, end of input, and the argument checks."""
import subprocess
import sys

import pytest

from velmor import Velmor, _vorn

PROGRAM = "x = 1\nf = (a) => {\n  b = a + 1\n  b * 2\n}\ny = f(x)\ny\n"
RUN = "import sys\nfrom velmor import _vorn\nsys.exit(_vorn.run_debugger(sys.argv[1], [int(n) for n in sys.argv[2:]]))\n"

HEADER = "Velmor Debugger\nType 'h' for help.\n"
PAUSE_1 = ("\nStopped at line 1, col 1\n    1 | x = 1\n      | ^\n    2 | f = (a) => {\n    3 |   b = a + 1\n")
PAUSE_3 = ("\nStopped at line 3, col 7\n    1 | x = 1\n    2 | f = (a) => {\n    3 |   b = a + 1\n"
           "      |       ^\n    4 |   b * 2\n    5 | }\n")
P1 = "(velmor-dbg:L1) > "
P3 = "(velmor-dbg:L3) > "
R3 = "(repl:L3) => "


def debug(source, lines, typed):
    # Typed text in surrogate escapes stands for bytes that are not UTF-8.
    done = subprocess.run([sys.executable, "-c", RUN, source, *map(str, lines)],
                          input=typed.encode("utf-8", "surrogateescape"), capture_output=True, timeout=60)
    return done.returncode, done.stderr.decode()


def test_the_dialogue_at_two_pauses():
    typed = ("v\np x\nb 9999\nrb 4\nzap\np\nh\nc\nbt\nv\nl\n"
             "repl\na\nnums = [1,\n2]\nnone_value = None\nboom\nrepl\n/exit\n\n")
    status, shown = debug(PROGRAM, [1, 3], typed)
    assert status == 0
    expected = (
        HEADER + PAUSE_1
        + P1 + "  f = None\n  x = None\n  y = None\n"
        + P1 + "  = None\n"
        + P1 + "Breakpoint set at line 9999\n"
        + P1 + "Breakpoint removed at line 4\n"
        + P1 + "Unknown command: zap. Type 'h' for help.\n"
        + P1 + "Unknown command: p. Type 'h' for help.\n"
        + P1 + _vorn.format_debug_help() + "\n"
        + P1 + PAUSE_3
        + P3 + "  #0 f at line 6\n"
        + P3 + "  a = 1\n  b = None\n"
        + P3 + "    1 | x = 1\n    2 | f = (a) => {\n    3 |   b = a + 1\n      |       ^\n    4 |   b * 2\n"
        "    5 | }\n    6 | y = f(x)\n    7 | y\n    8 | \n"
        + P3 + "Entering REPL (type /exit or empty line to return to debugger)\n"
        + R3 + "  1\n"
        + R3 + "...   [1, 2]\n"
        + R3
        + R3 + "  Error: NameError: name 'boom' is not defined. Did you mean 'bool'?\n"
        + R3 + "Already in REPL mode.\n"
        + R3 + "Leaving REPL, back to debugger.\n"
        + P3 + "\nExecution finished. Result: 4\n")
    assert shown == expected


def test_repeat_sends_the_last_flow_action_and_end_of_input_runs_to_the_end():
    status, shown = debug(PROGRAM, [6], "n\n\np y\n")
    assert status == 0
    pauses = [line for line in shown.split("\n") if line.startswith("Stopped at")]
    assert len(pauses) >= 3  # line 6, then two steps over; end of input then continues
    assert shown.endswith("\nExecution finished. Result: 4\n")


@pytest.mark.parametrize("source, lines, typed, status, tail", [
    ("1 + 2\n", [], "", 0, "\nExecution finished. Result: 3\n"),
    ("x = 1\ny = x / 0\n", [], "", 1, "\nExecution error: ZeroDivisionError: division by zero\n"),
    ("x = 1\ny = x / 0\n", [1], "c\n", 1, "\nExecution error: ZeroDivisionError: division by zero\n"),
    (PROGRAM, [1], "q\n", 0, P1 + "Aborting.\n"),
    (PROGRAM, [1, 3], "repl\nq\n", 0, "(repl:L1) => Aborting.\n"),
    (PROGRAM, [1, 3], "\udcff\n", 0, P1 + "\n" + PAUSE_3 + P3 + "\n\nExecution finished. Result: 4\n"),
])
def test_endings(source, lines, typed, status, tail):
    got_status, shown = debug(source, lines, typed)
    assert (got_status, shown.startswith(HEADER), shown.endswith(tail)) == (status, True, True), shown
    if not lines:
        assert shown == HEADER + tail  # no prompt


def test_a_given_instance_keeps_its_vm_mode(capfd):
    instance = Velmor()
    instance.vm_mode = "off"
    import os
    saved = os.dup(0)
    read_end, write_end = os.pipe()
    os.close(write_end)
    os.dup2(read_end, 0)
    try:
        assert _vorn.run_debugger("1\n", [1], velmor_instance=instance, filename="prog.vlm") == 0
    finally:
        os.dup2(saved, 0)
        os.close(saved)
        os.close(read_end)
    assert instance.vm_mode == "off"
    assert "Result: 1" in capfd.readouterr().err


@pytest.mark.parametrize("kwargs, error, note", [
    ({"breakpoints": "12"}, TypeError, "breakpoints"),
    ({"breakpoints": [-1]}, OverflowError, "breakpoints"),
    ({"breakpoints": [2**32]}, OverflowError, "breakpoints"),
    ({"breakpoints": [], "verbose": "yes"}, TypeError, "verbose"),
    ({"breakpoints": [], "no_color": 1}, TypeError, "no_color"),
    ({"breakpoints": [], "filename": 3}, TypeError, "filename"),
])
def test_argument_errors(kwargs, error, note):
    with pytest.raises(error) as raised:
        _vorn.run_debugger("1\n", **kwargs)
    assert raised.value.__notes__ == [f"while processing '{note}'"]


def test_set_up_failures_raise():
    with pytest.raises(SyntaxError):
        _vorn.run_debugger("x = (\n", [])


def velmor_debug(*args, typed=""):
    done = subprocess.run([sys.executable, "-m", "velmor", "--debug", *args], input=typed, capture_output=True,
                          text=True, timeout=60)
    return done.returncode, done.stderr


def test_the_command_line(tmp_path):
    program = tmp_path / "p.vlm"
    program.write_bytes(b"\xef\xbb\xbf" + PROGRAM.encode())
    status, shown = velmor_debug("-b", "1", "--break", "3", str(program), typed="c\nc\n")
    assert status == 0 and shown.count("Stopped at line") == 2 and shown.endswith("Result: 4\n")
    missing = tmp_path / "missing.vlm"
    assert velmor_debug(str(missing)) == (2, f"velmor: can't open file {str(missing)!r}: [Errno 2] No such file or "
                                             "directory\n")
    bad = tmp_path / "bad.vlm"
    bad.write_text("x = (\n")
    plain = subprocess.run([sys.executable, "-m", "velmor", str(bad)], capture_output=True, text=True, timeout=60)
    assert velmor_debug(str(bad)) == (1, plain.stderr) and "Unexpected token" in plain.stderr
    for line in ["x", "-1", str(2**32)]:
        assert velmor_debug("-b", line, str(program))[0] == 2
