// The binary encoding: golden bytes, every decode error kind, and hostile input.
#include <gtest/gtest.h>

#include "core/ir/ir_binary.h"
#include "core/ir/ir_json_writer.h"
#include "core/ir/ir_short_json.h"
#include "ir_test_support.h"

namespace velmor::ir {
namespace {

using test::hex;
using test::nodes;
using test::op;
using test::to_hex;

TEST(IrBinary, GoldenBytes) {
  CallNode call{make_identifier("f"), {}, {}, 2, 5, true};
  set_kwarg(call.kwargs, "a", make_int(1));
  DictEntries entries;
  entries.push_back({make_int(1), make_int(2)});

  struct Case {
    IR node;
    std::string_view bytes;
  };
  Case cases[] = {
      {op(IROpCode::Add, nodes(make_int(1), make_int(-2)), 0, 6), "09 00 02 00 02 00 03 00 00 00 06"},
      {make_ref("x", -1, -1), "0B 01 78 01 01"},
      {make_int(std::numeric_limits<std::int64_t>::max()), "00 FE FF FF FF FF FF FF FF FF 01"},
      {make_int(std::numeric_limits<std::int64_t>::min()), "00 FF FF FF FF FF FF FF FF FF 01"},
      {make_int(0), "00 00"},
      {make_int(-1), "00 01"},
      {make_identifier("x"), "0A 01 78"},
      {make_float(1.5), "01 00 00 00 00 00 00 F8 3F"},
      {make_bool(true), "04 01"},
      {make_bytes({1, 255}), "03 02 01 FF"},
      {make_dict(std::move(entries)), "0F 01 02 00 02 00 04"},
      {make_call(std::move(call)), "11 0A 01 66 00 01 01 61 00 02 02 05 01"},
      {make_pattern_struct({"P", "V", {"x"}}), "17 01 50 01 01 56 01 01 78"},
      {make_pattern_struct({"P", std::nullopt, {}}), "17 01 50 00 00"},
      {make_broadcast({std::nullopt, make_none(), std::nullopt, BroadcastType::Unary}), "1A 00 05 00 01"},
      {make_slice({make_none(), make_int(1), make_none()}), "19 05 00 02 05"},
      {op(IROpCode::CheckReturn, {}, 300, 0), "09 4F 00 00 00 AC 02 00"},
  };
  for (const Case& c : cases) {
    const ByteBuffer bytes = encode_ir(c.node);
    EXPECT_EQ(to_hex(bytes), c.bytes) << ir_debug_text(c.node);
    auto back = decode_ir(bytes);
    ASSERT_TRUE(back.has_value()) << c.bytes;
    EXPECT_EQ(*back, c.node);
  }
}

TEST(IrBinary, DecodeErrorKinds) {
  struct Case {
    std::string_view bytes;
    DecodeError error;
  };
  const Case cases[] = {
      {"", DecodeError::UnexpectedEnd},
      {"00", DecodeError::UnexpectedEnd},
      {"00 80", DecodeError::UnexpectedEnd},                    // varint cut short
      {"01 00 00 00", DecodeError::UnexpectedEnd},              // f64 cut short
      {"02 05 61 62", DecodeError::UnexpectedEnd},              // text shorter than announced
      {"0C 02 00 02", DecodeError::UnexpectedEnd},              // list missing an element
      {"00 FF FF FF FF FF FF FF FF FF 02", DecodeError::MalformedVarint},  // tenth byte above 1
      {"00 FF FF FF FF FF FF FF FF FF 81 00", DecodeError::MalformedVarint},
      {"80 80 80 80 10", DecodeError::MalformedVarint},         // u32 index: fifth byte above 15
      {"04 02", DecodeError::InvalidBool},
      {"09 00 00 00 07 00 00", DecodeError::InvalidBool},        // Op tail
      {"02 01 FF", DecodeError::InvalidUtf8},
      {"02 02 C0 80", DecodeError::InvalidUtf8},                 // overlong
      {"02 03 ED A0 80", DecodeError::InvalidUtf8},              // surrogate
      {"17 01 50 02", DecodeError::InvalidOptionalMarker},
      {"1A 02", DecodeError::InvalidOptionalMarker},
      {"1B", DecodeError::InvalidValue},                         // variant 27
      {"80 01", DecodeError::InvalidValue},                      // variant 128, two-byte index
      {"09 50 00 00 00 00 00", DecodeError::InvalidValue},       // opcode index 80
      {"1A 00 05 00 06", DecodeError::InvalidValue},             // broadcast type 6
      {"0F 01 03 00 02 00 04 00 06", DecodeError::InvalidValue}, // Dict entry of three
      {"0F 01 01 00 02", DecodeError::InvalidValue},             // Dict entry of one
  };
  for (const Case& c : cases) {
    auto result = decode_ir(hex(c.bytes));
    ASSERT_FALSE(result.has_value()) << c.bytes;
    EXPECT_EQ(result.error(), c.error) << c.bytes << ": " << decode_error_text(result.error());
  }
  EXPECT_EQ(decode_error_text(DecodeError::UnexpectedEnd), "unexpected end of input");
}

TEST(IrBinary, KwargsDuplicateKeepsFirstPositionTakesLastValue) {
  // Op Add, no args, kwargs a=1, b=2, a=3.
  auto result = decode_ir(hex("09 00 00 03 01 61 00 02 01 62 00 04 01 61 00 06 00 00 00"));
  ASSERT_TRUE(result.has_value());
  const KwargsMap& kw = result->op().kwargs;
  ASSERT_EQ(kw.size(), 2u);
  EXPECT_EQ(kw.begin()->first, "a");
  EXPECT_EQ(kw.begin()->second.int_value(), 3);
  EXPECT_EQ(std::next(kw.begin())->first, "b");
}

TEST(IrBinary, CursorStopsAfterOneNodeAndSequencesRoundTrip) {
  ByteBuffer bytes;
  NodeList body = nodes(make_int(1), make_string("s"), make_pattern_wildcard());
  ir_vec_write_binary(body, bytes);
  bytes.push_back(0xEE);  // belongs to the caller

  ByteCursor in(bytes);
  auto count = decode_varint(in);
  ASSERT_TRUE(count.has_value());
  auto back = ir_vec_read_binary(in, *count);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*back)[i], body[i]);
  ASSERT_EQ(in.remaining(), 1u);
  EXPECT_EQ(*in.pos, 0xEE);
}

TEST(IrBinary, LongEncodingsMatchThePrimitivesAfterWhatTheBufferHeld) {
  // Texts and byte runs on both sides of the encoder's block sizes, mixed with short items, so
  // the gathered bytes are handed on at every kind of boundary; the expected bytes come from the
  // plain primitives, item by item, after what the output already held.
  NodeList items;
  ByteBuffer expected = {0xEE};
  std::size_t count = 0;
  for (std::size_t length : {0, 1, 255, 256, 257, 300, 511, 512, 513, 2000}) {
    const std::string text(length, 't');
    const ByteSeq run(length, 0xB5);
    items.push_back(make_string(text));
    items.push_back(make_bytes(run));
    items.push_back(make_float(-0.25));
    items.push_back(make_int(std::int64_t{1} << 40));
    count += 4;
  }
  ByteBuffer body;
  for (const IR& item : items) {
    body.push_back(static_cast<std::uint8_t>(item.kind()));
    switch (item.kind()) {
      case IRKind::String: write_text(body, item.text()); break;
      case IRKind::Bytes: write_byte_seq(body, item.bytes()); break;
      case IRKind::Float: write_f64(body, item.float_value()); break;
      default: write_zigzag(body, item.int_value()); break;
    }
  }
  expected.push_back(static_cast<std::uint8_t>(IRKind::List));
  write_varint(expected, count);
  expected.insert(expected.end(), body.begin(), body.end());

  const IR list = make_list(std::move(items));
  ByteBuffer out = {0xEE};
  ir_write_binary(list, out);
  EXPECT_EQ(out, expected);
  auto back = decode_ir(std::span<const std::uint8_t>(out).subspan(1));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, list);
}

TEST(IrBinary, OperationsAcrossTheBufferEncodeAsTheyDoAlone) {
  // Ops and Calls whose heads and tails (the longest varints there are) fall at every position
  // of the encoder's blocks: the list's bytes must be each item's bytes written alone, in turn.
  constexpr std::uint64_t kFar = std::numeric_limits<std::uint64_t>::max();
  NodeList items;
  for (int i = 0; i < 300; ++i) {
    OpNode o;
    o.opcode = IROpCode::Add;
    o.tail = i % 2 == 0;
    for (int a = 0; a < i % 4; ++a) o.args.push_back(make_int(-i));
    if (i % 3 == 0) set_kwarg(o.kwargs, "k", make_identifier(std::string(static_cast<std::size_t>(i % 7), 'n')));
    o.start_byte = i % 5 == 0 ? 0 : kFar;
    o.end_byte = kFar - static_cast<std::uint64_t>(i);
    items.push_back(make_op(std::move(o)));
    CallNode c{make_identifier("f"), nodes(make_bool(true)), {}, kFar, static_cast<std::uint64_t>(i), i % 2 == 1};
    if (i % 5 == 0) set_kwarg(c.kwargs, "a", make_none());
    items.push_back(make_call(std::move(c)));
  }
  ByteBuffer expected = {static_cast<std::uint8_t>(IRKind::List)};
  write_varint(expected, items.size());
  for (const IR& item : items) {
    const ByteBuffer alone = encode_ir(item);
    expected.insert(expected.end(), alone.begin(), alone.end());
  }
  const IR list = make_list(std::move(items));
  const ByteBuffer out = encode_ir(list);
  EXPECT_EQ(out, expected);
  auto back = decode_ir(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, list);
}

TEST(IrBinary, LeavesOfEveryNameLengthMatchThePrimitives) {
  // Names and references on both sides of the short-text road (every length up to past two
  // words, the count byte's own limit among them), with the widest positions, small constants
  // around them, as list items and as an Op's operands, for long enough that they fall at every
  // position of the encoder's blocks. The expected bytes come from the plain primitives.
  constexpr std::int64_t kWide = std::numeric_limits<std::int64_t>::min();
  NodeList items;
  ByteBuffer expected_items;
  auto expect_leaf = [&](const IR& leaf) {
    expected_items.push_back(static_cast<std::uint8_t>(leaf.kind()));
    switch (leaf.kind()) {
      case IRKind::Identifier: write_text(expected_items, leaf.text()); break;
      case IRKind::Ref:
        write_text(expected_items, leaf.ref().name);
        write_zigzag(expected_items, leaf.ref().start);
        write_zigzag(expected_items, leaf.ref().end);
        break;
      case IRKind::Int: write_zigzag(expected_items, leaf.int_value()); break;
      case IRKind::Bool: expected_items.push_back(leaf.bool_value() ? 1 : 0); break;
      default: break;  // None: its kind alone
    }
  };
  for (int round = 0; round < 12; ++round) {
    for (std::size_t length = 0; length <= 40; ++length) {
      std::string name(length, 'a');
      for (std::size_t k = 0; k < length; ++k) name[k] = static_cast<char>('a' + (k * 7 + length) % 26);
      NodeList leaves = nodes(make_identifier(name), make_ref(name, round % 2 ? kWide : -1, kWide + round),
                              make_int(kWide + static_cast<std::int64_t>(length)), make_bool(length % 2 == 0),
                              make_none());
      // The same leaves as an Op's operands, whose bytes around them are the primitives' too.
      ByteBuffer before = expected_items;
      for (const IR& leaf : leaves) expect_leaf(leaf);
      ByteBuffer operands(expected_items.begin() + static_cast<std::ptrdiff_t>(before.size()), expected_items.end());
      expected_items.push_back(static_cast<std::uint8_t>(IRKind::Op));
      expected_items.push_back(static_cast<std::uint8_t>(static_cast<int>(IROpCode::Add) - 1));
      write_varint(expected_items, leaves.size());
      expected_items.insert(expected_items.end(), operands.begin(), operands.end());
      expected_items.insert(expected_items.end(), {0, 0});  // no keywords, not a tail
      write_varint(expected_items, length);
      write_varint(expected_items, std::numeric_limits<std::uint64_t>::max());
      NodeList again;
      for (const IR& leaf : leaves) again.push_back(clone_ir(leaf));
      for (IR& leaf : leaves) items.push_back(std::move(leaf));
      items.push_back(op(IROpCode::Add, std::move(again), length, std::numeric_limits<std::uint64_t>::max()));
    }
  }
  ByteBuffer expected = {static_cast<std::uint8_t>(IRKind::List)};
  write_varint(expected, items.size());
  expected.insert(expected.end(), expected_items.begin(), expected_items.end());
  const IR list = make_list(std::move(items));
  const ByteBuffer out = encode_ir(list);
  EXPECT_EQ(out, expected);
  auto back = decode_ir(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, list);
}

TEST(IrBinary, NanPayloadsSurviveBitForBit) {
  for (std::uint64_t bits : {0x7FF8000000000001ULL, 0xFFF0000000000ABCULL, 0x7FF4000000000000ULL}) {
    const IR node = make_float(std::bit_cast<double>(bits));
    auto back = decode_ir(encode_ir(node));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back->float_value()), bits);
  }
}

TEST(IrBinary, HugeLengthPrefixFailsWithoutAllocating) {
  // Bytes announcing 2^40 bytes with three present; String likewise; a list announcing 2^40
  // nodes. None may reserve for the announced size.
  ByteBuffer bytes{0x03};
  write_varint(bytes, std::uint64_t{1} << 40);
  bytes.insert(bytes.end(), {1, 2, 3});
  auto r = decode_ir(bytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DecodeError::UnexpectedEnd);
  EXPECT_EQ(decode_error_text(r.error()), "unexpected end of input");

  bytes[0] = 0x02;
  EXPECT_EQ(decode_ir(bytes).error(), DecodeError::UnexpectedEnd);

  ByteBuffer list{0x0C};
  write_varint(list, std::uint64_t{1} << 40);
  list.insert(list.end(), {0x05, 0x05});
  EXPECT_EQ(decode_ir(list).error(), DecodeError::UnexpectedEnd);
}

TEST(IrBinary, DeepNestingIsRefusedNotOverflowed) {
  ByteBuffer hostile(100000, 0x12);  // PatternLiteral prefixes
  hostile.insert(hostile.end(), {0x00, 0x00});
  auto r = decode_ir(hostile);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DecodeError::InvalidValue);

  ByteBuffer one_more(kMaxDecodeDepth, 0x12);
  one_more.insert(one_more.end(), {0x00, 0x00});
  EXPECT_EQ(decode_ir(one_more).error(), DecodeError::InvalidValue);
}

// The deepest trees the decoder accepts, in the shapes that cost the most stack per level, are
// decoded, encoded again and written as text, copied and compared within a 4 MiB stack.
TEST(IrBinary, DeepestAcceptedTreesFitASmallStack) {
  auto chain = [](std::string_view level, std::string_view leaf, std::string_view close) {
    ByteBuffer bytes;
    for (std::size_t i = 1; i < kMaxDecodeDepth; ++i) {
      auto part = hex(level);
      bytes.insert(bytes.end(), part.begin(), part.end());
    }
    auto tail = hex(leaf);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    for (std::size_t i = 1; i < kMaxDecodeDepth; ++i) {
      auto part = hex(close);
      bytes.insert(bytes.end(), part.begin(), part.end());
    }
    return bytes;
  };
  const ByteBuffer shapes[] = {
      chain("12", "00 00", ""),                          // PatternLiteral
      chain("09 00 01", "05", "00 00 00 00"),            // Op args
      chain("09 00 00 01 01 6B", "05", "00 00 00"),      // Op kwargs
      chain("0F 01 02", "05", "05"),                     // Dict keys
      chain("1A 01", "05", "05 00 00"),                  // Broadcast targets
      chain("11", "05", "00 00 00 00 00"),               // Call funcs
  };
  test::run_with_stack(4 << 20, [&] {
    for (const ByteBuffer& bytes : shapes) {
      auto tree = decode_ir(bytes);
      ASSERT_TRUE(tree.has_value()) << decode_error_text(tree.error());
      EXPECT_EQ(encode_ir(*tree), bytes);
      EXPECT_FALSE(ir_debug_text(*tree).empty());
      EXPECT_FALSE(to_json(*tree, JsonStyle::Compact).empty());
      EXPECT_FALSE(to_short_json(*tree, JsonStyle::Compact).empty());
      EXPECT_EQ(clone_ir(*tree), *tree);
    }
  });
}

}  // namespace
}  // namespace velmor::ir
