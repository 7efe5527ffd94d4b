// Struct construction: calling a struct type builds an instance from the arguments
// (positionally, or with keywords matched to field names), fills the defaults, and runs the
// type's `init` in a frame of its own whose result is dropped: the caller receives the instance.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "runtime/frames/frame.h"
#include "runtime/host/host_ops.h"
#include "runtime/value/py_ref.h"
#include "runtime/value/value.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/calls/call_instructions.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

// Construction from positional arguments (taken over).
CallResult construct_struct(VM& vm, Frame& frame, uint32_t type_id, std::vector<Value> args);
// Construction with keywords: `names` is the tuple of keyword names, `keywords` their values.
CallResult construct_struct_kw(VM& vm, Frame& frame, uint32_t type_id, std::vector<Value> positional,
                               PyObject* names, std::vector<Value> keywords);

}  // namespace velmor::vm
