// Opcode numbering, names and the packed argument encoders.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/vm/instruction_args.h"
#include "core/vm/opcode.h"

namespace velmor::vm {
namespace {

// Position fixes the number: entry i must carry opcode i + 1, so entry 0 is 1 and entry 112 is
// 113, and a row inserted in the middle would renumber those after it. In a table of 113 entries a
// repeated name collapses in the set and leaves it short.
TEST(OpCode, TableIsNumberedOneTo113WithDistinctNames) {
  std::set<std::string_view> names;
  for (unsigned i = 0; i < kOpCodeTable.size(); ++i) {
    EXPECT_EQ(static_cast<unsigned>(kOpCodeTable[i].op), i + 1);
    EXPECT_EQ(opcode_name(kOpCodeTable[i].op), kOpCodeTable[i].name);
    names.insert(kOpCodeTable[i].name);
  }
  EXPECT_EQ(names.size(), 113u);
}

TEST(OpCode, NamesAndNumbersThatOthersDependOn) {
  struct Case {
    uint8_t number;
    std::string_view name;
  };
  for (auto c : {Case{1, "Add"}, Case{24, "GetItem"}, Case{30, "Nop"}, Case{39, "LoadConst"},
                 Case{42, "LoadScope"}, Case{57, "ForRangeInt"}, Case{58, "ForRangeStep"},
                 Case{78, "MatchAssignPatternVM"}, Case{86, "Halt"}, Case{101, "AddInt"},
                 Case{107, "DivFloat"}, Case{113, "JumpIfBound"}}) {
    auto op = opcode_from_byte(c.number);
    // Stops the test at an unknown number, because the next line dereferences the optional. The
    // cast to int keeps the stream from printing the byte as a character.
    ASSERT_TRUE(op.has_value()) << int(c.number);
    EXPECT_EQ(opcode_name(*op), c.name);
  }
}

TEST(OpCode, BytesOutsideTheRangeAreNotOpcodes) {
  EXPECT_FALSE(opcode_from_byte(0));
  EXPECT_FALSE(opcode_from_byte(114));  // the read marks are the VM's copy's own, no opcodes
  EXPECT_FALSE(opcode_from_byte(116));
  EXPECT_FALSE(opcode_from_byte(255));
}

TEST(Instruction, ListingFormAndEquality) {
  EXPECT_EQ(format_instruction({OpCode::LoadConst, 0}), "Instruction { op: LoadConst, arg: 0 }");
  EXPECT_EQ(format_instruction({OpCode::ForRangeStep, 4294967295u}),
            "Instruction { op: ForRangeStep, arg: 4294967295 }");
  EXPECT_EQ((Instruction{OpCode::Jump, 3}), (Instruction{OpCode::Jump, 3}));
  EXPECT_NE((Instruction{OpCode::Jump, 3}), (Instruction{OpCode::Jump, 4}));
  EXPECT_NE((Instruction{OpCode::Jump, 3}), (Instruction{OpCode::JumpIfTrue, 3}));
}

TEST(InstructionArgs, PackedFields) {
  // The first slot takes bits 24 to 31, the second bits 16 to 23, the flag bit 15 and the offset
  // the 15 bits below it.
  EXPECT_EQ(args::for_range_int(2, 3, true, 10), (2u << 24) | (3u << 16) | 0x8000u | 10u);
  // A negative step travels as its two's complement byte: -2 becomes 256 - 2 = 254. No flag shares
  // the low 16 bits here.
  EXPECT_EQ(args::for_range_step(2, -2, 5), (2u << 24) | (254u << 16) | 5u);
  EXPECT_EQ(args::push_block(4, true), (1u << 31) | 4u);
  EXPECT_EQ(args::push_block(4, false), 4u);
  EXPECT_EQ(args::call_kw(2, 1), (2u << 8) | 1u);
  EXPECT_EQ(args::call_method(3, 7), (7u << 16) | 3u);
  EXPECT_EQ(args::unpack_ex(2, 1), (2u << 8) | 1u);
  EXPECT_EQ(args::format_value(2, true), 5u);
  // The index is stored plus one, which leaves 0 to mean that none was given.
  EXPECT_EQ(args::make_function(std::nullopt), 0u);
  EXPECT_EQ(args::make_function(0), 1u);

  auto r = args::decode_for_range_int(*args::for_range_int(255, 17, true, 0x7FFF));
  EXPECT_EQ(r.var_slot, 255);
  EXPECT_EQ(r.stop_slot, 17);
  EXPECT_TRUE(r.descending);
  EXPECT_EQ(r.offset, 0x7FFF);
  auto st = args::decode_for_range_step(*args::for_range_step(9, -128, 0xFFFF));
  EXPECT_EQ(st.var_slot, 9);
  EXPECT_EQ(st.step, -128);
  EXPECT_EQ(st.head, 0xFFFF);
}

// The values lie just outside what each field holds. A step of 128 cut to a byte would read back
// as -128, and bit 31 in a block's slot would read as its flag, so the encoders return an empty
// optional instead.
TEST(InstructionArgs, FieldsThatDoNotFitAreRefusedNotCut) {
  EXPECT_FALSE(args::for_range_int(256, 0, false, 0));
  EXPECT_FALSE(args::for_range_int(0, 256, false, 0));
  EXPECT_FALSE(args::for_range_int(0, 0, false, 0x8000));
  EXPECT_FALSE(args::for_range_step(256, 1, 0));
  EXPECT_FALSE(args::for_range_step(0, 128, 0));
  EXPECT_FALSE(args::for_range_step(0, -129, 0));
  EXPECT_FALSE(args::for_range_step(0, 1, 0x10000));
  EXPECT_FALSE(args::push_block(uint64_t{1} << 31, false));
  EXPECT_FALSE(args::call_kw(0, 256));
  EXPECT_FALSE(args::call_kw(uint64_t{1} << 24, 0));
  EXPECT_FALSE(args::call_method(0x10000, 0));
  EXPECT_FALSE(args::call_method(0, 0x10000));
  EXPECT_FALSE(args::unpack_ex(0, 256));
  EXPECT_FALSE(args::format_value(4, false));
  EXPECT_FALSE(args::format_value(-1, false));
}

}  // namespace
}  // namespace velmor::vm
