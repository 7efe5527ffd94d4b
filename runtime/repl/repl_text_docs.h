// Docstrings of the REPL's text functions in module _vorn, each starting with its signature line.
#pragma once

namespace velmor::repl::doc {

// CPython takes the first line up to the "--" marker as __text_signature__ and shows only the rest
// as __doc__. A reason other than the three named raises nothing and gets a normal line.
inline constexpr const char kReplExitMessage[] =
    "repl_exit_message(reason)\n--\n\n"
    "Pick a random exit message for the given reason.\n\n"
    "`reason` is one of `\"ok\"`, `\"abort\"` or `\"varez\"`.";
// The parameter name shown here has to match the keyword that the function binds, "command".
inline constexpr const char kParseReplCommand[] =
    "parse_repl_command(command)\n--\n\n"
    "Parse a REPL command (starting with slash).\n\n"
    "Returns (command_name, args) or (None, None) if not a command.";
inline constexpr const char kPreprocessMultiline[] =
    "preprocess_multiline(code)\n--\n\n"
    "Preprocess multiline code to handle implicit continuations.\n\n"
    "Joins lines ending with an operator or comma with the following lines,\n"
    "preserving spaces for indentation.";
// The result is a Python bool.
inline constexpr const char kShouldContinueMultiline[] =
    "should_continue_multiline(text)\n--\n\n"
    "Check if input requires multiline continuation.\n\n"
    "Detects unclosed delimiters and continuation operators.";

}  // namespace velmor::repl::doc
