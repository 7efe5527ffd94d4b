// Texts of the terminal REPL's loop, screen and commands, shown to the person at the terminal.
// The executor's own texts are in repl_messages.h.
#pragma once

#include <string_view>

namespace velmor::repl::msg {

// Holds the wording as compile-time constants, so the code that prints supplies just the values. A
// constant with braces is an fmt format string whose placeholders are filled in order, apart from
// the banner's named one; adding, dropping or moving one means changing the matching format call
// too. Headers and the key list are appended as they stand. Column widths in the row templates are
// minimums: they pad short values but do not cut long ones.
inline constexpr std::string_view kVersion = "0.1.3";
// {version} is a named placeholder, unlike the positional ones below, so the value must be
// supplied under that name.
inline constexpr std::string_view kBannerTemplate = "Velmor REPL v{version}\nType /help for help, /exit to quit\n";
// The triangle takes three bytes in UTF-8, so this text is four bytes long but two columns wide;
// cursor columns must come from display_width, not size().
inline constexpr std::string_view kPrompt = "\u25b8 ";
inline constexpr std::string_view kContinuationPrompt = "\u25b9 ";
inline constexpr std::string_view kHistoryFileName = "repl_history";

// run_repl failures (raised as RuntimeError).
inline constexpr std::string_view kFailedToSetLanguage = "Failed to set language: {}";
inline constexpr std::string_view kFailedToLoadGrammar = "Failed to load grammar: {}";
inline constexpr std::string_view kFailedRawMode = "Failed to enable raw mode: {}";
inline constexpr std::string_view kFailedCreateTerminal = "Failed to create terminal: {}";
inline constexpr std::string_view kReplError = "REPL error: {}";
inline constexpr std::string_view kFailedDisableRawMode = "Failed to disable raw mode: {}";
inline constexpr std::string_view kEndOfInput = "end of terminal input";

// Screen.
inline constexpr std::string_view kSearchPrompt = "(reverse-i-search)`{}': ";
// Filled with the position of the last candidate in view and the total, such as (8/12).
inline constexpr std::string_view kPopupCounter = " ({}/{})";
inline constexpr std::string_view kInterruptEcho = "^C";

// Printing.
inline constexpr std::string_view kErrorRow = "Error: {}";

// Commands.
inline constexpr std::string_view kUnknownCommand = "Unknown command: /{}";
inline constexpr std::string_view kTypeHelp = "Type /help for available commands";
inline constexpr std::string_view kHelpHeader = "Velmor REPL Commands:\n\n";
// The slash, name and synopsis are padded to 20 columns: "/version" has 8 characters and gets 12
// spaces before its help text.
inline constexpr std::string_view kHelpRow = "  {:<20}{}\n";
// Appended without fmt::format, so a brace added here prints as it is and must not be doubled.
inline constexpr std::string_view kHelpKeys =
    "\nKeyboard shortcuts:\n"
    "  Ctrl+D          Exit REPL\n"
    "  Ctrl+C          Cancel current input / interrupt execution\n"
    "  Ctrl+R          Reverse search history\n"
    "  \u2191/\u2193             Navigate history\n";
inline constexpr std::string_view kNoHistory = "No history yet";
inline constexpr std::string_view kHistoryHeader = "=== Command History ===\n";
// Numbers are right-aligned to three columns, so 7 and 120 line up; from 1000 on the row just
// grows wider.
inline constexpr std::string_view kHistoryRow = "  {:>3}: {}\n";
inline constexpr std::string_view kHistoryTotal = "\nTotal: {} entries";
inline constexpr std::string_view kLoadUsage = "Usage: /load <file.vlm>";
inline constexpr std::string_view kNoVariables = "No user variables defined";
inline constexpr std::string_view kContextHeader = "=== Context ===\n";
inline constexpr std::string_view kContextRow = "  {:<16} {:<12} {}\n";
inline constexpr std::string_view kVariableNotFound = "Variable '{}' not found";
inline constexpr std::string_view kStats =
    "=== Execution Statistics ===\nVariables defined: {}\nJIT enabled:       {}\nJIT threshold:     {}";
inline constexpr std::string_view kYes = "yes";
inline constexpr std::string_view kNo = "no";
inline constexpr std::string_view kEnabled = "enabled";
inline constexpr std::string_view kDisabled = "disabled";
inline constexpr std::string_view kJitState = "JIT compiler: {}";
inline constexpr std::string_view kVerboseState = "Verbose mode: {}";
inline constexpr std::string_view kDebugState = "Debug mode: {} (shows IR and bytecode)";
inline constexpr std::string_view kTimeUsage = "Usage: /time <expression>";
// The version is spelled out here and not taken from kVersion, so a version change has to be made
// in both.
inline constexpr std::string_view kVersionText =
    "Velmor REPL v0.1.3\nBuild: {} mode\nFeatures: native JIT code generator, NaN-boxing VM, native builtins";
inline constexpr std::string_view kBuildMode = "release";
inline constexpr std::string_view kExecutionTime = "Execution time: {}";
inline constexpr std::string_view kIrHeader = "=== IR (after semantic analysis) ===\n";
// A C string because PyRun_String needs NUL-terminated source, which a string_view does not
// promise.
inline constexpr const char* kFlushStdout = "import sys; sys.stdout.flush()";

// Loading a file.
inline constexpr std::string_view kFailedToRead = "Failed to read {}: {}";
inline constexpr std::string_view kLoading = "Loading {}...";
inline constexpr std::string_view kLineFailed = "Line {}: {}";
inline constexpr std::string_view kFileLoaded = "File loaded successfully";
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Benchmark.
inline constexpr std::string_view kBenchmarking = "Benchmarking: {}";
inline constexpr std::string_view kFailedWarmup = "Expression failed during warmup";
inline constexpr std::string_view kFailedCalibration = "Expression failed";
inline constexpr std::string_view kFailedBenchmark = "Expression failed during benchmark";
// The .2f of the last placeholder needs a floating-point value.
inline constexpr std::string_view kBenchmarkResults =
    "=== Benchmark Results ===\nIterations:     {}\nTotal time:     {}\nAverage time:   {}\nThroughput:     {:.2f} ops/sec";

// Python-facing texts (C strings for the C API).
inline constexpr const char* kRunReplDoc =
    "run_repl(verbose=False)\n--\n\n"
    "Launch the terminal REPL.\n\n"
    "The interpreter lock is released during the terminal loop; the executor re-acquires it\n"
    "for each execution.";

}  // namespace velmor::repl::msg
