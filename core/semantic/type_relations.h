// The relations of the static type model: structural equality, invariant compatibility, the
// subtype relation, assignability (with the extra latitude a collection literal gets) and the
// join of the types two paths give a name. They decide every type check, so they lean towards
// accepting: a part that is Unknown or Never never makes a check fail.
#pragma once

#include "core/semantic/static_type.h"

namespace velmor::semantic {

bool types_equal(const StaticType& a, const StaticType& b);

// Invariant: list[bool] is not compatible with list[int]. Unknown or Never on either side is.
bool types_compatible(const StaticType& a, const StaticType& b);

// Whether a value of `actual` may stand where `declared` is expected: bool is an int, int and
// bool are floats, containers are covariant, callables contravariant in their parameters.
bool is_subtype(const StaticType& declared, const StaticType& actual);

// The check the declared-type sites use. `literal` is set when the value is a collection
// literal, whose elements may then be subtypes of the declared element type ([True] fits
// list[int]); a variable's container must match its declared element type exactly.
bool is_assignable(const StaticType& declared, const StaticType& actual, bool literal);

// The type a name has after two paths meet: Never is the neutral start, Unknown absorbs, and
// types that differ in kind (int and float included) join to Unknown.
StaticType join_types(const StaticType& a, const StaticType& b);

}  // namespace velmor::semantic
