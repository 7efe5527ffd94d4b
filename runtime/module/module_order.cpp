/*
 * Holds the ordered table that drives the filling of a module object, and the two lookups that
 * decide what happens to names outside it. The module body walks the table from top to bottom:
 * classes and functions are fetched from the staging module by name, and constants are built on
 * the spot. Before the first constant it goes through the remaining staged names and uses the
 * lookups to skip those already in the table and those that must stay unbound. The data is
 * constant, so the lookups need no locking.
 */
#include "runtime/module/module_order.h"

namespace velmor::embedding {

namespace {

// These helpers keep the kind next to the name in the table. The module body treats Class and
// Function alike and tells only Constant apart, which it builds instead of looking it up in the
// staging module.
constexpr ModuleEntry order_class(std::string_view name) { return {name, ModuleEntryKind::Class}; }
constexpr ModuleEntry order_function(std::string_view name) { return {name, ModuleEntryKind::Function}; }
constexpr ModuleEntry order_constant(std::string_view name) { return {name, ModuleEntryKind::Constant}; }

}  // namespace

// The position of a line is its position in `__all__`. A class or function that no area has
// registered is passed over without an error, so a misspelt name shows up only as a missing
// attribute, while the real one is bound outside `__all__`. Keep the constants last: the unlisted
// names are bound just before the first of them. A further constant also needs its own branch in
// build_constant, which answers any name but OPCODES with the JIT_PURE_BUILTINS tuple. Adding or
// removing a line means changing kModuleEntryCount too.
const std::array<ModuleEntry, kModuleEntryCount> kModuleOrder = {{
    // The VM, its globals guard, the scope, the Python op trees and their compiler, code objects.
    order_class("VM"),
    order_class("ModuleGlobalsGuard"),
    order_class("Scope"),
    order_class("Op"),
    order_class("Compiler"),
    order_class("CodeObject"),
    // Parser binding, hot-loop detector, functions and closures, patterns, enum and union types.
    order_class("TreeSitterParser"),
    order_class("TreeNode"),
    order_class("HotLoopDetector"),
    order_class("VMFunction"),
    order_class("ClosureScope"),
    order_class("PatternLiteral"),
    order_class("PatternVar"),
    order_class("PatternWildcard"),
    order_class("PatternOr"),
    order_class("PatternTuple"),
    order_class("PatternStruct"),
    order_class("PatternEnum"),
    order_class("VelmorEnumVariant"),
    order_class("VelmorUnionType"),
    order_function("_reconstruct_struct"),
    // Structs, traits and methods; IR helper nodes; frozen namespaces and their builders.
    order_class("VelmorStruct"),
    order_class("VelmorStructType"),
    order_class("SuperProxy"),
    order_class("VelmorMethod"),
    order_class("BoundVelmorMethod"),
    order_class("TraitRegistry"),
    order_class("Ref"),
    order_class("TailCall"),
    order_class("VelmorMeta"),
    order_class("FrozenNamespace"),
    order_function("build_nd"),
    order_function("build_runtime"),
    // The ND engine.
    order_class("NDState"),
    order_class("NDFuture"),
    order_class("NDRecur"),
    order_class("NDScheduler"),
    order_class("NDDeclaration"),
    order_class("NDVmDecl"),
    order_class("NDVmRecur"),
    order_class("NDParallelDecl"),
    order_class("NDParallelRecur"),
    // REPL helpers and debugging views.
    order_function("should_continue_multiline"),
    order_function("preprocess_multiline"),
    order_function("parse_repl_command"),
    order_function("repl_exit_message"),
    order_function("extract_name_from_error"),
    order_function("_debug_slots_for_ptr"),
    order_function("_debug_set_table_trace_ptr"),
    order_function("_debug_live_counts"),
    order_function("_debug_live_slot_types"),
    order_function("_debug_broadcast_fast_path_hits"),
    order_function("_debug_nd_native_batch_attempts"),
    order_function("_debug_child_vm_clone_count"),
    order_function("pragma_directives"),
    // Pipeline, module loading and plugins, IR nodes.
    order_class("Pipeline"),
    order_class("ImportLoader"),
    order_class("NdImportStub"),
    order_class("ModuleNamespace"),
    order_class("NativePluginFn"),
    order_class("NativePluginObject"),
    order_class("IRNode"),
    // Pragmas.
    order_class("PragmaType"),
    order_class("Pragma"),
    order_class("PragmaContext"),
    // Transformer helper classes.
    order_class("Params"),
    order_class("Lvalue"),
    order_class("Identifier"),
    order_class("Member"),
    order_class("CallMember"),
    order_class("Call"),
    order_class("SetAttrTarget"),
    // IR JSON forms.
    order_function("ir_to_json"),
    order_function("ir_to_json_pretty"),
    order_function("ir_to_json_compact"),
    order_function("ir_to_json_compact_pretty"),
    order_function("ir_from_json"),
    order_function("process_input"),
    // Formatter.
    order_class("FormatConfig"),
    order_class("Formatter"),
    order_function("format_code"),
    // Linter.
    order_class("Severity"),
    order_class("Diagnostic"),
    order_class("LintConfig"),
    order_function("lint_code"),
    // Debugger commands and texts.
    order_class("DebugCommand"),
    order_class("ParsedDebugCommand"),
    order_class("SourceMap"),
    order_function("parse_debug_command"),
    order_function("format_debug_help"),
    order_function("format_debug_header"),
    order_function("format_debug_pause"),
    order_function("format_debug_vars"),
    order_function("format_debug_backtrace"),
    order_function("format_debug_unknown_command"),
    order_class("ModulePolicy"),
    // Configuration.
    order_class("ConfigSource"),
    order_class("ConfigValue"),
    order_class("ConfigManager"),
    order_function("get_config_dir"),
    order_function("get_state_dir"),
    order_function("get_cache_dir"),
    order_function("get_data_dir"),
    order_function("get_config_path"),
    order_function("set_config_value"),
    order_function("optimization_completions"),
    order_function("valid_config_keys"),
    order_function("valid_format_keys"),
    // Caches and freezing.
    order_class("CacheType"),
    order_class("CacheKey"),
    order_class("CacheEntry"),
    order_class("MemoryCache"),
    order_class("DiskCache"),
    order_class("VelmorCache"),
    order_class("Memoization"),
    order_function("freeze"),
    order_function("thaw"),
    // The execution context and the `velmor` builtin.
    order_class("ContextBase"),
    order_class("VelmorRuntime"),
    // Debugger sessions.
    order_class("DebugSession"),
    order_class("DebugCallback"),
    order_function("run_debugger"),
    // The internal-error log.
    order_function("log_varez_error_py"),
    order_function("is_varez_log_enabled"),
    // Constants, built by each import.
    order_constant("OPCODES"),
    order_constant("JIT_PURE_BUILTINS"),
}};

// ModuleFiller::add_unlisted leaves these names out when an area has put them into the staging
// module. Without an entry here such a class would become a module attribute, though one missing
// from `__all__`.
const std::array<std::string_view, 6> kHandedOutClasses = {
    "CacheTypeIterator", "VelmorEnumType", "ExtensionContextProxy", "GlobalsProxy", "NativePluginBoundMethod",
    "SeqIter",
};

// Compares whole names, case included, from the top of the table. For example, "VM" gives the
// first entry, while "_debug_host_globals" matches none and gives null, which lets add_unlisted
// bind it. The pointer refers to the static table, so it stays valid and the caller must not free
// it.
const ModuleEntry* find_module_entry(std::string_view name) {
  for (const ModuleEntry& entry : kModuleOrder) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// An exact match against the short list: "SeqIter" is true, "VM" is false. A false answer alone
// does not mean that a name is published; add_unlisted asks find_module_entry for that first.
bool is_handed_out_class(std::string_view name) {
  for (std::string_view handed_out : kHandedOutClasses) {
    if (handed_out == name) return true;
  }
  return false;
}

}  // namespace velmor::embedding
