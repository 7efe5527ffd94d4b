#include "runtime/vm/frame_unwind.h"

#include <algorithm>
#include <utility>

#include "runtime/vm/calls/call_instructions.h"
#include "runtime/vm/vm_error_records.h"

namespace velmor::vm {
namespace {

// Back to the lengths the handler recorded. A record longer than the stacks (never emitted by
// the compiler) only clamps: nothing outside the stacks is touched.
void cut_to_handler(VM& vm, Frame& frame, const HandlerRecord& handler) {
  while (frame.stack.size() > handler.stack_depth) {
    Value v = frame.stack.back();
    frame.stack.pop_back();
    release_vm_value(vm, v);
  }
  frame_drop_snapshots(frame.rare(), handler.saved_depth, [&](Value v) { release_vm_value(vm, v); });
  frame.bare_blocks = 0;  // all opened after the handler (setup_handler opened the older ones)
}

}  // namespace

bool unwind_frame(VM& vm, Frame& frame, const VMError& error) {
  if (!frame.has_handlers()) return false;
  std::vector<HandlerRecord>& handlers = frame.rare_state->handlers;

  if (is_catchable(error.kind()) && handlers.back().kind == HandlerKind::Except) {
    const HandlerRecord handler = handlers.back();
    handlers.pop_back();
    if (std::optional<ExceptionRecord> record = exception_record_of_error(error))
      frame.rare_state->active_exceptions.push_back(std::move(*record));
    cut_to_handler(vm, frame, handler);
    frame.ip = handler.target;
    truncate_call_stack(vm, frame);
    return true;
  }

  while (!handlers.empty() && handlers.back().kind != HandlerKind::Finally) handlers.pop_back();
  if (handlers.empty()) return false;
  const HandlerRecord handler = handlers.back();
  handlers.pop_back();

  // A return keeps its value on top of the stack across the cut.
  const bool is_return = error.kind() == VMErrorKind::Return;
  Value returned = kNil;
  if (is_return && !frame.stack.empty()) {
    returned = frame.stack.back();
    frame.stack.pop_back();
  }
  frame.rare_state->pending_unwind = pending_unwind_of_error(error);
  cut_to_handler(vm, frame, handler);
  if (is_return) frame.stack.push_back(returned);
  frame.ip = handler.target;
  truncate_call_stack(vm, frame);
  return true;
}

}  // namespace velmor::vm
