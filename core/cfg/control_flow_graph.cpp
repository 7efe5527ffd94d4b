// Graph operations and the lowering of statements into blocks and edges.
#include "core/cfg/control_flow_graph.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/cfg/cfg_labels.h"
#include "core/cfg/ir_walks.h"

namespace velmor::cfg {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;

BlockId ControlFlowGraph::new_block(std::string_view label) {
  const BlockId id = next_block_id++;
  BasicBlock block;
  block.id = id;
  block.label = std::string(label);
  blocks.emplace(id, std::move(block));
  return id;
}

// Returns null for an unknown id. add_edge and the graph walks below rely on that to skip ends
// that have no block.
BasicBlock* ControlFlowGraph::get_block(BlockId id) {
  auto it = blocks.find(id);
  return it == blocks.end() ? nullptr : &it->second;
}

const BasicBlock* ControlFlowGraph::get_block(BlockId id) const {
  auto it = blocks.find(id);
  return it == blocks.end() ? nullptr : &it->second;
}

// The edge is stored once, in `edges`; blocks refer to it by index. Removing an element from
// `edges` would therefore shift the indices held by the blocks. An end without a block is skipped,
// but the edge is still recorded, and duplicates are not filtered.
std::size_t ControlFlowGraph::add_edge(BlockId from, BlockId to, EdgeKind kind) {
  const std::size_t index = edges.size();
  edges.push_back(CfgEdge{from, to, kind});
  if (BasicBlock* b = get_block(from)) b->successors.push_back(index);
  if (BasicBlock* b = get_block(to)) b->predecessors.push_back(index);
  return index;
}

// Puts a new block in the middle of an edge. If edge 3 runs A to C, edge 3 then runs A to M and a
// new unconditional edge runs M to C. Edge 3 keeps its index and kind, so A's successor list needs
// no change and a true branch stays a true branch. An index out of range returns nullopt before
// any block is made.
std::optional<BlockId> ControlFlowGraph::split_edge(std::size_t edge, std::string_view label) {
  if (edge >= edges.size()) return std::nullopt;
  const BlockId old_target = edges[edge].to;
  const BlockId middle = new_block(label);
  edges[edge].to = middle;
  get_block(middle)->predecessors.push_back(edge);
  const std::size_t onward = add_edge(middle, old_target, EdgeKind::Unconditional);
  if (BasicBlock* target = get_block(old_target)) {
    auto& preds = target->predecessors;
    preds.erase(std::remove(preds.begin(), preds.end(), edge), preds.end());
    // add_edge appended `onward` already; keep exactly one occurrence.
    preds.erase(std::remove(preds.begin(), preds.end(), onward), preds.end());
    preds.push_back(onward);
  }
  return middle;
}

// Gives one entry per incoming edge, so a block with two edges into `id` is listed twice.
std::vector<BlockId> ControlFlowGraph::block_predecessors(BlockId id) const {
  std::vector<BlockId> out;
  const BasicBlock* block = get_block(id);
  if (!block) return out;
  for (std::size_t e : block->predecessors) {
    if (e < edges.size()) out.push_back(edges[e].from);
  }
  return out;
}

// Depth-first walk with its own stack, so long chains of blocks use no C stack. A block is
// appended once its successors have been dealt with: for A to B, A to C, B to D and C to D,
// starting at A, the result is D, B, C, A. `visited` belongs to the caller; blocks already in it
// are neither entered nor appended, so several calls can share it.
void ControlFlowGraph::postorder_from(BlockId start, std::set<BlockId>& visited, std::vector<BlockId>& out) const {
  struct Frame {
    BlockId id;
    std::size_t next;
  };
  if (!visited.insert(start).second) return;
  std::vector<Frame> stack{{start, 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    const BasicBlock* block = get_block(top.id);
    if (!block || top.next >= block->successors.size()) {
      out.push_back(top.id);
      stack.pop_back();
      continue;
    }
    // `next` moves on before the push, so the frame resumes at its following successor. `top` must
    // not be used after the push_back below, which may move the stack's storage.
    const std::size_t e = block->successors[top.next++];
    if (e >= edges.size()) continue;
    const BlockId to = edges[e].to;
    if (visited.insert(to).second) stack.push_back({to, 0});
  }
}

// Answers from the enter and leave numbers stored in the blocks: d dominates n when d's interval
// encloses n's, as 1 to 8 encloses 3 to 4. The comparisons are inclusive, so a reachable block
// dominates itself. Until dominators_computed is set the answer is false.
bool ControlFlowGraph::dominates(BlockId d, BlockId n) const {
  if (!dominators_computed) return false;
  const BasicBlock* dn = get_block(n);
  const BasicBlock* dd = get_block(d);
  if (!dn || !dd) return false;
  // An unreachable block counts as dominated by every block, since no path from the entry
  // contradicts it. This test comes first, so it also holds when `d` is unreachable.
  if (!dn->dom_reachable) return true;
  if (!dd->dom_reachable) return false;
  return dd->dom_enter <= dn->dom_enter && dn->dom_leave <= dd->dom_leave;
}

std::vector<BlockId> ControlFlowGraph::dominators_of(BlockId n) const {
  std::vector<BlockId> out;
  for (const auto& [id, block] : blocks) {
    if (dominates(id, n)) out.push_back(id);
  }
  return out;
}

namespace {

// State of one lowering. `current` is the block that receives the next statement; it is empty once
// a return, break or continue has ended the path. The two target stacks grow and shrink together,
// with the innermost loop at the back.
struct CfgBuilder {
  ControlFlowGraph graph;
  std::optional<BlockId> current;
  std::vector<BlockId> break_targets;
  std::vector<BlockId> continue_targets;
};

bool has_successor(const CfgBuilder& b, BlockId id) {
  const BasicBlock* block = b.graph.get_block(id);
  return block && !block->successors.empty();
}

void append_statement(CfgBuilder& b, IR statement) {
  if (!b.current) return;
  if (BasicBlock* block = b.graph.get_block(*b.current)) block->statements.push_back(std::move(statement));
}

// Ends the current path into `target` unless it already ended or left its block.
void fall_through(CfgBuilder& b, BlockId target, EdgeKind kind) {
  if (b.current && !has_successor(b, *b.current)) b.graph.add_edge(*b.current, target, kind);
}

void lower_statement(CfgBuilder& b, IR statement);

// Opens an OpBlock into its statements; anything else is lowered as a single statement. What
// follows a jump in the same body is dropped, because no path reaches it.
void lower_body(CfgBuilder& b, IR body) {
  if (has_opcode(body, IROpCode::OpBlock)) {
    for (IR& statement : body.op().args) {
      if (!b.current) return;
      lower_statement(b, std::move(statement));
    }
    return;
  }
  lower_statement(b, std::move(body));
}

// Lowers one two-way branch and moves the parts out of `op`, which is spent afterwards. Further
// branches are folded into the else part: `if a {A} elif b {B} else {C}` becomes `if a {A} else {
// if b {B} else {C} }`, and lowering that else part peels off the next branch in turn.
void lower_if(CfgBuilder& b, ir::OpNode& op) {
  const BlockId then_block = b.graph.new_block(label::kIfThen);
  const BlockId else_block = b.graph.new_block(label::kIfElse);
  const BlockId merge = b.graph.new_block(label::kIfMerge);

  std::optional<IR> condition;
  std::optional<IR> then_body;
  std::optional<IR> else_body;
  if (op.args.size() > 1 && !op.args[1].is(IRKind::None)) else_body = std::move(op.args[1]);
  if (!op.args.empty() && op.args[0].is(IRKind::Tuple) && !op.args[0].list().empty()) {
    ir::NodeList& branches = op.args[0].list();
    if (branches[0].is(IRKind::Tuple)) {
      ir::NodeList& first = branches[0].list();
      if (!first.empty()) condition = std::move(first[0]);
      if (first.size() > 1) then_body = std::move(first[1]);
    }
    if (branches.size() >= 2) {
      ir::NodeList rest;
      for (std::size_t i = 1; i < branches.size(); ++i) rest.push_back(std::move(branches[i]));
      ir::OpNode nested;
      nested.opcode = IROpCode::OpIf;
      nested.args.push_back(ir::make_tuple(std::move(rest)));
      // The original else goes to the nested if, so it is reached only after the remaining
      // conditions have failed.
      nested.args.push_back(else_body ? std::move(*else_body) : ir::make_none());
      else_body = ir::make_op(std::move(nested));
    }
  }

  if (b.current) {
    BasicBlock* block = b.graph.get_block(*b.current);
    if (condition && block) block->condition = std::move(*condition);
    b.graph.add_edge(*b.current, then_block, EdgeKind::TrueBranch);
    b.graph.add_edge(*b.current, else_block, EdgeKind::FalseBranch);
  }
  b.current = then_block;
  if (then_body) lower_body(b, std::move(*then_body));
  fall_through(b, merge, EdgeKind::Unconditional);
  b.current = else_block;
  if (else_body) lower_body(b, std::move(*else_body));
  fall_through(b, merge, EdgeKind::Unconditional);
  // Lowering goes on in the merge block even if both arms ended in a jump. The merge then has no
  // predecessors, and the statements after the if still land in it.
  b.current = merge;
}

// Builds header to body on true, header to exit on false, and body back to header. The false edge
// is added whatever the condition is, so the exit has a predecessor even for a loop on a constant.
void lower_loop(CfgBuilder& b, IR statement, bool is_while) {
  const BlockId header = b.graph.new_block(is_while ? label::kWhileHeader : label::kForHeader);
  const BlockId body = b.graph.new_block(is_while ? label::kWhileBody : label::kForBody);
  const BlockId exit = b.graph.new_block(is_while ? label::kWhileExit : label::kForExit);
  if (b.current) b.graph.add_edge(*b.current, header, EdgeKind::Unconditional);

  ir::OpNode& op = statement.op();
  BasicBlock* head = b.graph.get_block(header);
  // Condition and body are cloned because the header keeps the whole loop statement. The clones
  // must be made before that move, since `op` refers into `statement`.
  if (is_while && !op.args.empty()) head->condition = ir::clone_ir(op.args[0]);
  std::optional<IR> loop_body;
  const std::size_t body_index = is_while ? 1 : 2;
  if (op.args.size() > body_index) loop_body = ir::clone_ir(op.args[body_index]);
  head->statements.push_back(std::move(statement));

  b.graph.add_edge(header, body, EdgeKind::TrueBranch);
  b.graph.add_edge(header, exit, EdgeKind::FalseBranch);
  // Pushed around the body only, so a jump in a nested loop finds its own loop and the outer
  // targets are back afterwards.
  b.break_targets.push_back(exit);
  b.continue_targets.push_back(header);
  b.current = body;
  if (loop_body) lower_body(b, std::move(*loop_body));
  // Covers only a body that runs to its end; a `continue` has already added its own ContinueJump
  // edge to the header.
  fall_through(b, header, EdgeKind::BackEdge);
  if (!b.break_targets.empty()) b.break_targets.pop_back();
  if (!b.continue_targets.empty()) b.continue_targets.pop_back();
  b.current = exit;
}

void lower_match(CfgBuilder& b, IR statement) {
  const BlockId merge = b.graph.new_block(label::kMatchMerge);
  std::optional<BlockId> dispatch = b.current;
  std::vector<std::optional<IR>> bodies;
  const ir::OpNode& op = statement.op();
  const bool has_cases = op.args.size() >= 2 && op.args[1].is(IRKind::Tuple);
  if (has_cases) {
    for (const IR& c : op.args[1].list()) {
      if (c.is(IRKind::Tuple) && c.list().size() >= 3) {
        bodies.emplace_back(ir::clone_ir(c.list()[2]));
      } else {
        // A case without a body still gets its entry, so that the number in each block's label
        // stays the position of the case.
        bodies.emplace_back(std::nullopt);
      }
    }
  }
  if (dispatch) {
    BasicBlock* block = b.graph.get_block(*dispatch);
    block->statements.push_back(std::move(statement));
    block->match_merge = merge;
  }
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const BlockId case_block = b.graph.new_block(fmt::format(label::kMatchCase, i));
    if (dispatch) b.graph.add_edge(*dispatch, case_block, EdgeKind::TrueBranch);
    b.current = case_block;
    if (bodies[i]) lower_statement(b, std::move(*bodies[i]));
    fall_through(b, merge, EdgeKind::Unconditional);
  }
  b.current = merge;
}

// The jump statement stays in its block and the path ends there. With no enclosing loop `targets`
// is empty: no edge is added, but the path still ends.
void lower_jump(CfgBuilder& b, IR statement, const std::vector<BlockId>& targets, EdgeKind kind) {
  if (!b.current) return;
  const BlockId from = *b.current;
  append_statement(b, std::move(statement));
  if (!targets.empty()) b.graph.add_edge(from, targets.back(), kind);
  b.current.reset();
}

void lower_statement(CfgBuilder& b, IR statement) {
  if (!statement.is(IRKind::Op)) {
    append_statement(b, std::move(statement));
    return;
  }
  switch (statement.op().opcode) {
    // lower_if gets only the op because it takes the statement apart; the loop and match lowerings
    // take the whole statement, which they keep in a block.
    case IROpCode::OpIf:
      lower_if(b, statement.op());
      return;
    case IROpCode::OpWhile:
      lower_loop(b, std::move(statement), true);
      return;
    case IROpCode::OpFor:
      lower_loop(b, std::move(statement), false);
      return;
    case IROpCode::OpMatch:
      lower_match(b, std::move(statement));
      return;
    case IROpCode::OpReturn:
      if (b.current) {
        const BlockId from = *b.current;
        append_statement(b, std::move(statement));
        if (b.graph.exit) b.graph.add_edge(from, *b.graph.exit, EdgeKind::ReturnExit);
      }
      b.current.reset();
      return;
    case IROpCode::OpBreak:
      lower_jump(b, std::move(statement), b.break_targets, EdgeKind::BreakJump);
      return;
    case IROpCode::OpContinue:
      lower_jump(b, std::move(statement), b.continue_targets, EdgeKind::ContinueJump);
      return;
    default:
      append_statement(b, std::move(statement));
      return;
  }
}

}  // namespace

// Consumes the statements. The exit block is made before any lowering so that a return has a block
// to jump to. Top-level statements after the path has ended are dropped.
ControlFlowGraph build_cfg(std::string_view name, ir::NodeList statements) {
  CfgBuilder b;
  b.graph.name = std::string(name);
  const BlockId entry = b.graph.new_block(label::kEntry);
  const BlockId exit = b.graph.new_block(label::kExit);
  b.graph.entry = entry;
  b.graph.exit = exit;
  b.current = entry;
  for (IR& statement : statements) {
    if (!b.current) break;
    lower_statement(b, std::move(statement));
  }
  // Adds the edge for a path that runs off the end; after a final return `current` is empty and
  // nothing is added.
  fall_through(b, exit, EdgeKind::Unconditional);
  return std::move(b.graph);
}

// Walks with an explicit stack of pointers into `statements`, so measuring deep nesting uses no C
// stack. An empty or flat list gives 0; `while a { while b { x } }` gives 2, for x.
std::size_t control_nesting_depth(const ir::NodeList& statements) {
  // (node, depth of the node's own level). A body lowered by lower_body or a case body adds one.
  std::vector<std::pair<const IR*, std::size_t>> stack;
  for (const IR& s : statements) stack.emplace_back(&s, 0);
  std::size_t deepest = 0;
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    if (!node->is(IRKind::Op)) continue;
    const ir::OpNode& op = node->op();
    auto push_body = [&](const IR& body) {
      if (has_opcode(body, IROpCode::OpBlock)) {
        for (const IR& inner : body.op().args) stack.emplace_back(&inner, depth + 1);
      } else {
        stack.emplace_back(&body, depth + 1);
      }
    };
    switch (op.opcode) {
      case IROpCode::OpIf:
        if (!op.args.empty() && op.args[0].is(IRKind::Tuple)) {
          // Each further branch becomes an if nested in the else part of the one before.
          std::size_t level = depth;
          for (const IR& branch : op.args[0].list()) {
            // From depth 0, the bodies of three branches get levels 1, 2 and 3.
            ++level;
            if (branch.is(IRKind::Tuple) && branch.list().size() > 1) {
              const IR& body = branch.list()[1];
              if (has_opcode(body, IROpCode::OpBlock)) {
                for (const IR& inner : body.op().args) stack.emplace_back(&inner, level);
              } else {
                stack.emplace_back(&body, level);
              }
            }
          }
          if (op.args.size() > 1) stack.emplace_back(&op.args[1], level);
        }
        break;
      case IROpCode::OpWhile:
        if (op.args.size() > 1) push_body(op.args[1]);
        break;
      case IROpCode::OpFor:
        if (op.args.size() > 2) push_body(op.args[2]);
        break;
      case IROpCode::OpMatch:
        if (op.args.size() >= 2 && op.args[1].is(IRKind::Tuple)) {
          for (const IR& c : op.args[1].list()) {
            if (c.is(IRKind::Tuple) && c.list().size() >= 3) stack.emplace_back(&c.list()[2], depth + 1);
          }
        }
        break;
      default:
        break;
    }
  }
  return deepest;
}

}  // namespace velmor::cfg
