// The borrow counter of mutable cells (lists, dicts, sets, binding maps): 0 free, n readers,
// all ones one writer. Contents behind it are used from one thread at a time, so the counter
// is a plain integer. A conflicting borrow is a bug in the engine, never a user error: it stops
// the process instead of reading a map that is being rewritten.
#pragma once

#include <cstdint>
#include <limits>

namespace velmor::engine {

namespace borrow_detail {
[[noreturn]] void violation(bool wanted_write, bool has_writer);
}

class BorrowFlag {
 public:
  static constexpr uint64_t kWriter = std::numeric_limits<uint64_t>::max();

  bool has_writer() const { return state_ == kWriter; }
  bool is_free() const { return state_ == 0; }

  void acquire_read() {
    if (state_ >= kWriter - 1) borrow_detail::violation(false, state_ == kWriter);
    ++state_;
  }
  void release_read() { --state_; }
  void acquire_write() {
    if (state_ != 0) borrow_detail::violation(true, state_ == kWriter);
    state_ = kWriter;
  }
  void release_write() { state_ = 0; }

 private:
  uint64_t state_ = 0;
};

class ReadBorrow {
 public:
  explicit ReadBorrow(BorrowFlag& f) : f_(f) { f_.acquire_read(); }
  ReadBorrow(const ReadBorrow&) = delete;
  ReadBorrow& operator=(const ReadBorrow&) = delete;
  ~ReadBorrow() { f_.release_read(); }

 private:
  BorrowFlag& f_;
};

class WriteBorrow {
 public:
  explicit WriteBorrow(BorrowFlag& f) : f_(f) { f_.acquire_write(); }
  WriteBorrow(const WriteBorrow&) = delete;
  WriteBorrow& operator=(const WriteBorrow&) = delete;
  ~WriteBorrow() { f_.release_write(); }

 private:
  BorrowFlag& f_;
};

}  // namespace velmor::engine
