"""The configuration editor in a real terminal: the REPL's /config panel and the standalone
``velmor --edit-config`` screen, each inside a private tmux server (its own socket and
configuration, UTF-8), driven with send-keys and read back with capture-pane; and
``_repl.run_config_editor`` without a terminal. Every wait polls with a timeout; each test ends
only the server it started."""
import os
import shlex
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SELECTED = "\x1b[48;2;60;60;80m"
PANEL_FOOTER = "  Enter toggle  \u2191\u2193 nav  Tab group  r reset  ? help  Esc close"
HELP_FIRST = "  \u2191\u2193/jk  navigate       Enter/Space  toggle/edit"

needs_tmux = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")


def _env(tmp_path):
    env = dict(os.environ)
    env.update(
        LC_ALL="C.UTF-8",
        XDG_STATE_HOME=str(tmp_path / "state"),
        VELMOR_CONFIG=str(tmp_path / "velmor.toml"),
        PYTHONPATH=os.path.abspath(env.get("PYTHONPATH", str(ROOT / "python"))),
        VELMOR_NATIVE_DIR=os.path.abspath(env.get("VELMOR_NATIVE_DIR", str(ROOT / "build" / "native"))),
        VELMOR_THEME="dark",
    )
    env.pop("TMUX", None)
    return env


class Pane:
    """One command in its own tmux server; the shell prints the exit status afterwards."""

    def __init__(self, tmp_path, args, width=120, height=40):
        self.dir = Path(tmp_path)
        self.sock = self.dir / "sock"
        conf = self.dir / "tmux.conf"
        conf.write_text("set -g status off\nset -g escape-time 0\n")
        self.env = _env(tmp_path)
        command = f"cd {shlex.quote(str(self.dir))} && /usr/bin/python3 -m velmor {args}; echo status=$?; sleep 600"
        self.tmux("-f", str(conf), "new-session", "-d", "-x", str(width), "-y", str(height), command)

    def tmux(self, *args):
        return subprocess.run(
            ["tmux", "-u", "-S", str(self.sock), *args],
            env=self.env, check=True, capture_output=True, text=True, timeout=30,
        ).stdout

    def keys(self, *keys):
        for key in keys:
            self.tmux("send-keys", key)
            time.sleep(0.03)

    def type(self, text, enter=True):
        self.tmux("send-keys", "-l", text)
        if enter:
            time.sleep(0.05)
            self.tmux("send-keys", "Enter")

    def screen(self, colours=False):
        return self.tmux("capture-pane", "-p", *(["-e"] if colours else []))

    def alternate(self):
        return self.tmux("display-message", "-p", "#{alternate_on}").strip() == "1"

    def wait_for(self, wanted, timeout=15.0, **capture):
        deadline = time.monotonic() + timeout
        test = wanted if callable(wanted) else (lambda s: wanted in s)
        while True:
            text = self.screen(**capture)
            if test(text):
                return text
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {wanted!r}; screen:\n{text}")
            time.sleep(0.05)

    def close(self):
        subprocess.run(["tmux", "-S", str(self.sock), "kill-server"], env=self.env, capture_output=True, timeout=30)


@pytest.fixture
def repl(tmp_path):
    pane = Pane(tmp_path, "")
    try:
        pane.wait_for("\u25b8")
        yield pane
    finally:
        pane.close()


def rows(screen):
    return screen.split("\n")


def open_panel(pane):
    pane.type("/config")
    return pane.wait_for(PANEL_FOOTER)


@needs_tmux
def test_panel_opens_under_the_input_and_toggles_debug_mode(repl, tmp_path):
    screen = open_panel(repl)
    lines = rows(screen)
    at = lines.index("  " + str(tmp_path / "velmor.toml"))
    assert lines[at - 1].startswith("\u25b8")  # the title follows the input row
    assert lines[at + 1] == "  execution"
    for group in ("display", "cache", "debug", "format", "repl"):
        assert "  " + group in lines
    # The report shows the default executor quoted, so it counts as modified.
    assert lines[at + 2].startswith("*> executor")
    assert lines[at + 3].startswith(f"   {'optimize':<18} 2")
    coloured = repl.screen(colours=True)
    assert any(SELECTED in row and "> executor" in row for row in rows(coloured))

    repl.keys("Tab", "Tab", "Tab", "Tab", "Tab", "Down", "Down", "Enter")
    screen = repl.wait_for("  debug_mode = true")
    assert any(row.startswith(f"*> {'debug_mode':<18} on") for row in rows(screen))
    repl.keys("Escape")
    repl.wait_for(lambda s: PANEL_FOOTER not in s and "execution" not in s)
    repl.type("1")
    repl.wait_for("=== IR (after semantic analysis) ===")


@needs_tmux
def test_panel_types_a_number_and_writes_it(repl, tmp_path):
    open_panel(repl)
    repl.keys("Down", "Enter")
    screen = repl.wait_for("  Enter save  Esc cancel")
    row = next(r for r in rows(screen) if "> optimize" in r)
    assert "2\u2502  0..3" in row
    repl.keys("BSpace")
    repl.type("9")
    repl.wait_for("  Value must be between 0 and 3")
    repl.keys("BSpace")
    repl.type("1")
    repl.wait_for("  optimize = 1 (saved)")
    assert "optimize = 1" in (tmp_path / "velmor.toml").read_text()


@needs_tmux
def test_panel_help_rows_and_closing(repl):
    screen = open_panel(repl)
    assert HELP_FIRST not in screen
    repl.keys("?")
    screen = repl.wait_for(HELP_FIRST)
    lines = rows(screen)
    at = lines.index(PANEL_FOOTER)
    assert lines[at + 1 : at + 6] == [
        HELP_FIRST,
        "  Tab   next group     Shift+Tab    prev group",
        "  g     first          G            last",
        "  r     reset default  ?            toggle help",
        "  Esc/q close",
    ]
    repl.keys("?")
    repl.wait_for(lambda s: HELP_FIRST not in s and PANEL_FOOTER in s)
    for leave in ("q", "Escape"):
        repl.keys(leave)
        screen = repl.wait_for(lambda s: PANEL_FOOTER not in s)
        assert all(row.strip() in ("", "\u25b8") or row.startswith(("\u25b8 /config", "Velmor", "Type"))
                   for row in rows(screen)), screen
        if leave == "q":
            open_panel(repl)


@needs_tmux
def test_config_subcommands_print_above_the_input(repl, tmp_path):
    repl.type("/config get optimize")
    repl.wait_for("\noptimize: 2\n")
    repl.type("/config set theme dark mode")
    repl.wait_for("\ntheme = dark mode (saved)\n")
    repl.type("/config path")
    repl.wait_for("\n" + str(tmp_path / "velmor.toml") + "\n")
    repl.type("/config Show")
    repl.wait_for("Error: Usage: /config [show|get KEY|set KEY VALUE|path]")
    (tmp_path / "velmor.toml").write_text("optimize = [\n")
    repl.type("/config")
    screen = repl.wait_for(lambda s: "\u25b8 /config\nError: " in s)
    assert PANEL_FOOTER not in screen


@needs_tmux
@pytest.mark.parametrize("height, list_rows", [(40, 24), (10, 7)])
def test_standalone_screen_layout(tmp_path, height, list_rows):
    config = tmp_path / "velmor.toml"
    config.write_text("# mine\n")
    pane = Pane(tmp_path, "--edit-config " + shlex.quote(str(config)), height=height)
    try:
        screen = pane.wait_for("q quit\n")
        assert pane.alternate()
        lines = rows(screen)
        assert lines[0] == f" {config}  (? help  q quit)"
        assert lines[1] == "  execution"
        assert lines[2].startswith("*> executor")
        assert lines[list_rows + 1] == "  Enter toggle  \u2191\u2193 nav  Tab group  r reset  ? help  q quit"
        assert all(not row.strip() for row in lines[list_rows + 2 :])
    finally:
        pane.close()


@needs_tmux
def test_standalone_screen_edits_and_quits(tmp_path):
    config = tmp_path / "velmor.toml"
    config.write_text("# mine\n")
    pane = Pane(tmp_path, "--edit-config " + shlex.quote(str(config)))
    try:
        pane.wait_for("q quit\n")
        pane.type("G", enter=False)
        pane.wait_for(lambda s: any(r.startswith(" > max_history") for r in rows(s)))
        pane.keys("g", "Down", "Down", "Enter")
        pane.wait_for("  tco = false (saved)")
        written = config.read_text()
        assert written.startswith("# mine\n") and "tco = false" in written
        pane.keys("q")
        screen = pane.wait_for("status=0")
        assert not pane.alternate()
        assert "q quit" not in screen
    finally:
        pane.close()


def _run_python(tmp_path, code):
    return subprocess.run(
        [sys.executable, "-c", code], env=_env(tmp_path), capture_output=True, text=True, timeout=60,
        stdin=subprocess.DEVNULL,
    )


def test_run_config_editor_refuses_before_touching_the_terminal(tmp_path):
    (tmp_path / "velmor.toml").write_text("optimize = [\n")
    done = _run_python(tmp_path, """
from velmor import _repl
try:
    _repl.run_config_editor(5)
except TypeError as error:
    print("TypeError", "config_path" in str(error))
try:
    _repl.run_config_editor()
except RuntimeError as error:
    print("RuntimeError", str(error).split(":")[0])
print(_repl.run_config_editor.__doc__)
print(_repl.run_config_editor.__text_signature__)
""")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.split("\n")
    assert lines[0] == "TypeError True"
    assert lines[1].startswith("RuntimeError ") and lines[1] != "RuntimeError RuntimeError"
    assert lines[2] == "Launch the standalone config editor TUI."
    assert lines[3] == "(config_path=None)"
    assert "\x1b[?1049h" not in done.stdout

    command = subprocess.run(
        [sys.executable, "-m", "velmor", "--edit-config", str(tmp_path / "velmor.toml")],
        env=_env(tmp_path), capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL,
    )
    assert command.returncode == 2
    assert command.stderr.startswith("velmor: ")
    assert command.stdout == ""


def test_run_config_editor_reports_a_failing_report(tmp_path):
    done = _run_python(tmp_path, """
import velmor.config
from velmor import _repl

class Manager:
    def load_file(self, path): pass
    def load_env(self): pass
    def debug_report(self): raise ValueError("x")

velmor.config.ConfigManager = Manager
try:
    _repl.run_config_editor()
except RuntimeError as error:
    print(error)
""")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ValueError: x\n"
