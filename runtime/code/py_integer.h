// Reading fixed-width integers and small texts out of Python objects for the code-object
// conversions. Integers go through the object's __index__ (TypeError otherwise); a value that
// does not fit the width raises OverflowError "out of range integral type conversion
// attempted", the same text for every width, so callers compare against one message.
// The interpreter lock must be held.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "runtime/value/py_error.h"
#include "runtime/value/py_ref.h"

namespace velmor::vm {

tl::expected<uint8_t, PyError> py_to_u8(PyObject* object);
tl::expected<uint32_t, PyError> py_to_u32(PyObject* object);
tl::expected<uint64_t, PyError> py_to_u64(PyObject* object);
tl::expected<int32_t, PyError> py_to_i32(PyObject* object);
tl::expected<int64_t, PyError> py_to_i64(PyObject* object);

// The UTF-8 text of a str (TypeError "<what>: expected str, got <type>" otherwise).
tl::expected<std::string, PyError> py_to_string(PyObject* object, const char* what);
// The text of str(object).
tl::expected<std::string, PyError> py_str_text(PyObject* object);
// A new str from UTF-8 text (invalid bytes replaced); fatal only on allocation failure.
PyRef py_string(const std::string& text);
PyRef py_int(uint64_t n);
PyRef py_int_signed(int64_t n);

// The `__name__` of the object's type, or "?" when it cannot be read.
std::string py_type_name(PyObject* object);

// Sets a Python exception of the class with the text and returns it as a PyError.
PyError make_py_error(PyObject* exception_class, const std::string& text);

}  // namespace velmor::vm
