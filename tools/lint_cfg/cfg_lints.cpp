// The flow-lint entry. A function's graph sees the names of its enclosing scopes only through
// `captured`: the names it reads before it binds them, that some enclosing scope (or its own
// body, or a parameter on the way out) binds, and that it never assigns a plain value. The names
// bound around a function are the parameters and the scope-local bindings of each function that
// encloses it and of the module; each scope's own set is collected once, and a count per name
// over the scopes currently entered answers "bound outside" for the function at hand, so the
// work grows with the size of the tree however deep the functions nest.
#include "tools/lint_cfg/cfg_lints.h"

#include <unordered_map>
#include <utility>

#include "tools/lint_cfg/flow_analyses.h"
#include "tools/lint_cfg/lint_graph.h"
#include "tools/lint_cfg/redundant_else.h"
#include "tools/lint_cfg/scope_collectors.h"

namespace velmor::lint_cfg {
namespace cfg_lints_detail {

// Names bound in the scopes around one function, counted per entered scope.
class OuterNames {
 public:
  void enter(const NameSet& names) {
    for (const std::string& name : names)
      if (counts_[name]++ == 0) ++distinct_;
  }
  void leave(const NameSet& names) {
    for (const std::string& name : names) {
      auto it = counts_.find(name);
      if (--it->second == 0) {
        counts_.erase(it);
        --distinct_;
      }
    }
  }
  bool empty() const { return distinct_ == 0; }
  bool contains(const std::string& name) const { return counts_.count(name) > 0; }

 private:
  std::unordered_map<std::string, std::size_t> counts_;
  std::size_t distinct_ = 0;
};

struct FirstEvent {
  std::uint64_t position;
  bool is_use;
};

NameSet captured_names(const LintCfg& cfg, const OuterNames& outer) {
  NameSet captured;
  if (outer.empty()) return captured;
  std::unordered_map<std::string, FirstEvent> first;
  auto note = [&](const std::string& name, std::uint64_t position, bool is_use) {
    auto [it, fresh] = first.try_emplace(name, FirstEvent{position, is_use});
    if (!fresh && position < it->second.position) it->second = {position, is_use};
  };
  NameSet assigned;
  NameSet self_assigned;
  for (const CfgBlock& block : cfg.blocks) {
    for (const NameUse& use : block.uses) note(use.name, use.offset, true);
    for (const NameDef& def : block.defs) {
      note(def.name, def.position, false);
      if (def.is_assignment) assigned.insert(def.name);
    }
    self_assigned.insert(block.self_assigned.begin(), block.self_assigned.end());
  }
  for (const auto& [name, event] : first) {
    if (!event.is_use || !outer.contains(name)) continue;
    if (!assigned.count(name) || self_assigned.count(name)) captured.insert(name);
  }
  return captured;
}

struct ScopeInfo {
  FunctionScope scope;
  NameSet bound;  // its parameters and its scope-local bindings
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

}  // namespace cfg_lints_detail

tl::expected<std::vector<FlowDiagnostic>, std::string> cfg_lints(TSNode root, std::string_view source) {
  using cfg_lints_detail::OuterNames;
  using cfg_lints_detail::ScopeInfo;
  const SourceLines lines = split_source_lines(source);
  std::vector<FlowDiagnostic> out;

  {
    const LintCfg cfg = build_cfg(new_cfg_builder(source), root, {});
    auto status = flow_analyses(cfg, lines, NameSet{}, out);
    if (!status) return tl::unexpected(std::move(status).error());
  }

  std::vector<FunctionScope> scopes;
  collect_function_scopes(root, source, scopes);
  OuterNames outer;
  NameSet module_bound;
  collect_bound_names(root, root, source, module_bound);
  outer.enter(module_bound);
  // The functions that enclose the one at hand, outermost first.
  std::vector<ScopeInfo> open;
  for (FunctionScope& scope : scopes) {
    const std::uint32_t start = ts_node_start_byte(scope.function);
    const std::uint32_t end = ts_node_end_byte(scope.function);
    while (!open.empty() && !(open.back().start <= start && end <= open.back().end)) {
      outer.leave(open.back().bound);
      open.pop_back();
    }
    ScopeInfo info{std::move(scope), {}, start, end};
    const TSNode function = info.scope.function;
    for (const ScopeParam& param : info.scope.params) info.bound.insert(param.name);
    collect_bound_names(function, function, source, info.bound);
    outer.enter(info.bound);
    open.push_back(std::move(info));

    const FunctionScope& current = open.back().scope;
    LintCfg cfg = build_cfg(new_cfg_builder(source), current.body, current.params);
    const NameSet captured = cfg_lints_detail::captured_names(cfg, outer);
    for (const std::string& name : captured) cfg.blocks[cfg.entry].first_def[name] = 0;
    auto status = flow_analyses(cfg, lines, captured, out);
    if (!status) return tl::unexpected(std::move(status).error());
  }

  redundant_else_lint(root, lines, out);
  return out;
}

}  // namespace velmor::lint_cfg
