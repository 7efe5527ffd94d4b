// The heap cells behind the container words of PureValue: strings, bytes, lists, tuples and
// struct instances. Each is allocated with new_cell (engine/cells/heap_cell.h), so its payload
// sits right after the two counters and the word holds the payload's address. Dict and set
// cells live with their maps in engine/collections/; heap objects in heap_object.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/borrow_flag.h"
#include "engine/pure_value.h"

namespace velmor::engine {

// UTF-8 text.
struct StrCell {
  std::string text;
};

struct BytesCell {
  std::string data;
};

// Growable; readers and writers take the borrow flag.
struct ListCell {
  mutable BorrowFlag borrow;
  std::vector<PureRef> items;
};

// Fixed once built.
struct TupleCell {
  std::vector<PureRef> items;
};

struct StructCell {
  std::vector<PureRef> fields;  // in field order
  uint64_t serial = 0;
  uint32_t type_id = 0;
  // Set once the instance has served as a dict key or set member.
  std::atomic<bool> hashed{false};

  StructCell(std::vector<PureRef> f, uint64_t s, uint32_t t, bool h)
      : fields(std::move(f)), serial(s), type_id(t), hashed(h) {}
};

}  // namespace velmor::engine
