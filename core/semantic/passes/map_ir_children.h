// The walker every IR pass recurses through: map_ir_children replaces each child of one node by
// what a callback returns for it, keeping the node's variant, its other fields and its number of
// children. Dropping or splicing children is a pass's own rule on the parent, never the walker's.
#pragma once

#include <utility>

#include "core/ir/ir.h"
#include "core/ir/ir_children.h"

namespace velmor::semantic {

// Children in visiting order: Op arguments then keyword values (keys and order kept); Call
// callee, arguments, keyword values; the elements of List, Program, Tuple, Set, PatternOr and
// PatternTuple; Dict key then value per entry; the literal of a PatternLiteral; Slice start, stop,
// step; Broadcast target, operator, operand. Leaves (literals, names, PatternVar, PatternWildcard,
// PatternStruct, PatternEnum) come back without a call of `f`.
template <class F>
ir::IR map_ir_children(ir::IR node, F&& f) {
  using ir::IRKind;
  auto map_list = [&](ir::NodeList& items) {
    for (ir::IR& item : items) item = f(std::move(item));
  };
  auto map_kwargs = [&](ir::KwargsMap& kwargs) {
    if (kwargs.empty()) return;
    for (auto it = kwargs.begin(); it != kwargs.end(); ++it) it.value() = f(std::move(it.value()));
  };
  switch (node.kind()) {
    case IRKind::Op: {
      ir::OpNode& op = node.op();
      map_list(op.args);
      map_kwargs(op.kwargs);
      break;
    }
    case IRKind::Call: {
      ir::CallNode& call = node.call();
      call.func = f(std::move(call.func));
      map_list(call.args);
      map_kwargs(call.kwargs);
      break;
    }
    case IRKind::List:
    case IRKind::Program:
    case IRKind::Tuple:
    case IRKind::Set:
    case IRKind::PatternOr:
    case IRKind::PatternTuple:
      map_list(node.list());
      break;
    case IRKind::Dict:
      for (ir::DictEntry& e : node.get<IRKind::Dict>()) {
        e.key = f(std::move(e.key));
        e.value = f(std::move(e.value));
      }
      break;
    case IRKind::PatternLiteral: {
      ir::IR& literal = *node.get<IRKind::PatternLiteral>();
      literal = f(std::move(literal));
      break;
    }
    case IRKind::Slice: {
      ir::SliceNode& s = *node.get<IRKind::Slice>();
      s.start = f(std::move(s.start));
      s.stop = f(std::move(s.stop));
      s.step = f(std::move(s.step));
      break;
    }
    case IRKind::Broadcast: {
      ir::BroadcastNode& b = *node.get<IRKind::Broadcast>();
      if (b.target) b.target = f(std::move(*b.target));
      b.operator_ = f(std::move(b.operator_));
      if (b.operand) b.operand = f(std::move(*b.operand));
      break;
    }
    default:
      break;
  }
  return node;
}

// Calls f on each child slot of one node, in place and in map_ir_children's visiting order: the
// walk of a pass moves no node it does not rewrite.
template <class F>
void for_each_child_slot(ir::IR& node, F&& f) {
  ir::for_each_child(node, f);
}

// The scheme of every pass: each child is rewritten completely first (post-order), then `Rules`
// looks at the rebuilt node and edits it where it stands; whatever it leaves there is not
// rewritten again in this traversal. A node the rules leave alone (nearly every node) is not
// moved at all. The rules stay out of the recursive frame (declare them [[gnu::noinline]]) so that
// deep trees cost little stack per level. When `Kinds` are given, the rules look only at nodes of
// those kinds.
template <void (*Rules)(ir::IR&), ir::IRKind... Kinds>
void edit_bottom_up_in_place(ir::IR& node) {
  // A leaf the rules do not look at is passed over without a call: about half of all nodes.
  for_each_child_slot(node, [](ir::IR& child) {
    const ir::IRKind kind = child.kind();
    if (ir::ir_node_detail::may_nest(kind) || sizeof...(Kinds) == 0 || ((kind == Kinds) || ...)) {
      edit_bottom_up_in_place<Rules, Kinds...>(child);
    }
  });
  if (sizeof...(Kinds) == 0 || ((node.kind() == Kinds) || ...)) Rules(node);
}

template <void (*Rules)(ir::IR&), ir::IRKind... Kinds>
ir::IR edit_bottom_up(ir::IR node) {
  edit_bottom_up_in_place<Rules, Kinds...>(node);
  return node;
}

}  // namespace velmor::semantic
