// Blocks, conditionals, while and for loops, and break, continue and return.
//
// A loop whose value is used keeps it in a "<loop acc {}>" slot; a for loop gives its variable
// loop scope (an older value comes back from a "<for save {}>" slot afterwards). At module level
// a loop that cannot reach code reading module variables from the scope keeps its stores in
// their slots and writes them to the scope once per iteration and at the exit.
#include "engine/compiler/control_flow.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/vm/compiler_state_mark.h"
#include "core/vm/instruction_args.h"
#include "core/vm/loop_variable_save.h"
#include "engine/compiler/compiler_messages.h"
#include "engine/compiler/exceptions.h"
#include "engine/compiler/ir_shapes.h"

namespace velmor::engine {

namespace flow_detail {

using ir::IROpCode;
using shapes::is_op;
using vm::OpCode;

using PendingSyncs = vm::PendingScopeSyncs;

// PushBlock with the number of local names at the block's start; the result is that number.
CompileResult<uint64_t> push_block(PureCompiler& c) {
  auto& s = c.state;
  const uint64_t first = s.varnames.size();
  auto arg = vm::args::push_block(first, s.depth == 0);
  if (!arg) return compile_error(CompileErrorKind::SyntaxError, msg::kTooManyLocals, first);
  vm::emit(s, OpCode::PushBlock, *arg);
  s.open_blocks.push_back(s.depth == 0 ? vm::args::kPopBlockModuleLevel : vm::args::kPopBlockPlain);
  return first;
}

// PopBlock; the names declared since the block began are not found again after it.
void pop_block(PureCompiler& c, uint64_t first) {
  auto& s = c.state;
  vm::emit(s, OpCode::PopBlock, s.depth == 0 ? vm::args::kPopBlockModuleLevel : vm::args::kPopBlockPlain);
  s.open_blocks.pop_back();
  for (uint64_t slot = first; slot < s.varnames.size(); ++slot) s.dead_slots.insert(slot);
}

// The deferral of module-level scope writes for one loop. A loop inside a protected region
// never defers: an exception leaving it mid-iteration could reach a handler (and the functions
// it calls) while the scope is behind its slots.
struct Deferral {
  bool active = false;
  bool saved_flag = false;
  PendingSyncs saved_syncs;
};

Deferral begin_deferral(PureCompiler& c, std::initializer_list<const ir::IR*> run_each_iteration) {
  auto& s = c.state;
  bool defer = s.depth == 0 && c.finally_stack.empty();
  for (const ir::IR* node : run_each_iteration) defer = defer && !pure_contains_call_or_closure(*node);
  Deferral d{defer, s.defer_module_stores, std::exchange(s.pending_scope_syncs, {})};
  // Cleared, not kept, when this loop does not defer: its stores must not pile up in a list
  // that nothing flushes.
  s.defer_module_stores = defer;
  return d;
}

void flush(PureCompiler& c, const Deferral& d) {
  if (d.active) vm::flush_scope_syncs(c.state);
}

void end_deferral(PureCompiler& c, Deferral& d) {
  c.state.defer_module_stores = d.saved_flag;
  c.state.pending_scope_syncs = std::move(d.saved_syncs);
}

CompileStatus loop_body(PureCompiler& c, const ir::IR& body, bool value_unused, uint64_t acc) {
  if (value_unused) return compile_discarded_body(c, body);
  if (auto r = compile_value_body(c, body); !r) return r;
  vm::emit(c.state, OpCode::StoreLocal, vm::slot_arg(acc));
  return {};
}

void patch_to(PureCompiler& c, const std::vector<uint64_t>& jumps, uint64_t target) {
  for (uint64_t j : jumps) c.state.instructions.at(j).arg = static_cast<uint32_t>(target);
}

// What a loop body can add to the compilation: the state's tables and the program's function
// codes (see vm::CompilerStateMark).
struct StateMark {
  vm::CompilerStateMark state;
  size_t function_codes = 0;
};

StateMark mark_state(const PureCompiler& c) { return {vm::mark_compiler_state(c.state), c.function_codes.size()}; }

void rewind_state(PureCompiler& c, StateMark& m) {
  vm::rewind_compiler_state(c.state, m.state);
  c.function_codes.resize(m.function_codes);
}

// The arguments of a call of the name range, when the iterable is one: an IR Call, or an Op Call
// whose first operand is the callee. A call with keywords is left to the general loop, which
// calls range itself.
struct RangeCall {
  std::span<const ir::IR> args;
};

std::optional<RangeCall> range_call(const ir::IR& iterable) {
  auto is_range_name = [](const ir::IR& callee) {
    return (callee.is(ir::IRKind::Identifier) && callee.text() == "range") ||
           (callee.is(ir::IRKind::Ref) && callee.ref().name == "range");
  };
  if (iterable.is(ir::IRKind::Call)) {
    const ir::CallNode& call = iterable.call();
    if (!is_range_name(call.func) || !call.kwargs.empty()) return std::nullopt;
    return RangeCall{call.args};
  }
  if (is_op(iterable, IROpCode::Call)) {
    const ir::OpNode& op = iterable.op();
    if (op.args.size() < 2 || !is_range_name(op.args[0]) || !op.kwargs.empty()) return std::nullopt;
    return RangeCall{std::span<const ir::IR>(op.args).subspan(1)};
  }
  return std::nullopt;
}

// The range step: an Int node or the negation of one. Nothing when the step does not fit a
// 64-bit integer (a big-integer literal, or a negation beyond the range): the general loop
// handles that range.
CompileResult<std::optional<int64_t>> range_step(std::span<const ir::IR> args) {
  if (args.size() < 3) return std::optional<int64_t>(1);
  const ir::IR& step = args[2];
  if (step.is(ir::IRKind::Int)) return std::optional<int64_t>(step.int_value());
  if (step.is(ir::IRKind::BigInt)) return std::optional<int64_t>();
  if (is_op(step, IROpCode::Neg) && step.op().args.size() == 1) {
    const ir::IR& operand = step.op().args[0];
    if (operand.is(ir::IRKind::BigInt)) return std::optional<int64_t>();
    if (operand.is(ir::IRKind::Int)) {
      int64_t k = operand.int_value();
      if (k == INT64_MIN) return std::optional<int64_t>();
      return std::optional<int64_t>(-k);
    }
  }
  return compile_error(CompileErrorKind::ValueError, msg::kNonLiteralStep);
}

struct RangeLoop {
  std::string_view var_name;
  const ir::IR* start = nullptr;  // null: the integer 0
  const ir::IR* stop = nullptr;
  int64_t step = 1;
  const ir::IR* body = nullptr;
  bool value_unused = false;
  uint64_t acc = 0;
};

// The range fast path. False when a slot or the loop's length does not fit the packed
// arguments of ForRangeInt; the caller then takes back what was emitted and compiles a general
// loop.
CompileResult<bool> compile_range_loop(PureCompiler& c, const RangeLoop& l) {
  auto& s = c.state;
  auto first = push_block(c);
  if (!first) return tl::unexpected(std::move(first.error()));
  const uint64_t var = vm::declare_local(s, l.var_name);
  const uint64_t stop = vm::declare_local(s, fmt::format("<range stop {}>", s.varnames.size()));
  auto head_arg = vm::args::for_range_int(var, stop, l.step <= 0, 0);
  if (!head_arg) return false;

  if (l.start) {
    if (auto r = pure_compile_node(c, *l.start); !r) return tl::unexpected(std::move(r.error()));
  } else {
    vm::emit(s, OpCode::LoadConst, vm::intern_constant(s, PureConstant::adopt(pure_small_int(0))));
  }
  vm::emit(s, OpCode::StoreLocal, vm::slot_arg(var));
  if (auto r = pure_compile_node(c, *l.stop); !r) return tl::unexpected(std::move(r.error()));
  vm::emit(s, OpCode::StoreLocal, vm::slot_arg(stop));

  s.loop_stack.push_back(vm::LoopRecord{std::nullopt, {}, {}, c.finally_stack.size(), false, s.open_blocks.size()});
  Deferral deferral = begin_deferral(c, {l.body});
  const uint64_t head = vm::emit(s, OpCode::ForRangeInt, *head_arg);
  if (auto r = loop_body(c, *l.body, l.value_unused, l.acc); !r) return tl::unexpected(std::move(r.error()));
  flush(c, deferral);

  const uint64_t increment = s.instruction_count();
  s.loop_stack.back().continue_target = increment;
  if (auto step_arg = vm::args::for_range_step(var, l.step, head)) {
    vm::emit(s, OpCode::ForRangeStep, *step_arg);
  } else {
    vm::emit(s, OpCode::LoadLocal, vm::slot_arg(var));
    vm::emit(s, OpCode::LoadConst, vm::intern_constant(s, PureConstant::adopt(pure_value_from_int(l.step))));
    vm::emit(s, OpCode::Add);
    vm::emit(s, OpCode::StoreLocal, vm::slot_arg(var));
    vm::emit(s, OpCode::Jump, static_cast<uint32_t>(head));
  }
  vm::LoopRecord record = std::move(s.loop_stack.back());
  s.loop_stack.pop_back();
  patch_to(c, record.continue_jumps, increment);

  const uint64_t exit = s.instruction_count();
  if (!vm::patch_for_range_int(s, head)) {
    end_deferral(c, deferral);
    return false;
  }
  patch_to(c, record.break_jumps, exit);
  flush(c, deferral);
  pop_block(c, *first);
  end_deferral(c, deferral);
  return true;
}

CompileStatus compile_general_loop(PureCompiler& c, const ir::IR& target, const ir::IR& iterable, const ir::IR& body,
                                   bool value_unused, uint64_t acc) {
  auto& s = c.state;
  auto first = push_block(c);
  if (!first) return tl::unexpected(std::move(first.error()));
  if (auto r = pure_compile_node(c, iterable); !r) return r;
  vm::emit(s, OpCode::GetIter);
  const uint64_t head = s.instruction_count();
  s.loop_stack.push_back(vm::LoopRecord{head, {}, {}, c.finally_stack.size(), true, s.open_blocks.size()});
  const uint64_t for_iter = vm::emit(s, OpCode::ForIter);
  if (auto name = shapes::name_text(target)) {
    vm::emit(s, OpCode::StoreLocal, vm::slot_arg(vm::declare_local(s, *name)));
  } else if (auto r = compile_for_target(c, target); !r) {
    return r;
  }
  // The iterable counts too: an iterator may run code lazily at every step.
  Deferral deferral = begin_deferral(c, {&iterable, &body});
  if (auto r = loop_body(c, body, value_unused, acc); !r) return r;
  flush(c, deferral);
  vm::emit(s, OpCode::Jump, static_cast<uint32_t>(head));

  vm::LoopRecord record = std::move(s.loop_stack.back());
  s.loop_stack.pop_back();
  const uint64_t exit = s.instruction_count();
  s.instructions.at(for_iter).arg = static_cast<uint32_t>(exit);
  patch_to(c, record.break_jumps, exit);
  flush(c, deferral);
  pop_block(c, *first);
  end_deferral(c, deferral);
  return {};
}

std::string_view node_label(const ir::IR& node) {
  return node.is(ir::IRKind::Op) ? ir::ir_opcode_name(node.op().opcode) : ir::ir_kind_name(node.kind());
}

}  // namespace flow_detail

CompileStatus compile_value_body(PureCompiler& c, const ir::IR& node) {
  if (flow_detail::is_op(node, ir::IROpCode::OpBlock)) return pure_compile_statements(c, node.op().args);
  return pure_compile_valued(c, node);
}

CompileStatus compile_discarded_body(PureCompiler& c, const ir::IR& node) {
  using ir::IROpCode;
  auto discard = [&](const ir::IR& n) -> CompileStatus {
    if (shapes::is_store_statement(n)) return pure_compile_node(c, n);
    if (shapes::is_op(n, IROpCode::OpWhile) || shapes::is_op(n, IROpCode::OpFor) ||
        shapes::is_op(n, IROpCode::OpIf) || shapes::is_op(n, IROpCode::SetLocals)) {
      c.state.value_unused = true;
      auto r = pure_compile_node(c, n);
      c.state.value_unused = false;
      return r;
    }
    if (auto r = pure_compile_node(c, n); !r) return r;
    vm::emit(c.state, vm::OpCode::PopTop);
    return {};
  };
  if (!shapes::is_op(node, IROpCode::OpBlock)) return discard(node);
  for (const ir::IR& child : node.op().args)
    if (auto r = discard(child); !r) return r;
  return {};
}

uint64_t declare_loop_accumulator(PureCompiler& c) {
  auto& s = c.state;
  const uint64_t slot = vm::declare_local(s, fmt::format("<loop acc {}>", s.varnames.size()));
  vm::emit(s, vm::OpCode::LoadConst, pure_nil_constant(c));
  vm::emit(s, vm::OpCode::StoreLocal, vm::slot_arg(slot));
  return slot;
}

bool pure_contains_call_or_closure(const ir::IR& root) {
  using ir::IRKind;
  using ir::IROpCode;
  // A work list: bodies may be deeper than the native stack allows recursion.
  std::vector<const ir::IR*> work{&root};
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
        switch (op.opcode) {
          case IROpCode::Call:
          case IROpCode::OpLambda:
          case IROpCode::FnDef:
          case IROpCode::Broadcast:
          case IROpCode::NdRecursion:
          case IROpCode::NdMap:
          case IROpCode::Globals:
          case IROpCode::Locals:
            return true;
          default:
            break;
        }
        push_all(op.args);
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
      default:
        break;
    }
  }
  return false;
}

CompileStatus pure_compile_block(PureCompiler& c, const ir::NodeList& operands) {
  auto& s = c.state;
  if (operands.empty()) {
    vm::emit(s, vm::OpCode::LoadConst, pure_nil_constant(c));
    return {};
  }
  auto first = flow_detail::push_block(c);
  if (!first) return tl::unexpected(std::move(first.error()));
  s.block_scopes.emplace_back();
  if (auto r = pure_compile_statements(c, operands); !r) return r;
  s.block_scopes.pop_back();
  flow_detail::pop_block(c, *first);
  return {};
}

// A conditional whose value is dropped (a statement; `value_unused` set by the caller) leaves
// nothing on the stack: its bodies are compiled as discarded, and a missing else is no code.
CompileStatus pure_compile_if(PureCompiler& c, const ir::NodeList& operands) {
  auto& s = c.state;
  const bool unused = std::exchange(s.value_unused, false);
  if (auto r = shapes::require_args("if", 1, operands.size()); !r) return r;
  auto body = [&](const ir::IR& node) { return unused ? compile_discarded_body(c, node) : compile_value_body(c, node); };
  const ir::NodeList* branches = shapes::list_or_tuple(operands[0]);
  if (branches && branches->empty()) {
    if (!unused) vm::emit(s, vm::OpCode::LoadConst, pure_nil_constant(c));
    return {};
  }
  std::vector<uint64_t> ends;
  if (branches) {
    for (const ir::IR& branch : *branches) {
      const ir::NodeList* pair = shapes::list_or_tuple(branch);
      if (!pair || pair->size() != 2) continue;
      if (auto r = pure_compile_node(c, (*pair)[0]); !r) return r;
      const uint64_t next = vm::emit(s, vm::OpCode::JumpIfFalse);
      if (auto r = body((*pair)[1]); !r) return r;
      ends.push_back(vm::emit(s, vm::OpCode::Jump));
      vm::patch_jump(s, next);
    }
  }
  if (operands.size() == 1) {
    if (!unused) vm::emit(s, vm::OpCode::LoadConst, pure_nil_constant(c));
  } else if (auto r = body(operands[1]); !r) {
    return r;
  }
  for (uint64_t j : ends) vm::patch_jump(s, j);
  return {};
}

CompileStatus pure_compile_while(PureCompiler& c, const ir::NodeList& operands) {
  using namespace flow_detail;
  auto& s = c.state;
  if (auto r = shapes::require_args("while", 2, operands.size()); !r) return r;
  const ir::IR& condition = operands[0];
  const ir::IR& body = operands[1];
  const bool unused = std::exchange(s.value_unused, false);
  const uint64_t acc = unused ? 0 : declare_loop_accumulator(c);

  auto first = push_block(c);
  if (!first) return tl::unexpected(std::move(first.error()));
  const uint64_t start = s.instruction_count();
  // The condition runs every iteration, so it counts like the body.
  Deferral deferral = begin_deferral(c, {&condition, &body});
  if (auto r = pure_compile_node(c, condition); !r) return r;
  s.loop_stack.push_back(vm::LoopRecord{start, {}, {}, c.finally_stack.size(), false, s.open_blocks.size()});
  const uint64_t exit_jump = vm::emit(s, OpCode::JumpIfFalse);
  if (auto r = loop_body(c, body, unused, acc); !r) return r;
  flush(c, deferral);
  vm::emit(s, OpCode::Jump, static_cast<uint32_t>(start));

  vm::LoopRecord record = std::move(s.loop_stack.back());
  s.loop_stack.pop_back();
  const uint64_t exit = s.instruction_count();
  flush(c, deferral);
  const uint64_t after_flush = s.instruction_count();
  pop_block(c, *first);
  if (!unused) vm::emit(s, OpCode::LoadLocal, vm::slot_arg(acc));
  s.instructions.at(exit_jump).arg = static_cast<uint32_t>(exit);
  patch_to(c, record.break_jumps, after_flush);
  end_deferral(c, deferral);
  return {};
}

CompileStatus pure_compile_for(PureCompiler& c, const ir::NodeList& operands) {
  using namespace flow_detail;
  auto& s = c.state;
  if (auto r = shapes::require_args("for", 3, operands.size()); !r) return r;
  const ir::IR& target = operands[0];
  const ir::IR& iterable = operands[1];
  const ir::IR& body = operands[2];
  const bool unused = std::exchange(s.value_unused, false);

  // Everything the range path reads is checked before the loop emits anything.
  const std::optional<std::string_view> name = shapes::name_text(target);
  std::optional<RangeLoop> range;
  if (name) {
    if (auto call = range_call(iterable)) {
      if (call->args.empty()) return compile_error(CompileErrorKind::TypeError, msg::kRangeWithoutArguments);
      auto step = range_step(call->args);
      if (!step) return tl::unexpected(std::move(step.error()));
      // A step of 0 takes the general loop, whose range() call refuses it (the counting loop
      // would never end).
      if (*step && **step != 0) {
        range = RangeLoop{};
        range->var_name = *name;
        range->start = call->args.size() == 1 ? nullptr : &call->args[0];
        range->stop = call->args.size() == 1 ? &call->args[0] : &call->args[1];
        range->step = **step;
        range->body = &body;
      }
    }
  }

  const uint64_t acc = unused ? 0 : declare_loop_accumulator(c);
  const auto save = vm::save_loop_variable(s, name);

  bool done = false;
  if (range) {
    range->value_unused = unused;
    range->acc = acc;
    StateMark mark = mark_state(c);
    auto fast = compile_range_loop(c, *range);
    if (!fast) return tl::unexpected(std::move(fast.error()));
    done = *fast;
    if (!done) rewind_state(c, mark);
  }
  if (!done)
    if (auto r = compile_general_loop(c, target, iterable, body, unused, acc); !r) return r;

  vm::restore_loop_variable(s, save);
  if (!unused) vm::emit(s, OpCode::LoadLocal, vm::slot_arg(acc));
  return {};
}

CompileStatus compile_for_target(PureCompiler& c, const ir::IR& target) {
  if (auto r = check_nesting(c); !r) return r;
  NestingGuard guard(c);
  auto& s = c.state;
  auto unsupported = [](const ir::IR& node) {
    return compile_error(CompileErrorKind::SyntaxError, msg::kUnsupportedForTarget,
                         flow_detail::node_label(node));
  };
  if (!target.is(ir::IRKind::Tuple)) return unsupported(target);
  const ir::NodeList& items = target.list();
  // Checked before anything is emitted: an element that stores nothing would leave its value
  // on the stack above the iterator.
  for (const ir::IR& item : items)
    if (!shapes::is_star_pair(item) && !item.is(ir::IRKind::Tuple) && !shapes::is_name_node(item)) return unsupported(item);

  size_t star = items.size();
  for (size_t i = 0; i < items.size() && star == items.size(); ++i)
    if (shapes::is_star_pair(items[i])) star = i;
  if (star < items.size()) {
    const size_t after = items.size() - star - 1;
    auto arg = vm::args::unpack_ex(star, after);
    if (!arg) {
      if (after > 0xFF) return compile_error(CompileErrorKind::SyntaxError, msg::kTooManyTargetsAfterStar, after);
      return compile_error(CompileErrorKind::SyntaxError, msg::kTooManyTargetsBeforeStar, star);
    }
    vm::emit(s, vm::OpCode::UnpackEx, *arg);
  } else {
    vm::emit(s, vm::OpCode::UnpackSequence, static_cast<uint32_t>(items.size()));
  }
  for (const ir::IR& item : items) {
    if (shapes::is_star_pair(item)) {
      vm::emit(s, vm::OpCode::StoreLocal, vm::slot_arg(vm::declare_local(s, shapes::name_or_empty(item.list()[1]))));
    } else if (auto name = shapes::name_text(item)) {
      vm::emit(s, vm::OpCode::StoreLocal, vm::slot_arg(vm::declare_local(s, *name)));
    } else if (auto r = compile_for_target(c, item); !r) {
      return r;
    }
  }
  return {};
}

CompileStatus pure_compile_break(PureCompiler& c) {
  auto& s = c.state;
  const size_t depth = s.loop_stack.empty() ? 0 : s.loop_stack.back().finally_depth;
  if (auto r = pure_emit_finally_unwind(c, depth); !r) return r;
  if (s.loop_stack.empty()) return compile_error(CompileErrorKind::SyntaxError, msg::kBreakOutsideLoop);
  vm::emit_block_exits(s, s.loop_stack.back().block_depth);
  if (s.loop_stack.back().has_iterator) vm::emit(s, vm::OpCode::PopTop);
  if (s.defer_module_stores) vm::flush_scope_syncs(s);
  s.loop_stack.back().break_jumps.push_back(vm::emit(s, vm::OpCode::Jump));
  return {};
}

CompileStatus pure_compile_continue(PureCompiler& c) {
  auto& s = c.state;
  const size_t depth = s.loop_stack.empty() ? 0 : s.loop_stack.back().finally_depth;
  if (auto r = pure_emit_finally_unwind(c, depth); !r) return r;
  if (s.loop_stack.empty()) return compile_error(CompileErrorKind::SyntaxError, msg::kContinueOutsideLoop);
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

CompileStatus pure_compile_return(PureCompiler& c, const ir::NodeList& operands) {
  auto& s = c.state;
  if (!s.in_function) return compile_error(CompileErrorKind::SyntaxError, msg::kReturnOutsideFunction);
  if (operands.empty()) {
    vm::emit(s, vm::OpCode::LoadConst, pure_nil_constant(c));
  } else if (auto r = pure_compile_valued(c, operands[0]); !r) {
    return r;
  }
  // Every enclosing finally body runs inline after the value was computed.
  if (auto r = pure_emit_finally_unwind(c, 0); !r) return r;
  vm::emit(s, vm::OpCode::Return);
  return {};
}

}  // namespace velmor::engine
