"""The host package's services: the interpreter object, the VM executor, exception display, the
context's builtins (Registry) and the module entries of ModuleLoader.load_modules."""

import pytest

import velmor
from velmor import _vorn
from velmor.colors import format_exception
from velmor.context import Context
from velmor.loader import ModuleLoader
from velmor.vm.executor import VMExecutor


def test_velmor_parses_then_executes():
    interpreter = velmor.Velmor()
    assert interpreter.vm_mode == "on"
    interpreter.parse("x = 20\nx * 2 + 2", filename="prog.vlm")
    assert interpreter.code is not None
    assert interpreter.execute() == 42
    assert interpreter.context.globals.get("x") == 20
    interpreter.context.globals.update({"y": 5})
    interpreter.parse("y + 1")
    assert interpreter.execute() == 6


def test_velmor_reports_the_programs_error():
    interpreter = velmor.Velmor()
    interpreter.parse("1 / 0")
    with pytest.raises(ZeroDivisionError) as caught:
        interpreter.execute()
    text = format_exception(caught.value)
    assert "ZeroDivisionError" in text and "division by zero" in text


def test_vm_executor_runs_on_its_own_vm_with_the_debug_callback():
    interpreter = velmor.Velmor()
    executor = VMExecutor(interpreter.registry, interpreter.context)
    assert isinstance(executor.vm._vm, _vorn.VM)
    source = "a = 1\nb = a + 1\nb"
    executor.vm.set_source(source.encode(), "<debug>")
    seen = []

    def callback(start_byte, local_vars, call_stack):
        seen.append(start_byte)
        return 2  # step

    executor.vm._vm.set_debug_callback(callback)
    code = _vorn.Compiler().compile(_vorn.TreeSitterParser().parse(source), "<module>")
    first = code.line_table[0]
    executor.vm._vm.add_debug_breakpoint(first)
    assert executor.execute(code) == 2
    assert seen[0] == first and len(seen) > 1  # paused at the breakpoint, then stepped


def test_format_exception_of_a_broken_str():
    class Broken(Exception):
        def __str__(self):
            raise RuntimeError("no")

    assert format_exception(ValueError("bad value")) == "ValueError: bad value"
    assert format_exception(Broken()).startswith("Broken: ")


def test_registry_binds_builtins_import_and_exit():
    ctx = Context()
    registry = _vorn.Registry(ctx)
    assert registry.ctx is ctx
    names = ctx.globals
    for name in ["print", "len", "import", "exit", "freeze", "ND"]:
        assert name in names, name
    with pytest.raises(SystemExit):
        names["exit"](3)


@pytest.mark.parametrize("spec", ["io:", "io:!!", "", "1io", "io!", "io:?", 3])
def test_load_modules_refuses_other_forms(spec):
    ctx = Context()
    _vorn.Registry(ctx)
    with pytest.raises(ImportError, match="invalid module entry"):
        ModuleLoader(ctx).load_modules([spec])


def test_load_modules_binds_the_module_and_with_bang_its_names():
    ctx = Context()
    _vorn.Registry(ctx)
    ModuleLoader(ctx).load_modules(["io"])
    assert "io" in ctx.globals
    before = set(ctx.globals)
    ModuleLoader(ctx).load_modules(["io:!"])
    added = set(ctx.globals) - before
    assert added and not any(name.startswith("_") for name in added)
