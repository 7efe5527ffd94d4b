// Eligibility of a loop, the candidates of its body and the guard/hoist/skip blocks.
#include "core/cfg/loop_invariants.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/cfg/cfg_labels.h"
#include "core/cfg/dominators.h"
#include "core/cfg/ir_walks.h"
#include "core/cfg/work_meter.h"

namespace velmor::cfg {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;

namespace {

bool is_loop_statement(const IR& s) { return has_opcode(s, IROpCode::OpWhile) || has_opcode(s, IROpCode::OpFor); }

// The pointer goes into the block's own statement list; loop_is_eligible relies on that to
// recognise the header's statement by address. Null when the block holds no loop.
const IR* first_loop_statement(const BasicBlock& block) {
  for (const IR& s : block.statements) {
    if (is_loop_statement(s)) return &s;
  }
  return nullptr;
}

struct Hoist {
  BlockId block;
  std::size_t index;
  IR statement;
};

// Whether the loop may be touched at all; fills the names bound inside it behind the graph's
// back (nested statements, for targets, pattern variables).
bool loop_is_eligible(const ControlFlowGraph& graph, const NaturalLoop& loop, std::set<std::string>& hidden) {
  const BasicBlock* header = graph.get_block(loop.header);
  if (!header) return false;
  const IR* own = first_loop_statement(*header);
  if (!own || !has_opcode(*own, IROpCode::OpWhile)) return false;
  // The guard tests a copy of this condition before the header does, so one more evaluation must
  // not be noticeable.
  if (!header->condition || !is_pure_expression(*header->condition)) return false;
  for (BlockId id : loop.body) {
    const BasicBlock* block = graph.get_block(id);
    if (!block) return false;
    // The header's false edge is the normal way out. An edge from another block to outside the
    // body is an early exit and rules the loop out.
    if (id != loop.header) {
      for (std::size_t e : block->successors) {
        if (e < graph.edges.size() && !loop.body.contains(graph.edges[e].to)) return false;
      }
    }
    for (const IR& s : block->statements) {
      const bool is_header_statement = id == loop.header && &s == own;
      // A continue the graph sees is a latch; any exit inside a statement kept whole is not seen.
      if (!has_opcode(s, IROpCode::OpContinue) && !is_header_statement && escapes_loop(s)) return false;
      if (!is_loop_statement(s) && contains_call(s)) return false;
      // The header's statement holds the whole body, so collecting from it would mark each name
      // assigned in the loop as hidden and leave no candidate. Loops nested further in get no such
      // exception: what they bind is hidden for this loop.
      if (is_header_statement) continue;
      if (has_opcode(s, IROpCode::SetLocals)) {
        // The target, argument 0, is tracked by the SSA form; only names bound inside the value,
        // say by a lambda, are hidden. Starting at 0 would make each candidate refuse itself.
        for (std::size_t a = 1; a < s.op().args.size(); ++a) collect_bound_names(s.op().args[a], hidden);
      } else {
        collect_bound_names(s, hidden);
      }
    }
    if (block->condition && contains_call(*block->condition)) return false;
  }
  return true;
}

// Whether every path gives the value a real assignment (no phi without a definition on some
// path).
bool definitely_assigned(const SsaForm& ssa, SsaValue start) {
  // Phis can refer to each other around a loop, so a value seen before is not followed again. With
  // x assigned in just one arm of an if, the phi at the merge also leads to the phi without
  // operands that read_variable makes at the entry, and the answer is false.
  std::vector<SsaValue> stack{start};
  std::set<SsaValue> seen;
  while (!stack.empty()) {
    const SsaValue v = ssa.resolve_value(stack.back());
    stack.pop_back();
    if (!seen.insert(v).second) continue;
    auto site = ssa.value_defs.find(v);
    if (site == ssa.value_defs.end()) return false;
    if (site->second.kind == DefSite::Kind::Statement) continue;
    const PhiNode* phi = ssa.phi_of(v);
    if (!phi || phi->operands.empty()) return false;
    for (const auto& operand : phi->operands) {
      if (!operand) return false;
      stack.push_back(*operand);
    }
  }
  return true;
}

// The value of the variable as the loop is entered through `entry_edge`, if the header's loop
// statement reads it (it does for every name assigned in the body: the targets are Refs).
std::optional<SsaValue> value_on_entry(const ControlFlowGraph& graph, const SsaForm& ssa, const NaturalLoop& loop,
                                       std::size_t entry_edge, VarId var) {
  const BasicBlock& header = *graph.get_block(loop.header);
  for (std::size_t i = 0; i < header.statements.size(); ++i) {
    if (!has_opcode(header.statements[i], IROpCode::OpWhile)) continue;
    auto uses = ssa.statement_uses.find({loop.header, i});
    if (uses == ssa.statement_uses.end()) return std::nullopt;
    for (SsaValue v : uses->second) {
      if (v.var != var) continue;
      const SsaValue r = ssa.resolve_value(v);
      auto site = ssa.value_defs.find(r);
      if (site == ssa.value_defs.end()) return std::nullopt;
      if (site->second.kind != DefSite::Kind::Phi || site->second.block != loop.header) return r;
      const PhiNode* phi = ssa.phi_of(r);
      // A phi's operands stand in the order of the block's predecessor edges. With header
      // predecessors {4, 9} and entry edge 4, the slot is 0, so operand 0 is the value from
      // outside.
      auto slot = std::find(header.predecessors.begin(), header.predecessors.end(), entry_edge);
      if (!phi || slot == header.predecessors.end()) return std::nullopt;
      const auto index = static_cast<std::size_t>(slot - header.predecessors.begin());
      if (index >= phi->operands.size() || !phi->operands[index]) return std::nullopt;
      return *phi->operands[index];
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t hoist_loop_invariants(ControlFlowGraph& graph, const SsaForm& ssa) {
  const std::vector<NaturalLoop> loops = find_natural_loops(graph);
  if (loops.empty() || graph.blocks.empty()) return 0;
  std::uint64_t count = 0;
  // The value each statement defines for each of its targets.
  std::map<std::pair<StatementPosition, VarId>, SsaValue> defined_at;
  std::map<BlockId, std::vector<std::pair<SsaValue, DefSite::Kind>>> values_of_block;
  for (const auto& [v, site] : ssa.value_defs) values_of_block[site.block].emplace_back(v, site.kind);
  for (const auto& [v, site] : ssa.value_defs) {
    if (site.kind == DefSite::Kind::Statement) defined_at.emplace(std::pair{StatementPosition{site.block, site.index}, v.var}, v);
  }

  // The loop list, the SSA form and the maps above describe the graph before the first move. For
  // each loop all candidates are gathered before any block is added.
  for (const NaturalLoop& loop : loops) {
    std::set<std::string> hidden;
    if (!loop_is_eligible(graph, loop, hidden)) continue;
    const IR loop_condition = ir::clone_ir(*graph.get_block(loop.header)->condition);

    std::vector<BlockId> latches;
    for (BlockId id : loop.body) {
      for (std::size_t e : graph.get_block(id)->successors) {
        if (e < graph.edges.size() && graph.edges[e].to == loop.header) {
          latches.push_back(id);
          break;
        }
      }
    }
    std::set<SsaValue> loop_defined;
    // Phis count as defined in the loop but not as assignments. For x = a + b in the body and a
    // phi for x in the header, loop_defined gets both values and body_defs[x] is 1.
    std::map<VarId, std::size_t> body_defs;
    for (BlockId id : loop.body) {
      auto defs = values_of_block.find(id);
      if (defs == values_of_block.end()) continue;
      for (const auto& [value, kind] : defs->second) {
        count_work();
        loop_defined.insert(value);
        if (kind == DefSite::Kind::Statement) ++body_defs[value.var];
      }
    }

    // One entry from outside only: further entries would pass the hoisted block by.
    std::vector<std::size_t> entries;
    for (std::size_t e : graph.get_block(loop.header)->predecessors) {
      if (e < graph.edges.size() && !loop.body.contains(graph.edges[e].from)) entries.push_back(e);
    }
    if (entries.size() != 1) continue;

    std::vector<Hoist> hoists;
    for (BlockId id : loop.body) {
      // The header also runs on the test that ends the loop, whereas the hoisted block runs only
      // when the condition holds.
      if (id == loop.header) continue;
      // A block that dominates each latch runs on every full pass through the body. An assignment
      // under an if fails this and stays, as hoisting would run it even with the branch not taken.
      bool dominates_latches = true;
      for (BlockId latch : latches) {
        if (!graph.get_block(latch) || !graph.dominates(id, latch)) dominates_latches = false;
      }
      if (!dominates_latches) continue;
      const BasicBlock& block = *graph.get_block(id);
      for (std::size_t i = 0; i < block.statements.size(); ++i) {
        const IR& s = block.statements[i];
        if (!has_opcode(s, IROpCode::SetLocals) || s.op().args.size() < 2) continue;
        const IR& value = s.op().args[1];
        if (!value.is(IRKind::Op) || !is_pure_expression(value)) continue;
        const std::vector<std::string> targets = set_locals_targets(s);
        if (targets.size() != 1) continue;
        const std::optional<VarId> var = ssa.lookup_variable(targets[0]);
        if (!var || ssa.statement_uses.empty() || body_defs[*var] != 1) continue;
        auto uses = ssa.statement_uses.find({id, i});
        // Only statements that read a tracked variable have an entry, so x = 2 * 3 is not moved.
        if (uses == ssa.statement_uses.end()) continue;
        bool invariant = true;
        for (SsaValue v : uses->second) {
          // In i = i + 1 the operand resolves to the header's phi, which is in loop_defined, so
          // the statement stays.
          if (loop_defined.contains(ssa.resolve_value(v))) invariant = false;
        }
        if (!invariant) continue;
        // Names written inside the loop where the SSA form does not see them.
        if (hidden.contains(targets[0]) || mentions_any_name(s.op().args[0], hidden) || mentions_any_name(value, hidden))
          continue;
        auto defined_entry = defined_at.find({StatementPosition{id, i}, *var});
        if (defined_entry == defined_at.end()) continue;
        const std::optional<SsaValue> defined = defined_entry->second;
        // Every read of the name inside the loop must see this definition.
        bool sees_only_this = true;
        for (BlockId c : loop.body) {
          const BasicBlock& other = *graph.get_block(c);
          // A loop statement's recorded uses cover its whole nested body, whose blocks are checked
          // on their own. So only a for loop's iterable, argument 1, is looked at here, by name.
          if (const IR* inner = first_loop_statement(other)) {
            if (has_opcode(*inner, IROpCode::OpFor) && inner->op().args.size() >= 2 && reads_name(inner->op().args[1], targets[0]))
              sees_only_this = false;
          } else {
            for (std::size_t j = 0; j < other.statements.size(); ++j) {
              auto found = ssa.statement_uses.find({c, j});
              if (found == ssa.statement_uses.end()) continue;
              for (SsaValue v : found->second) {
                // With y = x standing before x = a + b, the first pass must read the x from before
                // the loop. That read resolves to the header's phi, not to this definition, and
                // the candidate is dropped.
                if (v.var == *var && ssa.resolve_value(v) != *defined) sees_only_this = false;
              }
            }
          }
          if (auto cond = ssa.condition_uses.find(c); cond != ssa.condition_uses.end()) {
            for (SsaValue v : cond->second) {
              if (v.var == *var && ssa.resolve_value(v) != *defined) sees_only_this = false;
            }
          }
          if (!sees_only_this) break;
        }
        if (!sees_only_this) continue;
        // A name first assigned in the body lives in the body's scope; hoisted, it would
        // outlive the loop. Only a name the loop already finds bound is moved.
        const auto on_entry = value_on_entry(graph, ssa, loop, entries[0], *var);
        if (!on_entry || !definitely_assigned(ssa, *on_entry)) continue;
        hoists.push_back(Hoist{id, i, ir::clone_ir(s)});
      }
    }
    if (hoists.empty()) continue;

    const BlockId outside = graph.edges[entries[0]].from;
    BlockId preheader = outside;
    const BasicBlock* from_block = graph.get_block(outside);
    if (!from_block || from_block->successors.size() != 1) {
      auto made = graph.split_edge(entries[0], label::kPreheader);
      if (!made) continue;
      preheader = *made;
    }
    std::optional<std::size_t> into_header;
    for (std::size_t e : graph.get_block(preheader)->successors) {
      if (e < graph.edges.size() && graph.edges[e].to == loop.header) {
        into_header = e;
        break;
      }
    }
    if (!into_header) continue;
    // The layout made here is preheader to guard, then through the hoist block to the header when
    // the condition holds, or through the skip block to the header when it does not. The loop's
    // statements are edited only after all splits have worked.
    auto guard = graph.split_edge(*into_header, label::kLicmGuard);
    if (!guard) continue;
    // The guard's one successor edge leads to the header so far. After the next split this index
    // must still name the half that leaves the guard, which is then marked as the true branch.
    const std::size_t guard_out = graph.get_block(*guard)->successors.front();
    auto hoist_block = graph.split_edge(guard_out, label::kLicmHoist);
    if (!hoist_block) continue;
    graph.edges[guard_out].kind = EdgeKind::TrueBranch;
    // structure_region does not accept a branch's own target as its merge. The skip block keeps
    // the header from being one, so the header is found as the join.
    const BlockId skip = graph.new_block(label::kLicmSkip);
    graph.add_edge(*guard, skip, EdgeKind::FalseBranch);
    graph.add_edge(skip, loop.header, EdgeKind::Unconditional);
    graph.get_block(*guard)->condition = ir::clone_ir(loop_condition);
    BasicBlock& target = *graph.get_block(*hoist_block);
    // The order among the moved statements does not matter, as none reads another's result: such
    // an operand would be in loop_defined. Of x = a + b and y = x * 2, only x moves in one call.
    for (Hoist& h : hoists) target.statements.push_back(std::move(h.statement));
    // Blanking instead of erasing keeps later statements at their indices, which the other hoists
    // and the SSA positions depend on.
    for (const Hoist& h : hoists) {
      BasicBlock* b = graph.get_block(h.block);
      if (b && h.index < b->statements.size() && b->statements[h.index].is(IRKind::Op))
        b->statements[h.index].op().opcode = IROpCode::Nop;
    }
    count += hoists.size();
  }
  if (count > 0) compute_dominators(graph);
  return count;
}

}  // namespace velmor::cfg
