// The console debugger's command language and fixed texts: one typed line parsed into a
// ParsedCommand, and the header, help, pause, variables, backtrace and unknown-command texts.
// Pure text work without state or Python; the Python faces wrap these as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::debugger {

// The kinds in their published order: the value is the position.
enum class DebugCommand : uint8_t {
  Continue, StepInto, StepOver, StepOut, Break, RemoveBreak, Print, Vars, List, Backtrace, Repl, Quit, Help,
  Repeat, Unknown,
};
inline constexpr int kDebugCommandCount = 15;

struct ParsedCommand {
  std::string arg_str;
  uint32_t arg_int = 0;
  DebugCommand kind = DebugCommand::Repeat;
};

// `text` without the Unicode white space at both ends (UTF-8 in, a view of it out).
std::string_view trim_white_space(std::string_view text);

ParsedCommand parse_debug_command(std::string_view input);

std::string_view debug_command_name(DebugCommand kind);

std::string format_debug_header();
std::string format_debug_help();
std::string format_debug_pause(uint64_t line, uint64_t col, std::string_view snippet);
std::string format_debug_vars(const std::vector<std::pair<std::string, std::string>>& vars);
std::string format_debug_backtrace(const std::vector<std::pair<std::string, uint32_t>>& frames);
std::string format_debug_unknown_command(std::string_view cmd);

// The lines of `text` cut at line feeds, a carriage return before one dropped; a final line
// feed starts no empty line, and an empty text has none.
std::vector<std::string_view> split_snippet_lines(std::string_view text);

}  // namespace velmor::debugger
