// What the VM's loop hooks remember of the loop heads they met, so that a head the JIT has
// settled (no code for it, counted hot already, entry checks that keep failing) costs a few
// compares per arrival instead of a lock and a table lookup. A small direct-mapped table keyed
// by (code identity, head pc): a collision only costs the lookup it would have saved. It
// belongs to one JIT state and is used only on the thread that runs its VM; it never decides
// anything on its own, it only caches what the JIT state's tables said.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace velmor::jit {

struct CompiledLoop;

struct LoopHead {
  uint64_t code_id = 0;
  uint64_t header = ~uint64_t{0};
  // The JIT state's `installs + traces_finished` when `no_code` was found: a trace finished or
  // code installed since then makes the answer stale.
  uint64_t epoch = 0;
  // Arrivals still to skip before the entry checks run again (a loop whose checks keep failing
  // is looked at only now and then, with a wait that doubles each time).
  uint32_t skips = 0;
  uint32_t backoff = 0;
  // Failed entry checks in a row.
  uint32_t refusals = 0;
  // The compiled loop here when its entry needs no name read and its constants were checked,
  // as of `loop_epoch`: its next entries skip the lock and the loop table's lookup (nothing
  // installs or drops a loop without moving the epoch).
  CompiledLoop* plain = nullptr;
  uint64_t loop_epoch = 0;
  bool no_code = false;  // the state has no compiled loop here (as of `epoch`)
  bool hot = false;      // counted hot already: never counted again
};

class LoopHeadTable {
 public:
  static constexpr std::size_t kSize = 64;

  // The entry of (code identity, head), taken over from whatever held its place.
  LoopHead& at(uint64_t code_id, uint64_t header) {
    LoopHead& e = slots_[index(code_id, header)];
    if (e.code_id != code_id || e.header != header) e = LoopHead{code_id, header};
    return e;
  }
  // The entry if the table holds it, else none.
  LoopHead* find(uint64_t code_id, uint64_t header) {
    LoopHead& e = slots_[index(code_id, header)];
    return e.code_id == code_id && e.header == header ? &e : nullptr;
  }

 private:
  static std::size_t index(uint64_t code_id, uint64_t header) {
    return static_cast<std::size_t>((code_id ^ (header * 0x9E3779B97F4A7C15ULL)) >> 58) & (kSize - 1);
  }
  std::array<LoopHead, kSize> slots_{};
};

// Loop heads (code serial, head pc) and callees (code serial) the hooks have nothing more to do
// for: the dispatch loop runs them as it does with the JIT off, at the cost of one lookup here.
// Direct-mapped: a collision evicts the older entry, whose next arrival runs the hooks and
// settles it again. Only the hooks insert; anything that could give such a head or callee
// work again (a recording starting, compiled code installed) clears the set.
class SettledSet {
 public:
  static constexpr std::size_t kSize = 64;

  bool contains(uint64_t serial, uint64_t key) const {
    const Entry& e = slots_[index(serial, key)];
    return e.key == key && e.serial == serial;
  }
  void insert(uint64_t serial, uint64_t key) { slots_[index(serial, key)] = Entry{serial, key}; }
  void clear() { slots_.fill(Entry{}); }

 private:
  struct Entry {
    uint64_t serial = 0;  // code serials start at 1
    uint64_t key = ~uint64_t{0};
  };
  // Code serials are handed out in order and a code's heads are a few pcs apart: a sum spreads
  // them well enough, and the lookup runs on every loop pass and call, where a multiplicative
  // hash cost twice the instructions.
  static std::size_t index(uint64_t serial, uint64_t key) {
    return static_cast<std::size_t>(serial + key * 7) & (kSize - 1);
  }
  std::array<Entry, kSize> slots_{};
};

// A stamp for a JIT's quiet marks on code objects that no mark in the process holds yet (never
// 0, which unmarked code holds, nor all ones, which stands for the JIT being off).
inline uint64_t next_quiet_stamp() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace velmor::jit
