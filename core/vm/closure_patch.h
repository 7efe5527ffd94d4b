// Closure patching, shared by both compilers. MakeFunction captures a snapshot of the frame's
// locals, so a function stored in a block does not see the functions stored after it in the same
// block; after each such store the compiler emits, for every earlier function of the block that
// can read the new name, LoadLocal earlier, LoadLocal new, PatchClosure name, which binds the new
// function into the earlier one's captured scope.
//
// A function "can read" a name when its body or a function nested in it looks the name up in
// the scope chain (LoadScope), or when it takes its locals as a dict (then every name shows).
// Patching only those keeps the cost of a block proportional to the names its functions read,
// not to the square of the number of functions; a patch into a function that never looks the
// name up could not be observed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/vm/name_hash.h"

namespace velmor::vm {

// The names a compiled function reads from its captured scope chain.
struct ScopeReads {
  std::unordered_set<std::string, NameHash, std::equal_to<>> names;
  bool all = false;  // takes its locals as a dict

  // Most functions read nothing from their scope chain: an empty table costs no call, and a
  // clear no wipe of its buckets (which a table that once grew large keeps).
  void merge(const ScopeReads& other) {
    all = all || other.all;
    if (!other.names.empty()) names.insert(other.names.begin(), other.names.end());
  }
  void clear() {
    if (!names.empty()) names.clear();
    all = false;
  }
};

// The functions stored in one block so far, at most one per name, in the order of their latest
// store, and for each name the functions that read it. Readers replaced by a later store of
// their function stay listed until a lookup meets them and drops them, so every listed reader is
// visited a bounded number of times.
class PendingClosures {
 public:
  // Records the function just stored under name in slot; for each earlier function of the block
  // (other than an earlier one of the same name) that reads name, in the order of their latest
  // store, calls patch(earlier slot).
  template <class Patch>
  void store(std::string_view name, uint64_t slot, const ScopeReads& reads, Patch&& patch) {
    std::vector<std::pair<uint64_t, uint64_t>> found;  // (order, slot)
    auto collect = [&](std::vector<Reader>& readers) {
      std::erase_if(readers, [&](const Reader& r) {
        auto it = names_.find(r.function);
        if (it == names_.end() || !it->second.live || it->second.order != r.order) return true;  // replaced since
        if (r.function == name) return true;                              // replaced now
        found.emplace_back(r.order, it->second.slot);
        return false;
      });
    };
    // The name's one entry holds both its readers and its own function.
    Entry& entry = names_[name];
    collect(entry.readers);
    collect(read_all_);
    std::sort(found.begin(), found.end());
    for (const auto& [order, earlier] : found) patch(earlier);

    const uint64_t order = next_order_++;
    entry.slot = slot;
    entry.order = order;
    entry.live = true;
    if (reads.all) {
      read_all_.push_back(Reader{std::string(name), order});
    } else {
      for (const std::string& read : reads.names) names_[read].readers.push_back(Reader{std::string(name), order});
    }
  }

  // The slot of the function stored latest under name in this block, if any.
  std::optional<uint64_t> slot_of(std::string_view name) const {
    auto it = names_.find(name);
    if (it == names_.end() || !it->second.live) return std::nullopt;
    return it->second.slot;
  }

  // As a new list, keeping the tables' room for the next code.
  void clear() {
    names_.clear();
    read_all_.clear();
    next_order_ = 0;
  }

  // Starts the load of the lines a store of a function under name will touch (see
  // prefetch_store in compiler_core.h).
  void prefetch(std::string_view name) const { names_.prefetch(name); }

 private:
  struct Reader {
    std::string function;
    uint64_t order = 0;
  };
  // A name of the block: the function stored latest under it (when live), and the functions
  // that read it. A store finds both in one look-up: a module stores a function per name, and
  // each table it went through cost a cache miss once the module's names outgrew the cache.
  struct Entry {
    uint64_t slot = 0;
    uint64_t order = 0;
    bool live = false;
    std::vector<Reader> readers;
  };

  // Flat: nothing iterates it in its order.
  absl::flat_hash_map<std::string, Entry, NameHash, std::equal_to<>> names_;
  std::vector<Reader> read_all_;
  uint64_t next_order_ = 0;
};

}  // namespace velmor::vm
