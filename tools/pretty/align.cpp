// The alignment pass. Lines are rewritten only by padding before their marker; a line that
// begins inside a string literal never joins a group, so string contents are never touched.
#include "tools/pretty/align.h"

#include <algorithm>

#include "core/unicode_text.h"
#include "tools/pretty/layout.h"

namespace velmor::pretty {

// Carries the string state across lines, so lines must be passed in order, starting from a fresh
// StringScan. A string that is still open at the end of a line, triple or not, stays open for the
// next one.
void scan_string_line(std::string_view line, StringScan& s) {
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (!s.in_string) {
      if (c == '#') return;
      if (c == '"' || c == '\'') {
        s.in_string = true;
        s.quote = c;
        // Three equal quotes open a triple string. In `""` the third byte differs or is missing,
        // so the first quote opens a plain string and the second closes it.
        s.triple = i + 2 < line.size() && line[i + 1] == c && line[i + 2] == c;
        i += s.triple ? 3 : 1;
        continue;
      }
      ++i;
      continue;
    }
    if (c == '\\') {
      // Steps over the escaped byte too, so an escaped quote does not close the string. A
      // backslash at the end of the line moves `i` past the size, which just ends the loop.
      i += 2;
      continue;
    }
    if (s.triple) {
      if (c == s.quote && i + 2 < line.size() && line[i + 1] == c && line[i + 2] == c) {
        s.in_string = false;
        i += 3;
        continue;
      }
    } else if (c == s.quote) {
      s.in_string = false;
    }
    ++i;
  }
}

namespace align_detail {

enum class Marker { Arrow, Comment };

// The arrow scan: brackets counted, strings of either quote with escapes, no triple quotes.
std::optional<size_t> arrow_position(std::string_view line) {
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    switch (c) {
      case '"':
      case '\'':
        quote = c;
        break;
      case '#':
        return std::nullopt;
      case '(':
      case '[':
        ++depth;
        break;
      case ')':
      case ']':
        // A line may close brackets opened on an earlier one. Holding the depth at 0 keeps the
        // arrow in `) => x` visible; at -1 the test for `=>` would fail.
        if (depth > 0) --depth;
        break;
      case '=':
        if (depth == 0 && i + 1 < line.size() && line[i + 1] == '>') return i;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

// The first "#" outside strings (either quote, escapes, no triple quotes).
std::optional<size_t> hash_position(std::string_view line) {
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<size_t> output_marker(std::string_view line, Marker kind) {
  if (kind == Marker::Arrow) return arrow_position(line);
  // A line that is only a comment has no trailing marker, so it ends a group instead of being
  // moved to the comment column.
  size_t lead = unicode::leading_space_length(line);
  if (lead < line.size() && line[lead] == '#') return std::nullopt;
  return hash_position(line);
}

std::optional<size_t> source_marker(std::string_view line, Marker kind) {
  if (kind == Marker::Arrow) return find_arrow(line);
  size_t lead = unicode::leading_space_length(line);
  if (line.empty() || (lead < line.size() && line[lead] == '#')) return std::nullopt;
  return hash_position(line);
}

// Text ending in a line feed gives a final empty piece, and empty text gives one empty piece.
// Joining the pieces with line feeds thus restores the text exactly.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// The three members are parallel: index j means the same output line in each. `lines` is rewritten
// in place, but its length must not change.
struct Pass {
  std::vector<std::string>& lines;
  const std::vector<bool>& starts_in_string;
  const std::vector<std::string_view>& source_of;

  bool skippable(size_t j) const { return starts_in_string[j] || unicode::is_blank_text(lines[j]); }

  void run(Marker kind) {
    size_t i = 0;
    const size_t n = lines.size();
    while (i < n) {
      if (skippable(i)) {
        ++i;
        continue;
      }
      const size_t indent = unicode::leading_space_length(lines[i]);
      std::vector<std::pair<size_t, size_t>> group;
      size_t j = i;
      while (j < n && !skippable(j) && unicode::leading_space_length(lines[j]) == indent) {
        std::optional<size_t> at = output_marker(lines[j], kind);
        if (!at) break;
        group.emplace_back(j, *at);
        ++j;
      }
      if (group.size() < 2 || !authored_aligned(group, kind)) {
        i = std::max(i + 1, j);
        // If line i has no marker, j is still equal to i, and without the i + 1 the loop would not
        // advance.
        continue;
      }
      align(group);
      i = j;
    }
  }

  bool authored_aligned(const std::vector<std::pair<size_t, size_t>>& group, Marker kind) const {
    std::string_view first = source_of[group[0].first];
    std::string_view second = source_of[group[1].first];
    std::optional<size_t> a = source_marker(first, kind);
    std::optional<size_t> b = source_marker(second, kind);
    // Compares columns as displayed, not bytes, so wide or multi-byte characters before the marker
    // do not spoil the test. A line with no source line has an empty view, hence no marker, and
    // its group stays as printed.
    return a && b && display_width(first.substr(0, *a)) == display_width(second.substr(0, *b));
  }

  void align(const std::vector<std::pair<size_t, size_t>>& group) {
    std::uint64_t target = 0;
    for (auto [line, at] : group) target = std::max(target, display_width(std::string_view(lines[line]).substr(0, at)));
    // With prefixes `a ` and `bcd ` the target is 4: `a` is padded by three spaces and `bcd` by
    // one, so both markers land in column 4. The views point into `lines[line]`, so the new text
    // is built apart before it replaces the old.
    for (auto [line, at] : group) {
      std::string_view text = lines[line];
      std::string_view trimmed = unicode::trim_end_space(text.substr(0, at));
      std::uint64_t width = display_width(trimmed);
      if (width >= target) continue;
      std::string rewritten(trimmed);
      rewritten.append(target - width, ' ');
      rewritten += text.substr(at);
      lines[line] = std::move(rewritten);
    }
  }
};

}  // namespace align_detail

std::optional<size_t> find_arrow(std::string_view line) { return align_detail::arrow_position(line); }

std::string align_lines(std::string_view printed, const std::vector<std::uint64_t>& marks, std::string_view source) {
  using namespace align_detail;
  std::vector<std::string> lines;
  for (std::string_view line : split_lines(printed)) lines.emplace_back(line);

  std::vector<bool> starts_in_string(lines.size());
  StringScan scan;
  for (size_t j = 0; j < lines.size(); ++j) {
    // Stored before the line is scanned, because the flag must tell how the line begins, not how
    // it ends.
    starts_in_string[j] = scan.in_string;
    scan_string_line(lines[j], scan);
  }

  std::vector<std::string_view> source_lines = split_lines(source);
  // A final line feed leaves an empty piece that is no source line. It is dropped so that a mark
  // cannot refer to it.
  if (!source.empty() && source.back() == '\n') source_lines.pop_back();
  for (std::string_view& line : source_lines) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  std::vector<std::string_view> source_of(lines.size());
  for (size_t j = 0; j < lines.size() && j < marks.size(); ++j) {
    if (marks[j] < source_lines.size()) source_of[j] = source_lines[marks[j]];
  }

  Pass pass{lines, starts_in_string, source_of};
  pass.run(Marker::Arrow);
  // Runs after the arrow pass, whose padding shifts the text behind it. The comment columns have
  // to be measured on the lines as they then stand.
  pass.run(Marker::Comment);

  std::string out;
  for (size_t j = 0; j < lines.size(); ++j) {
    if (j > 0) out.push_back('\n');
    out += lines[j];
  }
  return out;
}

}  // namespace velmor::pretty
