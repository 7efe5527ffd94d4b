// The side table of cache entries that goes with the VM's own copy of the code
// (core/vm/run_bytecode.h), one entry per instruction, made with the copy, for the adaptive
// forms of core/vm/adaptive_forms.h.
// A generic instruction that can adapt (an attribute read or write, an item read or store)
// counts, in its entry, the operands of one kind it meets; after a few it rewrites itself, in the copy
// only, into the form for that kind and fills the entry with what the form's guard compares (a
// struct type id and the registry's version; a list store checks the list's exact type itself).
// Only the generic opcode counts towards adapting. A form whose guard fails runs
// the generic instruction; after a few failures it goes back to the generic opcode and waits,
// longer each time, before it adapts again.
// Nothing here knows a value or a Python object: the entry holds plain numbers, which only the
// VM's arms give a meaning.
#pragma once

#include <algorithm>
#include <cstdint>

namespace velmor::vm {

// How many operands of one kind a generic instruction meets before it adapts, how many guard
// failures a form takes before it goes back, and the waits before adapting again after that
// (doubled on every going back, up to the last).
inline constexpr uint16_t kAdaptAfter = 2;
inline constexpr uint16_t kMissesBeforeGeneric = 8;
inline constexpr uint16_t kFirstBackoff = 16;
inline constexpr uint16_t kLastBackoff = 4096;

// One instruction's entry. `counter` counts down to the next adaptation while the instruction
// is generic, and the guard failures left while it is a form; `backoff` is the wait after the
// next going back. `key`, `version`, `kind` and `slot` are the form's own: for a struct
// attribute the registry's key and types version, the type id and the field index.
struct InlineCache {
  uint64_t key = 0;
  uint64_t version = 0;
  uint32_t kind = 0;
  uint32_t slot = 0;
  uint16_t counter = kAdaptAfter;
  uint16_t backoff = kFirstBackoff;
  uint16_t flags = 0;

  // A generic instruction met an operand it can adapt to: true when it should adapt now.
  bool count_down() { return counter == 0 || --counter == 0; }
  // The instruction became a form.
  void adapted() { counter = kMissesBeforeGeneric; }
  // Adapting found nothing to adapt to: wait before trying again.
  void wait() {
    counter = backoff;
    backoff = static_cast<uint16_t>(std::min<unsigned>(backoff * 2u, kLastBackoff));
  }
  // A form's guard failed: true when the form should go back to the generic opcode now (the
  // entry then waits as after a failed adaptation).
  bool missed() {
    if (--counter != 0) return false;
    wait();
    return true;
  }
};

}  // namespace velmor::vm
