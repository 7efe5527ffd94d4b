// Texts of the value machinery (object table, trace ledger, thread-local tables, debug data),
// each written once.
#pragma once

#include <string_view>

namespace velmor::vm::msg {

inline constexpr std::string_view kDeadHandle = "ObjectTable: dead handle";
inline constexpr std::string_view kTablePoisoned = "ObjectTable: lock poisoned by an earlier fatal error";
inline constexpr std::string_view kTableReentered = "ObjectTable: lock taken again by the thread that holds it";
inline constexpr std::string_view kVisitEnded = "ObjectTable: operation on a table visit that has ended";
inline constexpr std::string_view kTableFull = "ObjectTable: no slot index left";
inline constexpr std::string_view kHandleCountOverflow = "ObjectTable: handle count overflow";

// The three event patterns take the same arguments in the same order: slot index, label, then the
// backtrace, which starts on a line of its own.
inline constexpr std::string_view kTraceInsert = "TBLT insert idx={} at [{}]\n{}\n";
inline constexpr std::string_view kTraceClone = "TBLT clone idx={} at [{}]\n{}\n";
inline constexpr std::string_view kTraceRelease = "TBLT release idx={} at [{}]\n{}\n";
// The frame number is right-aligned in four columns, so frames 7 and 12 keep their texts lined up.
inline constexpr std::string_view kTraceFrame = "{:>4}: {}";
inline constexpr std::string_view kTraceUnknownFrame = "<unknown>";
inline constexpr std::string_view kTraceWriteFailed = "ObjectTable: failed to write a trace event to standard error";
// Takes the opcode name, the instruction index and the frame depth, in that order; the result
// fills the brackets of the event lines above.
inline constexpr std::string_view kTraceLabel = "{} ip={} depth={}";

// Passed to fatal_error when a thread asks for its variant map after the map's destructor has run
// at thread exit.
inline constexpr std::string_view kTlsDestroyed =
    "VariantMethodRegistry: thread-local storage used after it was destroyed";

inline constexpr std::string_view kSlotTypeLine = "{}: {}";
inline constexpr std::string_view kUnknownTypeName = "<?>";
inline constexpr std::string_view kReprFailed = "<repr failed>";

// Conversions between values and Python objects.
inline constexpr std::string_view kPyAllocationFailed = "Python object allocation failed";

// Python error mapping.
inline constexpr std::string_view kRuntimeErrorName = "RuntimeError";
inline constexpr std::string_view kUnprintableException = "<exception str() failed>";
inline constexpr std::string_view kPyErrorDisplay = "{}: {}";
inline constexpr std::string_view kFailedPrinting = "failed printing to {}: {}";

// Call and argument helpers.
inline constexpr std::string_view kNotAnInstance = "'{}' object is not an instance of '{}'";
// The quoted None is part of the text, so this pattern takes one argument where the general one
// above takes two.
inline constexpr std::string_view kNoneNotAnInstance = "'None' is not an instance of '{}'";
inline constexpr std::string_view kContextNotAvailable = "Context not available";

}  // namespace velmor::vm::msg
