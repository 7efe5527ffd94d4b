// The input of the unified compiler: one reading interface over both node sources it accepts,
// native IR nodes (from the pipeline) and trees of Python objects (Op, Ref, Identifier, Lvalue
// and plain str, tuple, list and dict objects, from the Python Compiler class). This is the only
// place the two are told apart; construct compilers read their operands through these
// operations alone. Nothing here emits code or changes compiler state. Needs the interpreter
// lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/ir/ir.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_ref.h"

namespace velmor::compiler {

template <class T>
using Read = tl::expected<T, vm::PyError>;

// A node of either source: a borrowed IR node (the tree outlives the compilation) or an owned
// reference to a Python object.
class NodeRef {
 public:
  static NodeRef of(const ir::IR& node) { return NodeRef(&node, {}); }
  static NodeRef of(vm::PyRef object) { return NodeRef(nullptr, std::move(object)); }
  static NodeRef borrowing(PyObject* object) { return of(vm::PyRef::borrow(object)); }

  NodeRef(NodeRef&&) noexcept = default;
  NodeRef& operator=(NodeRef&&) noexcept = default;
  NodeRef clone() const { return NodeRef(ir_, py_.clone()); }

  bool is_ir() const { return ir_ != nullptr; }
  const ir::IR& ir() const { return *ir_; }
  PyObject* py() const { return py_.get(); }

 private:
  NodeRef(const ir::IR* node, vm::PyRef object) : ir_(node), py_(std::move(object)) {}
  const ir::IR* ir_ = nullptr;
  vm::PyRef py_;
};

// The keyword arguments of a call: a Python dict, an IR keyword map, or none.
class KwargsRef {
 public:
  KwargsRef() = default;
  static KwargsRef of(const ir::KwargsMap& map) {
    KwargsRef k;
    k.map_ = &map;
    return k;
  }
  static KwargsRef of_dict(PyObject* dict) {
    KwargsRef k;
    k.dict_ = vm::PyRef::borrow(dict);
    return k;
  }
  const ir::KwargsMap* map() const { return map_; }
  PyObject* dict() const { return dict_.get(); }
  std::size_t size() const;

 private:
  const ir::KwargsMap* map_ = nullptr;
  vm::PyRef dict_;
};

// Child i: the operands of an IR Op or the items of List, Program, Tuple, Set; item i of a
// Python Op's args or of any other Python sequence.
Read<NodeRef> node_child(const NodeRef& node, std::size_t i);
Read<std::vector<NodeRef>> node_children(const NodeRef& node);
// The args of a Python Op, else the object itself.
vm::PyRef py_args_or_self(PyObject* object);
// The text of a name node (IR String, Identifier, Ref; a Python str, or by type name the
// `value` of an Lvalue, `ident` of a Ref, `name` of an Identifier); none otherwise.
std::optional<std::string> node_name(const NodeRef& node);
// The text of a name node; TypeError "expected string" otherwise (Python: must be a str).
Read<std::string> node_string(const NodeRef& node);
bool is_op(const NodeRef& node, ir::IROpCode opcode);
// A Python Op's opcode number, when the object is an Op instance.
std::optional<int> py_op_ident(PyObject* object);

Read<std::optional<NodeRef>> kwarg_get(const KwargsRef& kwargs, std::string_view name);
Read<std::vector<std::pair<std::string, NodeRef>>> kwargs_items(const KwargsRef& kwargs);

// Construct-specific questions.
std::optional<std::pair<NodeRef, std::string>> method_call_parts(const NodeRef& callee);
bool is_range_call(const NodeRef& node);
Read<std::vector<NodeRef>> range_call_args(const NodeRef& node);
std::optional<std::int64_t> negative_int_literal(const NodeRef& node);
Read<std::optional<std::vector<NodeRef>>> block_children(const NodeRef& node);
Read<std::vector<std::string>> target_names(const NodeRef& target);
Read<bool> target_needs_pattern(const NodeRef& target);
Read<NodeRef> unwrap_single_tuple(const NodeRef& target);
bool is_pure_lambda_call(const NodeRef& node);
std::optional<NodeRef> pure_lambda_arg(const NodeRef& node);

// The name of an object's type (its short __name__), empty when it cannot be read.
std::string type_name(PyObject* object);

}  // namespace velmor::compiler
