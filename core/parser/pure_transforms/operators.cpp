// The operator ladder: one Op per operator node, operands already settled by the grammar's
// precedence. Nothing is folded here (-1 stays Neg(Int 1)); the one folding of a negative
// literal happens in slice bounds.
//
// A comparison chain a < b < c becomes And(Lt(a, b), Lt(b, c)): the middle operand is copied
// into both comparisons and so is evaluated once per comparison.
#include <array>
#include <utility>

#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include "core/parser/messages.h"
#include "core/parser/pure_transforms/rule_handlers.h"
#include "core/parser/transform_helpers.h"

namespace velmor::parser {
namespace {

using ir::IROpCode;

constexpr std::array<std::pair<std::string_view, IROpCode>, 2> kAdditiveOperators = {{
    {"+", IROpCode::Add},
    {"-", IROpCode::Sub},
}};
constexpr std::array<std::pair<std::string_view, IROpCode>, 4> kMultiplicativeOperators = {{
    {"*", IROpCode::Mul},
    {"/", IROpCode::TrueDiv},
    {"//", IROpCode::FloorDiv},
    {"%", IROpCode::Mod},
}};
constexpr std::array<std::pair<std::string_view, IROpCode>, 10> kComparisonOperators = {{
    {"==", IROpCode::Eq},
    {"!=", IROpCode::Ne},
    {"<", IROpCode::Lt},
    {"<=", IROpCode::Le},
    {">", IROpCode::Gt},
    {">=", IROpCode::Ge},
    {"in", IROpCode::In},
    {"not in", IROpCode::NotIn},
    {"is", IROpCode::Is},
    {"is not", IROpCode::IsNot},
}};

// Operator texts are a few bytes long: they are compared in place, where string_view's equality
// called memcmp once per entry of the table.
template <std::size_t N>
std::optional<IROpCode> look_up(const std::array<std::pair<std::string_view, IROpCode>, N>& table,
                                std::string_view text) {
  for (const auto& [op_text, code] : table) {
    if (op_text.size() != text.size()) continue;
    std::size_t i = 0;
    while (i < text.size() && op_text[i] == text[i]) ++i;
    if (i == text.size()) return code;
  }
  return std::nullopt;
}

std::string_view trim_blank(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool is_paren(std::string_view text) { return text == "(" || text == ")"; }

// The trimmed text of the node's first anonymous child that is not blank.
std::string_view first_anonymous_token(const TSNode& node, std::string_view source) {
  for (const TSNode& child : every_child(node)) {
    if (ts_node_is_named(child)) continue;
    std::string_view text = trim_blank(node_text(child, source));
    if (!text.empty()) return text;
  }
  return {};
}

std::string_view shift_operator_text(const TSNode& node, std::string_view source) {
  for (const TSNode& child : every_child(node)) {
    if (kind_of(child) != "shift_op") continue;
    std::string_view text = first_anonymous_token(child, source);
    if (!text.empty()) return text;
  }
  return {};
}

// The text of an operator node (`add_sub_op`): its first token that is not blank, untrimmed.
std::string_view operator_node_text(const TSNode& op, std::string_view source) {
  // An operator node of one token spans exactly that token.
  if (ts_node_child_count(op) == 1) {
    std::string_view text = node_text(op, source);
    return trim_blank(text).empty() ? std::string_view() : text;
  }
  for (const TSNode& token : every_child(op)) {
    std::string_view text = node_text(token, source);
    if (!trim_blank(text).empty()) return text;
  }
  return {};
}

std::string_view unary_operator_text(const TSNode& node, std::string_view source) {
  for (const TSNode& child : named_children(node)) {
    if (kind_of(child) != "unary_op") continue;
    std::string_view text = first_anonymous_token(child, source);
    if (!text.empty()) return text;
  }
  for (const TSNode& child : every_child(node)) {
    if (ts_node_is_named(child)) continue;
    std::string_view text = trim_blank(node_text(child, source));
    if (!text.empty() && !is_paren(text)) return text;
  }
  return {};
}

// The comparison operator of a comp_op node: its tokens joined by one space ("not in").
// `joined` holds the text when it is made of several tokens; a node of one token (nearly every
// comparison) spans exactly that token and is read without a walk of its children.
std::string_view comparison_operator_text(const TSNode& comp_op, std::string_view source, std::string& joined) {
  if (ts_node_child_count(comp_op) == 1 && ts_node_named_child_count(comp_op) == 0) {
    return trim_blank(node_text(comp_op, source));
  }
  for (const TSNode& token : every_child(comp_op)) {
    if (ts_node_is_named(token)) continue;
    std::string_view text = trim_blank(node_text(token, source));
    if (text.empty()) continue;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(text);
  }
  return joined;
}

// binary_over_ends for operands whose symbols the caller has read.
TransformResult binary_over_read_ends(const TSNode& node, std::string_view source, const TSNode& first,
                                      TSSymbol first_symbol, const TSNode& last, TSSymbol last_symbol,
                                      IROpCode opcode) {
  ir::NodeList operands;
  operands.reserve(2);
  TransformResult left = transform_node_of(first, first_symbol, source);
  if (!left) return tl::unexpected(std::move(left).error());
  operands.push_back(std::move(*left));
  TransformResult right = transform_node_of(last, last_symbol, source);
  if (!right) return tl::unexpected(std::move(right).error());
  operands.push_back(std::move(*right));
  return op_result(opcode, std::move(operands), start_of(node), end_of(node));
}

// Op(opcode; first, last) over the node's first and last named children.
TransformResult binary_over_ends(const TSNode& node, std::string_view source, TSNode first, TSNode last, IROpCode opcode) {
  // Each operand moves from its result straight into the list.
  ir::NodeList operands;
  operands.reserve(2);
  for (const TSNode& operand : {first, last}) {
    TransformResult value = transform_node(operand, source);
    if (!value) return tl::unexpected(std::move(value).error());
    operands.push_back(std::move(*value));
  }
  return op_result(opcode, std::move(operands), start_of(node), end_of(node));
}

}  // namespace

TransformResult transform_fixed_binary(const TSNode& node, std::string_view source, IROpCode opcode) {
  NodeVec children = named_children(node);
  if (children.empty()) return ir::make_none();
  if (children.size() == 1) return transform_node(children.front(), source);
  return binary_over_ends(node, source, children.front(), children.back(), opcode);
}

TransformResult transform_exponent(const TSNode& node, std::string_view source) {
  return transform_fixed_binary(node, source, IROpCode::Pow);
}

TransformResult transform_shift(const TSNode& node, std::string_view source) {
  NodeVec children = named_children(node);
  if (children.empty()) return ir::make_none();
  if (children.size() == 1) return transform_node(children.front(), source);
  std::string_view text = shift_operator_text(node, source);
  IROpCode opcode;
  if (text == "<<") {
    opcode = IROpCode::LShift;
  } else if (text == ">>") {
    opcode = IROpCode::RShift;
  } else {
    return fail_at(node, fmt::format(msg::kUnknownShift, text));
  }
  return binary_over_ends(node, source, children.front(), children.back(), opcode);
}

TransformResult transform_table_binary(const TSNode& node, std::string_view source, BinaryTable table) {
  // One pass over the node's children finds its outer operands (one passes through unchanged,
  // none gives None) and its operator: the first operator node or bare token, in source order,
  // that is neither blank nor a parenthesis.
  // The operands' symbols go on to their dispatch.
  // The operands are kept as places in the list of children: a node copied at each named child
  // cost more than the rest of the test.
  std::size_t named = 0;
  std::size_t first = 0;
  std::size_t last = 0;
  TSSymbol first_symbol = 0;
  TSSymbol last_symbol = 0;
  std::string_view text;
  const ChildClasses class_of(node);
  const NodeVec children = every_child(node);
  for (std::size_t i = 0; i < children.size(); ++i) {
    const TSNode& child = children[i];
    const TSSymbol symbol = class_of.symbol(child);
    const std::uint8_t cls = class_of.of_symbol(symbol, child);
    if ((cls & kNamedKeptNode) != 0) {
      if (named++ == 0) {
        first = i;
        first_symbol = symbol;
      }
      last = i;
      last_symbol = symbol;
    }
    if (!text.empty()) continue;
    if ((cls & kNamedNode) != 0) {
      if ((cls & kOperatorNode) != 0) text = operator_node_text(child, source);
      continue;
    }
    std::string_view token = node_text(child, source);
    if (!trim_blank(token).empty() && !is_paren(token)) text = token;
  }
  if (named == 0) return ir::make_none();
  if (named == 1) return transform_node_of(children[first], first_symbol, source);
  std::optional<IROpCode> opcode = table == BinaryTable::Additive ? look_up(kAdditiveOperators, text)
                                                                  : look_up(kMultiplicativeOperators, text);
  if (!opcode) return fail_at(node, fmt::format(msg::kUnknownOperator, text));
  return binary_over_read_ends(node, source, children[first], first_symbol, children[last], last_symbol, *opcode);
}

TransformResult transform_unary(const TSNode& node, std::string_view source) {
  NodeVec children = named_children(node);
  if (children.empty()) return ir::make_none();
  std::string_view text = unary_operator_text(node, source);
  std::optional<IROpCode> opcode;
  if (text == "-") opcode = IROpCode::Neg;
  if (text == "+") opcode = IROpCode::Pos;
  if (text == "~") opcode = IROpCode::BNot;
  if (!opcode) return transform_node(children.back(), source);
  TRY_TRANSFORM(ir::IR operand, transform_node(children.back(), source));
  return op_result(*opcode, nodes(std::move(operand)), start_of(node), end_of(node));
}

TransformResult transform_bool_not(const TSNode& node, std::string_view source) {
  NodeVec children = named_children(node);
  if (children.empty()) return ir::make_none();
  TRY_TRANSFORM(ir::IR operand, transform_node(children.back(), source));
  return make_op(IROpCode::Not, nodes(std::move(operand)), 0, 0);
}

TransformResult transform_comparison(const TSNode& node, std::string_view source) {
  // Most comparisons are one operator between two operands: their lists live inline. Each
  // operator is looked up as it is read; the text of the first unknown one is kept for its
  // message, which comes after the check of the chain's structure.
  absl::InlinedVector<ir::IR, 2> operands;
  absl::InlinedVector<IROpCode, 2> opcodes;
  std::size_t operator_count = 0;
  std::optional<std::string> unknown;
  std::string joined;
  // Every comparison after the first nests the chain one And deeper.
  ChainLevels levels;
  const ChildClasses class_of(node);
  for (const TSNode& child : every_child(node)) {
    const TSSymbol symbol = class_of.symbol(child);
    const std::uint8_t cls = class_of.of_symbol(symbol, child);
    if ((cls & kNamedKeptNode) == 0) continue;
    if ((cls & kOperatorNode) != 0 && kind_of(child) == "comp_op") {
      joined.clear();
      const std::string_view text = comparison_operator_text(child, source, joined);
      if (!text.empty()) {
        ++operator_count;
        if (std::optional<IROpCode> opcode = look_up(kComparisonOperators, text)) {
          opcodes.push_back(*opcode);
        } else if (!unknown) {
          unknown.emplace(text);
        }
      }
      if (operator_count > 1) CHECK_TRANSFORM(levels.enter(child));
      continue;
    }
    TRY_TRANSFORM(ir::IR operand, transform_node_of(child, symbol, source));
    operands.push_back(std::move(operand));
  }
  if (operands.size() < 2 || operator_count == 0 || operands.size() < operator_count + 1) {
    return fail_at(node, msg::kComparisonStructure);
  }
  if (unknown) return fail_at(node, fmt::format(msg::kUnknownComparison, *unknown));
  if (opcodes.size() == 1) {
    return op_result(opcodes[0], nodes(std::move(operands[0]), std::move(operands[1])), start_of(node), end_of(node));
  }
  std::optional<ir::IR> chain;
  for (std::size_t i = 0; i < opcodes.size(); ++i) {
    // An inner operand is copied into the comparison on its left and moved into the one on its
    // right; the outermost operands occur once.
    ir::IR left = std::move(operands[i]);
    ir::IR right = i + 1 == opcodes.size() ? std::move(operands[i + 1]) : ir::clone_ir(operands[i + 1]);
    ir::IR comparison = make_op(opcodes[i], nodes(std::move(left), std::move(right)), 0, 0);
    chain = chain ? make_op(IROpCode::And, nodes(std::move(*chain), std::move(comparison)), 0, 0)
                  : std::move(comparison);
  }
  return std::move(*chain);
}

}  // namespace velmor::parser
