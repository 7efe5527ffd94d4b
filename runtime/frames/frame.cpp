#include "runtime/frames/frame.h"


#include <cassert>
#include <cstring>
#include <type_traits>
#include <utility>

#include "runtime/frames/frame_exchange.h"
#include "runtime/frames/func_slot.h"
#include "runtime/frames/native_scope.h"

namespace velmor::vm {
namespace frame_impl {

void fill_nil_locals(Frame& frame, uint64_t nlocals) {
  frame.locals.assign(static_cast<std::size_t>(nlocals), kNil);
}

}  // namespace frame_impl

Frame new_frame(CodeRef code) {
  Frame frame;
  frame_impl::fill_nil_locals(frame, code ? code->nlocals : 0);
  frame.stack.reserve(kFrameStackCapacity);
  frame.code = std::move(code);
  return frame;
}

namespace {

// Empties the rare record for the pool; the values it held must have been released already.
// Each member is tested first: most returns find the record already empty.
void reset_rare(FrameRare& rare) {
  if (!rare.saved_locals.empty()) rare.saved_locals.clear();
  if (!rare.saved_values.empty()) rare.saved_values.clear();
  if (!rare.handlers.empty()) rare.handlers.clear();
  if (!rare.active_exceptions.empty()) rare.active_exceptions.clear();
  if (rare.match_bindings) rare.match_bindings.reset();
  if (rare.pending_unwind) rare.pending_unwind.reset();
  if (rare.super_proxy) rare.super_proxy.reset();
  if (rare.record_code) rare.record_code.reset();
}

// Releases what the side record holds: block snapshots and match bindings.
void release_rare_values(FrameRare& rare, structs::StructRegistry* registry) {
  for (Value v : rare.saved_values) release_value(registry, v);
  rare.saved_values.clear();
  rare.saved_locals.clear();
  if (rare.match_bindings) {
    for (auto& [slot, v] : *rare.match_bindings) release_value(registry, v);
    rare.match_bindings.reset();
  }
}

}  // namespace

Frame reuse_frame(FramePool& pool, CodeRef code) {
  if (pool.frames.empty()) return new_frame(std::move(code));
  Frame frame = std::move(pool.frames.back());
  pool.frames.pop_back();
  // resize keeps the buffer when the new code needs no more slots than it already holds.
  frame_impl::fill_nil_locals(frame, code ? code->nlocals : 0);
  frame.code = std::move(code);
  frame.ip = 0;
  return frame;
}

void reuse_frame_in_place(FramePool& pool, Frame& slot, CodeRef code) {
  if (pool.frames.empty()) {
    slot = new_frame(std::move(code));
    return;
  }
  slot = std::move(pool.frames.back());
  pool.frames.pop_back();
  frame_impl::fill_nil_locals(slot, code ? code->nlocals : 0);
  slot.code = std::move(code);
}

void frame_release_values(Frame& frame, structs::StructRegistry* registry) {
  // Immediates, floats and function indexes own nothing: one test each, no call.
  for (Value v : frame.stack)
    if (value_detail::owns_reference(v)) release_value(registry, v);
  for (Value v : frame.locals)
    if (value_detail::owns_reference(v)) release_value(registry, v);
}

void reset_frame(Frame& frame) {
  frame.stack.clear();
  frame.locals.clear();
  frame.ip = 0;
  frame.code.reset();
  frame.closure.reset();
  if (frame.rare_state) reset_rare(*frame.rare_state);
  frame.callee.reset();
  frame.call_depth = 0;
  frame.discard_result = 0;
  frame.bare_blocks = 0;
}

void FrameStack::add_spare() {
  slots_.emplace_back();
  slots_.back().stack.reserve(kFrameStackCapacity);
}

void FrameStack::push_back(Frame&& frame) {
  if (depth_ < slots_.size()) slots_[depth_] = std::move(frame);
  else slots_.push_back(std::move(frame));
  ++depth_;
}

void FrameStack::pop_back() {
  --depth_;
  Frame& left = slots_[depth_];
  left.stack.clear();
  left.locals.clear();
  reset_frame(left);
}

void FrameStack::clear() {
  while (depth_ > 0) pop_back();
  if (slots_.size() > kFramePoolLimit) slots_.resize(kFramePoolLimit);
}

void prepare_reset_frame(Frame& frame, const CodeRef& code) {
  if (code) {
    frame.locals.resize(static_cast<std::size_t>(code->nlocals), kNil);
    frame.code = code;
  } else {
    frame.locals.clear();
  }
}

namespace frame_exchange {

void release_rare_for_return(FrameRare& rare, structs::StructRegistry* registry) {
  release_rare_values(rare, registry);
  reset_rare(rare);
}

}  // namespace frame_exchange

void release_returned_frame(Frame& frame, structs::StructRegistry* registry) {
  frame_exchange::release_returned(frame, registry);
}

void release_in_place(Frame& frame, structs::StructRegistry* registry) {
  frame_release_values(frame, registry);
  // Cleared before reset_frame so that it never sees a value it would have to release.
  frame.stack.clear();
  frame.locals.clear();
  if (FrameRare* rare = frame.rare_state.get()) release_rare_values(*rare, registry);
  if (frame.callee) {
    release_value(registry, *frame.callee);
    frame.callee.reset();
  }
  reset_frame(frame);
}

void release_frame(FramePool& pool, Frame&& frame, structs::StructRegistry* registry) {
  release_in_place(frame, registry);
  if (pool.frames.size() < pool.limit) pool.frames.push_back(std::move(frame));
  // Otherwise the frame dies with this scope; its buffers go with it.
}

void frame_open_bare_blocks(Frame& frame) {
  if (frame.bare_blocks == 0) return;
  FrameRare& rare = frame.rare();
  for (; frame.bare_blocks > 0; --frame.bare_blocks)
    rare.saved_locals.push_back(BlockSnapshot{frame.locals.size(), rare.saved_values.size()});
}

void frame_save_locals(Frame& frame, std::size_t start) {
  assert(start <= frame.locals.size());
  frame_open_bare_blocks(frame);
  if (start > frame.locals.size()) start = frame.locals.size();
  // Trailing nil slots are left out: the restore sets every slot past the saved ones to nil
  // anyway. A block at the start of a function body (all its slots nil) saves nothing at all.
  std::size_t end = frame.locals.size();
  while (end > start && frame.locals[end - 1] == kNil) --end;
  FrameRare& rare = frame.rare();
  rare.saved_locals.push_back(BlockSnapshot{start, rare.saved_values.size()});
  for (std::size_t i = start; i < end; ++i) rare.saved_values.push_back(clone_value(frame.locals[i]));
}

void frame_restore_locals(Frame& frame, structs::StructRegistry* registry) {
  if (frame.bare_blocks > 0) {
    --frame.bare_blocks;
    return;
  }
  if (!frame.has_saved_locals()) return;
  FrameRare& rare = *frame.rare_state;
  const BlockSnapshot snapshot = rare.saved_locals.back();
  rare.saved_locals.pop_back();
  std::size_t j = snapshot.start;
  for (std::size_t i = snapshot.first; i < rare.saved_values.size(); ++i, ++j) {
    const Value saved = rare.saved_values[i];
    if (j < frame.locals.size()) {
      release_value(registry, frame.locals[j]);
      frame.locals[j] = saved;
    } else {
      release_value(registry, saved);
    }
  }
  rare.saved_values.resize(snapshot.first);
  for (; j < frame.locals.size(); ++j) {
    release_value(registry, frame.locals[j]);
    frame.locals[j] = kNil;
  }
}

}  // namespace velmor::vm
