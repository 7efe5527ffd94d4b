// IR builders and the error of a failed compilation, for the unified compiler's tests.
#pragma once

#include <Python.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/ir/ir.h"
#include "runtime/compiler/unified_compiler.h"

namespace velmor::compiler::test {

inline ir::IR op(ir::IROpCode code, ir::NodeList args = {}, ir::KwargsMap kwargs = {}) {
  ir::OpNode n;
  n.opcode = code;
  n.args = std::move(args);
  n.kwargs = std::move(kwargs);
  return ir::make_op(std::move(n));
}

template <class... T>
ir::NodeList nodes(T&&... items) {
  ir::NodeList out;
  (out.push_back(std::forward<T>(items)), ...);
  return out;
}

// The message of the Python exception compiling `node` raises, which must be of `type`.
inline std::string error_of(const ir::IR& node, PyObject* type) {
  UnifiedState s;
  auto status = compile_node(s, NodeRef::of(node));
  EXPECT_FALSE(status);
  if (status) return {};
  EXPECT_TRUE(status.error().matches(type));
  vm::PyRef text = vm::PyRef::steal(PyObject_Str(status.error().value()));
  return PyUnicode_AsUTF8(text.get());
}

}  // namespace velmor::compiler::test
