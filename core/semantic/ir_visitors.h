// Read-only walks over an IR tree shared by the checks and the graph stages: visit_ref_names,
// which reports every variable read (Ref node) in walk order, and the small collection helpers
// that build lists out of node runs and name sets. Nothing here changes a tree.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ir/ir.h"
#include "core/semantic/semantic_analyzer.h"
#include "core/semantic/static_type.h"

namespace velmor::semantic {

// Calls visitor(std::string_view name) once per Ref node, depth first: Op arguments then keyword
// values; Call callee, arguments, keyword values; collection and pattern elements in order; Dict
// key before value; Slice start, stop, step; Broadcast target, operator, operand; the value of a
// PatternLiteral. Identifier nodes and pattern variables are not reads and are not reported.
// The name is only valid during the call: a visitor that keeps it copies it.
template <class Visitor>
void visit_ref_names(const ir::IR& node, Visitor&& visitor);

// Pointers to the nodes of a run, in order.
std::vector<const ir::IR*> collect_node_refs(std::span<const ir::IR> nodes);

// The texts of the String nodes of a run, in order; other nodes are skipped.
std::vector<std::string> collect_string_elements(std::span<const ir::IR> nodes);

// For each case of a match: a copy of its body (third element) when it is a Tuple of more than
// two elements, else nothing.
std::vector<std::optional<ir::IR>> case_bodies(std::span<const ir::IR> cases);

// read_annotation of each text, in order.
std::vector<StaticType> read_annotation_list(const SemanticAnalyzer& analyzer, std::span<const std::string_view> texts);

// infer_type of each element expression, Unknown where it gives no type.
std::vector<StaticType> element_types(std::span<const ir::IR> elements, const SemanticAnalyzer& analyzer);

// join_types of a[i] and b[i] for every i in [begin, end); both lists must reach `end`.
std::vector<StaticType> join_type_lists(std::span<const StaticType> a, std::span<const StaticType> b,
                                        std::size_t begin, std::size_t end);

// Each type paired with its 1-based position label "#{}", counting on from `start`.
std::vector<std::pair<StaticType, std::string>> label_arguments(std::span<const StaticType> types,
                                                                std::size_t start);

// The ids of a block-id set as a list, in the set's iteration order.
template <class BlockIdSet>
std::vector<std::uint64_t> collect_block_ids(const BlockIdSet& ids) {
  return std::vector<std::uint64_t>(ids.begin(), ids.end());
}

// The texts of `a` that are not in `b`, copied, in the iteration order of `a`. Works for any
// two set layouts whose elements convert to std::string and whose `b` offers contains().
template <class SetA, class SetB>
std::vector<std::string> missing_names(const SetA& a, const SetB& b) {
  std::vector<std::string> out;
  for (const auto& name : a) {
    if (!b.contains(name)) out.emplace_back(name);
  }
  return out;
}

// ---- implementation of the template ----

template <class Visitor>
void visit_ref_names(const ir::IR& node, Visitor&& visitor) {
  using ir::IRKind;
  switch (node.kind()) {
    case IRKind::Ref:
      visitor(std::string_view(node.ref().name));
      return;
    case IRKind::Op: {
      const ir::OpNode& op = node.op();
      for (const ir::IR& arg : op.args) visit_ref_names(arg, visitor);
      for (const auto& [key, value] : op.kwargs) visit_ref_names(value, visitor);
      return;
    }
    case IRKind::Call: {
      const ir::CallNode& call = node.call();
      visit_ref_names(call.func, visitor);
      for (const ir::IR& arg : call.args) visit_ref_names(arg, visitor);
      for (const auto& [key, value] : call.kwargs) visit_ref_names(value, visitor);
      return;
    }
    case IRKind::List:
    case IRKind::Program:
    case IRKind::Tuple:
    case IRKind::Set:
    case IRKind::PatternOr:
    case IRKind::PatternTuple:
      for (const ir::IR& item : node.list()) visit_ref_names(item, visitor);
      return;
    case IRKind::Dict:
      for (const ir::DictEntry& entry : node.dict()) {
        visit_ref_names(entry.key, visitor);
        visit_ref_names(entry.value, visitor);
      }
      return;
    case IRKind::Slice: {
      const ir::SliceNode& s = node.slice();
      visit_ref_names(s.start, visitor);
      visit_ref_names(s.stop, visitor);
      visit_ref_names(s.step, visitor);
      return;
    }
    case IRKind::Broadcast: {
      const ir::BroadcastNode& b = node.broadcast();
      if (b.target) visit_ref_names(*b.target, visitor);
      visit_ref_names(b.operator_, visitor);
      if (b.operand) visit_ref_names(*b.operand, visitor);
      return;
    }
    case IRKind::PatternLiteral:
      visit_ref_names(node.pattern_literal(), visitor);
      return;
    default:
      return;
  }
}

}  // namespace velmor::semantic
