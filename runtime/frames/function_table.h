// FunctionTable: the functions of one VM, addressed by the index a function word (tag 7)
// carries. The word owns nothing; the table installed on the thread gives it meaning.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/code/code_object.h"
#include "runtime/value/py_ref.h"

namespace velmor::vm {

class NativeScope;

struct FunctionEntry {
  CodeRef code;
  std::shared_ptr<NativeScope> scope;  // empty when the function captures nothing
  PyRef context;                       // empty without a context object
};

// A function word says nothing of which table it indexes, so a VMFunction made from one
// remembers the table's identity and is turned back into a word only on that table.
class FunctionTable {
 public:
  FunctionTable() : id_(next_id()) {}
  FunctionTable(const FunctionTable&) = delete;
  FunctionTable& operator=(const FunctionTable&) = delete;

  // Never 0, never reused within the process.
  uint64_t id() const { return id_; }

  uint32_t add(FunctionEntry entry) {
    entries_.push_back(std::move(entry));
    return static_cast<uint32_t>(entries_.size() - 1);
  }
  const FunctionEntry* find(uint32_t index) const {
    return index < entries_.size() ? &entries_[index] : nullptr;
  }
  FunctionEntry* find(uint32_t index) { return index < entries_.size() ? &entries_[index] : nullptr; }
  std::size_t size() const { return entries_.size(); }
  // Empties the table under a new identity: words and VMFunctions made from the old entries
  // never resolve here again.
  void reset() {
    entries_.clear();
    id_ = next_id();
  }

 private:
  static uint64_t next_id() {
    static std::atomic<uint64_t> counter{1};
    return counter.fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t id_;
  std::vector<FunctionEntry> entries_;
};

inline Value function_value(uint32_t index) { return make_value(Tag::Function, index); }

}  // namespace velmor::vm
