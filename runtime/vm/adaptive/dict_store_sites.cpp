// The adaptation of item stores to dicts and the store of SetItemDict; the form itself is an
// arm of the dispatch loop (arm_SetItemDict). The key goes to Python's own store as the object it
// is (a small int key as Python's int of it), with the hash that is known for it.
#include "runtime/vm/adaptive/dict_store_sites.h"

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/vm/adaptive_forms.h"
#include "core/vm/inline_cache.h"
#include "runtime/value/dict_key_hash.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "runtime/vm/adaptive/list_store_sites.h"
#include "runtime/vm/stored_ints.h"

namespace velmor::vm::adaptive {

void adapt_item_store(const CodeObject& code, std::size_t at, Value container, Value key, Value value) {
  InlineCache* caches = code.run_bytecode.caches();
  // Only the generic instruction counts: a form's entry counts its guard's failures.
  if (!caches || at >= code.bytecode.size() || code.run_bytecode.get()[at].op != OpCode::SetItem) return;
  InlineCache& entry = caches[at];
  if (!entry.count_down()) return;
  bool dict = false;
  bool str_key = false;
  {
    ObjectTable::Visit visit(object_table());
    PyObject* c = visit.borrow(container.index());
    dict = c && PyDict_CheckExact(c);
    if (dict && key.is(Tag::Handle)) {
      PyObject* k = visit.borrow(key.index());
      str_key = k && PyUnicode_CheckExact(k);
    }
  }
  if (dict && (str_key || key.is_int())) {
    entry.adapted();
    code.run_bytecode.rewrite(at, adaptive_opcode(AdaptiveForm::SetItemDict));
  } else if (!dict && key.is_int() && list_stored_word(value)) {
    adapt_list_store(code, at, container);  // its turn has come too: it adapts or waits
  } else {
    entry.wait();
  }
}

namespace {

// A store that failed: the references held over it go, the failure kept pending (it is
// fetched before they go, which may run Python code, and raised again after).
[[gnu::noinline, gnu::cold]] DictStore store_failed(VM& vm, PyObject* c, PyObject* k, PyObject* v, Value value,
                                                   bool value_object) {
  PyObject* type = nullptr;
  PyObject* error = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &error, &traceback);
  Py_DECREF(v);
  Py_DECREF(k);
  Py_DECREF(c);
  if (!value_object && value_detail::owns_reference(value)) release_vm_value(vm, value);
  PyErr_Restore(type, error, traceback);
  return DictStore::Failed;
}

// store_dict_item's every case but the common one (the trace armed, a slot the table's common
// case does not decide, a container or key of another type, refused), with the key's and the
// value's objects `k` and `v` made already where their words are no handles (owned; null where
// they are). Flattened: the table's inline steps (borrow, release, insert) go into the one step.
[[gnu::noinline, gnu::flatten]] DictStore store_dict_item_checked(VM& vm, Value container, Value key, Value value,
                                                                  PyObject* k, PyObject* v) {
  const bool key_object = key.is(Tag::Handle);
  const bool value_object = value.is(Tag::Handle);
  PyObject* c = nullptr;
  {
    ObjectTable::Visit visit(object_table());
    c = visit.borrow(container.index());
    if (key_object) k = visit.borrow(key.index());
    if (value_object) v = visit.borrow(value.index());
    if (!c || !k || !v || !PyDict_CheckExact(c) || (key_object && !PyUnicode_CheckExact(k))) [[unlikely]] {
      visit.end();
      if (!key_object) Py_XDECREF(k);
      if (!value_object) Py_XDECREF(v);
      return DictStore::Refused;
    }
    // Held over the store, which may run Python code; the words go in the generic store's
    // order, each handing its reference over (a temporary key's slot is freed inline).
    c = visit.take_read(container.index());
    if (key_object) k = visit.take_read(key.index());
    // A temporary value's slot hands its own reference over.
    if (value_object) v = visit.take_read(value.index());
  }
  const Py_hash_t hash = key_object ? str_key_hash(k) : small_int_key_hash(key.as_int());
  const int stored = _PyDict_SetItem_KnownHash(c, k, v, hash);
  if (stored < 0) [[unlikely]]
    return store_failed(vm, c, k, v, value, value_object);
  Py_DECREF(v);
  Py_DECREF(k);
  Py_DECREF(c);
  if (!value_object && value_detail::owns_reference(value)) release_vm_value(vm, value);
  return DictStore::Done;
}

// The words of the store taken in the table's one try (ObjectTable::try_take): the container's,
// and the key's and the value's where they are handles, into `c`, `k` and `v`; false, with
// nothing done, where the try refuses or the container is no exact dict or a handle key no
// exact str.
template <bool KeyObject, bool ValueObject>
[[gnu::always_inline]] inline bool take_store_operands(Value container, Value key, Value value, PyObject*& c,
                                                       PyObject*& k, PyObject*& v) {
  constexpr std::size_t kCount = 1 + (KeyObject ? 1 : 0) + (ValueObject ? 1 : 0);
  std::array<uint32_t, kCount> indices{container.index()};
  if constexpr (KeyObject) indices[1] = key.index();
  if constexpr (ValueObject) indices[kCount - 1] = value.index();
  std::array<PyObject*, kCount> objects;
  if (!object_table().try_take(indices, objects, [](const std::array<PyObject*, kCount>& o) {
        return PyDict_CheckExact(o[0]) && (!KeyObject || PyUnicode_CheckExact(o[1]));
      })) [[unlikely]]
    return false;
  c = objects[0];
  if constexpr (KeyObject) k = objects[1];
  if constexpr (ValueObject) v = objects[kCount - 1];
  return true;
}

}  // namespace

// The common case first, in registers: an int key's object and a value that is no handle made
// first (as the generic store converts its value before it looks at the container), the handle
// words taken in the table's one try, and Python's own store with the key's known hash (an exact
// str's held one, a small int's own value), which skips the key's hash call.
[[gnu::noinline, gnu::flatten]] DictStore store_dict_item(VM& vm, Value container, Value key, Value value) {
  const bool key_object = key.is(Tag::Handle);
  const bool value_object = value.is(Tag::Handle);
  // While the trace is armed its events keep the generic store's order.
  if (!container.is(Tag::Handle) || (!key_object && !key.is_int()) || table_trace_armed()) return DictStore::Refused;
  PyObject* k = key_object ? nullptr : int_key_object(key.as_int());
  PyObject* v = value_object       ? nullptr
                : value.is_int() ? stored_int_object(vm, value.as_int())
                                 : to_pyobject(value).release();
  if ((!key_object && !k) || (!value_object && !v)) [[unlikely]] {
    PyErr_Clear();  // the generic store meets the same failure and reports it
    Py_XDECREF(k);
    Py_XDECREF(v);
    return DictStore::Refused;
  }
  PyObject* c = nullptr;
  const bool taken = key_object ? (value_object ? take_store_operands<true, true>(container, key, value, c, k, v)
                                                : take_store_operands<true, false>(container, key, value, c, k, v))
                                : (value_object ? take_store_operands<false, true>(container, key, value, c, k, v)
                                                : take_store_operands<false, false>(container, key, value, c, k, v));
  if (!taken) [[unlikely]]
    return store_dict_item_checked(vm, container, key, value, key_object ? nullptr : k, value_object ? nullptr : v);
  const Py_hash_t hash = key_object ? str_key_hash(k) : small_int_key_hash(key.as_int());
  if (_PyDict_SetItem_KnownHash(c, k, v, hash) < 0) [[unlikely]]
    return store_failed(vm, c, k, v, value, value_object);
  Py_DECREF(v);
  Py_DECREF(k);
  Py_DECREF(c);
  if (!value_object && value_detail::owns_reference(value)) release_vm_value(vm, value);
  return DictStore::Done;
}

}  // namespace velmor::vm::adaptive
