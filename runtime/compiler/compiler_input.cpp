// Native nodes are read by variant; Python objects by the sequence protocol, attribute reads and
// the short name of their type. Where the readers answer a yes/no question (names, method
// calls, range steps, purity) a Python error means "no" and is dropped; everywhere else it is
// the compilation's error.
#include "runtime/compiler/compiler_input.h"

#include <fmt/format.h>

#include "engine/compiler/assignment.h"
#include "runtime/compiler/compiler_messages.h"
#include "runtime/ir/op_object.h"
#include "runtime/ir/py_face_support.h"

namespace velmor::compiler {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;
using vm::PyError;
using vm::PyRef;

namespace compiler_input_detail {

// Raises through the interpreter and collects the result as a PyError, so a failure found here
// reaches the caller in the same form as one raised by a Python call.
tl::unexpected<PyError> fail(PyObject* type, const std::string& text) {
  vm::set_error_text(type, text);
  return tl::unexpected(PyError::fetch());
}

// Call this only directly after a Python API call has failed, since it collects the error that
// call left behind.
tl::unexpected<PyError> pending() { return tl::unexpected(PyError::fetch()); }

// Null means the kind has no child list, which differs from an empty list: node_child turns null
// into a TypeError, node_children into an empty result. An IR Call also gets null, so its function
// and arguments have to be read through call().
const ir::NodeList* ir_children(const IR& n) {
  switch (n.kind()) {
    case IRKind::Op: return &n.op().args;
    case IRKind::List:
    case IRKind::Program:
    case IRKind::Tuple:
    case IRKind::Set: return &n.list();
    default: return nullptr;
  }
}

// String counts as a name here, but not in ir_is_name, which accepts only Identifier and Ref.
std::optional<std::string> ir_name(const IR& n) {
  switch (n.kind()) {
    case IRKind::String:
    case IRKind::Identifier: return n.text();
    case IRKind::Ref: return n.ref().name;
    default: return std::nullopt;
  }
}

// Accepts instances of subclasses too, and returns a borrowed pointer. The error is cleared
// whenever the answer is null, because the type lookup may have left one; do not call this while
// an earlier error is still needed.
ir::OpObject* as_py_op(PyObject* o) {
  PyTypeObject* type = ir::op_type_object();
  if (!type || !PyObject_TypeCheck(o, type)) {
    PyErr_Clear();
    return nullptr;
  }
  return reinterpret_cast<ir::OpObject*>(o);
}

// The sequence whose items are the object's children.
PyObject* children_source(PyObject* o) {
  // An Op without args yields None, which is not a sequence: node_children then reports a
  // TypeError, while quiet_length gives -1. The pointer is borrowed, so callers wrap it in a PyRef
  // before reading from it.
  if (ir::OpObject* op = as_py_op(o)) return op->args ? op->args : Py_None;
  return o;
}

// Ends with no error pending, even when the text of a str cannot be read; such a str is treated as
// no name.
std::optional<std::string> quiet_text(PyObject* o) {
  if (!PyUnicode_Check(o)) return std::nullopt;
  auto text = ir::utf8_text(o);
  if (!text) PyErr_Clear();
  return text;
}

std::optional<std::string> py_name(PyObject* o) {
  if (PyUnicode_Check(o)) return quiet_text(o);
  const std::string type = type_name(o);
  // The match is on the exact short type name, so an instance of a subclass with another name is
  // not recognised. The attribute must itself hold a str, or quiet_text answers none.
  const char* attribute = type == "Lvalue" ? "value" : type == "Ref" ? "ident" : type == "Identifier" ? "name" : nullptr;
  if (!attribute) return std::nullopt;
  PyRef value = PyRef::steal(PyObject_GetAttrString(o, attribute));
  if (!value) {
    PyErr_Clear();
    return std::nullopt;
  }
  return quiet_text(value.get());
}

bool ir_is_name(const IR& n, std::string_view text) {
  // A String node with the same text does not match: the literal "range" is not a reference to
  // range.
  if (!n.is(IRKind::Identifier) && !n.is(IRKind::Ref)) return false;
  return (n.is(IRKind::Ref) ? n.ref().name : n.text()) == text;
}

// Python sequence length, with a dropped error as -1.
Py_ssize_t quiet_length(PyObject* o) {
  // Callers compare the result with the operand count they need, so -1 fails their tests just as a
  // sequence that is too short does.
  Py_ssize_t n = PySequence_Check(o) ? PySequence_Size(o) : -1;
  if (n < 0) PyErr_Clear();
  return n;
}

PyRef quiet_item(PyObject* o, Py_ssize_t i) {
  PyRef item = PyRef::steal(PySequence_GetItem(o, i));
  if (!item) PyErr_Clear();
  return item;
}

// The names of a Python target in order, tuples and lists flattened, with a work list: a target
// may nest deeper than recursion should go, and every name in it is stored.
void collect_py_names(PyObject* target, std::vector<std::string>& out) {
  std::vector<PyRef> work;
  work.push_back(PyRef::borrow(target));
  while (!work.empty()) {
    // Each entry owns a reference, so an item stays valid after the container it came from has
    // been released at the end of its round.
    PyRef o = std::move(work.back());
    work.pop_back();
    if (PyTuple_Check(o.get()) || PyList_Check(o.get())) {
      // Items are pushed last to first because the list is popped from the back. For (a, (b, c))
      // the pair goes in before a, so a comes out first, then b and c, which keeps source order.
      // Items that are neither containers nor names are skipped.
      for (Py_ssize_t i = PySequence_Fast_GET_SIZE(o.get()); i-- > 0;)
        work.push_back(PyRef::borrow(PySequence_Fast_GET_ITEM(o.get(), i)));
    } else if (auto name = py_name(o.get())) {
      out.push_back(std::move(*name));
    }
  }
}

}  // namespace compiler_input_detail

using namespace compiler_input_detail;

// An empty result equals none of the type names the readers compare with, so an unreadable type
// falls into their "other" case.
std::string type_name(PyObject* object) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
  if (!name) {
    PyErr_Clear();
    return {};
  }
  return quiet_text(name.get()).value_or(std::string());
}

std::size_t KwargsRef::size() const {
  if (map_) return map_->size();
  // An object that is not a dict counts as zero keywords, in step with kwargs_items, which returns
  // no items for it.
  if (dict_ && PyDict_Check(dict_.get())) return static_cast<std::size_t>(PyDict_Size(dict_.get()));
  return 0;
}

// For an IR node the bounds are checked here, and the result points into the tree's own list. For
// a Python object the sequence itself decides, and whatever error it raises is passed on.
Read<NodeRef> node_child(const NodeRef& node, std::size_t i) {
  if (node.is_ir()) {
    const ir::NodeList* children = ir_children(node.ir());
    if (!children) return fail(PyExc_TypeError, msg::kNotIndexable);
    if (i >= children->size()) return fail(PyExc_IndexError, fmt::format(msg::kIndexOutOfRange, i, children->size()));
    return NodeRef::of((*children)[i]);
  }
  PyRef source = PyRef::borrow(children_source(node.py()));
  PyRef item = PyRef::steal(PySequence_GetItem(source.get(), static_cast<Py_ssize_t>(i)));
  if (!item) return pending();
  return NodeRef::of(std::move(item));
}

// A leaf IR node has no children and is no error here, unlike in node_child. A Python object must
// have a length, and since a str is a sequence, "ab" yields the children "a" and "b".
Read<std::vector<NodeRef>> node_children(const NodeRef& node) {
  std::vector<NodeRef> out;
  if (node.is_ir()) {
    if (const ir::NodeList* children = ir_children(node.ir()))
      for (const IR& child : *children) out.push_back(NodeRef::of(child));
    return out;
  }
  PyRef source = PyRef::borrow(children_source(node.py()));
  Py_ssize_t n = PySequence_Size(source.get());
  if (n < 0) return pending();
  // The length is read once, before the loop. If the sequence shrinks while it is being read, the
  // item read fails and the whole result is an error instead of a shortened list.
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(source.get(), i));
    if (!item) return pending();
    out.push_back(NodeRef::of(std::move(item)));
  }
  return out;
}

// The returned reference keeps the args alive while the caller picks items out of them.
PyRef py_args_or_self(PyObject* object) { return PyRef::borrow(children_source(object)); }

std::optional<std::string> node_name(const NodeRef& node) {
  return node.is_ir() ? ir_name(node.ir()) : py_name(node.py());
}

Read<std::string> node_string(const NodeRef& node) {
  if (node.is_ir()) {
    if (auto name = ir_name(node.ir())) return *name;
    return fail(PyExc_TypeError, msg::kExpectedString);
  }
  if (!PyUnicode_Check(node.py()))
    return fail(PyExc_TypeError, fmt::format(msg::kExpectedStrType, Py_TYPE(node.py())->tp_name));
  auto text = ir::utf8_text(node.py());
  if (!text) return pending();
  return *text;
}

std::optional<int> py_op_ident(PyObject* object) {
  if (ir::OpObject* op = as_py_op(object)) return op->ident;
  return std::nullopt;
}

bool is_op(const NodeRef& node, IROpCode opcode) {
  if (node.is_ir()) return node.ir().is(IRKind::Op) && node.ir().op().opcode == opcode;
  auto ident = py_op_ident(node.py());
  // The numbers are compared instead of turning ident into an opcode, so a value outside the enum
  // simply matches nothing.
  return ident && *ident == static_cast<int>(opcode);
}

// There are three outcomes to keep apart: an error, an empty optional when the keyword is absent,
// and a node. A keyword given as None is present and returns a node.
Read<std::optional<NodeRef>> kwarg_get(const KwargsRef& kwargs, std::string_view name) {
  if (const ir::KwargsMap* map = kwargs.map()) {
    auto it = map->find(std::string(name));
    if (it == map->end()) return std::optional<NodeRef>();
    return std::optional<NodeRef>(NodeRef::of(it.value()));
  }
  if (PyObject* dict = kwargs.dict()) {
    PyRef key = PyRef::steal(ir::new_text(name));
    if (!key) return pending();
    // The general item lookup is used, so a dict subclass with its own lookup is respected. Only
    // KeyError means absent; an error of another type raised during the lookup is reported.
    PyRef value = PyRef::steal(PyObject_GetItem(dict, key.get()));
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) return pending();
      PyErr_Clear();
      return std::optional<NodeRef>();
    }
    return std::optional<NodeRef>(NodeRef::of(std::move(value)));
  }
  return std::optional<NodeRef>();
}

Read<std::vector<std::pair<std::string, NodeRef>>> kwargs_items(const KwargsRef& kwargs) {
  std::vector<std::pair<std::string, NodeRef>> out;
  if (const ir::KwargsMap* map = kwargs.map()) {
    for (auto it = map->begin(); it != map->end(); ++it) out.emplace_back(it.key(), NodeRef::of(it.value()));
    return out;
  }
  PyObject* dict = kwargs.dict();
  if (!dict || !PyDict_Check(dict)) return out;
  // PyDict_Items builds a new list, so later changes to the dict do not disturb the loop. pair and
  // key are borrowed from that list, while each value gets its own reference and so outlives it.
  PyRef items = PyRef::steal(PyDict_Items(dict));
  if (!items) return pending();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    if (!PyUnicode_Check(key)) return fail(PyExc_TypeError, fmt::format(msg::kKeywordNotStr, Py_TYPE(key)->tp_name));
    auto text = ir::utf8_text(key);
    if (!text) return pending();
    out.emplace_back(std::move(*text), NodeRef::borrowing(PyTuple_GET_ITEM(pair, 1)));
  }
  return out;
}

// Splits a GetAttr callee into receiver (operand 0) and attribute name (operand 1). The IR side
// takes a String, Identifier or Ref as the name, the Python side only a str; a callee of another
// shape gives none, without an error.
std::optional<std::pair<NodeRef, std::string>> method_call_parts(const NodeRef& callee) {
  if (callee.is_ir()) {
    const IR& n = callee.ir();
    if (!n.is(IRKind::Op) || n.op().opcode != IROpCode::GetAttr || n.op().args.size() < 2) return std::nullopt;
    auto name = ir_name(n.op().args[1]);
    if (!name) return std::nullopt;
    return std::pair{NodeRef::of(n.op().args[0]), *name};
  }
  auto ident = py_op_ident(callee.py());
  if (!ident || *ident != static_cast<int>(IROpCode::GetAttr)) return std::nullopt;
  PyRef args = py_args_or_self(callee.py());
  if (quiet_length(args.get()) < 2) return std::nullopt;
  PyRef receiver = quiet_item(args.get(), 0), name = quiet_item(args.get(), 1);
  if (!receiver || !name) return std::nullopt;
  auto text = quiet_text(name.get());
  if (!text) return std::nullopt;
  return std::pair{NodeRef::of(std::move(receiver)), *text};
}

// IR writes a call in two ways: a Call node with its own function field, or an Op whose operand 0
// is the callee. The Op form needs at least one argument after the callee, while a Call node is
// judged by its function alone.
bool is_range_call(const NodeRef& node) {
  if (node.is_ir()) {
    const IR& n = node.ir();
    if (n.is(IRKind::Call)) return ir_is_name(n.call().func, "range");
    return n.is(IRKind::Op) && n.op().opcode == IROpCode::Call && n.op().args.size() >= 2 &&
           ir_is_name(n.op().args[0], "range");
  }
  auto ident = py_op_ident(node.py());
  if (!ident || *ident != static_cast<int>(IROpCode::Call)) return false;
  PyRef args = py_args_or_self(node.py());
  if (quiet_length(args.get()) <= 1) return false;
  PyRef callee = quiet_item(args.get(), 0);
  // Only a Ref object is accepted as the callee; a plain str or an Identifier named range is not.
  if (!callee || type_name(callee.get()) != "Ref") return false;
  PyRef ident_value = PyRef::steal(PyObject_GetAttrString(callee.get(), "ident"));
  if (!ident_value) {
    PyErr_Clear();
    return false;
  }
  return quiet_text(ident_value.get()) == std::optional<std::string>("range");
}

// Returns the arguments without the callee. It does not test that the callee is range, so ask
// is_range_call first.
Read<std::vector<NodeRef>> range_call_args(const NodeRef& node) {
  std::vector<NodeRef> out;
  if (node.is_ir()) {
    const IR& n = node.ir();
    if (n.is(IRKind::Call)) {
      for (const IR& a : n.call().args) out.push_back(NodeRef::of(a));
      return out;
    }
    if (!n.is(IRKind::Op)) return fail(PyExc_ValueError, msg::kNotRangeCall);
    // Operand 0 is the callee, so the operands range, 0, 10 give 0 and 10.
    for (std::size_t i = 1; i < n.op().args.size(); ++i) out.push_back(NodeRef::of(n.op().args[i]));
    return out;
  }
  if (!as_py_op(node.py()))
    return fail(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'Op'", Py_TYPE(node.py())->tp_name));
  auto all = node_children(node);
  if (!all) return tl::unexpected(std::move(all.error()));
  for (std::size_t i = 1; i < all->size(); ++i) out.push_back(std::move((*all)[i]));
  return out;
}

// Reads Neg applied to one integer, so Neg(2) gives -2. The operand's own sign is not checked:
// Neg(-2) gives 2, so the result is not bound to be negative.
std::optional<std::int64_t> negative_int_literal(const NodeRef& node) {
  if (node.is_ir()) {
    const IR& n = node.ir();
    if (!n.is(IRKind::Op) || n.op().opcode != IROpCode::Neg || n.op().args.size() != 1) return std::nullopt;
    const IR& v = n.op().args[0];
    // Negating INT64_MIN would overflow, because its positive counterpart does not fit in 64 bits;
    // it is answered with none.
    if (!v.is(IRKind::Int) || v.int_value() == INT64_MIN) return std::nullopt;
    return -v.int_value();
  }
  auto ident = py_op_ident(node.py());
  if (!ident || *ident != static_cast<int>(IROpCode::Neg)) return std::nullopt;
  PyRef args = py_args_or_self(node.py());
  if (quiet_length(args.get()) != 1) return std::nullopt;
  PyRef value = quiet_item(args.get(), 0);
  if (!value) return std::nullopt;
  long long v = PyLong_AsLongLong(value.get());
  // PyLong_AsLongLong returns -1 both for the number -1 and for a failure, so the pending error
  // decides. Neg(-1) therefore gives 1, while an operand that is no integer or does not fit gives
  // none.
  if ((v == -1 && PyErr_Occurred()) || v == INT64_MIN) {
    PyErr_Clear();
    return std::nullopt;
  }
  return -v;
}

Read<std::optional<std::vector<NodeRef>>> block_children(const NodeRef& node) {
  // No value means the node is not a block, whereas an empty vector is a block without statements.
  // Callers must keep the two apart.
  if (!is_op(node, IROpCode::OpBlock)) return std::optional<std::vector<NodeRef>>();
  auto children = node_children(node);
  if (!children) return tl::unexpected(std::move(children.error()));
  return std::optional<std::vector<NodeRef>>(std::move(*children));
}

Read<std::vector<std::string>> target_names(const NodeRef& target) {
  std::vector<std::string> out;
  if (target.is_ir()) {
    // The engine hands out views, which are copied so that the result owns its text as on the
    // Python side.
    for (std::string_view name : engine::assign_target_names(target.ir())) out.emplace_back(name);
    return out;
  }
  collect_py_names(target.py(), out);
  return out;
}

// Decides whether a target is more than a flat row of names. (a, b) answers false; ((a, b), c)
// answers true, because its first item is a non-empty tuple made up of names.
Read<bool> target_needs_pattern(const NodeRef& target) {
  if (target.is_ir()) {
    const IR* t = &target.ir();
    if (!t->is(IRKind::Tuple)) return false;
    // A tuple around a single tuple is only a wrapper and is peeled once, so ((a, b),) is judged
    // as (a, b) and answers false.
    if (t->list().size() == 1) {
      if (!t->list()[0].is(IRKind::Tuple)) return false;
      t = &t->list()[0];
    }
    for (const IR& e : t->list()) {
      if (e.is(IRKind::List)) return true;
      if (!e.is(IRKind::Tuple)) continue;
      const ir::NodeList& items = e.list();
      // The star pair needs its own test, since a String is not among the kinds the name test
      // below accepts.
      if (items.size() == 2 && items[0].is(IRKind::String) && items[0].text() == "*") return true;
      // Starting from "not empty" keeps an empty nested tuple from passing as all names.
      bool all_names = !items.empty();
      for (const IR& item : items)
        all_names = all_names && (item.is(IRKind::Identifier) || item.is(IRKind::Ref) || item.is(IRKind::Tuple));
      if (all_names) return true;
    }
    return false;
  }
  PyObject* t = target.py();
  if (!PyTuple_Check(t)) return false;
  if (PyTuple_GET_SIZE(t) == 1) {
    if (!PyTuple_Check(PyTuple_GET_ITEM(t, 0))) return false;
    t = PyTuple_GET_ITEM(t, 0);
  }
  PyRef keep = PyRef::borrow(t);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(t); ++i) {
    PyObject* e = PyTuple_GET_ITEM(t, i);
    if (PyList_Check(e)) return true;
    if (!PyTuple_Check(e)) continue;
    if (PyTuple_GET_SIZE(e) == 2 && PyUnicode_Check(PyTuple_GET_ITEM(e, 0)) &&
        quiet_text(PyTuple_GET_ITEM(e, 0)) == std::optional<std::string>("*"))
      return true;
    bool all_names = PyTuple_GET_SIZE(e) > 0;
    for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(e); ++j) {
      // On this side only Ref objects and nested tuples count as names; a str or an Identifier
      // object inside the nested tuple makes the test fail.
      const std::string name = type_name(PyTuple_GET_ITEM(e, j));
      all_names = all_names && (name == "tuple" || name == "Ref");
    }
    if (all_names) return true;
  }
  return false;
}

// Removes one layer and no more: ((a, b),) becomes (a, b), while (a,) stays as it is because its
// item is no tuple. Unchanged targets are cloned, as a NodeRef can be moved but not copied.
Read<NodeRef> unwrap_single_tuple(const NodeRef& target) {
  if (target.is_ir()) return NodeRef::of(engine::assign_pattern_target(target.ir()));
  PyObject* t = target.py();
  if (!PyTuple_Check(t)) return target.clone();
  if (PyTuple_GET_SIZE(t) == 1 && PyTuple_Check(PyTuple_GET_ITEM(t, 0)))
    return NodeRef::borrowing(PyTuple_GET_ITEM(t, 0));
  return target.clone();
}

// Recognises pure applied to exactly one lambda, in both IR call forms and as a Python Op.
bool is_pure_lambda_call(const NodeRef& node) {
  if (node.is_ir()) {
    const IR& n = node.ir();
    if (n.is(IRKind::Call)) {
      const ir::CallNode& c = n.call();
      return ir_is_name(c.func, "pure") && c.args.size() == 1 && c.args[0].is(IRKind::Op) &&
             c.args[0].op().opcode == IROpCode::OpLambda;
    }
    // The count of 2 includes the callee in operand 0, so it means one argument; a Call node keeps
    // its function apart and is tested for 1.
    return n.is(IRKind::Op) && n.op().opcode == IROpCode::Call && n.op().args.size() == 2 &&
           ir_is_name(n.op().args[0], "pure") && n.op().args[1].is(IRKind::Op) &&
           n.op().args[1].op().opcode == IROpCode::OpLambda;
  }
  auto ident = py_op_ident(node.py());
  if (!ident || *ident != static_cast<int>(IROpCode::Call)) return false;
  PyRef args = py_args_or_self(node.py());
  if (quiet_length(args.get()) != 2) return false;
  PyRef callee = quiet_item(args.get(), 0), lambda = quiet_item(args.get(), 1);
  if (!callee || !lambda) return false;
  auto lambda_ident = py_op_ident(lambda.get());
  // py_name also accepts a str, Identifier or Lvalue as the callee, which is wider than the Ref
  // that is_range_call demands.
  return py_name(callee.get()) == std::optional<std::string>("pure") && lambda_ident &&
         *lambda_ident == static_cast<int>(IROpCode::OpLambda);
}

// The shape test comes first and makes the fixed indexes below valid: the lambda is argument 0 of
// a Call node but operand 1 of an Op, after the callee.
std::optional<NodeRef> pure_lambda_arg(const NodeRef& node) {
  if (!is_pure_lambda_call(node)) return std::nullopt;
  if (node.is_ir()) {
    const IR& n = node.ir();
    return NodeRef::of(n.is(IRKind::Call) ? n.call().args[0] : n.op().args[1]);
  }
  PyRef args = py_args_or_self(node.py());
  PyRef lambda = quiet_item(args.get(), 1);
  if (!lambda) return std::nullopt;
  return NodeRef::of(std::move(lambda));
}

}  // namespace velmor::compiler
