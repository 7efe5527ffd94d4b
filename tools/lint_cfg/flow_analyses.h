// The flow lints over one lint graph: names read where some path from the entry has not
// assigned them (W310), the statements the builder found unreachable (W311), and assignments
// whose value is never read (W312, a backward liveness analysis). Pure functions of the graph;
// a graph the builder made never fails, and a malformed one gives an internal error instead of
// diagnostics.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <string>
#include <unordered_set>
#include <vector>

#include <tl/expected.hpp>

#include "tools/lint_cfg/flow_diagnostic.h"
#include "tools/lint_cfg/lint_graph.h"

namespace velmor::lint_cfg {

using FlowStatus = tl::expected<void, std::string>;

// Appends the W310s, then the W311s, then the W312s of one graph.
FlowStatus flow_analyses(const LintCfg& cfg, const SourceLines& lines, const NameSet& captured,
                         std::vector<FlowDiagnostic>& diagnostics);

// The W312s of one graph, blocks in index order and, within a block, last assignment first.
tl::expected<std::vector<FlowDiagnostic>, std::string> dead_store_analysis(const LintCfg& cfg,
                                                                             const SourceLines& lines,
                                                                             const NameSet& captured);

// The two fixpoints and the per-block scan, with the pass cap as an argument so that the guards
// can be exercised; the analyses above pass 4n + 10 and 2n + 10.
struct Liveness {
  std::vector<NameSet> live_in;
  std::vector<NameSet> live_out;
};
tl::expected<Liveness, std::string> liveness_fixpoint(const LintCfg& cfg, const std::vector<NameSet>& use_sets,
                                                       const std::vector<NameSet>& def_sets, std::uint64_t pass_cap);
// Names definitely assigned on entry to each block; a block no path reaches gets the empty set.
tl::expected<std::vector<NameSet>, std::string> definite_assignment_fixpoint(const LintCfg& cfg, std::uint64_t pass_cap);
// The dead stores of one block, given its events and the names live at its end.
FlowStatus dead_stores_in_block(const CfgBlock& block, const std::vector<BlockEvent>& events, NameSet live,
                                const NameSet& all_uses, const NameSet& captured, const SourceLines& lines,
                                std::set<std::pair<std::uint64_t, std::uint64_t>>& reported_positions,
                                std::vector<FlowDiagnostic>& out);

}  // namespace velmor::lint_cfg
