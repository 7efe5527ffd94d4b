// Arguments become plugin words while the lock is held; the plugin runs without it
// (call_plugin_method_nogil), and its result comes back as a Python object and then a Value,
// the way every value from a plugin enters the VM.
#include "runtime/vm/calls/plugin_method_call.h"

#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include "engine/plugin/plugin_object.h"
#include "runtime/plugin/plugin_calls.h"
#include "runtime/plugin/plugin_messages.h"
#include "runtime/value/plugin_values.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

namespace py = pybind11;

namespace {

void release_plugin_args(VM& vm, std::vector<Value>& values) {
  for (Value v : values) release_vm_value(vm, v);
  values.clear();
}

}  // namespace

std::optional<CallResult> plugin_object_method_call(VM& vm, Frame& frame, PyObject* object, std::string_view name,
                                                    std::vector<Value>& args) {
  // Plugin objects are instances of a binding class, whose metaclass is not `type`.
  if (Py_TYPE(Py_TYPE(object)) == &PyType_Type) return std::nullopt;
  py::handle h(object);
  if (!py::isinstance<NativePluginObject>(h)) return std::nullopt;
  auto fail = [&](VMError error) -> std::optional<CallResult> {
    release_plugin_args(vm, args);
    return CallResult(tl::unexpected(std::move(error)));
  };
  const engine::PureRef receiver = engine::PureRef::share(h.cast<NativePluginObject&>().word());
  engine::PluginObject* record = engine::plugin_object_of(receiver.get());
  if (!record) return fail(VMError::runtime_error(std::string(plugin::msg::kInvalidPluginObject)));
  if (!record->hooks.method_call)
    return fail(VMError::runtime_error(fmt::format(plugin::msg::kObjectNoMethod, name)));

  std::vector<engine::PureRef> held;
  std::vector<engine::PureValue> words;
  held.reserve(args.size());
  for (Value v : args) {
    PyRef arg = to_pyobject(v);
    if (!arg) return fail(pyerr_to_vm_error(PyError::fetch()));
    auto word = pyobject_to_pure_value(arg.get());
    if (!word) return fail(pyerr_to_vm_error(std::move(word.error())));
    held.push_back(std::move(*word));
    words.push_back(held.back().get());
  }
  release_plugin_args(vm, args);

  const engine::ObjectHooks hooks = record->hooks;
  plugin::PluginMethodRequest request{record->handle, hooks.method_call, name, words, &hooks};
  tl::expected<engine::PureRef, std::string> result = plugin::call_plugin_method_nogil(request);
  if (!result) return CallResult(tl::unexpected(VMError::runtime_error(std::move(result.error()))));
  auto out = pure_value_to_pyvalue(result->release());
  if (!out) return CallResult(tl::unexpected(pyerr_to_vm_error(std::move(out.error()))));
  auto value = from_pyobject(out->get());
  if (!value) return CallResult(tl::unexpected(pyerr_to_vm_error(std::move(value.error()))));
  frame.stack.push_back(*value);
  return CallResult(CallStep::Pushed);
}

}  // namespace velmor::vm
