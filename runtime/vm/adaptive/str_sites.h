// Item reads of exact strs. A GetItem of the VM's copy that has met, a few times, an exact str
// indexed by a small int becomes GetItemSequence, as for lists and tuples (the adaptation of the
// item reads, runtime/vm/adaptive/item_read_sites.h), whose last try reads the character here in
// one visit to the object table, without the generic read's tries of every container kind and
// its road through Python's abstract protocols. Anything else there (a str subclass, an index
// out of range, a character that could not be made) runs the generic GetItem, which also reports
// every error. Nothing here runs Python code.
#pragma once

#include <cstddef>
#include <optional>

#include "runtime/value/value.h"

namespace velmor::vm::adaptive {

// `container[key]` of an exact str: the character's word, with the container's word spent, when
// the container is an exact str and the key a small int in range (negative from the end); else
// empty, with nothing done.
std::optional<Value> str_item(Value container, Value key);

}  // namespace velmor::vm::adaptive
