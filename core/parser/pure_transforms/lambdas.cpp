// Lambda expressions and the parameter-list reader that lambdas and the methods of structs,
// traits and unions share. Type annotations are kept as the exact source text they cover;
// nothing here analyses them, and parameter names are not checked for duplicates or order.
#include "core/parser/messages.h"
#include "core/parser/pure_transforms/rule_handlers.h"
#include "core/parser/transform_helpers.h"

namespace velmor::parser {
namespace {

ir::IR make_variadic_entry(TSNode identifier, std::string_view source) {
  return ir::make_tuple(nodes(ir::make_string("*"), make_text_string(identifier, source)));
}

// Appends the parameter's (name, default, type) entry to `entries`. The name is made from its
// source text in the entry's own slot and the entry in the list's: a name taken through an
// optional, a builder and a result moved three times before it came to rest.
TransformStatus append_param(const TSNode& param, std::string_view source, ir::NodeList& entries) {
  std::string_view name;
  bool named = false;
  ir::IR default_value;
  ir::IR type;
  for (const TSNode& child : named_children(param)) {
    const NodeKind kind = node_kind(child);
    if (kind == NodeKind::TypeExpr) {
      type = make_text_string(child, source);
    } else if (kind == NodeKind::Identifier && !named) {
      name = node_text(child, source);
      named = true;
    } else {
      TRY_TRANSFORM(default_value, transform_node(child, source));
    }
  }
  ir::NodeList parts;
  parts.reserve(3);
  parts.emplace_back(std::in_place_index<static_cast<std::size_t>(ir::IRKind::String)>, name);
  parts.push_back(std::move(default_value));
  parts.push_back(std::move(type));
  entries.emplace_back(std::in_place_index<static_cast<std::size_t>(ir::IRKind::Tuple)>, std::move(parts));
  return {};
}

}  // namespace

tl::expected<ir::NodeList, std::string> parse_lambda_params(const TSNode& params, std::string_view source) {
  // One entry per parameter node in nearly every list: sized once, not grown from one.
  const NodeVec children = named_children(params);
  ir::NodeList entries;
  entries.reserve(children.size());
  for (const TSNode& child : children) {
    const NodeKind kind = node_kind(child);
    if (kind == NodeKind::LambdaParam) {
      CHECK_TRANSFORM(append_param(child, source, entries));
    } else if (kind == NodeKind::VariadicParam) {
      for (const TSNode& part : named_children(child)) {
        if (node_kind(part) == NodeKind::Identifier) entries.push_back(make_variadic_entry(part, source));
      }
    }
  }
  return entries;
}

TransformResult transform_lambda_expr(const TSNode& node, std::string_view source) {
  ir::NodeList params;
  std::optional<ir::IR> body;
  std::optional<ir::IR> return_type;
  for (const TSNode& child : named_children(node)) {
    const NodeKind kind = node_kind(child);
    if (kind == NodeKind::LambdaParams) {
      TRY_TRANSFORM(params, parse_lambda_params(child, source));
    } else if (kind == NodeKind::Block) {
      FunctionBodyScope function_body;
      TRY_TRANSFORM(body, transform_node(child, source));
    } else if (kind == NodeKind::TypeExpr) {
      return_type = make_text_string(child, source);
    }
  }
  if (!body) return fail_at(node, msg::kLambdaWithoutBody);
  ir::NodeList args = nodes(ir::make_tuple(std::move(params)), std::move(*body));
  if (return_type) args.push_back(std::move(*return_type));
  return op_result(ir::IROpCode::OpLambda, std::move(args), start_of(node), end_of(node));
}

TransformResult transform_variadic_param(const TSNode& node, std::string_view source) {
  if (auto identifier = first_named_child_of_kind(node, "identifier")) {
    return make_variadic_entry(*identifier, source);
  }
  return fail_at(node, msg::kVariadicWithoutName);
}

}  // namespace velmor::parser
