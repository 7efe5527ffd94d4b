/*
 * Turns one typed line into a command with at most one argument, and renders the console texts
 * from the templates in `msg`. Parsing trims the line, cuts the first word at the first white
 * space and looks it up with ASCII case ignored; the kind found then decides what becomes of the
 * rest. Input that can't be read is no error but yields Unknown with the text to show. Nothing is
 * kept between calls. The trimming and splitting functions return views into the caller's text,
 * which must outlive them.
 */
#include "runtime/debug/debug_commands.h"

#include <fmt/format.h>

#include <array>

#include "runtime/debug/debugger_messages.h"

namespace velmor::debugger {

namespace {

// The length of the white-space character that starts `text`, or 0.
std::size_t white_space_at(std::string_view text) {
  if (text.empty()) return 0;
  // Reads past the end as 0, which matches no pattern below, so a sequence cut short at the end of
  // `text` is not taken for white space.
  const auto b = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const unsigned c0 = b(0);
  if ((c0 >= 0x09 && c0 <= 0x0D) || c0 == 0x20) return 1;
  if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  // U+2000 to U+200A, U+2028, U+2029 and U+202F. The zero-width space U+200B ends in 0x8B and so
  // stays ordinary text.
  if (c0 == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;
  if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

// The length of the white-space character that ends `text`, or 0.
std::size_t white_space_before_end(std::string_view text) {
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    const std::string_view tail = text.substr(text.size() - len);
    // The match must fill the whole tail: in " x" the two-byte tail starts with a space, but the
    // length found is 1, not 2, so nothing is trimmed.
    if (white_space_at(tail) == len) return len;
  }
  return 0;
}

// An optional "+" and one or more ASCII digits, at most 2^32 - 1.
bool parse_line_number(std::string_view rest, uint32_t* out) {
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return false;
  uint64_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so `value` stays below 2^32 before the next multiplication and
    // can't overflow 64 bits. "4294967295" passes, "4294967296" fails.
    if (value > UINT32_MAX) return false;
  }
  *out = static_cast<uint32_t>(value);
  return true;
}

struct WordKind {
  std::string_view word;
  DebugCommand kind;
};

// Words must be in lower case here, since the typed word is lowered before the comparison.
constexpr std::array<WordKind, 24> kWords = {{
    {"c", DebugCommand::Continue},  {"continue", DebugCommand::Continue}, {"s", DebugCommand::StepInto},
    {"step", DebugCommand::StepInto}, {"n", DebugCommand::StepOver},      {"next", DebugCommand::StepOver},
    {"o", DebugCommand::StepOut},   {"out", DebugCommand::StepOut},       {"b", DebugCommand::Break},
    {"break", DebugCommand::Break}, {"rb", DebugCommand::RemoveBreak},    {"p", DebugCommand::Print},
    {"print", DebugCommand::Print}, {"v", DebugCommand::Vars},            {"vars", DebugCommand::Vars},
    {"l", DebugCommand::List},      {"list", DebugCommand::List},         {"bt", DebugCommand::Backtrace},
    {"backtrace", DebugCommand::Backtrace}, {"repl", DebugCommand::Repl}, {"q", DebugCommand::Quit},
    {"quit", DebugCommand::Quit},   {"h", DebugCommand::Help},            {"help", DebugCommand::Help},
}};

ParsedCommand unknown(std::string_view text) { return ParsedCommand{std::string(text), 0, DebugCommand::Unknown}; }

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_at(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_before_end(text)) text.remove_suffix(n);
  return text;
}

ParsedCommand parse_debug_command(std::string_view input) {
  const std::string_view text = trim_white_space(input);
  // A blank line gives the default command, whose kind is Repeat.
  if (text.empty()) return ParsedCommand{};
  std::string_view word = text;
  std::string_view rest;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::size_t n = white_space_at(text.substr(i))) {
      word = text.substr(0, i);
      rest = trim_white_space(text.substr(i + n));
      break;
    }
  }
  std::string lowered(word);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const WordKind& entry : kWords) {
    if (entry.word != lowered) continue;
    switch (entry.kind) {
      case DebugCommand::Break:
      case DebugCommand::RemoveBreak: {
        uint32_t line = 0;
        // A missing or malformed line number reports the whole line: "b x" comes back as Unknown
        // with "b x".
        if (!parse_line_number(rest, &line)) return unknown(text);
        return ParsedCommand{"", line, entry.kind};
      }
      case DebugCommand::Print:
        if (rest.empty()) return unknown(text);
        return ParsedCommand{std::string(rest), 0, DebugCommand::Print};
      // The remaining kinds take no argument and ignore what follows, so "next 5" is a plain
      // StepOver.
      default: return ParsedCommand{"", 0, entry.kind};
    }
  }
  // Only the word as typed is reported: "Foo 12" gives "Foo".
  return unknown(word);
}

// The kind is used as an index without a check, so the name table must follow the order of the
// enum.
std::string_view debug_command_name(DebugCommand kind) { return msg::kCommandNames[static_cast<std::size_t>(kind)]; }

std::string format_debug_header() { return std::string(msg::kHeader); }

std::string format_debug_help() { return std::string(msg::kHelp); }

std::vector<std::string_view> split_snippet_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // "a\r\nb\r" gives "a" and "b\r": the last line has no line feed, so its carriage return
    // stays.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string format_debug_pause(uint64_t line, uint64_t col, std::string_view snippet) {
  std::string out = fmt::format(msg::kStoppedAt, line, col);
  for (std::string_view row : split_snippet_lines(snippet)) fmt::format_to(std::back_inserter(out), msg::kIndentedLine, row);
  return out;
}

std::string format_debug_vars(const std::vector<std::pair<std::string, std::string>>& vars) {
  if (vars.empty()) return std::string(msg::kNoLocals);
  std::string out;
  for (std::size_t i = 0; i < vars.size(); ++i) {
    // Separators go between entries only, so the text ends without a line feed.
    if (i > 0) out.push_back('\n');
    fmt::format_to(std::back_inserter(out), msg::kVarLine, vars[i].first, vars[i].second);
  }
  return out;
}

std::string format_debug_backtrace(const std::vector<std::pair<std::string, uint32_t>>& frames) {
  if (frames.empty()) return std::string(msg::kTopLevel);
  std::string out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) out.push_back('\n');
    // Frames are numbered from 0 in the order they are passed in.
    fmt::format_to(std::back_inserter(out), msg::kFrameLine, i, frames[i].first, frames[i].second);
  }
  return out;
}

std::string format_debug_unknown_command(std::string_view cmd) { return fmt::format(msg::kUnknownCommand, cmd); }

}  // namespace velmor::debugger
