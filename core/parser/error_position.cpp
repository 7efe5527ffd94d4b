// Writing and reading the "@at:" position marker of transform errors.
#include "core/parser/error_position.h"

#include <fmt/format.h>

#include "core/parser/messages.h"

namespace velmor::parser {
namespace {

// Parses the offset between a marker and its space; nullopt unless the whole field is an
// optional '+' followed by decimal digits that fit in 64 bits.
std::optional<std::uint64_t> parse_marker_offset(std::string_view digits) {
  // Only one sign is removed; a second '+' fails the digit test below, and a lone '+' leaves an
  // empty field.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. At 1844674407370955161 a next digit 5
    // still fits and gives UINT64_MAX, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<ErrorPosition> split_marker(std::string_view text, std::string_view marker) {
  // substr clamps to the text's length, so a text shorter than the marker just compares unequal.
  if (text.substr(0, marker.size()) != marker) return std::nullopt;
  std::string_view after = text.substr(marker.size());
  size_t space = after.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::optional<std::uint64_t> offset = parse_marker_offset(after.substr(0, space));
  if (!offset) return std::nullopt;
  // Just one space is consumed; further spaces stay in `rest`, which is a view into `text`.
  return ErrorPosition{offset, after.substr(space + 1)};
}

bool is_trimmed_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string format_error_at(std::uint64_t offset, std::string_view message) {
  return fmt::format("{}{} {}", msg::kAtMarker, offset, message);
}

std::string syntax_error_at(std::uint64_t offset, std::string_view message) {
  // kSyntaxErrorPrefix ends in a colon without a space, so the format string supplies the space.
  return fmt::format("{}{} {} {}", msg::kAtMarker, offset, msg::kSyntaxErrorPrefix, message);
}

// The result borrows from `text`, so the caller must keep that alive while using `rest`.
ErrorPosition split_error_position(std::string_view text) {
  if (auto at = split_marker(text, msg::kAtMarker)) return *at;
  if (auto pragma = split_marker(text, msg::kPragmaMarker)) return *pragma;
  return ErrorPosition{std::nullopt, text};
}

// "@at:12 Compilation error: SyntaxError: 'break' outside loop" comes back as "'break' outside
// loop". The prefix is removed from texts without a marker too.
std::string strip_error_prefix(std::string_view text) {
  std::string_view rest = split_error_position(text).rest;
  if (rest.substr(0, msg::kSyntaxErrorPrefix.size()) != msg::kSyntaxErrorPrefix) {
    return std::string(rest);
  }
  rest.remove_prefix(msg::kSyntaxErrorPrefix.size());
  while (!rest.empty() && is_trimmed_space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_trimmed_space(rest.back())) rest.remove_suffix(1);
  return std::string(rest);
}

}  // namespace velmor::parser
