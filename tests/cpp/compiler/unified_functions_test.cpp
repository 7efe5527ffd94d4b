// Functions, lambdas, closure patching, user type definitions and the ND and f-string operators
// in the unified compiler: the code each emits (on the state, before the peephole pass), the
// nested code objects and definition tuples it makes, and its errors.
#include <gtest/gtest.h>

#include <Python.h>

#include <string>
#include <tuple>

#include "core/ir/ir_binary.h"
#include "core/vm/type_annotation.h"
#include "engine/compiler/collections.h"
#include "runtime/code/py_code_object.h"
#include "runtime/compiler/compile_functions.h"
#include "runtime/compiler/pattern_literals.h"
#include "runtime/value/py_convert.h"
#include "tests/cpp/compiler/unified_support.h"

namespace velmor::compiler {
namespace {

using namespace velmor::ir;
using vm::OpCode;
using vm::PyRef;
using test::op;
using test::nodes;
using test::error_of;

// The target goes in as a one-element tuple, followed by the value, so one call stands for one
// single-target assignment.
IR assign(const char* name, IR value) { return op(IROpCode::SetLocals, nodes(make_tuple(nodes(make_ref(name))), std::move(value))); }

// A lambda without parameters whose body reads the given names.
template <class... Names>
IR lambda_reading(Names... read) {
  // The empty list is the parameter list and the program node is the body. With no names the pack
  // expands to nothing, so the body is an empty program that reads nothing.
  return op(IROpCode::OpLambda, nodes(make_list({}), make_program(nodes(make_ref(read)...))));
}

// Prints one "Name operand" line per instruction, including the last. The operand is printed even
// where an instruction has no use for it, which is why the expected texts contain lines such as
// "PopTop 0".
std::string listing(const UnifiedState& s) {
  std::string out;
  for (const auto& ins : s.instructions)
    out += std::string(vm::opcode_name(ins.op)) + " " + std::to_string(ins.arg) + "\n";
  return out;
}

// The compiled code of a node, in a function body (depth 1) or at module level.
std::string function_listing(const IR& node, bool in_function = true) {
  // A fresh state for each call makes constants, names and local slots count from 0, so expected
  // listings do not depend on earlier cases. Depth and in_function are set by hand because no
  // enclosing function is being compiled. A failed compilation is recorded by EXPECT, and the
  // instructions emitted so far are still returned.
  UnifiedState s;
  s.depth = in_function ? 1 : 0;
  s.in_function = in_function;
  auto status = compile_node(s, NodeRef::of(node));
  EXPECT_TRUE(status);
  return listing(s);
}

// The Python object of constant i.
PyRef constant(const UnifiedState& s, std::size_t i) { return vm::to_pyobject(s.constants.at(i).get()); }

// PyUnicode_AsUTF8 points into the string object, so the characters are copied into the returned
// std::string before `text` lets go of it. A failing repr gives a marker text, which turns into a
// failed comparison instead of a null dereference.
std::string repr(PyObject* o) {
  PyRef text = PyRef::steal(PyObject_Repr(o));
  return text ? PyUnicode_AsUTF8(text.get()) : "<repr failed>";
}

// f reads g and h, and g reads h, but each function is made before the later names have a value.
// The compiler therefore has to go back to the earlier functions whenever a name they read is
// assigned. The order of the three assignments is what makes the patches necessary.
TEST(UnifiedFunctions, ThreeLambdasInOneBlockPatchEachOther) {
  IR body = make_program(nodes(assign("f", lambda_reading("g", "h")), assign("g", lambda_reading("h")),
                               assign("h", lambda_reading())));
  // Patches follow the StoreLocal of the new function, because LoadLocal reads it back from its
  // slot. Storing g (slot 1) patches f alone; storing h (slot 2) patches f and then g, since both
  // read h. DupTop leaves a copy of each value; PopTop drops it between statements, but the last
  // assignment has no PopTop, so its value remains as the result of the block.
  EXPECT_EQ(function_listing(body),
            "LoadConst 0\nMakeFunction 1\nDupTop 0\nStoreLocal 0\nPopTop 0\n"
            "LoadConst 1\nMakeFunction 2\nDupTop 0\nStoreLocal 1\nLoadLocal 0\nLoadLocal 1\nPatchClosure 1\nPopTop 0\n"
            "LoadConst 2\nMakeFunction 3\nDupTop 0\nStoreLocal 2\nLoadLocal 0\nLoadLocal 2\nPatchClosure 2\n"
            "LoadLocal 1\nLoadLocal 2\nPatchClosure 2\n");
  // Functions that read none of the later names are not patched; module code patches as
  // function code does.
  IR apart = make_program(nodes(assign("f", lambda_reading()), assign("g", lambda_reading())));
  EXPECT_EQ(function_listing(apart).find("PatchClosure"), std::string::npos);
  IR module = make_program(nodes(assign("f", lambda_reading("g")), assign("g", lambda_reading())));
  // Only the patch sequence is searched for, so the rest of the module-level code may change
  // without breaking this check. The full listing is printed on failure.
  EXPECT_NE(function_listing(module, false).find("LoadLocal 0\nLoadLocal 1\nPatchClosure 1\n"), std::string::npos)
      << function_listing(module, false);
}

// Compiles three statements into one state, so the constants are numbered in statement order: 0 is
// the lambda inside pure(), 1 is k and 2 is the lambda passed to m. The record checks further down
// rely on these indices.
TEST(UnifiedFunctions, NamesPurityAndDefinitions) {
  UnifiedState s;
  s.depth = 1;
  s.in_function = true;
  // A call can be written in two ways: here as a CallNode with the callee in its own field, and
  // below as a Call op whose first argument is the callee. The pure() form must vanish from the
  // code, while the other must stay a real call.
  CallNode call;
  call.func = make_ref("pure");
  call.args = nodes(lambda_reading());
  IR pure_call = make_call(std::move(call));
  IR fn = op(IROpCode::FnDef, nodes(make_ref("k"), make_list(nodes(make_ref("a"))), make_program(nodes(make_ref("a")))));
  IR anonymous = op(IROpCode::Call, nodes(make_ref("m"), lambda_reading()));
  // MakeFunction's operand is 0 for both lambdas and 1 for k. Neither `pure` nor `p` takes an
  // entry in the name table, so k is name 0 and m is name 1, as LoadScope 1 shows. Assigning
  // pure(lambda) to p does not name the function after p.
  ASSERT_TRUE(compile_node(s, NodeRef::of(make_program(
                                   nodes(assign("p", std::move(pure_call)), std::move(fn), std::move(anonymous))))));
  // pure(lambda): the lambda alone, anonymous and pure; a FnDef binds its name (and leaves
  // nothing to pop); a lambda passed as an argument is anonymous.
  EXPECT_EQ(listing(s),
            "LoadConst 0\nMakeFunction 0\nDupTop 0\nStoreLocal 0\nPopTop 0\n"
            "LoadConst 1\nMakeFunction 1\nStoreLocal 1\n"
            "LoadScope 1\nLoadConst 2\nMakeFunction 0\nCall 1\n");
  // The record is returned by value, because the reference that constant() hands out ends with the
  // return statement.
  auto record = [&](std::size_t i) { return *vm::code_object_record(constant(s, i).get()); };
  EXPECT_EQ(record(0)->name, "<lambda>");
  EXPECT_TRUE(record(0)->is_pure);
  EXPECT_EQ(record(1)->name, "k");
  EXPECT_EQ(record(1)->nargs, 1u);
  EXPECT_FALSE(record(1)->is_pure);
}

TEST(UnifiedFunctions, PrologueDefaultsAndChecks) {
  // (a: int, b = -1, c = 2): a checked; b computed in the callee; c a literal default.
  IR params = make_list(nodes(make_tuple(nodes(make_ref("a"), make_none(), make_string("int"))),
                              make_tuple(nodes(make_ref("b"), op(IROpCode::Neg, nodes(make_int(1))))),
                              make_tuple(nodes(make_ref("c"), make_int(2)))));
  // The body is compiled straight into s, with no enclosing FnDef, so the prologue can be listed
  // here instead of sitting inside a nested code object.
  UnifiedState s;
  auto parsed = parse_param_list(NodeRef::of(params));
  ASSERT_TRUE(parsed);
  // The parsed parameters are moved into the request, so `parsed` must not be read after this
  // line. The body is just `b`, which makes the last two instructions the body and everything
  // before them the prologue.
  auto code = compile_function_body(s, function_request(std::move(*parsed), NodeRef::of(make_ref("b")), "f", 0));
  ASSERT_TRUE(code);
  // a's default (None) is a literal, so three defaults: nil, the marker, 2.
  ASSERT_EQ(code->defaults.size(), 3u);
  // -1 arrives as Neg applied to 1, which is an operation and not a literal. The slot therefore
  // holds the marker, which tells the prologue that b was not passed and has to be computed.
  EXPECT_EQ(code->defaults[1].get(), vm::kUnboundMarker);
  // The first three instructions load a, check it and store it back. JumpIfBound 8 is an absolute
  // target: when b was passed, it skips instructions 5 to 7 (LoadConst, Neg, StoreLocal) and lands
  // on the LoadLocal 1 at index 8. Adding a prologue instruction before that point shifts the
  // target as well. c needs no code, since its default is already in the defaults.
  EXPECT_EQ(listing(s),
            "LoadLocal 0\nCheckType 0\nStoreLocal 0\nLoadLocal 1\nJumpIfBound 8\nLoadConst 0\nNeg 0\nStoreLocal 1\n"
            "LoadLocal 1\nReturn 0\n");
  EXPECT_EQ(code->nargs, 3u);
  // -1 means that no parameter collects the remaining arguments; 0 would be a real index.
  EXPECT_EQ(code->vararg_idx, -1);
}

// The check each annotation kind compiles to, the same as the pure compiler's (the two emit the
// same instructions and tables for every kind). A union variant's type parameter checks nothing.
TEST(UnifiedFunctions, TypeChecksOfEveryAnnotationKind) {
  using TA = vm::TypeAnnotation;
  const auto int_type = static_cast<uint8_t>(vm::BuiltinType::Int);
  const auto list_type = static_cast<uint8_t>(vm::BuiltinType::List);
  struct Case {
    TA annotation;
    std::string code;
  };
  // An empty code string means that the annotation emits nothing. For a callable the operand is
  // the 2 given in the annotation. The union, composite and generic cases each add the first entry
  // to a table of their own, hence operand 0.
  const Case cases[] = {
      {TA::unknown(), ""},
      {TA::builtin(int_type), "CheckType 0\n"},
      {TA::named("Point"), "CheckNominal 0\n"},
      {TA::union_of({TA::builtin(int_type), TA::named("Point")}), "CheckUnion 0\n"},
      {TA::composite(list_type, {TA::builtin(int_type)}), "CheckComposite 0\n"},
      {TA::generic("Box", {TA::builtin(int_type)}), "CheckGeneric 0\n"},
      {TA::callable(2), "CheckCallable 2\n"},
      {TA::type_param(0), ""},
  };
  // Generic because the two compilers have different state types. The tables are compared as well
  // as the listings, because an operand is only an index: two equal "CheckUnion 0" lines could
  // still refer to different members.
  auto tables = [](const auto& state) {
    return std::tuple(state.names, state.union_members, state.composite_annotations, state.generic_annotations);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vm::format_type_annotation(c.annotation));
    UnifiedState s;
    emit_type_check(s, c.annotation);
    EXPECT_EQ(listing(s), c.code);
    // Made anew for each annotation, like s, so that both compilers start from empty tables and
    // their indices can be compared.
    engine::PureCompiler pure;
    engine::emit_type_check(pure, c.annotation);
    std::string pure_code;
    // Same format as listing(), which cannot be used here because it accepts only a UnifiedState.
    for (const auto& ins : pure.state().instructions)
      pure_code += std::string(vm::opcode_name(ins.op)) + " " + std::to_string(ins.arg) + "\n";
    EXPECT_EQ(pure_code, c.code);
    EXPECT_EQ(tables(s), tables(pure.state()));
  }
}

// Checks the bytes stored beside the compiled code: a count of the nodes that follow, then the
// body, then the parameter list, each in the binary IR format.
TEST(UnifiedFunctions, IrPayloadForTheNdEngine) {
  IR params = make_list(nodes(make_ref("x")));
  IR body = op(IROpCode::Add, nodes(make_ref("x"), make_int(1)));
  UnifiedState s;
  // The lambda gets clones because building it consumes its nodes, while the originals are needed
  // below to write the expected bytes.
  ASSERT_TRUE(compile_node(s, NodeRef::of(op(IROpCode::OpLambda, nodes(clone_ir(params), clone_ir(body))))));
  auto record = *vm::code_object_record(constant(s, 0).get());
  ASSERT_TRUE(record->ir_payload);
  // The leading 2 counts the two nodes written next. The body comes before the parameters, the
  // reverse of their order in the lambda node.
  std::vector<uint8_t> expected{2};
  ir_write_binary(body, expected);
  ir_write_binary(params, expected);
  EXPECT_EQ(record->ir_payload.to_vector(), expected);
  // Native body, Python parameter list: the count is 1 and only the body follows.
  PyRef py_params = PyRef::steal(Py_BuildValue("(s)", "x"));
  auto payload = encode_ir_payload(NodeRef::of(body), NodeRef::of(std::move(py_params)));
  std::vector<uint8_t> body_only{1};
  ir_write_binary(body, body_only);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload.to_vector(), body_only);
  // The body decides whether there is a payload: with a Python object as the body there is none,
  // even though the parameter list is native.
  EXPECT_FALSE(encode_ir_payload(NodeRef::borrowing(Py_None), NodeRef::of(params)));
}

// The definition tuple a declaration compiles to, as Python shows it.
std::string definition(const IR& node, OpCode expected) {
  // Compiles at the default depth and returns an empty string on failure, so that back() is never
  // called on an empty instruction list.
  UnifiedState s;
  auto status = compile_node(s, NodeRef::of(node));
  EXPECT_TRUE(status);
  if (!status || s.instructions.empty()) return {};
  EXPECT_EQ(s.instructions.back().op, expected);
  // The declaration's own instruction comes last and its operand is the index of the definition
  // tuple, so the same lookup works for structs, traits, enums and unions.
  return repr(constant(s, s.instructions.back().arg).get());
}

TEST(UnifiedTypes, DefinitionTupleShapes) {
  // The value is present even when has_default is false. The flag alone decides whether it is
  // used, as y shows: its 3 is never compiled.
  auto field = [](const char* name, bool has_default, IR value) {
    return make_tuple(nodes(make_ref(name), make_bool(has_default), std::move(value)));
  };
  // Covers a computed default, a field without one and an annotated field. The annotation is the
  // fourth element and appears in the definition only when given. The final 1 in the expected
  // tuple counts the defaults, here just x's.
  IR fields = make_list(nodes(field("x", true, op(IROpCode::Add, nodes(make_int(1), make_int(2)))),
                              field("y", false, make_int(3)),
                              make_tuple(nodes(make_ref("z"), make_bool(false), make_none(), make_string("int")))));
  // The None in the second place means that the method has no body, so it passes into the
  // definition tuple without a code object being made.
  IR method = make_tuple(nodes(make_string("m"), make_none(), make_bool(true)));
  // The tuple is compared by its repr, so a list in place of a tuple, or None in place of an empty
  // tuple, counts as a difference.
  struct Case {
    IR node;
    OpCode op;
    const char* tuple;
  };
  // A struct's third operand is read by its content: a list of method tuples gives methods, a
  // plain name gives a base, and a list of names gives type parameters. The fourth place of the
  // result varies likewise: a list there holds methods, a tuple holds type parameters. Once type
  // parameters are present, the bases (or None) come fifth and the methods sixth. A struct name
  // that is not a reference becomes '<struct>'.
  Case cases[] = {
      {op(IROpCode::OpStruct, nodes(make_ref("P"), clone_ir(fields))), OpCode::MakeStruct,
       "('P', [('x', True), ('y', False), ('z', False, 'int')], 1)"},
      {op(IROpCode::OpStruct, nodes(make_ref("P"), make_list({}), make_list(nodes(clone_ir(method))))), OpCode::MakeStruct,
       "('P', [], 0, [('m', None, True)])"},
      {op(IROpCode::OpStruct, nodes(make_ref("P"), make_list({}), make_ref("Base"))), OpCode::MakeStruct,
       "('P', [], 0, (), ('Base',))"},
      {op(IROpCode::OpStruct, nodes(make_ref("P"), make_list({}), make_list(nodes(make_ref("T"))))),
       OpCode::MakeStruct, "('P', [], 0, ('T',), None)"},
      {op(IROpCode::OpStruct, nodes(make_int(1), make_list({}), make_list({}))), OpCode::MakeStruct,
       "('<struct>', [], 0, [])"},
      {op(IROpCode::OpStruct, nodes(make_ref("P"), make_list({}), make_list(nodes(make_ref("T"))), make_none(),
                                    make_list(nodes(clone_ir(method))))),
       OpCode::MakeStruct, "('P', [], 0, ('T',), None, [('m', None, True)])"},
      {op(IROpCode::TraitDef, nodes(make_ref("T"), make_list(nodes(make_ref("U"))), make_list({}))), OpCode::MakeTrait,
       "('T', ['U'], (), 0)"},
      {op(IROpCode::TraitDef, nodes(make_ref("T"), make_list({}), make_list({}), make_list(nodes(clone_ir(method))))),
       OpCode::MakeTrait, "('T', [], (), 0, [('m', None, True)])"},
      {op(IROpCode::EnumDef, nodes(make_ref("E"), make_list(nodes(make_ref("A"), make_int(1))))), OpCode::MakeEnum,
       "('E', ('A', ''))"},
      {op(IROpCode::EnumDef, nodes(make_ref("E"), make_list({}))), OpCode::MakeEnum, "('E', ())"},
      {op(IROpCode::UnionDef,
          nodes(make_ref("U"), make_list(nodes(make_ref("T"))),
                make_list(nodes(make_tuple(nodes(make_ref("Some"),
                                                 make_list(nodes(make_tuple(nodes(make_ref("v"), make_string("T"))),
                                                                 make_ref("w"))))),
                                make_tuple(nodes(make_ref("None_"), make_list({}))))))),
       OpCode::MakeUnion, "('U', ('T',), (('Some', ('v', 'w'), ('T', '')), ('None_', (), ())))"},
      {op(IROpCode::UnionDef, nodes(make_ref("U"), make_list({}), make_list({}), make_list({}))), OpCode::MakeUnion,
       "('U', (), (), [])"},
  };
  // In the enum case the integer 1 is no name, yet it keeps its position as ''. In the union case
  // field names and types are parallel tuples, so the untyped w gets '' to stay aligned with v's
  // 'T'.
  for (const Case& c : cases) EXPECT_EQ(definition(c.node, c.op), c.tuple);

  // The defaults run before MakeStruct: 1 + 2 only.
  UnifiedState s;
  // The four instructions are two LoadConst, Add and MakeStruct. Compiling y's unused 3 would add
  // a fifth.
  ASSERT_TRUE(compile_node(s, NodeRef::of(op(IROpCode::OpStruct, nodes(make_ref("P"), clone_ir(fields))))));
  ASSERT_EQ(s.instructions.size(), 4u);
  EXPECT_EQ(s.instructions[2].op, OpCode::Add);

  // Methods with bodies become code objects named after the method.
  IR with_body = make_tuple(nodes(make_ref("get"), make_tuple(nodes(make_list(nodes(make_ref("self"))), make_ref("self")))));
  // A method with a body carries a (parameters, body) pair in its second place, where the bodiless
  // one above has None.
  UnifiedState t;
  ASSERT_TRUE(compile_node(t, NodeRef::of(op(IROpCode::OpStruct, nodes(make_ref("P"), make_list({}), make_list({}),
                                                                         make_none(), make_list(nodes(std::move(with_body))))))));
  // This reference has to outlive the lines below, because PyTuple_GET_ITEM and PyList_GET_ITEM
  // return borrowed pointers into the tuple.
  PyRef tuple = constant(t, t.instructions.back().arg);
  // With neither type parameters nor bases the method list is at index 3, although the methods
  // were passed as the fifth operand.
  PyObject* entry = PyList_GET_ITEM(PyTuple_GET_ITEM(tuple.get(), 3), 0);
  auto code = vm::code_object_record(PyTuple_GET_ITEM(entry, 1));
  ASSERT_TRUE(code);
  EXPECT_EQ((*code)->name, "get");
  EXPECT_EQ((*code)->nargs, 1u);
}

// Nodes of the wrong shape raise ValueError, whereas a trait with fields is well formed but
// forbidden and raises SyntaxError. The bad union variant is a list with a name and no field list.
TEST(UnifiedTypes, Errors) {
  EXPECT_EQ(error_of(op(IROpCode::TraitDef, nodes(make_ref("T"), make_list({}), make_list(nodes(make_ref("x"))))),
                     PyExc_SyntaxError),
            "trait 'T': fields not allowed (a trait declares methods; state belongs to the struct, carried by its own "
            "extends)");
  EXPECT_EQ(error_of(op(IROpCode::UnionDef, nodes(make_ref("U"), make_list({}))), PyExc_ValueError),
            "UnionDef: expected (name, type_params, variants)");
  EXPECT_EQ(error_of(op(IROpCode::UnionDef, nodes(make_ref("U"), make_list({}), make_list(nodes(make_list(nodes(make_ref("A"))))))),
                     PyExc_ValueError),
            "UnionDef: variant must be (name, fields)");
  EXPECT_EQ(error_of(op(IROpCode::OpStruct, nodes(make_ref("P"))), PyExc_ValueError), "OpStruct requires 2 operands");
  EXPECT_EQ(error_of(op(IROpCode::FnDef, nodes(make_ref("f"), make_list({}))), PyExc_ValueError),
            "FnDef requires 3 operands");
}

TEST(UnifiedNd, BroadcastNdAndFstrings) {
  struct Case {
    IR node;
    const char* code;
  };
  // Broadcast's operand combines two bits: 1 for a filter and 2 for an operand on the stack. The
  // integer 1 as is_filter does not count as true, so the third case gives 2 and not 3.
  // FormatValue's operand is twice the conversion, plus 1 when a format spec was loaded:
  // conversion 2 without a spec gives 4, conversion 0 with ">3" gives 1. A single f-string piece
  // needs no BuildString.
  Case cases[] = {
      {op(IROpCode::Broadcast, nodes(make_ref("xs"), make_ref("f"), make_none(), make_bool(false))),
       "LoadScope 0\nLoadScope 1\nBroadcast 0\n"},
      {op(IROpCode::Broadcast, nodes(make_ref("xs"), make_ref("f"), make_none(), make_bool(true))),
       "LoadScope 0\nLoadScope 1\nBroadcast 1\n"},
      {op(IROpCode::Broadcast, nodes(make_ref("xs"), make_ref("f"), make_int(2), make_int(1))),
       "LoadScope 0\nLoadScope 1\nLoadConst 0\nBroadcast 2\n"},
      {op(IROpCode::NdMap, nodes(make_ref("f"), make_none())), "LoadScope 0\nNdMap 1\n"},
      {op(IROpCode::NdRecursion, nodes(make_ref("f"), make_ref("n"))), "LoadScope 0\nLoadScope 1\nNdRecursion 0\n"},
      {op(IROpCode::NdMap, {}), "LoadConst 0\n"},
      {op(IROpCode::Fstring, nodes(make_string("A"), make_tuple(nodes(make_ref("x"), make_int(2), make_none())),
                                   make_string("B"))),
       "LoadConst 0\nLoadScope 0\nFormatValue 4\nLoadConst 1\nBuildString 3\n"},
      {op(IROpCode::Fstring, nodes(make_tuple(nodes(make_ref("x"), make_int(0), make_string(">3"))))),
       "LoadScope 0\nLoadConst 0\nFormatValue 1\n"},
      {op(IROpCode::Fstring, nodes(make_string("only"))), "LoadConst 0\n"},
      {op(IROpCode::Fstring, nodes(make_int(5))), "LoadConst 0\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(function_listing(c.node, false), c.code);
  EXPECT_EQ(error_of(op(IROpCode::Broadcast, nodes(make_ref("xs"), make_ref("f"), make_none())), PyExc_TypeError),
            "Broadcast requires 4 arguments: target, operator, operand, is_filter");
  UnifiedState s;
  // Compiled again because a listing shows only the constant's index. A piece that is neither a
  // string nor a tuple contributes an empty string, not its own text.
  ASSERT_TRUE(compile_node(s, NodeRef::of(op(IROpCode::Fstring, nodes(make_int(5))))));
  EXPECT_EQ(repr(constant(s, 0).get()), "''");
}

TEST(UnifiedPatterns, LiteralPatternValues) {
  struct Case {
    IR literal;
    const char* value;
  };
  // The values are worked out without emitting code, so a negative number, which arrives as Neg
  // over a literal, has to be folded here. The big integer exceeds 64 bits and must keep all its
  // digits.
  Case cases[] = {
      {make_int(3), "3"},
      {make_bytes({'x'}), "b'x'"},
      {make_big_int("123456789012345678901234567890"), "123456789012345678901234567890"},
      {make_imaginary("2"), "2j"},
      {op(IROpCode::Neg, nodes(make_int(1))), "-1"},
      {op(IROpCode::Neg, nodes(make_float(2.5))), "-2.5"},
      {make_none(), "None"},
  };
  for (const Case& c : cases) {
    auto value = literal_pattern_value(NodeRef::of(c.literal));
    ASSERT_TRUE(value) << c.value;
    EXPECT_EQ(repr(vm::to_pyobject(value->get()).get()), c.value);
  }
  // Anything that is no constant is refused, not matched as nil.
  IR refused[] = {op(IROpCode::Fstring, nodes(make_string("a"))), op(IROpCode::NdEmptyTopos, {}), make_ref("x")};
  // The f-string is refused even though its only piece is constant text: the kind of node counts,
  // not whether its value could be known.
  for (const IR& literal : refused) {
    auto value = literal_pattern_value(NodeRef::of(literal));
    ASSERT_FALSE(value);
    EXPECT_TRUE(value.error().matches(PyExc_SyntaxError));
  }
}

}  // namespace
}  // namespace velmor::compiler
