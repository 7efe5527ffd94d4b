// Numbering in dominator-tree preorder, and the rewriting with temporaries.
#include "core/cfg/value_numbering.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/cfg/cfg_labels.h"
#include "core/cfg/ir_walks.h"
#include "core/cfg/work_meter.h"

namespace velmor::cfg {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;

namespace {

// A literal operand: equal when of the same kind and value, floats by bit pattern.
struct LiteralKey {
  // Tells literals of different types apart, so the integer 1, {0, 1, ""}, and the boolean true,
  // {2, 1, ""}, never share a number.
  int kind = 0;
  std::int64_t number = 0;
  std::string text;
  friend auto operator<=>(const LiteralKey&, const LiteralKey&) = default;
};

using ValueOperand = std::variant<SsaValue, LiteralKey>;

// Comparing float bits keeps 0.0 and -0.0 apart, and lets a NaN match a NaN with the same bits,
// which comparing the doubles would not. A node that is not one of these literals gives no key,
// and value_operands then gives up on the whole statement.
std::optional<LiteralKey> literal_key(const IR& node) {
  switch (node.kind()) {
    case IRKind::Int: return LiteralKey{0, node.int_value(), {}};
    case IRKind::Float: return LiteralKey{1, std::bit_cast<std::int64_t>(node.float_value()), {}};
    case IRKind::Bool: return LiteralKey{2, node.bool_value() ? 1 : 0, {}};
    case IRKind::None: return LiteralKey{3, 0, {}};
    case IRKind::String: return LiteralKey{4, 0, node.text()};
    default: return std::nullopt;
  }
}

// Pairs the operator's arguments with the SSA versions the statement reads. The uses are a flat
// list in visiting order, so each Ref argument takes the next one. A nested expression or a
// keyword argument yields nullopt, because a flat operand list cannot describe it.
std::optional<std::vector<ValueOperand>> value_operands(const IR& statement, const std::vector<SsaValue>& uses) {
  if (!statement.is(IRKind::Op) || statement.op().args.size() < 2) return std::nullopt;
  const IR& value = statement.op().args[1];
  if (!value.is(IRKind::Op) || !value.op().kwargs.empty()) return std::nullopt;
  std::vector<ValueOperand> out;
  std::size_t next = 0;
  for (const IR& arg : value.op().args) {
    if (arg.is(IRKind::Ref)) {
      if (next >= uses.size()) return std::nullopt;
      out.emplace_back(uses[next++]);
    } else if (auto literal = literal_key(arg)) {
      out.emplace_back(std::move(*literal));
    } else {
      return std::nullopt;
    }
  }
  // A leftover use means that something besides these arguments reads a variable, so matching by
  // position cannot be relied on.
  if (next != uses.size()) return std::nullopt;
  return out;
}

// Names bound anywhere but by a top-level assignment of a block.
std::set<std::string> names_bound_out_of_sight(const ControlFlowGraph& graph) {
  std::set<std::string> out;
  for (const auto& [id, block] : graph.blocks) {
    for (const IR& s : block.statements) {
      if (has_opcode(s, IROpCode::SetLocals)) {
        // Argument 0 holds the assignment's own targets, which SSA tracks as definitions. Starting
        // at 1 leaves them out, but still catches names bound inside the value expression.
        for (std::size_t a = 1; a < s.op().args.size(); ++a) collect_bound_names(s.op().args[a], out);
      } else {
        collect_bound_names(s, out);
      }
    }
    if (block.condition) collect_bound_names(*block.condition, out);
  }
  return out;
}

bool uses_name_table(const ControlFlowGraph& graph) {
  for (const auto& [id, block] : graph.blocks) {
    for (const IR& s : block.statements) {
      if (reaches_name_table(s)) return true;
    }
    if (block.condition && reaches_name_table(*block.condition)) return true;
  }
  return false;
}

}  // namespace

// Walks the dominator tree and gives each assigned value a number; equal operator and operand
// numbers give equal numbers. With no phis, x = 5 takes 0. In a = x + 1 the literal 1 takes 1, and
// the key (+, [0, 1]) is new, so a takes 2. A later b = x + 1 builds the same key, finds 2, and is
// mapped to a if both are constant and a's block dominates b's.
ValueReplacements number_values(const ControlFlowGraph& graph, const SsaForm& ssa) {
  ValueReplacements replacements;
  std::map<SsaValue, std::uint32_t> numbers;
  std::map<std::uint32_t, SsaValue> leaders;
  std::map<LiteralKey, std::uint32_t> literal_numbers;
  std::map<std::pair<std::uint8_t, std::vector<std::uint32_t>>, std::uint32_t> expressions;
  std::set<SsaValue> constants;
  std::uint32_t counter = 0;
  auto fresh = [&](SsaValue v) {
    const std::uint32_t n = counter++;
    numbers[v] = n;
    leaders[n] = v;
    return n;
  };

  // Phis are numbered up front because one in a loop header can be read before the definitions
  // that feed it are visited. They never enter `constants`, so an expression that reads one is
  // numbered but not replaced.
  for (const auto& [value, site] : ssa.value_defs) {
    if (site.kind == DefSite::Kind::Phi) fresh(value);
  }
  if (!graph.entry || graph.blocks.empty() || uses_name_table(graph)) return replacements;
  const std::set<std::string> unsafe = names_bound_out_of_sight(graph);
  auto var_is_safe = [&](SsaValue v) { return v.var < ssa.variables.size() && !unsafe.contains(ssa.variables[v.var]); };

  // Inverts value_defs, so that the walk can go from a statement to the value it defines. If
  // several values name the same statement, emplace keeps the first in SsaValue order.
  std::map<StatementPosition, SsaValue> defined_at;
  for (const auto& [v, site] : ssa.value_defs) {
    if (site.kind == DefSite::Kind::Statement) defined_at.emplace(StatementPosition{site.block, site.index}, v);
  }

  std::vector<BlockId> order;
  std::vector<BlockId> stack{*graph.entry};
  while (!stack.empty()) {
    const BlockId id = stack.back();
    stack.pop_back();
    order.push_back(id);
    if (const BasicBlock* block = graph.get_block(id)) {
      // Children are pushed in reverse so that they pop in their listed order. Preorder puts a
      // dominating block before the blocks below it, so a possible leader is numbered before the
      // values that could reuse it.
      for (auto it = block->dom_children.rbegin(); it != block->dom_children.rend(); ++it) stack.push_back(*it);
    }
  }

  static const std::vector<SsaValue> kNoUses;
  for (const BlockId id : order) {
    const BasicBlock* block = graph.get_block(id);
    if (!block) continue;
    for (std::size_t i = 0; i < block->statements.size(); ++i) {
      count_work();
      auto def = defined_at.find({id, i});
      if (def == defined_at.end()) continue;
      const SsaValue d = def->second;
      const IR& s = block->statements[i];
      // The third argument must be a literal false, the same form apply_value_numbers gives to its
      // own one-name assignments.
      const bool single = s.is(IRKind::Op) && s.op().args.size() > 2 && s.op().args[2].is(IRKind::Bool) &&
                          !s.op().args[2].bool_value();
      const bool numberable = has_opcode(s, IROpCode::SetLocals) && s.op().args.size() >= 2 &&
                              s.op().args[1].is(IRKind::Op) && is_pure_opcode(s.op().args[1].op().opcode);
      std::optional<std::vector<ValueOperand>> operands;
      if (numberable) {
        auto uses = ssa.statement_uses.find({id, i});
        operands = value_operands(s, uses == ssa.statement_uses.end() ? kNoUses : uses->second);
      }
      if (single && var_is_safe(d)) {
        bool constant = is_simple_literal(s.op().args[1]);
        if (!constant && numberable && operands) {
          // Constancy spreads forward: after a = 2, the value b = a + 3 is constant too if the
          // operator is pure. Both the resolved value and the variable actually read have to
          // qualify, since a Ref may name a removed phi that stands for another value.
          constant = std::all_of(operands->begin(), operands->end(), [&](const ValueOperand& o) {
            const SsaValue* v = std::get_if<SsaValue>(&o);
            return !v || (constants.contains(ssa.resolve_value(*v)) && var_is_safe(*v));
          });
        }
        if (constant) constants.insert(d);
      }
      if (!single || !numberable || !operands) {
        // A value that cannot be described by a key still needs a number of its own, so that later
        // expressions reading it can be compared.
        fresh(d);
        continue;
      }
      std::vector<std::uint32_t> key_numbers;
      for (const ValueOperand& o : *operands) {
        if (const SsaValue* v = std::get_if<SsaValue>(&o)) {
          const SsaValue r = ssa.resolve_value(*v);
          auto found = numbers.find(r);
          // An operand the walk has not numbered gets a number at its first read, and later reads
          // of it find the same one. Operands stay in written order, so a + b and b + a have
          // different keys.
          key_numbers.push_back(found != numbers.end() ? found->second : fresh(r));
        } else {
          const LiteralKey& literal = std::get<LiteralKey>(o);
          // Literals draw from the same counter as values, so the two can never collide inside a
          // key. The counter moves only when the literal is new.
          auto [it, inserted] = literal_numbers.emplace(literal, counter);
          if (inserted) ++counter;
          key_numbers.push_back(it->second);
        }
      }
      auto key = std::pair{static_cast<std::uint8_t>(s.op().args[1].op().opcode), std::move(key_numbers)};
      std::uint32_t number;
      if (auto found = expressions.find(key); found != expressions.end()) {
        number = found->second;
        numbers[d] = number;
      } else {
        number = fresh(d);
        expressions.emplace(std::move(key), number);
      }
      auto leader = leaders.find(number);
      // A number's leader is the first value that received it. When the leader is unsuitable, no
      // other holder of the number is tried and the statement keeps its own computation.
      if (leader == leaders.end() || leader->second == d || !constants.contains(d)) continue;
      // The leader must hold the same value where it is read: a constant value too.
      if (!constants.contains(leader->second)) continue;
      auto site = ssa.value_defs.find(leader->second);
      if (site == ssa.value_defs.end()) continue;
      const BlockId leader_block = site->second.block;
      // Being visited earlier is not enough: of two sibling branches computing the same
      // expression, the first leads but does not dominate the second. Within one block, statement
      // order already puts the leader first.
      if (leader_block == id || graph.dominates(leader_block, id)) replacements[d] = leader->second;
    }
  }
  return replacements;
}

// Replaces each recomputed expression with a read of its leader's variable or of a temporary. The
// SSA tables are not updated, so they no longer describe the graph's reads and positions
// afterwards.
std::uint64_t apply_value_numbers(ControlFlowGraph& graph, const SsaForm& ssa, const ValueReplacements& replacements) {
  std::set<std::string> used;
  for (const auto& [id, block] : graph.blocks) {
    for (const IR& s : block.statements) {
      for_each_ref_name(s, [&](std::string_view name) { used.emplace(name); });
      for (std::string& name : set_locals_targets(s)) used.insert(std::move(name));
      collect_bound_names(s, used);
    }
    if (block.condition) for_each_ref_name(*block.condition, [&](std::string_view name) { used.emplace(name); });
  }
  // With a single assignment, the leader's variable still holds the leader's value at the later
  // read. With two or more, another assignment may lie between them, so the value is saved in a
  // temporary.
  std::map<VarId, std::size_t> def_counts;
  for (const auto& [v, site] : ssa.value_defs) {
    if (site.kind == DefSite::Kind::Statement) ++def_counts[v.var];
  }

  struct Pair {
    SsaValue recomputed;
    SsaValue leader;
  };
  std::vector<Pair> pairs;
  for (const auto& [r, l] : replacements) pairs.push_back({r, l});
  // Orders the pairs by block and statement instead of by variable, so temporaries are numbered in
  // that order. Values without a defining statement sort last, as true follows false.
  auto site_key = [&](SsaValue v) {
    auto it = ssa.value_defs.find(v);
    if (it == ssa.value_defs.end() || it->second.kind != DefSite::Kind::Statement)
      return std::tuple{true, BlockId{0}, std::size_t{0}};
    return std::tuple{false, it->second.block, it->second.index};
  };
  std::stable_sort(pairs.begin(), pairs.end(),
                   [&](const Pair& a, const Pair& b) { return site_key(a.recomputed) < site_key(b.recomputed); });

  struct Insertion {
    BlockId block;
    std::size_t position;
    std::string temporary;
    std::string source;
  };
  std::vector<Insertion> insertions;
  std::map<SsaValue, std::string> temporaries;
  std::uint64_t temp_counter = 0;
  std::uint64_t rewritten = 0;
  for (const Pair& p : pairs) {
    auto lsite = ssa.value_defs.find(p.leader);
    if (lsite == ssa.value_defs.end() || lsite->second.kind != DefSite::Kind::Statement) continue;
    if (p.leader.var >= ssa.variables.size()) continue;
    const std::string& leader_name = ssa.variables[p.leader.var];
    auto rsite = ssa.value_defs.find(p.recomputed);
    if (rsite == ssa.value_defs.end() || rsite->second.kind != DefSite::Kind::Statement) continue;
    BasicBlock* rblock = graph.get_block(rsite->second.block);
    if (!rblock || rsite->second.index >= rblock->statements.size()) continue;
    IR& statement = rblock->statements[rsite->second.index];
    if (!has_opcode(statement, IROpCode::SetLocals) || statement.op().args.size() < 2) continue;
    std::string read = leader_name;
    if (def_counts[p.leader.var] != 1) {
      auto known = temporaries.find(p.leader);
      if (known == temporaries.end()) {
        std::string name;
        do {
          name = fmt::format(label::kTemporary, temp_counter++);
        } while (used.contains(name));
        used.insert(name);
        known = temporaries.emplace(p.leader, name).first;
        // The copy goes right after the leader's definition, before the variable can be assigned
        // again: a leader at index 4 gives position 5. It is only queued, because inserting now
        // would shift the indexes that value_defs still gives for the remaining pairs.
        insertions.push_back({lsite->second.block, lsite->second.index + 1, name, leader_name});
      }
      read = known->second;
    }
    statement.op().args[1] = ir::make_ref(read, -1, -1);
    ++rewritten;
  }

  // Each block with insertions is rebuilt once (inserting one by one would cost the square of
  // a long block). Positions within a block are distinct: one per leader's definition.
  std::stable_sort(insertions.begin(), insertions.end(), [](const Insertion& a, const Insertion& b) {
    return std::pair{a.block, a.position} < std::pair{b.block, b.position};
  });
  for (std::size_t first = 0; first < insertions.size();) {
    std::size_t last = first;
    while (last < insertions.size() && insertions[last].block == insertions[first].block) ++last;
    if (BasicBlock* block = graph.get_block(insertions[first].block)) {
      ir::NodeList rebuilt;
      rebuilt.reserve(block->statements.size() + (last - first));
      std::size_t next = first;
      // Emits the copies due before old statement `position`. Positions beyond the end are clamped
      // to the size, which the last call after the loop handles. The names are moved out, so each
      // insertion can be used only once.
      auto emit_due = [&](std::size_t position) {
        while (next < last && std::min(insertions[next].position, block->statements.size()) == position) {
          Insertion& in = insertions[next++];
          ir::OpNode op;
          op.opcode = IROpCode::SetLocals;
          ir::NodeList target;
          target.push_back(ir::make_ref(std::move(in.temporary), -1, -1));
          op.args.push_back(ir::make_tuple(std::move(target)));
          op.args.push_back(ir::make_ref(std::move(in.source), -1, -1));
          op.args.push_back(ir::make_bool(false));
          rebuilt.push_back(ir::make_op(std::move(op)));
        }
      };
      for (std::size_t k = 0; k < block->statements.size(); ++k) {
        emit_due(k);
        rebuilt.push_back(std::move(block->statements[k]));
      }
      emit_due(block->statements.size());
      block->statements = std::move(rebuilt);
    }
    first = last;
  }
  return rewritten;
}

}  // namespace velmor::cfg
