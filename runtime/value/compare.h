// Equality and inequality of two values for the Eq and Ne instructions: identical immediates
// and the native numeric test decide what they can; everything else is Python's rich
// comparison on the converted operands. Operands are borrowed.
#pragma once

#include <tl/expected.hpp>

#include "runtime/value/value.h"
#include "runtime/value/vm_error.h"

namespace velmor::vm {

// A bool word, or the VM error of a failing Python comparison or truth test.
tl::expected<Value, VMError> values_eq(Value a, Value b);
// Python decides with its own `!=`, not with the negation of `==`.
tl::expected<Value, VMError> values_ne(Value a, Value b);

}  // namespace velmor::vm
