// Equality of values. Handles never take the identical-word shortcut: two handles may hold one
// object, and even one object need not equal itself (a NaN float, a user __eq__), so Python
// answers for them. Nor do complex cells: one cell with a NaN part is unequal to itself.
#include "runtime/value/compare.h"

#include <Python.h>

#include "runtime/value/numeric.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/value/py_ref.h"

namespace velmor::vm {
namespace compare_detail {

inline bool same_word_is_equal(Value a, Value b) {
  return a == b && a.is_tagged() && !a.is(Tag::Handle) && !a.is(Tag::Complex);
}

tl::expected<Value, VMError> python_compare(Value a, Value b, int op) {
  PyRef x = to_pyobject(a);
  PyRef y = to_pyobject(b);
  PyRef result = PyRef::steal(PyObject_RichCompare(x.get(), y.get(), op));
  int truth = result ? PyObject_IsTrue(result.get()) : -1;
  if (truth < 0) return tl::unexpected(pyerr_to_vm_error(PyError::fetch()));
  return value_from_bool(truth != 0);
}

}  // namespace compare_detail

tl::expected<Value, VMError> values_eq(Value a, Value b) {
  if (compare_detail::same_word_is_equal(a, b)) return kTrue;
  if (int decided = native_eq(a, b); decided != 2) return value_from_bool(decided == 1);
  return compare_detail::python_compare(a, b, Py_EQ);
}

tl::expected<Value, VMError> values_ne(Value a, Value b) {
  if (compare_detail::same_word_is_equal(a, b)) return kFalse;
  if (int decided = native_eq(a, b); decided != 2) return value_from_bool(decided == 0);
  return compare_detail::python_compare(a, b, Py_NE);
}

}  // namespace velmor::vm
