"""The Python class VM: hand-written bytecode, code objects with a context, the error context
of a failed run, tracing, profiling, the debugger callback, Exit, the argument checks, allocation
failures and the operand-stack check (VELMOR_VM_STACK_CHECK, read when a VM is made)."""
import os
import subprocess
import sys
import types

import pytest

from velmor import _vorn

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Opcode numbers used below.
ADD, LT, NOP, BREAKPOINT = 1, 11, 30, 31
LOAD_CONST, LOAD_LOCAL, STORE_LOCAL, LOAD_SCOPE, STORE_SCOPE, LOAD_GLOBAL = 39, 40, 41, 42, 43, 44
POP_TOP, DUP_TOP, ROT_TWO, JUMP = 45, 46, 47, 48
JUMP_IF_FALSE, JUMP_IF_TRUE, JUMP_IF_FALSE_OR_POP, JUMP_IF_TRUE_OR_POP = 49, 50, 51, 52
JUMP_IF_NONE, JUMP_IF_NOT_NONE_OR_POP = 53, 54
HALT, EXIT = 86, 87


def code_object(bytecode, constants=(), names=(), nlocals=0, slotmap=None):
    varnames = tuple(sorted(slotmap or {}, key=lambda n: slotmap[n]))
    return _vorn.CodeObject(tuple(bytecode), tuple(constants), tuple(names), nlocals, varnames,
                            dict(slotmap or {}), 0, (), "<module>", (), -1)


@pytest.mark.parametrize("iterations, total", [(10, 45), (0, 0), (-5, 0), (1000, 499500)])
def test_benchmark_add(iterations, total):
    assert _vorn.VM().benchmark_add(iterations) == total


# (bytecode, constants, result): loads beyond their tables give None, jumps on an empty stack
# treat it as None, and stack instructions on a short stack change nothing.
SIMPLE_CASES = [
    ([(LOAD_CONST, 0), (HALT, 0)], (7,), 7),
    ([(LOAD_CONST, 1), (HALT, 0)], (7,), None),
    ([(LOAD_LOCAL, 0), (HALT, 0)], (), None),
    ([(HALT, 0)], (), None),
    ([(LOAD_CONST, 0)], ("implicit",), "implicit"),
    ([(DUP_TOP, 0), (HALT, 0)], (), None),
    ([(POP_TOP, 0), (ROT_TWO, 0), (LOAD_CONST, 0), (ROT_TWO, 0), (HALT, 0)], (3,), 3),
    ([(LOAD_CONST, 0), (LOAD_CONST, 1), (ROT_TWO, 0), (HALT, 0)], ("a", "b"), "a"),
    ([(JUMP_IF_FALSE, 3), (LOAD_CONST, 0), (HALT, 0), (LOAD_CONST, 1), (HALT, 0)], ("fell", "jumped"), "jumped"),
    ([(JUMP_IF_TRUE, 3), (LOAD_CONST, 0), (HALT, 0), (LOAD_CONST, 1), (HALT, 0)], ("fell", "jumped"), "fell"),
    ([(JUMP_IF_FALSE_OR_POP, 3), (LOAD_CONST, 0), (HALT, 0), (LOAD_CONST, 1), (HALT, 0)], ("fell", "jumped"), "jumped"),
    ([(JUMP_IF_TRUE_OR_POP, 3), (LOAD_CONST, 0), (HALT, 0), (LOAD_CONST, 1), (HALT, 0)], ("fell", "jumped"), "fell"),
    ([(JUMP_IF_NONE, 3), (LOAD_CONST, 0), (HALT, 0), (LOAD_CONST, 1), (HALT, 0)], ("fell", "jumped"), "jumped"),
    # A false top stays on the stack after JumpIfFalseOrPop; a true one is popped.
    ([(LOAD_CONST, 0), (JUMP_IF_FALSE_OR_POP, 2), (HALT, 0)], (0,), 0),
    ([(LOAD_CONST, 1), (LOAD_CONST, 0), (JUMP_IF_FALSE_OR_POP, 3), (HALT, 0)], ("x", "below"), "below"),
    # JumpIfNone pops in both outcomes; JumpIfNotNoneOrPop pops only None.
    ([(LOAD_CONST, 1), (LOAD_CONST, 0), (JUMP_IF_NONE, 3), (HALT, 0)], ("x", "below"), "below"),
    ([(LOAD_CONST, 1), (LOAD_CONST, 0), (JUMP_IF_NOT_NONE_OR_POP, 3), (HALT, 0)], ("x", "below"), "x"),
    ([(LOAD_CONST, 1), (LOAD_CONST, 0), (JUMP_IF_NOT_NONE_OR_POP, 3), (HALT, 0)], (None, "below"), "below"),
    # Python truth decides for objects; a jump past the end returns the top of the stack.
    ([(LOAD_CONST, 0), (LOAD_CONST, 1), (JUMP_IF_TRUE, 9), (HALT, 0)], ("below", []), "below"),
    ([(LOAD_CONST, 0), (LOAD_CONST, 1), (JUMP_IF_TRUE, 9), (LOAD_CONST, 2), (HALT, 0)], ("below", [0]), "below"),
    ([(LOAD_CONST, 0), (LOAD_CONST, 1), (JUMP, 9)], ("a", "b"), "b"),
    ([(LOAD_CONST, 0), (LOAD_CONST, 1), (ADD, 0), (HALT, 0)], ("py", "thon"), "python"),
    ([(LOAD_CONST, 0), (LOAD_CONST, 1), (LT, 0), (HALT, 0)], (2**80, 3), False),
    ([(NOP, 0), (BREAKPOINT, 0), (LOAD_CONST, 0), (HALT, 0)], (1.5,), 1.5),
]


@pytest.mark.parametrize("bytecode, constants, result", SIMPLE_CASES)
def test_execute_simple(bytecode, constants, result):
    assert _vorn.VM().execute_simple(tuple(bytecode), constants) == result


def test_truth_test_errors_become_vm_errors():
    class Undecided:
        def __bool__(self):
            raise ValueError("no truth")

    with pytest.raises(ValueError, match="no truth"):
        _vorn.VM().execute_simple(((LOAD_CONST, 0), (JUMP_IF_FALSE, 0)), (Undecided(),))


def test_error_context_is_read_once():
    vm = _vorn.VM()
    with pytest.raises(RuntimeError, match=r"^invalid name index 2 \(names len=0\)$"):
        vm.execute_simple(((NOP, 0), (LOAD_SCOPE, 2)), ())
    context = vm.get_last_error_context()
    assert context == {"error_type": "RuntimeError", "message": "invalid name index 2 (names len=0)",
                       "start_byte": 0, "call_stack": []}
    assert list(context) == ["error_type", "message", "start_byte", "call_stack"]
    assert vm.get_last_error_context() is None
    vm.execute_simple(((NOP, 0),), ())
    assert vm.get_last_error_context() is None


def test_name_errors_carry_the_bare_name():
    vm = _vorn.VM()
    code = code_object([(LOAD_GLOBAL, 0)], names=("missing",))
    with pytest.raises(NameError) as raised:
        vm.execute(code)
    assert raised.value.args == ("missing",)
    assert vm.get_last_error_context()["message"] == "missing"


def test_bytecode_conversion_errors():
    vm = _vorn.VM()
    with pytest.raises(TypeError, match=r"bytecode\[0\]: expected tuple \(op, arg\), got"):
        vm.execute_simple(([LOAD_CONST, 0],), ())
    with pytest.raises(ValueError, match=r"bytecode\[1\]: unknown VM opcode: 200"):
        vm.execute_simple(((NOP, 0), (200, 0)), ())
    with pytest.raises(TypeError):
        vm.execute_simple([(NOP, 0)], ())
    with pytest.raises(TypeError):
        vm.execute_simple((), [])
    # The fused-read marks are the VM's own: no public code holds them.
    for op in (114, 115, 116):
        with pytest.raises(ValueError, match=rf"^bytecode\[0\]: unknown VM opcode: {op}$"):
            vm.execute_simple(((op, 0),), ())
        with pytest.raises(ValueError, match=rf"^bytecode\[0\]: unknown VM opcode: {op}$"):
            vm.execute(types.SimpleNamespace(name="duck", bytecode=((op, 0),)))


def test_compiled_code_holds_no_fused_marks():
    pipeline = _vorn.Pipeline()
    code = pipeline.compile("f = (t, d, k) => { a, b = t\n d[k] + a.x + (k in d) }\nf")
    functions = [c for c in code.constants if isinstance(c, _vorn.CodeObject)]
    bodies = [code] + functions
    ops = {op for body in bodies for op, _ in body.bytecode}
    assert max(ops) <= 113
    body = functions[0].bytecode
    unpack = body.index((81, 2))  # a, b = t: the load of t stays LoadLocal
    assert body[unpack - 1] == (40, 0)


def test_trace_lines(capfd):
    vm = _vorn.VM()
    vm.set_trace(True)
    vm.execute_simple(((LOAD_CONST, 3), (POP_TOP, 0)), ())
    assert capfd.readouterr().err.splitlines() == [
        "[TRACE] ip=0 LoadConst arg=3 stack_len=0",
        "[TRACE] ip=1 PopTop arg=0 stack_len=1",
    ]
    vm.set_trace(False)
    vm.execute_simple(((NOP, 0),), ())
    assert capfd.readouterr().err == ""


def test_profile_counts():
    vm = _vorn.VM()
    assert vm.get_profile_counts() == {}
    vm.set_profile(True)
    vm.execute_simple(((LOAD_CONST, 0), (LOAD_CONST, 0), (HALT, 0)), (1,))
    assert vm.get_profile_counts() == {"LoadConst": 2, "Halt": 1}
    vm.execute_simple(((HALT, 0),), ())
    assert vm.get_profile_counts() == {"LoadConst": 2, "Halt": 2}
    vm.set_profile(False)
    vm.execute_simple(((HALT, 0),), ())
    assert vm.get_profile_counts()["Halt"] == 2


@pytest.mark.parametrize("bytecode, constants, code", [
    (((LOAD_CONST, 0), (EXIT, 1)), ("bye",), 1),
    (((LOAD_CONST, 0), (EXIT, 1)), (3,), 3),
    (((EXIT, 1),), (), 1),
    (((LOAD_CONST, 0), (EXIT, 0)), (3,), 0),
])
def test_exit(bytecode, constants, code):
    vm = _vorn.VM()
    with pytest.raises(SystemExit) as raised:
        vm.execute_simple(bytecode, constants)
    assert raised.value.code == code
    assert vm.get_last_error_context() is None


def test_setter_argument_types():
    vm = _vorn.VM()
    for setter in (vm.set_trace, vm.set_profile):
        with pytest.raises(TypeError):
            setter(1)
    with pytest.raises(TypeError):
        vm.set_source("text", "f.vlm")
    vm.set_source(b"text", "f.vlm")
    vm.set_source(bytearray(b"text"), "f.vlm")
    vm.set_source([116, 101], "f.vlm")
    with pytest.raises(TypeError):
        vm.set_source(b"text", b"f.vlm")
    with pytest.raises(OverflowError):
        vm.set_memory_limit(-1)
    with pytest.raises(OverflowError):
        vm.add_debug_breakpoint(2**32)
    with pytest.raises(TypeError):
        vm.benchmark_add("10")
    vm.set_memory_limit(0)
    vm.remove_debug_breakpoint(12)
    vm.clear_debug_breakpoints()


def test_jit_switch(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path))  # no trace files of other runs
    vm = _vorn.VM()
    assert vm.is_jit_enabled() is False
    vm.enable_jit_with_threshold(7)
    assert vm.is_jit_enabled() is True
    vm.disable_jit()
    assert vm.is_jit_enabled() is False
    vm.enable_jit()
    assert vm.get_jit_stats() == {"total_loops_tracked": 0, "hot_loops": 0, "tracing_loops": 0,
                                  "compiled_loops": 0, "cached_traces": 0}
    assert vm.benchmark_add(10) == 45


class Context:
    def __init__(self):
        self.globals = {}


def test_execute_writes_module_names_back_into_the_context():
    vm = _vorn.VM()
    context = Context()
    vm.set_context(context)
    code = code_object([(LOAD_CONST, 0), (STORE_SCOPE, 0), (LOAD_SCOPE, 0), (LOAD_CONST, 1), (ADD, 0)],
                       constants=(40, 2), names=("answer",), nlocals=1, slotmap={"answer": 0})
    assert vm.execute(code) == 42
    assert context.globals == {"answer": 40}


def test_execute_arguments_and_context_none():
    vm = _vorn.VM()
    vm.set_context(None)
    code = _vorn.CodeObject(((LOAD_LOCAL, 0), (LOAD_LOCAL, 1), (ADD, 0)), (), (), 2, ("a", "b"),
                            {"a": 0, "b": 1}, 2, (), "f", (), -1)
    assert vm.execute(code, (20, 22), {"ignored": 1}) == 42
    assert vm.execute(code_object([(LOAD_CONST, 0)], constants=("no args",))) == "no args"
    with pytest.raises(TypeError):
        vm.execute(code, [1, 2])
    with pytest.raises(TypeError):
        vm.execute(code, None, [])


def test_debug_callback_at_a_breakpoint_instruction():
    vm = _vorn.VM()
    calls = []

    def callback(start_byte, local_values, call_stack):
        calls.append((start_byte, local_values, call_stack))
        return 1

    vm.execute_simple(((BREAKPOINT, 0), (LOAD_CONST, 0), (HALT, 0)), (1,))
    assert calls == []
    vm.set_debug_callback(callback)
    assert vm.execute_simple(((BREAKPOINT, 0), (LOAD_CONST, 0), (HALT, 0)), (1,)) == 1
    assert calls == [(0, {}, [])]
    vm.set_debug_callback(None)
    vm.execute_simple(((BREAKPOINT, 0),), ())
    assert len(calls) == 1


def test_reentrant_use_is_refused():
    vm = _vorn.VM()

    def callback(*_):
        vm.set_trace(True)

    vm.set_debug_callback(callback)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        vm.execute_simple(((BREAKPOINT, 0),), ())
    assert vm.get_last_error_context()["message"] == "Already borrowed"


ALLOCATION_FAILURE_SCRIPT = """
import itertools, resource, sys
from velmor import _vorn
held = ["held"]
before = sys.getrefcount(held)
vm = _vorn.VM()
# 256 MB more address space than the process has now: the items of the endless iterator below
# outgrow it long before the unpacking's own bound.
size = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) << 10
resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    vm.execute_simple(((39, 0), (39, 1), (82, 0), (86, 0)), (held, itertools.repeat(None)))
except MemoryError as e:
    print(repr(e))
print(sys.getrefcount(held) - before)
print(vm.get_last_error_context()["error_type"])
print(vm.execute_simple(((39, 0),), ("fresh",)))
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer reserves more address space than the limit allows")
def test_an_allocation_failure_is_a_memory_error_that_releases_the_frame():
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    done = subprocess.run([sys.executable, "-c", ALLOCATION_FAILURE_SCRIPT], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["MemoryError('out of memory')", "0", "MemoryError", "fresh"]


def test_compile_and_run_compiles_op_trees():
    Op, Ref = _vorn.Op, _vorn.Ref
    vm = _vorn.VM()
    assert vm.compile_and_run([]) is None
    assert vm.compile_and_run(Op(1, (2, Op(3, (3, 4))))) == 14
    program = [Op(64, ((Ref("x"),), 5)), Op(64, ((Ref("y"),), Op(1, (Ref("x"), 1)))), Ref("y")]
    assert vm.compile_and_run(program) == 6
    assert vm.compile_and_run(Op("sub", [10, 4])) == 6
    with pytest.raises(ValueError, match="^Invalid IR opcode: 81$"):
        vm.compile_and_run(Op(81))
    with pytest.raises(NotImplementedError, match="^UnifiedCompiler: cannot compile IR opcode: PushPeek$"):
        vm.compile_and_run(Op(49))
    with pytest.raises(SyntaxError, match="^if requires 1 args, got 0$"):
        vm.compile_and_run(Op(50))


STACK_CHECK_SCRIPT = """
from velmor import _vorn
vm = _vorn.VM()
vm.benchmark_add(20)
code = _vorn.CodeObject(((30, 0), (45, 0), (30, 0)), (), (), 0, (), {}, 0, (), "<module>", (), -1)
code.__setstate__(((0, 13, 14), False, (), (), (), None))
vm.execute(code)
vm.set_source(b"first\\nsecond\\nthird", "f.vlm")
vm.execute(code)
"""


def stack_check_stderr(env_value):
    """Standard error of the script in a fresh process, VELMOR_VM_STACK_CHECK set to env_value
    (None: unset); the switch is read when a VM is made."""
    env = {k: v for k, v in os.environ.items() if k != "VELMOR_VM_STACK_CHECK"}
    env["PYTHONPATH"] = os.path.join(ROOT, "python")
    if env_value is not None:
        env["VELMOR_VM_STACK_CHECK"] = env_value
    done = subprocess.run([sys.executable, "-c", STACK_CHECK_SCRIPT], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stderr


@pytest.mark.parametrize("env_value", ["", "1"])
def test_stack_check_reports_mismatches_when_the_variable_is_set(env_value):
    # PopTop on an empty stack pops nothing; the counting loop matches and prints nothing.
    assert stack_check_stderr(env_value).splitlines() == [
        "VMSTACK PopTop: table says (1,0) -> depth -1, real 0 (before 0) at <input>:0",
        "VMSTACK PopTop: table says (1,0) -> depth -1, real 0 (before 0) at f.vlm:3",
    ]


def test_stack_check_is_off_without_the_variable():
    assert stack_check_stderr(None) == ""
