// Texts of the pipeline (class Pipeline, its executor and process_input), each written once.
#pragma once

#include <string_view>

namespace velmor::pipeline::msg {

// Road and executor.
inline constexpr std::string_view kFailedToParseSource = "Failed to parse source";
// `check` passes this text to parse_and_lower, while parse_to_ir and process_input pass the longer
// one above; merging the two would change what callers of one of them read.
inline constexpr std::string_view kFailedToParse = "Failed to parse";
inline constexpr std::string_view kNoPreparedIrCallPrepare = "No prepared IR. Call prepare() first.";
// Raised by prepared_ir_to_op and get_prepared_ir_nodes when the record holds no IR.
inline constexpr std::string_view kNoPreparedIr = "No prepared IR";
inline constexpr std::string_view kFailedToInitializeHost = "Failed to initialize host: {}";
inline constexpr std::string_view kFailedToSetMetaFile = "Failed to set META.file: {}";
inline constexpr std::string_view kCompilationError = "Compilation error: {}";
inline constexpr std::string_view kFailedToSetLanguage = "Failed to set language: {}";
inline constexpr std::string_view kLanguageError = "Language error: {}";
inline constexpr std::string_view kIncompatibleLanguage =
    "Incompatible language version {}. Expected minimum {}, maximum {}";
// Reached for levels 4 to 255, because process_input refuses anything below 0 or above 255
// earlier, with kArgumentTooLarge. Level 7 gives "Invalid parsing level: 7. Must be 0-3".
inline constexpr std::string_view kInvalidParsingLevel = "Invalid parsing level: {}. Must be 0-3";
inline constexpr std::string_view kFailedToRestrictBuiltins = "Failed to restrict host builtins: {}";
inline constexpr std::string_view kHostNotInitialized = "Host not initialized";
inline constexpr std::string_view kFailedToExport = "Failed to export '{}': {}";
inline constexpr std::string_view kErrorWithSnippet = "{}\n{}";
// A snippet that repeats the one before it, counted as tracebacks count a repeated line.
inline constexpr std::string_view kSnippetRepeatedLead = "  [Previous line repeated ";
// Starts with the same characters as kSnippetRepeatedLead, so the two must change together if a
// line made from this one is to be recognized by its lead. The second place takes the plural
// ending: 3 and "s" give "  [Previous line repeated 3 more times]".
inline constexpr std::string_view kSnippetRepeated = "  [Previous line repeated {} more time{}]";
inline constexpr std::string_view kPythonErrorText = "{}: {}";
inline constexpr std::string_view kParseWord = "parse";
// These 31 characters are also what kCompilationError yields around a text that starts with
// "SyntaxError:", so a change to either has to be carried to the other. raise_check_error cuts the
// lead off, since the SyntaxError it raises already names the class.
inline constexpr std::string_view kSyntaxErrorLead = "Compilation error: SyntaxError:";
inline constexpr std::string_view kInputName = "<input>";
inline constexpr std::string_view kGlobalsAttribute = "globals";
// Handed to attr() through data(), which needs a terminated C string. A view of a whole literal is
// terminated; a view cut out of a longer text would not be.
inline constexpr std::string_view kParseMethod = "parse";
inline constexpr std::string_view kExecuteMethod = "execute";

// ND mode texts.
inline constexpr std::string_view kNdThread = "thread";
inline constexpr std::string_view kNdParallel = "parallel";
inline constexpr std::string_view kNdProcess = "process";

// Timings.
inline constexpr const char* kTimingParse = "parse";
// Plain C strings, as pybind11's dict indexing takes them. execute_timed uses these as the keys of
// its dict and kExecuteTimedDoc spells them out, so a renamed key has to be changed in both.
inline constexpr const char* kTimingCompile = "compile";
inline constexpr const char* kTimingExecute = "execute";
inline constexpr const char* kTimingTotal = "total";

// Error context keys.
inline constexpr const char* kKeyErrorType = "error_type";
inline constexpr const char* kKeyMessage = "message";
inline constexpr const char* kKeyStartByte = "start_byte";
// Its value is a list of (name, start_byte) tuples in the order of the VM's error context, and an
// empty list when no call was recorded.
inline constexpr const char* kKeyCallStack = "call_stack";

// Binding layer.
inline constexpr std::string_view kWrongThread = "Pipeline is bound to the thread that created it";
// The expected type comes first, then the tp_name of what was passed: an int given as source reads
// "expected str, got 'int'".
inline constexpr std::string_view kArgumentType = "expected {}, got '{}'";
// Attached through add_note instead of being joined to the message, so the exception keeps its own
// class and text.
inline constexpr std::string_view kArgumentNote = "while processing argument '{}'";
// Serves values that are too small as well: process_input with level -1 gives "value -1 is out of
// range for 'level'".
inline constexpr std::string_view kArgumentTooLarge = "value {} is out of range for '{}'";
inline constexpr std::string_view kInjectUnconvertible = "cannot inject global '{}': {}";
inline constexpr std::string_view kInjectDictChanged = "dictionary changed during inject_globals";

// Docstrings (text signature first).
inline constexpr const char* kPipelineDoc =
    "Pipeline()\n--\n\n"
    "Python wrapper around the native pipeline: source text to result on a VM of its own.\n\n"
    "A Pipeline stays on the thread that created it, because its host may not be shared\n"
    "between threads.";
// Python takes the part before the "--" line as __text_signature__ and shows the rest as the
// docstring; the blank line after "--" belongs to that pattern. "$self" marks the bound first
// parameter, which inspect leaves out of a method's signature.
inline constexpr const char* kCheckDoc =
    "check($self, source)\n--\n\nParse + transform + semantic analysis without execution.";
// The default in this signature repeats py::arg("semantic") = true in the binding. The signature
// is mere text, so the two have to be kept equal by hand.
inline constexpr const char* kParseToIrDoc =
    "parse_to_ir($self, source, semantic=True)\n--\n\n"
    "Parse + transform (+ optional semantic) and return the IR tree.";
inline constexpr const char* kPrepareDoc =
    "prepare($self, source)\n--\n\nParse + transform + semantic analysis, storing the optimized IR.";
inline constexpr const char* kExecutePreparedDoc =
    "execute_prepared($self)\n--\n\nCompile + execute from previously prepared IR.";
inline constexpr const char* kCompileDoc =
    "compile($self, source)\n--\n\nParse + transform + semantic analysis + compile, returning the CodeObject.";
inline constexpr const char* kExecuteCodeDoc =
    "execute_code($self, code, source)\n--\n\nExecute a CodeObject compiled from source (errors quote source).";
inline constexpr const char* kExecuteDoc =
    "execute($self, source)\n--\n\nExecute source code and return the result as a PyObject.";
inline constexpr const char* kExecuteQuietDoc = "execute_quiet($self, source)\n--\n\nVersion without debug output.";
inline constexpr const char* kExecuteTimedDoc =
    "execute_timed($self, source)\n--\n\n"
    "Run source end to end and return `(result, timings)`, timings being a\n"
    "dict of per-phase microseconds: `parse`, `compile`, `execute`, `total`.";
inline constexpr const char* kSetTcoEnabledDoc =
    "set_tco_enabled($self, enabled)\n--\n\nEnable or disable tail-call optimization.";
inline constexpr const char* kSetOptimizeEnabledDoc =
    "set_optimize_enabled($self, enabled)\n--\n\nEnable or disable optimization passes (optimize=0 disables).";
// In the binding, 0 turns both switches off, 1 and 2 turn on optimization alone, and 3 turns on
// the CFG switch as well.
inline constexpr const char* kSetOptimizeLevelDoc =
    "set_optimize_level($self, level)\n--\n\n"
    "Apply an optimization level (0-3), deriving every tier from it.\n"
    "Level 3 adds the CFG+SSA inter-block tier.";
// None is accepted besides True and False and takes the override back.
inline constexpr const char* kSetTcoOverrideDoc =
    "set_tco_override($self, forced)\n--\n\n"
    "Force TCO on/off regardless of in-file pragmas (CLI/env override).";
inline constexpr const char* kSetOptimizeOverrideDoc =
    "set_optimize_override($self, forced)\n--\n\n"
    "Force optimization on/off regardless of in-file pragmas (CLI/env override).";
inline constexpr const char* kSetJitEnabledDoc =
    "set_jit_enabled($self, enabled)\n--\n\nEnable or disable JIT compilation.";
// The threshold is an unsigned 32-bit number: 4294967295 is the largest accepted, and anything
// higher raises OverflowError.
inline constexpr const char* kSetJitThresholdDoc =
    "set_jit_threshold($self, threshold)\n--\n\nSet JIT hot detection threshold.";
inline constexpr const char* kSetNdModeDoc =
    "set_nd_mode($self, mode)\n--\n\n"
    "Set the ND broadcast mode: \"sequential\" or \"thread\" (\"process\" for worker processes).";
inline constexpr const char* kSetNdWorkersDoc =
    "set_nd_workers($self, workers)\n--\n\nSet the ND `Process` worker count (0 = machine default).";
inline constexpr const char* kSetNdMemoizeDoc =
    "set_nd_memoize($self, memoize)\n--\n\nSet ND memoization on/off.";
inline constexpr const char* kSetSourcePathDoc =
    "set_source_path($self, path)\n--\n\nSet source file path for relative import resolution.";
inline constexpr const char* kSetModulePolicyDoc =
    "set_module_policy($self, policy)\n--\n\nSet the module policy the `import` builtin checks (None for none).\n"
    "It must be set before the first run that builds the program's globals.";
// Raised once the executor has a host, not as soon as there is an executor: set_module_policy
// creates the executor itself and still accepts the policy.
inline constexpr std::string_view kPolicyAfterHost = "the module policy must be set before the program's first run";
inline constexpr const char* kSetContextDoc =
    "set_context($self, context)\n--\n\nSet the Python context (enables pass_context and registry access).";
inline constexpr const char* kGlobalsDoc =
    "globals($self)\n--\n\nGet a GlobalsProxy dict-like object over the internal globals.";
// None also stands for a pipeline without a host, so a caller cannot tell from the result alone
// whether the name is missing or nothing has been set up yet.
inline constexpr const char* kGetGlobalDoc =
    "get_global($self, name)\n--\n\nGet a global variable by name. Returns None if not found.";
inline constexpr const char* kSetGlobalDoc = "set_global($self, name, value)\n--\n\nSet a global variable.";
inline constexpr const char* kExportGlobalsDoc =
    "export_globals($self, dict)\n--\n\nCopy the native globals into the given dict.";
inline constexpr const char* kInjectGlobalsDoc =
    "inject_globals($self, dict)\n--\n\nCopy the entries of the given dict into the native globals.";
// Reading takes the context out of the VM, so a second call gives None until another failure
// stores one. The dict carries call_stack besides the three keys named here.
inline constexpr const char* kGetLastErrorContextDoc =
    "get_last_error_context($self)\n--\n\nGet the last error context from the VM (start_byte, error_type, message).";
inline constexpr const char* kModuleGlobalsGuardDoc =
    "module_globals_guard($self)\n--\n\n"
    "Hand the globals and escaped closures of the last run to a guard kept with a module namespace.";
inline constexpr const char* kPreparedIrToOpDoc =
    "prepared_ir_to_op($self)\n--\n\nReturn prepared IR as Python Op nodes (for AST mode execution).";
inline constexpr const char* kGetPreparedIrNodesDoc =
    "get_prepared_ir_nodes($self)\n--\n\nReturn prepared IR as PyIRNode list (no re-parse).";
inline constexpr const char* kResetDoc =
    "reset($self)\n--\n\nReset the persistent context. Next execute() starts fresh.";
inline constexpr const char* kDebugStructRcSumDoc =
    "_debug_struct_rc_sum($self)\n--\n\n"
    "Debug: summed refcount of every live struct instance slot in this\npipeline's registry.";
// The list is empty, and the sum above is 0, while the pipeline has no executor.
inline constexpr const char* kDebugStructSlotsDoc =
    "_debug_struct_slots($self)\n--\n\n"
    "Debug: (idx, refcount, type name) of every live struct instance slot\nin this pipeline's registry.";
// The default of 3 is filled in by process_input_function, not by this text. Level 2 returns what
// velmor.parse gives; level 3 drops that value and returns the one from velmor.execute().
inline constexpr const char* kProcessInputDoc =
    "process_input(velmor, text, level=3)\n--\n\n"
    "Run text up to a level: 0 parse tree, 1 IR, 2 velmor.parse(text), 3 parse then execute.";

}  // namespace velmor::pipeline::msg
