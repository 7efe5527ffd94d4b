// Member chains, subscripts and slices. A chain is folded left to right: each member (attribute,
// method call, call, subscript, full slice, broadcast) wraps the value built so far. The reads
// and attribute lookups inside a chain carry no span; the calls carry their member's span.
//
// Slice bounds are the one place where a negated literal is folded, so x[-1:] holds Int(-1).
#include "core/parser/messages.h"
#include "core/parser/pure_transforms/rule_handlers.h"
#include "core/parser/transform_helpers.h"

namespace velmor::parser {
namespace {

using ir::IROpCode;

// Neg(Int n) -> Int(-n) and Neg(Float f) -> Float(-f); anything else unchanged.
ir::IR fold_negative_literal(ir::IR bound) {
  if (!bound.is(ir::IRKind::Op)) return bound;
  ir::OpNode& op = bound.op();
  // The argument count is tested before args[0] is read below, so a Neg with no operand comes back
  // as it is.
  if (op.opcode != IROpCode::Neg || op.args.size() != 1) return bound;
  const ir::IR& operand = op.args[0];
  if (operand.is(ir::IRKind::Int)) {
    // The subtraction is done unsigned because negating the smallest int64 as a signed value would
    // overflow. For 1 it gives 2^64 - 1, which casts back to -1; the smallest int64 maps to
    // itself.
    return ir::make_int(static_cast<std::int64_t>(0ULL - static_cast<std::uint64_t>(operand.int_value())));
  }
  if (operand.is(ir::IRKind::Float)) return ir::make_float(-operand.float_value());
  return bound;
}

// Shared by the one-item and many-item paths of transform_index, so x[1:2] and x[1:2, 0] build
// their slices alike.
TransformResult subscript_item(const TSNode& item, std::string_view source) {
  if (kind_of(item) == "slice_range") return transform_slice_range(item, source);
  return transform_node(item, source);
}

// Makes two nested ops: v.m(a) becomes a call of GetAttr(v, "m") with argument a. Only the outer
// call gets the member's span.
[[gnu::noinline]] TransformResult apply_callattr(ir::IR value, const TSNode& member, std::string_view source) {
  std::string_view name;
  Arguments arguments;
  for (const TSNode& child : named_children(member)) {
    std::string_view kind = kind_of(child);
    if (kind == "identifier") {
      name = node_text(child, source);
    } else if (kind == "arguments") {
      TRY_TRANSFORM(arguments, collect_arguments(child, source));
    }
  }
  // The check runs after the loop, so an error inside the arguments is reported before one about
  // the name.
  CHECK_TRANSFORM(check_special_attribute(name, start_of(member)));
  ir::IR method = make_op(IROpCode::GetAttr, nodes(std::move(value), ir::make_string(std::string(name))), 0, 0);
  return make_call(std::move(method), std::move(arguments.positional), std::move(arguments.keywords),
                   start_of(member), end_of(member));
}

[[gnu::noinline]] TransformResult apply_call_member(ir::IR value, const TSNode& member, std::string_view source) {
  Arguments arguments;
  NodeVec children = named_children(member);
  // Searched from the end, so the last arguments node is the one used. Without one, the call is
  // made with empty argument lists.
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    if (kind_of(*it) != "arguments") continue;
    TRY_TRANSFORM(arguments, collect_arguments(*it, source));
    break;
  }
  return make_call(std::move(value), std::move(arguments.positional), std::move(arguments.keywords), start_of(member),
                   end_of(member));
}

[[gnu::noinline]] TransformResult apply_index(ir::IR value, const TSNode& member, std::string_view source) {
  TRY_TRANSFORM(ir::IR subscript, transform_index(member, source));
  return make_op(IROpCode::GetItem, nodes(std::move(value), std::move(subscript)), 0, 0);
}

[[gnu::noinline]] TransformResult apply_getattr(ir::IR value, const TSNode& member, std::string_view source) {
  NodeVec parts = named_children(member);
  if (parts.empty() || kind_of(parts[0]) != "identifier") return value;
  std::string_view name = node_text(parts[0], source);
  // The error position is the name itself, whereas apply_callattr passes the start of the whole
  // member.
  CHECK_TRANSFORM(check_special_attribute(name, start_of(parts[0])));
  return make_op(IROpCode::GetAttr, nodes(std::move(value), ir::make_string(std::string(name))), 0, 0);
}

[[gnu::noinline]] TransformResult apply_fullslice(ir::IR value, const TSNode& member, std::string_view source) {
  NodeVec parts = named_children(member);
  if (parts.empty()) return value;
  TRY_TRANSFORM(ir::IR slice, transform_node(parts[0], source));
  return make_op(IROpCode::GetItem, nodes(std::move(value), std::move(slice)), 0, 0);
}

// One member of a chain. Every kind has a function of its own, which keeps the frames on the
// recursive path (a subscript holding another chain) small.
TransformResult apply_member(ir::IR& value, const TSNode& member, std::string_view source) {
  // The value arrives by reference and is moved into the chosen handler, so the caller must
  // replace its own copy with the result and not read the old one.
  std::string_view kind = kind_of(member);
  if (kind == "index") return apply_index(std::move(value), member, source);
  if (kind == "getattr") return apply_getattr(std::move(value), member, source);
  if (kind == "callattr") return apply_callattr(std::move(value), member, source);
  if (kind == "call_member") return apply_call_member(std::move(value), member, source);
  if (kind == "broadcast") return transform_broadcast_member(std::move(value), member, source);
  if (kind == "fullslice") return apply_fullslice(std::move(value), member, source);
  // A kind not listed above leaves the chain's value unchanged. The explicit move is needed
  // because value is a reference, and returning it plainly would ask for a copy.
  return std::move(value);
}

}  // namespace

TransformResult transform_chained(const TSNode& node, std::string_view source) {
  NodeVec children = named_children(node);
  if (children.empty()) return ir::make_none();
  TRY_TRANSFORM(ir::IR value, transform_node(children[0], source));
  // Kept outside the loop so that one object counts all members of the chain. The tree deepens by
  // at least one op per applied member even though this loop does not recurse: x.a[0] becomes
  // GetItem(GetAttr(x, "a"), 0).
  ChainLevels levels;
  for (std::size_t i = 1; i < children.size(); ++i) {
    CHECK_TRANSFORM(levels.enter(children[i]));
    // The result goes back into value, which the call has just moved from. On failure the function
    // returns at once, so the emptied value is never used.
    TRY_TRANSFORM(value, apply_member(value, children[i], source));
  }
  return value;
}

TransformResult transform_index(const TSNode& node, std::string_view source) {
  NodeVec children = named_children(node);
  if (children.empty()) return fail_at(node, msg::kIndexEmpty);
  // A lone item is the subscript itself, not a tuple of one: x[1] yields 1, while x[1, 2] yields a
  // tuple of both.
  if (children.size() == 1) return subscript_item(children[0], source);
  ir::NodeList items;
  items.reserve(children.size());
  for (const TSNode& child : children) {
    TRY_TRANSFORM(ir::IR item, subscript_item(child, source));
    items.push_back(std::move(item));
  }
  return ir::make_tuple(std::move(items));
}

TransformResult transform_slice_range(const TSNode& node, std::string_view source) {
  // Start, stop and step in that order. A bound left out of the source keeps its
  // default-constructed IR.
  ir::IR bounds[3];
  std::size_t slot = 0;
  bool saw_colon = false;
  // Walks unnamed tokens too, because only the colons tell which bound an expression is. In `:5`
  // the colon moves slot to 1, so 5 is the stop; in `::2` slot reaches 2, so 2 is the step.
  for (const TSNode& child : every_child(node)) {
    if (!ts_node_is_named(child)) {
      if (kind_of(child) == ":") {
        saw_colon = true;
        ++slot;
      }
      continue;
    }
    // Comments are named nodes, so without this test one would be transformed as if it were a
    // bound.
    if (is_comment(child)) continue;
    TRY_TRANSFORM(ir::IR bound, transform_node(child, source));
    // Keeps the write inside the array whatever number of colons the node holds.
    if (slot < 3) bounds[slot] = std::move(bound);
  }
  if (!saw_colon) return fail_at(node, msg::kSliceWithoutColon);
  // Folding comes last and looks only at the top of each bound: -1 becomes a literal, while -n
  // stays a Neg op.
  return ir::make_slice(ir::SliceNode{fold_negative_literal(std::move(bounds[0])),
                                      fold_negative_literal(std::move(bounds[1])),
                                      fold_negative_literal(std::move(bounds[2]))});
}

}  // namespace velmor::parser
