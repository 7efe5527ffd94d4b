// IR to the Python node tree of AST mode: plain Python values for literals and containers,
// velmor.nodes classes for operations, references and patterns (the velmor._vorn Op for calls).
// Used by ir_from_json, TreeSitterParser.parse and Pipeline.prepared_ir_to_op.
#pragma once

#include <optional>
#include <string_view>

#include "core/ir/ir.h"
#include "runtime/value/py_ref.h"

namespace velmor::ir {

// How deep a tree either conversion follows before it stops with RecursionError; trees from
// the transforms and the JSON reader stay far below it. Both also stop when the thread's C
// stack runs low (py_face_support.h), and Python to IR counts against the recursion limit.
inline constexpr int kMaxConversionDepth = 10000;

// The value of an imaginary literal's text: an optional sign, then digits with an optional
// fraction and exponent, or inf, infinity, nan in any letter case. On failure `reason` is
// "cannot parse float from empty string" or "invalid float literal".
std::optional<double> parse_float_literal(std::string_view text, const char*& reason);

// The Python object for the tree (consumed whatever the outcome), or empty with the first
// Python error pending. Needs the interpreter lock.
vm::PyRef ir_to_python_nodes(IR node);

}  // namespace velmor::ir
