// The pure compiler's match: the shared construct (construct_match.h) over its reader, and the
// PureValue constants of literal patterns.
#include "engine/compiler/match.h"

#include <gmp.h>

#include <cstdint>
#include <string>
#include <utility>

#include "core/ir/ir_debug_text.h"
#include "engine/compiler/compiler_messages.h"
#include "engine/compiler/construct_match.h"
#include "engine/compiler/ir_shapes.h"
#include "engine/compiler/pure_construct_ops.h"
#include "engine/pure_builders.h"
#include "engine/pure_cells.h"

namespace velmor::engine {

namespace match_detail {

using ir::IRKind;

// -n for an Int, Float or BigInt literal n.
CompileResult<std::optional<PureConstant>> negated_literal(const ir::IR& n) {
  switch (n.kind()) {
    case IRKind::Int: {
      if (n.int_value() != INT64_MIN) return PureConstant::adopt(pure_value_from_int(-n.int_value()));
      mpz_t z;
      mpz_init_set_si(z, INT64_MIN);
      mpz_neg(z, z);
      PureValue v = make_bigint(z);
      mpz_clear(z);
      return PureConstant::adopt(v);
    }
    case IRKind::Float:
      return pure_literal_constant(ir::make_float(-n.float_value()));
    case IRKind::BigInt: {
      auto positive = pure_literal_constant(n);
      if (!positive) return tl::unexpected(std::move(positive.error()));
      mpz_t z;
      mpz_init_set(z, positive->get().as_bigint()->value);
      mpz_neg(z, z);
      PureValue v = make_bigint(z);
      mpz_clear(z);
      return PureConstant::adopt(v);
    }
    default:
      return std::optional<PureConstant>();
  }
}

// The constant of a literal pattern. Every literal kind is matched by its value; a negated
// number too (no source form means the positive number). Any other expression cannot be known
// at compile time and is refused (it would otherwise match nil, silently).
CompileResult<PureConstant> literal_pattern_value(const ir::IR& v) {
  if (is_literal_node(v)) return pure_literal_constant(v);
  if (shapes::is_op(v, ir::IROpCode::Neg) && v.op().args.size() == 1) {
    auto negated = negated_literal(v.op().args[0]);
    if (!negated) return tl::unexpected(std::move(negated.error()));
    if (*negated) return std::move(**negated);
  }
  return compile_error(CompileErrorKind::SyntaxError, msg::kUnsupportedLiteralPattern, ir::ir_debug_text(v));
}

}  // namespace match_detail

CompileResult<PureConstant> literal_pattern_value(const ir::IR& literal) {
  return match_detail::literal_pattern_value(literal);
}

CompileStatus pure_compile_match(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_match(c, operands);
}

}  // namespace velmor::engine
