#include "runtime/value/vm_context.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/value/deferred_decref.h"
#include "runtime/value/globals_messages.h"

namespace velmor::vm {

namespace context_detail {
thread_local constinit ThreadTables t_tables{};
}  // namespace context_detail

VmContext enter_vm_context(VmContext next) { return enter_vm_context(context_detail::thread_tables(), std::move(next)); }

VmContext enter_vm_context(context_detail::ThreadTables& t, VmContext next) {
  VariantMethodRegistry& variants = context_detail::variant_slot(t);
  // The slot keeps a reference of its own to the map it held: taken out, then copied back
  // when the thread keeps it (no count moves when there is none).
  VmContext previous{t.struct_registry, t.function_table, t.enum_symbols, t.enum_registry, std::move(variants)};
  if (next.struct_registry) t.struct_registry = next.struct_registry;
  if (next.function_table) t.function_table = next.function_table;
  if (next.enum_symbols) t.enum_symbols = next.enum_symbols;
  if (next.enum_registry) t.enum_registry = next.enum_registry;
  variants = next.keep_thread_variants ? previous.variant_methods : std::move(next.variant_methods);
  return previous;
}

void restore_vm_context(VmContext previous) { restore_vm_context(context_detail::thread_tables(), std::move(previous)); }

void restore_vm_context(context_detail::ThreadTables& t, VmContext previous) {
  t.struct_registry = previous.struct_registry;
  t.function_table = previous.function_table;
  t.enum_symbols = previous.enum_symbols;
  t.enum_registry = previous.enum_registry;
  // The old map goes after the slot is updated: its tables may hold the last reference to a
  // Python callable, and nothing must see the slot half-replaced meanwhile.
  VariantMethodRegistry old = std::exchange(context_detail::variant_slot(t), std::move(previous.variant_methods));
}

namespace {

// The slot lives in a thread_local whose destructor releases the held map at thread exit; the
// plain flag beside it stays readable after that, which is how a late use is caught.
thread_local constinit bool t_host_globals_destroyed = false;

struct CurrentHostGlobals {
  host::GlobalsRef held;
  ~CurrentHostGlobals() {
    t_host_globals_destroyed = true;
    context_detail::t_tables.host_globals = nullptr;
    held.reset();
  }
};
thread_local CurrentHostGlobals t_host_globals;

[[noreturn]] void slot_destroyed() {
  // Thread exit is no place to unwind from.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(host::msg::kCurrentGlobalsDestroyed.size()),
               host::msg::kCurrentGlobalsDestroyed.data());
  std::abort();
}

}  // namespace

namespace context_detail {

host::GlobalsRef* made_host_globals_slot(ThreadTables& thread) {
  if (t_host_globals_destroyed) return nullptr;
  share_table_until_thread_exit();  // the held map's values go at thread exit
  thread.host_globals = &t_host_globals.held;
  return thread.host_globals;
}

}  // namespace context_detail

void set_current_host_globals(context_detail::ThreadTables& thread, host::GlobalsRef globals) {
  host::GlobalsRef* slot = context_detail::host_globals_slot(thread);
  if (!slot) {
    globals.reset();
    slot_destroyed();
  }
  // The old reference goes after the slot is updated: its map may hold the last reference to
  // an object whose release runs code that looks at the slot.
  host::GlobalsRef old = std::exchange(*slot, std::move(globals));
}

void set_current_host_globals(host::GlobalsRef globals) {
  set_current_host_globals(context_detail::t_tables, std::move(globals));
}

host::GlobalsRef take_current_host_globals(context_detail::ThreadTables& thread) {
  host::GlobalsRef* slot = context_detail::host_globals_slot(thread);
  if (!slot) slot_destroyed();
  return std::exchange(*slot, host::GlobalsRef{});
}

host::GlobalsRef take_current_host_globals() { return take_current_host_globals(context_detail::t_tables); }

host::Globals* current_host_globals() {
  host::GlobalsRef* slot = context_detail::host_globals_slot(context_detail::t_tables);
  return slot ? slot->get() : nullptr;
}

}  // namespace velmor::vm
