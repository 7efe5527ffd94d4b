// The extension hook and its context proxy. A module imported by the loader that declares
// `__velmor_extension__` as a dict is handed to the product package's `load_extension` with a
// proxy through which registration code writes into the program's globals (and the Python
// context's, when one is attached) and reaches the rest of the context.
#include <fmt/format.h>

#include "runtime/host/globals_proxy.h"
#include "runtime/loader/import_loader.h"
#include "runtime/loader/import_messages.h"
#include "runtime/module_registration.h"
#include "runtime/value/py_error.h"

namespace velmor::loader {

namespace py = pybind11;

namespace {

struct ExtensionContextProxy {
  py::object globals;
  py::object extensions;
  py::object context;  // null when none is attached
};

py::object proxy_getattr(const ExtensionContextProxy& self, const std::string& name) {
  if (name == "_extensions") return self.extensions;
  if (name == "globals") return self.globals;
  if (!self.context) {
    vm::set_error_text(PyExc_AttributeError, fmt::format(msg::kProxyNoAttribute, name));
    throw py::error_already_set();
  }
  return self.context.attr(name.c_str());
}

}  // namespace

void run_extension_hook(ImportLoader& loader, py::handle module) {
  PyObject* marker = PyObject_GetAttrString(module.ptr(), "__velmor_extension__");
  if (!marker) {
    PyErr_Clear();
    return;
  }
  py::object held = py::reinterpret_steal<py::object>(marker);
  if (!PyDict_Check(marker)) return;
  py::module_ extensions_module = py::module_::import("velmor.extensions");
  vm::PyRef mirror;
  py::object tracking;
  if (loader.context) {
    py::object context_globals = loader.context.attr("globals");
    mirror = vm::PyRef::steal(context_globals.release().ptr());
    PyObject* existing = PyObject_GetAttrString(loader.context.ptr(), "_extensions");
    if (existing) tracking = py::reinterpret_steal<py::object>(existing);
    else PyErr_Clear();
  }
  if (!tracking) tracking = py::dict();
  host::GlobalsRef map = loader.globals.lock();
  if (!map) {
    vm::set_error_text(PyExc_RuntimeError, msg::kGlobalsGone);
    throw py::error_already_set();
  }
  auto proxy = host::make_globals_proxy(std::move(map), std::move(mirror), loader.registry_key);
  if (!proxy) {
    std::move(proxy.error()).restore();
    throw py::error_already_set();
  }
  py::object proxy_object = py::reinterpret_steal<py::object>(proxy->release());
  py::object context_proxy = py::cast(ExtensionContextProxy{proxy_object, tracking, loader.context},
                                      py::return_value_policy::move);
  extensions_module.attr("load_extension")(module, context_proxy);
}

void register_extension_context_proxy(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  const std::string doc(msg::kProxyDoc);
  py::class_<ExtensionContextProxy> extension_context_proxy_class(m, "ExtensionContextProxy", py::is_final(), doc.c_str());
  define_members_on_first_use(extension_context_proxy_class, +[](py::class_<ExtensionContextProxy>& cls) {
    cls.def("__getattr__", &proxy_getattr, py::arg("name"));
  });
  // Made only by the hook, never looked up through the module.
  use_bare_class_name(m, "ExtensionContextProxy");
}

}  // namespace velmor::loader
