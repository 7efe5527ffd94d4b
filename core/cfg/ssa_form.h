// Static single assignment information over a control-flow graph, as a side table: every
// assignment (SetLocals) defines a new version of its variable, phis stand where definitions
// meet, and every statement and branch condition records the versions it reads. Statements are
// never rewritten to versioned names.
//
// Construction is on the fly (current definitions per block, lookups through predecessors, phis
// made on demand, incomplete phis in loop headers until they are sealed, trivial phis removed).
// A removed phi stays in its block's list; `resolve_value` maps it to what it stands for. Every
// lookup keeps its own stack, and each phi remembers the phis that use it, so removing one costs
// the size of its users, not of the graph. All tables are ordered maps: runs are reproducible.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cfg/control_flow_graph.h"

namespace velmor::cfg {

using VarId = std::uint64_t;

struct SsaValue {
  VarId var = 0;
  std::uint32_t version = 0;
  friend auto operator<=>(const SsaValue&, const SsaValue&) = default;
};

struct DefSite {
  enum class Kind : std::uint8_t { Statement, Phi };
  Kind kind = Kind::Statement;
  BlockId block = 0;
  std::size_t index = 0;  // statement index, or phi index in the block's phis
  friend bool operator==(const DefSite&, const DefSite&) = default;
};

struct PhiNode {
  std::vector<std::optional<SsaValue>> operands;  // one slot per predecessor
  VarId var = 0;
  std::uint32_t version = 0;
  SsaValue value() const { return {var, version}; }
};

struct SsaBlockState {
  std::vector<PhiNode> phis;
  std::map<VarId, SsaValue> current_defs;
  std::map<VarId, std::size_t> incomplete_phis;
  bool sealed = false;
};

using StatementPosition = std::pair<BlockId, std::size_t>;

struct SsaForm {
  std::vector<std::string> variables;
  std::map<std::string, VarId, std::less<>> variable_index;
  std::map<BlockId, SsaBlockState> block_states;
  std::map<VarId, std::uint32_t> version_counters;
  std::map<SsaValue, DefSite> value_defs;
  std::map<StatementPosition, std::vector<SsaValue>> statement_uses;
  // The versions a block's branch condition reads, one per Ref in visiting order.
  std::map<BlockId, std::vector<SsaValue>> condition_uses;
  // Trivial phis found during construction, each to the value it stands for.
  std::map<SsaValue, SsaValue> replaced;
  // For each value, the phis that hold it as an operand (kept while building).
  std::map<SsaValue, std::vector<SsaValue>> phi_users;

  std::optional<VarId> lookup_variable(std::string_view name) const;
  VarId intern_variable(std::string_view name);
  // What a value stands for once removed trivial phis are followed to the end.
  SsaValue resolve_value(SsaValue value) const;
  bool is_removed_phi(SsaValue value) const { return replaced.contains(value); }
  const PhiNode* phi_of(SsaValue value) const;
};

SsaForm build_ssa(const ControlFlowGraph& graph);

}  // namespace velmor::cfg
