"""Every benchmark program (bench/programs, bench/jit_programs, bench/shapes) and a few corpus programs print
the same with the JIT off, on, and on at a threshold of 1 (every loop and call recorded at its
first chance). The three runs of a program are whole `velmor` processes, started together;
each JIT-on run has an empty cache directory of its own, so it compiles rather than loading."""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent.parent
BENCH = [vlm for folder in ("programs", "jit_programs", "shapes") for vlm in sorted((ROOT / "bench" / folder).glob("*.vlm"))]
CORPUS = [ROOT / "tests" / "programs" / f"{name}.vlm"
          for name in ("loops", "fib", "arithmetic", "break_continue", "closures", "tail_calls", "big_numbers")]
PROGRAMS = BENCH + CORPUS
MODES = {"off": {"VELMOR_JIT": "0"}, "on": {"VELMOR_JIT": "1"}, "threshold 1": {"VELMOR_JIT": "1", "VELMOR_JIT_THRESHOLD": "1"},
         # LLVM's quick code in the first tier's place, before the full code.
         "threshold 1, no first tier": {"VELMOR_JIT": "1", "VELMOR_JIT_THRESHOLD": "1", "VELMOR_JIT_FIRST_TIER": "0"}}
# The small loops below end before a background compile would: compiled on the program's thread
# too, so that their machine code runs.
SOURCE_MODES = dict(MODES, **{"on, foreground": {"VELMOR_JIT": "1", "VELMOR_JIT_BACKGROUND": "0"}})


# Loops of the trace operations and of the side traces: bitwise operators (a shift past the
# small integers included), a branch whose both sides are hot, one whose side exit turns hot
# late, and one whose other side cannot be traced (its tries stop).
SOURCES = {
    "bitwise": "f = () => { t = 0\n for i in range(5000) { t = (t ^ (i << 9)) + ((i & 7) | (i >> 2)) + ~i + (1 << (i % 60)) }\n"
               " t }\nprint(f())\n",
    "both sides": "f = () => { t = 0\n for i in range(5000) { if i % 3 == 0 { t = t + i } else { t = t - 1 } }\n t }\n"
                  "print(f())\n",
    "late side": "f = () => { t = 0\n n = 0\n while n < 8000 { if n < 4000 { t = t + 1 } else { t = t * 3 % 1000003 }\n"
                 " n = n + 1 }\n t }\nprint(f())\n",
    "constant divisors": "f = () => { t = 0\n for i in range(60000) { t = t + (i - 30000) % 8 + (i - 30000) // 8"
                         " + (i - 30000) % 7 - (i - 30000) // 7 }\n t }\nprint(f())\n",
    "inner while loop": "f = () => { t = 0\n for i in range(1, 30000) { n = i\n while n > 1 { n = n // 2\n t = t + 1 } }\n t }\n"
                        "print(f())\n",
    # Item reads of a list and a tuple, the tuple's items floats and integers by turns.
    "items": "f = (xs, t) => { s = 0.0\n for i in range(20000) { s = s + xs[i % 7] * t[i % 3] - xs[-1] }\n s }\n"
             "print(f([*range(7)], tuple(0.5, 1, 2.5)))\n",
    # The first tier's float operations: a constant fractional power, abs, min and max, a
    # compare that a NaN would fail, true division, float() of an integer.
    "floats": "f = () => { s = 0.0\n m = 0.0\n for i in range(3000) { x = float(i) - 1500.5\n"
              " s = s + abs(x) ** 0.5 / (i + 1) - min(x, m) + max(x, 1.0)\n"
              " if x != x or x >= 10.0 { m = m + 0.25 } else { m = m - x / 3.0 } }\n s + m }\nprint(f())\n",
    # Floored division and remainder of both signs, variable divisors, the bitwise operators.
    "division": "f = () => { t = 0\n for i in range(-3000, 3000) { t = t + i // 7 + i % 7 + i // -4 + i % -4"
                " + (i * 5) // (i % 9 + 1) + (i & 12) - (i | 3) + (i ^ 5) + ~i\n if i < 5 and i != -7 { t = t + 2 } }\n"
                " t }\nprint(f())\n",
    # Integers past the small ones in compiled code (64 bits), and past 64 bits (a side exit).
    "wide integers": "f = () => { t = 1\n u = 0\n for i in range(3000) { if i % 100 == 0 { t = 1 }\n t = t * 2 + 1\n"
                     " u = (u + t % 1000 + t // 1000000000000) % 1000000007 }\n t + u }\nprint(f())\n",
    "untraceable side": "f = () => { t = 0\n s = ''\n for i in range(30000) { if i % 40 != 0 { t = t + 1 } else { s = s + 'x' } }\n"
                        " t + len(s) }\nprint(f())\n",
}


def base_environment():
    """The environment of the runs, without the JIT's switches."""
    base = {k: v for k, v in os.environ.items() if not k.startswith("VELMOR_JIT")}
    # The programs run in their own folders: the package and the native modules by absolute paths.
    base["PYTHONPATH"] = os.pathsep.join([str(ROOT / "python")] + [os.path.abspath(p) for p in
                                                                    base.get("PYTHONPATH", "").split(os.pathsep) if p])
    if base.get("VELMOR_NATIVE_DIR"):
        base["VELMOR_NATIVE_DIR"] = os.path.abspath(base["VELMOR_NATIVE_DIR"])
    return base


def runs_alike(program, modes=MODES):
    """Runs `program` with the JIT off, on and eager (each of `modes`), and checks that all print the same."""
    base = base_environment()
    with tempfile.TemporaryDirectory() as cache:
        runs = {}
        for mode, extra in modes.items():
            env = dict(base, XDG_CACHE_HOME=os.path.join(cache, mode.replace(" ", "_")), **extra)
            runs[mode] = subprocess.Popen([sys.executable, "-m", "velmor", str(program)], cwd=program.parent, env=env,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        results = {mode: (p.communicate(timeout=300), p.returncode) for mode, p in runs.items()}
    (off_out, off_err), off_status = results["off"]
    assert off_status == 0, off_err
    for mode in modes:
        if mode == "off":
            continue
        (out, err), status = results[mode]
        assert (out, status) == (off_out, off_status), f"{mode}: {err}"
        assert err == off_err, mode


@pytest.mark.parametrize("program", PROGRAMS, ids=[f"{p.parent.name}/{p.stem}" for p in PROGRAMS])
def test_a_program_prints_the_same_with_the_jit_off_on_and_eager(program):
    runs_alike(program)


@pytest.mark.parametrize("name", SOURCES)
def test_trace_operations_and_side_traces_print_the_same_in_every_mode(tmp_path, name):
    program = tmp_path / "p.vlm"
    program.write_text(SOURCES[name])
    runs_alike(program, SOURCE_MODES)


NUMERIC = [ROOT / "bench" / path for path in ("programs/int_loop.vlm", "programs/float_arith.vlm", "programs/nbody.vlm",
                                             "jit_programs/collatz.vlm", "jit_programs/if_else_loop.vlm",
                                             "jit_programs/fib_two.vlm")]


@pytest.mark.parametrize("program", NUMERIC, ids=[p.stem for p in NUMERIC])
def test_quick_code_and_the_full_code_that_replaces_it_print_the_same(program, tmp_path):
    """A cold run compiles in the background: quick code first, replaced by the full code; a
    second run in the same cache directory maps the full code from the start, and a run that
    compiles on the program's thread makes the full code at once. All print what the
    interpreter prints."""
    base = base_environment()

    def run(cache, **extra):
        env = dict(base, XDG_CACHE_HOME=str(tmp_path / cache), **extra)
        done = subprocess.run([sys.executable, "-m", "velmor", str(program)], cwd=program.parent, env=env, timeout=300,
                              capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        return done

    off = run("off", VELMOR_JIT="0").stdout
    cold = run("on", VELMOR_JIT="1", VELMOR_JIT_REPORT="1")
    assert cold.stdout == off, cold.stderr
    assert "[JIT] compiled " in cold.stderr  # the program compiles something
    assert run("on", VELMOR_JIT="1").stdout == off
    assert run("foreground", VELMOR_JIT="1", VELMOR_JIT_BACKGROUND="0").stdout == off
