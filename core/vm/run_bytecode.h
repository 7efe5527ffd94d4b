// The VM's own copy of a code object's instructions: the same instructions at the same indices,
// with the fused arithmetic marks of mark_fused_arith (core/vm/peephole.h), every jump target
// past the end brought back to the end, and one end marker (opcode 0) after the last
// instruction, so that the dispatch loop needs no bound check. Made by the first run of the
// code and kept with it; copies and assignments start without one, and nothing of it is ever
// written out, shown or read back. Two threads making it at once keep the first one published.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "core/vm/opcode.h"

namespace velmor::vm {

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

  // Keeps `made` unless another copy was published first; the copy in use either way.
  const Instruction* publish(std::unique_ptr<Instruction[]> made) const noexcept {
    Instruction* expected = nullptr;
    if (code_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
      return made.release();
    return expected;
  }

 private:
  void clear() noexcept { delete[] code_.exchange(nullptr, std::memory_order_acq_rel); }

  mutable std::atomic<Instruction*> code_{nullptr};
};

}  // namespace velmor::vm
