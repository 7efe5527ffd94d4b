// `match` expressions and their patterns. Only the match op carries a span; cases are plain
// tuples [pattern, guard or None, body] and patterns are the IR pattern variants. A lone
// alternative is never wrapped in PatternOr, and a star item inside a tuple pattern is the
// tuple ["*", name] rather than a pattern variant of its own.
#include <fmt/format.h>

#include "core/parser/messages.h"
#include "core/parser/pure_transforms/rule_handlers.h"
#include "core/parser/transform_helpers.h"

namespace velmor::parser {
namespace {

// The name of a pattern_var or pattern_star: its first named child must be an identifier.
tl::expected<std::string, std::string> pattern_name(const TSNode& node, std::string_view source, std::string_view empty,
                                                    fmt::format_string<std::string_view> wrong_kind) {
  NodeVec children = named_children(node);
  if (children.empty()) return fail_at(node, empty);
  if (kind_of(children[0]) != "identifier") return fail_at(children[0], fmt::format(wrong_kind, kind_of(children[0])));
  return std::string(node_text(children[0], source));
}

}  // namespace

TransformResult transform_match_expr(const TSNode& node, std::string_view source) {
  NodeVec children = named_children(node);
  if (children.empty()) return fail_at(node, msg::kMatchWithoutValue);
  TRY_TRANSFORM(ir::IR value, transform_node(children[0], source));
  ir::NodeList cases;
  for (std::size_t i = 1; i < children.size(); ++i) {
    if (kind_of(children[i]) != "match_case") continue;
    TRY_TRANSFORM(ir::IR match_case, transform_node(children[i], source));
    cases.push_back(std::move(match_case));
  }
  return make_op(ir::IROpCode::OpMatch, nodes(std::move(value), ir::make_tuple(std::move(cases))), start_of(node),
                 end_of(node));
}

TransformResult transform_match_case(const TSNode& node, std::string_view source) {
  std::optional<ir::IR> pattern;
  std::optional<ir::IR> body;
  for (const TSNode& child : named_children(node)) {
    std::string_view kind = kind_of(child);
    if (kind == "pattern") {
      TRY_TRANSFORM(pattern, transform_node(child, source));
    } else if (kind == "block") {
      TRY_TRANSFORM(body, transform_node(child, source));
    }
  }
  ir::IR guard;
  if (auto guard_node = child_by_field(node, kGuardField)) {
    TRY_TRANSFORM(guard, transform_node(*guard_node, source));
  }
  if (!pattern) return fail_at(node, msg::kCaseWithoutPattern);
  if (!body) return fail_at(node, msg::kCaseWithoutBlock);
  return ir::make_tuple(nodes(std::move(*pattern), std::move(guard), std::move(*body)));
}

TransformResult transform_pattern(const TSNode& node, std::string_view source) {
  NodeVec children = named_children(node);
  if (children.empty()) return fail_at(node, msg::kPatternEmpty);
  return transform_node(children[0], source);
}

TransformResult transform_pattern_or(const TSNode& node, std::string_view source) {
  NodeVec children = named_children(node);
  if (children.empty()) return fail_at(node, msg::kPatternOrEmpty);
  if (children.size() == 1) return transform_node(children[0], source);
  TRY_TRANSFORM(ir::NodeList alternatives, transform_all(children, source));
  return ir::make_pattern_or(std::move(alternatives));
}

TransformResult transform_pattern_var(const TSNode& node, std::string_view source) {
  TRY_TRANSFORM(std::string name, pattern_name(node, source, msg::kPatternVarEmpty, msg::kPatternVarNotName));
  return ir::make_pattern_var(std::move(name));
}

TransformResult transform_pattern_star(const TSNode& node, std::string_view source) {
  TRY_TRANSFORM(std::string name, pattern_name(node, source, msg::kPatternStarEmpty, msg::kPatternStarNotName));
  return ir::make_tuple(nodes(ir::make_string("*"), ir::make_string(std::move(name))));
}

TransformResult transform_pattern_enum(const TSNode& node, std::string_view source) {
  auto enum_name = child_by_field(node, kEnumNameField);
  if (!enum_name) return fail_at(node, msg::kPatternEnumWithoutEnum);
  auto variant_name = child_by_field(node, kVariantNameField);
  if (!variant_name) return fail_at(node, msg::kPatternEnumWithoutVariant);
  return ir::make_pattern_enum(
      ir::PatternEnumNode{std::string(node_text(*enum_name, source)), std::string(node_text(*variant_name, source))});
}

TransformResult transform_pattern_struct(const TSNode& node, std::string_view source) {
  auto struct_name = child_by_field(node, kStructNameField);
  if (!struct_name) return fail_at(node, msg::kPatternStructWithoutName);
  ir::PatternStructNode pattern;
  pattern.name = std::string(node_text(*struct_name, source));
  if (auto variant = child_by_field(node, kVariantNameField)) pattern.variant = std::string(node_text(*variant, source));
  // Every child under the field `fields`, in source order; a cursor is the only way to see a
  // repeated field's children one by one.
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      const char* field = ts_tree_cursor_current_field_name(&cursor);
      if (field != nullptr && std::string_view(field) == "fields") {
        pattern.fields.emplace_back(node_text(ts_tree_cursor_current_node(&cursor), source));
      }
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return ir::make_pattern_struct(std::move(pattern));
}

TransformResult transform_pattern_tuple(const TSNode& node, std::string_view source) {
  ir::NodeList items;
  for (const TSNode& child : named_children(node)) {
    std::string_view kind = kind_of(child);
    if (kind == "pattern_items") {
      TRY_TRANSFORM(ir::NodeList inner, transform_all(named_children(child), source));
      for (ir::IR& item : inner) items.push_back(std::move(item));
    } else if (kind.substr(0, 7) == "pattern") {
      TRY_TRANSFORM(ir::IR item, transform_node(child, source));
      items.push_back(std::move(item));
    }
  }
  return ir::make_pattern_tuple(std::move(items));
}

// A literal, or a number with a minus sign: -1 and -2.5 are the Int and Float themselves, as a
// negative bound of a slice is; a negated big, imaginary or decimal number stays Neg(number).
TransformResult transform_pattern_literal(const TSNode& node, std::string_view source) {
  NodeVec children = named_children(node);
  if (children.empty()) return fail_at(node, msg::kPatternLiteralEmpty);
  TRY_TRANSFORM(ir::IR value, transform_node(children[0], source));
  const bool negated = ts_node_child_count(node) > 1 && !ts_node_is_named(ts_node_child(node, 0));
  if (!negated) return ir::make_pattern_literal(std::move(value));
  if (value.is(ir::IRKind::Int)) {
    return ir::make_pattern_literal(
        ir::make_int(static_cast<std::int64_t>(0ULL - static_cast<std::uint64_t>(value.int_value()))));
  }
  if (value.is(ir::IRKind::Float)) return ir::make_pattern_literal(ir::make_float(-value.float_value()));
  if (value.is(ir::IRKind::BigInt) && value.text() == "9223372036854775808")
    return ir::make_pattern_literal(ir::make_int(INT64_MIN));
  return ir::make_pattern_literal(make_op(ir::IROpCode::Neg, nodes(std::move(value)), 0, 0));
}

TransformResult transform_pattern_wildcard(const TSNode&, std::string_view) { return ir::make_pattern_wildcard(); }

}  // namespace velmor::parser
