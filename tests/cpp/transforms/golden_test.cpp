// Golden table of the transforms: source text in, IR debug text of each statement out. One row
// per construct and per edge case of the rules; spans are part of the text, so a wrong span or
// a missing 0..0 shows up here.
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/ir/ir_debug_text.h"
#include "transform_fixture.h"

namespace velmor::parser {
namespace {

using testing::transform_text;

// Pins down the IR that source text turns into by comparing exact debug text, so a changed opcode,
// argument order or span fails a test. Fixed cases are pairs of source and expected text that one
// loop runs through transform_text. The empty program goes through transform_to_ir instead, since
// statement text does not show the Program node. The with rewrite puts a number from a
// process-wide counter into its names, so those tests read peek_with_counter before they transform
// and build the expected text from it; another with in between would shift the names.
struct GoldenRow {
  std::string_view source;
  // Two layers of escaping meet here, the C++ literal and the quoting that the debug text does
  // itself. A decoded newline is printed as one backslash and n, so the literal needs \\n. An
  // escape that the transform keeps, such as \x41 in an ordinary string, still holds its
  // backslash, which the debug text doubles, so the literal needs four. In a bytes literal the
  // same \x41 is decoded and gives 65.
  std::string_view ir;
};

constexpr GoldenRow kGoldenRows[] = {
    // Literals: radix and big integers, suffixes, escapes kept or decoded.
    {"9223372036854775807",
     "Int(9223372036854775807)"},
    {"9223372036854775808",
     "BigInt(\"9223372036854775808\")"},
    {"007",
     "Int(7)"},
    {"999999999999999999",
     "Int(999999999999999999)"},
    {"1999999999999999999",
     "Int(1999999999999999999)"},
    {"000000000000000000042",
     "Int(42)"},
    {"12.5",
     "Float(12.5)"},
    {"000000000000000000000000000018446744073709551616",
     "BigInt(\"000000000000000000000000000018446744073709551616\")"},
    {"0xFF",
     "Int(255)"},
    {"0xFFFFFFFFFFFFFFFF",
     "BigInt(\"18446744073709551615\")"},
    {"0b101",
     "Int(5)"},
    {"0o17",
     "Int(15)"},
    {"0xAD",
     "Int(173)"},
    {"1.5d",
     "Decimal(\"1.5\")"},
    {"10D",
     "Decimal(\"10\")"},
    {"2j",
     "Imaginary(\"2\")"},
    {"1e3",
     "Float(1000.0)"},
    {".5",
     "Float(0.5)"},
    {"\"a\\nb\"",
     "String(\"a\\nb\")"},
    {"\"tab\\there \\\"q\\\" \\\\\"",
     "String(\"tab\\there \\\"q\\\" \\\\\")"},
    {"\"\\x41\\u0041\"",
     "String(\"\\\\x41\\\\u0041\")"},
    {"'''multi\nline'''",
     "String(\"multi\\nline\")"},
    {"b\"\"",
     "Bytes([])"},
    {"B'''x'''",
     "Bytes([120])"},
    {"b\"\\x41\"",
     "Bytes([65])"},
    {"b\"\\n\\0\\\\\"",
     "Bytes([10, 0, 92])"},
    {"b\"é\"",
     "Bytes([195, 169])"},
    {"True",
     "Bool(true)"},
    {"False",
     "Bool(false)"},
    {"None",
     "None"},
    // Operators: precedence comes from the grammar; chains copy the middle operand.
    {"-a ** b",
     "Op { opcode: Neg, args: [Op { opcode: Pow, args: [Ref(\"a\", 1, 2), Ref(\"b\", 6, 7)], kwargs: {}, tail: false, start_byte: 1, end_byte: 7 }], kwargs: {}, tail: false, start_byte: 0, end_byte: 7 }"},
    {"a ** b ** c",
     "Op { opcode: Pow, args: [Ref(\"a\", 0, 1), Op { opcode: Pow, args: [Ref(\"b\", 5, 6), Ref(\"c\", 10, 11)], kwargs: {}, tail: false, start_byte: 5, end_byte: 11 }], kwargs: {}, tail: false, start_byte: 0, end_byte: 11 }"},
    {"2 ** -1",
     "Op { opcode: Pow, args: [Int(2), Op { opcode: Neg, args: [Int(1)], kwargs: {}, tail: false, start_byte: 5, end_byte: 7 }], kwargs: {}, tail: false, start_byte: 0, end_byte: 7 }"},
    {"-1",
     "Op { opcode: Neg, args: [Int(1)], kwargs: {}, tail: false, start_byte: 0, end_byte: 2 }"},
    {"+x",
     "Op { opcode: Pos, args: [Ref(\"x\", 1, 2)], kwargs: {}, tail: false, start_byte: 0, end_byte: 2 }"},
    {"~x",
     "Op { opcode: BNot, args: [Ref(\"x\", 1, 2)], kwargs: {}, tail: false, start_byte: 0, end_byte: 2 }"},
    {"not x",
     "Op { opcode: Not, args: [Ref(\"x\", 4, 5)], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"a and b or c",
     "Op { opcode: Or, args: [Op { opcode: And, args: [Ref(\"a\", 0, 1), Ref(\"b\", 6, 7)], kwargs: {}, tail: false, start_byte: 0, end_byte: 7 }, Ref(\"c\", 11, 12)], kwargs: {}, tail: false, start_byte: 0, end_byte: 12 }"},
    {"x / y",
     "Op { opcode: TrueDiv, args: [Ref(\"x\", 0, 1), Ref(\"y\", 4, 5)], kwargs: {}, tail: false, start_byte: 0, end_byte: 5 }"},
    {"x // y % z",
     "Op { opcode: Mod, args: [Op { opcode: FloorDiv, args: [Ref(\"x\", 0, 1), Ref(\"y\", 5, 6)], kwargs: {}, tail: false, start_byte: 0, end_byte: 6 }, Ref(\"z\", 9, 10)], kwargs: {}, tail: false, start_byte: 0, end_byte: 10 }"},
    {"a + b - c",
     "Op { opcode: Sub, args: [Op { opcode: Add, args: [Ref(\"a\", 0, 1), Ref(\"b\", 4, 5)], kwargs: {}, tail: false, start_byte: 0, end_byte: 5 }, Ref(\"c\", 8, 9)], kwargs: {}, tail: false, start_byte: 0, end_byte: 9 }"},
    // A comment inside is neither an operand nor the operator.
    {"(a # note\n * b)",
     "Op { opcode: Mul, args: [Ref(\"a\", 1, 2), Ref(\"b\", 13, 14)], kwargs: {}, tail: false, start_byte: 1, end_byte: 14 }"},
    {"a not in b",
     "Op { opcode: NotIn, args: [Ref(\"a\", 0, 1), Ref(\"b\", 9, 10)], kwargs: {}, tail: false, start_byte: 0, end_byte: 10 }"},
    {"a is not b",
     "Op { opcode: IsNot, args: [Ref(\"a\", 0, 1), Ref(\"b\", 9, 10)], kwargs: {}, tail: false, start_byte: 0, end_byte: 10 }"},
    {"a == b",
     "Op { opcode: Eq, args: [Ref(\"a\", 0, 1), Ref(\"b\", 5, 6)], kwargs: {}, tail: false, start_byte: 0, end_byte: 6 }"},
    {"a < b < c",
     "Op { opcode: And, args: [Op { opcode: Lt, args: [Ref(\"a\", 0, 1), Ref(\"b\", 4, 5)], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }, Op { opcode: Lt, args: [Ref(\"b\", 4, 5), Ref(\"c\", 8, 9)], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"a < b <= c < d",
     "Op { opcode: And, args: [Op { opcode: And, args: [Op { opcode: Lt, args: [Ref(\"a\", 0, 1), Ref(\"b\", 4, 5)], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }, Op { opcode: Le, args: [Ref(\"b\", 4, 5), Ref(\"c\", 9, 10)], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }, Op { opcode: Lt, args: [Ref(\"c\", 9, 10), Ref(\"d\", 13, 14)], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"a ?? b ?? c",
     "Op { opcode: NullCoalesce, args: [Op { opcode: NullCoalesce, args: [Ref(\"a\", 0, 1), Ref(\"b\", 5, 6)], kwargs: {}, tail: false, start_byte: 0, end_byte: 6 }, Ref(\"c\", 10, 11)], kwargs: {}, tail: false, start_byte: 0, end_byte: 11 }"},
    {"1 << 2 >> 3",
     "Op { opcode: RShift, args: [Op { opcode: LShift, args: [Int(1), Int(2)], kwargs: {}, tail: false, start_byte: 0, end_byte: 6 }, Int(3)], kwargs: {}, tail: false, start_byte: 0, end_byte: 11 }"},
    {"a | b ^ c & d",
     "Op { opcode: BOr, args: [Ref(\"a\", 0, 1), Op { opcode: BXor, args: [Ref(\"b\", 4, 5), Op { opcode: BAnd, args: [Ref(\"c\", 8, 9), Ref(\"d\", 12, 13)], kwargs: {}, tail: false, start_byte: 8, end_byte: 13 }], kwargs: {}, tail: false, start_byte: 4, end_byte: 13 }], kwargs: {}, tail: false, start_byte: 0, end_byte: 13 }"},
    // Lambdas: parameter entries and annotations as source text.
    {"() => {}",
     "Op { opcode: OpLambda, args: [Tuple([]), Op { opcode: OpBlock, args: [], kwargs: {}, tail: false, start_byte: 6, end_byte: 8 }], kwargs: {}, tail: false, start_byte: 0, end_byte: 8 }"},
    {"(a, b = 2, *rest): int => { 1 }",
     "Op { opcode: OpLambda, args: [Tuple([Tuple([String(\"a\"), None, None]), Tuple([String(\"b\"), Int(2), None]), Tuple([String(\"*\"), String(\"rest\")])]), Op { opcode: OpBlock, args: [Int(1)], kwargs: {}, tail: false, start_byte: 26, end_byte: 31 }, String(\"int\")], kwargs: {}, tail: false, start_byte: 0, end_byte: 31 }"},
    {"(x: int | str, f: (int) -> bool) => { x }",
     "Op { opcode: OpLambda, args: [Tuple([Tuple([String(\"x\"), None, String(\"int | str\")]), Tuple([String(\"f\"), None, String(\"(int) -> bool\")])]), Op { opcode: OpBlock, args: [Ref(\"x\", 38, 39)], kwargs: {}, tail: false, start_byte: 36, end_byte: 41 }], kwargs: {}, tail: false, start_byte: 0, end_byte: 41 }"},
    {"(a = b) => {}",
     "Op { opcode: OpLambda, args: [Tuple([Tuple([String(\"a\"), Ref(\"b\", 5, 6), None])]), Op { opcode: OpBlock, args: [], kwargs: {}, tail: false, start_byte: 11, end_byte: 13 }], kwargs: {}, tail: false, start_byte: 0, end_byte: 13 }"},
    // Broadcasting and ND forms: spans are 0..0.
    {"x.[+ 1]",
     "Broadcast { target: Some(Ref(\"x\", 0, 1)), operator: String(\"+\"), operand: Some(Int(1)), broadcast_type: Binary }"},
    {"x.[abs]",
     "Broadcast { target: Some(Ref(\"x\", 0, 1)), operator: String(\"abs\"), operand: None, broadcast_type: Unary }"},
    {"x.[if > 0]",
     "Broadcast { target: Some(Ref(\"x\", 0, 1)), operator: String(\">\"), operand: Some(Int(0)), broadcast_type: If }"},
    {"x.[if not]",
     "Broadcast { target: Some(Ref(\"x\", 0, 1)), operator: String(\"not\"), operand: None, broadcast_type: If }"},
    {"x.[if f]",
     "Broadcast { target: Some(Ref(\"x\", 0, 1)), operator: Ref(\"f\", 6, 7), operand: None, broadcast_type: If }"},
    {"x.[f]",
     "Broadcast { target: Some(Ref(\"x\", 0, 1)), operator: Ref(\"f\", 3, 4), operand: None, broadcast_type: Lambda }"},
    {"x.[(v) => { v }]",
     "Broadcast { target: Some(Ref(\"x\", 0, 1)), operator: Op { opcode: OpLambda, args: [Tuple([Tuple([String(\"v\"), None, None])]), Op { opcode: OpBlock, args: [Ref(\"v\", 12, 13)], kwargs: {}, tail: false, start_byte: 10, end_byte: 15 }], kwargs: {}, tail: false, start_byte: 3, end_byte: 15 }, operand: None, broadcast_type: Lambda }"},
    {"x.[if [True, False]]",
     "Broadcast { target: Some(Ref(\"x\", 0, 1)), operator: Op { opcode: ListLiteral, args: [Bool(true), Bool(false)], kwargs: {}, tail: false, start_byte: 6, end_byte: 19 }, operand: None, broadcast_type: If }"},
    {"x.[~~ (n) => { n }]",
     "Broadcast { target: Some(Ref(\"x\", 0, 1)), operator: Op { opcode: NdRecursion, args: [Op { opcode: OpLambda, args: [Tuple([Tuple([String(\"n\"), None, None])]), Op { opcode: OpBlock, args: [Ref(\"n\", 15, 16)], kwargs: {}, tail: false, start_byte: 13, end_byte: 18 }], kwargs: {}, tail: false, start_byte: 6, end_byte: 18 }, None], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }, operand: None, broadcast_type: NDRecursion }"},
    {"x.[.[* 2]]",
     "Broadcast { target: Some(Ref(\"x\", 0, 1)), operator: Op { opcode: OpLambda, args: [Tuple([Tuple([String(\"__bcast_x__\"), None])]), Broadcast { target: Some(Ref(\"__bcast_x__\", -1, -1)), operator: String(\"*\"), operand: Some(Int(2)), broadcast_type: Binary }], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }, operand: None, broadcast_type: Lambda }"},
    {"a.b.[+ 1].c",
     "Op { opcode: GetAttr, args: [Broadcast { target: Some(Op { opcode: GetAttr, args: [Ref(\"a\", 0, 1), String(\"b\")], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }), operator: String(\"+\"), operand: Some(Int(1)), broadcast_type: Binary }, String(\"c\")], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"~> f",
     "Op { opcode: NdMap, args: [Ref(\"f\", 3, 4), None], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"~>(xs, f)",
     "Op { opcode: NdMap, args: [Ref(\"xs\", 3, 5), Ref(\"f\", 7, 8)], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"~>(f)",
     "Op { opcode: NdMap, args: [Ref(\"f\", 3, 4), None], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"~~(f)",
     "Op { opcode: NdRecursion, args: [Ref(\"f\", 3, 4), None], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"~>()",
     "Op { opcode: NdMap, args: [], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"~~ (n) => { n }",
     "Op { opcode: NdRecursion, args: [Op { opcode: OpLambda, args: [Tuple([Tuple([String(\"n\"), None, None])]), Op { opcode: OpBlock, args: [Ref(\"n\", 12, 13)], kwargs: {}, tail: false, start_byte: 10, end_byte: 15 }], kwargs: {}, tail: false, start_byte: 3, end_byte: 15 }, None], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"~~(a, b)",
     "Op { opcode: NdRecursion, args: [Ref(\"a\", 3, 4), Ref(\"b\", 6, 7)], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"~[]",
     "Op { opcode: NdEmptyTopos, args: [], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    // Member chains, subscripts and slices (negative literals fold only in slices).
    {"x[-1]",
     "Op { opcode: GetItem, args: [Ref(\"x\", 0, 1), Op { opcode: Neg, args: [Int(1)], kwargs: {}, tail: false, start_byte: 2, end_byte: 4 }], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"x[-1:]",
     "Op { opcode: GetItem, args: [Ref(\"x\", 0, 1), Slice { start: Int(-1), stop: None, step: None }], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"x[::-1.5]",
     "Op { opcode: GetItem, args: [Ref(\"x\", 0, 1), Slice { start: None, stop: None, step: Float(-1.5) }], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"x[:]",
     "Op { opcode: GetItem, args: [Ref(\"x\", 0, 1), Slice { start: None, stop: None, step: None }], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"x[::2]",
     "Op { opcode: GetItem, args: [Ref(\"x\", 0, 1), Slice { start: None, stop: None, step: Int(2) }], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"x[a::c]",
     "Op { opcode: GetItem, args: [Ref(\"x\", 0, 1), Slice { start: Ref(\"a\", 2, 3), stop: None, step: Ref(\"c\", 5, 6) }], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"x[\"a:b\"::2]",
     "Op { opcode: GetItem, args: [Ref(\"x\", 0, 1), Slice { start: String(\"a:b\"), stop: None, step: Int(2) }], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"x[1, 2:3]",
     "Op { opcode: GetItem, args: [Ref(\"x\", 0, 1), Tuple([Int(1), Slice { start: Int(2), stop: Int(3), step: None }])], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"a.b.c",
     "Op { opcode: GetAttr, args: [Op { opcode: GetAttr, args: [Ref(\"a\", 0, 1), String(\"b\")], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }, String(\"c\")], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"a.b(1).c[2]",
     "Op { opcode: GetItem, args: [Op { opcode: GetAttr, args: [Call { func: Op { opcode: GetAttr, args: [Ref(\"a\", 0, 1), String(\"b\")], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }, args: [Int(1)], kwargs: {}, start_byte: 1, end_byte: 6, tail: false }, String(\"c\")], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }, Int(2)], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"f(x)(y)",
     "Call { func: Call { func: Ref(\"f\", 0, 1), args: [Ref(\"x\", 2, 3)], kwargs: {}, start_byte: 0, end_byte: 4, tail: false }, args: [Ref(\"y\", 5, 6)], kwargs: {}, start_byte: 4, end_byte: 7, tail: false }"},
    {"x.[1:2]",
     "Op { opcode: GetItem, args: [Ref(\"x\", 0, 1), Slice { start: Int(1), stop: Int(2), step: None }], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }"},
    {"o.m(k=1)",
     "Call { func: Op { opcode: GetAttr, args: [Ref(\"o\", 0, 1), String(\"m\")], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }, args: [], kwargs: {\"k\": Int(1)}, start_byte: 1, end_byte: 8, tail: false }"},
    // Assignment targets, chains and decorators.
    {"x = 1",
     "Op { opcode: SetLocals, args: [Tuple([Ref(\"x\", 0, 1)]), Int(1), Bool(false)], kwargs: {}, tail: false, start_byte: 0, end_byte: 5 }"},
    {"a, b = t",
     "Op { opcode: SetLocals, args: [Tuple([Ref(\"a\", 0, 1), Ref(\"b\", 3, 4)]), Ref(\"t\", 7, 8), Bool(true)], kwargs: {}, tail: false, start_byte: 0, end_byte: 8 }"},
    {"(a, b) = t",
     "Op { opcode: SetLocals, args: [Tuple([Ref(\"a\", 1, 2), Ref(\"b\", 4, 5)]), Ref(\"t\", 9, 10), Bool(true)], kwargs: {}, tail: false, start_byte: 0, end_byte: 10 }"},
    {"(a,) = t",
     "Op { opcode: SetLocals, args: [Tuple([Ref(\"a\", 1, 2)]), Ref(\"t\", 7, 8), Bool(true)], kwargs: {}, tail: false, start_byte: 0, end_byte: 8 }"},
    {"a, *rest = t",
     "Op { opcode: SetLocals, args: [Tuple([Ref(\"a\", 0, 1), Tuple([String(\"*\"), String(\"rest\")])]), Ref(\"t\", 11, 12), Bool(true)], kwargs: {}, tail: false, start_byte: 0, end_byte: 12 }"},
    {"o.x = v",
     "Op { opcode: SetAttr, args: [Ref(\"o\", 0, 1), String(\"x\"), Ref(\"v\", 6, 7)], kwargs: {}, tail: false, start_byte: 0, end_byte: 7 }"},
    {"o.x.y = v",
     "Op { opcode: SetAttr, args: [Op { opcode: GetAttr, args: [Ref(\"o\", 0, 1), String(\"x\")], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }, String(\"y\"), Ref(\"v\", 8, 9)], kwargs: {}, tail: false, start_byte: 0, end_byte: 9 }"},
    {"a[i] = v",
     "Op { opcode: SetItem, args: [Ref(\"a\", 0, 1), Ref(\"i\", 2, 3), Ref(\"v\", 7, 8)], kwargs: {}, tail: false, start_byte: 0, end_byte: 8 }"},
    {"a[1:] = v",
     "Op { opcode: SetItem, args: [Ref(\"a\", 0, 1), Slice { start: Int(1), stop: None, step: None }, Ref(\"v\", 8, 9)], kwargs: {}, tail: false, start_byte: 0, end_byte: 9 }"},
    {"x = y = 0",
     "Op { opcode: SetLocals, args: [Tuple([Ref(\"x\", 0, 1)]), Op { opcode: SetLocals, args: [Tuple([Ref(\"y\", 4, 5)]), Int(0), Bool(false)], kwargs: {}, tail: false, start_byte: 0, end_byte: 9 }, Bool(false)], kwargs: {}, tail: false, start_byte: 0, end_byte: 9 }"},
    {"@memo f = (n) => { n }",
     "Op { opcode: SetLocals, args: [Tuple([Ref(\"f\", 6, 7)]), Call { func: Ref(\"memo\", 1, 5), args: [Op { opcode: OpLambda, args: [Tuple([Tuple([String(\"n\"), None, None])]), Op { opcode: OpBlock, args: [Ref(\"n\", 19, 20)], kwargs: {}, tail: false, start_byte: 17, end_byte: 22 }], kwargs: {}, tail: false, start_byte: 10, end_byte: 22 }], kwargs: {}, start_byte: 0, end_byte: 0, tail: false }, Bool(false)], kwargs: {}, tail: false, start_byte: 0, end_byte: 22 }"},
    {"@a @b f = v",
     "Op { opcode: SetLocals, args: [Tuple([Ref(\"f\", 6, 7)]), Call { func: Ref(\"a\", 1, 2), args: [Call { func: Ref(\"b\", 4, 5), args: [Ref(\"v\", 10, 11)], kwargs: {}, start_byte: 0, end_byte: 0, tail: false }], kwargs: {}, start_byte: 0, end_byte: 0, tail: false }, Bool(false)], kwargs: {}, tail: false, start_byte: 0, end_byte: 11 }"},
    // Statements. The if condition is read by field, so a block condition stays a condition.
    {"{}",
     "Op { opcode: OpBlock, args: [], kwargs: {}, tail: false, start_byte: 0, end_byte: 2 }"},
    {"{ # only a comment\n}",
     "Op { opcode: OpBlock, args: [], kwargs: {}, tail: false, start_byte: 0, end_byte: 20 }"},
    {"if c { a }",
     "Op { opcode: OpIf, args: [Tuple([Tuple([Ref(\"c\", 3, 4), Op { opcode: OpBlock, args: [Ref(\"a\", 7, 8)], kwargs: {}, tail: false, start_byte: 5, end_byte: 10 }])])], kwargs: {}, tail: false, start_byte: 0, end_byte: 10 }"},
    {"if c { a } else { b }",
     "Op { opcode: OpIf, args: [Tuple([Tuple([Ref(\"c\", 3, 4), Op { opcode: OpBlock, args: [Ref(\"a\", 7, 8)], kwargs: {}, tail: false, start_byte: 5, end_byte: 10 }])]), Op { opcode: OpBlock, args: [Ref(\"b\", 18, 19)], kwargs: {}, tail: false, start_byte: 16, end_byte: 21 }], kwargs: {}, tail: false, start_byte: 0, end_byte: 21 }"},
    {"if a { x } elif b { y } elif c { z }",
     "Op { opcode: OpIf, args: [Tuple([Tuple([Ref(\"a\", 3, 4), Op { opcode: OpBlock, args: [Ref(\"x\", 7, 8)], kwargs: {}, tail: false, start_byte: 5, end_byte: 10 }]), Tuple([Ref(\"b\", 16, 17), Op { opcode: OpBlock, args: [Ref(\"y\", 20, 21)], kwargs: {}, tail: false, start_byte: 18, end_byte: 23 }]), Tuple([Ref(\"c\", 29, 30), Op { opcode: OpBlock, args: [Ref(\"z\", 33, 34)], kwargs: {}, tail: false, start_byte: 31, end_byte: 36 }])])], kwargs: {}, tail: false, start_byte: 0, end_byte: 36 }"},
    {"if { ready } { go }",
     "Op { opcode: OpIf, args: [Tuple([Tuple([Op { opcode: OpBlock, args: [Ref(\"ready\", 5, 10)], kwargs: {}, tail: false, start_byte: 3, end_byte: 12 }, Op { opcode: OpBlock, args: [Ref(\"go\", 15, 17)], kwargs: {}, tail: false, start_byte: 13, end_byte: 19 }])])], kwargs: {}, tail: false, start_byte: 0, end_byte: 19 }"},
    {"if a { x } elif { b } { y }",
     "Op { opcode: OpIf, args: [Tuple([Tuple([Ref(\"a\", 3, 4), Op { opcode: OpBlock, args: [Ref(\"x\", 7, 8)], kwargs: {}, tail: false, start_byte: 5, end_byte: 10 }]), Tuple([Op { opcode: OpBlock, args: [Ref(\"b\", 18, 19)], kwargs: {}, tail: false, start_byte: 16, end_byte: 21 }, Op { opcode: OpBlock, args: [Ref(\"y\", 24, 25)], kwargs: {}, tail: false, start_byte: 22, end_byte: 27 }])])], kwargs: {}, tail: false, start_byte: 0, end_byte: 27 }"},
    {"v = if c { 1 } else { 2 }",
     "Op { opcode: SetLocals, args: [Tuple([Ref(\"v\", 0, 1)]), Op { opcode: OpIf, args: [Tuple([Tuple([Ref(\"c\", 7, 8), Op { opcode: OpBlock, args: [Int(1)], kwargs: {}, tail: false, start_byte: 9, end_byte: 14 }])]), Op { opcode: OpBlock, args: [Int(2)], kwargs: {}, tail: false, start_byte: 20, end_byte: 25 }], kwargs: {}, tail: false, start_byte: 4, end_byte: 25 }, Bool(false)], kwargs: {}, tail: false, start_byte: 0, end_byte: 25 }"},
    {"while x { y }",
     "Op { opcode: OpWhile, args: [Ref(\"x\", 6, 7), Op { opcode: OpBlock, args: [Ref(\"y\", 10, 11)], kwargs: {}, tail: false, start_byte: 8, end_byte: 13 }], kwargs: {}, tail: false, start_byte: 0, end_byte: 13 }"},
    {"for x in xs { continue }",
     "Op { opcode: OpFor, args: [Ref(\"x\", 4, 5), Ref(\"xs\", 9, 11), Op { opcode: OpBlock, args: [Op { opcode: OpContinue, args: [], kwargs: {}, tail: false, start_byte: 14, end_byte: 22 }], kwargs: {}, tail: false, start_byte: 12, end_byte: 24 }], kwargs: {}, tail: false, start_byte: 0, end_byte: 24 }"},
    {"for (a, b) in t { break }",
     "Op { opcode: OpFor, args: [Tuple([Ref(\"a\", 5, 6), Ref(\"b\", 8, 9)]), Ref(\"t\", 14, 15), Op { opcode: OpBlock, args: [Op { opcode: OpBreak, args: [], kwargs: {}, tail: false, start_byte: 18, end_byte: 23 }], kwargs: {}, tail: false, start_byte: 16, end_byte: 25 }], kwargs: {}, tail: false, start_byte: 0, end_byte: 25 }"},
    {"(n) => { while n { return n } }",
     "Op { opcode: OpLambda, args: [Tuple([Tuple([String(\"n\"), None, None])]), Op { opcode: OpBlock, args: [Op { opcode: OpWhile, args: [Ref(\"n\", 15, 16), Op { opcode: OpBlock, args: [Op { opcode: OpReturn, args: [Ref(\"n\", 26, 27)], kwargs: {}, tail: false, start_byte: 19, end_byte: 27 }], kwargs: {}, tail: false, start_byte: 17, end_byte: 29 }], kwargs: {}, tail: false, start_byte: 9, end_byte: 29 }], kwargs: {}, tail: false, start_byte: 7, end_byte: 31 }], kwargs: {}, tail: false, start_byte: 0, end_byte: 31 }"},
    {"try { a }",
     "Op { opcode: OpTry, args: [Op { opcode: OpBlock, args: [Ref(\"a\", 6, 7)], kwargs: {}, tail: false, start_byte: 4, end_byte: 9 }, List([]), None], kwargs: {}, tail: false, start_byte: 0, end_byte: 9 }"},
    {"try { a } except { _ => { b } }",
     "Op { opcode: OpTry, args: [Op { opcode: OpBlock, args: [Ref(\"a\", 6, 7)], kwargs: {}, tail: false, start_byte: 4, end_byte: 9 }, List([Tuple([List([]), None, Op { opcode: OpBlock, args: [Ref(\"b\", 26, 27)], kwargs: {}, tail: false, start_byte: 24, end_byte: 29 }])]), None], kwargs: {}, tail: false, start_byte: 0, end_byte: 31 }"},
    {"try { a } except { e: KeyError | ValueError => { b } }",
     "Op { opcode: OpTry, args: [Op { opcode: OpBlock, args: [Ref(\"a\", 6, 7)], kwargs: {}, tail: false, start_byte: 4, end_byte: 9 }, List([Tuple([List([String(\"KeyError\"), String(\"ValueError\")]), String(\"e\"), Op { opcode: OpBlock, args: [Ref(\"b\", 49, 50)], kwargs: {}, tail: false, start_byte: 47, end_byte: 52 }])]), None], kwargs: {}, tail: false, start_byte: 0, end_byte: 54 }"},
    {"try { a } finally { b }",
     "Op { opcode: OpTry, args: [Op { opcode: OpBlock, args: [Ref(\"a\", 6, 7)], kwargs: {}, tail: false, start_byte: 4, end_byte: 9 }, List([]), Op { opcode: OpBlock, args: [Ref(\"b\", 20, 21)], kwargs: {}, tail: false, start_byte: 18, end_byte: 23 }], kwargs: {}, tail: false, start_byte: 0, end_byte: 23 }"},
    {"try { a } except { KeyError => { b } _ => { c } } finally { d }",
     "Op { opcode: OpTry, args: [Op { opcode: OpBlock, args: [Ref(\"a\", 6, 7)], kwargs: {}, tail: false, start_byte: 4, end_byte: 9 }, List([Tuple([List([String(\"KeyError\")]), None, Op { opcode: OpBlock, args: [Ref(\"b\", 33, 34)], kwargs: {}, tail: false, start_byte: 31, end_byte: 36 }]), Tuple([List([]), None, Op { opcode: OpBlock, args: [Ref(\"c\", 44, 45)], kwargs: {}, tail: false, start_byte: 42, end_byte: 47 }])]), Op { opcode: OpBlock, args: [Ref(\"d\", 60, 61)], kwargs: {}, tail: false, start_byte: 58, end_byte: 63 }], kwargs: {}, tail: false, start_byte: 0, end_byte: 63 }"},
    {"raise",
     "Op { opcode: OpRaise, args: [], kwargs: {}, tail: false, start_byte: 0, end_byte: 5 }"},
    {"raise x",
     "Op { opcode: OpRaise, args: [Ref(\"x\", 6, 7)], kwargs: {}, tail: false, start_byte: 0, end_byte: 7 }"},
    // Calls, pragmas and the import statement form.
    {"f(1, 2, k=3)",
     "Call { func: Ref(\"f\", 0, 1), args: [Int(1), Int(2)], kwargs: {\"k\": Int(3)}, start_byte: 0, end_byte: 12, tail: false }"},
    {"f()",
     "Call { func: Ref(\"f\", 0, 1), args: [], kwargs: {}, start_byte: 0, end_byte: 3, tail: false }"},
    // A star argument is the starred pair, as a starred target or pattern item is.
    {"f(1, *xs, k=2)",
     "Call { func: Ref(\"f\", 0, 1), args: [Int(1), Tuple([String(\"*\"), Ref(\"xs\", 6, 8)])], kwargs: {\"k\": Int(2)}, start_byte: 0, end_byte: 14, tail: false }"},
    {"f(*g(x))",
     "Call { func: Ref(\"f\", 0, 1), args: [Tuple([String(\"*\"), Call { func: Ref(\"g\", 3, 4), args: [Ref(\"x\", 5, 6)], kwargs: {}, start_byte: 3, end_byte: 7, tail: false }])], kwargs: {}, start_byte: 0, end_byte: 8, tail: false }"},
    {"f(1, 2, k=3, k=4)",
     "Call { func: Ref(\"f\", 0, 1), args: [Int(1), Int(2)], kwargs: {\"k\": Int(4)}, start_byte: 0, end_byte: 17, tail: false }"},
    {"f(\n  1, # first\n  2\n)",
     "Call { func: Ref(\"f\", 0, 1), args: [Int(1), Int(2)], kwargs: {}, start_byte: 0, end_byte: 21, tail: false }"},
    {"pragma('tco', True)",
     "Op { opcode: Pragma, args: [String(\"tco\"), Bool(true)], kwargs: {}, tail: false, start_byte: 0, end_byte: 19 }"},
    {"pragma('nd_mode', ND.thread)",
     "Op { opcode: Pragma, args: [String(\"nd_mode\"), String(\"thread\")], kwargs: {}, tail: false, start_byte: 0, end_byte: 28 }"},
    {"import('json')",
     "Op { opcode: SetLocals, args: [Tuple([Identifier(\"json\")]), Call { func: Ref(\"import\", 0, 6), args: [String(\"json\")], kwargs: {}, start_byte: 0, end_byte: 14, tail: false }, Bool(false)], kwargs: {}, tail: false, start_byte: 0, end_byte: 14 }"},
    {"import('.utils')",
     "Op { opcode: SetLocals, args: [Tuple([Identifier(\"utils\")]), Call { func: Ref(\"import\", 0, 6), args: [String(\".utils\")], kwargs: {}, start_byte: 0, end_byte: 16, tail: false }, Bool(false)], kwargs: {}, tail: false, start_byte: 0, end_byte: 16 }"},
    {"import(\"\"\"x\"\"\")",
     "Op { opcode: SetLocals, args: [Tuple([Identifier(\"x\")]), Call { func: Ref(\"import\", 0, 6), args: [String(\"x\")], kwargs: {}, start_byte: 0, end_byte: 15, tail: false }, Bool(false)], kwargs: {}, tail: false, start_byte: 0, end_byte: 15 }"},
    {"m = import('a.b')",
     "Op { opcode: SetLocals, args: [Tuple([Ref(\"m\", 0, 1)]), Call { func: Ref(\"import\", 4, 10), args: [String(\"a.b\")], kwargs: {}, start_byte: 4, end_byte: 17, tail: false }, Bool(false)], kwargs: {}, tail: false, start_byte: 0, end_byte: 17 }"},
    {"import('x', y)",
     "Call { func: Ref(\"import\", 0, 6), args: [String(\"x\"), Ref(\"y\", 12, 13)], kwargs: {}, start_byte: 0, end_byte: 14, tail: false }"},
    {"import(name='x')",
     "Call { func: Ref(\"import\", 0, 6), args: [], kwargs: {\"name\": String(\"x\")}, start_byte: 0, end_byte: 16, tail: false }"},
    {"import(x)",
     "Call { func: Ref(\"import\", 0, 6), args: [Ref(\"x\", 7, 8)], kwargs: {}, start_byte: 0, end_byte: 9, tail: false }"},
};

// The table has no with statement, because the names in its rewrite hold a number that depends on
// what ran earlier in the process; the tests further down handle that. The rows here give the same
// text in whatever order they run. Jumps appear only inside a loop or a lambda, since
// transform_text returns the control-flow error instead of IR for a bare break, continue or
// return.
TEST(TransformGolden, EveryRowGivesItsIr) {
  // Rows share no state, so a new one can go anywhere in the table. When a literal rule is
  // changed, keep the rows on both sides of the limit: 9223372036854775807 is the largest Int and
  // the next number up becomes a BigInt. Leading zeros do not force a BigInt, as the row ending in
  // 42 shows, yet a decimal BigInt keeps them in its text, while 0xFFFFFFFFFFFFFFFF is rewritten
  // in decimal.
  for (const GoldenRow& row : kGoldenRows) {
    // EXPECT_EQ lets the loop go on after a mismatch, so one run lists all the rows that a change
    // touches. A failed transform shows up here too, as its error text in place of the IR. The
    // source is added to the message because the long IR text alone makes a row hard to find. As
    // an example, @a @b f = v must give a SetLocals over 0..11 whose value is a called on the
    // result of b(v): the decorator nearest the target is applied first.
    EXPECT_EQ(transform_text(row.source), row.ir) << "source: " << row.source;
  }
}

// A source without statements is a success with an empty list, not an error and not a None value.
// Callers can therefore walk the statements of an empty program without a special case.
TEST(TransformGolden, EmptyOrCommentOnlySourceIsAnEmptyProgram) {
  // The three sources reach the same result by different ways: no bytes at all, one comment ended
  // by a newline, and blank lines before comments where the last one runs into the end of the
  // input without a newline. The views point at string literals, so they outlive the loop.
  for (std::string_view source : {"", "# nothing here\n", "\n\n# a\n# b"}) {
    // The braces matter: with parentheses, parsed(std::string(source)) would be read as the
    // declaration of a function that takes a parameter named source. The conversion is written out
    // because a string_view does not become a std::string implicitly. The parsed source is a named
    // object, so it lives until the end of the loop body, past the transform and the comparison
    // that use what it hands out.
    testing::ParsedSource parsed{std::string(source)};
    // Calls the entry point directly because the text wanted here is that of the whole program.
    // The table rows show that transform_text gives bare statement text, for example Int(7) for
    // 007, so it could not tell an empty Program node from a missing one.
    TransformResult result = transform_to_ir(parsed.root(), parsed.source());
    // This has to be an ASSERT, as the next line dereferences the result, which is not allowed
    // when it holds an error. A failure leaves the whole test, so the sources after the failing
    // one are not tried. For the first source the added message is blank, since the source itself
    // is empty.
    ASSERT_TRUE(result.has_value()) << source;
    // Comparing the text checks two things at once: that the root is a Program, and that comments
    // and blank lines left no entry in its list. A None or an empty block in the brackets would
    // fail.
    EXPECT_EQ(ir::ir_debug_text(*result), "Program([])") << source;
  }
}

// The with rewrite draws one number per binding from the process-wide counter, the last
// binding first, so the expected text is built around the counter's current value.
TEST(TransformGolden, WithRewriteNumbersItsNamesFromTheSharedCounter) {
  // A fmt template: doubled braces print as single ones, and {0} fills all the names with the same
  // number, so cm, exc and ei belong together. The block stores the manager, stores the result of
  // __enter__ in f, sets exc to false and then runs two nested tries. The inner handler sets exc,
  // calls __exit__ with the two ExcInfo items and None, and raises again if the answer is falsy.
  // The outer finally calls __exit__ with three None values only if exc is still false, so
  // __exit__ is not called twice. Made-up nodes span the whole statement, 0..25.
  constexpr std::string_view kOneBinding =
      "Op {{ opcode: OpBlock, args: [Op {{ opcode: SetLocals, args: [Tuple([Ref(\"__with_cm_{0}\", -1, "
      "-1)]), Call {{ func: Ref(\"open\", 9, 13), args: [Ref(\"p\", 14, 15)], kwargs: {{}}, start_byte: 9, "
      "end_byte: 16, tail: false }}, Bool(false)], kwargs: {{}}, tail: false, start_byte: 0, end_byte: 25 "
      "}}, Op {{ opcode: SetLocals, args: [Tuple([Ref(\"f\", -1, -1)]), Call {{ func: Op {{ opcode: "
      "GetAttr, args: [Ref(\"__with_cm_{0}\", -1, -1), String(\"__enter__\")], kwargs: {{}}, tail: false, "
      "start_byte: 0, end_byte: 25 }}, args: [], kwargs: {{}}, start_byte: 0, end_byte: 25, tail: false }}, "
      "Bool(false)], kwargs: {{}}, tail: false, start_byte: 0, end_byte: 25 }}, Op {{ opcode: SetLocals, "
      "args: [Tuple([Ref(\"__with_exc_{0}\", -1, -1)]), Bool(false), Bool(false)], kwargs: {{}}, tail: "
      "false, start_byte: 0, end_byte: 25 }}, Op {{ opcode: OpTry, args: [Op {{ opcode: OpTry, args: [Op {{ "
      "opcode: OpBlock, args: [Ref(\"body\", 19, 23)], kwargs: {{}}, tail: false, start_byte: 17, end_byte: "
      "25 }}, List([Tuple([List([]), None, Op {{ opcode: OpBlock, args: [Op {{ opcode: SetLocals, args: "
      "[Tuple([Ref(\"__with_exc_{0}\", -1, -1)]), Bool(true), Bool(false)], kwargs: {{}}, tail: false, "
      "start_byte: 0, end_byte: 25 }}, Op {{ opcode: SetLocals, args: [Tuple([Ref(\"__with_ei_{0}\", -1, "
      "-1)]), Op {{ opcode: ExcInfo, args: [], kwargs: {{}}, tail: false, start_byte: 0, end_byte: 25 }}, "
      "Bool(false)], kwargs: {{}}, tail: false, start_byte: 0, end_byte: 25 }}, Op {{ opcode: OpIf, args: "
      "[Tuple([Tuple([Op {{ opcode: Not, args: [Call {{ func: Op {{ opcode: GetAttr, args: "
      "[Ref(\"__with_cm_{0}\", -1, -1), String(\"__exit__\")], kwargs: {{}}, tail: false, start_byte: 0, "
      "end_byte: 25 }}, args: [Op {{ opcode: GetItem, args: [Ref(\"__with_ei_{0}\", -1, -1), Int(0)], "
      "kwargs: {{}}, tail: false, start_byte: 0, end_byte: 25 }}, Op {{ opcode: GetItem, args: "
      "[Ref(\"__with_ei_{0}\", -1, -1), Int(1)], kwargs: {{}}, tail: false, start_byte: 0, end_byte: 25 }}, "
      "None], kwargs: {{}}, start_byte: 0, end_byte: 25, tail: false }}], kwargs: {{}}, tail: false, "
      "start_byte: 0, end_byte: 25 }}, Op {{ opcode: OpBlock, args: [Op {{ opcode: OpRaise, args: [], "
      "kwargs: {{}}, tail: false, start_byte: 0, end_byte: 25 }}], kwargs: {{}}, tail: false, start_byte: "
      "0, end_byte: 25 }}])])], kwargs: {{}}, tail: false, start_byte: 0, end_byte: 25 }}], kwargs: {{}}, "
      "tail: false, start_byte: 0, end_byte: 25 }}])]), None], kwargs: {{}}, tail: false, start_byte: 0, "
      "end_byte: 25 }}, List([]), Op {{ opcode: OpIf, args: [Tuple([Tuple([Op {{ opcode: Not, args: "
      "[Ref(\"__with_exc_{0}\", -1, -1)], kwargs: {{}}, tail: false, start_byte: 0, end_byte: 25 }}, Op {{ "
      "opcode: OpBlock, args: [Call {{ func: Op {{ opcode: GetAttr, args: [Ref(\"__with_cm_{0}\", -1, -1), "
      "String(\"__exit__\")], kwargs: {{}}, tail: false, start_byte: 0, end_byte: 25 }}, args: [None, None, "
      "None], kwargs: {{}}, start_byte: 0, end_byte: 25, tail: false }}], kwargs: {{}}, tail: false, "
      "start_byte: 0, end_byte: 25 }}])])], kwargs: {{}}, tail: false, start_byte: 0, end_byte: 25 }}], "
      "kwargs: {{}}, tail: false, start_byte: 0, end_byte: 25 }}], kwargs: {{}}, tail: false, start_byte: "
      "0, end_byte: 25 }}";
  // Reads the number that the next binding will get, without taking it. It needs a statement of
  // its own: the order in which function arguments are evaluated is not fixed, so a read placed
  // beside the transform in one comparison could happen after it and be one too high. The number
  // is not assumed to be zero, because earlier tests in the same process may have drawn from the
  // counter. No other thread may transform a with statement while this test runs.
  std::uint64_t n = peek_with_counter();
  // If n is 7, the names are __with_cm_7, __with_exc_7 and __with_ei_7. Parts taken from the
  // source keep their own place, such as open at 9..13, its call at 9..16 and the body block at
  // 17..25. The target f is the exception: it is written as Ref("f", -1, -1), like the made-up
  // names, although it stands at offset 5.
  EXPECT_EQ(transform_text("with f = open(p) { body }"), fmt::format(kOneBinding, n));
  // Transforming the same source again gives fresh names.
  EXPECT_EQ(transform_text("with f = open(p) { body }"), fmt::format(kOneBinding, n + 1));

  // Two bindings: the last one is wrapped first and takes the smaller number; the first binding's
  // block is the outermost.
  n = peek_with_counter();
  // Kept by value in a local, because the references taken below point into this tree and would
  // dangle if it were a temporary. Only chosen nodes are compared here, as the full shape of a
  // rewritten binding is already fixed by the template above.
  ir::IR both = testing::transform_statement("with a = x, b = y { c }");
  // The rewritten block has four statements: the manager store at index 0, the __enter__ store at
  // 1, the exc flag at 2 and the outer try at 3. Index 0 of the outermost block therefore belongs
  // to the first binding, which is entered first and left last.
  const ir::IR& store_a = both.op().args[0];
  // Walks down to the place where a single binding has its body. Index 3 is the try with the
  // finally part, its argument 0 is the try with the handler, and argument 0 of that is the
  // guarded block. With one binding this is the user's block; with two it is the whole rewrite of
  // b, so an exception raised while entering b also reaches the __exit__ of a. A statement added
  // to the rewrite before the outer try would shift index 3 and break this path.
  const ir::IR& inner_block = both.op().args[3].op().args[0].op().args[0];
  // The inner block has the same four-statement layout as the outer one, so its first entry is
  // again a manager store, this time for b.
  const ir::IR& store_b = inner_block.op().args[0];
  // If the counter stood at 9, the bindings are handled from the right: b takes 9 and a takes 10,
  // so the outer block has the larger number. The value is the bare Ref("x", 9, 10), since the
  // bound expression goes into the store as it is and need not be a call. Numbering from the left
  // would give the same nesting but swap the two names, which this line and the next comparison
  // would catch.
  EXPECT_EQ(ir::ir_debug_text(store_a),
            fmt::format("Op {{ opcode: SetLocals, args: [Tuple([Ref(\"__with_cm_{}\", -1, -1)]), Ref(\"x\", 9, 10), "
                        "Bool(false)], kwargs: {{}}, tail: false, start_byte: 0, end_byte: 23 }}",
                        n + 1));
  // The span is 0..23 here as well: made-up nodes of both bindings cover the whole with statement
  // and not just their own part of it. Only the value keeps its own offsets, with y at 16..17. The
  // different numbers are what keeps the two managers apart, because the inner block is nested in
  // the outer one and a shared name would overwrite the manager that the outer __exit__ still
  // needs.
  EXPECT_EQ(ir::ir_debug_text(store_b),
            fmt::format("Op {{ opcode: SetLocals, args: [Tuple([Ref(\"__with_cm_{}\", -1, -1)]), Ref(\"y\", 16, 17), "
                        "Bool(false)], kwargs: {{}}, tail: false, start_byte: 0, end_byte: 23 }}",
                        n));
  // Two bindings must move the counter by exactly two. This also shows that looking at the counter
  // and printing the tree take no numbers, as both happen between the two reads.
  EXPECT_EQ(peek_with_counter(), n + 2);
}

// A failed with statement takes no number.
TEST(TransformGolden, FailedWithTakesNoNumber) {
  // The starting value is read first, for comparison after the failed transform. As above, only
  // the difference counts, so the test does not depend on which tests ran before it.
  std::uint64_t n = peek_with_counter();
  // The bound value is what fails: o stands at 9, the dot at 10 and the attribute name at 11,
  // which is where a read of a special attribute is reported. Checking the text matters for the
  // next line too, because a source that failed for some other reason, before the with rewrite was
  // reached, would also leave the counter alone and prove nothing.
  EXPECT_EQ(transform_text("with f = o.__class__ { body }"),
            "@at:11 Compilation error: SyntaxError: special attribute '__class__' is not accessible from Velmor");
  // The counter has to stand where it was. Drawing the number before the bound value is
  // transformed would leave n + 1 here, so the draw belongs after the step that can fail. Keep
  // that order when changing the rewrite; names would still be unique without it, but a failed
  // statement would leave a gap in the numbers.
  EXPECT_EQ(peek_with_counter(), n);
}

}  // namespace
}  // namespace velmor::parser
