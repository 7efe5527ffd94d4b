// The container instructions (BuildList, BuildTuple, BuildSet, BuildDict, BuildSlice), the
// f-string fragments (FormatValue, BuildString) and the unpacking instructions (UnpackSequence,
// UnpackEx). Containers have no native form: each result is a Python object pushed as a
// handle. Every function works on the running frame's operand stack, consumes the operands it
// takes and pushes its results itself; on failure nothing is pushed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Python.h>
#include <tl/expected.hpp>

#include "core/vm/opcode.h"
#include "runtime/frames/frame.h"
#include "runtime/value/value.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

using StackResult = tl::expected<void, VMError>;

// Items an unpacking collects before it fails with MemoryError "cannot unpack more than 67108864
// values" (an endless iterator, say): 512 MB of item references, where CPython's own list of
// the rest grows until memory runs out.
inline constexpr std::size_t kMaxUnpackItems = std::size_t{1} << 26;

// The object of a small int, float, bool or nil word (they convert without the table); null, with
// Python's error cleared, when memory fails.
[[gnu::always_inline]] inline PyObject* immediate_item(Value w) {
  PyObject* const item = w.is_int()     ? PyLong_FromLongLong(w.as_int())
                         : w.is_float() ? PyFloat_FromDouble(w.as_float())
                                        : Py_NewRef(w.is_nil() ? Py_None : (w.as_bool() ? Py_True : Py_False));
  if (!item) [[unlikely]]
    PyErr_Clear();
  return item;
}

// BuildList, BuildTuple, BuildSet, BuildDict, BuildSlice, BuildString with argument `arg`.
StackResult build_instruction(VM& vm, OperandStack& stack, OpCode op, uint32_t arg);

StackResult format_value_instruction(VM& vm, OperandStack& stack, uint32_t flags);

StackResult unpack_sequence_instruction(VM& vm, OperandStack& stack, uint32_t count);
// UnpackSequence of a word the caller holds elsewhere (a local): an exact tuple or list of
// exactly `count` items (at most 16) that are plain handle objects, None or small ints, pushed
// last first in one visit to the table, the word untouched. False (nothing pushed) otherwise.
bool unpack_held_sequence(OperandStack& stack, Value word, uint32_t count);
StackResult unpack_ex_instruction(VM& vm, OperandStack& stack, uint32_t counts);
// UnpackSequence `count` at `ip` of the frame's code and the StoreLocals after it
// (item_detail::read_unpack_targets, remembered in the instruction's entry): an exact tuple or
// list on top of the stack whose items need nothing outside the table goes into the targets in
// one visit, which also gives back the sequence's word and the targets' old words. Only where
// giving those back surely runs no Python code (old words that own nothing, or handles of exact
// strs, ints and floats, or of objects held many times over), while the table trace is not armed
// and `budget` covers the stores. The number of instructions run past the UnpackSequence, 0 with
// nothing done (the caller then runs the instruction itself).
[[gnu::noinline]] uint32_t unpack_into_stored_locals(Frame& frame, std::size_t ip, uint32_t count, int64_t budget);

// BuildList 1 of `xs = xs + [item]` (the Add and the StoreLocal into the same local after it),
// with the local's word and the item on top of the stack: the item appended to the list the
// local alone holds, both operands taken off. False (nothing changed) when the list is not such
// a list or the item a word that needs more than the table (the three instructions then run).
bool append_item_to_local_list(OperandStack& stack);

// A new tuple (or list) of the `count` words at `items` (at most 16), each a small int, a float,
// a bool or nil (what arithmetic leaves), made outside the object table; floats alone take the
// spare sequence of their size where one is kept. Null, with Python's error cleared, for any
// other word or when memory fails. Runs no Python code; the words are left as they are.
[[gnu::noinline]] PyObject* new_sequence_of_numbers(const Value* items, uint32_t count, bool tuple);
// new_sequence_of_numbers of words that may also be handles, whose references go into the new
// object (a temporary's slot handing its own over) in one visit to the table: the words are then
// spent. A record of strs and numbers that a store replaced takes the words where one of the size
// is kept. Null, with nothing spent, for any other word, while the table trace is armed or when
// memory fails.
[[gnu::noinline]] PyObject* new_sequence_of_words(const Value* items, uint32_t count, bool tuple);

// What build_into_list_item did.
enum class ListItemBuild : uint8_t {
  Untouched,  // nothing: the build runs as it is
  Pushed,     // the literal built and pushed as BuildTuple/BuildList pushes it: its store runs next
  Stored,     // the literal built and stored: the SetItemList after the build is done too
};
// BuildTuple (`tuple`) or BuildList `count` followed by SetItemList (`xs[i] = tuple(w, n)`), with
// the list and the index below the words on the stack: where the words are handles and numbers
// with at least one handle, the literal is made outside the table (new_sequence_of_words) and
// goes straight into the list item (store_new_list_item), the list, the index and the words
// taken off; the item the list held comes back in `replaced` and the list in `freed` as
// store_list_item gives them, for the caller to drop. Where the store refuses once the literal
// is made, the literal is pushed for the store to run itself.
[[gnu::noinline]] ListItemBuild build_into_list_item(OperandStack& stack, uint32_t count, bool tuple,
                                                     PyObject*& replaced, PyObject*& freed);

}  // namespace velmor::vm
