// The level-3 control-flow graph over a program's top-level statements: blocks, typed edges, the
// few graph operations the later graph passes share, and build_cfg, which lowers a statement
// list into the graph.
//
// The graph is coarse: only if, while, for, match, return, break and continue make blocks and
// edges. Every other statement (a nested block, a try, a lambda, a function definition) stays
// whole as one entry of a block. Loop and match statements are in addition held whole (as the
// only statement of a loop header, and in the block that dispatches a match) so that region
// reconstruction can rebuild them.
//
// Blocks live in an ordered map keyed by id, so every walk over them is reproducible. Edges are
// only appended or retargeted, never removed: an edge index stays valid for the graph's life.
// Dominance is not held as one set per block (that is quadratic in the blocks) but as the
// dominator tree with interval numbers; `dominates` answers membership in O(1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/ir/ir.h"

namespace velmor::cfg {

using BlockId = std::uint64_t;

enum class EdgeKind : std::uint8_t {
  BackEdge = 0,
  TrueBranch = 1,
  FalseBranch = 2,
  Unconditional = 3,
  // 4 is never produced.
  ReturnExit = 5,
  BreakJump = 6,
  ContinueJump = 7,
};

struct CfgEdge {
  BlockId from = 0;
  BlockId to = 0;
  EdgeKind kind = EdgeKind::Unconditional;
};

struct BasicBlock {
  BlockId id = 0;
  std::string label;
  ir::NodeList statements;
  std::vector<std::size_t> predecessors;  // edge indices, in the order they were added
  std::vector<std::size_t> successors;
  std::optional<ir::IR> condition;  // on a block that ends an if, and on a while header
  std::optional<BlockId> idom;
  std::set<BlockId> dom_children;
  std::optional<BlockId> match_merge;

  // Dominance bookkeeping written by compute_dominators (see ControlFlowGraph::dominates).
  bool dom_reachable = false;
  std::uint32_t dom_enter = 0;
  std::uint32_t dom_leave = 0;
};

struct ControlFlowGraph {
  std::optional<BlockId> entry;
  std::optional<BlockId> exit;
  std::string name;
  std::vector<CfgEdge> edges;
  std::map<BlockId, BasicBlock> blocks;
  BlockId next_block_id = 0;
  // Set by compute_dominators; until then no block has dominators.
  bool dominators_computed = false;

  BlockId new_block(std::string_view label);
  BasicBlock* get_block(BlockId id);
  const BasicBlock* get_block(BlockId id) const;
  std::size_t add_edge(BlockId from, BlockId to, EdgeKind kind);
  std::optional<BlockId> split_edge(std::size_t edge, std::string_view label);
  std::vector<BlockId> block_predecessors(BlockId id) const;
  // Depth-first post-order from `start` over successor edges (an explicit stack, same order as
  // the recursive walk: successors in order, a block after all it reaches first).
  void postorder_from(BlockId start, std::set<BlockId>& visited, std::vector<BlockId>& out) const;

  // Whether d is among the dominators of n: every path from the entry to n passes d. A block
  // the entry does not reach is dominated by every block; nothing is dominated before
  // compute_dominators has run.
  bool dominates(BlockId d, BlockId n) const;
  // The dominators of n as an ordered list (for tests and diagnostics; linear in the blocks).
  std::vector<BlockId> dominators_of(BlockId n) const;
};

// Lowers the statements into a new graph (entry 0, exit 1). Consumes the statements.
ControlFlowGraph build_cfg(std::string_view name, ir::NodeList statements);

// How deeply the statements nest control statements and blocks as build_cfg lowers them (an elif
// counts as one more level). Walked with an explicit stack; build_cfg and region
// reconstruction recurse once per level, so the driver checks this first.
std::size_t control_nesting_depth(const ir::NodeList& statements);

// The deepest nesting the graph chain takes on; a deeper program skips the chain.
inline constexpr std::size_t kMaxGraphNesting = 1000;

}  // namespace velmor::cfg
