// The thread's VM context: which StructRegistry, FunctionTable, EnumSymbolTable, EnumRegistry
// and VariantMethodRegistry give struct, function and enum words their meaning on this thread.
// A VM installs its own when it starts running on a thread and puts the previous ones back
// when it stops (VmContextScope), so nested and interleaved VMs each see theirs.
//
// The tables are owned by their VM; the thread only points at them while the VM runs. The
// variant-method map is the exception: the thread holds a reference of its own.
//
// Besides the tables, the thread keeps the run state that the hosts and the ND engine share:
// the globals of the host whose code runs here (`current_host_globals`), the ND recursion
// depth, the marker that an ND lambda is being called and the flag that this thread computes
// one element of a thread-parallel ND operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "runtime/value/collector_drops.h"
#include "runtime/value/globals.h"
#include "runtime/value/variant_method_registry.h"

namespace velmor::structs {
class StructRegistry;
}
namespace velmor::enums {
class EnumSymbolTable;
class EnumRegistry;
}  // namespace velmor::enums

namespace velmor::vm {

class FunctionTable;

struct VmContext {
  structs::StructRegistry* struct_registry = nullptr;
  FunctionTable* function_table = nullptr;
  enums::EnumSymbolTable* enum_symbols = nullptr;
  enums::EnumRegistry* enum_registry = nullptr;
  VariantMethodRegistry variant_methods;
  // The thread keeps the map it has (variant_methods is then unused): a VM without a map of
  // its own runs with its caller's.
  bool keep_thread_variants = false;
};

// The snapshot a parallel ND element takes to the pool thread that computes it. Installs `next`
// on the calling thread and returns what was installed before; a null table in `next` leaves
// that slot as it is (the variant-method map is always installed).
VmContext enter_vm_context(VmContext next);
// Puts back a context returned by enter_vm_context: every slot, null ones included.
void restore_vm_context(VmContext previous);

namespace context_detail {
struct ThreadTables;
}
// The same on the thread whose slot the caller already holds.
VmContext enter_vm_context(context_detail::ThreadTables& thread, VmContext next);
void restore_vm_context(context_detail::ThreadTables& thread, VmContext previous);

class VmContextScope {
 public:
  explicit VmContextScope(VmContext next) : saved_(enter_vm_context(std::move(next))) {}
  VmContextScope(context_detail::ThreadTables& thread, VmContext next)
      : thread_(&thread), saved_(enter_vm_context(thread, std::move(next))) {}
  ~VmContextScope() {
    if (thread_) restore_vm_context(*thread_, std::move(saved_));
    else restore_vm_context(std::move(saved_));
  }
  VmContextScope(const VmContextScope&) = delete;
  VmContextScope& operator=(const VmContextScope&) = delete;

 private:
  context_detail::ThreadTables* thread_ = nullptr;
  VmContext saved_;
};

namespace context_detail {
// The ND engine's state of the thread (see the accessors below).
struct NdThreadState {
  uint32_t recursion_depth = 0;
  bool call_marker = false;
  bool parallel = false;
};
// What NestedRunGuard keeps per thread: the lowest address of the stack (0 until found, 1 when
// it cannot be known) and the nested runs in progress.
struct ThreadRuns {
  std::uintptr_t stack_low = 0;
  std::size_t nested = 0;
};
// Everything the thread's calls and runs reach lives in this one slot, so that a call from
// Python reaches the thread-local block once and passes the slot along.
struct ThreadTables {
  structs::StructRegistry* struct_registry = nullptr;
  FunctionTable* function_table = nullptr;
  enums::EnumSymbolTable* enum_symbols = nullptr;
  enums::EnumRegistry* enum_registry = nullptr;
  // Runs of execute_code / call_code in progress on this thread (outermost = 1).
  uint32_t run_nesting = 0;
  // The thread's variant-method map and host-globals slot, which live in thread_locals with
  // destructors (they hold references to release at thread exit): null until first reached on
  // the thread and again once destroyed, so that a use reaches the thread-local block once.
  VariantMethodRegistry* variant_methods = nullptr;
  host::GlobalsRef* host_globals = nullptr;
  NdThreadState nd;
  ThreadRuns runs;
  // The spares of calls from Python (vm_function_call.cpp) and the Python thread state they
  // belong to: null until the first call on the thread.
  void* spares_state = nullptr;
  void* spares = nullptr;
  // The VM (vm::VM) of the innermost run in progress on the thread; null outside runs.
  void* running_vm = nullptr;
};
// Plain pointers, so reading them costs a TLS load and no initialisation check.
extern thread_local constinit ThreadTables t_tables;
// The thread's slot, its address reached once. In this dynamically loaded library each reach
// is a call, and the compiler would rather make that call again after every call in between
// than keep the address: the empty asm makes it a value it must keep.
inline ThreadTables& thread_tables() {
  ThreadTables* t = &t_tables;
  asm("" : "+r"(t));
  return *t;
}
// The thread's variant-method map (first use on the thread makes it; fatal once destroyed).
VariantMethodRegistry& made_variant_slot(ThreadTables& thread);
inline VariantMethodRegistry& variant_slot(ThreadTables& thread) {
  if (thread.variant_methods) [[likely]] return *thread.variant_methods;
  return made_variant_slot(thread);
}
// The thread's host-globals slot, or null once destroyed (at thread exit).
host::GlobalsRef* made_host_globals_slot(ThreadTables& thread);
inline host::GlobalsRef* host_globals_slot(ThreadTables& thread) {
  if (thread.host_globals) [[likely]] return thread.host_globals;
  return made_host_globals_slot(thread);
}
}  // namespace context_detail

inline structs::StructRegistry* current_struct_registry() { return context_detail::t_tables.struct_registry; }
inline FunctionTable* current_function_table() { return context_detail::t_tables.function_table; }
inline enums::EnumSymbolTable* current_enum_symbols() { return context_detail::t_tables.enum_symbols; }
inline enums::EnumRegistry* current_enum_registry() { return context_detail::t_tables.enum_registry; }
// Above 0 exactly while a VM run is in progress on this thread; tells a nested run from the
// outermost one.
inline uint32_t current_run_nesting() { return context_detail::t_tables.run_nesting; }

// Counts one run for its lifetime.
class RunNestingScope {
 public:
  RunNestingScope() : RunNestingScope(context_detail::thread_tables()) {}
  explicit RunNestingScope(context_detail::ThreadTables& thread) : thread_(thread) { ++thread_.run_nesting; }
  // The end of the thread's outermost run is a safe point for what the collector let go of.
  ~RunNestingScope() {
    if (thread_.run_nesting > 0 && --thread_.run_nesting == 0 && collector_drops_waiting()) [[unlikely]]
      drop_collector_values();
  }
  RunNestingScope(const RunNestingScope&) = delete;
  RunNestingScope& operator=(const RunNestingScope&) = delete;
  // current_run_nesting(), this run included.
  uint32_t depth() const { return thread_.run_nesting; }

 private:
  context_detail::ThreadTables& thread_;
};

// Clears every table pointer of this thread that points at one of the given tables (a VM
// that is going away); null arguments match nothing.
void forget_vm_tables(const structs::StructRegistry* registry, const FunctionTable* functions,
                      const enums::EnumSymbolTable* symbols, const enums::EnumRegistry* enums);

// Makes `registry` the thread's current StructRegistry until the scope ends (the rest of the
// context stays).
class StructRegistryScope {
 public:
  explicit StructRegistryScope(structs::StructRegistry* registry)
      : saved_(context_detail::t_tables.struct_registry) {
    context_detail::t_tables.struct_registry = registry;
  }
  ~StructRegistryScope() { context_detail::t_tables.struct_registry = saved_; }
  StructRegistryScope(const StructRegistryScope&) = delete;
  StructRegistryScope& operator=(const StructRegistryScope&) = delete;

 private:
  structs::StructRegistry* saved_;
};

// The globals of the host whose code runs on this thread. The slot owns its reference; setting
// it releases the one held before. Emptied by passing an empty reference.
void set_current_host_globals(host::GlobalsRef globals);
void set_current_host_globals(context_detail::ThreadTables& thread, host::GlobalsRef globals);
// Moves the reference out, leaving the slot empty.
host::GlobalsRef take_current_host_globals();
host::GlobalsRef take_current_host_globals(context_detail::ThreadTables& thread);
// The map in the slot (not a new reference), or null.
host::Globals* current_host_globals();

// ND recursion calls may nest this deep on one thread.
inline constexpr uint32_t kNdRecursionLimit = 300;


inline uint32_t nd_recursion_depth() { return context_detail::t_tables.nd.recursion_depth; }
// One more ND recursion level, or false (and no change) at the limit.
inline bool enter_nd_recursion() {
  if (context_detail::t_tables.nd.recursion_depth >= kNdRecursionLimit) return false;
  ++context_detail::t_tables.nd.recursion_depth;
  return true;
}
inline void leave_nd_recursion() { --context_detail::t_tables.nd.recursion_depth; }

inline bool nd_call_marker() { return context_detail::t_tables.nd.call_marker; }
inline void set_nd_call_marker(bool on) { context_detail::t_tables.nd.call_marker = on; }
// Reads and clears the marker (what a VMFunction call does on entry).
inline bool take_nd_call_marker() { return std::exchange(context_detail::t_tables.nd.call_marker, false); }

inline bool nd_parallel_flag() { return context_detail::t_tables.nd.parallel; }
inline void set_nd_parallel_flag(bool on) { context_detail::t_tables.nd.parallel = on; }

}  // namespace velmor::vm
