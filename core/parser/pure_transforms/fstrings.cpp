// F-strings: a constant String when nothing needs formatting, otherwise an Fstring op whose
// arguments are the literal pieces and replacement fields in order. Formatting happens when the
// op runs. Literal pieces are decoded like strings; format specs stay raw.
#include "core/parser/pure_transforms/rule_handlers.h"
#include "core/parser/transform_helpers.h"

namespace velmor::parser {
namespace {

// Conversion codes of a replacement field: 0 none, 1 !s, 2 !r, 3 !a.
std::int64_t conversion_code(std::string_view text) {
  if (text == "s") return 1;
  if (text == "r") return 2;
  if (text == "a") return 3;
  return 0;
}

bool is_fstring_text(std::string_view kind) {
  return kind == "fstring_text_double" || kind == "fstring_text_single" || kind == "fstring_text_long_double" ||
         kind == "fstring_text_long_single";
}

std::string_view strip_closing_quotes(std::string_view text) {
  auto strip_repeated = [&](std::string_view suffix) {
    while (text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix) {
      text.remove_suffix(suffix.size());
    }
  };
  strip_repeated("\"\"\"");
  strip_repeated("'''");
  strip_repeated("\"");
  strip_repeated("'");
  return text;
}

TransformStatus add_replacement_field(TSNode field, std::string_view source, ir::NodeList& parts) {
  bool debug = false;
  std::int64_t conversion = 0;
  ir::IR spec;
  std::optional<TSNode> expression;
  for (const TSNode& child : named_children(field)) {
    std::string_view kind = kind_of(child);
    if (kind == "fstring_debug") {
      debug = true;
    } else if (kind == "fstring_conversion") {
      conversion = conversion_code(node_text(child, source));
    } else if (kind == "format_spec") {
      spec = make_text_string(child, source);
    } else if (!expression) {
      expression = child;
    }
  }
  if (!expression) return {};
  TRY_TRANSFORM(ir::IR value, transform_node(*expression, source));
  if (debug) {
    // The expression as written, from just after "{", white space included.
    std::uint64_t from = start_of(field) + 1;
    std::uint64_t to = end_of(*expression);
    std::string text(from <= to && to <= source.size() ? source.substr(from, to - from) : std::string_view{});
    text.push_back('=');
    parts.push_back(ir::make_string(std::move(text)));
  }
  parts.push_back(ir::make_tuple(nodes(std::move(value), ir::make_int(conversion), std::move(spec))));
  return {};
}

}  // namespace

TransformResult transform_fstring(const TSNode& node, std::string_view source) {
  ir::NodeList parts;
  NodeVec children = named_children(node);
  for (const TSNode& child : children) {
    std::string_view kind = kind_of(child);
    if (kind == "interpolation") {
      CHECK_TRANSFORM(add_replacement_field(child, source, parts));
    } else if (kind == "escape_sequence" || is_fstring_text(kind)) {
      parts.push_back(ir::make_string(unescape_string(node_text(child, source))));
    }
  }
  if (!children.empty() && end_of(children.back()) < end_of(node)) {
    std::uint64_t from = end_of(children.back());
    std::string_view rest = strip_closing_quotes(source.substr(from, end_of(node) - from));
    if (!rest.empty()) parts.push_back(ir::make_string(unescape_string(rest)));
  }
  if (parts.empty()) return ir::make_string("");
  if (parts.size() == 1 && parts[0].is(ir::IRKind::String)) return std::move(parts[0]);
  return make_op(ir::IROpCode::Fstring, std::move(parts), 0, 0);
}

}  // namespace velmor::parser
