// NdImportStub: what a Python callee receives in place of the import loader while an ND callback
// runs on a pool worker. It holds nothing, so it may be made, formatted and dropped on any
// thread; calling it is the one thing it refuses.
#include <pybind11/pybind11.h>

#include "runtime/loader/import_loader.h"
#include "runtime/loader/import_messages.h"
#include "runtime/module_registration.h"
#include "runtime/value/parallel_callback.h"

namespace velmor::loader {

namespace py = pybind11;

namespace {

struct NdImportStub {};

PyObject* make_stub() {
  try {
    return py::cast(NdImportStub{}, py::return_value_policy::move).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  }
}

bool is_import_loader(PyObject* object) { return py::isinstance<ImportLoader>(object); }

}  // namespace

void register_nd_import_stub(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  const std::string doc(msg::kStubDoc);
  py::class_<NdImportStub> nd_import_stub_class(m, "NdImportStub", py::is_final(), doc.c_str());
  define_members_on_first_use(nd_import_stub_class, +[](py::class_<NdImportStub>& cls) {
    cls.def("__call__",
             [](const NdImportStub&, const py::args&, const py::kwargs&) -> py::object {
               PyErr_SetString(PyExc_RuntimeError, std::string(vm::kImportInParallelCallback).c_str());
               throw py::error_already_set();
             })
        .def("__repr__", [](const NdImportStub&) { return std::string(msg::kStubRepr); })
        .def("__str__", [](const NdImportStub&) { return std::string(msg::kStubRepr); });
  });
  vm::ImportLoaderGuard& guard = vm::import_loader_guard();
  guard.is_import_loader = is_import_loader;
  guard.make_stub = make_stub;
}

}  // namespace velmor::loader
