// The VM's own copy of a code object's instructions: the same instructions at the same indices,
// with the fused arithmetic marks of mark_fused_arith (core/vm/peephole.h), every jump target
// past the end brought back to the end, and one end marker (opcode 0) after the last
// instruction, so that the dispatch loop needs no bound check. Made by the first run of the
// code and kept with it; copies and assignments start without one, and nothing of it is ever
// written out, shown or read back. Two threads making it at once keep the first one published.
// With it goes the argument count a direct call may enter the code with (worked out from the
// code when the copy is made, as the copy is), so that the call tests one number.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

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

  // Keeps `made` unless another copy was published first; the copy in use either way.
  // `direct_argc` is the code's own, the same for every maker.
  const Instruction* publish(std::unique_ptr<Instruction[]> made, uint32_t direct_argc) const noexcept {
    direct_argc_.store(direct_argc, std::memory_order_relaxed);
    Instruction* expected = nullptr;
    if (code_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
      return made.release();
    return expected;
  }

 private:
  void clear() noexcept {
    delete[] code_.exchange(nullptr, std::memory_order_acq_rel);
    direct_argc_.store(kNoDirectEntry, std::memory_order_relaxed);
  }

  mutable std::atomic<Instruction*> code_{nullptr};
  mutable std::atomic<uint32_t> direct_argc_{kNoDirectEntry};
};

}  // namespace velmor::vm
