// The two JSON writers: the full form in both layouts and the short-key form.
#include <gtest/gtest.h>

#include <cmath>

#include "core/ir/ir_json_writer.h"
#include "core/ir/ir_short_json.h"
#include "ir_test_support.h"

namespace velmor::ir {
namespace {

using test::nodes;
using test::op;

// Builds small trees by hand and compares the text that the full and short writers give for them,
// so a changed key order, indent or escape fails. add_example and program_example return a fresh
// tree per call and feed both writers, which shows the two forms of one tree. The remaining tests
// are mostly tables pairing a node with its Compact text, covering node shapes, number text and
// what the short form leaves out.
IR add_example() { return op(IROpCode::Add, nodes(make_int(1), make_float(0.5)), 0, 7); }

// One tree with a Ref, a string that needs escaping, a keyword and a variant written as a bare
// string. The keyword must be set before the call is moved into its node.
IR program_example() {
  CallNode call{make_identifier("print"), nodes(make_ref("x", 6, 7), make_string("a\"b")), {}, 0, 22, false};
  set_kwarg(call.kwargs, "sep", make_string(", "));
  return make_program(nodes(make_call(std::move(call)), make_pattern_wildcard()));
}

TEST(IrJsonWriter, FullFormLayouts) {
  // An Op writes tail before its byte positions, while a Call, in the program example below,
  // writes it after them.
  EXPECT_EQ(to_json(add_example(), JsonStyle::Compact),
            R"({"Op":{"opcode":"Add","args":[{"Int":1},{"Float":0.5}],"kwargs":{},"tail":false,"start_byte":0,"end_byte":7}})");
  EXPECT_EQ(to_json(add_example(), JsonStyle::Pretty),
            "{\n"
            "  \"Op\": {\n"
            "    \"opcode\": \"Add\",\n"
            "    \"args\": [\n"
            "      {\n"
            "        \"Int\": 1\n"
            "      },\n"
            "      {\n"
            "        \"Float\": 0.5\n"
            "      }\n"
            "    ],\n"
            "    \"kwargs\": {},\n"
            "    \"tail\": false,\n"
            "    \"start_byte\": 0,\n"
            "    \"end_byte\": 7\n"
            "  }\n"
            "}");

  EXPECT_EQ(to_json(program_example(), JsonStyle::Compact),
            R"({"Program":[{"Call":{"func":{"Identifier":"print"},"args":[{"Ref":["x",6,7]},{"String":"a\"b"}],)"
            R"("kwargs":{"sep":{"String":", "}},"start_byte":0,"end_byte":22,"tail":false}},"PatternWildcard"]})");
  const std::string pretty = to_json(program_example(), JsonStyle::Pretty);
  // Pretty indents two spaces per level. The Ref object lies five levels deep (Program object, its
  // array, Call wrapper, Call fields, args), hence 10 spaces, then 12 for its key and 14 for its
  // elements.
  const std::string ref_lines = "\n" + std::string(10, ' ') + "{\n" + std::string(12, ' ') + "\"Ref\": [\n" +
                                std::string(14, ' ') + "\"x\",\n" + std::string(14, ' ') + "6,\n" +
                                std::string(14, ' ') + "7\n" + std::string(12, ' ') + "]\n" + std::string(10, ' ') +
                                "}";
  EXPECT_NE(pretty.find(ref_lines), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("\n    \"PatternWildcard\"\n"), std::string::npos) << pretty;
  // The text ends at the closing brace, so a caller that wants a final newline has to add it.
  EXPECT_NE(pretty.back(), '\n');

  for (JsonStyle style : {JsonStyle::Compact, JsonStyle::Pretty}) {
    // An empty array stays on one line even in Pretty, although the object around it is still
    // broken over lines.
    EXPECT_EQ(to_json(make_program({}), style), style == JsonStyle::Compact ? "{\"Program\":[]}" : "{\n  \"Program\": []\n}");
    EXPECT_EQ(to_json(make_none(), style), "\"None\"");
  }
}

TEST(IrJsonWriter, FullFormShapes) {
  DictEntries entries;
  entries.push_back({make_int(1), make_none()});
  struct Case {
    IR node;
    std::string_view json;
  };
  Case cases[] = {
      {make_bytes({0, 255}), R"({"Bytes":[0,255]})"},
      {make_bytes({}), R"({"Bytes":[]})"},
      {make_float(std::nan("")), R"({"Float":null})"},
      {make_float(-INFINITY), R"({"Float":null})"},
      {make_dict(std::move(entries)), R"({"Dict":[[{"Int":1},"None"]]})"},
      {make_ref("r", -1, -1), R"({"Ref":["r",-1,-1]})"},
      {make_pattern_literal(make_big_int("99999999999999999999")), R"({"PatternLiteral":{"BigInt":"99999999999999999999"}})"},
      {make_pattern_struct({"P", std::nullopt, {"x"}}), R"({"PatternStruct":{"name":"P","variant":null,"fields":["x"]}})"},
      {make_pattern_enum({"E", "A"}), R"({"PatternEnum":{"enum_name":"E","variant_name":"A"}})"},
      {make_slice({make_none(), make_int(2), make_none()}), R"({"Slice":{"start":"None","stop":{"Int":2},"step":"None"}})"},
      {make_broadcast({std::nullopt, make_identifier("f"), std::nullopt, BroadcastType::Unary}),
       R"({"Broadcast":{"target":null,"operator":{"Identifier":"f"},"operand":null,"broadcast_type":"Unary"}})"},
      {make_string("\"\\\t\x01/é\b\f\n\r\x1f\x7f"), R"({"String":"\"\\\t\u0001/é\b\f\n\r\u001f)" "\x7f" R"("})"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_json(c.node, JsonStyle::Compact), c.json);
}

TEST(IrJsonWriter, FloatText) {
  struct Case {
    double value;
    std::string_view text;
  };
  // The cases pin where the notation changes: 1e15 and 0.00001 are plain digits, 1e16 and 1e-6 use
  // an exponent. Whole numbers in plain digits keep ".0", which matters because the reader refuses
  // a floating point token for Int but needs no such mark for Float. Positive exponents carry a
  // plus sign.
  const Case cases[] = {
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {0.5, "0.5"},
      {2.0, "2.0"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e20, "1e+20"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_json(make_float(c.value), JsonStyle::Compact), "{\"Float\":" + std::string(c.text) + "}");
  }
}

TEST(IrShortJson, Examples) {
  // Keys come out in alphabetical order, the two positions are merged into pos, and a false tail
  // is left out.
  EXPECT_EQ(to_short_json(add_example(), JsonStyle::Compact), R"({"args":[1,0.5],"kwargs":{},"op":"Add","pos":[0,7]})");
  EXPECT_EQ(ir_short_json_pretty(add_example()),
            "{\n"
            "  \"args\": [\n"
            "    1,\n"
            "    0.5\n"
            "  ],\n"
            "  \"kwargs\": {},\n"
            "  \"op\": \"Add\",\n"
            "  \"pos\": [\n"
            "    0,\n"
            "    7\n"
            "  ]\n"
            "}");
  // The Ref keeps its name but loses its positions 6 and 7, so the full tree cannot be rebuilt
  // from this form.
  EXPECT_EQ(to_short_json(program_example(), JsonStyle::Compact),
            R"({"program":[{"args":[{"ref":"x"},"a\"b"],"call":{"id":"print"},"kwargs":{"sep":", "},"pos":[0,22]},"_"]})");
}

TEST(IrShortJson, Shapes) {
  OpNode tail_op;
  tail_op.opcode = IROpCode::OpReturn;
  tail_op.tail = true;
  tail_op.end_byte = 5;
  // Set as z, then a, yet expected as a, then z: the short form sorts keywords instead of keeping
  // insertion order.
  set_kwarg(tail_op.kwargs, "z", make_int(1));
  set_kwarg(tail_op.kwargs, "a", make_int(2));
  DictEntries entries;
  entries.push_back({make_string("k"), make_bool(true)});

  struct Case {
    IR node;
    std::string_view json;
  };
  // Different nodes may share one text here: NaN and None are both null, and the string "_"
  // matches the wildcard. An Op whose positions are both zero has no pos, but [0,5] is kept.
  // Broadcast drops an absent target or operand, whereas pat_struct still writes a null variant. A
  // tuple is a bare array, so a list needs its own key to stay distinct.
  Case cases[] = {
      {make_float(std::nan("")), "null"},
      {make_none(), "null"},
      {make_string("_"), "\"_\""},
      {make_pattern_wildcard(), "\"_\""},
      {make_int(2), "2"},
      {make_float(2.0), "2.0"},
      {op(IROpCode::Nop, {}), R"({"args":[],"kwargs":{},"op":"Nop"})"},
      {make_op(std::move(tail_op)), R"({"args":[],"kwargs":{"a":2,"z":1},"op":"OpReturn","pos":[0,5],"tail":true})"},
      {make_bytes({0x00, 0xAB}), R"({"bytes":"00ab"})"},
      {make_bytes({}), R"({"bytes":""})"},
      {make_broadcast({std::nullopt, make_identifier("f"), std::nullopt, BroadcastType::NDMap}),
       R"({"broadcast":"NDMap","operator":{"id":"f"}})"},
      {make_broadcast({make_int(1), make_identifier("f"), make_int(2), BroadcastType::Binary}),
       R"({"broadcast":"Binary","operand":2,"operator":{"id":"f"},"target":1})"},
      {make_pattern_struct({"P", std::nullopt, {"x"}}), R"({"pat_struct":{"fields":["x"],"name":"P","variant":null}})"},
      {make_pattern_enum({"E", "A"}), R"({"pat_enum":{"enum":"E","variant":"A"}})"},
      {make_ref("x", 3, 9), R"({"ref":"x"})"},
      {make_tuple(nodes(make_int(1), make_int(2))), "[1,2]"},
      {make_tuple({}), "[]"},
      {make_dict(std::move(entries)), R"({"dict":[["k",true]]})"},
      {make_slice({make_none(), make_int(1), make_none()}), R"({"slice":[null,1,null]})"},
      {make_pattern_literal(make_decimal("1.5")), R"({"pat_lit":{"decimal":"1.5"}})"},
      {make_set(nodes(make_imaginary("2"))), R"({"set":[{"imaginary":"2"}]})"},
      {make_pattern_or(nodes(make_pattern_var("v"))), R"({"pat_or":[{"pat_var":"v"}]})"},
      {make_pattern_tuple({}), R"({"pat_tuple":[]})"},
      {make_list(nodes(make_big_int("1"))), R"({"list":[{"bigint":"1"}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_short_json(c.node, JsonStyle::Compact), c.json);
}

}  // namespace
}  // namespace velmor::ir
