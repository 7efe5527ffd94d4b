// For loops and their targets, written once for both compilers (construct_ops.h). A loop over a
// call of the name range with a plain loop variable keeps its counter and bound in local slots
// (ForRangeInt / ForRangeStep); every other loop iterates with GetIter and ForIter. Both give
// the loop variable loop scope: an older value comes back from a "<for save {}>" slot
// afterwards, and a variable the loop created is dead after it.
//
// The range path's packed arguments hold slots in 8 bits and the exit in a 15-bit offset: a
// loop that does not fit them is taken back and compiled as a general loop, which calls range
// itself. Block marks follow the dialect flag kLoopBlockMarks (construct_flow.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/vm/compiler_core.h"
#include "core/vm/instruction_args.h"
#include "core/vm/loop_variable_save.h"
#include "engine/compiler/compiler_messages.h"
#include "engine/compiler/construct_flow.h"
#include "engine/compiler/construct_ops.h"

namespace velmor::engine::constructs {

namespace loops_detail {

template <class C>
struct RangeLoop {
  std::string_view var_name;
  const NodeOf<C>* start = nullptr;  // null: the integer 0
  const NodeOf<C>* stop = nullptr;
  int64_t step = 1;
  const NodeOf<C>* body = nullptr;
  bool value_unused = false;
  uint64_t acc = 0;
};

// The range fast path. False when a slot or the loop's length does not fit the packed
// arguments of ForRangeInt; the caller then takes back what was emitted and compiles a general
// loop.
template <class C>
ResultOf<C, bool> compile_range_loop(C& c, const RangeLoop<C>& l) {
  auto& s = Ops<C>::state(c);
  auto first = push_block(c, Ops<C>::kLoopBlockMarks);
  if (!first) return pass(std::move(first.error()));
  const uint64_t var = vm::declare_local(s, l.var_name);
  const uint64_t stop = vm::declare_local(s, fmt::format("<range stop {}>", s.varnames.size()));
  auto head_arg = vm::args::for_range_int(var, stop, l.step <= 0, 0);
  if (!head_arg) return false;

  if (l.start) {
    if (auto r = Ops<C>::compile_node(c, *l.start); !r) return pass(std::move(r.error()));
  } else {
    vm::emit(s, vm::OpCode::LoadConst, Ops<C>::int_constant(c, 0));
  }
  vm::emit(s, vm::OpCode::StoreLocal, vm::slot_arg(var));
  if (auto r = Ops<C>::compile_node(c, *l.stop); !r) return pass(std::move(r.error()));
  vm::emit(s, vm::OpCode::StoreLocal, vm::slot_arg(stop));

  s.loop_stack.push_back(
      vm::LoopRecord{std::nullopt, {}, {}, Ops<C>::finally_stack(c).size(), false, s.open_blocks.size()});
  LoopDeferral deferral = begin_loop_deferral(c, {l.body});
  const uint64_t head = vm::emit(s, vm::OpCode::ForRangeInt, *head_arg);
  if (auto r = compile_loop_body(c, *l.body, l.value_unused, l.acc); !r) {
    end_loop_deferral(c, deferral);
    return pass(std::move(r.error()));
  }
  flush_loop_deferral(c, deferral);

  const uint64_t increment = s.instruction_count();
  s.loop_stack.back().continue_target = increment;
  if (auto step_arg = vm::args::for_range_step(var, l.step, head)) {
    vm::emit(s, vm::OpCode::ForRangeStep, *step_arg);
  } else {
    vm::emit(s, vm::OpCode::LoadLocal, vm::slot_arg(var));
    vm::emit(s, vm::OpCode::LoadConst, Ops<C>::int_constant(c, l.step));
    vm::emit(s, vm::OpCode::Add);
    vm::emit(s, vm::OpCode::StoreLocal, vm::slot_arg(var));
    vm::emit(s, vm::OpCode::Jump, static_cast<uint32_t>(head));
  }
  vm::LoopRecord record = std::move(s.loop_stack.back());
  s.loop_stack.pop_back();
  patch_jumps_to(c, record.continue_jumps, increment);

  const uint64_t exit = s.instruction_count();
  if (!vm::patch_for_range_int(s, head)) {
    end_loop_deferral(c, deferral);
    return false;
  }
  patch_jumps_to(c, record.break_jumps, exit);
  flush_loop_deferral(c, deferral);
  pop_block(c, *first);
  end_loop_deferral(c, deferral);
  return true;
}

template <class C>
StatusOf<C> compile_general_loop(C& c, const NodeOf<C>& target, const std::optional<typename Ops<C>::Name>& name,
                                 const NodeOf<C>& iterable, const NodeOf<C>& body, bool value_unused, uint64_t acc);

}  // namespace loops_detail

// The stores after ForIter for a target that is not a plain name: tuples of names, star pairs
// and nested tuples (and in the Python reader lists and named objects).
template <class C>
StatusOf<C> compile_for_target(C& c, const NodeOf<C>& target) {
  using O = Ops<C>;
  using Name = typename O::Name;
  if (auto r = O::check_nesting(c); !r) return r;
  typename O::Nesting level(c);
  auto& s = O::state(c);
  if (!O::is_target_sequence(target)) {
    auto name = O::single_target_name(target);
    if (!name) return pass(std::move(name.error()));
    vm::emit(s, vm::OpCode::StoreLocal, vm::slot_arg(vm::declare_local(s, *name)));
    return {};
  }
  auto read = O::target_items(target);
  if (!read) return pass(std::move(read.error()));
  const auto& items = **read;
  // Checked before anything is emitted: an element that stores nothing would leave its value
  // on the stack above the iterator.
  std::vector<std::optional<Name>> names;
  names.reserve(items.size());
  for (const NodeOf<C>& item : items) {
    if (O::is_star_pair(item) || O::is_target_sequence(item)) {
      names.emplace_back();
      continue;
    }
    auto name = O::element_target_name(item);
    if (!name) return pass(std::move(name.error()));
    names.emplace_back(std::move(*name));
  }
  const size_t n = items.size();
  size_t star = n;
  for (size_t i = 0; i < n && star == n; ++i)
    if (O::is_star_pair(items[i])) star = i;
  if (star < n) {
    const size_t after = n - star - 1;
    auto arg = vm::args::unpack_ex(star, after);
    if (!arg) {
      if (after > 0xFF) return fail<C>(CompileErrorKind::SyntaxError, msg::kTooManyTargetsAfterStar, after);
      return fail<C>(CompileErrorKind::SyntaxError, msg::kTooManyTargetsBeforeStar, star);
    }
    vm::emit(s, vm::OpCode::UnpackEx, *arg);
  } else {
    vm::emit(s, vm::OpCode::UnpackSequence, static_cast<uint32_t>(n));
  }
  for (size_t i = 0; i < n; ++i) {
    const NodeOf<C>& item = items[i];
    if (O::is_star_pair(item)) {
      auto name = O::star_target_name(item);
      if (!name) return pass(std::move(name.error()));
      vm::emit(s, vm::OpCode::StoreLocal, vm::slot_arg(vm::declare_local(s, *name)));
    } else if (names[i]) {
      vm::emit(s, vm::OpCode::StoreLocal, vm::slot_arg(vm::declare_local(s, *names[i])));
    } else if (auto r = compile_for_target(c, item); !r) {
      return r;
    }
  }
  return {};
}

namespace loops_detail {

template <class C>
StatusOf<C> compile_general_loop(C& c, const NodeOf<C>& target, const std::optional<typename Ops<C>::Name>& name,
                                 const NodeOf<C>& iterable, const NodeOf<C>& body, bool value_unused, uint64_t acc) {
  auto& s = Ops<C>::state(c);
  auto first = push_block(c, Ops<C>::kLoopBlockMarks);
  if (!first) return pass(std::move(first.error()));
  if (auto r = Ops<C>::compile_node(c, iterable); !r) return r;
  vm::emit(s, vm::OpCode::GetIter);
  const uint64_t head = s.instruction_count();
  s.loop_stack.push_back(vm::LoopRecord{head, {}, {}, Ops<C>::finally_stack(c).size(), true, s.open_blocks.size()});
  const uint64_t for_iter = vm::emit(s, vm::OpCode::ForIter);
  if (name) {
    vm::emit(s, vm::OpCode::StoreLocal, vm::slot_arg(vm::declare_local(s, *name)));
  } else if (auto r = compile_for_target(c, target); !r) {
    return r;
  }
  // The iterable counts too: an iterator may run code lazily at every step.
  LoopDeferral deferral = begin_loop_deferral(c, {&iterable, &body});
  if (auto r = compile_loop_body(c, body, value_unused, acc); !r) {
    end_loop_deferral(c, deferral);
    return r;
  }
  flush_loop_deferral(c, deferral);
  vm::emit(s, vm::OpCode::Jump, static_cast<uint32_t>(head));

  vm::LoopRecord record = std::move(s.loop_stack.back());
  s.loop_stack.pop_back();
  const uint64_t exit = s.instruction_count();
  s.instructions.at(for_iter).arg = static_cast<uint32_t>(exit);
  patch_jumps_to(c, record.break_jumps, exit);
  flush_loop_deferral(c, deferral);
  pop_block(c, *first);
  end_loop_deferral(c, deferral);
  return {};
}

}  // namespace loops_detail

// Operands: target, iterable, body.
template <class C>
StatusOf<C> compile_for(C& c, const NodesOf<C>& operands) {
  using O = Ops<C>;
  auto& s = O::state(c);
  if (operands.size() < 3) return fail<C>(CompileErrorKind::SyntaxError, msg::kRequiresArgs, "for", 3, operands.size());
  const NodeOf<C>& target = operands[0];
  const NodeOf<C>& iterable = operands[1];
  const NodeOf<C>& body = operands[2];
  const bool unused = std::exchange(s.value_unused, false);

  // Everything the range path reads is checked before the loop emits anything.
  const std::optional<typename O::Name> name = O::name(target);
  std::optional<loops_detail::RangeLoop<C>> range;
  typename O::RangeArgs args;
  if (name) {
    auto read = O::range_call_args(iterable);
    if (!read) return pass(std::move(read.error()));
    args = std::move(*read);
  }
  if (args) {
    if ((*args).size() == 0) return fail<C>(CompileErrorKind::TypeError, msg::kRangeWithoutArguments);
    auto step = O::range_step(*args);
    if (!step) return pass(std::move(step.error()));
    // A step of 0 takes the general loop, whose range() call refuses it (the counting loop
    // would never end).
    if (*step && **step != 0) {
      range.emplace();
      range->var_name = *name;
      range->start = (*args).size() == 1 ? nullptr : &(*args)[0];
      range->stop = (*args).size() == 1 ? &(*args)[0] : &(*args)[1];
      range->step = **step;
      range->body = &body;
      range->value_unused = unused;
    }
  }

  const uint64_t acc = unused ? 0 : declare_loop_accumulator(c);
  const auto save = vm::save_loop_variable(s, name ? std::optional<std::string_view>(*name) : std::nullopt);

  bool done = false;
  if (range) {
    range->acc = acc;
    auto mark = O::mark(c);
    auto fast = loops_detail::compile_range_loop(c, *range);
    if (!fast) return pass(std::move(fast.error()));
    done = *fast;
    if (!done) O::rewind(c, mark);
  }
  if (!done)
    if (auto r = loops_detail::compile_general_loop(c, target, name, iterable, body, unused, acc); !r) return r;

  vm::restore_loop_variable(s, save);
  if (!unused) vm::emit(s, vm::OpCode::LoadLocal, vm::slot_arg(acc));
  return {};
}

}  // namespace velmor::engine::constructs
