// ScopeNameMap and ScopeNameSet: the name-keyed tables of a closure scope (native_scope.h).
//
// A closure usually captures a handful of names and most of its tables stay empty, so the
// entries live in one vector in insertion order and a name is found by comparing bytes, with
// no hashing and no bucket array. Past kScopeIndexFrom entries a map also keeps an index from
// name to position, hashed with SipHash under the map's own keys (drawn when the index is first
// built), so that a lookup never costs the scope's size. Replacing a value keeps the entry's
// position; `unordered_erase` moves the last entry into the freed position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

#include "engine/cells/spare_blocks.h"
#include "engine/collections/key_hashing.h"

namespace velmor::vm {

inline constexpr std::size_t kScopeIndexFrom = 12;

namespace scope_names_detail {

// Names are short: compared inline rather than through a call of memcmp.
inline bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Name to position, for tables past kScopeIndexFrom entries.
class NameIndex {
 public:
  NameIndex() : map_(0, engine::NameHasher{engine::next_map_keys()}) {}
  std::size_t find(std::string_view name) const {
    auto it = map_.find(name);
    return it == map_.end() ? npos : it->second;
  }
  void set(std::string_view name, std::size_t position) {
    auto it = map_.find(name);
    if (it == map_.end()) map_.emplace(std::string(name), static_cast<uint32_t>(position));
    else it.value() = static_cast<uint32_t>(position);
  }
  void erase(std::string_view name) {
    auto it = map_.find(name);
    if (it != map_.end()) map_.unordered_erase(it);
  }
  static constexpr std::size_t npos = ~std::size_t{0};

 private:
  tsl::ordered_map<std::string, uint32_t, engine::NameHasher, engine::NameEqual> map_;
};

// The position of `name` among `count` entries whose names `key(i)` gives, or `count` when absent.
template <class Key>
std::size_t position_of(std::string_view name, std::size_t count, const NameIndex* index, Key key) {
  if (index) {
    const std::size_t at = index->find(name);
    return at == NameIndex::npos ? count : at;
  }
  for (std::size_t i = 0; i < count; ++i)
    if (same_name(key(i), name)) return i;
  return count;
}

// After an append to `count` entries: the index learns the new name, or is built once the
// table passes kScopeIndexFrom entries.
template <class Key>
void note_appended(std::unique_ptr<NameIndex>& index, std::size_t count, Key key) {
  if (index) {
    index->set(key(count - 1), count - 1);
  } else if (count > kScopeIndexFrom) {
    index = std::make_unique<NameIndex>();
    for (std::size_t i = 0; i < count; ++i) index->set(key(i), i);
  }
}

// Memory of small tables that emptied tables leave for the next ones on the thread: a closure's
// captures are put in a table made and dropped with every closure (engine/cells/spare_blocks.h).
template <std::size_t kBytes>
using KeptBlocks = SpareBlocks<kBytes>;

// The allocator of name tables: room for up to kKeptEntries entries is one block of that many
// entries, kept for the next table when the table goes; larger tables use the heap directly.
inline constexpr std::size_t kKeptEntries = 4;

template <class T>
struct KeptTableAllocator {
  using value_type = T;
  static constexpr std::size_t kBlockBytes = kKeptEntries * sizeof(T);
  KeptTableAllocator() = default;
  template <class U>
  KeptTableAllocator(const KeptTableAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) {
    if (n > kKeptEntries) return static_cast<T*>(::operator new(n * sizeof(T)));
    if (void* block = KeptBlocks<kBlockBytes>::take()) return static_cast<T*>(block);
    return static_cast<T*>(::operator new(kBlockBytes));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n <= kKeptEntries && KeptBlocks<kBlockBytes>::keep(p)) return;
    ::operator delete(static_cast<void*>(p));
  }
  template <class U>
  bool operator==(const KeptTableAllocator<U>&) const noexcept { return true; }
};

}  // namespace scope_names_detail

template <class V>
class ScopeNameMap {
  // The name of entry i (defined ahead of its users: its type is deduced).
  auto entry_name() const {
    return [this](std::size_t i) -> std::string_view { return entries_[i].first; };
  }
 public:
  using value_type = std::pair<std::string, V>;
  using values_container_type = std::vector<value_type, scope_names_detail::KeptTableAllocator<value_type>>;

  // Vector iterators that also offer `value()`, the mutable value of the entry.
  template <class Base>
  class Iter : public Base {
   public:
    Iter() = default;
    Iter(Base b) : Base(b) {}  // NOLINT(google-explicit-constructor)
    auto& value() const { return (**this).second; }
  };
  using iterator = Iter<typename values_container_type::iterator>;
  using const_iterator = Iter<typename values_container_type::const_iterator>;

  ScopeNameMap() = default;
  ScopeNameMap(ScopeNameMap&& other) noexcept = default;
  ScopeNameMap& operator=(ScopeNameMap&& other) noexcept = default;
  ScopeNameMap(const ScopeNameMap&) = delete;
  ScopeNameMap& operator=(const ScopeNameMap&) = delete;

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  void reserve(std::size_t n) { entries_.reserve(n); }
  const values_container_type& values_container() const { return entries_; }
  values_container_type& values_container() { return entries_; }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.cbegin(); }
  const_iterator end() const { return entries_.cend(); }

  iterator find(std::string_view name) { return begin() + static_cast<std::ptrdiff_t>(position(name)); }
  const_iterator find(std::string_view name) const { return begin() + static_cast<std::ptrdiff_t>(position(name)); }

  // Appends, unless the name is present (then nothing changes); true when appended.
  bool emplace(std::string name, V value) {
    if (position(name) != entries_.size()) return false;
    append_unique(std::move(name), std::move(value));
    return true;
  }
  // Replaces the value of a present name in place, else appends.
  void insert_or_assign(std::string_view name, V value) {
    std::size_t at = position(name);
    if (at != entries_.size()) {
      entries_[at].second = std::move(value);
      return;
    }
    append_unique(std::string(name), std::move(value));
  }
  // Appends without looking for the name: for a table filled from names known to be distinct.
  void append_unique(std::string name, V value) {
    entries_.emplace_back(std::move(name), std::move(value));
    note_appended();
  }
  // As append_unique, the entry's name made where it stands from `name` (no string moved between).
  void append_unique_copy(std::string_view name, V value) {
    entries_.emplace_back(name, std::move(value));
    note_appended();
  }

  // Swap removal: the last entry takes the freed position.
  template <class It>
  void unordered_erase(It it) {
    const std::size_t at = static_cast<std::size_t>(&*it - entries_.data());
    if (index_) index_->erase(entries_[at].first);
    if (at + 1 != entries_.size()) {
      entries_[at] = std::move(entries_.back());
      if (index_) index_->set(entries_[at].first, at);
    }
    entries_.pop_back();
  }
  void clear() {
    entries_.clear();
    index_.reset();
  }
  void swap(ScopeNameMap& other) noexcept {
    entries_.swap(other.entries_);
    index_.swap(other.index_);
  }
  friend void swap(ScopeNameMap& a, ScopeNameMap& b) noexcept { a.swap(b); }

 private:
  std::size_t position(std::string_view name) const {
    return scope_names_detail::position_of(name, entries_.size(), index_.get(), entry_name());
  }
  // A small table without an index has nothing to learn.
  void note_appended() {
    if (index_ || entries_.size() > kScopeIndexFrom) [[unlikely]]
      scope_names_detail::note_appended(index_, entries_.size(), entry_name());
  }

  values_container_type entries_;
  std::unique_ptr<scope_names_detail::NameIndex> index_;
};

class ScopeNameSet {
  // The name at position i (defined ahead of its users: its type is deduced).
  auto name_at() const {
    return [this](std::size_t i) -> std::string_view { return names_[i]; };
  }
  // A closure bound to its own name marks that name written: its set is made and dropped with
  // every such closure, in a kept block as the maps' entries are.
  using names_container_type = std::vector<std::string, scope_names_detail::KeptTableAllocator<std::string>>;

 public:
  using const_iterator = names_container_type::const_iterator;

  bool empty() const { return names_.empty(); }
  std::size_t size() const { return names_.size(); }
  const_iterator begin() const { return names_.cbegin(); }
  const_iterator end() const { return names_.cend(); }
  const_iterator find(std::string_view name) const {
    return begin() + static_cast<std::ptrdiff_t>(
                         scope_names_detail::position_of(name, names_.size(), index_.get(), name_at()));
  }
  // Adds a name not yet present.
  void insert(std::string name) {
    names_.push_back(std::move(name));
    scope_names_detail::note_appended(index_, names_.size(), name_at());
  }
  void clear() {
    names_.clear();
    index_.reset();
  }

 private:
  names_container_type names_;
  std::unique_ptr<scope_names_detail::NameIndex> index_;
};

}  // namespace velmor::vm
