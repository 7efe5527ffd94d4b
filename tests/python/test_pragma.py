"""Pragmas: the PragmaType variants, Pragma records, PragmaContext settings and the application of
every pragma kind with its exact error, and VelmorRuntime reading its switches from a context."""

import pytest

from velmor import _vorn
from velmor.exc import VelmorPragmaError, VelmorVarezError

PragmaType, Pragma, PragmaContext = _vorn.PragmaType, _vorn.Pragma, _vorn.PragmaContext
T = PragmaType


def pragma(kind, value, options=..., directive=None):
    return Pragma(kind, directive or "x", value, {} if options is ... else options)


# --- PragmaType ---


def test_variants_are_shared_objects_with_their_numbers_and_names():
    variants = PragmaType.all_variants()
    assert [v.value for v in variants] == [1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14]
    assert T.JIT is T.Jit is variants[7] is Pragma(T.JIT, "jit", True, {}).type
    assert repr(T.ND_BATCH_SIZE) == "PragmaType.NdBatchSize" and repr(T.UNKNOWN) == "PragmaType.Unknown"
    assert int(T.ND_MODE) == 10
    assert PragmaType.all_variants.__text_signature__ == "($cls)"
    assert T.__module__ == "velmor._vorn" and T.__doc__ == "Types of pragmas supported."


def test_variant_equality_hash_and_order():
    assert T.OPTIMIZE == 1 and T.OPTIMIZE == True  # noqa: E712
    assert T.OPTIMIZE != 257 and T.OPTIMIZE != 2**70 and T.OPTIMIZE != "optimize"
    assert T.OPTIMIZE == T.Optimize and T.OPTIMIZE != T.WARNING
    with pytest.raises(TypeError):
        T.OPTIMIZE < T.WARNING
    with pytest.raises(TypeError):
        hash(T.OPTIMIZE)
    with pytest.raises(TypeError):
        PragmaType()


def test_pragma_directives():
    names = _vorn.pragma_directives()
    assert names == ["optimize", "warning", "inline", "pure", "cache", "debug", "tco", "jit", "nd_mode",
                     "nd_workers", "nd_memoize", "nd_batch_size"]
    names.append("x")
    assert len(_vorn.pragma_directives()) == 12


# --- Pragma ---


def test_pragma_record():
    p = Pragma(T.TCO, "TCO", 1, None)  # neither the letters nor the options are looked at here
    assert (p.type, p.directive, p.value, p.options, p.line) == (T.TCO, "TCO", 1, None, None)
    opts = {"a": 1}
    q = Pragma(type=T.INLINE, directive="inline", value="always", options=opts, line=-1)
    assert q.options is opts and q.line == -1
    assert repr(Pragma(T.OPTIMIZE, "optimize", 3, {})) == "<Pragma optimize=3>"
    assert repr(q) == "<Pragma inline='always'>"
    q.line = None
    assert q.line is None
    q.type = T.JIT
    assert q.type is T.JIT
    assert Pragma.__text_signature__ == "(type, directive, value, options, line=None)"


@pytest.mark.parametrize("args, kwargs, error", [
    ((1, "optimize", 3, {}), {}, TypeError),
    ((T.OPTIMIZE, b"optimize", 3, {}), {}, TypeError),
    ((T.OPTIMIZE, "optimize", 3, {}), {"line": 2**31}, OverflowError),
    ((T.OPTIMIZE, "optimize", 3, {}), {"line": "1"}, TypeError),
    ((T.OPTIMIZE, "optimize", 3), {}, TypeError),
])
def test_pragma_refuses_bad_arguments(args, kwargs, error):
    with pytest.raises(error) as info:
        Pragma(*args, **kwargs)
    if error is OverflowError:
        assert str(info.value) == "out of range integral type conversion attempted"


def test_pragma_attribute_writes_check_and_keep_the_old_value():
    p = Pragma(T.OPTIMIZE, "optimize", 3, {}, line=4)
    for name, bad in [("type", 1), ("directive", 5), ("line", 2**40)]:
        with pytest.raises((TypeError, OverflowError)):
            setattr(p, name, bad)
    assert (p.type, p.directive, p.line) == (T.OPTIMIZE, "optimize", 4)
    with pytest.raises(AttributeError):
        del p.value


# --- application ---

BOOL_KINDS = [(T.CACHE, "cache", "cache_enabled"), (T.DEBUG, "debug", "debug_mode"),
              (T.TCO, "tco", "tco_enabled"), (T.ND_MEMOIZE, "nd_memoize", "nd_memoize")]

# (kind, value, options, {attribute: expected after}) for pragmas that apply.
APPLIES = [
    (T.OPTIMIZE, True, None, {"optimize_level": 1}),  # options are not read by this kind
    (T.OPTIMIZE, 3, {}, {"optimize_level": 3}),
    (T.OPTIMIZE, 0, {}, {"optimize_level": 0}),
    (T.WARNING, False, {}, {"warnings": {"all": False}}),
    (T.WARNING, True, {"name": "unused"}, {"warnings": {"unused": True}}),
    (T.WARNING, False, {"name": 5}, {"warnings": {"all": False}}),
    (T.INLINE, "ALWAYS", {"function": "f"}, {"inline_hints": {"f": "always"}}),
    (T.INLINE, "never", {}, {"inline_hints": {"__next__": "never"}}),
    (T.INLINE, "auto", {"function": 3}, {"inline_hints": {"__next__": "auto"}}),
    (T.PURE, "f", {}, {"pure_functions": {"f"}}),
    (T.PURE, "f", {"enable": False}, {"pure_functions": set()}),
    (T.PURE, "f", {"enable": "no"}, {"pure_functions": {"f"}}),
    (T.PURE, "F", {"enable": True}, {"pure_functions": {"F"}}),
    (T.JIT, "all", None, {"jit_enabled": True, "jit_all": True}),
    (T.JIT, True, None, {"jit_enabled": True, "jit_all": False}),
    (T.ND_MODE, "Thread", None, {"nd_mode": "thread"}),
    (T.ND_MODE, "PROCESS", None, {"nd_mode": "process"}),
    (T.ND_WORKERS, 0, None, {"nd_workers": 0}),
    (T.ND_WORKERS, 8, None, {"nd_workers": 8}),
    (T.ND_BATCH_SIZE, 0, None, {"nd_batch_size": 0}),
    (T.ND_BATCH_SIZE, 2**31 - 1, None, {"nd_batch_size": 2**31 - 1}),
    (T.UNKNOWN, object(), 17, {}),
] + [(kind, value, None, {attr: value}) for kind, _, attr in BOOL_KINDS for value in (True, False)]


@pytest.mark.parametrize("kind, value, options, expected", APPLIES)
def test_pragma_applies(kind, value, options, expected):
    ctx = PragmaContext()
    p = pragma(kind, value, options)
    assert ctx.add(p) is None
    for attr, want in expected.items():
        assert getattr(ctx, attr) == want, attr
    assert ctx.pragmas == [p] and ctx.pragmas[0] is p


class Index:
    def __index__(self):
        return 2


def test_integer_forms():
    ctx = PragmaContext()
    ctx.add(pragma(T.OPTIMIZE, Index()))
    assert ctx.optimize_level == 2


# (kind, value, options, error class, message) for pragmas that are refused.
REFUSED = [
    (T.OPTIMIZE, 3.0, {}, VelmorPragmaError, "Pragma 'optimize' requires an integer 0-3"),
    (T.OPTIMIZE, "3", {}, VelmorPragmaError, "Pragma 'optimize' requires an integer 0-3"),
    (T.OPTIMIZE, 2**40, {}, VelmorPragmaError, "Pragma 'optimize' requires an integer 0-3"),
    (T.OPTIMIZE, -1, {}, VelmorPragmaError, "Optimization level must be 0-3, got -1"),
    (T.OPTIMIZE, 4, {}, VelmorPragmaError, "Optimization level must be 0-3, got 4"),
    (T.WARNING, 0, {}, VelmorPragmaError, "Pragma 'warning' requires True or False"),
    (T.WARNING, True, None, TypeError, None),
    (T.INLINE, 1, {}, TypeError, None),
    (T.INLINE, "sometimes", None, TypeError, None),  # the options are checked before the word
    (T.INLINE, "Sometimes", {}, VelmorPragmaError, "Unknown inline hint: sometimes"),
    (T.PURE, 1, {}, TypeError, None),
    (T.PURE, "f", [], TypeError, None),
    (T.JIT, "ALL", {}, VelmorPragmaError, "Pragma 'jit' requires True, False, or \"all\""),
    (T.JIT, 1, {}, VelmorPragmaError, "Pragma 'jit' requires True, False, or \"all\""),
    (T.ND_MODE, "threads", {}, ValueError, "Unknown ND mode: threads. Use 'sequential', 'thread', or 'process'"),
    (T.ND_MODE, "THREADS", {}, ValueError, "Unknown ND mode: threads. Use 'sequential', 'thread', or 'process'"),
    (T.ND_MODE, 3, {}, TypeError, None),
    (T.ND_WORKERS, "2", {}, VelmorPragmaError, "Pragma 'nd_workers' requires an integer"),
    (T.ND_WORKERS, -1, {}, VelmorPragmaError, "ND workers must be non-negative, got -1"),
    (T.ND_BATCH_SIZE, 1.5, {}, VelmorPragmaError, "Pragma 'nd_batch_size' requires an integer"),
    (T.ND_BATCH_SIZE, -5, {}, VelmorPragmaError, "ND batch size must be non-negative, got -5"),
] + [(kind, bad, {}, VelmorPragmaError, f"Pragma '{name}' requires True or False")
     for kind, name, _ in BOOL_KINDS for bad in (1, "yes", None)]


def settings(ctx):
    names = ["optimize_level", "nd_workers", "nd_batch_size", "nd_mode", "cache_enabled", "debug_mode",
             "tco_enabled", "jit_enabled", "jit_all", "nd_memoize"]
    return ({n: getattr(ctx, n) for n in names}, dict(ctx.warnings), dict(ctx.inline_hints),
            set(ctx.pure_functions), ctx.pragmas)


@pytest.mark.parametrize("kind, value, options, error, message", REFUSED)
def test_pragma_refused_leaves_the_context(kind, value, options, error, message):
    ctx = PragmaContext()
    ctx.add(pragma(T.PURE, "g"))
    before = settings(ctx)
    with pytest.raises(error) as info:
        # The name in the message is the kind's, whatever the directive says.
        ctx.add(pragma(kind, value, options, directive="SHOUTED"))
    if message is not None:
        assert str(info.value) == message
    if error is ValueError:
        assert not isinstance(info.value, VelmorPragmaError)
    assert settings(ctx) == before


def test_jit_all_is_cleared_by_a_later_bool():
    ctx = PragmaContext()
    ctx.add(pragma(T.JIT, "all"))
    ctx.add(pragma(T.JIT, True))
    assert (ctx.jit_enabled, ctx.jit_all) == (True, False)
    assert len(ctx.pragmas) == 2


# --- the context ---


def test_new_context_defaults():
    ctx = PragmaContext()
    assert settings(ctx) == ({"optimize_level": 0, "nd_workers": 0, "nd_batch_size": 0, "nd_mode": "sequential",
                              "cache_enabled": True, "debug_mode": False, "tco_enabled": True,
                              "jit_enabled": False, "jit_all": False, "nd_memoize": False}, {}, {}, set(), [])
    with pytest.raises(TypeError):
        PragmaContext(1)


def test_push_and_pop_restore_scalars_and_replaced_collections_only():
    ctx = PragmaContext()
    with pytest.raises(VelmorVarezError, match="^No state to pop$"):
        ctx.pop_state()
    ctx.push_state()
    p = pragma(T.OPTIMIZE, 3)
    ctx.add(p)
    ctx.add(pragma(T.ND_MODE, "process"))
    ctx.add(pragma(T.WARNING, False))  # changes the shared dict in place
    ctx.pop_state()
    assert (ctx.optimize_level, ctx.nd_mode) == (0, "sequential")
    assert ctx.is_warning_enabled("all") is False
    assert len(ctx.pragmas) == 3 and ctx.pragmas[0] is p

    ctx = PragmaContext()
    ctx.push_state()
    ctx.warnings = {"all": False}  # replaces the dict: the pop brings the old one back
    ctx.push_state()
    ctx.pure_functions = ["f"]
    ctx.pop_state()
    assert ctx.pure_functions == set() and ctx.warnings == {"all": False}
    ctx.pop_state()
    assert ctx.is_warning_enabled("all") is True


def test_queries():
    ctx = PragmaContext()
    ctx.warnings = {"all": False}
    assert ctx.is_warning_enabled("x") is False
    ctx.warnings = {"all": False, "x": 0}
    assert ctx.is_warning_enabled("x") is True
    ctx.warnings[("un", "hashable")] = 1
    ctx.warnings["y"] = False  # the property hands out the context's own dict
    assert ctx.is_warning_enabled("y") is False
    ctx.inline_hints = {"__default__": "never", "f": 1}
    assert (ctx.should_inline("g"), ctx.should_inline("f")) == ("never", "auto")
    ctx.add(pragma(T.INLINE, "never"))
    assert ctx.should_inline("h") == "never"  # from __default__, not __next__
    ctx.add(pragma(T.INLINE, "ALWAYS", {"function": "k"}))
    assert ctx.should_inline("k") == "always"
    ctx.pure_functions = {"f"}
    assert (ctx.is_pure("f"), ctx.is_pure("g")) == (True, False)
    for method in (ctx.is_warning_enabled, ctx.should_inline, ctx.is_pure):
        with pytest.raises(TypeError):
            method(1)


def test_property_writes():
    ctx = PragmaContext()
    ctx.optimize_level = 7
    ctx.nd_workers = -1
    assert (ctx.optimize_level, ctx.nd_workers) == (7, -1)
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        ctx.nd_batch_size = 2**31
    with pytest.raises(TypeError):
        ctx.optimize_level = 1.0
    with pytest.raises(TypeError):
        ctx.jit_enabled = 1
    ctx.nd_mode = "anything"
    assert ctx.nd_mode == "anything"
    ctx.warnings = [("a", False)]
    assert ctx.warnings == {}
    ctx.pure_functions = ["f", "g"]
    assert ctx.pure_functions == {"f", "g"}
    with pytest.raises(TypeError):
        ctx.pure_functions = [["unhashable"]]
    assert ctx.pure_functions == {"f", "g"}
    ctx.pure_functions = 5
    assert ctx.pure_functions == set()
    for name in ("warnings", "optimize_level", "pragmas"):
        with pytest.raises((AttributeError, TypeError)):
            delattr(ctx, name)
    with pytest.raises(AttributeError):
        ctx.pragmas = []


def test_add_wants_a_pragma_and_refuses_reentry():
    ctx = PragmaContext()
    with pytest.raises(TypeError, match="pragma"):
        ctx.add("optimize")

    seen = []

    class Sneaky:
        def __index__(self):
            try:
                ctx.optimize_level = 3  # a call back into the context while add holds it
            except RuntimeError as error:
                seen.append(str(error))
            return 1

    ctx.add(pragma(T.OPTIMIZE, Sneaky()))
    assert (seen, ctx.optimize_level) == (["Already mutably borrowed"], 1)


# --- VelmorRuntime ---


def test_runtime_reads_its_switches_from_the_context():
    ctx = PragmaContext()
    rt = _vorn.VelmorRuntime(ctx)
    assert (rt.tco, rt.optimize, rt.debug, rt.jit, rt.cache) == (True, 0, False, False, True)
    for kind, value in [(T.TCO, False), (T.OPTIMIZE, 3), (T.DEBUG, True), (T.JIT, "all"), (T.CACHE, False)]:
        ctx.add(pragma(kind, value))
    assert (rt.tco, rt.optimize, rt.debug, rt.jit, rt.cache) == (False, 3, True, True, False)
    other = PragmaContext()
    rt._set_pragma_context(other)
    assert rt.optimize == 0
    with pytest.raises(TypeError):
        _vorn.VelmorRuntime(pragma_context=object())
