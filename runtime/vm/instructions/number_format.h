// f-string fields holding a plain int or float word, formatted without making the number's
// Python object and without a call of its __format__: the common layouts (format strings
// "[[fill]align][sign][width][.precision][type]" with type d for ints, f or none for floats)
// are read here and the text is laid out the way Python's own formatter lays it out, from
// Python's own digits (PyOS_double_to_string for floats). Any other layout, value or conversion
// is left to the general road untouched, so errors and rarer layouts stay Python's. An exact
// str without a layout needs no formatting at all: its word is the field's text.
#pragma once

#include <cstdint>
#include <optional>

#include <tl/expected.hpp>

#include "runtime/value/value.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

// FormatValue with these flags (bit 0: a format string, the field's layout, is on top of the
// value; bits 1-2: conversion) on the operand stack. Empty, with the stack untouched, when the
// field is not one this handles; otherwise the operands are consumed and the text pushed, or
// the error returned.
std::optional<tl::expected<void, VMError>> format_field_natively(OperandStack& stack, uint32_t flags);

}  // namespace velmor::vm
