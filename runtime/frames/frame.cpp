#include "runtime/frames/frame.h"


#include <algorithm>
#include <cassert>
#include <cstring>
#include <type_traits>
#include <utility>

#include "runtime/frames/frame_exchange.h"
#include "runtime/frames/func_slot.h"
#include "runtime/frames/native_scope.h"

namespace velmor::vm {
namespace {

// The first segment of a store is small (most runs are shallow); each later one doubles, up to
// a million values.
constexpr std::size_t kFirstSegmentValues = 4096;
constexpr std::size_t kSegmentDoublings = 8;

}  // namespace

void ValueStore::enter(std::size_t index, Value* top) {
  current_ = index;
  begin_ = segments_[index].values.get();
  end_ = begin_ + segments_[index].size;
  top_ = top;
}

Value* ValueStore::take_in_new_segment(std::size_t n) {
  const std::size_t next = segments_.empty() ? 0 : current_ + 1;
  if (!segments_.empty()) segments_[current_].resume = top_;
  const std::size_t size = std::max(n, kFirstSegmentValues << std::min(next, kSegmentDoublings));
  // The segments above the current one hold nothing live: one too small is made again.
  if (next == segments_.size()) segments_.emplace_back();
  Segment& segment = segments_[next];
  if (segment.size < n) {
    segment.values.reset(new Value[size]);
    segment.size = size;
  }
  enter(next, segment.values.get());
  Value* at = top_;
  top_ += n;
  return at;
}

void ValueStore::set_top_elsewhere(Value* p) {
  if (!p) return;
  for (std::size_t i = segments_.size(); i-- > 0;) {
    Value* begin = segments_[i].values.get();
    if (p >= begin && p <= begin + segments_[i].size) {
      enter(i, p);
      return;
    }
  }
}

void ValueStore::give_back(Value* p) {
  if (p < begin_ || p > end_) {
    set_top_elsewhere(p);
  } else if (p == begin_ && current_ > 0) {
    enter(current_ - 1, segments_[current_ - 1].resume);
  } else {
    top_ = p;
  }
}

void ValueStore::restore_elsewhere(Mark mark) {
  if (segments_.empty()) return;
  if (!mark.top) enter(0, segments_[0].values.get());
  else enter(mark.segment, mark.top);
}

void ValueStore::trim() {
  if (segments_.size() > current_ + 2) segments_.resize(current_ + 2);
}

ValueStore& detached_value_store() {
  static thread_local ValueStore store;
  return store;
}

void OperandStack::grow(std::size_t more) {
  ValueStore& store = store_ ? *store_ : detached_value_store();
  store_ = &store;
  const std::size_t n = size();
  const std::size_t cap = capacity();
  const std::size_t want = std::max({n + more, cap * 2, kFrameStackCapacity});
  // Nothing above the stack: its room grows where it is.
  if (limit_ && limit_ == store.top() && static_cast<std::size_t>(store.end() - limit_) >= want - cap) {
    store.take(want - cap);
    limit_ = base_ + want;
    return;
  }
  Value* at = store.take(want);
  for (std::size_t i = 0; i < n; ++i) at[i] = base_[i];
  base_ = at;
  top_ = at + n;
  limit_ = at + want;
}

void OperandStack::push_back_grown(Value v) {
  grow(1);
  *top_++ = v;
}

void LocalSlots::resize(std::size_t n, Value fill) {
  if (n <= size_) {
    size_ = static_cast<uint32_t>(n);
    return;
  }
  Value* block = new Value[n];
  for (std::size_t i = 0; i < size_; ++i) block[i] = data_[i];
  for (std::size_t i = size_; i < n; ++i) block[i] = fill;
  drop_owned();
  data_ = block;
  size_ = static_cast<uint32_t>(n);
  owned_ = 1;
}

namespace {

// Where the frame's window starts: its locals, when the stack still follows them.
Value* window_start(Frame& frame) {
  if (!frame.locals.owns_block() && frame.locals.data() &&
      frame.locals.data() + frame.locals.size() == frame.stack.data())
    return frame.locals.data();
  return frame.stack.data();
}

}  // namespace

void frame_take_window(Frame& frame, ValueStore& store, std::size_t nlocals) {
  Value* at = store.take(nlocals + kFrameStackCapacity);
  for (std::size_t i = 0; i < nlocals; ++i) at[i] = kNil;
  frame.locals.bind(at, nlocals);
  frame.stack.bind(&store, at + nlocals, at + nlocals + kFrameStackCapacity);
}



Frame new_frame(CodeRef code) {
  Frame frame;
  frame_take_window(frame, detached_value_store(), code ? code->nlocals : 0);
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

// The bodies of frame_release_values, frame_give_back_window and reset_frame, inlined into
// release_in_place, the road every finished first frame (a callback's among them) and pooled
// frame takes: three calls fewer there (callbacks 3,540 to 3,491 instructions per unit).
[[gnu::always_inline]] inline void release_values_of(Frame& frame, structs::StructRegistry* registry) {
  // Immediates, floats and function indexes own nothing: one test each, no call.
  for (Value v : frame.stack)
    if (value_detail::owns_reference(v)) release_value(registry, v);
  for (Value v : frame.locals)
    if (value_detail::owns_reference(v)) release_value(registry, v);
}

[[gnu::always_inline]] inline void give_back_window_of(Frame& frame) {
  ValueStore* store = frame.stack.store();
  if (store && frame.stack.limit() && frame.stack.limit() == store->top()) store->give_back(window_start(frame));
  frame.locals.clear();
  frame.stack.unbind();
}

[[gnu::always_inline]] inline void reset_header(Frame& frame) {
  frame.stack.unbind();
  frame.locals.clear();
  frame.ip = 0;
  frame.drop_code_and_closure();
  if (frame.rare_state) reset_rare(*frame.rare_state);
  frame.callee.reset();
  frame.call_depth = 0;
  frame.discard_result = 0;
  frame.bare_blocks = 0;
  frame.nil_block = 0;
}

// The values of the frame, its side record's and its callee, released; the header reset. The
// window is left as it is.
void release_owned(Frame& frame, structs::StructRegistry* registry) {
  release_values_of(frame, registry);
  frame.stack.clear();
  if (FrameRare* rare = frame.rare_state.get()) release_rare_values(*rare, registry);
  if (frame.callee) {
    release_value(registry, *frame.callee);
    frame.callee.reset();
  }
}

}  // namespace

void frame_give_back_window(Frame& frame) { give_back_window_of(frame); }

Frame reuse_frame(FramePool& pool, CodeRef code) {
  Frame frame;
  if (!pool.frames.empty()) {
    frame = std::move(pool.frames.back());
    pool.frames.pop_back();
  }
  frame_take_window(frame, pool.store, code ? code->nlocals : 0);
  frame.code = std::move(code);
  frame.ip = 0;
  return frame;
}

void frame_restart(Frame& frame, CodeRef code, structs::StructRegistry* registry) {
  ValueStore* store = frame.stack.store();
  Value* start = window_start(frame);
  release_owned(frame, registry);
  frame.locals.clear();
  frame.stack.unbind();
  reset_frame(frame);
  // The running frame lies above everything live: its window opens again where it started.
  if (!store) store = &detached_value_store();
  if (start) store->set_top(start);
  frame_take_window(frame, *store, code ? code->nlocals : 0);
  frame.code = std::move(code);
}

void frame_release_values(Frame& frame, structs::StructRegistry* registry) { release_values_of(frame, registry); }

void reset_frame(Frame& frame) { reset_header(frame); }

void FrameStack::scrub_spares() noexcept {
  Frame* spare = running_ ? top_ + 1 : top_;
  for (; spare < end_; ++spare) frame_detail::scrub(*spare);
}

void FrameStack::add_spare() {
  scrub_spares();
  // Growth would move the headers of the runs a nested run interrupted.
  if (base_index_ != 0 && slots_.size() == slots_.capacity()) park();
  slots_.emplace_back();
  refresh_bounds();
}

void FrameStack::park() {
  const std::size_t used = depth_ + (running_ ? 1 : 0);
  std::vector<Frame> own;
  own.reserve(std::max(2 * used + 2, kFramePoolLimit));
  for (Frame* frame = base_; frame != base_ + used; ++frame) own.push_back(std::move(*frame));
  parked_.push_back(std::move(slots_));
  slots_ = std::move(own);
  base_index_ = 0;
  refresh_bounds();
}

void FrameStack::restore_parked() noexcept {
  // The nested run released its frames: every slot of its vector is a spare.
  scrub_spares();
  slots_ = std::move(parked_.back());
  parked_.pop_back();
  end_ = slots_.data() + slots_.size();
}

void FrameStack::reserve(std::size_t n) {
  // Nothing may move under a nested run: only a stack without one reserves.
  assert(base_index_ == 0);
  scrub_spares();
  slots_.reserve(n);
  refresh_bounds();
}

void FrameStack::push_back(Frame&& frame) {
  if (top_ == end_) add_spare();
  frame_detail::scrub(*top_);
  *top_ = std::move(frame);
  ++depth_;
  refresh_bounds();
}

void FrameStack::pop_back() {
  --depth_;
  --top_;
  reset_frame(*top_);
}

void FrameStack::clear() {
  while (depth_ > 0) pop_back();
  scrub_spares();
  if (slots_.size() > base_index_ + kFramePoolLimit) slots_.resize(base_index_ + kFramePoolLimit);
  refresh_bounds();
}

Frame* FrameStack::enter_running(Frame& outer) {
  if (top_ == end_) add_spare();
  frame_detail::take_header(outer, *top_);
  running_ = true;
  return top_;
}

void FrameStack::leave_running(Frame& outer) noexcept {
  frame_detail::take_header(*top_, outer);
  running_ = false;
}

Frame* FrameStack::push_running_built(Frame&& callee) {
  Frame* entered = next_slot();
  frame_detail::scrub(*entered);
  *entered = std::move(callee);
  return entered;
}

namespace frame_exchange {

void release_rare_for_return(FrameRare& rare, structs::StructRegistry* registry) {
  // A pooled frame keeps its record, so a return from a frame slot that once needed one finds it
  // here on every call after, nearly always empty: then there is nothing to release or reset.
  if (rare.saved_locals.empty() && rare.saved_values.empty() && rare.handlers.empty() &&
      rare.active_exceptions.empty() && !rare.match_bindings && !rare.pending_unwind && !rare.super_proxy &&
      !rare.record_code) [[likely]]
    return;
  release_rare_values(rare, registry);
  reset_rare(rare);
}

}  // namespace frame_exchange

void release_returned_frame(Frame& frame, structs::StructRegistry* registry) {
  frame_exchange::release_returned(frame, registry);
  frame.callee.reset();
  if (frame.borrowed.on) frame.forget_borrowed();
  reset_frame(frame);
}

void release_in_place(Frame& frame, structs::StructRegistry* registry) {
  release_owned(frame, registry);
  give_back_window_of(frame);
  reset_header(frame);
}

void release_frame(FramePool& pool, Frame&& frame, structs::StructRegistry* registry) {
  release_in_place(frame, registry);
  if (pool.frames.size() < pool.limit) pool.frames.push_back(std::move(frame));
  // Otherwise the header dies with this scope.
}

namespace {

// The counted bare blocks as empty snapshots; the nil block, below every snapshot, stays.
void open_counted_bare_blocks(Frame& frame) {
  if (frame.bare_blocks == 0) return;
  FrameRare& rare = frame.rare();
  for (; frame.bare_blocks > 0; --frame.bare_blocks)
    rare.saved_locals.push_back(BlockSnapshot{frame.locals.size(), rare.saved_values.size()});
}

}  // namespace

void frame_open_bare_blocks(Frame& frame) {
  if (frame.nil_block != 0) {
    // The oldest open block: an empty snapshot ahead of the others, whose values keep their places.
    FrameRare& rare = frame.rare();
    rare.saved_locals.insert(rare.saved_locals.begin(), BlockSnapshot{frame.nil_block - 1u, 0});
    frame.nil_block = 0;
  }
  open_counted_bare_blocks(frame);
}

void frame_save_locals(Frame& frame, std::size_t start) {
  assert(start <= frame.locals.size());
  open_counted_bare_blocks(frame);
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
  if (!frame.has_saved_locals()) {
    frame_close_nil_block(frame, registry);
    return;
  }
  FrameRare& rare = *frame.rare_state;
  const BlockSnapshot snapshot = rare.saved_locals.back();
  rare.saved_locals.pop_back();
  std::size_t j = snapshot.start;
  for (std::size_t i = snapshot.first; i < rare.saved_values.size(); ++i, ++j) {
    const Value saved = rare.saved_values[i];
    if (j < frame.locals.size()) {
      if (value_detail::owns_reference(frame.locals[j])) release_value(registry, frame.locals[j]);
      frame.locals[j] = saved;
    } else {
      release_value(registry, saved);
    }
  }
  rare.saved_values.resize(snapshot.first);
  for (; j < frame.locals.size(); ++j) {
    if (value_detail::owns_reference(frame.locals[j])) release_value(registry, frame.locals[j]);
    frame.locals[j] = kNil;
  }
}

}  // namespace velmor::vm
