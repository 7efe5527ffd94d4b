// The plain Python forms of compiled match patterns, used to pickle a code object's pattern
// table and accepted by the CodeObject constructor: a dict per pattern with a short tag under
// "t" ("w" wildcard, "l" literal, "v" capture, "o" or, "tp" tuple, "s" struct, "e" enum), and
// per tuple element {"k": "p", "p": pattern} or {"k": "s", "s": slot}. Slots are written as
// unsigned 64-bit ints; the star that binds nothing (-1) is written as 2**64 - 1, and both that
// and -1 read back as -1.
#pragma once

#include <Python.h>

#include <cstddef>
#include <vector>

#include <tl/expected.hpp>

#include "runtime/code/vm_pattern.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_ref.h"

namespace velmor::vm {

// Nesting of the forms accepted back: deeper than any compiled pattern can be.
inline constexpr std::size_t kMaxPatternDepth = 1000;

tl::expected<PyRef, PyError> pattern_to_py(const VMPattern& pattern);
// ValueError "pattern nested more than 1000 levels deep" for a deeper form.
tl::expected<VMPattern, PyError> pattern_from_py(PyObject* form);
tl::expected<PyRef, PyError> patterns_to_py_list(const std::vector<VMPattern>& patterns);
// `list` must be a list (TypeError otherwise).
tl::expected<std::vector<VMPattern>, PyError> patterns_from_py_list(PyObject* list);

}  // namespace velmor::vm
