#include "runtime/vm/dict_method_call.h"

#include <utility>

#include "runtime/value/py_convert.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/vm/global_refresh.h"

namespace velmor::vm {

std::optional<CallResult> exact_dict_method_call(VM& vm, Frame& frame, const host::HostHandle& host, PyObject* object,
                                                 std::string_view name, std::vector<Value>& args) {
  if (!PyDict_CheckExact(object) || (args.size() != 1 && args.size() != 2) || name != "get") return std::nullopt;
  // As a Python call would have them: every argument converted, then every word released.
  PyRef key = to_pyobject(args[0]);
  PyRef fallback = args.size() == 2 ? to_pyobject(args[1]) : PyRef::borrow(Py_None);
  for (Value v : args) release_vm_value(vm, v);
  args.clear();
  if (!key || !fallback) return CallResult(tl::unexpected(pyerr_to_vm_error(PyError::fetch())));
  // The key's own __hash__ and __eq__ may run Python code: the lookup counts as a call into
  // Python for the frame's globals.
  tl::expected<Value, VMError> result = call_into_python(vm, frame, host, [&]() -> tl::expected<Value, VMError> {
    PyObject* found = PyDict_GetItemWithError(object, key.get());  // borrowed
    if (!found && PyErr_Occurred()) return tl::unexpected(pyerr_to_vm_error(PyError::fetch()));
    // Held while it converts: a float subclass may run Python code.
    PyRef item = PyRef::borrow(found ? found : fallback.get());
    tl::expected<Value, PyError> v = from_pyobject(item.get());
    if (!v) return tl::unexpected(pyerr_to_vm_error(std::move(v.error())));
    return *v;
  });
  if (!result) return CallResult(tl::unexpected(std::move(result.error())));
  frame.stack.push_back(*result);
  return CallResult(CallStep::Pushed);
}

}  // namespace velmor::vm
