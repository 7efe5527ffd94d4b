// Tail-position marking, rebuilt in place: children are replaced by their marked forms.
#include "core/semantic/tail_marking.h"

#include <vector>

#include "core/ir/ir_children.h"
#include "core/semantic/intrinsic_lowering.h"

namespace velmor::semantic {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;

namespace {

// The node test of the statement being walked, and whether some node of it has answered yes:
// set for the walk of one statement at a time by the entry point that observes statements.
thread_local bool (*statement_test)(const IR& node) = nullptr;
thread_local bool statement_loud = false;

// Asks the test of a node in its final form: after its own lowering and the marking of all that
// lies below it, which nothing later in the walk changes. Only an Op or a Program may answer
// yes, so no other node costs a call.
template <bool Observe>
[[gnu::always_inline]] inline void observe(const IR& node) {
  if constexpr (Observe) {
    if ((node.is(IRKind::Op) || node.is(IRKind::Program)) && !statement_loud && statement_test(node))
      statement_loud = true;
  }
}

// Asks the test of every nesting node of a subtree the walk does not go into itself (a pattern,
// lowered as a whole), with a stack of its own.
void observe_subtree(const IR& root) {
  if (statement_loud) return;
  std::vector<const IR*> pending{&root};
  while (!pending.empty()) {
    const IR& node = *pending.back();
    pending.pop_back();
    if (statement_test(node)) {
      statement_loud = true;
      return;
    }
    ir::for_each_child(node, [&pending](const IR& child) {
      if (ir::ir_node_detail::may_nest(child.kind())) pending.push_back(&child);
    });
  }
}

template <bool Lower, bool Observe>
void mark_node(IR& node, bool in_tail);

// A leaf holds no tail position and nothing to lower: the test is made at the call, so the walk
// makes no call per leaf (about half of a tree's nodes).
template <bool Lower, bool Observe>
inline void mark_in_place(IR& node, bool in_tail) {
  if (ir::ir_node_detail::may_nest(node.kind())) mark_node<Lower, Observe>(node, in_tail);
}

template <bool Lower, bool Observe>
void mark_all_not_tail(ir::NodeList& nodes) {
  for (IR& n : nodes) mark_in_place<Lower, Observe>(n, false);
}

template <bool Lower, bool Observe>
void mark_kwargs_not_tail(ir::KwargsMap& kwargs) {
  if (kwargs.empty()) return;
  for (auto it = kwargs.begin(); it != kwargs.end(); ++it) {
    mark_in_place<Lower, Observe>(it.value(), false);
  }
}

// Branch list of an OpIf: a Tuple of exactly (condition, body) is a branch whose body inherits
// the tail position; any other element is an ordinary expression.
template <bool Lower, bool Observe>
void mark_if_branches(IR& branches, bool in_tail) {
  if (!branches.is(IRKind::List) && !branches.is(IRKind::Tuple)) {
    mark_in_place<Lower, Observe>(branches, false);
    return;
  }
  for (IR& branch : branches.list()) {
    if (branch.is(IRKind::Tuple) && branch.list().size() == 2) {
      ir::NodeList& pair = branch.list();
      mark_in_place<Lower, Observe>(pair[0], false);
      mark_in_place<Lower, Observe>(pair[1], in_tail);
    } else {
      mark_in_place<Lower, Observe>(branch, false);
    }
  }
}

// Case list of an OpMatch: a Tuple of (pattern, guard, body, ...) passes the tail position to its
// body only.
template <bool Lower, bool Observe>
void mark_match_cases(IR& cases, bool in_tail) {
  if (!cases.is(IRKind::List) && !cases.is(IRKind::Tuple)) {
    mark_in_place<Lower, Observe>(cases, false);
    return;
  }
  for (IR& c : cases.list()) {
    if (c.is(IRKind::Tuple) && c.list().size() > 2) {
      ir::NodeList& parts = c.list();
      for (std::size_t i = 0; i < parts.size(); ++i) {
        mark_in_place<Lower, Observe>(parts[i], i == 2 && in_tail);
      }
    } else {
      mark_in_place<Lower, Observe>(c, false);
    }
  }
}

template <bool Lower, bool Observe>
void mark_op(ir::OpNode& op, bool in_tail) {
  ir::NodeList& args = op.args;
  switch (op.opcode) {
    case IROpCode::OpBlock:
      for (std::size_t i = 0; i < args.size(); ++i) {
        mark_in_place<Lower, Observe>(args[i], in_tail && i + 1 == args.size());
      }
      break;
    case IROpCode::OpIf:
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (i == 0) {
          mark_if_branches<Lower, Observe>(args[0], in_tail);
        } else {
          mark_in_place<Lower, Observe>(args[i], in_tail && i == 1);
        }
      }
      break;
    case IROpCode::OpMatch:
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (i == 1) {
          mark_match_cases<Lower, Observe>(args[1], in_tail);
        } else {
          mark_in_place<Lower, Observe>(args[i], false);
        }
      }
      break;
    case IROpCode::OpReturn:
      for (IR& a : args) mark_in_place<Lower, Observe>(a, in_tail);
      break;
    case IROpCode::OpLambda:
    case IROpCode::FnDef:
      // Every function body starts in tail position, whatever surrounds the function.
      for (std::size_t i = 0; i < args.size(); ++i) {
        mark_in_place<Lower, Observe>(args[i], args.size() >= 2 && i == 1);
      }
      break;
    default:
      mark_all_not_tail<Lower, Observe>(args);
      break;
  }
  mark_kwargs_not_tail<Lower, Observe>(op.kwargs);
}

// Marks the node where it stands: nothing is moved.
template <bool Lower, bool Observe>
void mark_node(IR& node, bool in_tail) {
  // Lowering a call depends on nothing below it, so the node is lowered before it is marked
  // and before its children are: the order of the two separate walks, in one.
  if constexpr (Lower) {
    if (node.is(IRKind::Call)) lower_intrinsic_node(node);
  }
  switch (node.kind()) {
    case IRKind::Op:
      mark_op<Lower, Observe>(node.op(), in_tail);
      break;
    case IRKind::Call: {
      ir::CallNode& call = node.call();
      bool plain_callee = call.func.is(IRKind::Identifier) || call.func.is(IRKind::Ref);
      mark_in_place<Lower, Observe>(call.func, false);
      mark_all_not_tail<Lower, Observe>(call.args);
      mark_kwargs_not_tail<Lower, Observe>(call.kwargs);
      call.tail = in_tail && plain_callee;
      break;
    }
    case IRKind::List:
    case IRKind::Program:
    case IRKind::Tuple:
    case IRKind::Set:
      mark_all_not_tail<Lower, Observe>(node.list());
      break;
    case IRKind::Dict:
      for (ir::DictEntry& e : node.get<IRKind::Dict>()) {
        mark_in_place<Lower, Observe>(e.key, false);
        mark_in_place<Lower, Observe>(e.value, false);
      }
      break;
    case IRKind::Slice: {
      ir::SliceNode& s = *node.get<IRKind::Slice>();
      mark_in_place<Lower, Observe>(s.start, false);
      mark_in_place<Lower, Observe>(s.stop, false);
      mark_in_place<Lower, Observe>(s.step, false);
      break;
    }
    case IRKind::Broadcast: {
      ir::BroadcastNode& b = *node.get<IRKind::Broadcast>();
      if (b.target) mark_in_place<Lower, Observe>(*b.target, false);
      mark_in_place<Lower, Observe>(b.operator_, false);
      if (b.operand) mark_in_place<Lower, Observe>(*b.operand, false);
      break;
    }
    default:
      // Patterns hold no tail position, but lowering reaches into them.
      if constexpr (Lower) {
        if (ir::ir_node_detail::may_nest(node.kind())) {
          node = lower_intrinsics(std::move(node));
          if constexpr (Observe) observe_subtree(node);
        }
      }
      return;
  }
  observe<Observe>(node);
}

}  // namespace

IR mark_tail_positions(IR node, bool in_tail) {
  mark_in_place<false, false>(node, in_tail);
  return node;
}

IR lower_intrinsics_and_mark_tail_positions(IR node, bool in_tail) {
  mark_in_place<true, false>(node, in_tail);
  return node;
}

IR lower_intrinsics_and_mark_tail_positions(IR node, bool in_tail, QuietStatements& statements) {
  statements.quiet.clear();
  if (statements.may_rewrite == nullptr || !node.is(IRKind::Program)) {
    mark_in_place<true, false>(node, in_tail);
    return node;
  }
  // A program's statements are marked as its own walk would mark them (none in tail position),
  // one at a time, so that each gets its answer.
  ir::NodeList& list = node.list();
  statements.quiet.reserve(list.size());
  statement_test = statements.may_rewrite;
  for (IR& statement : list) {
    statement_loud = false;
    mark_in_place<true, true>(statement, false);
    statements.quiet.push_back(statement_loud ? 0 : 1);
  }
  statement_test = nullptr;
  return node;
}

}  // namespace velmor::semantic
