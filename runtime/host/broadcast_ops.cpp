// The broadcast operations (see broadcast_ops.h). Every level of map, binary and ND map holds one
// BroadcastLevel; the filters do not descend and use no level.
#include "runtime/host/broadcast_ops.h"

#include <fmt/format.h>

#include <cstring>
#include <string>

#include "runtime/frames/vm_function.h"
#include "runtime/host/broadcast_messages.h"
#include "runtime/structs/velmor_struct.h"
#include "runtime/value/py_ref.h"
#include "runtime/value/vm_context.h"

namespace velmor::host {
namespace {

using vm::PyRef;

// One counter per thread, so deep nesting in one thread takes no levels from another.
thread_local uint32_t t_broadcast_depth = 0;

void set_error(PyObject* type, const std::string& text) { PyErr_SetString(type, text.c_str()); }

// Subclasses fail this test; broadcast_map walks them through their iterator and returns a plain
// list.
bool exact_list_or_tuple(PyObject* o) { return PyList_CheckExact(o) || PyTuple_CheckExact(o); }

// The call of a map or filter on one element: the element itself is handed over.
PyObject* call_one(PyObject* function, PyObject* element) { return PyObject_CallOneArg(function, element); }

// Turns a list into a tuple (the list reference is consumed).
PyObject* list_as_tuple(PyObject* list) {
  // A null list passes straight through with its Python error still set, so callers can hand over
  // a result unchecked.
  if (!list) return nullptr;
  PyObject* tuple = PyList_AsTuple(list);
  Py_DECREF(list);
  return tuple;
}

// 1 true, 0 false, -1 error.
int predicate_holds(PyObject* predicate, PyObject* element) {
  PyRef r = PyRef::steal(call_one(predicate, element));
  if (!r) return -1;
  // The predicate may return any object. Its truth test can raise as well, and that -1 goes to the
  // caller like a failed call.
  return PyObject_IsTrue(r.get());
}

// The element as a callable gets it: a Python callable gets a struct as a detached copy, so
// that it cannot change the program's instance; a VMFunction gets the struct itself.
PyRef prepare_callback_arg(PyObject* callable, PyObject* element) {
  if (vm::is_vm_function(callable) || !structs::is_velmor_struct(element)) return PyRef::borrow(element);
  return structs::detach_struct_proxy(element);
}

// predicate_holds on the prepared element.
int prepared_predicate_holds(PyObject* predicate, PyObject* element) {
  // The prepared object exists for this call alone; the caller keeps or drops the original
  // element.
  PyRef prepared = prepare_callback_arg(predicate, element);
  if (!prepared) return -1;
  return predicate_holds(predicate, prepared.get());
}

}  // namespace

uint32_t& broadcast_depth() { return t_broadcast_depth; }

// With 999 levels taken, one more is entered and the counter reads 1000; the next is refused and
// leaves the counter as it is.
BroadcastLevel::BroadcastLevel() : entered_(t_broadcast_depth < kBroadcastNestingLimit) {
  if (entered_) ++t_broadcast_depth;
}
BroadcastLevel::~BroadcastLevel() {
  // A refused level must not give back what it never took. The test against zero keeps the
  // unsigned counter from wrapping, since broadcast_depth() lets other code change it.
  if (entered_ && t_broadcast_depth > 0) --t_broadcast_depth;
}

// Leaves are recognised by the last part of the type's name, so a type named "pkg.VelmorStruct"
// matches. Identity and inheritance play no part: a subclass of str with a name of its own is no
// leaf.
int is_broadcast_scalar(PyObject* object) {
  const char* full = Py_TYPE(object)->tp_name;
  if (!full) return -1;
  const char* dot = std::strrchr(full, '.');
  const char* name = dot ? dot + 1 : full;
  static constexpr const char* kLeaves[] = {"int", "str", "bool", "float", "bytes", "NoneType", "VelmorStruct"};
  for (const char* leaf : kLeaves)
    if (std::strcmp(name, leaf) == 0) return 1;
  return 0;
}

int is_bool_mask(PyObject* object) {
  if (!PyList_Check(object) && !PyTuple_Check(object)) return 0;
  PyRef it = PyRef::steal(PyObject_GetIter(object));
  if (!it) return -1;
  while (PyObject* item = PyIter_Next(it.get())) {
    // Only genuine bools count, so [1, 0] is no mask. An empty list or tuple is one, as no element
    // speaks against it.
    const bool is_bool = Py_IS_TYPE(item, &PyBool_Type);
    Py_DECREF(item);
    if (!is_bool) return 0;
  }
  // PyIter_Next returns null both at the end and on an error; the pending error tells them apart.
  return PyErr_Occurred() ? -1 : 1;
}

// Recurses until it meets a leaf and rebuilds each level: adding 1 over ([1, 2], 3) gives ([2, 3],
// 4). Exact tuples come back as tuples, other containers as lists. A leaf takes a level too,
// because the level is entered before the target is looked at.
PyObject* broadcast_map(PyObject* target, PyObject* function) {
  BroadcastLevel level;
  if (!level.entered()) {
    PyErr_SetString(PyExc_RuntimeError, msg::kBroadcastNesting);
    return nullptr;
  }
  if (!PyCallable_Check(function)) {
    PyErr_SetString(PyExc_TypeError, msg::kOperatorNotCallable);
    return nullptr;
  }
  if (is_broadcast_scalar(target) == 1) return call_one(function, target);
  if (exact_list_or_tuple(target)) {
    const bool tuple = PyTuple_CheckExact(target);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(target);
    PyRef out = PyRef::steal(PyList_New(0));
    if (!out) return nullptr;
    // Lists can change size under a callback: the length is read again at every step.
    for (Py_ssize_t i = 0; i < (tuple ? n : PyList_GET_SIZE(target)); ++i) {
      PyRef item = PyRef::borrow(tuple ? PyTuple_GET_ITEM(target, i) : PyList_GET_ITEM(target, i));
      PyRef mapped = PyRef::steal(broadcast_map(item.get(), function));
      if (!mapped || PyList_Append(out.get(), mapped.get()) < 0) return nullptr;
    }
    return tuple ? list_as_tuple(out.release()) : out.release();
  }
  PyRef it = PyRef::steal(PyObject_GetIter(target));
  // An object that cannot be iterated is treated as a leaf; the error of the attempt is cleared
  // before the function runs.
  if (!it) {
    PyErr_Clear();
    return call_one(function, target);
  }
  PyRef out = PyRef::steal(PyList_New(0));
  if (!out) return nullptr;
  while (PyObject* raw = PyIter_Next(it.get())) {
    PyRef item = PyRef::steal(raw);
    PyRef mapped = PyRef::steal(broadcast_map(item.get(), function));
    if (!mapped || PyList_Append(out.get(), mapped.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return out.release();
}

// A list or tuple operand is paired with the target's elements; any other operand is bound into a
// one-argument lambda and goes to the map. A filter takes the second way even for a list operand,
// so each element is compared with the whole list.
PyObject* broadcast_binary(PyObject* target, PyObject* op, PyObject* operand, bool filter) {
  // Having passed this check, the level taken below cannot be refused, which is why its entered()
  // is not tested.
  if (broadcast_depth() >= kBroadcastNestingLimit) {
    PyErr_SetString(PyExc_RuntimeError, msg::kBroadcastNesting);
    return nullptr;
  }
  if (!filter && (PyList_Check(operand) || PyTuple_Check(operand))) {
    BroadcastLevel level;  // one level per row
    if (!PyList_Check(target) && !PyTuple_Check(target)) {
      set_error(PyExc_TypeError, fmt::format(msg::kCannotBroadcast, Py_TYPE(target)->tp_name, Py_TYPE(operand)->tp_name));
      return nullptr;
    }
    const bool as_tuple = PyTuple_Check(target);
    PyRef seq = PyRef::steal(PySequence_List(target));  // a snapshot: callbacks cannot resize it
    PyRef other = PyRef::steal(PySequence_List(operand));
    if (!seq || !other) return nullptr;
    const Py_ssize_t n = PyList_GET_SIZE(seq.get());
    PyRef out = PyRef::steal(PyList_New(0));
    if (!out) return nullptr;
    // The first element alone decides whether the target is a list of rows. [[1, 2], [3, 4]] +
    // [10, 20] combines each row with the full operand into [[11, 22], [13, 24]]. In [[1, 2], 5]
    // the 5 is then treated as a row and raises the TypeError above.
    PyObject* first = n > 0 ? PyList_GET_ITEM(seq.get(), 0) : nullptr;
    if (first && (PyList_Check(first) || PyTuple_Check(first))) {
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyRef row = PyRef::steal(broadcast_binary(PyList_GET_ITEM(seq.get(), i), op, operand, false));
        if (!row || PyList_Append(out.get(), row.get()) < 0) return nullptr;
      }
    } else {
      const Py_ssize_t m = PyList_GET_SIZE(other.get());
      // Lengths have to be equal, as nothing is repeated or cut. An empty target fits only an
      // empty operand.
      if (n != m) {
        set_error(PyExc_ValueError, fmt::format(msg::kBroadcastSizeMismatch, n, m));
        return nullptr;
      }
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyRef r = PyRef::steal(
            PyObject_CallFunctionObjArgs(op, PyList_GET_ITEM(seq.get(), i), PyList_GET_ITEM(other.get(), i), nullptr));
        if (!r || PyList_Append(out.get(), r.get()) < 0) return nullptr;
      }
    }
    return as_tuple ? list_as_tuple(out.release()) : out.release();
  }
  // The lambda finds the operator and the operand as globals. A new dict for each call keeps
  // nested or concurrent broadcasts from seeing each other's values.
  PyRef globals = PyRef::steal(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "__op_func__", op) < 0 ||
      PyDict_SetItemString(globals.get(), "__operand__", operand) < 0)
    return nullptr;
  PyRef fn = PyRef::steal(PyRun_String(msg::kBinaryLambdaSource, Py_eval_input, globals.get(), globals.get()));
  if (!fn) return nullptr;
  // The element-wise form is the map's own walk: it counts its levels itself, so a leaf nested
  // 999 deep runs the same through either form.
  return filter ? broadcast_predicate_filter(target, fn.get()) : broadcast_map(target, fn.get());
}

// The mask is checked before the target, so a wrong mask is reported even when the target could
// not be filtered either. [1, 2, 3] under [True, False, True] gives [1, 3].
PyObject* broadcast_mask_filter(PyObject* target, PyObject* mask) {
  const int is_mask = is_bool_mask(mask);
  if (is_mask < 0) return nullptr;
  if (is_mask == 0) {
    PyErr_SetString(PyExc_TypeError, msg::kMaskNotBooleans);
    return nullptr;
  }
  const bool as_tuple = PyTuple_Check(target);
  PyRef items = PyRef::steal(PySequence_List(target));
  if (!items) {
    // A target that cannot be listed gets the broadcast's own message; for a list or tuple the
    // original error stands.
    if (!PyList_Check(target) && !as_tuple) {
      PyErr_Clear();
      set_error(PyExc_TypeError, fmt::format(msg::kCannotMaskFilter, Py_TYPE(target)->tp_name));
    }
    return nullptr;
  }
  PyRef flags = PyRef::steal(PySequence_List(mask));
  if (!flags) return nullptr;
  const Py_ssize_t n = PyList_GET_SIZE(items.get()), m = PyList_GET_SIZE(flags.get());
  if (n != m) {
    set_error(PyExc_ValueError, fmt::format(msg::kMaskSizeMismatch, n, m));
    return nullptr;
  }
  PyRef out = PyRef::steal(PyList_New(0));
  if (!out) return nullptr;
  // Comparing with Py_True by identity is enough, because is_bool_mask has admitted only real
  // bools.
  for (Py_ssize_t i = 0; i < n; ++i)
    if (PyList_GET_ITEM(flags.get(), i) == Py_True && PyList_Append(out.get(), PyList_GET_ITEM(items.get(), i)) < 0)
      return nullptr;
  return as_tuple ? list_as_tuple(out.release()) : out.release();
}

// Nested lists reach the predicate whole. A target that is a leaf or not iterable gives a list
// holding it, or an empty one.
PyObject* broadcast_predicate_filter(PyObject* target, PyObject* predicate) {
  if (!PyCallable_Check(predicate)) {
    PyErr_SetString(PyExc_TypeError, msg::kFilterNotCallable);
    return nullptr;
  }
  // A leaf target is handed over as it is; elements and a target that is no iterable, prepared.
  auto single = [&](bool prepared) -> PyObject* {
    const int holds = prepared ? prepared_predicate_holds(predicate, target) : predicate_holds(predicate, target);
    if (holds < 0) return nullptr;
    return holds ? Py_BuildValue("[O]", target) : PyList_New(0);
  };
  if (is_broadcast_scalar(target) == 1) return single(false);
  const bool as_tuple = PyTuple_Check(target);
  const bool sequence = as_tuple || PyList_Check(target);
  PyRef it = PyRef::steal(PyObject_GetIter(target));
  if (!it) {
    PyErr_Clear();
    return single(true);
  }
  PyRef out = PyRef::steal(PyList_New(0));
  if (!out) return nullptr;
  while (PyObject* raw = PyIter_Next(it.get())) {
    PyRef item = PyRef::steal(raw);
    // The predicate may see a detached copy of a struct, but what enters the result is the
    // original element.
    const int holds = prepared_predicate_holds(predicate, item.get());
    if (holds < 0 || (holds && PyList_Append(out.get(), item.get()) < 0)) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  // Only tuples keep their type; a set or a generator gives a list.
  return sequence && as_tuple ? list_as_tuple(out.release()) : out.release();
}

PyObject* call_nd_callback(PyObject* function, PyObject* argument) {
  vm::set_nd_call_marker(true);
  PyObject* r = PyObject_CallOneArg(function, argument);
  // The flag is lowered before the result is examined, so a callback that raised does not leave it
  // set.
  vm::set_nd_call_marker(false);
  return r;
}

// Recurses like broadcast_map but reaches each leaf through call_nd_callback. Lists are walked by
// their iterator, so elements a callback appends to the target are visited too.
PyObject* broadcast_nd_map(PyObject* target, PyObject* function) {
  BroadcastLevel level;
  if (!level.entered()) {
    PyErr_SetString(PyExc_RuntimeError, msg::kNdMapNesting);
    return nullptr;
  }
  if (is_broadcast_scalar(target) == 1) return call_nd_callback(function, target);
  PyRef it = PyRef::steal(PyObject_GetIter(target));
  if (!it) {
    PyErr_Clear();
    return call_nd_callback(function, target);
  }
  // Tested by type name: a tuple subclass with another name comes back as a list.
  const bool as_tuple = std::strcmp(Py_TYPE(target)->tp_name, "tuple") == 0;
  PyRef out = PyRef::steal(PyList_New(0));
  if (!out) return nullptr;
  while (PyObject* raw = PyIter_Next(it.get())) {
    PyRef item = PyRef::steal(raw);
    PyRef mapped = PyRef::steal(broadcast_nd_map(item.get(), function));
    if (!mapped || PyList_Append(out.get(), mapped.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return as_tuple ? list_as_tuple(out.release()) : out.release();
}

}  // namespace velmor::host
