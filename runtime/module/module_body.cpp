#include "runtime/module/module_body.h"

#include <exception>
#include <string>
#include <string_view>

#include "runtime/context/embedding_messages.h"
#include "runtime/module/lazy_types.h"
#include "runtime/module/module_constants.h"
#include "runtime/module/module_order.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_ref.h"

namespace py = pybind11;

namespace velmor::embedding {

namespace {

// The staging module, made by the first import and kept for the process.
PyObject* staged_contents = nullptr;

// pybind11 asks the module for `__module__` (then `__name__`) for every class and function it
// makes there; a module lacks it, and the miss formats an AttributeError message each time.
// While the areas register, the staging module answers with its name, which is what the
// `__name__` fallback gives.
bool run_area_registrations(PyObject* staging, AreaRegistration register_areas) {
  vm::PyRef name = vm::PyRef::steal(PyModule_GetNameObject(staging));
  if (!name || PyObject_SetAttrString(staging, "__module__", name.get()) < 0) return false;
  try {
    py::module_ m = py::reinterpret_borrow<py::module_>(staging);
    register_areas(m);
    return PyObject_DelAttrString(staging, "__module__") == 0;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return false;
}

// The areas' registrations, made once per process.
PyObject* staging_module(PyObject* module, AreaRegistration register_areas) {
  if (staged_contents) return staged_contents;
  vm::PyRef name = vm::PyRef::steal(PyModule_GetNameObject(module));
  if (!name) return nullptr;
  vm::PyRef staging = vm::PyRef::steal(PyModule_NewObject(name.get()));
  if (!staging || !run_area_registrations(staging.get(), register_areas)) return nullptr;
  staged_contents = staging.release();
  return staged_contents;
}

// The additions to one module object: each published name is appended to __all__ (made on the
// first addition) before the attribute is set.
class ModuleFiller {
 public:
  ModuleFiller(PyObject* module, PyObject* staging) : module_(module), staging_(staging) {}

  // Steals `value`. An unpublished name is bound without entering __all__.
  bool add(std::string_view name, PyObject* value, bool published = true) {
    vm::PyRef held = vm::PyRef::steal(value);
    if (!held) return false;
    holds_lazy_types_ = holds_lazy_types_ || is_lazy_type(held.get());
    vm::PyRef key = vm::PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!key) return false;
    if (!published) return PyObject_SetAttr(module_, key.get(), held.get()) == 0;
    if (!all_) {
      all_ = vm::PyRef::steal(PyList_New(0));
      if (!all_ || PyObject_SetAttrString(module_, std::string(msg::kAllName).c_str(), all_.get()) < 0) return false;
    }
    return PyList_Append(all_.get(), key.get()) == 0 && PyObject_SetAttr(module_, key.get(), held.get()) == 0;
  }

  // The staged object of `name`, when an area has built it.
  bool add_staged(std::string_view name, bool published = true) {
    vm::PyRef key = vm::PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!key) return false;
    PyObject* staged = PyDict_GetItemWithError(PyModule_GetDict(staging_), key.get());
    if (!staged) return !PyErr_Occurred();
    return add(name, bind_staged(staged), published);
  }

  // Names an area registered outside the published order (debugging aids such as
  // _debug_host_globals): bound after the published classes and functions, before the
  // constants, and kept out of __all__.
  bool add_unlisted() {
    vm::PyRef keys = vm::PyRef::steal(PyDict_Keys(PyModule_GetDict(staging_)));
    if (!keys) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
      PyObject* key = PyList_GET_ITEM(keys.get(), i);
      if (!PyUnicode_Check(key)) continue;
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(key, &size);
      if (!data) return false;
      const std::string_view name(data, static_cast<size_t>(size));
      if (name.starts_with("__") || find_module_entry(name) || is_handed_out_class(name)) continue;
      if (!add_staged(name, /*published=*/false)) return false;
    }
    return true;
  }

  // The module binds the classes whose stand-ins it holds at their first read.
  bool finish() { return !holds_lazy_types_ || bind_lazy_types_on_first_read(module_); }

 private:
  // A function whose `self` is the staging module is bound to this module instead; anything
  // else is the staged object itself. New reference.
  PyObject* bind_staged(PyObject* staged) {
    if (PyCFunction_Check(staged) && PyCFunction_GET_SELF(staged) == staging_) {
      vm::PyRef module_name = vm::PyRef::steal(PyModule_GetNameObject(module_));
      if (!module_name) return nullptr;
      return PyCFunction_NewEx(reinterpret_cast<PyCFunctionObject*>(staged)->m_ml, module_, module_name.get());
    }
    return Py_NewRef(staged);
  }

  PyObject* module_;
  PyObject* staging_;
  vm::PyRef all_;
  bool holds_lazy_types_ = false;
};

PyObject* build_constant(std::string_view name) {
  if (name == "OPCODES") return opcodes_dict();
  return jit_pure_builtins_tuple();
}

}  // namespace

int module_body(PyObject* module, AreaRegistration register_areas) {
  // Before any word is made: a character's str read from then on takes its pinned slot.
  vm::object_table().pin_characters();
  PyObject* staging = staging_module(module, register_areas);
  if (!staging) return -1;
  ModuleFiller filler(module, staging);
  bool unlisted_added = false;
  for (const ModuleEntry& entry : kModuleOrder) {
    if (entry.kind != ModuleEntryKind::Constant) {
      if (!filler.add_staged(entry.name)) return -1;
      continue;
    }
    if (!unlisted_added) {
      if (!filler.add_unlisted()) return -1;
      unlisted_added = true;
    }
    if (!filler.add(entry.name, build_constant(entry.name))) return -1;
  }
  return filler.finish() ? 0 : -1;
}

}  // namespace velmor::embedding
