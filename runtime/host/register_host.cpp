// Python surface of the hosts: the GlobalsProxy class and the ND recursion handles. (`_debug_host_globals`, a proxy over a
// standalone globals map, is with the other debug functions in runtime/debug/.)
#include <pybind11/pybind11.h>

#include "runtime/host/globals_proxy.h"
#include "runtime/host/nd_recur.h"
#include "runtime/host/nd_scheduler.h"
#include "runtime/module_registration.h"

namespace velmor {

void register_host(pybind11::module_& m) {
  host::register_globals_proxy(m);
  add_type_object(m, "NDVmDecl", host::nd_vm_decl_type);
  add_type_object(m, "NDVmRecur", host::nd_vm_recur_type);
  add_type_object(m, "NDParallelDecl", host::nd_parallel_decl_type);
  add_type_object(m, "NDParallelRecur", host::nd_parallel_recur_type);
  add_type_object(m, "NDState", host::nd_state_type);
  add_type_object(m, "NDFuture", host::nd_future_type);
  add_type_object(m, "NDRecur", host::nd_recur_type);
  add_type_object(m, "NDScheduler", host::nd_scheduler_type);
  add_type_object(m, "NDDeclaration", host::nd_declaration_type);
}

}  // namespace velmor
