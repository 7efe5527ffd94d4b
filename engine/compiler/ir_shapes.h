// Readers of the operand shapes the pure compiler's constructs accept: name nodes, lists or
// tuples, store statements, and the arity and malformed-IR errors. They only look at nodes;
// nothing here emits code or touches the compiler state.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>

#include "core/ir/ir.h"
#include "engine/compiler/compile_error.h"
#include "engine/compiler/compiler_messages.h"

namespace velmor::engine::shapes {

// The text of a name node: a String, Identifier or Ref.
inline std::optional<std::string_view> name_text(const ir::IR& node) {
  switch (node.kind()) {
    case ir::IRKind::String:
    case ir::IRKind::Identifier:
      return std::string_view(node.text());
    case ir::IRKind::Ref:
      return std::string_view(node.ref().name);
    default:
      return std::nullopt;
  }
}

inline bool is_name_node(const ir::IR& node) { return name_text(node).has_value(); }

// The text of a name node, or the empty text for any other node.
inline std::string_view name_or_empty(const ir::IR& node) { return name_text(node).value_or(std::string_view{}); }

// The elements of an IR List or Tuple, else null.
inline const ir::NodeList* list_or_tuple(const ir::IR& node) {
  // Read through the variant's own index: IR::list answers out of line, and the compiler asks
  // this of every parameter list, target and branch list.
  if (node.is(ir::IRKind::List)) return std::get_if<static_cast<std::size_t>(ir::IRKind::List)>(&node.storage());
  if (node.is(ir::IRKind::Tuple)) return std::get_if<static_cast<std::size_t>(ir::IRKind::Tuple)>(&node.storage());
  return nullptr;
}

inline bool is_op(const ir::IR& node, ir::IROpCode code) {
  return node.is(ir::IRKind::Op) && node.op().opcode == code;
}

// Statements that leave nothing on the stack: attribute and item stores, and function
// definitions (which bind their name and push nothing).
inline bool is_store_statement(const ir::IR& node) {
  return is_op(node, ir::IROpCode::SetAttr) || is_op(node, ir::IROpCode::SetItem) ||
         is_op(node, ir::IROpCode::FnDef);
}

// The star element of a target or pattern tuple: a two-element Tuple whose first element is the
// String "*".
inline bool is_star_pair(const ir::IR& node) {
  if (!node.is(ir::IRKind::Tuple)) return false;
  const ir::NodeList& items = node.list();
  return items.size() == 2 && items[0].is(ir::IRKind::String) && items[0].text() == "*";
}

// "{construct} requires {needed} args, got {got}" when there are too few operands.
inline CompileStatus require_args(std::string_view construct, size_t needed, size_t got) {
  if (got >= needed) return {};
  return compile_error(CompileErrorKind::SyntaxError, msg::kRequiresArgs, construct, needed, got);
}

// IR too short for a construct that reads its operands by position: no source text produces
// it, so it is reported as an internal fault of the input rather than read past.
inline CompileStatus require_operands(std::string_view construct, size_t needed, size_t got) {
  if (got >= needed) return {};
  return compile_error(CompileErrorKind::SyntaxError, msg::kMalformedOperands, construct, needed, got);
}

}  // namespace velmor::engine::shapes
