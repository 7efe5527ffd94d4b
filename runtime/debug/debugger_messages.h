// Every user-visible text of the debugger (its commands, the session, the callback, the source
// map class and the console), written once.
#pragma once

#include <array>
#include <string_view>

#include "runtime/value/value_messages.h"

namespace velmor::debugger::msg {

using vm::msg::kNotAnInstance;

// The text names the borrow already in force, not the one being asked for: a plain borrow here, a
// mutable one in kAlreadyMutablyBorrowed.
inline constexpr std::string_view kAlreadyBorrowed = "Already borrowed";
inline constexpr std::string_view kAlreadyMutablyBorrowed = "Already mutably borrowed";
// The quotes belong to the text, so the argument's name goes in bare.
inline constexpr std::string_view kArgumentNote = "while processing '{}'";
inline constexpr std::string_view kStrNotSequence = "'str' object cannot be converted to a sequence";
// The 2 is fixed in the text, so this fits only places that take pairs; the placeholder names what
// came instead.
inline constexpr std::string_view kPairExpected = "expected a tuple of 2 items, not '{}'";
inline constexpr std::string_view kUnsendable = "{} is unsendable, but sent to another thread";
inline constexpr std::string_view kUnsendableDropped = "{} is unsendable, but is being dropped on another thread";
// ProgramRun::start raises this when no thread starts.
inline constexpr std::string_view kSpawnFailed = "failed to spawn thread";
inline constexpr std::string_view kChannelClosed = "Debug session channel closed";
// Zero is within the rule; NaN, the infinities and negative numbers are not.
inline constexpr std::string_view kBadTimeout = "timeout must be a finite, non-negative number of seconds";
// Stands in for an exception's text when its own str() raises, so that reporting one error does
// not end in another.
inline constexpr std::string_view kStrFailed = "<exception str() failed>";
inline constexpr std::string_view kReprFailed = "???";
// Order matters: ValueError and bad input give "ValueError: bad input".
inline constexpr std::string_view kExceptionText = "{}: {}";
inline constexpr std::string_view kInternalFailure = "internal debugger failure: {}";
inline constexpr std::string_view kStderrWriteFailed = "failed to write to standard error";

// Commands and their texts.
inline constexpr std::array<std::string_view, 15> kCommandNames = {
    "Continue", "StepInto", "StepOver", "StepOut", "Break",  "RemoveBreak", "Print",   "Vars",
    "List",     "Backtrace", "Repl",    "Quit",    "Help",   "Repeat",      "Unknown",
};
// Takes a name as spelled in kCommandNames, so Break gives "DebugCommand.Break".
inline constexpr std::string_view kCommandRepr = "DebugCommand.{}";
inline constexpr std::string_view kParsedRepr = "ParsedDebugCommand({})";
// The form with a second value, for a command that carries a number; kParsedRepr has room for one
// value only.
inline constexpr std::string_view kParsedReprInt = "ParsedDebugCommand({}, {})";
inline constexpr std::string_view kCommandDoc = "Discriminant tag exposed to Python as an integer enum.";
// Since 0 and the empty string mean "not used", a reader has to look at kind before trusting
// arg_int or arg_str.
inline constexpr std::string_view kParsedDoc =
    "Result of parsing a debug command.\n"
    "\n"
    "Attributes:\n"
    "    kind: DebugCommand enum variant\n"
    "    arg_int: line number for Break/RemoveBreak (0 otherwise)\n"
    "    arg_str: expression for Print, raw input for Unknown (\"\" otherwise)";

inline constexpr std::string_view kHeader = "Velmor Debugger\nType 'h' for help.";
// The fourteen entries cover each name in kCommandNames except Unknown, which the last sentence
// deals with. Nothing ties this literal to that array, so a new command needs its line added here
// by hand.
inline constexpr std::string_view kHelp =
    "Commands:\n"
    "  c, continue   - Continue execution\n"
    "  s, step       - Step into\n"
    "  n, next       - Step over\n"
    "  o, out        - Step out\n"
    "  b N           - Breakpoint at line N\n"
    "  rb N          - Remove breakpoint at line N\n"
    "  p EXPR        - Evaluate expression in scope\n"
    "  v, vars       - Show local variables\n"
    "  l, list       - Show source context\n"
    "  bt, backtrace - Show call stack\n"
    "  repl          - Enter interactive REPL in current scope\n"
    "  q, quit       - Abort\n"
    "  h, help       - This help\n"
    "  (empty)       - Repeat last action\n"
    "\n"
    "In REPL mode, all debug commands are available.\n"
    "Unknown input is evaluated as a Velmor expression.";
inline constexpr std::string_view kStoppedAt = "\nStopped at line {}, col {}";
inline constexpr std::string_view kIndentedLine = "\n  {}";
inline constexpr std::string_view kNoLocals = "  (no local variables)";
// No line break at the end, unlike the console texts below, so whoever joins several of these has
// to supply the separators.
inline constexpr std::string_view kVarLine = "  {} = {}";
inline constexpr std::string_view kTopLevel = "  (at top level)";
inline constexpr std::string_view kFrameLine = "  #{} {} at line {}";
inline constexpr std::string_view kUnknownCommand = "Unknown command: {}. Type 'h' for help.";

// The source map class.
inline constexpr std::string_view kSourceMapRepr = "SourceMap({}, {} bytes)";
// Python takes the part before the "--" line as the text signature, and only if it starts with the
// class's own name. Nothing follows the marker, so the docstring proper is empty.
inline constexpr const char* kSourceMapDoc = "SourceMap(source, filename=\"<input>\")\n--\n\n";
inline constexpr const char* kGetLineDoc = "Get a single line by 1-indexed line number.";
inline constexpr const char* kGetSnippetDoc = "Extract code snippet with pointer.";
inline constexpr const char* kLineToOffsetDoc = "Convert a 1-indexed line number to byte offset.";
inline constexpr const char* kByteToLineColDoc = "Convert byte offset to (line, column) - 1-indexed.";
inline constexpr const char* kLineCountDoc = "Total number of lines.";

// The session.
inline constexpr std::string_view kDefaultFilename = "<input>";
// The angle brackets keep this apart from any function name, since no identifier can contain them.
inline constexpr std::string_view kModuleName = "<module>";
// Position carries the meaning, from 0 for idle to 4 for error, so reordering the names changes
// what an index stands for.
inline constexpr std::array<std::string_view, 5> kStateNames = {"idle", "running", "paused", "finished", "error"};
inline constexpr std::string_view kUnknownState = "unknown";
inline constexpr const char* kSessionDoc = "DebugSession(source_text)\n--\n\n";
inline constexpr const char* kStartDoc = "Start the debug session. Spawns a background thread for VM execution.";
inline constexpr const char* kSendCommandDoc = "Send a debug action to the paused VM.";
// The three tuples mirror the alternatives of DebugEvent, but not their layout: line and col come
// first and the locals dict last, unlike the field order of PausedEvent. A finished run is
// described as a repr string although FinishedEvent holds the object itself. None means only that
// the wait ran out, not that the program ended.
inline constexpr const char* kWaitForEventDoc =
    "Wait for the next debug event.\n"
    "\n"
    "Returns: tuple (type_str, data) or None on timeout.\n"
    "  - (\"paused\", (line, col, locals_repr, snippet, call_stack, start_byte, locals_py))\n"
    "  - (\"finished\", result_repr_str)\n"
    "  - (\"error\", error_msg_str)";
inline constexpr const char* kLocalsPyDoc = "Return the Python dict of locals from the last pause.";
inline constexpr const char* kGetSourcemapDoc = "Return the sourcemap PyObject for dynamic breakpoints.";
inline constexpr const char* kGetVmDoc = "Return the inner VM PyObject for dynamic breakpoints.";
inline constexpr const char* kGetGlobalsDoc = "Return the velmor globals PyObject for eval.";
// One line can stand for several offsets (see runtime_breakpoint_bytes), so adding or removing it
// concerns a list of bytes, not a single one.
inline constexpr const char* kAddRuntimeDoc = "Add a breakpoint at runtime (while paused).";
inline constexpr const char* kRemoveRuntimeDoc = "Remove a breakpoint at runtime (while paused).";

// The callback.
inline constexpr std::string_view kNoCommand = "debug callback: no command received (attempt {}/{})\n";
inline constexpr std::string_view kAutoContinue = "debug callback: timeout expired, auto-continuing\n";

// The console.
inline constexpr const char* kRunDebuggerDoc =
    "run_debugger(source, breakpoints, verbose=False, no_color=False, velmor_instance=None, filename=None)\n--\n\n"
    "Launch the interactive debug session natively, in place of ConsoleDebugger.run(): creates the\n"
    "channels and the DebugCallback internally, releases the interpreter lock for the console loop\n"
    "and re-acquires it only for expression evaluation.";
inline constexpr std::string_view kPrompt = "(velmor-dbg:L{}) > ";
inline constexpr std::string_view kReplPrompt = "(repl:L{}) => ";
inline constexpr std::string_view kContinuation = "... ";
inline constexpr std::string_view kNewline = "\n";
// From here the result texts carry their own line break and can be written as they are.
inline constexpr std::string_view kBreakpointSet = "Breakpoint set at line {}\n";
inline constexpr std::string_view kBreakpointRemoved = "Breakpoint removed at line {}\n";
inline constexpr std::string_view kEvalResult = "  = {}\n";
inline constexpr std::string_view kEvalError = "  Error: {}\n";
inline constexpr std::string_view kNoSource = "  (no source available)\n";
inline constexpr std::string_view kListedLine = "  {}\n";
// An empty line leaves the REPL, whereas at the debugger prompt it repeats the last action (see
// kHelp).
inline constexpr std::string_view kEnterRepl = "Entering REPL (type /exit or empty line to return to debugger)\n";
inline constexpr std::string_view kReplInitError = "  Error initializing REPL: {}\n";
// Debug commands also work inside the REPL, so the command that opens it can be typed there again;
// this is the answer to it.
inline constexpr std::string_view kAlreadyInRepl = "Already in REPL mode.\n";
inline constexpr std::string_view kLeaveRepl = "Leaving REPL, back to debugger.\n";
inline constexpr std::string_view kAborting = "Aborting.\n";
// The leading break sets the result apart from whatever the program last printed.
inline constexpr std::string_view kFinished = "\nExecution finished. Result: {}\n";
inline constexpr std::string_view kExecutionError = "\nExecution error: {}\n";
// kEnterRepl spells this word out in its own text, so the two must change together.
inline constexpr std::string_view kReplExit = "/exit";
inline constexpr std::string_view kNoneRepr = "None";

}  // namespace velmor::debugger::msg
