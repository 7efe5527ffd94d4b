// Child registries: a Velmor function called from Python while a VM runs on the thread runs on
// a VM of its own, whose registry is a child view of the running one, merged back when the
// call is over. The view copies nothing up front: the parent's types are read where they are
// (they never change while a child lives), and a parent's instance is copied into the child the
// first time the child uses its number, so a call costs what it touches, not what the caller
// holds. Slot numbers mean the same instance in both; an instance the child creates takes a
// number it reserved in the parent (the child never reuses the number of an instance it
// inherited), so it keeps its number when it moves up, even when sibling children of the same
// parent (callbacks on other threads) merge in the meantime.
//
// Reference accounting across the two tables: a copied instance's count is the parent's count
// at the time of the copy, so the child's references to inherited instances are the child's
// own business and vanish with it. What moves up carries its references with it: an adopted
// instance's count moves as it is; a reference it holds on an inherited instance is taken
// again in the parent; a reference the child kept on an adopted instance from somewhere that
// does not move up is given back in the parent.
#include <algorithm>
#include <unordered_set>

#include "runtime/structs/struct_messages.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/structs/struct_registry_map.h"
#include "runtime/structs/velmor_struct.h"
#include "engine/cells/live_counters.h"
#include "runtime/value/fatal_error.h"

namespace velmor::structs {
namespace {

std::atomic<uint64_t> g_child_registry_clones{0};
std::atomic<uint64_t> g_child_registry_copies{0};

// A copy of a type for another registry: new references on the callables and on the defaults
// (struct defaults stay words of the registry they name and take none).
StructType copy_type(const StructType& type) {
  StructType copy;
  copy.name = type.name;
  copy.field_names = type.field_names;
  copy.shape_signature = type.shape_signature;
  copy.fields = type.fields;
  for (StructField& f : copy.fields)
    if (f.has_default && !f.default_value.is(vm::Tag::Struct)) f.default_value = vm::clone_value(f.default_value);
  for (const auto& [name, f] : type.methods) copy.methods.emplace(name, f.clone());
  for (const auto& [name, f] : type.static_methods) copy.static_methods.emplace(name, f.clone());
  copy.traits = type.traits;
  copy.mro = type.mro;
  copy.bases = type.bases;
  copy.abstract_members = type.abstract_members;
  copy.id = type.id;
  return copy;
}

}  // namespace

uint64_t child_registry_clone_count() { return g_child_registry_clones.load(std::memory_order_relaxed); }
uint64_t child_registry_copied_count() { return g_child_registry_copies.load(std::memory_order_relaxed); }

void StructRegistry::clone_from_parent(const StructRegistry& parent) {
  g_child_registry_clones.fetch_add(1, std::memory_order_relaxed);
  // A child starts empty: whatever this registry held before goes (under new keys).
  if (!types_.empty() || !slots_.empty() || child_view_ || !name_map_.empty() || !variant_checks_.empty())
    reset_for_reuse();
  auto& from = const_cast<StructRegistry&>(parent);
  types_base_ = static_cast<uint32_t>(parent.type_count());
  type_parent_ = types_base_ != 0 ? &parent : nullptr;
  inherited_types_ = types_base_;
  child_view_ = true;
  parent_ = &from;
  parent_keep_ = from.weak_from_this().lock();
  child_slot_limit_ = 0;
  is_child_ = true;
  // The parent's proxies name the same instances by the same numbers here.
  second_key_ = parent.key_;
  reopen_slots();
}

InstanceSlot* StructRegistry::child_live_slot(uint32_t slot) {
  if (auto it = child_slots_.find(slot); it != child_slots_.end())
    return it->second.slot.live ? &it->second.slot : nullptr;
  if (!parent_) return nullptr;
  const InstanceSlot* from = parent_->live_slot(slot);
  // An instance of a type the parent learnt after this child was made (a sibling's merge) is
  // none of this child's business.
  if (!from || from->type_id >= types_base_) return nullptr;
  ChildSlot& entry = child_slots_[slot];
  InstanceSlot& to = entry.slot;
  to.fields = from->fields;
  for (vm::Value& v : to.fields)
    if (!v.is(vm::Tag::Struct)) v = vm::clone_value(v);
  const uint32_t count = from->refcount.load(std::memory_order_relaxed);
  to.refcount.store(count, std::memory_order_relaxed);
  to.type_id = from->type_id;
  to.serial = from->serial;
  to.live = true;
  to.inherited = true;
  to.hashed = from->hashed;
  to.dirty = false;
  entry.from_parent = true;
  entry.clone_count = count;
  child_slot_limit_ = std::max(child_slot_limit_, slot + 1);
  ++live_total_;
  adjust_live_count(to.type_id, 1);
  live_struct_slot_count.fetch_add(1);
  g_child_registry_copies.fetch_add(1, std::memory_order_relaxed);
  return &to;
}

StructRegistry::ChildSlot* StructRegistry::child_entry(uint32_t slot) {
  auto it = child_slots_.find(slot);
  return it == child_slots_.end() ? nullptr : &it->second;
}

std::size_t StructRegistry::slot_count() const {
  if (!child_view_) return slots_.size();
  return std::max<std::size_t>(child_slot_limit_, parent_ ? parent_->slot_count() : 0);
}

uint32_t StructRegistry::reserve_slot() {
  if (child_view_) {
    uint32_t index;
    if (!free_slots_.empty()) {
      index = free_slots_.back();
      free_slots_.pop_back();
    } else if (parent_) {
      // A number the parent freed after this child copied its instance in is still that
      // instance's here: held up there meanwhile, and handed back once another is found.
      std::vector<uint32_t> skipped;
      for (index = parent_->reserve_slot(); child_slots_.contains(index); index = parent_->reserve_slot())
        skipped.push_back(index);
      for (uint32_t k : skipped) parent_->give_back_slot(k);
    } else {
      index = child_slot_limit_;
    }
    ChildSlot& entry = child_slots_[index];  // a number of this child's own, not live yet
    entry.from_parent = false;
    entry.clone_count = 0;
    child_slot_limit_ = std::max(child_slot_limit_, index + 1);
    return index;
  }
  SlotsWrite writing(*this);
  if (!free_slots_.empty()) {
    const uint32_t index = free_slots_.back();
    free_slots_.pop_back();
    return index;
  }
  if (slots_.size() > UINT32_MAX) vm::fatal_error(msg::kRegistryFull);
  slots_.emplace_back();
  // The free list gets room for every number as the table grows: grown while many instances
  // are released at once, it would make a large allocation each time the allocator holds the
  // small blocks of their freed fields, which it then consolidates all.
  if (free_slots_.capacity() < slots_.capacity()) free_slots_.reserve(slots_.capacity());
  return static_cast<uint32_t>(slots_.size() - 1);
}

void StructRegistry::give_back_slot(uint32_t slot) { free_slots_.push_back(slot); }

void StructRegistry::drop_child_view() {
  if (!child_view_ || child_slots_.empty()) return;
  // The values copied or made here are this child's references; struct words are the
  // tables' business and go with them.
  for (auto& [number, entry] : child_slots_) {
    if (entry.slot.live)
      for (vm::Value v : std::exchange(entry.slot.fields, {}))
        if (!v.is(vm::Tag::Struct)) vm::drop_value(v);
    if (!merged_ && parent_ && !entry.from_parent) parent_->give_back_slot(number);
  }
  child_slots_.clear();
}

bool StructRegistry::instance_is_inherited(uint32_t slot) const {
  const InstanceSlot* s = live_slot(slot);
  return s && s->inherited;
}

void StructRegistry::mark_instance_dirty(uint32_t slot) {
  if (InstanceSlot* s = live_slot(slot)) s->dirty = true;
}

bool StructRegistry::instance_created_before(uint32_t slot, uint64_t watermark) const {
  const InstanceSlot* s = live_slot(slot);
  return s && s->serial <= watermark;
}

std::vector<uint32_t> StructRegistry::merge_own_types(StructRegistry& parent) const {
  std::vector<uint32_t> mapping(types_.size());
  for (std::size_t i = 0; i < types_.size(); ++i) {
    const StructType& own = types_[i];
    std::optional<uint32_t> found;
    for (uint32_t p = 0; p < parent.type_count() && !found; ++p)
      if (struct_types_equal(*parent.type(p), own)) found = p;
    if (!found) {
      StructType copy = copy_type(own);
      // A struct default names an instance of this child: it would mean nothing up there.
      for (StructField& f : copy.fields)
        if (f.has_default && f.default_value.is(vm::Tag::Struct)) f.default_value = vm::kNil;
      const std::string name = copy.name;
      found = parent.append_struct_type(std::move(copy));
      parent.merged_types_.emplace_back(*found, name);
    }
    mapping[i] = *found;
  }
  return mapping;
}

std::vector<uint32_t> StructRegistry::merge_types(StructRegistry& parent) const {
  std::vector<uint32_t> mapping(types_base_);
  for (uint32_t e = 0; e < types_base_; ++e) mapping[e] = e;
  const std::vector<uint32_t> own = merge_own_types(parent);
  mapping.insert(mapping.end(), own.begin(), own.end());
  return mapping;
}

std::vector<uint32_t> StructRegistry::merge_child_registry(StructRegistry& parent, bool write_back) {
  // Proxies that still name this child must not reach it while it is taken apart.
  if (in_registry_map_) forget_struct_registry(key_);
  if (!child_view_ || (child_slots_.empty() && types_.empty())) {
    // Nothing was used or made here and no type was declared: only the cycle candidates
    // move up (there are none without instances, but the list is the parent's now).
    merged_ = true;
    parent_ = nullptr;
    parent.cycle_candidates_.insert(parent.cycle_candidates_.end(), cycle_candidates_.begin(), cycle_candidates_.end());
    cycle_candidates_.clear();
    return {};
  }
  const std::vector<uint32_t> own_types = types_.empty() ? std::vector<uint32_t>{} : merge_own_types(parent);
  auto map_type = [&](uint32_t t) {
    if (t < types_base_) return t;
    const uint32_t i = t - types_base_;
    return i < own_types.size() ? own_types[i] : t;
  };
  // The numbers this child used, in order: everything below works on them alone.
  std::vector<uint32_t> numbers;
  numbers.reserve(child_slots_.size());
  for (auto& [number, entry] : child_slots_) {
    entry.adopted = false;
    entry.delta = 0;
    numbers.push_back(number);
  }
  std::sort(numbers.begin(), numbers.end());
  auto inherited_range = [&](uint32_t k) {
    const ChildSlot* e = child_entry(k);
    return e && e->from_parent;
  };
  auto adopted_word = [&](vm::Value v) {
    if (!v.is(vm::Tag::Struct)) return false;
    const ChildSlot* e = child_entry(v.index());
    return e && e->adopted;
  };

  // Adoption: every live instance created here moves up under the number it reserved there,
  // count, words and all; the numbers it reserved and no longer uses go back.
  std::vector<uint32_t> adopted;
  for (uint32_t k : numbers) {
    ChildSlot& e = child_slots_.find(k)->second;
    if (e.from_parent) continue;
    if (!e.slot.live) {
      parent.give_back_slot(k);
      continue;
    }
    InstanceSlot* to = parent.reserved_record(k);
    if (!to) continue;  // not held up there: it stays behind (cannot happen for a true child)
    InstanceSlot& from = e.slot;
    to->fields = std::move(from.fields);
    to->refcount.store(from.refcount.load(std::memory_order_relaxed), std::memory_order_relaxed);
    to->type_id = map_type(from.type_id);
    to->serial = from.serial;
    to->live = true;
    to->inherited = false;
    to->hashed = from.hashed;
    to->dirty = false;
    ++parent.live_total_;
    parent.adjust_live_count(to->type_id, 1);
    live_struct_slot_count.fetch_add(1);
    from.fields = {};
    from.live = false;
    --live_total_;
    live_struct_slot_count.fetch_sub(1);
    e.adopted = true;
    adopted.push_back(k);
  }

  // What the child did to the counts of inherited instances. References from places outside
  // both tables (globals, scopes, proxies made here, the call's result) count as they are; the
  // changes the child made to inherited instances' own fields are undone here and, where the
  // instance is written back, redone below against the parent's actual words.
  for (uint32_t k : numbers) {
    ChildSlot& e = child_slots_.find(k)->second;
    if (!e.from_parent) continue;
    const uint32_t now = e.slot.live ? e.slot.refcount.load(std::memory_order_relaxed) : 0;
    e.delta = int64_t{now} - int64_t{e.clone_count};
  }
  // A reference that moved between a field and somewhere else without touching the count of
  // an instance of the parent leaves it uncopied: it is copied now (its count unchanged, so
  // its difference starts at 0) to be accounted for like the others.
  std::vector<uint32_t> late;
  auto counted = [&](uint32_t k) -> ChildSlot* {
    ChildSlot* e = child_entry(k);
    if (!e && child_live_slot(k)) {
      e = child_entry(k);
      late.push_back(k);
    }
    return e && e->from_parent ? e : nullptr;
  };
  auto lower = [&](uint32_t k) {
    if (ChildSlot* e = counted(k)) --e->delta;
  };
  auto raise = [&](uint32_t k) {
    if (ChildSlot* e = counted(k)) ++e->delta;
  };
  std::vector<vm::Value> give_back;  // references to release in the parent, after increments

  for (uint32_t k : numbers) {
    InstanceSlot& from = child_slots_.find(k)->second.slot;
    if (!inherited_range(k)) {
      // Created here and not adopted: the references it holds stay behind with it.
      if (!from.live || child_entry(k)->adopted) continue;
      for (vm::Value v : from.fields) {
        if (adopted_word(v)) give_back.push_back(v);
        else if (v.is(vm::Tag::Struct)) lower(v.index());
      }
      continue;
    }
    auto original = originals_.find(k);
    if (original == originals_.end()) continue;  // never changed here
    const bool parent_live = parent.is_live(k);
    const bool carried = write_back && from.live && from.dirty && parent_live;
    for (vm::Value v : from.fields) {
      if (adopted_word(v)) {
        if (!carried) give_back.push_back(v);
      } else if (v.is(vm::Tag::Struct)) {
        lower(v.index());
      }
    }
    for (vm::Value v : original->second)
      if (v.is(vm::Tag::Struct)) raise(v.index());
    if (!carried) continue;
    // Written here: the parent's instance takes the child's words, each with a reference of
    // its own up there (an adopted instance's came along with it).
    std::vector<vm::Value> words = from.fields;
    for (vm::Value& v : words) {
      if (adopted_word(v)) continue;
      if (!v.is(vm::Tag::Struct)) v = vm::clone_value(v);
      else if (parent.is_live(v.index())) parent.incref_instance(v.index());
      else v = vm::kNil;
    }
    parent.save_original(k);
    InstanceSlot& to = *parent.live_slot(k);
    const std::size_t count = std::min(words.size(), to.fields.size());
    for (std::size_t f = 0; f < count; ++f) give_back.push_back(std::exchange(to.fields[f], words[f]));
    for (std::size_t f = count; f < words.size(); ++f) give_back.push_back(words[f]);
    if (to.inherited) to.dirty = true;
  }

  // Proxies made here name the parent's instance from now on: one that moved up, or an
  // inherited one (the same instance under the same number).
  bool reanchored = false;
  if (in_registry_map_ || proxies_recorded_) {
    for (auto& [slot, proxy] : take_struct_proxies(key_)) {
      VelmorStructObject* p = as_velmor_struct(proxy.get());
      if (p->slot != slot || p->registry_id != key_) continue;
      const ChildSlot* e = child_entry(slot);
      const bool moved = e && e->adopted;
      const bool same = e && e->from_parent && parent.is_live(slot);
      if (!moved && !same) continue;
      p->registry_id = parent.key_;
      reanchored = true;
      if (parent.is_child_) {
        parent.proxies_recorded_ = true;
        register_struct_proxy(parent.key_, slot, std::move(proxy));
      }
    }
  }
  if (reanchored) {
    if (std::shared_ptr<StructRegistry> shared = parent.weak_from_this().lock())
      register_struct_registry(parent.key_, shared);
  }

  numbers.insert(numbers.end(), late.begin(), late.end());
  // Increments before decrements, so that no instance frees on the way; the decrements join
  // the words released below.
  for (uint32_t k : numbers) {
    const ChildSlot& e = child_slots_.find(k)->second;
    if (!e.from_parent) continue;
    for (int64_t d = e.delta; d > 0 && parent.is_live(k); --d) parent.incref_instance(k);
  }
  for (uint32_t k : numbers) {
    const ChildSlot& e = child_slots_.find(k)->second;
    if (!e.from_parent) continue;
    for (int64_t d = e.delta; d < 0 && parent.is_live(k); ++d) give_back.push_back(struct_value(k));
  }

  merged_ = true;
  parent.cycle_candidates_.insert(parent.cycle_candidates_.end(), cycle_candidates_.begin(), cycle_candidates_.end());
  cycle_candidates_.clear();

  // The child's own references on Python objects and cells go; its tables are left empty.
  drop_child_view();
  free_slots_.clear();
  originals_.clear();
  parent_ = nullptr;
  parent.release_field_values(std::move(give_back));
  return adopted;
}

InstanceSlot* StructRegistry::reserved_record(uint32_t slot) {
  if (child_view_) {
    ChildSlot* e = child_entry(slot);
    return e && !e->from_parent && !e->slot.live ? &e->slot : nullptr;
  }
  return slot < slots_.size() && !slots_[slot].live ? &slots_[slot] : nullptr;
}

}  // namespace velmor::structs
