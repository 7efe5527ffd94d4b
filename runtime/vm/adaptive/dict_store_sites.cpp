// The adaptation of item stores to dicts and the store of SetItemDict; the form itself is an
// arm of the dispatch loop (arm_SetItemDict). The key goes to Python's own store as the object it
// is (a small int key as Python's int of it), with the hash that is known for it.
#include "runtime/vm/adaptive/dict_store_sites.h"

#include <Python.h>

#include "core/vm/adaptive_forms.h"
#include "core/vm/inline_cache.h"
#include "runtime/value/dict_key_hash.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "runtime/vm/adaptive/list_store_sites.h"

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

}  // namespace

// Flattened: the table's inline steps (borrow, release, insert) go into the one step (with the
// dict read's single visit and the int values made directly: key_expr 2,115 to 1,986, list_store
// 955 to 923 instructions per unit).
[[gnu::flatten]] DictStore store_dict_item(VM& vm, Value container, Value key, Value value) {
  const bool key_object = key.is(Tag::Handle);
  const bool value_object = value.is(Tag::Handle);
  // While the trace is armed its events keep the generic store's order.
  if (!container.is(Tag::Handle) || (!key_object && !key.is_int()) || table_trace_armed()) return DictStore::Refused;
  // An int key's object and a value that is no handle are made before the visit (as the
  // generic store converts its value before it looks at the container).
  PyObject* k = key_object ? nullptr : PyLong_FromLongLong(key.as_int());
  PyObject* v = value_object       ? nullptr
                : value.is_int() ? PyLong_FromLongLong(value.as_int())
                                 : to_pyobject(value).release();
  if ((!key_object && !k) || (!value_object && !v)) [[unlikely]] {
    PyErr_Clear();  // the generic store meets the same failure and reports it
    Py_XDECREF(k);
    Py_XDECREF(v);
    return DictStore::Refused;
  }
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
  // The key's hash is known (an exact str's held one, a small int's own value): the store
  // skips the key's hash call.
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

}  // namespace velmor::vm::adaptive
