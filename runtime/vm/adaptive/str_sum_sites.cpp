// The str sum of the AddStr form; the form itself is an arm of the dispatch loop.
#include "runtime/vm/adaptive/str_sum_sites.h"

#include <Python.h>

#include "runtime/value/object_table.h"
#include "runtime/vm/instructions/arith_instructions.h"

namespace velmor::vm::adaptive {

StrSum add_strs(Value left, Value right, bool into_local, Value& sum) {
  if (!left.is(Tag::Handle) || !right.is(Tag::Handle)) return StrSum::Other;
  // The growth in place first, as the generic arm tries it: it takes one step of the table and
  // decides the common case of a line grown piece by piece. It checks the operands' types
  // itself and grows only a str (or list) that nothing else holds.
  switch (append_in_place(left, right, into_local)) {
    case LocalAppend::Done:
      return StrSum::Grown;
    case LocalAppend::Failed:
      return StrSum::Failed;
    case LocalAppend::Unchanged:
      break;
  }
  // Otherwise two exact strs are read, joined, stored and given back in one visit. Making a
  // str runs no Python code and no collection (strs are not tracked).
  ObjectTable::Visit visit(object_table());
  PyObject* a = visit.borrow(left.index());
  PyObject* b = visit.borrow(right.index());
  if (!a || !b || !PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) return StrSum::Other;
  PyObject* joined = PyUnicode_Concat(a, b);
  if (!joined) {
    PyErr_Clear();  // nothing consumed: the generic arm joins again and reports the failure
    return StrSum::Other;
  }
  // An operand whose word is its slot's only one (a temporary, a local's last use) gives its
  // slot to the sum, rather than a slot taken and another freed; the str it held goes after the
  // visit (a str's release runs no code).
  Value kept = left;
  Value other = right;
  PyObject* old = visit.reuse(left.index(), joined);
  if (!old) {
    kept = right;
    other = left;
    old = visit.reuse(right.index(), joined);
  }
  if (old) {
    Py_DECREF(joined);  // the slot took its own reference
    visit.release(other.index());
    visit.end();
    Py_DECREF(old);
    sum = kept;
    return StrSum::Joined;
  }
  sum = handle_value(visit.insert(PyRef::steal(joined)));
  visit.release(left.index());
  visit.release(right.index());
  return StrSum::Joined;
}

}  // namespace velmor::vm::adaptive
