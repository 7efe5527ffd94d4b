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
#include "runtime/frames/parked_bindings.h"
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

// The operand-stack room a frame's window gets when it is made: a stack that needs more grows
// (out of line), in place when nothing lies above it, else moved to the top of the store.
inline constexpr std::size_t kFrameStackCapacity = 16;
inline constexpr std::size_t kFramePoolLimit = 64;

// The values of every live frame of a VM: locals and operand stacks, in segments that never move,
// so that a frame's pointers stay valid while frames above it come and go. A frame's window is
// its locals followed by its stack's room; a call's arguments stay where the caller pushed them
// and become the callee's first locals. `top()` is above every live value: a window taken there
// (a first frame, a frame built aside, a run nested in an instruction) overlaps nothing. A new
// segment is made only when the current one lacks room; segments are kept for the next use.
// The store owns no value: frames do. One store per VM (threads run their own VMs).
class ValueStore {
 public:
  ValueStore() = default;
  ValueStore(const ValueStore&) = delete;
  ValueStore& operator=(const ValueStore&) = delete;

  Value* top() const { return top_; }
  // The end of the segment holding the top: a window ending beyond it must be taken elsewhere.
  Value* end() const { return end_; }
  // `n` slots at the top, which moves past them.
  Value* take(std::size_t n) {
    if (static_cast<std::size_t>(end_ - top_) < n) [[unlikely]]
      return take_in_new_segment(n);
    Value* at = top_;
    top_ += n;
    return at;
  }
  // The top moves to `p`, the end of the running frame's window (which nothing live lies
  // above), in the current segment or a lower one.
  void set_top(Value* p) {
    if (p >= begin_ && p <= end_) [[likely]]
      top_ = p;
    else
      set_top_elsewhere(p);
  }
  // set_top for a `p` known to lie in the current segment: beyond the running frame's stack
  // end and no further than end().
  void set_top_in_segment(Value* p) { top_ = p; }
  // The top moves back to `p`, the start of a window that was taken at the top and is given up.
  void give_back(Value* p);

  // Where the top stands, kept by a run to put it back when the run ends.
  struct Mark {
    Value* top = nullptr;
    std::size_t segment = 0;
  };
  Mark mark() const { return Mark{top_, current_}; }
  // Most runs end in the segment they started in (a callback's always): the top alone moves.
  void restore(Mark mark) {
    if (mark.top && mark.segment == current_) [[likely]] {
      top_ = mark.top;
      return;
    }
    restore_elsewhere(mark);
  }
  std::size_t segment_count() const { return segments_.size(); }
  // Frees the segments above the current one (after a deep run).
  void trim();

 private:
  struct Segment {
    std::unique_ptr<Value[]> values;
    std::size_t size = 0;
    Value* resume = nullptr;  // the top when the segment above was entered
  };
  [[gnu::noinline]] Value* take_in_new_segment(std::size_t n);
  [[gnu::noinline]] void set_top_elsewhere(Value* p);
  void enter(std::size_t index, Value* top);
  void restore_elsewhere(Mark mark);

  std::vector<Segment> segments_;
  std::size_t current_ = 0;
  Value* begin_ = nullptr;
  Value* top_ = nullptr;
  Value* end_ = nullptr;
};

// The store of frames made outside any VM (tests, tools): one per thread.
ValueStore& detached_value_store();

// A frame's operand stack: a window on the store from `data()` to the stack's limit, used like a
// vector of values. A push past the limit grows the window (cold); pops below the base are the
// callers' business (the arms test `empty()`).
class OperandStack {
 public:
  using value_type = Value;
  using size_type = std::size_t;
  using reference = Value&;
  using const_reference = const Value&;
  using iterator = Value*;
  using const_iterator = const Value*;

  OperandStack() = default;
  OperandStack(const OperandStack&) = delete;
  OperandStack& operator=(const OperandStack&) = delete;
  OperandStack(OperandStack&& other) noexcept
      : base_(other.base_), top_(other.top_), limit_(other.limit_), store_(other.store_) {
    other.base_ = other.top_ = other.limit_ = nullptr;
  }
  OperandStack& operator=(OperandStack&& other) noexcept {
    base_ = other.base_;
    top_ = other.top_;
    limit_ = other.limit_;
    store_ = other.store_;
    other.base_ = other.top_ = other.limit_ = nullptr;
    return *this;
  }

  std::size_t size() const { return static_cast<std::size_t>(top_ - base_); }
  bool empty() const { return top_ == base_; }
  std::size_t capacity() const { return static_cast<std::size_t>(limit_ - base_); }
  Value& operator[](std::size_t i) { return base_[i]; }
  const Value& operator[](std::size_t i) const { return base_[i]; }
  Value* data() { return base_; }
  const Value* data() const { return base_; }
  Value* begin() { return base_; }
  Value* end() { return top_; }
  const Value* begin() const { return base_; }
  const Value* end() const { return top_; }
  Value& front() { return *base_; }
  Value& back() { return top_[-1]; }
  const Value& back() const { return top_[-1]; }

  // The store sits in each branch, as a vector's push does: the hot one keeps `top_` in a
  // register.
  void push_back(Value v) {
    if (top_ != limit_) [[likely]] {
      *top_ = v;
      ++top_;
    } else {
      push_back_grown(v);
    }
  }
  void emplace_back(Value v) { push_back(v); }
  void pop_back() { --top_; }
  void clear() { top_ = base_; }
  // Shrinking drops the values above `n` without releasing them, as a vector of words does.
  void resize(std::size_t n, Value fill = kNil) {
    if (n <= size()) {
      top_ = base_ + n;
      return;
    }
    reserve(n);
    while (top_ < base_ + n) *top_++ = fill;
  }
  void reserve(std::size_t n) {
    if (n > capacity()) grow(n - size());
  }

  // The window: values from `base` up, room up to `limit`, in `store`.
  void bind(ValueStore* store, Value* base, Value* limit) {
    store_ = store;
    base_ = top_ = base;
    limit_ = limit;
  }
  void unbind() { base_ = top_ = limit_ = nullptr; }
  ValueStore* store() const { return store_; }
  Value* limit() const { return limit_; }
  // Cuts the stack back to `p` (a call leaves its callee word and arguments to the callee).
  void cut_to(Value* p) { top_ = p; }

 private:
  [[gnu::noinline, gnu::cold]] void grow(std::size_t more);
  [[gnu::noinline, gnu::cold]] void push_back_grown(Value v);

  Value* base_ = nullptr;
  Value* top_ = nullptr;
  Value* limit_ = nullptr;
  ValueStore* store_ = nullptr;
};

// A frame's locals: `size()` slots, a window on the store (or, after a store into a slot the code
// did not count, a block of their own). Owns its values through the frame.
class LocalSlots {
 public:
  using value_type = Value;
  using iterator = Value*;
  using const_iterator = const Value*;

  LocalSlots() = default;
  LocalSlots(const LocalSlots&) = delete;
  LocalSlots& operator=(const LocalSlots&) = delete;
  LocalSlots(LocalSlots&& other) noexcept : data_(other.data_), size_(other.size_), owned_(other.owned_) {
    other.data_ = nullptr;
    other.size_ = 0;
    other.owned_ = 0;
  }
  LocalSlots& operator=(LocalSlots&& other) noexcept {
    if (this != &other) {
      drop_owned();
      data_ = other.data_;
      size_ = other.size_;
      owned_ = other.owned_;
      other.data_ = nullptr;
      other.size_ = 0;
      other.owned_ = 0;
    }
    return *this;
  }
  ~LocalSlots() { drop_owned(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Value& operator[](std::size_t i) { return data_[i]; }
  const Value& operator[](std::size_t i) const { return data_[i]; }
  Value* data() { return data_; }
  const Value* data() const { return data_; }
  Value* begin() { return data_; }
  Value* end() { return data_ + size_; }
  const Value* begin() const { return data_; }
  const Value* end() const { return data_ + size_; }
  Value& front() { return data_[0]; }
  Value& back() { return data_[size_ - 1]; }
  bool owns_block() const { return owned_ != 0; }

  void bind(Value* data, std::size_t n) {
    if (owned_) [[unlikely]]
      drop_owned();
    data_ = data;
    size_ = static_cast<uint32_t>(n);
  }
  void clear() { bind(nullptr, 0); }
  // bind() over members that hold stale bytes (a header whose owner moved it elsewhere): nothing
  // is given back.
  void bind_fresh(Value* data, std::size_t n) {
    data_ = data;
    size_ = static_cast<uint32_t>(n);
    owned_ = 0;
  }
  // Growing moves the slots to a block of their own (code that names a slot beyond its count);
  // shrinking drops the slots above `n` without releasing them.
  void resize(std::size_t n, Value fill = kNil);

 private:
  void drop_owned() {
    if (owned_) delete[] data_;
    owned_ = 0;
  }

  Value* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t owned_ = 0;
};

// What only some frames need: block snapshots, handlers, caught exceptions, a pending unwind,
// match captures, the `super` proxy. Made on first use, so that a plain call moves and resets
// a small frame; a pooled frame keeps its record (emptied) for the next user.
struct FrameRare {
  std::vector<BlockSnapshot> saved_locals;
  std::vector<Value> saved_values;  // the snapshots' values, oldest first; owned
  std::vector<HandlerRecord> handlers;             // innermost last
  std::vector<ExceptionRecord> active_exceptions;  // innermost last = current exception
  // Captures of the last successful match waiting for BindMatch: (local slot, owned value).
  ParkedBindings match_bindings;
  std::optional<PendingUnwind> pending_unwind;
  PyRef super_proxy;  // what `super` denotes inside a method of a child type
  // The code whose name the frame's call record shows, kept while a tail call runs other code
  // in the frame.
  CodeRef record_code;
};

// The function value a frame runs (tag 7 or 9), or none. None is the word 0 (the float 0.0,
// never a function value), so that it takes one word of the header, not two.
class CalleeWord {
 public:
  CalleeWord() = default;
  explicit CalleeWord(Value v) : bits_(v.bits) {}
  CalleeWord& operator=(Value v) {
    bits_ = v.bits;
    return *this;
  }
  CalleeWord& operator=(const std::optional<Value>& v) {
    bits_ = v ? v->bits : 0;
    return *this;
  }
  explicit operator bool() const { return bits_ != 0; }
  Value operator*() const { return Value{bits_}; }
  void reset() { bits_ = 0; }
  // The word, moved out (none stays).
  std::optional<Value> take() {
    if (bits_ == 0) return std::nullopt;
    return Value{std::exchange(bits_, uint64_t{0})};
  }

 private:
  uint64_t bits_ = 0;
};

// Set while a frame's `code` and `closure` are its callee closure cell's own, copied without
// taking references: the cell, which the frame's `callee` holds, keeps both alive (a cell's code
// and scope never change). A frame moved elsewhere takes the mark with it.
struct BorrowMark {
  uint8_t on = 0;
  BorrowMark() = default;
  BorrowMark(BorrowMark&& other) noexcept : on(std::exchange(other.on, uint8_t{0})) {}
  BorrowMark& operator=(BorrowMark&& other) noexcept {
    on = std::exchange(other.on, uint8_t{0});
    return *this;
  }
};

// The method object a struct method's frame was entered from at an adapted call site, whose
// code and closure the frame borrows (BorrowMark set): one count of the interpreter's own (no
// atomic operation, the interpreter lock held) keeps both alive, as a redefinition of the type
// may drop the method from its table while the method runs. Null for every other frame.
struct MethodHold {
  PyObject* method = nullptr;
  MethodHold() = default;
  MethodHold(MethodHold&& other) noexcept : method(std::exchange(other.method, nullptr)) {}
  MethodHold& operator=(MethodHold&& other) noexcept {
    std::swap(method, other.method);
    return *this;
  }
  // The count given back; the method (and so the borrowed code) may be gone after it.
  void drop() noexcept {
    if (PyObject* held = std::exchange(method, nullptr)) [[unlikely]]
      Py_DECREF(held);
  }
};

struct Frame {
  Frame() = default;
  Frame(Frame&&) noexcept = default;
  Frame& operator=(Frame&& other) noexcept {
    if (this != &other) {
      this->~Frame();
      ::new (static_cast<void*>(this)) Frame(std::move(other));
    }
    return *this;
  }
  ~Frame() {
    if (borrowed.on) forget_borrowed();
    held_method.drop();
  }

  // The function value running here (tag 7 or 9); owned. Absent for module code and for code
  // run directly through execute_code / call_code.
  CalleeWord callee;
  OperandStack stack;  // operand stack, a window above the locals; owns its values
  LocalSlots locals;   // exactly code->nlocals slots while in use; owns its values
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
  BorrowMark borrowed;  // code and closure taken from the callee cell uncounted
  // The outermost block, when all its slots were nil as it opened and nothing else was open
  // (no block, no handler): its first slot plus one, 0 for none. Closing it only sets those
  // slots back to nil, so it needs no snapshot and no rare record; blocks opened inside it go
  // above it as usual. Only code that makes no closures opens one (the mark of the VM's copy,
  // core/vm/run_bytecode_blocks.h): capturing reads the snapshots directly. Whatever else looks
  // at the snapshots first turns it into a real one (frame_open_bare_blocks). Two bytes, in the
  // header's padding: a block starting beyond the first 65,534 slots takes the general road.
  uint16_t nil_block = 0;
  // Blocks opened at the end of the locals (a function body whose names are all parameters)
  // have nothing to save or restore: the plain PushBlock only counts them, as empty snapshots
  // above every one in `saved_locals`. Whatever else looks at the snapshots first turns them
  // into real ones (frame_open_bare_blocks).
  uint32_t bare_blocks = 0;
  MethodHold held_method;  // what keeps borrowed code and closure of a method alive

  // Code and closure emptied (borrowed ones are simply forgotten, their method given back) and
  // the mark cleared.
  void drop_code_and_closure() noexcept {
    if (borrowed.on) {
      forget_borrowed();
      held_method.drop();
    } else {
      code.reset();
      if (closure) closure.reset();
    }
  }
  // Borrowed code and closure: the frame leaves them to the cell without giving anything back.
  void forget_borrowed() noexcept {
    ::new (static_cast<void*>(&code)) CodeRef();
    ::new (static_cast<void*>(&closure)) std::shared_ptr<NativeScope>();
    borrowed.on = 0;
  }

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

// A run's first frame moves into the frame stack's running slot and back (and, outside a run,
// a return hands a caller's header to the frame off the stack): the members are plain pointer
// groups that do not point into themselves, so their bytes move, with no reference-count
// traffic. `to` must own nothing (code, closure and callee empty, no block of locals) but may
// keep a rare record, which goes to `from` in exchange, emptied as it is. `from` is left owning
// nothing: its other members keep stale bytes, which whoever uses it next sets. A header is
// 8-aligned only, wherever it stands.
inline void copy_header_bytes(Frame& to, const Frame& from) noexcept {
  std::memcpy(static_cast<void*>(&to), static_cast<const void*>(&from), sizeof(Frame));
}

// The header bytes of `from` go to `to`, and `to`'s rare record (emptied) to `from`, whose
// other members keep stale bytes: the caller makes them again (or scrubs them) before anything
// reads or destroys them.
inline void take_header(Frame& from, Frame& to) noexcept {
  FrameRare* spare = to.rare_state.release();
  copy_header_bytes(to, from);
  ::new (static_cast<void*>(&from.rare_state)) std::unique_ptr<FrameRare>(spare);
}

// The owning members of a header left with stale bytes made empty, its rare record kept.
inline void scrub(Frame& frame) noexcept {
  ::new (static_cast<void*>(&frame.callee)) CalleeWord();
  ::new (static_cast<void*>(&frame.locals)) LocalSlots();
  ::new (static_cast<void*>(&frame.code)) CodeRef();
  ::new (static_cast<void*>(&frame.closure)) std::shared_ptr<NativeScope>();
  frame.borrowed.on = 0;
  frame.held_method.method = nullptr;
}

}  // namespace frame_detail

// The window of a frame entered from a running frame whose operand stack ends at `at`: its
// locals start at `at`, where the first `kept` of them already are (arguments left in place),
// the others become nil, and its stack's room follows. When the store's segment lacks room, the
// window is taken in the next one and the kept values are copied there.
// The frame's locals and stack are bound afresh: their members may hold the stale bytes of a
// frame that returned from its slot (FrameStack::push_running_into_spare), or be empty.
// The running frame's stack lies in the store's current segment, so `at` does too.
inline void frame_open_window_at(Frame& frame, ValueStore& store, Value* locals, std::size_t nlocals,
                                 std::size_t kept) {
  const std::size_t need = nlocals + kFrameStackCapacity;
  for (std::size_t i = kept; i < nlocals; ++i) locals[i] = kNil;
  frame.locals.bind_fresh(locals, nlocals);
  frame.stack.bind(&store, locals + nlocals, locals + need);
}

// frame_open_window where the store's current segment has the room from `at` (the window
// fits there, which the caller tested).
inline void frame_open_window_in_room(Frame& frame, ValueStore& store, Value* at, std::size_t nlocals,
                                      std::size_t kept) {
  store.set_top_in_segment(at + nlocals + kFrameStackCapacity);
  frame_open_window_at(frame, store, at, nlocals, kept);
}

inline void frame_open_window(Frame& frame, ValueStore& store, Value* at, std::size_t nlocals, std::size_t kept) {
  const std::size_t need = nlocals + kFrameStackCapacity;
  if (static_cast<std::size_t>(store.end() - at) >= need) [[likely]] {
    frame_open_window_in_room(frame, store, at, nlocals, kept);
    return;
  }
  Value* locals = store.take(need);  // the top is past the window already
  for (std::size_t i = 0; i < kept; ++i) locals[i] = at[i];
  frame_open_window_at(frame, store, locals, nlocals, kept);
}

// Finished frames kept for reuse, last released first, and the value store their windows are
// taken from. The VM reserves room for the limit when it is built; the pool starts empty.
struct FramePool {
  std::vector<Frame> frames;
  std::size_t limit = kFramePoolLimit;
  ValueStore store;

  FramePool() { frames.reserve(kFramePoolLimit); }
};

// The suspended callers of the running frame, innermost last, used like a vector of frames,
// and, while a run is in progress, the running frame itself in the slot above them. A call
// makes the next slot the running one and a return goes back a slot: no header moves. Below
// `size()` sit the callers' headers (their values stay in their windows on the store); above
// the running slot the stack keeps spare headers of returned calls. Of a spare only the rare
// record counts: a return leaves the other members with the bytes of the frame that ran there,
// and they are scrubbed wherever the vector may move or destroy spares (out of line, never on a
// call or a return). A call that needs a spare the vector lacks moves every header (the running
// one too): the call's callers hold on to the slot the call returns, never to an earlier one.
class FrameStack {
 public:
  FrameStack() = default;
  FrameStack(FrameStack&& other) noexcept
      : slots_(std::move(other.slots_)), parked_(std::move(other.parked_)),
        base_index_(std::exchange(other.base_index_, 0)), depth_(std::exchange(other.depth_, 0)),
        base_(std::exchange(other.base_, nullptr)), top_(std::exchange(other.top_, nullptr)),
        end_(std::exchange(other.end_, nullptr)), running_(std::exchange(other.running_, false)) {}
  FrameStack& operator=(FrameStack&& other) noexcept {
    if (this != &other) {
      scrub_spares();
      slots_ = std::move(other.slots_);
      parked_ = std::move(other.parked_);
      base_index_ = std::exchange(other.base_index_, 0);
      depth_ = std::exchange(other.depth_, 0);
      base_ = std::exchange(other.base_, nullptr);
      top_ = std::exchange(other.top_, nullptr);
      end_ = std::exchange(other.end_, nullptr);
      running_ = std::exchange(other.running_, false);
    }
    return *this;
  }
  FrameStack(const FrameStack&) = delete;
  FrameStack& operator=(const FrameStack&) = delete;
  ~FrameStack() { scrub_spares(); }
  // Every header stays where it is, spares too: nothing is scrubbed.
  void swap(FrameStack& other) noexcept {
    slots_.swap(other.slots_);
    parked_.swap(other.parked_);
    std::swap(base_index_, other.base_index_);
    std::swap(depth_, other.depth_);
    std::swap(base_, other.base_);
    std::swap(top_, other.top_);
    std::swap(end_, other.end_);
    std::swap(running_, other.running_);
  }

  // The callers of the run in progress: a run nested in an instruction of another (nest) sees
  // only its own.
  std::size_t size() const { return depth_; }
  bool empty() const { return depth_ == 0; }
  Frame& operator[](std::size_t i) { return base_[i]; }
  const Frame& operator[](std::size_t i) const { return base_[i]; }
  Frame& front() { return *base_; }
  const Frame& front() const { return *base_; }
  Frame& back() { return top_[-1]; }
  const Frame& back() const { return top_[-1]; }
  Frame* begin() { return base_; }
  Frame* end() { return top_; }
  const Frame* begin() const { return base_; }
  const Frame* end() const { return top_; }
  void reserve(std::size_t n);

  // Outside a run: `frame` becomes the innermost caller.
  void push_back(Frame&& frame);
  // Outside a run: drops the innermost caller, which must hold no values (moved out or
  // released): its members are reset and it stays as a spare.
  void pop_back();
  // Drops every caller (each must hold no values) and the spares beyond the pool's limit.
  void clear();

  // A run nested in an instruction of the run in progress (a Velmor function that Python calls
  // back) starts on the slots above that run's running frame, with no callers of its own, and
  // its first frame's return ends it, as at the bottom of a stack of its own. The interrupted
  // run's headers stay where they are, its loop and the instruction holding on to the running
  // one: a call of the nested run that needs a slot beyond the vector's room moves the nested
  // run's frames to a vector of their own instead of moving every header (park). unnest gives
  // the interrupted run its stack again, once the nested run has released all its frames.
  struct Nesting {
    Frame* base;
    Frame* top;
    std::size_t base_index;
    std::size_t depth;
  };
  // Only while a run is in progress (has_running()).
  Nesting nest() noexcept {
    const Nesting below{base_, top_, base_index_, depth_};
    base_index_ += depth_ + 1;
    base_ = top_ + 1;
    top_ = base_;
    depth_ = 0;
    running_ = false;
    return below;
  }
  void unnest(const Nesting& below) noexcept {
    // Each nest adds at least the running slot to the base: only a park brings it back to 0.
    if (base_index_ == 0) [[unlikely]]
      restore_parked();
    base_ = below.base;
    top_ = below.top;
    base_index_ = below.base_index;
    depth_ = below.depth;
    running_ = true;
  }

  // A run starts: `outer`'s header goes into the running slot, and `outer` keeps stale bytes
  // (and the slot's spare rare record) until leave_running gives the running header back.
  Frame* enter_running(Frame& outer);
  // A run ends: the running header (whichever frame runs then) goes back to `outer`.
  void leave_running(Frame& outer) noexcept;
  // A run starts on a frame made where it runs: the running slot, emptied (no code, no values,
  // ip 0, call depth 0, its rare record kept), which the caller gives a window, code and
  // arguments. No header moves in or out.
  Frame* enter_running_in_place() {
    if (top_ == end_) [[unlikely]]
      add_spare();
    frame_detail::scrub(*top_);
    reset_entry_marks(*top_);
    top_->call_depth = 0;
    running_ = true;
    return top_;
  }
  // The run begun by enter_running_in_place ends, its first frame (the running one again)
  // released in place: the slot stays as a spare.
  void leave_running_in_place() noexcept { running_ = false; }
  bool has_running() const { return running_; }
  // The running frame of the run in progress.
  Frame& running() { return *top_; }

  // The call: the running frame becomes the innermost caller where it stands, and the next slot
  // runs, emptied (no code, no values, ip 0); the caller gives it a window, code, call depth and
  // callee.
  Frame* push_running() {
    Frame* entered = next_slot();
    frame_detail::scrub(*entered);
    reset_entry_marks(*entered);
    return entered;
  }
  // push_running for a frame built aside (`callee`), which the next slot takes.
  Frame* push_running_built(Frame&& callee);
  // The direct call, where has_spare() said the next slot is there: an entry that makes every
  // member of the new header but its rare record at once (its callee, code and closure in place,
  // its locals and stack by frame_open_window_in_room, its ip and its marks: discard_result,
  // borrowed, nil_block, bare_blocks, in that order, which lets the compiler write them as one
  // word). Until then they hold the stale bytes of a frame that returned from there.
  bool has_spare() const { return top_ + 1 != end_; }
  Frame* push_running_into_spare() {
    ++depth_;
    return ++top_;
  }
  // Outside a run, the return into `outer` (a frame off the stack whose values were released
  // and whose owning members were emptied): the innermost caller's header moves into it.
  void pop_into(Frame& outer) noexcept {
    --top_;
    --depth_;
    frame_detail::take_header(*top_, outer);
  }
  // The return: the running frame, whose values were released and whose owning members were
  // emptied or given up (frame_exchange::release_returned), stays behind as a spare, and the
  // innermost caller runs again.
  Frame* pop_to_caller() {
    --depth_;
    return --top_;
  }

 private:
  static void reset_entry_marks(Frame& running) {
    running.ip = 0;
    running.discard_result = 0;
    running.nil_block = 0;
    running.bare_blocks = 0;
  }
  // The slot above the running one, a spare added when the stack has never been this deep.
  Frame* next_slot() {
    if (top_ + 1 == end_) [[unlikely]]
      add_spare();
    ++depth_;
    return ++top_;
  }
  // A frame stack that has never been this deep gets one more spare.
  [[gnu::noinline, gnu::cold]] void add_spare();
  // The nested run's frames, from base_, moved to a vector of their own, which the stack uses
  // from then on; the vector they leave waits in parked_ until the nested run ends.
  void park();
  // Back on the vector the nested run's frames left when they were parked, their own dropped.
  [[gnu::noinline, gnu::cold]] void restore_parked() noexcept;
  // Every spare made a valid empty header again (its rare record kept).
  void scrub_spares() noexcept;
  // base_, top_ and end_ after the vector changed.
  void refresh_bounds() noexcept {
    base_ = slots_.data() + base_index_;
    top_ = base_ + depth_;
    end_ = slots_.data() + slots_.size();
  }

  std::vector<Frame> slots_;
  // The vectors of runs that a nested run interrupted, when it outgrew theirs (park).
  std::vector<std::vector<Frame>> parked_;
  std::size_t base_index_ = 0;  // the slot of the first caller of the run in progress
  std::size_t depth_ = 0;
  Frame* base_ = nullptr;  // slots_.data() + base_index_
  Frame* top_ = nullptr;   // base_ + depth_: the running frame in a run, else the next one
  Frame* end_ = nullptr;   // the end of slots_
  bool running_ = false;   // a run's frame is in the slot at top_
};

// A window of nlocals nil locals and the stack's room, taken at the top of `store`.
void frame_take_window(Frame& frame, ValueStore& store, std::size_t nlocals);
// Gives the frame's window back to its store when nothing was taken above it (a frame that
// ends as the topmost thing of its store); otherwise the window is simply left, and the store's
// top comes down when the frames below it return. The frame's windows become empty.
void frame_give_back_window(Frame& frame);
// A fresh frame for the code, its window taken from this thread's detached store: nlocals nil
// locals, an empty stack, ip 0. For frames made outside a VM.
Frame new_frame(CodeRef code);
// The most recently released frame header (or a new one when the pool is empty), with a window
// for the code taken at the top of the pool's store. The caller binds arguments and sets
// callee, closure and super_proxy.
Frame reuse_frame(FramePool& pool, CodeRef code);
// The running frame starts over with other code (a tail call): its values released, its window
// opened again where it starts, for the new code.
void frame_restart(Frame& frame, CodeRef code, structs::StructRegistry* registry);
// Releases everything the frame owns, gives its window back (frame_give_back_window) and
// resets it where it is.
void release_in_place(Frame& frame, structs::StructRegistry* registry);
// A returned frame's values released and its header emptied (its window is left to the caller).
void release_returned_frame(Frame& frame, structs::StructRegistry* registry);
// Releases everything the frame owns, then pools its header (while the pool is under its
// limit). `registry` releases struct words; null leaves them alone.
void release_frame(FramePool& pool, Frame&& frame, structs::StructRegistry* registry);
// Releases every value of `stack`, then of `locals`, in index order; lengths stay as they are.
void frame_release_values(Frame& frame, structs::StructRegistry* registry);
// Empties the frame for the pool; the values must have been released already.
void reset_frame(Frame& frame);
// PushBlock: snapshots (retaining) the slots from `start` to the end of `locals`.
// `start` must not exceed the number of locals.
void frame_save_locals(Frame& frame, std::size_t start);
// Turns the nil block into the first snapshot of `saved_locals` and the counted bare blocks
// into empty snapshots at its end.
void frame_open_bare_blocks(Frame& frame);
// PopBlock: puts the last snapshot back; slots beyond it become nil. No snapshot, or a bare
// block's: no change.
void frame_restore_locals(Frame& frame, structs::StructRegistry* registry);
// The nil block, opened when the marked PushBlock finds it can be (see Frame::nil_block).
// `start` must be below the number of locals.
inline bool frame_open_nil_block(Frame& frame, std::size_t start) {
  if ((frame.nil_block | frame.bare_blocks) != 0 || start >= UINT16_MAX) return false;
  if (const FrameRare* rare = frame.rare_state.get(); rare && (!rare->saved_locals.empty() || !rare->handlers.empty()))
    return false;
  const Value* slots = frame.locals.data();
  const std::size_t n = frame.locals.size();
  for (std::size_t i = start; i < n; ++i)
    if (slots[i] != kNil) return false;
  frame.nil_block = static_cast<uint16_t>(start + 1);
  return true;
}
// Closes the nil block when it is the innermost open block: its slots back to nil.
inline bool frame_close_nil_block(Frame& frame, structs::StructRegistry* registry) {
  if (frame.nil_block == 0 || frame.bare_blocks != 0 || frame.has_saved_locals()) return false;
  const std::size_t start = frame.nil_block - 1u;
  frame.nil_block = 0;
  Value* slots = frame.locals.data();
  std::size_t n = frame.locals.size();
  for (std::size_t j = start; j < n; ++j) {
    const Value old = slots[j];
    slots[j] = kNil;
    if (value_detail::owns_reference(old)) [[unlikely]] {
      release_value(registry, old);
      // What the release ran may have moved the slots.
      slots = frame.locals.data();
      n = frame.locals.size();
    }
  }
  return true;
}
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
