/*
 * Does the optional work around an instruction: stack check, trace output, profile count, JIT feed
 * and debugger pauses. It also builds the instruction array the loop runs for a code object.
 * observe_instruction comes first, and its result tells the loop whether to pause once the
 * instruction is done; pause_for_debugger then turns the callback's answer into the step mode that
 * the next pause_decision reads. Those two share the pause position, the paused flag and the step
 * depth on the VM, where the stack check also keeps its record of the previous instruction.
 */
#include "runtime/vm/fetch_hooks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "core/vm/peephole.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/value/table_trace.h"
#include "runtime/vm/jit_hooks.h"
#include "runtime/vm/vm_messages.h"

namespace velmor::vm {
namespace {

// The debugger's step modes, as the callback answers them.
enum DebugStepMode : uint8_t {
  kDebugStepNone = 0,      // pause at breakpoints only (set before each callback call)
  kDebugStepContinue = 1,  // pause at breakpoints only
  kDebugStepInto = 2,      // pause after the next instruction
  kDebugStepOver = 3,      // ... at a call depth at most that of the pause
  kDebugStepOut = 4,       // ... at a call depth below that of the pause
};

// Null when the dict cannot be made, which the caller must check; a frame without code gives an
// empty dict.
PyRef debugger_locals(const Frame& frame) {
  PyRef locals = PyRef::steal(PyDict_New());
  if (!locals || !frame.code) return locals;
  for (const auto& [name, slot] : frame.code->slotmap) {
    // A name may map to a slot this frame does not have; it is left out instead of being read out
    // of range.
    if (slot >= frame.locals.size()) continue;
    PyRef key = PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    PyRef value = to_pyobject(frame.locals[slot]);
    if (!key || PyDict_SetItem(locals.get(), key.get(), value.get()) < 0) PyErr_Clear();
  }
  return locals;
}

// One (name, start byte) tuple per record, in the order of the records. An item that cannot be
// built is dropped and its Python error cleared, so the pause goes on with a shorter list.
PyRef debugger_call_stack(const CallRecordStack& records) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return list;
  for (const CallRecord& r : records) {
    // Built by hand: a "#" length in a Py_BuildValue format needs PY_SSIZE_T_CLEAN, without
    // which every item failed and the list stayed empty.
    PyRef name = PyRef::steal(PyUnicode_FromStringAndSize(r.name_data, static_cast<Py_ssize_t>(r.name_size)));
    PyRef start = PyRef::steal(PyLong_FromUnsignedLong(r.start_byte));
    PyRef item = name && start ? PyRef::steal(PyTuple_Pack(2, name.get(), start.get())) : PyRef();
    if (!item || PyList_Append(list.get(), item.get()) < 0) PyErr_Clear();
  }
  return list;
}

// 1 to 4 as they are, other integers 0, anything that is not a 32-bit integer 1.
uint8_t step_mode_of_answer(PyObject* answer) {
  if (!PyLong_Check(answer)) return kDebugStepContinue;
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(answer, &overflow);
  // -1 is both a possible answer and the error result, hence the PyErr_Occurred test. An answer of
  // 2**40 is out of range and continues, while 7 passes here and becomes kDebugStepNone below.
  if (overflow != 0 || n < INT32_MIN || n > INT32_MAX || (n == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return kDebugStepContinue;
  }
  return n >= kDebugStepContinue && n <= kDebugStepOut ? static_cast<uint8_t>(n) : static_cast<uint8_t>(kDebugStepNone);
}

// 1 + the line feeds before `offset` (clamped to the source), 0 without a source.
uint64_t source_line_of(const std::optional<std::string>& source, uint64_t offset) {
  if (!source) return 0;
  const std::size_t end = static_cast<std::size_t>(std::min<uint64_t>(offset, source->size()));
  return 1 + static_cast<uint64_t>(std::count(source->begin(), source->begin() + static_cast<std::ptrdiff_t>(end), '\n'));
}

}  // namespace

void check_stack_depth(VM& vm, OpCode op, uint64_t stack_len) {
  // Taking the record also clears it; 0 means that there is nothing to compare with.
  const uint8_t prev = std::exchange(vm.stack_check_prev_op, uint8_t{0});
  const uint64_t depth = vm.frames.size();
  if (prev != 0 && depth == vm.stack_check_prev_depth) {
    const OpCode prev_op = static_cast<OpCode>(prev);
    const StackEffect effect = opcode_stack_effect(prev_op);
    // Signed, so that a wrong effect can show as a negative depth. A previous depth of 5 with 2
    // pops and 1 push promises 4.
    const int64_t expected = static_cast<int64_t>(vm.stack_check_prev_len) - effect.pops + effect.pushes;
    if (expected != static_cast<int64_t>(stack_len))
      fmt::print(stderr, msg::kStackCheckLine, opcode_name(prev_op), int{effect.pops}, int{effect.pushes},
                 expected, stack_len, vm.stack_check_prev_len, vm.source_name,
                 source_line_of(vm.source, vm.stack_check_prev_start_byte));
  }
  // Leaves the record at 0, so the following instruction is not compared either.
  if (opcode_stack_effect(op).is_variable()) return;
  vm.stack_check_prev_len = stack_len;
  vm.stack_check_prev_depth = depth;
  vm.stack_check_prev_op = static_cast<uint8_t>(op);
  vm.stack_check_prev_start_byte = vm.current_start_byte;
}

bool observe_instruction(VM& vm, const Frame& frame, Instruction ins, bool table_trace) {
  // `ip` is already past the fetched instruction, so its own index is one less.
  const uint64_t index = frame.ip - 1;
  if (vm.hooks.stack_check_enabled) check_stack_depth(vm, ins.op, frame.stack.size());
  if (vm.hooks.trace_enabled)
    fmt::print(stderr, msg::kTraceLine, index, opcode_name(ins.op), ins.arg, frame.stack.size());
  if (table_trace) set_table_trace_instruction(opcode_name(ins.op), index, vm.call_stack.size());
  if (vm.hooks.profile_enabled) ++vm.profile_counts[static_cast<uint8_t>(ins.op)];
  if (vm.hooks.jit_recording) jit_feed_instruction(vm, frame, ins);
  return vm.debug_callback && pause_decision(vm, ins.op);
}

bool pause_decision(VM& vm, OpCode op) {
  const bool same = vm.current_start_byte == vm.debug_pause_start_byte;
  const bool was_paused = vm.debug_paused != 0;
  // The paused flag lasts only while execution stays at the start byte of the last pause; coming
  // back later pauses afresh.
  if (!same || !was_paused) vm.debug_paused = 0;
  const uint8_t mode = vm.hooks.step_mode;
  // A Breakpoint instruction skips the step rules and is judged as a pause point below.
  if (mode >= kDebugStepInto && mode <= kDebugStepOut && op != OpCode::Breakpoint) {
    const uint64_t depth = vm.call_stack.size();
    if (mode == kDebugStepInto) return true;
    // After a pause at depth 3, stepping over stops at depth 3 or less and stepping out at 2 or
    // less.
    if (mode == kDebugStepOver) return depth <= vm.step_depth;
    return depth < vm.step_depth;
  }
  const bool pause_point = op == OpCode::Breakpoint || vm.debug_breakpoints.contains(vm.current_start_byte);
  if (!pause_point) return false;
  // Further instructions with the start byte just paused at must not pause again.
  return !(same && was_paused);
}

tl::expected<void, VMError> pause_for_debugger(VM& vm, const Frame& frame, uint32_t start_byte) {
  vm.debug_paused = 1;
  vm.debug_pause_start_byte = start_byte;
  PyRef locals = debugger_locals(frame);
  const uint64_t depth = vm.call_stack.size();
  PyRef call_stack = debugger_call_stack(vm.call_stack);
  // Reset before the call, so a callback that raises leaves no step mode behind.
  vm.hooks.step_mode = kDebugStepNone;
  // The callback may replace itself through the VM's owner; keep it alive for the call.
  PyRef callback = vm.debug_callback.clone();
  PyRef position = PyRef::steal(PyLong_FromUnsignedLong(start_byte));
  if (!locals || !call_stack || !position) return tl::unexpected(pyerr_to_vm_error(PyError::fetch()));
  PyRef answer = PyRef::steal(
      PyObject_CallFunctionObjArgs(callback.get(), position.get(), locals.get(), call_stack.get(), nullptr));
  if (!answer) return tl::unexpected(pyerr_to_vm_error(PyError::fetch()));
  const uint8_t mode = step_mode_of_answer(answer.get());
  vm.hooks.step_mode = mode;
  // Only these two modes compare depths; the value was taken before the callback ran.
  if (mode == kDebugStepOver || mode == kDebugStepOut) vm.step_depth = depth;
  return {};
}

const Instruction* make_run_code(const CodeObject& code) {
  std::vector<uint8_t> numbers(code.constants.size(), 0);
  for (std::size_t k = 0; k < numbers.size(); ++k) {
    // Other constants keep the mark 0. A str subclass is one of them, since the check is for exact
    // str.
    const Value v = code.constants[k].get();
    if (v.is_int() || v.is_float()) numbers[k] = kNumberConstant;
    else if (v.is(Tag::Handle) && PyUnicode_CheckExact(object_table().borrow(v.index()))) numbers[k] = kStrConstant;
  }
  // The argument count shares its field with the marker kNoDirectEntry and must stay below it; a
  // variadic code object gets the marker.
  const bool direct = code.vararg_idx < 0 && code.nargs <= code.nlocals && code.nargs < kNoDirectEntry;
  const uint32_t direct_argc = direct ? static_cast<uint32_t>(code.nargs) : kNoDirectEntry;
  return code.run_bytecode.publish(make_run_bytecode(code.bytecode, numbers, code.nlocals, direct_argc), direct_argc,
                                   std::make_unique<InlineCache[]>(code.bytecode.size() + 1));
}

}  // namespace velmor::vm
