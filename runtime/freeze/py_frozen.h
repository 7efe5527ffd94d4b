// Frozen values to and from Python objects, and the bytes of `freeze` and `thaw`. Everything
// here runs with the interpreter lock held and reports failure as the Python exception.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>

#include <tl/expected.hpp>

#include "engine/frozen_value.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_ref.h"

namespace velmor::freeze {

using engine::FrozenValue;

tl::expected<FrozenValue, vm::PyError> python_to_frozen(PyObject* object);
// What a Struct inside the value becomes; without one a Struct is a TypeError.
using StructThaw = tl::expected<vm::PyRef, vm::PyError> (*)(const FrozenValue& value);
tl::expected<vm::PyRef, vm::PyError> frozen_to_python(const FrozenValue& value, StructThaw thaw_struct = nullptr);

tl::expected<vm::PyRef, vm::PyError> freeze_to_bytes(PyObject* object);
// One value from the start of `data`; what follows it is ignored.
tl::expected<vm::PyRef, vm::PyError> thaw_bytes(std::span<const uint8_t> data);

}  // namespace velmor::freeze
