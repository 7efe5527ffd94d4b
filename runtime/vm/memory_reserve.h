// A reserve of address space for the moment memory runs out. A run that fills memory (a list
// grown without end, under an address-space cap or with the machine's memory gone) fails at
// whatever allocation comes last, often a small one, and would leave nothing for unwinding the
// run, describing its error and the caller's next steps. So a reserve is mapped (never touched,
// so it holds no memory) before a pipeline runs code, and given back when a run meets an
// allocation that fails or a pipeline's run fails; the next pipeline run maps it again.
#pragma once

namespace velmor::vm {

// Maps the reserve when it is not mapped; nothing when the mapping itself fails.
void arm_memory_reserve() noexcept;
// Gives the reserve back, when it is mapped.
void release_memory_reserve() noexcept;

}  // namespace velmor::vm
