// List, tuple, set and dict literals. Without spreads a literal is one op over its items. With
// a spread (*xs, **m) it becomes a call of a runtime builtin that receives every element tagged
// with whether it is spliced or added, in source order. dict(iterable, ...) turns the iterable
// into a dict with the builtin `dict` and splices it first.
#include "core/parser/messages.h"
#include "core/parser/pure_transforms/rule_handlers.h"
#include "core/parser/transform_helpers.h"

namespace velmor::parser {
namespace {

using ir::IROpCode;

constexpr std::string_view kDictSpreadBuiltin = "__velmor_spread_dict";

// One element of a literal in source order, kept until it is known whether a spread occurs,
// so that each value is built once and lands in exactly one of the two result shapes.
struct LiteralElement {
  bool spread = false;
  ir::IR key;  // dict entries only
  ir::IR value;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

ir::IR flagged_entry(LiteralElement& element, bool has_key) {
  ir::NodeList parts = nodes(ir::make_bool(element.spread));
  if (has_key && !element.spread) parts.push_back(std::move(element.key));
  parts.push_back(std::move(element.value));
  return make_op(IROpCode::TupleLiteral, std::move(parts), element.start, element.end);
}

ir::IR make_spread_call(std::string_view builtin, ir::NodeList flagged, std::uint64_t start, std::uint64_t end) {
  ir::IR carrier = make_op(IROpCode::TupleLiteral, std::move(flagged), start, end);
  return make_call(ir::make_ref(std::string(builtin)), nodes(std::move(carrier)), {}, start, end);
}

ir::IR make_dict_call(ir::IR source_ir, std::uint64_t start, std::uint64_t end) {
  return make_call(ir::make_ref("dict"), nodes(std::move(source_ir)), {}, start, end);
}

// The element an entry of a collection's items stands for: the entry itself, or the one node a
// collection_item wraps (none when it wraps nothing).
std::optional<TSNode> element_node(const TSNode& entry) {
  if (node_kind(entry) != NodeKind::CollectionItem) return entry;
  NodeVec inner = named_children(entry);
  if (inner.empty()) return std::nullopt;
  return inner[0];
}

struct DictBuilder {
  std::vector<LiteralElement> elements;
  bool has_spread = false;
};

TransformStatus add_dict_entry(const TSNode& entry, std::string_view source, DictBuilder& builder) {
  std::string_view kind = kind_of(entry);
  NodeVec parts = named_children(entry);
  LiteralElement element;
  element.start = start_of(entry);
  element.end = end_of(entry);
  if (kind == "colon_pair" || kind == "dict_pair") {
    if (parts.size() < 2) return {};
    TRY_TRANSFORM(element.key, transform_node(parts[0], source));
    TRY_TRANSFORM(element.value, transform_node(parts[1], source));
  } else if (kind == "dict_kwarg") {
    if (parts.size() < 2) return {};
    element.key = make_text_string(parts[0], source);
    TRY_TRANSFORM(element.value, transform_node(parts[1], source));
  } else if (kind == "dict_spread") {
    if (parts.empty()) return fail_at(entry, msg::kDictSpreadWithoutValue);
    element.spread = true;
    TRY_TRANSFORM(element.value, transform_node(parts[0], source));
    builder.has_spread = true;
  } else {
    return {};
  }
  builder.elements.push_back(std::move(element));
  return {};
}

// Every entry of a dict's items, the builder's list sized once for them: grown from empty, it
// moved its records again at each doubling.
TransformStatus add_dict_entries(const TSNode& items, std::string_view source, DictBuilder& builder) {
  const NodeVec entries = named_children(items);
  builder.elements.reserve(builder.elements.size() + entries.size());
  for (const TSNode& entry : entries) CHECK_TRANSFORM(add_dict_entry(entry, source, builder));
  return {};
}

ir::IR finish_dict(const TSNode& node, DictBuilder& builder) {
  ir::NodeList items;
  items.reserve(builder.elements.size());
  if (builder.has_spread) {
    for (LiteralElement& element : builder.elements) items.push_back(flagged_entry(element, true));
    return make_spread_call(kDictSpreadBuiltin, std::move(items), start_of(node), end_of(node));
  }
  for (LiteralElement& element : builder.elements) {
    items.push_back(ir::make_tuple(nodes(std::move(element.key), std::move(element.value))));
  }
  return make_op(IROpCode::DictLiteral, std::move(items), start_of(node), end_of(node));
}

}  // namespace

TransformResult transform_collection(const TSNode& node, std::string_view source, IROpCode opcode,
                                     std::string_view spread_builtin) {
  // The values go straight from their results into the op's list; only a literal with a spread
  // reads its entries a second time, for the flags and spans of its tagged elements.
  ir::NodeList out;
  bool has_spread = false;
  for (const TSNode& items : named_children(node)) {
    if (node_kind(items) != NodeKind::CollectionItems) continue;
    const NodeVec entries = named_children(items);
    out.reserve(out.size() + entries.size());
    for (const TSNode& entry : entries) {
      const std::optional<TSNode> element = element_node(entry);
      if (!element) continue;
      TSNode value_node = *element;
      if (node_kind(*element) == NodeKind::CollectionSpread) {
        NodeVec parts = named_children(*element);
        if (parts.empty()) return fail_at(items, msg::kSpreadWithoutValue);
        has_spread = true;
        value_node = parts[0];
      }
      TransformResult value = transform_node(value_node, source);
      if (!value) return tl::unexpected(std::move(value).error());
      out.push_back(std::move(*value));
    }
  }
  if (!has_spread) return op_result(opcode, std::move(out), start_of(node), end_of(node));
  ir::NodeList flagged;
  flagged.reserve(out.size());
  std::size_t next = 0;
  for (const TSNode& items : named_children(node)) {
    if (node_kind(items) != NodeKind::CollectionItems) continue;
    for (const TSNode& entry : named_children(items)) {
      const std::optional<TSNode> element = element_node(entry);
      if (!element) continue;
      const bool spread = node_kind(*element) == NodeKind::CollectionSpread;
      flagged.push_back(make_op(IROpCode::TupleLiteral, nodes(ir::make_bool(spread), std::move(out[next++])),
                                start_of(*element), end_of(*element)));
    }
  }
  return make_spread_call(spread_builtin, std::move(flagged), start_of(node), end_of(node));
}

TransformResult transform_bracket_dict(const TSNode& node, std::string_view source) {
  DictBuilder builder;
  for (const TSNode& items : named_children(node)) {
    if (kind_of(items) != "bracket_dict_items") continue;
    CHECK_TRANSFORM(add_dict_entries(items, source, builder));
  }
  return finish_dict(node, builder);
}

TransformResult transform_dict_literal(const TSNode& node, std::string_view source) {
  NodeVec children = named_children(node);
  bool from_iterable = false;
  for (const TSNode& child : children) from_iterable = from_iterable || kind_of(child) == "dict_from_iterable";

  if (!from_iterable) {
    DictBuilder builder;
    for (const TSNode& items : children) {
      if (kind_of(items) != "dict_items") continue;
      CHECK_TRANSFORM(add_dict_entries(items, source, builder));
    }
    return finish_dict(node, builder);
  }

  ir::IR iterable;
  bool has_items = false;
  for (const TSNode& child : children) {
    std::string_view kind = kind_of(child);
    if (kind == "dict_from_iterable") {
      NodeVec parts = named_children(child);
      if (parts.empty()) {
        iterable = ir::make_none();
      } else {
        TRY_TRANSFORM(iterable, transform_node(parts[0], source));
      }
    } else if (kind == "dict_items") {
      has_items = true;
    }
  }
  const std::uint64_t s = start_of(node);
  const std::uint64_t e = end_of(node);
  if (!has_items) return make_dict_call(std::move(iterable), s, e);

  ir::NodeList flagged =
      nodes(make_op(IROpCode::TupleLiteral, nodes(ir::make_bool(true), make_dict_call(std::move(iterable), s, e)), s, e));
  for (const TSNode& items : children) {
    if (kind_of(items) != "dict_items") continue;
    for (const TSNode& entry : named_children(items)) {
      std::string_view kind = kind_of(entry);
      NodeVec parts = named_children(entry);
      ir::NodeList fields;
      if (kind == "dict_kwarg" && parts.size() >= 2) {
        TRY_TRANSFORM(ir::IR value, transform_node(parts[1], source));
        fields = nodes(ir::make_bool(false), make_text_string(parts[0], source), std::move(value));
      } else if (kind == "dict_spread" && !parts.empty()) {
        TRY_TRANSFORM(ir::IR value, transform_node(parts[0], source));
        fields = nodes(ir::make_bool(true), std::move(value));
      } else if (kind == "dict_pair" && parts.size() >= 2) {
        TRY_TRANSFORM(ir::IR key, transform_node(parts[0], source));
        TRY_TRANSFORM(ir::IR value, transform_node(parts[1], source));
        fields = nodes(ir::make_bool(false), std::move(key), std::move(value));
      } else {
        continue;
      }
      flagged.push_back(make_op(IROpCode::TupleLiteral, std::move(fields), start_of(entry), end_of(entry)));
    }
  }
  return make_spread_call(kDictSpreadBuiltin, std::move(flagged), s, e);
}

}  // namespace velmor::parser
