// Item reads that adapt to exact strs (core/vm/adaptive_forms.h). A GetItem of the VM's copy
// that has met, a few times, an exact str indexed by a small int becomes GetItemStr (the
// adaptation is that of the other item reads, runtime/vm/adaptive/item_read_sites.h), which
// reads the character in one visit to the object table, without the generic read's tries of
// every container kind and its road through Python's abstract protocols. Anything else there (a
// str subclass, a list where a str was, an index out of range, a character that could not be
// made) runs the generic GetItem, which also reports every error. Nothing here runs Python code.
#pragma once

#include <cstddef>
#include <optional>

#include "runtime/value/value.h"

namespace velmor::vm::adaptive {

// `container[key]` of GetItemStr: the character's word, with the container's word spent, when
// the container is an exact str and the key a small int in range (negative from the end); else
// empty, with nothing done.
std::optional<Value> str_item(Value container, Value key);

}  // namespace velmor::vm::adaptive
