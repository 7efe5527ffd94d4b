"""The JIT's Python surfaces: HotLoopDetector, the VM's JIT switch and counts, the loop hooks'
trace lines, and the runtime symbols that generated code finds by name in the extension."""
import ctypes
import glob
import os
import re
import struct
import subprocess
import sys

import pytest

from velmor import _vorn

ADD, LT = 1, 11
LOAD_CONST, LOAD_LOCAL, STORE_LOCAL = 39, 40, 41
POP_TOP, ROT_TWO, JUMP, JUMP_IF_FALSE = 45, 47, 48, 49
HALT = 86


@pytest.fixture(autouse=True)
def private_cache(tmp_path, monkeypatch):
    """The JIT's on-disk caches live under a fresh directory in every test."""
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    return tmp_path / "cache" / "velmor"


def detector_stats(d):
    return list(d.get_stats().items())


def test_hot_loop_detector():
    d = _vorn.HotLoopDetector(threshold=3)
    assert [d.record_call("k") for _ in range(5)] == [False, False, True, False, False]
    assert d.is_hot("k") and not d.is_compiled("k")
    d.mark_compiled("k")
    assert not d.is_hot("k") and d.is_compiled("k")
    assert d.record_call("k") is False
    assert detector_stats(d) == [("total_functions_tracked", 1), ("hot_functions", 0), ("compiled_functions", 1)]
    d.reset()
    assert detector_stats(d) == [("total_functions_tracked", 0), ("hot_functions", 0), ("compiled_functions", 0)]
    assert [d.record_call("k") for _ in range(3)] == [False, False, True]  # the threshold stays
    assert _vorn.HotLoopDetector(0).record_call("x") is True
    default = _vorn.HotLoopDetector()
    assert [default.record_call("x") for _ in range(100)].index(True) == 99
    with pytest.raises(OverflowError):
        _vorn.HotLoopDetector(threshold=-1)
    with pytest.raises(TypeError, match="func_id"):
        d.record_call(5)
    assert _vorn.HotLoopDetector.__text_signature__ == "(threshold=...)"
    assert _vorn.HotLoopDetector.record_call.__doc__ == "Record a function call. Returns true if function just became hot."


def counting_loop(body, constants):
    """local 0 counts from 0 to 20 in a while loop whose head is instruction 2; `body` runs
    before the increment."""
    head = [(LOAD_CONST, 0), (STORE_LOCAL, 0), (LOAD_LOCAL, 0), (LOAD_CONST, 1), (LT, 0)]
    tail = [(LOAD_LOCAL, 0), (LOAD_CONST, 2), (ADD, 0), (STORE_LOCAL, 0), (JUMP, 2), (LOAD_LOCAL, 0), (HALT, 0)]
    exit_index = len(head) + 1 + len(body) + len(tail) - 2
    bytecode = head + [(JUMP_IF_FALSE, exit_index)] + body + tail
    return _vorn.CodeObject(tuple(bytecode), (0, 20, 1) + tuple(constants), (), 1, ("i",), {"i": 0}, 0, (),
                            "<module>", (), -1)


def run_with_jit(code, threshold=5, trace=False):
    vm = _vorn.VM()
    vm.enable_jit_with_threshold(threshold)
    vm.set_trace(trace)
    result = vm.execute(code)
    vm.set_trace(False)
    return vm, result


def jit_lines(err):
    return [line for line in err.splitlines() if line.startswith("[JIT]")]


def test_a_hot_while_loop_is_recorded_once_and_counted(capfd):
    vm, result = run_with_jit(counting_loop([], []), trace=True)
    assert result == 20
    assert jit_lines(capfd.readouterr().err) == [
        "[JIT] Started tracing while loop at offset 2",
        "[JIT] while trace recorded: 11 ops, 1 iterations, int_only=true",
        "[JIT]   op[0]: GuardInt(0)",
        "[JIT]   op[1]: LoadLocal(0)",
        "[JIT]   op[2]: LoadConstInt(20)",
        "[JIT]   op[3]: LtInt",
        "[JIT]   op[4]: GuardTrue",
        "[JIT]   op[5]: PopTop",
        "[JIT]   op[6]: LoadLocal(0)",
        "[JIT]   op[7]: LoadConstInt(1)",
        "[JIT]   op[8]: AddInt",
        "[JIT]   op[9]: StoreLocal(0)",
        "[JIT]   op[10]: LoopBack",
        "[JIT] while trace compiled",
        "[JIT] Executed compiled trace for while loop at 2",
    ]
    assert vm.get_jit_stats() == {"total_loops_tracked": 1, "hot_loops": 2, "tracing_loops": 1,
                                  "compiled_loops": 1, "cached_traces": 1}
    vm.disable_jit()
    assert vm.get_jit_stats() == {"total_loops_tracked": 0, "hot_loops": 0, "tracing_loops": 0,
                                  "compiled_loops": 0, "cached_traces": 0}


@pytest.mark.parametrize("body, constants, fallback", [
    # A constant the trace cannot carry, and a swap the trace language has no op for.
    ([(LOAD_CONST, 3), (LOAD_CONST, 1), (POP_TOP, 0), (POP_TOP, 0)], [None], "Fallback(LoadConst)"),
    ([(LOAD_CONST, 3), (LOAD_CONST, 3), (ROT_TWO, 0), (POP_TOP, 0), (POP_TOP, 0)], ["s"], "Fallback(LoadConst)"),
    ([(LOAD_CONST, 3), (LOAD_CONST, 4), (ROT_TWO, 0), (POP_TOP, 0), (POP_TOP, 0)], [5, 6], "Fallback(RotTwo)"),
])
def test_traces_the_jit_cannot_express_are_not_compiled(capfd, body, constants, fallback):
    _, result = run_with_jit(counting_loop(body, constants), trace=True)
    assert result == 20
    lines = jit_lines(capfd.readouterr().err)
    assert any(line.endswith(": " + fallback) for line in lines)
    assert lines[-1] == "[JIT] while trace has fallbacks, not compilable"


def test_a_constant_dropped_at_once_needs_no_trace_value(capfd):
    _, result = run_with_jit(counting_loop([(LOAD_CONST, 3), (POP_TOP, 0)], ["s"]), trace=True)
    assert result == 20
    lines = jit_lines(capfd.readouterr().err)
    assert "[JIT]   op[6]: LoadConstInt(0)" in lines and "[JIT]   op[7]: PopTop" in lines
    assert not any("Fallback" in line or "fallbacks" in line for line in lines)


def test_without_the_trace_switch_nothing_is_written(capfd):
    vm, result = run_with_jit(counting_loop([], []))
    assert result == 20
    assert capfd.readouterr().err == ""
    assert vm.get_jit_stats()["total_loops_tracked"] == 1


def test_a_loop_below_the_threshold_stays_cold():
    vm, result = run_with_jit(counting_loop([], []), threshold=50)
    assert result == 20
    assert vm.get_jit_stats() == {"total_loops_tracked": 1, "hot_loops": 0, "tracing_loops": 0,
                                  "compiled_loops": 0, "cached_traces": 0}


def native_library():
    native = os.environ.get("VELMOR_NATIVE_DIR") or os.path.join(os.path.dirname(_vorn.__file__))
    paths = glob.glob(os.path.join(native, "_repl*.so"))
    assert paths, native
    return ctypes.CDLL(paths[0])


def test_runtime_symbols_through_ctypes():
    lib = native_library()
    unbox_int = lib.velmor_unbox_int
    unbox_int.argtypes, unbox_int.restype = [ctypes.c_uint64], ctypes.c_int64
    unbox_float = lib.velmor_unbox_float
    unbox_float.argtypes, unbox_float.restype = [ctypes.c_uint64], ctypes.c_double
    builtin = lib.velmor_call_builtin
    builtin.argtypes, builtin.restype = [ctypes.c_uint64] * 4, ctypes.c_uint64
    lookup = lib.memo_lookup
    lookup.argtypes, lookup.restype = [ctypes.c_uint64, ctypes.c_uint64], ctypes.c_int64
    store = lib.memo_store
    store.argtypes, store.restype = [ctypes.c_uint64, ctypes.c_uint64, ctypes.c_int64], None

    bits = lambda f: struct.unpack("<Q", struct.pack("<d", f))[0]
    assert unbox_int(0x7FF8000000000005) == 5
    assert unbox_int(0x7FF87FFFFFFFFFFF) == -1
    assert unbox_int(0x7FF9000000000000) == 0
    assert unbox_float(bits(1.5)) == 1.5
    assert unbox_float(0x7FF8000000000005) == 0.0
    assert builtin(0, 0x7FF8000000000003, 0, 1) == bits(3.0)
    assert builtin(1, 0x7FF8000000000003, 0, 1) == 0xFFFFFFFFFFFFFFFF
    assert lookup(91, 92) == -1
    store(91, 92, 42)
    assert lookup(91, 92) == 42


FIB = """fib = (n) => {
  if n < 2 { return n }
  fib(n - 1) + fib(n - 2)
}
a = fib(7)
b = fib(7)
c = fib(7)
a + b + c
"""


def test_a_function_hot_inside_its_recursion_is_traced_there_path_by_path(capfd):
    vm = _vorn.VM()
    vm.enable_jit_with_threshold(5)
    vm.set_trace(True)
    result = vm.execute(_vorn.Pipeline().compile(FIB))
    vm.set_trace(False)
    assert result == 39
    lines = jit_lines(capfd.readouterr().err)
    hot = [line for line in lines if line.startswith("[JIT] Function 'fib' became hot (id: fn_")]
    assert len(hot) == 1
    at = lines.index(hot[0])
    # The next call, inside the recursion, is recorded; so are further calls until both ways of
    # the `if` were seen, and the paths make one trace.
    assert lines[at + 1] == "[JIT] Started tracing function 'fib' (params: 1) [top-level]"
    assert "[JIT] Tracing function 'fib' again (path 2)" in lines
    complete = [line for line in lines if line.startswith("[JIT] Function trace complete: ")]
    assert len(complete) == 1
    ops = [line.split(": ", 1)[1] for line in lines if line.startswith("[JIT]   op[")]
    assert ops[:2] == ["GuardInt(0)", "LoadLocal(0)"]
    assert ops.count("CallSelf { num_args: 1 }") == 2
    assert any(op.startswith("JumpIf") for op in ops)
    assert not any(op in ("GuardTrue", "GuardFalse") for op in ops)
    assert ops[-2:] == ["AddInt", "Exit"]
    assert "Fallback" not in " ".join(ops)
    # Function keys are counted with the loops.
    stats = vm.get_jit_stats()
    assert stats["total_loops_tracked"] == 1, stats


def test_a_function_with_a_loop_is_not_compiled_as_a_function_trace(capfd):
    source = """f = (n) => {
  t = 0
  for i in range(n) { t = t + i }
  t
}
f(3) + f(3) + f(3) + f(3)
"""
    vm = _vorn.VM()
    vm.enable_jit_with_threshold(2)
    vm.set_trace(True)
    assert vm.execute(_vorn.Pipeline().compile(source)) == 12
    vm.set_trace(False)
    lines = jit_lines(capfd.readouterr().err)
    assert "[JIT] Started tracing function 'f' (params: 1) [top-level]" in lines
    assert "[JIT] Function trace not compilable" in lines


def test_cached_traces_counts_the_trace_files_of_the_cache_directory(private_cache):
    private_cache.mkdir(parents=True)
    for name in ("jit_v119_a", "jit_v119_b.tmp", "jit_nv119_x", "other"):
        (private_cache / name).write_bytes(b"x")
    vm = _vorn.VM()
    vm.enable_jit()
    assert vm.get_jit_stats()["cached_traces"] == 2


def test_the_first_jit_state_of_a_process_removes_stale_trace_files(private_cache):
    private_cache.mkdir(parents=True)
    for name in ("jit_v118_old", "jit_v119_new", "jit_native_old"):
        (private_cache / name).write_bytes(b"x")
    program = "from velmor import _vorn\nvm = _vorn.VM()\nvm.enable_jit()\nprint(vm.get_jit_stats()['cached_traces'])"
    run = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, env=dict(os.environ))
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "1"
    assert sorted(p.name for p in private_cache.iterdir()) == ["jit_native_old", "jit_v119_new"]


def test_code_compiled_in_the_background_is_installed_and_run(capfd, monkeypatch):
    monkeypatch.setenv("VELMOR_JIT_BACKGROUND", "1")
    vm = _vorn.VM()
    vm.enable_jit_with_threshold(5)
    code = _vorn.Pipeline().compile(FIB)
    assert vm.execute(code) == 39
    # The counts wait for the queued compilation, which installs the function's code.
    assert vm.get_jit_stats()["compiled_loops"] == 1
    vm.set_trace(True)
    assert vm.execute(_vorn.Pipeline().compile("fib(7) + fib(7) + fib(7)")) == 39  # the same fib
    vm.set_trace(False)
    results = [line for line in jit_lines(capfd.readouterr().err) if line.startswith("[JIT] Compiled function ")]
    assert len(results) == 3 and all(line.endswith(" returned 0x7ff800000000000d") for line in results), results


def test_a_loop_whose_code_compiles_in_the_background_enters_it_once_it_is_ready(tmp_path):
    # The counting loop is rejected (a dict store); the short while loop inside it compiles in
    # the background, its head running as with the JIT off meanwhile. Once the code is ready the
    # loop enters it, and its entries (two passes each) get it given up: the rejection line says
    # the code was installed and entered within the run.
    program = tmp_path / "loop.vlm"
    program.write_text("d = dict()\nt = 0\nfor i in range(300000) { d[i % 4] = t\n j = 0\n"
                       " while j < 3 { t = t + j * i % 7\n j = j + 1 } }\nprint(t)\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELMOR_JIT")}
    off = subprocess.run([sys.executable, "-m", "velmor", str(program)], capture_output=True, text=True, env=env,
                         timeout=120)
    env.update(VELMOR_JIT="1", VELMOR_JIT_THRESHOLD="2", VELMOR_JIT_BACKGROUND="1", VELMOR_JIT_REPORT="1",
               XDG_CACHE_HOME=str(tmp_path / "cache"))
    on = subprocess.run([sys.executable, "-m", "velmor", str(program)], capture_output=True, text=True, env=env,
                        timeout=120)
    assert off.returncode == 0, off.stderr
    assert (on.returncode, on.stdout) == (0, off.stdout), on.stderr
    assert re.search(r"^\[JIT\] rejected compiled while loop at \d+: it kept leaving early \(\d+ passes in 64 entries\)$",
                     on.stderr, re.M), on.stderr


@pytest.mark.parametrize("steps", [3, 3000, 300000])
def test_a_process_ends_cleanly_whatever_the_compile_worker_is_doing(tmp_path, steps):
    # The program ends while the generator's library loads, while a trace compiles, or after:
    # the output and the status are the interpreter's, and nothing waits for the compile.
    program = tmp_path / "loop.vlm"
    program.write_text(f"t = 0\nfor i in range({steps}) {{ t = t + i * 2.5 }}\nprint(t)\n")
    env = dict(os.environ, VELMOR_JIT="1", VELMOR_JIT_THRESHOLD="2", VELMOR_JIT_BACKGROUND="1")
    run = subprocess.run([sys.executable, "-m", "velmor", str(program)], capture_output=True, text=True, env=env,
                         timeout=60)
    assert (run.returncode, run.stderr) == (0, "")
    assert float(run.stdout) == sum(i * 2.5 for i in range(steps))


def run_twice_telling_llvm(program, env, timeout):
    """Runs the program in two processes, one after the other; each prints, after the program's
    output, whether it loaded the code generator."""
    probe = ("import sys\nimport velmor.__main__ as command\ncommand.run_file(sys.argv[1])\n"
             "print('llvm' if 'libvelmor_jit' in open('/proc/self/maps').read() else 'no llvm')\n")
    return [subprocess.run([sys.executable, "-c", probe, str(program)], capture_output=True, text=True, env=env,
                           timeout=timeout) for _ in range(2)]


@pytest.mark.skipif(not os.path.exists("/proc/self/maps"), reason="needs /proc/self/maps")
def test_a_warm_process_runs_cached_machine_code_without_loading_llvm(tmp_path):
    program = tmp_path / "loop.vlm"
    program.write_text("f = (n) => { t = 0\n  for i in range(n) { t = t + i * 3 }\n  t }\nprint(f(5000))\n")
    env = dict(os.environ, VELMOR_JIT="1", VELMOR_JIT_THRESHOLD="2", VELMOR_JIT_BACKGROUND="0",
               VELMOR_JIT_REPORT="1", XDG_CACHE_HOME=str(tmp_path / "cache"))
    runs = run_twice_telling_llvm(program, env, timeout=60)
    assert [r.stdout.split() for r in runs] == [["37492500", "llvm"], ["37492500", "no", "llvm"]], runs
    assert all("[JIT] compiled trace_" in r.stderr for r in runs), runs


@pytest.mark.skipif(not os.path.exists("/proc/self/maps"), reason="needs /proc/self/maps")
def test_a_background_compile_leaves_the_full_code_in_the_cache_for_the_next_run(tmp_path):
    # Compiled in the background without the first tier: quick code first, then the full code,
    # which goes to the code cache (an exit during its compile waits for it), so the next run
    # maps it without loading the code generator.
    program = tmp_path / "loop.vlm"
    program.write_text("f = (n) => { t = 0\n  for i in range(n) { t = t + i % 7 }\n  t }\nprint(f(10000000))\n")
    env = dict(os.environ, VELMOR_JIT="1", VELMOR_JIT_REPORT="1", VELMOR_JIT_FIRST_TIER="0",
               XDG_CACHE_HOME=str(tmp_path / "cache"))
    env.pop("VELMOR_JIT_THRESHOLD", None)
    env.pop("VELMOR_JIT_BACKGROUND", None)
    runs = run_twice_telling_llvm(program, env, timeout=120)
    assert [r.stdout.split() for r in runs] == [["29999994", "llvm"], ["29999994", "no", "llvm"]], runs


@pytest.mark.skipif(not os.path.exists("/proc/self/maps"), reason="needs /proc/self/maps")
@pytest.mark.parametrize("steps, tiers_up", [(3000, False), (300000000, True)])
def test_a_loop_on_first_tier_code_gets_the_code_generator_only_when_it_keeps_running(tmp_path, steps, tiers_up):
    # A short loop runs the first tier's code to its end: the code generator is never loaded and
    # the code cache gets nothing. A long one gets the generator's code while it runs, which
    # the code cache keeps, so that the next run maps it without loading the generator.
    program = tmp_path / "loop.vlm"
    program.write_text(f"f = (n) => {{ t = 0\n  for i in range(n) {{ t = t + i % 7 }}\n  t }}\nprint(f({steps}))\n")
    env = dict(os.environ, VELMOR_JIT="1", XDG_CACHE_HOME=str(tmp_path / "cache"))
    for name in ("VELMOR_JIT_THRESHOLD", "VELMOR_JIT_BACKGROUND", "VELMOR_JIT_FIRST_TIER"):
        env.pop(name, None)
    total = str(sum(i % 7 for i in range(steps)) if steps < 10**6 else 899999997)
    runs = run_twice_telling_llvm(program, env, timeout=120)
    code_entries = list((tmp_path / "cache").rglob("jit_nv*"))
    if tiers_up:
        assert [r.stdout.split() for r in runs] == [[total, "llvm"], [total, "no", "llvm"]], runs
        assert code_entries
    else:
        assert [r.stdout.split() for r in runs] == [[total, "no", "llvm"]] * 2, runs
        assert not code_entries


def test_a_compiled_counting_loop_says_when_it_ran(capfd):
    code = _vorn.Pipeline().compile("f = () => { t = 0\n for i in range(50) { t = t + i }\n t }\nf() + f()")
    vm, result = run_with_jit(code, threshold=2, trace=True)
    assert result == 2450
    lines = jit_lines(capfd.readouterr().err)
    executed = [line for line in lines if line.startswith("[JIT] Executed")]
    assert executed and all(line.startswith("[JIT] Executed compiled trace for loop at ") for line in executed)
    # The loop leaves where its head's test fails: that exit is one of the trace's guards.
    assert all(line.endswith((" (guard_failed=true)", " (guard_failed=false)")) for line in executed)


REPORT_PROGRAMS = [
    # (source, the rejection lines' beginnings): one line per trace that is not compiled.
    ("f = () => { s = ''\n for i in range(300) { s = s + 'x' }\n len(s) }\nprint(f())\n",
     ["[JIT] rejected for-range loop at "]),
    ("f = () => { xs = []\n for i in range(300) { xs.append(i) }\n len(xs) }\nprint(f())\n",
     ["[JIT] rejected for-range loop at "]),
    ("f = () => { t = 0\n for i in range(300) { t = t + i }\n t }\nprint(f())\n", []),
]


@pytest.mark.parametrize("source, rejected", REPORT_PROGRAMS)
def test_the_report_gives_one_line_per_rejected_trace(tmp_path, source, rejected):
    program = tmp_path / "p.vlm"
    program.write_text(source)
    env = dict(os.environ, VELMOR_JIT="1", VELMOR_JIT_THRESHOLD="2", VELMOR_JIT_REPORT="1", VELMOR_JIT_BACKGROUND="0")
    run = subprocess.run([sys.executable, "-m", "velmor", str(program)], capture_output=True, text=True, env=env)
    assert run.returncode == 0, run.stderr
    lines = [line for line in run.stderr.splitlines() if line.startswith("[JIT] rejected")]
    assert len(lines) == len(rejected), run.stderr
    for line, start in zip(lines, rejected):
        assert line.startswith(start) and ": " in line[len(start):]


@pytest.mark.parametrize("source, output", [
    # The expression form: the value of the `if` is the function's result.
    ("fib = (n) => { if n < 2 { n } else { fib(n - 1) + fib(n - 2) } }\nprint(fib(20))\n", "6765"),
    # A constant 0 passed on: checked once to be an integer, not a bool.
    ("g = (n, acc) => {\n if n < 2 { return n + acc }\n g(n - 1, acc) + g(n - 2, 0) }\nprint(g(20, 0))\n", "6765"),
    # The same with a bool passed on: never run compiled with it taken for 0.
    ("g = (n, acc) => {\n if n < 2 { return n + acc }\n g(n - 1, acc) + g(n - 2, False) }\nprint(g(20, 0))\n", "6765"),
])
def test_recursive_functions_in_either_form_compile_and_agree(tmp_path, source, output):
    program = tmp_path / "p.vlm"
    program.write_text(source)
    env = dict(os.environ, VELMOR_JIT="1", VELMOR_JIT_THRESHOLD="2", VELMOR_JIT_REPORT="1", VELMOR_JIT_BACKGROUND="0")
    run = subprocess.run([sys.executable, "-m", "velmor", str(program)], capture_output=True, text=True, env=env)
    assert (run.returncode, run.stdout.strip()) == (0, output), run.stderr
    if "False" not in source:
        assert any(line.startswith("[JIT] compiled trace_fn_") for line in run.stderr.splitlines()), run.stderr
        assert "[JIT] rejected" not in run.stderr


def run_program(tmp_path, source, jit, threshold="2"):
    program = tmp_path / "p.vlm"
    program.write_text(source)
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELMOR_JIT")}
    if jit:
        env.update(VELMOR_JIT="1", VELMOR_JIT_THRESHOLD=threshold, VELMOR_JIT_REPORT="1", VELMOR_JIT_BACKGROUND="0")
    return subprocess.run([sys.executable, "-m", "velmor", str(program)], capture_output=True, text=True, env=env)


@pytest.mark.parametrize("body, compiles", [
    ("t = t + ((i & 12) | (i ^ 5)) + (~i)", True),
    ("t = t + (i >> 2) + (i << 3) + (-i >> 70)", True),
    # Shifted past the small integers: the pass leaves for the interpreter, which widens.
    ("t = t + (1 << i)", True),
    ("t = t ^ (i * 1000003 << 20)", True),
    # A bool operand gives a bool: never computed as an integer.
    ("t = t + ((i > 50) & True) + 1", False),
])
def test_bitwise_operators_compile_and_agree_with_the_interpreter(tmp_path, body, compiles):
    source = f"f = () => {{ t = 0\n for i in range(200) {{ {body} }}\n t }}\nprint(f())\n"
    off, on = run_program(tmp_path, source, False), run_program(tmp_path, source, True)
    assert off.returncode == 0, off.stderr
    assert (on.returncode, on.stdout) == (0, off.stdout), on.stderr
    assert any(line.startswith("[JIT] compiled trace_") for line in on.stderr.splitlines()) == compiles, on.stderr


def test_a_negative_shift_count_raises_as_without_the_jit(tmp_path):
    source = "f = () => { t = 0\n for i in range(200) { t = t + (i << (100 - i)) }\n t }\nprint(f())\n"
    off, on = run_program(tmp_path, source, False), run_program(tmp_path, source, True)
    assert off.returncode != 0
    assert (on.returncode, on.stdout, on.stderr.splitlines()[-1]) == (off.returncode, off.stdout, off.stderr.splitlines()[-1])


def report_lines(run, start):
    return [line for line in run.stderr.splitlines() if line.startswith(start)]


@pytest.mark.parametrize("loop, compiles", [
    # Both sides hot from the start: the first passes see both, and the loop compiles once.
    ("for i in range(3000) { if i % 3 == 0 { t = t + i } else { t = t - 1 } }", 1),
    # A while loop, three ways at one branch, all of them in its first passes.
    ("n = 0\n while n < 5000 { if n % 4 == 0 { t = t + 3 } else { if n % 4 == 1 { t = t - 1 } else { t = t + n } }\n"
     " n = n + 1 }", 1),
    # A side exit that turns hot late: the loop's first trace, then the same loop again with the
    # branch its side exits added.
    ("for i in range(6000) { if i < 3000 { t = t + 1 } else { t = t + 2 } }", 2),
    # The same in a while loop, whose other side begins after the first compile.
    ("n = 0\n while n < 8000 { if n < 4000 { t = t + 1 } else { t = t * 3 % 1000003 }\n n = n + 1 }", 2),
])
def test_a_branch_is_compiled_once_both_ways_or_grown_from_its_side_exits(tmp_path, loop, compiles):
    source = f"f = () => {{ t = 0\n {loop}\n t }}\nprint(f())\n"
    off, on = run_program(tmp_path, source, False), run_program(tmp_path, source, True)
    assert off.returncode == 0, off.stderr
    assert (on.returncode, on.stdout) == (0, off.stdout), on.stderr
    assert len(report_lines(on, "[JIT] compiled trace_")) == compiles, on.stderr
    assert report_lines(on, "[JIT] rejected") == [], on.stderr


def test_a_loop_that_ends_while_it_gathers_passes_compiles_and_grows_when_its_branch_flips(tmp_path):
    # Each call's counting loop ends before it has recorded all the passes it wants: it is
    # compiled from those it has (the branch one way), and grows the other way once `k` flips.
    source = ("f = (k) => { t = 0\n for i in range(4) { if k > 0 { t = t + i } else { t = t - 2 * i } }\n t }\n"
              "a = 0\nfor r in range(200) { a = a + f(1) }\nfor r in range(200) { a = a * 3 % 1000003 + f(-1) }\n"
              "print(a, f(1), f(-1))\n")
    off, on = run_program(tmp_path, source, False), run_program(tmp_path, source, True)
    assert off.returncode == 0, off.stderr
    assert (on.returncode, on.stdout) == (0, off.stdout), on.stderr
    assert report_lines(on, "[JIT] compiled trace_"), on.stderr


def test_a_side_exit_that_cannot_be_traced_stops_growing_once(tmp_path):
    source = ("f = () => { t = 0\n s = ''\n for i in range(60000) { if i % 50 != 0 { t = t + 1 } else { s = s + 'x' } }\n"
              " t + len(s) }\nprint(f())\n")
    off, on = run_program(tmp_path, source, False), run_program(tmp_path, source, True)
    assert (on.returncode, on.stdout) == (0, off.stdout), on.stderr
    assert len(report_lines(on, "[JIT] compiled trace_")) == 1, on.stderr
    rejected = report_lines(on, "[JIT] rejected")
    assert len(rejected) == 1 and rejected[0].endswith("; the loop grows no more"), on.stderr


def test_a_loop_first_run_after_the_other_loops_of_its_code_settled_still_compiles(tmp_path):
    # The counting loop reads list items (it runs interpreted, and its head settles after the
    # first calls); the while loop runs no pass until the last call, which must still count it.
    source = ("xs = [1, 2, 3]\nf = (n, k) => {\n t = 0\n for i in range(n) { t = t + xs[i % 3] }\n j = 0\n"
              " while j < k { t = t + j\n j = j + 1 }\n t\n}\na = 0\nfor r in range(60) { a = a + f(20, 0) }\n"
              "print(a, f(0, 5000))\n")
    off, on = run_program(tmp_path, source, False), run_program(tmp_path, source, True)
    assert (off.returncode, off.stdout) == (0, "2340 12497500\n"), off.stderr
    assert (on.returncode, on.stdout) == (0, off.stdout), on.stderr
    assert report_lines(on, "[JIT] compiled trace_"), on.stderr


def test_an_item_read_whose_guard_keeps_failing_is_no_longer_entered(capfd):
    # The loop compiles on a list; then every call passes a tuple, whose read fails the list
    # guard in the first pass. Past a few such entries the loop runs interpreted for good.
    code = _vorn.Pipeline().compile("""
f = (xs) => { s = 0
  for i in range(16) { s = s + xs[i] }
  s }
a = 0
for r in range(40) { a = a + f([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]) }
for r in range(400) { a = a + f(tuple(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)) }
a""")
    vm, result = run_with_jit(code, threshold=2, trace=True)
    assert result == 440 * 120
    executed = [line for line in jit_lines(capfd.readouterr().err) if line.startswith("[JIT] Executed")]
    # The calls with a list run the loop compiled (each leaving at its head's test); of the 400
    # calls with a tuple, only the first few enter it.
    assert 30 <= len(executed) < 200, len(executed)


def test_a_short_while_loop_settles_after_its_entries_and_a_late_hot_loop_still_compiles(capfd):
    # The inner while loop runs three passes per call: compiled, its entries cost more than they
    # save, so it is given up and its head settles (no more entries). The second while loop runs
    # only in the last call, long after the first settled, and still compiles.
    code = _vorn.Pipeline().compile("""
f = (n, k) => { t = 0
  for i in range(n) {
    t = t + i % 5
    j = 0
    while j < 3 { t = t + j * i % 7
      j = j + 1 }
  }
  m = 0
  while m < k { t = t + m % 3
    m = m + 1 }
  t }
a = 0
for r in range(100) { a = a + f(20, 0) }
a + f(0, 20000)""")
    vm, result = run_with_jit(code, threshold=2, trace=True)
    expected = sum(sum(i % 5 + sum(j * i % 7 for j in range(3)) for i in range(20)) for _ in range(100))
    assert result == expected + sum(m % 3 for m in range(20000))
    lines = jit_lines(capfd.readouterr().err)
    inner = [line for line in lines if line.startswith("[JIT] Executed compiled trace for while loop at")]
    heads = sorted({line.rsplit(" ", 1)[1] for line in inner})
    assert len(heads) == 2, heads
    # Of the 2000 entries of the short loop only those judged run compiled code; the late loop
    # runs compiled from its second pass on (a poll every so many passes may re-enter it).
    first, late = (sum(line.endswith(" " + h) for line in inner) for h in sorted(heads, key=int))
    assert 1 <= first <= 200, first
    assert 1 <= late <= 4, late


@pytest.mark.parametrize("again", ["the JIT switched off and on", "a new VM"])
def test_a_head_the_jit_settled_is_its_own_again_for_a_fresh_jit(capfd, again):
    # Three passes a call: the while loop's compiled code is given up and its head settles,
    # running as with the JIT off from then on. A fresh JIT (the same VM's, switched off and on,
    # or another VM's once the first is gone) counts the same code's head again: its long run
    # compiles and enters the loop.
    body = _vorn.Pipeline().compile("""
f = (k) => { t = 0
  j = 0
  while j < k { t = t + j * 3 % 7
    j = j + 1 }
  t }
a = 0
for r in range(reps) { a = a + f(k) }
a""")
    vm = _vorn.VM()
    vm.enable_jit_with_threshold(2)
    vm.execute(_vorn.Pipeline().compile("reps = 300\nk = 3"))
    assert vm.execute(body) == 300 * 9
    if again == "a new VM":
        del vm
        vm = _vorn.VM()
    else:
        vm.disable_jit()
    vm.enable_jit_with_threshold(2)
    vm.execute(_vorn.Pipeline().compile("reps = 1\nk = 20000"))
    capfd.readouterr()
    vm.set_trace(True)
    assert vm.execute(body) == sum(j * 3 % 7 for j in range(20000))
    vm.set_trace(False)
    assert "[JIT] Executed compiled trace for while loop at" in capfd.readouterr().err


@pytest.mark.parametrize("jit", [False, True])
def test_code_whose_heads_another_vm_quieted_runs_alike(jit):
    # The first VM's JIT settles every head of f (the counting loop stores dict items, the
    # while loop's code never pays), which then run as with the JIT off in the code's run copy.
    # Another VM running the same code meanwhile, with its JIT off or on, computes the same.
    body = _vorn.Pipeline().compile("""
f = (n) => { d = dict()
  t = 0
  for i in range(n) { d[i % 3] = i
    j = 0
    while j < 3 { t = t + j * i % 7
      j = j + 1 } }
  t + d[1] }
a = 0
for r in range(200) { a = a + f(12) }
a""")
    expected = 200 * (sum(j * i % 7 for i in range(12) for j in range(3)) + 10)
    first = _vorn.VM()
    first.enable_jit_with_threshold(2)
    assert first.execute(body) == expected
    other = _vorn.VM()
    if jit:
        other.enable_jit_with_threshold(2)
    assert other.execute(body) == expected
    assert first.execute(body) == expected


@pytest.mark.parametrize("passes, given_up", [
    # Three passes a call: each entry runs two (the first is interpreted), which never pays.
    (3, ["[JIT] rejected compiled while loop at 10: it kept leaving early (128 passes in 64 entries)",
         "[JIT] rejected compiled loop at 33: it kept leaving early (129 steps in 64 entries)"]),
    (40, []),
])
def test_compiled_loops_are_judged_by_the_passes_their_code_reports(tmp_path, passes, given_up):
    # The passes are counted by the machine code, not timed: the same figures on any processor,
    # loaded or not, and under an emulator.
    source = (f"f = (k) => {{ t = 0\n j = 0\n while j < k {{ t = t + j * 3 % 7\n j = j + 1 }}\n"
              f" for i in range(k) {{ t = t + i % 5 }}\n t }}\na = 0\nfor r in range(200) {{ a = a + f({passes}) }}\n"
              f"print(a)\n")
    off, on = run_program(tmp_path, source, False), run_program(tmp_path, source, True)
    assert off.returncode == 0, off.stderr
    assert (on.returncode, on.stdout) == (0, off.stdout), on.stderr
    assert len(report_lines(on, "[JIT] compiled trace_")) == 2, on.stderr
    assert [line for line in on.stderr.splitlines() if "kept leaving early" in line] == given_up, on.stderr


SETTLING_SHAPES = [
    # Two short while loops and one that never runs, in a counting loop storing a dict item.
    "f = (n, rare) => { t = 0\n d = dict()\n for i in range(n) { d[i % 8] = t\n j = 0\n"
    " while j < 4 { t = t + j * i % 7\n j = j + 1 }\n k = 0\n while k < 3 { t = t + k\n k = k + 1 }\n"
    " if rare { m = 0\n while m < 2 { m = m + 1 }\n t = t + m } }\n t + len(d) }\n"
    "print(f(3000, False), f(40, True))\n",
    # The same short loops storing dict items themselves: nothing compiles.
    "f = (n) => { d = dict()\n t = 0\n for i in range(n) { j = 0\n while j < 4 { d[j] = i\n t = t + j * i % 7\n"
    " j = j + 1 }\n k = 0\n while k < 3 { d[k + 4] = t\n k = k + 1 } }\n t + len(d) }\nprint(f(3000))\n",
    # Nested counting loops, the first storing list items, beside one of plain arithmetic.
    "f = (n) => { row = [0, 0, 0, 0, 0]\n t = 0\n for i in range(n) { for j in range(5) { row[j] = i + j }\n"
    " for k in range(3) { t = t + k * i % 11 } }\n t + row[4] }\nprint(f(3000))\n",
]


@pytest.mark.parametrize("source", SETTLING_SHAPES)
def test_loops_whose_compiled_code_never_pays_agree_with_the_interpreter(tmp_path, source):
    off = run_program(tmp_path, source, False)
    assert off.returncode == 0, off.stderr
    for threshold in ("2", "1"):
        on = run_program(tmp_path, source, True, threshold)
        assert (on.returncode, on.stdout) == (0, off.stdout), (threshold, on.stderr)
