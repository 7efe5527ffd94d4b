// The return of a tuple literal straight into the caller's unpacking or store: `return (a, b)`
// (or a body ending in `tuple(a, b)`) from a frame whose caller resumes at `(x, y) = f()`,
// `xs[i] = f()` or `p = f()`. Into an unpack, when the items are numbers, bools, nil or strs,
// lists, tuples and dicts (which the unpack would store again as they are), the tuple would only
// carry their words across the return to be taken apart at once: here the words go onto the
// caller's stack in the order the unpack leaves them, and the caller goes on past its
// UnpackSequence, with no tuple made, stored in the object table and released. Into a store,
// when the items are numbers, bools, nil and handles, the tuple is made outside the table and
// put straight into the caller's exact list or local (the local's old slot taken over where that
// was its last reference), with no slot taken and given back for it; where the record the store
// replaces is the list item's or the local's alone once the callee's parameter gave it back (or
// the parameter holds it alone, the caller's local moved into it), of the literal's kind and
// size, that record takes the items itself and no record is made. Anything else (another
// count, a handler, a block that gives values back, a word that converts through Python, a
// caller that drops the result, a store that may run code) takes the instructions one by one.
// Nothing a program computes, prints or reports changes.
// Never runs while anything observes instructions: the caller checks `watch` and the hooks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/vm/inline_cache.h"
#include "core/vm/opcode.h"
#include "runtime/frames/frame.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

// Items passed this way at most; a longer tuple is built.
inline constexpr uint32_t kReturnedWordsMax = 8;

// Where the return went: the caller, now running, and the number of instructions the step stood
// for beyond the build; a null caller when the shape did not hold, with nothing done.
struct ReturnedTuple {
  Frame* caller;
  int64_t steps;
};

// `frame` runs BuildTuple `count` with `pc` at the instruction after it. When the build is
// followed only by PopBlocks that give nothing back and a Return into a caller that resumes at
// UnpackSequence `count`, the returning frame is released, its `count` top words are pushed on
// the caller's stack as the unpack pushes the tuple's items and the caller's position moves past
// the unpack; into a caller that resumes at a SetItem of a list or a StoreLocal, the tuple goes
// into the list or the local and the caller's position moves past the store (or, where the
// store does not hold once the frame is released, the tuple is pushed as the Return pushes it).
// The steps (the PopBlocks, the Return and the unpack) stay below `budget`, so that the interrupt
// poll is never stepped over; where only the poll is nearer, the instructions run one by one
// this time and the next run asks again. Where the shape does not hold, the site's `entry` waits
// (as an adaptation that found nothing does) before the dispatch loop asks again. Out of line: the loop
// keeps only the test of the next instruction and of the entry.
[[gnu::noinline]] ReturnedTuple return_tuple_into_unpack(VM& vm, Frame& frame, const Instruction* pc, uint32_t count,
                                                         int64_t budget, InlineCache& entry);

// The instruction after a BuildTuple that may end its frame.
inline bool may_return_built_tuple(const Instruction& next) {
  return next.op == OpCode::Return || next.op == OpCode::PopBlock;
}

}  // namespace velmor::vm
