// Loading a package: its manifest decides the entry point and, optionally, the names the
// importer sees. The manifest rules live in core/loader; here they meet Python.
#include <fmt/format.h>

#include "core/ir/utf8.h"
#include "core/loader/package_manifest.h"
#include "runtime/loader/import_loader.h"
#include "runtime/loader/import_messages.h"
#include "runtime/plugin/module_namespace.h"
#include "runtime/value/py_error.h"

namespace velmor::loader {

namespace py = pybind11;

namespace {

// Never returns: an unreadable package or a missing entry file becomes FileNotFoundError, and any
// other kind ValueError.
[[noreturn]] void raise_package_error(const PackageError& error) {
  PyObject* kind = PyExc_ValueError;
  if (error.kind == PackageErrorKind::Unreadable || error.kind == PackageErrorKind::EntryMissing)
    kind = PyExc_FileNotFoundError;
  // The Python error must be set before the throw, because error_already_set picks up the pending
  // error when it is constructed.
  vm::set_error_text(kind, error.message);
  throw py::error_already_set();
}

}  // namespace

py::object load_package(py::handle vlm_loader, const std::string& dir, const std::string& name) {
  auto manifest = read_package_manifest(dir, name);
  if (!manifest) raise_package_error(manifest.error());
  auto entry = package_entry_path(dir, name, manifest->entry);
  if (!entry) raise_package_error(entry.error());
  // Tested only after the manifest and entry path have passed, so a broken package reports its own
  // error even when no loader was given.
  if (!vlm_loader || vlm_loader.is_none()) {
    vm::set_error_text(PyExc_RuntimeError, msg::kNoVlmLoader);
    throw py::error_already_set();
  }
  py::object module = py::reinterpret_borrow<py::object>(vlm_loader)(py::str(ir::utf8_lossy(*entry)), py::str(name));
  // A manifest without an include list hands back the loader's result itself; a list that is
  // present but empty still yields a new, empty namespace.
  if (!manifest->include) return module;
  plugin::ModuleNamespace space(name);
  for (const std::string& export_name : *manifest->include) {
    PyObject* value = PyObject_GetAttrString(module.ptr(), export_name.c_str());
    // A name that cannot be read is left out, not reported: including a and b from a module that
    // has only a gives a namespace with a alone. The error is cleared so that it is not still
    // pending in later Python calls.
    if (!value) {
      PyErr_Clear();
      continue;
    }
    space.set(export_name, py::reinterpret_steal<py::object>(value));
  }
  return plugin::make_namespace(std::move(space));
}

}  // namespace velmor::loader
