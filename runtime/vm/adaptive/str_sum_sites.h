// `a + b` of two exact strs once the site has met them a few times (core/vm/adaptive_forms.h:
// AddStr; the adaptation is that of the other arithmetic forms, runtime/vm/adaptive/arith_sites.h).
// The form skips the numeric kinds the generic Add tries first and its road through the
// operator methods: a str (or list) that only its word holds grows where it stands, as the
// generic arm grows it (runtime/vm/instructions/arith_instructions.h: append_in_place), and any
// other pair of exact strs is joined, stored and given back in the visit that read them.
// Anything else (a str subclass, another type, a memory failure of a join) is left untouched
// for the generic arm, which also reports every error. Only a list's growth may run Python code
// (the finaliser of an item of a tail whose last reference it gave back).
#pragma once

#include <cstdint>

#include "runtime/value/value.h"

namespace velmor::vm::adaptive {

enum class StrSum : uint8_t {
  Other,   // not two exact strs (or the join failed): nothing done, nothing consumed
  Grown,   // `left` grew in place and names the sum; `right`'s reference was given back
  Joined,  // `sum` names a new str; both operands were given back
  Failed,  // the in-place growth ran out of memory: the error is set, nothing consumed
};

// `left + right`, with `into_local` as append_in_place takes it (left is also the word of the
// local the next StoreLocal writes).
StrSum add_strs(Value left, Value right, bool into_local, Value& sum);

}  // namespace velmor::vm::adaptive
