// Small pieces every hand-built class of the IR faces uses: argument conversions whose errors
// name the argument, the process-independent text hash, numpy-aware booleans and the
// "can't delete attribute" refusal. Under the interpreter lock only.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::ir {

// Raises `exception_class` with "argument '{name}': {text}".
void raise_argument_error(PyObject* exception_class, const char* name, std::string_view text);
// Re-raises a pending TypeError or OverflowError with its message prefixed by the argument
// name; any other pending error stays as it is.
void name_pending_error(const char* name);

// An integer (index protocol included) as signed 64 bits; false with an error naming `name`.
bool int64_argument(PyObject* value, const char* name, std::int64_t& out);
// An integer as signed 32 bits, no error set on failure (the caller decides what follows).
bool int32_quiet(PyObject* value, std::int32_t& out);

// The UTF-8 text of a str; nothing with the error set.
std::optional<std::string> utf8_text(PyObject* str);
PyObject* new_text(std::string_view text);

// A Python bool or a numpy boolean scalar.
bool is_bool_like(PyObject* value);

// SipHash-1-3 with both keys zero over the text's bytes and one 0xFF byte, as a Python hash
// (-1 becomes -2): the same in every process, whatever PYTHONHASHSEED says.
Py_hash_t text_identity_hash(std::string_view text);

// Whether the thread's C stack has less than `reserve` bytes left below the caller; false when
// its bounds cannot be known. The tree conversions stop with RecursionError at this point
// whatever the interpreter's recursion limit says.
bool native_stack_low(std::size_t reserve = std::size_t{256} << 10);

// The setter answer to a delete.
int refuse_delete();

// The truth value of Python equality; -1 with the error set.
int equal_truth(PyObject* a, PyObject* b);

}  // namespace velmor::ir
