/*
 * Empties Globals maps at the end of their life and reports their closures to Python's cycle
 * collector. Each drain moves bindings out under the write borrow and releases them after it ends,
 * because a release can run code that returns to the same map. Clearing a host builds on the full
 * drain, while the traversal only reads and changes nothing.
 */
#include "runtime/host/globals_teardown.h"

#include <string>
#include <vector>

#include "runtime/frames/native_scope.h"
#include "runtime/frames/scope_keeper.h"
#include "runtime/host/vm_host.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/value/object_table.h"
#include "runtime/value/vm_context.h"

namespace velmor::host {

void drain_global_closures(Globals& globals) {
  std::vector<Value> removed;
  {
    auto writer = globals.try_write();
    if (!writer) return;
    // Names are gathered first because removing a binding would disturb the iteration over the
    // map.
    std::vector<std::string> names;
    for (const auto& [name, v] : *writer)
      if (v.is(vm::Tag::Closure)) names.push_back(name);
    for (const std::string& name : names)
      if (auto v = writer->remove(name)) removed.push_back(*v);
  }
  for (Value v : removed) vm::drop_value(v);
}

void drain_globals(Globals& globals, structs::StructRegistry* registry) {
  Globals::Map taken;
  {
    auto writer = globals.try_write();
    if (!writer) return;
    taken = writer->take_all();
  }
  std::vector<Value> values;
  values.reserve(taken.size());
  for (const auto& [name, v] : taken) values.push_back(v);
  taken.clear();
  for (Value v : values) {
    // Without a registry, struct instances take the same plain drop as other values.
    if (registry) vm::release_value(registry, v);
    else vm::drop_value(v);
  }
}

void drain_globals_batched(Globals& globals) { drain_globals(globals, vm::current_struct_registry()); }

int traverse_global_closures(const Globals& globals, visitproc visit, void* arg) {
  auto reader = globals.try_read();
  if (!reader) return 0;
  // A closure that something else holds too (a function value, a running frame, another name)
  // is not the map's to report: two reports would count its references twice.
  for (const auto& [name, v] : *reader) {
    if (!v.is(vm::Tag::Closure)) continue;
    if (const vm::FuncSlot* slot = vm::closure_of(v))
      if (int r = vm::traverse_owned_closure(*slot, visit, arg)) return r;
  }
  return 0;
}

void clear_vm_host(VMHost& host) {
  host.context.reset();
  host.module_policy.reset();
  host.import_loader.reset();
  // Runs after the three Python references are gone; the null registry selects the plain drop.
  if (host.globals) drain_globals(*host.globals, nullptr);
}

}  // namespace velmor::host
