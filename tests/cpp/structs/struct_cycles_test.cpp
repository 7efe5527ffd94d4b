// Walks over the instance graph: the cycle collector's verdicts and threshold, the reachability
// walk, and deep copies (sharing, cycles, hashed flag, long chains).
#include <gtest/gtest.h>

#include <unordered_map>
#include <vector>

#include "runtime/structs/struct_registry.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "values/values_fixture.h"

namespace velmor::structs {
namespace {

using vm::Value;

// Builds small graphs of instances that point at each other through their fields and checks which
// of them are freed, visited or copied. An instance starts with one count owned by the test, and
// link adds a separate count for the field, so once the test releases its own, only other fields
// keep the instance alive. Noting a candidate is also what starts the collector, as soon as the
// list reaches the threshold. Plain counting cannot free a cycle, so each test cuts or collects
// its cycles before expecting zero live instances.
class StructCyclesTest : public testing::VmContextTest {
 protected:
  // An instance with `n` nil fields.
  Value make(std::size_t n = 1) { return registry_->alloc_instance(0, std::vector<Value>(n, vm::kNil)); }
  // Stores `to` into field `f` of `from` (a reference of its own) and reports the candidate.
  void link(Value from, uint32_t f, Value to) {
    // The field takes over the reference it is given, so without this count the test's own release
    // would take away the one the field relies on.
    registry_->incref_instance(to.index());
    auto old = registry_->set_instance_field(from.index(), f, to);
    ASSERT_TRUE(old);
    vm::release_value(*old);
    registry_->note_cycle_candidate(from.index());
  }
  // Notes slots that do not exist (dropped by the collector) until it has run once.
  void run_collector() {
    constexpr uint32_t kNoSuchSlot = 1u << 30;
    // Stops one short of the threshold, at 63 for 64, so that the note after the loop is the one
    // that starts the run. Looping up to the threshold itself could go on forever, because a run
    // shortens the list.
    while (registry_->cycle_candidate_count() + 1 < registry_->cycle_threshold())
      registry_->note_cycle_candidate(kNoSuchSlot);
    registry_->note_cycle_candidate(kNoSuchSlot);
  }
};

TEST_F(StructCyclesTest, UnreachablePairsAndSelfLoopsAreFreedWhileHeldOnesStay) {
  Value a = make(), b = make();
  link(a, 0, b);
  link(b, 0, a);
  Value self = make();
  link(self, 0, self);
  Value held = make(), partner = make();
  link(held, 0, partner);
  link(partner, 0, held);
  vm::release_value(a);
  vm::release_value(b);
  vm::release_value(self);
  vm::release_value(partner);  // `held` is still ours
  // Counting alone has freed nothing: each instance still has the count from its cycle, and held
  // has the test's as well.
  ASSERT_EQ(registry_->live_instances(), 5u);

  run_collector();
  EXPECT_EQ(registry_->live_instances(), 2u) << "only the held pair is left";
  EXPECT_TRUE(registry_->is_live(held.index()));
  EXPECT_EQ(registry_->cycle_threshold(), 64u) << "few survivors keep the threshold";
  EXPECT_GE(registry_->cycle_candidate_count(), 1u) << "the held candidate stays on the list";

  // Now the pair is held only by itself. Nothing notes it again, so the second run finds it
  // through the candidate that stayed on the list.
  vm::release_value(held);
  run_collector();
  EXPECT_EQ(registry_->live_instances(), 0u);
}

TEST_F(StructCyclesTest, ThresholdDoublesWithManySurvivorsAndLargeGroupsAreLeftAlone) {
  std::vector<Value> alive;
  for (int i = 0; i < 64; ++i) {
    alive.push_back(make());
    // The 64th note reaches the starting threshold of 64 and runs the collector while the test
    // still holds all 64 instances, so the threshold doubles.
    registry_->note_cycle_candidate(alive.back().index());
  }
  EXPECT_EQ(registry_->cycle_threshold(), 128u);
  for (Value v : alive) vm::release_value(v);

  // A ring of 5000 instances: bigger than one group may be, so it is never freed.
  constexpr int kRing = 5000;
  std::vector<Value> ring;
  for (int i = 0; i < kRing; ++i) ring.push_back(make());
  // These notes pass the threshold while the ring is being built, but the test's own counts keep
  // every instance alive until the loop below.
  for (int i = 0; i < kRing; ++i) link(ring[i], 0, ring[(i + 1) % kRing]);
  for (Value v : ring) vm::release_value(v);
  run_collector();
  EXPECT_EQ(registry_->live_instances(), static_cast<uint64_t>(kRing));
  // Cut the ring open: ordinary counting frees it, link by link, without recursion.
  auto cut = registry_->set_instance_field(ring[kRing - 1].index(), 0, vm::kNil);
  ASSERT_TRUE(cut);
  // The value cut out is ring[0], and this drops its last count. Its field then releases ring[1],
  // and so on up to ring[4999], whose field is now nil.
  vm::release_value(*cut);
  EXPECT_EQ(registry_->live_instances(), 0u);
}

TEST_F(StructCyclesTest, ReachabilityVisitsEachInstanceOnceLastFieldFirst) {
  Value root = make(2), left = make(), right = make(), shared = make();
  link(root, 0, left);
  link(root, 1, right);
  link(left, 0, shared);
  link(right, 0, shared);
  link(shared, 0, root);
  std::vector<uint32_t> out;
  registry_->collect_reachable_instances(root.index(), out);
  // From root the last field, right, comes first and leads to shared. Root is already listed, so
  // the walk returns to left, whose only target has been seen.
  EXPECT_EQ(out, (std::vector<uint32_t>{root.index(), right.index(), shared.index(), left.index()}));
  std::vector<uint32_t> seeded{right.index()};
  registry_->collect_reachable_instances(root.index(), seeded);
  // An entry already in the list counts as visited and its fields are not followed, so shared is
  // reached only through left.
  EXPECT_EQ(seeded, (std::vector<uint32_t>{right.index(), root.index(), left.index(), shared.index()}));
  // Every cycle here passes through this one field, so cutting it lets the plain releases free all
  // four.
  auto cut = registry_->set_instance_field(shared.index(), 0, vm::kNil);
  vm::release_value(*cut);
  for (Value v : {root, left, right, shared}) vm::release_value(v);
  EXPECT_EQ(registry_->live_instances(), 0u);
}

TEST_F(StructCyclesTest, DeepCopyKeepsSharingCyclesAndTheHashedFlag) {
  // source: fields (shared, shared, self, a Python object)
  vm::PyRef list = eval("[1, 2]");
  Value source = make(4), shared = make();
  link(source, 0, shared);
  link(source, 1, shared);
  link(source, 2, source);
  ASSERT_EQ(registry_->set_instance_field(source.index(), 3, vm::handle_from_pyobject(list.clone())), vm::kNil);
  registry_->live_slot(source.index())->hashed = true;

  std::unordered_map<uint32_t, uint32_t> memo;
  const uint32_t copy = registry_->deep_copy_instance(source.index(), memo);
  ASSERT_NE(copy, source.index());
  const InstanceSlot* c = registry_->live_slot(copy);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->hashed);
  EXPECT_EQ(c->refcount.load(), 2u) << "the caller's reference and its own self field";
  EXPECT_EQ(c->fields[2], struct_value(copy));
  ASSERT_TRUE(c->fields[0].is(vm::Tag::Struct));
  EXPECT_EQ(c->fields[0], c->fields[1]);
  EXPECT_NE(c->fields[0].index(), shared.index());
  // Both counts come from the two fields of the copy, which share one new instance just as the
  // source's fields share theirs.
  EXPECT_EQ(registry_->live_slot(c->fields[0].index())->refcount.load(), 2u);
  // Python objects are not duplicated: the copy's field leads to the same list object.
  EXPECT_EQ(vm::to_pyobject(c->fields[3]).get(), list.get());

  // Cycles are broken by hand here (no collection runs below the threshold).
  for (uint32_t slot : {copy, source.index()}) {
    auto self = registry_->set_instance_field(slot, 2, vm::kNil);
    vm::release_value(*self);
  }
  registry_->release_struct_handle(copy);
  vm::release_value(source);
  vm::release_value(shared);
  EXPECT_EQ(registry_->live_instances(), 0u);
}

TEST_F(StructCyclesTest, DeepCopyOfAMillionLinkChainNeedsNoDeepStack) {
  constexpr uint32_t kLength = 1000000;
  Value head = make(2);
  Value tail = head;
  for (uint32_t i = 1; i < kLength; ++i) {
    Value next = registry_->alloc_instance(0, {vm::small_int(i), vm::kNil});
    // No extra count is taken: the one from alloc_instance moves into the field, so the test owns
    // only the head.
    registry_->set_instance_field(tail.index(), 1, next);
    tail = next;
  }
  std::unordered_map<uint32_t, uint32_t> memo;
  const uint32_t copy = registry_->deep_copy_instance(head.index(), memo);
  EXPECT_EQ(registry_->live_instances(0), 2 * kLength);
  uint32_t at = copy;
  // Four steps lead to the fifth instance, which was made with the number 4.
  for (uint32_t i = 1; i < 5; ++i) at = registry_->get_instance_field(at, 1)->index();
  EXPECT_EQ(registry_->get_instance_field(at, 0), vm::small_int(4));
  registry_->release_struct_handle(copy);
  registry_->release_struct_handle(head.index());
  EXPECT_EQ(registry_->live_instances(), 0u);
}

}  // namespace
}  // namespace velmor::structs
