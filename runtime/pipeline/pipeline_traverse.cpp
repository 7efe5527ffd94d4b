#include "runtime/pipeline/pipeline_traverse.h"

#include <unordered_set>

#include "runtime/frames/native_scope.h"
#include "runtime/pipeline/pipeline_executor.h"
#include "runtime/value/object_table.h"

namespace velmor::pipeline {

namespace {

class Walk {
 public:
  Walk(visitproc visit, void* arg) : visit_(visit), arg_(arg) {}

  int object(PyObject* o) { return o ? visit_(o, arg_) : 0; }

  int value(vm::Value v) {
    if (v.is(vm::Tag::Handle)) return slots_.insert(v.index()).second ? vm::traverse_handle(v, visit_, arg_) : 0;
    if (!v.is(vm::Tag::Closure)) return 0;
    const vm::FuncSlot* cell = vm::closure_of(v);
    if (!cell || !cells_.insert(cell).second) return 0;
    if (int r = object(cell->py_code.get())) return r;
    if (int r = object(cell->context.get())) return r;
    return cell->scope ? scope(*cell->scope) : 0;
  }

  int scope(const vm::NativeScope& s) {
    if (!scopes_.insert(&s).second || s.bindings_flag.has_writer()) return 0;
    std::vector<vm::Value> bound;
    s.bindings_flag.acquire_read();
    for (const auto& [name, v] : s.bindings) bound.push_back(v);
    s.bindings_flag.release_read();
    for (vm::Value v : bound)
      if (int r = value(v)) return r;
    if (s.parent.kind == vm::ScopeParentKind::Dict) return object(s.parent.dict.get());
    return 0;
  }

 private:
  visitproc visit_;
  void* arg_;
  std::unordered_set<uint32_t> slots_;
  std::unordered_set<const vm::FuncSlot*> cells_;
  std::unordered_set<const vm::NativeScope*> scopes_;
};

}  // namespace

int traverse_executor(const PipelineExecutor& executor, visitproc visit, void* arg) {
  Walk walk(visit, arg);
  if (int r = walk.object(executor.host_context.get())) return r;
  if (const host::VMHost* host = executor.host.get()) {
    for (const vm::PyRef* ref : {&host->context, &host->module_policy, &host->import_loader})
      if (int r = walk.object(ref->get())) return r;
    if (host->globals) {
      std::vector<vm::Value> bound;
      if (auto reader = host->globals->try_read())
        for (const auto& [name, v] : *reader) bound.push_back(v);
      for (vm::Value v : bound)
        if (int r = walk.value(v)) return r;
    }
  }
  const vm::VM& machine = executor.vm;
  for (const auto& [name, v] : machine.globals)
    if (int r = walk.value(v)) return r;
  for (uint32_t i = 0; i < machine.functions.size(); ++i) {
    const vm::FunctionEntry* entry = machine.functions.find(i);
    if (int r = walk.object(entry->context.get())) return r;
    if (entry->scope)
      if (int r = walk.scope(*entry->scope)) return r;
  }
  return 0;
}

}  // namespace velmor::pipeline
