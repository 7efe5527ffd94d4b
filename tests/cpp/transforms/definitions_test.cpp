// Definition statements: the positional layouts the VM builders read (structs, traits, enums,
// unions), and the declaration checks with their exact texts and offsets.
#include <string_view>

#include <gtest/gtest.h>

#include "transform_fixture.h"

namespace velmor::parser {
namespace {

// Pairs source texts with the exact text their transformation must produce, either a printed
// instruction tree or a failure with its byte offset. The two tables are walked by one loop each,
// which passes the source through transform_text and compares strings. The layouts are positional,
// so a shifted argument changes what a reader of that position gets, and the comparison covers
// placeholders and byte ranges as well as names. A new case is a new row and needs no new test.
struct Row {
  // A view of a string literal, which lives for the whole run, so the tables can be constexpr and
  // own nothing. Whitespace and line breaks matter: the expected offsets count bytes from the
  // start of this text, so one more space moves the offsets after it.
  std::string_view source;
  // Holds the complete output. A success starts with the instruction, such as "Op { opcode:
  // OpStruct", and a failure with "@at:" and an offset, so a row that fails where it should
  // succeed shows its error text in the mismatch.
  std::string_view expected;
};

// A struct field is name, has-default flag, default, type: y: int = 0 gives "y", true, 0, "int".
// Later arguments force placeholders for earlier ones: implements alone ends at the third
// argument, extends alone puts an empty list before its bases, and methods without either are
// preceded by List([]) and None. Without any of them only name and fields remain. A method is
// name, lambda, static flag; an abstract one has None for the lambda and a fourth element with
// parameters and return type. Union methods are just name and lambda.
constexpr Row kLayoutRows[] = {
    // Structs: trailing arguments appear only as far as implements, extends and methods need them.
    {"struct Point { x: int; y: int = 0 }",
     "Op { opcode: OpStruct, args: [String(\"Point\"), Tuple([Tuple([String(\"x\"), Bool(false), None, String(\"int\")]), Tuple([String(\"y\"), Bool(true), Int(0), String(\"int\")])])], kwargs: {}, tail: false, start_byte: 0, end_byte: 35 }"},
    {"struct Point { x\n  norm(self): float => { self.x }\n}",
     "Op { opcode: OpStruct, args: [String(\"Point\"), Tuple([Tuple([String(\"x\"), Bool(false), None, None])]), List([]), None, List([Tuple([String(\"norm\"), Op { opcode: OpLambda, args: [Tuple([Tuple([String(\"self\"), None, None])]), Op { opcode: OpBlock, args: [Op { opcode: GetAttr, args: [Ref(\"self\", 42, 46), String(\"x\")], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }], kwargs: {}, tail: false, start_byte: 40, end_byte: 50 }, String(\"float\")], kwargs: {}, tail: false, start_byte: 19, end_byte: 50 }, Bool(false)])])], kwargs: {}, tail: false, start_byte: 0, end_byte: 52 }"},
    {"struct P implements(Show, Eq) { x }",
     "Op { opcode: OpStruct, args: [String(\"P\"), Tuple([Tuple([String(\"x\"), Bool(false), None, None])]), List([String(\"Show\"), String(\"Eq\")])], kwargs: {}, tail: false, start_byte: 0, end_byte: 35 }"},
    {"struct P extends(Base) { x }",
     "Op { opcode: OpStruct, args: [String(\"P\"), Tuple([Tuple([String(\"x\"), Bool(false), None, None])]), List([]), List([String(\"Base\")])], kwargs: {}, tail: false, start_byte: 0, end_byte: 28 }"},
    {"struct P implements(Show) extends(A, B) { x = 1 }",
     "Op { opcode: OpStruct, args: [String(\"P\"), Tuple([Tuple([String(\"x\"), Bool(true), Int(1), None])]), List([String(\"Show\")]), List([String(\"A\"), String(\"B\")])], kwargs: {}, tail: false, start_byte: 0, end_byte: 49 }"},
    {"struct Empty { }",
     "Op { opcode: OpStruct, args: [String(\"Empty\"), Tuple([])], kwargs: {}, tail: false, start_byte: 0, end_byte: 16 }"},
    {"struct V {\n  op +(self, other) => { 1 }\n  op -(self) => { 2 }\n  op not in(self, o) => { 3 }\n  op ==(self, o): bool => { 4 }\n}",
     "Op { opcode: OpStruct, args: [String(\"V\"), Tuple([]), List([]), None, List([Tuple([String(\"op_add\"), Op { opcode: OpLambda, args: [Tuple([Tuple([String(\"self\"), None, None]), Tuple([String(\"other\"), None, None])]), Op { opcode: OpBlock, args: [Int(1)], kwargs: {}, tail: false, start_byte: 34, end_byte: 39 }], kwargs: {}, tail: false, start_byte: 13, end_byte: 39 }, Bool(false)]), Tuple([String(\"op_neg\"), Op { opcode: OpLambda, args: [Tuple([Tuple([String(\"self\"), None, None])]), Op { opcode: OpBlock, args: [Int(2)], kwargs: {}, tail: false, start_byte: 56, end_byte: 61 }], kwargs: {}, tail: false, start_byte: 42, end_byte: 61 }, Bool(false)]), Tuple([String(\"op_not_in\"), Op { opcode: OpLambda, args: [Tuple([Tuple([String(\"self\"), None, None]), Tuple([String(\"o\"), None, None])]), Op { opcode: OpBlock, args: [Int(3)], kwargs: {}, tail: false, start_byte: 86, end_byte: 91 }], kwargs: {}, tail: false, start_byte: 64, end_byte: 91 }, Bool(false)]), Tuple([String(\"op_eq\"), Op { opcode: OpLambda, args: [Tuple([Tuple([String(\"self\"), None, None]), Tuple([String(\"o\"), None, None])]), Op { opcode: OpBlock, args: [Int(4)], kwargs: {}, tail: false, start_byte: 118, end_byte: 123 }, String(\"bool\")], kwargs: {}, tail: false, start_byte: 94, end_byte: 123 }, Bool(false)])])], kwargs: {}, tail: false, start_byte: 0, end_byte: 125 }"},
    {"struct S {\n  @abstract area(self): float => { 1 }\n  @static make(n: int = 0) => { S() }\n  @memo @static cached() => { 1 }\n}",
     "Op { opcode: OpStruct, args: [String(\"S\"), Tuple([]), List([]), None, List([Tuple([String(\"area\"), None, Bool(false), Tuple([Tuple([Tuple([String(\"self\"), None, None])]), String(\"float\")])]), Tuple([String(\"make\"), Op { opcode: OpLambda, args: [Tuple([Tuple([String(\"n\"), Int(0), String(\"int\")])]), Op { opcode: OpBlock, args: [Call { func: Ref(\"S\", 82, 83), args: [], kwargs: {}, start_byte: 82, end_byte: 85, tail: false }], kwargs: {}, tail: false, start_byte: 80, end_byte: 87 }], kwargs: {}, tail: false, start_byte: 52, end_byte: 87 }, Bool(true)]), Tuple([String(\"cached\"), Op { opcode: OpLambda, args: [Tuple([]), Op { opcode: OpBlock, args: [Int(1)], kwargs: {}, tail: false, start_byte: 116, end_byte: 121 }], kwargs: {}, tail: false, start_byte: 90, end_byte: 121 }, Bool(true)])])], kwargs: {}, tail: false, start_byte: 0, end_byte: 123 }"},
    // Traits: parents, an empty field tuple, methods with List parameters and lambdas at 0..0.
    {"trait Shape { area(self) => { 1 } }",
     "Op { opcode: TraitDef, args: [String(\"Shape\"), List([]), Tuple([]), List([Tuple([String(\"area\"), Op { opcode: OpLambda, args: [List([Tuple([String(\"self\"), None, None])]), Op { opcode: OpBlock, args: [Int(1)], kwargs: {}, tail: false, start_byte: 28, end_byte: 33 }], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }, Bool(false)])])], kwargs: {}, tail: false, start_byte: 0, end_byte: 35 }"},
    {"trait Named extends(A, B) { @abstract name(self): str }",
     "Op { opcode: TraitDef, args: [String(\"Named\"), List([String(\"A\"), String(\"B\")]), Tuple([]), List([Tuple([String(\"name\"), None, Bool(false), Tuple([List([Tuple([String(\"self\"), None, None])]), String(\"str\")])])])], kwargs: {}, tail: false, start_byte: 0, end_byte: 55 }"},
    {"trait Marker { }",
     "Op { opcode: TraitDef, args: [String(\"Marker\"), List([]), Tuple([])], kwargs: {}, tail: false, start_byte: 0, end_byte: 16 }"},
    // Enums and unions.
    {"enum Color { Red; Green\n  Blue }",
     "Op { opcode: EnumDef, args: [String(\"Color\"), Tuple([String(\"Red\"), String(\"Green\"), String(\"Blue\")])], kwargs: {}, tail: false, start_byte: 0, end_byte: 32 }"},
    {"union Result[T, E] { Ok(value: T)\n  Err(error: E) }",
     "Op { opcode: UnionDef, args: [String(\"Result\"), List([String(\"T\"), String(\"E\")]), List([Tuple([String(\"Ok\"), List([Tuple([String(\"value\"), String(\"T\")])])]), Tuple([String(\"Err\"), List([Tuple([String(\"error\"), String(\"E\")])])])])], kwargs: {}, tail: false, start_byte: 0, end_byte: 51 }"},
    {"union Shape {\n  Circle(r: float)\n  Square(side)\n  Dot\n  area(self): float => { 0 }\n}",
     "Op { opcode: UnionDef, args: [String(\"Shape\"), List([]), List([Tuple([String(\"Circle\"), List([Tuple([String(\"r\"), String(\"float\")])])]), Tuple([String(\"Square\"), List([Tuple([String(\"side\"), None])])]), Tuple([String(\"Dot\"), List([])])]), List([Tuple([String(\"area\"), Op { opcode: OpLambda, args: [Tuple([Tuple([String(\"self\"), None, None])]), Op { opcode: OpBlock, args: [Int(0)], kwargs: {}, tail: false, start_byte: 77, end_byte: 82 }, String(\"float\")], kwargs: {}, tail: false, start_byte: 56, end_byte: 82 }])])], kwargs: {}, tail: false, start_byte: 0, end_byte: 84 }"},
};

// The offset points at the offending declaration, not at the enclosing statement. In "struct P {
// x: int = 0\n  y }" the field x starts at 11 and its text ends at 21, the line break and two
// spaces take three more bytes, and y is reported at 24. For a duplicate it is the second
// occurrence: the last A of "enum E { A; B; A }" stands at 15. An enum or union without variants
// has no member to point at and reports 0, the start of the statement.
constexpr Row kDefinitionErrorRows[] = {
    // Field order and operator methods.
    {"struct P { x: int = 0\n  y }", "@at:24 non-default field 'y' follows default field"},
    {"struct P { x = 1\n y = 2\n z: int }", "@at:25 non-default field 'z' follows default field"},
    {"struct V { op ~(self, other) => { 1 } }", "@at:11 invalid operator '~' with 2 param(s)"},
    {"struct V { op ==(self) => { 1 } }", "@at:11 invalid operator '==' with 1 param(s)"},
    // Method decorators and bodies, in the order the checks run.
    {"struct S { @static init() => { 1 } }", "@at:11 init cannot be static"},
    {"struct S { @abstract init(self) }", "@at:11 init cannot be abstract"},
    {"struct S { @abstract @static init() }", "@at:11 init cannot be abstract"},
    {"struct S { area(self) }", "@at:11 method 'area' has no body (add @abstract or => {...})"},
    {"trait T { area(self) }", "@at:10 trait method 'area' has no body (add @abstract or => {...})"},
    {"struct S { m(self) => { 1 }\n  m2() }", "@at:30 method 'm2' has no body (add @abstract or => {...})"},
    {"struct S { @static make(self) => { 1 } }", "@at:11 @static method 'make' must not have 'self' parameter"},
    {"struct S { @static make(self) }", "@at:11 method 'make' has no body (add @abstract or => {...})"},
    // Traits declare no fields; the field's own errors come first.
    {"trait T { x: int }",
     "@at:10 trait 'T': field 'x' not allowed (a trait declares methods; move the field to the struct, or to a "
     "base struct it extends)"},
    {"trait T { x: int = o.__class__ }",
     "@at:21 Compilation error: SyntaxError: special attribute '__class__' is not accessible from Velmor"},
    // Enums.
    {"enum E { A; B; A }", "@at:15 enum 'E': duplicate variant 'A'"},
    {"enum E { }", "@at:0 enum 'E' must have at least one variant"},
    // Unions.
    {"union U { A\n  A() => { 1 } }", "@at:14 union 'U': method 'A' collides with a variant of the same name"},
    {"union U { A\n  init() => { 1 } }", "@at:14 union 'U': no init method -- the variants are the constructors"},
    {"union U { A\n  m() => { 1 }\n  m() => { 2 } }", "@at:29 union 'U': duplicate method 'm'"},
    {"union U { A; B; A }", "@at:16 union 'U': duplicate variant 'A'"},
    {"union U { A(x: int, x) }", "@at:20 union 'U' variant 'A': duplicate field 'x'"},
    {"union U { }", "@at:0 union 'U' must have at least one variant"},
    // Special names cannot be declared as fields, methods or variants.
    {"struct S { __dict__ }",
     "@at:11 Compilation error: SyntaxError: cannot declare '__dict__': the name would not be readable back"},
    {"struct S { __init__(self) => { 1 } }",
     "@at:11 Compilation error: SyntaxError: cannot declare '__init__': the name would not be readable back"},
    {"enum E { __class__ }",
     "@at:9 Compilation error: SyntaxError: cannot declare '__class__': the name would not be readable back"},
    {"union U { __mro__ }",
     "@at:10 Compilation error: SyntaxError: cannot declare '__mro__': the name would not be readable back"},
    {"union U { A(__new__) }",
     "@at:12 Compilation error: SyntaxError: cannot declare '__new__': the name would not be readable back"},
};

// Operator methods are named by symbol and parameter count together, self included: op + with two
// parameters becomes op_add, op - with self alone becomes op_neg, and the two words of not in
// become op_not_in. Struct and trait methods differ in print although their syntax is the same: a
// struct's lambda has a Tuple of parameters and its real byte range, decorators included, while a
// trait's has a List and the range 0 to 0.
TEST(TransformDefinitions, LayoutsAreExact) {
  // Rows do not depend on each other, and EXPECT_EQ lets the loop go on after a mismatch, so one
  // run reports all layouts that changed.
  for (const Row& row : kLayoutRows) {
    // The source is added to the message because a mismatch between two long trees does not say
    // which row it came from.
    EXPECT_EQ(testing::transform_text(row.source), row.expected) << "source: " << row.source;
  }
}

// Some rows break two rules at once to fix which is reported. "@abstract @static init()" is
// rejected for being abstract, "@static make(self)" without a body for the missing body and not
// for self, and a trait field with a bad default for the default at 21 and not for the field at
// 10. Reordering the checks changes these texts even if the same programs are still rejected.
TEST(TransformDefinitions, DeclarationChecksFailWithTheirTexts) {
  for (const Row& row : kDefinitionErrorRows) {
    // Offset and message are compared as one string, so the right error at the wrong place fails
    // too.
    EXPECT_EQ(testing::transform_text(row.source), row.expected) << "source: " << row.source;
  }
}

// The struct's own name is not a declared member name: only fields, methods and variants are
// checked against the special names.
TEST(TransformDefinitions, StructNameIsNotChecked) {
  // The same name is refused as an enum variant in the table above. Here it passes through
  // unchanged as the first argument, and the range 0 to 22 covers the whole statement.
  EXPECT_EQ(testing::transform_text("struct __class__ { x }"),
            "Op { opcode: OpStruct, args: [String(\"__class__\"), Tuple([Tuple([String(\"x\"), Bool(false), None, "
            "None])])], kwargs: {}, tail: false, start_byte: 0, end_byte: 22 }");
}

}  // namespace
}  // namespace velmor::parser
