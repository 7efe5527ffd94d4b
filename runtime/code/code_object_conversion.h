// The two roads by which code reaches the VM as a native record:
// - from Python: a CodeObject instance (its record is shared, never copied) or any object that
//   carries the same attributes (read one by one, checked, then validated like any code built
//   by hand);
// - from the pure compiler: its output record, whose constants are PureValue words and whose
//   nested functions are indexes into a list of compiled codes; each such constant becomes a
//   Python CodeObject of its own, held in the constant pool.
// Everything here needs the interpreter lock. A failure leaves nothing half-built behind.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "engine/compiler/pure_compiler.h"
#include "engine/compiler/pure_constants.h"
#include "runtime/code/code_object.h"
#include "runtime/code/vm_pattern.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_ref.h"

namespace velmor::vm {

tl::expected<CodeRef, PyError> code_object_from_python(PyObject* object);

// Append to a record under construction; items appended before a failure stay (the caller
// discards the record).
tl::expected<void, PyError> bytecode_from_py_tuple(PyObject* tuple, CodeObject& record);
tl::expected<void, PyError> values_from_py_tuple(PyObject* tuple, CodeObject& record);

// The TypeError "CodeObject.<field>: expected tuple|dict, got <type>" for one of constants,
// names, varnames, slotmap, defaults, freevars (and bytecode).
PyError code_object_field_error(std::string_view field, PyObject* offending);

// A native record (not yet shared) for one code of the pure compiler's output; `codes[0..count)`
// are the nested function codes that tag-7 constants may refer to.
tl::expected<CodeObject, PyError> code_object_to_python(const engine::PureCodeObject& code,
                                                        const engine::PureCodeList& codes,
                                                        std::size_t count);
// The same for the program of an output nothing reads afterwards: the records' tables are moved,
// not copied, and the output is left with emptied records.
tl::expected<CodeObject, PyError> code_object_to_python(engine::PureCompileOutput&& output);
tl::expected<VMPattern, PyError> convert_pure_pattern(const engine::PurePattern& pattern,
                                                      const engine::PureCodeList& codes,
                                                      std::size_t count);
// The program of a whole compilation as a Python CodeObject.
tl::expected<PyRef, PyError> pure_output_to_code_object(const engine::PureCompileOutput& output);

}  // namespace velmor::vm
