// Child registries: a Velmor function called from Python while a VM runs on the thread runs on
// a VM of its own, whose registry starts as a copy of the running one and is merged back when
// the call is over. Slot numbers mean the same instance in both for everything that existed
// when the copy was made; an instance the child creates takes a number that is free in the
// parent too (the child never reuses the number of an instance it inherited), so it keeps its
// number when it moves up.
//
// Reference accounting across the two tables: a copied instance's count is the parent's count
// at the time of the copy, so the child's references to inherited instances are the child's
// own business and vanish with it. What moves up carries its references with it: an adopted
// instance's count moves as it is; a reference it holds on an inherited instance is taken
// again in the parent; a reference the child kept on an adopted instance from somewhere that
// does not move up is given back in the parent.
#include <algorithm>
#include <unordered_set>

#include "runtime/structs/struct_registry.h"
#include "runtime/structs/struct_registry_map.h"
#include "runtime/structs/velmor_struct.h"
#include "engine/cells/live_counters.h"

namespace velmor::structs {
namespace {

std::atomic<uint64_t> g_child_registry_clones{0};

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

void StructRegistry::clone_from_parent(const StructRegistry& parent) {
  g_child_registry_clones.fetch_add(1, std::memory_order_relaxed);
  if (parent.types_.empty() && parent.slots_.empty() && types_.empty() && slots_.empty() && name_map_.empty() &&
      variant_checks_.empty() && parent.variant_checks_.empty()) {
    // Nothing to copy (a caller that has declared no struct yet): only the child's marks.
    inherited_types_ = 0;
    clone_counts_.clear();
    free_slots_.clear();
    is_child_ = true;
    second_key_ = parent.key_;
    return;
  }
  {
    engine::WriteBorrow borrow(types_borrow_);
    engine::ReadBorrow parent_borrow(parent.types_borrow_);
    types_.clear();
    for (const StructType& t : parent.types_) types_.push_back(copy_type(t));
    inherited_types_ = parent.types_.size();
    name_map_ = parent.name_map_;
    variant_checks_ = parent.variant_checks_;
  }
  {
    engine::WriteBorrow borrow(slots_borrow_);
    engine::ReadBorrow parent_borrow(parent.slots_borrow_);
    live_struct_slot_count.fetch_sub(live_total_);
    slots_.clear();
    slots_.resize(parent.slots_.size());
    uint64_t live = 0;
    for (std::size_t i = 0; i < parent.slots_.size(); ++i) {
      const InstanceSlot& from = parent.slots_[i];
      if (!from.live) continue;
      InstanceSlot& to = slots_[i];
      to.fields = from.fields;
      for (vm::Value& v : to.fields)
        if (!v.is(vm::Tag::Struct)) v = vm::clone_value(v);
      to.refcount.store(from.refcount.load(std::memory_order_relaxed), std::memory_order_relaxed);
      to.type_id = from.type_id;
      to.serial = from.serial;
      to.live = true;
      to.inherited = true;
      to.hashed = from.hashed;
      to.dirty = false;
      ++live;
    }
    clone_counts_.assign(parent.slots_.size(), 0);
    for (std::size_t i = 0; i < parent.slots_.size(); ++i)
      if (parent.slots_[i].live) clone_counts_[i] = parent.slots_[i].refcount.load(std::memory_order_relaxed);
    live_total_ = live;
    live_struct_slot_count.fetch_add(live);
    free_slots_ = parent.free_slots_;
  }
  recount_live_instances();
  is_child_ = true;
  // The parent's proxies name the same instances by the same numbers here.
  second_key_ = parent.key_;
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

std::vector<uint32_t> StructRegistry::merge_types(StructRegistry& parent) const {
  std::vector<uint32_t> mapping(types_.size());
  for (std::size_t e = 0; e < types_.size(); ++e) {
    if (e < inherited_types_) {
      mapping[e] = static_cast<uint32_t>(e);
      continue;
    }
    std::optional<uint32_t> found;
    for (std::size_t p = 0; p < parent.types_.size() && !found; ++p)
      if (struct_types_equal(parent.types_[p], types_[e])) found = static_cast<uint32_t>(p);
    if (!found) {
      StructType copy = copy_type(types_[e]);
      // A struct default names an instance of this child: it would mean nothing up there.
      for (StructField& f : copy.fields)
        if (f.has_default && f.default_value.is(vm::Tag::Struct)) f.default_value = vm::kNil;
      const std::string name = copy.name;
      found = parent.append_struct_type(std::move(copy));
      parent.merged_types_.emplace_back(*found, name);
    }
    mapping[e] = *found;
  }
  return mapping;
}

std::vector<uint32_t> StructRegistry::merge_child_registry(StructRegistry& parent, bool write_back) {
  // Proxies that still name this child must not reach it while it is taken apart.
  forget_struct_registry(key_);
  if (slots_.empty() && types_.size() == inherited_types_) {
    // No instance existed or was made here and no type was declared: only the cycle
    // candidates move up (there are none without instances, but the list is the parent's now).
    merged_ = true;
    parent.cycle_candidates_.insert(parent.cycle_candidates_.end(), cycle_candidates_.begin(), cycle_candidates_.end());
    cycle_candidates_.clear();
    return {};
  }
  const std::vector<uint32_t> mapping = merge_types(parent);
  const std::size_t n = slots_.size();
  const std::size_t parent_count = parent.slots_.size();
  std::vector<uint32_t> adopted;
  std::vector<char> is_adopted(n, 0);
  auto inherited_range = [&](uint32_t k) { return k < clone_counts_.size() && clone_counts_[k] != 0; };
  auto adopted_word = [&](vm::Value v) {
    return v.is(vm::Tag::Struct) && v.index() < n && is_adopted[v.index()];
  };

  // Adoption: every live instance created here whose number is free in the parent (or lies
  // beyond its table) moves up, count, words and all.
  for (std::size_t i = 0; i < n; ++i) {
    const InstanceSlot& from = slots_[i];
    if (!from.live || from.inherited || inherited_range(static_cast<uint32_t>(i))) continue;
    if (i < parent.slots_.size() && parent.slots_[i].live) continue;
    is_adopted[i] = 1;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_adopted[i]) continue;
    InstanceSlot& from = slots_[i];
    engine::WriteBorrow borrow(parent.slots_borrow_);
    if (i >= parent.slots_.size()) {
      for (std::size_t k = parent.slots_.size(); k < i; ++k) parent.free_slots_.push_back(static_cast<uint32_t>(k));
      parent.slots_.resize(i + 1);
    }
    InstanceSlot& to = parent.slots_[i];
    to.fields = std::move(from.fields);
    to.refcount.store(from.refcount.load(std::memory_order_relaxed), std::memory_order_relaxed);
    to.type_id = from.type_id < mapping.size() ? mapping[from.type_id] : from.type_id;
    to.serial = from.serial;
    to.live = true;
    to.inherited = false;
    to.hashed = from.hashed;
    to.dirty = false;
    ++parent.live_total_;
    parent.adjust_live_count(to.type_id, 1);
    live_struct_slot_count.fetch_add(1);
    from.fields = {};
    from.live = false;
    --live_total_;
    live_struct_slot_count.fetch_sub(1);
    adopted.push_back(static_cast<uint32_t>(i));
  }
  if (!adopted.empty())
    std::erase_if(parent.free_slots_, [&](uint32_t k) { return k < n && is_adopted[k]; });

  // What the child did to the counts of inherited instances. References from places outside
  // both tables (globals, scopes, proxies made here, the call's result) count as they are; the
  // changes the child made to inherited instances' own fields are undone here and, where the
  // instance is written back, redone below against the parent's actual words.
  std::vector<int64_t> delta(clone_counts_.size(), 0);
  for (std::size_t k = 0; k < clone_counts_.size(); ++k) {
    if (clone_counts_[k] == 0) continue;
    const uint32_t now = k < n && slots_[k].live ? slots_[k].refcount.load(std::memory_order_relaxed) : 0;
    delta[k] = int64_t{now} - int64_t{clone_counts_[k]};
  }
  std::vector<vm::Value> give_back;  // references to release in the parent, after increments

  for (std::size_t k = 0; k < n; ++k) {
    InstanceSlot& from = slots_[k];
    if (!inherited_range(static_cast<uint32_t>(k))) {
      // Created here and not adopted (its number was taken in the parent meanwhile): the
      // references it holds stay behind with it.
      if (!from.live || is_adopted[k]) continue;
      for (vm::Value v : from.fields) {
        if (adopted_word(v)) give_back.push_back(v);
        else if (v.is(vm::Tag::Struct) && inherited_range(v.index())) --delta[v.index()];
      }
      continue;
    }
    auto original = originals_.find(static_cast<uint32_t>(k));
    if (original == originals_.end()) continue;  // never changed here
    const bool parent_live = k < parent_count && parent.slots_[k].live;
    const bool carried = write_back && from.live && from.dirty && parent_live;
    for (vm::Value v : from.fields) {
      if (adopted_word(v)) {
        if (!carried) give_back.push_back(v);
      } else if (v.is(vm::Tag::Struct) && inherited_range(v.index())) {
        --delta[v.index()];
      }
    }
    for (vm::Value v : original->second)
      if (v.is(vm::Tag::Struct) && inherited_range(v.index())) ++delta[v.index()];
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
    parent.save_original(static_cast<uint32_t>(k));
    InstanceSlot& to = parent.slots_[k];
    const std::size_t count = std::min(words.size(), to.fields.size());
    for (std::size_t f = 0; f < count; ++f) give_back.push_back(std::exchange(to.fields[f], words[f]));
    for (std::size_t f = count; f < words.size(); ++f) give_back.push_back(words[f]);
    if (to.inherited) to.dirty = true;
  }

  // Proxies made here name the parent's instance from now on: one that moved up, or an
  // inherited one (the same instance under the same number).
  bool reanchored = false;
  for (auto& [slot, proxy] : take_struct_proxies(key_)) {
    VelmorStructObject* p = as_velmor_struct(proxy.get());
    if (p->slot != slot || p->registry_id != key_) continue;
    const bool moved = slot < n && is_adopted[slot];
    const bool same = inherited_range(slot) && parent.is_live(slot);
    if (!moved && !same) continue;
    p->registry_id = parent.key_;
    reanchored = true;
    if (parent.is_child_) register_struct_proxy(parent.key_, slot, std::move(proxy));
  }
  if (reanchored) {
    if (std::shared_ptr<StructRegistry> shared = parent.weak_from_this().lock())
      register_struct_registry(parent.key_, shared);
  }

  // Increments before decrements, so that no instance frees on the way; the decrements join
  // the words released below.
  for (std::size_t k = 0; k < delta.size(); ++k)
    for (int64_t d = delta[k]; d > 0 && parent.is_live(static_cast<uint32_t>(k)); --d)
      parent.incref_instance(static_cast<uint32_t>(k));
  for (std::size_t k = 0; k < delta.size(); ++k)
    for (int64_t d = delta[k]; d < 0 && parent.is_live(static_cast<uint32_t>(k)); ++d)
      give_back.push_back(struct_value(static_cast<uint32_t>(k)));

  merged_ = true;
  parent.cycle_candidates_.insert(parent.cycle_candidates_.end(), cycle_candidates_.begin(), cycle_candidates_.end());
  cycle_candidates_.clear();

  // The child's own references on Python objects and cells go; its tables are left empty.
  for (InstanceSlot& s : slots_) {
    if (!s.live) continue;
    std::vector<vm::Value> fields = std::move(s.fields);
    s.fields = {};
    for (vm::Value v : fields)
      if (!v.is(vm::Tag::Struct)) vm::drop_value(v);
  }
  parent.release_field_values(std::move(give_back));
  return adopted;
}

}  // namespace velmor::structs
