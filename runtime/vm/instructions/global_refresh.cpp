#include "runtime/vm/instructions/global_refresh.h"

#include <string>
#include <utility>
#include <vector>

namespace velmor::vm {
namespace {

// Locals holding one of these are the frame's own objects, never a stale copy of a global.
bool holds_own_object(Value v) {
  return v.is(Tag::Struct) || v.is(Tag::BigInt) || v.is(Tag::Function) || v.is(Tag::Closure);
}

// The frame's locals that mirror a VM global take its value.
void sync_mirror_locals(VM& vm, Frame& frame) {
  if (!frame.code) return;
  for (const auto& [name, slot] : frame.code->slotmap) {
    if (slot >= frame.locals.size() || holds_own_object(frame.locals[slot])) continue;
    auto it = vm.globals.find(name);
    if (it == vm.globals.end()) continue;
    Value old = std::exchange(frame.locals[slot], clone_value(it->second));
    release_vm_value(vm, old);
  }
}

}  // namespace

void refresh_locals_after_scope_store(VM& vm, Frame& frame, const host::HostHandle& host) {
  if (!host) return;
  // A callback may have stored any global, not only those the running code names: every entry
  // of the VM's table is read again. Names first, then the host reads: a get-global may run
  // Python code that changes the table.
  std::vector<std::string> names;
  names.reserve(vm.globals.size());
  for (const auto& [name, v] : vm.globals) names.push_back(name);
  for (const std::string& name : names) {
    host::HostResult<std::optional<Value>> found = host.get_global(name);
    if (!found || !*found) continue;
    const Value v = **found;
    auto it = vm.globals.find(name);
    if (it != vm.globals.end() && it.value() != v) {
      Value old = std::exchange(it.value(), clone_value(v));
      release_vm_value(vm, old);
      note_global_written_above(vm, name);
    }
    release_vm_value(vm, v);
  }
  // Then the locals that mirror globals: the running frame's and the module frame's at the
  // bottom of the run, which would otherwise write a stale value back.
  sync_mirror_locals(vm, frame);
  if (!vm.frames.empty()) sync_mirror_locals(vm, vm.frames.front());
}

}  // namespace velmor::vm
