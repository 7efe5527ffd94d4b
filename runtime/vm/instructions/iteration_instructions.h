// GetIter and ForIter: turning a value into an iterator handle and advancing it. Lists and
// tuples (and their subclasses) get a SeqIter, which walks the length the sequence had when
// the loop started without a Python-level next() per item; everything else uses Python's
// iterator protocol. The counting loops (ForRangeInt, ForRangeStep) need no iterator and live
// in the dispatch loop itself, except for bounds that are not small integers (below).
#pragma once

#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "runtime/host/host_ops.h"
#include "runtime/value/value.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

// The iterator handle for `iterable`, which is consumed.
tl::expected<Value, VMError> get_iter_instruction(VM& vm, const host::HostHandle& host, Value iterable);

// The next item of the iterator word (borrowed), or nullopt when it is exhausted.
tl::expected<std::optional<Value>, VMError> for_iter_next(Value iterator);

// ForRangeInt when the loop variable or the stop value is not a small integer: the loop runs
// as Python's range would. Big integers compare exactly; any other value becomes an integer as
// range() makes one (bools, objects with __index__) and is written back into its slot, or fails
// with range()'s TypeError. True when the loop ends. Both slots lie inside `locals`.
tl::expected<bool, VMError> range_loop_ends(VM& vm, LocalSlots& locals, uint32_t var_slot, uint32_t stop_slot,
                                            bool descending);

// ForRangeStep on a loop variable that is a big integer: the exact sum.
Value range_step_big(Value var, int64_t step);

// The Python type of SeqIter objects (a borrowed reference; made on first use).
PyTypeObject* seq_iter_type();

}  // namespace velmor::vm
