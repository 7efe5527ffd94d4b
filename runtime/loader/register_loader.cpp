// Registration of module loading: the policy, loader, namespace, plugin and stub classes, and
// the host services through which every VM host binds `import` (and, until the metadata class
// is registered by its owner, a plain `META` object the pipeline can set `file` on).
#include <pybind11/pybind11.h>

#include "runtime/host/host_services.h"
#include "runtime/loader/import_loader.h"
#include "runtime/loader/py_module_policy.h"
#include "runtime/module_registration.h"
#include "runtime/plugin/native_plugin.h"

namespace velmor {

namespace py = pybind11;

namespace {

host::PyResult new_loader_service(const host::GlobalsRef& globals, PyObject* policy, PyObject* vlm_loader,
                                  uint64_t registry_key) {
  try {
    py::object loader = loader::new_import_loader(globals, policy, vlm_loader, registry_key);
    return vm::PyRef::steal(loader.release().ptr());
  } catch (py::error_already_set& e) {
    e.restore();
    return tl::unexpected(vm::PyError::fetch());
  }
}

host::PyResult new_context_loader_service(PyObject* context, uint64_t registry_key) {
  try {
    py::object loader = loader::new_context_import_loader(context, registry_key);
    return vm::PyRef::steal(loader.release().ptr());
  } catch (py::error_already_set& e) {
    e.restore();
    return tl::unexpected(vm::PyError::fetch());
  }
}

// A namespace object with free attributes, for hosts built before VelmorMeta exists. The
// class is types.SimpleNamespace, taken from sys.implementation (one of its instances) rather
// than by importing types, which would cost every run's start-up.
host::PyResult plain_meta() {
  PyObject* implementation = PySys_GetObject("implementation");  // borrowed
  if (!implementation) {
    PyErr_SetString(PyExc_RuntimeError, "lost sys.implementation");
    return tl::unexpected(vm::PyError::fetch());
  }
  PyObject* meta = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(Py_TYPE(implementation)));
  if (!meta) return tl::unexpected(vm::PyError::fetch());
  return vm::PyRef::steal(meta);
}

}  // namespace

void register_loader(py::module_& m) {
  loader::register_module_policy(m);
  plugin::register_plugin_classes(m);
  loader::register_import_loader(m);
  loader::register_nd_import_stub(m);
  loader::register_extension_context_proxy(m);
  host::HostServices& services = host::host_services();
  services.new_import_loader = new_loader_service;
  services.new_context_import_loader = new_context_loader_service;
  if (!services.make_velmor_meta) services.make_velmor_meta = plain_meta;
}

}  // namespace velmor
