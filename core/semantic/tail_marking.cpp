// Tail-position marking, rebuilt in place: children are replaced by their marked forms.
#include "core/semantic/tail_marking.h"

namespace velmor::semantic {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;

namespace {

void mark_all_not_tail(ir::NodeList& nodes) {
  for (IR& n : nodes) n = mark_tail_positions(std::move(n), false);
}

void mark_kwargs_not_tail(ir::KwargsMap& kwargs) {
  for (auto it = kwargs.begin(); it != kwargs.end(); ++it) {
    it.value() = mark_tail_positions(std::move(it.value()), false);
  }
}

// Branch list of an OpIf: a Tuple of exactly (condition, body) is a branch whose body inherits
// the tail position; any other element is an ordinary expression.
void mark_if_branches(IR& branches, bool in_tail) {
  if (!branches.is(IRKind::List) && !branches.is(IRKind::Tuple)) {
    branches = mark_tail_positions(std::move(branches), false);
    return;
  }
  for (IR& branch : branches.list()) {
    if (branch.is(IRKind::Tuple) && branch.list().size() == 2) {
      ir::NodeList& pair = branch.list();
      pair[0] = mark_tail_positions(std::move(pair[0]), false);
      pair[1] = mark_tail_positions(std::move(pair[1]), in_tail);
    } else {
      branch = mark_tail_positions(std::move(branch), false);
    }
  }
}

// Case list of an OpMatch: a Tuple of (pattern, guard, body, ...) passes the tail position to its
// body only.
void mark_match_cases(IR& cases, bool in_tail) {
  if (!cases.is(IRKind::List) && !cases.is(IRKind::Tuple)) {
    cases = mark_tail_positions(std::move(cases), false);
    return;
  }
  for (IR& c : cases.list()) {
    if (c.is(IRKind::Tuple) && c.list().size() > 2) {
      ir::NodeList& parts = c.list();
      for (std::size_t i = 0; i < parts.size(); ++i) {
        parts[i] = mark_tail_positions(std::move(parts[i]), i == 2 && in_tail);
      }
    } else {
      c = mark_tail_positions(std::move(c), false);
    }
  }
}

void mark_op(ir::OpNode& op, bool in_tail) {
  ir::NodeList& args = op.args;
  switch (op.opcode) {
    case IROpCode::OpBlock:
      for (std::size_t i = 0; i < args.size(); ++i) {
        args[i] = mark_tail_positions(std::move(args[i]), in_tail && i + 1 == args.size());
      }
      break;
    case IROpCode::OpIf:
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (i == 0) {
          mark_if_branches(args[0], in_tail);
        } else {
          args[i] = mark_tail_positions(std::move(args[i]), in_tail && i == 1);
        }
      }
      break;
    case IROpCode::OpMatch:
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (i == 1) {
          mark_match_cases(args[1], in_tail);
        } else {
          args[i] = mark_tail_positions(std::move(args[i]), false);
        }
      }
      break;
    case IROpCode::OpReturn:
      for (IR& a : args) a = mark_tail_positions(std::move(a), in_tail);
      break;
    case IROpCode::OpLambda:
    case IROpCode::FnDef:
      // Every function body starts in tail position, whatever surrounds the function.
      for (std::size_t i = 0; i < args.size(); ++i) {
        args[i] = mark_tail_positions(std::move(args[i]), args.size() >= 2 && i == 1);
      }
      break;
    default:
      mark_all_not_tail(args);
      break;
  }
  mark_kwargs_not_tail(op.kwargs);
}

}  // namespace

IR mark_tail_positions(IR node, bool in_tail) {
  switch (node.kind()) {
    case IRKind::Op:
      mark_op(node.op(), in_tail);
      return node;
    case IRKind::Call: {
      ir::CallNode& call = node.call();
      bool plain_callee = call.func.is(IRKind::Identifier) || call.func.is(IRKind::Ref);
      call.func = mark_tail_positions(std::move(call.func), false);
      mark_all_not_tail(call.args);
      mark_kwargs_not_tail(call.kwargs);
      call.tail = in_tail && plain_callee;
      return node;
    }
    case IRKind::List:
    case IRKind::Program:
    case IRKind::Tuple:
    case IRKind::Set:
      mark_all_not_tail(node.list());
      return node;
    case IRKind::Dict:
      for (ir::DictEntry& e : node.get<IRKind::Dict>()) {
        e.key = mark_tail_positions(std::move(e.key), false);
        e.value = mark_tail_positions(std::move(e.value), false);
      }
      return node;
    case IRKind::Slice: {
      ir::SliceNode& s = *node.get<IRKind::Slice>();
      s.start = mark_tail_positions(std::move(s.start), false);
      s.stop = mark_tail_positions(std::move(s.stop), false);
      s.step = mark_tail_positions(std::move(s.step), false);
      return node;
    }
    case IRKind::Broadcast: {
      ir::BroadcastNode& b = *node.get<IRKind::Broadcast>();
      if (b.target) b.target = mark_tail_positions(std::move(*b.target), false);
      b.operator_ = mark_tail_positions(std::move(b.operator_), false);
      if (b.operand) b.operand = mark_tail_positions(std::move(*b.operand), false);
      return node;
    }
    default:
      return node;
  }
}

}  // namespace velmor::semantic
