// Small read-only questions the later stages ask of IR nodes.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "core/ir/ir.h"

namespace velmor::ir {

// True for PatternVar and PatternWildcard, and for a PatternOr with at least one catch-all
// alternative (nested alternatives included). Used by the match-exhaustiveness diagnostics.
bool is_catch_all_pattern(const IR& node);

// The texts of the String, Identifier and Ref (its name) nodes of a list, in order; every other
// node is skipped. The views point into the nodes. The pure compiler wraps them as string values.
std::vector<std::string_view> collect_ir_name_texts(std::span<const IR> nodes);

}  // namespace velmor::ir
