// Value numbering over the level-3 graph: assignments computing the same pure operator over the
// same operand values share a number; an assignment whose value an earlier, dominating one has
// already computed reads that earlier result instead (through a "__gvn{}" temporary when the
// earlier variable is assigned more than once).
//
// Only constant values are replaced: values built through pure operators from literals and
// from variables that hold such values. A variable that anything binds outside the graph's
// top-level assignments (inside a try or a nested block, in a loop, in a function, as a for
// target or pattern variable) holds no constant value, and a program that reaches its names
// through globals() or locals() is left alone.
#pragma once

#include <cstdint>
#include <map>

#include "core/cfg/control_flow_graph.h"
#include "core/cfg/ssa_form.h"

namespace velmor::cfg {

using ValueReplacements = std::map<SsaValue, SsaValue>;

// The recomputed values, each to the value it may read instead.
ValueReplacements number_values(const ControlFlowGraph& graph, const SsaForm& ssa);

// Rewrites the graph with the replacements; returns the number of statements rewritten.
std::uint64_t apply_value_numbers(ControlFlowGraph& graph, const SsaForm& ssa, const ValueReplacements& replacements);

}  // namespace velmor::cfg
