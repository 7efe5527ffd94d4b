// Statement sequences, bodies, blocks, conditionals, while loops and the early exits return,
// break and continue, written once for both compilers (construct_ops.h), with the loop machinery
// the for loop shares (construct_loops.h): the loop-value accumulator, block marks and the
// deferral of module-level scope writes. Loops leave through Jump, never through the VM's Break
// and Continue opcodes; early exits leave protected regions through emit_finally_unwind
// (construct_exceptions.h, which a file instantiating these must include too).
//
// The layouts the two compilers keep apart on purpose are dialect flags of ConstructOps:
//   kIfAsStatement      an OpIf whose value is dropped leaves nothing on the stack (its bodies
//                       are discarded, a missing else is no code) instead of being popped;
//   kWhileOpensBlock    a while loop opens a block, so the names first declared in it are dead
//                       after it;
//   kLoopBlockMarks     a loop's block marks carry the module-level bit at depth 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/ir/ir.h"
#include "core/vm/compiler_core.h"
#include "core/vm/instruction_args.h"
#include "engine/compiler/compiler_messages.h"
#include "engine/compiler/construct_ops.h"

namespace velmor::engine::constructs {

template <class C>
StatusOf<C> emit_finally_unwind(C& c, size_t depth);

// Attribute and item stores and function definitions (which bind their name): the statements
// that leave nothing on the stack.
template <class C>
bool leaves_no_value(const NodeOf<C>& node) {
  using Ir = ir::IROpCode;
  return Ops<C>::is_op(node, Ir::SetAttr) || Ops<C>::is_op(node, Ir::SetItem) || Ops<C>::is_op(node, Ir::FnDef);
}

// A statement compiled with `value_unused` set, so that it leaves nothing: loops, and in the
// dialect that has it, a conditional.
template <class C>
bool compiles_unused(const NodeOf<C>& node) {
  using Ir = ir::IROpCode;
  return Ops<C>::is_op(node, Ir::OpWhile) || Ops<C>::is_op(node, Ir::OpFor) ||
         (Ops<C>::kIfAsStatement && Ops<C>::is_op(node, Ir::OpIf));
}

template <class C>
void emit_nil(C& c) {
  vm::emit(Ops<C>::state(c), vm::OpCode::LoadConst, Ops<C>::nil_constant(c));
}

template <class C>
StatusOf<C> compile_unused(C& c, const NodeOf<C>& node) {
  auto& s = Ops<C>::state(c);
  s.value_unused = true;
  auto r = Ops<C>::compile_node(c, node);
  s.value_unused = false;
  return r;
}

// The statement sequence rule: every statement but the last is discarded; the last one's value
// is the sequence's value (nil after a store, and for no statements at all).
template <class C>
StatusOf<C> compile_statements(C& c, const NodesOf<C>& statements) {
  auto& s = Ops<C>::state(c);
  if (statements.size() == 0) {
    emit_nil(c);
    return {};
  }
  for (size_t i = 0; i + 1 < statements.size(); ++i) {
    const NodeOf<C>& st = statements[i];
    if (leaves_no_value<C>(st)) {
      if (auto r = Ops<C>::compile_node(c, st); !r) return r;
      continue;
    }
    if (compiles_unused<C>(st)) {
      if (auto r = compile_unused(c, st); !r) return r;
      continue;
    }
    if (auto r = Ops<C>::compile_node(c, st); !r) return r;
    vm::emit(s, vm::OpCode::PopTop);
  }
  const NodeOf<C>& last = statements[statements.size() - 1];
  if (auto r = Ops<C>::compile_node(c, last); !r) return r;
  if (leaves_no_value<C>(last)) emit_nil(c);
  return {};
}

// A node whose value is taken (a body, a returned value): a store is followed by nil.
template <class C>
StatusOf<C> compile_valued(C& c, const NodeOf<C>& node) {
  if (auto r = Ops<C>::compile_node(c, node); !r) return r;
  if (leaves_no_value<C>(node)) emit_nil(c);
  return {};
}

// A body whose value is used: an OpBlock inline (no block marks), anything else valued.
template <class C>
StatusOf<C> compile_value_body(C& c, const NodeOf<C>& node) {
  auto block = Ops<C>::block_children(node);
  if (!block) return pass(std::move(block.error()));
  if (*block) return compile_statements(c, **block);
  return compile_valued(c, node);
}

// A body whose value is not used; it leaves nothing on the stack.
template <class C>
StatusOf<C> compile_discarded_body(C& c, const NodeOf<C>& node) {
  auto discard = [&](const NodeOf<C>& n) -> StatusOf<C> {
    if (leaves_no_value<C>(n)) return Ops<C>::compile_node(c, n);
    if (compiles_unused<C>(n) || Ops<C>::is_op(n, ir::IROpCode::SetLocals)) return compile_unused(c, n);
    if (auto r = Ops<C>::compile_node(c, n); !r) return r;
    vm::emit(Ops<C>::state(c), vm::OpCode::PopTop);
    return {};
  };
  auto block = Ops<C>::block_children(node);
  if (!block) return pass(std::move(block.error()));
  if (!*block) return discard(node);
  for (const NodeOf<C>& child : **block)
    if (auto r = discard(child); !r) return r;
  return {};
}

// The slot holding a loop's value, set to nil.
template <class C>
uint64_t declare_loop_accumulator(C& c) {
  auto& s = Ops<C>::state(c);
  const uint64_t slot = vm::declare_local(s, fmt::format("<loop acc {}>", s.varnames.size()));
  emit_nil(c);
  vm::emit(s, vm::OpCode::StoreLocal, vm::slot_arg(slot));
  return slot;
}

// PushBlock with the number of local names at the block's start; the result is that number.
// `module_marks`: at depth 0 the block carries the module-level bit (and PopBlock 1).
template <class C>
ResultOf<C, uint64_t> push_block(C& c, bool module_marks) {
  auto& s = Ops<C>::state(c);
  const uint64_t first = s.varnames.size();
  const bool module_level = module_marks && s.depth == 0;
  auto arg = vm::args::push_block(first, module_level);
  if (!arg) return fail<C>(CompileErrorKind::SyntaxError, msg::kTooManyLocals, first);
  vm::emit(s, vm::OpCode::PushBlock, *arg);
  s.open_blocks.push_back(module_level ? vm::args::kPopBlockModuleLevel : vm::args::kPopBlockPlain);
  return first;
}

// PopBlock; the names declared since the block began are not found again after it.
template <class C>
void pop_block(C& c, uint64_t first) {
  auto& s = Ops<C>::state(c);
  vm::emit(s, vm::OpCode::PopBlock, s.open_blocks.back());
  s.open_blocks.pop_back();
  for (uint64_t slot = first; slot < s.varnames.size(); ++slot) s.dead_slots.insert(slot);
}

template <class C>
StatusOf<C> compile_block(C& c, const NodesOf<C>& statements) {
  auto& s = Ops<C>::state(c);
  if (statements.size() == 0) {
    emit_nil(c);
    return {};
  }
  auto first = push_block(c, true);
  if (!first) return pass(std::move(first.error()));
  s.block_scopes.emplace_back();
  if (auto r = compile_statements(c, statements); !r) return r;
  s.block_scopes.pop_back();
  pop_block(c, *first);
  return {};
}

// Operations that may run code reading module variables from the scope: a call of any form, a
// lambda or function definition, a broadcast or ND operator, or a read of the scope itself.
inline bool may_read_module_scope(ir::IROpCode code) {
  using Ir = ir::IROpCode;
  switch (code) {
    case Ir::Call:
    case Ir::OpLambda:
    case Ir::FnDef:
    case Ir::Broadcast:
    case Ir::NdRecursion:
    case Ir::NdMap:
    case Ir::Globals:
    case Ir::Locals:
      return true;
    default:
      return false;
  }
}

// The deferral of module-level scope writes for one loop. A loop inside a protected region
// never defers: an exception leaving it mid-iteration could reach a handler (and the functions
// it calls) while the scope is behind its slots.
struct LoopDeferral {
  bool active = false;
  bool saved_flag = false;
  vm::PendingScopeSyncs saved_syncs;
};

template <class C>
LoopDeferral begin_loop_deferral(C& c, std::initializer_list<const NodeOf<C>*> run_each_iteration) {
  auto& s = Ops<C>::state(c);
  bool defer = s.depth == 0 && Ops<C>::finally_stack(c).empty();
  for (const NodeOf<C>* node : run_each_iteration) defer = defer && !Ops<C>::contains_call_or_closure(*node);
  LoopDeferral d{defer, s.defer_module_stores, std::exchange(s.pending_scope_syncs, {})};
  // Cleared, not kept, when this loop does not defer: its stores must not pile up in a list
  // that nothing flushes.
  s.defer_module_stores = defer;
  return d;
}

template <class C>
void flush_loop_deferral(C& c, const LoopDeferral& d) {
  if (d.active) vm::flush_scope_syncs(Ops<C>::state(c));
}

template <class C>
void end_loop_deferral(C& c, LoopDeferral& d) {
  auto& s = Ops<C>::state(c);
  s.defer_module_stores = d.saved_flag;
  s.pending_scope_syncs = std::move(d.saved_syncs);
}

template <class C>
void patch_jumps_to(C& c, const std::vector<uint64_t>& jumps, uint64_t target) {
  for (uint64_t j : jumps) Ops<C>::state(c).instructions.at(j).arg = static_cast<uint32_t>(target);
}

// A loop body: discarded, or its value stored in the accumulator.
template <class C>
StatusOf<C> compile_loop_body(C& c, const NodeOf<C>& body, bool value_unused, uint64_t acc) {
  if (value_unused) return compile_discarded_body(c, body);
  if (auto r = compile_value_body(c, body); !r) return r;
  vm::emit(Ops<C>::state(c), vm::OpCode::StoreLocal, vm::slot_arg(acc));
  return {};
}

// A conditional: operand 0 holds [condition, body] branches, operand 1 the optional else. Whose
// value is dropped (`value_unused`, in the dialect that has it) leaves nothing on the stack.
template <class C>
StatusOf<C> compile_if(C& c, const NodesOf<C>& operands) {
  auto& s = Ops<C>::state(c);
  const bool unused = Ops<C>::kIfAsStatement && std::exchange(s.value_unused, false);
  if (operands.size() < 1) return fail<C>(CompileErrorKind::SyntaxError, msg::kRequiresArgs, "if", 1, 0);
  auto body = [&](const NodeOf<C>& node) { return unused ? compile_discarded_body(c, node) : compile_value_body(c, node); };
  auto nil_unless_unused = [&] {
    if (!unused) emit_nil(c);
  };
  auto branches = Ops<C>::if_branches(operands[0]);
  if (!branches) return pass(std::move(branches.error()));
  if (*branches && (**branches).size() == 0) {
    nil_unless_unused();
    return {};
  }
  std::vector<uint64_t> ends;
  if (*branches) {
    for (const NodeOf<C>& branch : **branches) {
      auto pair = Ops<C>::if_branch_pair(branch);
      if (!pair) return pass(std::move(pair.error()));
      if (!*pair || (**pair).size() != 2) continue;
      if (auto r = Ops<C>::compile_node(c, (**pair)[0]); !r) return r;
      const uint64_t next = vm::emit(s, vm::OpCode::JumpIfFalse);
      if (auto r = body((**pair)[1]); !r) return r;
      ends.push_back(vm::emit(s, vm::OpCode::Jump));
      vm::patch_jump(s, next);
    }
  }
  if (operands.size() == 1) {
    nil_unless_unused();
  } else if (auto r = body(operands[1]); !r) {
    return r;
  }
  for (uint64_t j : ends) vm::patch_jump(s, j);
  return {};
}

template <class C>
StatusOf<C> compile_while(C& c, const NodesOf<C>& operands) {
  auto& s = Ops<C>::state(c);
  if (operands.size() < 2) return fail<C>(CompileErrorKind::SyntaxError, msg::kRequiresArgs, "while", 2, operands.size());
  const NodeOf<C>& condition = operands[0];
  const NodeOf<C>& body = operands[1];
  const bool unused = std::exchange(s.value_unused, false);
  const uint64_t acc = unused ? 0 : declare_loop_accumulator(c);

  uint64_t first = 0;
  if constexpr (Ops<C>::kWhileOpensBlock) {
    auto pushed = push_block(c, Ops<C>::kLoopBlockMarks);
    if (!pushed) return pass(std::move(pushed.error()));
    first = *pushed;
  }
  const uint64_t start = s.instruction_count();
  // The condition runs every iteration, so it counts like the body.
  LoopDeferral deferral = begin_loop_deferral(c, {&condition, &body});
  if (auto r = Ops<C>::compile_node(c, condition); !r) return r;
  s.loop_stack.push_back(vm::LoopRecord{start, {}, {}, Ops<C>::finally_stack(c).size(), false, s.open_blocks.size()});
  const uint64_t exit_jump = vm::emit(s, vm::OpCode::JumpIfFalse);
  if (auto r = compile_loop_body(c, body, unused, acc); !r) return r;
  flush_loop_deferral(c, deferral);
  vm::emit(s, vm::OpCode::Jump, static_cast<uint32_t>(start));

  vm::LoopRecord record = std::move(s.loop_stack.back());
  s.loop_stack.pop_back();
  const uint64_t exit = s.instruction_count();
  flush_loop_deferral(c, deferral);
  const uint64_t after_flush = s.instruction_count();
  if constexpr (Ops<C>::kWhileOpensBlock) pop_block(c, first);
  if (!unused) vm::emit(s, vm::OpCode::LoadLocal, vm::slot_arg(acc));
  s.instructions.at(exit_jump).arg = static_cast<uint32_t>(exit);
  patch_jumps_to(c, record.break_jumps, after_flush);
  end_loop_deferral(c, deferral);
  return {};
}

template <class C>
StatusOf<C> compile_break(C& c) {
  auto& s = Ops<C>::state(c);
  const size_t depth = s.loop_stack.empty() ? 0 : s.loop_stack.back().finally_depth;
  if (auto r = emit_finally_unwind(c, depth); !r) return r;
  if (s.loop_stack.empty()) return fail<C>(CompileErrorKind::SyntaxError, msg::kBreakOutsideLoop);
  vm::emit_block_exits(s, s.loop_stack.back().block_depth);
  if (s.loop_stack.back().has_iterator) vm::emit(s, vm::OpCode::PopTop);
  if (s.defer_module_stores) vm::flush_scope_syncs(s);
  s.loop_stack.back().break_jumps.push_back(vm::emit(s, vm::OpCode::Jump));
  return {};
}

template <class C>
StatusOf<C> compile_continue(C& c) {
  auto& s = Ops<C>::state(c);
  const size_t depth = s.loop_stack.empty() ? 0 : s.loop_stack.back().finally_depth;
  if (auto r = emit_finally_unwind(c, depth); !r) return r;
  if (s.loop_stack.empty()) return fail<C>(CompileErrorKind::SyntaxError, msg::kContinueOutsideLoop);
  vm::emit_block_exits(s, s.loop_stack.back().block_depth);
  if (s.defer_module_stores) vm::flush_scope_syncs(s);
  vm::LoopRecord& loop = s.loop_stack.back();
  if (loop.continue_target) {
    vm::emit(s, vm::OpCode::Jump, static_cast<uint32_t>(*loop.continue_target));
  } else {
    loop.continue_jumps.push_back(vm::emit(s, vm::OpCode::Jump));
  }
  return {};
}

template <class C>
StatusOf<C> compile_return(C& c, const NodesOf<C>& operands) {
  auto& s = Ops<C>::state(c);
  if (!s.in_function) return fail<C>(CompileErrorKind::SyntaxError, msg::kReturnOutsideFunction);
  if (operands.size() == 0) {
    emit_nil(c);
  } else if (auto r = compile_valued(c, operands[0]); !r) {
    return r;
  }
  // Every enclosing finally body runs inline after the value was computed.
  if (auto r = emit_finally_unwind(c, 0); !r) return r;
  vm::emit(s, vm::OpCode::Return);
  return {};
}

}  // namespace velmor::engine::constructs
