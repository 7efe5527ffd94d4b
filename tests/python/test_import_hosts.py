"""The import builtin where a program's globals live in a Python execution context (runs of the
VM class), and programs of the velmor command under the configuration's module policy."""
import os
import subprocess
import sys
import textwrap

import pytest

from velmor import _vorn
from velmor.context import Context


def run_in_context(source, context):
    code = _vorn.Pipeline().compile(textwrap.dedent(source))
    vm = _vorn.VM()
    vm.set_context(context)
    return vm.execute(code)


def test_import_in_a_context_binds_into_its_globals(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("VELMOR_PATH", raising=False)
    (tmp_path / "m.vlm").write_text("twice = (x) => { x * 2 }\n")
    context = Context()
    run_in_context("""
        import("math", "sqrt")
        root = sqrt(16.0)
        m = import("m")
        four = m.twice(2)
        """, context)
    assert context.globals["root"] == 4.0 and context.globals["four"] == 4
    loader = context.globals["import"]
    assert isinstance(loader, _vorn.ImportLoader)
    # A later run finds the same loader, with its module cache.
    run_in_context('again = import("m")', context)
    assert context.globals["import"] is loader and context.globals["again"] is context.globals["m"]


def test_a_context_holding_its_loader_is_still_collected():
    import gc
    import weakref

    context = Context()
    run_in_context('import("math", "pi")', context)
    gone = weakref.ref(context)
    del context
    gc.collect()
    assert gone() is None


def test_a_context_without_import_gets_none_until_a_program_asks():
    context = Context()
    run_in_context("x = 1", context)
    assert "import" not in context.globals


def test_a_context_policy_is_read_at_each_import():
    context = Context()
    run_in_context('import("math", "pi")', context)
    context.module_policy = _vorn.ModulePolicy("deny", ["math"])
    run_in_context('import("math", "tau")', context)
    with pytest.raises(RuntimeError, match=r"module 'json' blocked by policy"):
        run_in_context('import("json")', context)
    assert "json" not in context.globals


def test_pipeline_module_policy():
    pipeline = _vorn.Pipeline()
    pipeline.set_module_policy(_vorn.ModulePolicy("allow", deny=["json"]))
    pipeline.execute('import("math", "pi")')
    with pytest.raises(RuntimeError, match=r"module 'json.decoder' blocked by policy"):
        pipeline.execute('d = import("json.decoder")')
    with pytest.raises(RuntimeError, match=r"^the module policy must be set before the program's first run$"):
        pipeline.set_module_policy(None)


def velmor(path, config, cwd):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path),
               VELMOR_NATIVE_DIR=os.path.dirname(os.path.abspath(_vorn.__file__)), VELMOR_CONFIG=str(config))
    return subprocess.run([sys.executable, "-m", "velmor", str(path)], cwd=cwd, capture_output=True, text=True,
                          env=env, timeout=120)


def test_the_command_runs_programs_under_the_configured_policy(tmp_path):
    program = tmp_path / "p.vlm"
    program.write_text('import("math", "sqrt")\nprint(sqrt(4.0))\nimport("json")\nprint("not reached")\n')
    config = tmp_path / "velmor.toml"
    config.write_text('[modules]\npolicy = "deny"\nallow = ["math"]\n')
    run = velmor(program, config, tmp_path)
    assert (run.returncode, run.stdout) == (1, "2.0\n")
    assert run.stderr.splitlines()[-1] == "RuntimeError: module 'json' blocked by policy"

    config.write_text("")  # no policy: everything loads
    run = velmor(program, config, tmp_path)
    assert (run.returncode, run.stdout) == (0, "2.0\nnot reached\n")

    config.write_text('[modules]\npolicy = "maybe"\n')
    run = velmor(program, config, tmp_path)
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr == f"velmor: Invalid module policy in {config}: invalid default_action: 'maybe'\n"


def test_programs_call_methods_of_plugin_objects(monkeypatch):
    plugin_dir = os.path.join(os.path.dirname(os.path.abspath(_vorn.__file__)), os.pardir, "test_plugins")
    monkeypatch.setenv("VELMOR_STDLIB_PATH", os.path.abspath(plugin_dir))
    pipeline = _vorn.Pipeline()
    pipeline.execute('h = import("http")\nobj = h.make(21)\nr = obj.scaled(2)\nsize = obj.size\n')
    assert (pipeline.get_global("r"), pipeline.get_global("size")) == (42, 42)
    with pytest.raises(RuntimeError, match="no such method"):
        pipeline.execute("obj.nothing(1)")
