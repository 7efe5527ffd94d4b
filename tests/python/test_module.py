"""Module _vorn: its definition, the order of its names in __all__, its constants, its own module
functions, and re-import binding the same classes."""

import importlib
import sys

import pytest

from velmor import _vorn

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
    assert names[-2:] == ["OPCODES", "JIT_PURE_BUILTINS"]
    built = [n for n in PUBLISHED if hasattr(_vorn, n)]
    assert [n for n in names if n in PUBLISHED] == built
    for name in ["Scope", "FrozenNamespace", "build_nd", "build_runtime", "extract_name_from_error",
                 "_debug_slots_for_ptr", "_debug_live_counts", "ContextBase", "VelmorRuntime"]:
        assert name in built
    assert all(hasattr(_vorn, n) for n in names)
    public = [n for n in vars(_vorn) if not n.startswith("__")]
    assert sorted(public) == sorted(names)
    assert not any(hasattr(_vorn, n) for n in HANDED_OUT)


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


def test_module_functions_are_bound_to_the_module():
    for name in ("build_nd", "extract_name_from_error", "_debug_live_counts"):
        fn = getattr(_vorn, name)
        assert fn.__self__ is _vorn and fn.__module__ == "velmor._vorn"
    assert _vorn.extract_name_from_error.__text_signature__ == "(msg)"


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
