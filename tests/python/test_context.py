"""ContextBase, the Context of the velmor package, VelmorRuntime and the frozen namespaces."""

import gc
import weakref

import pytest

from velmor import exc
from velmor._vorn import ContextBase, FrozenNamespace, Scope, VelmorRuntime, build_nd, build_runtime
from velmor.context import Context


# --- ContextBase ---


def test_new_context_attributes():
    ctx = ContextBase()
    assert ctx.nd_mode == "sequential"
    assert ctx.globals == {} and ctx._extensions == {}
    assert ctx.pure_functions == set() and ctx.call_stack == []
    for name in ("logger", "memoization", "result", "jit_executor", "jit_matcher", "jit_codegen",
                 "nd_scheduler", "sourcemap", "module_policy", "_registry"):
        assert getattr(ctx, name) is None, name
    assert (ctx.nd_workers, ctx.tco_enabled, ctx.jit_enabled, ctx.jit_all) == (0, True, False, False)
    assert isinstance(ctx.locals, Scope) and ctx.locals.depth() == 1


def test_constructor_ignores_arguments_and_subclasses_get_a_dict():
    ContextBase(1, 2, x=3)

    class Sub(ContextBase):
        pass

    sub = Sub()
    sub.anything = 1
    assert sub.__dict__ == {"anything": 1}
    with pytest.raises(TypeError):
        weakref.ref(ContextBase())


@pytest.mark.parametrize(
    "name, value, error",
    [
        ("globals", [], TypeError),
        ("call_stack", (), TypeError),
        ("pure_functions", frozenset(), TypeError),
        ("_extensions", None, TypeError),
        ("nd_mode", 3, TypeError),
        ("tco_enabled", 1, TypeError),
        ("nd_workers", 2**31, OverflowError),
        ("nd_workers", -(2**31) - 1, OverflowError),
        ("nd_workers", "2", TypeError),
        ("locals", Scope(), AttributeError),
    ],
)
def test_setters_refuse_wrong_values(name, value, error):
    ctx = ContextBase()
    before = getattr(ctx, name)
    with pytest.raises(error):
        setattr(ctx, name, value)
    assert getattr(ctx, name) is before or getattr(ctx, name) == before


@pytest.mark.parametrize(
    "name, value",
    [
        ("nd_mode", "anything"),
        ("globals", type("D", (dict,), {})()),
        ("pure_functions", {"f"}),
        ("call_stack", [1]),
        ("logger", object()),
        ("nd_workers", -(2**31)),
        ("jit_all", True),
    ],
)
def test_setters_accept_their_types(name, value):
    ctx = ContextBase()
    setattr(ctx, name, value)
    assert getattr(ctx, name) is value or getattr(ctx, name) == value


def test_optional_fields_are_unset_by_none_and_never_deleted():
    ctx = ContextBase()
    ctx.result = 5
    assert ctx.result == 5
    ctx.result = None
    assert ctx.result is None
    for name in ("result", "globals", "nd_workers"):
        with pytest.raises(AttributeError):
            delattr(ctx, name)


def test_pop_scope_refuses_the_global_scope():
    ctx = ContextBase()
    with pytest.raises(exc.VelmorVarezError) as err:
        ctx.pop_scope()
    assert str(err.value) == "Cannot pop the global scope."
    ctx.push_scope()
    ctx.pop_scope()
    with pytest.raises(exc.VelmorVarezError):
        ctx.pop_scope()


def test_push_scope_binds_a_dict_or_an_objects_symbols():
    ctx = ContextBase()
    ctx.push_scope({"a": 1})
    assert ctx.locals.resolve("a") == 1
    ctx.pop_scope()
    assert not ctx.locals.contains("a")

    ctx.push_scope(Scope({"b": 2}), parent=object())
    assert ctx.locals.get("b") == 2 and ctx.locals.depth() == 2
    ctx.pop_scope()

    ctx.push_scope(object())  # no _symbols: an empty frame
    assert ctx.locals.depth() == 2 and ctx.locals.items() == {}

    class BadSymbols:
        _symbols = [("c", 3)]

    with pytest.raises(TypeError):
        ctx.push_scope(BadSymbols())
    assert ctx.locals.depth() == 3  # the frame stays pushed


def test_closure_scopes_capture_and_sync():
    ctx = ContextBase()
    ctx.locals.set("g", 0)
    ctx.push_scope({"x": 1})
    captured = ctx.capture_scope()
    assert captured == {"x": 1}
    ctx.push_scope_with_capture(captured)
    ctx.locals._set("x", 7)
    ctx.sync_captures(captured)
    assert captured == {"x": 7}
    ctx.locals._set("x", 8)
    ctx.pop_scope_with_sync(captured)
    assert captured == {"x": 8} and ctx.locals.depth() == 2
    for method in (ctx.push_scope_with_capture, ctx.sync_captures, ctx.pop_scope_with_sync):
        with pytest.raises(TypeError, match="captured"):
            method([])


def test_pop_scope_with_sync_at_depth_one_syncs_before_refusing():
    ctx = ContextBase()
    ctx.locals.set("x", 4)
    d = {"x": 0}
    with pytest.raises(exc.VelmorVarezError):
        ctx.pop_scope_with_sync(d)
    assert d == {"x": 4}


def test_mark_pure():
    class Code:
        is_pure = False

    def f():
        pass

    f.vm_code = Code()
    ctx = ContextBase()
    assert ctx.mark_pure(f) is f
    assert ctx.pure_functions == {"f"} and f.vm_code.is_pure is True

    class WithCode:
        __name__ = "g"
        code = Code()

    ctx.mark_pure(WithCode())
    assert WithCode.code.is_pure is True and "g" in ctx.pure_functions

    plain = object()
    assert ctx.mark_pure(plain) is plain and len(ctx.pure_functions) == 2

    class BadName:
        __name__ = 5

    with pytest.raises(TypeError):
        ctx.mark_pure(BadName())


def test_registry_back_reference_is_collected():
    class Registry:
        def __init__(self, ctx):
            self.ctx = ctx

    class Ctx(ContextBase):
        pass

    ctx = Ctx()
    ctx._registry = Registry(ctx)
    ctx.loop = ctx  # a cycle through the instance dictionary is found too
    ref = weakref.ref(ctx)
    del ctx
    gc.collect()
    assert ref() is None


def test_traversal_reports_the_native_fields():
    ctx = ContextBase()
    scope = ctx.locals
    ctx.globals["x"] = 1
    ctx.result = 3
    # Only the collector clears a live context; gc.get_referents shows what traversal reports.
    assert scope in gc.get_referents(ctx) and ctx.globals in gc.get_referents(ctx)


def test_package_context():
    ctx = Context()
    assert isinstance(ctx, ContextBase)
    assert (ctx.nd_memoize, ctx.nd_batch_size, ctx._pending_super) == (False, 0, None)
    assert ctx._init_jit() is None
    ctx.globals["g"] = 1
    ctx.push_scope({"l": 2})
    assert (ctx.lookup("l"), ctx.lookup("g"), ctx.lookup("none", 9)) == (2, 1, 9)
    assert weakref.ref(ctx)() is ctx


# --- VelmorRuntime ---


def test_runtime_without_pragma_context():
    rt = VelmorRuntime()
    assert (rt.tco, rt.optimize, rt.debug, rt.jit, rt.cache) == (True, 2, False, True, True)
    assert (rt.modules, rt.extensions, rt.version) == ([], [], "0.1.3")
    assert repr(rt) == "<VelmorRuntime>"
    assert VelmorRuntime(pragma_context=None).optimize == 2


def test_runtime_modules_keep_first_load_order():
    rt = VelmorRuntime()
    for name in ("math", "io", "math"):
        rt._add_module(name)
    mods = rt.modules
    assert mods == ["math", "io"]
    mods.append("x")
    assert rt.modules == ["math", "io"]
    with pytest.raises(TypeError, match="name"):
        rt._add_module(1)


def test_runtime_extensions_come_from_the_context():
    class Record:
        def __init__(self, name):
            self.name = name

        def to_dict(self):
            return {"name": self.name}

    rt = VelmorRuntime()
    ctx = Context()
    ctx._extensions["a"] = Record("a")
    ctx._extensions["b"] = Record("b")
    rt._set_context(ctx)
    assert rt.extensions == [{"name": "a"}, {"name": "b"}]
    rt._set_context(None)
    with pytest.raises(AttributeError):
        rt.extensions


def test_runtime_is_read_only():
    rt = VelmorRuntime()
    for name in ("tco", "version", "modules", "new_attribute"):
        with pytest.raises(AttributeError):
            setattr(rt, name, 1)
    with pytest.raises(TypeError):

        class Sub(VelmorRuntime):
            pass


def test_runtime_refuses_what_is_not_a_pragma_context():
    with pytest.raises(TypeError, match="pragma_context"):
        VelmorRuntime(object())
    with pytest.raises(TypeError, match="'pc'"):
        VelmorRuntime()._set_pragma_context(None)


def test_runtime_takes_part_in_collection():
    rt = VelmorRuntime()
    ctx = Context()
    ctx.rt = rt
    rt._set_context(ctx)
    ref = weakref.ref(ctx)
    del ctx, rt
    gc.collect()
    assert ref() is None


# --- frozen namespaces ---


def test_runtime_namespace():
    rt = build_runtime()
    assert rt.smallint_max == 70368744177663 and rt.smallint_min == -70368744177664
    assert rt.smallint_max - rt.smallint_min + 1 == 2**47
    assert repr(rt) == "RUNTIME(RUNTIME.smallint_max, RUNTIME.smallint_min)"


def test_nd_namespace():
    nd = build_nd()
    assert (nd.sequential, nd.thread, nd.process) == ("sequential", "thread", "process")
    assert dir(nd) == ["process", "sequential", "thread"]
    assert repr(nd) == "ND(ND.process, ND.sequential, ND.thread)"
    other = build_nd()
    assert other is not nd and repr(other) == repr(nd)
    assert nd.__class__ is FrozenNamespace and nd.__doc__ == "Read-only namespace for builtin constants."
    with pytest.raises(AttributeError, match=r"^'ND' has no attribute 'fast'$"):
        nd.fast


def test_namespaces_cannot_change_or_be_made():
    rt = build_runtime()
    with pytest.raises(AttributeError):
        rt.smallint_max = 1
    with pytest.raises(AttributeError):
        del rt.smallint_max
    assert rt.smallint_max == 70368744177663
    with pytest.raises(TypeError):
        FrozenNamespace()
