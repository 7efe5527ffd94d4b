// Seeded random trees through the binary encoding and the full JSON form: reading back what was
// written gives the same tree, and writing it again gives the same bytes.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "core/ir/ir_binary.h"
#include "core/ir/ir_json_reader.h"
#include "core/ir/ir_json_writer.h"
#include "ir_test_support.h"

namespace velmor::ir {
namespace {

// Generates random trees and checks that the binary and JSON forms lose nothing. The generator
// picks a node kind, fills its fields from small random helpers and recurses with one level less
// until only leaf kinds are allowed. All draws come from one engine, so each tree depends on every
// draw before it, and adding or removing a draw changes all later trees. Each test takes 2000
// trees from its own seeded generator, reads back what was written, compares the trees, then
// writes again and compares the output.
class TreeGenerator {
 public:
  TreeGenerator(std::uint64_t seed, bool finite_floats) : rng_(seed), finite_floats_(finite_floats) {}

  IR node(int depth) {
    // At depth 0 only kinds without child nodes are drawn, which ends the recursion. Above that
    // the drawn number is used directly as a kind, so kinds must be numbered from 0 without gaps.
    const int kind = depth == 0 ? leaf_kind() : pick(kIRKindCount);
    switch (static_cast<IRKind>(kind)) {
      case IRKind::Int: return make_int(integer());
      case IRKind::Float: return make_float(floating());
      case IRKind::String: return make_string(text());
      case IRKind::Bytes: {
        ByteSeq bytes(pick(5));
        for (auto& b : bytes) b = static_cast<std::uint8_t>(pick(256));
        return make_bytes(std::move(bytes));
      }
      case IRKind::Bool: return make_bool(pick(2) == 1);
      case IRKind::None: return make_none();
      case IRKind::BigInt: return make_big_int("123456789012345678901234567890");
      case IRKind::Decimal: return make_decimal(text());
      case IRKind::Imaginary: return make_imaginary("2.5");
      case IRKind::Identifier: return make_identifier(text());
      case IRKind::Ref: return make_ref(text(), integer(), integer());
      case IRKind::PatternVar: return make_pattern_var(text());
      case IRKind::PatternWildcard: return make_pattern_wildcard();
      case IRKind::PatternEnum: return make_pattern_enum({text(), text()});
      case IRKind::PatternStruct: {
        // Counts as a leaf although it has several fields, because they hold only text and no
        // nodes.
        PatternStructNode p{text(), std::nullopt, {}};
        if (pick(2)) p.variant = text();
        for (int i = pick(3); i > 0; --i) p.fields.push_back(text());
        return make_pattern_struct(std::move(p));
      }
      case IRKind::List: return make_list(children(depth));
      case IRKind::Program: return make_program(children(depth));
      case IRKind::Tuple: return make_tuple(children(depth));
      case IRKind::Set: return make_set(children(depth));
      case IRKind::PatternOr: return make_pattern_or(children(depth));
      case IRKind::PatternTuple: return make_pattern_tuple(children(depth));
      case IRKind::PatternLiteral: return make_pattern_literal(node(depth - 1));
      case IRKind::Dict: {
        DictEntries entries;
        // Zero to two entries; the braces evaluate left to right, so the key is drawn before the
        // value.
        for (int i = pick(3); i > 0; --i) entries.push_back({node(depth - 1), node(depth - 1)});
        return make_dict(std::move(entries));
      }
      case IRKind::Op: {
        OpNode op;
        // Opcodes start at 1, so the draw of 0 to count - 1 is shifted up by one.
        op.opcode = static_cast<IROpCode>(1 + pick(kIROpCodeCount));
        op.args = children(depth);
        op.kwargs = kwargs(depth);
        op.tail = pick(2) == 1;
        op.start_byte = position();
        op.end_byte = position();
        return make_op(std::move(op));
      }
      case IRKind::Call: {
        CallNode call{node(depth - 1), children(depth), kwargs(depth), position(), position(), pick(2) == 1};
        return make_call(std::move(call));
      }
      case IRKind::Slice: return make_slice({node(depth - 1), node(depth - 1), node(depth - 1)});
      case IRKind::Broadcast: {
        BroadcastNode b;
        // Target and operand are each present about half the time, so both the set and the unset
        // form get written; the operator is set every time.
        if (pick(2)) b.target = node(depth - 1);
        b.operator_ = node(depth - 1);
        if (pick(2)) b.operand = node(depth - 1);
        b.broadcast_type = static_cast<BroadcastType>(pick(kBroadcastTypeCount));
        return make_broadcast(std::move(b));
      }
    }
    return make_none();
  }

 private:
  // Gives 0 to n - 1. n must be positive, since 0 would divide by zero; the remainder is taken
  // unsigned, so it cannot be negative.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

  int leaf_kind() {
    static constexpr IRKind kLeaves[] = {IRKind::Int,        IRKind::Float,      IRKind::String,
                                         IRKind::Bytes,      IRKind::Bool,       IRKind::None,
                                         IRKind::BigInt,     IRKind::Decimal,    IRKind::Identifier,
                                         IRKind::Ref,        IRKind::PatternVar, IRKind::PatternWildcard,
                                         IRKind::PatternEnum, IRKind::PatternStruct};
    return static_cast<int>(kLeaves[pick(std::size(kLeaves))]);
  }

  // Three of the four cases aim at the edges: the smallest two values, the largest two, and -1, 0
  // or 1. The last takes any 64 bits.
  std::int64_t integer() {
    switch (pick(4)) {
      case 0: return std::numeric_limits<std::int64_t>::min() + pick(2);
      case 1: return std::numeric_limits<std::int64_t>::max() - pick(2);
      case 2: return pick(3) - 1;
      default: return static_cast<std::int64_t>(rng_());
    }
  }

  // About a third each are zero, below 1000, and anywhere in the 64-bit range.
  std::uint64_t position() { return pick(3) == 0 ? 0 : (pick(2) ? rng_() : rng_() % 1000); }

  double floating() {
    static constexpr double kSpecial[] = {0.0, -0.0, 0.1, 2.5, 1e20, 1e16, 1e15, 123456.789, 5e-324,
                                          1e-7, 0.00001, 1.7976931348623157e308};
    while (true) {
      // Two draws in three reinterpret 64 random bits as a double, which also yields NaN payloads,
      // infinities and subnormals.
      const double v = pick(3) == 0 ? kSpecial[pick(std::size(kSpecial))] : std::bit_cast<double>(rng_());
      // With finite floats required, the loop draws again; only about 1 in 2048 bit patterns is
      // not finite, so it seldom repeats.
      if (!finite_floats_ || std::isfinite(v)) return v;
    }
  }

  std::string text() {
    // The NUL fragment gives its length explicitly, because a view built from the bare literal
    // would be empty. Each fragment is a whole UTF-8 character or more, so any joining of them
    // stays valid.
    static constexpr std::string_view kFragments[] = {"a", "Z", "_", " ", "\"", "\\", "/", "\n", "\t", std::string_view("\0", 1),
                                                   "\x01", "\x1f", "\x7f", "é", "中", "😀", "\xE2\x80\xA8", "x1"};
    std::string out;
    for (int i = pick(6); i > 0; --i) out += kFragments[pick(std::size(kFragments))];
    return out;
  }

  NodeList children(int depth) {
    NodeList out;
    // Up to three children, each one level shallower than the parent.
    for (int i = pick(4); i > 0; --i) out.push_back(node(depth - 1));
    return out;
  }

  KwargsMap kwargs(int depth) {
    static constexpr std::string_view kNames[] = {"a", "b", "key", "é", ""};
    KwargsMap map;
    // Up to three draws from five names often repeat one, and set_kwarg then keeps a single entry,
    // so the map can be smaller than the number of draws.
    for (int i = pick(4); i > 0; --i) set_kwarg(map, std::string(kNames[pick(std::size(kNames))]), node(depth - 1));
    return map;
  }

  std::mt19937_64 rng_;
  bool finite_floats_;
};

TEST(IrRoundTrip, BinaryKeepsEveryTreeBitForBit) {
  // The binary form has to keep every bit of a float, so NaN and the infinities are left in.
  TreeGenerator gen(0x5EED0001, /*finite_floats=*/false);
  for (int i = 0; i < 2000; ++i) {
    const IR tree = gen.node(5);
    const ByteBuffer bytes = encode_ir(tree);
    auto back = decode_ir(bytes);
    ASSERT_TRUE(back.has_value()) << decode_error_text(back.error()) << "\n" << ir_debug_text(tree);
    ASSERT_EQ(*back, tree);
    // Equal bytes also show that the encoding depends only on the tree's content, not on how the
    // tree was built.
    ASSERT_EQ(encode_ir(*back), bytes);
  }
}

TEST(IrRoundTrip, FullJsonKeepsEveryFiniteTree) {
  // JSON numbers cannot express NaN or infinity, so this generator leaves them out.
  TreeGenerator gen(0x5EED0002, /*finite_floats=*/true);
  for (int i = 0; i < 2000; ++i) {
    const IR tree = gen.node(5);
    // The same tree goes through both layouts, and each text must be reproduced exactly in its own
    // style.
    for (JsonStyle style : {JsonStyle::Compact, JsonStyle::Pretty}) {
      const std::string text = to_json(tree, style);
      auto back = ir_read_json(text);
      ASSERT_TRUE(back.has_value()) << back.error() << "\n" << text;
      ASSERT_EQ(*back, tree) << text;
      ASSERT_EQ(to_json(*back, style), text);
    }
  }
}

}  // namespace
}  // namespace velmor::ir
