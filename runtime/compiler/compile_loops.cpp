// For loops. A loop over a call of the name range with a plain loop variable keeps its counter
// and bound in local slots (ForRangeInt / ForRangeStep); every other loop iterates with GetIter
// and ForIter. Both give the loop variable loop scope: an older value comes back from a
// "<for save {}>" slot afterwards, and a variable the loop created is dead after it.
//
// The range path's packed arguments hold slots in 8 bits and the exit in a 15-bit offset: a loop
// that does not fit them is taken back and compiled as a general loop, which calls range itself.
#include <fmt/format.h>

#include <optional>
#include <span>

#include "core/vm/compiler_state_mark.h"
#include "core/vm/instruction_args.h"
#include "core/vm/loop_variable_save.h"
#include "engine/compiler/compiler_messages.h"
#include "runtime/compiler/control_constructs.h"
#include "runtime/ir/op_object.h"

namespace velmor::compiler {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;
using vm::OpCode;
using vm::PyRef;

namespace loops_detail {

// A range call the fast path may take: no keywords (range takes none; the general loop lets the
// call itself say so).
bool range_call_without_keywords(const NodeRef& iterable) {
  if (!is_range_call(iterable)) return false;
  if (iterable.is_ir()) {
    const IR& n = iterable.ir();
    return n.is(IRKind::Call) ? n.call().kwargs.empty() : n.op().kwargs.empty();
  }
  auto* op = reinterpret_cast<ir::OpObject*>(iterable.py());
  return !op->kwargs || (PyDict_Check(op->kwargs) && PyDict_Size(op->kwargs) == 0);
}

bool is_int_literal_node(const NodeRef& node) {
  return node.is_ir() ? node.ir().is(IRKind::Int) || node.ir().is(IRKind::BigInt)
                      : PyLong_Check(node.py()) && !PyBool_Check(node.py());
}

// The step: an integer literal (a Python int) or the negation of one. None when it does not fit
// a 64-bit integer: the general loop handles that range.
Read<std::optional<std::int64_t>> range_loop_step(const std::vector<NodeRef>& args) {
  using Step = std::optional<std::int64_t>;
  if (args.size() < 3) return Step(1);
  const NodeRef& step = args[2];
  if (step.is_ir()) {
    if (step.ir().is(IRKind::Int)) return Step(step.ir().int_value());
    if (step.ir().is(IRKind::BigInt)) return Step();
  } else if (is_int_literal_node(step)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(step.py(), &overflow);
    if (v == -1 && PyErr_Occurred()) return tl::unexpected(vm::PyError::fetch());
    if (overflow != 0) return Step();
    return Step(v);
  }
  if (auto negative = negative_int_literal(step)) return Step(*negative);
  if (is_op(step, IROpCode::Neg)) {
    auto operand = node_child(step, 0);
    if (!operand) {
      PyErr_Clear();
    } else if (is_int_literal_node(*operand)) {
      return Step();  // the negation of a literal beyond 64 bits
    }
  }
  return compile_error(PyExc_ValueError, std::string(engine::msg::kNonLiteralStep));
}

Status compile_loop_body(UnifiedState& s, const NodeRef& body, bool unused, std::uint64_t acc) {
  if (unused) return compile_discarded_body(s, body);
  if (auto compiled = compile_value_body(s, body); !compiled) return compiled;
  vm::emit(s, OpCode::StoreLocal, vm::slot_arg(acc));
  return {};
}

void patch_loop_jumps(UnifiedState& s, const std::vector<std::uint64_t>& jumps, std::uint64_t target) {
  for (std::uint64_t j : jumps) s.instructions.at(j).arg = static_cast<std::uint32_t>(target);
}

std::uint64_t push_loop_block(UnifiedState& s) {
  const std::uint64_t first = s.varnames.size();
  vm::emit(s, OpCode::PushBlock, static_cast<std::uint32_t>(first & vm::args::kPushBlockSlotMask));
  s.open_blocks.push_back(vm::args::kPopBlockPlain);
  return first;
}

void pop_loop_block(UnifiedState& s, std::uint64_t first) {
  vm::emit(s, OpCode::PopBlock, vm::args::kPopBlockPlain);
  s.open_blocks.pop_back();
  for (std::uint64_t slot = first; slot < s.varnames.size(); ++slot) s.dead_slots.insert(slot);
}

struct RangeLoop {
  std::string name;
  const NodeRef* start = nullptr;  // null: the integer 0
  const NodeRef* stop = nullptr;
  std::int64_t step = 1;
  const NodeRef* body = nullptr;
  bool unused = false;
  std::uint64_t acc = 0;
};

// The range fast path; false when a slot or the loop's length does not fit the packed
// arguments (the caller takes back what was emitted).
Read<bool> compile_range_loop(UnifiedState& s, const RangeLoop& l) {
  if (s.varnames.size() > vm::args::kPushBlockSlotMask) return false;
  const std::uint64_t first = push_loop_block(s);
  const std::uint64_t var = vm::declare_local(s, l.name);
  const std::uint64_t stop = vm::declare_local(s, fmt::format("<range stop {}>", s.varnames.size()));
  auto head_arg = vm::args::for_range_int(var, stop, l.step <= 0, 0);
  if (!head_arg) return false;

  if (l.start) {
    if (auto compiled = compile_node(s, *l.start); !compiled) return tl::unexpected(std::move(compiled.error()));
  } else {
    vm::emit(s, OpCode::LoadConst, vm::intern_constant(s, OwnedValue::adopt(vm::value_from_int(0))));
  }
  vm::emit(s, OpCode::StoreLocal, vm::slot_arg(var));
  if (auto compiled = compile_node(s, *l.stop); !compiled) return tl::unexpected(std::move(compiled.error()));
  vm::emit(s, OpCode::StoreLocal, vm::slot_arg(stop));

  s.loop_stack.push_back(vm::LoopRecord{std::nullopt, {}, {}, s.finally_stack.size(), false, s.open_blocks.size()});
  LoopDeferral deferral = begin_loop_deferral(s, {l.body});
  const std::uint64_t head = vm::emit(s, OpCode::ForRangeInt, *head_arg);
  if (auto compiled = compile_loop_body(s, *l.body, l.unused, l.acc); !compiled) {
    end_loop_deferral(s, deferral);
    return tl::unexpected(std::move(compiled.error()));
  }
  flush_loop_deferral(s, deferral);

  const std::uint64_t increment = s.instruction_count();
  s.loop_stack.back().continue_target = increment;
  if (auto step_arg = vm::args::for_range_step(var, l.step, head)) {
    vm::emit(s, OpCode::ForRangeStep, *step_arg);
  } else {
    vm::emit(s, OpCode::LoadLocal, vm::slot_arg(var));
    vm::emit(s, OpCode::LoadConst, vm::intern_constant(s, OwnedValue::adopt(vm::value_from_int(l.step))));
    vm::emit(s, OpCode::Add, 0);
    vm::emit(s, OpCode::StoreLocal, vm::slot_arg(var));
    vm::emit(s, OpCode::Jump, static_cast<std::uint32_t>(head));
  }
  vm::LoopRecord record = std::move(s.loop_stack.back());
  s.loop_stack.pop_back();
  patch_loop_jumps(s, record.continue_jumps, increment);

  const std::uint64_t exit = s.instruction_count();
  if (!vm::patch_for_range_int(s, head)) {
    end_loop_deferral(s, deferral);
    return false;
  }
  flush_loop_deferral(s, deferral);
  pop_loop_block(s, first);
  patch_loop_jumps(s, record.break_jumps, exit);
  end_loop_deferral(s, deferral);
  return true;
}

Status compile_general_loop(UnifiedState& s, const NodeRef& target, const std::optional<std::string>& name,
                            const NodeRef& iterable, const NodeRef& body, bool unused, std::uint64_t acc) {
  const std::uint64_t first = push_loop_block(s);
  if (auto compiled = compile_node(s, iterable); !compiled) return compiled;
  vm::emit(s, OpCode::GetIter, 0);
  const std::uint64_t head = s.instruction_count();
  s.loop_stack.push_back(vm::LoopRecord{head, {}, {}, s.finally_stack.size(), true, s.open_blocks.size()});
  const std::uint64_t for_iter = vm::emit(s, OpCode::ForIter, 0);
  if (name) {
    vm::emit(s, OpCode::StoreLocal, vm::slot_arg(vm::declare_local(s, *name)));
  } else if (auto compiled = compile_for_target(s, target); !compiled) {
    return compiled;
  }
  // The iterable counts too: an iterator may run code lazily at every step.
  LoopDeferral deferral = begin_loop_deferral(s, {&iterable, &body});
  if (auto compiled = compile_loop_body(s, body, unused, acc); !compiled) {
    end_loop_deferral(s, deferral);
    return compiled;
  }
  flush_loop_deferral(s, deferral);
  vm::emit(s, OpCode::Jump, static_cast<std::uint32_t>(head));
  vm::LoopRecord record = std::move(s.loop_stack.back());
  s.loop_stack.pop_back();
  const std::uint64_t exit = s.instruction_count();
  s.instructions.at(for_iter).arg = static_cast<std::uint32_t>(exit);
  patch_loop_jumps(s, record.break_jumps, exit);
  flush_loop_deferral(s, deferral);
  pop_loop_block(s, first);
  end_loop_deferral(s, deferral);
  return {};
}

}  // namespace loops_detail

bool is_star_pair_node(const NodeRef& node) {
  if (node.is_ir()) {
    const IR& n = node.ir();
    return n.is(IRKind::Tuple) && n.list().size() == 2 && n.list()[0].is(IRKind::String) && n.list()[0].text() == "*";
  }
  PyObject* o = node.py();
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(o, 0))) return false;
  return PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(o, 0), "*") == 0;
}

namespace loops_detail {

bool is_for_target_sequence(const NodeRef& node) {
  return node.is_ir() ? node.ir().is(IRKind::Tuple) : PyTuple_Check(node.py()) || PyList_Check(node.py());
}

std::string_view for_target_label(const IR& node) {
  return node.is(IRKind::Op) ? ir::ir_opcode_name(node.op().opcode) : ir::ir_kind_name(node.kind());
}

Status unsupported_for_target(const IR& node) {
  return compile_error(PyExc_SyntaxError, fmt::format(engine::msg::kUnsupportedForTarget, for_target_label(node)));
}

// The name a star pair binds the rest to: the text of a name node (IR; the empty name for any
// other node), or target_name_of (Python).
Read<std::string> star_target_name(const NodeRef& pair) {
  auto second = node_child(pair, 1);
  if (!second) return tl::unexpected(std::move(second.error()));
  if (second->is_ir()) return node_name(*second).value_or(std::string());
  return target_name_of(second->py());
}

}  // namespace loops_detail

using namespace loops_detail;

Status compile_for_target(UnifiedState& s, const NodeRef& target) {
  if (auto deep = check_nesting(s); !deep) return deep;
  UnifiedNesting level(s);
  if (!is_for_target_sequence(target)) {
    if (target.is_ir()) return unsupported_for_target(target.ir());
    auto name = target_name_of(target.py());
    if (!name) return tl::unexpected(std::move(name.error()));
    vm::emit(s, OpCode::StoreLocal, vm::slot_arg(vm::declare_local(s, *name)));
    return {};
  }
  auto items = node_children(target);
  if (!items) return tl::unexpected(std::move(items.error()));
  // Checked before anything is emitted: an element that stores nothing would leave its value on
  // the stack above the iterator.
  std::vector<std::optional<std::string>> names;
  for (const NodeRef& item : *items) {
    if (is_star_pair_node(item) || is_for_target_sequence(item)) {
      names.emplace_back();
      continue;
    }
    if (item.is_ir()) {
      auto name = node_name(item);
      if (!name) return unsupported_for_target(item.ir());
      names.push_back(std::move(name));
    } else {
      auto name = target_name_of(item.py());
      if (!name) return tl::unexpected(std::move(name.error()));
      names.emplace_back(std::move(*name));
    }
  }
  const std::size_t n = items->size();
  std::size_t star = n;
  for (std::size_t i = 0; i < n && star == n; ++i)
    if (is_star_pair_node((*items)[i])) star = i;
  if (star < n) {
    const std::size_t after = n - star - 1;
    auto arg = vm::args::unpack_ex(star, after);
    if (!arg) {
      if (after > 0xFF) return compile_error(PyExc_SyntaxError, fmt::format(engine::msg::kTooManyTargetsAfterStar, after));
      return compile_error(PyExc_SyntaxError, fmt::format(engine::msg::kTooManyTargetsBeforeStar, star));
    }
    vm::emit(s, OpCode::UnpackEx, *arg);
  } else {
    vm::emit(s, OpCode::UnpackSequence, static_cast<std::uint32_t>(n));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const NodeRef& item = (*items)[i];
    if (is_star_pair_node(item)) {
      auto name = star_target_name(item);
      if (!name) return tl::unexpected(std::move(name.error()));
      vm::emit(s, OpCode::StoreLocal, vm::slot_arg(vm::declare_local(s, *name)));
    } else if (names[i]) {
      vm::emit(s, OpCode::StoreLocal, vm::slot_arg(vm::declare_local(s, *names[i])));
    } else if (auto compiled = compile_for_target(s, item); !compiled) {
      return compiled;
    }
  }
  return {};
}

Status compile_for(UnifiedState& s, const std::vector<NodeRef>& operands) {
  if (operands.size() < 3)
    return compile_error(PyExc_SyntaxError, fmt::format(engine::msg::kRequiresArgs, "for", 3, operands.size()));
  const NodeRef& target = operands[0];
  const NodeRef& iterable = operands[1];
  const NodeRef& body = operands[2];
  const std::optional<std::string> name = node_name(target);
  const bool unused = std::exchange(s.value_unused, false);

  // Everything the range path reads is checked before the loop emits anything.
  std::vector<NodeRef> args;
  std::optional<RangeLoop> range;
  if (name && range_call_without_keywords(iterable)) {
    auto read = range_call_args(iterable);
    if (!read) return tl::unexpected(std::move(read.error()));
    args = std::move(*read);
    if (args.empty()) return compile_error(PyExc_TypeError, std::string(engine::msg::kRangeWithoutArguments));
    auto step = range_loop_step(args);
    if (!step) return tl::unexpected(std::move(step.error()));
    // A step of 0 takes the general loop, whose range() call refuses it (the counting loop would
    // never end).
    if (*step && **step != 0) {
      range = RangeLoop{};
      range->name = *name;
      range->start = args.size() == 1 ? nullptr : &args[0];
      range->stop = args.size() == 1 ? &args[0] : &args[1];
      range->step = **step;
      range->body = &body;
      range->unused = unused;
    }
  }

  const std::uint64_t acc = unused ? 0 : declare_loop_accumulator(s);
  const auto save = vm::save_loop_variable(s, name ? std::optional<std::string_view>(*name) : std::nullopt);

  bool done = false;
  if (range) {
    range->acc = acc;
    vm::CompilerStateMark mark = vm::mark_compiler_state(s);
    auto fast = compile_range_loop(s, *range);
    if (!fast) return tl::unexpected(std::move(fast.error()));
    done = *fast;
    if (!done) vm::rewind_compiler_state(s, mark);
  }
  if (!done)
    if (auto compiled = compile_general_loop(s, target, name, iterable, body, unused, acc); !compiled) return compiled;

  vm::restore_loop_variable(s, save);
  if (!unused) vm::emit(s, OpCode::LoadLocal, vm::slot_arg(acc));
  return {};
}

}  // namespace velmor::compiler
