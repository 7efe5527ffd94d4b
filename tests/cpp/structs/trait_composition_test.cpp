// Trait registration and composition: closure order, overriding along extends, conflicts
// between unrelated traits, cycles, missing traits, fields and abstract members.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/traits/trait_composition.h"
#include "values/values_fixture.h"

namespace velmor::traits {
namespace {

using structs::AbstractMember;

// Registers small trait hierarchies and checks what composing them yields: the order of traits,
// the surviving methods, fields and abstract members, or the error text. A TraitSpec carries names
// only, and add turns it into a definition whose functions are strings naming their origin, so a
// test can read from the composed table which trait won. Each test fills registry_ before it
// composes, because parents are looked up by name at that point and not at registration.
struct TraitSpec {
  std::string name;
  std::vector<std::string> extends{};
  std::vector<std::string> methods{};
  std::vector<std::string> statics{};
  std::vector<AbstractMember> abstract{};
};

class TraitCompositionTest : public testing::VmContextTest {
 protected:
  void TearDown() override {
    registry_.take_all();  // its values count as live until dropped
    VmContextTest::TearDown();
  }

  // Every function is the Python string "{trait}.{method}", which tells who supplied it.
  void add(TraitSpec spec) {
    TraitDef def;
    def.name = spec.name;
    def.extends = spec.extends;
    // The value names both trait and method, so m from A is stored as "A.m" and stays
    // distinguishable from "B.m" after composition.
    for (const std::string& m : spec.methods) def.methods.emplace(m, origin(spec.name, m));
    for (const std::string& m : spec.statics) def.static_methods.emplace(m, origin(spec.name, m));
    def.abstract_members.insert(spec.abstract.begin(), spec.abstract.end());
    registry_.register_trait(spec.name, std::move(def));
  }
  static vm::PyRef origin(const std::string& trait, const std::string& method) {
    return vm::PyRef::steal(PyUnicode_FromString((trait + "." + method).c_str()));
  }
  // The order, or the error.
  std::string compose(std::vector<std::string> traits, std::vector<std::string> struct_methods = {}) {
    // struct_methods holds the names the struct defines itself. A name listed there is exempt from
    // the conflict check.
    auto r = compose_traits(registry_, traits, struct_methods);
    if (!r) return r.error();
    std::string out;
    for (const std::string& n : r->order) out += (out.empty() ? "" : " ") + n;
    return out;
  }
  // Answers "-" for an absent name, so a missing method shows up as a plain mismatch and the end
  // iterator is never dereferenced.
  static std::string supplier(const vm::MethodTable& table, const std::string& name) {
    auto it = table.find(name);
    return it == table.end() ? "-" : PyUnicode_AsUTF8(it->second.get());
  }

  TraitRegistry registry_;
};

TEST_F(TraitCompositionTest, OrderConflictsAndErrors) {
  add({"B", {}, {"m", "k"}});
  add({"A", {"B"}, {"m"}});
  add({"C", {}, {"m"}});
  // D and E both override m of their common parent C but are unrelated to each other, which makes
  // them the conflicting pair below.
  add({"D", {"C"}, {"m"}});
  add({"E", {"C"}, {"m"}});
  add({"S1", {}, {}, {"s"}});
  add({"S2", {}, {}, {"s"}});
  add({"Self", {"Self"}});
  add({"Ping", {"Pong"}});
  add({"Pong", {"Ping"}});
  // Missing is never registered. Registration accepts the dangling name, and the error appears
  // only when Orphan is composed.
  add({"Orphan", {"Missing"}});

  struct Case {
    std::vector<std::string> traits;
    std::vector<std::string> struct_methods;
    std::string expected;
  };
  // Parents come before children and each trait appears once, so {"A"}, {"A", "B"} and {"B", "A"}
  // all give B A. D over C is plain overriding, but D against E is a conflict until the struct
  // supplies m. Then C, shared by both, is still listed once in C D E.
  const Case cases[] = {
      {{"A"}, {}, "B A"},
      {{"A", "B"}, {}, "B A"},
      {{"B", "A"}, {}, "B A"},
      {{"D", "E"}, {}, "Method 'm' has conflicting definitions from traits 'D' and 'E'"},
      {{"D", "E"}, {"m"}, "C D E"},
      {{"A", "C"}, {}, "Method 'm' has conflicting definitions from traits 'A' and 'C'"},
      {{"S1", "S2"}, {}, "Static method 's' has conflicting definitions from traits 'S1' and 'S2'"},
      {{"S1", "S2"}, {"s"}, "S1 S2"},
      {{"Self"}, {}, "Cycle detected in trait hierarchy involving 'Self'"},
      {{"Ping"}, {}, "Cycle detected in trait hierarchy involving 'Ping'"},
      {{"Nope"}, {}, "Trait 'Nope' not found"},
      {{"B", "Orphan"}, {}, "Trait 'Missing' not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(compose(c.traits, c.struct_methods), c.expected) << c.expected;

  // Along extends the child's method wins silently; the parent's other methods stay.
  auto ab = compose_traits(registry_, std::vector<std::string>{"A"}, {});
  ASSERT_TRUE(ab);
  EXPECT_EQ(supplier(ab->methods, "m"), "A.m");
  EXPECT_EQ(supplier(ab->methods, "k"), "B.k");
  auto de = compose_traits(registry_, std::vector<std::string>{"D", "E"}, std::vector<std::string>{"m"});
  ASSERT_TRUE(de);
  // With m supplied by the struct, no conflict is raised and the later trait in C D E simply
  // overwrites the earlier entry. The struct's own m is not part of this table.
  EXPECT_EQ(supplier(de->methods, "m"), "E.m");
}

TEST_F(TraitCompositionTest, AbstractMembersMeetConcreteOnes) {
  add({"Base", {}, {}, {}, {{"m", false}, {"k", true}}});
  add({"Impl", {"Base"}, {"m"}});
  add({"Concrete", {}, {"n"}});
  // Both members are called n and differ only in the flag, where true marks the static one. An
  // instance method can therefore satisfy one and must leave the other.
  add({"Wants", {}, {}, {}, {{"n", false}, {"n", true}}});

  auto implemented = compose_traits(registry_, std::vector<std::string>{"Impl"}, {});
  ASSERT_TRUE(implemented);
  // Impl's m removes the inherited member of that name, while the static k has no implementation
  // and stays required.
  EXPECT_EQ(implemented->abstract_members, (structs::AbstractMemberSet{{"k", true}}));

  // Earlier or later, a concrete instance method satisfies only the instance member.
  for (auto order : {std::vector<std::string>{"Concrete", "Wants"}, std::vector<std::string>{"Wants", "Concrete"}}) {
    auto r = compose_traits(registry_, order, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->abstract_members, (structs::AbstractMemberSet{{"n", true}})) << order[0];
  }
}

TEST_F(TraitCompositionTest, FieldsOfLaterTraitsReplaceInPlace) {
  TraitDef first;
  first.fields = {{"a", OwnedValue::adopt(vm::small_int(1)), true}, {"b"}};
  registry_.register_trait("First", std::move(first));
  TraitDef second;
  second.extends = {"First"};
  // c is listed ahead of a, so the result's order shows whether an overriding field moves: a keeps
  // index 0 from First, and c is appended after b.
  second.fields = {{"c"}, {"a", OwnedValue::adopt(vm::value_from_int(INT64_MAX)), true}};
  registry_.register_trait("Second", std::move(second));

  auto r = compose_traits(registry_, std::vector<std::string>{"Second"}, {});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->fields.size(), 3u);
  EXPECT_EQ(r->fields[0].name, "a");
  // The two defaults have different representations, a small integer and a BigInt, so the tag
  // alone tells that Second's default won.
  EXPECT_TRUE(r->fields[0].default_value.get().is(vm::Tag::BigInt));
  EXPECT_EQ(r->fields[1].name, "b");
  EXPECT_EQ(r->fields[2].name, "c");
}

TEST_F(TraitCompositionTest, RegisteringANameAgainReplacesItInPlace) {
  add({"X", {}, {"old"}});
  add({"Y"});
  add({"X", {}, {"new"}});
  EXPECT_EQ(registry_.size(), 2u);
  // X is still the first entry, so replacing keeps the original position and does not move the
  // name behind Y.
  EXPECT_EQ(registry_.entries().begin()->first, "X");
  EXPECT_EQ(supplier(registry_.find("X")->methods, "new"), "X.new");
  // The old method is gone: the new definition replaces the whole record and is not merged into
  // it.
  EXPECT_EQ(supplier(registry_.find("X")->methods, "old"), "-");
}

TEST_F(TraitCompositionTest, AncestryFollowsExtendsOnly) {
  add({"C"});
  add({"B", {"C"}});
  add({"A", {"B", "Ghost"}});
  EXPECT_TRUE(registry_.trait_is_ancestor("C", "A"));
  // A parent counts by being named in extends, even though Ghost is never registered.
  EXPECT_TRUE(registry_.trait_is_ancestor("Ghost", "A"));
  // The relation is strict, so a trait is not its own ancestor.
  EXPECT_FALSE(registry_.trait_is_ancestor("A", "A"));
  EXPECT_FALSE(registry_.trait_is_ancestor("A", "C"));
  EXPECT_FALSE(registry_.trait_is_ancestor("C", "Unknown"));
}

TEST_F(TraitCompositionTest, DeepHierarchiesNeedNoDeepStack) {
  // A recursive walk would need a stack frame or more per level, so a chain of this length exposes
  // one by overflowing the stack.
  constexpr int kDepth = 100000;
  add({"T0"});
  for (int i = 1; i < kDepth; ++i) add({"T" + std::to_string(i), {"T" + std::to_string(i - 1)}});
  // Only the deepest trait is named, so the other 99999 have to be reached through extends.
  auto r = compose_traits(registry_, std::vector<std::string>{"T" + std::to_string(kDepth - 1)}, {});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->order.size(), static_cast<std::size_t>(kDepth));
  EXPECT_EQ(r->order.front(), "T0");
  EXPECT_EQ(r->order.back(), "T" + std::to_string(kDepth - 1));
}

}  // namespace
}  // namespace velmor::traits
