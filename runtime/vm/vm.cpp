#include "runtime/vm/vm.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

#include "runtime/frames/native_scope.h"
#include "runtime/frames/scope_keeper.h"
#include "runtime/value/object_table.h"
#include "runtime/vm/calls/closure_sweep.h"
#include "runtime/vm/calls/function_creation.h"
#include "runtime/vm/vm_error_records.h"
#include "runtime/vm/vm_messages.h"

namespace velmor::vm {

VM::VM()
    : source_name(msg::kDefaultSourceName),
      struct_registry(structs::StructRegistry::create()),
      interrupt(std::make_shared<std::atomic<bool>>(false)) {
  frames.reserve(kFramePoolLimit);
  hooks.stack_check_enabled = std::getenv(kStackCheckEnv) != nullptr ? 1 : 0;
}

VM::~VM() {
  // The loop heads this VM's JIT quieted go back first, while everything their code may hold
  // can still be released.
  jit_quiet_heads.restore();
  // Then the globals: their values may be struct instances, released through the registry
  // that is still here.
  VmGlobals taken = std::exchange(globals, VmGlobals{});
  for (auto& [name, v] : taken) release_vm_value(*this, v);
  taken.clear();
  // Emptied where they stand: the pool goes too, and teardown must not allocate.
  for (Frame& frame : frames) release_in_place(frame, struct_registry.get());
  frames.clear();
  frame_pool.frames.clear();
  // Nothing can sweep this VM's escaped closures after it: free the cycles nothing else holds
  // now; those still reachable from outside stay intact, as orphans. The sweep needs memory of
  // its own; without it (a run that ended for want of memory) the closures are left as they are.
  try {
    adopt_orphan_closures(take_escaped_closures(*this));
  } catch (const std::bad_alloc&) {
  }
  forget_vm_tables(struct_registry.get(), &functions, &interned_names, &enum_registry);
}

VmContext VM::run_context() const {
  return VmContext{struct_registry.get(), const_cast<FunctionTable*>(&functions),
                   const_cast<enums::EnumSymbolTable*>(&interned_names),
                   const_cast<enums::EnumRegistry*>(&enum_registry), variant_methods,
                   /*keep_thread_variants=*/!variant_methods};
}

void forget_vm_tables(const structs::StructRegistry* registry, const FunctionTable* functions,
                      const enums::EnumSymbolTable* symbols, const enums::EnumRegistry* enums) {
  context_detail::ThreadTables& t = context_detail::t_tables;
  if (registry && t.struct_registry == registry) t.struct_registry = nullptr;
  if (functions && t.function_table == functions) t.function_table = nullptr;
  if (symbols && t.enum_symbols == symbols) t.enum_symbols = nullptr;
  if (enums && t.enum_registry == enums) t.enum_registry = nullptr;
}

void enable_jit(VM& vm, uint32_t threshold) {
  vm.hooks.jit_enabled = 1;
  vm.hot_detector = jit::HotCounter(threshold);
  vm.current_code_id = 0;
  vm.hot_threshold = threshold;
  vm.jit_quiet_stamp = jit::next_quiet_stamp();
  vm.jit_quiet_heads.restore();  // the counts start again
  std::lock_guard lock(vm.jit_mutex);
  if (!vm.jit) vm.jit.emplace(threshold);
}

void disable_jit(VM& vm) {
  vm.hooks.jit_enabled = 0;
  vm.hooks.jit_recording = 0;
  vm.hot_detector = jit::HotCounter(kDefaultHotThreshold);
  vm.current_code_id = 0;
  vm.hot_threshold = kDefaultHotThreshold;
  vm.trace_recorder = jit::TraceRecorder();
  vm.pending_scope_load.reset();
  vm.recorded_loop_header = 0;
  vm.guard_failed_header.reset();
  vm.traced_function_key.reset();
  vm.pending_function_trace.reset();
  vm.jit_quiet_stamp = ~uint64_t{0};
  vm.jit_quiet_heads.restore();
  std::lock_guard lock(vm.jit_mutex);
  vm.jit.reset();
}

void set_current_code_id(VM& vm, uint64_t id) {
  if (!vm.hooks.jit_enabled) return;
  vm.current_code_id = id;
  vm.hot_detector.set_code_identity(id);
  std::lock_guard lock(vm.jit_mutex);
  if (vm.jit) vm.jit->set_current_code_id(id);
}

void set_debug_callback(VM& vm, PyRef callback) {
  if (callback.get() == Py_None) callback.reset();
  vm.hooks.debug_armed = callback ? 1 : 0;
  vm.debug_callback = std::move(callback);
}

void record_vm_error(VM& vm, const VMError& error) {
  std::optional<ErrorDescription> description = describe_error(error);
  if (!description) return;
  std::vector<CallSite> call_stack;
  call_stack.reserve(vm.call_stack.size());
  for (const CallRecord& r : vm.call_stack) call_stack.push_back(CallSite{std::string(r.name()), r.start_byte});
  vm.last_error = ErrorContext{std::move(description->error_type), std::move(description->message),
                               std::move(call_stack), vm.current_start_byte};
}

void release_vm_value(VM& vm, Value v) { release_value(vm.struct_registry.get(), v); }

void release_vm_functions(VM& vm) {
  for (uint32_t i = 0; i < vm.functions.size(); ++i) {
    FunctionEntry* entry = vm.functions.find(i);
    entry->context.reset();
    if (entry->scope) scope_clear(*entry->scope);
  }
  VmGlobals taken = std::exchange(vm.globals, VmGlobals{});
  host::note_names_changed();
  for (auto& [name, v] : taken) release_vm_value(vm, v);
}

void note_global_written_above(VM& vm, std::string_view name) {
  if (vm.frames.empty()) return;
  std::vector<std::string>& written = vm.globals_written_above;
  written.emplace_back(name);
  // A long-running callee storing the same few names over and over keeps one entry for each.
  if (written.size() >= 64 && written.size() > 2 * vm.globals.size()) {
    std::sort(written.begin(), written.end());
    written.erase(std::unique(written.begin(), written.end()), written.end());
  }
}

void note_escaped_closure(VM& vm, WeakCellRef<FuncSlot> closure) {
  EscapedClosures& list = vm.escaped_closures;
  std::lock_guard<std::mutex> lock(list.mutex);
  if (list.broken) return;
  try {
    list.closures.push_back(std::move(closure));
  } catch (...) {
    list.broken = true;
    throw;
  }
}

std::vector<WeakCellRef<FuncSlot>> take_escaped_closures(VM& vm) {
  EscapedClosures& list = vm.escaped_closures;
  std::lock_guard<std::mutex> lock(list.mutex);
  if (list.broken) return {};
  return std::exchange(list.closures, {});
}

// What the VM holds alone: a scope or a closure cell that something else shares (a function
// value, a running frame) is not its to report, since two reports count one reference twice.
int traverse_vm(const VM& vm, visitproc visit, void* arg) {
  for (uint32_t i = 0; i < vm.functions.size(); ++i) {
    const FunctionEntry* entry = vm.functions.find(i);
    if (entry->context) Py_VISIT(entry->context.get());
    if (entry->scope && entry->scope.use_count() == 1)
      if (int r = traverse_scope_bindings(*entry->scope, visit, arg)) return r;
  }
  for (const auto& [name, v] : vm.globals) {
    if (!v.is(Tag::Closure)) continue;
    if (const FuncSlot* slot = closure_of(v))
      if (int r = traverse_owned_closure(*slot, visit, arg)) return r;
  }
  return traverse_handles(vm.globals, [](const auto& entry) -> Value { return entry.second; }, visit, arg);
}

}  // namespace velmor::vm
