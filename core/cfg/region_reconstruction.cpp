// Region reconstruction: straight runs, loops, branches with their merge point, matches.
#include "core/cfg/region_reconstruction.h"

#include <utility>

#include "core/cfg/ir_walks.h"
#include "core/cfg/work_meter.h"

namespace velmor::cfg {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;

namespace {

IR make_op_node(IROpCode code, ir::NodeList args) {
  ir::OpNode op;
  op.opcode = code;
  op.args = std::move(args);
  return ir::make_op(std::move(op));
}

IR make_block(ir::NodeList statements) { return make_op_node(IROpCode::OpBlock, std::move(statements)); }

// Stands in for a missing loop or branch condition. It is placed as an argument, not as a
// statement, so clone_live_statements does not drop this Nop.
IR default_condition() {
  ir::NodeList args;
  args.push_back(ir::make_bool(true));
  return make_op_node(IROpCode::Nop, std::move(args));
}

// Looks at the block's own statements only; a Nop nested inside one of them is copied along.
void clone_live_statements(const BasicBlock& block, ir::NodeList& out) {
  for (const IR& s : block.statements) {
    if (!has_opcode(s, IROpCode::Nop)) out.push_back(ir::clone_ir(s));
  }
}

// The depth-first walk of forward_reachable, one block at a time, so a search can stop early.
class ForwardWalk {
 public:
  ForwardWalk(const ControlFlowGraph& graph, BlockId start) : graph_(graph), stack_{start} {}

  std::optional<BlockId> next() {
    while (!stack_.empty()) {
      const BlockId id = stack_.back();
      stack_.pop_back();
      count_work();
      // A block can be pushed by several predecessors before it is popped, so duplicates are
      // dropped here and each id is returned once.
      if (!seen_.insert(id).second) continue;
      if (const BasicBlock* block = graph_.get_block(id)) {
        for (std::size_t e : block->successors) {
          if (e >= graph_.edges.size()) continue;
          const BlockId to = graph_.edges[e].to;
          // An edge to a block that dominates its source is a loop's back edge. Leaving it out
          // keeps the walk moving forward, out of the loop.
          if (!graph_.dominates(to, id)) stack_.push_back(to);
        }
      }
      return id;
    }
    return std::nullopt;
  }

  // Whether the walk reaches `target`, walking on as far as needed.
  bool reaches(BlockId target) {
    // What was walked for earlier targets stays in seen_, so asking about many candidates costs
    // one walk in total.
    while (!seen_.contains(target)) {
      if (!next()) return false;
    }
    return true;
  }

 private:
  const ControlFlowGraph& graph_;
  std::vector<BlockId> stack_;
  std::set<BlockId> seen_;
};

const CfgEdge* first_edge_of_kind(const ControlFlowGraph& graph, const BasicBlock& block, EdgeKind kind) {
  for (std::size_t e : block.successors) {
    if (e < graph.edges.size() && graph.edges[e].kind == kind) return &graph.edges[e];
  }
  return nullptr;
}

}  // namespace

void structure_region(ir::NodeList& out, RegionContext& context, BlockId start, BlockId stop) {
  const ControlFlowGraph& graph = context.graph;
  BlockId b = start;
  if (b == stop) return;
  while (true) {
    // The set is shared by all nested calls, so a block is emitted at most once, and coming to it
    // again ends the region instead of repeating code or looping forever.
    if (!context.emitted.insert(b).second) return;
    const BasicBlock* block = graph.get_block(b);
    if (!block) return;

    bool holds_match = false;
    const IR* loop = nullptr;
    for (const IR& s : block->statements) {
      if (has_opcode(s, IROpCode::OpMatch)) holds_match = true;
      if (!loop && (has_opcode(s, IROpCode::OpWhile) || has_opcode(s, IROpCode::OpFor))) loop = &s;
    }
    // The match statement is copied whole, arms included, so the walk jumps over the arm blocks to
    // the merge. Without a merge nothing follows in this region.
    if (holds_match) {
      clone_live_statements(*block, out);
      if (block->match_merge && *block->match_merge != stop) {
        b = *block->match_merge;
        continue;
      }
      return;
    }

    if (block->successors.size() == 1) {
      const std::size_t e = block->successors[0];
      clone_live_statements(*block, out);
      if (e >= graph.edges.size()) return;
      const CfgEdge& edge = graph.edges[e];
      // The jump itself is among the statements just copied; following its edge would pull the
      // code after the loop or function into this region.
      if (edge.kind == EdgeKind::ReturnExit || edge.kind == EdgeKind::BreakJump || edge.kind == EdgeKind::ContinueJump)
        return;
      // An edge to a dominator is the back edge that closes a loop body, so the body ends here.
      if (graph.dominates(edge.to, b) || edge.to == stop) return;
      b = edge.to;
      continue;
    }

    if (block->successors.size() != 2) {
      clone_live_statements(*block, out);
      return;
    }

    if (loop) {
      ir::NodeList body;
      // The body is rebuilt from the blocks, not copied from the loop statement, so that changes
      // made to the blocks show up. It stops at the header, b; without a true edge it stays empty.
      if (const CfgEdge* into = first_edge_of_kind(graph, *block, EdgeKind::TrueBranch))
        structure_region(body, context, into->to, b);
      const ir::OpNode& op = loop->op();
      if (op.opcode == IROpCode::OpFor) {
        if (op.args.size() >= 2) {
          ir::NodeList args;
          args.push_back(ir::clone_ir(op.args[0]));
          args.push_back(ir::clone_ir(op.args[1]));
          args.push_back(make_block(std::move(body)));
          out.push_back(make_op_node(IROpCode::OpFor, std::move(args)));
        }
      } else {
        ir::NodeList args;
        args.push_back(op.args.empty() ? default_condition() : ir::clone_ir(op.args[0]));
        args.push_back(make_block(std::move(body)));
        out.push_back(make_op_node(IROpCode::OpWhile, std::move(args)));
      }
      const CfgEdge* leave = first_edge_of_kind(graph, *block, EdgeKind::FalseBranch);
      if (!leave || leave->to == stop) return;
      b = leave->to;
      continue;
    }

    std::optional<IR> condition;
    if (block->condition) condition = ir::clone_ir(*block->condition);
    // The block's statements run before its condition is tested, so they go in front of the if.
    clone_live_statements(*block, out);
    const CfgEdge& first = graph.edges[block->successors[0]];
    const CfgEdge& second = graph.edges[block->successors[1]];
    BlockId then_target;
    BlockId else_target;
    // The kinds decide which arm is which, not the order of the edges. With another pair of kinds
    // the region ends after the block's statements.
    if (first.kind == EdgeKind::TrueBranch && second.kind == EdgeKind::FalseBranch) {
      then_target = first.to;
      else_target = second.to;
    } else if (first.kind == EdgeKind::FalseBranch && second.kind == EdgeKind::TrueBranch) {
      then_target = second.to;
      else_target = first.to;
    } else {
      return;
    }
    // When no common block is found, both arms run up to the region's own stop and nothing follows
    // the if.
    BlockId merge = stop;
    {
      ForwardWalk from_then(graph, then_target);
      ForwardWalk from_else(graph, else_target);
      // A block only the then branch can enter (its single incoming edge comes from here)
      // leads to nothing the else branch reaches except through that edge, which a forward walk
      // from the else branch cannot take on a reducible graph. Passing over the blocks it
      // dominates keeps the walk from the else branch from running to the end of the program
      // once per nested branch.
      const BasicBlock* then_block = graph.get_block(then_target);
      const bool then_entered_only_here = then_target != b && then_block && then_block->predecessors.size() == 1 &&
                                          then_block->predecessors[0] < graph.edges.size() &&
                                          graph.edges[then_block->predecessors[0]].from == b;
      while (auto candidate = from_then.next()) {
        // The branch's own targets do not count as its merge, so each arm needs a block of its own
        // in front of the join.
        if (*candidate == then_target || *candidate == else_target) continue;
        // A join that b does not dominate can be entered without passing this branch, so it
        // belongs to an enclosing region.
        if (!graph.dominates(b, *candidate)) continue;
        if (then_entered_only_here && graph.dominates(then_target, *candidate)) continue;
        if (from_else.reaches(*candidate)) {
          merge = *candidate;
          break;
        }
      }
    }
    ir::NodeList then_statements;
    ir::NodeList else_statements;
    structure_region(then_statements, context, then_target, merge);
    structure_region(else_statements, context, else_target, merge);
    ir::NodeList branch;
    // The if is built as a tuple of branches, each a pair of condition and block, then the else
    // block. There is one branch here; an else-if comes out as a further if inside the else block.
    branch.push_back(condition ? std::move(*condition) : default_condition());
    branch.push_back(make_block(std::move(then_statements)));
    ir::NodeList branches;
    branches.push_back(ir::make_tuple(std::move(branch)));
    ir::NodeList if_args;
    if_args.push_back(ir::make_tuple(std::move(branches)));
    // An else arm that yields no statements is left out, as happens with the empty skip block
    // beside a hoisted one.
    if (!else_statements.empty()) if_args.push_back(make_block(std::move(else_statements)));
    out.push_back(make_op_node(IROpCode::OpIf, std::move(if_args)));
    if (merge == stop) return;
    b = merge;
  }
}

ir::NodeList rebuild_statements(const ControlFlowGraph& graph) {
  ir::NodeList out;
  if (!graph.entry || !graph.exit) return out;
  RegionContext context{graph, {}};
  // The exit block is the stop, so its own statements are not emitted.
  structure_region(out, context, *graph.entry, *graph.exit);
  return out;
}

}  // namespace velmor::cfg
