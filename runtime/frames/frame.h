// Frame: one activation record of the VM, and the per-VM pool that keeps finished frames for
// the next call. Calls are frequent and a frame owns several buffers, so a released frame is
// reset (values released, code and scope dropped) but keeps every buffer's capacity.
//
// Every Value a frame holds is owned by it, one reference per occurrence. A pooled frame keeps
// nothing alive: no code, no closure, no Python object. Frames belong to the thread running
// their VM; nothing here takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/code/code_object.h"
#include "runtime/value/py_ref.h"
#include "runtime/value/value.h"

namespace velmor::structs {
class StructRegistry;
}

namespace velmor::vm {

class NativeScope;

// The slots from `start` to the end of `locals`, saved when a block scope opens (PushBlock).
// The values themselves sit in the frame's `saved_values`, from `first` to the next snapshot's
// `first` (or its end): one buffer for every open block, whose capacity stays with the frame,
// so that opening and closing a block allocates nothing once the frame has run one.
struct BlockSnapshot {
  std::size_t start = 0;  // first local slot saved
  std::size_t first = 0;  // index of its first value in `saved_values`
};

enum class HandlerKind : uint8_t {
  Except = 0,   // pushed by SetupExcept
  Finally = 1,  // pushed by SetupFinally
};

// An active exception handler; owns nothing.
struct HandlerRecord {
  uint64_t target = 0;       // instruction index to continue at
  uint64_t stack_depth = 0;  // length of `stack` at setup
  uint64_t saved_depth = 0;  // length of `saved_locals` at setup
  HandlerKind kind = HandlerKind::Except;
};

struct ExceptionRecord {
  std::string type_name;
  std::string message;
  // The exception's own type name and those of its bases; CheckExcMatch tests membership.
  std::vector<std::string> type_names;
};

// The unwind a finally block interrupted, resumed by ResumeUnwind.
struct UnwindException {
  ExceptionRecord exception;  // raised again
};
struct UnwindForeign {
  std::string text;  // "<qualified type name>: <message>" of a non-VM exception
};
struct UnwindReturn {};  // the returned value stays on top of `stack`
struct UnwindBreak {};
struct UnwindContinue {};
using PendingUnwind = std::variant<UnwindException, UnwindForeign, UnwindReturn, UnwindBreak, UnwindContinue>;

inline constexpr std::size_t kFrameStackCapacity = 32;
inline constexpr std::size_t kFramePoolLimit = 64;

// What only some frames need: block snapshots, handlers, caught exceptions, a pending unwind,
// match captures, the `super` proxy. Made on first use, so that a plain call moves and resets
// a small frame; a pooled frame keeps its record (emptied) for the next user.
// A frame's operand stack.
using OperandStack = std::vector<Value>;

struct FrameRare {
  std::vector<BlockSnapshot> saved_locals;
  std::vector<Value> saved_values;  // the snapshots' values, oldest first; owned
  std::vector<HandlerRecord> handlers;             // innermost last
  std::vector<ExceptionRecord> active_exceptions;  // innermost last = current exception
  // Captures of the last successful match waiting for BindMatch: (local slot, owned value).
  std::optional<std::vector<std::pair<uint64_t, Value>>> match_bindings;
  std::optional<PendingUnwind> pending_unwind;
  PyRef super_proxy;  // what `super` denotes inside a method of a child type
  // The code whose name the frame's call record shows, kept while a tail call runs other code
  // in the frame.
  CodeRef record_code;
};

struct Frame {
  // The function value running here (tag 7 or 9); owned. Absent for module code and for code
  // run directly through execute_code / call_code.
  std::optional<Value> callee;
  OperandStack stack;  // operand stack; owns its values
  std::vector<Value> locals;  // exactly code->nlocals slots while in use; owns its values
  std::size_t ip = 0;
  // Records of `vm.call_stack` that belong to this frame and the frames below it (its own
  // record included). Returns and unwinding cut the call stack back to the running frame's
  // count, so frames entered without a record of their own never shorten a caller's.
  std::size_t call_depth = 0;
  CodeRef code;                          // present while in use, empty when pooled
  std::shared_ptr<NativeScope> closure;  // captured scope of the running closure, if any
  std::unique_ptr<FrameRare> rare_state; // see FrameRare; null until first needed
  // Set on frames whose return value the caller drops (struct initialisers).
  uint8_t discard_result = 0;
  // Blocks opened at the end of the locals (a function body whose names are all parameters)
  // have nothing to save or restore: the plain PushBlock only counts them, as empty snapshots
  // above every one in `saved_locals`. Whatever else looks at the snapshots first turns them
  // into real ones (frame_open_bare_blocks).
  uint32_t bare_blocks = 0;

  // The rare record, made when missing.
  FrameRare& rare() {
    if (!rare_state) rare_state = std::make_unique<FrameRare>();
    return *rare_state;
  }
  bool has_handlers() const { return rare_state && !rare_state->handlers.empty(); }
  bool has_saved_locals() const { return rare_state && !rare_state->saved_locals.empty(); }
  PyObject* super_proxy() const { return rare_state ? rare_state->super_proxy.get() : nullptr; }
};

// The source position of the instruction before `ip` (the one running, or the one that just
// left the frame): its line-table entry, 0 when the table has none.
inline uint32_t frame_start_byte(const Frame& frame) {
  if (!frame.code || frame.ip == 0) return 0;
  const std::vector<uint32_t>& table = frame.code->line_table;
  return frame.ip - 1 < table.size() ? table[frame.ip - 1] : 0;
}

namespace frame_detail {

// The owning members a call hands over (vectors, the code and closure references, the rare
// record) are plain pointer groups that do not point into themselves: their bytes change
// places, with no reference-count traffic and none of the generic swaps' temporaries.
template <class T>
inline void swap_bytes(T& a, T& b) noexcept {
  unsigned char t[sizeof(T)];
  std::memcpy(t, static_cast<void*>(&a), sizeof t);
  std::memcpy(static_cast<void*>(&a), static_cast<const void*>(&b), sizeof t);
  std::memcpy(static_cast<void*>(&b), t, sizeof t);
}

// `to` holds a spare (as release_returned_frame or reset_frame leave it: no values, no code,
// closure or callee, counters zero), which is what `from` must become: the two frames change
// places whole, buffers and owning pointers included (one block of bytes, no reference-count
// traffic).
inline void hand_over(Frame& from, Frame& to) noexcept { swap_bytes(from, to); }

}  // namespace frame_detail

// Finished frames kept for reuse, last released first. The VM reserves room for the limit
// when it is built; the pool starts empty.
struct FramePool {
  std::vector<Frame> frames;
  std::size_t limit = kFramePoolLimit;

  FramePool() { frames.reserve(kFramePoolLimit); }
};

// The suspended callers of the running frame, innermost last, used like a vector of frames.
// Below `size()` sit the callers; above it the stack keeps the frames of returned calls, emptied
// like pooled frames (nothing alive, buffers kept), so that a call exchanges the running frame
// with the next spare one (push_running) and a return exchanges it back (pop_into_running):
// buffers swapped, the other members moved one way, no moves through a pool. Frames never live inside the stack while they run.
class FrameStack {
 public:
  FrameStack() = default;
  FrameStack(FrameStack&&) noexcept = default;
  FrameStack& operator=(FrameStack&&) noexcept = default;
  FrameStack(const FrameStack&) = delete;
  FrameStack& operator=(const FrameStack&) = delete;

  std::size_t size() const { return depth_; }
  bool empty() const { return depth_ == 0; }
  Frame& operator[](std::size_t i) { return slots_[i]; }
  const Frame& operator[](std::size_t i) const { return slots_[i]; }
  Frame& front() { return slots_.front(); }
  const Frame& front() const { return slots_.front(); }
  Frame& back() { return slots_[depth_ - 1]; }
  const Frame& back() const { return slots_[depth_ - 1]; }
  Frame* begin() { return slots_.data(); }
  Frame* end() { return slots_.data() + depth_; }
  const Frame* begin() const { return slots_.data(); }
  const Frame* end() const { return slots_.data() + depth_; }
  void reserve(std::size_t n) { slots_.reserve(n); }

  void push_back(Frame&& frame);
  // Drops the innermost caller, which must hold no values (moved out or released): its
  // members are reset and it stays as a spare.
  void pop_back();
  // Drops every caller (each must hold no values) and the spares beyond the pool's limit.
  void clear();
  // The call: `running` goes onto the stack and a spare frame (reset: no code, no values, ip 0)
  // takes its place.
  void push_running(Frame& running) {
    // A spare keeps its locals as nil slots (release_returned_frame); whoever takes it sizes
    // them for its code.
    if (depth_ == slots_.size()) [[unlikely]]
      add_spare();
    frame_detail::hand_over(running, slots_[depth_]);
    ++depth_;
  }
  // The return: `running`, released and reset (reset_in_place), changes places with the
  // innermost caller.
  void pop_into_running(Frame& running) {
    --depth_;
    frame_detail::hand_over(slots_[depth_], running);
  }

 private:
  // A frame stack that has never been this deep gets one more spare.
  [[gnu::noinline, gnu::cold]] void add_spare();

  std::vector<Frame> slots_;
  std::size_t depth_ = 0;
};

// A fresh frame for the code: nlocals nil locals, an empty stack of capacity 32, ip 0.
Frame new_frame(CodeRef code);
// The most recently released frame, refilled for the code, or a new one when the pool is
// empty. The caller binds arguments and sets callee, closure and super_proxy.
Frame reuse_frame(FramePool& pool, CodeRef code);
// The same into a frame slot that was moved from (the running slot of a call): saves the moves
// of a frame built aside and moved in.
void reuse_frame_in_place(FramePool& pool, Frame& slot, CodeRef code);
// Releases everything the frame owns and resets it where it is (buffers kept).
void release_in_place(Frame& frame, structs::StructRegistry* registry);
// A returned frame emptied for the frame stack's spares: like release_in_place, but the locals
// keep their length as nil slots.
void release_returned_frame(Frame& frame, structs::StructRegistry* registry);
// Makes a reset frame ready for the code: nlocals nil locals, the code held.
void prepare_reset_frame(Frame& frame, const CodeRef& code);
// Releases everything the frame owns, then pools it (while the pool is under its limit) or
// frees it. `registry` releases struct words; null leaves them alone.
void release_frame(FramePool& pool, Frame&& frame, structs::StructRegistry* registry);
// Releases every value of `stack`, then of `locals`, in index order; lengths stay as they are.
void frame_release_values(Frame& frame, structs::StructRegistry* registry);
// Empties the frame for the pool; the values must have been released already.
void reset_frame(Frame& frame);
// PushBlock: snapshots (retaining) the slots from `start` to the end of `locals`.
// `start` must not exceed the number of locals.
void frame_save_locals(Frame& frame, std::size_t start);
// Turns the counted bare blocks into empty snapshots at the end of `saved_locals`.
void frame_open_bare_blocks(Frame& frame);
// PopBlock: puts the last snapshot back; slots beyond it become nil. No snapshot, or a bare
// block's: no change.
void frame_restore_locals(Frame& frame, structs::StructRegistry* registry);
// Drops the snapshots above the first `depth`, releasing their values through `release`
// (an unwind to a handler).
template <class Release>
void frame_drop_snapshots(FrameRare& rare, std::size_t depth, Release&& release) {
  // Innermost snapshot first, each one's values in slot order.
  while (rare.saved_locals.size() > depth) {
    const std::size_t first = rare.saved_locals.back().first;
    for (std::size_t i = first; i < rare.saved_values.size(); ++i) release(rare.saved_values[i]);
    rare.saved_values.resize(first);
    rare.saved_locals.pop_back();
  }
}

}  // namespace velmor::vm
