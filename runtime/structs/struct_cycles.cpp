// Walks over the instance graph of a registry: the cycle collector, the reachability walk and
// the deep copy. An edge leads from an instance to every instance a field of it names; words
// inside Python objects are not followed. Every walk keeps its own work list, so a chain or a
// nesting of any length needs no deeper native stack than one instance.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "runtime/structs/struct_messages.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/value/fatal_error.h"

namespace velmor::structs {
namespace {

// A group larger than this is left alone (counted alive) and its candidate kept.
constexpr std::size_t kMaxCycleGroup = 4096;
constexpr uint64_t kMinCycleThreshold = 64;

}  // namespace

void StructRegistry::note_cycle_candidate(uint32_t slot) {
  cycle_candidates_.push_back(slot);
  collect_struct_cycles();
}

void StructRegistry::collect_struct_cycles() {
  // Releasing garbage may run Python code that stores into fields again: those candidates
  // wait for the next run.
  if (cycles_running_ || cycle_candidates_.size() < cycle_threshold_) return;
  cycles_running_ = true;
  std::vector<uint32_t> taken = std::exchange(cycle_candidates_, {});
  std::unordered_map<uint32_t, bool> examined;  // slot -> alive
  std::vector<uint32_t> kept;
  std::vector<uint32_t> members;
  std::unordered_set<uint32_t> in_group;
  std::unordered_map<uint32_t, uint64_t> internal;

  for (uint32_t c : taken) {
    if (!is_live(c)) continue;
    if (auto seen = examined.find(c); seen != examined.end()) {
      if (seen->second) kept.push_back(c);
      continue;
    }
    members.assign(1, c);
    in_group.clear();
    in_group.insert(c);
    bool alive = false;
    for (std::size_t i = 0; i < members.size() && !alive; ++i) {
      const InstanceSlot* s = live_slot(members[i]);
      if (!s) continue;
      for (vm::Value v : s->fields) {
        if (!v.is(vm::Tag::Struct) || !is_live(v.index()) || !in_group.insert(v.index()).second) continue;
        members.push_back(v.index());
        if (members.size() > kMaxCycleGroup) {
          alive = true;
          break;
        }
      }
    }
    if (!alive) {
      internal.clear();
      for (uint32_t m : members)
        if (const InstanceSlot* s = live_slot(m))
          for (vm::Value v : s->fields)
            if (v.is(vm::Tag::Struct) && is_live(v.index()) && in_group.contains(v.index())) ++internal[v.index()];
      for (uint32_t m : members) {
        const InstanceSlot* s = live_slot(m);
        if (!s) {
          alive = true;
          break;
        }
        auto it = internal.find(m);
        const uint64_t count = it == internal.end() ? 0 : it->second;
        if (s->refcount.load(std::memory_order_relaxed) != count) {
          alive = true;
          break;
        }
      }
    }
    for (uint32_t m : members) examined.insert_or_assign(m, alive);
    if (alive) {
      kept.push_back(c);
      continue;
    }
    // Garbage: empty every member first, then release what they held. The struct words among
    // those are exactly the references inside the group, so every member frees.
    std::vector<vm::Value> release;
    for (uint32_t m : members) {
      SlotsWrite writing(*this);
      if (!is_live(m)) continue;
      save_original(m);
      std::vector<vm::Value> fields = std::move(slot_ref(m).fields);
      slot_ref(m).fields = {};
      release.insert(release.end(), fields.begin(), fields.end());
    }
    release_field_values(std::move(release));
  }
  cycle_threshold_ = std::max<uint64_t>(kMinCycleThreshold, 2 * uint64_t{kept.size()});
  cycle_candidates_.insert(cycle_candidates_.end(), kept.begin(), kept.end());
  cycles_running_ = false;
}

void StructRegistry::collect_reachable_instances(uint32_t start, std::vector<uint32_t>& out) const {
  std::unordered_set<uint32_t> visited(out.begin(), out.end());
  std::vector<uint32_t> work{start};
  while (!work.empty()) {
    uint32_t x = work.back();
    work.pop_back();
    const InstanceSlot* s = live_slot(x);
    if (!s || !visited.insert(x).second) continue;
    out.push_back(x);
    for (vm::Value v : s->fields)
      if (v.is(vm::Tag::Struct)) work.push_back(v.index());
  }
}

uint32_t StructRegistry::deep_copy_instance(uint32_t slot, std::unordered_map<uint32_t, uint32_t>& memo) {
  if (auto it = memo.find(slot); it != memo.end()) {
    incref_instance(it->second);
    return it->second;
  }
  // One entry per instance being copied, in the order a recursive copy would visit them: the
  // copy's fields are filled from `next` on, a struct field allocating its copy at once and
  // entering it before the next field of the instance below.
  struct Pending {
    uint32_t source;
    uint32_t copy;
    std::size_t next;
  };
  auto start = [&](uint32_t source) -> uint32_t {
    const InstanceSlot* s = live_slot(source);
    if (!s) vm::fatal_error(msg::kDeepCopyDeadSource);
    const uint32_t type_id = s->type_id;
    const bool hashed = s->hashed;
    std::vector<vm::Value> nils(s->fields.size(), vm::kNil);
    const uint32_t copy = alloc_instance(type_id, std::move(nils)).index();
    if (hashed) slot_ref(copy).hashed = true;
    memo.emplace(source, copy);
    return copy;
  };
  const uint32_t root = start(slot);
  std::vector<Pending> work{{slot, root, 0}};
  while (!work.empty()) {
    Pending& top = work.back();
    const InstanceSlot* s = live_slot(top.source);
    if (!s) vm::fatal_error(msg::kDeepCopySourceVanished);
    if (top.next >= s->fields.size()) {
      work.pop_back();
      continue;
    }
    const std::size_t i = top.next++;
    const vm::Value v = s->fields[i];
    const uint32_t copy = top.copy;
    vm::Value stored;
    bool enter = false;
    uint32_t entered_source = 0;
    if (v.is(vm::Tag::Struct)) {
      if (auto it = memo.find(v.index()); it != memo.end()) {
        incref_instance(it->second);
        stored = struct_value(it->second);
      } else {
        entered_source = v.index();
        stored = struct_value(start(entered_source));
        enter = true;
      }
    } else {
      stored = vm::clone_value(v);
    }
    // `top` may be gone once the work list grows: the copy's slot was read before.
    if (std::optional<vm::Value> old = set_instance_field(copy, static_cast<uint32_t>(i), stored)) vm::drop_value(*old);
    if (enter) work.push_back({entered_source, memo[entered_source], 0});
  }
  return root;
}

}  // namespace velmor::structs
