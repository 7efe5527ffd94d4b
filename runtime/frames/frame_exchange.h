// The frame exchange of a call and a return, inline for the call instructions: the running
// frame changes places with a spare on the frame stack (call) or with its caller (return). The
// out-of-line FrameStack members and release_returned_frame in frame.cpp are the same code.
#pragma once

#include <utility>

#include "engine/cells/heap_cell.h"
#include "runtime/frames/frame.h"
#include "runtime/frames/func_slot.h"

namespace velmor::vm::frame_exchange {

// Releases and empties what a returning frame's side record holds (block snapshots, match
// bindings, handlers, exceptions, the pending unwind); out of line, most frames have none.
void release_rare_for_return(FrameRare& rare, structs::StructRegistry* registry);

// release_returned_frame.
inline void release_returned(Frame& frame, structs::StructRegistry* registry) {
  for (Value v : frame.stack)
    if (value_detail::owns_reference(v)) [[unlikely]]
      release_value(registry, v);
  frame.stack.clear();
  // The slots stay, nil: the next call of code with as many locals needs no refill.
  for (Value& v : frame.locals) {
    if (value_detail::owns_reference(v)) release_value(registry, v);
    v = kNil;
  }
  if (FrameRare* rare = frame.rare_state.get()) [[unlikely]]
    release_rare_for_return(*rare, registry);
  if (frame.callee) {
    // Most callees are closure cells: their strong count drops here, without the general
    // release's dispatch on the tag.
    const Value callee = *frame.callee;
    if (callee.is(Tag::Closure)) release_cell(closure_of(callee));
    else if (value_detail::owns_reference(callee)) release_value(registry, callee);
    frame.callee.reset();
  }
  frame.ip = 0;
  frame.code.reset();
  if (frame.closure) frame.closure.reset();
  frame.call_depth = 0;
  frame.discard_result = 0;
  frame.bare_blocks = 0;
}

}  // namespace velmor::vm::frame_exchange
