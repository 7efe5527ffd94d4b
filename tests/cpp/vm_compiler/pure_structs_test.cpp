// Struct, trait, enum and union definitions in the pure compiler: the descriptor constants,
// the defaults pushed before MakeStruct, methods compiled into function_codes, and the errors.
#include <gtest/gtest.h>

#include <string>

#include "core/ir/ir.h"
#include "pure_compiler_support.h"

namespace velmor::engine {
namespace {

using namespace velmor::engine::testing;
using ir::IROpCode;

// Builds a method entry as a (name, lambda, static flag) tuple. The lambda takes self and returns
// it, so it always compiles; each one adds a code to function_codes, which is why the descriptors
// below show fn#0, fn#1 and so on in the order the entries are written.
ir::IR method(const char* name, bool is_static = false) {
  return tuple(str(name), op(IROpCode::OpLambda, nodes(list(ref("self")), block(ref("self")))), ir::make_bool(is_static));
}
// x is always marked as having no default, so a case varies only the second field. y is taken by
// value and moved into the tuple.
ir::IR fields_xy(ir::IR y) { return tuple(tuple(str("x"), ir::make_bool(false)), std::move(y)); }
// A field entry holds the name, the defaulted mark and the default expression. The expression does
// not go into the descriptor: it is compiled to a push ahead of MakeStruct, hence the LoadConst 0
// in the listings that use this field.
ir::IR y_default() { return tuple(str("y"), ir::make_bool(true), ir::make_int(1)); }

// The name serves only the failure message. In code, the operand of a Make instruction is the
// index of the descriptor in the constants: with one default, the constant 1 takes slot 0 and the
// descriptor slot 1, so the listing says MakeStruct 1.
struct Case {
  const char* name;
  ir::IR prog;
  std::string code;
  std::string consts;
};

// Compares the module's own code and constants, not the bodies of methods. EXPECT is used rather
// than ASSERT so that a mismatch in one case still lets the remaining ones run.
void check(Case* begin, Case* end) {
  for (Case* c = begin; c != end; ++c) {
    auto code = compile_ok(c->prog);
    EXPECT_EQ(listing(code), c->code) << c->name;
    EXPECT_EQ(constants(code), c->consts) << c->name;
  }
}

// A descriptor starts with name, fields and the number of defaults; traits, base and methods
// follow only when given. With three operands, the shape of the third decides: an identifier is
// the base, a list of names the traits, a list of entries the methods. With five, position
// decides. An entry whose function is None is kept with nil and uses up no function index, so the
// entry after 'abstract' is fn#1, not fn#2.
TEST(PureStructs, StructDescriptors) {
  Case cases[] = {
      {"fields x and y = 1", program(op(IROpCode::OpStruct, nodes(str("P"), fields_xy(y_default())))),
       "LoadConst 0\nMakeStruct 1\nHalt 0\n", "1 | ('P', (('x', false), ('y', true)), 1)"},
      {"a type text on y",
       program(op(IROpCode::OpStruct, nodes(str("P"), fields_xy(tuple(str("y"), ir::make_bool(true), ir::make_int(1),
                                                                          str("int")))))),
       "LoadConst 0\nMakeStruct 1\nHalt 0\n", "1 | ('P', (('x', false), ('y', true, 'int')), 1)"},
      {"a third operand that is a name is the base",
       program(op(IROpCode::OpStruct, nodes(str("P"), tuple(), ir::make_identifier("B")))), "MakeStruct 0\nHalt 0\n",
       "('P', (), 0, (), ('B'))"},
      {"a third operand that lists names is the traits",
       program(op(IROpCode::OpStruct, nodes(str("P"), tuple(), list(ref("T1"), ref("T2"))))), "MakeStruct 0\nHalt 0\n",
       "('P', (), 0, ('T1', 'T2'), nil)"},
      {"an empty third operand adds nothing", program(op(IROpCode::OpStruct, nodes(str("P"), tuple(), list()))),
       "MakeStruct 0\nHalt 0\n", "('P', (), 0)"},
      {"a third operand of method entries is the methods",
       program(op(IROpCode::OpStruct,
                  nodes(str("P"), tuple(), list(method("m"), tuple(str("abstract"), ir::make_none()), method("s", true))))),
       "MakeStruct 0\nHalt 0\n", "('P', (), 0, [('m', fn#0, false), ('abstract', nil, false), ('s', fn#1, true)])"},
      {"five operands: traits, a missing base, methods",
       program(op(IROpCode::OpStruct, nodes(ir::make_int(0), tuple(), list(str("T")), ir::make_none(), list()))),
       "MakeStruct 0\nHalt 0\n", "('<struct>', (), 0, ('T'), nil, [])"},
      // Marked defaulted without a default: listed as not defaulted, so the count stays equal
      // to the values pushed.
      {"a defaulted field without its default",
       program(op(IROpCode::OpStruct, nodes(str("P"), fields_xy(tuple(str("y"), ir::make_bool(true)))))),
       "MakeStruct 0\nHalt 0\n", "('P', (('x', false), ('y', false)), 0)"},
  };
  check(std::begin(cases), std::end(cases));
}

// Goes through the parser instead of hand-built IR, so it also fails if the parser and the
// compiler stop agreeing on the operand layout of a struct.
TEST(PureStructs, StructFromSource) {
  auto out = compile_program_ok(parse_program(
      "struct Point implements(Shape) {\n  x: int\n  y: int = 0\n  area(self): float => { 0.0 }\n"
      "  @static origin() => { Point(0, 0) }\n}\n"));
  EXPECT_EQ(listing(out.code), "LoadConst 0\nMakeStruct 1\nHalt 0\n");
  // The count is 1 because only y has a default. No base is written, yet nil holds its place,
  // since the traits and methods around it are told apart by position. The @static mark becomes
  // the true at the end of the origin entry.
  EXPECT_EQ(constants(out.code),
            "0 | ('Point', (('x', false, 'int'), ('y', true, 'int')), 1, ('Shape'), nil, "
            "[('area', fn#0, false), ('origin', fn#1, true)])");
  // The size must hold before the elements are read, so this one is an ASSERT. Methods are
  // numbered in the order they are written, so fn#0 in the descriptor is area.
  ASSERT_EQ(out.function_codes.size(), 2u);
  EXPECT_EQ(out.function_codes[0].name, "area");
  // self is counted as an ordinary parameter.
  EXPECT_EQ(out.function_codes[0].nargs, 1u);
  EXPECT_TRUE(out.function_codes[0].ir_payload);
}

// Traits always list their fields as an empty tuple and a count of 0. Unlike struct methods, union
// methods carry no static flag, and one without a function is dropped, so 'get' is still fn#0
// after the skipped 'none'.
TEST(PureStructs, TraitEnumAndUnionDescriptors) {
  // The compiler splits the fields of a variant into two tuples of equal length, names and type
  // texts. For Both, left has no type and gives '', right gives 'int', and the integer is dropped
  // because it names nothing: ('left', 'right'), ('', 'int'). Nothing has an empty field list and
  // is kept, while short has no field list at all and is left out.
  ir::IR union_variants = list(tuple(str("Some"), list(tuple(str("value"), str("T")))),
                               tuple(str("Both"), list(ref("left"), tuple(ref("right"), str("int")), ir::make_int(1))),
                               tuple(str("Nothing"), list()), tuple(str("short")));
  // union_variants is moved into its case, so no other entry of this table can use it.
  Case cases[] = {
      {"a trait without fields and methods", program(op(IROpCode::TraitDef, nodes(str("T"), list(str("A")), tuple()))),
       "MakeTrait 0\nHalt 0\n", "('T', ('A'), (), 0)"},
      {"a trait with methods", program(op(IROpCode::TraitDef, nodes(str("T"), list(), list(), list(method("m"))))),
       "MakeTrait 0\nHalt 0\n", "('T', (), (), 0, [('m', fn#0, false)])"},
      {"an enum drops variants that are not names",
       program(op(IROpCode::EnumDef, nodes(str("Color"), tuple(str("Red"), ir::make_int(1), ref("Blue"))))),
       "MakeEnum 0\nHalt 0\n", "('Color', ('Red', 'Blue'))"},
      {"a union without methods", program(op(IROpCode::UnionDef, nodes(str("U"), list(str("T")), std::move(union_variants)))),
       "MakeUnion 0\nHalt 0\n",
       "('U', ('T'), (('Some', ('value'), ('T')), ('Both', ('left', 'right'), ('', 'int')), ('Nothing', (), ())))"},
      {"a union whose method list is empty has three items",
       program(op(IROpCode::UnionDef, nodes(str("U"), list(), list(), list()))), "MakeUnion 0\nHalt 0\n", "('U', (), ())"},
      {"a union method without a function is skipped",
       program(op(IROpCode::UnionDef,
                  nodes(str("U"), list(), list(), list(tuple(str("none"), ir::make_none()), method("get"))))),
       "MakeUnion 0\nHalt 0\n", "('U', (), (), [('get', fn#0)])"},
      {"a union of its name alone", program(op(IROpCode::UnionDef, nodes(str("U")))), "MakeUnion 0\nHalt 0\n",
       "('U', (), ())"},
  };
  check(std::begin(cases), std::end(cases));
}

// The minimum operand counts differ by opcode: 2 for OpStruct and EnumDef, 3 for TraitDef and 1
// for UnionDef, which is why a union of its name alone compiles above. The two short method
// entries, one a tuple in a struct and one a list in a union, must give the same message.
TEST(PureStructs, Errors) {
  struct ErrorCase {
    ir::IR prog;
    std::string text;
  };
  ErrorCase cases[] = {
      {program(op(IROpCode::TraitDef, nodes(str("T"), list(), list(str("x"))))),
       "SyntaxError: trait 'T': fields not allowed (a trait declares methods; state belongs to the struct, carried by "
       "its own extends)"},
      {program(op(IROpCode::OpStruct, nodes(str("P")))),
       "SyntaxError: VarezError: malformed IR: OpStruct needs at least 2 operands, got 1"},
      {program(op(IROpCode::TraitDef, nodes(str("T"), list()))),
       "SyntaxError: VarezError: malformed IR: TraitDef needs at least 3 operands, got 2"},
      {program(op(IROpCode::EnumDef, nodes(str("E")))),
       "SyntaxError: VarezError: malformed IR: EnumDef needs at least 2 operands, got 1"},
      {program(op(IROpCode::UnionDef)), "SyntaxError: VarezError: malformed IR: UnionDef needs at least 1 operands, got 0"},
      {program(op(IROpCode::OpStruct, nodes(str("P"), tuple(), list(tuple(str("m")))))),
       "SyntaxError: VarezError: malformed IR: method entry needs at least 2 operands, got 1"},
      {program(op(IROpCode::UnionDef, nodes(str("U"), list(), list(), list(list(str("m")))))),
       "SyntaxError: VarezError: malformed IR: method entry needs at least 2 operands, got 1"},
      // A field default that does not compile ends the definition.
      {program(op(IROpCode::OpStruct, nodes(str("P"), tuple(tuple(str("x"), ir::make_bool(true), op(IROpCode::PushPeek)))))),
       "NotImplemented: PureCompiler: cannot compile IR opcode: PushPeek"},
  };
  // The whole text is compared, including the prefix that separates a SyntaxError from an opcode
  // that is NotImplemented.
  for (auto& c : cases) EXPECT_EQ(compile_error_text(c.prog), c.text);
}

}  // namespace
}  // namespace velmor::engine
