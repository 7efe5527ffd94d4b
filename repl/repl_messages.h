// Texts of the REPL executor, shown to the person at the terminal.
#pragma once

#include <string_view>

namespace velmor::repl::msg {

// Holds the executor's fixed texts as compile-time constants, so that wording and layout can
// change without touching logic. Texts with braces are format templates: their fields are filled
// in order, so a caller's arguments must follow the order of the braces.
inline constexpr std::string_view kParseFailed = "Parse failed";
inline constexpr std::string_view kSyntaxError = "Syntax error";
inline constexpr std::string_view kMissing = "Missing '{}'";
inline constexpr std::string_view kReportHead = "{} at line {}, column {}\n";
// The number fills three columns, so up to row 999 the bar stands in the same place; row 7 gives
// four spaces, "7 | " and the text.
inline constexpr std::string_view kReportRow = "  {:>3} | {}\n";
// Six spaces match the two, three and one columns before the bar in kReportRow, which keeps the
// caret under its column.
inline constexpr std::string_view kReportCaretLead = "      | ";
inline constexpr std::string_view kFailedToInitializeContext = "Failed to initialize context: {}";
inline constexpr std::string_view kCompilationError = "Compilation error: {}";
// This is how kCompilationError begins when its field starts with "SyntaxError:", so the two
// wordings belong together.
inline constexpr std::string_view kSyntaxErrorPrefix = "Compilation error: SyntaxError:";
inline constexpr std::string_view kKeyboardInterrupt = "KeyboardInterrupt";
// A message starting "exit(" is taken as the program's exit request, so this opening is more than
// wording.
inline constexpr std::string_view kExit = "exit({})";
inline constexpr std::string_view kErrorText = "{}: {}";
inline constexpr std::string_view kOutOfMemory = "MemoryError: out of memory";
inline constexpr std::string_view kStrFailed = "<exception str() failed>";
// Raised as TypeError (a C string for the C API).
inline constexpr const char* kAutoModulesNotStrings = "get_auto_modules() must give a sequence of str";

inline constexpr std::string_view kPragmaArgumentCount = "pragma requires at least 2 arguments";
inline constexpr std::string_view kPragmaDirectiveNotString = "pragma directive must be a string";
inline constexpr std::string_view kUnknownPragma = "Unknown pragma directive: '{}'. Known: {}";
inline constexpr std::string_view kKnownPragmas =
    "optimize, warning, inline, pure, cache, debug, tco, jit, nd_mode, nd_workers, nd_memoize, nd_batch_size";
inline constexpr std::string_view kPragmaOption = "Failed to set pragma option: {}";
inline constexpr std::string_view kPragmaCreate = "Failed to create Pragma: {}";
inline constexpr std::string_view kSetSwitch = "Failed to set {}: {}";

inline constexpr std::string_view kFormatBigint = "Failed to format bigint: {}";
inline constexpr std::string_view kStructRepr = "Failed to get struct repr: {}";
inline constexpr std::string_view kGetStr = "Failed to get str: {}";
inline constexpr std::string_view kGetRepr = "Failed to get repr: {}";

inline constexpr std::string_view kBytecodeHeader = "=== Bytecode ===\n";
inline constexpr std::string_view kStatementNumber = "Statement #{}\n";
inline constexpr std::string_view kInstructionsHeader = "Instructions:\n";
inline constexpr std::string_view kInstructionRow = "  {:>3}: {}\n";
// The leading line feed leaves a blank line after the instruction rows, which end their own lines.
inline constexpr std::string_view kConstantsRow = "\nConstants: {} values\n";
inline constexpr std::string_view kNamesRow = "Names: [{}]\n";
inline constexpr std::string_view kVariableDetail = "{}: {} = {}";
inline constexpr std::string_view kUnknownText = "?";
// Three bytes after a repr cut to 57 bring it to the limit of 60.
inline constexpr std::string_view kCutMark = "...";

}  // namespace velmor::repl::msg
