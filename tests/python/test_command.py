"""The velmor command: its error reports, built from VM error contexts and front-end texts, and
the failures it reports before or instead of running a program. Programs that run are covered
by the corpus in tests/programs (tests/run_programs.py)."""
import os
import subprocess
import sys

import pytest

from velmor import _vorn
from velmor.error_report import SourceText, front_end_error_report, runtime_error_report

SOURCE = """double = (x) => {
  x * 2
}
  boom(double(1))
"""


@pytest.mark.parametrize("offset, position", [
    (0, (1, 1, "double = (x) => {")),
    (20, (2, 3, "  x * 2")),
    (17, (1, 18, "double = (x) => {")),   # the newline belongs to the line it ends
    (10_000, (5, 1, "")),                 # past the end: the empty last line
])
def test_offsets_become_lines_and_columns(offset, position):
    assert SourceText(SOURCE, "p.vlm").position(offset) == position


def test_columns_count_characters_and_lines_drop_carriage_returns():
    text = SourceText("s = \"héllo\" + x\r\ny", "p.vlm")
    assert text.position(len("s = \"héllo\" + ".encode())) == (1, 15, "s = \"héllo\" + x")
    assert text.position(len("s = \"héllo\" + x\r\n".encode())) == (2, 1, "y")


def test_runtime_report_lists_every_call_with_the_caret_on_the_failing_one():
    context = {"error_type": "ZeroDivisionError", "message": "division by zero",
               "start_byte": SOURCE.index("x * 2"), "call_stack": [("double", SOURCE.index("double(1)"))]}
    assert runtime_error_report(context, SourceText(SOURCE, "p.vlm")) == "\n".join([
        "Traceback (most recent call last):",
        '  File "p.vlm", line 4, column 8, in <module>',
        "    boom(double(1))",
        '  File "p.vlm", line 2, column 3, in double',
        "    x * 2",
        "    ^",
        "ZeroDivisionError: division by zero",
    ])


@pytest.mark.parametrize("error_type, message, last_line", [
    ("NameError", "totl", "NameError: name 'totl' is not defined"),
    ("NameError", "name 'x' is not defined", "NameError: name 'x' is not defined"),
    ("ValueError", "", "ValueError"),
])
def test_exception_lines(error_type, message, last_line):
    context = {"error_type": error_type, "message": message, "start_byte": 0, "call_stack": []}
    assert runtime_error_report(context, SourceText(SOURCE, "p.vlm")).splitlines()[-1] == last_line


def test_runs_of_identical_frames_are_folded():
    call = SOURCE.index("double(1)")
    context = {"error_type": "RecursionError", "message": "too deep", "start_byte": 20,
               "call_stack": [("double", call)] * 6}
    lines = runtime_error_report(context, SourceText(SOURCE, "p.vlm")).splitlines()
    assert lines.count('  File "p.vlm", line 4, column 8, in double') == 3
    assert "  [Previous line repeated 2 more times]" in lines
    # The failing frame is always shown, with its caret.
    assert lines[-4:] == ['  File "p.vlm", line 2, column 3, in double', "    x * 2", "    ^",
                          "RecursionError: too deep"]


@pytest.mark.parametrize("text, report", [
    ("@at:20 Compilation error: SyntaxError: 'return' outside function",
     '  File "p.vlm", line 2, column 3\n    x * 2\n    ^\nSyntaxError: \'return\' outside function'),
    ("@pragma:+0 Unknown pragma directive: 'x'",
     '  File "p.vlm", line 1, column 1\n    double = (x) => {\n    ^\nSyntaxError: Unknown pragma directive: \'x\''),
    ("@at:22 ValueError: Invalid number: 0x",
     '  File "p.vlm", line 2, column 5\n    x * 2\n      ^\nValueError: Invalid number: 0x'),
    ("Syntax error at line 2, column 3", "Syntax error at line 2, column 3"),
    ("E300: call to 'f' of type '(int) -> int' expects 1 argument(s) but got 2",
     "E300: call to 'f' of type '(int) -> int' expects 1 argument(s) but got 2"),
    ("@at:20 E300: argument 'x' of 'double' expects 'int' but got 'str'",
     '  File "p.vlm", line 2, column 3\n    x * 2\n    ^\nE300: argument \'x\' of \'double\' expects \'int\' but got \'str\''),
])
def test_front_end_reports(text, report):
    assert front_end_error_report(text, SourceText(SOURCE, "p.vlm")) == report


def velmor(*args, cwd):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path),
               VELMOR_NATIVE_DIR=os.path.dirname(os.path.abspath(_vorn.__file__)))
    return subprocess.run([sys.executable, "-m", "velmor", *args], cwd=cwd, capture_output=True,
                          text=True, env=env, timeout=120)


def test_usage_and_unreadable_files(tmp_path):
    run = velmor(cwd=tmp_path)
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr.startswith("usage: velmor")
    run = velmor("missing.vlm", cwd=tmp_path)
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr == "velmor: can't open file 'missing.vlm': [Errno 2] No such file or directory\n"
    (tmp_path / "latin1.vlm").write_bytes(b"print('caf\xe9')\n")
    run = velmor("latin1.vlm", cwd=tmp_path)
    assert (run.returncode, run.stderr) == (1, "velmor: latin1.vlm: source is not valid UTF-8 (byte 10)\n")


@pytest.mark.parametrize("source, stderr", [
    ("print(1)\nreturn 5\n",
     '  File "p.vlm", line 2, column 1\n    return 5\n    ^\nSyntaxError: \'return\' outside function\n'),
    ("print(1)\nx = (1 + 2\nprint(x)\n", None),
])
def test_programs_refused_before_running(tmp_path, source, stderr):
    (tmp_path / "p.vlm").write_text(source, encoding="utf-8")
    run = velmor("p.vlm", cwd=tmp_path)
    assert (run.returncode, run.stdout) == (1, "")
    if stderr is None:
        # The parser's own syntax-error report, passed through unchanged.
        with pytest.raises(SyntaxError) as report:
            _vorn.TreeSitterParser().parse(source, 0)
        stderr = str(report.value) + "\n"
    assert run.stderr == stderr


@pytest.mark.parametrize("tool, stream, expected", [
    ((), "stderr", "Unexpected token '\\x1b]0' at line 1, column 7\n"),
    (("--debug",), "stderr", "Unexpected token '\\x1b]0' at line 1, column 7\n"),
    (("lint",), "stdout", "p.vlm:1:7: error [E100]: Unexpected token '\\x1b]0' at line 1, column 7\n"),
    (("fmt",), "stderr", "velmor: p.vlm: Unexpected token '\\x1b]0' at line 1, column 7\n"),
])
def test_source_text_quoted_in_a_report_cannot_drive_the_terminal(tmp_path, tool, stream, expected):
    (tmp_path / "p.vlm").write_bytes(b"x = 1 \x1b]0;title\x07\x1b[31m red\n")
    run = velmor(*tool, "p.vlm", cwd=tmp_path)
    assert run.returncode == 1
    assert getattr(run, stream) == expected
    assert (tmp_path / "p.vlm").read_bytes().startswith(b"x = 1 \x1b]")


def test_a_byte_order_mark_is_no_part_of_the_program(tmp_path):
    (tmp_path / "p.vlm").write_bytes(b"\xef\xbb\xbfprint(1 +)\n")
    run = velmor("p.vlm", cwd=tmp_path)
    assert run.returncode == 1 and "column 9" in run.stderr
    (tmp_path / "p.vlm").write_bytes("\ufeffprint(\"ok\")\n".encode())
    run = velmor("p.vlm", cwd=tmp_path)
    assert (run.returncode, run.stdout, run.stderr) == (0, "ok\n", "")


def test_a_program_sees_its_own_arguments(tmp_path):
    # import("sys").argv is the path as given and the arguments after it; Python's own sys.argv,
    # reached with protocol "py", is the same list as before.
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "p.vlm").write_text(
        'velmor_sys = import("sys")\npy_sys = import("sys", protocol="py")\n'
        'print(velmor_sys.argv == ["sub/p.vlm", "A", "b c", ""])\n'
        'for a in velmor_sys.argv { print(a) }\nprint(py_sys.argv == velmor_sys.argv)\n', encoding="utf-8")
    run = velmor("sub/p.vlm", "A", "b c", "", cwd=tmp_path)
    assert (run.returncode, run.stdout, run.stderr) == (0, "True\nsub/p.vlm\nA\nb c\n\nTrue\n", "")


def test_the_program_runs_with_the_collector_on(tmp_path):
    # The command keeps the collector off while it loads the runtime and sets the run up, and
    # freezes what that made: the program itself runs with it on.
    (tmp_path / "p.vlm").write_text(
        'import("gc", "isenabled", "get_freeze_count")\nprint(isenabled())\nprint(get_freeze_count() > 0)\n',
        encoding="utf-8")
    run = velmor("p.vlm", cwd=tmp_path)
    assert (run.returncode, run.stdout, run.stderr) == (0, "True\nTrue\n", "")


_CYCLE_OF_DICT = 'd = {"f": open("out.txt", "w")}\nd["f"].write("kept")\nd["self"] = d\nd = None\n'


# The command ends its process without the interpreter's teardown when nothing is left for it
# to do; whatever the teardown would have done visibly still happens.
@pytest.mark.parametrize("source, status, stdout, written", [
    # A file left open in a global is flushed and closed.
    ('f = open("out.txt", "w")\nf.write("kept")\nprint("done")\n', 0, "done\n", "kept"),
    # Output far larger than the stream's buffer, then an exit status of the program's own.
    ('for i in range(20000) { print(i) }\nexit(3)\n', 3, "".join(f"{i}\n" for i in range(20000)), None),
    # Exit handlers and threads that are still running: the teardown's work, done in full.
    ('import("atexit", "register")\nregister(() => { print("at exit") })\nprint("run")\n', 0,
     "run\nat exit\n", None),
    ('import("threading", "Timer")\nt = Timer(0.1, () => { print("late") })\nt.start()\nprint("run")\n', 0,
     "run\nlate\n", None),
    # A file reachable only through a cycle of the program's containers: the collector closes
    # the raw file in no set order, so the buffered text is written before anything collects it.
    # With the quick end, through the interpreter's teardown (a Python module was imported), and
    # after exit(n); a struct that holds itself keeps the file from ever being closed.
    (_CYCLE_OF_DICT + 'print("done")\n', 0, "done\n", "kept"),
    ('import("json", "dumps")\n' + _CYCLE_OF_DICT + 'print(dumps(1))\n', 0, "1\n", "kept"),
    ('xs = [open("out.txt", "w")]\nxs[0].write("kept")\nxs.append(xs)\nxs = None\nexit(4)\n', 4, "", "kept"),
    ('struct Box { f; other = None }\nb = Box(open("out.txt", "w"))\nb.f.write("kept")\nb.other = b\nb = None\n',
     0, "", "kept"),
])
def test_the_end_of_the_process_keeps_output_and_files(tmp_path, monkeypatch, source, status, stdout, written):
    monkeypatch.delenv("PYTHONUNBUFFERED", raising=False)  # output buffered, as it usually is
    (tmp_path / "p.vlm").write_text(source, encoding="utf-8")
    run = velmor("p.vlm", cwd=tmp_path)
    assert (run.returncode, run.stdout, run.stderr) == (status, stdout, "")
    if written is not None:
        assert (tmp_path / "out.txt").read_text() == written


# A configuration the command cannot use stops it with status 2 before the program runs: a
# module policy of the wrong kind fails closed, and only regular files are read.
@pytest.mark.parametrize("config, message", [
    ("[modules]\ndeny = \"os\"\n", "'deny' must be an array, not a string"),
    ("[modules]\npolicy = [\"deny\"]\n", "'policy' must be a string, not an array"),
    ("fifo", "not a regular file"),
])
def test_a_configuration_it_cannot_use_is_status_2(tmp_path, monkeypatch, config, message):
    path = tmp_path / "velmor.toml"
    if config == "fifo":
        os.mkfifo(path)
    else:
        path.write_text(config)
    monkeypatch.setenv("VELMOR_CONFIG", str(path))
    (tmp_path / "p.vlm").write_text('print("ran")\n')
    run = velmor("p.vlm", cwd=tmp_path)
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr.startswith("velmor: ") and message in run.stderr


# What a run of a program that imports nothing loads, as the command starts it (python -S, see
# ./velmor): the package, the command and the runtime's modules, none of the standard library's
# python modules that the paths not taken need (os alone was a sixth of an empty run).
IMPORTS_OF_A_RUN = """import sys
before = set(sys.modules)
from velmor.__main__ import run_file
status = run_file(sys.argv[1])
print(status, *sorted(set(sys.modules) - before))
"""


def test_a_run_imports_only_what_it_uses(tmp_path):
    program = tmp_path / "p.vlm"
    program.write_text("print(1 + 2)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path),
               VELMOR_NATIVE_DIR=os.path.dirname(os.path.abspath(_vorn.__file__)))
    run = subprocess.run([sys.executable, "-S", "-c", IMPORTS_OF_A_RUN, str(program)], capture_output=True,
                         text=True, env=env, timeout=60, check=True)
    first, status, *loaded = run.stdout.split()
    assert (first, status) == ("3", "0")
    assert [name for name in loaded if name.startswith("velmor")] == [
        "velmor", "velmor.__main__", "velmor._host_sources", "velmor._vorn"]
    assert [name for name in loaded if name in ("os", "re", "argparse", "enum", "signal", "site")] == []
