/*
 * Exposes a native IR node to Python as a read-only object whose properties are computed at each
 * read. The property getters pass the wrapped node to helpers that switch on its kind and give a
 * neutral answer, such as None, -1 or an empty container, where the kind has nothing to offer.
 * Children are cloned and wrapped again through make_ir_node, so a child outlives its parent and
 * shares nothing with it. In the other direction, ir_node_payload lends the wrapped node to native
 * code, which the Python-to-IR conversion uses to accept these objects as input.
 */
#include "runtime/ir/py_ir_node.h"

#include <fmt/format.h>

#include <string>

#include "core/ir/ir_short_json.h"
#include "runtime/module_registration.h"
#include "runtime/value/text/value_text_form.h"

namespace py = pybind11;

namespace velmor::ir {

namespace {

constexpr const char* kIrNodeDoc =
    "Read-only wrapper around IR for Python inspection.\n\n"
    "Returned by `Pipeline.parse_to_ir()` and used by\n"
    "`-p 1/2` display and MCP `parse_velmor`.";
constexpr const char* kKindDoc = "Variant discriminator: \"Op\", \"Int\", \"Identifier\", \"Call\", etc.";
constexpr const char* kOpcodeDoc = "Opcode name for Op nodes (e.g. \"Add\", \"SetLocals\"), None otherwise.";
constexpr const char* kArgsDoc =
    "Child nodes as a list.\n- Op: args list\n- Call: [func] + args\n- List/Tuple/Set/Program: items\n"
    "- PatternLiteral: [inner]\n- PatternOr/PatternTuple: items\n- Slice: [start, stop, step]\n- Others: empty";
constexpr const char* kKwargsDoc = "Keyword arguments (for Op and Call nodes).";
constexpr const char* kTailDoc = "Tail-call flag (Op nodes only).";
constexpr const char* kStartByteDoc = "Source start position (-1 if unavailable).";
constexpr const char* kEndByteDoc = "Source end position (-1 if unavailable).";
// The literal is split after \x92 because a hex escape takes in every hex digit that follows, and
// the f of "float" would count as one.
constexpr const char* kValueDoc =
    "Literal value as Python object (Int\xe2\x86\x92int, Float\xe2\x86\x92" "float, etc.).\n"
    "Returns None for non-literal nodes.";
constexpr const char* kNameDoc = "Name for Identifier, Ref, PatternVar nodes.";
// The first line and the -- marker form CPython's text-signature header, which is recognised only
// at the very start of a docstring and under the function's own name.
constexpr const char* kToJsonDoc = "to_json($self)\n--\n\nCompact JSON representation.";

constexpr const char* kReprValue = "IRNode({})";
constexpr const char* kReprNone = "IRNode(None)";
constexpr const char* kReprOp = "IRNode({}, {} args)";
constexpr const char* kReprIdentifier = "IRNode(id={})";
constexpr const char* kReprRef = "IRNode(ref={})";
constexpr const char* kReprList = "IRNode(List, {} items)";
constexpr const char* kReprProgram = "IRNode(Program, {} stmts)";
constexpr const char* kReprTuple = "IRNode(Tuple, {} items)";
constexpr const char* kReprCall = "IRNode(Call, {} args)";

// Appends the text in double quotes with escapes for the quote, the backslash and control
// characters. Bytes from 0x80 up are copied as they are, so multi-byte UTF-8 sequences stay whole.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    // Without the unsigned cast, a byte such as 0xC3 could be negative where char is signed and
    // would pass the control-character test below.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; ++i; continue;
      case '"': out += "\\\""; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
      ++i;
      continue;
    }
    out += static_cast<char>(c);
    ++i;
  }
  out += '"';
}

// One-line summary for __repr__: literals show their value, containers only their size, and kinds
// without a case of their own show their kind name. Children are never descended into, so the cost
// does not grow with the depth of the tree.
std::string repr(const IR& n) {
  switch (n.kind()) {
    case IRKind::Int: return fmt::format(kReprValue, n.int_value());
    case IRKind::Float: {
      std::string text;
      vm::append_plain_float(text, n.float_value());
      return fmt::format(kReprValue, text);
    }
    case IRKind::String: {
      std::string text;
      append_quoted(text, n.text());
      return fmt::format(kReprValue, text);
    }
    case IRKind::Bool: return fmt::format(kReprValue, n.bool_value() ? "true" : "false");
    case IRKind::None: return kReprNone;
    case IRKind::Op: return fmt::format(kReprOp, ir_opcode_name(n.op().opcode), n.op().args.size());
    case IRKind::Identifier: return fmt::format(kReprIdentifier, n.text());
    case IRKind::Ref: return fmt::format(kReprRef, n.ref().name);
    case IRKind::List: return fmt::format(kReprList, n.list().size());
    case IRKind::Program: return fmt::format(kReprProgram, n.list().size());
    case IRKind::Tuple: return fmt::format(kReprTuple, n.list().size());
    // Counts the arguments without the callee, whereas child_nodes puts the callee first: a call
    // with two arguments shows 2 here but has three entries in args.
    case IRKind::Call: return fmt::format(kReprCall, n.call().args.size());
    default: return fmt::format(kReprValue, ir_kind_name(n.kind()));
  }
}

// Builds a new list at each read, so changing it from Python leaves the node as it was. Because
// each child is a deep copy, walking down repeats work: in a chain of four nested operations,
// reading args level by level copies 3, then 2, then 1 nodes. Code that visits large trees should
// keep the list it got instead of reading the property again.
py::list child_nodes(const IR& n) {
  py::list out;
  auto add = [&out](const IR& child) { out.append(make_ir_node(clone_ir(child))); };
  switch (n.kind()) {
    case IRKind::Op:
      for (const IR& a : n.op().args) add(a);
      break;
    case IRKind::Call:
      add(n.call().func);
      for (const IR& a : n.call().args) add(a);
      break;
    case IRKind::List:
    case IRKind::Program:
    case IRKind::Tuple:
    case IRKind::Set:
    case IRKind::PatternOr:
    case IRKind::PatternTuple:
      for (const IR& a : n.list()) add(a);
      break;
    case IRKind::PatternLiteral: add(n.pattern_literal()); break;
    // A slice gives exactly three entries, so start, stop and step can be told apart by position.
    case IRKind::Slice:
      add(n.slice().start);
      add(n.slice().stop);
      add(n.slice().step);
      break;
    default: break;
  }
  return out;
}

// Kinds other than Op and Call give an empty dict, not None, so callers can iterate without a
// test. As with child_nodes, the dict and its values are fresh copies.
py::dict keyword_nodes(const IR& n) {
  py::dict out;
  const KwargsMap* kwargs = n.is(IRKind::Op) ? &n.op().kwargs : n.is(IRKind::Call) ? &n.call().kwargs : nullptr;
  if (kwargs)
    for (const auto& [name, value] : *kwargs) out[py::str(name)] = make_ir_node(clone_ir(value));
  return out;
}

py::object span_position(const IR& n, bool start) {
  switch (n.kind()) {
    case IRKind::Op: return py::int_(start ? n.op().start_byte : n.op().end_byte);
    case IRKind::Call: return py::int_(start ? n.call().start_byte : n.call().end_byte);
    case IRKind::Ref: return py::int_(start ? n.ref().start : n.ref().end);
    default: return py::int_(-1);
  }
}

// BigInt, Decimal and Imaginary come back as their stored text, not as Python numbers. A caller
// has to read kind to tell such a value from a String.
py::object literal_value(const IR& n) {
  switch (n.kind()) {
    case IRKind::Int: return py::int_(n.int_value());
    case IRKind::Float: return py::float_(n.float_value());
    case IRKind::Bool: return py::bool_(n.bool_value());
    case IRKind::String:
    case IRKind::BigInt:
    case IRKind::Decimal:
    case IRKind::Imaginary: return py::str(n.text());
    default: return py::none();
  }
}

py::object node_name(const IR& n) {
  switch (n.kind()) {
    case IRKind::Identifier:
    case IRKind::PatternVar: return py::str(n.text());
    case IRKind::Ref: return py::str(n.ref().name);
    default: return py::none();
  }
}

}  // namespace

// The result is borrowed from inside the Python object, so it is valid only while that object is
// alive; callers that keep the node must clone it.
const IR* ir_node_payload(PyObject* object) noexcept {
  auto* info = py::detail::get_type_info(typeid(IRNodeObject));
  // The type info is null until the class is registered, and then no object qualifies. An exact
  // type comparison is enough because the class is registered as final and cannot have subclasses.
  if (!info || Py_TYPE(object) != info->type) return nullptr;
  try {
    return &py::handle(object).cast<const IRNodeObject&>().node;
  } catch (...) {
    // The function is noexcept, so an exception leaving it would end the process; a failed cast is
    // reported as "not an IRNode" with no Python error left behind.
    PyErr_Clear();
    return nullptr;
  }
}

// Casting a temporary makes pybind11 move it into the new instance, so the tree is not copied
// here.
py::object make_ir_node(IR node) { return py::cast(IRNodeObject{std::move(node)}); }

// Takes the program by value so that its statements can be moved out instead of cloned. An empty
// Program gives an empty list.
py::list ir_statement_nodes(IR program) {
  py::list out;
  if (program.is(IRKind::Program)) {
    for (IR& statement : program.list()) out.append(make_ir_node(std::move(statement)));
  } else {
    out.append(make_ir_node(std::move(program)));
  }
  return out;
}

void register_ir_node(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  // No constructor is bound, so calling the class from Python raises TypeError and instances come
  // from make_ir_node. Dropping is_final would break the exact type test in ir_node_payload.
  py::class_<IRNodeObject> cls(m, "IRNode", py::is_final(), kIrNodeDoc);
  // The members come at the first use: a run that never hands out its IR never needs them.
  define_members_on_first_use(cls, +[](py::class_<IRNodeObject>& klass) {
    // The properties have no setters, so assigning to one raises AttributeError. Both __str__ and
    // to_json give the JSON text, while __repr__ gives the short summary.
    klass
        .def_property_readonly(
            "kind", [](const IRNodeObject& o) { return std::string(ir_kind_name(o.node.kind())); }, kKindDoc)
        .def_property_readonly(
            "opcode",
            [](const IRNodeObject& o) -> py::object {
              if (!o.node.is(IRKind::Op)) return py::none();
              return py::str(std::string(ir_opcode_name(o.node.op().opcode)));
            },
            kOpcodeDoc)
        .def_property_readonly("args", [](const IRNodeObject& o) { return child_nodes(o.node); }, kArgsDoc)
        .def_property_readonly("kwargs", [](const IRNodeObject& o) { return keyword_nodes(o.node); }, kKwargsDoc)
        .def_property_readonly(
            "tail", [](const IRNodeObject& o) { return o.node.is(IRKind::Op) && o.node.op().tail; }, kTailDoc)
        .def_property_readonly("start_byte", [](const IRNodeObject& o) { return span_position(o.node, true); },
                               kStartByteDoc)
        .def_property_readonly("end_byte", [](const IRNodeObject& o) { return span_position(o.node, false); },
                               kEndByteDoc)
        .def_property_readonly("value", [](const IRNodeObject& o) { return literal_value(o.node); }, kValueDoc)
        .def_property_readonly("name", [](const IRNodeObject& o) { return node_name(o.node); }, kNameDoc)
        .def("to_json", [](const IRNodeObject& o) { return ir_short_json_pretty(o.node); }, kToJsonDoc)
        .def("__str__", [](const IRNodeObject& o) { return ir_short_json_pretty(o.node); })
        .def("__repr__", [](const IRNodeObject& o) { return repr(o.node); });
  });
  use_bare_class_name(m, "IRNode");
}

}  // namespace velmor::ir
