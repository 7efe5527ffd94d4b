// Leaf classes by node kind; the words of the keyword and operator classes come from the
// grammar's own sets. The walk is iterative (a tree cursor), so deep nesting costs no stack.
#include "repl/highlighter.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "core/grammar_info.h"
#include "grammar/language.h"

namespace velmor::repl {

namespace {

// Splits one line of source into styled spans. highlight_line parses the line with tree-sitter,
// walks the tree, has leaf_class choose a style for each leaf by its node kind, and records byte
// ranges for the styled ones. The ranges are then sorted and the gaps between them filled with
// unstyled spans, so that the spans joined together give the line back exactly.
// Highlighter::create sets up the parser and fails with a text when the grammar's version does not
// suit the library.
constexpr std::array<std::string_view, 27> kBuiltinNames = {
    "len",  "str",  "int",  "abs",  "set",   "dir",   "max",   "min",    "sum",    "any",      "all",      "zip",
    "map",  "type", "bool", "list", "dict",  "vars",  "help",  "print",  "float",  "range",    "tuple",    "sorted",
    "filter", "reversed", "enumerate"};

// Palette slot (1 to 9) and boldness of a leaf, or nothing for an unstyled leaf.
std::optional<std::pair<int, bool>> leaf_class(std::string_view kind, std::string_view text) {
  static constexpr std::array<std::string_view, 10> kPunctuation = {"(", ")", ",", ".", ":", ";", "[", "]", "{", "}"};
  if (std::find(kPunctuation.begin(), kPunctuation.end(), kind) != kPunctuation.end()) return std::pair{9, false};
  if (kind == "=") return std::pair{8, false};
  // Tested ahead of the grammar's keyword set, so these constants keep slot 2 even if that set
  // lists them as well.
  if (kind == "true" || kind == "false" || kind == "none") return std::pair{2, true};
  if (kind == "set" || kind == "dict" || kind == "list" || kind == "tuple") return std::pair{3, false};
  // These are node kinds, not source words: a literal of kind "float" gets slot 4, while the name
  // float arrives as an "identifier" and gets slot 6 through is_builtin_name.
  if (kind == "integer" || kind == "decimal" || kind == "float" || kind == "imaginary") return std::pair{4, false};
  if (kind == "string") return std::pair{5, false};
  if (kind == "comment") return std::pair{7, false};
  if (kind == "identifier") {
    if (is_builtin_name(text)) return std::pair{6, false};
    return std::nullopt;
  }
  const grammar::GrammarInfo& info = grammar::ensure_grammar_info();
  if (info.keywords.contains(kind)) return std::pair{1, true};
  if (info.operators.contains(kind)) return std::pair{8, false};
  return std::nullopt;
}

// A half-open byte range of the line, with 32-bit offsets as tree-sitter uses them.
struct Range {
  uint32_t start;
  uint32_t end;
  Style style;
};

}  // namespace

bool is_builtin_name(std::string_view text) {
  return std::find(kBuiltinNames.begin(), kBuiltinNames.end(), text) != kBuiltinNames.end();
}

std::optional<std::string> set_language_error(TSParser* parser) {
  const TSLanguage* language = tree_sitter_velmor();
  // The library refuses a grammar whose version lies outside its supported range; an empty result
  // means success.
  if (ts_parser_set_language(parser, language)) return std::nullopt;
  return fmt::format("Incompatible language version {}. Expected minimum {}, maximum {}", ts_language_version(language),
                     TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION, TREE_SITTER_LANGUAGE_VERSION);
}

tl::expected<Highlighter, std::string> Highlighter::create(const std::array<Rgb, 9>& palette) {
  TSParser* parser = ts_parser_new();
  if (std::optional<std::string> error = set_language_error(parser)) {
    // No Highlighter owns the parser yet at this point, so it has to be freed by hand.
    ts_parser_delete(parser);
    return tl::unexpected(*error);
  }
  return Highlighter(parser, palette);
}

StyledLine Highlighter::highlight_line(std::string_view line) const {
  // The null argument means there is no earlier tree to reuse: each call parses the line from
  // scratch.
  TSTree* tree = ts_parser_parse_string(parser_.get(), nullptr, line.data(), static_cast<uint32_t>(line.size()));
  if (!tree) return {Span{std::string(line), Style{}}};
  std::vector<Range> ranges;
  TSTreeCursor cursor = ts_tree_cursor_new(ts_tree_root_node(tree));
  // False after climbing to a parent whose children are done. Without it the walk would enter the
  // same children again and never end.
  bool descend = true;
  while (true) {
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    const std::string_view kind = ts_node_type(node);
    const bool skipped = kind == "\t" || kind == "\n" || kind == " ";
    // Whitespace nodes are neither entered nor styled; their text comes back later as part of an
    // unstyled gap.
    if (descend && !skipped && ts_node_child_count(node) > 0 && ts_tree_cursor_goto_first_child(&cursor)) continue;
    if (descend && !skipped && ts_node_child_count(node) == 0) {
      // Offsets are held to the line's length, since substr throws when its start lies past the
      // end.
      const uint32_t start = std::min<uint32_t>(ts_node_start_byte(node), static_cast<uint32_t>(line.size()));
      const uint32_t end = std::min<uint32_t>(ts_node_end_byte(node), static_cast<uint32_t>(line.size()));
      if (auto cls = leaf_class(kind, line.substr(start, end - start))) {
        // Slots count from 1 and the palette from 0, so slot 9 reads palette_[8].
        ranges.push_back(Range{start, end, Style{palette_[static_cast<size_t>(cls->first - 1)], cls->second}});
      }
    }
    if (ts_tree_cursor_goto_next_sibling(&cursor)) {
      descend = true;
      continue;
    }
    if (!ts_tree_cursor_goto_parent(&cursor)) break;
    descend = false;
  }
  // The cursor goes before the tree it walks. The ranges hold offsets and styles alone, so they
  // outlive both.
  ts_tree_cursor_delete(&cursor);
  ts_tree_delete(tree);
  std::stable_sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });

  StyledLine spans;
  size_t p = 0;
  for (const Range& range : ranges) {
    // Empty ranges and those already covered are dropped, and one that overlaps the previous range
    // starts where that ended. For "x = 12" with "=" styled at 2 to 3 and "12" at 4 to 6, the
    // spans are "x ", "=", " " and "12".
    if (range.end <= range.start || range.end <= p) continue;
    const size_t start = std::max<size_t>(range.start, p);
    if (start > p) spans.push_back(Span{std::string(line.substr(p, start - p)), Style{}});
    spans.push_back(Span{std::string(line.substr(start, range.end - start)), range.style});
    p = std::max<size_t>(p, range.end);
  }
  // Adds the unstyled rest of the line. An empty line gives one empty span, so the result has at
  // least one.
  if (p < line.size() || spans.empty()) spans.push_back(Span{std::string(line.substr(p)), Style{}});
  return spans;
}

}  // namespace velmor::repl
