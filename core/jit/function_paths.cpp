/*
 * Merges several recorded traces of one function or loop into a single trace in which each
 * instruction appears once. It first checks that the paths agree on their identity and inputs,
 * then cuts each into groups of operations with the same pc and folds the groups into a map of
 * nodes keyed by pc, noting where each path went next. Afterwards it walks the map in pc order and
 * writes the operations out, turning a branch seen both ways into a conditional jump and keeping a
 * guard where only one way was seen. Any disagreement ends the merge with an error text.
 */
#include "core/jit/function_paths.h"

#include <algorithm>
#include <map>

namespace velmor::jit {
namespace {

using K = TraceOpKind;
using Fail = tl::unexpected<std::string>;

// One bytecode instruction as the paths recorded it.
struct Node {
  std::vector<TraceOp> ops;  // without slot-type guards, jumps and branch guards
  bool branch = false;
  // Both can be set by different paths, or by one loop pass that goes round an inner loop and then
  // leaves it.
  bool seen_true = false, seen_false = false;
  std::optional<uint64_t> next;                   // the instruction a plain node goes on to
  std::optional<uint64_t> next_true, next_false;  // a branch node's two ways on
};

bool is_branch_guard(K k) { return k == K::GuardTrue || k == K::GuardFalse; }

// Fills an empty slot or confirms the value it holds. An empty value leaves an empty slot empty
// and succeeds, but fails against a filled one.
bool set_once(std::optional<uint64_t>& slot, std::optional<uint64_t> value) {
  if (slot && slot != value) return false;
  slot = value;
  return true;
}

}  // namespace

bool has_one_sided_branch(const Trace& trace) {
  return std::any_of(trace.ops.begin(), trace.ops.end(), [](const TraceOp& op) { return is_branch_guard(op.kind); });
}

bool has_inner_loop(const Trace& pass) {
  // A jump to its own pc counts as going back too. The second bound keeps a trace with fewer pcs
  // than operations from being read past its end.
  for (std::size_t i = 0; i < pass.ops.size() && i < pass.pcs.size(); ++i)
    if (pass.ops[i].kind == K::Jump && pass.ops[i].arg <= pass.pcs[i]) return true;
  return false;
}

namespace {

// Function paths end in a return (Exit), loop passes in their LoopBack; both go forwards only.
tl::expected<Trace, std::string> merge_paths(const std::vector<Trace>& paths, TraceKind kind) {
  if (paths.empty()) return Fail(std::string("no path recorded"));
  const Trace& first = paths.front();
  const K last_kind = kind == TraceKind::Function ? K::Exit : K::LoopBack;
  Trace out;
  out.kind = kind;
  out.header_pc = first.header_pc;
  out.func_id = first.func_id;
  out.num_params = first.num_params;
  out.num_locals = first.num_locals;
  out.iterations = 1;
  out.int_only = true;

  std::map<uint64_t, Node> nodes;
  std::map<uint64_t, K> slot_kinds;  // GuardInt / GuardFloat per slot
  for (const Trace& path : paths) {
    if (path.kind != kind || path.func_id != first.func_id || path.num_params != first.num_params ||
        path.header_pc != first.header_pc || path.num_locals != first.num_locals || path.pcs.size() != path.ops.size())
      return Fail(std::string(kind == TraceKind::Function ? "paths of different functions" : "passes of different loops"));
    // One path that is not integer-only makes the whole merged trace so.
    out.int_only = out.int_only && path.int_only;
    // The union keeps the order in which slots were first met, so the order of the paths affects
    // the order of the result.
    for (uint64_t slot : path.locals)
      if (std::find(out.locals.begin(), out.locals.end(), slot) == out.locals.end()) out.locals.push_back(slot);
    for (const ScopeInput& in : path.scope_inputs) {
      bool known = false;
      for (const ScopeInput& had : out.scope_inputs) {
        // Sharing either the name or the slot is enough to demand full equality: the same name in
        // two slots, or two names in one slot, fails the merge.
        if (had.name == in.name || had.slot == in.slot) {
          if (had != in) return Fail("paths read the scope differently: " + in.name);
          known = true;
        }
      }
      if (!known) out.scope_inputs.push_back(in);
    }
    for (const auto& guard : path.name_guards) {
      // Guards are matched by their first member; a second path may add new ones but may not
      // expect another value for one already known.
      auto it = std::find_if(out.name_guards.begin(), out.name_guards.end(),
                             [&](const auto& g) { return g.first == guard.first; });
      if (it == out.name_guards.end()) out.name_guards.push_back(guard);
      else if (it->second != guard.second) return Fail("paths rely on other values of " + guard.first);
    }
    for (const auto& callable : path.callable_slots)
      if (std::find(out.callable_slots.begin(), out.callable_slots.end(), callable) == out.callable_slots.end())
        out.callable_slots.push_back(callable);

    // The path's instructions, each with its ops.
    std::vector<std::pair<uint64_t, std::vector<TraceOp>>> groups;
    // Consecutive operations with the same pc form one group, which is one visit to an
    // instruction. An instruction inside an inner loop therefore gets a group per round.
    for (std::size_t i = 0; i < path.ops.size(); ++i) {
      const uint64_t pc = path.pcs[i];
      if (groups.empty() || groups.back().first != pc) {
        // A loop pass goes back only where it jumped back to an inner loop's head.
        const bool inner_back_edge = kind == TraceKind::Loop && i > 0 && path.ops[i - 1].kind == K::Jump &&
                                     path.ops[i - 1].arg == pc;
        // With pcs 10, 20, 30 and then 20 again, the last step is accepted only in a loop pass and
        // only if the operation before it was a Jump to 20.
        if (!groups.empty() && pc <= groups.back().first && !inner_back_edge)
          return Fail(std::string("a path goes backwards"));
        groups.emplace_back(pc, std::vector<TraceOp>{});
      }
      groups.back().second.push_back(path.ops[i]);
    }
    if (groups.empty() || groups.back().second.empty() || groups.back().second.back().kind != last_kind)
      return Fail(std::string(kind == TraceKind::Function ? "a path does not end in a return"
                                                          : "a pass does not end at the loop's head"));
    if (kind == TraceKind::Loop && groups.front().first != first.header_pc)
      return Fail(std::string("a pass does not start at the loop's head"));
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const uint64_t pc = groups[g].first;
      // Empty only for the last group of the path, which has nowhere to go on to.
      const std::optional<uint64_t> next = g + 1 < groups.size() ? std::optional<uint64_t>(groups[g + 1].first) : std::nullopt;
      std::vector<TraceOp> ops;
      std::optional<bool> cond;
      const auto& raw = groups[g].second;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        const TraceOp& op = raw[i];
        if (op.kind == K::GuardInt || op.kind == K::GuardFloat) {
          // Type guards are pulled out of the nodes, so paths that checked a slot at different
          // instructions still match. One slot guarded as both integer and float cannot be merged.
          auto [it, added] = slot_kinds.emplace(op.arg, op.kind);
          if (!added && it->second != op.kind) return Fail("paths give slot " + std::to_string(op.arg) + " other types");
        } else if (is_branch_guard(op.kind) && i + 2 == raw.size() && raw[i + 1].kind == K::PopTop) {
          // A guard followed by a PopTop that closes the group is a recorded branch. Both are left
          // out of ops and only the direction is kept, so paths that went opposite ways still
          // compare equal.
          cond = op.kind == K::GuardTrue;
          break;
        } else if (op.kind == K::Jump && i + 1 == raw.size()) {
          // The next instruction of the path is where it went.
        } else if (op.kind == last_kind && i + 1 == raw.size() && g + 1 == groups.size()) {
          ops.push_back(op);  // a loop pass's LoopBack, at the step or jump that closes it
        } else if (op.kind == K::Jump || op.kind == K::JumpIfFalse || op.kind == K::JumpIfTrue ||
                   is_branch_guard(op.kind) || op.kind == K::LoopBack || op.kind == K::Continue) {
          return Fail(std::string("a path with control flow of its own"));
        } else {
          ops.push_back(op);
        }
      }
      // The first visit stores the operations; each later one, from another path or another round
      // of an inner loop, must bring the same operations and the same kind of ending.
      auto [it, added] = nodes.try_emplace(pc);
      Node& node = it->second;
      if (added) {
        node.ops = std::move(ops);
        node.branch = cond.has_value();
      } else if (node.ops != ops || node.branch != cond.has_value()) {
        return Fail("paths differ at pc " + std::to_string(pc));
      }
      if (!cond) {
        if (!set_once(node.next, next)) return Fail("paths go on differently after pc " + std::to_string(pc));
      } else if (*cond) {
        // Each direction has its own successor, so two visits may part here without a conflict,
        // while two visits going the same way must reach the same pc.
        node.seen_true = true;
        if (!set_once(node.next_true, next)) return Fail("paths go on differently after pc " + std::to_string(pc));
      } else {
        node.seen_false = true;
        if (!set_once(node.next_false, next)) return Fail("paths go on differently after pc " + std::to_string(pc));
      }
    }
  }

  // Every instruction once, in pc order; a jump wherever a path does not fall through.
  auto emit = [&](TraceOp op, uint64_t pc) {
    // Operations and pcs are appended together, which keeps the two vectors parallel.
    out.ops.push_back(std::move(op));
    out.pcs.push_back(pc);
  };
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    const uint64_t pc = it->first;
    const Node& node = it->second;
    auto after = std::next(it);
    // Whether a way on is the next node in pc order (no way on when this node is the last).
    auto is_following = [&](const std::optional<uint64_t>& way) { return after == nodes.end() ? !way : way == after->first; };
    // The collected type guards open the trace under the first pc, ordered by slot, ahead of that
    // instruction's own operations.
    if (it == nodes.begin())
      for (const auto& [slot, kind] : slot_kinds) emit(TraceOp::with_arg(kind, slot), pc);
    for (const TraceOp& op : node.ops) emit(op, pc);
    auto go_on = [&](std::optional<uint64_t> next, bool always) {
      // A jump is left out when the next listed node is the target anyway, unless the caller
      // insists on one.
      if (next && (always || !is_following(next))) emit(TraceOp::with_arg(K::Jump, *next), pc);
    };
    if (!node.branch) {
      // A node that held nothing but its jump has no operations left. Its jump is written even to
      // the following node, since otherwise its pc would be missing from the trace and jumps to it
      // would find no target.
      go_on(node.next, node.ops.empty());
    } else if (node.seen_true && node.seen_false) {
      // The way that follows in pc order becomes the fall-through. For a branch at 10 with nodes
      // 12 and 30 after it, false going to 12 and true to 30 gives JumpIfTrue 30; with the ways
      // swapped it gives JumpIfFalse 30.
      if (is_following(node.next_false)) {
        emit(TraceOp::with_arg(K::JumpIfTrue, node.next_true.value_or(0)), pc);
      } else if (is_following(node.next_true)) {
        emit(TraceOp::with_arg(K::JumpIfFalse, node.next_false.value_or(0)), pc);
      } else {
        // Neither way is next, so both need a jump. The fallback 0 is not reached: a branch group
        // ends in PopTop and so cannot be the last of a path, which means both successors are set.
        emit(TraceOp::with_arg(K::JumpIfTrue, node.next_true.value_or(0)), pc);
        emit(TraceOp::with_arg(K::Jump, node.next_false.value_or(0)), pc);
      }
    } else {
      // The other way was not recorded, so the guard and its PopTop are put back, followed by a
      // jump if the recorded way is not the next node.
      emit(TraceOp::of(node.seen_true ? K::GuardTrue : K::GuardFalse), pc);
      emit(TraceOp::of(K::PopTop), pc);
      go_on(node.seen_true ? node.next_true : node.next_false, false);
    }
  }
  return out;
}

}  // namespace

tl::expected<Trace, std::string> merge_function_paths(const std::vector<Trace>& paths) {
  return merge_paths(paths, TraceKind::Function);
}

tl::expected<Trace, std::string> merge_loop_passes(const std::vector<Trace>& passes) {
  return merge_paths(passes, TraceKind::Loop);
}

}  // namespace velmor::jit
