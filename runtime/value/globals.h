// Globals: the global namespace of a standalone host. An insertion-ordered map from name to
// Value; each entry owns one reference to its value. Rebinding a bound name replaces the value
// in place (the entry keeps its position); removal either moves the last entry into the hole
// (`remove`, what the VM uses) or shifts the rest down (`remove_ordered`, for pruning builtins
// where the order of what stays is visible).
//
// The map lives in a cell with a plain, single-thread reference count and a borrow flag: its
// holders (the host, GlobalsProxy objects, native scopes, the thread's current-globals slot, the
// module globals guard) all run on one thread. Every access goes through a Reader or Writer,
// which hold the borrow for their lifetime. A conflicting borrow is an internal error that ends
// the run (`read`/`write` raise FatalError); it never waits. Python-facing code that can be
// re-entered uses `try_read`/`try_write` to answer with a catchable error instead.
//
// Removed and displaced values are handed back, never released here: the caller releases them
// after the borrow has ended, because a release may run Python code that reads the map again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tsl/ordered_map.h>

#include "core/vm/name_hash.h"
#include "engine/borrow_flag.h"
#include "runtime/value/value.h"

namespace velmor::host {

using vm::Value;

// Grows whenever a name is added to or removed from any Globals map or the VM's globals table
// (or such a table is made or destroyed); replacing the value of a bound name leaves it. A name
// lookup remembered under one epoch still finds the same entry at the same position while the
// epoch shows the same number (the VM's name cache). Process-wide and relaxed: a reader only
// compares it with an earlier reading of its own thread.
inline std::atomic<uint64_t> names_epoch{1};
inline void note_names_changed() { names_epoch.fetch_add(1, std::memory_order_relaxed); }
inline uint64_t current_names_epoch() { return names_epoch.load(std::memory_order_relaxed); }

class Globals {
 public:
  using Map = tsl::ordered_map<std::string, Value, NameHash, NameEqual>;
  using Entry = std::pair<std::string, Value>;

  // The read side that readers and writers share.
  template <class Borrow>
  class Lookups {
   public:
    // The bound value, still owned by the map (clone_value to keep it).
    std::optional<Value> lookup(std::string_view name) const {
      auto it = map().find(name);
      if (it == map().end()) return std::nullopt;
      return it->second;
    }
    bool contains(std::string_view name) const { return map().find(name) != map().end(); }
    // The entry's position in insertion order, if the name is bound.
    std::optional<std::size_t> position_of(std::string_view name) const {
      auto it = map().find(name);
      if (it == map().end()) return std::nullopt;
      return static_cast<std::size_t>(it - map().begin());
    }
    std::size_t size() const { return map().size(); }
    // Entries in position order (pairs of name and borrowed value).
    auto begin() const { return map().values_container().cbegin(); }
    auto end() const { return map().values_container().cend(); }

   private:
    const Map& map() const { return static_cast<const Borrow*>(this)->g_->map_; }
  };

  class Reader : public Lookups<Reader> {
   public:
    ~Reader() {
      if (g_) g_->flag_.release_read();
    }
    Reader(Reader&& o) noexcept : g_(std::exchange(o.g_, nullptr)) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    Reader& operator=(Reader&&) = delete;

   private:
    friend class Globals;
    friend class Lookups<Reader>;
    explicit Reader(const Globals* g) : g_(g) {}
    const Globals* g_;
  };

  class Writer : public Lookups<Writer> {
   public:
    ~Writer() {
      if (g_) g_->flag_.release_write();
    }
    Writer(Writer&& o) noexcept : g_(std::exchange(o.g_, nullptr)) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    Writer& operator=(Writer&&) = delete;

    // Ownership of `value` moves into the map. A bound name keeps its position and its old
    // value comes back for the caller to release.
    std::optional<Value> bind(std::string_view name, Value value) {
      auto it = g_->map_.find(name);
      if (it != g_->map_.end()) return std::exchange(it.value(), value);
      g_->map_.emplace(std::string(name), value);
      note_names_changed();
      return std::nullopt;
    }
    // Swap removal: the last entry takes the freed position.
    std::optional<Value> remove(std::string_view name) {
      auto it = g_->map_.find(name);
      if (it == g_->map_.end()) return std::nullopt;
      Value v = it->second;
      g_->map_.unordered_erase(it);
      note_names_changed();
      return v;
    }
    // Order-keeping removal (linear in the entries after the removed one).
    std::optional<Value> remove_ordered(std::string_view name) {
      auto it = g_->map_.find(name);
      if (it == g_->map_.end()) return std::nullopt;
      Value v = it->second;
      g_->map_.erase(it);
      note_names_changed();
      return v;
    }
    // Moves every entry out (drains at teardown); the values are the caller's to release.
    Map take_all() {
      note_names_changed();
      return std::exchange(g_->map_, Map{});
    }

   private:
    friend class Globals;
    friend class Lookups<Writer>;
    explicit Writer(Globals* g) : g_(g) {}
    Globals* g_;
  };

  Globals() { note_names_changed(); }
  Globals(const Globals&) = delete;
  Globals& operator=(const Globals&) = delete;
  // Releases every value still bound (struct words through the thread's current registry).
  ~Globals();

  // Borrows; a conflict with an active borrow raises FatalError.
  Reader read() const;
  Writer write();
  // Borrows, or nothing when they would conflict.
  std::optional<Reader> try_read() const {
    if (flag_.has_writer()) return std::nullopt;
    flag_.acquire_read();
    return Reader(this);
  }
  std::optional<Writer> try_write() {
    if (!flag_.is_free()) return std::nullopt;
    flag_.acquire_write();
    return Writer(this);
  }
  bool is_borrowed() const { return !flag_.is_free(); }

  // The value at `position` when the entry there is bound to `name` and no writer holds the
  // map, still owned by the map: the name cache's read of an entry it found earlier, without a
  // borrow or a hash.
  std::optional<Value> peek_at(std::size_t position, std::string_view name) const {
    const auto& entries = map_.values_container();
    if (flag_.has_writer() || position >= entries.size()) return std::nullopt;
    const std::string& key = entries[position].first;
    if (key.size() != name.size() || key.compare(0, key.size(), name.data(), name.size()) != 0) return std::nullopt;
    return entries[position].second;
  }

  // Single-thread reference count of the cell (GlobalsRef does the counting).
  uint64_t ref_count() const { return refs_; }
  // A link that outlives the cell and is cleared when it dies (see GlobalsWeak).
  const std::shared_ptr<Globals*>& anchor() const { return anchor_; }
  // The collector's keeper of the map (runtime/frames/scope_keeper.h), not owned: the keeper
  // forgets itself here when it goes.
  void* keeper() const { return keeper_; }
  void set_keeper(void* keeper) { keeper_ = keeper; }
  // The key of the struct registry whose instances the map's struct words count in (0: not
  // known). When the map goes, they are released only while that registry is the thread's
  // current one: a map the collector frees in the middle of another pipeline's run leaves them
  // to their registry, which frees them when it goes.
  void set_registry_key(uint64_t key) { registry_key_ = key; }

 private:
  friend class GlobalsRef;
  std::shared_ptr<Globals*> anchor_ = std::make_shared<Globals*>(this);
  void* keeper_ = nullptr;
  uint64_t registry_key_ = 0;
  Map map_;
  mutable engine::BorrowFlag flag_;
  uint64_t refs_ = 0;
};

// Owner of one reference to a Globals cell. Not thread-safe by design: every holder runs on
// the thread that owns the host.
class GlobalsRef {
 public:
  GlobalsRef() = default;
  static GlobalsRef make() { return share(new Globals); }
  // One more reference to a cell someone else keeps alive.
  static GlobalsRef share(Globals* g) {
    if (g) retain(g);
    return GlobalsRef(g);
  }
  // Takes over a reference counted earlier (the pointer of a closure-parent link, say).
  static GlobalsRef adopt(Globals* g) { return GlobalsRef(g); }

  GlobalsRef(const GlobalsRef& o) : p_(o.p_) {
    if (p_) retain(p_);
  }
  GlobalsRef(GlobalsRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GlobalsRef& operator=(GlobalsRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GlobalsRef() { reset(); }

  void reset() {
    if (Globals* g = std::exchange(p_, nullptr); g && --g->refs_ == 0) delete g;
  }
  // Hands the counted reference to the caller (see adopt).
  [[nodiscard]] Globals* release() { return std::exchange(p_, nullptr); }

  Globals* get() const { return p_; }
  Globals* operator->() const { return p_; }
  Globals& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(const GlobalsRef& a, const GlobalsRef& b) { return a.p_ == b.p_; }

 private:
  explicit GlobalsRef(Globals* g) : p_(g) {}
  static void retain(Globals* g);
  Globals* p_ = nullptr;
};

// A reference to a Globals cell that does not keep it alive, for holders the cell itself keeps
// alive (the `import` loader bound in it, the source loader that loader calls): owning it would
// make a cycle no collector can see through.
class GlobalsWeak {
 public:
  GlobalsWeak() = default;
  explicit GlobalsWeak(const GlobalsRef& g) : anchor_(g ? g->anchor() : nullptr) {}
  // A strong reference while the cell lives, else an empty one.
  GlobalsRef lock() const { return anchor_ && *anchor_ ? GlobalsRef::share(*anchor_) : GlobalsRef(); }

 private:
  std::shared_ptr<Globals*> anchor_;
};

}  // namespace velmor::host
