/*
 * Swaps the calling thread's table pointers and type registry for those of another context and
 * returns the previous set, which has to be passed in again to restore it.
 */
#include "runtime/vm/vm_context.h"

namespace velmor::vm {

namespace context_detail {
thread_local constinit ThreadTables t_tables{};
}  // namespace context_detail

VmContext enter_vm_context(VmContext next) {
  context_detail::ThreadTables& t = context_detail::t_tables;
  // Captured before the assignments below overwrite the slots.
  VmContext previous{t.struct_registry, t.function_table, t.enum_symbols, t.enum_registry,
                     current_type_registry()};
  t.struct_registry = next.struct_registry;
  t.function_table = next.function_table;
  t.enum_symbols = next.enum_symbols;
  t.enum_registry = next.enum_registry;
  set_type_registry(std::move(next.variant_methods));
  return previous;
}

}  // namespace velmor::vm
