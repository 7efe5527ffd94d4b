// Child registries: the copy of a parent, slot numbers of instances made in the child, the
// merge of types, instances, written instances and reference counts, and nothing leaking from
// the copy (the fixture compares the live counts after every test).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "runtime/structs/struct_registry.h"
#include "values/values_fixture.h"

namespace velmor::structs {
namespace {

using vm::Value;

StructType point_type(const char* name = "P") {
  StructType t;
  t.name = name;
  t.fields = {StructField{"x"}, StructField{"y"}};
  return t;
}

class ChildRegistryTest : public testing::VmContextTest {
 protected:
  void SetUp() override {
    VmContextTest::SetUp();
    type_ = registry_->append_struct_type(point_type());
  }
  Value make(StructRegistry& r, Value x, Value y = vm::kNil) { return r.alloc_instance(type_, {x, y}); }
  std::shared_ptr<StructRegistry> child() {
    auto c = StructRegistry::create();
    c->clone_from_parent(*registry_);
    return c;
  }
  uint32_t count(StructRegistry& r, Value v) { return r.live_slot(v.index())->refcount.load(); }
  uint32_t type_ = 0;
};

TEST_F(ChildRegistryTest, NewInstancesKeepTheirNumbersAndInheritedNumbersAreNeverReused) {
  Value a = make(*registry_, vm::small_int(1));
  Value gone = make(*registry_, vm::small_int(2));
  Value holder = make(*registry_, a);  // holds the only reference to `a`
  vm::release_value(gone);             // slot 1 is free in the parent
  const uint64_t clones = child_registry_clone_count();
  auto c = child();
  EXPECT_EQ(child_registry_clone_count(), clones + 1);
  EXPECT_TRUE(c->instance_is_inherited(a.index()));
  EXPECT_TRUE(c->has_key(registry_->key())) << "the parent's proxies name the same instances";

  // The child clears the field (not written back): its copy of `a` frees, and the number
  // must not come back for a new instance while the parent's `a` lives on.
  auto old = c->set_instance_field(holder.index(), 0, vm::kNil);
  vm::release_value(c.get(), *old);
  ASSERT_FALSE(c->is_live(a.index()));
  Value first = make(*c, vm::small_int(10));
  Value second = make(*c, vm::small_int(11));
  Value third = make(*c, vm::small_int(12));
  EXPECT_EQ(first.index(), gone.index());
  EXPECT_NE(second.index(), a.index());
  EXPECT_NE(third.index(), a.index());
  c->release_struct_handle(third.index());  // made and freed in the child: leaves no trace

  std::vector<uint32_t> adopted = c->merge_child_registry(*registry_, false);
  EXPECT_EQ(adopted, (std::vector<uint32_t>{first.index(), second.index()}));
  EXPECT_EQ(registry_->get_instance_field(a.index(), 0), vm::small_int(1)) << "the parent's instance is intact";
  EXPECT_EQ(registry_->get_instance_field(holder.index(), 0), a);
  EXPECT_EQ(count(*registry_, a), 1u);
  EXPECT_EQ(registry_->get_instance_field(second.index(), 0), vm::small_int(11));
  EXPECT_EQ(registry_->live_instances(), 4u);
  // The adopted numbers are no longer free up here.
  Value next = make(*registry_, vm::small_int(20));
  EXPECT_NE(next.index(), first.index());
  EXPECT_NE(next.index(), second.index());
  for (Value v : {holder, first, second, next}) vm::release_value(v);
  EXPECT_EQ(registry_->live_instances(), 0u);
}

TEST_F(ChildRegistryTest, AnInstanceBeyondTheParentsTableGrowsItWithFreeSlots) {
  auto c = child();
  std::vector<Value> made;
  for (int i = 0; i < 3; ++i) made.push_back(make(*c, vm::small_int(i)));
  vm::release_value(c.get(), made[0]);
  vm::release_value(c.get(), made[1]);
  c->merge_child_registry(*registry_, true);
  EXPECT_EQ(registry_->slot_count(), 3u);
  EXPECT_EQ(registry_->get_instance_field(made[2].index(), 0), vm::small_int(2));
  Value x = make(*registry_, vm::kNil), y = make(*registry_, vm::kNil);
  EXPECT_EQ(std::min(x.index(), y.index()), 0u);
  EXPECT_EQ(std::max(x.index(), y.index()), 1u);
  for (Value v : {x, y, made[2]}) vm::release_value(v);
}

TEST_F(ChildRegistryTest, WrittenInstancesGoBackOnlyWithWriteBack) {
  vm::PyRef text = eval("'kept'");
  for (bool write_back : {true, false}) {
    Value target = make(*registry_, vm::small_int(1), vm::handle_from_pyobject(text.clone()));
    auto c = child();
    // The child stores a new instance and a Python object into the inherited one.
    Value inner = make(*c, vm::small_int(7));
    auto old = c->set_instance_field(target.index(), 0, inner);
    c->mark_instance_dirty(target.index());
    ASSERT_TRUE(old);
    vm::release_value(c.get(), *old);
    c->merge_child_registry(*registry_, write_back);
    auto field = registry_->get_instance_field(target.index(), 0);
    if (write_back) {
      ASSERT_TRUE(field->is(vm::Tag::Struct));
      EXPECT_EQ(field->index(), inner.index());
      EXPECT_EQ(count(*registry_, *field), 1u);
    } else {
      EXPECT_EQ(field, vm::small_int(1));
      EXPECT_FALSE(registry_->is_live(inner.index())) << "nothing holds the new instance up here";
    }
    vm::release_value(target);
    EXPECT_EQ(registry_->live_instances(), 0u);
  }
}

TEST_F(ChildRegistryTest, ReferencesTakenOrDroppedOutsideTheTablesCarryOver) {
  Value kept = make(*registry_, vm::small_int(1));
  registry_->incref_instance(kept.index());  // say, a global binding
  Value dropped = make(*registry_, vm::small_int(2));
  registry_->incref_instance(dropped.index());
  auto c = child();
  c->incref_instance(kept.index());          // the call binds it once more somewhere
  c->release_struct_handle(dropped.index());  // and unbinds the other
  // A new instance pointing at an inherited one.
  c->incref_instance(kept.index());
  Value holder = make(*c, kept);
  c->merge_child_registry(*registry_, true);
  EXPECT_EQ(count(*registry_, kept), 4u);
  EXPECT_EQ(count(*registry_, dropped), 1u);
  vm::release_value(holder);
  EXPECT_EQ(count(*registry_, kept), 3u);
  for (int i = 0; i < 3; ++i) vm::release_value(kept);
  vm::release_value(dropped);
  EXPECT_EQ(registry_->live_instances(), 0u);
}

TEST_F(ChildRegistryTest, TypesOfTheChildMapToEqualShapesOrAreAppended) {
  auto c = child();
  const uint32_t same = c->define_struct_type(point_type());
  const uint32_t fresh = c->define_struct_type(point_type("Q"));
  EXPECT_NE(same, type_) << "a child always appends";
  Value q = c->alloc_instance(fresh, {vm::small_int(1), vm::small_int(2)});
  Value p = c->alloc_instance(same, {vm::small_int(3), vm::small_int(4)});
  const std::size_t before = registry_->type_count();
  c->merge_child_registry(*registry_, true);
  ASSERT_EQ(registry_->type_count(), before + 1);
  EXPECT_EQ(registry_->instance_type_id(p.index()), type_);
  EXPECT_EQ(registry_->struct_type_name(*registry_->instance_type_id(q.index())), "Q");
  ASSERT_EQ(registry_->merged_types().size(), 1u);
  EXPECT_EQ(registry_->merged_types()[0].second, "Q");
  vm::release_value(p);
  vm::release_value(q);
}

// A child copies the parent's instances it uses, when it first uses them, and reads the
// parent's types where they are: what a call costs does not depend on what the caller holds.
// (The copies' own references on handles are checked by the fixture's live counts.)
TEST_F(ChildRegistryTest, AChildCopiesOnlyTheInstancesItUses) {
  vm::PyRef text = eval("'held'");
  for (int i = 0; i < 20; ++i) registry_->append_struct_type(point_type("Filler"));
  for (std::size_t size : {100u, 5000u}) {
    std::vector<Value> held;
    for (std::size_t i = 0; i < size; ++i)
      held.push_back(make(*registry_, vm::small_int(static_cast<int64_t>(i)), vm::handle_from_pyobject(text.clone())));
    const uint64_t copied = child_registry_copied_count();
    auto c = child();
    EXPECT_EQ(c->type_count(), registry_->type_count());
    EXPECT_EQ(c->type_id_by_name("P"), type_);
    EXPECT_EQ(c->get_instance_field(held[7].index(), 0), vm::small_int(7));
    EXPECT_EQ(c->get_instance_field(held[7].index(), 1), registry_->get_instance_field(held[7].index(), 1));
    EXPECT_EQ(child_registry_copied_count(), copied + 1) << "one instance used, one copied (of " << size << ")";
    c->merge_child_registry(*registry_, true);
    for (Value v : held) vm::release_value(v);
  }
}

// Callbacks on several threads are children of one parent, merged one after the other while
// the others still run: each new instance keeps the number it was made under.
TEST_F(ChildRegistryTest, SiblingChildrenMergeWithoutTakingEachOthersNumbers) {
  Value gone = make(*registry_, vm::small_int(0));
  Value kept = make(*registry_, vm::small_int(1));
  vm::release_value(gone);  // one free number in the parent
  auto first = child();
  auto second = child();
  Value a1 = make(*first, vm::small_int(10));
  Value b1 = make(*second, vm::small_int(20));
  Value a2 = make(*first, vm::small_int(11));
  Value b2 = make(*second, vm::small_int(21));
  std::vector<uint32_t> numbers{a1.index(), a2.index(), b1.index(), b2.index(), kept.index()};
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end()) << "every number is taken once";
  EXPECT_EQ(first->merge_child_registry(*registry_, false), (std::vector<uint32_t>{a1.index(), a2.index()}));
  // A third sibling made after the first merge sees the adopted instances as the parent's.
  auto third = child();
  EXPECT_TRUE(third->instance_is_inherited(a1.index()));
  Value c1 = make(*third, vm::small_int(30));
  EXPECT_EQ(second->merge_child_registry(*registry_, false).size(), 2u);
  EXPECT_EQ(third->merge_child_registry(*registry_, false), (std::vector<uint32_t>{c1.index()}));
  EXPECT_EQ(registry_->get_instance_field(a2.index(), 0), vm::small_int(11));
  EXPECT_EQ(registry_->get_instance_field(b1.index(), 0), vm::small_int(20));
  EXPECT_EQ(registry_->get_instance_field(c1.index(), 0), vm::small_int(30));
  EXPECT_EQ(registry_->live_instances(), 6u);
  for (Value v : {kept, a1, a2, b1, b2, c1}) vm::release_value(v);
}

// The child moves a reference to a parent's instance from a field into a new instance of its
// own, never touching that instance's count: the merge still accounts for it.
TEST_F(ChildRegistryTest, AReferenceMovedWithoutACountChangeIsStillCounted) {
  Value a = make(*registry_, vm::small_int(1));
  Value holder = make(*registry_, a);  // the only reference to `a`
  auto c = child();
  std::optional<Value> moved = c->set_instance_field(holder.index(), 0, vm::kNil);
  ASSERT_TRUE(moved);
  Value taker = make(*c, *moved);
  c->merge_child_registry(*registry_, false);
  EXPECT_EQ(registry_->get_instance_field(holder.index(), 0), a) << "not written back";
  EXPECT_EQ(count(*registry_, a), 2u) << "held by the holder and by the adopted taker";
  vm::release_value(taker);
  EXPECT_EQ(count(*registry_, a), 1u);
  vm::release_value(holder);
  EXPECT_EQ(registry_->live_instances(), 0u);
}

// A child dropped without a merge (its call never finished) leaks nothing: the references it
// copied go (the fixture counts the handles' table slots), and the numbers it reserved are
// free in the parent again.
TEST_F(ChildRegistryTest, AChildDroppedUnmergedGivesBackWhatItTook) {
  vm::PyRef text = eval("'copied'");
  Value target = make(*registry_, vm::handle_from_pyobject(text.clone()));
  uint32_t reserved = 0;
  {
    auto c = child();
    ASSERT_TRUE(c->is_live(target.index()));
    reserved = make(*c, vm::handle_from_pyobject(text.clone())).index();
    EXPECT_NE(reserved, target.index());
  }
  Value next = make(*registry_, vm::kNil);
  EXPECT_EQ(next.index(), reserved) << "the reserved number came back to the parent";
  for (Value v : {target, next}) vm::release_value(v);
}

// Nested calls: a child's child reserves its numbers through the child, and an instance made
// two levels down reaches the top under the number it was made under.
TEST_F(ChildRegistryTest, AGrandchildsInstanceKeepsItsNumberUpToTheTop) {
  Value outer = make(*registry_, vm::small_int(1));
  auto c = child();
  auto g = StructRegistry::create();
  g->clone_from_parent(*c);
  EXPECT_EQ(g->get_instance_field(outer.index(), 0), vm::small_int(1));
  Value deep = make(*g, vm::small_int(2));
  Value beside = make(*c, vm::small_int(3));  // the child's own, made after the reservation
  EXPECT_NE(deep.index(), beside.index());
  EXPECT_EQ(g->merge_child_registry(*c, true), (std::vector<uint32_t>{deep.index()}));
  EXPECT_FALSE(c->instance_is_inherited(deep.index()));
  c->merge_child_registry(*registry_, true);
  EXPECT_EQ(registry_->get_instance_field(deep.index(), 0), vm::small_int(2));
  EXPECT_EQ(registry_->get_instance_field(beside.index(), 0), vm::small_int(3));
  for (Value v : {outer, deep, beside}) vm::release_value(v);
}

}  // namespace
}  // namespace velmor::structs
