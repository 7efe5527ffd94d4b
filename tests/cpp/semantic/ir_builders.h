// Terse builders for IR trees in the semantic tests, shaped as the transforms build them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/ir/ir.h"
#include "core/ir/ir_debug_text.h"

namespace velmor::semantic::test {

using ir::IR;
using ir::IROpCode;
using ir::NodeList;

// IR trees are put together from nested calls, so that a test reads much like the program it
// describes. The variadic builders gather their children through nodes, and operations pass
// through op_list, which fills the OpNode. Nodes are taken by value and moved into their parent,
// so a tree needed twice has to be cloned first. text prints a tree so that an expected and an
// actual one can be compared as strings.
template <class... T>
NodeList nodes(T&&... items) {
  // Children are appended from left to right, so argument order becomes child order. With no items
  // the list is simply empty.
  NodeList out;
  out.reserve(sizeof...(items));
  (out.push_back(std::forward<T>(items)), ...);
  return out;
}

inline IR i64(std::int64_t v) { return ir::make_int(v); }
inline IR f64(double v) { return ir::make_float(v); }
inline IR str(std::string v) { return ir::make_string(std::move(v)); }
inline IR boolean(bool v) { return ir::make_bool(v); }
inline IR none() { return ir::make_none(); }
inline IR bytes(ir::ByteSeq v = {}) { return ir::make_bytes(std::move(v)); }
inline IR id(std::string name) { return ir::make_identifier(std::move(name)); }
inline IR ref(std::string name) { return ir::make_ref(std::move(name), 0, 0); }

template <class... T>
IR tup(T&&... items) { return ir::make_tuple(nodes(std::forward<T>(items)...)); }
template <class... T>
IR lst(T&&... items) { return ir::make_list(nodes(std::forward<T>(items)...)); }
template <class... T>
IR prog(T&&... items) { return ir::make_program(nodes(std::forward<T>(items)...)); }

// Use this directly when the children are collected in a loop or need a byte span; op covers a
// fixed set of children and leaves the span at 0.
inline IR op_list(IROpCode code, NodeList args, std::uint64_t start = 0, std::uint64_t end = 0) {
  ir::OpNode op;
  op.opcode = code;
  op.args = std::move(args);
  op.start_byte = start;
  op.end_byte = end;
  return ir::make_op(std::move(op));
}
template <class... T>
IR op(IROpCode code, T&&... args) { return op_list(code, nodes(std::forward<T>(args)...)); }
template <class... T>
IR block(T&&... statements) { return op(IROpCode::OpBlock, std::forward<T>(statements)...); }

template <class... T>
IR call(IR callee, T&&... args) {
  ir::CallNode c;
  c.func = std::move(callee);
  c.args = nodes(std::forward<T>(args)...);
  return ir::make_call(std::move(c));
}
// A node that is neither a Call nor an Op comes back unchanged. The node is passed in and returned
// by value, so these helpers can be nested.
inline IR with_tail(IR node) {
  if (node.is(ir::IRKind::Call)) node.call().tail = true;
  if (node.is(ir::IRKind::Op)) node.op().tail = true;
  return node;
}
// A node that is not a Call is treated as an Op, so only these two kinds may be passed.
inline IR with_kwarg(IR node, std::string key, IR value) {
  ir::KwargsMap& kw = node.is(ir::IRKind::Call) ? node.call().kwargs : node.op().kwargs;
  ir::set_kwarg(kw, std::move(key), std::move(value));
  return node;
}
// As with keyword arguments, the node must be a Call or an Op, because the else branch assumes an
// Op.
inline IR with_span(IR node, std::uint64_t start, std::uint64_t end) {
  if (node.is(ir::IRKind::Call)) {
    node.call().start_byte = start;
    node.call().end_byte = end;
  } else {
    node.op().start_byte = start;
    node.op().end_byte = end;
  }
  return node;
}

// x = value, as the transforms build it: targets in a one-element Tuple, then the value, then
// the unpacking flag.
inline IR assign(std::string name, IR value) {
  return op(IROpCode::SetLocals, tup(ref(std::move(name))), std::move(value), boolean(false));
}
// if cond { body } [else { otherwise }]
inline IR if_(IR cond, IR body) { return op(IROpCode::OpIf, tup(tup(std::move(cond), std::move(body)))); }
// The else body is a second argument after the tuple of arms. if_ leaves that argument out
// entirely instead of passing none().
inline IR if_else(IR cond, IR body, IR otherwise) {
  return op(IROpCode::OpIf, tup(tup(std::move(cond), std::move(body))), std::move(otherwise));
}
// The tuple has three places even without a guard; the tests pass none() there.
inline IR case_(IR pattern, IR guard, IR body) { return tup(std::move(pattern), std::move(guard), std::move(body)); }
// The cases are wrapped in one tuple, so a match without cases still has two arguments, the second
// being an empty tuple.
template <class... T>
IR match(IR subject, T&&... cases) {
  return op(IROpCode::OpMatch, std::move(subject), tup(std::forward<T>(cases)...));
}
// A parameter (name, default, annotation); without annotation (name, default).
inline IR param(std::string name, std::string annotation = {}) {
  // An empty string counts as no annotation: param("x") gives two elements, while param("x",
  // "int") gives three. The default is none in both.
  if (annotation.empty()) return tup(str(std::move(name)), none());
  return tup(str(std::move(name)), none(), str(std::move(annotation)));
}
template <class... T>
IR params(T&&... items) { return lst(std::forward<T>(items)...); }
inline IR lambda(IR parameter_list, IR body) { return op(IROpCode::OpLambda, std::move(parameter_list), std::move(body)); }

inline std::string text(const IR& node) { return ir::ir_debug_text(node); }

}  // namespace velmor::semantic::test
