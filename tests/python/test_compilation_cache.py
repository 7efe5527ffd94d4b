"""The compilation cache of the velmor command: with VELMOR_CACHE on, a program's compiled code
is stored in the disk cache, and a second run of the same source runs the stored code without
parsing or compiling."""
import os
import subprocess
import sys

from velmor import _vorn

PROGRAM = 'x = 20\nprint("sum", x + 22)\n'


def velmor(path, cache_home, cache="1"):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path),
               VELMOR_NATIVE_DIR=os.path.dirname(os.path.abspath(_vorn.__file__)),
               XDG_CACHE_HOME=str(cache_home), VELMOR_CACHE=cache)
    return subprocess.run([sys.executable, "-m", "velmor", str(path)], capture_output=True, text=True, env=env,
                          timeout=120)


def test_a_second_run_uses_the_stored_code(tmp_path, monkeypatch):
    program = tmp_path / "p.vlm"
    program.write_text(PROGRAM)
    cache_home = tmp_path / "cache"
    first = velmor(program, cache_home)
    assert (first.returncode, first.stdout, first.stderr) == (0, "sum 42\n", "")
    directory = cache_home / "velmor"
    [record] = os.listdir(directory)
    assert record.startswith("velmor_bytecode_")

    # Replace the stored code by another program's: the second run shows which one it ran.
    monkeypatch.setenv("XDG_CACHE_HOME", str(cache_home))
    cache = _vorn.VelmorCache(_vorn.DiskCache(), cache_source=False, cache_ast=False)
    assert cache.get_bytecode(PROGRAM) is not None
    cache.set_bytecode(PROGRAM, _vorn.Pipeline().compile('print("from the cache")'))
    assert velmor(program, cache_home).stdout == "from the cache\n"
    # Off, the source is compiled as always.
    assert velmor(program, cache_home, cache="0").stdout == "sum 42\n"


def test_errors_and_an_unusable_cache(tmp_path):
    program = tmp_path / "bad.vlm"
    program.write_text("x = (\n")
    cached, plain = velmor(program, tmp_path / "cache"), velmor(program, tmp_path / "cache", cache="0")
    assert (cached.returncode, cached.stderr) == (plain.returncode, plain.stderr) == (1, plain.stderr)
    assert plain.stderr
    blocker = tmp_path / "blocker"
    blocker.write_text("")
    good = tmp_path / "good.vlm"
    good.write_text(PROGRAM)
    run = velmor(good, blocker)  # the cache directory cannot be made: the program still runs
    assert (run.returncode, run.stdout) == (0, "sum 42\n")
