// The formatter's entry: parse, convert, print, align, and clean up blank lines, trailing white
// space and the final line feed. A text that does not parse gives the syntax-error report and
// nothing else. The clean-up leaves every line that begins inside a string literal, and the
// white space before a line feed inside one, exactly as printed: string contents are data.
#include "tools/pretty/mod.h"

#include <fmt/format.h>

#include <memory>
#include <vector>

#include "core/unicode_text.h"
#include "grammar/language.h"
#include "tools/errors/syntax_error_report.h"
#include "tools/pretty/align.h"
#include "tools/pretty/convert.h"
#include "tools/pretty/layout.h"
#include "tools/pretty/messages.h"

namespace velmor::pretty {

namespace mod_detail {

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
using ParserPtr = std::unique_ptr<TSParser, ParserDeleter>;
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

TreePtr parse(TSParser* parser, std::string_view text) {
  return TreePtr(ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size())));
}

// One line of the printed text and what the string scan says of it.
struct Line {
  std::string_view text;
  bool starts_in_string;
  bool ends_in_string;
};

// Lines at line feeds, a final line feed starting no further line. The carriage return before a
// line feed goes with it, unless that line feed lies inside a string.
std::vector<Line> scanned_lines(std::string_view text) {
  std::vector<Line> lines;
  StringScan scan;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    bool starts_in = scan.in_string;
    scan_string_line(line, scan);
    if (end != std::string_view::npos && !scan.in_string && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back({line, starts_in, scan.in_string});
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

bool is_blank(const Line& line) { return !line.starts_in_string && unicode::is_blank_text(line.text); }

// Steps of the clean-up: runs of blank lines shrink to one empty line, blank lines at the start
// go, trailing white space goes, and the text ends in exactly one line feed.
std::string clean_up(std::string_view text) {
  std::vector<Line> lines = scanned_lines(text);
  std::vector<Line> kept;
  size_t blanks = 0;
  for (const Line& line : lines) {
    if (!is_blank(line)) {
      kept.push_back(line);
      blanks = 0;
    } else if (blanks++ == 0) {
      kept.push_back({std::string_view(), false, false});
    }
  }
  size_t first = 0;
  while (first < kept.size() && is_blank(kept[first])) ++first;
  std::string out;
  for (size_t i = first; i < kept.size(); ++i) {
    const Line& line = kept[i];
    if (i > first) out.push_back('\n');
    if (line.starts_in_string || line.ends_in_string) {
      out += line.text;
    } else {
      out += unicode::trim_end_space(line.text);
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out.push_back('\n');
  return out;
}

bool first_line_blank(std::string_view rest) {
  if (rest.empty()) return false;
  size_t end = rest.find('\n');
  return unicode::is_blank_text(rest.substr(0, end));
}

}  // namespace mod_detail

tl::expected<std::string, std::string> format_code(std::string_view source, const FormatOptions& options) {
  using namespace mod_detail;
  if (options.indent_size > 64) return tl::unexpected(fmt::format(msg::kIndentOutOfRange, options.indent_size));

  std::string_view interpreter;
  std::string_view rest = source;
  if (source.size() >= 2 && source.substr(0, 2) == "#!") {
    size_t end = source.find('\n');
    interpreter = end == std::string_view::npos ? source : source.substr(0, end + 1);
    rest = source.substr(interpreter.size());
  }

  const TSLanguage* language = tree_sitter_velmor();
  const std::uint32_t version = ts_language_version(language);
  if (version < TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION || version > TREE_SITTER_LANGUAGE_VERSION) {
    return tl::unexpected(fmt::format(msg::kFailedToSetLanguage,
                                      fmt::format(msg::kIncompatibleLanguage, version,
                                                  TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION,
                                                  TREE_SITTER_LANGUAGE_VERSION)));
  }
  ParserPtr parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), language)) {
    return tl::unexpected(fmt::format(msg::kFailedToSetLanguage,
                                      fmt::format(msg::kIncompatibleLanguage, version,
                                                  TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION,
                                                  TREE_SITTER_LANGUAGE_VERSION)));
  }
  TreePtr tree = parse(parser.get(), rest);
  if (!tree) return tl::unexpected(std::string(msg::kParseFailed));
  TSNode root = ts_tree_root_node(tree.get());
  if (ts_node_has_error(root)) {
    // Reported against the caller's whole text, so that its lines are the caller's.
    ts_parser_reset(parser.get());
    TreePtr whole = parse(parser.get(), source);
    if (!whole) return tl::unexpected(std::string(msg::kSyntaxError));
    std::optional<std::string> report = tools::syntax_error_report(ts_tree_root_node(whole.get()), source);
    return tl::unexpected(report ? std::move(*report) : std::string(msg::kSyntaxError));
  }

  DocArena arena;
  ConvertContext ctx{arena, rest, options.indent_size, 0, conversion_stack_floor()};
  DocId doc = convert_node(ctx, root);
  LayoutResult printed = layout_doc(arena, doc, options.line_length);
  std::string aligned = options.align ? align_lines(printed.text, printed.line_marks, rest) : std::move(printed.text);
  std::string text = clean_up(aligned);

  if (interpreter.empty()) return text;
  // Nothing but the interpreter line: its own line feed ends the file (appending the blank
  // text's would add a line at every run).
  if (text == "\n" && interpreter.back() == '\n') return std::string(interpreter);
  std::string result(interpreter);
  if (first_line_blank(rest) && text != "\n") result.push_back('\n');
  result += text;
  return result;
}

}  // namespace velmor::pretty
