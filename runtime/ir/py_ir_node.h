// IRNode: the read-only Python view of one native IR node and its subtree. Made by the runtime
// only (the pipeline's parse_to_ir and get_prepared_ir_nodes, process_input at level 1, and the
// node's own args and kwargs); every child read is a fresh node around a deep copy, so
// instances never share a subtree. Compared and hashed by identity.
#pragma once

#include <pybind11/pybind11.h>

#include "core/ir/ir.h"

namespace velmor::ir {

struct IRNodeObject {
  IR node;
};

// The node an IRNode wraps, or null when `object` is no IRNode. Never raises or throws.
const IR* ir_node_payload(PyObject* object) noexcept;

// A new IRNode owning `node`.
pybind11::object make_ir_node(IR node);
// One IRNode per statement of a Program (any other node counts as a one-statement program).
pybind11::list ir_statement_nodes(IR program);

void register_ir_node(pybind11::module_& m);

}  // namespace velmor::ir
