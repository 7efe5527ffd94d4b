// CallRecord and CallRecordStack: the Velmor calls in progress, one record per entered frame,
// which error contexts, the debugger and the trace hooks read. Every call pushes a record and
// every return cuts the stack back, so both are a few instructions: records are trivially
// copyable, a push writes the record once where it stands, and a cut is one compare and one
// store. Only growth leaves the hot path. The stack never runs Python code nor owns a name's
// bytes: each record views its code object's name, which the callee's frame keeps alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velmor::vm {

// One Velmor call in progress: the callee's code name and the byte offset of the call. The name
// is a view of the code object's own, which the callee's frame keeps alive while the record
// exists (through a tail call too: FrameRare::record_code).
struct CallRecord {
  CallRecord() = default;
  CallRecord(std::string_view name, uint32_t start_byte)
      : name_data(name.data()), name_size(static_cast<uint32_t>(name.size())), start_byte(start_byte) {}
  std::string_view name() const { return {name_data, name_size}; }

  // The name's bytes and length apart, so that a record is two words (a call pushes one).
  const char* name_data = nullptr;
  uint32_t name_size = 0;
  uint32_t start_byte = 0;
};
static_assert(sizeof(CallRecord) == 16);
// Growth moves records with realloc and a cut forgets them without a destructor.
static_assert(std::is_trivially_copyable_v<CallRecord> && std::is_trivially_destructible_v<CallRecord>);

class CallRecordStack {
 public:
  CallRecordStack() = default;
  CallRecordStack(CallRecordStack&& other) noexcept
      : block_(std::exchange(other.block_, nullptr)), begin_(std::exchange(other.begin_, nullptr)),
        top_(std::exchange(other.top_, nullptr)), end_(std::exchange(other.end_, nullptr)) {}
  CallRecordStack& operator=(CallRecordStack&& other) noexcept {
    if (this != &other) {
      release();
      block_ = std::exchange(other.block_, nullptr);
      begin_ = std::exchange(other.begin_, nullptr);
      top_ = std::exchange(other.top_, nullptr);
      end_ = std::exchange(other.end_, nullptr);
    }
    return *this;
  }
  CallRecordStack(const CallRecordStack&) = delete;
  CallRecordStack& operator=(const CallRecordStack&) = delete;
  ~CallRecordStack() { release(); }
  void swap(CallRecordStack& other) noexcept {
    std::swap(block_, other.block_);
    std::swap(begin_, other.begin_);
    std::swap(top_, other.top_);
    std::swap(end_, other.end_);
  }

  std::size_t size() const { return static_cast<std::size_t>(top_ - begin_); }
  bool empty() const { return top_ == begin_; }
  // Records the buffer holds, those below a nested run's included.
  std::size_t capacity() const { return static_cast<std::size_t>(end_ - block_); }
  CallRecord& operator[](std::size_t i) { return begin_[i]; }
  const CallRecord& operator[](std::size_t i) const { return begin_[i]; }
  CallRecord& back() { return top_[-1]; }
  const CallRecord& back() const { return top_[-1]; }
  CallRecord* begin() { return begin_; }
  CallRecord* end() { return top_; }
  const CallRecord* begin() const { return begin_; }
  const CallRecord* end() const { return top_; }

  // A new top record with its bytes unwritten: the caller fills every member. Filling it in
  // place spares the zero stores of a value-initialised record and keeps the fields from
  // waiting in memory across the growth road.
  CallRecord& push_uninitialised() {
    if (top_ == end_) [[unlikely]]
      grow();
    return *top_++;
  }
  void push_back(const CallRecord& record) { push_uninitialised() = record; }
  // push_uninitialised where has_room() said the buffer has one more record's room.
  bool has_room() const { return top_ != end_; }
  CallRecord& push_uninitialised_in_room() { return *top_++; }

  // Back to the first `depth` records, if there are more. `depth` is a size this buffer has
  // had (a frame's call_depth), so begin_ + depth stays inside it.
  void cut_to(std::size_t depth) {
    CallRecord* const at = begin_ + depth;
    if (top_ > at) top_ = at;
  }
  // Keeps the buffer, as the next run pushes again.
  void clear() { top_ = begin_; }
  void reserve(std::size_t n);

  // A run nested in an instruction of the running one starts on the records above the top,
  // seeing none below: its positions and depths count from its own first call, as on a stack
  // of its own. Returns what unnest needs to give the interrupted run its records again, once
  // the nested run has cut its own.
  std::size_t nest() {
    const auto below = static_cast<std::size_t>(begin_ - block_);
    begin_ = top_;
    return below;
  }
  void unnest(std::size_t below) {
    top_ = begin_;
    begin_ = block_ + below;
  }

 private:
  [[gnu::noinline, gnu::cold]] void grow();
  void reallocate(std::size_t capacity);
  void release();

  CallRecord* block_ = nullptr;  // the buffer, with the records of the runs a nested one interrupted
  CallRecord* begin_ = nullptr;  // the running run's first record
  CallRecord* top_ = nullptr;
  CallRecord* end_ = nullptr;
};

}  // namespace velmor::vm
