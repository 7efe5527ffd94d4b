/*
 * Takes borrows by moving one counter: 0 is free, a positive value counts readers and kWriter
 * marks the writer, so two shared borrows give 2 and block a writer until both guards are
 * destroyed.
 */
#include "runtime/code/py_borrow.h"

#include "runtime/code/frame_messages.h"

namespace velmor::vm {

std::optional<PyBorrow> PyBorrow::shared(PyBorrowFlag& flag) {
  if (flag.state == PyBorrowFlag::kWriter) {
    PyErr_SetString(PyExc_RuntimeError, msg::kAlreadyMutablyBorrowed.data());
    return std::nullopt;
  }
  ++flag.state;
  return PyBorrow(&flag, false);
}

std::optional<PyBorrow> PyBorrow::exclusive(PyBorrowFlag& flag) {
  if (flag.state != 0) {
    PyErr_SetString(PyExc_RuntimeError, msg::kAlreadyBorrowed.data());
    return std::nullopt;
  }
  flag.state = PyBorrowFlag::kWriter;
  return PyBorrow(&flag, true);
}

}  // namespace velmor::vm
