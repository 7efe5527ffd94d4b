// The call-record stack's buffer: growth and release, the only steps that leave the call path.
#include "runtime/vm/call_record_stack.h"

#include <cstdlib>
#include <new>

namespace velmor::vm {
namespace {

// Room for a recursion of moderate depth before the first growth; each later one doubles.
constexpr std::size_t kFirstCapacity = 64;

}  // namespace

void CallRecordStack::grow() {
  const std::size_t current = capacity();
  reallocate(current == 0 ? kFirstCapacity : current * 2);
}

void CallRecordStack::reserve(std::size_t n) {
  if (n > capacity()) reallocate(n);
}

void CallRecordStack::reallocate(std::size_t capacity) {
  const auto below = static_cast<std::size_t>(begin_ - block_);
  const auto count = static_cast<std::size_t>(top_ - block_);
  // The records are trivially copyable, so realloc may move them or extend the block in place.
  void* block = std::realloc(static_cast<void*>(block_), capacity * sizeof(CallRecord));
  if (!block) throw std::bad_alloc();
  block_ = static_cast<CallRecord*>(block);
  begin_ = block_ + below;
  top_ = block_ + count;
  end_ = block_ + capacity;
}

void CallRecordStack::release() {
  std::free(static_cast<void*>(block_));
  block_ = begin_ = top_ = end_ = nullptr;
}

}  // namespace velmor::vm
