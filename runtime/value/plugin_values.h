// Crossing between the two value worlds at the plugin boundary: PureValue words that native
// plugins (and the engine's compiler, for constants) produce become `Value` words or Python
// objects, and Python objects passed to a plugin become PureValue words. Failures come back
// as Python errors already formed, never raised from in here; the caller decides whether to
// raise them. Needs the interpreter lock throughout.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>

#include <tl/expected.hpp>

#include "engine/pure_value.h"
#include "engine/pure_vm_error.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_ref.h"
#include "runtime/value/value.h"

namespace velmor::vm {

namespace plugin_msg {
inline constexpr std::string_view kCannotPass = "cannot pass value of type '{}' to a native plugin";
inline constexpr std::string_view kUnsupported = "cannot convert velmor_vm value: unsupported type";
inline constexpr std::string_view kRecursion = " while converting a value for a native plugin";
inline constexpr std::string_view kNoObjectClass = "NativePluginObject is not registered";
}  // namespace plugin_msg

// The data of one Python `NativePluginObject`: a PluginObject word owning one reference, given
// back when the instance dies. The plugin host registers the Python class (its attribute
// lookup, calls and repr); this layer only makes instances and reads their word.
class NativePluginObject {
 public:
  explicit NativePluginObject(engine::PureRef value) : value_(std::move(value)) {}
  engine::PureValue word() const { return value_.get(); }

 private:
  engine::PureRef value_;
};

// The compiled code objects of one module, as function-index constants see them. Entries
// below size() become Python CodeObjects; the compiler side supplies the table.
class PureCodeTable {
 public:
  virtual ~PureCodeTable() = default;
  virtual size_t size() const = 0;
  // A new Python CodeObject for entry i (i < size()), or the Python error that prevented it.
  virtual tl::expected<PyRef, PyError> code_object(size_t i) const = 0;
};

// Borrows the word; `codes` may be null (plugin results). A new Value, or a Python error.
tl::expected<Value, PyError> convert_pure_value(engine::PureValue word, const PureCodeTable* codes);

// Takes over a word a plugin returned. A PluginObject becomes a NativePluginObject that owns
// the word; anything else is converted and the word released, on failure too.
tl::expected<PyRef, PyError> pure_value_to_pyvalue(engine::PureValue word);

// Borrows the object; the new word belongs to the caller.
tl::expected<engine::PureRef, PyError> pyobject_to_pure_value(PyObject* object);

// A Python TypeError whose argument is the error's display text.
PyError pure_vm_error_to_pyerr(engine::PureVmError error);

}  // namespace velmor::vm
