// The linter driver: the order of the checks, the driver's own codes (E100, W100, W101, W102,
// W300, E400), inline suppression and the final order.
#include "tools/linter/lint_driver.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/parser/error_position.h"
#include "core/parser/transform.h"
#include "core/pipeline/semantic/semantic_driver.h"
#include "core/semantic/semantic_analyzer.h"
#include "grammar/language.h"
#include "tools/errors/syntax_error_report.h"
#include "tools/lint_cfg/cfg_lints.h"
#include "tools/linter/lint_messages.h"
#include "tools/linter/lint_tree.h"
#include "tools/linter/scope_analysis.h"
#include "tools/linter/semantic_checks.h"
#include "tools/pretty/mod.h"

namespace velmor::lint {
namespace lint_driver_detail {

using Lines = std::vector<std::string_view>;

// Runs the linter's checks over one source text and merges their findings into one sorted list.
// lint_code drives everything: it parses once, wraps the tree in a LintTree for the tree checks,
// and lets each step append to a shared vector that later steps filter. The semantic driver step
// parses again for itself and turns byte offsets into line and column through CharPositions. The
// order of steps matters, because suppression and disabled codes can only remove what is already
// in the vector, and sorting comes last. A syntax finding ends the run early.
struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
using TreeRef = std::unique_ptr<TSTree, TreeDeleter>;

bool language_version_ok() {
  const std::uint32_t v = ts_language_version(tree_sitter_velmor());
  return v >= kMinLanguageVersion && v <= kMaxLanguageVersion;
}

// A fresh parser per parse, released before the tree is used.
TreeRef parse(std::string_view source) {
  // tree-sitter takes the length as a 32-bit number, so a longer source would be cut short by the
  // cast below. The caller sees the same null as for a failed parse.
  if (source.size() > UINT32_MAX) return nullptr;
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), tree_sitter_velmor())) return nullptr;
  // The parser is deleted on return; a TSTree does not depend on the parser that made it.
  return TreeRef(ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<std::uint32_t>(source.size())));
}

// Fills the fields every finding needs. The end position, source line and suggestion stay empty
// for the caller to add.
Diagnostic simple(std::string_view code, Severity severity, std::string message, std::uint64_t line,
                  std::uint64_t column) {
  Diagnostic d;
  d.code = std::string(code);
  d.message = std::move(message);
  d.severity = severity;
  d.line = line;
  d.column = column;
  return d;
}

// An unsigned decimal: an optional "+", digits only; nothing on anything else or an overflow.
std::optional<std::uint64_t> read_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit, so the end must be compared too:
  // "12" and "+12" give 12, while "12x", "-3" and a number too large for 64 bits give nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace lint_driver_detail

std::pair<std::uint64_t, std::uint64_t> syntax_report_position(std::string_view report) {
  using lint_driver_detail::read_unsigned;
  constexpr std::string_view kAtLine = "at line ", kColumn = ", column ";
  std::size_t at = report.find(kAtLine);
  if (at == std::string_view::npos) return {1, 1};
  std::string_view after = report.substr(at + kAtLine.size());
  std::size_t comma = after.find(kColumn);
  if (comma == std::string_view::npos) return {1, 1};
  std::string_view column = after.substr(comma + kColumn.size());
  while (!column.empty() && !(column.back() >= '0' && column.back() <= '9')) column.remove_suffix(1);
  return {read_unsigned(after.substr(0, comma)).value_or(1), read_unsigned(column).value_or(1)};
}

Diagnostic transform_failure_diagnostic(std::string_view failure, std::string_view source) {
  const parser::ErrorPosition marker = parser::split_error_position(failure);
  CharPosition at;
  // Without an offset in the failure text, or with an empty source, the position keeps its
  // default.
  if (marker.offset && !source.empty()) at = CharPositions(source).at(*marker.offset);
  Diagnostic d = lint_driver_detail::simple("E400", Severity::Error, parser::strip_error_prefix(failure), at.line,
                                            at.column);
  d.source_line = source_line_of(split_source_lines(source), at.line);
  return d;
}

namespace lint_driver_detail {

void style_checks(std::string_view source, const Lines& lines, std::vector<Diagnostic>& out) {
  pretty::FormatOptions options;
  options.indent_size = 4;
  options.line_length = 120;
  options.align = true;
  auto formatted = pretty::format_code(source, options);
  // If the formatter gives no result, the comparison is skipped without a finding, and the
  // trailing space check below still runs.
  if (formatted && *formatted != source) {
    const Lines wanted = split_source_lines(*formatted);
    const std::size_t common = std::min(wanted.size(), lines.size());
    // Lines are compared by index, not aligned as a diff would be. One line inserted by the
    // formatter near the top can therefore make many of the following lines differ, each with its
    // own W100.
    for (std::size_t i = 0; i < common; ++i) {
      if (lines[i] == wanted[i]) continue;
      Diagnostic d = simple("W100", Severity::Warning, std::string(msg::kLineDiffers), i + 1, 1);
      d.source_line = std::string(lines[i]);
      d.suggestion = std::string(wanted[i]);
      out.push_back(std::move(d));
    }
    if (wanted.size() != lines.size())
      out.push_back(simple("W102", Severity::Info, fmt::format(msg::kLineCount, wanted.size(), lines.size()),
                           lines.size(), 1));
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view kept = trim_trailing_unicode_space(lines[i]);
    if (kept.size() == lines[i].size()) continue;
    // The column is the first byte of the trailing space: for "x = 1  " five bytes are kept, so it
    // is 6.
    Diagnostic d = simple("W101", Severity::Warning, std::string(msg::kTrailingWhitespace), i + 1, kept.size() + 1);
    d.source_line = std::string(lines[i]);
    d.suggestion = std::string(kept);
    out.push_back(std::move(d));
  }
}

// W300: statements after return, break, continue or raise in the same block.
void unreachable_statements(const LintTree& tree, const Lines& lines, std::vector<Diagnostic>& out) {
  std::vector<NodeId> stack{tree.root()};
  while (!stack.empty()) {
    NodeId id = stack.back();
    stack.pop_back();
    // Every child is pushed, so nested blocks are checked on their own, with their own terminator.
    // Findings may come out of source order here; lint_code sorts them later.
    for (NodeId c : tree.children(id)) stack.push_back(c);
    if (!tree.is(id, "block")) continue;
    std::string_view terminator;
    for (NodeId c : tree.children(id)) {
      if (!tree.is(c, "statement")) continue;
      NodeId inner = tree.first_named_child(c, true);
      if (inner == kNoNode) continue;
      if (!terminator.empty()) {
        out.push_back(node_diagnostic(tree, inner, lines, "W300", Severity::Warning,
                                      fmt::format(msg::kUnreachable, terminator)));
        // The first terminator is kept for the rest of the block. In a block of return, break and
        // a call, both the break and the call are reported as following the return.
        continue;
      }
      std::string_view kind = tree[inner].kind;
      if (kind == "return_stmt") terminator = "return";
      else if (kind == "break_stmt") terminator = "break";
      else if (kind == "continue_stmt") terminator = "continue";
      else if (kind == "raise_stmt") terminator = "raise";
    }
  }
}

// Levels other than 0 and 1 all become Hint; Info is never produced here.
Severity semantic_severity(std::uint8_t level) {
  return level == 0 ? Severity::Error : level == 1 ? Severity::Warning : Severity::Hint;
}

// Step 5: the transforms and the semantic driver over a fresh parse.
void semantic_driver_checks(std::string_view source, const Lines& lines, std::vector<Diagnostic>& out) {
  // The early returns here add no finding. When the syntax check is on, lint_code has already
  // stopped on such a source; when it is off, this step is simply left out.
  if (!language_version_ok()) return;
  TreeRef tree = parse(source);
  if (!tree) return;
  TSNode root = ts_tree_root_node(tree.get());
  if (ts_node_has_error(root)) return;
  std::string failure;
  auto program = parser::transform_to_ir(root, source);
  if (program) {
    semantic::SemanticAnalyzer analyzer = semantic::new_semantic_analyzer();
    // Must be set before the analysis below, which receives the analyzer.
    analyzer.optimize_override = semantic::Override::ForcedOff;
    auto analysis = semantic::analyze_with_diagnostics(analyzer, std::move(*program));
    if (analysis) {
      const CharPositions positions(source);
      // The earlier steps' I103 findings give way to those of the driver. The erase has to come
      // before the loop, or it would remove the driver's own as well, and it is reached only after
      // a successful analysis, so a failure leaves the earlier ones in place.
      std::erase_if(out, [](const Diagnostic& d) { return d.code == "I103"; });
      for (const semantic::SemanticDiagnostic& s : analysis->diagnostics) {
        const CharPosition start = positions.at(s.start_byte);
        const CharPosition end = positions.at(s.end_byte);
        Diagnostic d = simple(s.code, semantic_severity(s.severity), s.message, start.line, start.column);
        d.end_line = end.line;
        d.end_column = end.column;
        d.source_line = source_line_of(lines, start.line);
        out.push_back(std::move(d));
      }
      return;
    }
    failure = std::move(analysis.error());
  } else {
    failure = std::move(program.error());
  }
  // Reached when either the transform or the analysis fails; both end as a single E400.
  out.push_back(transform_failure_diagnostic(failure, source));
}

// Tells whether the character starting at byte i is a letter, a number or an underscore. Malformed
// UTF-8 counts as no word character.
bool is_word_character(std::string_view text, std::size_t i) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                            static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
  if (n <= 0) return false;
  if (cp == '_') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// What a comment suppresses: nothing, every code (an empty list), or the codes listed.
std::optional<std::vector<std::string>> suppression(std::string_view comment) {
  if (comment.empty() || comment.front() != '#') return std::nullopt;
  std::string_view r = trim_leading_unicode_space(comment.substr(1));
  if (r.size() < 4 || r.substr(0, 4) != "noqa") return std::nullopt;
  if (r.size() == 4) return std::vector<std::string>{};
  // Keeps longer words from matching: "# noqable" suppresses nothing.
  if (is_word_character(r, 4)) return std::nullopt;
  std::string_view s = trim_leading_unicode_space(r.substr(4));
  std::vector<std::string> codes;
  // Without a colon the list stays empty, which means every code, so "# noqa W100" silences more
  // than W100.
  if (s.empty() || s.front() != ':') return codes;
  std::string_view list = s.substr(1);
  while (true) {
    std::size_t comma = list.find(',');
    // Without a further comma, comma is npos and substr takes the rest of the list, so the last
    // piece needs no special case.
    std::string_view piece = trim_leading_unicode_space(list.substr(0, comma));
    std::size_t end = 0, n = 0;
    while (end < piece.size() && !unicode_space_at(piece, end, n)) end += n;
    std::string_view word = piece.substr(0, end);
    // Only the first word of a piece is used: "# noqa: W100 long line, W101" gives W100 and W101.
    // Words starting with "-" are dropped. If no word remains, the empty list again stands for
    // every code.
    if (!word.empty() && word.front() != '-') codes.emplace_back(word);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return codes;
}

void apply_suppressions(const LintTree& tree, std::vector<Diagnostic>& out) {
  std::map<std::uint64_t, std::vector<std::string>> table;  // an empty list: every code
  std::vector<NodeId> stack{tree.root()};
  while (!stack.empty()) {
    NodeId id = stack.back();
    stack.pop_back();
    for (NodeId c : tree.children(id)) stack.push_back(c);
    if (!tree.is(id, "comment")) continue;
    // Keyed by the 1-based line on which the comment starts, to match Diagnostic::line. A finding
    // that spans several lines is therefore suppressed only from its first line.
    if (auto codes = suppression(tree.text(id))) table[std::uint64_t{tree[id].start.row} + 1] = std::move(*codes);
  }
  if (table.empty()) return;
  std::erase_if(out, [&](const Diagnostic& d) {
    auto it = table.find(d.line);
    if (it == table.end()) return false;
    return it->second.empty() || std::find(it->second.begin(), it->second.end(), d.code) != it->second.end();
  });
}

}  // namespace lint_driver_detail

// Records where each line starts, once, so that at() can find a line by binary search. The leading
// 0 stands for the first line and is there even for an empty source.
CharPositions::CharPositions(std::string_view source) : source_(source), line_starts_{0} {
  for (std::size_t i = 0; i < source.size(); ++i)
    if (source[i] == '\n') line_starts_.push_back(i + 1);
}

// The characters consumed before `offset` are those that start below it: the column counts the
// lead bytes between the start of the line and the offset.
CharPosition CharPositions::at(std::uint64_t offset) const {
  const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(offset, source_.size()));
  auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), end);
  const std::size_t line_index = static_cast<std::size_t>(it - line_starts_.begin()) - 1;
  CharPosition p;
  p.line = line_index + 1;
  // Bytes of the form 10xxxxxx continue a character and are not counted, so a two-byte letter
  // moves the column by one.
  for (std::size_t i = line_starts_[line_index]; i < end; ++i)
    if ((static_cast<unsigned char>(source_[i]) & 0xC0) != 0x80) ++p.column;
  return p;
}

std::vector<Diagnostic> lint_code(std::string_view source, const LintOptions& options) {
  using namespace lint_driver_detail;
  // Step 0.
  const Lines lines = split_source_lines(source);
  std::vector<Diagnostic> out;

  // Step 1: the main parse and the syntax check.
  const bool version_ok = language_version_ok();
  // A null tree is allowed from here on: with the syntax check off, the steps that need a tree are
  // skipped, while the style checks still run on the text.
  TreeRef tree = version_ok ? parse(source) : nullptr;
  if (options.check_syntax) {
    if (!version_ok) {
      const std::uint32_t v = ts_language_version(tree_sitter_velmor());
      out.push_back(simple("E100", Severity::Error,
                           fmt::format(msg::kIncompatibleLanguage, v, kMinLanguageVersion, kMaxLanguageVersion), 1, 1));
      // This and the other early returns of the step skip everything below, so neither noqa
      // comments nor disabled_codes affect an E100.
      return out;
    }
    if (!tree) {
      out.push_back(simple("E100", Severity::Error, std::string(msg::kParseFailed), 1, 1));
      return out;
    }
    if (auto report = tools::syntax_error_report(ts_tree_root_node(tree.get()), source)) {
      // The position is read before the report is moved into the diagnostic on the next line.
      auto [line, column] = syntax_report_position(*report);
      Diagnostic d = simple("E100", Severity::Error, std::move(*report), line, column);
      d.source_line = source_line_of(lines, line);
      out.push_back(std::move(d));
      return out;
    }
  }
  std::optional<LintTree> view;
  // Declared after tree, so the view is destroyed before the tree it was built from.
  if (tree) view.emplace(ts_tree_root_node(tree.get()), source);

  // Step 2: style.
  if (options.check_style) style_checks(source, lines, out);

  // Step 3: the semantic checks over the syntax tree.
  if (options.check_semantic && view) {
    const StructTable structs = build_struct_table(*view);
    lint_scope_analysis(*view, lines, structs, options.check_names, out);
    unreachable_statements(*view, lines, out);
    lint_semantic_checks(*view, lines, options, out);
  }

  // Step 4: the control-flow lints (check_ir). They append the list they return here, unchanged
  // and in their order, when the main parse gave a tree: `cfg_lints(root, source)`.
  if (options.check_ir && view) {
    auto flow = lint_cfg::cfg_lints(ts_tree_root_node(tree.get()), source);
    // An internal error of the flow analyses (a broken graph) is no finding: it ends the call,
    // and the Python boundary raises it as RuntimeError.
    if (!flow) throw std::runtime_error(flow.error());
    for (lint_cfg::FlowDiagnostic& f : *flow) {
      Diagnostic d;
      d.code = std::move(f.code);
      d.message = std::move(f.message);
      // The cast carries the number over unchanged, so FlowSeverity must number its levels as
      // Severity does.
      d.severity = static_cast<Severity>(f.severity);
      d.line = f.line;
      d.column = f.column;
      d.source_line = std::move(f.source_line);
      out.push_back(std::move(d));
    }
  }

  // Step 5: the semantic driver over the IR.
  if (options.check_semantic) semantic_driver_checks(source, lines, out);

  // Step 6: suppression comments.
  if (view) apply_suppressions(*view, out);

  // Step 7: disabled codes.
  if (!options.disabled_codes.empty())
    std::erase_if(out, [&](const Diagnostic& d) { return options.disabled_codes.count(d.code) > 0; });

  // Step 8: by position; equal positions keep the order of the steps.
  std::stable_sort(out.begin(), out.end(), [](const Diagnostic& a, const Diagnostic& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
  });
  return out;
}

}  // namespace velmor::lint
