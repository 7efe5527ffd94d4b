// The analyzer record, the static type text and the IR visitors.
#include <gtest/gtest.h>

#include <set>

#include "core/semantic/ir_visitors.h"
#include "core/semantic/semantic_analyzer.h"
#include "ir_builders.h"

namespace velmor::semantic::test {
namespace {

// Pins the default state of the analyzer record, the text printed for static types, and the
// helpers that walk IR nodes or pull lists out of them. The tests are independent and build their
// own inputs, so they can run in any order. Results are compared as exact sequences, because the
// order in which names, block ids and labels come out is part of what is checked, not just their
// presence.
TEST(SemanticAnalyzer, ConstructorsDifferOnlyInThePassGateDefault) {
  SemanticAnalyzer plain = new_semantic_analyzer();
  SemanticAnalyzer optimizing = new_optimizing_semantic_analyzer();
  EXPECT_FALSE(plain.optimize_enabled);
  EXPECT_TRUE(optimizing.optimize_enabled);
  for (const SemanticAnalyzer* a : {&plain, &optimizing}) {
    EXPECT_TRUE(a->tco_enabled);
    EXPECT_FALSE(a->cfg_enabled);
    EXPECT_EQ(a->optimize_override, Override::Unset);
    EXPECT_EQ(a->tco_override, Override::Unset);
    // ASSERT rather than EXPECT, because front() and back() on an empty vector would be undefined
    // behaviour. Adding an opcode to the accepted list means updating this count.
    ASSERT_EQ(a->accepted_opcodes.size(), 72u);
    EXPECT_EQ(a->accepted_opcodes.front(), IROpCode::Add);
    EXPECT_EQ(a->accepted_opcodes.back(), IROpCode::UnionDef);
  }
}

TEST(StaticType, TextForms) {
  using T = StaticType;
  using K = StaticTypeKind;
  struct Row {
    StaticType type;
    const char* expected;
  };
  // A container whose element type is Unknown or Never prints without brackets. A dict drops them
  // only when neither side is known: a str key with an unknown value still prints "dict[str, ?]".
  // The unconstrained tuple prints "tuple", while the empty one prints "tuple[]".
  const Row rows[] = {
      {T::union_of({T::of(K::Int), T::of(K::Str)}), "int | str"},
      {T::list(T::of(K::Unknown)), "list"},
      {T::set(T::of(K::Never)), "set"},
      {T::list(T::of(K::Bool)), "list[bool]"},
      {T::dict(T::of(K::Unknown), T::of(K::Never)), "dict"},
      {T::dict(T::of(K::Str), T::of(K::Unknown)), "dict[str, ?]"},
      {T::any_tuple(), "tuple"},
      {T::tuple({}), "tuple[]"},
      {T::tuple({T::of(K::Int), T::of(K::Str)}), "tuple[int, str]"},
      {T::callable({T::of(K::Int)}, T::of(K::Bool)), "(int) -> bool"},
      {T::callable({}, T::of(K::NoneType)), "() -> None"},
      {T::union_instance("Result", {}), "Result"},
      {T::union_instance("Pair", {T::of(K::Int), T::of(K::Float)}), "Pair[int, float]"},
      {T::enum_type("Color"), "Color"},
      {T::of(K::Unknown), "?"},
      {T::of(K::Never), "!"},
  };
  for (const Row& row : rows) EXPECT_EQ(static_type_text(row.type), row.expected);
}

std::vector<std::string> ref_names(const IR& node) {
  std::vector<std::string> names;
  // The visitor hands out string views, so they are copied into owned strings before being
  // returned.
  visit_ref_names(node, [&](std::string_view name) { names.emplace_back(name); });
  return names;
}

TEST(VisitRefNames, ReportsReadsInWalkOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ref_names(ref("x")), V{"x"});
  // An id node carries a name but is not a read, which is why call(id(...)) elsewhere adds no
  // reference.
  EXPECT_EQ(ref_names(id("x")), V{});
  EXPECT_EQ(ref_names(call(ref("f"), ref("a"), ref("a"))), (V{"f", "a", "a"}));
  ir::DictEntries entries;
  entries.push_back({ref("k1"), ref("v1")});
  entries.push_back({ref("k2"), ref("v2")});
  EXPECT_EQ(ref_names(ir::make_dict(std::move(entries))), (V{"k1", "v1", "k2", "v2"}));
  EXPECT_EQ(ref_names(ir::make_broadcast({std::nullopt, ref("op"), std::nullopt, ir::BroadcastType::Unary})), V{"op"});
  // The pattern variable p binds a name and is not reported; the reference inside the literal
  // pattern is.
  EXPECT_EQ(ref_names(ir::make_pattern_or(nodes(ir::make_pattern_var("p"), ir::make_pattern_literal(ref("lit"))))),
            V{"lit"});
  EXPECT_EQ(ref_names(with_kwarg(op(IROpCode::Add, ref("a"), ref("b")), "k", ref("c"))), (V{"a", "b", "c"}));
  EXPECT_EQ(ref_names(ir::make_slice({ref("s"), none(), ref("t")})), (V{"s", "t"}));
}

TEST(CollectionFunctions, ListsAndSetDifferences) {
  NodeList run = nodes(str("a"), i64(1), str("b"), tup(i64(1), i64(2), ref("body")), tup(i64(1), i64(2)));
  EXPECT_EQ(collect_string_elements(run), (std::vector<std::string>{"a", "b"}));
  auto refs = collect_node_refs(run);
  ASSERT_EQ(refs.size(), run.size());
  // The collected entries point at the elements of run itself, so they are valid only while run
  // lives and is not resized.
  EXPECT_EQ(refs[2], &run[2]);
  auto bodies = case_bodies(run);
  // The result keeps one slot per input node. Only the three-item tuple at index 3 yields a body,
  // its third item; the string at 0 and the two-item tuple at 4 give empty slots.
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_FALSE(bodies[0]);
  ASSERT_TRUE(bodies[3]);
  EXPECT_EQ(text(*bodies[3]), text(ref("body")));
  EXPECT_FALSE(bodies[4]);

  std::set<std::string> a{"x", "y", "z"};
  std::set<std::string> b{"y"};
  EXPECT_EQ(missing_names(a, b), (std::vector<std::string>{"x", "z"}));
  EXPECT_TRUE(missing_names(a, a).empty());
  EXPECT_EQ(missing_names(a, NameSet{}).size(), 3u);
  // The set iterates in ascending order, so {4, 1} comes out as 1, 4.
  EXPECT_EQ(collect_block_ids(std::set<std::uint64_t>{4, 1}), (std::vector<std::uint64_t>{1, 4}));

  auto labelled = label_arguments(std::vector<StaticType>{StaticType::of(StaticTypeKind::Int),
                                                          StaticType::of(StaticTypeKind::Str)},
                                  0);
  ASSERT_EQ(labelled.size(), 2u);
  EXPECT_EQ(labelled[0].second, "#1");
  EXPECT_EQ(labelled[1].second, "#2");
  // Labels count from one after the offset: index 0 with offset 2 gives "#3".
  EXPECT_EQ(label_arguments(std::vector<StaticType>{StaticType::of(StaticTypeKind::Int)}, 2)[0].second, "#3");
}

}  // namespace
}  // namespace velmor::semantic::test
