// The registry's life and its instance side: slots, reference counts, field access and the
// release of freed instances. The type side is in struct_registry_types.cpp.
#include "runtime/structs/struct_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>

#include "engine/cells/live_counters.h"
#include "runtime/structs/struct_messages.h"
#include "runtime/structs/velmor_struct.h"
#include "runtime/value/fatal_error.h"
#include "runtime/value/vm_context.h"

namespace velmor::structs {
namespace registry_life {
// Keys name a registry for as long as the process lives; a freed registry's key is never
// given to another one, so a stale proxy can never reach the wrong registry.
std::atomic<uint64_t> g_next_registry_key{1};
// Types versions, likewise never shown twice in the process: one version names one state of one
// registry's types, so that a call site that remembered a type under it needs no key besides.
std::atomic<uint64_t> g_next_types_version{1};
}  // namespace registry_life

uint64_t StructRegistry::fresh_types_version() { return registry_life::g_next_types_version.fetch_add(1); }

namespace {
// Gives back what the live instances of a table taken out of a registry hold elsewhere.
void drop_held_values(std::vector<InstanceSlot> held) {
  // Every instance here goes at once, so struct words need no release: each of them names one
  // of these. The rest are this table's own references (a child's copies of its parent's
  // instances live in its view, not here). A flat loop: chains of instances cost no stack.
  // Runs in the registry's destructor: a release that cannot get memory (none should need
  // any) leaves its value behind rather than ending the process.
  for (InstanceSlot& s : held)
    if (s.live)
      for (vm::Value v : std::exchange(s.fields, {}))
        if (!v.is(vm::Tag::Struct)) {
          try {
            vm::drop_value(v);
          } catch (const std::bad_alloc&) {
          }
        }
}
}  // namespace

StructRegistry::StructRegistry()
    : key_(registry_life::g_next_registry_key.fetch_add(1)), second_key_(key_), types_version_(fresh_types_version()) {}

std::shared_ptr<StructRegistry> StructRegistry::create() {
  return std::shared_ptr<StructRegistry>(new StructRegistry());
}

StructRegistry::~StructRegistry() {
  // A registry outlived by a thread's run context must not be reached through it afterwards.
  vm::forget_vm_tables(this, nullptr, nullptr, nullptr);
  // A child's copies of its parent's values are its own references, and the numbers it
  // reserved up there go back when it was never merged.
  drop_child_view();
  live_struct_slot_count.fetch_sub(live_total_);
  // Instances still alive go with the table (they may point at each other, and defaults at
  // them), but what their fields hold elsewhere is given back.
  if (live_total_ != 0) drop_held_values(std::exchange(slots_, {}));
  for (StructType& type : types_)
    for (StructField& f : type.fields)
      if (f.has_default && !f.default_value.is(vm::Tag::Struct)) vm::drop_value(f.default_value);
}

void StructRegistry::reset_for_reuse(bool installed) {
  if (installed) vm::forget_vm_tables(this, nullptr, nullptr, nullptr);
  drop_child_view();
  // Instances still alive leave the table first and their values are given back last, when
  // the registry is new again: a release that runs Python code finds nothing of theirs here.
  std::vector<InstanceSlot> held;
  if (live_total_ != 0) {
    live_struct_slot_count.fetch_sub(live_total_);
    held = std::exchange(slots_, {});
    reopen_slots();
  }
  if (!types_.empty()) {
    // Moved out first: dropping methods may run Python code, which must find a whole table.
    std::deque<StructType> old = std::exchange(types_, {});
    for (StructType& type : old)
      for (StructField& f : type.fields)
        if (f.has_default && !f.default_value.is(vm::Tag::Struct)) vm::drop_value(f.default_value);
  }
  if (!proxy_tables_.empty()) drop_proxy_tables();
  if (!name_map_.empty()) name_map_.clear();
  if (!variant_checks_.empty()) variant_checks_.clear();
  if (!slots_.empty()) {
    slots_.clear();
    reopen_slots();
  }
  if (!free_slots_.empty()) free_slots_.clear();
  if (!spare_fields_.empty()) spare_fields_.clear();
  if (!originals_.empty()) originals_.clear();
  if (!cycle_candidates_.empty()) cycle_candidates_.clear();
  if (!merged_types_.empty()) merged_types_.clear();
  if (!live_counts_.empty()) live_counts_.clear();
  live_total_ = 0;
  reset_quiet_child();  // the scalars and a new key
  if (!held.empty()) drop_held_values(std::move(held));
}

void StructRegistry::drop_proxy_tables() {
  // Moved out first: dropping a table's methods may run Python code, which may make proxies.
  std::vector<std::shared_ptr<const ProxyTypeTable>> old = std::exchange(proxy_tables_, {});
  proxy_tables_version_ = types_version_;
}

void StructRegistry::reset_quiet_child() {
  inherited_types_ = 0;
  types_base_ = 0;
  type_parent_ = nullptr;
  is_child_ = false;
  child_view_ = false;
  parent_ = nullptr;
  if (parent_keep_) parent_keep_.reset();
  child_slot_limit_ = 0;
  in_registry_map_ = false;
  proxies_recorded_ = false;
  cycle_threshold_ = 64;
  merged_ = false;
  cycles_running_ = false;
  key_ = registry_life::g_next_registry_key.fetch_add(1);
  second_key_ = key_;
  types_version_ = fresh_types_version();
  reopen_slots();
}

InstanceSlot* StructRegistry::closed_live_slot(uint32_t slot) {
  if (child_view_) return child_live_slot(slot);
  InstanceSlot* at = own_slot(slot);
  return at && at->live ? at : nullptr;
}

vm::Value StructRegistry::alloc_instance(uint32_t type_id, std::vector<vm::Value> fields) {
  uint64_t serial = next_struct_serial();
  live_struct_slot_count.fetch_add(1);
  ++live_total_;
  adjust_live_count(type_id, 1);

  // A child makes its instances under numbers it reserved in its parent.
  const uint32_t index = reserve_slot();
  SlotsWrite writing(*this);
  InstanceSlot& s = slot_ref(index);
  s.fields = std::move(fields);
  s.refcount.store(1, std::memory_order_relaxed);
  s.type_id = type_id;
  s.serial = serial;
  s.live = true;
  s.inherited = false;
  s.hashed = false;
  s.dirty = false;
  return struct_value(index);
}

void StructRegistry::incref_instance_checked(uint32_t slot) {
  engine::ReadBorrow borrow(slots_borrow_);
  InstanceSlot* s = live_slot(slot);
  // A merged child gave its instances away: late references to them are nobody's.
  if (!s && merged_) return;
  if (!s) vm::fatal_error(msg::kDeadHandleOnIncref);
  if (s->refcount.fetch_add(1, std::memory_order_relaxed) == UINT32_MAX) vm::fatal_error(msg::kRefcountOverflow);
}

void StructRegistry::refcount_overflow() { vm::fatal_error(msg::kRefcountOverflow); }

std::optional<std::vector<vm::Value>> StructRegistry::decref_instance_checked(uint32_t slot) {
  {
    engine::ReadBorrow borrow(slots_borrow_);
    InstanceSlot* s = live_slot(slot);
    if (!s && merged_) return std::nullopt;
    if (!s) vm::fatal_error(msg::kDeadHandleOnDecref);
    if (s->refcount.fetch_sub(1, std::memory_order_relaxed) != 1) return std::nullopt;
  }
  return free_released_instance(slot);
}

std::vector<vm::Value> StructRegistry::free_released_instance(uint32_t slot) {
  uint32_t type_id;
  bool was_inherited;
  std::vector<vm::Value> fields;
  if (is_child_) save_original(slot);
  {
    SlotsWrite writing(*this);
    InstanceSlot& s = slot_ref(slot);
    fields = std::move(s.fields);
    s.fields = {};
    s.live = false;
    s.hashed = false;
    was_inherited = s.inherited;
    s.inherited = false;
    s.dirty = false;
    type_id = s.type_id;
  }
  // A child never reuses the number of an instance it inherited: the parent's instance still
  // lives there, and a new instance of the child must keep its number when it moves up. (Its
  // entry stays, freed, so the parent's instance is not copied in again either.)
  if (!(was_inherited && is_child_)) free_slots_.push_back(slot);
  adjust_live_count(type_id, -1);
  --live_total_;
  live_struct_slot_count.fetch_sub(1);
  return fields;
}

void StructRegistry::release_field_values(std::vector<vm::Value> values) {
  // Depth first, in field order, without recursion: the list itself becomes a stack of the
  // values still to release (reversed), and a freed instance pushes its fields the same way,
  // so they are all released before the next value below them. The values before the first
  // struct word, most often all of them, are released in place first, in the same order.
  // The blocks go back to field_storage once their words are released (which may run code that
  // makes instances itself).
  std::size_t plain = 0;
  for (; plain < values.size() && !values[plain].is(vm::Tag::Struct); ++plain) vm::drop_value(values[plain]);
  if (plain == values.size()) {
    keep_field_storage(values);
    return;
  }
  std::vector<vm::Value> work = std::move(values);
  work.erase(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(plain));
  std::reverse(work.begin(), work.end());
  while (!work.empty()) {
    vm::Value v = work.back();
    work.pop_back();
    if (!v.is(vm::Tag::Struct)) {
      vm::drop_value(v);
      continue;
    }
    if (auto freed = decref_instance(v.index())) {
      work.insert(work.end(), freed->rbegin(), freed->rend());
      keep_field_storage(*freed);
    }
  }
  keep_field_storage(work);
}

void StructRegistry::release_struct_handle(uint32_t slot) {
  if (!is_live(slot)) return;
  if (auto fields = decref_instance(slot)) release_field_values(std::move(*fields));
}

std::optional<vm::Value> StructRegistry::get_instance_field(uint32_t slot, uint32_t field) const {
  engine::ReadBorrow borrow(slots_borrow_);
  const InstanceSlot* s = live_slot(slot);
  if (!s || field >= s->fields.size()) return std::nullopt;
  return s->fields[field];
}

std::optional<vm::Value> StructRegistry::set_instance_field(uint32_t slot, uint32_t field, vm::Value value) {
  SlotsWrite writing(*this);
  InstanceSlot* s = live_slot(slot);
  if (!s || field >= s->fields.size()) return std::nullopt;
  if (is_child_) save_original(slot);
  return std::exchange(s->fields[field], value);
}

std::optional<uint32_t> StructRegistry::instance_type_id(uint32_t slot) const {
  const InstanceSlot* s = live_slot(slot);
  if (!s) return std::nullopt;
  return s->type_id;
}

std::optional<InstanceSnapshot> StructRegistry::instance_snapshot(uint32_t slot) const {
  engine::ReadBorrow borrow(slots_borrow_);
  const InstanceSlot* s = live_slot(slot);
  if (!s) return std::nullopt;
  return InstanceSnapshot{s->type_id, s->fields};
}

FirstField StructRegistry::instance_first_field(uint32_t slot) const {
  const InstanceSlot* s = live_slot(slot);
  if (!s) return {};
  if (s->fields.empty()) return {FirstField::Kind::NoFields};
  return {FirstField::Kind::Value, s->fields.front()};
}

void StructRegistry::adjust_live_count(uint32_t type_id, int32_t delta) {
  if (type_id >= live_counts_.size()) live_counts_.resize(std::size_t{type_id} + 1, 0);
  int64_t next = int64_t{live_counts_[type_id]} + delta;
  live_counts_[type_id] = static_cast<uint32_t>(std::clamp<int64_t>(next, 0, UINT32_MAX));
}

void StructRegistry::recount_live_instances() {
  engine::ReadBorrow borrow(slots_borrow_);
  std::vector<uint32_t> counts(type_count(), 0);
  auto count = [&](const InstanceSlot& s) {
    if (!s.live) return;
    if (s.type_id >= counts.size()) counts.resize(std::size_t{s.type_id} + 1, 0);
    if (counts[s.type_id] != UINT32_MAX) ++counts[s.type_id];
  };
  for (const InstanceSlot& s : slots_) count(s);
  for (const auto& [number, entry] : child_slots_) count(entry.slot);
  live_counts_ = std::move(counts);
}

std::vector<SlotListing> StructRegistry::debug_struct_slots() const {
  engine::ReadBorrow borrow(slots_borrow_);
  std::vector<SlotListing> out;
  if (child_view_) {
    // A child lists the parent's instances it has not used as they are up there.
    std::vector<SlotListing> up = parent_ ? parent_->debug_struct_slots() : std::vector<SlotListing>{};
    for (SlotListing& entry : up)
      if (!child_slots_.contains(std::get<0>(entry))) out.push_back(std::move(entry));
    for (const auto& [number, entry] : child_slots_) {
      if (!entry.slot.live) continue;
      const StructType* t = type(entry.slot.type_id);
      out.emplace_back(number, entry.slot.refcount.load(std::memory_order_relaxed),
                       t ? t->name : fmt::format(msg::kUnknownTypeName, entry.slot.type_id));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const InstanceSlot& s = slots_[i];
    if (!s.live) continue;
    const StructType* t = type(s.type_id);
    out.emplace_back(static_cast<uint32_t>(i), s.refcount.load(std::memory_order_relaxed),
                     t ? t->name : fmt::format(msg::kUnknownTypeName, s.type_id));
  }
  return out;
}

}  // namespace velmor::structs
