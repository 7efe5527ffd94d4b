#include "runtime/structs/struct_registry.h"

#include "engine/cells/live_counters.h"
#include "runtime/structs/struct_messages.h"
#include "runtime/vm/fatal_error.h"

namespace velmor::structs {
namespace {
// Keys name a registry for as long as the process lives; a freed registry's key is never
// given to another one, so a stale proxy can never reach the wrong registry.
std::atomic<uint64_t> g_next_registry_key{1};
}  // namespace

StructRegistry::StructRegistry()
    : key_(g_next_registry_key.fetch_add(1)), second_key_(key_) {}

std::shared_ptr<StructRegistry> StructRegistry::create() {
  return std::shared_ptr<StructRegistry>(new StructRegistry());
}

uint32_t StructRegistry::add_type(StructType type) {
  types_.push_back(std::move(type));
  return static_cast<uint32_t>(types_.size() - 1);
}

std::optional<uint32_t> StructRegistry::find_struct_type_by_signature(std::string_view name,
                                                                      uint64_t signature) const {
  // The newest declaration of a shape wins.
  for (std::size_t i = types_.size(); i-- > 0;)
    if (types_[i].shape_signature == signature && types_[i].name == name) return static_cast<uint32_t>(i);
  return std::nullopt;
}

vm::Value StructRegistry::alloc_instance(uint32_t type_id, std::vector<vm::Value> fields) {
  uint32_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    if (slots_.size() > UINT32_MAX) vm::fatal_error(msg::kRegistryFull);
    index = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  InstanceSlot& s = slots_[index];
  s.fields = std::move(fields);
  s.refcount.store(1, std::memory_order_relaxed);
  s.type_id = type_id;
  s.live = true;
  s.inherited = false;
  s.hashed = false;
  if (type_id >= live_by_type_.size()) live_by_type_.resize(type_id + 1, 0);
  ++live_by_type_[type_id];
  ++live_total_;
  live_struct_slot_count.fetch_add(1);
  return struct_value(index);
}

void StructRegistry::incref_instance(uint32_t slot) {
  InstanceSlot* s = live_slot(slot);
  if (!s) vm::fatal_error(msg::kDeadHandleOnIncref);
  if (s->refcount.fetch_add(1, std::memory_order_relaxed) == UINT32_MAX) vm::fatal_error(msg::kRefcountOverflow);
}

std::optional<std::vector<vm::Value>> StructRegistry::decref_instance(uint32_t slot) {
  InstanceSlot* s = live_slot(slot);
  if (!s) vm::fatal_error(msg::kDeadHandleOnDecref);
  if (s->refcount.fetch_sub(1, std::memory_order_acq_rel) != 1) return std::nullopt;
  std::vector<vm::Value> fields = std::move(s->fields);
  s->fields = {};
  s->live = false;
  s->hashed = false;
  s->inherited = false;
  free_.push_back(slot);
  --live_by_type_[s->type_id];
  --live_total_;
  live_struct_slot_count.fetch_sub(1);
  return fields;
}

void StructRegistry::release_field_values(std::vector<vm::Value> values) {
  // Depth first, in field order, without recursion: the work list is a stack holding the
  // values still to release in reverse, and a freed instance pushes its fields the same way.
  std::vector<vm::Value> work(values.rbegin(), values.rend());
  values.clear();
  while (!work.empty()) {
    vm::Value v = work.back();
    work.pop_back();
    if (!v.is(vm::Tag::Struct)) {
      vm::drop_value(v);
      continue;
    }
    if (auto freed = decref_instance(v.index())) work.insert(work.end(), freed->rbegin(), freed->rend());
  }
}

}  // namespace velmor::structs
