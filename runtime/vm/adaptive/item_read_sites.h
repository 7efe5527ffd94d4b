// Item reads that adapt to exact lists, tuples and dicts (core/vm/adaptive_forms.h). A GetItem
// of the VM's copy that has met, a few times, an exact list or tuple indexed by a small int
// becomes GetItemSequence, and one that has met an exact dict at an exact str or small int key
// becomes GetItemDict. The forms read the item without the general road's tries of every container
// kind: a sequence's item and the container's word in one visit to the object table, a dict's
// operands in one visit and, for an item that needs the table (a str, a list), its word in
// another, with Python's own lookup between.
// Anything else at a form (a dict where a list was, an index out of range, a big int item of a
// list, a key of another type) runs the generic GetItem, which also reports the errors.
#pragma once

#include <cstddef>
#include <optional>

#include <tl/expected.hpp>

#include "runtime/code/code_object.h"
#include "runtime/value/value.h"
#include "runtime/vm/vm.h"
#include "runtime/value/vm_error.h"

namespace velmor::vm::adaptive {

// The generic GetItem at index `at` of the copy of `code` met `container[key]` with a handle
// container and a small int or handle key: counts it and adapts the instruction when its turn
// has come and the operands are of a kind a form reads.
void adapt_item_read(const CodeObject& code, std::size_t at, Value container, Value key);

// `container[key]` of GetItemSequence: the item's word, with the container's word spent, when
// the container is an exact list or tuple, the key a small int in range (negative from the end)
// and the item a str, list, tuple, dict, small int, float that is not NaN, bool or nil, or the
// container an exact str (str_item); else empty, with nothing done.
// Runs no Python code.
std::optional<Value> sequence_item(Value container, Value key);

// sequence_item for a read whose item goes straight into the local `into` (the StoreLocal
// after it), kept out of the dispatch loop: where the local holds a handle that only it holds,
// the item is a str, list, tuple or dict and the container outlives the read, the item takes
// the local's slot (the word returned is then the local's, already in place) and the object the
// slot held comes back in `replaced`, for the caller to drop; `replaced` stays null in every
// other case. Runs no Python code, except in giving back a container whose word was its last (a
// temporary list's elements).
[[gnu::noinline]] std::optional<Value> sequence_item_into(Value container, Value key, const Value& into,
                                                          PyObject*& replaced);

// `container[key]` of GetItemDict, when the container is an exact dict and the key an exact
// str or a small int: the item's word, or the lookup's failure (a missing key as Python's own KeyError), the
// operands' words spent either way. Empty, with nothing done, for other operands. The lookup
// may run Python code (a key's __eq__), and so may giving the operands back.
std::optional<tl::expected<Value, VMError>> dict_item(Value container, Value key);

}  // namespace velmor::vm::adaptive
