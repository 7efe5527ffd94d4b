// Match instructions. The pattern is matched in place in the code's table: matching never
// changes a pattern, and the frame holds its code for the whole instruction, Python callbacks of
// the matcher included. Struct and enum names are resolved through the running frame: its
// locals (in the matcher), then the closure scope, the VM's globals and the host.
#include "runtime/vm/match_instructions.h"

#include <Python.h>
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "core/vm/instruction_args.h"
#include "runtime/frames/native_scope.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/value/table_trace.h"
#include "runtime/vm/pattern_match.h"
#include "runtime/vm/unpack.h"

namespace velmor::vm {
namespace match_steps {

// What the matcher's name callbacks see of the running frame.
struct MatchScope {
  VM& vm;
  const Frame& frame;
  const host::HostHandle& host;
};

PyError vm_error_as_pyerr(VMError error) {
  vm_error_to_pyerr(std::move(error)).restore();
  return PyError::fetch();
}

// After the locals: the closure scope's own chain, the VM's globals, the scope with its
// non-native parents, the host.
tl::expected<std::optional<Value>, PyError> lookup_outer(void* context, std::string_view name) {
  const MatchScope& at = *static_cast<const MatchScope*>(context);
  const NativeScope* scope = at.frame.closure.get();
  if (scope)
    if (std::optional<Value> v = scope_lookup_native(*scope, name)) return v;
  if (auto it = at.vm.globals.find(name); it != at.vm.globals.end()) return clone_value(it->second);
  if (scope)
    if (std::optional<Value> v = scope_lookup(*scope, name)) return v;
  if (!at.host) return std::nullopt;
  host::HostResult<std::optional<Value>> found = at.host.get_global(name);
  if (!found) return tl::unexpected(vm_error_as_pyerr(std::move(found.error())));
  return *found;
}

bool is_bound(void* context, std::string_view name) {
  const MatchScope& at = *static_cast<const MatchScope*>(context);
  if (at.frame.closure && scope_contains(*at.frame.closure, name)) return true;
  if (at.vm.globals.find(name) != at.vm.globals.end()) return true;
  return at.host && at.host.has_global(name);
}

void release_all(structs::StructRegistry* registry, std::vector<Value>& values) {
  for (Value v : values) release_value(registry, v);
  values.clear();
}

void park(Frame& frame, Bindings&& bindings) {
  auto& parked = frame.rare().match_bindings.emplace();
  parked.reserve(bindings.size());
  for (const Binding& b : bindings) parked.emplace_back(b.slot, b.value);
}

Value pop_or_nil(OperandStack& stack) {
  if (stack.empty()) return kNil;
  Value v = stack.back();
  stack.pop_back();
  return v;
}

}  // namespace match_steps

void discard_match_bindings(Frame& frame, structs::StructRegistry* registry) {
  if (!frame.rare_state || !frame.rare_state->match_bindings) return;
  std::vector<std::pair<uint64_t, Value>> pending = std::move(*frame.rare_state->match_bindings);
  frame.rare_state->match_bindings.reset();
  for (const auto& [slot, v] : pending) release_value(registry, v);
}

namespace {

// Every case match_pattern_instruction does not decide in place: the subject popped, the
// pattern matched by the full matcher, the result pushed. Out of line, so that the cases
// decided in place pay for none of its set-up.
[[gnu::noinline]] tl::expected<void, VMError> match_pattern_in_full(VM& vm, Frame& frame, const host::HostHandle& host,
                                                                    uint32_t pattern_index) {
  structs::StructRegistry* registry = vm.struct_registry.get();
  Value subject = match_steps::pop_or_nil(frame.stack);
  if (frame.rare_state && frame.rare_state->match_bindings) discard_match_bindings(frame, registry);
  const CodeObject* code = frame.code.get();
  if (!code || pattern_index >= code->patterns.size()) {
    release_value(registry, subject);
    frame.stack.push_back(kNil);
    return {};
  }
  match_steps::MatchScope scope{vm, frame, host};
  PatternNames names{&code->slotmap, frame.locals, &scope, match_steps::lookup_outer, match_steps::is_bound};
  std::vector<Value> taken;
  MatchResult result = match_pattern_vm(code->patterns[pattern_index], subject, registry, names, taken);
  match_steps::release_all(registry, taken);
  release_value(registry, subject);
  if (!result) return tl::unexpected(pyerr_to_vm_error(std::move(result.error())));
  if (!*result) {
    frame.stack.push_back(kNil);
    return {};
  }
  match_steps::park(frame, std::move(**result));
  frame.stack.push_back(kTrue);
  return {};
}

}  // namespace

tl::expected<void, VMError> match_pattern_instruction(VM& vm, Frame& frame, const host::HostHandle& host,
                                                      uint32_t pattern_index) {
  OperandStack& stack = frame.stack;
  const CodeObject* code = frame.code.get();
  if (stack.empty() || !code || pattern_index >= code->patterns.size())
    return match_pattern_in_full(vm, frame, host, pattern_index);
  // Decided in place: the result takes the subject's place on the stack.
  structs::StructRegistry* registry = vm.struct_registry.get();
  if (frame.rare_state && frame.rare_state->match_bindings) discard_match_bindings(frame, registry);
  const Value subject = stack.back();
  const VMPattern& pattern = code->patterns[pattern_index];
  if (!value_detail::owns_reference(subject)) {
    // Nothing to convert, release or look up: words are compared, at most one name is bound.
    uint64_t slot = 0;
    if (std::optional<ImmediateMatch> quick = match_immediate(pattern, subject, slot)) {
      if (*quick == ImmediateMatch::No) {
        stack.back() = kNil;
        return {};
      }
      auto& parked = frame.rare().match_bindings.emplace();
      if (*quick == ImmediateMatch::Bound) parked.emplace_back(slot, subject);
      stack.back() = kTrue;
      return {};
    }
  }
  if (subject.is(Tag::Handle) && !table_trace_armed()) {
    // The subject's object read once, in place, for the patterns that need no Python.
    QuickBindings quick;
    PyObject* object = object_table().borrow(subject.index());
    std::optional<bool> decided;
    if (object) decided = match_builtin_object(pattern, object, quick);
    if (decided) {
      if (*decided) {
        auto& parked = frame.rare().match_bindings.emplace();
        if (quick.size != 0) {
          parked.reserve(quick.size);
          for (std::size_t i = 0; i < quick.size; ++i) parked.emplace_back(quick.items[i].slot, quick.items[i].value);
        }
      }
      stack.back() = *decided ? kTrue : kNil;
      release_value(registry, subject);
      return {};
    }
  }
  return match_pattern_in_full(vm, frame, host, pattern_index);
}

tl::expected<void, VMError> match_assign_instruction(VM& vm, Frame& frame, uint32_t pattern_index) {
  structs::StructRegistry* registry = vm.struct_registry.get();
  Value value = match_steps::pop_or_nil(frame.stack);
  discard_match_bindings(frame, registry);
  const CodeObject* code = frame.code.get();
  if (!code || pattern_index >= code->patterns.size()) {
    release_value(registry, value);
    return tl::unexpected(VMError::runtime_error(std::string(match_msg::kInvalidAssignIndex)));
  }
  std::vector<Value> taken;
  tl::expected<Bindings, VMError> result = unpack_assign_pattern(code->patterns[pattern_index], value, taken);
  match_steps::release_all(registry, taken);
  release_value(registry, value);
  if (!result) return tl::unexpected(std::move(result.error()));
  match_steps::park(frame, std::move(*result));
  frame.stack.push_back(kTrue);
  return {};
}

void bind_match_instruction(VM& vm, Frame& frame) {
  if (!frame.rare_state || !frame.rare_state->match_bindings) return;
  structs::StructRegistry* registry = vm.struct_registry.get();
  // The flag is an immediate for compiled code; a hand-built stack may hold anything there.
  if (const Value flag = match_steps::pop_or_nil(frame.stack); value_detail::owns_reference(flag))
    release_value(registry, flag);
  // Releasing an old local may run Python code, but nothing of that reaches this frame's
  // pending list; it is read in place.
  for (const auto& [slot, v] : *frame.rare_state->match_bindings) {
    if (slot >= frame.locals.size()) continue;
    Value old = frame.locals[slot];
    frame.locals[slot] = clone_value(v);
    release_value(registry, old);
  }
}

namespace {

// The subject against the pattern where the matcher needs neither Python nor the frame's names
// (the cases match_pattern_instruction decides in place): true or false, with a match's
// bindings (owned) in `out`; none leaves the subject to the full matcher.
std::optional<bool> decide_in_place(const VMPattern& pattern, Value subject, QuickBindings& out) {
  if (!value_detail::owns_reference(subject)) {
    uint64_t slot = 0;
    const std::optional<ImmediateMatch> quick = match_immediate(pattern, subject, slot);
    if (!quick) return std::nullopt;
    if (*quick == ImmediateMatch::Bound) {
      out.items[0] = {slot, subject};
      out.size = 1;
    }
    return *quick != ImmediateMatch::No;
  }
  if (!subject.is(Tag::Handle)) return std::nullopt;
  PyObject* object = object_table().borrow(subject.index());
  if (!object) return std::nullopt;
  std::optional<bool> decided = match_builtin_object(pattern, object, out);
  if (decided && !*decided) {  // nothing is bound by a failed match; kept honest all the same
    for (std::size_t i = 0; i < out.size; ++i) drop_value(out.items[i].value);
    out.size = 0;
  }
  return decided;
}

// BindMatch's store of one binding, taking over `value`.
void store_binding(Frame& frame, structs::StructRegistry* registry, uint64_t slot, Value value) {
  if (slot >= frame.locals.size()) {
    release_value(registry, value);
    return;
  }
  const Value old = frame.locals[slot];
  frame.locals[slot] = value;
  if (value_detail::owns_reference(old)) release_value(registry, old);
}

}  // namespace

uint32_t match_head_step(VM& vm, Frame& frame, const Instruction* bytecode, std::size_t& ip) {
  // The mark (a DupTop) is at `at`; the instructions after it are as the mark says.
  const std::size_t at = ip - 1;
  OperandStack& stack = frame.stack;
  const CodeObject* code = frame.code.get();
  const uint32_t pattern_index = bytecode[at + 1].arg;
  if (stack.empty() || pattern_index >= code->patterns.size()) return 0;
  const bool guarded = bytecode[at + 4].op == OpCode::DupTop;
  const uint32_t block = guarded ? bytecode[at + 5].arg : 0;
  if (guarded && ((block & args::kPushBlockModuleLevel) != 0 || block > frame.locals.size())) return 0;
  structs::StructRegistry* registry = vm.struct_registry.get();
  // MatchPatternVM drops the bindings an earlier match parked before it looks at the subject.
  if (frame.rare_state && frame.rare_state->match_bindings) discard_match_bindings(frame, registry);
  QuickBindings quick;
  const std::optional<bool> matched = decide_in_place(code->patterns[pattern_index], stack.back(), quick);
  if (!matched) return 0;
  if (!*matched) {
    // DupTop, MatchPatternVM, DupTop, JumpIfNone taken, PopTop.
    ip = bytecode[at + 3].arg + 1;
    return 4;
  }
  if (!guarded) {
    // DupTop, MatchPatternVM, DupTop, JumpIfNone, BindMatch, PopTop. Nothing is parked: no
    // other BindMatch reads these bindings.
    frame.ip = at + 5;
    for (std::size_t i = 0; i < quick.size; ++i) store_binding(frame, registry, quick.items[i].slot, quick.items[i].value);
    frame.ip = at + 6;
    const Value subject = stack.back();
    stack.pop_back();
    if (value_detail::owns_reference(subject)) release_value(registry, subject);
    ip = at + 6;
    return 5;
  }
  // DupTop, MatchPatternVM, DupTop, JumpIfNone, DupTop, PushBlock, BindMatch: the snapshot
  // before the bindings, which stay parked for the BindMatch after the guard.
  frame.ip = at + 6;
  if (block == frame.locals.size()) ++frame.bare_blocks;
  else frame_save_locals(frame, block);
  auto& parked = frame.rare().match_bindings.emplace();
  parked.reserve(quick.size);
  for (std::size_t i = 0; i < quick.size; ++i) parked.emplace_back(quick.items[i].slot, quick.items[i].value);
  stack.push_back(kTrue);
  frame.ip = at + 7;
  for (const auto& [slot, v] : parked) store_binding(frame, registry, slot, clone_value(v));
  ip = at + 7;
  return 6;
}

uint32_t match_guard_end_step(VM& vm, Frame& frame, const Instruction* bytecode, std::size_t& ip) {
  // The mark (a PopBlock) is at `at`.
  const std::size_t at = ip - 1;
  OperandStack& stack = frame.stack;
  if (bytecode[at].arg == args::kPopBlockModuleLevel || stack.size() < 2) return 0;
  const Value guard = stack.back();
  bool truth = false;
  if (guard.is_bool()) truth = guard.as_bool();
  else if (guard.is_int()) truth = guard.as_int() != 0;
  else return 0;
  structs::StructRegistry* registry = vm.struct_registry.get();
  // PopBlock, then JumpIfFalse pops the result (a word that owns nothing).
  if (frame.bare_blocks != 0) --frame.bare_blocks;
  else frame_restore_locals(frame, registry);
  stack.pop_back();
  if (!truth) {
    // The jump, and the PopTop at its target drops the match flag.
    const std::size_t target = bytecode[at + 1].arg;
    frame.ip = target + 1;
    const Value flag = stack.back();
    stack.pop_back();
    if (value_detail::owns_reference(flag)) release_value(registry, flag);
    ip = target + 1;
    return 2;
  }
  // BindMatch (it pops the flag), PopTop (the subject).
  frame.ip = at + 3;
  bind_match_instruction(vm, frame);
  frame.ip = at + 4;
  if (!stack.empty()) {
    const Value subject = stack.back();
    stack.pop_back();
    if (value_detail::owns_reference(subject)) release_value(registry, subject);
  }
  ip = at + 4;
  return 3;
}

VMError match_fail_error(const Frame& frame, uint32_t constant_index) {
  const CodeObject* code = frame.code.get();
  const std::size_t count = code ? code->constants.size() : 0;
  if (constant_index >= count)
    return VMError::runtime_error(fmt::format(match_msg::kMatchFailConstant, constant_index, count));
  PyRef text = to_pyobject(code->constants[constant_index].get());
  std::string message;
  if (text && PyUnicode_Check(text.get())) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) message.assign(utf8, static_cast<std::size_t>(size));
  }
  if (PyErr_Occurred()) PyErr_Clear();
  return VMError::runtime_error(std::move(message));
}

}  // namespace velmor::vm
