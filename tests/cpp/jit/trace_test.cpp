// Trace operations: their text form and their binary form, byte for byte.
#include <gtest/gtest.h>

#include <vector>

#include "core/jit/trace.h"
#include "core/vm/opcode.h"

namespace velmor::jit {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes encoded(const TraceOp& op) {
  Bytes out;
  encode_trace_op(op, out);
  return out;
}

// Each case pins the bytes in both directions, so a change to a kind's number or an operand's
// layout fails here. The first byte is the kind. Signed integers are zigzag-coded, so -1 becomes 1
// and -3 becomes 5. Larger numbers take seven bits a byte, low bits first: 300 is 0xAC 0x02.
// Floats are eight little-endian bytes, and names carry their length in front.
TEST(TraceOpTest, EncodesAsTheStoredFormat) {
  struct Case {
    TraceOp op;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {TraceOp::const_int(-1), {0x00, 0x01}},
      {TraceOp::const_float(1.0), {0x01, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {TraceOp::with_arg(TraceOpKind::LoadLocal, 300), {0x02, 0xAC, 0x02}},
      {TraceOp::fallback(static_cast<uint8_t>(vm::OpCode::Call)), {0x28, 0x3A}},
      {TraceOp::call_pure("f", 2), {0x2B, 0x01, 0x66, 0x02}},
      {TraceOp::call_builtin_pure(0, 1), {0x32, 0x00, 0x01}},
      {TraceOp::guard_name_value("n", -3), {0x25, 0x01, 0x6E, 0x05}},
      {TraceOp::with_arg(TraceOpKind::LoadObjectLocal, 3), {0x3C, 0x03}},
      {TraceOp::with_arg(TraceOpKind::ItemFloat, kItemOfTuple), {0x3E, 0x01}},
      // Type 2, field 1, types version 300.
      {TraceOp::field_read(true, 2, 1, 300), {0x40, 0x02, 0x01, 0xAC, 0x02}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoded(c.op), c.bytes) << trace_op_text(c.op);
    // The position must stop exactly at the end of the op, since a trace reads its ops one after
    // another from the same buffer.
    std::size_t pos = 0;
    auto back = decode_trace_op(c.bytes, pos);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.op);
    EXPECT_EQ(pos, c.bytes.size());
  }
}

TEST(TraceOpTest, DecodingRefusesUnknownKindsAndOpcodes) {
  // In order: a kind one past the last, two opcode bytes past the last, a name that claims five
  // bytes but has one, a float cut to two bytes, and a name of full length whose byte 0xFF can't
  // occur in UTF-8.
  for (const Bytes& bad : {Bytes{static_cast<uint8_t>(kTraceOpKindCount)}, Bytes{0x28, 113}, Bytes{0x28, 116}, Bytes{0x2B, 0x05, 0x66}, Bytes{0x01, 0, 0}, Bytes{0x2B, 0x01, 0xFF, 0x00}}) {
    std::size_t pos = 0;
    EXPECT_FALSE(decode_trace_op(bad, pos));
  }
  std::size_t pos = 0;
  // The stored byte is not the opcode's number here: 112 comes back as argument 113.
  auto last = decode_trace_op(Bytes{0x28, 112}, pos);  // JumpIfBound, the last opcode
  ASSERT_TRUE(last);
  EXPECT_EQ(last->arg, 113u);
}

TEST(TraceOpTest, TextForm) {
  EXPECT_EQ(trace_op_text(TraceOp::const_int(3)), "LoadConstInt(3)");
  EXPECT_EQ(trace_op_text(TraceOp::const_float(1.0)), "LoadConstFloat(1.0)");
  EXPECT_EQ(trace_op_text(TraceOp::with_arg(TraceOpKind::LoadLocal, 2)), "LoadLocal(2)");
  EXPECT_EQ(trace_op_text(TraceOp::fallback(static_cast<uint8_t>(vm::OpCode::Call))), "Fallback(Call)");
  EXPECT_EQ(trace_op_text(TraceOp::guard_name_value("n", 5)), "GuardNameValue(\"n\", 5)");
  EXPECT_EQ(trace_op_text(TraceOp::with_arg(TraceOpKind::CallSelf, 1)), "CallSelf { num_args: 1 }");
  EXPECT_EQ(trace_op_text(TraceOp::call_pure("f", 2)), "CallPure { func_id: \"f\", num_args: 2 }");
  EXPECT_EQ(trace_op_text(TraceOp::call_builtin_pure(0, 1)), "CallBuiltinPure { builtin_id: 0, num_args: 1 }");
  EXPECT_EQ(trace_op_text(TraceOp::field_read(false, 2, 1, 7)), "FieldInt { type_id: 2, field: 1, types_version: 7 }");
  EXPECT_EQ(trace_op_text(TraceOp::of(TraceOpKind::LoopBack)), "LoopBack");
}

TEST(TraceTest, RoundTripsEveryFieldAndRefusesBadMarkers) {
  Trace t;
  t.kind = TraceKind::Function;
  t.func_id = "fn_00000000000000ff";
  t.num_params = 2;
  t.ops = {TraceOp::with_arg(TraceOpKind::GuardInt, 0), TraceOp::with_arg(TraceOpKind::LoadLocal, 0),
           TraceOp::const_int(-7), TraceOp::of(TraceOpKind::AddInt), TraceOp::of(TraceOpKind::Exit)};
  // One pc for each op; the first two share pc 0, as a guard and its load come from one
  // instruction.
  t.pcs = {0, 0, 1, 2, 3};
  // Slot 4 is the first past the four local slots and holds the scope name listed below.
  t.locals = {0, 4};
  t.num_locals = 4;
  t.int_only = false;
  t.iterations = 1;
  t.scope_inputs = {{"n", -5, 4}};
  t.name_guards = {{"g", 0x7FFA000000000001ULL}};
  t.callable_slots = {{1, 0x7FFC000000000002ULL}};
  Bytes bytes;
  encode_trace(t, bytes);
  std::size_t pos = 0;
  auto back = decode_trace(bytes, pos);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, t);
  EXPECT_EQ(pos, bytes.size());

  Bytes bad_kind = bytes;
  bad_kind[0] = 2;
  pos = 0;
  EXPECT_FALSE(decode_trace(bad_kind, pos));
  Bytes bad_marker = bytes;
  // Index 2 holds only while header_pc, left at its default here, encodes in one byte.
  bad_marker[2] = 2;  // kind, header_pc, then the func_id marker
  pos = 0;
  EXPECT_FALSE(decode_trace(bad_marker, pos));
  // Every shorter prefix must be refused, the empty one included, so no field at the end may be
  // treated as optional.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    pos = 0;
    EXPECT_FALSE(decode_trace(std::span(bytes.data(), cut), pos)) << cut;
  }
}

}  // namespace
}  // namespace velmor::jit
