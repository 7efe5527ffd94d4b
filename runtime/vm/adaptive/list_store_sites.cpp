// The adaptation of item stores to lists and the store of SetItemList; the form itself is an
// arm of the dispatch loop (arm_SetItemList).
#include "runtime/vm/adaptive/list_store_sites.h"

#include <Python.h>

#include "core/vm/adaptive_forms.h"
#include "core/vm/inline_cache.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"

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

// Flattened: the table's inline steps (borrow, release, insert) go into the one step (with the
// dict read's single visit and the int values made directly: key_expr 2,115 to 1,986, list_store
// 955 to 923 instructions per unit).
[[gnu::flatten]] bool store_list_item(Value container, Value key, Value value, PyObject*& replaced, PyObject*& freed) {
  if (!container.is(Tag::Handle) || !key.is_int()) return false;
  const bool value_object = value.is(Tag::Handle);
  // While the trace is armed its events keep the generic store's order.
  if (value_object ? table_trace_armed() : !plain_stored_word(value)) return false;
  // A plain word's object is made before the visit: the table is not touched for it.
  // A small int, the commonest item stored, made without to_pyobject's call.
  PyObject* item = value_object       ? nullptr
                   : value.is_int() ? PyLong_FromLongLong(value.as_int())
                                    : to_pyobject(value).release();
  if (!value_object && !item) {
    PyErr_Clear();  // the generic store meets the same failure and reports it
    return false;
  }
  ObjectTable::Visit visit(object_table());
  PyObject* list = visit.borrow(container.index());
  int64_t i = key.as_int();
  const Py_ssize_t size = list && PyList_CheckExact(list) ? PyList_GET_SIZE(list) : -1;
  if (i < 0) i += size;
  if (size < 0 || i < 0 || i >= size) {
    visit.end();
    Py_XDECREF(item);
    return false;
  }
  if (value_object) {
    if (!visit.borrow(value.index())) return false;
    // The list's reference, with the word's given back: a temporary's slot hands its own over.
    item = visit.take(value.index());
  }
  replaced = PyList_GET_ITEM(list, i);
  PyList_SET_ITEM(list, i, item);
  // A list that something besides its slot holds (one read out of another container,
  // `g[i][j] = v`, whose word is most often the slot's last) has its word go handing its
  // reference over, the slot freed inline; still held there, nothing can run as its reference
  // goes. A list only its slot holds (a local's) has its word given back as it is.
  if (Py_REFCNT(list) > 1) {
    freed = visit.take(container.index());
  } else {
    freed = visit.release_keeping(container.index());
    if (!freed) return true;
  }
  if (Py_REFCNT(freed) > 1) [[likely]] {
    Py_DECREF(freed);
    freed = nullptr;
  }
  return true;
}

}  // namespace velmor::vm::adaptive
