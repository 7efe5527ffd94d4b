#include "runtime/vm/dict_method_call.h"

#include <utility>

#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/vm/global_refresh.h"

namespace velmor::vm {

std::optional<CallResult> exact_dict_method_call(VM& vm, Frame& frame, const host::HostHandle& host, PyObject* object,
                                                 std::string_view name, std::vector<Value>& args) {
  if (!PyDict_CheckExact(object) || (args.size() != 1 && args.size() != 2) || name != "get") return std::nullopt;
  const bool with_default = args.size() == 2;
  // A default that is an int, a bool or nil would come back from Python as the same word: it
  // is given back as it is, without a Python object made for it.
  const bool plain_default = with_default && (args[1].is_int() || args[1].is_bool() || args[1].is_nil());
  // A handle key is read in place: its word holds the object until the words go, after the
  // lookup.
  PyRef key_owned;
  PyObject* key = nullptr;
  if (args[0].is(Tag::Handle)) {
    key = object_table().borrow(args[0].index());
  } else {
    key_owned = to_pyobject(args[0]);
    key = key_owned.get();
  }
  PyRef fallback = !with_default ? PyRef::borrow(Py_None) : plain_default ? PyRef() : to_pyobject(args[1]);
  auto release_args = [&] {
    for (Value v : args) release_vm_value(vm, v);
    args.clear();
  };
  if (!key || (with_default && !plain_default && !fallback)) {
    VMError error = pyerr_to_vm_error(PyError::fetch());
    release_args();
    return CallResult(tl::unexpected(std::move(error)));
  }
  // The key's own __hash__ and __eq__ may run Python code: the lookup counts as a call into
  // Python for the frame's globals.
  tl::expected<Value, VMError> result = call_into_python(vm, frame, host, [&]() -> tl::expected<Value, VMError> {
    PyObject* found = PyDict_GetItemWithError(object, key);  // borrowed
    if (!found && PyErr_Occurred()) return tl::unexpected(pyerr_to_vm_error(PyError::fetch()));
    if (!found && plain_default) return args[1];  // owns nothing: its release below is a no-op
    // Held while it converts: a float subclass may run Python code. The interpreter lock is
    // held, so the reference goes at once.
    PyObject* item = found ? found : fallback.get();
    Py_INCREF(item);
    tl::expected<Value, PyError> v = from_pyobject(item);
    Py_DECREF(item);
    if (!v) return tl::unexpected(pyerr_to_vm_error(std::move(v.error())));
    return *v;
  });
  release_args();
  if (!result) return CallResult(tl::unexpected(std::move(result.error())));
  frame.stack.push_back(*result);
  return CallResult(CallStep::Pushed);
}

}  // namespace velmor::vm
