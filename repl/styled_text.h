// Styled text of the REPL's rows: spans of text, each with an optional RGB foreground and a few
// attributes, and their SGR form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace velmor::repl {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct Style {
  std::optional<Rgb> fg;
  bool bold = false;
  bool italic = false;
  bool grey = false;  // the terminal's dark grey (SGR 90)
  bool operator==(const Style&) const = default;
  bool plain() const { return !fg && !bold && !italic && !grey; }
};

struct Span {
  std::string text;
  Style style;
  bool operator==(const Span&) const = default;
};

using StyledLine = std::vector<Span>;

inline std::string rgb_sgr(Rgb c) { return fmt::format("\x1b[38;2;{};{};{}m", c.r, c.g, c.b); }

// The SGR sequences that switch a style on (empty for the plain style).
inline std::string style_sgr(const Style& s) {
  std::string out;
  if (s.bold) out += "\x1b[1m";
  if (s.italic) out += "\x1b[3m";
  if (s.grey) out += "\x1b[90m";
  if (s.fg) out += rgb_sgr(*s.fg);
  return out;
}

}  // namespace velmor::repl
