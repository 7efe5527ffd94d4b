// Registers the classes of functions, scopes and code objects on module _vorn: CodeObject,
// VMFunction and ClosureScope. The types are made on first use by their own files; this only
// adds them to the module.
#include <pybind11/pybind11.h>

#include "runtime/code/py_code_object.h"
#include "runtime/frames/closure_scope.h"
#include "runtime/frames/vm_function.h"
#include "runtime/module_registration.h"

namespace velmor {

void register_code_objects(pybind11::module_& m) {
  auto add = [&m](const char* name, PyTypeObject* type) {
    m.add_object(name, pybind11::reinterpret_borrow<pybind11::object>(reinterpret_cast<PyObject*>(type)));
  };
  add("CodeObject", vm::code_object_type_object());
  add("VMFunction", vm::vm_function_type_object());
  add("ClosureScope", vm::closure_scope_type_object());
}

}  // namespace velmor
