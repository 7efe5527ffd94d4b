// Python surface of the hosts: the GlobalsProxy class. (`_debug_host_globals`, a proxy over a
// standalone globals map, is with the other debug functions in runtime/debug/.)
#include <pybind11/pybind11.h>

#include "runtime/host/globals_proxy.h"
#include "runtime/module_registration.h"

namespace velmor {

void register_host(pybind11::module_& m) { host::register_globals_proxy(m); }

}  // namespace velmor
