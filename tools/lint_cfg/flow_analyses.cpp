// The definite-assignment and liveness fixpoints and the W310, W311 and W312 reports.
//
// Both fixpoints go in passes over the blocks in a fixed order (the liveness one from the last
// block down, the assignment one from the first up), as the reports' pass counts assume. A pass
// re-evaluates only the blocks whose inputs changed since their last evaluation: a change that
// feeds a block later in the same pass queues it for this pass, one that feeds an earlier block
// (or itself) for the next. Every other block would compute what it already holds, so the states
// and the number of passes are those of plain passes over every block, while the work stays in
// proportion to the changes: a deep chain of nested statements needs as many passes as it is
// deep, and each pass touches only the few blocks the last one changed.
#include "tools/lint_cfg/flow_analyses.h"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <queue>

#include "tools/lint_cfg/lint_cfg_messages.h"

namespace velmor::lint_cfg {
namespace flow_analyses_detail {

bool same_names(const NameSet& a, const NameSet& b) {
  if (a.size() != b.size()) return false;
  for (const std::string& name : a)
    if (!b.count(name)) return false;
  return true;
}

FlowDiagnostic warning(std::string_view code, std::string message, std::uint64_t line, std::uint64_t column,
                       const SourceLines& lines) {
  FlowDiagnostic d;
  d.code = std::string(code);
  d.message = std::move(message);
  d.severity = FlowSeverity::Warning;
  d.line = line;
  d.column = column;
  d.source_line = source_line_at(lines, line);
  return d;
}

// The blocks to evaluate in the running pass (in the pass's order) and in the next one.
template <class Order>
class PassQueue {
 public:
  explicit PassQueue(std::size_t n) : in_now_(n, false), in_next_(n, false) {}

  void schedule_now(std::uint64_t b) {
    if (in_now_[b]) return;
    in_now_[b] = true;
    now_.push(b);
  }
  void schedule_next(std::uint64_t b) {
    if (in_next_[b]) return;
    in_next_[b] = true;
    next_.push_back(b);
  }
  bool next_empty() const { return next_.empty(); }
  // Starts the next pass with the blocks queued for it.
  void turn() {
    for (std::uint64_t b : next_) {
      in_next_[b] = false;
      schedule_now(b);
    }
    next_.clear();
  }
  bool empty() const { return now_.empty(); }
  std::uint64_t pop() {
    const std::uint64_t b = now_.top();
    now_.pop();
    in_now_[b] = false;
    return b;
  }

 private:
  std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, Order> now_;
  std::vector<std::uint64_t> next_;
  std::vector<bool> in_now_;
  std::vector<bool> in_next_;
};

}  // namespace flow_analyses_detail

using flow_analyses_detail::PassQueue;
using flow_analyses_detail::same_names;
using flow_analyses_detail::warning;

tl::expected<Liveness, std::string> liveness_fixpoint(const LintCfg& cfg, const std::vector<NameSet>& use_sets,
                                                       const std::vector<NameSet>& def_sets, std::uint64_t pass_cap) {
  const std::size_t n = cfg.blocks.size();
  Liveness result;
  result.live_in.resize(n);
  result.live_out.resize(n);
  if (n == 0) return result;
  // Who reads a block's live-in set: the blocks with an edge to it.
  std::vector<std::vector<std::uint64_t>> readers(n);
  for (std::size_t b = 0; b < n; ++b) {
    for (const CfgEdge& e : cfg.blocks[b].succs) {
      if (e.target >= n) return tl::unexpected(fmt::format(msg::kBlockOutOfRange, e.target, n));
      readers[e.target].push_back(b);
    }
  }
  // Highest index first.
  PassQueue<std::less<std::uint64_t>> queue(n);
  for (std::size_t b = 0; b < n; ++b) queue.schedule_next(b);
  std::uint64_t passes = 0;
  for (;;) {
    ++passes;
    if (passes > pass_cap) return tl::unexpected(fmt::format(msg::kLivenessNoFixpoint, passes, n));
    queue.turn();
    bool changed = false;
    while (!queue.empty()) {
      const std::uint64_t b = queue.pop();
      NameSet out;
      for (const CfgEdge& e : cfg.blocks[b].succs) out.insert(result.live_in[e.target].begin(), result.live_in[e.target].end());
      if (!same_names(out, result.live_out[b])) {
        result.live_out[b] = std::move(out);
        changed = true;
      }
      NameSet in = use_sets[b];
      for (const std::string& name : result.live_out[b])
        if (!def_sets[b].count(name)) in.insert(name);
      if (!same_names(in, result.live_in[b])) {
        result.live_in[b] = std::move(in);
        changed = true;
        for (std::uint64_t reader : readers[b]) {
          if (reader < b)
            queue.schedule_now(reader);
          else
            queue.schedule_next(reader);
        }
      }
    }
    if (!changed) break;
    if (queue.next_empty()) {
      // A full pass now would change nothing: it is the pass that finds the fixpoint.
      ++passes;
      if (passes > pass_cap) return tl::unexpected(fmt::format(msg::kLivenessNoFixpoint, passes, n));
      break;
    }
  }
  return result;
}

tl::expected<std::vector<NameSet>, std::string> definite_assignment_fixpoint(const LintCfg& cfg, std::uint64_t pass_cap) {
  const std::size_t n = cfg.blocks.size();
  if (cfg.entry >= n) return tl::unexpected(fmt::format(msg::kBlockOutOfRange, cfg.entry, n));
  std::vector<std::optional<NameSet>> state(n);
  state[cfg.entry].emplace();
  // Who reads a block's state: the blocks that list it among their predecessors.
  std::vector<std::vector<std::uint64_t>> readers(n);
  for (std::size_t b = 0; b < n; ++b) {
    for (std::uint64_t p : cfg.blocks[b].preds) {
      if (p >= n) return tl::unexpected(fmt::format(msg::kBlockOutOfRange, p, n));
      readers[p].push_back(b);
    }
  }
  // Lowest index first.
  PassQueue<std::greater<std::uint64_t>> queue(n);
  for (std::size_t b = 0; b < n; ++b)
    if (b != cfg.exit) queue.schedule_next(b);
  std::uint64_t passes = 0;
  for (;;) {
    ++passes;
    if (passes > pass_cap) return tl::unexpected(fmt::format(msg::kAssignedNoFixpoint, passes, n));
    queue.turn();
    bool changed = false;
    while (!queue.empty()) {
      const std::uint64_t b = queue.pop();
      const CfgBlock& block = cfg.blocks[b];
      std::optional<NameSet> fresh;
      if (block.preds.empty()) {
        if (b == cfg.entry) fresh.emplace();
      } else {
        for (std::uint64_t p : block.preds) {
          if (!state[p]) continue;
          NameSet out = *state[p];
          for (const auto& [name, position] : cfg.blocks[p].first_def) out.insert(name);
          if (!fresh) {
            fresh = std::move(out);
            continue;
          }
          const NameSet& small = fresh->size() <= out.size() ? *fresh : out;
          const NameSet& large = fresh->size() <= out.size() ? out : *fresh;
          NameSet both;
          for (const std::string& name : small)
            if (large.count(name)) both.insert(name);
          fresh = std::move(both);
        }
      }
      const bool same = fresh.has_value() == state[b].has_value() && (!fresh || same_names(*fresh, *state[b]));
      if (same) continue;
      state[b] = std::move(fresh);
      changed = true;
      for (std::uint64_t reader : readers[b]) {
        if (reader == cfg.exit) continue;
        if (reader > b)
          queue.schedule_now(reader);
        else
          queue.schedule_next(reader);
      }
    }
    if (!changed) break;
    if (queue.next_empty()) {
      ++passes;
      if (passes > pass_cap) return tl::unexpected(fmt::format(msg::kAssignedNoFixpoint, passes, n));
      break;
    }
  }
  std::vector<NameSet> result(n);
  for (std::size_t b = 0; b < n; ++b)
    if (state[b]) result[b] = std::move(*state[b]);
  return result;
}

FlowStatus dead_stores_in_block(const CfgBlock& block, const std::vector<BlockEvent>& events, NameSet live,
                                const NameSet& all_uses, const NameSet& captured, const SourceLines& lines,
                                std::set<std::pair<std::uint64_t, std::uint64_t>>& reported_positions,
                                std::vector<FlowDiagnostic>& out) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (!it->is_def) {
      live.insert(it->name);
      continue;
    }
    if (!it->def_index) return tl::unexpected(std::string(msg::kWriteEventWithoutIndex));
    if (*it->def_index >= block.defs.size())
      return tl::unexpected(fmt::format(msg::kDefIndexOutOfRange, *it->def_index, block.defs.size()));
    const NameDef& d = block.defs[*it->def_index];
    if (d.is_assignment && !live.count(d.name) && all_uses.count(d.name) && !captured.count(d.name) &&
        reported_positions.emplace(d.line, d.column).second)
      out.push_back(warning("W312", fmt::format(msg::kDeadStore, d.name), d.line, d.column, lines));
    live.erase(d.name);
  }
  return {};
}

tl::expected<std::vector<FlowDiagnostic>, std::string> dead_store_analysis(const LintCfg& cfg,
                                                                             const SourceLines& lines,
                                                                             const NameSet& captured) {
  const std::size_t n = cfg.blocks.size();
  std::vector<NameSet> use_sets(n);
  std::vector<NameSet> def_sets(n);
  for (std::size_t b = 0; b < n; ++b) {
    NameSet written;
    for (const BlockEvent& e : block_events(cfg.blocks[b])) {
      if (e.is_def) {
        def_sets[b].insert(e.name);
        written.insert(e.name);
      } else if (!written.count(e.name)) {
        use_sets[b].insert(e.name);
      }
    }
  }
  auto liveness = liveness_fixpoint(cfg, use_sets, def_sets, 4 * static_cast<std::uint64_t>(n) + 10);
  if (!liveness) return tl::unexpected(std::move(liveness).error());
  NameSet all_uses;
  for (const CfgBlock& block : cfg.blocks)
    for (const NameUse& use : block.uses) all_uses.insert(use.name);
  std::vector<FlowDiagnostic> out;
  std::set<std::pair<std::uint64_t, std::uint64_t>> reported;
  for (std::size_t b = 0; b < n; ++b) {
    if (b == cfg.exit || cfg.blocks[b].defs.empty()) continue;
    auto status = dead_stores_in_block(cfg.blocks[b], block_events(cfg.blocks[b]), liveness->live_out[b], all_uses,
                                       captured, lines, reported, out);
    if (!status) return tl::unexpected(std::move(status).error());
  }
  return out;
}

FlowStatus flow_analyses(const LintCfg& cfg, const SourceLines& lines, const NameSet& captured,
                         std::vector<FlowDiagnostic>& diagnostics) {
  const std::size_t n = cfg.blocks.size();
  auto assigned = definite_assignment_fixpoint(cfg, 2 * static_cast<std::uint64_t>(n) + 10);
  if (!assigned) return tl::unexpected(std::move(assigned).error());
  const std::unordered_set<std::string>& builtins = builtin_names();
  NameSet all_defs;
  for (const CfgBlock& block : cfg.blocks)
    for (const auto& [name, position] : block.first_def) all_defs.insert(name);
  std::vector<FlowDiagnostic> uninitialized;
  NameSet reported;
  for (std::size_t b = 0; b < n; ++b) {
    if (b == cfg.exit) continue;
    const CfgBlock& block = cfg.blocks[b];
    for (const NameUse& use : block.uses) {
      if (builtins.count(use.name) || (*assigned)[b].count(use.name)) continue;
      if (auto def = block.first_def.find(use.name); def != block.first_def.end() && def->second < use.offset) continue;
      if (!all_defs.count(use.name) || !reported.insert(use.name).second) continue;
      uninitialized.push_back(
          warning("W310", fmt::format(msg::kMayBeUninitialized, use.name), use.line, use.column, lines));
    }
  }
  // The three lists are produced before any is appended, so a failure appends nothing.
  auto dead = dead_store_analysis(cfg, lines, captured);
  if (!dead) return tl::unexpected(std::move(dead).error());
  for (FlowDiagnostic& d : uninitialized) diagnostics.push_back(std::move(d));
  for (const auto& [line, column] : cfg.unreachable)
    diagnostics.push_back(warning("W311", std::string(msg::kUnreachableCode), line, column, lines));
  for (FlowDiagnostic& d : *dead) diagnostics.push_back(std::move(d));
  return {};
}

}  // namespace velmor::lint_cfg
