// Use counts, the forward search from each unread store, and the work list that lets the stores
// feeding a dead one die after it.
#include "core/cfg/dead_stores.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/cfg/ir_walks.h"
#include "core/cfg/work_meter.h"

namespace velmor::cfg {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;

namespace {

// The target of a simple assignment: SetLocals of exactly one name, the Bool false as third
// argument, and a literal or a Ref to a variable as value.
std::optional<std::string> simple_assignment_target(const IR& statement, const SsaForm& ssa) {
  if (!has_opcode(statement, IROpCode::SetLocals)) return std::nullopt;
  const ir::OpNode& op = statement.op();
  if (op.args.size() < 3 || !op.args[2].is(IRKind::Bool) || op.args[2].bool_value()) return std::nullopt;
  const IR& value = op.args[1];
  if (!is_simple_literal(value) && !(value.is(IRKind::Ref) && ssa.lookup_variable(value.ref().name))) return std::nullopt;
  std::vector<std::string> targets = set_locals_targets(statement);
  if (targets.size() != 1) return std::nullopt;
  return std::move(targets[0]);
}

// What one block says to a search for a name, precomputed so a scan costs a lookup instead of a
// walk over the statements: the first statement from an index on that ends the scan.
struct BlockScan {
  std::vector<std::size_t> barriers;  // indices of statements no search passes (sorted)
  // Per name: sorted indices of the simple assignments to it (the flag says overwrite). A simple
  // assignment that reads the name is passed over: the store's use count already says whether
  // anything reads it.
  std::map<std::string, std::vector<std::pair<std::size_t, bool>>, std::less<>> events;
};

enum class ScanEnd { Overwritten, Failed, BlockEnd };

ScanEnd scan(const BlockScan& block, std::size_t from, const std::string& name) {
  std::size_t stop = SIZE_MAX;
  ScanEnd kind = ScanEnd::BlockEnd;
  if (auto it = std::lower_bound(block.barriers.begin(), block.barriers.end(), from); it != block.barriers.end()) {
    stop = *it;
    kind = ScanEnd::Failed;
  }
  if (auto found = block.events.find(name); found != block.events.end()) {
    const auto& list = found->second;
    auto it = std::lower_bound(list.begin(), list.end(), std::pair<std::size_t, bool>{from, false});
    if (it != list.end() && it->first < stop) {
      stop = it->first;
      kind = it->second ? ScanEnd::Overwritten : ScanEnd::Failed;
    }
  }
  return kind;
}

}  // namespace

std::set<StatementPosition> eliminate_dead_stores(const ControlFlowGraph& graph, const SsaForm& ssa) {
  std::set<StatementPosition> dead;

  // 1. Use counts, every read resolved to the value it stands for.
  std::map<SsaValue, std::uint64_t> uses;
  for (const auto& [value, site] : ssa.value_defs) uses[value] = 0;
  auto count = [&](SsaValue v) { ++uses[ssa.resolve_value(v)]; };
  for (const auto& [block, state] : ssa.block_states) {
    for (const PhiNode& phi : state.phis) {
      if (ssa.is_removed_phi(phi.value())) continue;
      for (const auto& operand : phi.operands) {
        if (operand) count(*operand);
      }
    }
  }
  for (const auto& [position, list] : ssa.statement_uses) {
    for (SsaValue v : list) count(v);
  }
  for (const auto& [block, list] : ssa.condition_uses) {
    for (SsaValue v : list) count(v);
  }
  if (graph.exit) {
    if (auto it = ssa.block_states.find(*graph.exit); it != ssa.block_states.end()) {
      for (const auto& [var, v] : it->second.current_defs) count(v);
    }
  }

  // 2. Blocks of match arms: the match statement is emitted whole, never these blocks.
  std::set<BlockId> arm_blocks;
  for (const auto& [id, block] : graph.blocks) {
    if (!block.match_merge) continue;
    if (std::none_of(block.statements.begin(), block.statements.end(),
                     [](const IR& s) { return has_opcode(s, IROpCode::OpMatch); }))
      continue;
    std::vector<BlockId> stack;
    for (std::size_t e : block.successors) {
      if (e < graph.edges.size() && graph.edges[e].kind == EdgeKind::TrueBranch) stack.push_back(graph.edges[e].to);
    }
    std::reverse(stack.begin(), stack.end());
    while (!stack.empty()) {
      const BlockId b = stack.back();
      stack.pop_back();
      if (b == *block.match_merge || !arm_blocks.insert(b).second) continue;
      const BasicBlock* arm = graph.get_block(b);
      if (!arm) continue;
      for (std::size_t e : arm->successors) {
        if (e >= graph.edges.size()) continue;
        const EdgeKind kind = graph.edges[e].kind;
        if (kind != EdgeKind::ReturnExit && kind != EdgeKind::BreakJump && kind != EdgeKind::ContinueJump)
          stack.push_back(graph.edges[e].to);
      }
    }
  }

  // 3. Constant-only names, and the scan tables of every block.
  std::map<std::string, bool, std::less<>> literal_flag;
  std::set<std::string> nested;
  std::map<BlockId, BlockScan> scans;
  for (const auto& [id, block] : graph.blocks) {
    BlockScan& table = scans[id];
    for (std::size_t i = 0; i < block.statements.size(); ++i) {
      const IR& s = block.statements[i];
      if (has_opcode(s, IROpCode::SetLocals)) {
        const ir::OpNode& op = s.op();
        const bool literal = op.args.size() >= 3 && op.args[2].is(IRKind::Bool) && !op.args[2].bool_value() &&
                             is_simple_literal(op.args[1]);
        for (const std::string& name : set_locals_targets(s)) {
          auto [it, fresh] = literal_flag.emplace(name, true);
          if (!literal) it->second = false;
        }
        for (std::size_t a = 1; a < op.args.size(); ++a) collect_bound_names(op.args[a], nested);
      } else {
        collect_bound_names(s, nested);
      }
      if (has_opcode(s, IROpCode::Nop)) continue;
      if (auto target = simple_assignment_target(s, ssa)) {
        table.events[*target].emplace_back(i, true);
      } else {
        table.barriers.push_back(i);
      }
    }
    if (block.condition) collect_bound_names(*block.condition, nested);
  }
  std::set<std::string> constant_only;
  for (const auto& [name, flag] : literal_flag) {
    if (flag && !nested.contains(name)) constant_only.insert(name);
  }
  // A condition a search may pass for a given name: a literal, or a Ref to a constant-only name
  // other than the one being stored.
  auto condition_passes = [&](const BasicBlock& block, const std::string& name) {
    if (!block.condition) return true;
    const IR& c = *block.condition;
    if (is_simple_literal(c)) return true;
    return c.is(IRKind::Ref) && c.ref().name != name && constant_only.contains(c.ref().name);
  };

  // 4. Searches. A search's outcome depends only on the statements, so each store is searched
  // at most once: when its count first reaches zero.
  std::set<StatementPosition> searched;
  auto search = [&](BlockId block_id, std::size_t index, const std::string& name) {
    std::vector<std::pair<BlockId, std::size_t>> work{{block_id, index + 1}};
    std::set<BlockId> visited;
    while (!work.empty()) {
      auto [b, from] = work.back();
      work.pop_back();
      count_work();
      const BasicBlock* block = graph.get_block(b);
      if (!block) return false;
      const ScanEnd end = scan(scans[b], from, name);
      if (end == ScanEnd::Overwritten) continue;
      if (end == ScanEnd::Failed) return false;
      if (!condition_passes(*block, name)) return false;
      if (block->successors.empty()) return false;
      for (std::size_t e : block->successors) {
        if (e >= graph.edges.size()) return false;
        const CfgEdge& edge = graph.edges[e];
        if (edge.kind == EdgeKind::ReturnExit || edge.to == *graph.exit) return false;
        if (visited.insert(edge.to).second) work.emplace_back(edge.to, 0);
      }
    }
    return true;
  };
  auto eligible = [&](SsaValue value, const DefSite& site) -> std::optional<std::string> {
    if (arm_blocks.contains(site.block)) return std::nullopt;
    const BasicBlock* block = graph.get_block(site.block);
    if (!block || site.index >= block->statements.size()) return std::nullopt;
    auto target = simple_assignment_target(block->statements[site.index], ssa);
    if (!target) return std::nullopt;
    // Only the statement's own (first) value is the store.
    if (ssa.lookup_variable(*target) != value.var) return std::nullopt;
    return target;
  };

  if (!graph.exit) return dead;
  std::vector<SsaValue> work;
  for (const auto& [value, site] : ssa.value_defs) {
    if (site.kind == DefSite::Kind::Statement && uses[value] == 0) work.push_back(value);
  }
  std::reverse(work.begin(), work.end());
  while (!work.empty()) {
    const SsaValue value = work.back();
    work.pop_back();
    const DefSite& site = ssa.value_defs.at(value);
    const StatementPosition position{site.block, site.index};
    if (!searched.insert(position).second) continue;
    auto target = eligible(value, site);
    if (!target || !search(site.block, site.index, *target)) continue;
    dead.insert(position);
    if (auto it = ssa.statement_uses.find(position); it != ssa.statement_uses.end()) {
      for (SsaValue read : it->second) {
        const SsaValue v = ssa.resolve_value(read);
        auto& n = uses[v];
        if (n > 0 && --n == 0) {
          auto def = ssa.value_defs.find(v);
          if (def != ssa.value_defs.end() && def->second.kind == DefSite::Kind::Statement) work.push_back(v);
        }
      }
    }
  }
  return dead;
}

}  // namespace velmor::cfg
