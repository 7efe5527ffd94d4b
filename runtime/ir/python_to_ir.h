// A Python object (an Op tree, plain literals and containers, or an IRNode) to one IR tree: the
// front half of the IR JSON writer functions. Operations are recognised by duck typing (an
// integer `ident` from 1 to 80), names and references by the printed name of their class.
#pragma once

#include <Python.h>

#include <optional>

#include "core/ir/ir.h"

namespace velmor::ir {

// The tree, or nothing with the first Python error pending. Needs the interpreter lock; the
// input objects are not changed. Nesting deeper than the interpreter's recursion limit (or
// kMaxConversionDepth) is a RecursionError, a self-containing list included.
std::optional<IR> python_nodes_to_ir(PyObject* object);

}  // namespace velmor::ir
