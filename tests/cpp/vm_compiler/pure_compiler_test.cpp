// The pure compiler on IR built here: constant interning, golden listings of small expression
// programs, its errors, and function bodies with computed defaults.
#include <gtest/gtest.h>
#include <gmp.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/ir/ir.h"
#include "engine/cells/live_counters.h"
#include "engine/compiler/pure_compiler.h"
#include "engine/heap_object.h"
#include "engine/pure_builders.h"
#include "engine/pure_cells.h"
#include "engine/pure_equality.h"
#include "pure_compiler_support.h"

namespace velmor::engine {
namespace {

using namespace velmor::ir;

using namespace velmor::engine::testing;

// An Op and a Ref with a source position (the shared builders leave it unknown).
IR op_at(IROpCode code, NodeList args, uint64_t start) {
  // Sets only the opcode, arguments and start position; every other field of the node keeps its
  // default. The position tests pass 0 here to mean that the position is unknown.
  OpNode n;
  n.opcode = code;
  n.args = std::move(args);
  n.start_byte = start;
  return make_op(std::move(n));
}
IR ref_at(const char* name, int64_t start) { return make_ref(name, start); }

// ---- constant interning ----

TEST(PureCompilerConstants, InterningTable) {
  // `code` is the expected listing and `consts` the expected constant table in slot order, so the
  // two together show both which literals merged and which slot each one got.
  struct Case {
    const char* name;
    IR prog;
    std::string code;
    std::string consts;
  };
  // Each literal is a statement of its own: every one but the last is popped, and the last stays
  // for Halt. A repeated LoadConst operand therefore means that two literals merged. In the row "1
  // | 1 | true" the integer and the float print alike, and only the operands 0, 1 and 2 prove that
  // they are separate. 2^46 needs a big cell while -2^46 still fits a small integer, so the small
  // range reaches one further on the negative side.
  Case cases[] = {
      {"1.5 twice is one constant", program(make_float(1.5), make_float(1.5)),
       "LoadConst 0\nPopTop 0\nLoadConst 0\nHalt 0\n", "1.5"},
      {"0.0 then -0.0 are two constants", program(make_float(0.0), make_float(-0.0)),
       "LoadConst 0\nPopTop 0\nLoadConst 1\nHalt 0\n", "0 | -0"},
      {"-0.0 then 0.0 are two constants", program(make_float(-0.0), make_float(0.0)),
       "LoadConst 0\nPopTop 0\nLoadConst 1\nHalt 0\n", "-0 | 0"},
      {"1, 1.0 and true stay three", program(make_int(1), make_float(1.0), make_bool(true)),
       "LoadConst 0\nPopTop 0\nLoadConst 1\nPopTop 0\nLoadConst 2\nHalt 0\n", "1 | 1 | true"},
      {"NaN literals share the canonical word",
       program(make_float(std::nan("")), make_float(-std::nan(""))),
       "LoadConst 0\nPopTop 0\nLoadConst 0\nHalt 0\n", "nan"},
      {"equal strings share one", program(make_string("a"), make_string("b"), make_string("a")),
       "LoadConst 0\nPopTop 0\nLoadConst 1\nPopTop 0\nLoadConst 0\nHalt 0\n", "'a' | 'b'"},
      {"2^46 is big, -2^46 is small", program(make_int(int64_t{1} << 46), make_int(-(int64_t{1} << 46))),
       "LoadConst 0\nPopTop 0\nLoadConst 1\nHalt 0\n", "big 70368744177664 | -70368744177664"},
      {"BigInt text is always a cell and equals the same value", program(make_big_int("5"), make_big_int("+5"), make_int(5)),
       "LoadConst 0\nPopTop 0\nLoadConst 0\nPopTop 0\nLoadConst 1\nHalt 0\n", "big 5 | 5"},
      {"imaginary literal", program(make_imaginary("2.5")), "LoadConst 0\nHalt 0\n", "complex(0, 2.5)"},
      {"bytes and none", program(ir::make_bytes({'h', 'i'}), make_none()),
       "LoadConst 0\nPopTop 0\nLoadConst 1\nHalt 0\n", "b'hi' | nil"},
  };
  for (auto& c : cases) {
    // `compile_ok` already fails the test on a compile error, so the checks below are about the
    // code alone.
    auto code = compile_ok(c.prog);
    EXPECT_EQ(listing(code), c.code) << c.name;
    EXPECT_EQ(constants(code), c.consts) << c.name;
  }
}

TEST(PureCompilerConstants, CanonicalNaNAndSignOfZeroWords) {
  // The negative NaN comes first, so it gets slot 0 and the positive one at the end must find it
  // there: four literals, three slots.
  auto code = compile_ok(program(make_float(-std::nan("")), make_float(0.0), make_float(-0.0), make_float(std::nan(""))));
  ASSERT_EQ(code.constants.size(), 3u);
  // The raw words are compared because a printed "nan" would hide the sign and payload. This word
  // has all exponent bits set, mantissa 1 and a clear sign bit, although the literal interned
  // first was a negative NaN.
  EXPECT_EQ(code.constants[0].get().bits, 0x7FF0000000000001ULL);
  EXPECT_EQ(code.constants[1].get().bits, 0u);
  // Only the sign bit is set. Comparing 0.0 and -0.0 as doubles would call them equal, so
  // interning has to keep them apart by their bits.
  EXPECT_EQ(code.constants[2].get().bits, 0x8000000000000000ULL);
}

TEST(PureCompilerConstants, EqualBigIntegersShareOneAndTheSecondCellIsReleased) {
  // The counter is global and other cells may be alive, so the test compares against this starting
  // value and not against zero.
  const uint64_t before = live_bigint_count.load();
  {
    // The state lives in an inner scope so that its destructor runs before the last count is
    // taken.
    PureCompilerState s;
    // 2^50 is beyond the small integer range, so each of these two calls allocates its own cell
    // for the same value.
    PureValue a = pure_value_from_int(int64_t{1} << 50);
    PureValue b = pure_value_from_int(int64_t{1} << 50);
    ASSERT_EQ(live_bigint_count.load(), before + 2);
    // `adopt` hands the cell over to the constant, so the test must not drop `a` or `b` itself.
    EXPECT_EQ(vm::intern_constant(s, PureConstant::adopt(a)), 0u);
    EXPECT_EQ(vm::intern_constant(s, PureConstant::adopt(b)), 0u);
    // The second call found an equal constant in slot 0 and released the cell it had been given;
    // without that release the count would still be two above the start.
    EXPECT_EQ(live_bigint_count.load(), before + 1);
    // The table keeps the first cell and doesn't swap in the newer one. Only the word of `a` is
    // read here, which matches the cell the table still owns.
    EXPECT_EQ(s.constants[0].get().bits, a.bits);
  }
  EXPECT_EQ(live_bigint_count.load(), before);  // the table released the one it kept
}

// Interning goes through a hash of the equality classes; which constants it merges must be
// exactly those a first-equal scan with pure_values_equal merges: 1, 1.0 and true apart, 0.0
// and -0.0 apart, NaN words by identity, numbers, texts, bytes, tuples and complex numbers by
// value (floats in them bit for bit), and each word of a long run of distinct ones kept.
TEST(PureCompilerConstants, InterningMergesWhatAFirstEqualScanMerges) {
  // The tuple takes ownership of each item through `adopt`, so dropping the tuple is enough and
  // the items must not be dropped separately.
  auto tuple_of = [](std::vector<PureValue> items) {
    std::vector<PureRef> refs;
    for (PureValue v : items) refs.push_back(PureRef::adopt(v));
    return make_tuple(std::move(refs));
  };
  // A lambda, not a vector, because two separate sets of objects are needed: interning consumes
  // one set, while the reference scan must keep the other alive.
  auto make_values = [&] {
    std::vector<PureValue> v;
    // 2003 integers, followed by the same 2003 numbers as floats. Every float has an integer
    // partner that it must not merge with: integer 1 is expected in slot 4 and float 1.0 in slot
    // 2007.
    for (int64_t i = -3; i < 2000; ++i) v.push_back(pure_value_from_int(i));
    for (int64_t i = -3; i < 2000; ++i) v.push_back(pure_float(static_cast<double>(i)));
    // Fifty cells but only seven distinct values, because of `i % 7`. With 4006 slots already
    // filled, they are expected to take slots 4006 to 4012 and then repeat.
    for (int64_t i = 0; i < 50; ++i) v.push_back(pure_value_from_int((int64_t{1} << 50) + i % 7));
    const double nan = std::nan("");
    // Here 0.0 must find the slot that the float loop gave it, while -0.0 needs a new one. The NaN
    // word is listed twice to show that identical words merge even though a NaN never compares
    // equal to itself as a double.
    for (PureValue w : {pure_bool(true), pure_bool(false), kPureNil, pure_float(0.0), pure_float(-0.0),
                        PureValue{0x7FF0000000000001ULL}, PureValue{0x7FF0000000000001ULL}, pure_float(std::numeric_limits<double>::infinity())}) {
      v.push_back(w);
    }
    // 300 strings with 120 distinct texts, then 30 byte strings with nine. Repeats are separately
    // built objects, so merging has to look at the contents and not at the address.
    for (int i = 0; i < 300; ++i) v.push_back(make_str("s" + std::to_string(i % 120)));
    for (int i = 0; i < 30; ++i) v.push_back(make_bytes("b" + std::to_string(i % 9)));
    // The second round repeats three of the tuples exactly, but flips the sign of zero in the
    // remaining tuple and in the real part of one complex number. This checks that equality
    // reaches into nested values without losing the sign.
    for (int i = 0; i < 2; ++i) {
      v.push_back(tuple_of({pure_value_from_int(1), pure_value_from_int(2)}));
      v.push_back(tuple_of({pure_float(1.0), pure_value_from_int(2)}));
      v.push_back(tuple_of({pure_float(i == 0 ? 0.0 : -0.0)}));
      v.push_back(tuple_of({make_str("t"), tuple_of({pure_bool(true)})}));
      v.push_back(make_complex_object(i == 0 ? 0.0 : -0.0, 1.5));
      v.push_back(make_complex_object(nan, 1.0));
    }
    return v;
  };
  // This set stays owned by the test until the drops at the end.
  std::vector<PureValue> values = make_values();
  // Holds borrowed words from `values`, not references of its own, so nothing is released through
  // this table.
  std::vector<PureValue> reference_table;
  std::vector<uint32_t> expected;
  for (PureValue w : values) {
    // Starts as the next free slot, which doubles as the mark for "not found"; the scan replaces
    // it with the first equal entry. If it is unchanged after the scan, the value is new and is
    // appended at just that index.
    uint32_t index = static_cast<uint32_t>(reference_table.size());
    for (size_t i = 0; i < reference_table.size(); ++i) {
      if (pure_values_equal(reference_table[i], w)) {
        index = static_cast<uint32_t>(i);
        break;
      }
    }
    if (index == reference_table.size()) reference_table.push_back(w);
    expected.push_back(index);
  }
  PureCompilerState s;
  std::vector<uint32_t> got;
  // A second call builds equal values in the same order, so position k in `got` answers to
  // position k in `expected`. Ownership of each value moves into the interner, which is why the
  // set used for the reference can't be reused here.
  for (PureValue w : make_values()) got.push_back(vm::intern_constant(s, PureConstant::adopt(w)));
  EXPECT_EQ(got, expected);
  // Equal indexes alone would not reveal a surplus entry that no returned index points to.
  EXPECT_EQ(s.constants.size(), reference_table.size());
  // Each value is dropped once, and only now, because the reference table pointed at the same
  // objects during the scan.
  for (PureValue w : values) drop_pure_value(w);
}

// ---- golden listings ----

struct Golden {
  // A plain pointer is enough, as the rows are named with string literals, which live as long as
  // the program.
  const char* name;
  IR prog;
  std::string code;
  std::string consts = "";
};

// Rows are whole programs, so each listing ends in Halt and includes the PopTop between
// statements. Jump operands are absolute instruction indexes counted from 0.
std::vector<Golden> goldens() {
  std::vector<Golden> g;
  auto add = [&](const char* name, IR prog, std::string code, std::string consts = "") {
    g.push_back({name, std::move(prog), std::move(code), std::move(consts)});
  };
  add("single literal", program(make_int(1)), "LoadConst 0\nHalt 0\n", "1");
  // Halt needs a value to return, so a program without statements loads nil.
  add("empty program", program(), "LoadConst 0\nHalt 0\n", "nil");
  add("two statements", program(make_int(1), make_int(2)), "LoadConst 0\nPopTop 0\nLoadConst 1\nHalt 0\n", "1 | 2");
  // Names with no local slot are read with LoadScope, whose operand indexes the table of names and
  // not the constants; this row therefore has no constants.
  add("add", program(op(IROpCode::Add, nodes(ref("a"), ref("b")))),
      "LoadScope 0\nLoadScope 1\nAdd 0\nHalt 0\n");
  // A single tuple argument is opened up as the two operands, which gives the same code as the row
  // above and no BuildTuple.
  add("add of one pair", program(op(IROpCode::Add, nodes(ir::make_tuple(nodes(ref("a"), ref("b")))))),
      "LoadScope 0\nLoadScope 1\nAdd 0\nHalt 0\n");
  // Both literals are loaded and divided at run time; nothing is folded into one constant.
  add("true division is Div", program(op(IROpCode::TrueDiv, nodes(make_int(1), make_int(2)))),
      "LoadConst 0\nLoadConst 1\nDiv 0\nHalt 0\n", "1 | 2");
  add("in, is not, typed add",
      program(op(IROpCode::In, nodes(ref("a"), ref("b"))), op(IROpCode::IsNot, nodes(ref("a"), ref("b"))),
              op(IROpCode::AddInt, nodes(ref("a"), ref("b")))),
      "LoadScope 0\nLoadScope 1\nIn 0\nPopTop 0\nLoadScope 0\nLoadScope 1\nIsNot 0\nPopTop 0\n"
      "LoadScope 0\nLoadScope 1\nAddInt 0\nHalt 0\n");
  // The surplus operand is dropped at compile time: no instruction loads it, so it is not
  // evaluated either.
  add("unary not", program(op(IROpCode::Not, nodes(ref("a"), ref("ignored")))), "LoadScope 0\nNot 0\nHalt 0\n");
  // Both sides go through ToBool, so the result is a boolean and not one of the operands. Target 5
  // is the Halt: when `a` is false its boolean stays on the stack and the right side is skipped.
  add("and", program(op(IROpCode::And, nodes(ref("a"), ref("b")))),
      "LoadScope 0\nToBool 0\nJumpIfFalseOrPop 5\nLoadScope 1\nToBool 0\nHalt 0\n");
  add("or of one list", program(op(IROpCode::Or, nodes(ir::make_list(nodes(ref("a"), ref("b")))))),
      "LoadScope 0\nToBool 0\nJumpIfTrueOrPop 5\nLoadScope 1\nToBool 0\nHalt 0\n");
  // There is no ToBool here, since the operand itself is the result. Target 3 is again the Halt,
  // reached with the left value still on the stack.
  add("null coalesce keeps values", program(op(IROpCode::NullCoalesce, nodes(ref("a"), ref("b")))),
      "LoadScope 0\nJumpIfNotNoneOrPop 3\nLoadScope 1\nHalt 0\n");
  // Operand 1 is the place of `f` in the table of names, where `o` already took 0.
  add("attribute", program(op(IROpCode::GetAttr, nodes(ref("o"), make_string("f")))),
      "LoadScope 0\nGetAttr 1\nHalt 0\n");
  // A slice used directly as a key never becomes an object: start, stop and step go on the stack,
  // and operand 1 tells GetItem to expect three parts. The absent step is filled with nil so that
  // the depth stays fixed.
  add("slice key pushes three parts",
      program(op(IROpCode::GetItem, nodes(ref("x"), make_slice({make_int(1), make_int(2), make_none()})))),
      "LoadScope 0\nLoadConst 0\nLoadConst 1\nLoadConst 2\nGetItem 1\nHalt 0\n", "1 | 2 | nil");
  add("plain key", program(op(IROpCode::GetItem, nodes(ref("x"), make_int(0)))),
      "LoadScope 0\nLoadConst 0\nGetItem 0\nHalt 0\n", "0");
  // Outside a key position the slice has to be a value, hence BuildSlice. The absent start and
  // step share the nil in slot 0.
  add("slice node builds a slice", program(make_slice({make_none(), make_int(2), make_none()})),
      "LoadConst 0\nLoadConst 1\nLoadConst 0\nBuildSlice 3\nHalt 0\n", "nil | 2");
  // Neither store leaves a value, so a PopTop between the two statements would take something that
  // isn't there. As the last statement yields nothing, nil is loaded for Halt. SetItem takes
  // object, key and value in that order.
  add("stores leave nothing", program(op(IROpCode::SetAttr, nodes(ref("o"), make_string("f"), make_int(1))),
                                      op(IROpCode::SetItem, nodes(ref("o"), make_int(0), make_int(1)))),
      "LoadScope 0\nLoadConst 0\nSetAttr 1\nLoadScope 0\nLoadConst 1\nLoadConst 0\nSetItem 0\nLoadConst 2\nHalt 0\n",
      "1 | 0 | nil");
  // Operands of BuildDict count pairs, not stack entries: one pair is two loads and `BuildDict 1`.
  // A dictionary node and a DictLiteral made of pair tuples end in the same instruction.
  add("displays", program(ir::make_list(nodes(make_int(1), make_int(2))), ir::make_tuple(nodes()),
                          ir::make_dict([] {
                            DictEntries e;
                            e.push_back({make_string("k"), make_int(1)});
                            return e;
                          }()),
                          op(IROpCode::SetLiteral, nodes(make_int(2))),
                          op(IROpCode::DictLiteral, nodes(ir::make_tuple(nodes(make_int(1), make_int(2)))))),
      "LoadConst 0\nLoadConst 1\nBuildList 2\nPopTop 0\nBuildTuple 0\nPopTop 0\nLoadConst 2\nLoadConst 0\n"
      "BuildDict 1\nPopTop 0\nLoadConst 1\nBuildSet 1\nPopTop 0\nLoadConst 0\nLoadConst 1\nBuildDict 1\nHalt 0\n",
      "1 | 2 | 'k'");
  // Text parts are constants, a tuple part is a value with its conversion, and `BuildString 3`
  // joins the three results.
  add("f-string", program(op(IROpCode::Fstring, nodes(make_string("a"), ir::make_tuple(nodes(ref("x"), make_int(0))),
                                                       make_string("b")))),
      "LoadConst 0\nLoadScope 0\nFormatValue 0\nLoadConst 1\nBuildString 3\nHalt 0\n", "'a' | 'b'");
  // The format spec is pushed above the value as a constant, and the conversion number shows only
  // in the FormatValue operand. With a single part there is nothing to join, so BuildString is
  // left out.
  add("f-string with conversion and spec",
      program(op(IROpCode::Fstring, nodes(ir::make_tuple(nodes(ref("x"), make_int(2), make_string(">4")))))),
      "LoadScope 0\nLoadConst 0\nFormatValue 5\nHalt 0\n", "'>4'");
  add("f-string of a bare identifier is empty", program(op(IROpCode::Fstring, nodes(make_identifier("x")))),
      "LoadConst 0\nHalt 0\n", "''");
  // The third argument is loaded as a constant, but the boolean isn't: the constant table holds
  // only 2.
  add("broadcast op", program(op(IROpCode::Broadcast, nodes(ref("t"), ref("f"), make_int(2), make_bool(true)))),
      "LoadScope 0\nLoadScope 1\nLoadConst 0\nBroadcast 3\nHalt 0\n", "2");
  // The NdMap wrapper around `f` is taken off, so `f` is loaded bare and no NdMap instruction
  // appears; the mapping shows only in the Broadcast operand. The extra operand `unused` is not
  // loaded for this type.
  add("broadcast node with ND map filter",
      program(make_broadcast({ref("t"), op(IROpCode::NdMap, nodes(ref("f"))), ref("unused"), BroadcastType::If})),
      "LoadScope 0\nLoadScope 1\nBroadcast 9\nHalt 0\n");
  add("broadcast node unary", program(make_broadcast({ref("t"), ref("f"), std::nullopt, BroadcastType::Unary})),
      "LoadScope 0\nLoadScope 1\nBroadcast 0\nHalt 0\n");
  // A nil second argument is the same as leaving it out, and NdMap without arguments becomes plain
  // nil.
  add("nd map forms", program(op(IROpCode::NdMap, nodes(ref("x"))), op(IROpCode::NdRecursion, nodes(ref("x"), ref("f"))),
                              op(IROpCode::NdMap, nodes(ref("x"), make_none())), op(IROpCode::NdMap)),
      "LoadScope 0\nNdMap 1\nPopTop 0\nLoadScope 0\nLoadScope 1\nNdRecursion 0\nPopTop 0\nLoadScope 0\nNdMap 1\n"
      "PopTop 0\nLoadConst 0\nHalt 0\n",
      "nil");
  // The shape of the annotation text picks the instruction. Union and composite checks can both
  // carry 0 because each indexes a table of its own. For text that fits no shape, as in the last
  // statement, only the value is loaded and no check follows.
  add("check return", program(op(IROpCode::CheckReturn, nodes(ref("r"), make_string("int | str"))),
                              op(IROpCode::CheckReturn, nodes(ref("r"), make_string("Point"))),
                              op(IROpCode::CheckReturn, nodes(ref("r"), make_string("list[int]"))),
                              op(IROpCode::CheckReturn, nodes(ref("r"), make_string("Box[int]"))),
                              op(IROpCode::CheckReturn, nodes(ref("r"), make_string("(a, b) -> c"))),
                              op(IROpCode::CheckReturn, nodes(ref("r"), make_string("bool"))),
                              op(IROpCode::CheckReturn, nodes(ref("r"), make_string("???")))),
      "LoadScope 0\nCheckUnion 0\nPopTop 0\nLoadScope 0\nCheckNominal 1\nPopTop 0\nLoadScope 0\nCheckComposite 0\n"
      "PopTop 0\nLoadScope 0\nCheckGeneric 0\nPopTop 0\nLoadScope 0\nCheckCallable 2\nPopTop 0\nLoadScope 0\n"
      "CheckType 3\nPopTop 0\nLoadScope 0\nHalt 0\n");
  add("small ops", program(op(IROpCode::Breakpoint), op(IROpCode::ExcInfo), op(IROpCode::TypeOf, nodes(ref("x"))),
                           op(IROpCode::Globals), op(IROpCode::Pragma, nodes(make_string("x"))),
                           op(IROpCode::Push, nodes(make_int(1))), op(IROpCode::NdEmptyTopos)),
      "Breakpoint 0\nLoadConst 0\nPopTop 0\nLoadException 1\nPopTop 0\nLoadScope 0\nTypeOf 0\nPopTop 0\nGlobals 0\n"
      "PopTop 0\nLoadConst 0\nPopTop 0\nLoadConst 1\nPopTop 0\nNdEmptyTopos 0\nHalt 0\n",
      "nil | 1");
  add("pattern as expression is nil", program(make_pattern_wildcard()), "LoadConst 0\nHalt 0\n", "nil");
  return g;
}

TEST(PureCompilerListings, SmallExpressionPrograms) {
  for (const auto& g : goldens()) {
    auto code = compile_ok(g.prog);
    EXPECT_EQ(listing(code), g.code) << g.name;
    EXPECT_EQ(constants(code), g.consts) << g.name;
    // Positions are looked up by instruction index, so the two tables must have equal length.
    EXPECT_EQ(code.line_table.size(), code.bytecode.size()) << g.name;
    EXPECT_EQ(code.complexity, code.bytecode.size()) << g.name;
  }
}

TEST(PureCompilerListings, TablesOfNamesAndAnnotations) {
  auto code = compile_ok(program(op(IROpCode::GetAttr, nodes(ref("o"), make_identifier("f"))),
                                 op(IROpCode::CheckReturn, nodes(ref("r"), make_string("int | None"))),
                                 op(IROpCode::CheckReturn, nodes(ref("r"), make_string("dict[str, int]")))));
  // Names are listed in order of first use. `r` appears twice but is stored once, and the
  // annotation texts add nothing here.
  EXPECT_EQ(code.names, (std::vector<std::string>{"o", "f", "r"}));
  // An ASSERT, because the next line indexes the table and must not run when it is empty.
  ASSERT_EQ(code.union_members.size(), 1u);
  EXPECT_EQ(vm::format_union_members(code.union_members[0]), "int | None");
  ASSERT_EQ(code.composite_annotations.size(), 1u);
  EXPECT_EQ(vm::format_type_annotation(code.composite_annotations[0]), "dict[str, int]");
  EXPECT_EQ(code.name, "<module>");
  EXPECT_EQ(code.nargs, 0u);
  EXPECT_FALSE(code.ir_payload);
}

TEST(PureCompilerListings, SourcePositionsStickUntilTheNextPositionedNode) {
  // Op at 7 holding a Ref at 3 and an Identifier; then an Op with start 0 (unknown).
  auto code = compile_ok(program(op_at(IROpCode::Add, nodes(ref_at("a", 3), make_identifier("b")), 7),
                                 op_at(IROpCode::Neg, nodes(make_int(1)), 0)));
  EXPECT_EQ(listing(code), "LoadScope 0\nLoadScope 1\nAdd 0\nPopTop 0\nLoadConst 0\nNeg 0\nHalt 0\n");
  // The Add sets position 7, but its operand `a` moves it to 3 before the first instruction is
  // emitted. The Add itself is emitted after its operands, so it gets 3 as well. The identifier,
  // the literal and the Neg with start 0 leave the position alone, which carries 3 through to
  // Halt.
  EXPECT_EQ(code.line_table, (std::vector<uint32_t>{3, 3, 3, 3, 3, 3, 3}));
  // 0x100000005 is 2^32 + 5, so cutting it to 32 bits leaves 5.
  auto later = compile_ok(program(op_at(IROpCode::Neg, nodes(make_int(1)), 0x100000005ULL)));
  EXPECT_EQ(later.line_table, (std::vector<uint32_t>{5, 5, 5}));  // the low 32 bits
}

// ---- errors ----

TEST(PureCompilerErrors, KindsAndMessages) {
  // A call whose argument comes before its keyword value in source order, both Decimals, behind
  // leaves; and a slice whose stop comes before its step.
  ir::CallNode decimal_call{ref("f"), nodes(make_int(1), make_decimal("4.5")), {}, 0, 0, false};
  // The row with this call expects 4.5 and not 3.5, which fixes that positional arguments are
  // searched before keyword values.
  set_kwarg(decimal_call.kwargs, "k", make_decimal("3.5"));
  struct Case {
    IR prog;
    CompileErrorKind kind;
    std::string text;  // as printed, prefix included
  };
  // Two operands may also come as one tuple or list, which explains the messages: Add with no
  // argument lacks operands, while Add with one bare reference or a one-element list is an invalid
  // pair. And and Or count their operands instead, so three are refused in either form.
  Case cases[] = {
      {program(make_int(1), op(IROpCode::Add, nodes(make_int(1), make_decimal("1.5")))),
       CompileErrorKind::UnsupportedLiteral, "UnsupportedLiteral: Decimal literals not supported in standalone mode: 1.5"},
      // A Decimal wins over every other error, wherever it sits.
      {program(op(IROpCode::PushPeek), op(IROpCode::GetAttr, nodes(ref("o"), make_decimal("2.5")))),
       CompileErrorKind::UnsupportedLiteral, "UnsupportedLiteral: Decimal literals not supported in standalone mode: 2.5"},
      {program(make_int(1), make_call(std::move(decimal_call))), CompileErrorKind::UnsupportedLiteral,
       "UnsupportedLiteral: Decimal literals not supported in standalone mode: 4.5"},
      {program(ref("x"), make_slice({make_none(), make_decimal("5.5"), make_decimal("6.5")})),
       CompileErrorKind::UnsupportedLiteral, "UnsupportedLiteral: Decimal literals not supported in standalone mode: 5.5"},
      {program(op(IROpCode::PushPeek)), CompileErrorKind::NotImplemented,
       "NotImplemented: PureCompiler: cannot compile IR opcode: PushPeek"},
      {program(make_big_int("12a")), CompileErrorKind::SyntaxError, "SyntaxError: invalid integer literal: 12a"},
      {program(make_big_int("")), CompileErrorKind::SyntaxError, "SyntaxError: invalid integer literal: "},
      {program(make_imaginary("x")), CompileErrorKind::SyntaxError, "SyntaxError: invalid imaginary literal: xj"},
      {program(op(IROpCode::Add)), CompileErrorKind::ValueError, "ValueError: Binary op requires 2 args"},
      {program(op(IROpCode::Add, nodes(ir::make_list(nodes(ref("a")))))), CompileErrorKind::ValueError,
       "ValueError: Invalid binary args"},
      {program(op(IROpCode::Add, nodes(ref("a")))), CompileErrorKind::ValueError, "ValueError: Invalid binary args"},
      {program(op(IROpCode::BNot)), CompileErrorKind::ValueError, "ValueError: Unary op requires 1 arg"},
      {program(op(IROpCode::And, nodes(ref("a"), ref("b"), ref("c")))), CompileErrorKind::ValueError,
       "ValueError: requires 2 operands"},
      {program(op(IROpCode::Or, nodes(ir::make_tuple(nodes(ref("a"), ref("b"), ref("c")))))),
       CompileErrorKind::ValueError, "ValueError: requires 2 operands"},
      {program(op(IROpCode::GetAttr, nodes(ref("o")))), CompileErrorKind::SyntaxError,
       "SyntaxError: getattr requires 2 args, got 1"},
      {program(op(IROpCode::SetAttr, nodes(ref("o"), make_int(5), ref("v")))), CompileErrorKind::TypeError,
       "TypeError: expected string"},
      {program(op(IROpCode::SetItem, nodes(ref("o"), ref("k")))), CompileErrorKind::SyntaxError,
       "SyntaxError: setitem requires 3 args, got 2"},
      {program(op(IROpCode::GetItem)), CompileErrorKind::SyntaxError, "SyntaxError: getitem requires 2 args, got 0"},
      {program(op(IROpCode::DictLiteral, nodes(make_int(1)))), CompileErrorKind::TypeError,
       "TypeError: dict entry must be pair"},
      {program(op(IROpCode::DictLiteral, nodes(ir::make_list(nodes(make_int(1)))))), CompileErrorKind::TypeError,
       "TypeError: dict entry must have 2 elements"},
      {program(op(IROpCode::Fstring, nodes(ir::make_tuple(nodes(ref("x"), make_int(0), make_int(4)))))),
       CompileErrorKind::SyntaxError, "SyntaxError: f-string format spec must be a string literal"},
      {program(op(IROpCode::Fstring, nodes(ir::make_tuple(nodes(ref("x")))))), CompileErrorKind::SyntaxError,
       "SyntaxError: VarezError: malformed IR: f-string formatted value needs at least 2 elements, got 1"},
      {program(op(IROpCode::Fstring, nodes(ir::make_tuple(nodes(ref("x"), make_int(9)))))), CompileErrorKind::SyntaxError,
       "SyntaxError: VarezError: malformed IR: f-string conversion 9 out of range"},
      {program(op(IROpCode::Broadcast, nodes(ref("t"), ref("f"), make_none()))), CompileErrorKind::TypeError,
       "TypeError: Broadcast requires 4 arguments"},
      {program(op(IROpCode::CheckReturn)), CompileErrorKind::SyntaxError, "SyntaxError: CheckReturn without a call"},
      {program(op(IROpCode::CheckReturn, nodes(ref("r"), make_int(1)))), CompileErrorKind::SyntaxError,
       "SyntaxError: CheckReturn without an annotation"},
  };
  for (auto& c : cases) {
    // A fresh compiler per row, so that no row depends on what a failed compilation left behind.
    PureCompiler comp = new_pure_compiler();
    auto r = pure_compile_program(comp, c.prog);
    // Stops at the first program that compiles, since there would be no error to read below.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

// Wraps from the leaf outwards in a loop: depth 2 gives Neg(Neg(1)), which is depth + 1 nodes.
IR nested_negs(size_t depth) {
  IR node = make_int(1);
  for (size_t i = 0; i < depth; ++i) node = op(IROpCode::Neg, nodes(std::move(node)));
  return node;
}

TEST(PureCompilerErrors, DeepIrFailsWithRecursionErrorAndTheCompilerStaysUsable) {
  // The same compiler serves both compilations, because the second one is what proves it usable
  // after the failure.
  PureCompiler c = new_pure_compiler();
  auto deep = pure_compile_program(c, program(nested_negs(kMaxCompileNesting + 10)));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "RecursionError: maximum compile nesting depth exceeded (2000)");
  // The error leaves from deep inside the nesting, so every level has to be undone on the way out.
  // A remainder would shrink the depth available to the next program.
  EXPECT_EQ(c.nesting, 0u);
  // Program + Negs + leaf reaches the cap exactly.
  auto at_cap = pure_compile_program(c, program(nested_negs(kMaxCompileNesting - 2)));
  ASSERT_TRUE(at_cap) << at_cap.error().to_string();
  // With the cap of 2000: 1998 Negs, one LoadConst and one Halt make 2000 instructions.
  EXPECT_EQ(at_cap->code.bytecode.size(), kMaxCompileNesting);  // LoadConst, Negs, Halt
}

// ---- function bodies ----

TEST(PureCompilerFunctions, ComputedDefaultsAndAnnotations) {
  PureCompiler c = new_pure_compiler();
  // Gives the enclosing code one instruction and one constant, so that the checks at the end have
  // something that could be lost.
  vm::emit(c.state(), vm::OpCode::LoadConst, pure_str_constant(c, "outer"));
  // The request holds only the address of this expression and of `body`, so both must outlive the
  // call that compiles them.
  IR default_b = op(IROpCode::Add, nodes(make_int(1), make_int(2)));
  IR body = program(op(IROpCode::Add, nodes(ref("a"), ref("g"))));
  PureFunctionRequest r;
  // Three parameters but two defaults: these belong to the last two, `b` and `c`, and `a` has
  // none.
  r.params = {"a", "b", "c"};
  r.defaults.push_back(PureConstant::adopt(kUnboundDefault));  // b: computed in the body
  r.defaults.push_back(PureConstant::adopt(pure_small_int(1)));  // c: literal
  // Runs parallel to `defaults`: an expression for `b`, and null for `c`, whose literal needs no
  // code.
  r.default_exprs = {&default_b, nullptr};
  // One entry for three parameters is allowed; only `a` gets a check.
  r.annotations = {vm::parse_type_annotation("int")};
  r.body = &body;
  r.name = "f";
  auto code = compile_nested_function(c, std::move(r));
  ASSERT_TRUE(code) << code.error().to_string();
  // JumpIfBound leads to 9, the first instruction of the body, so a `b` passed by the caller skips
  // instructions 5 to 8, which compute 1 + 2. Had the default been evaluated outside the body,
  // this code would not be here.
  EXPECT_EQ(listing(*code),
            "LoadLocal 0\nCheckType 0\nStoreLocal 0\n"  // a: int
            "LoadLocal 1\nJumpIfBound 9\nLoadConst 0\nLoadConst 1\nAdd 0\nStoreLocal 1\n"
            "LoadLocal 0\nLoadScope 0\nAdd 0\nReturn 0\n");
  EXPECT_EQ(code->name, "f");
  EXPECT_EQ(code->nargs, 3u);
  EXPECT_EQ(code->nlocals, 3u);
  // The unbound mark of `b` still counts as a default, so the parameter remains optional for
  // callers.
  EXPECT_EQ(code->defaults.size(), 2u);
  EXPECT_EQ(code->vararg_idx, -1);
  // The enclosing code is back as it was.
  EXPECT_EQ(c.state().instructions.size(), 1u);
  EXPECT_EQ(c.state().name, "<module>");
  EXPECT_EQ(describe(c.state().constants[0].get()), "'outer'");
}


// A function compiled after others, beside or inside them, starts from nothing of theirs: its
// code is the code it has when compiled alone.
TEST(PureCompilerFunctions, EachFunctionStartsFromAnEmptyState) {
  // `q` is assigned in `h` but only read in `f` below. A name, slot or constant carried over would
  // change the indexes or tables of `h`.
  const std::string last = "h = (a) => {\n  q = a\n  return q + 2.5\n}\n";
  const std::string before =
      "f = (x, y) => {\n  z = q + x * y\n  g = () => { return z + q + 7 }\n  return g\n}\n"
      "k = (w) => { for i in range(w) { w = w - i }\n  return w }\n";
  auto code_of_last = [](const std::string& source) {
    PureCompiler c = new_pure_compiler();
    auto out = pure_compile_program(c, parse_program(source));
    // EXPECT and not ASSERT, because a fatal assertion can't return from a lambda that yields a
    // string.
    EXPECT_TRUE(out) << out.error().to_string();
    // `h` is the last function in both sources, so its code is at the end even when `f`, the
    // nested `g` and `k` come before it.
    const PureCodeObject& code = out->function_codes.back();
    return fmt::format("{}names {}\nvarnames {}\nconstants {}\n", listing(code), fmt::join(code.names, ","),
                       fmt::join(code.varnames, ","), constants(code));
  };
  // The tables are part of the compared text, so even a leftover entry that no instruction uses
  // would show.
  EXPECT_EQ(code_of_last(before + last), code_of_last(last));
}

}  // namespace
}  // namespace velmor::engine
