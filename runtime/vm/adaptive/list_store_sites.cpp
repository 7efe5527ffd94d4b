// The adaptation of item stores to lists and the store of SetItemList; the form itself is an
// arm of the dispatch loop (arm_SetItemList).
#include "runtime/vm/adaptive/list_store_sites.h"

#include <Python.h>

#include "core/vm/adaptive_forms.h"
#include "core/vm/inline_cache.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "runtime/vm/adaptive/spare_float_sequences.h"

namespace velmor::vm::adaptive {

void adapt_list_store(const CodeObject& code, std::size_t at, Value container) {
  InlineCache* caches = code.run_bytecode.caches();
  // Only the generic instruction counts: a form's entry counts its guard's failures, which run
  // the generic instruction too.
  if (!caches || at >= code.bytecode.size() || code.run_bytecode.get()[at].op != OpCode::SetItem) return;
  InlineCache& entry = caches[at];
  if (!entry.count_down()) return;
  if (!PyList_CheckExact(object_table().borrow(container.index()))) {
    entry.wait();
    return;
  }
  entry.adapted();
  code.run_bytecode.rewrite(at, adaptive_opcode(AdaptiveForm::SetItemList));
}

namespace {

// A plain word's object; null, with Python's error cleared, when memory fails (the generic store
// meets the same failure and reports it). A small int, the commonest item stored, is made without
// to_pyobject's call.
PyObject* plain_item_object(Value v) {
  PyObject* item = v.is_int() ? PyLong_FromLongLong(v.as_int()) : to_pyobject(v).release();
  if (!item) PyErr_Clear();
  return item;
}

// The word of the list a store went into, given back in the store's `visit`: a list that
// something besides its slot holds (one read out of another container, `g[i][j] = v`, whose word
// is most often the slot's last) has its word go handing its reference over, the slot freed
// inline; still held there, nothing can run as its reference goes. A list only its slot holds
// (a local's) has its word given back as it is. `freed` is the list where this was its last
// reference, else null.
[[gnu::always_inline]] inline void give_list_word_back(ObjectTable::Visit& visit, Value container, PyObject* list,
                                                       PyObject*& freed) {
  if (Py_REFCNT(list) > 1) {
    freed = visit.take(container.index());
  } else {
    freed = visit.release_keeping(container.index());
    if (!freed) return;
  }
  if (Py_REFCNT(freed) > 1) [[likely]] {
    Py_DECREF(freed);
    freed = nullptr;
  }
}

}  // namespace

// Flattened: the table's inline steps (borrow, release, insert) go into the one step (with the
// dict read's single visit and the int values made directly: key_expr 2,115 to 1,986, list_store
// 955 to 923 instructions per unit). Out of the dispatch loop, whose registers it would crowd.
[[gnu::flatten, gnu::noinline]] bool store_list_item(Value container, Value key, Value value, PyObject*& replaced,
                                                     PyObject*& freed) {
  if (!container.is(Tag::Handle) || !key.is_int()) return false;
  const bool value_object = value.is(Tag::Handle);
  // While the trace is armed its events keep the generic store's order.
  if (value_object ? table_trace_armed() : !plain_stored_word(value)) return false;
  ObjectTable::Visit visit(object_table());
  PyObject* list = visit.borrow(container.index());
  int64_t i = key.as_int();
  const Py_ssize_t size = list && PyList_CheckExact(list) ? PyList_GET_SIZE(list) : -1;
  if (i < 0) i += size;
  if (size < 0 || i < 0 || i >= size) {
    visit.end();
    return false;
  }
  replaced = PyList_GET_ITEM(list, i);
  if (value_object) {
    if (!visit.borrow(value.index())) return false;
    // The list's reference, with the word's given back: a temporary's slot hands its own over.
    PyList_SET_ITEM(list, i, visit.take(value.index()));
    // A record of floats replaced by a new one waits for the next literal of its size.
    keep_spare_float_sequence(replaced);
  } else if (replace_number_in_place(replaced, value)) {
    Py_INCREF(replaced);  // the caller's to give back, as a replaced item's
  } else {
    // Made under the visit: an int, a float or a constant runs no Python code and touches no table.
    PyObject* item = plain_item_object(value);
    if (!item) {
      visit.end();
      return false;
    }
    PyList_SET_ITEM(list, i, item);
  }
  give_list_word_back(visit, container, list, freed);
  return true;
}

[[gnu::flatten, gnu::noinline]] bool store_new_list_item(Value container, Value key, PyObject* item,
                                                         PyObject*& replaced, PyObject*& freed) {
  if (!container.is(Tag::Handle) || !key.is_int() || table_trace_armed()) return false;
  ObjectTable::Visit visit(object_table());
  PyObject* list = visit.borrow(container.index());
  int64_t i = key.as_int();
  const Py_ssize_t size = list && PyList_CheckExact(list) ? PyList_GET_SIZE(list) : -1;
  if (i < 0) i += size;
  if (size < 0 || i < 0 || i >= size) return false;
  replaced = PyList_GET_ITEM(list, i);
  PyList_SET_ITEM(list, i, item);
  // A record of floats replaced by a new one waits for the next literal of its size, one of strs
  // and numbers for the next such record.
  keep_spare_sequence(replaced);
  give_list_word_back(visit, container, list, freed);
  return true;
}

}  // namespace velmor::vm::adaptive
