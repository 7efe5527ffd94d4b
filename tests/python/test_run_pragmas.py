"""Pragmas that change how a program runs (`nd_mode`, `nd_workers`, `jit`) take effect on every
road that runs it: `execute`, `execute_quiet`, `prepare` with `execute_prepared`, `execute_timed`,
compiled code with `execute_code`, and the velmor command."""
import os
import subprocess
import sys
import textwrap
import warnings
from pathlib import Path

import pytest

import velmor
from velmor import _vorn

PYTHON_DIR = Path(velmor.__file__).resolve().parent.parent
NATIVE_DIR = Path(_vorn.__file__).resolve().parent

ROADS = {
    "execute": lambda p, source: p.execute(source),
    "execute_quiet": lambda p, source: p.execute_quiet(source),
    "execute_prepared": lambda p, source: (p.prepare(source), p.execute_prepared()),
    "execute_timed": lambda p, source: p.execute_timed(source),
    "execute_code": lambda p, source: p.execute_code(p.compile(source), source),
}

ND_PROGRAM = 'pragma("nd_mode", "process")\npragma("nd_workers", 2)\nout([1, 2, 3].[~> (x) => { x * 2 }])\n'


@pytest.fixture
def counted_worker(tmp_path, monkeypatch):
    """A worker program that notes each start in `starts` and then serves as `velmor worker`."""
    path = tmp_path / "velmor-worker"
    path.write_text(textwrap.dedent(f"""\
        #!/bin/sh
        echo started >> {tmp_path}/starts
        PYTHONPATH={PYTHON_DIR} VELMOR_NATIVE_DIR={NATIVE_DIR} exec {sys.executable} -m velmor "$@"
        """))
    path.chmod(0o755)
    monkeypatch.setenv("VELMOR_WORKER_BIN", str(path))
    return tmp_path / "starts"


@pytest.mark.parametrize("road", ROADS)
def test_nd_pragmas_take_effect_on_every_road(road, counted_worker):
    seen = []
    pipeline = _vorn.Pipeline()
    pipeline.set_global("out", seen.append)
    before = _vorn._debug_nd_native_batch_attempts()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ROADS[road](pipeline, ND_PROGRAM)
    assert seen == [[2, 4, 6]]
    # The batch went to a pool of the two workers the pragma asked for.
    assert _vorn._debug_nd_native_batch_attempts() == before + 1
    assert counted_worker.read_text() == "started\nstarted\n"


def test_nd_pragmas_through_the_command(tmp_path, counted_worker):
    program = tmp_path / "p.vlm"
    program.write_text(ND_PROGRAM.replace("out(", "print("))
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR), VELMOR_NATIVE_DIR=str(NATIVE_DIR))
    run = subprocess.run([sys.executable, "-m", "velmor", str(program)], capture_output=True, text=True,
                         env=env, timeout=120)
    assert (run.returncode, run.stdout, run.stderr) == (0, "[2, 4, 6]\n", "")
    assert counted_worker.read_text() == "started\nstarted\n"


JIT_RUN = """\
import sys
from velmor import _vorn
p = _vorn.Pipeline()
p.set_jit_threshold(5)
source = sys.stdin.read()
{road}
"""

JIT_PROGRAM = 'pragma("jit", {})\nf = () => {{ t = 0\n i = 0\n while i < 200 {{ t = t + i\n i = i + 1 }}\n t }}\nprint(f())\n'


@pytest.mark.parametrize("road", ["p.execute(source)", "p.prepare(source); p.execute_prepared()",
                                  "p.execute_code(p.compile(source), source)", "command"])
@pytest.mark.parametrize("switch", [True, False])
def test_the_jit_pragma_takes_effect_on_every_road(tmp_path, road, switch):
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR), VELMOR_NATIVE_DIR=str(NATIVE_DIR), VELMOR_JIT_REPORT="1",
               VELMOR_JIT_BACKGROUND="0", XDG_CACHE_HOME=str(tmp_path / "cache"))
    env.pop("VELMOR_JIT", None)
    source = JIT_PROGRAM.format("True" if switch else "False")
    if road == "command":
        program = tmp_path / "p.vlm"
        program.write_text(source)
        command = [sys.executable, "-m", "velmor", str(program)]
        source = ""
    else:
        command = [sys.executable, "-c", JIT_RUN.format(road=road)]
    run = subprocess.run(command, input=source, capture_output=True, text=True, env=env, timeout=120)
    assert (run.returncode, run.stdout) == (0, "19900\n"), run.stderr
    assert ("[JIT] compiled" in run.stderr) is switch
