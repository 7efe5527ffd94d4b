"""velmor lint FILE...: the command's output, exit status and configuration."""
import os
import subprocess
import sys

from velmor import _vorn


def velmor(*args, cwd, config=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path),
               VELMOR_NATIVE_DIR=os.path.dirname(os.path.abspath(_vorn.__file__)))
    env.pop("VELMOR_CONFIG", None)
    if config is not None:
        env["VELMOR_CONFIG"] = str(config)
    return subprocess.run([sys.executable, "-m", "velmor", *args], cwd=cwd, capture_output=True, text=True,
                          env=env, timeout=120)


def test_findings_clean_files_and_order(tmp_path):
    (tmp_path / "t.vlm").write_text("x = 1 \n")
    (tmp_path / "u.vlm").write_text("f = (a) => { 1 }\n")
    (tmp_path / "ok.vlm").write_text("x = 1\n")
    # The formatter's layout of the fixtures is not what this is about.
    config = tmp_path / "velmor.toml"
    config.write_text('[lint]\ndisable = ["W100", "W102"]\n')
    run = velmor("lint", "u.vlm", "t.vlm", "ok.vlm", cwd=tmp_path, config=config)
    assert run.returncode == 1, run.stderr
    assert run.stdout == ("u.vlm:1:6: warning [W201]: Parameter 'a' is never used\n"
                          "t.vlm:1:6: warning [W101]: Trailing whitespace\n")
    run = velmor("lint", "ok.vlm", cwd=tmp_path)
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")
    run = velmor("lint", "t.vlm", "x.vlm", cwd=tmp_path, config=config)
    assert run.returncode == 2 and run.stdout == "t.vlm:1:6: warning [W101]: Trailing whitespace\n"


def test_usage_and_unreadable_files(tmp_path):
    run = velmor("lint", cwd=tmp_path)
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr.startswith("usage: velmor lint")
    run = velmor("lint", "x.vlm", cwd=tmp_path)
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr == "velmor: can't open file 'x.vlm': [Errno 2] No such file or directory\n"


def test_disabled_codes_come_from_the_configuration(tmp_path):
    (tmp_path / "t.vlm").write_text("x = 1 \n")
    config = tmp_path / "velmor.toml"
    config.write_text('[lint]\ndisable = ["W100", "W101"]\n')
    run = velmor("lint", "t.vlm", cwd=tmp_path, config=config)
    assert (run.returncode, run.stdout) == (0, ""), run.stderr


def test_a_program_named_lint_runs(tmp_path):
    (tmp_path / "lint").write_text("print(42)\n")
    run = velmor("./lint", cwd=tmp_path)
    assert (run.returncode, run.stdout) == (0, "42\n"), run.stderr
