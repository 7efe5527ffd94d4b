// Typed arithmetic: Add, Sub, Mul, Div and TrueDiv whose operands are both statically int or both
// statically float become AddInt, AddFloat, SubInt, SubFloat, MulInt, MulFloat or DivFloat, so the
// VM skips its type dispatch. The static types come only from literals, from typed ops already
// rewritten and from function parameters annotated exactly "int" or "float" that the body never
// rebinds.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/ir/ir.h"

namespace velmor::semantic {

enum class NumericType : std::uint8_t { Int, Float };
using NumericTypeEnv = std::unordered_map<std::string, NumericType>;

// Consumes the tree and returns it rewritten. Never fails.
ir::IR specialise_arithmetic(ir::IR node, const NumericTypeEnv& env);

// The pieces of that walk, for a walk that does more at once. An Op the rewrite looks at (a
// two-operand Add, Sub, Mul, Div or TrueDiv), whose keyword values the rewrite never enters:
bool is_specialisable_operator(const ir::OpNode& op);
// Its typed opcode, once its operands are rewritten.
void specialise_operator_opcode(ir::OpNode& op, const NumericTypeEnv& env);
// What the body of a lambda sees: its own parameters' types, minus the names the body rebinds.
NumericTypeEnv lambda_numeric_types(const ir::OpNode& lambda);

}  // namespace velmor::semantic
