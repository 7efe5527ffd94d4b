// Texts of the virtual machine core (state, entry points, dispatch loop, the Python class VM),
// each written once.
#pragma once

#include <string_view>

#include "runtime/code/frame_messages.h"

namespace velmor::vm::msg {

// Error reports.
inline constexpr std::string_view kNameErrorPrefix = "NameError: ";
// The same words open kNameNotDefinedHint, up to and including the quote before its first
// placeholder, so a rewording has to be made in both or the two sentences no longer start alike.
inline constexpr std::string_view kNameNotDefinedStart = "name '";
// The undefined-name sentence with a close name offered ("Did you mean '{}'?").
inline constexpr std::string_view kNameNotDefinedHint = "name '{}' is not defined. {}";
inline constexpr std::string_view kBaseExceptionName = "BaseException";
// In Python this type derives directly from BaseException and not from Exception, so an "except
// Exception" clause does not catch it.
inline constexpr std::string_view kKeyboardInterruptName = "KeyboardInterrupt";
inline constexpr std::string_view kExecutionInterrupted = "execution interrupted";
// kNameErrorPrefix ends in these same two characters: "NameError" followed by this separator gives
// exactly that prefix.
inline constexpr std::string_view kTypeSeparator = ": ";
// An instruction of the user types run before the module installed them.
inline constexpr std::string_view kUserTypesNotInstalled = "the instructions of user-defined types are not installed";

// Source reports.
inline constexpr std::string_view kDefaultSourceName = "<input>";

// Observation output on standard error.
inline constexpr std::string_view kTraceLine = "[TRACE] ip={} {} arg={} stack_len={}\n";
// Eight placeholders, filled strictly in order. The text brings its own newline, so a writer that
// adds another leaves a blank line.
inline constexpr std::string_view kStackCheckLine =
    "VMSTACK {}: table says ({},{}) -> depth {}, real {} (before {}) at {}:{}\n";

// Instructions.
inline constexpr std::string_view kInvalidNameIndex = "invalid name index {} (names len={})";
// The index comes first and the table's size second. Indexes count from 0, so a table of 3 entries
// ends at index 2, and index 3 reads "invalid function index 3 (table has 3 entries)".
inline constexpr std::string_view kInvalidFunctionIndex = "invalid function index {} (table has {} entries)";
inline constexpr std::string_view kInvalidClosureOperator = "invalid closure operator";
// There is no placeholder to fill, so the text can be reported without formatting a string, which
// would itself need memory.
inline constexpr std::string_view kOutOfMemory = "out of memory";
// Completes "maximum recursion depth exceeded" when a nested run is refused.
inline constexpr const char* kNestedRunWhere = " in a nested Velmor run";
inline constexpr std::string_view kSuperName = "super";
// The type name is already part of this text, unlike the index messages above; putting a type and
// kTypeSeparator in front would name two types.
inline constexpr std::string_view kInstructionUnavailable =
    "VarezError: instruction {} is not supported by this VM (ip={})";

// Entry points.
inline constexpr std::string_view kGlobalsAttribute = "globals";

// A caught KeyError rebuilt for Python: its text is the repr of its key, read back with this.
inline constexpr const char* kLiteralModule = "ast";
// This function accepts Python literals alone: the repr 'abc', quotes included, reads back as the
// string abc, while a repr such as <object ...> raises an exception, so not every key can be
// recovered this way.
inline constexpr const char* kLiteralEval = "literal_eval";

// Python class VM: argument errors, dict keys and docstrings (the "sig\n--\n\n" prefix is the
// interpreter's text-signature convention).
inline constexpr std::string_view kSimpleCodeName = "simple";
inline constexpr std::string_view kBenchCodeName = "bench_add";
// The quotes belong to the template, so names are passed bare: code, a tuple and int give
// "argument 'code': expected a tuple, got 'int'".
inline constexpr std::string_view kArgumentType = "argument '{}': expected {}, got '{}'";
// The range meant is 0 to 4294967295; -1 and 4294967296 both fall outside it.
inline constexpr std::string_view kArgumentRange = "argument '{}': {} does not fit an unsigned 32-bit integer";
// This is kArgumentType already filled in with source, bytes and str; keep the wording of the two
// in step.
inline constexpr std::string_view kSourceIsStr = "argument 'source': expected bytes, got 'str'";
inline constexpr std::string_view kSourceByte = "argument 'source': item {} is not a byte value";
// This key and the next three are spelled out in kGetLastErrorContextDoc, and Python callers look
// them up by these exact words, so a rename has to reach the docstring too.
inline constexpr const char* kKeyErrorType = "error_type";
inline constexpr const char* kKeyMessage = "message";
inline constexpr const char* kKeyStartByte = "start_byte";
inline constexpr const char* kKeyCallStack = "call_stack";
// No docstring here lists this key or the four after it, so a rename shows up only where a
// caller's lookup fails.
inline constexpr const char* kKeyTotalLoops = "total_loops_tracked";
inline constexpr const char* kKeyHotLoops = "hot_loops";
inline constexpr const char* kKeyTracingLoops = "tracing_loops";
inline constexpr const char* kKeyCompiledLoops = "compiled_loops";
inline constexpr const char* kKeyCachedTraces = "cached_traces";

// CPython takes the first line as the signature only when it begins with the object's own name and
// ends with the "--" marker; __doc__ then holds just "Python-exposed VM.".
inline constexpr const char* kVmDoc = "VM()\n--\n\nPython-exposed VM.";
// $self marks the bound parameter, which inspect.signature leaves out for a method of an instance.
// The defaults are only text: nothing ties them to the argument parsing, so both must be changed
// together. Adjacent literals join with nothing between them, hence the newline inside each piece.
inline constexpr const char* kExecuteDoc =
    "execute($self, code, args=None, kwargs=None, closure_scope=None)\n--\n\n"
    "Execute a code object.\n\n"
    "Args:\n"
    "    code: The CodeObject to run.\n"
    "    args: Positional arguments (a tuple) or None.\n"
    "    kwargs: Keyword arguments (a dict) or None; accepted and not used.\n"
    "    closure_scope: A ClosureScope the code runs in, or None.\n\n"
    "Returns:\n"
    "    The result of the run, converted to a Python object.";
inline constexpr const char* kCompileAndRunDoc =
    "compile_and_run($self, ir_node)\n--\n\n"
    "Compile IR to bytecode and execute in one step.\n\n"
    "Args:\n"
    "    ir_node: An Op node or a list of Op nodes.\n\n"
    "Returns:\n"
    "    The result of the run, converted to a Python object.";
inline constexpr const char* kExecuteSimpleDoc =
    "execute_simple($self, bytecode, constants)\n--\n\n"
    "Execute simple bytecode for testing.\n\n"
    "Args:\n"
    "    bytecode: A tuple of (opcode, argument) tuples.\n"
    "    constants: A tuple of constants.\n\n"
    "Returns:\n"
    "    The result of the run, converted to a Python object.";
inline constexpr const char* kBenchmarkAddDoc =
    "benchmark_add($self, iterations)\n--\n\nBenchmark: run simple arithmetic loop.";
inline constexpr const char* kSetContextDoc = "set_context($self, context)\n--\n\nSet the execution context.";
inline constexpr const char* kSetTraceDoc = "set_trace($self, enabled)\n--\n\nEnable/disable execution tracing.";
inline constexpr const char* kSetProfileDoc = "set_profile($self, enabled)\n--\n\nEnable/disable profiling.";
inline constexpr const char* kSetSourceDoc =
    "set_source($self, source, filename)\n--\n\nSet source code and filename for error reporting.";
// None can mean that no error occurred or that an earlier call already took the context, so a
// caller that needs it twice has to keep the dict.
inline constexpr const char* kGetLastErrorContextDoc =
    "get_last_error_context($self)\n--\n\n"
    "Get the last error context (if any).\n\n"
    "Returns:\n"
    "    A dict with error_type, message, start_byte and call_stack (a list of\n"
    "    (name, start_byte) tuples, outermost call first), or None. The context is\n"
    "    taken out: a second call returns None.";
// 0 is a special value that turns the limit off; it does not mean that no memory may be used.
inline constexpr const char* kSetMemoryLimitDoc =
    "set_memory_limit($self, mb)\n--\n\nSet memory limit in MB (0 = disabled).";
inline constexpr const char* kEnableJitDoc = "enable_jit($self)\n--\n\nEnable JIT compilation.";
inline constexpr const char* kEnableJitWithThresholdDoc =
    "enable_jit_with_threshold($self, threshold)\n--\n\nEnable JIT compilation with custom threshold.";
inline constexpr const char* kDisableJitDoc = "disable_jit($self)\n--\n\nDisable JIT compilation.";
inline constexpr const char* kIsJitEnabledDoc = "is_jit_enabled($self)\n--\n\nCheck if JIT is enabled.";
inline constexpr const char* kGetJitStatsDoc = "get_jit_stats($self)\n--\n\nGet JIT statistics.";
inline constexpr const char* kGetProfileCountsDoc = "get_profile_counts($self)\n--\n\nGet profile counts.";
inline constexpr const char* kSetDebugCallbackDoc =
    "set_debug_callback($self, callback)\n--\n\nSet the debug callback (called at breakpoints and step events).";
// The offset counts bytes, not characters: in UTF-8 source "é=1" the equals sign is at offset 2,
// because é takes two bytes.
inline constexpr const char* kAddDebugBreakpointDoc =
    "add_debug_breakpoint($self, start_byte)\n--\n\nAdd a debug breakpoint at a source byte offset.";
inline constexpr const char* kRemoveDebugBreakpointDoc =
    "remove_debug_breakpoint($self, start_byte)\n--\n\nRemove a debug breakpoint at a source byte offset.";
inline constexpr const char* kClearDebugBreakpointsDoc =
    "clear_debug_breakpoints($self)\n--\n\nClear all debug breakpoints.";

}  // namespace velmor::vm::msg
