// Item access and membership. The short roads read the container's Python object in place:
// an exact list or tuple indexed by a small int in range, an exact dict whose key is already a
// Python object (a handle) and present. Anything else (a miss, a negative index past the
// start, a subclass, a slice, a user __getitem__) takes the host's road, so that errors carry
// Python's own messages.
#include "runtime/vm/instructions/item_instructions.h"

#include <Python.h>

#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "core/vm/adaptive_forms.h"
#include "core/vm/instruction_args.h"
#include "core/vm/item_store_marks.h"
#include "core/vm/peephole.h"
#include "runtime/structs/struct_operators.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/structs/velmor_struct.h"
#include "runtime/value/dict_key_hash.h"
#include "runtime/value/dict_tables.h"
#include "runtime/value/object_table.h"
#include "runtime/value/operand_visit.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/vm/adaptive/global_load_sites.h"
#include "runtime/vm/calls/builtin_len.h"
#include "runtime/vm/calls/dict_method_call.h"
#include "runtime/vm/dispatch_loop.h"
#include "runtime/vm/instructions/attribute_instructions.h"
#include "runtime/vm/instructions/collection_instructions.h"
#include "runtime/vm/instructions/global_refresh.h"
#include "runtime/vm/instructions/operator_fallback.h"
#include "runtime/vm/stored_ints.h"

namespace velmor::vm {
namespace item_detail {

inline Value pop_or_nil(OperandStack& stack) {
  if (stack.empty()) return kNil;
  Value v = stack.back();
  stack.pop_back();
  return v;
}

inline void release(VM& vm, Value v) {
  if (value_detail::owns_reference(v)) release_vm_value(vm, v);
}

// A sequence index in range, negative ones counted from the end.
inline std::optional<Py_ssize_t> sequence_index(Value key, Py_ssize_t size) {
  if (!key.is_int()) return std::nullopt;
  int64_t i = key.as_int();
  if (i < 0) i += size;
  if (i < 0 || i >= size) return std::nullopt;
  return static_cast<Py_ssize_t>(i);
}

tl::unexpected<VMError> pending_error() { return tl::unexpected(pyerr_to_vm_error(PyError::fetch())); }

// The item of the short roads, borrowed from the container, or null for the host's road (an
// error is pending when the lookup failed).
PyObject* direct_item_object(PyObject* c, PyObject* k, Value key) {
  if (!c) return nullptr;
  if (PyList_CheckExact(c)) {
    if (auto i = sequence_index(key, PyList_GET_SIZE(c))) return PyList_GET_ITEM(c, *i);
  } else if (PyTuple_CheckExact(c)) {
    if (auto i = sequence_index(key, PyTuple_GET_SIZE(c))) return PyTuple_GET_ITEM(c, *i);
  } else if (PyDict_CheckExact(c) && k) {
    return PyDict_GetItemWithError(c, k);
  }
  return nullptr;
}

// An exact list or tuple indexed by a small int in range whose item needs no conversion (the
// commonest read): the item taken and the container given back in a single visit to the table.
// Empty (operands untouched) for anything else. Nothing here runs Python code.
std::optional<Value> sequence_item_in_one_visit(Value container, Value key) {
  if (!key.is_int()) return std::nullopt;
  ObjectTable::Visit visit(object_table());
  PyObject* c = visit.borrow(container.index());
  PyObject* item = nullptr;
  if (PyList_CheckExact(c)) {
    if (auto i = sequence_index(key, PyList_GET_SIZE(c))) item = PyList_GET_ITEM(c, *i);
  } else if (PyTuple_CheckExact(c)) {
    if (auto i = sequence_index(key, PyTuple_GET_SIZE(c))) item = PyTuple_GET_ITEM(c, *i);
  }
  if (!item) return std::nullopt;
  std::optional<Value> word = word_within_visit(visit, item);
  // The item's word is made before the container goes: giving it back may free the item.
  if (word) visit.release(container.index());
  return word;
}

// The objects of `words` (all handles, the first an exact dict) with a new reference each, and
// the words given back, in one visit to the table: the caller owns the objects and the words
// are spent. Empty, with the words untouched, when the first is not an exact dict. Only while the table trace is not armed: there the events
// keep their order of the result first, then the operands.
template <std::size_t N>
std::optional<std::array<PyObject*, N>> take_dict_operands(const std::array<Value, N>& words) {
  std::array<PyObject*, N> out{};
  ObjectTable::Visit visit(object_table());
  PyObject* c = visit.borrow(words[0].index());
  if (!PyDict_CheckExact(c)) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = Py_NewRef(i == 0 ? c : visit.borrow(words[i].index()));
    visit.release(words[i].index());
  }
  return out;
}

// `c[k]` on an exact dict: the item's word, or Python's own KeyError for a miss.
tl::expected<Value, VMError> dict_item(PyObject* c, PyObject* k) {
  // An exact str or small int key is looked up by the hash it is known to have.
  const Py_hash_t hash = known_key_hash(k);
  PyObject* item = hash != -1 ? _PyDict_GetItem_KnownHash(c, k, hash) : PyDict_GetItemWithError(c, k);  // borrowed
  PyRef owned;
  if (!item) {
    if (PyErr_Occurred()) return pending_error();
    owned = PyRef::steal(PyObject_GetItem(c, k));  // a miss: Python's own KeyError, as the host's road
    if (!owned) return pending_error();
    item = owned.get();
  }
  // A small int, a bool or None is its word as it is, without the general conversion.
  if (Value immediate; item_detail::immediate_word(item, immediate)) return immediate;
  Py_INCREF(item);
  tl::expected<Value, PyError> word = from_pyobject(item);
  Py_DECREF(item);
  if (!word) return tl::unexpected(pyerr_to_vm_error(std::move(word.error())));
  return *word;
}

// The short roads: the operands read in one visit to the table, the item stored and the
// operands given back in one more. Empty (operands untouched) for the host's road.
[[gnu::flatten]] std::optional<tl::expected<Value, VMError>> direct_item(VM& vm, Value container, Value key) {
  if (!container.is(Tag::Handle)) return std::nullopt;
  if (std::optional<Value> word = sequence_item_in_one_visit(container, key)) return *word;
  if (key.is(Tag::Handle) && !table_trace_armed()) {
    const std::array<Value, 2> words{container, key};
    std::optional<std::array<PyObject*, 2>> taken = take_dict_operands(words);
    if (!taken) return std::nullopt;
    auto [c, k] = *taken;
    tl::expected<Value, VMError> item = dict_item(c, k);
    Py_DECREF(c);
    Py_DECREF(k);
    return item;
  }
  auto [c, k] = borrow_handle_objects(std::array<Value, 2>{container, key});
  PyObject* item = direct_item_object(c, k, key);
  if (!item) {
    if (!(k && PyDict_CheckExact(c) && PyErr_Occurred())) return std::nullopt;
    release_handle_words(std::array<Value, 2>{container, key});
    return pending_error();
  }
  // The item is held while it converts (a float subclass may run Python code) and until it is
  // stored, as giving the container back may free it.
  // The interpreter lock is held: the item is held and dropped without PyRef's check for it.
  Py_INCREF(item);
  tl::expected<Value, PyError> v = result_releasing_handles(item, std::array<Value, 2>{container, key});
  Py_DECREF(item);
  if (!key.is(Tag::Handle)) release(vm, key);
  if (!v) return tl::unexpected(pyerr_to_vm_error(std::move(v.error())));
  return *v;
}

tl::expected<Value, VMError> slice_item(Value container, Value start, Value stop, Value step) {
  PyObjectView start_object(start), stop_object(stop), step_object(step), target(container);
  PyRef slice = PyRef::steal(PySlice_New(start_object.get(), stop_object.get(), step_object.get()));
  if (!slice) return pending_error();
  PyRef item = PyRef::steal(PyObject_GetItem(target.get(), slice.get()));
  if (!item) return pending_error();
  auto v = from_pyobject(std::move(item));
  if (!v) return tl::unexpected(pyerr_to_vm_error(std::move(v.error())));
  return *v;
}

// The short roads of SetItem: the operands read in one visit, given back in one more. Empty
// (operands untouched) for the host's road; else the operands are released.
[[gnu::flatten]] std::optional<ItemResult> direct_store(VM& vm, Value container, Value key, Value value) {
  if (!container.is(Tag::Handle)) return std::nullopt;
  if (key.is(Tag::Handle) && value.is(Tag::Handle) && !table_trace_armed()) {
    // An exact dict at a Python object key, storing a Python object: one visit takes all three.
    std::optional<std::array<PyObject*, 3>> taken = take_dict_operands(std::array<Value, 3>{container, key, value});
    if (!taken) return std::nullopt;
    auto [c, k, v] = *taken;
    ItemResult result;
    if (PyDict_SetItem(c, k, v) < 0) result = pending_error();
    Py_DECREF(c);
    Py_DECREF(k);
    Py_DECREF(v);
    return result;
  }
  if (key.is(Tag::Handle) && !value.is(Tag::Handle) && !table_trace_armed()) {
    // The same for a value that is not a Python object (a number, a struct): converted first.
    PyRef converted = to_pyobject(value);
    if (!converted) {
      for (Value w : {container, key, value}) release(vm, w);
      return pending_error();
    }
    std::optional<std::array<PyObject*, 2>> taken = take_dict_operands(std::array<Value, 2>{container, key});
    if (!taken) return std::nullopt;
    auto [c, k] = *taken;
    ItemResult result;
    if (PyDict_SetItem(c, k, converted.get()) < 0) result = pending_error();
    Py_DECREF(c);
    Py_DECREF(k);
    release(vm, value);
    return result;
  }
  const std::array<Value, 3> words{container, key, value};
  auto [c, k, v] = borrow_handle_objects(words);
  ItemResult result;
  if (PyList_CheckExact(c)) {
    auto i = sequence_index(key, PyList_GET_SIZE(c));
    if (!i) return std::nullopt;
    PyList_SetItem(c, *i, v ? Py_NewRef(v) : to_pyobject(value).release());  // steals the new reference
  } else if (PyDict_CheckExact(c) && k) {
    PyRef converted = v ? PyRef() : to_pyobject(value);
    if (PyDict_SetItem(c, k, v ? v : converted.get()) < 0) result = pending_error();
  } else {
    return std::nullopt;
  }
  release_handle_words(words);
  for (Value w : {key, value})
    if (!w.is(Tag::Handle)) release(vm, w);
  return result;
}

// `d[s] = v` on an exact dict at an exact str key (the commonest store: a record's field, a
// counter), v a Python object or a word that converts without the table: the three operands
// read and given back in one visit, the dict and key held while the dict takes the value (its
// old value may go, and run Python code as it goes). Empty (the stack untouched) for anything
// else, and while the table trace is armed (its events keep the general road's order).
[[gnu::flatten]] std::optional<ItemResult> store_at_str_key(OperandStack& stack) {
  const std::size_t n = stack.size();
  if (n < 3) return std::nullopt;
  const Value container = stack[n - 3], key = stack[n - 2], value = stack[n - 1];
  const bool value_object = value.is(Tag::Handle);
  if (!container.is(Tag::Handle) || !key.is(Tag::Handle) || (!value_object && value_detail::owns_reference(value)) ||
      table_trace_armed())
    return std::nullopt;
  PyObject* v = value_object ? nullptr : to_pyobject(value).release();  // an immediate: never fails but for memory
  if (!value_object && !v) {
    PyErr_Clear();
    return std::nullopt;  // the general road makes it again and reports
  }
  PyObject* c = nullptr;
  PyObject* k = nullptr;
  {
    ObjectTable::Visit visit(object_table());
    c = visit.borrow(container.index());
    k = visit.borrow(key.index());
    if (!PyDict_CheckExact(c) || !PyUnicode_CheckExact(k)) {
      visit.end();
      Py_XDECREF(v);
      return std::nullopt;
    }
    if (value_object) v = Py_NewRef(visit.borrow(value.index()));
    Py_INCREF(c);
    Py_INCREF(k);
    visit.release(container.index());
    visit.release(key.index());
    if (value_object) visit.release(value.index());
  }
  stack.resize(n - 3);
  ItemResult result;
  if (PyDict_SetItem(c, k, v) < 0) result = pending_error();
  Py_DECREF(v);
  Py_DECREF(k);
  Py_DECREF(c);
  return result;
}

// `needle in haystack` for two exact, compact strs, without Python's abstract protocol (no
// __contains__ of a subclass can run): 1 or 0; -1 for any other pair. Only a memory failure
// widening a str fails: Python's own test meets it again and reports it.
int str_in_str(PyObject* needle, PyObject* haystack) {
  if (!haystack || !needle || !PyUnicode_CheckExact(haystack) || !PyUnicode_CheckExact(needle) ||
      !PyUnicode_IS_READY(haystack) || !PyUnicode_IS_READY(needle))
    return -1;
  // Two strs of one byte per character (the commonest: ASCII and Latin-1 text) are searched as
  // bytes, which they are, without Python's own test's checks and widening; a character is
  // looked for by memchr. The search and the answer are those of Python's.
  const Py_ssize_t length = PyUnicode_GET_LENGTH(needle);
  const Py_ssize_t within = PyUnicode_GET_LENGTH(haystack);
  if (length > within) return 0;
  if (PyUnicode_KIND(needle) == PyUnicode_1BYTE_KIND && PyUnicode_KIND(haystack) == PyUnicode_1BYTE_KIND) {
    if (length == 0) return 1;
    const void* text = PyUnicode_DATA(haystack);
    const void* part = PyUnicode_DATA(needle);
    const auto size = static_cast<std::size_t>(within);
    if (length == 1) return std::memchr(text, *static_cast<const unsigned char*>(part), size) ? 1 : 0;
    return memmem(text, size, part, static_cast<std::size_t>(length)) ? 1 : 0;
  }
  const int found = PyUnicode_Contains(haystack, needle);
  if (found < 0) PyErr_Clear();
  return found;
}

// The containers whose membership test is their type's own, with no __contains__ of a subclass
// to run: exact dicts, sets, frozensets, lists and tuples.
bool exact_membership_container(PyObject* c) {
  return PyDict_CheckExact(c) || PyAnySet_CheckExact(c) || PyList_CheckExact(c) || PyTuple_CheckExact(c);
}

int exact_contains(PyObject* c, PyObject* item) {
  if (PyDict_CheckExact(c)) {
    const Py_hash_t hash = known_key_hash(item);  // an exact str's or small int's, run nothing
    return hash != -1 ? _PyDict_Contains_KnownHash(c, item, hash) : PyDict_Contains(c, item);
  }
  if (PyAnySet_CheckExact(c)) return PySet_Contains(c, item);
  return PySequence_Contains(c, item);
}

// Exact dicts, sets, frozensets, lists and tuples answer membership directly, the operands read
// in one visit and given back in one more; a str in an exact str is answered in the one visit.
// Empty (operands untouched) for any other container.
[[gnu::flatten]] std::optional<tl::expected<bool, VMError>> direct_contains(VM& vm, Value item, Value container) {
  if (!container.is(Tag::Handle)) return std::nullopt;
  if (item.is_int() && !table_trace_armed()) {
    // A small int: its object made first (Python's own for a small one), the container read and
    // given back in the one visit, held over the test by a reference of its own; a dict looks the
    // int up by the hash it is known to have.
    PyObject* const k = int_key_object(item.as_int());
    if (!k) {
      PyErr_Clear();  // the general road meets the same failure and reports it
      return std::nullopt;
    }
    PyObject* c = nullptr;
    // The table's one try first (the common case in registers), then the visit for the rest.
    if (std::array<PyObject*, 1> taken; object_table().try_take(std::array<uint32_t, 1>{container.index()}, taken,
                                                                 [](const auto& o) { return exact_membership_container(o[0]); })) {
      c = taken[0];
    } else {
      ObjectTable::Visit visit(object_table());
      c = visit.borrow(container.index());
      if (c && exact_membership_container(c)) c = visit.take_read(container.index());
      else c = nullptr;
    }
    if (!c) {
      Py_DECREF(k);
      return std::nullopt;
    }
    const int found = PyDict_CheckExact(c) ? _PyDict_Contains_KnownHash(c, k, small_int_key_hash(item.as_int()))
                                           : exact_contains(c, k);
    Py_DECREF(k);
    Py_DECREF(c);
    if (found < 0) return pending_error();
    return found == 1;
  }
  if (item.is(Tag::Handle) && !table_trace_armed()) {
    PyObject* c = nullptr;
    PyObject* i = nullptr;
    // The table's one try first (the common case in registers; a str container is the visit's),
    // then the visit for the rest.
    if (std::array<PyObject*, 2> taken;
        object_table().try_take(std::array<uint32_t, 2>{container.index(), item.index()}, taken,
                                [](const auto& o) { return exact_membership_container(o[0]); })) {
      c = taken[0];
      i = taken[1];
    } else {
      ObjectTable::Visit visit(object_table());
      c = visit.borrow(container.index());
      i = visit.borrow(item.index());
      if (!c || !i) return std::nullopt;
      if (PyUnicode_CheckExact(c)) {
        const int in_str = str_in_str(i, c);
        if (in_str < 0) return std::nullopt;
        visit.release(item.index());
        visit.release(container.index());
        return in_str == 1;
      }
      if (!exact_membership_container(c)) return std::nullopt;
      // Held over the test, each word handing its reference over (a temporary's slot is freed
      // in the visit).
      c = visit.take_read(container.index());
      i = visit.take_read(item.index());
    }
    const int found = exact_contains(c, i);
    Py_DECREF(c);
    Py_DECREF(i);
    if (found < 0) return pending_error();
    return found == 1;
  }
  const std::array<Value, 2> words{container, item};
  auto [c, i] = borrow_handle_objects(words);
  if (!exact_membership_container(c)) return std::nullopt;
  PyRef converted = i ? PyRef() : to_pyobject(item);
  PyObject* k = i ? i : converted.get();
  const int found = exact_contains(c, k);
  release_handle_words(words);
  if (!item.is(Tag::Handle)) release(vm, item);
  if (found < 0) return pending_error();
  return found == 1;
}

// `item in container` for two exact, compact strs (str_in_str), searched in one visit: 1 or 0,
// and both words given back; -1, with nothing done, for any other pair (the table trace armed
// included, where direct_contains leaves it).
int str_contains(Value item, Value container) {
  if (!item.is(Tag::Handle) || !container.is(Tag::Handle)) return -1;
  ObjectTable::Visit visit(object_table());
  const int found = str_in_str(visit.borrow(item.index()), visit.borrow(container.index()));
  if (found < 0) return -1;
  visit.release(item.index());
  visit.release(container.index());
  return found;
}

// ---- Fused reads (ItemOfLocal, ItemOfLocalIndexed, LocalInLocal) -------------------------

// The word a LoadLocal or LoadConst pushes, without its reference; nothing for any other
// instruction.
std::optional<Value> loaded_word(const Frame& frame, Instruction load) {
  if (load.op == OpCode::LoadLocal) return load.arg < frame.locals.size() ? frame.locals[load.arg] : kNil;
  if (load.op != OpCode::LoadConst) return std::nullopt;
  const auto& constants = frame.code->constants;
  return load.arg < constants.size() ? constants[load.arg].get() : kNil;
}

// The key of `i op n` on two small ints, as the arithmetic arms make it; nothing when either is
// not a small int, n is 0 for Mod, or the result leaves the small ints.
std::optional<Value> small_int_key(Value i, Value n, OpCode op) {
  Value key = kNil;
  if (!item_detail::small_int_step(i, n, op, key)) return std::nullopt;
  return key;
}

// The key of a longer <int index> run (see mark_fused_local_reads) starting at `ip`, every load a
// small int and every step kept within the small ints, with the run's length; nothing for
// anything else (the run then goes its plain way and reports what it finds).
std::optional<std::pair<Value, uint32_t>> small_int_index(const Frame& frame, std::size_t ip) {
  const std::vector<Instruction>& code = frame.code->bytecode;
  std::array<Value, peephole_detail::kMaxIndexLength> stack{};
  std::size_t depth = 0;
  for (std::size_t k = ip; k < code.size() && k - ip < peephole_detail::kMaxIndexLength; ++k) {
    const Instruction ins = code[k];
    if (ins.op == OpCode::LoadLocal || ins.op == OpCode::LoadConst) {
      const Value v = *loaded_word(frame, ins);
      if (!v.is_int()) return std::nullopt;
      stack[depth++] = v;
      continue;
    }
    if (ins.op == OpCode::GetItem) {
      if (depth != 1 || ins.arg != args::kGetItemKey) return std::nullopt;
      return std::make_pair(stack[0], static_cast<uint32_t>(k - ip + 1));
    }
    if (depth < 2) return std::nullopt;
    const std::optional<Value> r = small_int_key(stack[depth - 2], stack[depth - 1], ins.op);
    if (!r) return std::nullopt;
    stack[--depth - 1] = *r;
  }
  return std::nullopt;
}

// Whether `more` instructions fit before the next poll of the interrupt flag (which the fused
// step must never step over).
bool fits_before_poll(const VM& vm, uint32_t more) {
  return (vm.instruction_count & kInterruptPollMask) + more <= kInterruptPollMask;
}

// Counts the instructions the step runs for, and points the frame past the last of them.
void enter_fused_step(VM& vm, Frame& frame, std::size_t ip, uint32_t ran) {
  vm.instruction_count += ran;
  frame.ip = ip + ran;
}

// The word of an item the container holds (kept alive here while it converts: a float subclass
// may run Python code that empties the container).
tl::expected<Value, VMError> item_word(PyObject* item) {
  Py_INCREF(item);
  tl::expected<Value, PyError> word = from_pyobject(item);
  Py_DECREF(item);
  if (!word) return tl::unexpected(pyerr_to_vm_error(std::move(word.error())));
  return *word;
}

namespace {

// The code point at `i` of a ready str, read in the caller: CPython's own reader is left out of
// line by the compiler here, a call and a copy of its kind tests per character.
[[gnu::always_inline]] inline Py_UCS4 code_point_at(PyObject* s, Py_ssize_t i) {
  const void* data = PyUnicode_DATA(s);
  switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND: return static_cast<const Py_UCS1*>(data)[i];
    case PyUnicode_2BYTE_KIND: return static_cast<const Py_UCS2*>(data)[i];
    default: return static_cast<const Py_UCS4*>(data)[i];
  }
}

}  // namespace

// `s[i] == t` and `s[i] != t`, the read followed by the load of t (a local or a constant) at
// `at`, `ran` instructions past the step's first, and the comparison: with s an exact str read
// at `i` in range and t an exact str, the character's code point against t's single one (a t of
// another length is never equal), with no str made for the character and no word taken for
// either. 1 or 0 for the comparison's result, -1 for anything else (nothing done).
int character_equals_next(const VM& vm, const Frame& frame, ObjectTable::Visit& visit, std::size_t at, uint32_t ran,
                          PyObject* s, Py_ssize_t i) {
  const std::vector<Instruction>& code = frame.code->bytecode;
  if (at + 1 >= code.size() || (code[at + 1].op != OpCode::Eq && code[at + 1].op != OpCode::Ne)) return -1;
  const std::optional<Value> other = loaded_word(frame, code[at]);
  if (!other || !other->is(Tag::Handle) || !fits_before_poll(vm, ran + 2)) return -1;
  // A character's pinned word (a constant's, most often) carries its code point: no read.
  if (ObjectTable::pinned(other->index()))
    return (ObjectTable::pinned_code_point(other->index()) == code_point_at(s, i)) == (code[at + 1].op == OpCode::Eq);
  PyObject* t = visit.borrow(other->index());
  if (!t || !PyUnicode_CheckExact(t) || !PyUnicode_IS_READY(t)) return -1;
  const bool same = PyUnicode_GET_LENGTH(t) == 1 && code_point_at(t, 0) == code_point_at(s, i);
  return same == (code[at + 1].op == OpCode::Eq) ? 1 : 0;
}

namespace {

// Item `i` of an exact list or tuple (negative from the end), borrowed; null for anything else.
PyObject* exact_sequence_item(PyObject* sequence, int64_t i) {
  if (!sequence || !(PyList_CheckExact(sequence) || PyTuple_CheckExact(sequence))) return nullptr;
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence);
  if (i < 0) i += size;
  return i >= 0 && i < size ? PySequence_Fast_GET_ITEM(sequence, i) : nullptr;
}

// The small int index of a read at `at`, a load or two loads and an Add, Sub, Mul or Mod, ended
// by a plain GetItem: the instructions it takes with its GetItem, 0 for anything else.
uint32_t small_index_at(const Frame& frame, const Instruction* bytecode, std::size_t size, std::size_t at,
                        Value& index) {
  if (at + 1 < size && bytecode[at + 1].op == OpCode::GetItem && bytecode[at + 1].arg == args::kGetItemKey)
    return load_in_place(frame, bytecode[at], index) && index.is_int() ? 2 : 0;
  if (at + 3 < size && bytecode[at + 3].op == OpCode::GetItem && bytecode[at + 3].arg == args::kGetItemKey) {
    Value i = kNil, n = kNil;
    return load_in_place(frame, bytecode[at], i) && load_in_place(frame, bytecode[at + 1], n) &&
                   small_int_step(i, n, bytecode[at + 2].op, index) && index.is_int()
               ? 4
               : 0;
  }
  return 0;
}


// ItemOfItemOfLocal and ItemOfItemOfLocalIndexed at `ip` (past the load): `c[k][j]` of a list
// or tuple of lists or tuples in one visit, c[k] never given a slot of its own; the index k as
// the mark's it refines, j a load, or two loads and an Add, Sub, Mul or Mod of small ints. 0 for
// any other operands (an index out of range, an item that is no exact list or tuple).
tl::expected<uint32_t, VMError> fused_nested_item(VM& vm, Frame& frame, std::size_t ip, OpCode mark,
                                                  Value container) {
  if (!container.is(Tag::Handle)) return 0;
  const std::vector<Instruction>& code = frame.code->bytecode;
  Value k = kNil, j = kNil;
  uint32_t ran = small_index_at(frame, code.data(), code.size(), ip, k);
  if (mark == OpCode::ItemOfItemOfLocalIndexed && ran != 4)
    ran = small_int_index_in_place(frame, code.data(), code.size(), ip, k);
  if (ran == 0) return 0;
  const uint32_t more = small_index_at(frame, code.data(), code.size(), ip + ran, j);
  if (more == 0 || !fits_before_poll(vm, ran + more)) return 0;
  // The local's word holds c, and c its item, for the whole visit.
  ObjectTable::Visit visit(object_table());
  PyObject* const item = exact_sequence_item(exact_sequence_item(visit.borrow(container.index()), k.as_int()),
                                             j.as_int());
  if (!item) return 0;
  enter_fused_step(vm, frame, ip, ran + more);
  // A grid's items are most often numbers: their words before the tests of the table's kinds.
  Value number = kNil;
  const bool plain_float = PyFloat_CheckExact(item) && !std::isnan(PyFloat_AS_DOUBLE(item));
  if (plain_float) number = value_from_float(PyFloat_AS_DOUBLE(item));
  if (plain_float || exact_small_int_word(item, number)) {
    visit.end();
    frame.stack.push_back(number);
    return ran + more;
  }
  if (std::optional<Value> word = word_within_visit(visit, item)) {
    visit.end();
    frame.stack.push_back(*word);
    return ran + more;
  }
  visit.end();
  tl::expected<Value, VMError> word = item_word(item);
  if (!word) return tl::unexpected(std::move(word.error()));
  frame.stack.push_back(*word);
  return ran + more;
}

}  // namespace

InPlaceRead str_character_in_place(PyObject* s, int64_t index, uint32_t ran, const Frame& frame,
                                   const Instruction* at, int64_t budget) {
  InPlaceRead read;
  if (!PyUnicode_IS_READY(s)) return read;
  const Py_ssize_t size = PyUnicode_GET_LENGTH(s);
  if (index < 0) index += size;
  if (index < 0 || index >= size) return read;
  const Py_UCS4 code = code_point_at(s, index);
  ObjectTable::Visit visit(object_table());
  // `s[i] == t` and `s[i] in t`: t's single code point against the character's (a t of another
  // length is never equal), or the character looked for in t, the load and the test counted
  // with the read.
  const std::vector<Instruction>& bytecode = frame.code->bytecode;
  if (const OpCode test = budget > 2 && at && at + 1 < bytecode.data() + bytecode.size() ? at[1].op : OpCode::Nop;
      test == OpCode::Eq || test == OpCode::Ne || test == OpCode::In || test == OpCode::NotIn) {
    if (Value other = kNil; load_in_place(frame, at[0], other) && other.is(Tag::Handle)) {
      // t of one character, pinned: its code point is in its word, and equal to the character
      // exactly when t holds it.
      if (ObjectTable::pinned(other.index())) {
        read.ran = static_cast<uint8_t>(ran + 2);
        read.word = value_from_bool((ObjectTable::pinned_code_point(other.index()) == code) ==
                                    (test == OpCode::Eq || test == OpCode::In));
        return read;
      }
      PyObject* t = visit.borrow(other.index());
      if (t && PyUnicode_CheckExact(t) && PyUnicode_IS_READY(t)) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(t);
        const Py_ssize_t found = test == OpCode::Eq || test == OpCode::Ne
                                     ? (length == 1 && code_point_at(t, 0) == code ? 0 : -1)
                                     : PyUnicode_FindChar(t, code, 0, length, 1);
        if (found >= -1) [[likely]] {
          read.ran = static_cast<uint8_t>(ran + 2);
          read.word = value_from_bool((found >= 0) == (test == OpCode::Eq || test == OpCode::In));
          return read;
        }
        PyErr_Clear();  // never for a ready str; the plain test would meet it again
      }
    }
  }
  // The str's own character: a shared one of Latin-1, else made (a str is never tracked by the
  // collector: no Python code runs).
  PyObject* character = PyUnicode_FromOrdinal(static_cast<int>(code));
  if (!character) {
    PyErr_Clear();  // out of memory: the plain read meets it again and reports it
    return read;
  }
  read.ran = static_cast<uint8_t>(ran);
  read.word = handle_value(visit.insert_str(character));
  return read;
}

// The fused read's `c[k]` on an exact dict, its word pushed. The dict is held here, and the key
// by the reference handed in, while Python code may run in the lookup (a key's own `__eq__`
// could drop the frame's last word of them through a global or a closure).
tl::expected<uint32_t, VMError> push_dict_item(VM& vm, Frame& frame, std::size_t ip, uint32_t ran, PyObject* c,
                                               PyObject* k) {
  Py_INCREF(c);
  enter_fused_step(vm, frame, ip, ran);
  tl::expected<Value, VMError> word = dict_item(c, k);
  Py_DECREF(c);
  Py_DECREF(k);
  if (!word) return tl::unexpected(std::move(word.error()));
  frame.stack.push_back(*word);
  return ran;
}

// `container[key]` with both words borrowed: an exact list or tuple at a small int in range, an
// exact dict at a Python object key or a small int. 0 when not such a case (nothing ran).
tl::expected<uint32_t, VMError> fused_item(VM& vm, Frame& frame, std::size_t ip, uint32_t ran, Value container,
                                           Value key) {
  if (!container.is(Tag::Handle) || !(key.is_int() || key.is(Tag::Handle)) || !fits_before_poll(vm, ran)) return 0;
  ObjectTable::Visit visit(object_table());
  PyObject* c = visit.borrow(container.index());
  if (key.is_int()) {
    PyObject* item = nullptr;
    if (PyList_CheckExact(c)) {
      if (auto i = sequence_index(key, PyList_GET_SIZE(c))) item = PyList_GET_ITEM(c, *i);
    } else if (PyTuple_CheckExact(c)) {
      if (auto i = sequence_index(key, PyTuple_GET_SIZE(c))) item = PyTuple_GET_ITEM(c, *i);
    } else if (PyUnicode_CheckExact(c) && PyUnicode_IS_READY(c)) {
      const std::optional<Py_ssize_t> i = sequence_index(key, PyUnicode_GET_LENGTH(c));
      if (const int same = i ? character_equals_next(vm, frame, visit, ip + ran, ran, c, *i) : -1; same >= 0) {
        enter_fused_step(vm, frame, ip, ran + 2);
        visit.end();
        frame.stack.push_back(value_from_bool(same == 1));
        return ran + 2;
      }
      // A character is a str of its own, made by the str's item step (Latin-1 ones are Python's
      // shared strs; a str is never tracked, so no Python code runs) and stored as a new word.
      PyObject* character = i ? PyUnicode_Type.tp_as_sequence->sq_item(c, *i) : nullptr;
      if (!character) {
        if (i) PyErr_Clear();  // out of memory: the plain read meets it again and reports it
        return 0;
      }
      enter_fused_step(vm, frame, ip, ran);
      const Value word = handle_value(visit.insert_str(character));
      visit.end();
      frame.stack.push_back(word);
      return ran;
    }
    if (!item) {
      if (!PyDict_CheckExact(c)) return 0;
      visit.end();
      // An int key of a dict: looked up as Python's int of it (a small one is Python's own,
      // shared), the dict held as below.
      PyObject* const k = int_key_object(key.as_int());
      if (!k) {
        PyErr_Clear();  // the plain read meets it again and reports it
        return 0;
      }
      return push_dict_item(vm, frame, ip, ran, c, k);
    }
    enter_fused_step(vm, frame, ip, ran);
    if (std::optional<Value> word = word_within_visit(visit, item)) {
      visit.end();
      frame.stack.push_back(*word);
      return ran;
    }
    visit.end();
    tl::expected<Value, VMError> word = item_word(item);
    if (!word) return tl::unexpected(std::move(word.error()));
    frame.stack.push_back(*word);
    return ran;
  }
  if (!PyDict_CheckExact(c)) return 0;
  PyObject* k = visit.borrow(key.index());
  visit.end();
  return push_dict_item(vm, frame, ip, ran, c, Py_NewRef(k));
}

// `item in container` (negated for NotIn) with both words borrowed: exact dicts, sets,
// frozensets, lists and tuples, and a str in an exact str; a ToBool right after the test, which
// leaves its bool as it is, runs with it (`ran` is 2 or 3). 0 for any other container (nothing
// ran).
tl::expected<uint32_t, VMError> fused_contains(VM& vm, Frame& frame, std::size_t ip, uint32_t ran, Value item,
                                               Value container, bool negate) {
  if (!container.is(Tag::Handle) || !fits_before_poll(vm, ran)) return 0;
  PyObject* c = nullptr;
  PyObject* i = nullptr;
  {
    ObjectTable::Visit visit(object_table());
    c = visit.borrow(container.index());
    if (item.is(Tag::Handle)) i = visit.borrow(item.index());
    if (PyUnicode_CheckExact(c)) {
      // A str in a str: answered in the visit, both words left where they are.
      const int in_str = i ? str_in_str(i, c) : -1;
      if (in_str < 0) return 0;
      visit.end();
      enter_fused_step(vm, frame, ip, 2);
      frame.stack.push_back(value_from_bool((in_str == 1) != negate));
      vm.instruction_count += ran - 2;
      return ran;
    }
    if (!exact_membership_container(c)) return 0;
  }
  enter_fused_step(vm, frame, ip, 2);  // a failure is the test's, not the ToBool's
  // Held here while a key's own `__eq__` (or an element's, in a list) may run, as in the item
  // read.
  PyRef held = PyRef::borrow(c);
  PyRef converted = i ? PyRef::borrow(i) : to_pyobject(item);
  if (!converted) return pending_error();
  // A small int or an exact str is looked up in a dict by the hash it is known to have.
  PyObject* const key = converted.get();
  const int found = PyDict_CheckExact(c) && !i && item.is_int()
                        ? _PyDict_Contains_KnownHash(c, key, small_int_key_hash(item.as_int()))
                        : exact_contains(c, key);
  if (found < 0) return pending_error();
  frame.stack.push_back(value_from_bool((found == 1) != negate));
  vm.instruction_count += ran - 2;
  return ran;
}

// `d.get(k)` and `d.get(k, default)` on an exact dict in a local, the key and the default loaded
// from locals or constants right after it: the dict and a handle key borrowed in one visit, no
// references taken for the loads. The key is a handle or an int; the default a word that is its
// own answer (as dict_get_in_place takes it). 0 when not such a call (nothing ran); any other
// method name, receiver or argument runs the plain way.
tl::expected<uint32_t, VMError> fused_dict_get(VM& vm, Frame& frame, const host::HostHandle& host, std::size_t ip,
                                               Value receiver) {
  const std::vector<Instruction>& code = frame.code->bytecode;
  const auto is_load = [&](std::size_t k) {
    return k < code.size() && (code[k].op == OpCode::LoadLocal || code[k].op == OpCode::LoadConst);
  };
  if (!receiver.is(Tag::Handle) || !is_load(ip) || table_trace_armed()) return 0;
  const std::size_t call = is_load(ip + 1) ? ip + 2 : ip + 1;
  const uint32_t argc = static_cast<uint32_t>(call - ip);
  if (call >= code.size() || code[call].op != OpCode::CallMethod || args::call_method_positional(code[call].arg) != argc)
    return 0;
  const std::vector<std::string>& names = frame.code->names;
  const uint32_t name_index = args::call_method_name(code[call].arg);
  if (name_index >= names.size() || !item_detail::is_get_name(names[name_index])) return 0;
  const Value key = *loaded_word(frame, code[ip]);
  const Value fallback = argc == 2 ? *loaded_word(frame, code[ip + 1]) : kNil;
  const bool reusable =
      fallback.is(Tag::Handle) || !fallback.is_tagged() || fallback.is_int() || fallback.is_bool() || fallback.is_nil();
  if (!(key.is(Tag::Handle) || key.is_int()) || !reusable || !fits_before_poll(vm, argc + 1)) return 0;
  PyObject* dict = nullptr;
  PyObject* k = nullptr;
  {
    ObjectTable::Visit visit(object_table());
    dict = visit.borrow(receiver.index());
    if (!PyDict_CheckExact(dict)) return 0;
    if (key.is(Tag::Handle)) k = Py_NewRef(visit.borrow(key.index()));
  }
  if (!k) k = int_key_object(key.as_int());
  if (!k) return tl::unexpected(pending_error());
  // Held while the lookup runs: a key's own __hash__ or __eq__ may run Python code, which counts
  // as a call into Python for the frame's globals (and may rebind the locals read above).
  Py_INCREF(dict);
  const Value answer_if_missing = clone_value(fallback);
  enter_fused_step(vm, frame, ip, argc + 1);
  const uint64_t generation = read_scope_write_generation();
  // A small int or exact str key is looked up by the hash it is known to have.
  const Py_hash_t hash = key.is_int() ? small_int_key_hash(key.as_int()) : known_key_hash(k);
  PyObject* found = hash != -1 ? _PyDict_GetItem_KnownHash(dict, k, hash) : PyDict_GetItemWithError(dict, k);
  Py_XINCREF(found);
  Py_DECREF(k);
  Py_DECREF(dict);
  refresh_locals_from_globals(vm, frame, host, generation);
  if (!found) {
    if (PyErr_Occurred()) {
      release(vm, answer_if_missing);
      return tl::unexpected(pending_error());
    }
    frame.stack.push_back(answer_if_missing);
    return argc + 1;
  }
  release(vm, answer_if_missing);
  Value word = kNil;
  if (Value small; found != Py_None && !exact_small_int_word(found, small)) {
    tl::expected<Value, PyError> converted = from_pyobject(found);
    if (!converted) {
      Py_DECREF(found);
      return tl::unexpected(pyerr_to_vm_error(std::move(converted.error())));
    }
    word = *converted;
  } else if (found != Py_None) {
    word = small;
  }
  Py_DECREF(found);
  frame.stack.push_back(word);
  return argc + 1;
}

// The most words a keyword call of a method read from a local passes (fused_keyword_method_call).
inline constexpr std::size_t kKeywordMethodArgs = 4;

// Whether `names`, a CallKw's keyword names, go to the method as they are: `count` exact strs, no
// name twice (the keyword dict of the general road keeps the last of a repeated name, where the
// method would report it).
bool plain_names_tuple(PyObject* names, std::size_t count) {
  if (!PyTuple_CheckExact(names) || PyTuple_GET_SIZE(names) != static_cast<Py_ssize_t>(count)) return false;
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* const name = PyTuple_GET_ITEM(names, i);
    if (!PyUnicode_CheckExact(name)) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (PyUnicode_Compare(PyTuple_GET_ITEM(names, j), name) == 0) return false;
  }
  return true;
}

// The method descriptors fused_keyword_method_call found, by receiver type and interned name: the
// built-in types it accepts never change their dictionaries, and their descriptors live as long
// as the process, so an entry stays true; each holds its name, whose address is the key. Only
// methods of the fast convention with keywords are kept. Read and written under the interpreter
// lock, which every such call holds.
struct KeywordMethodEntry {
  PyTypeObject* type = nullptr;
  PyObject* name = nullptr;
  PyObject* method = nullptr;
};
std::array<KeywordMethodEntry, 64> keyword_method_entries;

// The descriptor of `name` on `object`'s type when it is a method of a built-in receiver taking
// keywords by the fast convention, or null. Spares the type's lookup (about sixty instructions a
// call) when the entry holds it.
PyObject* keyword_method_descriptor(PyObject* object, PyObject* name) {
  PyTypeObject* const type = Py_TYPE(object);
  KeywordMethodEntry& entry =
      keyword_method_entries[((reinterpret_cast<uintptr_t>(type) ^ reinterpret_cast<uintptr_t>(name)) >> 4) &
                             (keyword_method_entries.size() - 1)];
  if (entry.type == type && entry.name == name) return entry.method;
  PyObject* const method = builtin_method_descriptor(object, name);
  if (!method || descriptor_call_of(method) != DescriptorCall::FastKeywords) return nullptr;
  PyObject* const replaced = entry.name;
  entry = {type, Py_NewRef(name), method};
  Py_XDECREF(replaced);  // a str: its going runs nothing
  return method;
}

// A keyword call's site, remembered in the entries of the VM's copy once its shape and its
// method are known: the GetAttr's flags, which no form of an attribute read uses, hold the
// distance to its CallKw; the CallKw's entry, which no form uses, the receiver's type and the
// method descriptor (`key`, `version`); and the entry of the names' LoadConst, which no form or
// mark uses either, the shape decoded once (KeywordShape), so that a call reads its operands
// straight from the locals and constants the loads name. Only the site's own remember step
// writes these fields, after it checked the instructions, which never change, so neither does
// the shape; the descriptors live as long as the process, the names as long as the code's
// constants. A call of another type looks the method up again and remembers that one instead.
struct KeywordSite {
  std::size_t call = 0;
  PyObject* method = nullptr;
  const InlineCache* shape = nullptr;
};

// The decoded shape, in the names' entry: `key` the names tuple (borrowed), `version` the
// argument loads' operands (a local's slot or a constant's index, 16 bits each, in order), and
// `kind` the positional count (bits 0-3), the keyword count (bits 4-7), which loads are
// constants (bits 8-11) and whether a Call of one argument follows the CallKw (bit 12).
namespace keyword_shape {
inline constexpr uint32_t kCountMask = 0xF;
inline constexpr unsigned kKeywordsShift = 4;
inline constexpr unsigned kConstantsShift = 8;
inline constexpr uint32_t kCallAfter = 1u << 12;
inline constexpr unsigned kOperandBits = 16;
}  // namespace keyword_shape

inline KeywordSite remembered_keyword_site(const Frame& frame, std::size_t ip, PyTypeObject* type) {
  const InlineCache* caches = frame.code->run_bytecode.caches();
  if (!caches || caches[ip].flags == 0) [[unlikely]]
    return {};
  const std::size_t call = ip + caches[ip].flags;
  if (caches[call].key != reinterpret_cast<uintptr_t>(type)) [[unlikely]]
    return {};
  return {call, reinterpret_cast<PyObject*>(static_cast<uintptr_t>(caches[call].version)), &caches[call - 1]};
}

// Remembers the site of the GetAttr at `ip` (run[ip] one of its forms, the CallKw at `call`)
// with its decoded shape; false, with nothing written, where there is no room for it.
inline bool remember_keyword_site(const Frame& frame, std::size_t ip, std::size_t call, PyTypeObject* type,
                                  PyObject* method, PyObject* names) {
  const Instruction* run = frame.code->run_bytecode.get();
  InlineCache* caches = frame.code->run_bytecode.caches();
  if (!run || !caches ||
      (run[ip].op != OpCode::GetAttr && run[ip].op != adaptive_opcode(AdaptiveForm::GetAttrStruct)) ||
      run[call].op != OpCode::CallKw)
    return false;
  const std::vector<Instruction>& code = frame.code->bytecode;
  const std::size_t npos = args::call_kw_positional(code[call].arg);
  const std::size_t nkw = args::call_kw_keywords(code[call].arg);
  uint32_t kind = static_cast<uint32_t>(npos | nkw << keyword_shape::kKeywordsShift);
  uint64_t operands = 0;
  for (std::size_t i = 0; i < npos + nkw; ++i) {
    const Instruction load = code[ip + 1 + i];
    if (load.arg >> keyword_shape::kOperandBits) return false;
    if (load.op == OpCode::LoadConst) kind |= 1u << (keyword_shape::kConstantsShift + i);
    operands |= uint64_t{load.arg} << (keyword_shape::kOperandBits * i);
  }
  if (call + 1 < code.size() && code[call + 1].op == OpCode::Call && code[call + 1].arg == 1)
    kind |= keyword_shape::kCallAfter;
  InlineCache& shape = caches[call - 1];
  shape.key = reinterpret_cast<uintptr_t>(names);
  shape.version = operands;
  shape.kind = kind;
  caches[ip].flags = static_cast<uint16_t>(call - ip);
  caches[call].key = reinterpret_cast<uintptr_t>(type);
  caches[call].version = reinterpret_cast<uintptr_t>(method);
  return true;
}

// The CallKw after the GetAttr at `ip` with its arguments and names loaded from locals and
// constants in between, and the method to call for `object`, on a site met for the first time
// (or with another receiver type); nothing (`call` 0) where the shape or the method is not one
// fused_keyword_method_call takes. Looked up here only: the site remembers what it found.
[[gnu::noinline]] KeywordSite new_keyword_site(VM& vm, const Frame& frame, std::size_t ip, PyObject* object) {
  const std::vector<Instruction>& code = frame.code->bytecode;
  std::size_t call = ip + 1;
  while (call < code.size() && call - ip <= kKeywordMethodArgs + 1 &&
         (code[call].op == OpCode::LoadLocal || code[call].op == OpCode::LoadConst))
    ++call;
  if (call >= code.size() || code[call].op != OpCode::CallKw || call - ip < 3 || code[call - 1].op != OpCode::LoadConst)
    return {};
  const std::size_t nkw = args::call_kw_keywords(code[call].arg);
  if (nkw == 0 || args::call_kw_positional(code[call].arg) + nkw != call - ip - 2) return {};
  const uint32_t name_index = code[ip].arg;
  PyObject* const name = vm.attribute_names.lookup(frame.code->serial.value(), name_index, frame.code->names[name_index]);
  if (!name) {
    PyErr_Clear();
    return {};
  }
  PyObject* const method = keyword_method_descriptor(object, name);
  if (!method) return {};
  const Value names_word = *loaded_word(frame, code[call - 1]);
  if (!names_word.is(Tag::Handle)) return {};
  PyObject* const names = object_table().borrow(names_word.index());
  if (!names || !plain_names_tuple(names, nkw)) return {};
  if (!remember_keyword_site(frame, ip, call, Py_TYPE(object), method, names)) return {};
  return remembered_keyword_site(frame, ip, Py_TYPE(object));
}

// `x.m(a, k=b)` with `object`, the local x's, an exact built-in str, list, dict, tuple, set,
// frozenset, bytes or bytearray whose type's m takes keywords by the fast calling convention
// (`w.split(",", maxsplit=1)`, `s.encode(errors="strict")`), and every argument and the names
// loaded from locals and constants right after the read: the method's C function called with the
// receiver and the arguments' objects, as the bound method's vectorcall calls it, without the
// bound method made, stored, called and given back. The receiver and the arguments are held over
// the call (it may run Python code that rebinds a local); a failure is the CallKw's, at its
// position. 0 for anything else (nothing ran, nothing taken).
tl::expected<uint32_t, VMError> fused_keyword_method_call(VM& vm, Frame& frame, const host::HostHandle& host,
                                                          std::size_t ip, PyObject* object) {
  KeywordSite site = remembered_keyword_site(frame, ip, Py_TYPE(object));
  if (site.call == 0) [[unlikely]]
    site = new_keyword_site(vm, frame, ip, object);
  if (site.call == 0) return 0;
  const std::size_t call = site.call;
  PyObject* const method = site.method;
  const uint32_t shape = site.shape->kind;
  const std::size_t npos = shape & keyword_shape::kCountMask;
  const std::size_t n = npos + (shape >> keyword_shape::kKeywordsShift & keyword_shape::kCountMask);
  const auto ran = static_cast<uint32_t>(call - ip + 1);  // the GetAttr, the loads and the CallKw
  if (!fits_before_poll(vm, ran)) return 0;
  // The site's names were found to go to the method as they are (new_keyword_site).
  PyObject* const names = reinterpret_cast<PyObject*>(static_cast<uintptr_t>(site.shape->key));
  const auto& locals = frame.locals;
  const auto& constants = frame.code->constants;
  std::array<Value, kKeywordMethodArgs> words;
  for (std::size_t i = 0; i < n; ++i) {
    const auto at = static_cast<std::size_t>(site.shape->version >> (keyword_shape::kOperandBits * i) & 0xFFFF);
    const Value v = (shape >> (keyword_shape::kConstantsShift + i) & 1) ? constants[at].get()
                    : at < locals.size()                                ? locals[at]
                                                                        : kNil;
    if (!v.is_float() && !v.is(Tag::Handle) && !v.is_int() && !v.is_bool() && !v.is_nil()) return 0;
    words[i] = v;
  }
  // items[0] is the receiver, then the arguments; none is taken before all are known to be live.
  std::array<PyObject*, kKeywordMethodArgs + 1> items;
  bool len_after = false;
  {
    ObjectTable::Visit visit(object_table());
    // `len(x.m(a, k=b))`: the Call of the builtin `len` right after, whose callee is under the
    // receiver's load, answered with the call when the result's size is read in place.
    if ((shape & keyword_shape::kCallAfter) && !frame.stack.empty() && frame.stack.back().is(Tag::Handle) &&
        fits_before_poll(vm, ran + 1)) {
      PyObject* const len_function = builtin_len_function();
      len_after = len_function && visit.borrow(frame.stack.back().index()) == len_function;
    }
    for (std::size_t i = 0; i < n; ++i)
      if (words[i].is(Tag::Handle) && !(items[i + 1] = visit.borrow(words[i].index()))) return 0;
  }
  items[0] = Py_NewRef(object);
  for (std::size_t i = 0; i < n; ++i)
    items[i + 1] = words[i].is(Tag::Handle) ? Py_NewRef(items[i + 1]) : to_pyobject(words[i]).release();
  const auto drop_items = [&] {
    for (std::size_t i = 0; i <= n; ++i) Py_XDECREF(items[i]);
  };
  for (std::size_t i = 1; i <= n; ++i) {
    if (items[i]) continue;
    // Out of memory making a number: what was made goes, and the failure is the call's.
    enter_fused_step(vm, frame, ip, ran);
    drop_items();
    return tl::unexpected(pyerr_to_vm_error(PyError::fetch()));
  }
  Py_INCREF(names);  // the constant holds it; held over the call as the general road holds it
  enter_fused_step(vm, frame, ip, ran);
  PyObject* const out = call_into_python(vm, frame, host, [&]() -> PyObject* {
    PyObject* called = nullptr;
    if (!Py_EnterRecursiveCall(" while calling a Python object")) {
      const PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(method)->d_method;
      called = reinterpret_cast<_PyCFunctionFastWithKeywords>(reinterpret_cast<void (*)()>(def->ml_meth))(
          items[0], items.data() + 1, static_cast<Py_ssize_t>(npos), names);
      Py_LeaveRecursiveCall();
    }
    if (!called) {
      PyError pending = PyError::fetch();
      drop_items();
      Py_DECREF(names);
      std::move(pending).restore();
      return nullptr;
    }
    drop_items();
    Py_DECREF(names);
    return called;
  });
  if (!out) return tl::unexpected(pyerr_to_vm_error(PyError::fetch()));
  if (Py_ssize_t size = 0; len_after && builtin_result_size(out, size) &&
                           word::fits_small_int(static_cast<int64_t>(size))) {
    // The result never takes a slot of the table; it and the callee (the builtin, which its
    // module keeps) go without running anything.
    Py_DECREF(out);
    release(vm, frame.stack.back());
    frame.stack.back() = small_int(static_cast<int64_t>(size));
    enter_fused_step(vm, frame, call + 1, 1);
    return ran + 1;
  }
  // The kinds such methods give back most (a str, a list, bytes, a small int) stored as they
  // always are, without the general conversion's chain of tests.
  if (always_a_handle(out) || PyBytes_CheckExact(out)) {
    frame.stack.push_back(handle_from_pyobject(PyRef::steal(out)));
    return ran;
  }
  if (Value small = kNil; exact_small_int_word(out, small)) {
    Py_DECREF(out);  // an int: its going runs nothing
    frame.stack.push_back(small);
    return ran;
  }
  tl::expected<Value, PyError> word = from_pyobject(PyRef::steal(out));
  if (!word) return tl::unexpected(pyerr_to_vm_error(std::move(word.error())));
  frame.stack.push_back(*word);
  return ran;
}

// `x.name` on a Python object in a local (not a struct proxy): the object borrowed in one visit
// and held while its attribute is read (a property may run Python code that rebinds the local),
// with no reference taken for the load; a keyword call of a built-in method right after runs with
// it (fused_keyword_method_call). 0 for anything else (nothing ran).
tl::expected<uint32_t, VMError> fused_attribute(VM& vm, Frame& frame, const host::HostHandle& host, std::size_t ip,
                                                Value receiver) {
  const uint32_t name_index = frame.code->bytecode[ip].arg;
  if (!receiver.is(Tag::Handle) || name_index >= frame.code->names.size() || table_trace_armed() ||
      !fits_before_poll(vm, 1))
    return 0;
  PyObject* object = object_table().borrow(receiver.index());
  if (structs::is_velmor_struct(object)) return 0;
  if (tl::expected<uint32_t, VMError> called = fused_keyword_method_call(vm, frame, host, ip, object);
      !called || *called != 0)
    return called;
  Py_INCREF(object);
  enter_fused_step(vm, frame, ip, 1);
  tl::expected<Value, VMError> attribute = python_object_attribute(vm, *frame.code, object, name_index);
  Py_DECREF(object);
  if (!attribute) return tl::unexpected(std::move(attribute.error()));
  frame.stack.push_back(*attribute);
  return 1;
}

// `(a, b) = x` with x in a local: the unpack of a held word (unpack_held_sequence), with no
// reference taken for the load. 0 for anything else (nothing ran).
uint32_t fused_unpack(VM& vm, Frame& frame, std::size_t ip, Value word) {
  if (table_trace_armed() || !fits_before_poll(vm, 1)) return 0;
  if (!unpack_held_sequence(frame.stack, word, frame.code->bytecode[ip].arg)) return 0;
  enter_fused_step(vm, frame, ip, 1);
  return 1;
}

// The words a stopped store step leaves: d, k and the values so far, each owning its reference
// as the loads and reads would have made it (the loads' words, `owned` bit clear, are copied;
// so are d and k unless the step holds its own references to them, `words_held`). d is left out
// where it is on the stack already (`dict_pushed`).
void push_store_operands(OperandStack& stack, Value dict, Value key, const Value* values, uint32_t owned,
                         uint32_t count, bool words_held, bool dict_pushed = false) {
  if (!dict_pushed) stack.push_back(words_held ? dict : clone_value(dict));
  stack.push_back(words_held ? key : clone_value(key));
  for (uint32_t i = 0; i < count; ++i) stack.push_back((owned >> i & 1) ? values[i] : clone_value(values[i]));
}

inline constexpr uint32_t kStoreValueDepth = 4;

PyObject* str_key_item(PyObject* dict, PyObject* key) { return velmor_dict_str_item(dict, key, str_key_hash(key)); }
PyObject* dict_int_item_held(PyObject* dict, int64_t n) {
  const uint64_t at = static_cast<uint64_t>(n) - static_cast<uint64_t>(static_cast<int64_t>(velmor_small_int_least));
  if (at >= static_cast<uint64_t>(velmor_small_int_count)) return nullptr;
  PyObject* const key = reinterpret_cast<PyObject*>(velmor_small_int_objects + at);
  return velmor_dict_item_held(dict, key, small_int_key_hash(n));
}

InPlaceRead dict_str_read_held(uint32_t ran, Value container, Value key, PyObject* len, OperandStack* len_stack) {
  InPlaceRead read;
  // Without a len call, the common case first: the dict and the key borrowed in the table's one
  // try, with no visit kept (their words keep them alive, and the dict its item), and the
  // item's word made at once (a plain object's slot taken in one insert).
  if (PyObject *c = nullptr, *k = nullptr;
      !len && object_table().try_borrow_pair(container.index(), key.index(), c, k)) [[likely]] {
    if (!PyDict_CheckExact(c) || !PyUnicode_CheckExact(k)) return read;
    PyObject* const found = velmor_dict_item_held(c, k, str_key_hash(k));  // borrowed
    if (!found) return read;
    read.ran = static_cast<uint8_t>(ran);
    if (is_plain_handle_object(found)) read.word = handle_value(object_table().insert(PyRef::borrow(found)));
    else found_word(found, read);
    return read;
  }
  ObjectTable::Visit visit(object_table());
  PyObject* const c = visit.borrow(container.index());
  if (!c || !PyDict_CheckExact(c)) return read;
  PyObject* const k = visit.borrow(key.index());
  if (!k || !PyUnicode_CheckExact(k)) return read;
  PyObject* const found = velmor_dict_item_held(c, k, str_key_hash(k));  // borrowed
  if (!found) return read;
  read.ran = static_cast<uint8_t>(ran);
  if (len) {
    if (Py_ssize_t size = 0; exact_container_size(found, size) && word::fits_small_int(size) &&
                             len_callee(visit, *len_stack, len)) {
      give_back_len(visit, *len_stack, size, read);
      return read;
    }
  }
  // The word is made while the dict holds the item.
  if (is_plain_handle_object(found)) read.word = handle_value(visit.insert(PyRef::borrow(found)));
  else found_word(found, read);
  return read;
}

void set_missing_key_error(PyObject* key) {
  // As the dict's own subscript: the key in a 1-tuple, so that a tuple key stays one argument.
  PyObject* args = PyTuple_Pack(1, key);
  if (!args) return;
  PyErr_SetObject(PyExc_KeyError, args);
  Py_DECREF(args);
}



}  // namespace item_detail

VMError read_in_place_failure() { return pyerr_to_vm_error(PyError::fetch()); }

tl::expected<Value, VMError> read_in_place_word(PyObject* item) {
  // A float, the commonest item here, goes to from_pyobject at once; a struct instance held in
  // a container (a list of bodies) is its slot's word, told by one comparison of its class.
  if (PyTypeObject* type = Py_TYPE(item); type != &PyFloat_Type) {
    if (type == structs::g_velmor_struct_type) {
      if (structs::StructRegistry* registry = current_struct_registry()) {
        if (std::optional<Value> word = structs::anchored_struct_word(item, *registry)) {
          Py_DECREF(item);
          return *word;
        }
      }
    } else if (type == &PyBytes_Type) {
      // Exact bytes (a list of encoded words) are the handle they always are, stored at once.
      return handle_from_pyobject(PyRef::steal(item));
    } else if (Value wide = kNil; exact_wide_int_word(item, wide)) {
      // An int past the small ones (a list of big ints read a step at a time): its digits at once.
      Py_DECREF(item);
      return wide;
    }
  }
  tl::expected<Value, PyError> word = from_pyobject(item);
  Py_DECREF(item);
  if (!word) return tl::unexpected(pyerr_to_vm_error(std::move(word.error())));
  return *word;
}

// Flattened: the table's visit, the key arithmetic and the dict lookup's helpers inline into the
// one step (about a third fewer instructions per read).
[[gnu::flatten]] tl::expected<uint32_t, VMError> fused_local_read(VM& vm, Frame& frame, const host::HostHandle& host,
                                                                    Instruction ins, std::size_t ip) {
  const std::vector<Instruction>& code = frame.code->bytecode;
  const Value first = ins.arg < frame.locals.size() ? frame.locals[ins.arg] : kNil;
  if (ins.op == OpCode::ItemOfItemOfLocal || ins.op == OpCode::ItemOfItemOfLocalIndexed) {
    tl::expected<uint32_t, VMError> nested = item_detail::fused_nested_item(vm, frame, ip, ins.op, first);
    if (!nested || *nested != 0) return nested;
  }
  switch (plain_read_mark(ins.op)) {
    case OpCode::ItemOfLocal: {
      if (ip + 1 >= code.size() || code[ip + 1].op != OpCode::GetItem || code[ip + 1].arg != args::kGetItemKey) {
        if (ip < code.size() && code[ip].op == OpCode::GetAttr) return item_detail::fused_attribute(vm, frame, host, ip, first);
        if (ip < code.size() && code[ip].op == OpCode::UnpackSequence) return item_detail::fused_unpack(vm, frame, ip, first);
        return item_detail::fused_dict_get(vm, frame, host, ip, first);
      }
      const std::optional<Value> key = item_detail::loaded_word(frame, code[ip]);
      if (!key) return 0;
      return item_detail::fused_item(vm, frame, ip, 2, first, *key);
    }
    case OpCode::ItemOfLocalIndexed: {
      if (ip + 3 >= code.size() || code[ip].op != OpCode::LoadLocal || code[ip + 1].op != OpCode::LoadConst ||
          code[ip + 3].op != OpCode::GetItem || code[ip + 3].arg != args::kGetItemKey) {
        const auto index = item_detail::small_int_index(frame, ip);
        if (!index) return 0;
        return item_detail::fused_item(vm, frame, ip, index->second, first, index->first);
      }
      const std::optional<Value> key = item_detail::small_int_key(*item_detail::loaded_word(frame, code[ip]),
                                                                  *item_detail::loaded_word(frame, code[ip + 1]),
                                                                  code[ip + 2].op);
      if (!key) return 0;
      return item_detail::fused_item(vm, frame, ip, 4, first, *key);
    }
    case OpCode::LocalInLocal: {
      if (ip + 1 >= code.size() || code[ip].op != OpCode::LoadLocal ||
          (code[ip + 1].op != OpCode::In && code[ip + 1].op != OpCode::NotIn))
        return 0;
      const Value container = *item_detail::loaded_word(frame, code[ip]);
      const uint32_t ran = ip + 2 < code.size() && code[ip + 2].op == OpCode::ToBool ? 3 : 2;
      return item_detail::fused_contains(vm, frame, ip, ran, first, container, code[ip + 1].op == OpCode::NotIn);
    }
    default:
      return 0;
  }
}


namespace item_detail {

// The store of an in-place step: `v` (null when making it failed) at `key`, whose hash is
// `hash`, in `dict`, each held by the step, whose references go after it; a failure is the
// SetItem's.
[[gnu::always_inline]] inline void store_held_item(InPlaceStore& step, PyObject* dict, PyObject* key, PyObject* v,
                                                   Py_hash_t hash) {
  if (!v || _PyDict_SetItem_KnownHash(dict, key, v, hash) < 0) step.left = InPlaceStore::Left::Failed;
  Py_XDECREF(v);
  Py_DECREF(key);
  Py_DECREF(dict);
}

// `d[k] = v` of store_item_of_locals where v is a local or a constant word that is an object of
// the table or owns nothing (a dict filled in a loop, `d[k] = i`), k an exact str or an int: the
// objects read in the table's one try and the store made at once, without the run's steps.
// Nothing done (`next` 0) where the try refuses or the operands are of other types. The SetItem
// comes two instructions after `ip`. Inline: out of line it saves a third less (dictcomp 5,242
// instructions per unit against 5,176) and costs the other runs about as much.
template <bool KeyObject>
[[gnu::always_inline]] inline InPlaceStore store_loaded_item(VM& vm, Frame& frame, Value dict_word, Value key_word,
                                                             Value value, std::size_t ip) {
  InPlaceStore step;
  const bool value_object = value.is(Tag::Handle);
  PyObject* dict = nullptr;
  PyObject* key = nullptr;
  PyObject* v = nullptr;
  // The table's common case alone, with no visit kept in memory: the locals' and constants'
  // words keep their slots, and so the objects, alive after it (a refusal leaves the mark to its
  // load, as the visit's own refusal would). Dictcomp 4,983 instructions per unit against 5,055
  // with a visit.
  ObjectTable& table = object_table();
  PyObject* other = nullptr;
  if (!table.try_borrow_pair(dict_word.index(), (KeyObject ? key_word : value_object ? value : dict_word).index(), dict,
                             other))
    return step;
  if constexpr (KeyObject) key = other;
  if (value_object) {
    if constexpr (KeyObject) {
      if (PyObject* unused = nullptr; !table.try_borrow_pair(value.index(), value.index(), v, unused)) return step;
    } else {
      v = other;
    }
  }
  if (!PyDict_CheckExact(dict)) return step;
  if constexpr (KeyObject) {
    if (!PyUnicode_CheckExact(key)) return step;
  }
  // Held over the store, which may run Python code (the finaliser of the value it replaces).
  Py_INCREF(dict);
  if constexpr (KeyObject) Py_INCREF(key);
  Py_XINCREF(v);
  if constexpr (!KeyObject) {
    if (key = int_key_object(key_word.as_int()); !key) [[unlikely]] {
      PyErr_Clear();  // the plain road meets the same failure and reports it
      Py_XDECREF(v);
      Py_DECREF(dict);
      return step;
    }
  }
  // An immediate: never fails but for memory. An int, the commonest, without the call.
  if (!value_object) v = value.is_int() ? stored_int_object(vm, value.as_int()) : to_pyobject(value).release();
  // The store's failure, and whatever Python code it runs, is the SetItem's.
  vm.instruction_count += ip + 3 - frame.ip;
  frame.ip = ip + 3;
  step.next = ip + 3;
  store_held_item(step, dict, key, v, KeyObject ? str_key_hash(key) : small_int_key_hash(key_word.as_int()));
  return step;
}

// The shape of a counter's run after the key's load at `ip`: `d.get(k, c) + n` or `d[k] + n` (or
// `- n`) of the store's own d and k, c and n small ints of locals or constants, then the
// SetItem, the whole run before `limit`. `read_end` is the index of n's load (0 for no such run).
struct CounterRun {
  std::size_t read_end = 0;
  bool get = false;
  Value fallback = kNil;
  Value n = kNil;
};
// The shape counter_run found is remembered in the mark's entry (whose flags count the mark's
// refusals): its kind says whether `get` reads the item, and its slot how far n's load is.
// The instructions never change, so the shape does not either; only the words of c and n are
// read again.
inline constexpr uint32_t kCounterShapeKnown = 1;
inline constexpr uint32_t kCounterShapeGet = 2;

[[gnu::always_inline]] inline CounterRun counter_run(const Frame& frame, const Instruction* bytecode,
                                                     const Instruction* marks, Instruction ins, std::size_t ip,
                                                     std::size_t limit) {
  CounterRun run;
  const std::size_t read = ip + 1;
  InlineCache* const caches = marks ? frame.code->run_bytecode.caches() : nullptr;
  InlineCache* const entry = caches && ip > 0 ? &caches[ip - 1] : nullptr;
  if (entry && (entry->kind & kCounterShapeKnown) && plain_read_mark(marks[read].op) == OpCode::ItemOfLocal)
      [[likely]] {
    const std::size_t end = ip + entry->slot;
    run.get = (entry->kind & kCounterShapeGet) != 0;
    if (end + 2 >= limit || (run.get && (!load_in_place(frame, bytecode[read + 2], run.fallback) ||
                                         !run.fallback.is_int())) ||
        !load_in_place(frame, bytecode[end], run.n) || !run.n.is_int())
      return CounterRun{};
    run.read_end = end;
    return run;
  }
  if (read + 5 >= limit || !marks || plain_read_mark(marks[read].op) != OpCode::ItemOfLocal ||
      bytecode[read].arg != ins.arg || bytecode[read + 1].op != OpCode::LoadLocal ||
      bytecode[read + 1].arg != bytecode[ip].arg)
    return run;
  std::size_t end = read + 3;
  if (bytecode[read + 2].op == OpCode::GetItem && bytecode[read + 2].arg == args::kGetItemKey) {
  } else if (const Instruction call = bytecode[read + 3];
             call.op == OpCode::CallMethod && args::call_method_positional(call.arg) == 2 &&
             load_in_place(frame, bytecode[read + 2], run.fallback) && run.fallback.is_int()) {
    const std::vector<std::string>& names = frame.code->names;
    if (args::call_method_name(call.arg) >= names.size() || !is_get_name(names[args::call_method_name(call.arg)]))
      return run;
    run.get = true;
    end = read + 4;
  } else {
    return run;
  }
  const OpCode op = bytecode[end + 1].op;
  if (end + 2 >= limit || (op != OpCode::Add && op != OpCode::Sub) || bytecode[end + 2].op != OpCode::SetItem ||
      !load_in_place(frame, bytecode[end], run.n) || !run.n.is_int())
    return run;
  run.read_end = end;
  if (entry) {
    entry->kind = kCounterShapeKnown | (run.get ? kCounterShapeGet : 0);
    entry->slot = static_cast<uint32_t>(end - ip);
  }
  return run;
}

// The run after the key's second load at `key_read`, the dict's read before it: the tail both
// counters share, entered with `key_read + 4 < limit`.
[[gnu::always_inline]] inline CounterRun counter_tail(const Frame& frame, const Instruction* bytecode,
                                                      std::size_t key_read, std::size_t limit) {
  CounterRun run;
  std::size_t end = key_read + 2;
  if (bytecode[key_read + 1].op == OpCode::GetItem && bytecode[key_read + 1].arg == args::kGetItemKey) {
  } else if (const Instruction call = bytecode[key_read + 2];
             call.op == OpCode::CallMethod && args::call_method_positional(call.arg) == 2 &&
             load_in_place(frame, bytecode[key_read + 1], run.fallback) && run.fallback.is_int()) {
    const std::vector<std::string>& names = frame.code->names;
    if (args::call_method_name(call.arg) >= names.size() || !is_get_name(names[args::call_method_name(call.arg)]))
      return run;
    run.get = true;
    end = key_read + 3;
  } else {
    return run;
  }
  const OpCode op = bytecode[end + 1].op;
  if (end + 2 >= limit || (op != OpCode::Add && op != OpCode::Sub) || bytecode[end + 2].op != OpCode::SetItem ||
      !load_in_place(frame, bytecode[end], run.n) || !run.n.is_int())
    return run;
  run.read_end = end;
  return run;
}

// Whether the run after the key's load at `ip` has a counter's Add or Sub and SetItem where
// counter_run looks for them, `d[k]` or `d.get(k, c)` then n: a test of a few opcodes, so that
// a store whose value goes on otherwise (`d[k] + xs[j]`) does not pay for the counter's step.
inline bool may_be_counter(const std::vector<Instruction>& code, std::size_t ip) {
  const auto tail_at = [&](std::size_t end) {
    const OpCode op = code[end + 1].op;
    return (op == OpCode::Add || op == OpCode::Sub) && code[end + 2].op == OpCode::SetItem;
  };
  const std::size_t read = ip + 1;
  if (read + 7 > code.size()) return false;
  return code[read + 2].op == OpCode::GetItem ? tail_at(read + 3) : tail_at(read + 4);
}

// The counter's step where its `get` ran Velmor code that stored into a scope: as on the plain
// road's d.get, the locals that mirror globals are read again, and the step stops after the call
// with its own references to every word it leaves (a local may have been rebound).
[[gnu::noinline, gnu::cold]] InPlaceStore counter_after_scope_write(VM& vm, Frame& frame,
                                                                    const host::HostHandle& host, Value dict_word,
                                                                    Value key_word, const CounterRun& run,
                                                                    PyObject* found, uint64_t generation,
                                                                    bool dict_pushed) {
  InPlaceStore step;
  Py_XINCREF(found);
  const bool failed = !found && PyErr_Occurred();
  Value fallback = kNil;
  if (!found && !failed) fallback = clone_value(run.fallback);
  if (!dict_pushed) clone_value(dict_word);
  clone_value(key_word);
  push_store_operands(frame.stack, dict_word, key_word, &fallback, 1, !found && !failed ? 1 : 0, true, dict_pushed);
  refresh_locals_from_globals(vm, frame, host, generation);
  step.next = run.read_end;
  step.left = failed ? InPlaceStore::Left::Failed : InPlaceStore::Left::Partial;
  step.item = found;
  return step;
}

// `d[k] = d.get(k, c) + n` of store_item_of_locals (counter_run), d and k an exact dict and an
// exact str or a small int: the read, the step and the store without the general run's
// decoding, the key looked up and stored by the hash it is known to have. Nothing done
// (`next` 0) where the run or its operands are not the counter's; where the counter cannot go on
// after its read, it leaves what the run's steps up to there would have left, as the general
// step does.
// One build for str keys and one for int keys (together the str one ran 14 instructions more).
template <bool KeyObject>
[[gnu::noinline, gnu::flatten]] bool store_counter(VM& vm, Frame& frame, const host::HostHandle& host, Instruction ins,
                                                   std::size_t ip, int64_t budget, InPlaceStore& step) {
  constexpr bool key_object = KeyObject;
  const std::vector<Instruction>& code = frame.code->bytecode;
  const std::size_t limit = std::min<std::size_t>(code.size(), ip + static_cast<std::size_t>(budget) - 1);
  if (ip >= code.size() || code[ip].op != OpCode::LoadLocal || ins.arg >= frame.locals.size() ||
      code[ip].arg >= frame.locals.size())
    return false;
  const CounterRun run = counter_run(frame, code.data(), frame.code->run_bytecode.get(), ins, ip, limit);
  if (run.read_end == 0) return false;
  const Value dict_word = frame.locals[ins.arg];
  const Value key_word = frame.locals[code[ip].arg];
  if (!dict_word.is(Tag::Handle) || !(key_object ? key_word.is(Tag::Handle) : key_word.is_int())) return false;
  PyObject* dict = nullptr;
  PyObject* key = nullptr;
  {
    // The table's common case alone, with no visit kept in memory (the locals' words keep the
    // objects alive), as the loaded store reads its operands; anything else is left to the
    // general step.
    PyObject* other = nullptr;
    if (!object_table().try_borrow_pair(dict_word.index(), (key_object ? key_word : dict_word).index(), dict, other))
      return false;
    if constexpr (key_object) key = other;
    if (!PyDict_CheckExact(dict) || (key_object && !PyUnicode_CheckExact(key))) return false;
  }
  // Held over the step: the read's key comparison and the store may run Python code.
  if constexpr (key_object) {
    Py_INCREF(key);
  } else if (key = int_key_object(key_word.as_int()); !key) [[unlikely]] {
    PyErr_Clear();  // the plain road meets the same failure and reports it
    return false;
  }
  Py_INCREF(dict);
  vm.instruction_count += run.read_end - frame.ip;
  frame.ip = run.read_end;
  step.next = run.read_end;
  const Py_hash_t hash = key_object ? str_key_hash(key) : small_int_key_hash(key_word.as_int());
  const uint64_t generation = read_scope_write_generation();
  // A str key found in the table's own probes, as a dict read finds it.
  PyObject* found = key_object ? velmor_dict_str_item(dict, key, hash)
                               : _PyDict_GetItem_KnownHash(dict, key, hash);  // borrowed
  if (run.get && read_scope_write_generation() != generation) [[unlikely]] {
    step = counter_after_scope_write(vm, frame, host, dict_word, key_word, run, found, generation, false);
    Py_DECREF(key);
    Py_DECREF(dict);
    return true;
  }
  Value counter = run.fallback;
  if (found ? !exact_small_int_word(found, counter) : !run.get || PyErr_Occurred()) [[unlikely]] {
    // A failed read, or an item that the general step's Add would not take in place.
    push_store_operands(frame.stack, dict_word, key_word, nullptr, 0, 0, false);
    if (found) {
      step.item = Py_NewRef(found);
      step.left = InPlaceStore::Left::Partial;
    } else {
      if (!PyErr_Occurred()) set_missing_key_error(key);
      step.left = InPlaceStore::Left::Failed;
    }
    Py_DECREF(key);
    Py_DECREF(dict);
    return true;
  }
  Value counted = kNil;
  if (!small_int_step(counter, run.n, code[run.read_end + 1].op, counted)) [[unlikely]] {
    // Past the small ints: the rest of the run goes one by one.
    push_store_operands(frame.stack, dict_word, key_word, &counter, 0, 1, false);
    step.left = InPlaceStore::Left::Partial;
    Py_DECREF(key);
    Py_DECREF(dict);
    return true;
  }
  // The store's failure, and whatever Python code it runs, is the SetItem's.
  vm.instruction_count += 3;
  frame.ip = run.read_end + 3;
  step.next = run.read_end + 3;
  store_held_item(step, dict, key, PyLong_FromLongLong(counted.as_int()), hash);
  return true;
}

// An operand of an update's key as it is worked out: a word, or an item read out of a
// container (borrowed from it) that is no small int.
struct KeyOperand {
  Value word = kNil;
  PyObject* object = nullptr;
};
inline constexpr uint32_t kUpdateKeyDepth = 4;

// The key run [from, end) of an item update worked out in `visit`: loads, small-int
// arithmetic and items of exact lists and tuples at a small int in range, none of which runs
// Python code or changes anything, so that its one run stands for both of the update's. False,
// with nothing done, for any other operand.
[[gnu::always_inline]] inline bool key_in_place(ObjectTable::Visit& visit, const Frame& frame,
                                                const Instruction* code, std::size_t from, std::size_t end,
                                                KeyOperand& key) {
  KeyOperand stack[kUpdateKeyDepth];
  uint32_t depth = 0;
  for (std::size_t k = from; k < end; ++k) {
    const Instruction here = code[k];
    switch (here.op) {
      case OpCode::LoadLocal:
      case OpCode::LoadConst:
        if (depth == kUpdateKeyDepth) return false;
        stack[depth] = {};
        load_in_place(frame, here, stack[depth].word);
        ++depth;
        break;
      case OpCode::GetItem: {
        // The shape leaves two operands here (item_update_shape).
        KeyOperand& container = stack[depth - 2];
        const Value index = stack[depth - 1].word;
        if (stack[depth - 1].object || !index.is_int()) return false;
        PyObject* c = container.object;
        if (!c && container.word.is(Tag::Handle)) c = visit.borrow(container.word.index());
        if (!c) return false;
        Py_ssize_t size = 0;
        PyObject** items = nullptr;
        if (PyList_CheckExact(c)) {
          size = PyList_GET_SIZE(c);
          items = reinterpret_cast<PyListObject*>(c)->ob_item;
        } else if (PyTuple_CheckExact(c)) {
          size = PyTuple_GET_SIZE(c);
          items = reinterpret_cast<PyTupleObject*>(c)->ob_item;
        } else {
          return false;
        }
        int64_t i = index.as_int();
        if (i < 0) i += size;
        if (i < 0 || i >= size) return false;
        container = {};
        if (!exact_small_int_word(items[i], container.word)) container.object = items[i];
        --depth;
        break;
      }
      default: {
        // Add, Sub, Mul or Mod of two operands.
        KeyOperand& left = stack[depth - 2];
        if (left.object || stack[depth - 1].object ||
            !small_int_step(left.word, stack[depth - 1].word, here.op, left.word))
          return false;
        --depth;
        break;
      }
    }
  }
  if (depth != 1) return false;
  key = stack[0];
  return true;
}

// The small int item of an exact list or tuple at `index`, in range: false, with `item` as it
// was, for any other operand (reading one runs no Python code).
[[gnu::always_inline]] inline bool sequence_small_int_item(PyObject* c, int64_t index, Value& item) {
  Py_ssize_t size = 0;
  PyObject** items = nullptr;
  if (PyList_CheckExact(c)) {
    size = PyList_GET_SIZE(c);
    items = reinterpret_cast<PyListObject*>(c)->ob_item;
  } else if (PyTuple_CheckExact(c)) {
    size = PyTuple_GET_SIZE(c);
    items = reinterpret_cast<PyTupleObject*>(c)->ob_item;
  } else {
    return false;
  }
  if (index < 0) index += size;
  return index >= 0 && index < size && exact_small_int_word(items[index], item);
}

// The tail of an item update, [from, store), on top of the item's small int `values[0]`: the
// index it stopped at (`store` when it ran to the end: the shape leaves one value, the small
// int in `values[0]`), with `depth` words in `values`, none owning a reference. An item read of
// the tail takes a small int of an exact list or tuple; at any other it stops before its GetItem.
// `borrow` gives the object of a handle's index.
template <typename Borrow>
[[gnu::always_inline]] inline std::size_t tail_in_place(Borrow&& borrow, const Frame& frame, const Instruction* code,
                                                        std::size_t from, std::size_t store, Value* values,
                                                        uint32_t& depth) {
  for (std::size_t k = from; k < store; ++k) {
    const Instruction here = code[k];
    if (here.op == OpCode::LoadLocal || here.op == OpCode::LoadConst) {
      if (depth == kStoreValueDepth) return k;
      load_in_place(frame, here, values[depth]);
      ++depth;
    } else if (here.op == OpCode::GetItem) {
      // The shape leaves the update's item and at least two operands here (item_update_shape).
      const Value container = values[depth - 2], index = values[depth - 1];
      if (!container.is(Tag::Handle) || !index.is_int()) return k;
      PyObject* c = borrow(container.index());
      if (!c || !sequence_small_int_item(c, index.as_int(), values[depth - 2])) return k;
      --depth;
    } else if (!small_int_step(values[depth - 2], values[depth - 1], here.op, values[depth - 2])) {
      return k;
    } else {
      --depth;
    }
  }
  return store;
}

// The item update after the mark before `ip` (none: `store` 0), kept in the mark's cache entry,
// which nothing else uses, once worked out: `version` 1 once known, `key` the parts' offsets.
inline ItemUpdateShape update_shape(const Frame& frame, std::size_t ip) {
  InlineCache* const caches = frame.code->run_bytecode.caches();
  if (!caches) [[unlikely]]
    return item_update_shape(frame.code->bytecode, ip);
  InlineCache& entry = caches[ip - 1];
  if (entry.version == 0) [[unlikely]] {
    const ItemUpdateShape shape = item_update_shape(frame.code->bytecode, ip);
    entry.key = shape.store == 0 ? 0
                                 : shape.key_length | uint64_t{shape.read - ip} << 16 |
                                       uint64_t{shape.store - ip} << 32 | uint64_t{shape.tail_reads} << 63;
    entry.version = 1;
  }
  if (entry.key == 0) return {};
  return {entry.key & 0xFFFF, ip + (entry.key >> 16 & 0xFFFF), ip + (entry.key >> 32 & 0x7FFFFFFF),
          (entry.key >> 63) != 0};
}

// An item update (core/vm/item_store_marks.h) of store_item_of_locals at a key its load does
// not hold: the key worked out once, then the item of an exact list at a small int, or of an
// exact dict at an exact str or small int key, read, stepped and stored. Nothing done where the
// key or a list's step cannot be taken whole (nothing before a dict's lookup is observable);
// after a dict's lookup the step stops as the general one does.
[[gnu::noinline, gnu::flatten]] InPlaceStore store_item_at_key(VM& vm, Frame& frame, Instruction ins, std::size_t ip,
                                                 int64_t budget, const ItemUpdateShape& shape) {
  InPlaceStore step;
  if (static_cast<int64_t>(shape.store - ip) >= budget - 1) return step;
  const Value container_word = frame.locals[ins.arg];
  if (!container_word.is(Tag::Handle)) return step;
  const Instruction* const bytecode = frame.code->bytecode.data();
  auto move_to = [&](std::size_t to) {
    vm.instruction_count += to - frame.ip;
    frame.ip = to;
  };
  Value values[kStoreValueDepth] = {};
  uint32_t depth = 1;
  KeyOperand k;
  PyObject* dict = nullptr;
  PyObject* key = nullptr;
  {
    ObjectTable::Visit visit(object_table());
    if (!visit.plain()) return step;
    PyObject* c = visit.borrow(container_word.index());
    if (!c || !key_in_place(visit, frame, bytecode, ip, ip + shape.key_length, k)) return step;
    if (PyList_CheckExact(c)) {
      // Nothing a list's update runs is observable before its store: anything it cannot take
      // whole is left to the plain road from the start.
      if (k.object || !k.word.is_int()) return step;
      int64_t i = k.word.as_int();
      const Py_ssize_t size = PyList_GET_SIZE(c);
      if (i < 0) i += size;
      if (i < 0 || i >= size || !exact_small_int_word(PyList_GET_ITEM(c, i), values[0]) ||
          (shape.tail_reads ? tail_in_place([&](uint32_t index) { return visit.borrow(index); }, frame, bytecode,
                                            shape.read + 1, shape.store, values, depth)
                            : tail_in_place([](uint32_t) -> PyObject* { return nullptr; }, frame, bytecode,
                                            shape.read + 1, shape.store, values, depth)) != shape.store)
        return step;
      PyObject* v = PyLong_FromLongLong(values[0].as_int());
      if (!v) {
        PyErr_Clear();  // the plain road meets the same failure and reports it
        return step;
      }
      // The item replaced is an exact int: dropping it runs nothing.
      PyObject* old = PyList_GET_ITEM(c, i);
      PyList_SET_ITEM(c, i, v);
      Py_DECREF(old);
      move_to(shape.store + 1);
      step.next = shape.store + 1;
      return step;
    }
    if (!PyDict_CheckExact(c)) return step;
    if (k.object || k.word.is(Tag::Handle)) {
      key = k.object ? k.object : visit.borrow(k.word.index());
      if (!key || !PyUnicode_CheckExact(key)) return step;
      Py_INCREF(key);
    } else if (!k.word.is_int()) {
      return step;
    }
    dict = Py_NewRef(c);
  }
  // Held over the step: the lookup's key comparison and the store may run Python code.
  Py_hash_t hash = 0;
  const bool str_key = key != nullptr;
  if (str_key) {
    hash = str_key_hash(key);
  } else if (key = int_key_object(k.word.as_int()); !key) [[unlikely]] {
    PyErr_Clear();  // the plain road meets the same failure and reports it
    Py_DECREF(dict);
    return step;
  } else {
    hash = small_int_key_hash(k.word.as_int());
  }
  // Where the step cannot go on: the words of the container, the key and the values so far,
  // as the instructions before `at` would have left them.
  auto stop = [&](InPlaceStore::Left left, std::size_t at) {
    frame.stack.push_back(clone_value(container_word));
    if (k.object) {
      ObjectTable::Visit visit(object_table());
      frame.stack.push_back(handle_value(visit.insert(PyRef::borrow(key))));
    } else {
      frame.stack.push_back(clone_value(k.word));
    }
    for (uint32_t i = 0; i < depth; ++i) frame.stack.push_back(clone_value(values[i]));
    // A failed read leaves the frame at its GetItem.
    if (left != InPlaceStore::Left::Failed) move_to(at);
    step.next = at;
    step.left = left;
    Py_DECREF(key);
    Py_DECREF(dict);
    return step;
  };
  move_to(shape.read + 1);
  // A str key found in the table's own probes (a dict read's), an int key by the dict's lookup.
  PyObject* found = str_key ? velmor_dict_str_item(dict, key, hash)
                            : _PyDict_GetItem_KnownHash(dict, key, hash);  // borrowed
  if (!found) {
    if (!PyErr_Occurred()) set_missing_key_error(key);
    depth = 0;
    return stop(InPlaceStore::Left::Failed, shape.read + 1);
  }
  if (!exact_small_int_word(found, values[0])) {
    Py_INCREF(found);
    depth = 0;
    InPlaceStore stopped = stop(InPlaceStore::Left::Partial, shape.read + 1);
    stopped.item = found;
    return stopped;
  }
  std::size_t at = shape.store;
  if (shape.tail_reads) {
    ObjectTable::Visit visit(object_table());
    at = tail_in_place([&](uint32_t index) { return visit.borrow(index); }, frame, bytecode, shape.read + 1,
                       shape.store, values, depth);
  } else {
    // A tail without an item read borrows nothing.
    at = tail_in_place([](uint32_t) -> PyObject* { return nullptr; }, frame, bytecode, shape.read + 1, shape.store,
                       values, depth);
  }
  if (at != shape.store) return stop(InPlaceStore::Left::Partial, at);
  // The store's failure, and whatever Python code it runs, is the SetItem's.
  move_to(shape.store + 1);
  step.next = shape.store + 1;
  store_held_item(step, dict, key, PyLong_FromLongLong(values[0].as_int()), hash);
  return step;
}

// store_counter's steps once the dict and key words and the run are known, where the dict's
// word is on the stack already (kCountIntoTopOp: the store's own container, which a stored
// counter takes off). False, with nothing done, where the words are no exact dict and key.
// (store_counter keeps its own copy: sharing this one cost the locals' counter 8 instructions
// a store, wordparam 1,519 -> 1,527.)
template <bool KeyObject>
[[gnu::always_inline]] inline bool count_into_pushed_dict(VM& vm, Frame& frame, const host::HostHandle& host,
                                               const std::vector<Instruction>& code, Value dict_word, Value key_word,
                                               const CounterRun run, InPlaceStore& step) {
  constexpr bool key_object = KeyObject;
  PyObject* dict = nullptr;
  PyObject* key = nullptr;
  {
    // The table's common case alone, with no visit kept in memory (the locals' words keep the
    // objects alive), as the loaded store reads its operands; anything else is left to the
    // general step.
    PyObject* other = nullptr;
    if (!object_table().try_borrow_pair(dict_word.index(), (key_object ? key_word : dict_word).index(), dict, other))
      return false;
    if constexpr (key_object) key = other;
    if (!PyDict_CheckExact(dict) || (key_object && !PyUnicode_CheckExact(key))) return false;
  }
  // Held over the step: the read's key comparison and the store may run Python code.
  if constexpr (key_object) {
    Py_INCREF(key);
  } else if (key = int_key_object(key_word.as_int()); !key) [[unlikely]] {
    PyErr_Clear();  // the plain road meets the same failure and reports it
    return false;
  }
  Py_INCREF(dict);
  vm.instruction_count += run.read_end - frame.ip;
  frame.ip = run.read_end;
  step.next = run.read_end;
  const Py_hash_t hash = key_object ? str_key_hash(key) : small_int_key_hash(key_word.as_int());
  const uint64_t generation = read_scope_write_generation();
  PyObject* found = key_object ? velmor_dict_str_item(dict, key, hash)
                               : _PyDict_GetItem_KnownHash(dict, key, hash);  // borrowed
  if (run.get && read_scope_write_generation() != generation) [[unlikely]] {
    step = counter_after_scope_write(vm, frame, host, dict_word, key_word, run, found, generation, true);
    Py_DECREF(key);
    Py_DECREF(dict);
    return true;
  }
  Value counter = run.fallback;
  if (found ? !exact_small_int_word(found, counter) : !run.get || PyErr_Occurred()) [[unlikely]] {
    // A failed read, or an item that the general step's Add would not take in place.
    push_store_operands(frame.stack, dict_word, key_word, nullptr, 0, 0, false, true);
    if (found) {
      step.item = Py_NewRef(found);
      step.left = InPlaceStore::Left::Partial;
    } else {
      if (!PyErr_Occurred()) set_missing_key_error(key);
      step.left = InPlaceStore::Left::Failed;
    }
    Py_DECREF(key);
    Py_DECREF(dict);
    return true;
  }
  Value counted = kNil;
  if (!small_int_step(counter, run.n, code[run.read_end + 1].op, counted)) [[unlikely]] {
    // Past the small ints: the rest of the run goes one by one.
    push_store_operands(frame.stack, dict_word, key_word, &counter, 0, 1, false, true);
    step.left = InPlaceStore::Left::Partial;
    Py_DECREF(key);
    Py_DECREF(dict);
    return true;
  }
  // The store's failure, and whatever Python code it runs, is the SetItem's.
  vm.instruction_count += 3;
  frame.ip = run.read_end + 3;
  step.next = run.read_end + 3;
  store_held_item(step, dict, key, PyLong_FromLongLong(counted.as_int()), hash);
  if constexpr (true) {
    // The SetItem's container, which it takes off the stack, stored or not.
    frame.stack.pop_back();
    release_vm_value(vm, dict_word);
  }
  return true;
}

// kCountIntoTopOp (core/vm/item_store_marks.h), entered at `ip`, the dict's second read, with the
// dict's first word on the stack: the counter of store_counter where the second read is an
// adapted one that yields that very word and runs nothing, so that the dict on the stack is
// both the one read and the one stored into. Nothing done otherwise.
template <bool KeyObject>
[[gnu::noinline, gnu::flatten]] bool count_into_top(VM& vm, Frame& frame, const host::HostHandle& host,
                                                    Instruction ins, std::size_t ip, int64_t budget,
                                                    InPlaceStore& step) {
  const std::vector<Instruction>& code = frame.code->bytecode;
  const Instruction* const marks = frame.code->run_bytecode.get();
  const InlineCache* const caches = frame.code->run_bytecode.caches();
  if (!marks || !caches || frame.stack.empty() || ins.arg >= frame.locals.size() || ip + 2 >= code.size() ||
      budget <= 2)
    return false;
  const std::size_t limit = std::min<std::size_t>(code.size(), ip + static_cast<std::size_t>(budget) - 1);
  const Value dict_word = frame.stack.back();
  const Value key_word = frame.locals[ins.arg];
  if (!dict_word.is(Tag::Handle) || !(KeyObject ? key_word.is(Tag::Handle) : key_word.is_int())) return false;
  std::size_t key_read = 0;
  if (code[ip].op == OpCode::LoadScope) {
    // A global read from the place its entry remembers, as LoadScopeGlobal reads it.
    if (marks[ip].op != adaptive_opcode(AdaptiveForm::LoadScopeGlobal)) return false;
    const Value* place = adaptive::global_place(vm, frame, host, caches[ip]);
    if (!place || *place != dict_word) return false;
    key_read = ip + 1;
  } else if (code[ip].op == OpCode::LoadLocal && code[ip + 1].op == OpCode::GetAttr) {
    // A field of a local instance of the type the read adapted to, as GetAttrStruct reads it.
    structs::StructRegistry* const registry = vm.struct_registry.get();
    const InlineCache& entry = caches[ip + 1];
    if (marks[ip + 1].op != adaptive_opcode(AdaptiveForm::GetAttrStruct) || !registry ||
        registry->types_version() != entry.version || code[ip].arg >= frame.locals.size())
      return false;
    const Value instance = frame.locals[code[ip].arg];
    const structs::InstanceSlot* slot = instance.is(Tag::Struct) ? registry->live_slot(instance.index()) : nullptr;
    if (!slot || slot->type_id != entry.kind || entry.slot >= slot->fields.size() ||
        slot->fields[entry.slot] != dict_word)
      return false;
    key_read = ip + 2;
  } else {
    return false;
  }
  if (key_read + 4 >= limit || code[key_read].op != OpCode::LoadLocal || code[key_read].arg != ins.arg) return false;
  const CounterRun run = counter_tail(frame, code.data(), key_read, limit);
  if (run.read_end == 0) return false;
  return count_into_pushed_dict<KeyObject>(vm, frame, host, code, dict_word, key_word, run, step);
}


}  // namespace item_detail

// Flattened: the table's visits and the reads' lookups inline into the one step. The counter's
// step, where the value starts with a read of d, is out of line with registers of its own, and
// so is an item update's (store_item_at_key), tried where the store of a dict at a str key of a
// local does not start, so that the store costs nothing more.
[[gnu::flatten]] InPlaceStore store_item_of_locals(VM& vm, Frame& frame, const host::HostHandle& host,
                                                   Instruction ins, std::size_t ip, int64_t budget) {
  InPlaceStore step;
  if (ins.op == kCountIntoTopOp) {
    if (ins.arg < frame.locals.size() && frame.locals[ins.arg].is_int())
      item_detail::count_into_top<false>(vm, frame, host, ins, ip, budget, step);
    else
      item_detail::count_into_top<true>(vm, frame, host, ins, ip, budget, step);
    return step;
  }
  if (const Instruction* const marks = frame.code->run_bytecode.get();
      marks && ip + 1 < frame.code->bytecode.size() && plain_read_mark(marks[ip + 1].op) == OpCode::ItemOfLocal &&
      item_detail::may_be_counter(frame.code->bytecode, ip)) {
    const uint32_t key_local = frame.code->bytecode[ip].arg;
    const bool int_key = key_local < frame.locals.size() && frame.locals[key_local].is_int();
    // At an int key (a list's index, most often) an update, whose read is a GetItem where a
    // counter's `get` has its default, takes its own step.
    if (int_key && frame.code->bytecode[ip + 3].op == OpCode::GetItem && ins.arg < frame.locals.size())
      if (const ItemUpdateShape shape = item_detail::update_shape(frame, ip); shape.store != 0)
        return item_detail::store_item_at_key(vm, frame, ins, ip, budget, shape);
    if (int_key ? item_detail::store_counter<false>(vm, frame, host, ins, ip, budget, step)
                : item_detail::store_counter<true>(vm, frame, host, ins, ip, budget, step))
      return step;
  }
  const std::vector<Instruction>& code = frame.code->bytecode;
  const Instruction* const bytecode = code.data();
  const std::size_t size = code.size();
  // A loaded value (`d[k] = i`, a dict a loop fills), its SetItem right after the value's load:
  // told by that alone, before the shape of a run is looked at.
  if (ip + 2 < size && bytecode[ip + 2].op == OpCode::SetItem) {
    const Value dict_word = ins.arg < frame.locals.size() ? frame.locals[ins.arg] : kNil;
    if (Value value = kNil; dict_word.is(Tag::Handle) && budget > 3 && bytecode[ip].op == OpCode::LoadLocal &&
                            bytecode[ip].arg < frame.locals.size() &&
                            item_detail::load_in_place(frame, bytecode[ip + 1], value) &&
                            (value.is(Tag::Handle) || !value_detail::owns_reference(value))) {
      const Value key_word = frame.locals[bytecode[ip].arg];
      if (key_word.is(Tag::Handle))
        return item_detail::store_loaded_item<true>(vm, frame, dict_word, key_word, value, ip);
      if (key_word.is_int()) return item_detail::store_loaded_item<false>(vm, frame, dict_word, key_word, value, ip);
    }
  }
  // An update at a key worked out, or at one that is no object (an int, a constant): its own step.
  auto update = [&]() {
    if (ip == 0 || ip >= frame.code->bytecode.size() || ins.arg >= frame.locals.size()) return step;
    const ItemUpdateShape shape = item_detail::update_shape(frame, ip);
    return shape.store == 0 ? step : item_detail::store_item_at_key(vm, frame, ins, ip, budget, shape);
  };
  if (ip + 2 >= size || bytecode[ip].op != OpCode::LoadLocal || ins.arg >= frame.locals.size() ||
      bytecode[ip].arg >= frame.locals.size() || budget <= 2)
    return update();
  const Value dict_word = frame.locals[ins.arg];
  const Value key_word = frame.locals[bytecode[ip].arg];
  if (!dict_word.is(Tag::Handle) || !key_word.is(Tag::Handle)) return update();
  PyObject* dict = nullptr;
  PyObject* key = nullptr;
  {
    ObjectTable::Visit visit(object_table());
    if (!visit.plain()) return step;
    dict = visit.borrow(dict_word.index());
    key = visit.borrow(key_word.index());
    if (!PyDict_CheckExact(dict) || !PyUnicode_CheckExact(key)) dict = nullptr;
  }
  if (!dict) return update();  // after the visit: the update's step makes its own
  // Held through the step: a read's key comparison and the store may run Python code. Nothing
  // the step runs rebinds a local, so the locals keep their words of both meanwhile.
  Py_INCREF(dict);
  Py_INCREF(key);
  // The frame's position and the VM's count follow the step (`ip` is current at entry).
  auto move_to = [&](std::size_t to) {
    vm.instruction_count += to - frame.ip;
    frame.ip = to;
  };
  Value values[item_detail::kStoreValueDepth] = {};
  uint32_t owned = 0;  // the values that own their reference (a read's), as bits
  uint32_t depth = 0;
  std::size_t at = ip + 1;
  // The step never runs past the next poll of the fetch: it runs no instruction at or past this.
  const std::size_t limit = std::min<std::size_t>(size, ip + static_cast<std::size_t>(budget) - 1);
  // Whether the step holds a reference of its own to the words of d and k: taken where a lookup
  // ran Velmor code that stored into a scope, before the locals that mirror globals are read
  // again (which may give back the locals' own references).
  bool words_held = false;
  auto stop = [&](InPlaceStore::Left left) {
    item_detail::push_store_operands(frame.stack, dict_word, key_word, values, owned, depth, words_held);
    Py_DECREF(key);
    Py_DECREF(dict);
    // A failed read left the frame at its GetItem.
    if (left != InPlaceStore::Left::Failed) move_to(at);
    step.next = at;
    step.left = left;
    return step;
  };
  // The read marks are on the loads of the VM's copy only (make_run_bytecode).
  const Instruction* const marks = frame.code->run_bytecode.get();
  for (;;) {
    if (at >= limit) return stop(InPlaceStore::Left::Partial);
    Instruction here = bytecode[at];
    if (marks && here.op == OpCode::LoadLocal) {
      if (const OpCode mark = plain_read_mark(marks[at].op);
          mark == OpCode::ItemOfLocal || mark == OpCode::ItemOfLocalIndexed)
        here.op = mark;
    }
    switch (here.op) {
      case OpCode::LoadLocal:
      case OpCode::LoadConst:
        if (depth == item_detail::kStoreValueDepth) return stop(InPlaceStore::Left::Partial);
        item_detail::load_in_place(frame, here, values[depth]);
        owned &= ~(1u << depth);
        ++depth;
        ++at;
        continue;
      case OpCode::ItemOfLocal:
      case OpCode::ItemOfLocalIndexed: {
        // The reads of fused_read_in_place's GetItem forms, without a call or a store of their own.
        if (depth == item_detail::kStoreValueDepth) return stop(InPlaceStore::Left::Partial);
        // `d[k]`, `d.get(k)` and `d.get(k, default)` of the store's own dict and key (a counter's
        // `d[k] = d[k] + n`): looked up on the dict and key the step holds.
        uint32_t own_ran = 0;
        Value fallback = kNil;
        bool get = false;
        if (here.op == OpCode::ItemOfLocal && here.arg == ins.arg && at + 2 < limit &&
            bytecode[at + 1].op == OpCode::LoadLocal && bytecode[at + 1].arg == bytecode[ip].arg) {
          const Instruction after = bytecode[at + 2];
          if (after.op == OpCode::GetItem && after.arg == args::kGetItemKey) {
            own_ran = 3;
          } else {
            const std::size_t call = after.op == OpCode::CallMethod ? at + 2 : at + 3;
            const std::vector<std::string>& names = frame.code->names;
            if (call < limit && bytecode[call].op == OpCode::CallMethod &&
                args::call_method_positional(bytecode[call].arg) == call - at - 1 &&
                args::call_method_name(bytecode[call].arg) < names.size() &&
                item_detail::is_get_name(names[args::call_method_name(bytecode[call].arg)]) &&
                (call == at + 2 || item_detail::load_in_place(frame, after, fallback))) {
              own_ran = static_cast<uint32_t>(call - at + 1);
              get = true;
            }
          }
        }
        if (own_ran != 0) {
          move_to(at + own_ran);
          at += own_ran;
          const uint64_t generation = read_scope_write_generation();
          // Found in the table's own probes, as a dict read finds it.
          PyObject* found = velmor_dict_str_item(dict, key, str_key_hash(key));  // borrowed
          if (get && read_scope_write_generation() != generation) [[unlikely]] {
            // A key's __eq__ ran Velmor code that stored into a scope: as on the plain road's
            // d.get, the locals that mirror globals are read again, and the step stops after the
            // call with its own references to every word it leaves (a local may be rebound).
            Py_XINCREF(found);
            const bool failed = !found && PyErr_Occurred();
            if (!found && !failed) {
              values[depth] = clone_value(fallback);
              owned |= 1u << depth;
              ++depth;
            }
            if (!words_held) {
              clone_value(dict_word);
              clone_value(key_word);
              words_held = true;
            }
            for (uint32_t i = 0; i < depth; ++i)
              if (!(owned >> i & 1)) {
                values[i] = clone_value(values[i]);
                owned |= 1u << i;
              }
            refresh_locals_from_globals(vm, frame, host, generation);
            InPlaceStore stopped = stop(failed ? InPlaceStore::Left::Failed : InPlaceStore::Left::Partial);
            stopped.item = found;
            return stopped;
          }
          if (!found) {
            if (PyErr_Occurred()) return stop(InPlaceStore::Left::Failed);
            if (!get) {
              item_detail::set_missing_key_error(key);
              return stop(InPlaceStore::Left::Failed);
            }
            values[depth] = fallback;  // the default's word, as the local or constant holds it
            owned &= ~(1u << depth);
            ++depth;
            continue;
          }
          if (item_detail::immediate_word(found, values[depth])) {
            owned &= ~(1u << depth);
          } else if (is_plain_handle_object(found)) {
            ObjectTable::Visit visit(object_table());
            values[depth] = handle_value(visit.insert(PyRef::borrow(found)));
            owned |= 1u << depth;
          } else {
            PyObject* item = Py_NewRef(found);
            InPlaceStore stopped = stop(InPlaceStore::Left::Partial);
            stopped.item = item;
            return stopped;
          }
          ++depth;
          continue;
        }
        const Value container = here.arg < frame.locals.size() ? frame.locals[here.arg] : kNil;
        Value read_key = kNil;
        uint32_t ran = 0;
        if (here.op == OpCode::ItemOfLocal) {
          if (at + 2 >= size || bytecode[at + 2].op != OpCode::GetItem || bytecode[at + 2].arg != args::kGetItemKey ||
              !item_detail::load_in_place(frame, bytecode[at + 1], read_key))
            return stop(InPlaceStore::Left::Partial);
          ran = 2;
        } else if (at + 4 < size && bytecode[at + 1].op == OpCode::LoadLocal &&
                   bytecode[at + 2].op == OpCode::LoadConst && bytecode[at + 4].op == OpCode::GetItem &&
                   bytecode[at + 4].arg == args::kGetItemKey) {
          Value i = kNil, n = kNil;
          item_detail::load_in_place(frame, bytecode[at + 1], i);
          item_detail::load_in_place(frame, bytecode[at + 2], n);
          if (!item_detail::small_int_step(i, n, bytecode[at + 3].op, read_key))
            return stop(InPlaceStore::Left::Partial);
          ran = 4;
        } else {
          ran = item_detail::small_int_index_in_place(frame, bytecode, size, at + 1, read_key);
          if (ran == 0) return stop(InPlaceStore::Left::Partial);
        }
        if (at + ran >= limit) return stop(InPlaceStore::Left::Partial);
        const std::size_t load = at;
        // A small int item of an exact list or tuple (`d[k] + xs[i % 100]`): read in the table's
        // one try, with no visit kept, as the loaded store reads its operands (the local's word
        // keeps the list alive), and no word to make for it.
        if (PyObject *c = nullptr, *same = nullptr;
            read_key.is_int() && container.is(Tag::Handle) &&
            object_table().try_borrow_pair(container.index(), container.index(), c, same) &&
            item_detail::sequence_small_int_item(c, read_key.as_int(), values[depth])) {
          owned &= ~(1u << depth);
          ++depth;
          at = load + 1 + ran;
          continue;
        }
        // No comparison runs with a character read here: the step's values are the store's.
        const InPlaceRead read = item_detail::read_item_in_place(
            ran, container, read_key, nullptr, {},
            [&](PyObject* s, int64_t i) { return item_detail::str_character_in_place(s, i, ran, frame, nullptr, 0); },
            [&](uint32_t entered) { move_to(load + 1 + entered); });
        if (read.ran == 0) return stop(InPlaceStore::Left::Partial);
        at = load + 1 + read.ran;
        switch (read.left) {
          case InPlaceRead::Left::Word:
            values[depth] = read.word;
            owned |= 1u << depth;
            ++depth;
            continue;
          case InPlaceRead::Left::Failed:
            return stop(InPlaceStore::Left::Failed);
          case InPlaceRead::Left::Convert: {
            InPlaceStore stopped = stop(InPlaceStore::Left::Partial);
            stopped.item = read.item;
            return stopped;
          }
          default:  // no StoreLocal is part of the run
            return stop(InPlaceStore::Left::Partial);
        }
      }
      case OpCode::Add:
      case OpCode::Sub:
      case OpCode::Mul:
      case OpCode::Mod: {
        Value result = kNil;
        if (depth < 2 || !item_detail::small_int_step(values[depth - 2], values[depth - 1], here.op, result))
          return stop(InPlaceStore::Left::Partial);
        // Small ints own nothing: no reference to give back.
        values[depth - 2] = result;
        owned &= ~(1u << (depth - 2));
        --depth;
        ++at;
        continue;
      }
      case OpCode::SetItem:
        break;
      default:
        return stop(InPlaceStore::Left::Partial);
    }
    break;
  }
  const Value value = depth == 1 ? values[0] : kNil;
  const bool value_object = value.is(Tag::Handle);
  if (depth != 1 || (!value_object && value_detail::owns_reference(value))) return stop(InPlaceStore::Left::Partial);
  PyObject* v = nullptr;
  if (value_object) {
    ObjectTable::Visit visit(object_table());
    v = Py_NewRef(visit.borrow(value.index()));
    if (owned & 1) visit.release(value.index());
  } else {
    // An immediate: never fails but for memory. A small int, the commonest, without the call (a
    // value worked out is seldom the last store's: no object is remembered for it).
    v = value.is_int() ? PyLong_FromLongLong(value.as_int()) : to_pyobject(value).release();
  }
  // The store's failure, and whatever Python code it runs, is the SetItem's.
  move_to(at + 1);
  step.next = at + 1;
  item_detail::store_held_item(step, dict, key, v, str_key_hash(key));
  return step;
}

ItemResult get_item_instruction(VM& vm, OperandStack& stack, const host::HostHandle& host, uint32_t arg) {
  if (arg == args::kGetItemSliceParts) {
    Value step = item_detail::pop_or_nil(stack);
    Value stop = item_detail::pop_or_nil(stack);
    Value start = item_detail::pop_or_nil(stack);
    Value container = item_detail::pop_or_nil(stack);
    tl::expected<Value, VMError> item = item_detail::slice_item(container, start, stop, step);
    for (Value v : {step, stop, start, container}) item_detail::release(vm, v);
    if (!item) return tl::unexpected(std::move(item.error()));
    stack.push_back(*item);
    return {};
  }
  Value key = item_detail::pop_or_nil(stack);
  Value container = item_detail::pop_or_nil(stack);
  std::optional<tl::expected<Value, VMError>> item = item_detail::direct_item(vm, container, key);
  if (!item) {
    item = host.py_getitem(container, key);
    item_detail::release(vm, key);
    item_detail::release(vm, container);
  }
  if (!*item) return tl::unexpected(std::move(item->error()));
  stack.push_back(**item);
  return {};
}

ItemResult set_item_instruction(VM& vm, OperandStack& stack, const host::HostHandle& host) {
  if (std::optional<ItemResult> stored = item_detail::store_at_str_key(stack)) return std::move(*stored);
  Value value = item_detail::pop_or_nil(stack);
  Value key = item_detail::pop_or_nil(stack);
  Value container = item_detail::pop_or_nil(stack);
  if (std::optional<ItemResult> stored = item_detail::direct_store(vm, container, key, value))
    return std::move(*stored);
  ItemResult result = host.py_setitem(container, key, value);
  item_detail::release(vm, value);
  item_detail::release(vm, key);
  item_detail::release(vm, container);
  return result;
}

// Flattened: the table's inline steps and the str search go into the one step.
[[gnu::noinline, gnu::flatten]] int membership_first_try(Value item, Value container) {
  if (!container.is(Tag::Handle)) return -1;
  PyObject* c = nullptr;
  PyObject* i = nullptr;
  if (item.is(Tag::Handle)) {
    ObjectTable::Visit visit(object_table());
    c = visit.borrow(container.index());
    i = visit.borrow(item.index());
    if (!c || !i) return -1;
    if (PyUnicode_CheckExact(c)) {
      // A str in a str runs no Python code: answered in the visit.
      const int in_str = item_detail::str_in_str(i, c);
      if (in_str < 0) return -1;
      visit.release(item.index());
      visit.release(container.index());
      return in_str;
    }
    if (!visit.plain() || !item_detail::exact_membership_container(c)) return -1;
    // Held over the test, each word handing its reference over (a temporary's slot, an item
    // read out of a list, is freed in the visit).
    c = visit.take_read(container.index());
    i = visit.take_read(item.index());
  } else if (item.is_int()) {
    // A small int's object first (Python's own for a small one), outside the visit.
    i = int_key_object(item.as_int());
    if (!i) {
      PyErr_Clear();  // the general road meets the same failure and reports it
      return -1;
    }
    {
      ObjectTable::Visit visit(object_table());
      c = visit.borrow(container.index());
      if (c && visit.plain() && item_detail::exact_membership_container(c)) c = visit.take_read(container.index());
      else c = nullptr;
    }
    if (!c) {
      Py_DECREF(i);
      return -1;
    }
  } else {
    return -1;
  }
  const int found = PyDict_CheckExact(c) && item.is_int()
                        ? _PyDict_Contains_KnownHash(c, i, small_int_key_hash(item.as_int()))
                        : item_detail::exact_contains(c, i);
  Py_DECREF(i);
  Py_DECREF(c);
  return found < 0 ? 2 : found;
}

CallResult membership_instruction(VM& vm, Frame& frame, const host::HostHandle& host, OpCode op) {
  Value container = item_detail::pop_or_nil(frame.stack);
  Value item = item_detail::pop_or_nil(frame.stack);
  const bool negate = op == OpCode::NotIn;
  if (container.is(Tag::Struct) && vm.struct_registry) {
    if (auto call = struct_binary_op(*vm.struct_registry, container, item, negate ? "op_not_in" : "op_in"))
      return enter_operator_method(vm, frame, std::move(*call));
  }
  tl::expected<bool, VMError> found = false;
  if (auto direct = item_detail::direct_contains(vm, item, container)) {
    found = std::move(*direct);
  } else if (const int in_str = item_detail::str_contains(item, container); in_str >= 0) {
    found = in_str == 1;
  } else {
    tl::expected<Value, VMError> answer = host.py_contains(item, container);
    if (answer) found = answer->is_bool() ? answer->as_bool() : false;
    else found = tl::unexpected(std::move(answer.error()));
    item_detail::release(vm, item);
    item_detail::release(vm, container);
  }
  if (!found) return tl::unexpected(std::move(found.error()));
  frame.stack.push_back(value_from_bool(*found != negate));
  return CallStep::Pushed;
}

}  // namespace velmor::vm
