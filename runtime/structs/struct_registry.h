// StructRegistry: the struct instances of one VM (or of one parallel callback), as slots
// addressed by the u32 a struct word (tag 5) carries, and the struct types they belong to.
// A slot holds the instance's field values and an atomic reference count; a freed slot holds
// nothing and is reused last-freed-first. Freeing an instance hands its field values back, and
// releasing those may free further instances: that walk is a loop over a work list, so a chain
// of a million instances needs no deeper stack than one.
//
// A registry is shared (std::shared_ptr) by whoever runs on it; proxies and other threads'
// bookkeeping name it by key. It carries two keys, equal when it is made.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/vm/value.h"

namespace velmor::structs {

// What a registry knows of a struct type so far: enough to find it again by shape and to
// describe its instances to Python.
struct StructType {
  std::string name;
  std::vector<std::string> field_names;
  uint64_t shape_signature = 0;
};

struct InstanceSlot {
  std::vector<vm::Value> fields;  // empty when free
  std::atomic<uint32_t> refcount{0};
  uint32_t type_id = 0;
  bool live = false;
  bool inherited = false;  // copied from a parent registry; read-only in a parallel callback
  bool hashed = false;     // hashed once: later mutation is refused

  InstanceSlot() = default;
  // Slots move only while the registry grows, which no other reference can watch.
  InstanceSlot(InstanceSlot&& o) noexcept
      : fields(std::move(o.fields)), refcount(o.refcount.load(std::memory_order_relaxed)),
        type_id(o.type_id), live(o.live), inherited(o.inherited), hashed(o.hashed) {}
};

class StructRegistry : public std::enable_shared_from_this<StructRegistry> {
 public:
  static std::shared_ptr<StructRegistry> create();

  uint64_t key() const { return key_; }
  uint64_t second_key() const { return second_key_; }
  bool has_key(uint64_t key) const { return key != 0 && (key == key_ || key == second_key_); }

  // Types.
  uint32_t add_type(StructType type);
  const StructType* type(uint32_t type_id) const {
    return type_id < types_.size() ? &types_[type_id] : nullptr;
  }
  std::optional<uint32_t> find_struct_type_by_signature(std::string_view name, uint64_t signature) const;

  // Instances. alloc_instance takes the field values over; the word owns the one reference.
  vm::Value alloc_instance(uint32_t type_id, std::vector<vm::Value> fields);
  // Fatal "StructRegistry: dead handle on incref" for a free or unknown slot.
  void incref_instance(uint32_t slot);
  // At zero the slot is freed and its fields handed back (not yet released). Fatal
  // "StructRegistry: dead handle on decref" for a free or unknown slot.
  std::optional<std::vector<vm::Value>> decref_instance(uint32_t slot);
  // Releases each value: struct words through decref_instance, the fields of every instance
  // that frees in turn, other words through drop_value.
  void release_field_values(std::vector<vm::Value> values);

  bool is_live(uint32_t slot) const { return slot < slots_.size() && slots_[slot].live; }
  // The live slot, else null.
  InstanceSlot* live_slot(uint32_t slot) { return is_live(slot) ? &slots_[slot] : nullptr; }
  const InstanceSlot* live_slot(uint32_t slot) const { return is_live(slot) ? &slots_[slot] : nullptr; }
  uint32_t live_instances(uint32_t type_id) const {
    return type_id < live_by_type_.size() ? live_by_type_[type_id] : 0;
  }
  uint64_t live_instances() const { return live_total_; }

 private:
  StructRegistry();

  uint64_t key_;
  uint64_t second_key_;
  std::vector<StructType> types_;
  std::vector<InstanceSlot> slots_;
  std::vector<uint32_t> free_;
  std::vector<uint32_t> live_by_type_;
  uint64_t live_total_ = 0;
};

inline vm::Value struct_value(uint32_t slot) { return vm::make_value(vm::Tag::Struct, slot); }

}  // namespace velmor::structs
