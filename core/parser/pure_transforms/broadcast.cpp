// The broadcast member (".[" operation "]") and the ND forms ~>, ~~ and ~[]. Only the shape is
// fixed here; what the nodes do when run belongs to the compilers and the ND engine. Every Op
// built here has no span.
//
// A nested broadcast x.[.[* 2]] becomes a one-parameter lambda over the inner broadcast, whose
// target is the made-up parameter __bcast_x__. Nesting recurses here without passing through
// transform_node, so each level is counted against the nesting cap like an activation.
#include "core/parser/messages.h"
#include "core/parser/pure_transforms/rule_handlers.h"
#include "core/parser/transform_helpers.h"

namespace velmor::parser {
namespace {

using ir::BroadcastType;
using ir::IROpCode;

constexpr std::string_view kBroadcastParameter = "__bcast_x__";

ir::IR make_broadcast_ir(ir::IR target, ir::IR op, std::optional<ir::IR> operand, BroadcastType type) {
  return ir::make_broadcast(ir::BroadcastNode{std::move(target), std::move(op), std::move(operand), type});
}

// `bcast_op expression`: the operator's text and the transformed expression.
tl::expected<std::pair<ir::IR, ir::IR>, std::string> read_broadcast_binary(TSNode binary, std::string_view source,
                                                                           std::string_view incomplete) {
  NodeVec parts = named_children(binary);
  if (parts.size() < 2) return fail_at(binary, incomplete);
  TRY_TRANSFORM(ir::IR operand, transform_node(parts[1], source));
  return std::pair<ir::IR, ir::IR>{make_text_string(parts[0], source), std::move(operand)};
}

TransformResult build_broadcast(ir::IR target, const TSNode& node, std::string_view source);

// Each form has a function of its own so that the recursive path of nested broadcasts keeps a
// small stack frame per level.
[[gnu::noinline]] TransformResult build_binary(ir::IR target, const TSNode& operation, std::string_view source) {
  TRY_TRANSFORM(auto parts, read_broadcast_binary(operation, source, msg::kBroadcastBinaryIncomplete));
  return make_broadcast_ir(std::move(target), std::move(parts.first), std::move(parts.second), BroadcastType::Binary);
}

[[gnu::noinline]] TransformResult build_unary(ir::IR target, const TSNode& operation, std::string_view source) {
  NodeVec parts = named_children(operation);
  if (parts.empty()) return fail_at(operation, msg::kBroadcastUnaryWithoutOperator);
  return make_broadcast_ir(std::move(target), make_text_string(parts[0], source), std::nullopt, BroadcastType::Unary);
}

[[gnu::noinline]] TransformResult build_if(ir::IR target, const TSNode& operation, std::string_view source) {
  NodeVec parts = named_children(operation);
  if (parts.empty()) return fail_at(operation, msg::kBroadcastIfWithoutCondition);
  TSNode condition = parts[0];
  std::string_view condition_kind = kind_of(condition);
  if (condition_kind == "broadcast_unary") {
    return make_broadcast_ir(std::move(target), make_text_string(condition, source), std::nullopt, BroadcastType::If);
  }
  if (condition_kind == "broadcast_binary") {
    TRY_TRANSFORM(auto pair, read_broadcast_binary(condition, source, msg::kBroadcastIfBinaryIncomplete));
    return make_broadcast_ir(std::move(target), std::move(pair.first), std::move(pair.second), BroadcastType::If);
  }
  TRY_TRANSFORM(ir::IR predicate, transform_node(condition, source));
  return make_broadcast_ir(std::move(target), std::move(predicate), std::nullopt, BroadcastType::If);
}

[[gnu::noinline]] TransformResult build_nd_recursion(ir::IR target, const TSNode& operation, std::string_view source) {
  NodeVec parts = named_children(operation);
  if (parts.empty()) return fail_at(operation, msg::kBroadcastRecursionWithoutLambda);
  TRY_TRANSFORM(ir::IR function, transform_node(parts[0], source));
  ir::IR recursion = make_op(IROpCode::NdRecursion, nodes(std::move(function), ir::make_none()), 0, 0);
  return make_broadcast_ir(std::move(target), std::move(recursion), std::nullopt, BroadcastType::NDRecursion);
}

// x.[.[op]]: a one-parameter lambda over the inner broadcast, whose target is the parameter.
[[gnu::noinline]] TransformResult build_nested(ir::IR target, const TSNode& operation, std::string_view source) {
  ir::IR inner;
  {
    FunctionBodyScope function_body;  // the inner broadcast becomes the lambda's body
    TRY_TRANSFORM(inner, within_nesting_level(operation, [&] {
                    return build_broadcast(ir::make_ref(std::string(kBroadcastParameter)), operation, source);
                  }));
  }
  // The parameter entry has a name and no default, and unlike source parameters no type.
  ir::IR params =
      ir::make_tuple(nodes(ir::make_tuple(nodes(ir::make_string(std::string(kBroadcastParameter)), ir::make_none()))));
  ir::IR lambda = make_op(IROpCode::OpLambda, nodes(std::move(params), std::move(inner)), 0, 0);
  return make_broadcast_ir(std::move(target), std::move(lambda), std::nullopt, BroadcastType::Lambda);
}

[[gnu::noinline]] TransformResult build_lambda(ir::IR target, const TSNode& operation, std::string_view source) {
  TRY_TRANSFORM(ir::IR function, transform_node(operation, source));
  return make_broadcast_ir(std::move(target), std::move(function), std::nullopt, BroadcastType::Lambda);
}

// The operation node: the first named child of the broadcast's broadcast_op (or the
// broadcast_op itself when it has none).
[[gnu::noinline]] std::optional<TSNode> broadcast_operation(TSNode node) {
  NodeVec children = named_children(node);
  if (children.empty()) return std::nullopt;
  NodeVec op_children = named_children(children[0]);
  return op_children.empty() ? children[0] : op_children[0];
}

TransformResult build_broadcast(ir::IR target, const TSNode& node, std::string_view source) {
  std::optional<TSNode> operation = broadcast_operation(node);
  if (!operation) return fail_at(node, msg::kBroadcastEmpty);
  std::string_view kind = kind_of(*operation);
  if (kind == "broadcast_binary") return build_binary(std::move(target), *operation, source);
  if (kind == "broadcast_unary") return build_unary(std::move(target), *operation, source);
  if (kind == "broadcast_if") return build_if(std::move(target), *operation, source);
  if (kind == "broadcast_nd_recursion") return build_nd_recursion(std::move(target), *operation, source);
  if (kind == "broadcast") return build_nested(std::move(target), *operation, source);
  return build_lambda(std::move(target), *operation, source);
}

// ~> and ~~ share this: the first deciding child gives the op's arguments.
TransformResult transform_nd_form(const TSNode& node, std::string_view source, IROpCode opcode, bool identifier_decides,
                                  std::string_view incomplete) {
  for (const TSNode& child : named_children(node)) {
    std::string_view kind = kind_of(child);
    if (kind == "lambda_expr" || (identifier_decides && kind == "identifier")) {
      TRY_TRANSFORM(ir::IR function, transform_node(child, source));
      return make_op(opcode, nodes(std::move(function), ir::make_none()), 0, 0);
    }
    if (kind == "arguments") {
      ir::NodeList values;
      for (const TSNode& argument : named_children(child)) {
        if (kind_of(argument) == "args") {
          TRY_TRANSFORM(ir::NodeList items, transform_all(named_children(argument), source));
          for (ir::IR& item : items) values.push_back(std::move(item));
        } else {
          TRY_TRANSFORM(ir::IR value, transform_node(argument, source));
          values.push_back(std::move(value));
        }
      }
      if (values.size() == 1) values.push_back(ir::make_none());
      return make_op(opcode, std::move(values), 0, 0);
    }
  }
  return fail_at(node, incomplete);
}

}  // namespace

TransformResult transform_broadcast_member(ir::IR target, const TSNode& node, std::string_view source) {
  return build_broadcast(std::move(target), node, source);
}

TransformResult transform_nd_map(const TSNode& node, std::string_view source) {
  return transform_nd_form(node, source, IROpCode::NdMap, true, msg::kNdMapIncomplete);
}

TransformResult transform_nd_recursion(const TSNode& node, std::string_view source) {
  return transform_nd_form(node, source, IROpCode::NdRecursion, false, msg::kNdRecursionIncomplete);
}

TransformResult transform_nd_empty_topos(const TSNode&, std::string_view) {
  return make_op(IROpCode::NdEmptyTopos, {}, 0, 0);
}

}  // namespace velmor::parser
