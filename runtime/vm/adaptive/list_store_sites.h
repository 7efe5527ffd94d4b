// Item stores that adapt to lists (core/vm/adaptive_forms.h). A SetItem of the VM's copy that
// has met, a few times, an exact list indexed by a small int and a value that is a number, a
// bool or nil becomes SetItemList: the list is borrowed, the item replaced and the list's word
// given back in one visit to the object table, where the generic store takes two and goes the
// general road's checks first. Anything else at the form (a dict, an index out of range, a str
// value) runs the generic SetItem, which also reports the errors.
#pragma once

#include <cstddef>
#include <cstdint>

#include <Python.h>

#include "runtime/code/code_object.h"
#include "runtime/value/value.h"
#include "runtime/vm/vm.h"

namespace velmor::vm::adaptive {

// Words a list store converts without the table and without running Python code.
inline bool plain_stored_word(Value v) { return v.is_int() || v.is_float() || v.is_bool() || v == kNil; }

// The generic SetItem at index `at` of the copy of `code` met `container[key] = value` with a
// handle, a small int and a plain word: counts it and adapts the instruction when its turn has
// come and the container is an exact list.
void adapt_list_store(const CodeObject& code, std::size_t at, Value container);

// `container[key] = value` of SetItemList: false, with nothing done, unless the container is an
// exact list, the key a small int in range (negative from the end) and the value plain. Done,
// the container's word is spent; the item the list held comes back in `replaced`, and the list
// in `freed` where that word was its last reference (else null), for the caller to drop in that
// order, as the generic store drops them (either may run Python code as it goes).
bool store_list_item(Value container, Value key, Value value, PyObject*& replaced, PyObject*& freed);

}  // namespace velmor::vm::adaptive
