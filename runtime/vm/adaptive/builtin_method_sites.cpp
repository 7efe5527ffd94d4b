// The adaptation of method calls to exact built-in receivers; the form itself is an arm of the
// dispatch loop (arm_CallMethodBuiltin), which calls adapted_builtin_method_call
// (runtime/vm/calls/dict_method_call.h).
#include "runtime/vm/adaptive/builtin_method_sites.h"

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "core/vm/adaptive_forms.h"
#include "core/vm/inline_cache.h"
#include "core/vm/stack_depth.h"
#include "runtime/value/object_table.h"
#include "runtime/vm/adaptive/receiver_load_marks.h"
#include "runtime/value/table_trace.h"
#include "runtime/vm/calls/dict_method_call.h"
#include "runtime/vm/instructions/attribute_instructions.h"

namespace velmor::vm::adaptive {

void adapt_builtin_method(VM& vm, const CodeObject& code, std::size_t at, uint32_t name_index, std::size_t argc,
                          Value receiver) {
  InlineCache* caches = code.run_bytecode.caches();
  // Only the generic instruction counts: a form's entry counts its guard's failures.
  if (!caches || at >= code.bytecode.size() || name_index >= code.names.size() ||
      code.run_bytecode.get()[at].op != OpCode::CallMethod)
    return;
  InlineCache& entry = caches[at];
  if (!entry.count_down()) return;
  const std::string& name = code.names[name_index];
  PyObject* name_object = vm.attribute_names.lookup(code.serial.value(), name_index, name);
  if (!name_object) PyErr_Clear();
  PyObject* object = name_object ? object_table().borrow(receiver.index()) : nullptr;
  PyObject* method = builtin_method_descriptor(object, name_object);
  if (!method) {
    entry.wait();
    return;
  }
  entry.key = reinterpret_cast<uintptr_t>(Py_TYPE(object));
  entry.version = reinterpret_cast<uintptr_t>(method);
  entry.kind = static_cast<uint32_t>(adapted_call_of(method));
  entry.adapted();
  code.run_bytecode.rewrite(at, adaptive_opcode(AdaptiveForm::CallMethodBuiltin));
  unmark_receiver_load(code, at, argc, name);
}

}  // namespace velmor::vm::adaptive

namespace velmor::vm::adaptive {

namespace {

// The most instructions between a keyword call's attribute read and its CallKw that adapting
// looks through (the arguments' code): a longer call stays generic.
constexpr std::size_t kKeywordCallReach = 64;

// The `kind` of a GetAttr's entry whose site leaves its receiver unbound (no struct type's id).
constexpr uint32_t kUnboundSite = 0xFFFFFFFF;

// The CallKw whose callee is the value the GetAttr at `at` pushes, when every instruction
// between falls through to the next and none takes that value: a call of straight-line
// arguments, whose stack above the value only they touch. 0 for anything else (a branch or a
// loop in the arguments, the value read by something else first).
std::size_t keyword_call_of(const std::vector<Instruction>& code, std::size_t at) {
  int64_t above = 0;  // the values over the attribute's
  for (std::size_t k = at + 1; k < code.size() && k - at <= kKeywordCallReach; ++k) {
    const Instruction ins = code[k];
    if (opcode_flow(ins.op) != Flow::Next) return 0;
    const std::optional<InstructionEffect> effect = instruction_stack_effect(ins);
    const StackEffect counts = opcode_stack_effect(ins.op);
    if (!effect || counts.pushes < 0) return 0;
    const int64_t pops = counts.pops >= 0 ? counts.pops : counts.pushes - effect->fall;
    if (ins.op == OpCode::CallKw && pops == above + 1) return k;
    if (pops > above) return 0;
    above += effect->fall;
  }
  return 0;
}

// Adapts the GetAttr at `at` to the receiver `object` when the read is a keyword call's method of
// a built-in receiver (counted as every adaptation is).
void adapt_unbound_method(VM& vm, const CodeObject& code, std::size_t at, uint32_t name_index, PyObject* object) {
  InlineCache* caches = code.run_bytecode.caches();
  // Only the generic instruction counts: a form's entry (GetAttrStruct's) is its own.
  if (name_index >= code.names.size() || code.run_bytecode.get()[at].op != OpCode::GetAttr) return;
  InlineCache& entry = caches[at];
  if (!entry.count_down()) return;
  const std::size_t call = keyword_call_of(code.bytecode, at);
  PyObject* name = call ? vm.attribute_names.lookup(code.serial.value(), name_index, code.names[name_index]) : nullptr;
  if (call && !name) PyErr_Clear();
  PyObject* method = name ? builtin_method_descriptor(object, name) : nullptr;
  if (!method || descriptor_call_of(method) != DescriptorCall::FastKeywords ||
      code.run_bytecode.get()[call].op != OpCode::CallKw) {
    entry.wait();
    return;
  }
  // The CallKw's entry, which no form uses, keeps the method for the type and the way back to
  // the read (for a receiver whose type the site no longer remembers when its call comes).
  InlineCache& called = caches[call];
  called.key = reinterpret_cast<uintptr_t>(Py_TYPE(object));
  called.version = reinterpret_cast<uintptr_t>(method);
  called.slot = static_cast<uint32_t>(call - at);
  entry.key = reinterpret_cast<uintptr_t>(Py_TYPE(object));
  entry.kind = kUnboundSite;
  entry.adapted();
}

}  // namespace

bool leave_unbound_receiver(VM& vm, const CodeObject& code, std::size_t at, uint32_t name_index,
                            OperandStack& stack) {
  InlineCache* caches = code.run_bytecode.caches();
  if (!caches || at >= code.bytecode.size() || stack.empty()) [[unlikely]]
    return false;
  InlineCache& entry = caches[at];
  Value& receiver = stack.back();
  PyObject* object = object_table().borrow(receiver.index());
  if (!object) [[unlikely]]
    return false;
  if (entry.kind == kUnboundSite && reinterpret_cast<uintptr_t>(Py_TYPE(object)) == entry.key) [[likely]] {
    receiver.bits |= kUnboundReceiverBit;
    return true;
  }
  adapt_unbound_method(vm, code, at, name_index, object);
  return false;
}

AccessResult get_attr_at_site(VM& vm, const CodeObject& code, OperandStack& stack, uint32_t name_index,
                              std::size_t at) {
  if (!stack.empty() && stack.back().is(Tag::Handle) && !vm.hooks.observing() && !table_trace_armed() &&
      leave_unbound_receiver(vm, code, at, name_index, stack))
    return {};
  return get_attr_instruction(vm, code, stack, name_index);
}

}  // namespace velmor::vm::adaptive
