// Literal truthiness and the literal kinds.
#include "core/semantic/passes/literal_truthiness.h"

namespace velmor::semantic {

using ir::IRKind;

std::optional<bool> literal_truthiness(const ir::IR& node) {
  switch (node.kind()) {
    case IRKind::Int: return node.int_value() != 0;
    case IRKind::Float: return !(node.float_value() == 0.0);
    // Only length counts, so the texts "0" and "False" are both true.
    case IRKind::String: return !node.text().empty();
    case IRKind::Bool: return node.bool_value();
    case IRKind::None: return false;
    // Bytes, BigInt, Decimal and Imaginary satisfy is_literal yet end here; an empty result means
    // undecided, not false, so callers test for a value first.
    default: return std::nullopt;
  }
}

bool is_literal(const ir::IR& node) { return ir::is_literal_kind(node.kind()); }

}  // namespace velmor::semantic
