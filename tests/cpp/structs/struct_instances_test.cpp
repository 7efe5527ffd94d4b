// Struct instance slots: reuse order, serials, field access on live and freed slots, the
// per-type live counts, and releasing long chains.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/structs/struct_registry.h"
#include "runtime/structs/velmor_struct.h"
#include "values/values_fixture.h"

namespace velmor::structs {
namespace {

using vm::Value;

class StructInstancesTest : public testing::VmContextTest {};

TEST_F(StructInstancesTest, FreedSlotsAreReusedLastFreedFirst) {
  std::vector<Value> six;
  for (int i = 0; i < 6; ++i) six.push_back(registry_->alloc_instance(0, {}));
  vm::release_value(six[3]);
  vm::release_value(six[5]);
  Value first = registry_->alloc_instance(0, {});
  Value second = registry_->alloc_instance(0, {});
  EXPECT_EQ(first.index(), 5u);
  EXPECT_EQ(second.index(), 3u);
  EXPECT_EQ(registry_->alloc_instance(0, {}).index(), 6u);
  for (uint32_t slot = 0; slot < 7; ++slot) registry_->release_struct_handle(slot);
  EXPECT_EQ(registry_->live_instances(), 0u);
}

TEST_F(StructInstancesTest, SerialsFollowTheProcessCounterSharedWithProxies) {
  Value a = registry_->alloc_instance(0, {});
  Value b = registry_->alloc_instance(0, {});
  const uint64_t proxy_serial = next_struct_serial();
  Value c = registry_->alloc_instance(0, {});
  EXPECT_EQ(registry_->live_slot(b.index())->serial, registry_->live_slot(a.index())->serial + 1);
  EXPECT_EQ(registry_->live_slot(c.index())->serial, proxy_serial + 1);
  for (Value v : {a, b, c}) vm::release_value(v);
}

TEST_F(StructInstancesTest, FieldAccessOnLiveAndFreedSlots) {
  Value s = registry_->alloc_instance(4, {vm::small_int(1), vm::small_int(2)});
  EXPECT_EQ(registry_->get_instance_field(s.index(), 1), vm::small_int(2));
  EXPECT_EQ(registry_->set_instance_field(s.index(), 1, vm::small_int(3)), vm::small_int(2));
  auto snapshot = registry_->instance_snapshot(s.index());
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->type_id, 4u);
  EXPECT_EQ(snapshot->fields, (std::vector<Value>{vm::small_int(1), vm::small_int(3)}));
  EXPECT_EQ(registry_->instance_first_field(s.index()).kind, FirstField::Kind::Value);
  EXPECT_EQ(registry_->instance_first_field(s.index()).value, vm::small_int(1));
  EXPECT_EQ(registry_->set_instance_field(s.index(), 2, vm::small_int(9)), std::nullopt) << "no such field";

  Value empty = registry_->alloc_instance(4, {});
  EXPECT_EQ(registry_->instance_first_field(empty.index()).kind, FirstField::Kind::NoFields);
  vm::release_value(empty);
  vm::release_value(s);

  // A freed slot answers none and keeps nothing.
  Value big = vm::value_from_int(INT64_MAX);
  EXPECT_EQ(registry_->set_instance_field(s.index(), 0, big), std::nullopt);
  vm::drop_value(big);  // still the caller's
  EXPECT_EQ(registry_->get_instance_field(s.index(), 0), std::nullopt);
  EXPECT_EQ(registry_->instance_type_id(s.index()), std::nullopt);
  EXPECT_FALSE(registry_->instance_snapshot(s.index()));
  EXPECT_EQ(registry_->instance_first_field(s.index()).kind, FirstField::Kind::Missing);
  EXPECT_EQ(registry_->instance_type_id(1000), std::nullopt);
  registry_->release_struct_handle(s.index());  // already gone: nothing happens
  registry_->release_struct_handle(1000);
}

TEST_F(StructInstancesTest, LiveCountsSaturateAndCanBeRebuilt) {
  registry_->adjust_live_count(7, -1);
  EXPECT_EQ(registry_->live_instances(7), 0u);
  registry_->adjust_live_count(7, INT32_MAX);
  registry_->adjust_live_count(7, INT32_MAX);
  registry_->adjust_live_count(7, 5);
  EXPECT_EQ(registry_->live_instances(7), UINT32_MAX);

  Value a = registry_->alloc_instance(2, {});
  Value b = registry_->alloc_instance(2, {});
  registry_->recount_live_instances();
  EXPECT_EQ(registry_->live_instances(7), 0u);
  EXPECT_EQ(registry_->live_instances(2), 2u);
  vm::release_value(a);
  vm::release_value(b);
  EXPECT_EQ(registry_->live_instances(2), 0u);
}

TEST_F(StructInstancesTest, DebugSlotListingNamesUnknownTypes) {
  StructType point;
  point.name = "Point";
  const uint32_t id = registry_->define_struct_type(std::move(point));
  Value p = registry_->alloc_instance(id, {});
  Value stray = registry_->alloc_instance(9, {});
  vm::clone_value(stray);
  std::vector<SlotListing> expected{{p.index(), 1, "Point"}, {stray.index(), 2, "<type 9>"}};
  EXPECT_EQ(registry_->debug_struct_slots(), expected);
  vm::release_value(p);
  vm::release_value(stray);
  vm::release_value(stray);
}

// Each instance holds the next in its second field, linked through field writes; releasing
// the head walks the whole chain without native recursion.
TEST_F(StructInstancesTest, AMillionInstanceChainIsReleasedFromItsHead) {
  constexpr uint32_t kLength = 1000000;
  Value head = registry_->alloc_instance(0, {vm::small_int(0), vm::kNil});
  Value tail = head;
  for (uint32_t i = 1; i < kLength; ++i) {
    Value next = registry_->alloc_instance(0, {vm::small_int(i), vm::kNil});
    registry_->set_instance_field(tail.index(), 1, next);  // the old word is nil
    tail = next;
  }
  ASSERT_EQ(registry_->live_instances(0), kLength);
  registry_->release_struct_handle(head.index());
  EXPECT_EQ(registry_->live_instances(), 0u);
  EXPECT_EQ(registry_->live_instances(0), 0u);
}

// The in-place drop of a count answers only for an instance that keeps another; a last count,
// a freed slot or an unknown one is left to decref_instance, untouched.
TEST_F(StructInstancesTest, ACountIsDroppedInPlaceOnlyWhereAnotherRemains) {
  Value shared = registry_->alloc_instance(0, {});
  registry_->incref_instance(shared.index());
  Value last = registry_->alloc_instance(0, {});
  Value freed = registry_->alloc_instance(0, {});
  registry_->release_struct_handle(freed.index());
  auto count = [&](Value v) { return registry_->live_slot(v.index())->refcount.load(); };

  EXPECT_TRUE(registry_->drop_shared_instance_ref(shared.index()));
  EXPECT_EQ(count(shared), 1u);
  EXPECT_FALSE(registry_->drop_shared_instance_ref(shared.index())) << "now the last count";
  EXPECT_FALSE(registry_->drop_shared_instance_ref(last.index()));
  EXPECT_EQ(count(last), 1u);
  EXPECT_FALSE(registry_->drop_shared_instance_ref(freed.index()));
  EXPECT_FALSE(registry_->drop_shared_instance_ref(1000000));
  EXPECT_EQ(registry_->live_instances(), 2u);
  vm::release_value(shared);
  vm::release_value(last);
  EXPECT_EQ(registry_->live_instances(), 0u);
}

// A frame's window released at once: counts that remain drop in place, a last count frees its
// instance (and the object its field holds), and the words after it are released as well.
TEST_F(StructInstancesTest, AWindowReleaseFreesLastCountsAndKeepsSharedOnes) {
  vm::PyRef held = eval("type('Held', (), {})()");
  ASSERT_TRUE(held);
  vm::PyRef weak = vm::PyRef::steal(PyWeakref_NewRef(held.get(), nullptr));
  Value handle = vm::handle_value(vm::object_table().insert(std::move(held)));
  Value shared = registry_->alloc_instance(0, {});
  registry_->incref_instance(shared.index());
  registry_->incref_instance(shared.index());
  Value last = registry_->alloc_instance(0, {handle});
  const Value window[] = {vm::small_int(7), shared, vm::kNil, last, shared};
  vm::release_values(registry_.get(), std::begin(window), std::end(window));

  ASSERT_TRUE(registry_->is_live(shared.index()));
  EXPECT_EQ(registry_->live_slot(shared.index())->refcount.load(), 1u);
  EXPECT_FALSE(registry_->is_live(last.index()));
  vm::PyRef target = vm::PyRef::steal(PyObject_CallNoArgs(weak.get()));
  EXPECT_EQ(target.get(), Py_None) << "the freed instance's field was released";
  vm::release_value(shared);
  EXPECT_EQ(registry_->live_instances(), 0u);
}

// The inline counts and lookups test one bound, which follows the table: numbers a growth
// added are found at once, and after a reset no old number reaches the emptied table.
TEST_F(StructInstancesTest, TheInlineTestsFollowTheTableThroughGrowthAndReset) {
  auto scratch = StructRegistry::create();
  std::vector<Value> made;
  for (int i = 0; i < 300; ++i) {
    made.push_back(scratch->alloc_instance(0, {vm::small_int(i)}));
    ASSERT_NE(scratch->live_slot(made.back().index()), nullptr) << i;
    scratch->incref_instance(made.back().index());
    EXPECT_EQ(scratch->live_slot(made.back().index())->refcount.load(), 2u);
    EXPECT_FALSE(scratch->decref_instance(made.back().index()));
  }
  EXPECT_EQ(scratch->live_slot(300), nullptr) << "past the table";
  EXPECT_FALSE(scratch->incref_if_live(300));
  // A freed number inside the table answers none as well.
  auto fields = scratch->decref_instance(made[7].index());
  ASSERT_TRUE(fields);
  EXPECT_EQ(*fields, std::vector<Value>{vm::small_int(7)});
  EXPECT_EQ(scratch->live_slot(made[7].index()), nullptr);
  EXPECT_FALSE(scratch->incref_if_live(made[7].index()));
  EXPECT_FALSE(scratch->drop_shared_instance_ref(made[7].index()));

  scratch->reset_for_reuse(/*installed=*/false);
  for (uint32_t slot : {0u, 150u, 299u}) {
    EXPECT_EQ(scratch->live_slot(slot), nullptr) << slot;
    EXPECT_FALSE(scratch->incref_if_live(slot)) << slot;
    EXPECT_FALSE(scratch->drop_shared_instance_ref(slot)) << slot;
  }
  Value again = scratch->alloc_instance(0, {});
  EXPECT_EQ(again.index(), 0u);
  EXPECT_NE(scratch->live_slot(0), nullptr);
  EXPECT_TRUE(scratch->decref_instance(0));
}

// Instances still alive when their registry goes (a pair that holds each other, which nothing
// collected) give back the Python objects their fields hold, whether the registry is dropped or
// reset for reuse; the object table check in TearDown sees the handle gone too.
TEST_F(StructInstancesTest, InstancesLeftInARegistryReleaseTheirValuesWhenItGoes) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset_for_reuse" : "destroyed");
    vm::PyRef weak;
    {
      auto scratch = StructRegistry::create();
      vm::PyRef held = eval("type('Held', (), {})()");
      ASSERT_TRUE(held);
      weak = vm::PyRef::steal(PyWeakref_NewRef(held.get(), nullptr));
      Value handle = vm::handle_value(vm::object_table().insert(std::move(held)));
      Value a = scratch->alloc_instance(0, {vm::kNil});
      Value b = scratch->alloc_instance(0, {a, handle});  // b's reference on a is the one alloc gave
      scratch->set_instance_field(a.index(), 0, b);       // and a's on b likewise
      ASSERT_EQ(scratch->live_instances(), 2u);
      if (reset) {
        scratch->reset_for_reuse(/*installed=*/false);
        EXPECT_EQ(scratch->live_instances(), 0u);
        vm::PyRef target = vm::PyRef::steal(PyObject_CallNoArgs(weak.get()));
        EXPECT_EQ(target.get(), Py_None) << "released by the reset, not only when the registry goes";
      }
    }
    vm::PyRef target = vm::PyRef::steal(PyObject_CallNoArgs(weak.get()));
    EXPECT_EQ(target.get(), Py_None);
  }
}

}  // namespace
}  // namespace velmor::structs
