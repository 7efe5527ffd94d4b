// The node model: stored numbering, deep copy, structural identity, deep trees, debug text and
// the small pattern and name queries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/ir/ir.h"
#include "core/ir/ir_debug_text.h"
#include "core/ir/ir_queries.h"
#include "ir_test_support.h"

namespace velmor::ir {
namespace {

using test::nodes;
using test::op;
using namespace std::string_literals;

// Pins down how nodes behave as values. Each test builds trees with the make_ functions and then
// checks them through equality, accessors, debug text or the query functions. The tests share no
// state, so they can run in any order; two of them take their trees from the same builder of very
// deep shapes. The enum numbers, names and debug strings are spelled out as literals, so a
// renumbering or a change of format fails here instead of passing silently.
TEST(IrModel, StoredNumberingAndNames) {
  EXPECT_EQ(static_cast<int>(IRKind::Op), 9);
  EXPECT_EQ(static_cast<int>(IRKind::Call), 17);
  EXPECT_EQ(static_cast<int>(IRKind::Broadcast), 26);
  // The variant index of an Op node is the same 9 as IRKind::Op, so the order of the storage
  // alternatives has to follow the enum.
  EXPECT_EQ(make_op({}).storage().index(), 9u);
  EXPECT_EQ(static_cast<int>(IROpCode::Pragma), 68);
  EXPECT_EQ(static_cast<int>(IROpCode::CheckReturn), 80);
  EXPECT_EQ(static_cast<int>(BroadcastType::NDRecursion), 5);

  EXPECT_EQ(ir_opcode_name(IROpCode::Add), "Add");
  EXPECT_EQ(ir_opcode_name(IROpCode::Pragma), "Pragma");
  EXPECT_EQ(ir_opcode_name(IROpCode::CheckReturn), "CheckReturn");
  EXPECT_EQ(ir_kind_name(IRKind::PatternWildcard), "PatternWildcard");
  EXPECT_EQ(broadcast_type_name(BroadcastType::NDMap), "NDMap");

  // Every name maps back to its own code, and nothing else does.
  for (int k = 1; k <= kIROpCodeCount; ++k) {
    // Opcodes count from 1, so the loop includes kIROpCodeCount itself; kinds count from 0 and
    // stop one short of their count.
    const auto code = static_cast<IROpCode>(k);
    EXPECT_EQ(ir_opcode_from_name(ir_opcode_name(code)), code);
  }
  for (int k = 0; k < kIRKindCount; ++k) {
    const auto kind = static_cast<IRKind>(k);
    EXPECT_EQ(ir_kind_from_name(ir_kind_name(kind)), kind);
  }
  // 0 and 81 lie just outside the opcodes on either side, CheckReturn being 80. A number without
  // an opcode gives an empty name, not an error.
  EXPECT_EQ(ir_opcode_name(static_cast<IROpCode>(0)), "");
  EXPECT_EQ(ir_opcode_name(static_cast<IROpCode>(81)), "");
  // Lookup is case-sensitive: "Add" is a name, "add" is not.
  EXPECT_FALSE(ir_opcode_from_name("add").has_value());
  EXPECT_FALSE(ir_kind_from_name("").has_value());
  EXPECT_FALSE(broadcast_type_from_name("binary").has_value());
}

TEST(IrModel, CloneIsDeepAndKeepsKwargOrder) {
  OpNode n;
  n.opcode = IROpCode::Call;
  n.args = nodes(make_list(nodes(make_string("a"), make_float(std::nan("")))));
  // "b" goes in before "a" on purpose: a copy that sorted its keywords would put "a" first and
  // fail the order checks below.
  set_kwarg(n.kwargs, "b", make_int(1));
  set_kwarg(n.kwargs, "a", make_int(2));
  n.tail = true;
  n.start_byte = 3;
  n.end_byte = 9;
  IR original = make_op(std::move(n));

  IR copy = clone_ir(original);
  EXPECT_EQ(copy, original);  // NaN payloads compare by bits
  ASSERT_EQ(copy.op().kwargs.size(), 2u);
  EXPECT_EQ(copy.op().kwargs.begin()->first, "b");
  EXPECT_EQ(std::next(copy.op().kwargs.begin())->first, "a");

  // Shares nothing: changing the copy leaves the source alone.
  copy.op().args[0].list().push_back(make_none());
  copy.op().kwargs["b"] = make_int(7);
  // The copy's inner list now has three items and its "b" is 7, while the source must still show
  // two items and 1.
  EXPECT_EQ(original.op().args[0].list().size(), 2u);
  EXPECT_EQ(original.op().kwargs.at("b").int_value(), 1);
  EXPECT_NE(copy, original);
}

TEST(IrModel, KwargDuplicateKeepsFirstPositionAndLastValue) {
  KwargsMap kw;
  set_kwarg(kw, "a", make_int(1));
  set_kwarg(kw, "b", make_int(2));
  // The second "a" overwrites the value 1 with 3 in the existing entry, so the map reads a=3, b=2
  // and its size stays 2.
  set_kwarg(kw, "a", make_int(3));
  ASSERT_EQ(kw.size(), 2u);
  EXPECT_EQ(kw.begin()->first, "a");
  EXPECT_EQ(kw.begin()->second.int_value(), 3);
}

// An empty map has no table behind it: every way of walking it, forwards, backwards and
// through a const view, must be empty, before the first keyword, and after clear().
TEST(IrModel, EmptyKwargsIterateAsEmptyInEveryDirection) {
  // Adds up the steps of five separate walks, so a map of n entries must return 5n. It also checks
  // that find and contains agree, on the map and on its const view.
  auto walked = [](KwargsMap& kw) {
    const KwargsMap& view = kw;
    std::size_t steps = 0;
    for (auto it = kw.begin(); it != kw.end(); ++it) ++steps;
    for (auto it = kw.rbegin(); it != kw.rend(); ++it) ++steps;
    for (auto it = view.begin(); it != view.end(); ++it) ++steps;
    for (auto it = view.rbegin(); it != view.rend(); ++it) ++steps;
    for ([[maybe_unused]] const auto& entry : view) ++steps;
    EXPECT_EQ(kw.find("a") == kw.end(), !kw.contains("a"));
    EXPECT_EQ(view.find("a") == view.end(), !view.contains("a"));
    return steps;
  };
  KwargsMap kw;
  EXPECT_EQ(walked(kw), 0u);
  EXPECT_THROW((void)kw.at("a"), std::out_of_range);
  set_kwarg(kw, "a", make_int(1));
  set_kwarg(kw, "b", make_int(2));
  // Two entries seen by five walks make 10 steps.
  EXPECT_EQ(walked(kw), 10u);
  EXPECT_EQ(kw.rbegin()->first, "b");
  kw.clear();
  EXPECT_EQ(walked(kw), 0u);
}

TEST(IrModel, IdentityDistinguishesWhatTheFormatsKeep) {
  // The two zeros are equal under ordinary double comparison, so node equality has to look at more
  // than the numeric value.
  EXPECT_NE(make_float(0.0), make_float(-0.0));
  EXPECT_NE(make_string("x"), make_identifier("x"));
  EXPECT_NE(make_ref("x", 1, 2), make_ref("x", 1, 3));
  EXPECT_NE(make_list({}), make_tuple({}));
  // Both maps hold the same keys and values and differ only in insertion order, which is enough to
  // make the two calls unequal.
  KwargsMap ab, ba;
  set_kwarg(ab, "a", make_none());
  set_kwarg(ab, "b", make_none());
  set_kwarg(ba, "b", make_none());
  set_kwarg(ba, "a", make_none());
  CallNode x{make_identifier("f"), {}, std::move(ab), 0, 0, false};
  CallNode y{make_identifier("f"), {}, std::move(ba), 0, 0, false};
  EXPECT_NE(make_call(std::move(x)), make_call(std::move(y)));
}

TEST(IrModel, MovedFromNodeIsNone) {
  IR a = make_list(nodes(make_int(1)));
  IR b = std::move(a);
  EXPECT_TRUE(a.is(IRKind::None));
  EXPECT_EQ(b.list().size(), 1u);
  IR& same = b;  // through a reference: the self-move is the case under test, not a slip
  // A move assignment that emptied its source after taking the value would leave None here, and
  // list() would no longer find the one item.
  b = std::move(same);  // self-move keeps the value
  EXPECT_EQ(b.list().size(), 1u);
}

// Trees far deeper than any stack: building, copying, comparing, replacing and dropping them
// must not recurse once per level.
TEST(IrModel, DeepTreesAreCopiedComparedAndDroppedWithoutRecursion) {
  constexpr int kDepth = 300000;
  IR chain = make_int(0);
  for (int i = 0; i < kDepth; ++i) {
    // The three links put the deep child in different places: as the sole child of a pattern
    // literal, as the first of two list items, and among an op's arguments.
    if (i % 3 == 0) {
      chain = make_pattern_literal(std::move(chain));
    } else if (i % 3 == 1) {
      chain = make_list(nodes(std::move(chain), make_none()));
    } else {
      chain = op(IROpCode::Neg, nodes(std::move(chain)));
    }
  }
  IR copy = clone_ir(chain);
  // The comparison is wrapped in EXPECT_TRUE because EXPECT_EQ would, on failure, print both
  // 300,000-level trees through their debug text.
  EXPECT_TRUE(copy == chain);
  copy = make_none();  // replacing a deep tree drops it
  // The last round, i = 299999, leaves remainder 2 and puts a Neg op on top, so the trees already
  // differ at the root: None against Op.
  EXPECT_FALSE(copy == chain);
  // Moving the chain into a list makes clear() the one that drops it, a different path from the
  // assignment above.
  NodeList held = nodes(std::move(chain));
  held.clear();
}

// Trees of 300,000 levels in the shapes a release must take apart: chains through first and
// last slots, wide lists of subtrees, and chains through the keyed nodes (dict entries, call
// keywords, slice bounds).
NodeList deep_shapes() {
  constexpr int kDepth = 300000;
  auto first_slot_chain = [] {
    IR chain = make_int(0);
    for (int i = 0; i < kDepth; ++i) {
      chain = i % 2 == 0 ? make_list(nodes(std::move(chain), make_none())) : op(IROpCode::Neg, nodes(std::move(chain)));
    }
    return chain;
  };
  // The deep child comes after a sibling here, so a release that only follows first children would
  // miss the chain.
  auto last_slot_chain = [] {
    IR chain = make_int(0);
    for (int i = 0; i < kDepth; ++i) chain = make_tuple(nodes(make_int(i), std::move(chain)));
    return chain;
  };
  // Shallow but 300,000 items wide: even positions hold Neg over a list over an Int, odd ones a
  // bare Int, so subtrees and leaves alternate.
  auto wide = [] {
    NodeList items;
    for (int i = 0; i < kDepth; ++i) {
      items.push_back(i % 2 == 0 ? op(IROpCode::Neg, nodes(make_list(nodes(make_int(i)))))
                                 : make_int(i));
    }
    return make_program(std::move(items));
  };
  // The chain runs in turn through a dict key, a call's positional argument and a slice's stop.
  // The dict value and the call keyword beside it hold small lists, so siblings need taking apart
  // as well.
  auto keyed = [] {
    IR chain = make_int(0);
    for (int i = 0; i < kDepth; ++i) {
      if (i % 3 == 0) {
        DictEntries entries;
        entries.push_back(DictEntry{std::move(chain), make_list(nodes(make_int(i)))});
        entries.push_back(DictEntry{make_int(i), make_int(i)});
        chain = make_dict(std::move(entries));
      } else if (i % 3 == 1) {
        CallNode call{make_identifier("f"), nodes(std::move(chain)), {}};
        set_kwarg(call.kwargs, "k", make_list(nodes(make_int(i))));
        chain = make_call(std::move(call));
      } else {
        chain = make_slice(SliceNode{make_none(), std::move(chain), make_int(i)});
      }
    }
    return chain;
  };
  return nodes(first_slot_chain(), last_slot_chain(), wide(), keyed());
}

// The release used when memory runs out may not allocate: it must still take apart every shape
// in linear time.
TEST(IrModel, TreesAreReleasedWithoutAllocatingWhateverTheirShape) {
  for (IR& tree : deep_shapes()) {
    // Each tree is None afterwards, so nothing deep is left for the ordinary destructor when the
    // temporary list goes away.
    ir_node_detail::release_without_allocation(tree);
    EXPECT_TRUE(tree.is(IRKind::None));
  }
}

// The destructor goes down a bounded number of levels on the stack and hands the rest to its
// work list: every shape, however deep, is dropped through both, by assignment and by its
// container's release.
TEST(IrModel, DeepTreesOfEveryShapeAreDroppedByTheirDestructors) {
  NodeList trees = deep_shapes();
  // Drops the first-slot chain by assignment; the other three shapes are left for clear().
  trees[0] = make_none();
  trees.clear();
}

TEST(IrModel, DebugText) {
  PatternStructNode point{"Point", std::nullopt, {"x", "y"}};
  BroadcastNode broadcast{std::nullopt, make_identifier("f"), make_int(1), BroadcastType::Unary};
  OpNode add;
  add.opcode = IROpCode::Add;
  add.args = nodes(make_int(1));
  set_kwarg(add.kwargs, "k", make_bool(false));
  add.end_byte = 6;
  CallNode call{make_identifier("f"), nodes(make_ref("x", 3, 4)), {}, 1, 2, true};

  struct Case {
    IR node;
    std::string_view text;
  };
  // The long string case needs its s suffix because it contains a NUL, at which a plain character
  // pointer would end. The expected text escapes control characters and the invisible U+200B but
  // leaves é as it is.
  Case cases[] = {
      {make_int(5), "Int(5)"},
      {make_int(std::numeric_limits<std::int64_t>::min()), "Int(-9223372036854775808)"},
      {make_bool(true), "Bool(true)"},
      {make_none(), "None"},
      {make_pattern_wildcard(), "PatternWildcard"},
      {make_ref("x", 3, 4), "Ref(\"x\", 3, 4)"},
      {make_ref("y", -1, -1), "Ref(\"y\", -1, -1)"},
      {make_pattern_struct(std::move(point)), "PatternStruct { name: \"Point\", variant: None, fields: [\"x\", \"y\"] }"},
      {make_pattern_struct({"P", "V", {}}), "PatternStruct { name: \"P\", variant: Some(\"V\"), fields: [] }"},
      {make_pattern_enum({"Color", "Red"}), "PatternEnum { enum_name: \"Color\", variant_name: \"Red\" }"},
      {make_broadcast(std::move(broadcast)),
       "Broadcast { target: None, operator: Identifier(\"f\"), operand: Some(Int(1)), broadcast_type: Unary }"},
      {make_op(std::move(add)),
       "Op { opcode: Add, args: [Int(1)], kwargs: {\"k\": Bool(false)}, tail: false, start_byte: 0, end_byte: 6 }"},
      {make_call(std::move(call)),
       "Call { func: Identifier(\"f\"), args: [Ref(\"x\", 3, 4)], kwargs: {}, start_byte: 1, end_byte: 2, tail: true }"},
      {make_dict([] {
         // Entries are pushed one by one because an initializer list would have to copy them, and
         // the nodes they hold can only be moved.
         DictEntries e;
         e.push_back({make_int(1), make_string("a")});
         return e;
       }()),
       "Dict([(Int(1), String(\"a\"))])"},
      {make_bytes({1, 255}), "Bytes([1, 255])"},
      {make_slice({make_none(), make_int(1), make_none()}), "Slice { start: None, stop: Int(1), step: None }"},
      {make_pattern_literal(make_big_int("123456789012345678901")), "PatternLiteral(BigInt(\"123456789012345678901\"))"},
      {make_program({}), "Program([])"},
      {make_string("q\"b\\s\nr\rt\tz\0" "c\x01" "\x7f" "é\xE2\x80\x8B"s),
       "String(\"q\\\"b\\\\s\\nr\\rt\\tz\\0c\\u{1}\\u{7f}é\\u{200b}\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(ir_debug_text(c.node), c.text);
}

TEST(IrModel, DebugTextFloats) {
  struct Case {
    double value;
    std::string_view text;
  };
  // The values straddle both switches to exponent form: 1e15 is written out but 1e16 is not, and
  // 0.0001 is written out but 1.5e-5 is not. Whole numbers keep ".0" only when written out.
  const Case cases[] = {
      {1.0, "1.0"},          {0.1, "0.1"},         {-2.5, "-2.5"},
      {0.0, "0.0"},          {-0.0, "-0.0"},       {1e15, "1000000000000000.0"},
      {1e16, "1e16"},        {1.5e16, "1.5e16"},   {0.0001, "0.0001"},
      {1.5e-5, "1.5e-5"},    {5e-324, "5e-324"},   {std::nan(""), "NaN"},
      {INFINITY, "inf"},     {-INFINITY, "-inf"},  {123456.789, "123456.789"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ir_debug_text(make_float(c.value)), "Float(" + std::string(c.text) + ")") << c.text;
  }
}

TEST(IrModel, CatchAllPatterns) {
  EXPECT_TRUE(is_catch_all_pattern(make_pattern_var("x")));
  EXPECT_TRUE(is_catch_all_pattern(make_pattern_wildcard()));
  // One alternative that matches everything is enough, even when it sits in a nested or-pattern as
  // in the next case.
  EXPECT_TRUE(is_catch_all_pattern(make_pattern_or(nodes(make_pattern_literal(make_int(1)), make_pattern_var("x")))));
  EXPECT_TRUE(is_catch_all_pattern(
      make_pattern_or(nodes(make_pattern_literal(make_int(1)), make_pattern_or(nodes(make_pattern_wildcard()))))));
  // Without alternatives there is nothing that could match.
  EXPECT_FALSE(is_catch_all_pattern(make_pattern_or({})));
  // A tuple pattern does not count even if its items are wildcards, neither alone nor inside an
  // or-pattern.
  EXPECT_FALSE(is_catch_all_pattern(make_pattern_tuple(nodes(make_pattern_wildcard()))));
  EXPECT_FALSE(is_catch_all_pattern(make_pattern_or(nodes(make_pattern_tuple(nodes(make_pattern_var("x")))))));
  EXPECT_FALSE(is_catch_all_pattern(make_string("_")));
}

TEST(IrModel, CollectNameTexts) {
  // Strings, refs and identifiers give their text in list order; the Int and the pattern variable
  // are skipped, leaving a, b, c.
  NodeList list = nodes(make_string("a"), make_int(1), make_ref("b", -1, -1), make_identifier("c"), make_pattern_var("d"));
  const auto names = collect_ir_name_texts(list);
  // An ASSERT, so that a shorter result ends the test before it is indexed.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "a");
  EXPECT_EQ(names[1], "b");
  EXPECT_EQ(names[2], "c");
  EXPECT_TRUE(collect_ir_name_texts(nodes(make_int(1))).empty());
}

}  // namespace
}  // namespace velmor::ir
