// StructRegistry: the struct types and struct instances of one VM (or of one parallel
// callback). Types live in a table indexed by type id and are found by name (the newest
// definition) or by name and shape signature; a type is never removed while the registry
// lives, and redefining a name reuses its id only when no instance of that id is alive.
// Instances are slots addressed by the u32 a struct word (tag 5) carries. A slot holds the
// instance's field values and an atomic reference count; a freed slot holds nothing and is
// reused last-freed-first. Freeing an instance hands its field values back, and releasing
// those may free further instances: that walk is a loop over a work list, so a chain of a
// million instances needs no deeper stack than one.
//
// Each table sits behind a borrow flag held only for the table's own short access: nothing
// here holds one across a call that may run Python code (releasing a value, dropping an old
// type's methods), so a conflict means a broken invariant and stops the process.
//
// A registry is shared (std::shared_ptr) by whoever runs on it; proxies and other threads'
// bookkeeping name it by key. It carries two keys, equal when it is made.
#pragma once

#include <atomic>
#include <deque>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/vm/name_hash.h"
#include "core/vm/type_annotation.h"
#include "engine/borrow_flag.h"
#include "runtime/structs/struct_type.h"
#include "runtime/value/py_ref.h"
#include "runtime/value/value.h"

namespace velmor::structs {

struct ProxyTypeTable;

struct InstanceSlot {
  std::vector<vm::Value> fields;  // empty when free
  std::atomic<uint32_t> refcount{0};
  uint32_t type_id = 0;
  uint64_t serial = 0;     // creation order, shared with proxies (next_struct_serial)
  bool live = false;
  bool inherited = false;  // copied from a parent registry; read-only in a parallel callback
  bool hashed = false;     // hashed once: later mutation is refused
  bool dirty = false;      // an inherited instance written here, to be copied back

  InstanceSlot() = default;
  // Slots move only while the registry grows, which no other reference can watch.
  InstanceSlot(InstanceSlot&& o) noexcept
      : fields(std::move(o.fields)), refcount(o.refcount.load(std::memory_order_relaxed)),
        type_id(o.type_id), serial(o.serial), live(o.live), inherited(o.inherited), hashed(o.hashed),
        dirty(o.dirty) {}
};

// What freezing a struct value records of its type.
struct StructTypeDescriptor {
  std::string name;
  uint64_t shape_signature = 0;
  std::vector<std::string> field_names;
};

// What constructing an instance needs. The default words are the type's own: whoever stores
// one takes its own reference.
struct StructConstructorInfo {
  std::string name;
  std::vector<vm::Value> defaults;  // every field's, in field order
  uint32_t field_count = 0;
  uint32_t required_count = 0;  // fields without a default
  vm::PyRef init;               // the instance method "init", if any
};

// The first field of an instance (a raised struct's message), or why there is none.
struct FirstField {
  enum class Kind { Value, NoFields, Missing };
  Kind kind = Kind::Missing;
  vm::Value value = vm::kNil;  // borrowed
};

struct InstanceSnapshot {
  uint32_t type_id;
  std::vector<vm::Value> fields;  // borrowed words
};

// (slot, refcount, type name) of one live slot.
using SlotListing = std::tuple<uint32_t, uint32_t, std::string>;

class StructRegistry : public std::enable_shared_from_this<StructRegistry> {
 public:
  static std::shared_ptr<StructRegistry> create();
  ~StructRegistry();
  // Back to the state of a new registry, under new keys (proxies of what it held find nothing
  // any more). What it still holds is discarded as the destructor does. For a VM kept for
  // reuse, so that emptying it allocates nothing. `installed` is false when the caller knows
  // the thread's tables do not point at it (nothing to forget there).
  void reset_for_reuse(bool installed = true);
  StructRegistry(const StructRegistry&) = delete;
  StructRegistry& operator=(const StructRegistry&) = delete;

  uint64_t key() const { return key_; }
  // Moves on whenever a type is added or replaced, to a number no registry of the process has
  // shown: what a call site remembered of a type holds while the version stays.
  uint64_t types_version() const { return types_version_; }
  uint64_t second_key() const { return second_key_; }
  bool has_key(uint64_t key) const { return key != 0 && (key == key_ || key == second_key_); }

  // ---- Types ----

  // Registers the record (ownership of its defaults and methods passes) and returns its id.
  // Outside a child registry a type of the same name with no live instance (and not
  // inherited) is replaced in place, keeping its id; its old defaults are released.
  uint32_t define_struct_type(StructType type);
  // Always a new id; the name now means it.
  uint32_t append_struct_type(StructType type);
  // append_struct_type, for records built elsewhere (often just a name, field names and a
  // known signature).
  uint32_t add_type(StructType type) { return append_struct_type(std::move(type)); }
  // The struct type of one union variant.
  uint32_t register_variant_struct_type(std::string name, std::vector<StructField> fields, vm::MethodTable methods,
                                        std::vector<std::string> traits, std::vector<std::string> mro);
  // One check per field of a union-variant type (Unknown: none); an empty list removes them.
  void set_variant_checks(uint32_t type_id, std::vector<vm::TypeAnnotation> checks);
  std::optional<std::vector<vm::TypeAnnotation>> union_variant_checks(uint32_t type_id) const;

  // A child's first `inherited_types` ids are its parent's records, read where they are.
  const StructType* type(uint32_t type_id) const {
    if (type_id < types_base_) return type_parent_->type(type_id);
    type_id -= types_base_;
    return type_id < types_.size() ? &types_[type_id] : nullptr;
  }
  std::size_t type_count() const { return types_base_ + types_.size(); }
  // The newest definition of the name.
  std::optional<uint32_t> type_id_by_name(std::string_view name) const;
  // The newest definition when it has the signature, else the oldest type with both.
  std::optional<uint32_t> find_struct_type_by_signature(std::string_view name, uint64_t signature) const;
  std::optional<StructTypeDescriptor> struct_type_descriptor(uint32_t type_id) const;
  std::optional<std::string> struct_type_name(uint32_t type_id) const;
  // The mro of the newest definition of the name.
  std::optional<std::vector<std::string>> struct_type_mro(std::string_view name) const;
  // New references; empty when the type or the method is missing.
  vm::PyRef find_method(uint32_t type_id, std::string_view name) const;
  vm::PyRef find_static_method(uint32_t type_id, std::string_view name) const;
  // The static method, else the no-attribute message; none for an unknown type.
  std::optional<tl::expected<vm::PyRef, std::string>> struct_type_attribute(uint32_t type_id,
                                                                             std::string_view name) const;
  std::optional<std::string> struct_attribute_error(uint32_t type_id, std::string_view name) const;
  // The field index must be one of the type's.
  std::optional<vm::TypeAnnotation> field_type_check(uint32_t type_id, uint32_t field) const;
  std::optional<std::pair<std::string, std::string>> struct_and_field_name(uint32_t type_id, uint32_t field) const;
  // Per name, the index of the first field so named.
  std::optional<std::vector<std::optional<uint32_t>>> field_indices_by_name(uint32_t type_id,
                                                                          std::span<const std::string> names) const;
  std::optional<StructConstructorInfo> struct_constructor_info(uint32_t type_id) const;

  // Child registries (parallel callbacks) never redefine in place, and the first
  // `inherited_types` types, copied from the parent, are never replaced.
  bool is_child() const { return is_child_; }
  void set_child(bool child) { is_child_ = child; }
  uint64_t inherited_types() const { return inherited_types_; }
  void set_inherited_types(uint64_t count) { inherited_types_ = count; }

  // ---- Instances ----

  // Takes the field values over; the word returned owns the one reference.
  vm::Value alloc_instance(uint32_t type_id, std::vector<vm::Value> fields);
  // An empty vector with room for `count` fields, for alloc_instance: the block of an instance
  // freed before where one is kept (keep_field_storage), so that a loop that makes and frees
  // instances of a few fields goes without the allocator.
  std::vector<vm::Value> field_storage(std::size_t count) {
    if (!spare_fields_.empty() && spare_fields_.back().capacity() >= count) [[likely]] {
      std::vector<vm::Value> kept = std::move(spare_fields_.back());
      spare_fields_.pop_back();
      return kept;
    }
    std::vector<vm::Value> made;
    made.reserve(count);
    return made;
  }
  // Fatal "StructRegistry: dead handle on incref" for a free or unknown slot. A live slot of a
  // registry without a child's view, while no writer holds the table, is counted here inline.
  void incref_instance(uint32_t slot) {
    if (is_open(slot) && open_record(slot).live) [[likely]] {
      if (open_record(slot).refcount.fetch_add(1, std::memory_order_relaxed) == UINT32_MAX) [[unlikely]]
        refcount_overflow();
      return;
    }
    incref_instance_checked(slot);
  }
  // One more count of the instance `slot` when it is live (is_live), in one lookup of its
  // record where incref_instance would look it up again: false, with nothing done, otherwise.
  bool incref_if_live(uint32_t slot) {
    if (is_open(slot)) [[likely]] {
      InstanceSlot* at = &open_record(slot);
      if (!at->live) return false;
      if (at->refcount.fetch_add(1, std::memory_order_relaxed) == UINT32_MAX) [[unlikely]]
        refcount_overflow();
      return true;
    }
    if (!is_live(slot)) return false;
    incref_instance(slot);
    return true;
  }
  // At zero the slot is freed and its fields handed back (not yet released). Fatal
  // "StructRegistry: dead handle on decref" for a free or unknown slot. Counted inline as
  // incref_instance is.
  std::optional<std::vector<vm::Value>> decref_instance(uint32_t slot) {
    if (is_open(slot) && open_record(slot).live) [[likely]] {
      if (open_record(slot).refcount.fetch_sub(1, std::memory_order_relaxed) != 1) [[likely]]
        return std::nullopt;
      return free_released_instance(slot);
    }
    return decref_instance_checked(slot);
  }
  // decref_instance of the instance `slot` whose live record `at` (live_slot's answer) the
  // caller holds: the record is not looked up again. The same steps otherwise.
  std::optional<std::vector<vm::Value>> decref_found_instance(InstanceSlot& at, uint32_t slot) {
    // The table open means the record is the table's own, where live_slot found it.
    if (open_bytes_ != 0) [[likely]] {
      if (at.refcount.fetch_sub(1, std::memory_order_relaxed) != 1) [[likely]]
        return std::nullopt;
      return free_released_instance(slot);
    }
    return decref_instance_checked(slot);
  }
  // One count of a live instance that keeps another dropped inline, with no call: true when it
  // was. False, with nothing done, for the last count, a child's view, a table a writer holds or
  // a free or unknown slot, which decref_instance then takes. The count is exchanged, never
  // merely stored, so that it never passes below a count another thread may be dropping.
  bool drop_shared_instance_ref(uint32_t slot) {
    if (!is_open(slot) || !open_record(slot).live) [[unlikely]]
      return false;
    InstanceSlot* at = &open_record(slot);
    uint32_t count = at->refcount.load(std::memory_order_relaxed);
    while (count > 1) {
      if (at->refcount.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) [[likely]]
        return true;
    }
    return false;
  }
  // Releases each value: struct words through decref_instance, the fields of every instance
  // that frees in turn (completely, before the next value), other words through drop_value.
  void release_field_values(std::vector<vm::Value> values);
  // decref_instance and release_field_values; nothing for a free or unknown slot.
  void release_struct_handle(uint32_t slot);

  // Lookups answer none for a free or unknown slot (and an unknown field index).
  // The stored word, no reference taken.
  std::optional<vm::Value> get_instance_field(uint32_t slot, uint32_t field) const;
  // Stores the value (its reference passes to the slot) and hands back the old word with its
  // reference; none means nothing was stored and the caller keeps its value.
  std::optional<vm::Value> set_instance_field(uint32_t slot, uint32_t field, vm::Value value);
  std::optional<uint32_t> instance_type_id(uint32_t slot) const;
  std::optional<InstanceSnapshot> instance_snapshot(uint32_t slot) const;
  FirstField instance_first_field(uint32_t slot) const;

  // The live slot, else null. In a child, an instance of the parent is copied in on first use.
  InstanceSlot* live_slot(uint32_t slot) {
    if (is_open(slot)) [[likely]] {
      InstanceSlot* at = &open_record(slot);
      return at->live ? at : nullptr;
    }
    return closed_live_slot(slot);
  }
  const InstanceSlot* live_slot(uint32_t slot) const { return const_cast<StructRegistry*>(this)->live_slot(slot); }
  bool is_live(uint32_t slot) const { return live_slot(slot) != nullptr; }
  // The table's length (for a child: the largest number it has seen, plus one).
  std::size_t slot_count() const;

  uint32_t live_instances(uint32_t type_id) const {
    return type_id < live_counts_.size() ? live_counts_[type_id] : 0;
  }
  uint64_t live_instances() const { return live_total_; }
  // Saturating at 0 and at UINT32_MAX.
  void adjust_live_count(uint32_t type_id, int32_t delta);
  // Rebuilds the per-type counts from the live slots.
  void recount_live_instances();
  // Every live slot in slot order; an unknown type id is named "<type {}>".
  std::vector<SlotListing> debug_struct_slots() const;

  // ---- Cycles and copies (struct_cycles.cpp) ----

  // Remembers that a struct word was just stored into a field of the slot, then collects
  // when enough such slots have gathered.
  void note_cycle_candidate(uint32_t slot);
  // Frees the groups of candidates that only refer to each other, once the candidate list
  // has reached the threshold; does nothing before.
  void collect_struct_cycles();
  // Appends every live instance reachable from `start` (itself included), each once; slots
  // already in `out` count as visited.
  void collect_reachable_instances(uint32_t start, std::vector<uint32_t>& out) const;
  // A copy of the live instance whose struct fields are copies too, sharing and cycles kept
  // (`memo`: source slot -> copy slot, for one copy). The caller owns one reference on it.
  uint32_t deep_copy_instance(uint32_t slot, std::unordered_map<uint32_t, uint32_t>& memo);
  std::size_t cycle_candidate_count() const { return cycle_candidates_.size(); }
  uint64_t cycle_threshold() const { return cycle_threshold_; }

  // ---- Child registries (struct_child_registry.cpp) ----

  // Turns this new, empty registry into a copy of `parent` for one nested call. The child
  // also answers to the parent's key, since a slot number means the same instance in both.
  void clone_from_parent(const StructRegistry& parent);
  // Moves what the call left into `parent`: new types, instances created here (under their
  // slot numbers), and, with write_back, inherited instances written here. Returns the
  // adopted slots. Everything else this child still holds is given back, so the child can be
  // dropped afterwards without leaking.
  std::vector<uint32_t> merge_child_registry(StructRegistry& parent, bool write_back);
  // merge_child_registry for a caller that has no use for the adopted numbers: a child that
  // reached nothing of its parent's and made nothing is merged here in a few stores.
  void merge_into_parent(StructRegistry& parent, bool write_back) {
    if (child_view_ && !in_registry_map_ && child_slots_.empty() && types_.empty() && cycle_candidates_.empty()) {
      merged_ = true;
      parent_ = nullptr;
      return;
    }
    merge_child_registry(parent, write_back);
  }
  // A merged child that never held an instance, a type or anything else of its own: what
  // reset_for_reuse would empty is empty already, and reset_quiet_child is enough.
  bool quiet_child() const {
    return child_view_ && merged_ && child_slots_.empty() && types_.empty() && live_total_ == 0 && slots_.empty() &&
           free_slots_.empty() && originals_.empty() && cycle_candidates_.empty() && live_counts_.empty() &&
           name_map_.empty() && variant_checks_.empty() && merged_types_.empty();
  }
  // reset_for_reuse(false) for a quiet child: its scalars and its hold on the parent only.
  void reset_quiet_child();
  // Per child type id, the parent's type id (new shapes are appended to the parent).
  std::vector<uint32_t> merge_types(StructRegistry& parent) const;
  bool instance_is_inherited(uint32_t slot) const;
  void mark_instance_dirty(uint32_t slot);
  bool instance_created_before(uint32_t slot, uint64_t watermark) const;
  bool is_merged() const { return merged_; }
  // A number free here, held for an instance of a child until the child's merge adopts the
  // instance there or hands the number back (give_back_slot).
  uint32_t reserve_slot();
  void give_back_slot(uint32_t slot);
  // Set when a proxy map entry or a proxy names this registry: its merge then looks for them.
  void note_in_registry_map() { in_registry_map_ = true; }
  void note_proxy_recorded() { proxies_recorded_ = true; }
  const std::vector<std::pair<uint32_t, std::string>>& merged_types() const { return merged_types_; }
  // By type id, the tables the proxies of each type share, made by the first proxy of the type:
  // emptied whenever the types version moves, so that a table always tells the types as they
  // stand.
  std::vector<std::shared_ptr<const ProxyTypeTable>>& proxy_tables() {
    if (proxy_tables_version_ != types_version_) drop_proxy_tables();
    return proxy_tables_;
  }
  // Lets go of the tables (the proxies holding one keep it).
  void drop_proxy_tables();

 private:
  StructRegistry();
  static uint64_t fresh_types_version();
  void incref_instance_checked(uint32_t slot);
  std::optional<std::vector<vm::Value>> decref_instance_checked(uint32_t slot);
  // The rest of a decref that took the count to zero: the slot freed, its fields handed back.
  std::vector<vm::Value> free_released_instance(uint32_t slot);
  [[noreturn, gnu::cold]] static void refcount_overflow();
  // One slot of a child: its own instance, or a parent's instance copied in on first use
  // (`clone_count`: the parent's count at the copy, 0 for a number the child took itself). An
  // entry stays after its instance frees, so that a parent's instance freed here is never
  // copied in again and its number never handed out here.
  struct ChildSlot {
    InstanceSlot slot;
    uint32_t clone_count = 0;
    int64_t delta = 0;           // merge scratch: what the child did to the parent's count
    bool from_parent = false;    // copied from the parent (else a number the child reserved)
    bool adopted = false;        // merge scratch: moved to the parent
  };
  std::vector<uint32_t> merge_own_types(StructRegistry& parent) const;
  // The record of a number reserved here for a child (not live), else null.
  InstanceSlot* reserved_record(uint32_t slot);
  InstanceSlot* child_live_slot(uint32_t slot);
  // The table's record of the number (live or not), else null: the number's offset compared
  // with the table's length in bytes, which the hot checks above read without dividing it out.
  InstanceSlot* own_slot(uint32_t slot) {
    InstanceSlot* const first = slots_.data();
    const std::size_t offset = std::size_t{slot} * sizeof(InstanceSlot);
    const auto bytes = static_cast<std::size_t>(reinterpret_cast<const char*>(first + slots_.size()) -
                                                reinterpret_cast<const char*>(first));
    return offset < bytes ? first + slot : nullptr;
  }
  // Whether the table is open (open_bytes_) and holds the number: the one test the inline
  // counts and lookups make, standing for the three they need (the number within the table,
  // no child's view, no writer), which are settled whenever one of them changes.
  bool is_open(uint32_t slot) const { return std::size_t{slot} * sizeof(InstanceSlot) < open_bytes_; }
  // The record of a number is_open admits (a reference: no null test follows it).
  InstanceSlot& open_record(uint32_t slot) { return slots_.data()[slot]; }
  // Sets open_bytes_ from the state of the table: after its length, the child's view or the
  // writer changed.
  void reopen_slots() {
    open_bytes_ = child_view_ || slots_borrow_.has_writer() ? 0 : slots_.size() * sizeof(InstanceSlot);
  }
  // live_slot where the table is closed to the inline tests: a child's view, a writer at work
  // (which may look its own records up) or a number past the table.
  InstanceSlot* closed_live_slot(uint32_t slot);
  // The writer's hold on the instance table: closes the table to the inline tests while it
  // lasts and opens it again, at its new length, when it ends.
  class SlotsWrite {
   public:
    explicit SlotsWrite(StructRegistry& registry) : registry_(registry), borrow_(registry.slots_borrow_) {
      registry_.open_bytes_ = 0;
    }
    SlotsWrite(const SlotsWrite&) = delete;
    SlotsWrite& operator=(const SlotsWrite&) = delete;
    ~SlotsWrite() {
      registry_.open_bytes_ = registry_.child_view_ ? 0 : registry_.slots_.size() * sizeof(InstanceSlot);
    }

   private:
    StructRegistry& registry_;
    engine::WriteBorrow borrow_;
  };
  ChildSlot* child_entry(uint32_t slot);
  // The slot record of any number in use (live or not), for writes after a lookup.
  InstanceSlot& slot_ref(uint32_t slot) { return child_view_ ? child_slots_.find(slot)->second.slot : slots_[slot]; }
  // Turns a child's entries back into nothing: values it copied are dropped, numbers it
  // took are handed back to the parent (unless `merged`: the merge did both).
  void drop_child_view();
  // In a child, remembers an inherited instance's words before the first change to them.
  void save_original(uint32_t slot) {
    if (!child_view_ || originals_.contains(slot)) return;
    auto it = child_slots_.find(slot);
    if (it != child_slots_.end() && it->second.clone_count != 0) originals_.emplace(slot, it->second.slot.fields);
  }
  // Fills the derived parts of a record about to be stored.
  static void prepare(StructType& type);
  uint32_t append_prepared(StructType type);
  // Releases the defaults of a type leaving the table.
  void release_type_defaults(StructType& type);

  uint64_t key_;
  uint64_t second_key_;

  uint64_t types_version_ = 0;
  std::deque<StructType> types_;  // a deque: records never move, so type() pointers survive appends
  std::vector<std::shared_ptr<const ProxyTypeTable>> proxy_tables_;
  uint64_t proxy_tables_version_ = 0;
  // A child's own types start at id `types_base_`; those below are `type_parent_`'s.
  uint32_t types_base_ = 0;
  const StructRegistry* type_parent_ = nullptr;
  std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> name_map_;
  std::unordered_map<uint32_t, std::vector<vm::TypeAnnotation>> variant_checks_;
  uint64_t inherited_types_ = 0;
  bool is_child_ = false;
  mutable engine::BorrowFlag types_borrow_;

  std::vector<InstanceSlot> slots_;
  // The table's length in bytes while it is open to the inline tests (own_slot's bound), else 0:
  // 0 in a child's view (whose own table stays empty) and while a writer holds the table.
  std::size_t open_bytes_ = 0;
  std::vector<uint32_t> free_slots_;
  // The blocks of freed instances' fields, emptied, for field_storage: a few, each small. Only
  // a registry of its own keeps them (a child's instances are freed where its parent's are).
  static constexpr std::size_t kSpareFieldBlocks = 16;
  static constexpr std::size_t kSpareFieldCapacity = 16;
  std::vector<std::vector<vm::Value>> spare_fields_;
  void keep_field_storage(std::vector<vm::Value>& fields) {
    if (spare_fields_.size() >= kSpareFieldBlocks || fields.capacity() == 0 || fields.capacity() > kSpareFieldCapacity ||
        is_child_ || child_view_)
      return;
    fields.clear();
    spare_fields_.push_back(std::move(fields));
  }
  // A child's view: its slots by number (node-based, so slot addresses stay put), filled from
  // `parent_` on first use. A child makes instances only under numbers it reserved in the
  // parent, so a new instance keeps its number when it moves up, whatever siblings did.
  bool child_view_ = false;
  std::unordered_map<uint32_t, ChildSlot> child_slots_;
  StructRegistry* parent_ = nullptr;
  std::shared_ptr<StructRegistry> parent_keep_;
  uint32_t child_slot_limit_ = 0;
  bool in_registry_map_ = false;
  bool proxies_recorded_ = false;
  // The words an inherited instance had when the child first changed it (borrowed words):
  // what the child's own field changes did to counts is undone with them on merge.
  std::unordered_map<uint32_t, std::vector<vm::Value>> originals_;
  std::vector<uint32_t> cycle_candidates_;
  uint64_t cycle_threshold_ = 64;
  std::vector<std::pair<uint32_t, std::string>> merged_types_;
  bool merged_ = false;
  bool cycles_running_ = false;
  std::vector<uint32_t> live_counts_;
  uint64_t live_total_ = 0;
  mutable engine::BorrowFlag slots_borrow_;
};

inline vm::Value struct_value(uint32_t slot) { return vm::make_value(vm::Tag::Struct, slot); }

// How many registries were cloned from a parent in this process.
uint64_t child_registry_clone_count();
// How many instances children have copied from their parents in this process (one per
// instance a child used, never per instance the parent holds).
uint64_t child_registry_copied_count();

}  // namespace velmor::structs
