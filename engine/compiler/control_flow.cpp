// Blocks, conditionals, while and for loops, and break, continue and return of the pure
// compiler: the shared construct compilers (construct_flow.h, construct_loops.h) over the IR
// reader, and the IR questions the loops ask.
#include "engine/compiler/control_flow.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/compiler/compiler_messages.h"
#include "engine/compiler/construct_exceptions.h"
#include "engine/compiler/construct_flow.h"
#include "engine/compiler/construct_loops.h"
#include "engine/compiler/ir_shapes.h"
#include "engine/compiler/pure_construct_ops.h"

namespace velmor::engine {

// Passes each control-flow construct on to its compiler in the constructs namespace with the same
// PureCompiler, and answers three questions about IR nodes that need no compiler state. Two of
// them read a range loop in sequence: ir_range_call_args yields the arguments as a view into the
// iterable's own nodes, which must outlive it, and ir_range_step takes that view and reads the
// step. The third, pure_contains_call_or_closure, searches a whole tree for code that may read the
// module scope.
std::optional<std::span<const ir::IR>> ir_range_call_args(const ir::IR& iterable) {
  auto is_range_name = [](const ir::IR& callee) {
    return (callee.is(ir::IRKind::Identifier) && callee.text() == "range") ||
           (callee.is(ir::IRKind::Ref) && callee.ref().name == "range");
  };
  if (iterable.is(ir::IRKind::Call)) {
    const ir::CallNode& call = iterable.call();
    if (!is_range_name(call.func) || !call.kwargs.empty()) return std::nullopt;
    return std::span<const ir::IR>(call.args);
  }
  if (shapes::is_op(iterable, ir::IROpCode::Call)) {
    const ir::OpNode& op = iterable.op();
    // The callee sits at index 0 here, so range(1, 5) holds three operands and the view starts at
    // the second. A bare range() gives no view in this form, while the Call form above gives an
    // empty one.
    if (op.args.size() < 2 || !is_range_name(op.args[0]) || !op.kwargs.empty()) return std::nullopt;
    return std::span<const ir::IR>(op.args).subspan(1);
  }
  return std::nullopt;
}

// Three outcomes: a number, an empty optional for a literal step not handled as int64_t, and an
// error for a step that is not a literal. With fewer than three arguments the step is 1; a literal
// 0 is returned as 0.
CompileResult<std::optional<int64_t>> ir_range_step(std::span<const ir::IR> args) {
  if (args.size() < 3) return std::optional<int64_t>(1);
  const ir::IR& step = args[2];
  if (step.is(ir::IRKind::Int)) return std::optional<int64_t>(step.int_value());
  if (step.is(ir::IRKind::BigInt)) return std::optional<int64_t>();
  // A negative step may arrive as Neg over a positive literal: range(10, 0, -2) has Neg(2) and
  // yields -2.
  if (shapes::is_op(step, ir::IROpCode::Neg) && step.op().args.size() == 1) {
    const ir::IR& operand = step.op().args[0];
    if (operand.is(ir::IRKind::BigInt)) return std::optional<int64_t>();
    if (operand.is(ir::IRKind::Int)) {
      int64_t k = operand.int_value();
      // Negating INT64_MIN would overflow, since 2^63 does not fit in int64_t.
      if (k == INT64_MIN) return std::optional<int64_t>();
      return std::optional<int64_t>(-k);
    }
  }
  // Also reached by a nested negation such as -(-2), because only one Neg is unwrapped.
  return compile_error(CompileErrorKind::ValueError, msg::kNonLiteralStep);
}

std::string_view ir_node_label(const ir::IR& node) {
  // The kind is the same for every Op node, so the opcode name tells them apart.
  return node.is(ir::IRKind::Op) ? ir::ir_opcode_name(node.op().opcode) : ir::ir_kind_name(node.kind());
}

CompileStatus compile_value_body(PureCompiler& c, const ir::IR& node) { return constructs::compile_value_body(c, node); }
CompileStatus compile_discarded_body(PureCompiler& c, const ir::IR& node) {
  return constructs::compile_discarded_body(c, node);
}
uint64_t declare_loop_accumulator(PureCompiler& c) { return constructs::declare_loop_accumulator(c); }
CompileStatus compile_for_target(PureCompiler& c, const ir::IR& target) { return constructs::compile_for_target(c, target); }

bool pure_contains_call_or_closure(const ir::IR& root) {
  using ir::IRKind;
  using ir::IROpCode;
  // A work list: bodies may be deeper than the native stack allows recursion.
  std::vector<const ir::IR*> work{&root};
  // Stores pointers into the tree, not copies, so the tree must stay unchanged during the walk.
  // Visiting order does not affect the answer.
  auto push_all = [&](const ir::NodeList& items) {
    for (const ir::IR& item : items) work.push_back(&item);
  };
  while (!work.empty()) {
    const ir::IR& n = *work.back();
    work.pop_back();
    switch (n.kind()) {
      case IRKind::Call:
      case IRKind::Broadcast:
        return true;
      case IRKind::Op: {
        const ir::OpNode& op = n.op();
        if (constructs::may_read_module_scope(op.opcode)) return true;
        push_all(op.args);
        // Keyword values are held apart from args; without this a call inside one would be missed.
        for (const auto& [_, value] : op.kwargs) work.push_back(&value);
        break;
      }
      case IRKind::List:
      case IRKind::Program:
      case IRKind::Tuple:
      case IRKind::Set:
      case IRKind::PatternOr:
      case IRKind::PatternTuple:
        push_all(n.list());
        break;
      case IRKind::Dict:
        for (const ir::DictEntry& e : n.dict()) {
          work.push_back(&e.key);
          work.push_back(&e.value);
        }
        break;
      case IRKind::Slice:
        work.push_back(&n.slice().start);
        work.push_back(&n.slice().stop);
        work.push_back(&n.slice().step);
        break;
      case IRKind::PatternLiteral:
        work.push_back(&n.pattern_literal());
        break;
      // Kinds that land here are treated as having no children to search. A new kind that holds
      // nodes needs its own case, or a call inside it would go unseen.
      default:
        break;
    }
  }
  return false;
}

CompileStatus pure_compile_block(PureCompiler& c, const ir::NodeList& operands) { return constructs::compile_block(c, operands); }
CompileStatus pure_compile_if(PureCompiler& c, const ir::NodeList& operands) { return constructs::compile_if(c, operands); }
CompileStatus pure_compile_while(PureCompiler& c, const ir::NodeList& operands) { return constructs::compile_while(c, operands); }
CompileStatus pure_compile_for(PureCompiler& c, const ir::NodeList& operands) { return constructs::compile_for(c, operands); }
// Break and continue carry no operands, so whatever they need to know about the enclosing loop
// must come from the compiler's state.
CompileStatus pure_compile_break(PureCompiler& c) { return constructs::compile_break(c); }
CompileStatus pure_compile_continue(PureCompiler& c) { return constructs::compile_continue(c); }
CompileStatus pure_compile_return(PureCompiler& c, const ir::NodeList& operands) { return constructs::compile_return(c, operands); }

}  // namespace velmor::engine
