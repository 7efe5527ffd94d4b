// Golden table of collection literals and spreads, match and patterns, and f-strings: source
// text in, IR debug text out.
#include <string_view>

#include <gtest/gtest.h>

#include "transform_fixture.h"

namespace velmor::parser {
namespace {

// Feeds short source snippets to testing::transform_text and compares the text that comes back
// with a stored string, character for character. The first table holds snippets that transform and
// the IR expected of them; a second table, local to the last test, holds snippets with a forbidden
// attribute deep inside and expects an offset marker followed by one shared message. Rows share no
// state, so their order is free. Whole strings are compared, so a change in the layout of the
// debug text fails rows even when the IR behind it is the same. Both members have the same type,
// so a row with them swapped still compiles and fails only at run time.
struct LiteralRow {
  // Program text exactly as written, after C++ unescaping: the row spelled f'a\\nb' here hands
  // over a backslash and an n, not a newline. Offsets in the expected text count bytes from the
  // start of this string, so inserting even one space means renumbering everything behind it. The
  // view points at a string literal, which lives for the whole program, so nothing has to own the
  // text.
  std::string_view source;
  // Debug text in which strings are escaped again: a decoded newline prints as \n, while the
  // undecoded \x41 of an f-string prints with a doubled backslash. Spans are half open, so [1, 2]
  // covers 0 to 6 and its last byte is 5. Nodes such as GetItem, Neg and Fstring are expected with
  // 0 and 0, and the callee Ref of a spread or dict call with -1 and -1, even where the source
  // itself spells dict. A new row has to follow these conventions rather than compute a span for
  // such nodes.
  std::string_view ir;
};

// In spread calls each entry starts with a flag: Bool(true) and the spread value, or Bool(false)
// and the element, which for dicts is a key and a value. The entry's span takes in the stars, so
// in [1, *xs] the entry is 4 to 7 but the Ref 5 to 7. In dict(pairs, x=1) the leading argument is
// first wrapped in a plain dict call, flagged true and given the span of the whole literal, 0 to
// 16; x=1 then follows as Bool(false), String("x"), Int(1) at 12 to 15. With dict(pairs) alone the
// plain call is the whole result.
constexpr LiteralRow kLiteralFormRows[] = {
    // Collection literals: one op without spreads, a spread builtin call with flagged entries otherwise.
    {"[]",
     "Op { opcode: ListLiteral, args: [], kwargs: {}, tail: false, start_byte: 0, end_byte: 2 }"},
    {"list()",
     "Op { opcode: ListLiteral, args: [], kwargs: {}, tail: false, start_byte: 0, end_byte: 6 }"},
    {"tuple()",
     "Op { opcode: TupleLiteral, args: [], kwargs: {}, tail: false, start_byte: 0, end_byte: 7 }"},
    {"set()",
     "Op { opcode: SetLiteral, args: [], kwargs: {}, tail: false, start_byte: 0, end_byte: 5 }"},
    {"dict()",
     "Op { opcode: DictLiteral, args: [], kwargs: {}, tail: false, start_byte: 0, end_byte: 6 }"},
    {"[1, 2]",
     "Op { opcode: ListLiteral, args: [Int(1), Int(2)], kwargs: {}, tail: false, start_byte: 0, end_byte: 6 }"},
    {"list(x)",
     "Op { opcode: ListLiteral, args: [Ref(\"x\", 5, 6)], kwargs: {}, tail: false, start_byte: 0, end_byte: 7 }"},
    {"tuple(a, b,)",
     "Op { opcode: TupleLiteral, args: [Ref(\"a\", 6, 7), Ref(\"b\", 9, 10)], kwargs: {}, tail: false, start_byte: 0, end_byte: 12 }"},
    {"set(1, 2)",
     "Op { opcode: SetLiteral, args: [Int(1), Int(2)], kwargs: {}, tail: false, start_byte: 0, end_byte: 9 }"},
    {"[1, *xs]",
     "Call { func: Ref(\"__velmor_spread_list\", -1, -1), args: [Op { opcode: TupleLiteral, args: [Op { opcode: TupleLiteral, args: [Bool(false), Int(1)], kwargs: {}, tail: false, start_byte: 1, end_byte: 2 }, Op { opcode: TupleLiteral, args: [Bool(true), Ref(\"xs\", 5, 7)], kwargs: {}, tail: false, start_byte: 4, end_byte: 7 }], kwargs: {}, tail: false, start_byte: 0, end_byte: 8 }], kwargs: {}, start_byte: 0, end_byte: 8, tail: false }"},
    {"[*xs, 1, *ys]",
     "Call { func: Ref(\"__velmor_spread_list\", -1, -1), args: [Op { opcode: TupleLiteral, args: [Op { opcode: TupleLiteral, args: [Bool(true), Ref(\"xs\", 2, 4)], kwargs: {}, tail: false, start_byte: 1, end_byte: 4 }, Op { opcode: TupleLiteral, args: [Bool(false), Int(1)], kwargs: {}, tail: false, start_byte: 6, end_byte: 7 }, Op { opcode: TupleLiteral, args: [Bool(true), Ref(\"ys\", 10, 12)], kwargs: {}, tail: false, start_byte: 9, end_byte: 12 }], kwargs: {}, tail: false, start_byte: 0, end_byte: 13 }], kwargs: {}, start_byte: 0, end_byte: 13, tail: false }"},
    {"set(1, *s)",
     "Call { func: Ref(\"__velmor_spread_set\", -1, -1), args: [Op { opcode: TupleLiteral, args: [Op { opcode: TupleLiteral, args: [Bool(false), Int(1)], kwargs: {}, tail: false, start_byte: 4, end_byte: 5 }, Op { opcode: TupleLiteral, args: [Bool(true), Ref(\"s\", 8, 9)], kwargs: {}, tail: false, start_byte: 7, end_byte: 9 }], kwargs: {}, tail: false, start_byte: 0, end_byte: 10 }], kwargs: {}, start_byte: 0, end_byte: 10, tail: false }"},
    {"tuple(*t)",
     "Call { func: Ref(\"__velmor_spread_tuple\", -1, -1), args: [Op { opcode: TupleLiteral, args: [Op { opcode: TupleLiteral, args: [Bool(true), Ref(\"t\", 7, 8)], kwargs: {}, tail: false, start_byte: 6, end_byte: 8 }], kwargs: {}, tail: false, start_byte: 0, end_byte: 9 }], kwargs: {}, start_byte: 0, end_byte: 9, tail: false }"},
    {"{a: 1}",
     "Op { opcode: DictLiteral, args: [Tuple([Ref(\"a\", 1, 2), Int(1)])], kwargs: {}, tail: false, start_byte: 0, end_byte: 6 }"},
    {"dict(a=1)",
     "Op { opcode: DictLiteral, args: [Tuple([String(\"a\"), Int(1)])], kwargs: {}, tail: false, start_byte: 0, end_byte: 9 }"},
    {"{\"k\": 1, \"j\": 2}",
     "Op { opcode: DictLiteral, args: [Tuple([String(\"k\"), Int(1)]), Tuple([String(\"j\"), Int(2)])], kwargs: {}, tail: false, start_byte: 0, end_byte: 16 }"},
    {"{**m, k: 1}",
     "Call { func: Ref(\"__velmor_spread_dict\", -1, -1), args: [Op { opcode: TupleLiteral, args: [Op { opcode: TupleLiteral, args: [Bool(true), Ref(\"m\", 3, 4)], kwargs: {}, tail: false, start_byte: 1, end_byte: 4 }, Op { opcode: TupleLiteral, args: [Bool(false), Ref(\"k\", 6, 7), Int(1)], kwargs: {}, tail: false, start_byte: 6, end_byte: 10 }], kwargs: {}, tail: false, start_byte: 0, end_byte: 11 }], kwargs: {}, start_byte: 0, end_byte: 11, tail: false }"},
    {"dict((1, 2), **m)",
     "Call { func: Ref(\"__velmor_spread_dict\", -1, -1), args: [Op { opcode: TupleLiteral, args: [Op { opcode: TupleLiteral, args: [Bool(false), Int(1), Int(2)], kwargs: {}, tail: false, start_byte: 5, end_byte: 11 }, Op { opcode: TupleLiteral, args: [Bool(true), Ref(\"m\", 15, 16)], kwargs: {}, tail: false, start_byte: 13, end_byte: 16 }], kwargs: {}, tail: false, start_byte: 0, end_byte: 17 }], kwargs: {}, start_byte: 0, end_byte: 17, tail: false }"},
    {"dict(pairs)",
     "Call { func: Ref(\"dict\", -1, -1), args: [Ref(\"pairs\", 5, 10)], kwargs: {}, start_byte: 0, end_byte: 11, tail: false }"},
    {"dict(pairs, x=1)",
     "Call { func: Ref(\"__velmor_spread_dict\", -1, -1), args: [Op { opcode: TupleLiteral, args: [Op { opcode: TupleLiteral, args: [Bool(true), Call { func: Ref(\"dict\", -1, -1), args: [Ref(\"pairs\", 5, 10)], kwargs: {}, start_byte: 0, end_byte: 16, tail: false }], kwargs: {}, tail: false, start_byte: 0, end_byte: 16 }, Op { opcode: TupleLiteral, args: [Bool(false), String(\"x\"), Int(1)], kwargs: {}, tail: false, start_byte: 12, end_byte: 15 }], kwargs: {}, tail: false, start_byte: 0, end_byte: 16 }], kwargs: {}, start_byte: 0, end_byte: 16, tail: false }"},
    {"dict(pairs, (k, v), **m)",
     "Call { func: Ref(\"__velmor_spread_dict\", -1, -1), args: [Op { opcode: TupleLiteral, args: [Op { opcode: TupleLiteral, args: [Bool(true), Call { func: Ref(\"dict\", -1, -1), args: [Ref(\"pairs\", 5, 10)], kwargs: {}, start_byte: 0, end_byte: 24, tail: false }], kwargs: {}, tail: false, start_byte: 0, end_byte: 24 }, Op { opcode: TupleLiteral, args: [Bool(false), Ref(\"k\", 13, 14), Ref(\"v\", 16, 17)], kwargs: {}, tail: false, start_byte: 12, end_byte: 18 }, Op { opcode: TupleLiteral, args: [Bool(true), Ref(\"m\", 22, 23)], kwargs: {}, tail: false, start_byte: 20, end_byte: 23 }], kwargs: {}, tail: false, start_byte: 0, end_byte: 24 }], kwargs: {}, start_byte: 0, end_byte: 24, tail: false }"},
    {"x[{k: v}[k]:]",
     "Op { opcode: GetItem, args: [Ref(\"x\", 0, 1), Slice { start: Op { opcode: GetItem, args: [Op { opcode: DictLiteral, args: [Tuple([Ref(\"k\", 3, 4), Ref(\"v\", 6, 7)])], kwargs: {}, tail: false, start_byte: 2, end_byte: 8 }, Ref(\"k\", 9, 10)], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }, stop: None, step: None }], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    // Match and patterns: only the OpMatch carries a span.
    {"match x { 1 | 2 => { a } _ => { b } }",
     "Op { opcode: OpMatch, args: [Ref(\"x\", 6, 7), Tuple([Tuple([PatternOr([PatternLiteral(Int(1)), PatternLiteral(Int(2))]), None, Op { opcode: OpBlock, args: [Ref(\"a\", 21, 22)], kwargs: {}, tail: false, start_byte: 19, end_byte: 24 }]), Tuple([PatternWildcard, None, Op { opcode: OpBlock, args: [Ref(\"b\", 32, 33)], kwargs: {}, tail: false, start_byte: 30, end_byte: 35 }])])], kwargs: {}, tail: false, start_byte: 0, end_byte: 37 }"},
    {"match x { n if n > 0 => { n } }",
     "Op { opcode: OpMatch, args: [Ref(\"x\", 6, 7), Tuple([Tuple([PatternVar(\"n\"), Op { opcode: Gt, args: [Ref(\"n\", 15, 16), Int(0)], kwargs: {}, tail: false, start_byte: 15, end_byte: 20 }, Op { opcode: OpBlock, args: [Ref(\"n\", 26, 27)], kwargs: {}, tail: false, start_byte: 24, end_byte: 29 }])])], kwargs: {}, tail: false, start_byte: 0, end_byte: 31 }"},
    {"match x { (a, *rest) => { a } }",
     "Op { opcode: OpMatch, args: [Ref(\"x\", 6, 7), Tuple([Tuple([PatternTuple([PatternVar(\"a\"), Tuple([String(\"*\"), String(\"rest\")])]), None, Op { opcode: OpBlock, args: [Ref(\"a\", 26, 27)], kwargs: {}, tail: false, start_byte: 24, end_byte: 29 }])])], kwargs: {}, tail: false, start_byte: 0, end_byte: 31 }"},
    // A minus sign belongs to a number pattern: Int and Float are negated, as in a slice bound;
    // a negated big integer stays Neg (beyond 64 bits) or is the least Int.
    {"match x { -1 | -2.5 | -0 => { 1 } }",
     "Op { opcode: OpMatch, args: [Ref(\"x\", 6, 7), Tuple([Tuple([PatternOr([PatternLiteral(Int(-1)), PatternLiteral(Float(-2.5)), PatternLiteral(Int(0))]), None, Op { opcode: OpBlock, args: [Int(1)], kwargs: {}, tail: false, start_byte: 28, end_byte: 33 }])])], kwargs: {}, tail: false, start_byte: 0, end_byte: 35 }"},
    {"match x { (-9223372036854775808, -99999999999999999999) => { 1 } }",
     "Op { opcode: OpMatch, args: [Ref(\"x\", 6, 7), Tuple([Tuple([PatternTuple([PatternLiteral(Int(-9223372036854775808)), PatternLiteral(Op { opcode: Neg, args: [BigInt(\"99999999999999999999\")], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 })]), None, Op { opcode: OpBlock, args: [Int(1)], kwargs: {}, tail: false, start_byte: 59, end_byte: 64 }])])], kwargs: {}, tail: false, start_byte: 0, end_byte: 66 }"},
    {"match x { (a) => { a } }",
     "Op { opcode: OpMatch, args: [Ref(\"x\", 6, 7), Tuple([Tuple([PatternTuple([PatternVar(\"a\")]), None, Op { opcode: OpBlock, args: [Ref(\"a\", 19, 20)], kwargs: {}, tail: false, start_byte: 17, end_byte: 22 }])])], kwargs: {}, tail: false, start_byte: 0, end_byte: 24 }"},
    {"match x { (a,) => { a } }",
     "Op { opcode: OpMatch, args: [Ref(\"x\", 6, 7), Tuple([Tuple([PatternTuple([PatternVar(\"a\")]), None, Op { opcode: OpBlock, args: [Ref(\"a\", 20, 21)], kwargs: {}, tail: false, start_byte: 18, end_byte: 23 }])])], kwargs: {}, tail: false, start_byte: 0, end_byte: 25 }"},
    {"match x { Point{x, y} => { x } }",
     "Op { opcode: OpMatch, args: [Ref(\"x\", 6, 7), Tuple([Tuple([PatternStruct { name: \"Point\", variant: None, fields: [\"x\", \"y\"] }, None, Op { opcode: OpBlock, args: [Ref(\"x\", 27, 28)], kwargs: {}, tail: false, start_byte: 25, end_byte: 30 }])])], kwargs: {}, tail: false, start_byte: 0, end_byte: 32 }"},
    {"match x { Shape.Circle{r} => { r } }",
     "Op { opcode: OpMatch, args: [Ref(\"x\", 6, 7), Tuple([Tuple([PatternStruct { name: \"Shape\", variant: Some(\"Circle\"), fields: [\"r\"] }, None, Op { opcode: OpBlock, args: [Ref(\"r\", 31, 32)], kwargs: {}, tail: false, start_byte: 29, end_byte: 34 }])])], kwargs: {}, tail: false, start_byte: 0, end_byte: 36 }"},
    {"match x { Color.Red => { 1 } }",
     "Op { opcode: OpMatch, args: [Ref(\"x\", 6, 7), Tuple([Tuple([PatternEnum { enum_name: \"Color\", variant_name: \"Red\" }, None, Op { opcode: OpBlock, args: [Int(1)], kwargs: {}, tail: false, start_byte: 23, end_byte: 28 }])])], kwargs: {}, tail: false, start_byte: 0, end_byte: 30 }"},
    {"match x { \"s\" | b\"b\" | 1.5 | None | True | ~[] => { 1 } }",
     "Op { opcode: OpMatch, args: [Ref(\"x\", 6, 7), Tuple([Tuple([PatternOr([PatternLiteral(String(\"s\")), PatternLiteral(Bytes([98])), PatternLiteral(Float(1.5)), PatternLiteral(None), PatternLiteral(Bool(true)), PatternLiteral(Op { opcode: NdEmptyTopos, args: [], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 })]), None, Op { opcode: OpBlock, args: [Int(1)], kwargs: {}, tail: false, start_byte: 50, end_byte: 55 }])])], kwargs: {}, tail: false, start_byte: 0, end_byte: 57 }"},
    {"match x { f'{y}' => { 1 } }",
     "Op { opcode: OpMatch, args: [Ref(\"x\", 6, 7), Tuple([Tuple([PatternLiteral(Op { opcode: Fstring, args: [Tuple([Ref(\"y\", 13, 14), Int(0), None])], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }), None, Op { opcode: OpBlock, args: [Int(1)], kwargs: {}, tail: false, start_byte: 20, end_byte: 25 }])])], kwargs: {}, tail: false, start_byte: 0, end_byte: 27 }"},
    {"match x { (Color.Red, Point{x}, (1, _), *rest) => { 1 } }",
     "Op { opcode: OpMatch, args: [Ref(\"x\", 6, 7), Tuple([Tuple([PatternTuple([PatternEnum { enum_name: \"Color\", variant_name: \"Red\" }, PatternStruct { name: \"Point\", variant: None, fields: [\"x\"] }, PatternTuple([PatternLiteral(Int(1)), PatternWildcard]), Tuple([String(\"*\"), String(\"rest\")])]), None, Op { opcode: OpBlock, args: [Int(1)], kwargs: {}, tail: false, start_byte: 50, end_byte: 55 }])])], kwargs: {}, tail: false, start_byte: 0, end_byte: 57 }"},
    // F-strings: a constant String when nothing needs formatting.
    {"f''",
     "String(\"\")"},
    {"f'abc'",
     "String(\"abc\")"},
    {"f'hi!'",
     "Op { opcode: Fstring, args: [String(\"hi\"), String(\"!\")], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"f'a\\nb'",
     "Op { opcode: Fstring, args: [String(\"a\"), String(\"\\n\"), String(\"b\")], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"f'\\x41'",
     "String(\"\\\\x41\")"},
    {"f'{x}'",
     "Op { opcode: Fstring, args: [Tuple([Ref(\"x\", 3, 4), Int(0), None])], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"f'{x!r:>10}'",
     "Op { opcode: Fstring, args: [Tuple([Ref(\"x\", 3, 4), Int(2), String(\">10\")])], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"f'{x!s}'",
     "Op { opcode: Fstring, args: [Tuple([Ref(\"x\", 3, 4), Int(1), None])], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"f'{x!a}'",
     "Op { opcode: Fstring, args: [Tuple([Ref(\"x\", 3, 4), Int(3), None])], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"f'{x=}'",
     "Op { opcode: Fstring, args: [String(\"x=\"), Tuple([Ref(\"x\", 3, 4), Int(0), None])], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"f'{ x = }'",
     "Op { opcode: Fstring, args: [String(\" x=\"), Tuple([Ref(\"x\", 4, 5), Int(0), None])], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"f'{x=!r:^5}'",
     "Op { opcode: Fstring, args: [String(\"x=\"), Tuple([Ref(\"x\", 3, 4), Int(2), String(\"^5\")])], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"f'total: {n} items'",
     "Op { opcode: Fstring, args: [String(\"total: \"), Tuple([Ref(\"n\", 10, 11), Int(0), None]), String(\" items\")], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"f\"{a}{b}\"",
     "Op { opcode: Fstring, args: [Tuple([Ref(\"a\", 3, 4), Int(0), None]), Tuple([Ref(\"b\", 6, 7), Int(0), None])], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"f\"\"\"long \"quoted\" {v}\"\"\"",
     "Op { opcode: Fstring, args: [String(\"long \"), String(\"\\\"q\"), String(\"uoted\"), String(\"\\\" \"), Tuple([Ref(\"v\", 19, 20), Int(0), None])], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"F'upper {v}'",
     "Op { opcode: Fstring, args: [String(\"upper \"), Tuple([Ref(\"v\", 9, 10), Int(0), None])], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"f'{ {k: v}[k] }'",
     "Op { opcode: Fstring, args: [Tuple([Op { opcode: GetItem, args: [Op { opcode: DictLiteral, args: [Tuple([Ref(\"k\", 5, 6), Ref(\"v\", 8, 9)])], kwargs: {}, tail: false, start_byte: 4, end_byte: 10 }, Ref(\"k\", 11, 12)], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }, Int(0), None])], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
};

// Match rows expect one Tuple per arm: pattern, guard or None, then the body as an OpBlock. Both
// (a) and (a,) give a PatternTuple of one. F-string rows expect a Tuple per replacement field: the
// value, a conversion code (0 for none, 1 for !s, 2 for !r, 3 for !a) and the format text or None.
// Thus {x!r:>10} gives Ref x, Int(2), String(">10"). With = the field's own text comes first as a
// String, keeping a leading blank but not one after the sign, so { x = } gives " x=" and the code
// stays 0.
TEST(TransformLiteralForms, EveryRowGivesItsIr) {
  // Binding by reference avoids copying the two views; the rows are constexpr, so no pass can
  // alter what a later one reads.
  for (const LiteralRow& row : kLiteralFormRows) {
    // EXPECT_EQ records a mismatch and lets the loop go on, so one run reports all differing rows;
    // ASSERT_EQ would stop at the first. The source is streamed into the message because every
    // failure comes from this same line, and without it the row could be told only from the long
    // IR strings.
    EXPECT_EQ(testing::transform_text(row.source), row.ir) << "source: " << row.source;
  }
}

// Errors inside elements, guards, patterns and replacement fields are the whole result.
TEST(TransformLiteralForms, ElementErrorsEndTheLiteral) {
  // The message is the same for all rows below because each of them reads __class__; only the
  // position in front of it differs. A row that used another special attribute would need its own
  // text, since the name is part of the message.
  const std::string_view kAttr =
      "Compilation error: SyntaxError: special attribute '__class__' is not accessible from Velmor";
  // Local to this test and kept apart from LiteralRow: it stores just the varying prefix of the
  // expected text, not the full result.
  struct Row {
    // Holds exactly one forbidden access, placed inside a part of the literal, never as the
    // outermost expression, so a correct result shows that the error travelled outward through the
    // enclosing form.
    std::string_view source;
    // Marker for the zero-based byte where the attribute name starts, not the object or the dot.
    // In [1, *o.__class__] the o is byte 5, the dot 6 and the name 7, hence @at:7. The trailing
    // space is part of the value: it separates the marker from the message when the two are
    // joined, and dropping it makes the row fail.
    std::string_view offset;
  };
  // The rows cover the different routes an inner expression takes: a spread element, a dict value,
  // the leading dict argument that would otherwise be wrapped in a call, a keyword value, the
  // match subject, an arm's guard and an f-string field. Several have valid parts before or after
  // the bad one, such as the 1 in the list or the text around the field, and none of that may show
  // up in the result. In the guard row, n.__class__ begins at byte 15, so the name is at 17.
  const Row rows[] = {
      {"[1, *o.__class__]", "@at:7 "},
      {"{k: o.__class__}", "@at:6 "},
      {"dict(o.__class__, k=1)", "@at:7 "},
      {"dict(p, k=o.__class__)", "@at:12 "},
      {"match o.__class__ { _ => { 1 } }", "@at:8 "},
      {"match x { n if n.__class__ => { 1 } }", "@at:17 "},
      {"f'a {o.__class__} b'", "@at:7 "},
  };
  // A row that fails does not end the loop, so the remaining forms are still checked.
  for (const Row& row : rows) {
    // Both views are turned into std::string before joining, because operator+ for two
    // string_views is not available in the standards in common use. Equality with the joined text,
    // rather than a search for the message, also proves that no partial IR is put before or after
    // the error.
    EXPECT_EQ(testing::transform_text(row.source), std::string(row.offset) + std::string(kAttr)) << row.source;
  }
}

}  // namespace
}  // namespace velmor::parser
