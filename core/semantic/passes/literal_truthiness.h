// What a literal means as a condition, as the passes judge if, while and guard conditions:
// non-zero Int, Float other than ±0.0 (NaN counts as true), non-empty String, Bool by its value,
// None false. Bytes, BigInt, Decimal, Imaginary and non-literal nodes are not constant.
#pragma once

#include <optional>

#include "core/ir/ir.h"

namespace velmor::semantic {

std::optional<bool> literal_truthiness(const ir::IR& node);

// The nine literal kinds: Int, Float, String, Bytes, Bool, None, BigInt, Decimal, Imaginary.
bool is_literal(const ir::IR& node);

}  // namespace velmor::semantic
