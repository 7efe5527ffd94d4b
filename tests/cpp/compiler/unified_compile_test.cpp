// The unified compiler's driver and expression constructs: the code each emits, checked on the
// state before the peephole pass, and its errors.
#include <gtest/gtest.h>

#include <Python.h>

#include <string>

#include "runtime/compiler/unified_compiler.h"
#include "runtime/ir/op_object.h"
#include "tests/cpp/compiler/unified_support.h"

namespace velmor::compiler {
namespace {

using namespace velmor::ir;
using vm::OpCode;
using vm::PyRef;
using test::op;
using test::nodes;
using test::error_of;

using Code = std::vector<std::pair<OpCode, uint32_t>>;

// Compiles one node into the caller's state and returns the instructions as plain pairs, so gtest
// can compare them directly. Nothing here clears the state: with a reused one, constants and
// instructions from earlier calls are still there. A failed compile is only reported, and the
// caller still gets whatever was emitted.
Code compiled(UnifiedState& s, const IR& node) {
  auto status = compile_node(s, NodeRef::of(node));
  EXPECT_TRUE(status);
  Code out;
  for (const auto& ins : s.instructions) out.emplace_back(ins.op, ins.arg);
  return out;
}

// A fresh state makes jump targets count from the start of the returned list. The state is gone
// afterwards, so tests that look at constants or names pass their own.
Code compiled(const IR& node) {
  UnifiedState s;
  return compiled(s, node);
}

TEST(UnifiedCompile, ShortCircuitOperators) {
  // a and b: a; ToBool; JumpIfFalseOrPop end; b; ToBool; end:
  Code code = compiled(op(IROpCode::And, nodes(make_ref("a"), make_ref("b"))));
  ASSERT_EQ(code.size(), 5u);
  EXPECT_EQ(code[1].first, OpCode::ToBool);
  // Jump arguments are absolute instruction indexes: 5 is one past the last of the five
  // instructions, where following code would begin.
  EXPECT_EQ(code[2], std::pair(OpCode::JumpIfFalseOrPop, uint32_t{5}));
  EXPECT_EQ(code[4].first, OpCode::ToBool);
  code = compiled(op(IROpCode::NullCoalesce, nodes(make_ref("x"), make_ref("y"))));
  ASSERT_EQ(code.size(), 3u);
  // Load x, jump, load y: target 3 is again the end. There is no ToBool here, so the result is the
  // operand itself and not a truth value.
  EXPECT_EQ(code[1], std::pair(OpCode::JumpIfNotNoneOrPop, uint32_t{3}));
}

TEST(UnifiedCompile, BinaryOperandForms) {
  Code two = compiled(op(IROpCode::Sub, nodes(make_ref("a"), make_ref("b"))));
  // A single tuple operand holding both sides is the other accepted form and must give identical
  // code.
  Code pair = compiled(op(IROpCode::Sub, nodes(make_tuple(nodes(make_ref("a"), make_ref("b"))))));
  EXPECT_EQ(two, pair);
  EXPECT_EQ(two.back().first, OpCode::Sub);
  // One operand that is not such a tuple and no operands at all fail with different messages.
  EXPECT_EQ(error_of(op(IROpCode::Sub, nodes(make_ref("a"))), PyExc_ValueError), "Invalid binary args");
  EXPECT_EQ(error_of(op(IROpCode::Sub, {}), PyExc_ValueError), "Binary op requires 2 args");
  EXPECT_EQ(error_of(op(IROpCode::Or, {}), PyExc_ValueError), "Or requires 2 operands");
  EXPECT_EQ(error_of(op(IROpCode::Neg, {}), PyExc_ValueError), "Unary op requires 1 arg");
  EXPECT_EQ(compiled(op(IROpCode::TrueDiv, nodes(make_int(1), make_int(2)))).back().first, OpCode::Div);
  EXPECT_EQ(compiled(op(IROpCode::In, nodes(make_int(1), make_int(2)))).back().first, OpCode::In);
}

TEST(UnifiedCompile, SmallOperations) {
  EXPECT_TRUE(compiled(op(IROpCode::Push, {})).empty());
  Code pragma = compiled(op(IROpCode::Pragma, {}));
  ASSERT_EQ(pragma.size(), 1u);
  EXPECT_EQ(pragma[0].first, OpCode::LoadConst);
  Code breakpoint = compiled(op(IROpCode::Breakpoint, {}));
  ASSERT_EQ(breakpoint.size(), 2u);
  EXPECT_EQ(breakpoint[1].first, OpCode::LoadConst);
  // Every construct not built yet says which one it is.
  for (IROpCode code : {IROpCode::PushPeek})
    EXPECT_EQ(error_of(op(code, nodes(make_ref("x"))), PyExc_NotImplementedError),
              std::string("UnifiedCompiler: cannot compile IR opcode: ") + std::string(ir_opcode_name(code)));
}

TEST(UnifiedCompile, Literals) {
  // The three literals share one state, so their constants sit at indexes 0, 1 and 2 in compile
  // order.
  UnifiedState s;
  compiled(s, make_int(int64_t{1} << 46));
  // 12 would fit a small integer, but the kind of node decides the representation, not the size of
  // the number.
  compiled(s, make_big_int("12"));
  compiled(s, make_int(5));
  ASSERT_EQ(s.constants.size(), 3u);
  EXPECT_TRUE(s.constants[0].get().is(vm::Tag::BigInt));
  EXPECT_TRUE(s.constants[1].get().is(vm::Tag::BigInt));  // never a small integer
  EXPECT_EQ(s.constants[2].get(), vm::small_int(5));
  EXPECT_EQ(error_of(make_big_int("1x"), PyExc_ValueError), "invalid integer: invalid digit found in string");
  EXPECT_EQ(error_of(make_imaginary(""), PyExc_ValueError), "invalid imaginary: cannot parse float from empty string");
  UnifiedState d;
  compiled(d, make_decimal("1.5"));
  ASSERT_EQ(d.constants.size(), 1u);
  EXPECT_TRUE(d.constants[0].get().is(vm::Tag::Handle));
}

TEST(UnifiedCompile, Assignments) {
  // a, b = 1, 2: each value then its store; the last value is kept as the result.
  Code parallel = compiled(op(IROpCode::SetLocals, nodes(make_tuple(nodes(make_ref("a"), make_ref("b"))),
                                                        make_int(1), make_int(2))));
  EXPECT_EQ(parallel[0].first, OpCode::LoadConst);
  // a, b, c = 1, 2: the last value is compiled again for c.
  Code repeated = compiled(op(IROpCode::SetLocals, nodes(make_tuple(nodes(make_ref("a"), make_ref("b"), make_ref("c"))),
                                                        make_int(1), make_int(2))));
  size_t loads = 0;
  for (const auto& [opcode, arg] : repeated) loads += opcode == OpCode::LoadConst;
  // One load for 1, one for 2 and a second one for 2 make three. A fourth would mean that the kept
  // result was loaded anew instead of being taken from the last value.
  EXPECT_EQ(loads, 3u);
  // a, b = t: the value once, then UnpackSequence 2.
  Code unpack = compiled(op(IROpCode::SetLocals, nodes(make_tuple(nodes(make_ref("a"), make_ref("b"))), make_ref("t"))));
  // Index 0 loads t; the argument 2 is the number of targets.
  EXPECT_EQ(unpack[1], std::pair(OpCode::UnpackSequence, uint32_t{2}));
  // No names entry and operand 0 not a tuple: nothing is assigned.
  Code nothing = compiled(op(IROpCode::SetLocals, nodes(make_ref("a"), make_int(1))));
  // The lone constant is the expression's value; the name in operand 0 is neither loaded nor
  // stored.
  ASSERT_EQ(nothing.size(), 1u);
  EXPECT_EQ(nothing[0].first, OpCode::LoadConst);
}

TEST(UnifiedCompile, DeepDestructuringWritesEveryNameToTheModuleScope) {
  // (n0, (n1, … (n1199, *rest))) = t at module level: each bound name is also stored in the
  // scope, however deep it sits in the target.
  constexpr int kDepth = 1200;
  // The target is built from the inside out. The innermost tuple holds n1199 and the star target,
  // which is written as a tuple of the string "*" and a name.
  IR target = make_tuple(nodes(make_ref("n" + std::to_string(kDepth - 1)), make_tuple(nodes(make_string("*"), make_ref("rest")))));
  for (int i = kDepth - 2; i >= 0; --i) target = make_tuple(nodes(make_ref("n" + std::to_string(i)), std::move(target)));
  Code code = compiled(op(IROpCode::SetLocals, nodes(std::move(target), make_ref("t"))));
  size_t scope_stores = 0;
  for (const auto& [opcode, arg] : code) scope_stores += opcode == OpCode::StoreScope;
  // The names n0 to n1199 give 1200 stores and rest gives one more, 1201 in all.
  EXPECT_EQ(scope_stores, static_cast<size_t>(kDepth) + 1);
}

TEST(UnifiedCompile, PythonOpIdentsOutOfRange) {
  for (int ident : {0, 81}) {
    PyRef args = PyRef::steal(Py_BuildValue("(i)", ident));
    // The Op class accepts both numbers, so the range check has to happen when the node is
    // compiled.
    PyRef made = PyRef::steal(PyObject_Call(reinterpret_cast<PyObject*>(op_type_object()), args.get(), nullptr));
    ASSERT_TRUE(made);
    UnifiedState s;
    auto status = compile_node(s, NodeRef::of(std::move(made)));
    ASSERT_FALSE(status);
    PyRef text = PyRef::steal(PyObject_Str(status.error().value()));
    EXPECT_EQ(std::string(PyUnicode_AsUTF8(text.get())), "Invalid IR opcode: " + std::to_string(ident));
  }
}

TEST(UnifiedCompile, ModuleEndsInHalt) {
  UnifiedCompiler compiler = new_unified_compiler();
  IR program = make_program(nodes(make_decimal("1"), make_int(2)));
  auto code = compile_module(compiler, NodeRef::of(program));
  ASSERT_TRUE(code);
  // Halt comes from compile_module; the code that compile_node emits for a single node has none.
  EXPECT_EQ(code->bytecode.back().op, OpCode::Halt);
}

}  // namespace
}  // namespace velmor::compiler

namespace velmor::compiler {
namespace {

// Operand 0 is the callee and the others are positional arguments. An empty list is allowed, which
// is how the missing callee error is reached.
IR call_op(NodeList operands, KwargsMap kwargs = {}, bool tail = false) {
  OpNode n;
  n.opcode = IROpCode::Call;
  n.args = std::move(operands);
  n.kwargs = std::move(kwargs);
  n.tail = tail;
  return make_op(std::move(n));
}

TEST(UnifiedCompileCalls, ArgumentPacking) {
  Code plain = compiled(call_op(nodes(make_ref("f"), make_int(1), make_int(2))));
  // The argument counts the two positional values, not the callee.
  EXPECT_EQ(plain.back(), std::pair(OpCode::Call, uint32_t{2}));

  UnifiedState s;
  Code method = compiled(s, call_op(nodes(op(IROpCode::GetAttr, nodes(make_ref("obj"), make_string("m"))), make_int(1))));
  ASSERT_EQ(method.size(), 3u);  // obj, 1, CallMethod: no GetAttr
  // The low 16 bits hold the positional count and the bits above them the name index: with m at
  // index 1 the argument is 1 | 65536 = 65537. Interning m again must return the index that the
  // compile used.
  EXPECT_EQ(method.back(), std::pair(OpCode::CallMethod, 1u | (vm::intern_name(s, "m") << 16)));

  KwargsMap kwargs;
  set_kwarg(kwargs, "b", make_int(1));
  set_kwarg(kwargs, "c", make_int(2));
  UnifiedState k;
  Code keywords = compiled(k, call_op(nodes(make_ref("f"), make_ref("a")), std::move(kwargs), true));
  // The keyword count is in the low 8 bits and the positional count above it: one positional and
  // two keywords give 1 << 8 | 2 = 258.
  EXPECT_EQ(keywords.back(), std::pair(OpCode::CallKw, uint32_t{258}));  // never a tail call
  // The tuple of keyword names is pushed last, right before CallKw, so the second to last
  // instruction's argument is its constant index.
  const vm::Value names = k.constants[keywords[keywords.size() - 2].second].get();
  EXPECT_TRUE(names.is(vm::Tag::Handle));

  // A tail call never takes the method form.
  Code tail = compiled(call_op(nodes(op(IROpCode::GetAttr, nodes(make_ref("obj"), make_string("m"))), make_int(1)), {},
                               true));
  EXPECT_EQ(tail[1].first, OpCode::GetAttr);
  EXPECT_EQ(tail.back(), std::pair(OpCode::TailCall, uint32_t{1}));
  EXPECT_EQ(error_of(call_op({}), PyExc_SyntaxError), "Call without a callee");
}

TEST(UnifiedCompileCalls, DisplaysAndReturnChecks) {
  EXPECT_EQ(compiled(op(IROpCode::DictLiteral, {})), (Code{{OpCode::BuildDict, 0}}));
  Code dict = compiled(op(IROpCode::DictLiteral, nodes(make_tuple(nodes(make_ref("a"), make_int(1))),
                                                       make_tuple(nodes(make_ref("b"), make_int(2))))));
  // Two keys and two values make four loads, plus BuildDict; its argument counts pairs, so it is 2
  // and not 4.
  EXPECT_EQ(dict.size(), 5u);
  EXPECT_EQ(dict.back(), std::pair(OpCode::BuildDict, uint32_t{2}));
  EXPECT_EQ(compiled(op(IROpCode::TupleLiteral, {})), (Code{{OpCode::BuildTuple, 0}}));
  EXPECT_EQ(error_of(op(IROpCode::CheckReturn, nodes(make_ref("f"))), PyExc_SyntaxError),
            "CheckReturn without an annotation");
  Code checked = compiled(op(IROpCode::CheckReturn, nodes(make_ref("f"), make_string("int"))));
  EXPECT_EQ(checked.back(), std::pair(OpCode::CheckType, uint32_t{0}));
}

}  // namespace
}  // namespace velmor::compiler
