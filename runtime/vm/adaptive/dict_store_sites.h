// Item stores that adapt to dicts (core/vm/adaptive_forms.h). A SetItem of the VM's copy that
// has met, a few times, an exact dict at an exact str or small int key, whatever the key's
// expression, becomes SetItemDict: the dict, the key and a value that is a Python object are
// taken in one visit to the object table and stored by Python's own PyDict_SetItem, where the
// generic store first tries the general road's other containers and keys. Anything else at the
// form (a list, a dict subclass, a key of another type, the table trace armed) runs the generic
// SetItem, which also reports the errors (an unhashable key among them).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/code/code_object.h"
#include "runtime/value/value.h"
#include "runtime/vm/vm.h"

namespace velmor::vm::adaptive {

// The generic SetItem at index `at` of the copy of `code` met `container[key] = value` with a
// handle container: counts it and, when its turn has come, adapts the instruction to what it
// meets now: SetItemDict for an exact dict at an exact str or small int key, SetItemList where
// the list store's adaptation takes it (list_store_sites.h); else the entry waits. Only the
// count is paid until the turn comes, so that a site that never adapts (a list of str values,
// a user type) does not look at its operands every time.
void adapt_item_store(const CodeObject& code, std::size_t at, Value container, Value key, Value value);

// The outcome of SetItemDict's store: done (the three words spent), failed (the words spent as
// well, the failure pending in Python for the caller to fetch), or refused, with nothing done.
enum class DictStore : uint8_t { Done, Failed, Refused };

// `container[key] = value` of SetItemDict, when the container is an exact dict and the key an
// exact str or a small int. Refused for other operands and while the table trace is armed. The
// store may run Python code (a key's __eq__, the finaliser of the value it replaces).
DictStore store_dict_item(VM& vm, Value container, Value key, Value value);

}  // namespace velmor::vm::adaptive
