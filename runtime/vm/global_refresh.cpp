#include "runtime/vm/global_refresh.h"

#include <string>
#include <utility>
#include <vector>

namespace velmor::vm {
namespace {

// Locals holding one of these are the frame's own objects, never a stale copy of a global.
bool holds_own_object(Value v) {
  return v.is(Tag::Struct) || v.is(Tag::BigInt) || v.is(Tag::Function) || v.is(Tag::Closure);
}

}  // namespace

[[gnu::noinline]] void refresh_locals_from_globals(VM& vm, Frame& frame, const host::HostHandle& host,
                                                    uint64_t generation) {
  if (read_scope_write_generation() == generation || !frame.code || !host) return;
  // Candidates first, then the host reads: a get-global may run Python code.
  std::vector<std::pair<std::string, uint64_t>> candidates;
  for (const auto& [name, slot] : frame.code->slotmap) {
    if (slot < frame.locals.size() && holds_own_object(frame.locals[slot])) continue;
    if (vm.globals.find(name) == vm.globals.end()) continue;
    candidates.emplace_back(name, slot);
  }
  for (const auto& [name, slot] : candidates) {
    host::HostResult<std::optional<Value>> found = host.get_global(name);
    if (!found || !*found) continue;
    const Value v = **found;
    if (slot < frame.locals.size()) {
      Value old = std::exchange(frame.locals[slot], clone_value(v));
      release_vm_value(vm, old);
    }
    note_global_written_above(vm, name);
    auto it = vm.globals.find(name);
    if (it != vm.globals.end()) {
      Value old = std::exchange(it.value(), clone_value(v));
      release_vm_value(vm, old);
    } else {
      vm.globals.emplace(name, clone_value(v));
    }
    release_vm_value(vm, v);
  }
}

}  // namespace velmor::vm
