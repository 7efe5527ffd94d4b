// Calls into native plugins: module functions, object methods, attribute reads and name tests,
// and the conversion of every result record into a word or an error. The lower half
// (everything taking only words, names and callback pointers) touches no Python and runs with
// the interpreter lock released; the two entry points for the VM (attribute reads on plugin
// objects, method calls) take and give back the lock around the plugin.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "engine/plugin/plugin_abi.h"
#include "engine/plugin/plugin_library.h"
#include "engine/pure_value.h"
#include "engine/pure_vm_error.h"
#include "runtime/value/value.h"
#include "runtime/value/vm_error.h"

namespace velmor::plugin {

using KeywordArg = std::pair<std::string_view, engine::PureValue>;

// The record of one plugin result turned into a word (ownership passes to the caller) or an
// error: the runtime-error kind with the plugin's message, or the exit kind.
engine::PureResult<engine::PureRef> convert_plugin_result(const engine::PluginResult& result,
                                                          const engine::ObjectHooks& hooks);

// The argument words are lent to the plugin; the caller keeps (and later releases) them.
engine::PureResult<engine::PureRef> call_plugin_function(engine::PluginCallFn call, std::string_view name,
                                                         std::span<const engine::PureValue> args,
                                                         std::span<const KeywordArg> kwargs,
                                                         const engine::ObjectHooks& hooks);
engine::PureResult<engine::PureRef> call_plugin_method(uint64_t handle, engine::PluginMethodCallFn method_call,
                                                       std::string_view name,
                                                       std::span<const engine::PureValue> args,
                                                       std::span<const KeywordArg> kwargs,
                                                       const engine::ObjectHooks& hooks);
engine::PureResult<engine::PureRef> get_plugin_attr(uint64_t handle, engine::PluginGetAttrFn get_attr,
                                                    std::string_view name, const engine::ObjectHooks& hooks);
// False without asking the plugin when the name holds a NUL byte.
bool plugin_has_attr(uint64_t handle, engine::PluginHasAttrFn has_attr, std::string_view name);

// Nothing when `object` is not a NativePluginObject (ordinary attribute access applies);
// otherwise the attribute as a new Value, or the error. Needs the lock on entry and holds it
// again on return; the plugin runs without it.
std::optional<tl::expected<vm::Value, vm::VMError>> plugin_object_getattr(PyObject* object, std::string_view name);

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

}  // namespace velmor::plugin
