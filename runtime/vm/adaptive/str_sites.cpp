// The character reads of GetItemSequence at an exact str.
#include "runtime/vm/adaptive/str_sites.h"

#include <Python.h>

#include "runtime/value/object_table.h"
#include "runtime/value/py_ref.h"

namespace velmor::vm::adaptive {
namespace {

// The exact, compact str a handle word names in the visit, or null.
PyObject* exact_str(ObjectTable::Visit& visit, Value word) {
  if (!word.is(Tag::Handle)) return nullptr;
  PyObject* object = visit.borrow(word.index());
  return object && PyUnicode_CheckExact(object) && PyUnicode_IS_READY(object) ? object : nullptr;
}

}  // namespace

// Out of line, as every step of the forms here: the dispatch loop inlines what it can reach.
[[gnu::noinline]] std::optional<Value> str_item(Value container, Value key) {
  if (!container.is(Tag::Handle) || !key.is_int()) return std::nullopt;
  ObjectTable::Visit visit(object_table());
  PyObject* s = exact_str(visit, container);
  if (!s) return std::nullopt;
  const Py_ssize_t size = PyUnicode_GET_LENGTH(s);
  int64_t i = key.as_int();
  if (i < 0) i += size;
  if (i < 0 || i >= size) return std::nullopt;
  // The str's own item step: the one-character strs of Latin-1 are Python's shared ones, any
  // other is made (a str is never tracked by the collector: no Python code runs).
  PyObject* character = PyUnicode_Type.tp_as_sequence->sq_item(s, static_cast<Py_ssize_t>(i));
  if (!character) {
    PyErr_Clear();  // out of memory: the generic read meets it again and reports it
    return std::nullopt;
  }
  const Value word = handle_value(visit.insert_str(character));
  visit.release(container.index());
  return word;
}

}  // namespace velmor::vm::adaptive
