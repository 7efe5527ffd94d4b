// One node of either source, the operators, attribute and item access, slices, set displays and
// assignment. Every construct leaves exactly one value on the stack, except an attribute or item
// store, which leaves none.
#include <fmt/format.h>
#include <gmp.h>

#include <cctype>
#include <string>

#include "engine/cells/gmp_memory.h"
#include "engine/compiler/construct_assignment.h"
#include "engine/compiler/construct_expressions.h"
#include "runtime/compiler/compile_functions.h"
#include "runtime/compiler/compiler_messages.h"
#include "runtime/compiler/control_constructs.h"
#include "runtime/compiler/unified_compiler.h"
#include "runtime/compiler/unified_construct_ops.h"
#include "runtime/ir/ir_to_python.h"
#include "runtime/ir/op_object.h"
#include "runtime/ir/py_face_support.h"

namespace velmor::compiler {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;
using vm::OpCode;
using vm::PyRef;

namespace compile_expr_detail {

// Interns the value in the constant table and emits the load with the resulting index; the
// caller's ownership ends here.
Status load_constant(UnifiedState& s, OwnedValue value) {
  vm::emit(s, OpCode::LoadConst, vm::intern_constant(s, std::move(value)));
  return {};
}

// Takes a new reference, or null with a Python exception pending. That lets callers pass the
// result of a C API call straight in, and its failure becomes the returned error.
Status load_py_constant(UnifiedState& s, PyObject* object) {
  if (!object) return tl::unexpected(vm::PyError::fetch());
  PyRef owned = PyRef::steal(object);
  vm::emit(s, OpCode::LoadConst, intern_py_constant(s, owned.get()));
  return {};
}

Status load_nil(UnifiedState& s) {
  vm::emit(s, OpCode::LoadConst, vm::nil_constant(s));
  return {};
}

// The digits of a BigInt literal as a cell, whatever the size of the value.
Status big_int_literal(UnifiedState& s, const std::string& text) {
  // A sign is skipped for the digit check only. A lone "-" gives start 1, equal to the size, so
  // the loop sees nothing and the test after it has to refuse the text.
  std::size_t start = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (text.empty()) return compile_error(PyExc_ValueError, fmt::format(msg::kInvalidInteger, msg::kNoDigits));
  for (std::size_t i = start; i < text.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i])))
      return compile_error(PyExc_ValueError, fmt::format(msg::kInvalidInteger, msg::kInvalidDigit));
  if (start == text.size()) return compile_error(PyExc_ValueError, fmt::format(msg::kInvalidInteger, msg::kInvalidDigit));
  mpz_t n;
  mpz_init(n);
  // The result of this call is not looked at, so the checks above must already have refused
  // everything but an optional sign and digits. A plus is stepped over and a minus is kept: "+12"
  // is parsed as "12", "-12" as it stands.
  gmp_set_str(n, text.c_str() + (text[0] == '+' ? 1 : 0), 10);
  vm::Value cell = vm::box_bigint(n);
  mpz_clear(n);
  return load_constant(s, OwnedValue::adopt(cell));
}

// Runs decimal.Decimal on the text at compile time and stores the finished object as a constant.
// Passing a str keeps the digits exact, with no detour through a float. If the constructor raises,
// the null result reaches load_py_constant, which returns the exception.
Status decimal_literal(UnifiedState& s, const std::string& text) {
  PyRef module = PyRef::steal(PyImport_ImportModule("decimal"));
  if (!module) return tl::unexpected(vm::PyError::fetch());
  PyRef decimal = PyRef::steal(PyObject_GetAttrString(module.get(), "Decimal"));
  if (!decimal) return tl::unexpected(vm::PyError::fetch());
  PyRef digits = PyRef::steal(ir::new_text(text));
  if (!digits) return tl::unexpected(vm::PyError::fetch());
  return load_py_constant(s, PyObject_CallOneArg(decimal.get(), digits.get()));
}

Status imaginary_literal(UnifiedState& s, const std::string& text) {
  const char* reason = nullptr;
  auto value = ir::parse_float_literal(text, reason);
  if (!value) return compile_error(PyExc_ValueError, fmt::format(msg::kInvalidImaginary, reason));
  // The parsed number becomes the imaginary part over a real part of 0.0, so 2.5 is stored as the
  // complex value 0+2.5j.
  return load_constant(s, OwnedValue::adopt(vm::value_from_complex(0.0, *value)));
}

// Pushes the items from left to right, then emits one instruction that carries their count. An
// empty display still emits the instruction, with count 0. A failing item stops the work, leaving
// what was already emitted in place.
Status each_then(UnifiedState& s, const ir::NodeList& items, OpCode op, std::size_t count) {
  for (const IR& item : items)
    if (auto compiled = compile_ir_node(s, item); !compiled) return compiled;
  vm::emit(s, op, static_cast<uint32_t>(count));
  return {};
}

// Broadcast bits: 2 when an operand is compiled, 1 for a conditional broadcast, 4 / 8 for the
// ND recursion and map forms.
Status ir_broadcast(UnifiedState& s, const ir::BroadcastNode& b) {
  if (b.target)
    if (auto compiled = compile_ir_node(s, *b.target); !compiled) return compiled;
  const uint32_t conditional = b.broadcast_type == ir::BroadcastType::If ? 1 : 0;
  const IR& op = b.operator_;
  // For the two ND forms the operator node itself is not compiled, only its first argument if
  // there is one, and the broadcast operand is not visited. The instruction argument is then 4 or
  // 8 plus the conditional bit, so a conditional NdMap emits 9.
  if (op.is(IRKind::Op) && (op.op().opcode == IROpCode::NdRecursion || op.op().opcode == IROpCode::NdMap)) {
    if (!op.op().args.empty())
      if (auto compiled = compile_ir_node(s, op.op().args[0]); !compiled) return compiled;
    vm::emit(s, OpCode::Broadcast, (op.op().opcode == IROpCode::NdRecursion ? 4 : 8) + conditional);
    return {};
  }
  if (auto compiled = compile_ir_node(s, op); !compiled) return compiled;
  if (b.operand)
    if (auto compiled = compile_ir_node(s, *b.operand); !compiled) return compiled;
  // The remaining forms give 0 to 3: a conditional broadcast with an operand emits 2 + 1 = 3. The
  // operand is compiled after the operator, so it lies above it on the stack.
  vm::emit(s, OpCode::Broadcast, (b.operand ? 2 : 0) + conditional);
  return {};
}

Read<PyRef> attribute(PyObject* o, const char* name) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(o, name));
  if (!value) return tl::unexpected(vm::PyError::fetch());
  return value;
}

// Truth testing can run Python code and raise, which the C API reports as a negative number; that
// must not be read as true.
Read<bool> truth(PyObject* o) {
  int t = PyObject_IsTrue(o);
  if (t < 0) return tl::unexpected(vm::PyError::fetch());
  return t != 0;
}

// The Python counterpart of ir_broadcast, with is_filter in the role of the conditional type. All
// four attributes are read before anything is compiled, so a missing one fails before any code is
// emitted for this node.
Status py_broadcast(UnifiedState& s, PyObject* object) {
  auto target = attribute(object, "target");
  if (!target) return tl::unexpected(std::move(target.error()));
  auto op = attribute(object, "operator");
  if (!op) return tl::unexpected(std::move(op.error()));
  auto operand = attribute(object, "operand");
  if (!operand) return tl::unexpected(std::move(operand.error()));
  auto filter = attribute(object, "is_filter");
  if (!filter) return tl::unexpected(std::move(filter.error()));
  if (auto compiled = compile_py_node(s, target->get()); !compiled) return compiled;
  auto conditional = truth(filter->get());
  if (!conditional) return tl::unexpected(std::move(conditional.error()));
  // Both the class name and the opcode number must match before the ND path is taken; for any
  // other operator ident stays empty and the object is compiled as an ordinary node.
  auto ident = type_name(op->get()) == "Op" ? py_op_ident(op->get()) : std::nullopt;
  if (ident && (*ident == static_cast<int>(IROpCode::NdRecursion) || *ident == static_cast<int>(IROpCode::NdMap))) {
    auto first = node_child(NodeRef::borrowing(op->get()), 0);
    if (!first) return tl::unexpected(std::move(first.error()));
    if (auto compiled = compile_node(s, *first); !compiled) return compiled;
    vm::emit(s, OpCode::Broadcast, (*ident == static_cast<int>(IROpCode::NdRecursion) ? 4 : 8) + (*conditional ? 1 : 0));
    return {};
  }
  if (auto compiled = compile_py_node(s, op->get()); !compiled) return compiled;
  // None stands for no operand here, so a literal None cannot be broadcast as an operand through
  // this form.
  const bool has_operand = operand->get() != Py_None;
  if (has_operand)
    if (auto compiled = compile_py_node(s, operand->get()); !compiled) return compiled;
  vm::emit(s, OpCode::Broadcast, (has_operand ? 2 : 0) + (*conditional ? 1 : 0));
  return {};
}

// Only genuine booleans count. A Python 1 or 0 is not a bool object, so compile_assignment does
// not mistake it for the unpack flag.
bool is_bool_node(const NodeRef& node) {
  return node.is_ir() ? node.ir().is(IRKind::Bool) : PyBool_Check(node.py());
}

bool is_tuple_node(const NodeRef& node) {
  return node.is_ir() ? node.ir().is(IRKind::Tuple) : PyTuple_Check(node.py());
}

}  // namespace compile_expr_detail

using namespace compile_expr_detail;

// Compiles one IR node by its kind, calling itself for children, so the nesting check runs on
// entry to each level and turns excessive depth into an error. Nodes with a source offset update
// s.current_position before their code is emitted; nodes without one keep the position of whatever
// was compiled before.
Status compile_ir_node(UnifiedState& s, const IR& n) {
  if (auto deep = check_nesting(s); !deep) return deep;
  UnifiedNesting level(s);
  switch (n.kind()) {
    case IRKind::Int: return load_constant(s, OwnedValue::adopt(vm::value_from_int(n.int_value())));
    case IRKind::Float: return load_constant(s, ir_literal_to_value(NodeRef::of(n)));
    case IRKind::String:
    case IRKind::Bytes:
      // Either branch yields a new reference or null with an exception set, which is what
      // load_py_constant expects. The byte count is passed explicitly, so zero bytes inside the
      // literal survive.
      return load_py_constant(
          s, n.is(IRKind::String)
                 ? ir::new_text(n.text())
                 : PyBytes_FromStringAndSize(reinterpret_cast<const char*>(n.bytes().data()),
                                             static_cast<Py_ssize_t>(n.bytes().size())));
    case IRKind::Bool: return load_constant(s, OwnedValue::adopt(vm::value_from_bool(n.bool_value())));
    case IRKind::None: return load_nil(s);
    case IRKind::BigInt: return big_int_literal(s, n.text());
    case IRKind::Decimal: return decimal_literal(s, n.text());
    case IRKind::Imaginary: return imaginary_literal(s, n.text());
    case IRKind::Op: {
      const ir::OpNode& op = n.op();
      // Offset 0 is treated as not set, so the previous position stays. Ref nodes below differ:
      // for them 0 is a valid offset and only a negative one is skipped.
      if (op.start_byte != 0) s.current_position = static_cast<uint32_t>(op.start_byte);
      std::vector<NodeRef> operands;
      operands.reserve(op.args.size());
      for (const IR& a : op.args) operands.push_back(NodeRef::of(a));
      return dispatch_op(s, op.opcode, operands, KwargsRef::of(op.kwargs), op.tail);
    }
    case IRKind::Identifier: vm::load_name(s, n.text()); return {};
    case IRKind::Ref:
      if (n.ref().start >= 0) s.current_position = static_cast<uint32_t>(n.ref().start);
      vm::load_name(s, n.ref().name);
      return {};
    case IRKind::List: return each_then(s, n.list(), OpCode::BuildList, n.list().size());
    case IRKind::Tuple: return each_then(s, n.list(), OpCode::BuildTuple, n.list().size());
    case IRKind::Set: return each_then(s, n.list(), OpCode::BuildSet, n.list().size());
    case IRKind::Dict:
      // Each key is pushed before its value, and the instruction counts entries, not stack values:
      // a dict of two entries pushes four values and emits BuildDict 2.
      for (const ir::DictEntry& entry : n.dict()) {
        if (auto compiled = compile_ir_node(s, entry.key); !compiled) return compiled;
        if (auto compiled = compile_ir_node(s, entry.value); !compiled) return compiled;
      }
      vm::emit(s, OpCode::BuildDict, static_cast<uint32_t>(n.dict().size()));
      return {};
    case IRKind::Program: {
      std::vector<NodeRef> statements;
      for (const IR& statement : n.list()) statements.push_back(NodeRef::of(statement));
      return compile_statements(s, statements);
    }
    case IRKind::Call: {
      const ir::CallNode& c = n.call();
      if (c.start_byte != 0) s.current_position = static_cast<uint32_t>(c.start_byte);
      std::vector<NodeRef> operands;
      // The function goes in front of the arguments because compile_call_op takes operand 0 as the
      // callee. This also keeps the node's tail flag, which goes along unchanged.
      operands.push_back(NodeRef::of(c.func));
      for (const IR& a : c.args) operands.push_back(NodeRef::of(a));
      return compile_call_op(s, operands, KwargsRef::of(c.kwargs), c.tail);
    }
    case IRKind::Slice: {
      const ir::SliceNode& slice = n.slice();
      // The three parts are compiled unconditionally, a None node loading nil, so the
      // instruction's count is fixed at 3.
      for (const IR* part : {&slice.start, &slice.stop, &slice.step})
        if (auto compiled = compile_ir_node(s, *part); !compiled) return compiled;
      vm::emit(s, OpCode::BuildSlice, 3);
      return {};
    }
    case IRKind::Broadcast: return ir_broadcast(s, n.broadcast());
    default: return load_nil(s);  // pattern variants
  }
}

// Compiles one Python object used as a syntax node. The tests run in order: list, Broadcast, Call,
// Op, Ref, and whatever matches none of them becomes a constant. Node classes are recognised by
// class name or, for ops, by py_op_ident, and their parts are read as attributes, so Python code
// may run at nearly any step.
Status compile_py_node(UnifiedState& s, PyObject* object) {
  if (auto deep = check_nesting(s); !deep) return deep;
  UnifiedNesting level(s);
  // Holds the object for the whole call, since attribute reads and nested compiling can run Python
  // code that drops the last other reference to it.
  PyRef keep = PyRef::borrow(object);
  // A Python list is a sequence of statements, unlike an IR List node, which builds a list value.
  // A Python tuple is not caught here and ends up as a constant at the bottom.
  if (PyList_Check(object)) {
    auto statements = node_children(NodeRef::borrowing(object));
    if (!statements) return tl::unexpected(std::move(statements.error()));
    return compile_statements(s, *statements);
  }
  const std::string type = type_name(object);
  if (type == "Broadcast") return py_broadcast(s, object);
  if (type == "Call") {
    // The position of a Call is optional: if the attribute is missing, is not an integer or is
    // negative, the call still compiles under the previous position. The Ref branch below is
    // stricter and returns such read errors, skipping only negative numbers.
    if (auto start = attribute(object, "start_byte")) {
      long long position = PyLong_AsLongLong(start->get());
      if (position == -1 && PyErr_Occurred()) PyErr_Clear();
      else if (position >= 0) s.current_position = static_cast<uint32_t>(position);
    }
    auto func = attribute(object, "func");
    if (!func) return tl::unexpected(std::move(func.error()));
    auto args = attribute(object, "args");
    if (!args) return tl::unexpected(std::move(args.error()));
    auto kwargs = attribute(object, "kwargs");
    if (!kwargs) return tl::unexpected(std::move(kwargs.error()));
    // Checked before of_dict is given the object, so a wrong kwargs type becomes a TypeError that
    // names the type found.
    if (!PyDict_Check(kwargs->get()))
      return compile_error(PyExc_TypeError, fmt::format(msg::kExpectedDict, Py_TYPE(kwargs->get())->tp_name));
    auto positional = node_children(NodeRef::of(std::move(*args)));
    if (!positional) return tl::unexpected(std::move(positional.error()));
    // No tail flag is read from a Python Call, so it is compiled as an ordinary call.
    return compile_call(s, NodeRef::of(std::move(*func)), *positional, KwargsRef::of_dict(kwargs->get()), false);
  }
  if (py_op_ident(object)) return compile_py_op(s, object);
  if (type == "Ref") {
    auto start = attribute(object, "start_byte");
    if (!start) return tl::unexpected(std::move(start.error()));
    long long position = PyLong_AsLongLong(start->get());
    if (position == -1 && PyErr_Occurred()) return tl::unexpected(vm::PyError::fetch());
    if (position >= 0) s.current_position = static_cast<uint32_t>(position);
    auto ident = attribute(object, "ident");
    if (!ident) return tl::unexpected(std::move(ident.error()));
    auto name = node_string(NodeRef::of(std::move(*ident)));
    if (!name) return tl::unexpected(std::move(name.error()));
    vm::load_name(s, *name);
    return {};
  }
  // Numbers, strings, None and unrecognised objects reach this point and are loaded as they are.
  vm::emit(s, OpCode::LoadConst, intern_py_constant(s, object));
  return {};
}

namespace compile_expr_detail {

// Tests the container type only, not its length.
bool is_pair_node(const NodeRef& node) {
  if (node.is_ir()) return node.ir().is(IRKind::List) || node.ir().is(IRKind::Tuple);
  return PyList_Check(node.py()) || PyTuple_Check(node.py());
}

}  // namespace compile_expr_detail

// Accepts two shapes: the operands side by side, or a single list or tuple that holds them. Both
// [a, b] and [[a, b]] give the pair a, b. With more than two operands the first two are used and
// the rest ignored. The empty case is handled before operands[0] is read, and each wrong shape has
// its own message from the caller.
Read<std::pair<NodeRef, NodeRef>> two_operands(const std::vector<NodeRef>& operands, const char* one_message,
                                               const char* none_message) {
  if (operands.size() >= 2) return std::pair{operands[0].clone(), operands[1].clone()};
  if (operands.empty()) return compile_error(PyExc_ValueError, none_message);
  if (!is_pair_node(operands[0])) return compile_error(PyExc_ValueError, one_message);
  auto left = node_child(operands[0], 0);
  if (!left) return tl::unexpected(std::move(left.error()));
  auto right = node_child(operands[0], 1);
  if (!right) return tl::unexpected(std::move(right.error()));
  return std::pair{std::move(*left), std::move(*right)};
}

Status compile_binary(UnifiedState& s, OpCode op, const std::vector<NodeRef>& operands) {
  return engine::constructs::compile_binary(s, op, operands);
}
Status compile_unary(UnifiedState& s, OpCode op, const std::vector<NodeRef>& operands) {
  return engine::constructs::compile_unary(s, op, operands);
}
Status compile_short_circuit(UnifiedState& s, IROpCode which, const std::vector<NodeRef>& operands) {
  return engine::constructs::compile_short_circuit(s, which, operands);
}

// Sends attribute and item opcodes to their shared compilers. The default branch takes everything
// else, and any opcode but Slice builds a set there, so a new access opcode needs its own case.
Status compile_access(UnifiedState& s, IROpCode which, const std::vector<NodeRef>& operands) {
  switch (which) {
    case IROpCode::GetAttr:
    case IROpCode::SetAttr: return engine::constructs::compile_attribute(s, which, operands);
    case IROpCode::GetItem:
    case IROpCode::SetItem: return engine::constructs::compile_item(s, which, operands);
    default:  // Slice, SetLiteral
      return engine::constructs::compile_build(s, which == IROpCode::Slice ? OpCode::BuildSlice : OpCode::BuildSet,
                                               operands);
  }
}

// Brings the accepted operand shapes to one form, an optional target plus a list of values, for
// the shared assignment compiler. The operands are cloned first because the steps below remove and
// move elements, which the caller's vector must not see.
Status compile_assignment(UnifiedState& s, const std::vector<NodeRef>& given, const KwargsRef& kwargs) {
  std::vector<NodeRef> operands;
  for (const NodeRef& o : given) operands.push_back(o.clone());
  bool unpack = false;
  // A trailing bool is the unpack flag only when at least two operands come before it. In [(a, b),
  // v, True] it is removed and unpack becomes true; in [(x,), True] there are just two operands,
  // so True stays as the value to assign.
  if (operands.size() >= 3 && is_bool_node(operands.back())) {
    const NodeRef& flag = operands.back();
    // flag refers to the last element itself, so it has to be read before pop_back destroys that
    // element.
    unpack = flag.is_ir() ? flag.ir().bool_value() : flag.py() == Py_True;
    operands.pop_back();
  }
  auto names_entry = kwarg_get(kwargs, "names");
  if (!names_entry) return tl::unexpected(std::move(names_entry.error()));
  std::optional<NodeRef> target;
  std::vector<NodeRef> values;
  // A names keyword takes precedence, and then every remaining operand is a value, even a leading
  // tuple. Otherwise a leading tuple is the target and the rest are values. If neither applies,
  // the shared compiler receives a null target and no values.
  if (*names_entry) {
    target = std::move(**names_entry);
    values = std::move(operands);
  } else if (operands.size() >= 2 && is_tuple_node(operands[0])) {
    target = std::move(operands[0]);
    for (std::size_t i = 1; i < operands.size(); ++i) values.push_back(std::move(operands[i]));
  }
  // The pointer refers to a local, so it is valid only for the length of this call.
  return engine::constructs::compile_assignment(s, target ? &*target : nullptr, values, unpack);
}

void emit_type_check(UnifiedState& s, const vm::TypeAnnotation& annotation) { vm::emit_type_check(s, annotation); }

}  // namespace velmor::compiler
