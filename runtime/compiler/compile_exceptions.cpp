// try/except/finally, raise and the unwinding of early exits in the unified compiler: the shared
// construct compilers (engine/compiler/construct_exceptions.h) over both node sources, and the
// unified compiler's rules for reading handlers.
#include <fmt/format.h>

#include "core/vm/instruction_args.h"
#include "engine/compiler/compiler_messages.h"
#include "engine/compiler/construct_exceptions.h"
#include "runtime/compiler/control_constructs.h"
#include "runtime/compiler/unified_construct_ops.h"
#include "runtime/ir/py_face_support.h"

namespace velmor::compiler {

using ir::IRKind;
using vm::PyRef;

namespace exceptions_detail {

bool is_handler_sequence(const NodeRef& node) {
  if (node.is_ir()) return node.ir().is(IRKind::List) || node.ir().is(IRKind::Tuple);
  return PyList_Check(node.py()) || PyTuple_Check(node.py());
}

std::uint32_t type_name_constant(UnifiedState& s, const std::string& name) {
  PyRef text = PyRef::steal(ir::new_text(name));
  if (!text) {
    PyErr_Clear();
    return vm::nil_constant(s);
  }
  return intern_py_constant(s, text.get());
}

}  // namespace exceptions_detail

using namespace exceptions_detail;

bool is_none_node(const NodeRef& node) { return node.is_ir() ? node.ir().is(IRKind::None) : node.py() == Py_None; }

// A handler list or a handler's type list: an IR list or tuple, or a Python list or tuple.
Read<std::optional<std::vector<NodeRef>>> handler_sequence(const NodeRef& node) {
  using Items = std::optional<std::vector<NodeRef>>;
  if (!is_handler_sequence(node)) return Items();
  auto items = node_children(node);
  if (!items) return tl::unexpected(std::move(items.error()));
  return Items(std::move(*items));
}

// The elements of a handler entry: an IR list, tuple, set, program or Op node, or a Python
// sequence, with at least three elements. None for any other entry, which is skipped; a Python
// sequence whose length cannot be taken is an error.
Read<std::optional<std::vector<NodeRef>>> handler_entry(const NodeRef& node) {
  using Entry = std::optional<std::vector<NodeRef>>;
  if (!node.is_ir() && !PySequence_Check(node.py())) return Entry();
  auto items = node_children(node);
  if (!items) return tl::unexpected(std::move(items.error()));
  if (items->size() < 3) return Entry();
  return Entry(std::move(*items));
}

// An exception type a handler names: the text of a name node (TypeError "expected string"
// otherwise) as a str constant.
Read<std::optional<std::uint32_t>> handler_type_constant(UnifiedState& s, const NodeRef& type) {
  auto name = node_string(type);
  if (!name) return tl::unexpected(std::move(name.error()));
  return std::optional<std::uint32_t>(type_name_constant(s, *name));
}

// The name a handler binds the exception to: an IR String node or a Python str.
Read<std::optional<std::string>> handler_name(const NodeRef& node) {
  using Name = std::optional<std::string>;
  if (node.is_ir()) return node.ir().is(IRKind::String) ? Name(node.ir().text()) : Name();
  if (!PyUnicode_Check(node.py())) return Name();
  auto text = ir::utf8_text(node.py());
  if (!text) return tl::unexpected(vm::PyError::fetch());
  return Name(std::move(*text));
}

Status compile_try(UnifiedState& s, const std::vector<NodeRef>& operands) { return engine::constructs::compile_try(s, operands); }
Status compile_raise(UnifiedState& s, const std::vector<NodeRef>& operands) {
  return engine::constructs::compile_raise(s, operands);
}
Status emit_finally_unwind(UnifiedState& s, std::size_t depth) { return engine::constructs::emit_finally_unwind(s, depth); }

}  // namespace velmor::compiler
