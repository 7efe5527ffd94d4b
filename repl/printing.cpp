// Styled rows for the printers.
#include "repl/printing.h"

#include <fmt/format.h>

#include "repl/repl_app.h"

namespace velmor::repl {

// Turns texts into styled rows and hands them to the terminal in one insert_above() call per text.
// The printers get their rows from split_lines(), whose views point into the caller's text, so
// they copy each line into a Span. For example, "a\r\n\nb\n" gives "a", an empty line and "b",
// while an empty text gives no rows at all.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

namespace {

// Each line becomes a row with a single span, all in the same style.
TermResult print_styled(Terminal& terminal, std::string_view text, const Style& style) {
  std::vector<StyledLine> rows;
  for (std::string_view line : split_lines(text)) rows.push_back({Span{std::string(line), style}});
  return terminal.insert_above(rows);
}

}  // namespace

TermResult print_plain(Terminal& terminal, std::string_view text) { return print_styled(terminal, text, Style{}); }

TermResult print_colored(Rgb color, Terminal& terminal, std::string_view text) {
  return print_styled(terminal, text, Style{color});
}

TermResult print_error(Rgb color, Terminal& terminal, std::string_view text) {
  std::vector<StyledLine> rows;
  // The kErrorRow format is applied to every line, so a report of several lines is marked on each
  // row.
  for (std::string_view line : split_lines(text)) rows.push_back({Span{fmt::format(msg::kErrorRow, line), Style{color}}});
  return terminal.insert_above(rows);
}

TermResult print_result(const ReplApp& app, Terminal& terminal, std::string_view text, ResultKind kind) {
  Style style;
  if (app.highlighter) {
    const auto& palette = app.highlighter->palette();
    // Only numbers, booleans and strings take a palette colour; other kinds, or a missing
    // highlighter, leave the default style.
    switch (kind) {
      case ResultKind::Int:
      case ResultKind::Float:
        style.fg = palette[3];
        break;
      case ResultKind::Bool:
        style.fg = palette[1];
        break;
      case ResultKind::String:
        style.fg = palette[4];
        break;
      default:
        break;
    }
  }
  return print_styled(terminal, text, style);
}

TermResult print_echo(Terminal& terminal, std::string_view text, std::string_view first_prefix,
                      std::string_view further_prefix, const Style& prefix_style, const Highlighter* highlighter) {
  std::vector<StyledLine> rows;
  bool first = true;
  for (std::string_view line : split_lines(text)) {
    StyledLine row{Span{std::string(first ? first_prefix : further_prefix), prefix_style}};
    // Cleared after the first row, so a three-line input shows first_prefix once and
    // further_prefix twice.
    first = false;
    if (highlighter) {
      for (Span& span : highlighter->highlight_line(line)) row.push_back(std::move(span));
    } else {
      row.push_back(Span{std::string(line), Style{}});
    }
    rows.push_back(std::move(row));
  }
  return terminal.insert_above(rows);
}

}  // namespace velmor::repl
