// The frozen-value byte encoding: the worked encodings, the error inputs, the nesting bound and
// a seeded round trip over random trees.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/frozen_value.h"

namespace velmor::engine {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

// EXPECT_TRUE rather than ASSERT_TRUE, because gtest's ASSERT macros need a function returning
// void. After a failed write the caller still gets whatever reached out.
Bytes encode(const FrozenValue& v) {
  Bytes out;
  EXPECT_TRUE(frozen_value_write(v, out));
  return out;
}

tl::expected<FrozenValue, FrozenError> decode(const Bytes& bytes) {
  ir::ByteCursor cursor(bytes);
  return frozen_value_read(cursor);
}

FrozenValue seq(FrozenKind kind, std::vector<FrozenValue> items) { return FrozenValue::sequence(kind, std::move(items)); }

TEST(FrozenEncoding, WorkedEncodingsBothWays) {
  // Each encoding is the kind, then the payload. Integers are zigzag varints: 64 becomes 128,
  // written 80 01, and the minimum becomes 2^64 - 1, which takes ten bytes. Floats are eight
  // bytes, lowest first. The struct is name "P" (01 50), signature 05, one field, "x" (01 78),
  // integer 1 (00 02).
  const std::pair<FrozenValue, const char*> cases[] = {
      {FrozenValue::integer(0), "00 00"},
      {FrozenValue::integer(1), "00 02"},
      {FrozenValue::integer(-1), "00 01"},
      {FrozenValue::integer(64), "00 80 01"},
      {FrozenValue::integer(std::numeric_limits<int64_t>::max()), "00 FE FF FF FF FF FF FF FF FF 01"},
      {FrozenValue::integer(std::numeric_limits<int64_t>::min()), "00 FF FF FF FF FF FF FF FF FF 01"},
      {FrozenValue::floating(1.0), "01 00 00 00 00 00 00 F0 3F"},
      {FrozenValue::floating(1.5), "01 00 00 00 00 00 00 F8 3F"},
      {FrozenValue::string("abc"), "02 03 61 62 63"},
      {FrozenValue::string("ab"), "02 02 61 62"},
      {FrozenValue::boolean(true), "03 01"},
      {FrozenValue::none(), "04"},
      {seq(FrozenKind::List, {FrozenValue::integer(1), FrozenValue::string("a")}), "05 02 00 02 02 01 61"},
      {seq(FrozenKind::List, {FrozenValue::integer(1), FrozenValue::integer(2)}), "05 02 00 02 00 04"},
      {seq(FrozenKind::Tuple, {}), "06 00"},
      {seq(FrozenKind::Dict, {}), "07 00"},
      {seq(FrozenKind::Dict, {FrozenValue::string("k"), FrozenValue::none()}), "07 01 02 01 6B 04"},
      {FrozenValue::byte_string({0x00, 0xFF}), "09 02 00 FF"},
      {FrozenValue::byte_string({0x00}), "09 01 00"},
      {FrozenValue::structure("P", 5, {"x"}, {FrozenValue::integer(1)}), "0A 01 50 05 01 01 78 00 02"},
  };
  for (const auto& [value, bytes] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(encode(value), hex(bytes));
    // Decodes the literal bytes, not the output of encode, so a mistake made alike in writer and
    // reader cannot cancel out.
    auto back = decode(hex(bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, value);
  }
}

TEST(FrozenEncoding, ErrorInputs) {
  // Nine varint bytes carry 63 bits, so a tenth has room for one more and 02 overflows. The kind
  // is held to 32 bits: in 80 80 80 80 10 the last byte sets bit 32. By contrast 80 01 is a valid
  // varint for 128, which no kind has. In C3 28 the lead byte needs a continuation byte, and 28 is
  // not one.
  const std::pair<const char*, FrozenError> cases[] = {
      {"", FrozenError::UnexpectedEnd},
      {"02 05 61", FrozenError::UnexpectedEnd},
      {"01 00 00 00", FrozenError::UnexpectedEnd},
      {"03", FrozenError::UnexpectedEnd},
      {"09 03 00", FrozenError::UnexpectedEnd},
      {"05 02 04", FrozenError::UnexpectedEnd},
      {"07 01 04", FrozenError::UnexpectedEnd},
      {"0A 01 50 05 01 01 78", FrozenError::UnexpectedEnd},
      {"03 02", FrozenError::BadBool},
      {"02 02 C3 28", FrozenError::BadUtf8},
      {"0A 02 C3 28 00 00", FrozenError::BadUtf8},        // type name
      {"0A 01 50 00 01 01 FF 04", FrozenError::BadUtf8},  // field name
      {"0B", FrozenError::UnknownVariant},
      {"80 01", FrozenError::UnknownVariant},
      {"00 FF FF FF FF FF FF FF FF FF FF", FrozenError::BadVarint},
      {"00 FF FF FF FF FF FF FF FF FF 02", FrozenError::BadVarint},
      {"80 80 80 80 10", FrozenError::BadVarint},
      // An element's own error ends the read, even when the count could never be backed.
      {"07 05 03 02", FrozenError::BadBool},
  };
  for (const auto& [bytes, error] : cases) {
    SCOPED_TRACE(bytes);
    auto result = decode(hex(bytes));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), error);
  }
  EXPECT_EQ(frozen_error_text(FrozenError::UnexpectedEnd), "Hit the end of buffer, expected more data");
  EXPECT_EQ(frozen_error_text(FrozenError::BadBool), "Found a bool that wasn't 0 or 1");
  EXPECT_EQ(frozen_error_text(FrozenError::BadUtf8), "Tried to parse invalid utf-8");
}

TEST(FrozenEncoding, ReaderAcceptsOverlongVarintsAndStopsAfterOneValue) {
  auto zero = decode(hex("00 80 00"));
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, FrozenValue::integer(0));
  // The writer uses the shortest form, so reading and rewriting foreign input can change its
  // bytes.
  EXPECT_EQ(encode(*zero), hex("00 00"));
  auto padded_index = decode(hex("84 00"));  // kind 4 in two bytes
  ASSERT_TRUE(padded_index);
  EXPECT_EQ(padded_index->kind, FrozenKind::None);

  const Bytes trailing = hex("04 FF FF");
  ir::ByteCursor cursor(trailing);
  auto none = frozen_value_read(cursor);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind, FrozenKind::None);
  // The reader leaves the two FF bytes unread and reports no error; a caller that expects exactly
  // one value has to check the cursor itself.
  EXPECT_EQ(cursor.remaining(), 2u);
}

TEST(FrozenEncoding, HugeCountsCostNothingUpFront) {
  // 2^40 elements (and pairs, fields, bytes) announced by a few bytes of input.
  for (const char* prefix : {"05", "06", "07", "08"}) {
    // Five 80 bytes fill 35 bits with zeros and 20 sets bit 40, hence 2^40. The three 04 bytes are
    // none values, so some elements can be read before the input runs out.
    Bytes bytes = hex(std::string(prefix) + " 80 80 80 80 80 20 04 04 04");
    auto result = decode(bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), FrozenError::UnexpectedEnd);
  }
  auto fields = decode(hex("0A 01 50 00 80 80 80 80 80 20 01 78 04"));
  ASSERT_FALSE(fields);
  EXPECT_EQ(fields.error(), FrozenError::UnexpectedEnd);
  auto bytes = decode(hex("09 80 80 80 80 80 20 00"));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), FrozenError::UnexpectedEnd);

  // A count the input does back still reads in full, past the 1 MiB of the first reservation.
  Bytes many = {0x05};
  ir::write_varint(many, 200000);
  // Each 04 is a whole none value, so the input really holds the 200000 elements it announces.
  many.insert(many.end(), 200000, 0x04);
  auto list = decode(many);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->items.size(), 200000u);
}

TEST(FrozenEncoding, NestingIsBounded) {
  // nested(2) is 05 01 05 01 04: one-element lists around a none. The none does not count against
  // the bound, since kMaxFrozenDepth lists around it are still accepted.
  auto nested = [](size_t levels) {
    Bytes bytes;
    for (size_t i = 0; i < levels; ++i) bytes.insert(bytes.end(), {0x05, 0x01});
    bytes.push_back(0x04);
    return bytes;
  };
  auto deepest = decode(nested(kMaxFrozenDepth));
  ASSERT_TRUE(deepest);
  EXPECT_EQ(encode(*deepest), nested(kMaxFrozenDepth));
  // One level too many pins the bound; a million shows that the reader gives up there instead of
  // recursing until the stack runs out.
  for (size_t levels : {size_t{kMaxFrozenDepth + 1}, size_t{1'000'000}}) {
    auto result = decode(nested(levels));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), FrozenError::TooDeep);
  }
  // Structs and dicts count as levels too.
  Bytes mixed;
  // Each round opens two levels: a struct with one field, whose value is a one-pair dict with key
  // none and the next round as its value. The last value is missing, so if these levels went
  // uncounted the error would be UnexpectedEnd.
  for (size_t i = 0; i < kMaxFrozenDepth + 1; ++i) mixed.insert(mixed.end(), {0x0A, 0x00, 0x00, 0x01, 0x00, 0x07, 0x01, 0x04});
  auto result = decode(mixed);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), FrozenError::TooDeep);

  // A tree built by hand deeper than the bound is refused by the writer, and released
  // without recursion.
  FrozenValue tree = FrozenValue::none();
  for (int i = 0; i < 1'000'000; ++i) {
    // A braced list would copy the whole tree at every step, as the elements of an
    // initializer_list cannot be moved from; push_back moves it.
    std::vector<FrozenValue> one;
    one.push_back(std::move(tree));
    tree = seq(FrozenKind::List, std::move(one));
  }
  Bytes out;
  auto written = frozen_value_write(tree, out);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), FrozenError::TooDeep);
  EXPECT_FALSE(frozen_contains_struct(tree));
}

// Random trees of every kind: integers of every width, floats of every bit pattern (NaN
// payloads, -0.0), text with multi-byte characters, bytes, collections and structs.
class RandomTrees {
 public:
  explicit RandomTrees(uint64_t seed) : rng_(seed) {}

  FrozenValue value(int depth) {
    // Cases 0 to 4 are leaves, so from depth 4 on nothing nests further and the recursion ends.
    const int kinds = depth >= 4 ? 5 : 11;
    switch (pick(kinds)) {
      case 0: return FrozenValue::integer(integer());
      case 1: return FrozenValue::floating_bits(rng_());
      case 2: return FrozenValue::string(text());
      case 3: return FrozenValue::boolean(pick(2) == 1);
      case 4: return FrozenValue::byte_string(raw());
      case 5: return FrozenValue::none();
      case 6: return seq(FrozenKind::List, items(depth));
      case 7: return seq(FrozenKind::Tuple, items(depth));
      case 8: return seq(FrozenKind::Set, items(depth));
      case 9: {
        auto kv = items(depth);
        // Makes the item count even, as a dict holds keys and values in turn: three items gain a
        // none to make four, while two gain one and lose it again.
        kv.push_back(FrozenValue::none());
        if (kv.size() % 2) kv.pop_back();
        return seq(FrozenKind::Dict, std::move(kv));
      }
      default: {
        auto values = items(depth);
        std::vector<std::string> names;
        for (size_t i = 0; i < values.size(); ++i) names.push_back(text());
        return FrozenValue::structure(text(), rng_(), std::move(names), std::move(values));
      }
    }
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  int64_t integer() {
    const int bits = pick(65);
    const uint64_t r = rng_();
    // Drawing the bit width first makes small numbers turn up as well as huge ones. Width 64 is
    // handled apart because shifting a 64-bit one by 64 is undefined.
    const uint64_t u = bits == 64 ? r : (r & ((uint64_t{1} << bits) - 1));
    // Negates in unsigned arithmetic, which wraps, so no signed overflow can occur: 5 becomes 2^64
    // - 5, which is -5.
    return static_cast<int64_t>(pick(2) ? u : uint64_t{0} - u);
  }
  std::string text() {
    static const char* pieces[] = {"a", "Z", "é", "€", "𝄞", " ", "\n"};
    std::string s;
    // Adds whole characters, so the text stays valid UTF-8, which the reader insists on. The NUL
    // needs the counted std::string constructor, since a C string would end at it.
    for (int n = pick(6); n > 0; --n) s += pick(8) == 7 ? std::string(1, '\0') : pieces[pick(7)];
    return s;
  }
  std::vector<uint8_t> raw() {
    std::vector<uint8_t> b(static_cast<size_t>(pick(9)));
    for (auto& x : b) x = static_cast<uint8_t>(rng_());
    return b;
  }
  std::vector<FrozenValue> items(int depth) {
    std::vector<FrozenValue> v;
    for (int n = pick(5); n > 0; --n) v.push_back(value(depth + 1));
    return v;
  }
  std::mt19937_64 rng_;
};

TEST(FrozenEncoding, SeededRoundTrip) {
  RandomTrees trees(20261217);
  for (int i = 0; i < 2000; ++i) {
    FrozenValue v = trees.value(0);
    const Bytes bytes = encode(v);
    ir::ByteCursor cursor(bytes);
    auto back = frozen_value_read(cursor);
    ASSERT_TRUE(back) << "case " << i;
    EXPECT_TRUE(cursor.at_end());
    EXPECT_EQ(*back, v) << "case " << i;
    EXPECT_EQ(encode(*back), bytes);
    // Every strict prefix is an incomplete value.
    if (bytes.size() > 1) {
      // Only a lone none encodes to one byte. A longer encoding needs its last byte, so the cut
      // must give UnexpectedEnd and not some shorter valid value.
      const Bytes cut(bytes.begin(), bytes.end() - 1);
      auto partial = decode(cut);
      ASSERT_FALSE(partial);
      EXPECT_EQ(partial.error(), FrozenError::UnexpectedEnd);
    }
  }
}

TEST(FrozenEncoding, FloatsKeepTheirBits) {
  // In order: -0.0, a quiet NaN with a payload, a negative signalling NaN with a payload, and
  // infinity.
  for (uint64_t bits : {0x8000000000000000ULL, 0x7FF8000000000001ULL, 0xFFF4000000000123ULL, 0x7FF0000000000000ULL}) {
    auto back = decode(encode(FrozenValue::floating_bits(bits)));
    ASSERT_TRUE(back);
    // Compares bits, since as doubles a NaN equals nothing and -0.0 equals 0.0.
    EXPECT_EQ(back->float_bits, bits);
  }
}

}  // namespace
}  // namespace velmor::engine
