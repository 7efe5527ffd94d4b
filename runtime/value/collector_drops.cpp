#include "runtime/value/collector_drops.h"

#include <Python.h>

#include <utility>

#include "runtime/value/vm_context.h"

namespace velmor::vm {

namespace collector_drops_detail {
bool g_waiting = false;
}

namespace {

std::vector<Value>& waiting_values() {
  // Never destroyed: a collection during interpreter shutdown may still defer.
  static auto* values = new std::vector<Value>;
  return *values;
}

bool g_call_scheduled = false;
bool g_draining = false;

// The pending call: a run in progress on this thread drains the values at its next poll or at
// its end instead, since Python code may run here in the middle of one of its steps.
int drain_from_pending_call(void*) {
  g_call_scheduled = false;
  if (current_run_nesting() == 0) drop_collector_values();
  return 0;
}

}  // namespace

void defer_collector_drops(std::vector<Value>&& values) {
  if (values.empty()) return;
  std::vector<Value>& queue = waiting_values();
  if (queue.empty()) {
    queue = std::move(values);
  } else {
    queue.insert(queue.end(), values.begin(), values.end());
  }
  values.clear();
  collector_drops_detail::g_waiting = true;
  // A full queue of pending calls leaves the values to the polls and the runs' ends.
  if (!g_call_scheduled) g_call_scheduled = Py_AddPendingCall(drain_from_pending_call, nullptr) == 0;
}

void drop_collector_values() {
  if (g_draining || !collector_drops_detail::g_waiting) return;
  g_draining = true;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // What the collector took belongs to no run in progress: a struct word among it (a map's, as
  // its last reference goes) counts in the registry of a run that is over, not in the one this
  // thread may be running now, so struct words are left alone here.
  context_detail::ThreadTables& thread = context_detail::thread_tables();
  structs::StructRegistry* const registry = std::exchange(thread.struct_registry, nullptr);
  std::vector<Value> batch;
  // A drop may run a finaliser whose garbage the collector clears in turn: those wait too.
  while (!waiting_values().empty()) {
    batch.clear();
    batch.swap(waiting_values());
    for (Value v : batch) drop_value(v);
  }
  collector_drops_detail::g_waiting = false;
  thread.struct_registry = registry;
  PyErr_Restore(type, value, traceback);
  g_draining = false;
}

std::size_t collector_drop_count() { return waiting_values().size(); }

}  // namespace velmor::vm
