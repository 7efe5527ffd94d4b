#include "runtime/vm/calls/closure_sweep.h"
#include "runtime/vm/calls/function_creation.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/code/py_code_object.h"
#include "runtime/code/py_integer.h"
#include "runtime/code/vm_pattern.h"
#include "runtime/frames/func_slot.h"
#include "runtime/frames/native_scope.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "runtime/vm/calls/call_messages.h"

namespace velmor::vm {

ScopeParent scope_parent_of(host::ClosureParent parent) {
  switch (parent.kind) {
    case host::ParentKind::Scope:
      return ScopeParent::of_scope(std::move(parent.scope));
    case host::ParentKind::Dict:
      return ScopeParent::of_dict(std::move(parent.dict));
    case host::ParentKind::Globals:
      return ScopeParent::of_globals(std::move(parent.globals));
    case host::ParentKind::None:
      break;
  }
  return ScopeParent::none();
}

namespace {

// Codes with fewer slots are scanned whole at each closure.
constexpr std::size_t kCaptureCandidatesFrom = 64;
// Entries a new binding table is made with room for, at most.
constexpr std::size_t kCaptureRoom = 8;

void mark_pattern_slots(const VMPattern& p, std::vector<uint8_t>& written_otherwise) {
  std::vector<const VMPattern*> todo{&p};
  auto mark = [&](uint64_t slot) {
    if (slot < written_otherwise.size()) written_otherwise[slot] = 1;
  };
  while (!todo.empty()) {
    const VMPattern* q = todo.back();
    todo.pop_back();
    if (q->kind == PatternKind::Capture) mark(q->slot);
    if (q->kind == PatternKind::Star && q->star_slot >= 0) mark(static_cast<uint64_t>(q->star_slot));
    for (const auto& [field, slot] : q->fields) mark(slot);
    for (const VMPattern& item : q->items) todo.push_back(&item);
  }
}

// The slot-map entries, in its order, that a closure made without a scope and outside any
// block may capture. Left out are the mirrored slots: written only by "DupTop, StoreLocal s,
// StoreScope name-of-s", which (without a scope) puts every value the slot takes into the VM's
// globals as well, so that a set slot always has its name there and is never captured.
std::vector<const SlotMap::value_type*> find_capture_candidates(const CodeObject& code) {
  std::size_t slots = 0;
  for (const auto& [name, slot] : code.slotmap) slots = std::max<std::size_t>(slots, slot + 1);
  std::vector<uint8_t> mirrored(slots, 0);
  std::vector<uint8_t> written_otherwise(slots, 0);
  const std::vector<Instruction>& bc = code.bytecode;
  for (std::size_t i = 0; i < bc.size(); ++i) {
    const Instruction& ins = bc[i];
    if (ins.op == OpCode::ForRangeStep) {
      if ((ins.arg >> 24) < slots) written_otherwise[ins.arg >> 24] = 1;
      continue;
    }
    if (ins.op != OpCode::StoreLocal || ins.arg >= slots) continue;
    bool triple = i > 0 && bc[i - 1].op == OpCode::DupTop && i + 1 < bc.size() && bc[i + 1].op == OpCode::StoreScope &&
                  bc[i + 1].arg < code.names.size();
    if (triple) {
      auto named = code.slotmap.find(code.names[bc[i + 1].arg]);
      triple = named != code.slotmap.end() && named->second == ins.arg;
    }
    if (triple) mirrored[ins.arg] = 1;
    else written_otherwise[ins.arg] = 1;
  }
  for (const VMPattern& p : code.patterns) mark_pattern_slots(p, written_otherwise);
  std::vector<const SlotMap::value_type*> candidates;
  for (const auto& entry : code.slotmap) {
    const uint64_t slot = entry.second;
    const bool skip = slot >= code.nargs && mirrored[slot] && !written_otherwise[slot] &&
                      static_cast<int64_t>(slot) != code.vararg_idx;
    if (!skip) candidates.push_back(&entry);
  }
  return candidates;
}

std::vector<CaptureCandidate> as_candidates(const std::vector<const SlotMap::value_type*>& entries) {
  std::vector<CaptureCandidate> out;
  out.reserve(entries.size());
  for (const SlotMap::value_type* entry : entries) out.push_back(CaptureCandidate{entry});
  return out;
}

// The candidates a closure made in `frame` (which has no scope) looks at.
std::vector<CaptureCandidate>& capture_candidates_of(VM& vm, const Frame& frame, bool in_block) {
  auto [it, made] = vm.capture_candidates.try_emplace(frame.code.get());
  CaptureCandidates& cached = it->second;
  if (made) cached.code = frame.code;
  // Module code with a closure per definition: looking at every slot for each of them would
  // cost the square of the definitions, so only the slots that can be captured are looked at.
  if (!in_block && frame.code->slotmap.size() >= kCaptureCandidatesFrom) {
    if (!cached.unmirrored) cached.unmirrored = as_candidates(find_capture_candidates(*frame.code));
    return *cached.unmirrored;
  }
  if (!cached.all) {
    std::vector<const SlotMap::value_type*> entries;
    entries.reserve(frame.code->slotmap.size());
    for (const auto& entry : frame.code->slotmap) entries.push_back(&entry);
    cached.all = as_candidates(entries);
  }
  return *cached.all;
}

// The defining frame's visible variables, by value, appended to `bindings` (empty). Module-level
// names that live in the VM's globals are left to the globals lookup so that later assignments
// stay visible.
void capture_locals(VM& vm, const Frame& frame, const std::string* own_name, ScopeBindings& bindings) {
  const bool has_scope = frame.closure != nullptr;
  const bool in_block = frame.has_saved_locals();
  // The slots below the first saved block's start are the module's own (all of them outside a block).
  const std::size_t block_start = in_block ? frame.rare_state->saved_locals.front().start : frame.locals.size();
  const Value* locals = frame.locals.data();
  const std::size_t nlocals = frame.locals.size();
  // Inlined into both loops: a closure usually captures one to three names.
  auto capture = [&](const std::string& name, const Value v) __attribute__((always_inline)) {
    if (v.is(Tag::Struct)) [[unlikely]] {
      // The closure keeps the instance alive through its proxy, independently of the registry.
      PyRef proxy = to_pyobject(v);
      if (!proxy) {
        PyErr_Clear();
        return;
      }
      bindings.append_unique_copy(name, handle_from_pyobject(std::move(proxy)));
      return;
    }
    // Slot-map names are distinct: nothing to look up before appending.
    bindings.append_unique_copy(name, clone_value(v));
  };
  if (has_scope) {
    // Room for every name a closure of a function usually takes, in one block.
    bindings.reserve(std::min<std::size_t>(frame.code->slotmap.size(), kCaptureRoom));
    for (const auto& [name, slot] : frame.code->slotmap) {
      if (slot >= nlocals) continue;
      const Value v = locals[slot];
      if (v == kNil || v == kUnboundMarker || (own_name && name == *own_name)) continue;
      capture(name, v);
    }
    return;
  }
  // Without a scope, a top-level name the globals table holds is read from there. The table's
  // answer for each name is kept while the names epoch stands: a loop making closures at module
  // level asks it nothing.
  std::vector<CaptureCandidate>& candidates = capture_candidates_of(vm, frame, in_block);
  bindings.reserve(std::min<std::size_t>(candidates.size(), kCaptureRoom));
  for (CaptureCandidate& candidate : candidates) {
    const auto& [name, slot] = *candidate.entry;
    if (slot >= nlocals) continue;
    const Value v = locals[slot];
    if (v == kNil || v == kUnboundMarker || (own_name && name == *own_name)) continue;
    if (slot < block_start) {
      // Read at each name: capturing a struct makes its proxy, which may run Python code.
      const uint64_t epoch = host::current_names_epoch();
      if (candidate.checked_epoch != epoch) {
        candidate.in_globals = vm.globals.find(name) != vm.globals.end();
        candidate.checked_epoch = epoch;
      }
      if (candidate.in_globals) continue;
    }
    capture(name, v);
  }
}

// The record a code object wraps. Read in place when its operands have been checked and
// nothing is changing it; everything else (and every error) goes through code_object_record.
tl::expected<CodeRef, PyError> record_of(PyObject* object) {
  const CodeObjectInstance* c = as_code_object(object);
  if (c->operands_checked && c->borrow.state != PyBorrowFlag::kWriter) [[likely]] return c->code;
  return code_object_record(object);
}

}  // namespace

namespace {

// The closure over `object` (a code object, else the TypeError), pushed.
tl::expected<void, VMError> make_function_of(VM& vm, Frame& frame, const host::HostHandle& host, PyRef object,
                                             uint32_t arg) {
  const std::string* own_name = nullptr;
  if (arg != 0 && frame.code && arg - 1 < frame.code->names.size()) own_name = &frame.code->names[arg - 1];

  if (!object || !PyObject_TypeCheck(object.get(), code_object_type_object())) {
    const std::string type_name = object ? py_type_name(object.get()) : std::string("NoneType");
    return tl::unexpected(VMError::type_error(fmt::format(msg::kExpectedCodeObject, type_name)));
  }
  tl::expected<CodeRef, PyError> code = record_of(object.get());
  if (!code) return tl::unexpected(VMError::type_error(fmt::format(msg::kExpectedCodeObject, py_type_name(object.get()))));

  // The scope is made first and filled where it stands.
  NativeScopeRef scope = new_native_scope();
  if (frame.code) capture_locals(vm, frame, own_name, scope->bindings);
  // Every host links a closure made under a scope to that scope: only the chain's root is the
  // host's to give.
  if (host) {
    if (frame.closure) {
      scope->parent.kind = ScopeParentKind::Scope;
      scope->parent.scope = frame.closure;
    } else {
      scope->parent = scope_parent_of(host.closure_parent(nullptr));
    }
  }
  NativeScope* own_scope = own_name ? scope.get() : nullptr;
  PyRef context = host && host.context() ? PyRef::borrow(host.context()) : PyRef();

  Value closure = make_closure(std::move(*code), std::move(object), std::move(scope), std::move(context));
  if (own_scope) scope_bind_own_name(*own_scope, *own_name, downgrade_closure(closure));
  frame.stack.push_back(closure);
  return {};
}

}  // namespace

tl::expected<void, VMError> make_function(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t arg) {
  Value code_word = kNil;
  if (!frame.stack.empty()) {
    code_word = frame.stack.back();
    frame.stack.pop_back();
  }
  // The code object and the word's release in one visit to the object table.
  PyRef object = to_pyobject_taking_handle(code_word);
  if (!code_word.is(Tag::Handle)) release_vm_value(vm, code_word);
  if (!object) PyErr_Clear();
  return make_function_of(vm, frame, host, std::move(object), arg);
}

tl::expected<void, VMError> make_function_from_constant(VM& vm, Frame& frame, const host::HostHandle& host,
                                                        uint32_t index, uint32_t arg) {
  // The constant's handle reference lasts as long as the code, which the frame holds.
  const Value word = frame.code->constants[index].get();
  PyRef object;
  if (word.is(Tag::Handle)) {
    object = PyRef::borrow(object_table().borrow(word.index()));
  } else {
    object = to_pyobject(word);  // not a code object: the TypeError names its type
    if (!object) PyErr_Clear();
  }
  return make_function_of(vm, frame, host, std::move(object), arg);
}

void patch_closure(VM& vm, Frame& frame, uint32_t arg) {
  OperandStack& stack = frame.stack;
  Value v = kNil;
  if (!stack.empty()) {
    v = stack.back();
    stack.pop_back();
  }
  if (stack.empty()) {
    release_vm_value(vm, v);
    return;
  }
  Value c = stack.back();
  stack.pop_back();
  if (v.is(Tag::Closure) && c.is(Tag::Closure) && frame.code && arg < frame.code->names.size()) {
    FuncSlot* target = closure_of(c);
    if (target && target->scope) scope_set(*target->scope, frame.code->names[arg], clone_value(v));
    bool sweep = false;
    if (target) {
      EscapedClosures& list = vm.escaped_closures;
      std::lock_guard<std::mutex> lock(list.mutex);
      if (!list.broken) {
        list.closures.push_back(downgrade_closure(c));
        sweep = list.closures.size() >= vm.closure_sweep_threshold;
      }
    }
    if (sweep) sweep_escaped_closures(vm);
  }
  release_vm_value(vm, v);
  release_vm_value(vm, c);
}

}  // namespace velmor::vm
