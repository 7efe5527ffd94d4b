// SSA construction over the graph in reverse post-order.
#include "core/cfg/ssa_form.h"

#include <algorithm>
#include <set>

#include "core/cfg/ir_walks.h"
#include "core/cfg/work_meter.h"

namespace velmor::cfg {

std::optional<VarId> SsaForm::lookup_variable(std::string_view name) const {
  auto it = variable_index.find(name);
  if (it == variable_index.end()) return std::nullopt;
  return it->second;
}

// The id is the name's position in variables, so entries there must not be removed or reordered.
VarId SsaForm::intern_variable(std::string_view name) {
  if (auto found = lookup_variable(name)) return *found;
  const VarId id = variables.size();
  variables.emplace_back(name);
  variable_index.emplace(std::string(name), id);
  return id;
}

SsaValue SsaForm::resolve_value(SsaValue value) const {
  // Each link points at a value that was live when the link was made, so the chain ends.
  for (auto it = replaced.find(value); it != replaced.end(); it = replaced.find(value)) value = it->second;
  return value;
}

// Also answers for phis that were removed, as these keep their place in the block. The pointer
// holds only until another phi is added to the same block.
const PhiNode* SsaForm::phi_of(SsaValue value) const {
  auto site = value_defs.find(value);
  if (site == value_defs.end() || site->second.kind != DefSite::Kind::Phi) return nullptr;
  auto state = block_states.find(site->second.block);
  if (state == block_states.end() || site->second.index >= state->second.phis.size()) return nullptr;
  return &state->second.phis[site->second.index];
}

namespace {

// Finds the value of a name by walking back from the block that reads it and placing phis on the
// way, remembering the answer in current_defs of each block passed. A block is sealed once its
// predecessors can be read; until then its phis wait without operands.
class SsaBuilder {
 public:
  SsaBuilder(const ControlFlowGraph& graph, SsaForm& ssa) : graph_(graph), ssa_(ssa) {}

  SsaBlockState& state(BlockId block) { return ssa_.block_states[block]; }

  SsaValue next_version(VarId var) { return SsaValue{var, ssa_.version_counters[var]++}; }

  // One empty operand per predecessor; the caller fills them or leaves that to seal_block. DefSite
  // keeps the phi's index in the block, so phis are not erased, only entered in replaced.
  SsaValue new_phi(BlockId block, VarId var) {
    const SsaValue value = next_version(var);
    PhiNode phi;
    phi.var = var;
    phi.version = value.version;
    phi.operands.resize(graph_.block_predecessors(block).size());
    SsaBlockState& s = state(block);
    s.phis.push_back(std::move(phi));
    ssa_.value_defs[value] = DefSite{DefSite::Kind::Phi, block, s.phis.size() - 1};
    return value;
  }

  PhiNode* phi_node(SsaValue value) { return const_cast<PhiNode*>(ssa_.phi_of(value)); }

  void set_operand(SsaValue phi, std::size_t slot, SsaValue operand) {
    PhiNode* node = phi_node(phi);
    if (!node || slot >= node->operands.size()) return;
    // Resolved first, so that the phi is listed as a user of the value it really holds and is
    // found when that value is removed in turn.
    operand = ssa_.resolve_value(operand);
    node->operands[slot] = operand;
    ssa_.phi_users[operand].push_back(phi);
  }

  // The value of `var` at the end of `block`, read through predecessors as far as needed.
  SsaValue read_variable(BlockId start, VarId var) {
    struct Frame {
      BlockId block;
      int stage = 0;  // 0 start, 1 after the single predecessor, 2 filling a phi's operands
      SsaValue phi{};
      std::vector<BlockId> preds;
      std::size_t next = 0;
    };
    auto at = [](BlockId block) {
      Frame f;
      f.block = block;
      return f;
    };
    // An explicit stack in place of recursion, with result carrying the value from a finished
    // frame to the one below. Pushing may move the frames, so a reference into the stack must not
    // be used after a push.
    std::vector<Frame> stack;
    stack.push_back(at(start));
    SsaValue result{};
    while (!stack.empty()) {
      const std::size_t top = stack.size() - 1;
      count_work();
      switch (stack[top].stage) {
        case 0: {
          const BlockId block = stack[top].block;
          SsaBlockState& s = state(block);
          if (auto it = s.current_defs.find(var); it != s.current_defs.end()) {
            // Storing the resolved value shortens the chain for the next read.
            result = it->second = ssa_.resolve_value(it->second);
            stack.pop_back();
            break;
          }
          // Not all predecessors are ready yet, so a phi without operands is left for seal_block
          // to fill.
          if (!s.sealed) {
            result = new_phi(block, var);
            state(block).incomplete_phis[var] = state(block).phis.size() - 1;
            state(block).current_defs[var] = result;
            stack.pop_back();
            break;
          }
          std::vector<BlockId> preds = graph_.block_predecessors(block);
          if (preds.size() == 1) {
            stack[top].stage = 1;
            stack.push_back(at(preds[0]));
            break;
          }
          const SsaValue phi = new_phi(block, var);
          // Set before the predecessors are read: a path that leads round a loop back to this
          // block then finds the phi and stops.
          state(block).current_defs[var] = phi;
          // Nothing on the way back assigns the variable. The phi without operands stays as the
          // sign of that, and definitely_assigned answers false when it meets one.
          if (preds.empty()) {
            result = phi;
            stack.pop_back();
            break;
          }
          stack[top].phi = phi;
          stack[top].preds = std::move(preds);
          stack[top].stage = 2;
          const BlockId first = stack[top].preds[0];
          stack.push_back(at(first));
          break;
        }
        case 1:
          state(stack[top].block).current_defs[var] = result;
          stack.pop_back();
          break;
        case 2: {
          Frame& f = stack[top];
          // The result belongs to predecessor f.next. With two predecessors, operand 0 is set and
          // predecessor 1 is pushed; on the next visit operand 1 is set, next becomes 2, and the
          // phi is complete.
          set_operand(f.phi, f.next, result);
          if (++f.next < f.preds.size()) {
            const BlockId pred = f.preds[f.next];
            stack.push_back(at(pred));
            break;
          }
          const BlockId block = f.block;
          result = try_remove_trivial_phi(f.phi);
          state(block).current_defs[var] = result;
          stack.pop_back();
          break;
        }
      }
    }
    return result;
  }

  void seal_block(BlockId block) {
    std::map<VarId, std::size_t> incomplete = std::move(state(block).incomplete_phis);
    state(block).incomplete_phis.clear();
    const std::vector<BlockId> preds = graph_.block_predecessors(block);
    for (const auto& [var, index] : incomplete) {
      // Looked up by index each time, because the reads below may add phis and move the list.
      const SsaValue phi = state(block).phis[index].value();
      for (std::size_t j = 0; j < preds.size(); ++j) set_operand(phi, j, read_variable(preds[j], var));
    }
    state(block).sealed = true;
    // Waits until the operands have been filled in: with only operand 0 present, a phi would look
    // like a mere copy of it.
    for (const auto& [var, index] : incomplete) try_remove_trivial_phi(state(block).phis[index].value());
  }

  // Removes the phi when all its operands but itself are one value, and then every phi that
  // became trivial through that, with a work list. Returns what the phi stands for now.
  SsaValue try_remove_trivial_phi(SsaValue first) {
    std::vector<SsaValue> work{first};
    while (!work.empty()) {
      const SsaValue phi = work.back();
      work.pop_back();
      count_work();
      if (ssa_.is_removed_phi(phi)) continue;
      PhiNode* node = phi_node(phi);
      if (!node) continue;
      std::optional<SsaValue> same;
      bool trivial = true;
      for (const auto& operand : node->operands) {
        if (!operand) continue;
        const SsaValue v = ssa_.resolve_value(*operand);
        // For phi x3 with operands (x1, x3), same ends as x1 and x3 is replaced by it. With (x1,
        // x2) two values differ and the phi stays. Without an operand other than itself, same
        // stays empty and the phi stays too.
        if (v == phi || (same && v == *same)) continue;
        if (same) {
          trivial = false;
          break;
        }
        same = v;
      }
      if (!trivial || !same) continue;
      ssa_.replaced[phi] = *same;
      const DefSite site = ssa_.value_defs[phi];
      SsaBlockState& s = state(site.block);
      // Only the phi's own block is corrected here; other blocks that remember the phi resolve it
      // when they are next read.
      if (auto it = s.current_defs.find(phi.var); it != s.current_defs.end() && it->second == phi) it->second = *same;
      // Taken out of the map first, since the loop below adds users to the list of another value.
      // A user can be listed once per operand; its second turn finds nothing left to change.
      std::vector<SsaValue> users = std::move(ssa_.phi_users[phi]);
      ssa_.phi_users.erase(phi);
      for (const SsaValue user : users) {
        PhiNode* user_node = phi_node(user);
        if (!user_node) continue;
        bool changed = false;
        for (auto& operand : user_node->operands) {
          if (operand && *operand == phi) {
            operand = *same;
            changed = true;
          }
        }
        if (changed) {
          ssa_.phi_users[*same].push_back(user);
          // With x4 replaced by x1, a phi with operands (x4, x1) becomes (x1, x1) and is now
          // trivial itself.
          if (user != phi && user != *same) work.push_back(user);
        }
      }
    }
    return ssa_.resolve_value(first);
  }

  void record_uses(BlockId block, const ir::IR& node, std::vector<SsaValue>& out) {
    for_each_ref_name(node, [&](std::string_view name) {
      // A name that no SetLocals in the graph assigns has no id and leaves no use.
      if (auto var = ssa_.lookup_variable(name)) out.push_back(read_variable(block, *var));
    });
  }

  void build() {
    // All targets get their ids before any read is recorded; otherwise a read placed ahead of the
    // first assignment, as in a loop, would be lost.
    for (const auto& [id, block] : graph_.blocks) {
      state(id);
      for (const ir::IR& statement : block.statements) {
        for (const std::string& name : set_locals_targets(statement)) ssa_.intern_variable(name);
      }
    }
    if (!graph_.entry) return;
    std::set<BlockId> visited;
    std::vector<BlockId> order;
    graph_.postorder_from(*graph_.entry, visited, order);
    // In this order a block comes after its predecessors, except for those that reach it by a back
    // edge.
    std::reverse(order.begin(), order.end());

    std::set<BlockId> headers;
    for (const CfgEdge& edge : graph_.edges) {
      if (graph_.get_block(edge.from) && graph_.dominates(edge.to, edge.from)) headers.insert(edge.to);
    }

    for (const BlockId id : order) {
      const BasicBlock* block = graph_.get_block(id);
      if (!block) continue;
      // A loop header has a latch that is not processed yet, so sealing it now would read the
      // latch before its assignments are known. Other blocks are sealed before their statements
      // are read.
      if (!headers.contains(id)) seal_block(id);
      for (std::size_t i = 0; i < block->statements.size(); ++i) {
        const ir::IR& statement = block->statements[i];
        std::vector<SsaValue> uses;
        if (statement.is(ir::IRKind::Op)) {
          const ir::OpNode& op = statement.op();
          if (op.opcode == ir::IROpCode::SetLocals) {
            // The target in argument 0 may be a Ref too, but it is written, not read, so only the
            // value is recorded.
            if (op.args.size() >= 2) record_uses(id, op.args[1], uses);
          } else {
            for (const ir::IR& arg : op.args) record_uses(id, arg, uses);
            for (const auto& [key, value] : op.kwargs) record_uses(id, value, uses);
          }
        } else {
          record_uses(id, statement, uses);
        }
        if (!uses.empty()) ssa_.statement_uses[{id, i}] = std::move(uses);
        // Definitions come after the uses, so in x = x + 1 the read gets the old version and the
        // new one starts behind the statement.
        for (const std::string& name : set_locals_targets(statement)) {
          const VarId var = *ssa_.lookup_variable(name);
          const SsaValue value = next_version(var);
          state(id).current_defs[var] = value;
          ssa_.value_defs[value] = DefSite{DefSite::Kind::Statement, id, i};
        }
      }
      // The condition is tested after the block's statements and so sees their assignments.
      if (block->condition) {
        std::vector<SsaValue> uses;
        record_uses(id, *block->condition, uses);
        if (!uses.empty()) ssa_.condition_uses[id] = std::move(uses);
      }
    }
    // Filling the headers' phis can remove phis that recorded uses already name, so readers of
    // statement_uses and condition_uses must go through resolve_value. Blocks the entry does not
    // reach are left unsealed.
    for (const BlockId id : order) {
      if (headers.contains(id)) seal_block(id);
    }
  }

 private:
  const ControlFlowGraph& graph_;
  SsaForm& ssa_;
};

}  // namespace

// Needs the graph's dominators to be up to date, as they decide which blocks are headers. Uses and
// definitions are kept by block and statement index, so inserting or erasing statements makes the
// result stale.
SsaForm build_ssa(const ControlFlowGraph& graph) {
  SsaForm ssa;
  SsaBuilder(graph, ssa).build();
  return ssa;
}

}  // namespace velmor::cfg
