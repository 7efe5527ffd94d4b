// GetIter and ForIter: turning a value into an iterator handle and advancing it. Lists and
// tuples (and their subclasses) get a SeqIter, which walks the length the sequence had when
// the loop started without a Python-level next() per item; everything else uses Python's
// iterator protocol. The counting loops (ForRangeInt, ForRangeStep) need no iterator and live
// in the dispatch loop itself, except for bounds that are not small integers (below).
#pragma once

#include <Python.h>

#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "runtime/frames/frame.h"
#include "runtime/host/host_ops.h"
#include "runtime/value/object_table.h"
#include "runtime/value/operand_visit.h"
#include "runtime/value/value.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

// The iterator handle for `iterable`, which is consumed.
tl::expected<Value, VMError> get_iter_instruction(VM& vm, const host::HostHandle& host, Value iterable);

// The next item of the iterator word (borrowed), or nullopt when it is exhausted.
tl::expected<std::optional<Value>, VMError> for_iter_next(Value iterator);

namespace iteration_detail {

// A SeqIter: its sequence, the next index and the length seen when it was made.
struct SeqIterObject {
  PyObject_HEAD
  PyObject* sequence;
  Py_ssize_t index;
  Py_ssize_t length;
  int is_list;
};

// The type once made (while it is null no SeqIter exists).
inline PyTypeObject* made_seq_iter_type = nullptr;

// The iterator of a str as CPython lays it out (its ASCII iterator's and its general one's
// alike): the next index, and the str until the iterator is exhausted (null after).
struct StrIterObject {
  PyObject_HEAD
  Py_ssize_t index;
  PyObject* str;
};

// The iterator types of a str once their layout has been seen to be StrIterObject's (on strs
// made for the purpose, at the first GetIter of a str): the ASCII one, and the general one of
// strs with wider characters; null before and where it was not.
inline const PyTypeObject* read_ascii_str_iterator = nullptr;
inline const PyTypeObject* read_str_iterator = nullptr;

// seq_iter_step's step over a str's iterator (of one of those types): the next character where
// it is one of CPython's shared one-character strs (Latin-1), as its pinned word (the step takes
// no slot, allocates nothing and runs no code). False, with nothing done, at the str's end (the
// general step ends the loop, where the iterator lets the str go outside the visit) and for a
// wider character (made on each step, outside the visit).
[[gnu::noinline]] bool str_character_step(PyObject* iterator, std::optional<Value>& next);

}  // namespace iteration_detail

// The common steps of for_iter_next, taken in one visit to the object table without a call:
// a SeqIter's next item when that needs nothing outside the table (a str, a container, a
// number, a bool, nil), or a str's next Latin-1 character (its pinned word, through one call),
// the item's word in `next`; and a SeqIter's end (the length the loop started with reached, or the sequence cleared
// by the collector), `next` empty. False, with nothing done, for anything else (a missing index,
// another item or iterator, a str's end), which for_iter_next takes. Runs no Python code.
// `var`, when the loop stores the item into a local at once, is that local's word: where it is a
// handle whose slot only the local holds and the item is a plain handle object, the item takes
// the slot in the same visit (`next` is then var's slot again, and the object the slot held
// comes back in `replaced`, for the caller to drop after the store), instead of a slot taken
// here and the local's given back after. `replaced` stays null in every other case.
// `other`, when given, receives the iterator's object (borrowed: the iterator's word keeps it)
// where it is no SeqIter, so that the step the caller falls back on needs no visit to find it;
// it stays null in every other case.
inline bool seq_iter_step(Value iterator, std::optional<Value>& next, Value var = kNil,
                          PyObject** replaced = nullptr, PyObject** other = nullptr) {
  PyTypeObject* const seq_type = iteration_detail::made_seq_iter_type;
  if (!iterator.is(Tag::Handle)) return false;
  ObjectTable::Visit visit(object_table());
  PyObject* object = visit.borrow(iterator.index());
  if (!object) return false;
  if (Py_TYPE(object) != seq_type) {
    // A str's characters, the other common loop, in the same visit.
    const PyTypeObject* const type = Py_TYPE(object);
    if ((type == iteration_detail::read_ascii_str_iterator || type == iteration_detail::read_str_iterator) &&
        iteration_detail::str_character_step(object, next))
      return true;
    if (other) *other = object;
    return false;
  }
  auto* it = reinterpret_cast<iteration_detail::SeqIterObject*>(object);
  PyObject* sequence = it->sequence;
  if (!sequence || it->index >= it->length) {
    next.reset();
    return true;
  }
  if (it->index >= (it->is_list ? PyList_GET_SIZE(sequence) : PyTuple_GET_SIZE(sequence))) return false;
  PyObject* item = it->is_list ? PyList_GET_ITEM(sequence, it->index) : PyTuple_GET_ITEM(sequence, it->index);
  if (replaced && var.is(Tag::Handle) && is_plain_handle_object(item)) {
    if (PyObject* old = visit.reuse(var.index(), item)) {
      *replaced = old;
      next = handle_value(var.index());
      ++it->index;
      return true;
    }
  }
  next = word_within_visit(visit, item);
  if (!next) return false;
  ++it->index;
  return true;
}

// ForIter of an iterator that runs no Python code (over a dict, its keys, values or items, a
// str, a set, a range, bytes, Python's own list and tuple iterators) whose item goes straight
// into locals: the StoreLocal after the ForIter, or an UnpackSequence and its StoreLocals
// (read_unpack_targets). The item is taken from the iterator, its words are made and stored in
// one visit to the object table and the iterator's result given back at once, so that the pair
// of `items()` takes no slot and the iterator reuses its tuple; a target whose word is a handle
// only it holds takes the new object in its own slot. `ran` is then the number of instructions
// after the ForIter that the step stands for (0 otherwise). For any other iterator, a target
// that might run code when its old word goes, or an item that needs more than the table, the
// item comes back to be pushed as for_iter_next gives it; with a `budget` of at most the
// instructions the step stands for (0 while something watches), it is for_iter_next. `ip` is
// the ForIter's index; the iterator is the top of the frame's stack, and `object` its object
// where the caller has read it (borrowed), else null.
[[gnu::noinline]] tl::expected<std::optional<Value>, VMError> for_iter_into_locals(Frame& frame, std::size_t ip,
                                                                                   int64_t budget, uint32_t& ran,
                                                                                   PyObject* object = nullptr);

// ForRangeInt when the loop variable or the stop value is not a small integer: the loop runs
// as Python's range would. Big integers compare exactly; any other value becomes an integer as
// range() makes one (bools, objects with __index__) and is written back into its slot, or fails
// with range()'s TypeError. True when the loop ends. Both slots lie inside `locals`.
tl::expected<bool, VMError> range_loop_ends(VM& vm, LocalSlots& locals, uint32_t var_slot, uint32_t stop_slot,
                                            bool descending);

// ForRangeStep on a loop variable that is a big integer: the exact sum.
Value range_step_big(Value var, int64_t step);

// The Python type of SeqIter objects (a borrowed reference; made on first use).
PyTypeObject* seq_iter_type();

}  // namespace velmor::vm
