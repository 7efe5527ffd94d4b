"""``velmor --debug`` in a real terminal (tmux on a private socket): the prompt takes typed
commands, Ctrl+C stops an endless program, and ``q`` returns at once."""
import os
import shlex
import shutil
import subprocess
import sys
import time

import pytest

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")

ENDLESS = "n = 0\nwhile True {\n  n = n + 1\n}\n"


class Terminal:
    """One command in a tmux pane of a server of our own."""

    def __init__(self, directory, command):
        self.socket = str(directory / "sock")
        # The shell outlives the interrupt it shares with the debugger's process group.
        shell = f"trap : INT; {command}; echo \"status=$?\"; sleep 60"
        self.tmux("new-session", "-d", "-x", "120", "-y", "40", "sh", "-c", shell)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, *args], capture_output=True, text=True, timeout=10,
                              check=True).stdout

    def screen(self):
        return self.tmux("capture-pane", "-p", "-J")

    def wait_for(self, text, timeout=20):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            shown = self.screen()
            if text in shown:
                return shown
            time.sleep(0.05)
        raise AssertionError(f"{text!r} never appeared:\n{self.screen()}")

    def type(self, *keys):
        self.tmux("send-keys", *keys)

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True, timeout=10)


@pytest.fixture
def terminal(tmp_path):
    program = tmp_path / "endless.vlm"
    program.write_text(ENDLESS)
    env = {"PYTHONPATH": os.environ.get("PYTHONPATH", ""), "VELMOR_NATIVE_DIR": os.environ.get("VELMOR_NATIVE_DIR", "")}
    prefix = " ".join(f"{k}={shlex.quote(v)}" for k, v in env.items())
    command = f"{prefix} {shlex.quote(sys.executable)} -m velmor --debug -b 2 --break 3 {shlex.quote(str(program))}"
    made = []

    def start():
        made.append(Terminal(tmp_path, command))
        return made[-1]

    yield start
    for t in made:
        t.close()


def test_the_prompt_takes_commands_and_ctrl_c_stops_the_program(terminal):
    t = terminal()
    t.wait_for("(velmor-dbg:L2) > ")
    t.type("v", "Enter")
    t.wait_for("  n = 0")
    t.type("rb 2", "Enter")
    t.wait_for("Breakpoint removed at line 2")
    t.type("c", "Enter")
    t.wait_for("(velmor-dbg:L3) > ")  # the line-table byte of the indented line was placed too
    t.type("rb 3", "Enter")
    t.wait_for("Breakpoint removed at line 3")
    t.type("c", "Enter")
    time.sleep(0.5)
    t.type("C-c")
    shown = t.wait_for("status=")
    assert "Execution error: " in shown and "KeyboardInterrupt" in shown
    assert "status=1" in shown


def test_quit_returns_at_once(terminal):
    t = terminal()
    t.wait_for("(velmor-dbg:L2) > ")
    begin = time.monotonic()
    t.type("q", "Enter")
    shown = t.wait_for("status=", timeout=10)
    assert time.monotonic() - begin < 5
    assert "Aborting." in shown and "status=0" in shown
