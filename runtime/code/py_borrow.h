// PyBorrowFlag: the per-instance borrow flag of the Python-visible native objects (CodeObject,
// VMFunction, ClosureScope). Any number of readers or one writer; a conflicting access fails at
// once with RuntimeError "Already mutably borrowed" (reading while written) or "Already
// borrowed" (writing while borrowed in any way), never waits. Used under the interpreter lock only.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace velmor::vm {

struct PyBorrowFlag {
  static constexpr int64_t kWriter = -1;
  int64_t state = 0;
};

class PyBorrow {
 public:
  // A shared borrow, or nothing with the RuntimeError set.
  static std::optional<PyBorrow> shared(PyBorrowFlag& flag);
  // An exclusive borrow, or nothing with the RuntimeError set.
  static std::optional<PyBorrow> exclusive(PyBorrowFlag& flag);

  PyBorrow(PyBorrow&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)), exclusive_(o.exclusive_) {}
  PyBorrow(const PyBorrow&) = delete;
  PyBorrow& operator=(const PyBorrow&) = delete;
  PyBorrow& operator=(PyBorrow&&) = delete;
  ~PyBorrow() {
    if (!flag_) return;
    if (exclusive_) flag_->state = 0;
    else --flag_->state;
  }

 private:
  PyBorrow(PyBorrowFlag* flag, bool exclusive) : flag_(flag), exclusive_(exclusive) {}
  PyBorrowFlag* flag_;
  bool exclusive_;
};

}  // namespace velmor::vm
