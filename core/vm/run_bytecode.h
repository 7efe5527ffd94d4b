// The VM's own copy of a code object's instructions: the same instructions at the same indices,
// with the fused arithmetic marks of mark_fused_arith (core/vm/peephole.h), every jump target
// past the end brought back to the end, and one end marker (opcode 0) after the last
// instruction, so that the dispatch loop needs no bound check. Made by the first run of the
// code and kept with it; copies and assignments start without one, and nothing of it is ever
// written out, shown or read back. Two threads making it at once keep the first one published.
// With it goes the argument count a direct call may enter the code with (worked out from the
// code when the copy is made, as the copy is), so that the call tests one number, and the side
// table of the adaptive instructions (core/vm/inline_cache.h), one entry per instruction.
// Only the copy's adaptive instructions are ever rewritten (rewrite), by the VM running it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/vm/inline_cache.h"
#include "core/vm/opcode.h"

namespace velmor::vm {

// No direct entry: the code takes a variadic parameter or more parameters than locals.
inline constexpr uint32_t kNoDirectEntry = UINT32_MAX;

class RunBytecode {
 public:
  RunBytecode() = default;
  RunBytecode(const RunBytecode&) noexcept {}
  RunBytecode& operator=(const RunBytecode&) noexcept {
    clear();
    return *this;
  }
  ~RunBytecode() { clear(); }

  // The copy, or null before the first run.
  const Instruction* get() const noexcept { return code_.load(std::memory_order_acquire); }
  // The argument count of a direct entry (exactly the positional parameters), or
  // kNoDirectEntry; read after get() gave the copy.
  uint32_t direct_argc() const noexcept { return direct_argc_.load(std::memory_order_relaxed); }
  // The cache entries, one per instruction; read after get() gave the copy.
  InlineCache* caches() const noexcept { return caches_.load(std::memory_order_relaxed); }
  // Puts `op` at `index` of the copy: an adaptive form or the generic opcode it stands for.
  // The copy is the VM's own memory (made by new, never shared with the code object).
  void rewrite(std::size_t index, OpCode op) const noexcept {
    const_cast<Instruction*>(code_.load(std::memory_order_relaxed))[index].op = op;
  }

  // Keeps `made` unless another copy was published first; the copy in use either way.
  // `direct_argc` is the code's own, the same for every maker; `caches` has one entry per
  // instruction of the copy (the first one published is kept, as for the copy).
  const Instruction* publish(std::unique_ptr<Instruction[]> made, uint32_t direct_argc,
                             std::unique_ptr<InlineCache[]> caches) const noexcept {
    direct_argc_.store(direct_argc, std::memory_order_relaxed);
    InlineCache* no_caches = nullptr;
    if (caches_.compare_exchange_strong(no_caches, caches.get(), std::memory_order_acq_rel, std::memory_order_acquire))
      caches.release();
    Instruction* expected = nullptr;
    if (code_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
      return made.release();
    return expected;
  }

 private:
  void clear() noexcept {
    delete[] code_.exchange(nullptr, std::memory_order_acq_rel);
    delete[] caches_.exchange(nullptr, std::memory_order_acq_rel);
    direct_argc_.store(kNoDirectEntry, std::memory_order_relaxed);
  }

  mutable std::atomic<Instruction*> code_{nullptr};
  mutable std::atomic<uint32_t> direct_argc_{kNoDirectEntry};
  mutable std::atomic<InlineCache*> caches_{nullptr};
};

}  // namespace velmor::vm
