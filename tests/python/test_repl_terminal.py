"""The terminal REPL in a real terminal: ``velmor`` with no file, run inside a private tmux
server (its own socket and configuration, 120x40, UTF-8), driven with send-keys and read back
with capture-pane. Every wait polls the screen with a timeout; each test ends only the server
it started."""
import os
import re
import shlex
import shutil
import subprocess
import time
from pathlib import Path

import pytest

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")

ROOT = Path(__file__).resolve().parents[2]
WIDTH, HEIGHT = 120, 40

NORMAL = set(
    "state resolved.|collapse complete.|reality committed.|no more universes.|halt.|done.|"
    "execution finished.|session closed.|context released.|evaluation complete.|final state reached.|"
    "steady state achieved.|nothing left to compute.|all branches resolved.|timeline collapsed.|"
    "determinism restored.|output committed.|vm halted.|runtime quiet.|dimensions collapsed.|"
    "superposition cleared.|result fixed.|fixed point reached.|evaluation converged.|normal termination.|"
    "clean exit.|control returned.|stack unwound.|heap stable.|worldline closed.|causality preserved.|"
    "entropy minimized.|final form assumed.|state accepted.|resolution complete.|all paths exhausted.|"
    "computation satisfied.|no pending effects.|effects committed.|interpretation complete.|"
    "program exhausted.".split("|")
)
ABNORMAL = set(
    "context destroyed.|vm is dead.|execution aborted.|aborted.|forced termination.|runtime interrupted.|"
    "signal received.|panic.|inconsistent state.|evaluation aborted.|non-local exit.|control lost.|"
    "stack corrupted.|worldline severed.|causality broken.|branch rejected.|timeline aborted.|"
    "state discarded.|partial evaluation.|side effects lost.|rollback.|rollback required.|rollback failed.|"
    "dirty exit.|emergency stop.|halted by force.|user interruption.|constraint violated.|invariant broken.|"
    "undefined behavior.|resolution failed.|non convergent.|runtime instability.|execution rejected.|"
    "state invalid.|context dropped.|dimensions rejected.|evaluation terminated.|abort complete.".split("|")
)
RARE = set(
    "this was an exit.|evaluation evaluated itself.|the repl has decided.|no further interpretation available.|"
    "this message is final.|nothing follows.|this statement terminates.|the rest is silence.|"
    "control returned to nowhere.|the computation noticed you watching.".split("|")
)

HELP_ROWS = [
    "Velmor REPL Commands:",
    "",
    "  /help               Show this help",
    "  /exit               Exit REPL",
    "  /clear              Clear screen",
    "  /history            Show command history",
    "  /load <file>        Load and execute a file",
    "  /context [var]      Show variables (or detail of one)",
    "  /stats              Show execution statistics",
    "  /jit                Toggle JIT compiler",
    "  /verbose            Toggle verbose mode (show timings)",
    "  /debug              Toggle debug mode (show IR and bytecode)",
    "  /time <expr>        Benchmark an expression (adaptive iterations)",
    "  /config             Show/edit configuration (show, get, set, path)",
    "  /version            Show Velmor version",
    "",
    "Keyboard shortcuts:",
    "  Ctrl+D          Exit REPL",
    "  Ctrl+C          Cancel current input / interrupt execution",
    "  Ctrl+R          Reverse search history",
    "  \u2191/\u2193             Navigate history",
]


class Repl:
    """One REPL in its own tmux server; the pane's shell prints the exit status afterwards."""

    def __init__(self, workdir, state_dir):
        self.dir = Path(workdir)
        self.sock = self.dir / "sock"
        conf = self.dir / "tmux.conf"
        conf.write_text("set -g history-limit 50000\nset -g status off\nset -g escape-time 0\n")
        env = dict(os.environ)
        env.update(
            LC_ALL="C.UTF-8",
            XDG_STATE_HOME=str(state_dir),
            PYTHONPATH=os.path.abspath(env.get("PYTHONPATH", str(ROOT / "python"))),
            VELMOR_NATIVE_DIR=os.path.abspath(env.get("VELMOR_NATIVE_DIR", str(ROOT / "build" / "native"))),
            VELMOR_THEME="dark",
        )
        env.pop("TMUX", None)
        self.env = env
        command = f"cd {shlex.quote(str(self.dir))} && /usr/bin/python3 -m velmor; echo status=$?; sleep 600"
        self.tmux("-f", str(conf), "new-session", "-d", "-x", str(WIDTH), "-y", str(HEIGHT), command)
        self.wait_for("\u25b8")

    def tmux(self, *args):
        return subprocess.run(
            ["tmux", "-u", "-S", str(self.sock), *args],
            env=self.env, check=True, capture_output=True, text=True, timeout=30,
        ).stdout

    def keys(self, *keys):
        self.tmux("send-keys", *keys)

    def type(self, text, enter=True):
        self.tmux("send-keys", "-l", text)
        if enter:
            time.sleep(0.05)
            self.keys("Enter")

    def cursor(self):
        x, y = self.tmux("display-message", "-p", "#{cursor_x} #{cursor_y}").split()
        return int(x), int(y)

    def screen(self, colours=False, history=False):
        args = ["capture-pane", "-p"]
        if colours:
            args.append("-e")
        if history:
            args += ["-S", "-40000"]
        return self.tmux(*args)

    def wait_for(self, wanted, timeout=15.0, **capture):
        """Polls until the screen holds `wanted` (a text, or a predicate of the screen)."""
        deadline = time.monotonic() + timeout
        test = wanted if callable(wanted) else (lambda s: wanted in s)
        while True:
            text = self.screen(**capture)
            if test(text):
                return text
            if time.monotonic() > deadline or ("status=" in text and "status=" not in str(wanted)):
                raise AssertionError(f"timed out waiting for {wanted!r}; screen:\n{text}")
            time.sleep(0.05)

    def submit(self, text, wait_for):
        self.type(text)
        return self.wait_for(wait_for)

    def close(self):
        subprocess.run(["tmux", "-S", str(self.sock), "kill-server"], env=self.env, capture_output=True, timeout=30)


@pytest.fixture
def state_dir(tmp_path):
    return tmp_path / "state"


@pytest.fixture
def repl(tmp_path, state_dir):
    session = Repl(tmp_path, state_dir)
    try:
        yield session
    finally:
        session.close()


def rows(screen):
    return screen.split("\n")


def prompt_count(screen):
    return sum(1 for row in rows(screen) if row.startswith("\u25b8"))


def exit_line_and_status(session):
    text = session.wait_for(lambda s: "status=" in s)
    lines = [row.strip() for row in rows(text) if row.strip()]
    at = next(i for i, row in enumerate(lines) if row.startswith("status="))
    return lines[at - 1], int(lines[at].split("=")[1])


def test_banner_results_and_multiline_input(repl):
    screen = repl.screen()
    assert rows(screen)[:3] == ["Velmor REPL v0.1.3", "Type /help for help, /exit to quit", "\u25b8"]
    repl.submit("(1 + 2)", "\n3\n")
    # The echo ends in the punctuation colour, so the result row starts with its own colour.
    assert re.search(r"\x1b\[38;2;255;84;78m(\x1b\[[0-9;]*m)*3\n", repl.screen(colours=True))
    repl.submit("_ * 10", "\n30\n")
    repl.submit("0.1 + 0.2", "0.30000000000000004")

    repl.type("f = (a) => {")
    screen = repl.wait_for(lambda s: s.rstrip().endswith("\u25b9") and repl.cursor() == (6, s.rstrip().count("\n")))
    repl.type("return a * 2")
    repl.type("}")
    screen = repl.wait_for("      }")
    assert "\u25b8 f = (a) => {\n      return a * 2\n      }" in screen
    repl.submit("f(21)", "\n42\n")


def test_paste_history_and_reverse_search(repl):
    repl.tmux("set-buffer", "p = 1\np2 = 2\np3 = 3")
    repl.tmux("paste-buffer", "-p")
    screen = repl.wait_for("\u25b9 p3 = 3")
    assert "\u25b8 p = 1\n\u25b9 p2 = 2\n\u25b9 p3 = 3" in screen
    time.sleep(0.3)
    assert prompt_count(repl.screen()) == 1  # nothing submitted
    repl.keys("Enter")
    repl.wait_for(lambda s: prompt_count(s) == 2)
    repl.submit("q = 7", "\n7\n")

    repl.keys("Up")
    repl.wait_for(lambda s: rows(s)[-1].strip() == "" and "\u25b8 q = 7\n7\n\u25b8 q = 7" in s)
    repl.keys("Up")
    repl.wait_for("\u25b9 p3 = 3\n" if False else lambda s: s.rstrip().endswith("\u25b9 p3 = 3"))
    repl.keys("Down")
    repl.wait_for(lambda s: s.rstrip().endswith("\u25b8 q = 7"))
    repl.keys("Down")
    repl.wait_for(lambda s: s.rstrip().endswith("7\n\u25b8"))

    repl.keys("C-r")
    repl.type("q", enter=False)
    repl.wait_for("(reverse-i-search)`q': q = 7")
    repl.keys("Enter")  # ends the search with the match in the input
    repl.wait_for(lambda s: s.rstrip().endswith("\u25b8 q = 7"))
    repl.keys("Enter")
    repl.wait_for(lambda s: s.count("\n7\n") == 2)


def test_hints_and_completion(repl):
    repl.type("pri", enter=False)
    repl.wait_for("\u25b8 print(values...)")
    repl.keys("Tab")
    screen = repl.wait_for("builtin")
    assert re.search(r"^   print +builtin$", screen, re.M)
    repl.keys("Escape")
    time.sleep(0.1)
    repl.keys("C-u")
    repl.type("x = ", enter=False)
    repl.keys("Tab")
    screen = repl.wait_for(re.compile(r"\(8/\d+\)").search)
    listed = [row for row in rows(screen) if re.match(r"^  [ \S].* (variable|keyword|builtin)$", row)]
    assert len(listed) == 8
    total = int(re.search(r"\(8/(\d+)\)", screen).group(1))
    assert total > 80


def test_slash_commands(repl, tmp_path):
    screen = repl.submit("/help", "Navigate history")
    block = rows(screen)
    start = block.index("Velmor REPL Commands:")
    assert block[start : start + len(HELP_ROWS)] == HELP_ROWS

    screen = repl.submit("/HELP", "Type /help for available commands")
    assert "Error: Unknown command: /HELP\nType /help for available commands" in screen
    repl.submit("/history", "Total: 3 entries")
    assert "=== Command History ===\n    1: /help\n    2: /HELP\n    3: /history\n\nTotal: 3 entries" in repl.screen()
    repl.submit("/context", "No user variables defined")
    repl.submit("n = 5", "\n5\n")
    repl.submit("/context", "=== Context ===")
    assert re.search(r"^  n {16}int {10}5$", repl.screen(), re.M)
    repl.submit("/stats", "JIT threshold:     100")
    assert "Variables defined: 1\nJIT enabled:       yes" in repl.screen()
    repl.submit("/jit", "JIT compiler: disabled")
    repl.submit("/verbose", "Verbose mode: enabled")
    repl.submit("n + 1", "Execution time: ")
    assert re.search(r"^6\nExecution time: [0-9.]+(s|ms|\u00b5s|ns)$", repl.screen(), re.M)
    repl.submit("/verbose", "Verbose mode: disabled")
    repl.submit("/debug", "Debug mode: enabled (shows IR and bytecode)")
    repl.submit("unseen = 1", "=== Bytecode ===")
    assert "=== IR (after semantic analysis) ===" in repl.screen(history=True)
    repl.submit("/debug", "Debug mode: disabled")
    repl.submit("unseen", "Error: ")
    repl.submit("/time", "Error: Usage: /time <expression>")
    screen = repl.submit("/time   1 + 1", "ops/sec")
    # The count follows the time of one run (10000 below a millisecond: a sanitizer build may
    # take longer).
    assert re.search(r"Benchmarking: 1 \+ 1\n=== Benchmark Results ===\nIterations:     (10000|1000|100|10)\n", screen)
    assert re.search(r"Throughput: +[0-9]+\.[0-9]{2} ops/sec", screen)

    (tmp_path / "prog.vlm").write_text("a = 2\n\n# skip\n  # also\nb = a * 21\nb\n")
    screen = repl.submit("/load prog.vlm", "File loaded successfully")
    assert "Loading prog.vlm...\n2\n42\n42\nFile loaded successfully" in screen
    (tmp_path / "bad.vlm").write_text("a = 1\n\n# c\nb = 2\n)(\nnever = 1\n")
    repl.submit("/load bad.vlm", "Error: Line 5: ")
    repl.submit("/load missing.vlm", "Error: Failed to read missing.vlm: No such file or directory")
    repl.submit("/load", "Error: Usage: /load <file.vlm>")
    repl.submit("/version", "Build: release mode")


def test_program_output(repl):
    screen = repl.submit('print("a\\n\\n\\n")', lambda s: prompt_count(s) == 2)
    assert '\u25b8 print("a\\n\\n\\n")\na\n\u25b8' in screen
    repl.type('g = open("/dev/stdout", "wb"); g.write(b"x\\xffy\\n"); g.close()')
    repl.wait_for("x\ufffdy")
    repl.type("for i in range(20000) { print(i) }")
    text = repl.wait_for(lambda s: "\n19999\n" in s, history=True, timeout=60)
    numbers = [row for row in rows(text) if re.fullmatch(r"\d+", row)]
    assert numbers[-20000:] == [str(i) for i in range(20000)]


def test_interrupt_and_input(repl):
    repl.type("while True { }")
    time.sleep(0.5)
    repl.keys("C-c")
    repl.wait_for("Error: KeyboardInterrupt")
    repl.submit("40 + 2", "\n42\n")
    repl.type("line = input()")
    time.sleep(0.5)
    repl.type("typed text")
    repl.wait_for("'typed text'")
    repl.type("some text", enter=False)
    repl.keys("C-c")
    repl.wait_for("^C")
    repl.keys("C-d")  # the input is empty again after ^C: a normal exit
    line, status = exit_line_and_status(repl)
    assert status == 0
    assert line in NORMAL | RARE


def test_exits_and_history_across_sessions(tmp_path, state_dir):
    (tmp_path / "one").mkdir()
    first = Repl(tmp_path / "one", state_dir)
    try:
        first.submit("remembered = 11", "\n11\n")
        first.type("exit(3)")
        line, status = exit_line_and_status(first)
        assert status == 0
        assert line in NORMAL | RARE
    finally:
        first.close()
    history = state_dir / "velmor" / "repl_history"
    assert history.read_bytes() == b"remembered = 11\nexit(3)\n"
    assert history.stat().st_mode & 0o777 == 0o600

    (tmp_path / "two").mkdir()
    second = Repl(tmp_path / "two", state_dir)
    try:
        second.keys("Up")
        second.keys("Up")
        second.wait_for(lambda s: s.rstrip().endswith("\u25b8 remembered = 11"))
        second.keys("C-u")
        time.sleep(0.1)
        second.keys("C-c")
        line, status = exit_line_and_status(second)
        assert status == 130
        assert line in ABNORMAL | RARE
    finally:
        second.close()


def test_unreadable_history_is_kept_and_no_state_dir_still_starts(tmp_path):
    state = tmp_path / "state"
    (state / "velmor").mkdir(parents=True)
    bad = b"one\n\xff\xfe\n"
    (state / "velmor" / "repl_history").write_bytes(bad)
    (tmp_path / "a").mkdir()
    session = Repl(tmp_path / "a", state)
    try:
        session.submit("1", "\n1\n")
        session.keys("C-d")
        exit_line_and_status(session)
    finally:
        session.close()
    assert (state / "velmor" / "repl_history").read_bytes() == bad

    blocked = tmp_path / "file"
    blocked.write_text("not a directory")
    (tmp_path / "b").mkdir()
    session = Repl(tmp_path / "b", blocked)
    try:
        session.submit("2", "\n2\n")
        session.keys("C-d")
        assert exit_line_and_status(session)[1] == 0
    finally:
        session.close()
