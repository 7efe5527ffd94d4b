// IR to the Python node tree of AST mode: plain Python values for literals and containers,
// velmor.nodes classes for operations, references and patterns (the velmor._vorn Op for calls).
// Used by ir_from_json, TreeSitterParser.parse and Pipeline.prepared_ir_to_op.
#pragma once

#include "core/ir/ir.h"
#include "runtime/value/py_ref.h"

namespace velmor::ir {

// How deep a tree either conversion follows before it stops with RecursionError; trees from
// the transforms and the JSON reader stay far below it. Both also stop when the thread's C
// stack runs low (py_face_support.h), and Python to IR counts against the recursion limit.
inline constexpr int kMaxConversionDepth = 10000;

// The Python object for the tree (consumed whatever the outcome), or empty with the first
// Python error pending. Needs the interpreter lock.
vm::PyRef ir_to_python_nodes(IR node);

}  // namespace velmor::ir
