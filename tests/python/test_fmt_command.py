"""``velmor fmt`` through the command: files rewritten atomically with their permission bits,
formatted files left alone, files that do not parse reported and untouched, --check, standard
input, the options and the configuration, and the exit statuses."""
import os
import stat
import subprocess
import sys

from velmor import _vorn


def velmor(*args, cwd, stdin=None, env=None):
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path),
                       VELMOR_NATIVE_DIR=os.path.dirname(os.path.abspath(_vorn.__file__)),
                       XDG_CONFIG_HOME=str(cwd), VELMOR_CONFIG=str(cwd / "none.toml"))
    environment.pop("VELMOR_FORMAT_INDENT_SIZE", None)
    environment.pop("VELMOR_FORMAT_LINE_LENGTH", None)
    environment.update(env or {})
    return subprocess.run([sys.executable, "-m", "velmor", *args], cwd=cwd, capture_output=True, text=True,
                          input=stdin, env=environment, timeout=120)


def test_files_are_formatted_in_place(tmp_path):
    messy = tmp_path / "messy.vlm"
    messy.write_text("x=list(1,2)\nif c {\n  y\n}\n")
    messy.chmod(0o640)
    tidy = tmp_path / "tidy.vlm"
    tidy.write_text("x = 1\n")
    before = tidy.stat().st_mtime_ns
    os.utime(tidy, ns=(before - 10**9, before - 10**9))
    broken = tmp_path / "broken.vlm"
    broken.write_text("x = (\n")
    run = velmor("fmt", "messy.vlm", "broken.vlm", "tidy.vlm", cwd=tmp_path)
    assert (run.returncode, run.stdout) == (1, "")
    assert run.stderr == "velmor: broken.vlm: Unexpected token 'x = (' at line 1, column 1\n"
    assert messy.read_text() == "x = list(1, 2)\nif c {\n    y\n}\n"
    assert stat.S_IMODE(messy.stat().st_mode) == 0o640
    assert broken.read_text() == "x = (\n"
    assert tidy.stat().st_mtime_ns == before - 10**9  # not written
    assert sorted(p.name for p in tmp_path.iterdir()) == ["broken.vlm", "messy.vlm", "tidy.vlm"]
    assert velmor("fmt", "messy.vlm", "tidy.vlm", cwd=tmp_path).returncode == 0


def test_check_writes_nothing(tmp_path):
    (tmp_path / "a.vlm").write_text("x=1\n")
    (tmp_path / "b.vlm").write_text("x = 1\n")
    run = velmor("fmt", "--check", "a.vlm", "b.vlm", cwd=tmp_path)
    assert (run.returncode, run.stdout, run.stderr) == (1, "would reformat a.vlm\n", "")
    assert (tmp_path / "a.vlm").read_text() == "x=1\n"
    run = velmor("fmt", "--check", "b.vlm", cwd=tmp_path)
    assert (run.returncode, run.stdout) == (0, "")


def test_standard_input_options_and_configuration(tmp_path):
    source = "if c {\n y  # note\n}\nzz = 1 # other\n"
    run = velmor("fmt", "-", cwd=tmp_path, stdin=source)
    assert (run.returncode, run.stdout, run.stderr) == (0, "if c {\n    y  # note\n}\nzz = 1  # other\n", "")
    run = velmor("fmt", "--indent-size", "2", "-", cwd=tmp_path, stdin=source)
    assert run.stdout == "if c {\n  y  # note\n}\nzz = 1  # other\n"
    (tmp_path / "none.toml").write_text("[format]\nindent_size = 3\nline_length = 10\n")
    run = velmor("fmt", "-", cwd=tmp_path, stdin="x = list(aaaa, bbbb)\n")
    assert run.stdout == "x = list(aaaa,\n   bbbb)\n"
    run = velmor("fmt", "-", cwd=tmp_path, stdin="x = 1\n", env={"VELMOR_FORMAT_INDENT_SIZE": "x"})
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr == "velmor: Invalid value 'x' for VELMOR_FORMAT_INDENT_SIZE: expected an integer\n"
    (tmp_path / "none.toml").write_text("[format]\nindent_size = 3\n")
    aligned = "match v {\n  1  => { a }\n  22 => { b }\n}\n"
    assert velmor("fmt", "-", cwd=tmp_path, stdin=aligned).stdout == (
        "match v {\n   1  => { a }\n   22 => { b }\n}\n")
    assert velmor("fmt", "--no-align", "-", cwd=tmp_path, stdin=aligned).stdout == (
        "match v {\n   1 => { a }\n   22 => { b }\n}\n")


def test_usage_and_unreadable_files(tmp_path):
    run = velmor("fmt", "x.vlm", cwd=tmp_path)
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr == "velmor: can't open file 'x.vlm': [Errno 2] No such file or directory\n"
    run = velmor("fmt", cwd=tmp_path)
    assert run.returncode == 2 and run.stderr.startswith("usage: velmor fmt")
    run = velmor("fmt", "--align", "--no-align", "-", cwd=tmp_path, stdin="x\n")
    assert run.returncode == 2
    # A program named fmt runs as ./fmt.
    (tmp_path / "fmt").write_text('print("ran")\n')
    run = velmor("./fmt", cwd=tmp_path)
    assert (run.returncode, run.stdout) == (0, "ran\n")
