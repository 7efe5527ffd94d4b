// `d.get(key)` and `d.get(key, default)` on an exact dict: answered from the dict in place,
// without making the bound method and calling it through Python.
#pragma once

#include <Python.h>

#include <optional>
#include <string_view>
#include <vector>

#include "runtime/vm/call_instructions.h"

namespace velmor::vm {

// Nothing when this is not `get` with one or two arguments on an exact dict. Otherwise the
// result is pushed on the frame's stack, or the error (that of dict.get) returned; the
// argument values are released either way.
std::optional<CallResult> exact_dict_method_call(VM& vm, Frame& frame, const host::HostHandle& host, PyObject* object,
                                                 std::string_view name, std::vector<Value>& args);

}  // namespace velmor::vm
