// The value a literal pattern matches, for the unified compiler's match patterns. Every literal
// kind matches by its value (Int, Float, String, Bytes, Bool, None, BigInt, Decimal, Imaginary),
// and so does a negated number; a Python node is converted as a constant. Anything else (an
// f-string, ~[], a name, a Python Op) cannot be known at compile time and is refused with
// SyntaxError "unsupported literal pattern: …" rather than matching nil.
#pragma once

#include "runtime/compiler/literal_constants.h"

namespace velmor::compiler {

Read<OwnedValue> literal_pattern_value(const NodeRef& literal);

}  // namespace velmor::compiler
