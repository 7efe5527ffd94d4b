// Assignments (with decorators and chained targets), names, parenthesised unpacking lists and
// attribute/item targets. An assignment op yields the value it stored, which is what lets a
// chained assignment nest one op as the value of the next.
//
// A target may only go through attributes and subscripts. Calls, method calls, broadcasts and
// full slices inside a target (`o.m().x = v`) are refused with a positioned syntax error: they
// have no store form, and passing over them would write somewhere the source does not say.
#include <fmt/format.h>

#include "core/parser/error_position.h"
#include "core/parser/messages.h"
#include "core/parser/pure_transforms/rule_handlers.h"
#include "core/parser/transform_helpers.h"

namespace velmor::parser {
namespace {

std::string_view target_member_description(std::string_view kind) {
  if (kind == "callattr") return "method call";
  if (kind == "call_member") return "call";
  if (kind == "broadcast") return "broadcast";
  if (kind == "fullslice") return "full slice";
  return {};
}

}  // namespace

TransformResult transform_identifier(const TSNode& node, std::string_view source) { return transform_ref_of(node, source); }

TransformResult transform_unpack_items(const TSNode& node, std::string_view source) {
  TRY_TRANSFORM(ir::NodeList items, transform_all(named_children(node), source));
  return ir::make_tuple(std::move(items));
}

TransformResult transform_assignment(const TSNode& node, std::string_view source) {
  NodeVec children = named_children(node);
  std::size_t decorators = 0;
  while (decorators < children.size() && node_kind(children[decorators]) == NodeKind::Decorator) ++decorators;
  if (children.size() < 2 || decorators == children.size()) return fail_at(node, msg::kAssignmentIncomplete);

  const std::size_t first_target = decorators;
  const std::size_t value_index = children.size() - 1;
  const std::size_t target_count = value_index - first_target;

  // The value and the targets stay in their results, from which they move once into the ops.
  TransformResult value_result = transform_node(children[value_index], source);
  if (!value_result) return tl::unexpected(std::move(value_result).error());
  ir::IR& value = *value_result;
  ChainLevels levels;
  if (decorators > 0) {
    if (target_count != 1) return fail_at(node, msg::kDecoratedChain);
    // The decorator nearest the target applies first.
    for (std::size_t i = decorators; i-- > 0;) {
      CHECK_TRANSFORM(levels.enter(children[i]));
      TRY_TRANSFORM(ir::IR decorator, transform_node(children[i], source));
      value = make_call(std::move(decorator), nodes(std::move(value)), {}, 0, 0);
    }
  }
  const std::uint64_t s = start_of(node);
  const std::uint64_t e = end_of(node);
  // The target nearest the value is assigned first; each outer op takes the inner one as value.
  // The outermost op is made inside the result (the loop always runs: there is a target).
  for (std::size_t i = value_index; i-- > first_target;) {
    if (i + 1 < value_index) CHECK_TRANSFORM(levels.enter(children[i]));
    TransformResult target = transform_node(children[i], source);
    if (!target) return tl::unexpected(std::move(target).error());
    if (i == first_target) return assignment_result(std::move(*target), std::move(value), s, e);
    value = make_assignment(std::move(*target), std::move(value), s, e);
  }
  return value_result;
}

TransformResult transform_setattr(const TSNode& node, std::string_view source) {
  NodeVec children = named_children(node);
  if (children.empty()) return fail_at(node, msg::kSetattrEmpty);
  TRY_TRANSFORM(ir::IR current, transform_node(children[0], source));
  ChainLevels levels;
  for (std::size_t i = 1; i < children.size(); ++i) {
    const TSNode& member = children[i];
    CHECK_TRANSFORM(levels.enter(member));
    std::string_view kind = kind_of(member);
    if (kind == "getattr") {
      NodeVec parts = named_children(member);
      if (parts.empty() || kind_of(parts[0]) != "identifier") continue;
      std::string_view name = node_text(parts[0], source);
      CHECK_TRANSFORM(check_special_attribute(name, start_of(parts[0])));
      current = make_op(ir::IROpCode::GetAttr, nodes(std::move(current), ir::make_string(std::string(name))), 0, 0);
    } else if (kind == "index") {
      TRY_TRANSFORM(ir::IR subscript, transform_index(member, source));
      current = make_op(ir::IROpCode::GetItem, nodes(std::move(current), std::move(subscript)), 0, 0);
    } else if (std::string_view what = target_member_description(kind); !what.empty()) {
      return tl::unexpected(syntax_error_at(start_of(member), fmt::format(msg::kTargetMember, what)));
    }
  }
  return current;
}

}  // namespace velmor::parser
