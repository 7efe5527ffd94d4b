// The unified compiler's user type definitions: the shared constructs
// (engine/compiler/construct_types.h) over its reader, whose descriptors are Python tuples held
// as constants and whose methods are code objects compiled here, travelling inside the tuple.
#include <fmt/format.h>

#include <utility>

#include "engine/compiler/construct_types.h"
#include "runtime/compiler/compile_functions.h"
#include "runtime/compiler/compiler_messages.h"
#include "runtime/compiler/unified_construct_ops.h"
#include "runtime/ir/py_face_support.h"

namespace velmor::engine::constructs {

using compiler::NodeRef;
using compiler::Read;
using vm::PyRef;
using UnifiedOps = ConstructOps<compiler::UnifiedState>;

namespace {

// Supplies the shared type constructs with what they need from the unified compiler: Python
// objects to build descriptors from, and readers that split operand nodes into methods, variants
// and fields. Methods are compiled through compile_nested_function, like other functions, and come
// back as Python code objects that can be put into a descriptor. Failures of the Python API are
// fetched into a PyError at once, while the error is still pending. The functions at the end are
// the entry points, which pass their operands to those constructs.
tl::unexpected<vm::PyError> pending() { return tl::unexpected(vm::PyError::fetch()); }

// One routine builds both tuples and lists, whose creation functions have the same signature; only
// the way a slot is filled differs, so that is passed in.
template <class Set>
Read<PyRef> sequence_of(std::vector<PyRef> items, PyObject* (*make)(Py_ssize_t), Set set) {
  // The container is created at full size with empty slots, so every slot has to be filled before
  // other code sees it. No items give an empty container.
  PyRef out = PyRef::steal(make(static_cast<Py_ssize_t>(items.size())));
  if (!out) return pending();
  // The SET_ITEM macros take over the reference they are given, hence release(): if the vector
  // kept its reference too, the item would be released twice.
  for (size_t i = 0; i < items.size(); ++i) set(out.get(), static_cast<Py_ssize_t>(i), items[i].release());
  return out;
}

}  // namespace

Read<PyRef> UnifiedOps::text_item(const std::string& text) {
  PyRef t = PyRef::steal(ir::new_text(text));
  if (!t) return pending();
  return t;
}

// The lambda is needed because PyTuple_SET_ITEM is a macro and cannot be passed as a function.
Read<PyRef> UnifiedOps::tuple_item(std::vector<PyRef> items) {
  return sequence_of(std::move(items), PyTuple_New,
                     [](PyObject* o, Py_ssize_t i, PyObject* v) { PyTuple_SET_ITEM(o, i, v); });
}

Read<PyRef> UnifiedOps::list_item(std::vector<PyRef> items) {
  return sequence_of(std::move(items), PyList_New, [](PyObject* o, Py_ssize_t i, PyObject* v) { PyList_SET_ITEM(o, i, v); });
}

Read<PyRef> UnifiedOps::int_item(int64_t v) {
  PyRef n = PyRef::steal(PyLong_FromLongLong(v));
  if (!n) return pending();
  return n;
}

// Checks only the minimum, so extra operands pass. Enum and union definitions have fixed messages;
// the others name the opcode and the count needed.
compiler::Status UnifiedOps::require_definition_operands(ir::IROpCode which, size_t got) {
  using I = ir::IROpCode;
  switch (which) {
    case I::EnumDef:
      if (got < 2) return compiler::compile_error(PyExc_ValueError, compiler::msg::kEnumArity);
      return {};
    case I::UnionDef:
      if (got < 3) return compiler::compile_error(PyExc_ValueError, compiler::msg::kUnionArity);
      return {};
    default: {
      // A TraitDef with 2 operands fails, since it needs 3, while the remaining opcodes pass with
      // 2.
      const size_t needed = which == I::TraitDef ? 3 : 2;
      if (got >= needed) return {};
      return compiler::compile_error(PyExc_ValueError,
                                     fmt::format(compiler::msg::kMissingOperands, ir::ir_opcode_name(which), needed));
    }
  }
}

UnifiedOps::Sequence UnifiedOps::method_entry(const NodeRef& node) {
  auto parts = compiler::node_children(node);
  if (!parts) return tl::unexpected(std::move(parts.error()));
  // Asks for the first absent child only to obtain the reader's own error: an entry with one part
  // is asked for child 1. Parts beyond the second are kept.
  if (parts->size() < 2) {
    auto missing = compiler::node_child(node, parts->size());
    if (!missing) return tl::unexpected(std::move(missing.error()));
  }
  return std::optional<std::vector<NodeRef>>(std::move(*parts));
}

// Child 0 is the parameter list and child 1 the body. The optional is filled whenever no error is
// returned.
Read<std::optional<std::pair<NodeRef, NodeRef>>> UnifiedOps::method_function(const NodeRef& node) {
  auto params = compiler::node_child(node, 0);
  if (!params) return tl::unexpected(std::move(params.error()));
  auto body = compiler::node_child(node, 1);
  if (!body) return tl::unexpected(std::move(body.error()));
  return std::optional<std::pair<NodeRef, NodeRef>>(std::pair{std::move(*params), std::move(*body)});
}

// One method's code object, compiled at the declaration's depth.
Read<PyRef> UnifiedOps::compile_method(S& s, const std::string& name, const NodeRef& params, const NodeRef& body) {
  // Parsing comes first, so a bad parameter list is reported before the body is compiled.
  auto parsed = compiler::parse_param_list(params);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  // The body is cloned because the payload below is encoded from the original.
  auto code = compiler::compile_nested_function(s, compiler::function_request(std::move(*parsed), body.clone(), name, s.depth));
  if (!code) return tl::unexpected(std::move(code.error()));
  // Unlike function_code_constant, this returns the object itself and interns no constant for it.
  return compiler::wrap_function_code(std::move(*code), compiler::encode_ir_payload(body, params));
}

UnifiedOps::Sequence UnifiedOps::variant_entry(const NodeRef& node) {
  auto parts = compiler::node_children(node);
  if (!parts) return tl::unexpected(std::move(parts.error()));
  // Too few parts give a message specific to union variants here, not the reader's error that
  // method_entry returns.
  if (parts->size() < 2) return compiler::compile_error(PyExc_ValueError, compiler::msg::kUnionVariant);
  return std::optional<std::vector<NodeRef>>(std::move(*parts));
}

// Yields a field name and a type name, with the empty string where there is none: ("x", "Int")
// gives x and Int, ("x",) gives x and an empty type. An element that node_name cannot read also
// becomes empty, and is no error.
Read<std::optional<std::pair<std::string, std::string>>> UnifiedOps::union_field(const NodeRef& node) {
  using Field = std::optional<std::pair<std::string, std::string>>;
  // A Python str is a bare field name, not a sequence of one-letter names.
  if (!node.is_ir() && PyUnicode_Check(node.py())) return Field(std::pair{compiler::node_name(node).value_or(""), ""});
  auto elements = compiler::node_children(node);
  if (!elements) return tl::unexpected(std::move(elements.error()));
  // A node without children is taken as the name itself.
  if (elements->empty()) return Field(std::pair{compiler::node_name(node).value_or(""), ""});
  // Only the second element is read as the type; further ones are ignored.
  std::string type = elements->size() >= 2 ? compiler::node_name((*elements)[1]).value_or("") : std::string();
  return Field(std::pair{compiler::node_name((*elements)[0]).value_or(""), std::move(type)});
}

}  // namespace velmor::engine::constructs

namespace velmor::compiler {

Status compile_struct(UnifiedState& s, const std::vector<NodeRef>& operands) {
  return engine::constructs::compile_struct(s, operands);
}

Status compile_trait_def(UnifiedState& s, const std::vector<NodeRef>& operands) {
  return engine::constructs::compile_trait(s, operands);
}

Status compile_enum(UnifiedState& s, const std::vector<NodeRef>& operands) {
  return engine::constructs::compile_enum(s, operands);
}

Status compile_union(UnifiedState& s, const std::vector<NodeRef>& operands) {
  return engine::constructs::compile_union(s, operands);
}

}  // namespace velmor::compiler
