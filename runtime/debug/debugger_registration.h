// The entry points between the debugger's files: the registrations that register_debug calls,
// and the few helpers the session and the console share with the command classes.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace velmor::debugger {

// DebugCommand, ParsedDebugCommand, SourceMap and the parse and format functions.
void register_debug_commands(pybind11::module_& m);
// DebugSession, DebugCallback and run_debugger.
void register_debug_classes(pybind11::module_& m);

// `text` between double quotes, with the debug escapes of backslash, quote, tab, carriage
// return, line feed, NUL and other non-printable characters (\u{hex}).
std::string quoted_text(std::string_view text);
// The class `name` of `m` shows no docstring (its text signature stays).
void no_class_doc(pybind11::module_& m, const char* name);

}  // namespace velmor::debugger
