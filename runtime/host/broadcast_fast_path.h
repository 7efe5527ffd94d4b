// Typed fast paths of the host's broadcast: a list of integers or of floats combined with a
// scalar operand by an operator symbol runs as one native loop over a vector, with no Python
// call per element. Anything the paths do not serve declines (a normal answer, not an error),
// and the generic element-wise path takes over.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/value/py_ref.h"

namespace velmor::host {

struct FastDeclined {};
struct FastFailed {};  // the Python error is set
using FastAnswer = std::variant<FastDeclined, vm::PyRef, FastFailed>;

using IntVector = std::vector<int64_t>;
using FloatVector = std::vector<double>;
using NumericVector = std::variant<std::monostate, IntVector, FloatVector>;

// monostate when declined; never leaves a Python error behind.
NumericVector classify_numeric_list(PyObject* target);

FastAnswer broadcast_fast_path(PyObject* target, std::string_view symbol, PyObject* operand);
FastAnswer broadcast_fast_filter(PyObject* target, std::string_view symbol, PyObject* operand);

}  // namespace velmor::host
