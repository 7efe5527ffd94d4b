// A method call on a native plugin object (`file.read()` in a script): the VM hands it to the
// plugin's method callback directly, without looking the method up as a Python attribute first.
#pragma once

#include <Python.h>

#include <optional>
#include <string_view>
#include <vector>

#include "runtime/vm/calls/call_instructions.h"

namespace velmor::vm {

// Nothing when `object` is not a NativePluginObject. Otherwise the call's result is pushed on
// the frame's stack, or the error returned; the argument values are released either way.
std::optional<CallResult> plugin_object_method_call(VM& vm, Frame& frame, PyObject* object, std::string_view name,
                                                    std::vector<Value>& args);

}  // namespace velmor::vm
