// The direct children of an IR node, visited in place in their stored order: the operands of an
// Op or Call before its keyword values (a Call's callee first), the items of a list-like node,
// each dict entry's key and value, a slice's start, stop and step, a broadcast's target,
// operator and operand. Node is IR or const IR.
#pragma once

#include "core/ir/ir.h"

namespace velmor::ir {

template <class Node, class F>
void for_each_child(Node& node, F&& f) {
  switch (node.kind()) {
    case IRKind::List:
    case IRKind::Program:
    case IRKind::Tuple:
    case IRKind::Set:
    case IRKind::PatternOr:
    case IRKind::PatternTuple:
      for (auto& child : node.list()) f(child);
      return;
    case IRKind::Dict:
      for (auto& entry : node.template get<IRKind::Dict>()) {
        f(entry.key);
        f(entry.value);
      }
      return;
    case IRKind::Op: {
      auto& op = *node.template get<IRKind::Op>();
      for (auto& child : op.args) f(child);
      if (!op.kwargs.empty())
        for (auto it = op.kwargs.begin(); it != op.kwargs.end(); ++it) f(it.value());
      return;
    }
    case IRKind::Call: {
      auto& call = *node.template get<IRKind::Call>();
      f(call.func);
      for (auto& child : call.args) f(child);
      if (!call.kwargs.empty())
        for (auto it = call.kwargs.begin(); it != call.kwargs.end(); ++it) f(it.value());
      return;
    }
    case IRKind::PatternLiteral:
      f(*node.template get<IRKind::PatternLiteral>());
      return;
    case IRKind::Slice: {
      auto& s = *node.template get<IRKind::Slice>();
      f(s.start);
      f(s.stop);
      f(s.step);
      return;
    }
    case IRKind::Broadcast: {
      auto& b = *node.template get<IRKind::Broadcast>();
      if (b.target) f(*b.target);
      f(b.operator_);
      if (b.operand) f(*b.operand);
      return;
    }
    default:
      return;
  }
}

}  // namespace velmor::ir
