// The captures of the last successful match waiting for BindMatch: (local slot, owned value)
// pairs, or none. It reads like an optional vector, except that emptying it keeps the memory
// for the next match of the frame (and of the next user of a pooled frame), so that a guarded
// arm, which parks its captures for the BindMatch after the guard, allocates nothing.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "runtime/value/value.h"

namespace velmor::vm {

class ParkedBindings {
 public:
  using List = std::vector<std::pair<uint64_t, Value>>;

  explicit operator bool() const { return parked_; }
  // Parks an empty list (the values of any earlier one must have been released) and returns it.
  List& emplace() {
    list_.clear();
    parked_ = true;
    return list_;
  }
  // Nothing parked; the values must have been released.
  void reset() {
    list_.clear();
    parked_ = false;
  }
  List& operator*() { return list_; }
  const List& operator*() const { return list_; }
  List* operator->() { return &list_; }
  const List* operator->() const { return &list_; }

 private:
  List list_;
  bool parked_ = false;
};

}  // namespace velmor::vm
