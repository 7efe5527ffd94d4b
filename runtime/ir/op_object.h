// Op: one operation of the Python-side form of the IR (an opcode number, positional and keyword
// children, a tail flag and a source span). Python code and the IR-to-Python conversion build
// them; anything with the same attributes converts back to IR. The opcode numbers are those of
// velmor.semantic.opcode.OpCode, which gives the names that repr shows and that the constructor
// accepts.
#pragma once

#include <Python.h>

#include <cstdint>

#include "runtime/code/py_borrow.h"

namespace velmor::ir {

struct OpObject {
  PyObject_HEAD
  std::int32_t ident;
  PyObject* args;
  PyObject* kwargs;
  bool tail;
  std::int64_t start_byte;
  std::int64_t end_byte;
  vm::PyBorrowFlag borrow;
};

PyTypeObject* op_type_object();

}  // namespace velmor::ir
