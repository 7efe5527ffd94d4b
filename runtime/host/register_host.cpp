// Python surface of the hosts: the GlobalsProxy class, and `_debug_host_globals`, which hands
// out a proxy over a standalone globals map (empty, or filled by the builtins table) so that
// the map and the builtins can be inspected from Python without a pipeline.
#include <pybind11/pybind11.h>

#include "runtime/host/globals_proxy.h"
#include "runtime/host/vm_host.h"
#include "runtime/module_registration.h"

namespace velmor {

namespace py = pybind11;

void register_host(py::module_& m) {
  host::register_globals_proxy(m);
  m.def(
      "_debug_host_globals",
      [](bool builtins, py::object mirror) -> py::object {
        host::GlobalsRef globals;
        if (builtins) {
          auto built = host::build_host_builtins(nullptr, 0);
          if (!built) {
            std::move(built.error()).restore();
            throw py::error_already_set();
          }
          globals = (*built)->globals;
        } else {
          globals = host::GlobalsRef::make();
        }
        vm::PyRef held = mirror.is_none() ? vm::PyRef{} : vm::PyRef::borrow(mirror.ptr());
        auto proxy = host::make_globals_proxy(std::move(globals), std::move(held), 0);
        if (!proxy) {
          std::move(proxy.error()).restore();
          throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(proxy->release());
      },
      py::arg("builtins") = false, py::arg("mirror") = py::none(),
      "A GlobalsProxy over a new standalone globals map: empty, or with every host builtin bound.");
}

}  // namespace velmor
