// The full-form reader: what it accepts, and the exact text and position of every error.
#include <gtest/gtest.h>

#include "core/ir/ir_json_reader.h"
#include "core/ir/ir_json_writer.h"
#include "ir_test_support.h"

namespace velmor::ir {
namespace {

using test::nodes;
using test::op;

// Feeds JSON texts to ir_read_json and checks either the tree that comes back or the complete
// error string. read_ok and read_error wrap the call so that a case fits on one line, and the
// error cases compare wording and position together, so a reader that stops one character earlier
// or later fails. The nesting tests build their input by repetition to sit just inside and just
// outside the depth limit. The float tests start from a node instead, passing it through to_json
// before reading it.
IR read_ok(std::string_view text) {
  auto r = ir_read_json(text);
  EXPECT_TRUE(r.has_value()) << text << "\n-> " << (r ? "" : r.error());
  // The failure is already recorded by the EXPECT above, which does not stop the test, so a
  // default IR is returned to let the caller's comparison run without dereferencing an empty
  // result.
  return r ? std::move(*r) : IR();
}

// A successful read comes back as "<read>", which equals none of the expected texts, so input that
// is wrongly accepted shows up as an ordinary mismatch.
std::string read_error(std::string_view text) {
  auto r = ir_read_json(text);
  return r ? "<read>" : r.error();
}

std::string all_opcode_names() {
  std::string out = "one of ";
  // Opcode values start at 1 and the count itself is the last one, hence the inclusive bound. The
  // message lists names in numeric order, so the names must be joined in that order too.
  for (int k = 1; k <= kIROpCodeCount; ++k) {
    if (k > 1) out += ", ";
    out += "`" + std::string(ir_opcode_name(static_cast<IROpCode>(k))) + "`";
  }
  return out;
}

// Starts with a comma and ends with two braces, closing both the Op's fields and its wrapper
// object. The text before it must therefore stop right after a complete field with exactly those
// two objects still open.
constexpr std::string_view kOpTail = R"(,"tail":false,"start_byte":0,"end_byte":0}})";

TEST(IrJsonReader, AcceptedForms) {
  // The one tree that the six spellings below must equal: no arguments or keywords, not a tail,
  // both byte positions zero.
  const IR add = op(IROpCode::Add, {});
  // Object form in any field order, unknown keys skipped, array form, opcode as {"Name":null}.
  EXPECT_EQ(read_ok(R"({"Op":{"opcode":"Add","args":[],"kwargs":{},"tail":false,"start_byte":0,"end_byte":0}})"), add);
  EXPECT_EQ(read_ok(R"({"Op":{"end_byte":0,"kwargs":{},"start_byte":0,"tail":false,"args":[],"opcode":"Add"}})"), add);
  // The unknown key's value mixes an array, numbers, a string, literals and an empty object, so
  // skipping has to step over nested values and still find the next field.
  EXPECT_EQ(read_ok(R"({"Op":{"comment":{"x":[1,-2.5e3,"s",null,true,{}]},"opcode":"Add","args":[],"kwargs":{})" +
                    std::string(kOpTail)),
            add);
  // The array form is positional: opcode, args, kwargs, tail, start_byte, end_byte. It needs all
  // six; the error table has a three-element one refused.
  EXPECT_EQ(read_ok(R"({"Op":["Add",[],{},false,0,0]})"), add);
  EXPECT_EQ(read_ok(R"({"Op":{"opcode":{"Add":null},"args":[],"kwargs":{})" + std::string(kOpTail)), add);

  // A variant without content may be a bare string or an object holding null. Variants with
  // content have no bare form: "Int" alone is an error.
  EXPECT_EQ(read_ok(R"("None")"), make_none());
  EXPECT_EQ(read_ok(R"({"None":null})"), make_none());
  EXPECT_EQ(read_ok(R"({"PatternWildcard":null})"), make_pattern_wildcard());
  // The digits alone are 2^63, one more than the largest positive i64, so reading them as a signed
  // number first and negating afterwards would overflow.
  EXPECT_EQ(read_ok(" \t\r\n{ \"Int\" : -9223372036854775808 }\n "), make_int(std::numeric_limits<std::int64_t>::min()));
  // Float takes an integer token, but the reverse does not hold: Int refuses 2.0 even though its
  // value is whole.
  EXPECT_EQ(read_ok(R"({"Float":2})"), make_float(2.0));
  EXPECT_EQ(read_ok(R"({"Float":-0})"), make_float(-0.0));
  // Too small a number rounds to zero, while too large a one, such as 1e400, is an error. A zero
  // mantissa stays zero however large its exponent, as the next case shows.
  EXPECT_EQ(read_ok(R"({"Float":1e-400})"), make_float(0.0));
  EXPECT_EQ(read_ok(R"({"Float":0e999999999999})"), make_float(0.0));
  EXPECT_EQ(read_ok(R"({"Ref":["x",-1,-1]})"), make_ref("x", -1, -1));
  // The surrogate pair joins into one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which
  // is four bytes in UTF-8. Encoding each half by itself would give invalid text.
  EXPECT_EQ(read_ok(R"({"String":"\u00e9\ud83d\ude00\/\b"})"), make_string("é\xF0\x9F\x98\x80/\b"));

  // kwargs keep text order; a repeated key keeps its first place and its last value.
  IR kw = read_ok(R"({"Op":{"opcode":"Call","args":[],"kwargs":{"a":{"Int":1},"b":{"Int":2},"a":{"Int":3}})" +
                  std::string(kOpTail));
  ASSERT_EQ(kw.op().kwargs.size(), 2u);
  EXPECT_EQ(kw.op().kwargs.begin()->first, "a");
  EXPECT_EQ(kw.op().kwargs.begin()->second, make_int(3));

  // Optional fields may be left out and are written back as null.
  IR b = read_ok(R"({"Broadcast":{"operator":{"Identifier":"f"},"broadcast_type":"Unary"}})");
  // A missing target or operand becomes nullopt, which is different from holding a None node.
  EXPECT_EQ(b, make_broadcast({std::nullopt, make_identifier("f"), std::nullopt, BroadcastType::Unary}));
  EXPECT_EQ(to_json(b, JsonStyle::Compact),
            R"({"Broadcast":{"target":null,"operator":{"Identifier":"f"},"operand":null,"broadcast_type":"Unary"}})");
  EXPECT_EQ(read_ok(R"({"PatternStruct":{"name":"P","fields":[]}})"), make_pattern_struct({"P", std::nullopt, {}}));
}

TEST(IrJsonReader, ErrorTexts) {
  // Owning strings, because some cases are joined from temporaries; a string_view into those would
  // dangle once the array is built.
  struct Case {
    std::string input;
    std::string error;
  };
  // These 32 characters are the base for columns in the cases that use it. With "kwargs":{1:2}
  // appended, the brace is column 42 and the bad key column 43.
  const std::string op_head = R"({"Op":{"opcode":"Add","args":[],)";
  // Columns count from 1. At the end of input the column is the number of characters read, so
  // three spaces give 3. A scalar of the wrong type is reported at its last character ({"Int":2.0}
  // gives 10), an array or object just before its opening bracket ({"Int":[1]} gives 7). Some
  // content errors carry no position at the top level but gain one inside a container: "Int" alone
  // has none, while in a List it is reported at column 15, the character after the element.
  const Case cases[] = {
      // syntax
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"Int":1} x)", "trailing characters at line 1 column 11"},
      {R"({"Int":)", "EOF while parsing a value at line 1 column 7"},
      {R"({"List":[)", "EOF while parsing a list at line 1 column 9"},
      {R"({"Op":{)", "EOF while parsing an object at line 1 column 7"},
      {R"({"Int":1)", "EOF while parsing an object at line 1 column 8"},
      {R"({"String":"a)", "EOF while parsing a string at line 1 column 12"},
      {R"({"Int" 1})", "expected `:` at line 1 column 8"},
      {R"({"List":[{"Int":1} {"Int":2}]})", "expected `,` or `]` at line 1 column 20"},
      {R"({"Op":{"opcode":"Add" "args":[]}})", "expected `,` or `}` at line 1 column 23"},
      {R"({"Bool":tru})", "expected ident at line 1 column 12"},
      {R"([1])", "expected value at line 1 column 1"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({"Int":1,"x":2})", "expected value at line 1 column 8"},
      {R"({"Op":{"opcode":5}})", "expected value at line 1 column 17"},
      {R"({"PatternLiteral":5})", "expected value at line 1 column 19"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {op_head + R"("kwargs":{1:2}}})", "key must be a string at line 1 column 43"},
      {R"({"List":[{"Int":1},]})", "trailing comma at line 1 column 20"},
      {op_head + R"("kwargs":{},}})", "trailing comma at line 1 column 45"},
      {R"({"Op":["Add",[],{},false,0,0,]})", "trailing comma at line 1 column 30"},
      {R"({"Op":["Add",[],{},false,0,0,1]})", "trailing characters at line 1 column 30"},
      {R"({"String":"\x"})", "invalid escape at line 1 column 13"},
      {R"({"String":"\u12"})", "unexpected end of hex escape at line 1 column 16"},
      {R"({"String":"\uDC00"})", "invalid unicode code point at line 1 column 17"},
      {R"({"String":"\uD800x"})", "lone leading surrogate in hex escape at line 1 column 18"},
      {R"({"String":"\uD800\u0041"})", "lone leading surrogate in hex escape at line 1 column 23"},
      {"{\"String\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"{\"String\":\"\xFF\"}", "invalid unicode code point at line 1 column 13"},
      {R"({"Int":01})", "invalid number at line 1 column 9"},
      {R"({"Int":-})", "invalid number at line 1 column 9"},
      {R"({"Float":1.})", "invalid number at line 1 column 12"},
      {R"({"Float":1e})", "invalid number at line 1 column 12"},
      {R"({"Float":1e400})", "number out of range at line 1 column 14"},
      {R"({"Float":-1e99999999999})", "number out of range at line 1 column 22"},
      {"{\n  \"Int\": 1,\n  \"x\": 2\n}", "expected value at line 2 column 10"},
      // content
      {R"("Int")", "invalid type: unit variant, expected newtype variant"},
      {R"("Ref")", "invalid type: unit variant, expected tuple variant"},
      {R"("Op")", "invalid type: unit variant, expected struct variant"},
      {R"({"PatternLiteral":"Int"})", "invalid type: unit variant, expected newtype variant"},
      {R"({"List":["Int"]})", "invalid type: unit variant, expected newtype variant at line 1 column 15"},
      {R"({"List":["Int",1]})", "invalid type: unit variant, expected newtype variant at line 1 column 15"},
      {R"({"Slice":{"start":"Int","stop":"None","step":"None"}})",
       "invalid type: unit variant, expected newtype variant at line 1 column 23"},
      {R"({"Int":2.0})", "invalid type: floating point `2.0`, expected i64 at line 1 column 10"},
      {R"({"Int":-0})", "invalid type: floating point `-0.0`, expected i64 at line 1 column 9"},
      {R"({"Int":1e16})", "invalid type: floating point `1e+16`, expected i64 at line 1 column 11"},
      {R"({"Int":18446744073709551616})", "invalid type: floating point `1.8446744073709552e+19`, expected i64 at line 1 column 27"},
      {R"({"Int":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"({"Int":"7"})", "invalid type: string \"7\", expected i64 at line 1 column 10"},
      {R"({"Int":"a\"\n"})", "invalid type: string \"a\\\"\\n\", expected i64 at line 1 column 14"},
      {R"({"Int":[1]})", "invalid type: sequence, expected i64 at line 1 column 7"},
      {R"({"Float":null})", "invalid type: null, expected f64 at line 1 column 13"},
      {R"({"Float":true})", "invalid type: boolean `true`, expected f64 at line 1 column 13"},
      {R"({"Bool":1})", "invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {R"({"String":1})", "invalid type: integer `1`, expected a string at line 1 column 11"},
      {R"({"List":{}})", "invalid type: map, expected a sequence at line 1 column 8"},
      {R"({"Bytes":[256]})", "invalid value: integer `256`, expected u8 at line 1 column 13"},
      {R"({"Bytes":[-1]})", "invalid value: integer `-1`, expected u8 at line 1 column 12"},
      {R"({"Bytes":["a"]})", "invalid type: string \"a\", expected u8 at line 1 column 13"},
      {R"({"Bytes":1})", "invalid type: integer `1`, expected a sequence at line 1 column 10"},
      {R"({"None":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"({"Ref":"x"})", "invalid type: string \"x\", expected tuple variant IR::Ref at line 1 column 10"},
      {R"({"Ref":["x",1]})", "invalid length 2, expected tuple variant IR::Ref with 3 elements at line 1 column 14"},
      {R"({"Ref":["x",1,9223372036854775808]})",
       "invalid value: integer `9223372036854775808`, expected isize at line 1 column 33"},
      {R"({"Op":5})", "invalid type: integer `5`, expected struct variant IR::Op at line 1 column 7"},
      {R"({"Call":null})", "invalid type: null, expected struct variant IR::Call at line 1 column 12"},
      {R"({"Op":["Add",[],{}]})", "invalid length 3, expected struct variant IR::Op with 6 elements at line 1 column 19"},
      {R"({"Slice":[]})", "invalid length 0, expected struct variant IR::Slice with 3 elements at line 1 column 11"},
      {R"({"PatternEnum":["E"]})", "invalid length 1, expected struct variant IR::PatternEnum with 2 elements at line 1 column 20"},
      {R"({"Broadcast":[null,"None"]})",
       "invalid length 2, expected struct variant IR::Broadcast with 4 elements at line 1 column 26"},
      {R"({"PatternStruct":["P",null]})",
       "invalid length 2, expected struct variant IR::PatternStruct with 3 elements at line 1 column 27"},
      {R"({"Op":{"opcode":"Add","args":[],"tail":false,"start_byte":0,"end_byte":0}})",
       "missing field `kwargs` at line 1 column 73"},
      {R"({"PatternEnum":{"variant_name":"A"}})", "missing field `enum_name` at line 1 column 35"},
      {R"({"Op":{"opcode":"Add","args":[],"args":[]}})", "duplicate field `args` at line 1 column 38"},
      {op_head + R"("kwargs":{},"tail":false,"start_byte":-1,"end_byte":0}})",
       "invalid value: integer `-1`, expected usize at line 1 column 72"},
      {op_head + R"("kwargs":{},"tail":false,"start_byte":1.5,"end_byte":0}})",
       "invalid type: floating point `1.5`, expected usize at line 1 column 73"},
      {op_head + R"("kwargs":[],"tail":false,"start_byte":0,"end_byte":0}})",
       "invalid type: sequence, expected a map at line 1 column 41"},
      {op_head + R"("kwargs":{},"tail":"no","start_byte":0,"end_byte":0}})",
       "invalid type: string \"no\", expected a boolean at line 1 column 55"},
      {R"({"Op":{"opcode":"Plus","args":[],"kwargs":{})" + std::string(kOpTail),
       "unknown variant `Plus`, expected " + all_opcode_names() + " at line 1 column 22"},
      {R"({"Broadcast":{"operator":"None","broadcast_type":"Both"}})",
       "unknown variant `Both`, expected one of `Binary`, `Unary`, `If`, `Lambda`, `NDMap`, `NDRecursion` at line 1 "
       "column 55"},
      {R"({"Dict":[[{"Int":1}]]})", "Dict entry must be [key, value]"},
      {R"({"List":[{"Dict":[[{"Int":1}]]}]})", "Dict entry must be [key, value] at line 1 column 30"},
      {R"({"Dict":[[{"Int":1}],[1]]})", "expected value at line 1 column 23"},
      {R"({"Dict":[{"Int":1}]})", "invalid type: map, expected a sequence at line 1 column 9"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.input), c.error) << c.input;

  // Only the two ends of the long name list are compared; column 5 is the closing quote of "Foo".
  std::string unknown = read_error(R"("Foo")");
  EXPECT_TRUE(unknown.starts_with("unknown variant `Foo`, expected one of `Int`, `Float`, `String`, ")) << unknown;
  EXPECT_TRUE(unknown.ends_with("`Slice`, `Broadcast` at line 1 column 5")) << unknown;
  // The number ends at column 16 and its range error is reported there, ahead of the stray x at
  // column 17.
  EXPECT_EQ(read_error(R"({"Float":1.0e500x})"), "number out of range at line 1 column 16");
}

// A chain of PatternLiteral wrappers costs one open object per level.
std::string literal_chain(int wrappers) {
  std::string text;
  for (int i = 0; i < wrappers; ++i) text += R"({"PatternLiteral":)";
  // The leaf is an object as well, so a chain of n wrappers opens n + 1 objects. It brings its own
  // closing brace, which is why only the wrappers' braces are appended next.
  text += R"({"Int":1})";
  text.append(wrappers, '}');
  return text;
}

TEST(IrJsonReader, NestingLimit) {
  EXPECT_TRUE(ir_read_json(literal_chain(126)).has_value());  // 127 objects open at the leaf
  // Each wrapper is 18 characters, so 127 of them fill 2286 columns; the leaf's brace at 2287
  // would open the 128th level.
  EXPECT_EQ(read_error(literal_chain(127)), "recursion limit exceeded at line 1 column 2287");

  // A Program holds at most 41 Ops nested through their args around an Int leaf.
  auto program = [](int depth) {
    // Program opens two levels, each Op three (wrapper, fields, args) and the leaf one. Depth 41
    // gives 2 + 123 + 1 = 126, within the limit of 127; with 42 the Ops alone already reach 128.
    std::string text = R"({"Program":[)";
    for (int i = 0; i < depth; ++i) text += R"({"Op":{"opcode":"Neg","args":[)";
    text += R"({"Int":1})";
    for (int i = 0; i < depth; ++i) text += R"(],"kwargs":{},"tail":false,"start_byte":0,"end_byte":0}})";
    return text + "]}";
  };
  EXPECT_TRUE(ir_read_json(program(41)).has_value());
  const std::string too_deep = read_error(program(42));
  EXPECT_TRUE(too_deep.starts_with("recursion limit exceeded at line 1 column ")) << too_deep;

  // Skipped values count too.
  std::string skipped = R"({"Op":{"junk":)" + std::string(126, '[') + std::string(126, ']') + R"(,"opcode":"Add"}})";
  // Two objects are open before the arrays start, so the 126th bracket is level 128. It stands at
  // column 14 + 126 = 140.
  EXPECT_EQ(read_error(skipped), "recursion limit exceeded at line 1 column 140");
}

TEST(IrJsonReader, NonFiniteFloatsDoNotReadBack) {
  const std::string text = to_json(make_float(std::numeric_limits<double>::infinity()), JsonStyle::Compact);
  EXPECT_EQ(text, R"({"Float":null})");
  // Writing infinity loses the value, and the reader refuses the null instead of inventing a
  // number for it.
  EXPECT_EQ(read_error(text), "invalid type: null, expected f64 at line 1 column 13");
}

TEST(IrJsonReader, FiniteFloatsReadBackBitForBit) {
  // The values include the smallest subnormal, the largest magnitude with a minus sign, and 1e15
  // and 1e16, between which the writer changes from plain digits to an exponent.
  for (double v : {0.1, 2.5, 1e20, 123456.789, 5e-324, 1e-7, -1.7976931348623157e308, 1e15, 1e16, 0.000015}) {
    const IR node = make_float(v);
    EXPECT_EQ(read_ok(to_json(node, JsonStyle::Compact)), node) << v;
  }
}

}  // namespace
}  // namespace velmor::ir
