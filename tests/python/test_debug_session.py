"""DebugSession and DebugCallback: a program on its own thread pausing at breakpoints, the event
and command exchange, the VM's pause call stack, breakpoint changes while paused, and the ends of
every wait (freeing a session stops even an endless program)."""
import gc
import os
import threading
import time

import pytest

from velmor import Velmor, _vorn

PROGRAM = """x = 1
f = (a) => {
  b = a + 1
  b * 2
}
y = f(x)
y
"""
CALL_AT = PROGRAM.index("f(x)")
ENDLESS = "n = 0\nwhile True {\n  n = n + 1\n}\n"


def started(source, lines=()):
    session = _vorn.DebugSession(source)
    for line in lines:
        session.add_breakpoint(line)
    session.start(Velmor())
    return session


def test_pauses_on_a_module_line_and_inside_a_function():
    session = _vorn.DebugSession(PROGRAM)
    assert session.state == "idle"
    for getter in ["last_pause_line", "last_pause_col", "last_pause_snippet", "last_pause_start_byte",
                   "last_pause_locals_repr", "last_pause_call_stack"]:
        assert getattr(session, getter) is None
    assert session.get_vm() is None and session.get_sourcemap() is None
    assert session.wait_for_event(-1) is None and session.send_command("c") is None
    session.add_breakpoint(1)
    session.add_breakpoint(3)
    session.add_breakpoint(3)
    session.add_breakpoint(999)
    session.start(Velmor())
    assert session.state == "running"

    kind, (line, col, locals_repr, snippet, stack, start, locals_py) = session.wait_for_event(10)
    assert (kind, line, col, stack, start) == ("paused", 1, 1, [], 0)
    assert session.state == "paused"
    session.send_command("c")
    assert session.state == "paused"

    kind, (line, col, locals_repr, snippet, stack, start, locals_py) = session.wait_for_event(10)
    assert (kind, line) == ("paused", 3)
    assert locals_repr == sorted(locals_repr) == [("a", "1"), ("b", "None")]
    assert locals_py == {"a": 1, "b": None}
    assert [name for name, _ in stack] == ["f"]
    # The call's instruction, inside the call text f(x) on line 6.
    assert CALL_AT <= stack[0][1] < CALL_AT + len("f(x)")
    assert start == PROGRAM.index("a + 1") and "3 |   b = a + 1" in snippet
    assert session.last_pause_call_stack == stack and session.last_pause_line == 3
    assert session.get_last_pause_locals_py() is locals_py
    session.send_command("continue")
    assert session.wait_for_event(10) == ("finished", 4)
    assert session.state == "finished" and session.last_pause_line == 3
    assert session.wait_for_event(0.05) is None


def test_a_program_that_raises_ends_in_error():
    session = started("x = 1\ny = x / 0\n")
    kind, message = session.wait_for_event(10)
    assert kind == "error" and "ZeroDivisionError" in message
    assert session.state == "error"


@pytest.mark.parametrize("timeout", [float("nan"), float("inf"), -0.5, 2.0**64])
def test_bad_timeouts(timeout):
    session = started("1\n")
    with pytest.raises(ValueError, match="^timeout must be a finite, non-negative number of seconds$"):
        session.wait_for_event(timeout)
    with pytest.raises(TypeError) as raised:
        session.wait_for_event("1")
    assert raised.value.__notes__ == ["while processing 'timeout'"]
    assert session.wait_for_event(10) == ("finished", 1)


def test_steps_and_action_words():
    session = started(PROGRAM, [6])
    assert session.wait_for_event(10)[1][0] == 6
    for _ in range(20):  # step into f
        session.send_command("s")
        kind, data = session.wait_for_event(10)
        if data[4]:
            break
    assert data[4][0][0] == "f"
    session.send_command("o")  # back out
    kind, data = session.wait_for_event(10)
    assert kind == "paused" and data[4] == []
    session.send_command("bogus")  # anything else continues
    assert session.wait_for_event(10) == ("finished", 4)


def test_runtime_breakpoint_while_paused_takes_effect_at_the_next_continue():
    session = started(PROGRAM, [1])
    assert session.wait_for_event(10)[1][0] == 1
    session.add_runtime_breakpoint(4)      # inside the function: its line table's byte is used too
    session.add_runtime_breakpoint(10**6)  # beyond the end: nothing
    session.send_command("c")
    kind, data = session.wait_for_event(10)
    assert (kind, data[0]) == ("paused", 4)
    session.remove_runtime_breakpoint(4)
    session.send_command("c")
    assert session.wait_for_event(10) == ("finished", 4)


def test_freeing_a_paused_session_returns_at_once_even_for_an_endless_program():
    for source, line in [(PROGRAM, 3), (ENDLESS, 3)]:
        session = started(source, [line])
        assert session.wait_for_event(10)[0] == "paused"
        begin = time.monotonic()
        del session
        gc.collect()
        assert time.monotonic() - begin < 5


def test_a_second_start_stops_the_first_program():
    session = _vorn.DebugSession(ENDLESS)
    session.add_breakpoint(3)
    session.start(Velmor())
    assert session.wait_for_event(10)[0] == "paused"
    begin = time.monotonic()
    session.remove_breakpoint(3)
    session.add_breakpoint(1)
    session.start(Velmor())  # the endless program paused at line 3 is stopped and joined
    assert time.monotonic() - begin < 5
    assert session.wait_for_event(10)[1][0] == 1


def test_calls_from_another_thread_raise_the_fatal_exception():
    session = _vorn.DebugSession("1\n")
    caught = []

    def use():
        try:
            session.state
        except BaseException as error:  # noqa: BLE001
            caught.append(error)

    worker = threading.Thread(target=use)
    worker.start()
    worker.join()
    assert len(caught) == 1 and not isinstance(caught[0], Exception)
    assert str(caught[0]) == "DebugSession is unsendable, but sent to another thread"


def test_argument_errors():
    with pytest.raises(TypeError):
        _vorn.DebugSession(5)
    session = _vorn.DebugSession("1\n")
    with pytest.raises(OverflowError) as raised:
        session.add_breakpoint(-1)
    assert raised.value.__notes__ == ["while processing 'line'"]
    with pytest.raises(TypeError):
        session.send_command(1)
    with pytest.raises(TypeError):
        _vorn.DebugCallback()


def test_many_breakpoint_lines_set_up_quickly():
    source = "x = 0\n" * 100_000
    session = _vorn.DebugSession(source)
    for line in range(2, 100_002, 2):
        session.add_breakpoint(line)
    # The sanitizer build runs this about twenty times slower; the bound is for a cost that grows
    # with the square of the lines, not for the build's speed.
    slow = 20 if "libasan" in os.environ.get("LD_PRELOAD", "") else 1
    begin = time.monotonic()
    session.start(Velmor())
    assert session.wait_for_event(10 * slow)[1][0] == 2
    assert time.monotonic() - begin < 20 * slow
    del session


class Unrepresentable:
    def __repr__(self):
        return str(1 / 0)


class Recorder:
    """A VM debug callback that records what it is handed."""

    def __init__(self, vm, action=1):
        self.vm, self.action, self.calls = vm, action, []

    def __call__(self, start_byte, locals_dict, call_stack):
        self.calls.append((start_byte, dict(locals_dict), list(call_stack)))
        return self.action


def compiled(source):
    return _vorn.Compiler().compile(_vorn.TreeSitterParser().parse(source), "<module>")


def test_the_vm_hands_the_call_stack_at_depth_two():
    source = "g = (c) => {\n  c + 1\n}\nf = (a) => {\n  g(a)\n}\nf(1)\n"
    vm = _vorn.VM()
    recorder = Recorder(vm)
    vm.set_debug_callback(recorder)
    vm.add_debug_breakpoint(source.index("c + 1"))
    vm.execute(compiled(source))
    stacks = [[name for name, _ in stack] for _, _, stack in recorder.calls]
    assert ["f", "g"] in stacks


def test_breakpoints_change_while_the_vm_is_paused():
    source = "x = 1\ny = 2\nz = 3\n"
    vm = _vorn.VM()

    def callback(start_byte, locals_dict, call_stack):
        seen.append(start_byte)
        if len(seen) == 1:
            vm.add_debug_breakpoint(source.index("z"))
            vm.remove_debug_breakpoint(source.index("y"))
        return 1

    seen = []
    vm.set_debug_callback(callback)
    vm.add_debug_breakpoint(0)
    vm.add_debug_breakpoint(source.index("y"))
    vm.execute(compiled(source))
    assert seen == [0, source.index("z")]
    vm.clear_debug_breakpoints()


CALLBACK_ERRORS = [
    (("x", {}, []), TypeError),
    ((-1, {}, []), OverflowError),
    ((0, [], []), TypeError),
    ((0, {}, ()), TypeError),
    ((0, {1: 2}, []), TypeError),
    ((0, {}, [("f",)]), IndexError),
    ((0, {}, [["f", 1]]), TypeError),
    ((0, {}, [("f", -1)]), OverflowError),
    ((0, {"a": Unrepresentable()}, []), ZeroDivisionError),
]


def test_callback_arguments_of_the_wrong_shape_raise_before_any_event():
    session = started("x = 1\n", [1])
    assert session.wait_for_event(10)[0] == "paused"
    # The VM keeps the installed callback among the objects it refers to.
    callback, = [o for o in gc.get_referents(session.get_vm()) if type(o).__name__ == "DebugCallback"]
    for args, error in CALLBACK_ERRORS:
        with pytest.raises(error):
            callback(*args)
    session.send_command("c")
    assert session.wait_for_event(10)[0] == "finished"  # no event of the failed calls came first
