// Calls from the VM into native plugin objects: attribute reads (the host's py_getattr asks
// here first) and method calls (the VM's CallMethod on a plugin object). The plugin's code
// always runs with the interpreter lock released, and nothing it receives refers to a Python
// object: handles, hook pointers, names and PureValue words only.
//
// The lower half (get_plugin_attr, call_plugin_method, convert_plugin_result) is the host side
// of the plugin interface and touches no Python at all; it runs without the lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "engine/plugin/plugin_abi.h"
#include "engine/plugin/plugin_library.h"
#include "engine/pure_value.h"
#include "engine/pure_vm_error.h"
#include "runtime/host/host_ops.h"

namespace velmor::host {

// The record of one plugin result turned into a word (ownership passes to the caller) or an
// error: the runtime-error kind with the plugin's message, or the exit kind.
engine::PureResult<engine::PureRef> convert_plugin_result(const engine::PluginResult& result,
                                                          const engine::ObjectHooks& hooks);
// One attribute of the object with `handle`. No interpreter lock needed (nor wanted).
engine::PureResult<engine::PureRef> get_plugin_attr(uint64_t handle, engine::PluginGetAttrFn get_attr,
                                                    std::string_view name, const engine::ObjectHooks& hooks);
// A method call with positional words only (the caller keeps their references). No lock.
engine::PureResult<engine::PureRef> call_plugin_method(uint64_t handle, engine::PluginMethodCallFn method_call,
                                                       std::string_view name,
                                                       std::span<const engine::PureValue> args,
                                                       const engine::ObjectHooks& hooks);

// Nothing when `object` is not a NativePluginObject (ordinary attribute access applies);
// otherwise the attribute as a new Value, or the error. Needs the lock on entry and holds it
// again on return; the plugin runs without it.
std::optional<HostResult<vm::Value>> plugin_object_getattr(PyObject* object, std::string_view name);

// What CallMethod hands over for a plugin receiver. The argument words stay the caller's.
struct PluginMethodRequest {
  uint64_t handle = 0;
  engine::PluginMethodCallFn method_call = nullptr;
  std::string_view name;
  std::span<const engine::PureValue> args;
  const engine::ObjectHooks* hooks = nullptr;
};
// The plugin's result word, or the text of the failure (the VM raises RuntimeError with it).
// Needs the lock on entry and holds it again on return.
tl::expected<engine::PureRef, std::string> call_plugin_method_nogil(const PluginMethodRequest& request);

}  // namespace velmor::host
