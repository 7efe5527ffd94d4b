// The unified compiler's statements, loops, exceptions, match and calls: golden listings of
// whole modules (after the peephole pass), the same constructs read from Python Op trees, and
// the limits where a packed argument would not fit, where a target cannot be stored, where the
// input nests too deep, and where an early exit leaves a handler.
#include <gtest/gtest.h>

#include <Python.h>
#include <fmt/format.h>
#include <tree_sitter/api.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/parser/transform.h"
#include "grammar/language.h"
#include "runtime/code/pattern_classes.h"
#include "runtime/compiler/control_constructs.h"
#include "runtime/ir/op_object.h"
#include "tests/cpp/compiler/unified_support.h"

namespace velmor::compiler {
namespace {

using namespace velmor::ir;
using vm::OpCode;
using vm::PyRef;
using test::op;
using test::nodes;

IR parse(std::string_view source) {
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, tree_sitter_velmor());
  TSTree* tree = ts_parser_parse_string(parser, nullptr, source.data(), static_cast<uint32_t>(source.size()));
  IR out;
  if (ts_node_has_error(ts_tree_root_node(tree))) {
    ADD_FAILURE() << "syntax error in: " << source;
  } else if (auto r = parser::transform_to_ir(ts_tree_root_node(tree), source)) {
    out = std::move(*r);
  } else {
    ADD_FAILURE() << r.error() << " in: " << source;
  }
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  return out;
}

std::string listing(const std::vector<vm::Instruction>& code) {
  std::string out;
  for (const auto& i : code) out += fmt::format("{} {}\n", vm::opcode_name(i.op), i.arg);
  return out;
}

// The module's listing after the peephole pass.
std::string module_listing(const NodeRef& node) {
  UnifiedCompiler compiler = new_unified_compiler();
  auto code = compile_module(compiler, node);
  EXPECT_TRUE(code) << (code ? "" : PyUnicode_AsUTF8(PyRef::steal(PyObject_Str(code.error().value())).get()));
  return code ? listing(code->bytecode) : std::string();
}

std::string module_listing(std::string_view source) {
  IR program = parse(source);
  return module_listing(NodeRef::of(program));
}

// The listing of the code a node compiles to inside a function body, before the peephole pass.
std::string body_listing(const IR& node, UnifiedState& s) {
  s.in_function = true;
  s.depth = 1;
  auto status = compile_node(s, NodeRef::of(node));
  EXPECT_TRUE(status);
  return listing(s.instructions);
}

std::string error_text(const NodeRef& node, PyObject* type, bool in_function = false) {
  UnifiedCompiler compiler = new_unified_compiler();
  compiler.state.in_function = in_function;
  auto status = compile_node(compiler.state, node);
  EXPECT_FALSE(status);
  if (status) return {};
  EXPECT_TRUE(status.error().matches(type));
  return PyUnicode_AsUTF8(PyRef::steal(PyObject_Str(status.error().value())).get());
}

struct Golden {
  const char* what;
  const char* source;
  const char* code;
};

TEST(UnifiedControlFlow, GoldenListings) {
  const Golden goldens[] = {
      {"range(3) as a statement: the fast path, a one-byte step",
       "for i in range(3) { i }\n0",
       "PushBlock 0\nLoadConst 0\nStoreLocal 0\nLoadConst 1\nStoreLocal 1\nForRangeInt 65540\nLoadLocal 0\n"
       "PopTop 0\nForRangeStep 65541\nPopBlock 0\nLoadConst 0\nHalt 0\n"},
      {"descending range: bit 15 and the step byte 0xFE",
       "for i in range(10, 0, -2) { i }\n0",
       "PushBlock 0\nLoadConst 0\nStoreLocal 0\nLoadConst 1\nStoreLocal 1\nForRangeInt 98308\nLoadLocal 0\n"
       "PopTop 0\nForRangeStep 16646149\nPopBlock 0\nLoadConst 1\nHalt 0\n"},
      {"a step beyond a byte takes the long increment; continue goes to it",
       "for i in range(0, 1000, 300) { continue }\n0",
       "PushBlock 0\nLoadConst 0\nStoreLocal 0\nLoadConst 1\nStoreLocal 1\nForRangeInt 65543\nJump 7\n"
       "LoadLocal 0\nLoadConst 2\nAdd 0\nStoreLocal 0\nJump 5\nPopBlock 0\nLoadConst 0\nHalt 0\n"},
      {"general loop with break: PopTop of the iterator, ForIter and break land on the exit",
       "for x in xs { if x { break } else { x } }\n0",
       "PushBlock 0\nLoadScope 0\nGetIter 0\nForIter 12\nStoreLocal 0\nLoadLocal 0\nJumpIfFalse 9\nPopTop 0\n"
       "Jump 12\nLoadLocal 0\nPopTop 0\nJump 3\nPopBlock 0\nLoadConst 0\nHalt 0\n"},
      {"while loop whose value is used: accumulator, no block, deferred scope writes",
       "while c { x = 1 }",
       "LoadConst 0\nStoreLocal 0\nLoadScope 0\nJumpIfFalse 11\nLoadConst 1\nDupTop 0\nStoreLocal 1\n"
       "StoreLocal 0\nLoadLocal 1\nStoreScope 1\nJump 2\nLoadLocal 1\nStoreScope 1\nLoadLocal 0\nHalt 0\n"},
      {"try with a typed handler, a binding and a finally clause; each body is a block",
       "try { a } except { e: E => { b } } finally { c }",
       "SetupFinally 28\nSetupExcept 12\nPushBlock 2147483648\nLoadScope 0\nPopBlock 1\nPopHandler 0\nPopHandler 0\n"
       "PushBlock 2147483648\nLoadScope 1\nPopBlock 1\nPopTop 0\nJump 33\nCheckExcMatch 0\nJumpIfTrue 15\nJump 27\n"
       "LoadException 0\nStoreLocal 0\nPushBlock 2147483649\nLoadScope 2\nPopBlock 1\nClearException 0\n"
       "PopHandler 0\nPushBlock 2147483649\nLoadScope 1\nPopBlock 1\nPopTop 0\nJump 33\nRaise 1\n"
       "PushBlock 2147483649\nLoadScope 1\nPopBlock 1\nPopTop 0\nResumeUnwind 0\nHalt 0\n"},
      {"match sequence: a literal case, a guarded capture and a tuple with a star",
       "match v {\n  1 => { a }\n  n if n > 2 => { n }\n  (h, *t) => { t }\n}",
       "LoadScope 0\nDupTop 0\nMatchPatternVM 0\nDupTop 0\nJumpIfNone 11\nBindMatch 0\nPopTop 0\n"
       "PushBlock 2147483650\nLoadScope 1\nPopBlock 1\nJump 46\nPopTop 0\nDupTop 0\nMatchPatternVM 1\nDupTop 0\n"
       "JumpIfNone 32\nDupTop 0\nPushBlock 0\nBindMatch 0\nLoadLocal 0\nLoadConst 0\nGt 0\nPopBlock 0\n"
       "JumpIfFalse 30\nBindMatch 0\nPopTop 0\nPushBlock 2147483650\nLoadLocal 0\nPopBlock 1\nJump 46\nPopTop 0\n"
       "Jump 33\nPopTop 0\nDupTop 0\nMatchPatternVM 2\nDupTop 0\nJumpIfNone 43\nBindMatch 0\nPopTop 0\n"
       "PushBlock 2147483651\nLoadLocal 2\nPopBlock 1\nJump 46\nPopTop 0\nPopTop 0\nMatchFail 1\nHalt 0\n"},
  };
  for (const Golden& g : goldens) EXPECT_EQ(module_listing(g.source), g.code) << g.what;
}

}  // namespace
}  // namespace velmor::compiler

namespace velmor::compiler {
namespace {

IR try_(IR body, IR handlers, IR finally) {
  return op(IROpCode::OpTry, nodes(std::move(body), std::move(handlers), std::move(finally)));
}
template <class... T>
IR block(T&&... statements) {
  return op(IROpCode::OpBlock, nodes(std::forward<T>(statements)...));
}

TEST(UnifiedControlFlow, ReturnThroughTwoFinallys) {
  // The returned value first, then the inner finally body, then the outer one, each after the
  // PopHandler of its own region; the normal paths and finally paths follow.
  IR inner = try_(block(op(IROpCode::OpReturn, nodes(make_ref("x")))), make_list({}), block(make_ref("a")));
  IR outer = try_(block(std::move(inner)), make_list({}), block(make_ref("b")));
  UnifiedState s;
  EXPECT_EQ(body_listing(outer, s),
            "SetupFinally 35\nPushBlock 0\nSetupFinally 23\nPushBlock 0\n"
            // return x: the value, the inner finally body (a), the outer one (b), Return
            "LoadScope 0\nPopHandler 0\nPushBlock 0\nLoadScope 1\nPopBlock 0\nPopTop 0\n"
            "PopHandler 0\nPushBlock 0\nLoadScope 2\nPopBlock 0\nPopTop 0\nReturn 0\n"
            // the inner try's normal path and finally path
            "PopBlock 0\nPopHandler 0\nPushBlock 0\nLoadScope 1\nPopBlock 0\nPopTop 0\nJump 28\n"
            "PushBlock 0\nLoadScope 1\nPopBlock 0\nPopTop 0\nResumeUnwind 0\n"
            // the outer try's
            "PopBlock 0\nPopHandler 0\nPushBlock 0\nLoadScope 2\nPopBlock 0\nPopTop 0\nJump 40\n"
            "PushBlock 0\nLoadScope 2\nPopBlock 0\nPopTop 0\nResumeUnwind 0\n");
  EXPECT_TRUE(s.finally_stack.empty());
}

TEST(UnifiedControlFlow, CallForms) {
  // Positional; keyword (names tuple, CallKw 1 << 8 | 2); method (CallMethod 1 | m << 16); a
  // method call with a keyword reads the attribute.
  EXPECT_EQ(module_listing("f(1, 2)\nf(a, b=1, c=2)\nobj.m(1)\nobj.m(x=1)"),
            "LoadScope 0\nLoadConst 0\nLoadConst 1\nCall 2\nPopTop 0\n"
            "LoadScope 0\nLoadScope 1\nLoadConst 0\nLoadConst 1\nLoadConst 2\nCallKw 258\nPopTop 0\n"
            "LoadScope 2\nLoadConst 0\nCallMethod 196609\nPopTop 0\n"
            "LoadScope 2\nGetAttr 3\nLoadConst 0\nLoadConst 3\nCallKw 1\nHalt 0\n");
  // A tail call never takes the method form; with keywords it is a plain CallKw.
  OpNode tail;
  tail.opcode = IROpCode::Call;
  tail.args = nodes(op(IROpCode::GetAttr, nodes(make_ref("obj"), make_string("m"))), make_int(1));
  tail.tail = true;
  UnifiedState s;
  EXPECT_EQ(body_listing(op(IROpCode::OpReturn, nodes(make_op(std::move(tail)))), s),
            "LoadScope 0\nGetAttr 1\nLoadConst 0\nTailCall 1\nReturn 0\n");
}

}  // namespace
}  // namespace velmor::compiler

#include "engine/compiler/pure_compiler.h"

namespace velmor::compiler {
namespace {

// The pure compiler's listing of a program, or its printed error.
std::string pure_outcome(const IR& program) {
  engine::PureCompiler pure = engine::new_pure_compiler();
  auto out = engine::pure_compile_program(pure, program);
  if (!out) return out.error().to_string();
  return listing(out->code.bytecode);
}

// The unified compiler's listing of a program, or its error as "Class: text".
std::string unified_outcome(const NodeRef& program) {
  UnifiedCompiler compiler = new_unified_compiler();
  auto code = compile_module(compiler, program);
  if (code) return listing(code->bytecode);
  PyRef text = PyRef::steal(PyObject_Str(code.error().value()));
  return std::string(reinterpret_cast<PyTypeObject*>(code.error().type())->tp_name) + ": " +
         PyUnicode_AsUTF8(text.get());
}

IR many_locals_then_range_loop() {
  NodeList statements;
  for (int i = 0; i < 300; ++i) {
    OpNode assign;
    assign.opcode = IROpCode::SetLocals;
    assign.args = nodes(make_int(i));
    set_kwarg(assign.kwargs, "names", make_ref(fmt::format("v{}", i)));
    statements.push_back(make_op(std::move(assign)));
  }
  IR loop = parse("for i in range(3) { i }");
  statements.push_back(std::move(loop.list()[0]));
  return make_program(std::move(statements));
}

IR range_loop_with_long_body() {
  NodeList body;
  for (int i = 0; i < 17000; ++i) body.push_back(make_ref("x"));
  IR program = parse("for i in range(3) { i }");
  program.list()[0].op().args[2] = op(IROpCode::OpBlock, std::move(body));
  return program;
}

IR call_with(std::size_t positional, std::size_t keywords, bool method) {
  OpNode call;
  call.opcode = IROpCode::Call;
  call.args.push_back(method ? op(IROpCode::GetAttr, nodes(make_ref("obj"), make_string("m"))) : make_ref("f"));
  for (std::size_t i = 0; i < positional; ++i) call.args.push_back(make_int(1));
  for (std::size_t i = 0; i < keywords; ++i) set_kwarg(call.kwargs, fmt::format("k{}", i), make_int(1));
  return make_program(nodes(make_op(std::move(call))));
}

IR deeply_nested(int depth) {
  IR node = make_ref("x");
  for (int i = 0; i < depth; ++i) node = op(IROpCode::Neg, nodes(std::move(node)));
  return make_program(nodes(std::move(node)));
}

// () => { () => { … -(-(…x…)) … } }: functions deep, around negations negs deep.
IR nested_lambdas(uint32_t functions, int negs = 0) {
  IR node = make_ref("x");
  for (int i = 0; i < negs; ++i) node = op(IROpCode::Neg, nodes(std::move(node)));
  for (uint32_t i = 0; i < functions; ++i) node = op(IROpCode::OpLambda, nodes(make_list({}), std::move(node)));
  return make_program(nodes(std::move(node)));
}

TEST(BothCompilers, CompileFunctionsNestedToTheLimitWithDeepBodies) {
  // The deepest functions both compilers take, holding nodes nested nearly to the node limit:
  // the native stack must hold both at once.
  const IR program = nested_lambdas(engine::kMaxFunctionDepth, 1700);
  for (const std::string& code : {pure_outcome(program), unified_outcome(NodeRef::of(program))})
    EXPECT_NE(code.find("MakeFunction"), std::string::npos) << code.substr(0, 200);
}

TEST(BothCompilers, RefuseWhatCannotBeEncoded) {
  struct Case {
    const char* what;
    IR program;
    std::string pure;
    std::string unified;
  };
  std::vector<Case> cases;
  cases.push_back({"range() in a for header has no stop", parse("for i in range() { i }"),
                   "TypeError: range expected at least 1 argument, got 0",
                   "TypeError: range expected at least 1 argument, got 0"});
  cases.push_back({"a step that is not a literal", parse("for i in range(0, 10, k) { i }"),
                   "ValueError: non-literal step", "ValueError: non-literal step"});
  cases.push_back({"a for target element that cannot be stored",
                   make_program(nodes(op(IROpCode::OpFor, nodes(make_tuple(nodes(make_ref("a"), make_int(1))),
                                                               make_ref("xs"), block())))),
                   "SyntaxError: cannot assign to Int in a for-loop target",
                   "SyntaxError: cannot assign to Int in a for-loop target"});
  cases.push_back({"256 keyword arguments", call_with(0, 256, false),
                   "SyntaxError: too many keyword arguments in one call: 256 (at most 255)",
                   "SyntaxError: too many keyword arguments in one call: 256 (at most 255)"});
  cases.push_back({"input nested deeper than the compilers follow", deeply_nested(2100),
                   "RecursionError: maximum compile nesting depth exceeded (2000)",
                   "RecursionError: maximum compile nesting depth exceeded (2000)"});
  // The count of nodes runs on through nested functions: a body's own depth is not what counts.
  cases.push_back({"input nested deeper than the compilers follow, across functions", nested_lambdas(20, 1990),
                   "RecursionError: maximum compile nesting depth exceeded (2000)",
                   "RecursionError: maximum compile nesting depth exceeded (2000)"});
  cases.push_back({"functions nested deeper than the compilers follow", nested_lambdas(engine::kMaxFunctionDepth + 1),
                   "RecursionError: functions nested too deeply (more than 256 levels)",
                   "RecursionError: functions nested too deeply (more than 256 levels)"});
  for (const Case& c : cases) {
    EXPECT_EQ(pure_outcome(c.program), c.pure) << c.what;
    EXPECT_EQ(unified_outcome(NodeRef::of(c.program)), c.unified) << c.what;
  }
}

TEST(BothCompilers, TakeTheGeneralFormWhereAPackedFieldWouldOverflow) {
  // Slots above 255 and loop bodies of 32 768 instructions or more do not fit ForRangeInt: the
  // loop iterates range() like any other iterable.
  for (const IR& program : {many_locals_then_range_loop(), range_loop_with_long_body()}) {
    for (const std::string& code : {pure_outcome(program), unified_outcome(NodeRef::of(program))}) {
      EXPECT_EQ(code.find("ForRangeInt"), std::string::npos);
      EXPECT_NE(code.find("GetIter 0\nForIter"), std::string::npos);
    }
  }
  // A method call with more positional arguments than CallMethod holds reads the attribute and
  // calls it.
  IR method = call_with(65536, 0, true);
  for (const std::string& code : {pure_outcome(method), unified_outcome(NodeRef::of(method))}) {
    EXPECT_EQ(code.find("CallMethod"), std::string::npos);
    EXPECT_NE(code.find("GetAttr 1\n"), std::string::npos);
    EXPECT_NE(code.find("Call 65536\n"), std::string::npos);
  }
}

TEST(BothCompilers, StatementsThatStoreLeaveNothingToPop) {
  // A value that is itself a store leaves nothing, so the assignment takes nil; an assignment
  // with no target whose value nobody takes pushes nothing; a function definition binds its
  // name and leaves nothing for the statement rule to pop.
  OpNode store_value;
  store_value.opcode = IROpCode::SetLocals;
  store_value.args = nodes(op(IROpCode::SetAttr, nodes(make_ref("o"), make_string("a"), make_int(1))));
  set_kwarg(store_value.kwargs, "names", make_ref("x"));
  OpNode no_target;
  no_target.opcode = IROpCode::SetLocals;
  no_target.args = nodes(make_int(1));
  const IR programs[] = {
      make_program(nodes(make_op(std::move(store_value)), make_ref("x"))),
      make_program(nodes(op(IROpCode::FnDef, nodes(make_ref("f"), make_list({}), make_int(1))), make_ref("f"))),
  };
  for (const IR& program : programs) EXPECT_EQ(unified_outcome(NodeRef::of(program)), pure_outcome(program));
  // (The two compilers' while loops differ in their block marks only.)
  IR loop = make_program(
      nodes(op(IROpCode::OpWhile, nodes(make_ref("c"), block(make_op(std::move(no_target))))), make_int(0)));
  EXPECT_EQ(unified_outcome(NodeRef::of(loop)), "LoadScope 0\nJumpIfFalse 3\nJump 0\nLoadConst 0\nHalt 0\n");
}

TEST(BothCompilers, LeavingAHandlerEarlyClearsItsException) {
  // A break out of an except handler of a try without a finally clause clears the exception the
  // handler caught before it leaves the loop, and closes the handler body's block.
  IR program = parse("for x in xs { try { a } except { E => { break } } }\n0");
  for (const std::string& code : {pure_outcome(program), unified_outcome(NodeRef::of(program))})
    EXPECT_NE(code.find("ClearException 0\nPopBlock 1\nPopTop 0\nJump"), std::string::npos) << code;
}

TEST(UnifiedControlFlow, DeepOrCyclicPythonTreesFailWithRecursionError) {
  // A Python list that contains itself is a statement sequence without end.
  PyRef cyclic = PyRef::steal(PyList_New(0));
  ASSERT_EQ(PyList_Append(cyclic.get(), cyclic.get()), 0);
  EXPECT_EQ(unified_outcome(NodeRef::of(cyclic.clone())),
            "RecursionError: maximum compile nesting depth exceeded (2000)");
  PyList_SetSlice(cyclic.get(), 0, 1, nullptr);  // break the cycle
  UnifiedCompiler compiler = new_unified_compiler();
  IR fine = make_program(nodes(make_int(1)));
  EXPECT_TRUE(compile_module(compiler, NodeRef::of(fine)));
  EXPECT_EQ(compiler.state.nesting, 0u);
}

}  // namespace
}  // namespace velmor::compiler

namespace velmor::compiler {
namespace {

// Input only IR built by hand (or read from JSON) can hold: the two compilers report it
// differently on purpose, and each keeps its own result.
TEST(BothCompilers, DivergeOnMalformedInputAsDocumented) {
  struct Case {
    const char* what;
    IR program;
    std::string pure;
    std::string unified;
  };
  std::vector<Case> cases;
  // A case whose pattern is no pattern node at all.
  cases.push_back({"unsupported match pattern",
                   make_program(nodes(op(IROpCode::OpMatch,
                                         nodes(make_int(1), make_list(nodes(make_tuple(nodes(
                                                                make_int(7), make_none(), make_int(2))))))))),
                   "NotImplemented: unsupported match pattern: Int(7)", "RuntimeError: unsupported match pattern"});
  cases.push_back({"a big integer literal with a stray character", make_program(nodes(make_big_int("1x"))),
                   "SyntaxError: invalid integer literal: 1x", "ValueError: invalid integer: invalid digit found in string"});
  cases.push_back({"an imaginary literal without digits", make_program(nodes(make_imaginary(""))),
                   "SyntaxError: invalid imaginary literal: j",
                   "ValueError: invalid imaginary: cannot parse float from empty string"});
  // Two NaN literals are one word, so both compilers share one constant (floats are one
  // constant exactly when their bits are).
  cases.push_back({"NaN constants", make_program(nodes(make_float(NAN), make_float(NAN))),
                   "LoadConst 0\nPopTop 0\nLoadConst 0\nHalt 0\n", "LoadConst 0\nPopTop 0\nLoadConst 0\nHalt 0\n"});
  cases.push_back({"zeros of two signs", make_program(nodes(make_float(0.0), make_float(-0.0))),
                   "LoadConst 0\nPopTop 0\nLoadConst 1\nHalt 0\n", "LoadConst 0\nPopTop 0\nLoadConst 1\nHalt 0\n"});
  // A slice read: one GetItem of the slice parts against a slice object built first.
  cases.push_back({"slice reads", parse("x[1:2]"),
                   "LoadScope 0\nLoadConst 0\nLoadConst 1\nLoadConst 2\nGetItem 1\nHalt 0\n",
                   "LoadScope 0\nLoadConst 0\nLoadConst 1\nLoadConst 2\nBuildSlice 3\nGetItem 0\nHalt 0\n"});
  for (const Case& c : cases) {
    EXPECT_EQ(pure_outcome(c.program), c.pure) << c.what;
    EXPECT_EQ(unified_outcome(NodeRef::of(c.program)), c.unified) << c.what;
  }
}

}  // namespace
}  // namespace velmor::compiler

#include "runtime/ir/ref_object.h"

namespace velmor::compiler {
namespace {

// The Python Op tree of an IR tree, made with this runtime's own Op and Ref classes.
PyRef to_python(const IR& n) {
  auto sequence = [](const NodeList& items, bool as_list, const IR* first = nullptr) {
    PyRef out = PyRef::steal(PyList_New(0));
    if (first) PyList_Append(out.get(), to_python(*first).get());
    for (const IR& item : items) PyList_Append(out.get(), to_python(item).get());
    return as_list ? std::move(out) : PyRef::steal(PyList_AsTuple(out.get()));
  };
  auto keywords = [](const KwargsMap& map) {
    PyRef dict = PyRef::steal(PyDict_New());
    for (auto it = map.begin(); it != map.end(); ++it)
      PyDict_SetItemString(dict.get(), it.key().c_str(), to_python(it.value()).get());
    return dict;
  };
  auto make_op_object = [](IROpCode code, PyRef args, PyRef kwargs, bool tail) {
    PyRef made = PyRef::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(op_type_object()), "iOO",
                                                    static_cast<int>(code), args.get(), kwargs.get()));
    if (made && tail) reinterpret_cast<OpObject*>(made.get())->tail = true;
    return made;
  };
  switch (n.kind()) {
    case IRKind::Int: return PyRef::steal(PyLong_FromLongLong(n.int_value()));
    case IRKind::String: return PyRef::steal(PyUnicode_FromString(n.text().c_str()));
    case IRKind::Bool: return PyRef::borrow(n.bool_value() ? Py_True : Py_False);
    case IRKind::Ref:
      return PyRef::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(ref_type_object()), "sii",
                                                n.ref().name.c_str(), 0, 0));
    case IRKind::List:
    case IRKind::Program: return sequence(n.list(), true);
    case IRKind::Tuple: return sequence(n.list(), false);
    case IRKind::Op: return make_op_object(n.op().opcode, sequence(n.op().args, false), keywords(n.op().kwargs), n.op().tail);
    case IRKind::Call:
      return make_op_object(IROpCode::Call, sequence(n.call().args, false, &n.call().func), keywords(n.call().kwargs),
                            n.call().tail);
    default: return PyRef::borrow(Py_None);
  }
}

TEST(UnifiedControlFlow, PythonOpTreesCompileLikeTheirIr) {
  const char* sources[] = {
      "for i in range(3) { if i { continue } else { i } }\n0",
      "for (a, *b) in xs { a }\nfor x in xs { break }\n0",
      "while c { x = 1 }",
      "try { a } except { e: E => { b }  F => { c } } finally { d }",
      "try { a } except { E | F => { b } }",
      "for x in xs { try { a } except { E => { break } } }\n0",
      "(a, *b) = xs\nf(1, k=2)\nobj.m(1)\n[1, 2][0]",
  };
  for (const char* source : sources) {
    IR program = parse(source);
    PyRef tree = to_python(program);
    ASSERT_TRUE(tree) << source;
    EXPECT_EQ(unified_outcome(NodeRef::of(std::move(tree))), unified_outcome(NodeRef::of(program))) << source;
  }
}

PyRef call_class(PyTypeObject* type, PyObject* args) {
  PyRef packed = PyRef::steal(args);
  return PyRef::steal(PyObject_Call(reinterpret_cast<PyObject*>(type), packed.get(), nullptr));
}
PyRef py_pattern(vm::PatternClass which, PyObject* args) { return call_class(vm::pattern_type_object(which), args); }

TEST(UnifiedControlFlow, PythonPatternObjectsCompileLikeIrPatterns) {
  using vm::PatternClass;
  // match 5 { 1 => "one"; (h, *t) => "t"; n => "n" } from Python pattern objects and from IR.
  PyRef literal = py_pattern(PatternClass::Literal, Py_BuildValue("(i)", 1));
  PyRef head = py_pattern(PatternClass::Var, Py_BuildValue("(s)", "h"));
  PyRef tuple = py_pattern(PatternClass::Tuple, Py_BuildValue("([O(ss)])", head.get(), "*", "t"));
  PyRef var = py_pattern(PatternClass::Var, Py_BuildValue("(s)", "n"));
  ASSERT_TRUE(literal && head && tuple && var) << (PyErr_Print(), "");
  PyRef cases = PyRef::steal(Py_BuildValue("[(OOs)(OOs)(OOs)]", literal.get(), Py_None, "one", tuple.get(), Py_None,
                                           "t", var.get(), Py_None, "n"));
  PyRef match = call_class(op_type_object(), Py_BuildValue("(i(iO){})", static_cast<int>(IROpCode::OpMatch), 5,
                                                           cases.get()));
  ASSERT_TRUE(match);

  NodeList ir_cases;
  ir_cases.push_back(make_tuple(nodes(make_pattern_literal(make_int(1)), make_none(), make_string("one"))));
  ir_cases.push_back(make_tuple(nodes(make_pattern_tuple(nodes(make_pattern_var("h"),
                                                               make_tuple(nodes(make_string("*"), make_string("t"))))),
                                      make_none(), make_string("t"))));
  ir_cases.push_back(make_tuple(nodes(make_pattern_var("n"), make_none(), make_string("n"))));
  IR ir_match = op(IROpCode::OpMatch, nodes(make_int(5), make_list(std::move(ir_cases))));

  UnifiedState from_python, from_ir;
  ASSERT_TRUE(compile_node(from_python, NodeRef::of(match.clone())));
  ASSERT_TRUE(compile_node(from_ir, NodeRef::of(ir_match)));
  EXPECT_EQ(listing(from_python.instructions), listing(from_ir.instructions));
  // A Python star name gets its slot in the pre-pass, a native one when its case compiles.
  EXPECT_EQ(from_python.varnames, (std::vector<std::string>{"h", "t", "n"}));
  EXPECT_EQ(from_ir.varnames, (std::vector<std::string>{"h", "n", "t"}));
  ASSERT_EQ(from_python.patterns.size(), 3u);
  EXPECT_EQ(from_python.patterns[1].kind, vm::PatternKind::Tuple);
  EXPECT_EQ(from_python.patterns[1].items[1].star_slot, 1);
  EXPECT_EQ(from_ir.patterns[1].items[1].star_slot, 2);

  // An enum pattern object is not compiled; the native enum pattern node is.
  PyRef enum_pattern = py_pattern(PatternClass::Enum, Py_BuildValue("(ss)", "Color", "Red"));
  ASSERT_TRUE(enum_pattern);
  PyRef enum_cases = PyRef::steal(Py_BuildValue("[(OOs)]", enum_pattern.get(), Py_None, "red"));
  PyRef enum_match = call_class(op_type_object(), Py_BuildValue("(i(iO){})", static_cast<int>(IROpCode::OpMatch), 5,
                                                                enum_cases.get()));
  EXPECT_EQ(error_text(NodeRef::of(std::move(enum_match)), PyExc_RuntimeError), "unsupported match pattern");
}

}  // namespace
}  // namespace velmor::compiler
