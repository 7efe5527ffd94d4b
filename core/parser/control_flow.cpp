// The control-flow check that runs on a finished tree: `return` belongs inside a function or
// lambda, `break` and `continue` inside a loop body. A lambda body starts a new function and
// leaves every enclosing loop.
//
// Trees can be far deeper than the transform nesting cap (a long comparison chain or member
// chain nests inside one activation), so the walk keeps its own work list instead of
// recursing once per level.
#include <vector>

#include "core/parser/error_position.h"
#include "core/parser/messages.h"
#include "core/parser/transform.h"

namespace velmor::parser {
namespace {

struct PendingCheck {
  const ir::IR* node;
  bool in_function;
  bool in_loop;
};

// Only a node that can hold children is queued: a leaf (a name, a literal) holds no statement,
// and leaves are about half of a tree.
inline void push(std::vector<PendingCheck>& work, const ir::IR& node, bool in_function, bool in_loop) {
  if (ir::ir_node_detail::may_nest(node.kind())) work.push_back({&node, in_function, in_loop});
}

// Children are pushed last-first so that they are taken first-first: the walk visits nodes in
// the order the source wrote them and reports the earliest misplaced statement.
void push_reversed(std::vector<PendingCheck>& work, const ir::NodeList& items, bool in_function, bool in_loop) {
  for (auto it = items.rbegin(); it != items.rend(); ++it) push(work, *it, in_function, in_loop);
}

// The flags an Op's i-th argument is checked with.
PendingCheck argument_flags(const ir::OpNode& op, std::size_t i, const PendingCheck& outer) {
  using ir::IROpCode;
  const ir::IR* arg = &op.args[i];
  switch (op.opcode) {
    case IROpCode::OpWhile:
      return {arg, outer.in_function, i >= 1 ? true : outer.in_loop};
    case IROpCode::OpFor:
      return {arg, outer.in_function, i >= 2 ? true : outer.in_loop};
    case IROpCode::OpLambda:
    case IROpCode::FnDef:
      if (i >= 1) return {arg, true, false};
      return {arg, outer.in_function, outer.in_loop};
    default:
      return {arg, outer.in_function, outer.in_loop};
  }
}

TransformStatus check_op_itself(const ir::OpNode& op, const PendingCheck& at) {
  using ir::IROpCode;
  if (op.opcode == IROpCode::OpReturn && !at.in_function) {
    return tl::unexpected(syntax_error_at(op.start_byte, msg::kReturnOutsideFunction));
  }
  if (op.opcode == IROpCode::OpBreak && !at.in_loop) {
    return tl::unexpected(syntax_error_at(op.start_byte, msg::kBreakOutsideLoop));
  }
  if (op.opcode == IROpCode::OpContinue && !at.in_loop) {
    return tl::unexpected(syntax_error_at(op.start_byte, msg::kContinueOutsideLoop));
  }
  return {};
}

}  // namespace

TransformStatus check_control_flow(const ir::IR& root, bool in_function, bool in_loop) {
  using ir::IRKind;
  std::vector<PendingCheck> work;
  push(work, root, in_function, in_loop);
  while (!work.empty()) {
    PendingCheck at = work.back();
    work.pop_back();
    const ir::IR& node = *at.node;
    switch (node.kind()) {
      case IRKind::Op: {
        const ir::OpNode& op = node.op();
        if (auto status = check_op_itself(op, at); !status) return status;
        // Keyword values come after every argument and keep the outer flags.
        for (auto it = op.kwargs.rbegin(); it != op.kwargs.rend(); ++it) {
          push(work, it->second, at.in_function, at.in_loop);
        }
        for (std::size_t i = op.args.size(); i-- > 0;) {
          const PendingCheck flags = argument_flags(op, i, at);
          push(work, *flags.node, flags.in_function, flags.in_loop);
        }
        break;
      }
      case IRKind::Call: {
        const ir::CallNode& call = node.call();
        for (auto it = call.kwargs.rbegin(); it != call.kwargs.rend(); ++it) {
          push(work, it->second, at.in_function, at.in_loop);
        }
        push_reversed(work, call.args, at.in_function, at.in_loop);
        push(work, call.func, at.in_function, at.in_loop);
        break;
      }
      case IRKind::List:
      case IRKind::Program:
      case IRKind::Tuple:
      case IRKind::Set:
      case IRKind::PatternOr:
      case IRKind::PatternTuple:
        push_reversed(work, node.list(), at.in_function, at.in_loop);
        break;
      case IRKind::Dict: {
        const ir::DictEntries& entries = node.dict();
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
          push(work, it->value, at.in_function, at.in_loop);
          push(work, it->key, at.in_function, at.in_loop);
        }
        break;
      }
      case IRKind::PatternLiteral:
        push(work, node.pattern_literal(), at.in_function, at.in_loop);
        break;
      case IRKind::Slice: {
        const ir::SliceNode& slice = node.slice();
        push(work, slice.step, at.in_function, at.in_loop);
        push(work, slice.stop, at.in_function, at.in_loop);
        push(work, slice.start, at.in_function, at.in_loop);
        break;
      }
      case IRKind::Broadcast: {
        const ir::BroadcastNode& b = node.broadcast();
        if (b.operand) push(work, *b.operand, at.in_function, at.in_loop);
        push(work, b.operator_, at.in_function, at.in_loop);
        if (b.target) push(work, *b.target, at.in_function, at.in_loop);
        break;
      }
      default:
        break;
    }
  }
  return {};
}

}  // namespace velmor::parser
