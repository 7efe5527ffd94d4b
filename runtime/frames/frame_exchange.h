// The release of a returning frame, inline for the return instruction; release_returned_frame in
// frame.cpp is the same code.
#pragma once

#include <utility>

#include "engine/cells/heap_cell.h"
#include "runtime/frames/frame.h"
#include "runtime/frames/func_slot.h"

namespace velmor::vm::frame_exchange {

// Releases and empties what a returning frame's side record holds (block snapshots, match
// bindings, handlers, exceptions, the pending unwind); out of line, most frames have none.
void release_rare_for_return(FrameRare& rare, structs::StructRegistry* registry);

// Releases the values from `p` to `end`, in order. The scan for the first one that owns a
// reference makes no call, so that its pointer stays in a register in the dispatch loop; the
// releases, rarer, are out of line.
inline void release_window_values(const Value* p, const Value* end, structs::StructRegistry* registry) {
  while (p != end && !value_detail::owns_reference(*p)) ++p;
  if (p != end) [[unlikely]]
    release_values(registry, p, end);
}

// release_returned_frame: the values of the frame's window and side record released, the code,
// closure and callee given back. The window itself is left where it is: the caller's stack top
// stands at its start, and the caller's next push or call writes over it. The callee word and
// borrowed code and closure keep their bytes, which own nothing any more: whoever called this
// writes over the header (pop_into_running) or resets it (reset_frame). The first `released`
// locals were given back by the caller already.
inline void release_returned(Frame& frame, structs::StructRegistry* registry, std::size_t released = 0) {
  release_window_values(frame.stack.begin(), frame.stack.end(), registry);
  release_window_values(frame.locals.begin() + released, frame.locals.end(), registry);
  if (frame.locals.owns_block()) [[unlikely]]
    frame.locals.clear();
  if (FrameRare* rare = frame.rare_state.get()) [[unlikely]]
    release_rare_for_return(*rare, registry);
  // Most callees are closure cells: their strong count drops here, without the general
  // release's dispatch on the tag. No callee is the word 0 (the float 0.0), which neither test
  // takes.
  const Value callee = *frame.callee;
  const bool closure_callee = callee.is(Tag::Closure);
  if (closure_callee) release_cell(closure_of(callee));
  else if (value_detail::owns_reference(callee)) [[unlikely]] release_value(registry, callee);
  if (!frame.borrowed.on) {
    frame.code.reset();
    if (frame.closure) frame.closure.reset();
  } else if (!closure_callee) {
    // A method's frame (a closure's holds no method). Last: the method may go with its count,
    // and the borrowed code with it.
    frame.held_method.drop();
  }
}

}  // namespace velmor::vm::frame_exchange
