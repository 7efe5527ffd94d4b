"""Module _vorn: its definition, the order of its names in __all__, its constants, its own module
functions, and re-import binding the same classes."""

import importlib
import sys

import pytest

from velmor import _vorn
import velmor.context  # noqa: F401  (places Registry on the module)

# The published order of the module's classes and functions; what is not built yet is absent.
PUBLISHED = """
VM ModuleGlobalsGuard Scope Op Compiler CodeObject
TreeSitterParser TreeNode HotLoopDetector VMFunction ClosureScope PatternLiteral PatternVar
PatternWildcard PatternOr PatternTuple PatternStruct PatternEnum VelmorEnumVariant VelmorUnionType
_reconstruct_struct
VelmorStruct VelmorStructType SuperProxy VelmorMethod BoundVelmorMethod TraitRegistry Ref TailCall
VelmorMeta FrozenNamespace
build_nd build_runtime
NDState NDFuture NDRecur NDScheduler NDDeclaration NDVmDecl NDVmRecur NDParallelDecl NDParallelRecur
should_continue_multiline preprocess_multiline parse_repl_command repl_exit_message
extract_name_from_error _debug_slots_for_ptr _debug_set_table_trace_ptr _debug_live_counts
_debug_live_slot_types _debug_broadcast_fast_path_hits _debug_nd_native_batch_attempts
_debug_child_vm_clone_count pragma_directives
Pipeline ImportLoader NdImportStub ModuleNamespace NativePluginFn NativePluginObject IRNode
PragmaType Pragma PragmaContext
Params Lvalue Identifier Member CallMember Call SetAttrTarget
ir_to_json ir_to_json_pretty ir_to_json_compact ir_to_json_compact_pretty ir_from_json
process_input
FormatConfig Formatter format_code
Severity Diagnostic LintConfig lint_code
DebugCommand ParsedDebugCommand SourceMap parse_debug_command format_debug_help format_debug_header
format_debug_pause format_debug_vars format_debug_backtrace format_debug_unknown_command
ModulePolicy
ConfigSource ConfigValue ConfigManager get_config_dir get_state_dir get_cache_dir get_data_dir
get_config_path set_config_value optimization_completions valid_config_keys valid_format_keys
CacheType CacheKey CacheEntry MemoryCache DiskCache VelmorCache Memoization
freeze thaw
ContextBase VelmorRuntime
DebugSession DebugCallback run_debugger
log_varez_error_py is_varez_log_enabled
""".split()

HANDED_OUT = ["CacheTypeIterator", "VelmorEnumType", "ExtensionContextProxy", "GlobalsProxy",
              "NativePluginBoundMethod", "SeqIter"]


def test_published_list_has_the_counts_of_the_module():
    assert len(PUBLISHED) == len(set(PUBLISHED)) == 124


def test_all_lists_the_built_names_in_published_order_then_the_constants():
    names = _vorn.__all__
    built = [n for n in PUBLISHED if hasattr(_vorn, n)]
    assert names == built + ["OPCODES", "JIT_PURE_BUILTINS"]
    for name in ["Scope", "FrozenNamespace", "build_nd", "build_runtime", "extract_name_from_error",
                 "_debug_slots_for_ptr", "_debug_live_counts", "ContextBase", "VelmorRuntime"]:
        assert name in built
    # Bound for the tests, never published.
    public = [n for n in vars(_vorn) if not n.startswith("__")]
    assert sorted(public) == sorted(names + ["_debug_host_globals", "_nd_worker_serve", "Registry"])
    assert "_debug_host_globals" not in names
    assert not any(hasattr(_vorn, n) for n in HANDED_OUT)


# The classes that carry the bare class name (their __module__ is "builtins"); every other class
# is qualified by the module path.
BARE_NAMES = """
VM ModuleGlobalsGuard TreeSitterParser TreeNode VelmorEnumVariant VelmorUnionType TraitRegistry
Pipeline IRNode FormatConfig Formatter Severity Diagnostic LintConfig DebugCommand ParsedDebugCommand
SourceMap ConfigSource ConfigValue ConfigManager CacheType CacheKey CacheEntry MemoryCache DiskCache
VelmorCache Memoization DebugSession DebugCallback CacheTypeIterator VelmorEnumType
ExtensionContextProxy GlobalsProxy
""".split()


def built_classes():
    classes = {n: getattr(_vorn, n) for n in PUBLISHED if isinstance(getattr(_vorn, n, None), type)}
    classes["GlobalsProxy"] = type(_vorn._debug_host_globals())
    return classes


def test_class_names_and_module_paths():
    assert len(BARE_NAMES) == 33
    classes = built_classes()
    for name in ["VM", "TreeSitterParser", "TreeNode", "TraitRegistry", "Pipeline", "IRNode", "Scope",
                 "VMFunction", "CodeObject"]:
        assert name in classes
    for name, cls in classes.items():
        assert cls.__name__ == cls.__qualname__ == name
        if name in BARE_NAMES:
            assert cls.__module__ == "builtins", name
            assert repr(cls) == f"<class '{name}'>", name
        else:
            assert cls.__module__ == "velmor._vorn", name


# The signature line of every module function, which its docstring starts with.
SIGNATURES = """
_reconstruct_struct(type_name, field_names, methods, static_methods, shape_signature, frozen)
build_nd()
build_runtime()
should_continue_multiline(text)
preprocess_multiline(code)
parse_repl_command(command)
repl_exit_message(reason)
extract_name_from_error(msg)
_debug_slots_for_ptr(ptr)
_debug_set_table_trace_ptr(ptr)
_debug_live_counts()
_debug_live_slot_types()
_debug_broadcast_fast_path_hits()
_debug_nd_native_batch_attempts()
_debug_child_vm_clone_count()
pragma_directives()
ir_to_json(obj)
ir_to_json_pretty(obj)
ir_to_json_compact(obj)
ir_to_json_compact_pretty(obj)
ir_from_json(json)
process_input(velmor, text, level=3)
format_code(source, config=None)
lint_code(source, config=None)
parse_debug_command(input)
format_debug_help()
format_debug_header()
format_debug_pause(line, col, snippet)
format_debug_vars(vars)
format_debug_backtrace(frames)
format_debug_unknown_command(cmd)
get_config_dir()
get_state_dir()
get_cache_dir()
get_data_dir()
get_config_path()
set_config_value(key, value, path=None)
optimization_completions()
valid_config_keys()
valid_format_keys()
freeze(obj)
thaw(data)
run_debugger(source, breakpoints, verbose=False, no_color=False, velmor_instance=None, filename=None)
log_varez_error_py(message, cause=None, details=None, filename=None, line=None, column=None, context=None, \
traceback_frames=None, python_traceback=None, python_version=None)
is_varez_log_enabled()
""".replace("\\\n", "").split("\n")
SIGNATURES = {line.split("(")[0]: line for line in SIGNATURES if line}


def test_module_functions_are_bound_to_the_module_with_their_signatures():
    assert len(SIGNATURES) == 45
    assert [n for n in PUBLISHED if n in SIGNATURES] == list(SIGNATURES)
    functions = [n for n in SIGNATURES if hasattr(_vorn, n)] + ["_debug_host_globals"]
    for name in ["process_input", "_debug_set_table_trace_ptr", "_debug_live_slot_types", "build_nd"]:
        assert name in functions
    signatures = dict(SIGNATURES, _debug_host_globals="_debug_host_globals(builtins=False, mirror=None)")
    for name in functions:
        fn = getattr(_vorn, name)
        assert fn.__self__ is _vorn and fn.__module__ == "velmor._vorn", name
        assert fn.__name__ + fn.__text_signature__ == signatures[name], name
        assert fn.__doc__, name


def test_module_definition():
    assert _vorn.__doc__ == "Python module definition."
    assert _vorn.__name__ == "velmor._vorn"


def test_opcodes_constant():
    opcodes = _vorn.OPCODES
    assert len(opcodes) == 64
    assert (opcodes["LOAD_CONST"], opcodes["DIV"], opcodes["HALT"], opcodes["LOAD_NAME"]) == (39, 32, 86, 42)
    assert list(opcodes)[:3] == ["LOAD_CONST", "LOAD_LOCAL", "STORE_LOCAL"]
    assert list(opcodes)[-2:] == ["NOP", "HALT"]
    assert not hasattr(_vorn, "LOAD_CONST")


def test_jit_pure_builtins_constant():
    pure = _vorn.JIT_PURE_BUILTINS
    assert isinstance(pure, tuple) and len(pure) == 27
    assert (pure[0], pure[-1]) == ("abs", "zip")


@pytest.mark.parametrize(
    "message, name",
    [
        ("name 'foo' is not defined", "foo"),
        ("name 'a b' is not defined here", "a b"),
        ("NameError: name 'foo' is not defined", None),
        ("name 'foo' was never bound", None),
        ("", None),
    ],
)
def test_extract_name_from_error(message, name):
    assert _vorn.extract_name_from_error(message) == name
    assert _vorn.extract_name_from_error(msg=message) == name


def test_extract_name_from_error_wants_text():
    with pytest.raises(TypeError, match="msg"):
        _vorn.extract_name_from_error(b"name 'x' is not defined")


def test_debug_live_counts_and_slots():
    counts = _vorn._debug_live_counts()
    assert isinstance(counts, tuple) and len(counts) == 6 and all(isinstance(c, int) and c >= 0 for c in counts)
    assert _vorn._debug_slots_for_ptr(id(object())) == (0, 0)
    with pytest.raises(TypeError, match="ptr"):
        _vorn._debug_slots_for_ptr("1")
    for bad in (-1, 2**64):
        with pytest.raises(OverflowError):
            _vorn._debug_slots_for_ptr(bad)


def test_reimport_binds_the_same_classes():
    first = sys.modules.pop("velmor._vorn")
    try:
        again = importlib.import_module("velmor._vorn")
        assert again is not first
        assert again.__all__ == first.__all__
        for name in first.__all__:
            value = getattr(first, name)
            if isinstance(value, type):
                assert getattr(again, name) is value, name
        assert again.build_nd.__self__ is again
        assert again.OPCODES == first.OPCODES and again.OPCODES is not first.OPCODES
    finally:
        sys.modules["velmor._vorn"] = first


# Some classes get their members at their first use. Each case starts in a fresh process, so
# that the class is still without them when the case's first step reaches it.
@pytest.mark.parametrize("steps, expected", [
    # An instance made by C++ (a CacheEntry) before its class was used from Python.
    ("c = _vorn.MemoryCache()\nc.set(_vorn.CacheKey('x', _vorn.CacheType.AST), 5)\n"
     "entry = c.get(_vorn.CacheKey('x', _vorn.CacheType.AST))\nprint(entry.value, entry.cache_type)", "5 ast"),
    # The class's namespace as dir, vars and getattr see it.
    ("print('get' in dir(_vorn.MemoryCache), 'prune' in vars(_vorn.DiskCache), _vorn.Memoization.invalidate.__name__)",
     "True True invalidate"),
    # A subclass made from Python, and its instances.
    ("class Small(_vorn.MemoryCache):\n    pass\nprint(Small(2).max_size, Small().stats()['backend'])", "2 memory"),
    # The documentation is complete before anything else is asked.
    ("import pydoc\ntext = pydoc.plain(pydoc.render_doc(_vorn.VelmorCache))\nprint('get_bytecode(source' in text)",
     "True"),
    # Classes whose instances come before their other members: an instance reads and lists them,
    # and a name none defines still misses the usual way, read or set.
    ("c = _vorn.ConfigManager()\nprint(c.get_lint_disable() is not None, 'debug_report' in dir(c))", "True True"),
    ("p = _vorn.Pipeline()\nprint(getattr(p, 'missing', 'none'), hasattr(p, 'reset'))\n"
     "try:\n    p.missing = 1\nexcept AttributeError:\n    print('read-only')", "none True\nread-only"),
    ("p = _vorn.Pipeline()\np.set_global('x', 5)\ng = p.globals()\nprint(g.get('x'), sorted(g.keys())[:0])", "5 []"),
    ("print(_vorn.VM().is_jit_enabled())", "False"),
])
def test_classes_whose_members_come_at_first_use(steps, expected):
    import subprocess

    script = "from velmor import _vorn\n" + steps
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (run.stdout.strip(), run.stderr) == (expected, "")


# The hand-built classes are bound at their first read. Each case starts in a fresh process, so
# that nothing has read the class before the case's first step.
@pytest.mark.parametrize("steps, expected", [
    # A class whose instance C++ made first is the one the module binds.
    ("ns = _vorn.build_nd()\nprint(type(ns) is _vorn.FrozenNamespace, isinstance(ns, _vorn.FrozenNamespace))",
     "True True"),
    # Pickling finds a class by its module and name, before anything else read it.
    ("import pickle\ncls = type(_vorn.build_nd())\nprint(pickle.loads(pickle.dumps(cls)) is cls)", "True"),
    # The namespace, listed or read whole, holds the classes themselves, in the published order.
    ("print(all(isinstance(v, type) for n, v in vars(_vorn).items() if n[0].isupper() and not n.isupper()))",
     "True"),
    ("print('Scope' in dir(_vorn), isinstance(_vorn.__dict__['Scope'], type))", "True True"),
    ("print(list(vars(_vorn)).index('Scope') < list(vars(_vorn)).index('Op') < list(vars(_vorn)).index('Compiler'))",
     "True"),
    ("from velmor._vorn import *\nprint(Scope.__name__, SuperProxy.__module__)", "Scope velmor._vorn"),
    # The module reads as a module.
    ("import types\nprint(type(_vorn).__name__, type(_vorn).__module__, isinstance(_vorn, types.ModuleType))\n"
     "try:\n    _vorn()\nexcept TypeError as error:\n    print(error)", "module builtins True\n'module' object is not callable"),
])
def test_hand_built_classes_bound_at_first_read(steps, expected):
    import subprocess

    script = "from velmor import _vorn\n" + steps
    run = subprocess.run([sys.executable, "-W", "error", "-c", script], capture_output=True, text=True, timeout=60)
    assert (run.stdout.strip(), run.stderr) == (expected, "")
