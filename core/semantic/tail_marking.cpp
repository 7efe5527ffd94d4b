// Tail-position marking, rebuilt in place: children are replaced by their marked forms.
#include "core/semantic/tail_marking.h"

#include "core/semantic/intrinsic_lowering.h"

namespace velmor::semantic {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;

namespace {

template <bool Lower>
void mark_node(IR& node, bool in_tail);

// A leaf holds no tail position and nothing to lower: the test is made at the call, so the walk
// makes no call per leaf (about half of a tree's nodes).
template <bool Lower>
inline void mark_in_place(IR& node, bool in_tail) {
  if (ir::ir_node_detail::may_nest(node.kind())) mark_node<Lower>(node, in_tail);
}

template <bool Lower>
void mark_all_not_tail(ir::NodeList& nodes) {
  for (IR& n : nodes) mark_in_place<Lower>(n, false);
}

template <bool Lower>
void mark_kwargs_not_tail(ir::KwargsMap& kwargs) {
  if (kwargs.empty()) return;
  for (auto it = kwargs.begin(); it != kwargs.end(); ++it) {
    mark_in_place<Lower>(it.value(), false);
  }
}

// Branch list of an OpIf: a Tuple of exactly (condition, body) is a branch whose body inherits
// the tail position; any other element is an ordinary expression.
template <bool Lower>
void mark_if_branches(IR& branches, bool in_tail) {
  if (!branches.is(IRKind::List) && !branches.is(IRKind::Tuple)) {
    mark_in_place<Lower>(branches, false);
    return;
  }
  for (IR& branch : branches.list()) {
    if (branch.is(IRKind::Tuple) && branch.list().size() == 2) {
      ir::NodeList& pair = branch.list();
      mark_in_place<Lower>(pair[0], false);
      mark_in_place<Lower>(pair[1], in_tail);
    } else {
      mark_in_place<Lower>(branch, false);
    }
  }
}

// Case list of an OpMatch: a Tuple of (pattern, guard, body, ...) passes the tail position to its
// body only.
template <bool Lower>
void mark_match_cases(IR& cases, bool in_tail) {
  if (!cases.is(IRKind::List) && !cases.is(IRKind::Tuple)) {
    mark_in_place<Lower>(cases, false);
    return;
  }
  for (IR& c : cases.list()) {
    if (c.is(IRKind::Tuple) && c.list().size() > 2) {
      ir::NodeList& parts = c.list();
      for (std::size_t i = 0; i < parts.size(); ++i) {
        mark_in_place<Lower>(parts[i], i == 2 && in_tail);
      }
    } else {
      mark_in_place<Lower>(c, false);
    }
  }
}

template <bool Lower>
void mark_op(ir::OpNode& op, bool in_tail) {
  ir::NodeList& args = op.args;
  switch (op.opcode) {
    case IROpCode::OpBlock:
      for (std::size_t i = 0; i < args.size(); ++i) {
        mark_in_place<Lower>(args[i], in_tail && i + 1 == args.size());
      }
      break;
    case IROpCode::OpIf:
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (i == 0) {
          mark_if_branches<Lower>(args[0], in_tail);
        } else {
          mark_in_place<Lower>(args[i], in_tail && i == 1);
        }
      }
      break;
    case IROpCode::OpMatch:
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (i == 1) {
          mark_match_cases<Lower>(args[1], in_tail);
        } else {
          mark_in_place<Lower>(args[i], false);
        }
      }
      break;
    case IROpCode::OpReturn:
      for (IR& a : args) mark_in_place<Lower>(a, in_tail);
      break;
    case IROpCode::OpLambda:
    case IROpCode::FnDef:
      // Every function body starts in tail position, whatever surrounds the function.
      for (std::size_t i = 0; i < args.size(); ++i) {
        mark_in_place<Lower>(args[i], args.size() >= 2 && i == 1);
      }
      break;
    default:
      mark_all_not_tail<Lower>(args);
      break;
  }
  mark_kwargs_not_tail<Lower>(op.kwargs);
}

// Marks the node where it stands: nothing is moved.
template <bool Lower>
void mark_node(IR& node, bool in_tail) {
  // Lowering a call depends on nothing below it, so the node is lowered before it is marked
  // and before its children are: the order of the two separate walks, in one.
  if constexpr (Lower) {
    if (node.is(IRKind::Call)) lower_intrinsic_node(node);
  }
  switch (node.kind()) {
    case IRKind::Op:
      mark_op<Lower>(node.op(), in_tail);
      return;
    case IRKind::Call: {
      ir::CallNode& call = node.call();
      bool plain_callee = call.func.is(IRKind::Identifier) || call.func.is(IRKind::Ref);
      mark_in_place<Lower>(call.func, false);
      mark_all_not_tail<Lower>(call.args);
      mark_kwargs_not_tail<Lower>(call.kwargs);
      call.tail = in_tail && plain_callee;
      return;
    }
    case IRKind::List:
    case IRKind::Program:
    case IRKind::Tuple:
    case IRKind::Set:
      mark_all_not_tail<Lower>(node.list());
      return;
    case IRKind::Dict:
      for (ir::DictEntry& e : node.get<IRKind::Dict>()) {
        mark_in_place<Lower>(e.key, false);
        mark_in_place<Lower>(e.value, false);
      }
      return;
    case IRKind::Slice: {
      ir::SliceNode& s = *node.get<IRKind::Slice>();
      mark_in_place<Lower>(s.start, false);
      mark_in_place<Lower>(s.stop, false);
      mark_in_place<Lower>(s.step, false);
      return;
    }
    case IRKind::Broadcast: {
      ir::BroadcastNode& b = *node.get<IRKind::Broadcast>();
      if (b.target) mark_in_place<Lower>(*b.target, false);
      mark_in_place<Lower>(b.operator_, false);
      if (b.operand) mark_in_place<Lower>(*b.operand, false);
      return;
    }
    default:
      // Patterns hold no tail position, but lowering reaches into them.
      if constexpr (Lower) {
        if (ir::ir_node_detail::may_nest(node.kind())) node = lower_intrinsics(std::move(node));
      }
      return;
  }
}

}  // namespace

IR mark_tail_positions(IR node, bool in_tail) {
  mark_in_place<false>(node, in_tail);
  return node;
}

IR lower_intrinsics_and_mark_tail_positions(IR node, bool in_tail) {
  mark_in_place<true>(node, in_tail);
  return node;
}

}  // namespace velmor::semantic
