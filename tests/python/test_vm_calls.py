"""Calls, returns, handlers and closures of the VM, on hand-built code objects."""
import types

import pytest

from velmor import _vorn

ADD, LT = 1, 11
LOAD_CONST, LOAD_LOCAL, STORE_LOCAL, LOAD_SCOPE, STORE_SCOPE, LOAD_GLOBAL = 39, 40, 41, 42, 43, 44
POP_TOP, DUP_TOP, JUMP, JUMP_IF_FALSE = 45, 46, 48, 49
CALL, CALL_KW, TAIL_CALL, RETURN, MAKE_FUNCTION = 59, 60, 62, 63, 64
PUSH_BLOCK, POP_BLOCK, BREAK = 72, 73, 74
GLOBALS, LOCALS = 88, 89
HALT, EXIT = 86, 87
SETUP_EXCEPT, SETUP_FINALLY, POP_HANDLER, RAISE, CHECK_EXC_MATCH = 90, 91, 92, 93, 94
LOAD_EXCEPTION, RESUME_UNWIND, CLEAR_EXCEPTION = 95, 96, 97
PATCH_CLOSURE, JUMP_IF_BOUND = 99, 113


def code(bytecode, constants=(), names=(), params=(), nlocals=None, name="f", defaults=()):
    nlocals = len(params) if nlocals is None else nlocals
    varnames = tuple(params) + tuple(f"_{i}" for i in range(len(params), nlocals))
    return _vorn.CodeObject(tuple(bytecode), tuple(constants), tuple(names), nlocals, varnames,
                            {n: i for i, n in enumerate(varnames)}, len(params), tuple(defaults), name, (), -1)


def run(bytecode, constants=(), names=(), nlocals=0):
    return _vorn.VM().execute(code(bytecode, constants, names, nlocals=nlocals, name="<module>"))


ADD_AB = code([(LOAD_LOCAL, 0), (LOAD_LOCAL, 1), (ADD, 0), (RETURN, 0)], params=("a", "b"))


@pytest.mark.parametrize("callee, args, result", [
    (_vorn.VMFunction(ADD_AB), (2, 3), 5),
    (_vorn.VMFunction(ADD_AB), (2, 3, 4), 5),  # surplus arguments are dropped
    (_vorn.VMFunction(code([(LOAD_LOCAL, 1), (RETURN, 0)], params=("a", "b"), defaults=(9,))), (1,), 9),
    (_vorn.VMFunction(code([(LOAD_LOCAL, 1), (RETURN, 0)], params=("a", "b"), defaults=(9,))), (1, None), None),
    (_vorn.VMFunction(code([(LOAD_LOCAL, 8), (RETURN, 0)], params=tuple("abcdefghi"))), tuple(range(9)), 8),
    (max, (4, 7), 7),
])
def test_call(callee, args, result):
    body = [(LOAD_CONST, 0)] + [(LOAD_CONST, i + 1) for i in range(len(args))] + [(CALL, len(args)), (HALT, 0)]
    assert run(body, (callee,) + args) == result


def test_call_kw():
    f = _vorn.VMFunction(code([(LOAD_LOCAL, 0), (LOAD_LOCAL, 1), (ADD, 0), (RETURN, 0)], params=("a", "b")))
    body = [(LOAD_CONST, 0), (LOAD_CONST, 1), (LOAD_CONST, 2), (LOAD_CONST, 3), (CALL_KW, 1 << 8 | 1), (HALT, 0)]
    assert run(body, (f, "x", "y", ("b",))) == "xy"
    assert run([(LOAD_CONST, 0), (LOAD_CONST, 1), (LOAD_CONST, 2), (CALL_KW, 0 << 8 | 1), (HALT, 0)],
               (dict, 1, ("k",))) == {"k": 1}
    with pytest.raises(TypeError, match="expected tuple for kw_names"):
        run([(LOAD_CONST, 0), (LOAD_CONST, 1), (LOAD_CONST, 2), (CALL_KW, 0 << 8 | 1), (HALT, 0)],
            (dict, 1, ["k"]))


# count(n, acc): n < 1 -> acc, else a tail call of count(n + -1, acc + 1); `count` is the
# closure's own name, bound weakly in its scope by MakeFunction.
COUNT = code([
    (LOAD_LOCAL, 0), (LOAD_CONST, 0), (LT, 0), (JUMP_IF_FALSE, 6),
    (LOAD_LOCAL, 1), (RETURN, 0),
    (LOAD_SCOPE, 0), (LOAD_LOCAL, 0), (LOAD_CONST, 1), (ADD, 0), (LOAD_LOCAL, 1), (LOAD_CONST, 0), (ADD, 0),
    (TAIL_CALL, 2),
], constants=(1, -1), names=("count",), params=("n", "acc"), name="count")


def test_a_million_tail_calls_run_in_constant_depth():
    # Frames beyond the call-depth limit would fail with RecursionError.
    body = [(LOAD_CONST, 0), (MAKE_FUNCTION, 1), (LOAD_CONST, 1), (LOAD_CONST, 2), (CALL, 2), (HALT, 0)]
    assert run(body, (COUNT, 1_000_000, 0), names=("count",)) == 1_000_000


def test_unbounded_recursion_raises_recursion_error():
    recurse = code([(LOAD_SCOPE, 0), (CALL, 0), (RETURN, 0)], names=("down",), name="down")
    vm = _vorn.VM()
    with pytest.raises(RecursionError):
        vm.execute(code([(LOAD_CONST, 0), (MAKE_FUNCTION, 1), (CALL, 0), (HALT, 0)], (recurse,), ("down",),
                        name="<module>"))
    assert vm.get_last_error_context()["error_type"] == "RecursionError"


def test_exception_three_frames_deep_is_caught_by_the_outermost():
    raiser = code([(LOAD_CONST, 0), (RAISE, 0)], (ValueError("deep"),), name="inner")
    middle = code([(LOAD_CONST, 0), (CALL, 0), (RETURN, 0)], (_vorn.VMFunction(raiser),), name="middle")
    outer = code([(LOAD_CONST, 0), (CALL, 0), (RETURN, 0)], (_vorn.VMFunction(middle),), name="outer")
    vm = _vorn.VM()
    result = vm.execute(code([
        (LOAD_CONST, 2), (SETUP_EXCEPT, 6), (LOAD_CONST, 0), (CALL, 0), (POP_HANDLER, 0), (HALT, 0),
        (CHECK_EXC_MATCH, 1), (LOAD_EXCEPTION, 0), (HALT, 0),
    ], (_vorn.VMFunction(outer), "ValueError", "below"), name="<module>"))
    assert result == "deep"
    assert vm.get_last_error_context() is None


def test_uncaught_error_keeps_the_call_stack_of_the_failure():
    raiser = code([(LOAD_CONST, 0), (RAISE, 0)], (KeyError("k"),), name="inner")
    vm = _vorn.VM()
    with pytest.raises(KeyError):
        vm.execute(code([(LOAD_CONST, 0), (CALL, 0), (HALT, 0)], (_vorn.VMFunction(raiser),), name="<module>"))
    assert [record[0] if isinstance(record, tuple) else record["name"]
            for record in vm.get_last_error_context()["call_stack"]] == ["inner"]


@pytest.mark.parametrize("raised, clause, matched", [
    (KeyError("k"), "LookupError", True),
    (KeyError("k"), "KeyError", True),
    (KeyError("k"), "ArithmeticError", False),
    (ZeroDivisionError("z"), "ArithmeticError", True),
    (ValueError("v"), "Exception", True),
])
def test_except_clauses_match_by_ancestry(raised, clause, matched):
    assert run([(SETUP_EXCEPT, 3), (LOAD_CONST, 0), (RAISE, 0), (CHECK_EXC_MATCH, 1), (HALT, 0)],
               (raised, clause)) is matched


def test_exit_inside_finally_resumes_as_runtime_error():
    with pytest.raises(RuntimeError, match=r"exit\(0\)"):
        run([(SETUP_FINALLY, 3), (LOAD_CONST, 0), (EXIT, 1), (RESUME_UNWIND, 0), (HALT, 0)], (0,))
    # ... which an enclosing except clause can then catch.
    assert run([(SETUP_EXCEPT, 5), (SETUP_FINALLY, 4), (LOAD_CONST, 0), (EXIT, 1), (RESUME_UNWIND, 0),
                (CHECK_EXC_MATCH, 1), (HALT, 0)], (0, "RuntimeError")) is True


def test_return_runs_finally_first():
    log = []
    f = code([
        (SETUP_FINALLY, 3), (LOAD_CONST, 0), (RETURN, 0),
        (LOAD_CONST, 1), (LOAD_CONST, 2), (CALL, 1), (POP_TOP, 0), (RESUME_UNWIND, 0),
    ], ("value", log.append, "finally ran"))
    assert run([(LOAD_CONST, 0), (CALL, 0), (HALT, 0)], (_vorn.VMFunction(f),)) == "value"
    assert log == ["finally ran"]


def test_unhandled_exception_is_raised_again_after_finally():
    with pytest.raises(ValueError, match="again"):
        run([(SETUP_FINALLY, 3), (LOAD_CONST, 0), (RAISE, 0), (RESUME_UNWIND, 0), (HALT, 0)], (ValueError("again"),))


def test_reraise_and_clear():
    with pytest.raises(RuntimeError, match="no active exception to re-raise"):
        run([(RAISE, 1)])
    with pytest.raises(KeyError):
        run([(SETUP_EXCEPT, 3), (LOAD_CONST, 0), (RAISE, 0), (RAISE, 1)], (KeyError("k"),))
    with pytest.raises(RuntimeError, match="no active exception to re-raise"):
        run([(SETUP_EXCEPT, 3), (LOAD_CONST, 0), (RAISE, 0), (CLEAR_EXCEPTION, 0), (RAISE, 1)], (KeyError("k"),))


def test_load_exception_triple():
    result = run([(SETUP_EXCEPT, 3), (LOAD_CONST, 0), (RAISE, 0), (LOAD_EXCEPTION, 1), (HALT, 0)], ("plain text",))
    assert result[0] is RuntimeError and str(result[1]) == "plain text" and result[2] is None


@pytest.mark.parametrize("raised, text, args", [
    (KeyError("k"), "'k'", ("k",)),
    (KeyError(5), "5", (5,)),
    (KeyError(("a", 1)), "('a', 1)", (("a", 1),)),
    (KeyError(), "", ()),
])
def test_a_caught_key_error_keeps_its_text_once(raised, text, args):
    result = run([(SETUP_EXCEPT, 3), (LOAD_CONST, 0), (RAISE, 0), (LOAD_EXCEPTION, 1), (HALT, 0)], (raised,))
    assert result[0] is KeyError and str(result[1]) == text and result[1].args == args


def test_exit_of_a_with_sees_a_key_error_as_python_shows_it():
    class Keep:
        def __enter__(self):
            return self

        def __exit__(self, kind, value, traceback):
            self.seen = (kind, str(value))
            return True

    keep = Keep()
    p = _vorn.Pipeline()
    p.set_global("keep", keep)
    p.execute('d = {"a": 1}\nwith k = keep { d["k"] }')
    assert keep.seen == (KeyError, "'k'")


def test_jump_if_bound_jumps_for_nil_and_values():
    # Only the unbound marker (which no constant can hold) falls through.
    for value in (None, 5):
        assert run([(LOAD_CONST, 0), (JUMP_IF_BOUND, 3), (LOAD_CONST, 1), (HALT, 0)], (value, "fell")) is None
    assert run([(JUMP_IF_BOUND, 2), (LOAD_CONST, 0), (HALT, 0)], ("fell",)) is None


def test_call_of_python_callable_with_context_flag_without_context():
    def needs(context):
        return context
    needs.pass_context = True
    vm = _vorn.VM()
    with pytest.raises(RuntimeError, match="Function requires context but VM has no context available"):
        vm.execute(code([(LOAD_CONST, 0), (CALL, 0), (HALT, 0)], (needs,), name="<module>"))


class _Slotted:
    __slots__ = ()

    def __call__(self):
        return "plain"


class _WithDict:
    def __call__(self):
        return "plain"


def _plain():
    return "plain"


def _set_flag(target):
    target.pass_context = True


def _set_code(target):
    target.vm_code = code([(LOAD_CONST, 0), (RETURN, 0)], ("from the code",))


# (a fresh callable, what gains the attribute, the gain, the answer afterwards); each callable
# and class is new, so that no other test sees the change.
@pytest.mark.parametrize("make, target, gain, expected", [
    (lambda: types.FunctionType(_plain.__code__, globals()), lambda f: f, _set_flag, None),
    (lambda: types.FunctionType(_plain.__code__, globals()), lambda f: f, _set_code, "from the code"),
    (lambda: type("S", (_Slotted,), {"__slots__": ()})(), type, _set_flag, None),
    (lambda: type("D", (_WithDict,), {})(), type, _set_flag, None),
    (lambda: type("D", (_WithDict,), {})(), lambda f: f, _set_flag, None),
])
def test_call_attributes_gained_after_a_call_are_seen(make, target, gain, expected):
    callee = make()
    body = code([(LOAD_CONST, 0), (CALL, 0), (HALT, 0)], (callee,), name="<module>")
    assert _vorn.VM().execute(body) == "plain"
    gain(target(callee))
    if expected is None:
        with pytest.raises(RuntimeError, match="Function requires context but VM has no context available"):
            _vorn.VM().execute(body)
    else:
        assert _vorn.VM().execute(body) == expected


def test_make_function_captures_locals_by_value():
    reads_x = code([(LOAD_SCOPE, 0), (RETURN, 0)], names=("x",))
    module = code([(LOAD_CONST, 0), (STORE_LOCAL, 0), (LOAD_CONST, 1), (MAKE_FUNCTION, 0),
                   (LOAD_CONST, 2), (STORE_LOCAL, 0), (CALL, 0), (HALT, 0)],
                  (5, reads_x, 6), params=("x",), name="<module>")
    assert _vorn.VM().execute(module, (None,)) == 5


@pytest.mark.parametrize("value, type_name", [(3, "int"), ("text", "str"), ([1], "list")])
def test_make_function_refuses_other_values(value, type_name):
    # Straight from the constant (the pair LoadConst, MakeFunction) and through the stack.
    for body in ([(LOAD_CONST, 0), (MAKE_FUNCTION, 0), (HALT, 0)],
                 [(LOAD_CONST, 0), (DUP_TOP, 0), (POP_TOP, 0), (MAKE_FUNCTION, 0), (HALT, 0)]):
        with pytest.raises(TypeError, match=f"Expected CodeObject: {type_name}"):
            run(body, (value,))


def test_patch_closure_lets_a_closure_see_a_later_function():
    calls_g = code([(LOAD_SCOPE, 0), (CALL, 0), (RETURN, 0)], names=("g",))
    g = code([(LOAD_CONST, 0), (RETURN, 0)], ("from g",))
    module = code([
        (LOAD_CONST, 0), (MAKE_FUNCTION, 0), (STORE_LOCAL, 0),
        (LOAD_CONST, 1), (MAKE_FUNCTION, 0), (STORE_LOCAL, 1),
        (LOAD_LOCAL, 0), (LOAD_LOCAL, 1), (PATCH_CLOSURE, 0),
        (LOAD_LOCAL, 0), (CALL, 0), (HALT, 0),
    ], (calls_g, g), names=("g",), params=("f", "g"), name="<module>")
    before = _vorn._debug_live_counts()
    assert _vorn.VM().execute(module, (None, None)) == "from g"
    # f and g hold each other; the VM sweeps that cycle when it goes.
    assert _vorn._debug_live_counts() == before


def test_vm_function_called_from_python_runs_on_a_vm_of_its_own():
    add = _vorn.VMFunction(ADD_AB)
    assert add(2, 3) == 5
    # A keyword that names no parameter is refused, never dropped (see test_velmor_from_python).
    with pytest.raises(TypeError, match=r"^f\(\) got an unexpected keyword argument 'unused'$"):
        add("a", "b", unused=1)
    identity = _vorn.VMFunction(code([(LOAD_LOCAL, 0), (RETURN, 0)], params=("x",)))
    assert sorted([3, 1, 2], key=identity) == [1, 2, 3]
    # A Velmor function handed to a Python callable from inside a run calls back into Velmor.
    assert run([(LOAD_CONST, 0), (LOAD_CONST, 1), (LOAD_CONST, 2), (CALL, 2), (HALT, 0)],
               (lambda f, x: f(x, 10), add, 32)) == 42
    with pytest.raises(ValueError, match="bad"):
        _vorn.VMFunction(code([(LOAD_CONST, 0), (RAISE, 0)], (ValueError("bad"),)))()


def test_tail_call_leaves_the_old_functions_handlers_behind():
    # guarded() sets up an except handler and tail-calls a function that raises: the handler
    # belonged to guarded's body, so the error reaches the caller instead of "swallowed".
    raiser = _vorn.VMFunction(code([(LOAD_CONST, 0), (RAISE, 0)], (KeyError("escaped"),), name="raiser"))
    guarded = code([(SETUP_EXCEPT, 3), (LOAD_CONST, 0), (TAIL_CALL, 0),
                    (LOAD_CONST, 1), (RETURN, 0)], (raiser, "swallowed"), name="guarded")
    with pytest.raises(KeyError, match="escaped"):
        run([(LOAD_CONST, 0), (CALL, 0), (HALT, 0)], (_vorn.VMFunction(guarded),))


def test_blocks_restore_locals_and_break_passes_through_finally():
    # A plain block gives its slots back their values at PopBlock.
    assert run([(LOAD_CONST, 0), (STORE_LOCAL, 0), (PUSH_BLOCK, 0), (LOAD_CONST, 1), (STORE_LOCAL, 0),
                (POP_BLOCK, 0), (LOAD_LOCAL, 0), (HALT, 0)], ("outer", "inner"), nlocals=1) == "outer"
    # A break taken by a finally block is resumed after it; with no loop left it ends the run.
    with pytest.raises(RuntimeError, match="break signal"):
        run([(SETUP_FINALLY, 2), (BREAK, 0), (RESUME_UNWIND, 0), (HALT, 0)])


def test_locals_of_a_function_and_globals_of_the_module():
    f = code([(LOAD_CONST, 0), (STORE_LOCAL, 1), (LOCALS, 0), (RETURN, 0)], (7,), params=("a",), nlocals=2)
    assert run([(LOAD_CONST, 0), (LOAD_CONST, 1), (CALL, 1), (HALT, 0)], (_vorn.VMFunction(f), 1)) == {"a": 1, "_1": 7}
    assert isinstance(run([(GLOBALS, 0), (HALT, 0)]), dict)


def test_a_scoped_block_removes_the_globals_it_created():
    body = [(PUSH_BLOCK, 0 | 1 << 31), (LOAD_CONST, 0), (STORE_SCOPE, 0), (LOAD_GLOBAL, 0), (POP_TOP, 0),
            (POP_BLOCK, 1), (LOAD_GLOBAL, 0), (HALT, 0)]
    module = code(body, ("v",), ("tmp",), params=("tmp",), name="<module>")
    with pytest.raises(NameError):
        _vorn.VM().execute(module, (None,))


# Code that makes no closure opens a block whose slots are all nil without a snapshot: closing it
# sets the slots back to nil, whatever opened above it or looked at the snapshots meanwhile.
@pytest.mark.parametrize("body, result", [
    # The block's slot reverts to nil.
    ([(PUSH_BLOCK, 0), (LOAD_CONST, 0), (STORE_LOCAL, 0), (POP_BLOCK, 0), (LOAD_LOCAL, 0), (HALT, 0)], None),
    # A block opened inside it snapshots the value it finds and gives it back.
    ([(PUSH_BLOCK, 0), (LOAD_CONST, 0), (STORE_LOCAL, 0), (PUSH_BLOCK, 0), (LOAD_CONST, 1), (STORE_LOCAL, 0),
      (POP_BLOCK, 0), (LOAD_LOCAL, 0), (HALT, 0)], "a"),
    ([(PUSH_BLOCK, 0), (LOAD_CONST, 0), (STORE_LOCAL, 0), (PUSH_BLOCK, 0), (LOAD_CONST, 1), (STORE_LOCAL, 0),
      (POP_BLOCK, 0), (POP_BLOCK, 0), (LOAD_LOCAL, 0), (HALT, 0)], None),
    # A handler set up inside it (which turns it into a snapshot) and taken.
    ([(PUSH_BLOCK, 0), (LOAD_CONST, 0), (STORE_LOCAL, 0), (SETUP_EXCEPT, 6), (LOAD_CONST, 2), (RAISE, 0),
      (POP_BLOCK, 0), (LOAD_LOCAL, 0), (HALT, 0)], None),
    # A handler set up before it: the unwind drops the block and its slot keeps its value.
    ([(SETUP_EXCEPT, 6), (PUSH_BLOCK, 0), (LOAD_CONST, 0), (STORE_LOCAL, 0), (LOAD_CONST, 2), (RAISE, 0),
      (LOAD_LOCAL, 0), (HALT, 0)], "a"),
    # A slot holding a value at the start: an ordinary snapshot.
    ([(LOAD_CONST, 0), (STORE_LOCAL, 0), (PUSH_BLOCK, 0), (LOAD_CONST, 1), (STORE_LOCAL, 0), (POP_BLOCK, 0),
      (LOAD_LOCAL, 0), (HALT, 0)], "a"),
])
def test_a_block_of_nil_slots_reverts_them(body, result):
    assert run(body, ("a", "b", KeyError("k")), nlocals=1) == result
    # The same as a function body, called twice (its frame is reused).
    f = _vorn.VMFunction(code([(op, arg) if op != HALT else (RETURN, 0) for op, arg in body],
                              ("a", "b", KeyError("k")), nlocals=1))
    assert f() == result and f() == result
