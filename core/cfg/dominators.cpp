// Immediate dominators, the dominator tree with its interval numbering, and natural loops.
#include "core/cfg/dominators.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "core/cfg/work_meter.h"

namespace velmor::cfg {

// Builds the dominator tree of a graph and reads loops off it. compute_dominators places the
// reachable blocks in reverse post-order, refines their parents until a pass changes nothing, then
// copies the tree into the blocks and numbers it. find_natural_loops depends on those fields and
// returns an empty list until they exist. Once blocks or edges change, compute_dominators has to
// run again first.
void compute_dominators(ControlFlowGraph& graph) {
  if (!graph.entry) return;
  for (auto& [id, block] : graph.blocks) {
    block.idom.reset();
    block.dom_children.clear();
    block.dom_reachable = false;
    block.dom_enter = block.dom_leave = 0;
  }
  graph.dominators_computed = true;
  BasicBlock* entry_block = graph.get_block(*graph.entry);
  if (!entry_block) return;

  std::set<BlockId> visited;
  std::vector<BlockId> order;
  graph.postorder_from(*graph.entry, visited, order);
  std::reverse(order.begin(), order.end());
  std::map<BlockId, std::size_t> rpo_index;
  for (std::size_t i = 0; i < order.size(); ++i) rpo_index[order[i]] = i;

  // idom by reverse post-order position; npos while unknown.
  constexpr std::size_t kUnknown = SIZE_MAX;
  std::vector<std::size_t> idom(order.size(), kUnknown);
  // The entry is its own parent here, so every climb in intersect ends at 0. Its block keeps an
  // empty idom, as the copying loop starts at 1.
  idom[0] = 0;
  // Finds the nearest common dominator. A parent sits at a smaller position than its child, so the
  // larger one climbs. With idom[1] = idom[2] = 0, intersect(2, 1) lifts a to 0, then b to 0, and
  // returns 0.
  auto intersect = [&](std::size_t a, std::size_t b) {
    while (a != b) {
      while (a > b) a = idom[a];
      while (b > a) b = idom[b];
    }
    return a;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 1; i < order.size(); ++i) {
      count_work();
      std::size_t chosen = kUnknown;
      for (std::size_t e : graph.get_block(order[i])->predecessors) {
        if (e >= graph.edges.size()) continue;
        auto p = rpo_index.find(graph.edges[e].from);
        // Skips predecessors the entry does not reach, and those not yet processed, such as the
        // source of a back edge in the first pass.
        if (p == rpo_index.end() || idom[p->second] == kUnknown) continue;
        chosen = chosen == kUnknown ? p->second : intersect(p->second, chosen);
      }
      if (chosen != kUnknown && idom[i] != chosen) {
        idom[i] = chosen;
        changed = true;
      }
    }
  }

  for (std::size_t i = 0; i < order.size(); ++i) graph.get_block(order[i])->dom_reachable = true;
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (idom[i] == kUnknown) continue;
    const BlockId parent = order[idom[i]];
    graph.get_block(order[i])->idom = parent;
    graph.get_block(parent)->dom_children.insert(order[i]);
  }

  // Interval numbering of the dominator tree: d dominates n when n's interval lies in d's.
  std::uint32_t clock = 0;
  struct Frame {
    BlockId id;
    std::set<BlockId>::const_iterator next;
  };
  std::vector<Frame> stack;
  entry_block->dom_enter = clock++;
  stack.push_back({*graph.entry, entry_block->dom_children.begin()});
  while (!stack.empty()) {
    Frame& top = stack.back();
    BasicBlock* block = graph.get_block(top.id);
    if (top.next == block->dom_children.end()) {
      block->dom_leave = clock++;
      stack.pop_back();
      continue;
    }
    // Advance the iterator before the push below, which may move the stack's storage and leave
    // `top` dangling.
    const BlockId child = *top.next++;
    BasicBlock* child_block = graph.get_block(child);
    child_block->dom_enter = clock++;
    stack.push_back({child, child_block->dom_children.begin()});
  }
}

std::vector<NaturalLoop> find_natural_loops(const ControlFlowGraph& graph) {
  std::vector<NaturalLoop> loops;
  std::map<BlockId, std::size_t> loop_of_header;
  if (!graph.dominators_computed) return loops;
  for (const CfgEdge& edge : graph.edges) {
    const BlockId source = edge.from;
    const BlockId header = edge.to;
    if (!graph.get_block(source) || !graph.dominates(header, source)) continue;
    auto [slot, fresh] = loop_of_header.emplace(header, loops.size());
    if (fresh) loops.push_back(NaturalLoop{header, {header}});
    // Taken after the push_back above, which may move the records.
    NaturalLoop* found = &loops[slot->second];
    std::vector<BlockId> queue;
    // The body grows backwards from the source and stops at the header, already in it. Edges 1 to
    // 2 and 2 to 1 with header 1 give {1, 2}; a second back edge to 1 extends the same set.
    if (found->body.insert(source).second) queue.push_back(source);
    while (!queue.empty()) {
      const BlockId w = queue.back();
      queue.pop_back();
      count_work();
      const BasicBlock* block = graph.get_block(w);
      if (!block) continue;
      for (std::size_t e : block->predecessors) {
        if (e >= graph.edges.size()) continue;
        const BlockId p = graph.edges[e].from;
        if (p != header && found->body.insert(p).second) queue.push_back(p);
      }
    }
  }
  return loops;
}

}  // namespace velmor::cfg
