// Python surface of the pragmas: the classes PragmaType, Pragma and PragmaContext, the module
// function pragma_directives, and the access through which VelmorRuntime reads a context's
// switches.
#include <Python.h>
#include <pybind11/pybind11.h>

#include "core/pragma/pragma_kind.h"
#include "runtime/context/pragma_switches.h"
#include "runtime/context/use_claim.h"
#include "runtime/module_registration.h"
#include "runtime/pragma/pragma_context.h"
#include "runtime/pragma/pragma_messages.h"
#include "runtime/pragma/pragma_object.h"
#include "runtime/pragma/pragma_type.h"

namespace velmor {

namespace {

// Lists the directive names in table order, leaving out the kinds that have none. Each call builds
// a new list.
PyObject* pragma_directives(PyObject*, PyObject*) {
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  for (const pragma::PragmaKindInfo& info : pragma::kPragmaKinds) {
    if (info.directive.empty()) continue;
    PyObject* name = PyUnicode_FromStringAndSize(info.directive.data(), static_cast<Py_ssize_t>(info.directive.size()));
    if (!name || PyList_Append(list, name) < 0) {
      Py_XDECREF(name);
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_Append took its own reference, so the one from creation is given up here.
    Py_DECREF(name);
  }
  return list;
}

PyMethodDef pragma_functions[] = {
    {"pragma_directives", pragma_directives, METH_NOARGS, pragma::doc::kPragmaDirectives},
    {nullptr, nullptr, 0, nullptr},
};

bool read_switches(PyObject* object, embedding::PragmaSwitches* out) {
  auto* context = reinterpret_cast<pragma::PragmaContextObject*>(object);
  embedding::SharedUse use(context->claim);
  if (!use) return false;
  const pragma::PragmaScalars& s = context->state.scalars;
  *out = {s.tco_enabled, s.optimize_level, s.debug_mode, s.jit_enabled, s.cache_enabled};
  return true;
}

}  // namespace

// The classes are passed as functions returning the type, not as finished types. The last step
// hands the runtime the type function and read_switches as a pair, the first identifying the class
// whose objects the second may be given.
void register_pragma_classes(pybind11::module_& m) {
  add_type_object(m, "PragmaType", pragma::pragma_type_type_object);
  add_type_object(m, "Pragma", pragma::pragma_type_object);
  add_type_object(m, "PragmaContext", pragma::pragma_context_type_object);
  add_module_functions(m, pragma_functions);
  embedding::install_pragma_context_access({pragma::pragma_context_type_object, read_switches});
}

}  // namespace velmor
