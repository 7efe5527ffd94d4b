#include "runtime/pipeline/pipeline_traverse.h"

#include <memory>
#include <unordered_map>
#include <vector>

#include "runtime/frames/native_scope.h"
#include "runtime/pipeline/pipeline_executor.h"
#include "runtime/value/object_table.h"

namespace velmor::pipeline {

namespace {

// One holder's walk: the words it meets are counted, and a slot, a closure cell or a scope is
// reported at the end only when the walk met every reference to it (a slot's handle words, a
// cell's strong references, a scope's holders), so that nothing another holder shares is
// reported twice. Cells and scopes the walk holds alone are opened in turn, their words counted
// with the rest.
class Walk {
 public:
  Walk(visitproc visit, void* arg) : visit_(visit), arg_(arg) {}

  int object(PyObject* o) { return o ? visit_(o, arg_) : 0; }

  void value(vm::Value v) {
    if (v.is(vm::Tag::Handle)) {
      ++slots_[v.index()];
    } else if (v.is(vm::Tag::Closure)) {
      if (const vm::FuncSlot* cell = vm::closure_of(v)) ++cells_[cell].met;
    }
  }

  void scope(const std::shared_ptr<vm::NativeScope>& s) {
    if (!s) return;
    Met& met = scopes_[s.get()];
    ++met.met;
    met.holders = s.use_count();
  }

  int finish() {
    for (bool opened = true; opened;) {
      opened = false;
      for (auto& [cell, met] : cells_) {
        if (met.opened || met.met != cell_strong_count(cell)) continue;
        met.opened = opened = true;
        if (int r = object(cell->py_code.get())) return r;
        if (int r = object(cell->context.get())) return r;
        scope(cell->scope);
      }
      for (auto& [s, met] : scopes_) {
        if (met.opened || met.met != met.holders) continue;
        met.opened = opened = true;
        if (int r = open_scope(*s)) return r;
      }
    }
    return vm::traverse_held_slots(slots_, visit_, arg_);
  }

 private:
  struct Met {
    int64_t met = 0;
    int64_t holders = 0;
    bool opened = false;
  };

  int open_scope(const vm::NativeScope& s) {
    if (s.bindings_flag.has_writer()) return 0;
    std::vector<vm::Value> bound;
    s.bindings_flag.acquire_read();
    for (const auto& [name, v] : s.bindings) bound.push_back(v);
    s.bindings_flag.release_read();
    for (vm::Value v : bound) value(v);
    if (s.parent.kind == vm::ScopeParentKind::Dict) return object(s.parent.dict.get());
    return 0;
  }

  visitproc visit_;
  void* arg_;
  std::unordered_map<uint32_t, uint32_t> slots_;
  // Node-based: entries stay put while opening one adds others.
  std::unordered_map<const vm::FuncSlot*, Met> cells_;
  std::unordered_map<const vm::NativeScope*, Met> scopes_;
};

}  // namespace

int traverse_executor(const PipelineExecutor& executor, visitproc visit, void* arg) {
  Walk walk(visit, arg);
  if (int r = walk.object(executor.host_context.get())) return r;
  if (const host::VMHost* host = executor.host.get()) {
    for (const vm::PyRef* ref : {&host->context, &host->module_policy, &host->import_loader})
      if (int r = walk.object(ref->get())) return r;
    if (host->globals)
      if (auto reader = host->globals->try_read())
        for (const auto& [name, v] : *reader) walk.value(v);
  }
  const vm::VM& machine = executor.vm;
  for (const auto& [name, v] : machine.globals) walk.value(v);
  for (uint32_t i = 0; i < machine.functions.size(); ++i) {
    const vm::FunctionEntry* entry = machine.functions.find(i);
    if (int r = walk.object(entry->context.get())) return r;
    walk.scope(entry->scope);
  }
  return walk.finish();
}

}  // namespace velmor::pipeline
