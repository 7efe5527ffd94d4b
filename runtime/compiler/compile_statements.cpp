// Bodies, blocks, conditionals, while loops and the early exits return, break and continue, with
// the loop machinery the for loop shares: the loop-value accumulator and the deferral of
// module-level scope writes. Loops leave through Jump, never through the VM's Break and Continue
// opcodes; early exits leave protected regions through emit_finally_unwind.
#include <fmt/format.h>

#include <unordered_set>

#include "core/vm/instruction_args.h"
#include "engine/compiler/compiler_messages.h"
#include "engine/compiler/control_flow.h"
#include "engine/compiler/pure_compiler.h"
#include "runtime/compiler/control_constructs.h"
#include "runtime/ir/op_object.h"

namespace velmor::compiler {

using ir::IROpCode;
using vm::OpCode;
using vm::PyRef;

namespace statements_detail {

// Whether a Python object may reach code reading module variables: a list or tuple through its
// items, an Op by its opcode or its arguments, a Call or Broadcast object. Containers are
// visited once each, so a tree that contains itself ends.
bool py_contains_call(PyObject* root) {
  std::vector<PyRef> work;
  work.push_back(PyRef::borrow(root));
  std::unordered_set<PyObject*> seen;
  while (!work.empty()) {
    PyRef node = std::move(work.back());
    work.pop_back();
    PyObject* o = node.get();
    if (auto ident = py_op_ident(o)) {
      switch (static_cast<IROpCode>(*ident)) {
        case IROpCode::Call:
        case IROpCode::OpLambda:
        case IROpCode::FnDef:
        case IROpCode::Broadcast:
        case IROpCode::NdRecursion:
        case IROpCode::NdMap:
        case IROpCode::Globals:
        case IROpCode::Locals: return true;
        default: break;
      }
      o = py_args_or_self(o).get();
      if (!o || o == Py_None) continue;
    } else if (!PyList_Check(o) && !PyTuple_Check(o)) {
      const std::string type = type_name(o);
      if (type == "Call" || type == "Broadcast") return true;
      continue;
    }
    if (!seen.insert(o).second) continue;
    PyRef items = PyRef::steal(PySequence_Fast(o, ""));
    if (!items) {
      PyErr_Clear();
      continue;
    }
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i)
      work.push_back(PyRef::borrow(PySequence_Fast_GET_ITEM(items.get(), i)));
  }
  return false;
}

}  // namespace statements_detail

using namespace statements_detail;

std::optional<Status> dispatch_statement(UnifiedState& s, IROpCode opcode, const std::vector<NodeRef>& operands) {
  switch (opcode) {
    case IROpCode::OpBlock: return compile_block(s, operands);
    case IROpCode::OpIf: return compile_if(s, operands);
    case IROpCode::OpWhile: return compile_while(s, operands);
    case IROpCode::OpFor: return compile_for(s, operands);
    case IROpCode::OpReturn: return compile_return(s, operands);
    case IROpCode::OpBreak: return compile_break(s);
    case IROpCode::OpContinue: return compile_continue(s);
    case IROpCode::OpMatch: return compile_match(s, operands);
    case IROpCode::OpTry: return compile_try(s, operands);
    case IROpCode::OpRaise: return compile_raise(s, operands);
    default: return std::nullopt;
  }
}

Status check_nesting(const UnifiedState& s) {
  if (s.nesting < engine::kMaxCompileNesting) return {};
  return compile_error(PyExc_RecursionError, fmt::format(engine::msg::kNestingTooDeep, engine::kMaxCompileNesting));
}

bool contains_call_or_closure(const NodeRef& node) {
  if (node.is_ir()) return engine::pure_contains_call_or_closure(node.ir());
  return py_contains_call(node.py());
}

LoopDeferral begin_loop_deferral(UnifiedState& s, const std::vector<const NodeRef*>& run_each_iteration) {
  // A loop inside a protected region never defers: an exception leaving it mid-iteration could
  // reach a handler (and the functions it calls) while the scope is behind the slots.
  bool defer = s.depth == 0 && s.finally_stack.empty();
  for (const NodeRef* node : run_each_iteration) defer = defer && !contains_call_or_closure(*node);
  LoopDeferral d{defer, s.defer_module_stores, std::exchange(s.pending_scope_syncs, {})};
  // Cleared, not kept, when this loop does not defer: its stores must not pile up in a list that
  // nothing flushes.
  s.defer_module_stores = defer;
  return d;
}

void flush_loop_deferral(UnifiedState& s, const LoopDeferral& d) {
  if (d.active) vm::flush_scope_syncs(s);
}

void end_loop_deferral(UnifiedState& s, LoopDeferral& d) {
  s.defer_module_stores = d.saved_flag;
  s.pending_scope_syncs = std::move(d.saved_syncs);
}

std::uint64_t declare_loop_accumulator(UnifiedState& s) {
  const std::uint64_t slot = vm::declare_local(s, fmt::format("<loop acc {}>", s.varnames.size()));
  emit_nil(s);
  vm::emit(s, OpCode::StoreLocal, vm::slot_arg(slot));
  return slot;
}

Status compile_valued(UnifiedState& s, const NodeRef& node) {
  if (auto compiled = compile_node(s, node); !compiled) return compiled;
  if (leaves_no_value(node)) emit_nil(s);
  return {};
}

Status compile_value_body(UnifiedState& s, const NodeRef& node) {
  auto block = block_children(node);
  if (!block) return tl::unexpected(std::move(block.error()));
  if (*block) return compile_statements(s, **block);
  return compile_valued(s, node);
}

Status compile_discarded_body(UnifiedState& s, const NodeRef& node) {
  auto discard = [&](const NodeRef& n) -> Status {
    if (is_op(n, IROpCode::SetLocals) || is_op(n, IROpCode::OpFor) || is_op(n, IROpCode::OpWhile)) {
      s.value_unused = true;
      auto compiled = compile_node(s, n);
      s.value_unused = false;
      return compiled;
    }
    if (auto compiled = compile_node(s, n); !compiled) return compiled;
    if (!leaves_no_value(n)) vm::emit(s, OpCode::PopTop, 0);
    return {};
  };
  auto block = block_children(node);
  if (!block) return tl::unexpected(std::move(block.error()));
  if (!*block) return discard(node);
  for (const NodeRef& child : **block)
    if (auto compiled = discard(child); !compiled) return compiled;
  return {};
}

Status compile_block(UnifiedState& s, const std::vector<NodeRef>& statements) {
  if (statements.empty()) {
    emit_nil(s);
    return {};
  }
  const std::uint64_t first = s.varnames.size();
  auto arg = vm::args::push_block(first, s.depth == 0);
  if (!arg) return compile_error(PyExc_SyntaxError, fmt::format(engine::msg::kTooManyLocals, first));
  vm::emit(s, OpCode::PushBlock, *arg);
  s.open_blocks.push_back(s.depth == 0 ? vm::args::kPopBlockModuleLevel : vm::args::kPopBlockPlain);
  s.block_scopes.emplace_back();
  if (auto compiled = compile_statements(s, statements); !compiled) return compiled;
  s.block_scopes.pop_back();
  vm::emit(s, OpCode::PopBlock, s.depth == 0 ? vm::args::kPopBlockModuleLevel : vm::args::kPopBlockPlain);
  s.open_blocks.pop_back();
  for (std::uint64_t slot = first; slot < s.varnames.size(); ++slot) s.dead_slots.insert(slot);
  return {};
}

Status compile_if(UnifiedState& s, const std::vector<NodeRef>& operands) {
  if (operands.empty()) return compile_error(PyExc_SyntaxError, fmt::format(engine::msg::kRequiresArgs, "if", 1, 0));
  auto branches = node_children(operands[0]);
  if (!branches) return tl::unexpected(std::move(branches.error()));
  if (branches->empty()) {
    emit_nil(s);
    return {};
  }
  std::vector<std::uint64_t> ends;
  for (const NodeRef& branch : *branches) {
    auto parts = node_children(branch);
    if (!parts) return tl::unexpected(std::move(parts.error()));
    if (parts->size() != 2) continue;
    if (auto compiled = compile_node(s, (*parts)[0]); !compiled) return compiled;
    const std::uint64_t next = vm::emit(s, OpCode::JumpIfFalse, 0);
    if (auto compiled = compile_value_body(s, (*parts)[1]); !compiled) return compiled;
    ends.push_back(vm::emit(s, OpCode::Jump, 0));
    vm::patch_jump(s, next);
  }
  if (operands.size() >= 2) {
    if (auto compiled = compile_value_body(s, operands[1]); !compiled) return compiled;
  } else {
    emit_nil(s);
  }
  for (std::uint64_t j : ends) vm::patch_jump(s, j);
  return {};
}

Status compile_while(UnifiedState& s, const std::vector<NodeRef>& operands) {
  if (operands.size() < 2)
    return compile_error(PyExc_SyntaxError, fmt::format(engine::msg::kRequiresArgs, "while", 2, operands.size()));
  const NodeRef& condition = operands[0];
  const NodeRef& body = operands[1];
  const bool unused = std::exchange(s.value_unused, false);
  const std::uint64_t acc = unused ? 0 : declare_loop_accumulator(s);
  const std::uint64_t start = s.instruction_count();
  // The condition runs every iteration, so it counts like the body.
  LoopDeferral deferral = begin_loop_deferral(s, {&condition, &body});
  if (auto compiled = compile_node(s, condition); !compiled) return compiled;
  s.loop_stack.push_back(vm::LoopRecord{start, {}, {}, s.finally_stack.size(), false, s.open_blocks.size()});
  const std::uint64_t exit_jump = vm::emit(s, OpCode::JumpIfFalse, 0);
  if (unused) {
    if (auto compiled = compile_discarded_body(s, body); !compiled) return compiled;
  } else {
    if (auto compiled = compile_value_body(s, body); !compiled) return compiled;
    vm::emit(s, OpCode::StoreLocal, vm::slot_arg(acc));
  }
  flush_loop_deferral(s, deferral);
  vm::emit(s, OpCode::Jump, static_cast<std::uint32_t>(start));
  vm::LoopRecord record = std::move(s.loop_stack.back());
  s.loop_stack.pop_back();
  const std::uint64_t exit = s.instruction_count();
  flush_loop_deferral(s, deferral);
  const std::uint64_t after = s.instruction_count();
  if (!unused) vm::emit(s, OpCode::LoadLocal, vm::slot_arg(acc));
  s.instructions.at(exit_jump).arg = static_cast<std::uint32_t>(exit);
  for (std::uint64_t j : record.break_jumps) s.instructions.at(j).arg = static_cast<std::uint32_t>(after);
  end_loop_deferral(s, deferral);
  return {};
}

Status compile_return(UnifiedState& s, const std::vector<NodeRef>& operands) {
  if (!s.in_function) return compile_error(PyExc_SyntaxError, std::string(engine::msg::kReturnOutsideFunction));
  if (operands.empty()) {
    emit_nil(s);
  } else {
    if (auto compiled = compile_valued(s, operands[0]); !compiled) return compiled;
  }
  // Every enclosing finally body runs inline after the value was computed.
  if (auto unwound = emit_finally_unwind(s, 0); !unwound) return unwound;
  vm::emit(s, OpCode::Return, 0);
  return {};
}

Status compile_break(UnifiedState& s) {
  const std::size_t depth = s.loop_stack.empty() ? 0 : s.loop_stack.back().finally_depth;
  if (auto unwound = emit_finally_unwind(s, depth); !unwound) return unwound;
  if (s.loop_stack.empty()) return compile_error(PyExc_SyntaxError, std::string(engine::msg::kBreakOutsideLoop));
  vm::emit_block_exits(s, s.loop_stack.back().block_depth);
  if (s.loop_stack.back().has_iterator) vm::emit(s, OpCode::PopTop, 0);
  if (s.defer_module_stores) vm::flush_scope_syncs(s);
  s.loop_stack.back().break_jumps.push_back(vm::emit(s, OpCode::Jump, 0));
  return {};
}

Status compile_continue(UnifiedState& s) {
  const std::size_t depth = s.loop_stack.empty() ? 0 : s.loop_stack.back().finally_depth;
  if (auto unwound = emit_finally_unwind(s, depth); !unwound) return unwound;
  if (s.loop_stack.empty()) return compile_error(PyExc_SyntaxError, std::string(engine::msg::kContinueOutsideLoop));
  vm::emit_block_exits(s, s.loop_stack.back().block_depth);
  if (s.defer_module_stores) vm::flush_scope_syncs(s);
  vm::LoopRecord& loop = s.loop_stack.back();
  if (loop.continue_target) {
    vm::emit(s, OpCode::Jump, static_cast<std::uint32_t>(*loop.continue_target));
  } else {
    loop.continue_jumps.push_back(vm::emit(s, OpCode::Jump, 0));
  }
  return {};
}

}  // namespace velmor::compiler
