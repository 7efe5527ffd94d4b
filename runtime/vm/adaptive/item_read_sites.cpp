// The adaptation of item reads to exact lists, tuples and dicts and the reads of GetItemSequence
// and GetItemDict; the forms themselves are arms of the dispatch loop.
#include "runtime/vm/adaptive/item_read_sites.h"

#include <Python.h>

#include <array>
#include <cstdint>
#include <utility>

#include "core/vm/adaptive_forms.h"
#include "core/vm/inline_cache.h"
#include "runtime/value/dict_key_hash.h"
#include "runtime/value/dict_tables.h"
#include "runtime/value/object_table.h"
#include "runtime/value/operand_visit.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/value/py_ref.h"
#include "runtime/vm/adaptive/str_sites.h"
#include "runtime/vm/instructions/item_instructions.h"

namespace velmor::vm::adaptive {
namespace {

// The form for the operands' kinds, if any.
std::optional<AdaptiveForm> form_for(Value container, Value key) {
  ObjectTable::Visit visit(object_table());
  PyObject* c = visit.borrow(container.index());
  if (!c) return std::nullopt;
  // An exact str's character read is GetItemSequence's last try (runtime/vm/adaptive/str_sites.h).
  if (key.is_int() && (PyList_CheckExact(c) || PyTuple_CheckExact(c) || PyUnicode_CheckExact(c)))
    return AdaptiveForm::GetItemSequence;
  if (key.is_int() && PyDict_CheckExact(c)) return AdaptiveForm::GetItemDict;
  if (key.is(Tag::Handle) && PyDict_CheckExact(c)) {
    PyObject* k = visit.borrow(key.index());
    if (k && PyUnicode_CheckExact(k)) return AdaptiveForm::GetItemDict;
  }
  return std::nullopt;
}

}  // namespace

void adapt_item_read(const CodeObject& code, std::size_t at, Value container, Value key) {
  InlineCache* caches = code.run_bytecode.caches();
  // Only the generic instruction counts: a form's entry counts its guard's failures.
  if (!caches || at >= code.bytecode.size() || code.run_bytecode.get()[at].op != OpCode::GetItem) return;
  InlineCache& entry = caches[at];
  if (!entry.count_down()) return;
  const std::optional<AdaptiveForm> form = form_for(container, key);
  if (!form) {
    entry.wait();
    return;
  }
  entry.adapted();
  code.run_bytecode.rewrite(at, adaptive_opcode(*form));
}

// Flattened: the table's inline steps (borrow, release, insert) go into the one step (with the
// dict read's single visit and the int values made directly: key_expr 2,115 to 1,986, list_store
// 955 to 923 instructions per unit).
namespace {

// The read of sequence_item and sequence_item_into: `into` null for the first.
[[gnu::always_inline]] inline std::optional<Value> read_sequence_item(Value container, Value key, const Value* into,
                                                                      PyObject** replaced) {
  if (!container.is(Tag::Handle) || !key.is_int()) return std::nullopt;
  ObjectTable::Visit visit(object_table());
  PyObject* c = visit.borrow(container.index());
  if (!c) return std::nullopt;
  int64_t i = key.as_int();
  PyObject* item = nullptr;
  if (PyList_CheckExact(c)) {
    const Py_ssize_t size = PyList_GET_SIZE(c);
    if (i < 0) i += size;
    if (i < 0 || i >= size) return std::nullopt;
    item = PyList_GET_ITEM(c, i);
  } else if (PyTuple_CheckExact(c)) {
    const Py_ssize_t size = PyTuple_GET_SIZE(c);
    if (i < 0) i += size;
    if (i < 0 || i >= size) return std::nullopt;
    item = PyTuple_GET_ITEM(c, i);
  } else {
    return std::nullopt;
  }
  // The container outlives the read when its word is not the slot's last or something else
  // holds the object too: only then may the local be rebound before the container goes.
  if (into && into->is(Tag::Handle) && is_plain_handle_object(item) &&
      (Py_REFCNT(c) > 1 || visit.shared(container.index()))) {
    if (PyObject* old = visit.reuse(into->index(), item)) {
      *replaced = old;
      if (Py_REFCNT(c) == 1) {
        visit.release(container.index());
      } else {
        PyObject* held = visit.take(container.index());
        Py_DECREF(held);  // another reference remains
      }
      return *into;
    }
  }
  std::optional<Value> word = word_within_visit(visit, item);
  if (!word) return word;
  // The item's word is made before the container goes: giving it back may free the item. A
  // container only its slot holds (a local's) has its word given back as it is; one that
  // something else holds too (a list read out of another one, `g[i][j]`, whose word is most
  // often the slot's last) has its word go handing its reference over, the slot freed inline,
  // and the object goes down by one here (a last reference is dropped once the visit is over).
  if (Py_REFCNT(c) == 1) {
    visit.release(container.index());
    return word;
  }
  PyObject* held = visit.take(container.index());
  if (Py_REFCNT(held) > 1) [[likely]] {
    Py_DECREF(held);
    return word;
  }
  visit.end();
  release_pyobject(held);
  return word;
}

}  // namespace

[[gnu::flatten]] std::optional<Value> sequence_item(Value container, Value key) {
  if (std::optional<Value> item = read_sequence_item(container, key, nullptr, nullptr)) [[likely]]
    return item;
  return str_item(container, key);
}

[[gnu::flatten]] std::optional<Value> sequence_item_into(Value container, Value key, const Value& into,
                                                         PyObject*& replaced) {
  return read_sequence_item(container, key, &into, &replaced);
}

namespace {

// dict_item's every case: the trace armed, a slot the table's common case does not decide, a
// container or key of another type (refused). Flattened: the table's inline steps (borrow,
// release, insert) go into the one step.
[[gnu::noinline, gnu::flatten]] std::optional<tl::expected<Value, VMError>> dict_item_checked(Value container,
                                                                                              Value key) {
  const bool key_object = key.is(Tag::Handle);
  if (!container.is(Tag::Handle) || (!key_object && !key.is_int())) return std::nullopt;
  PyObject* c = nullptr;
  // An int key's object made before the visit (a small one is Python's own, shared).
  PyObject* k = key_object ? nullptr : int_key_object(key.as_int());
  if (!key_object && !k) {
    PyErr_Clear();  // the generic read meets the same failure and reports it
    return std::nullopt;
  }
  // Whether the operands' words went back in the first visit: without the trace they do, the
  // objects held over the lookup by references of their own, so that an item whose word is an
  // immediate (a small int, a bool, nil) needs no second visit. While the trace is armed its
  // events keep the general road's order: the item's word first, then the operands.
  bool given_back = false;
  {
    ObjectTable::Visit visit(object_table());
    c = visit.borrow(container.index());
    if (key_object) k = visit.borrow(key.index());
    if (!c || !k || !PyDict_CheckExact(c) || (key_object && !PyUnicode_CheckExact(k))) {
      visit.end();
      if (!key_object) Py_XDECREF(k);
      return std::nullopt;
    }
    // Held over the lookup, which may run Python code. Without the trace the words go now, each
    // handing its reference over: a temporary key's slot (an item read out of a list, a call's
    // result) is freed inline instead of dropping a reference out of line.
    if (visit.plain()) {
      c = visit.take_read(container.index());
      if (key_object) k = visit.take_read(key.index());
      given_back = true;
    } else {
      Py_INCREF(c);
      if (key_object) Py_INCREF(k);
    }
  }
  // As PyDict_GetItemWithError, with the key's hash known (dict_key_hash.h).
  PyObject* found = key_object ? velmor_dict_str_item(c, k, str_key_hash(k))
                                : _PyDict_GetItem_KnownHash(c, k, small_int_key_hash(key.as_int()));
  Py_XINCREF(found);
  std::optional<VMError> failure;
  if (!found) {
    if (!PyErr_Occurred()) item_detail::set_missing_key_error(k);
    failure = read_in_place_failure();  // taken before anything given back may run Python code
  }
  Value word = kNil;
  bool decided = found && item_detail::immediate_word(found, word);
  if (found && !decided && (is_plain_handle_object(found) || !given_back)) {
    ObjectTable::Visit visit(object_table());
    // The item's word first, as the general road stores its result before it gives the
    // operands back.
    if (std::optional<Value> within = word_within_visit(visit, found)) {
      word = *within;
      decided = true;
    }
    if (!given_back) {
      visit.release(container.index());
      if (key_object) visit.release(key.index());
      given_back = true;
    }
  }
  if (!given_back) {
    ObjectTable::Visit visit(object_table());
    visit.release(container.index());
    if (key_object) visit.release(key.index());
  }
  Py_DECREF(k);
  Py_DECREF(c);
  if (failure) return tl::expected<Value, VMError>(tl::unexpected(std::move(*failure)));
  if (decided) {
    Py_DECREF(found);
    return tl::expected<Value, VMError>(word);
  }
  return read_in_place_word(found);  // a float, a bool, a function: converted, the reference spent
}

// A lookup of dict_item's common case that found nothing: Python's own KeyError (or the lookup's
// failure), taken before the operands go, which may run Python code.
[[gnu::noinline, gnu::cold]] tl::expected<Value, VMError> dict_item_missed(PyObject* c, PyObject* k) {
  if (!PyErr_Occurred()) item_detail::set_missing_key_error(k);
  VMError failure = read_in_place_failure();
  Py_DECREF(k);
  Py_DECREF(c);
  return tl::unexpected(std::move(failure));
}

// The word of `found`, the item the lookup of dict_item's common case found (borrowed), with the
// operands' references `c` and `k` spent. The item is held over their going: the last reference
// to the dict may go with them, and the item with it.
[[gnu::always_inline]] inline tl::expected<Value, VMError> found_item(PyObject* c, PyObject* k, PyObject* found) {
  if (!found) [[unlikely]]
    return dict_item_missed(c, k);
  Value word = kNil;
  if (item_detail::immediate_word(found, word)) [[likely]] {
    Py_DECREF(k);
    Py_DECREF(c);
    return word;
  }
  Py_INCREF(found);
  Py_DECREF(k);
  Py_DECREF(c);
  if (is_plain_handle_object(found)) return handle_value(object_table().insert(PyRef::steal(found)));
  return read_in_place_word(found);  // a float, a function: converted, the reference spent
}

bool dict_and_str(const std::array<PyObject*, 2>& objects) {
  return PyDict_CheckExact(objects[0]) && PyUnicode_CheckExact(objects[1]);
}
bool dict_alone(const std::array<PyObject*, 1>& objects) { return PyDict_CheckExact(objects[0]); }

}  // namespace

// The common case first, in registers: the operands' words taken in the table's one try
// (ObjectTable::try_take), Python's lookup with the key's known hash (dict_key_hash.h), and the
// item's word made with nothing in between (key_expr 1,736 to N instructions per unit). Every
// other case goes to dict_item_checked, with nothing done.
[[gnu::noinline, gnu::flatten]] std::optional<tl::expected<Value, VMError>> dict_item(Value container, Value key) {
  if (!container.is(Tag::Handle)) return std::nullopt;
  if (key.is(Tag::Handle)) {
    std::array<PyObject*, 2> objects;
    if (object_table().try_take(std::array<uint32_t, 2>{container.index(), key.index()}, objects, dict_and_str))
        [[likely]] {
      PyObject* const c = objects[0];
      PyObject* const k = objects[1];
      return found_item(c, k, velmor_dict_str_item(c, k, str_key_hash(k)));
    }
  } else if (key.is_int()) {
    std::array<PyObject*, 1> objects;
    if (object_table().try_take(std::array<uint32_t, 1>{container.index()}, objects, dict_alone)) [[likely]] {
      PyObject* const c = objects[0];
      // Python's int of the key (a small one is Python's own, shared); no word was spent for it.
      PyObject* const k = int_key_object(key.as_int());
      if (!k) [[unlikely]] {
        VMError failure = read_in_place_failure();
        Py_DECREF(c);
        return tl::expected<Value, VMError>(tl::unexpected(std::move(failure)));
      }
      return found_item(c, k, _PyDict_GetItem_KnownHash(c, k, small_int_key_hash(key.as_int())));
    }
  }
  return dict_item_checked(container, key);
}

}  // namespace velmor::vm::adaptive
