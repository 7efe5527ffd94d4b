// The targets an unpack into locals remembers in the entry of its UnpackSequence: read once from
// the stores after it, or refused for code that is no run of distinct StoreLocals (the plain
// instructions then run, every time, without looking at the code again).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/vm/inline_cache.h"
#include "runtime/vm/instructions/item_instructions.h"

namespace velmor::vm {
namespace {

using Op = OpCode;

struct TargetCase {
  const char* what;
  std::vector<Instruction> code;  // the UnpackSequence first
  uint32_t count;
  std::size_t nlocals;
  bool read;
  uint64_t targets = 0;  // a local a byte, the first item's lowest
  uint32_t ran = 0;
  uint32_t highest = 0;
};

TEST(UnpackTargets, AreReadFromTheStoresAfterTheUnpackOrRefused) {
  const std::vector<TargetCase> cases = {
      {"four stores, the last one's value dropped",
       {{Op::UnpackSequence, 4}, {Op::StoreLocal, 2}, {Op::StoreLocal, 3}, {Op::StoreLocal, 4}, {Op::DupTop, 0},
        {Op::StoreLocal, 5}, {Op::PopTop, 0}},
       4, 6, true, 0x05040302, 7, 6},
      {"two stores, the value kept",
       {{Op::UnpackSequence, 2}, {Op::StoreLocal, 1}, {Op::StoreLocal, 0}, {Op::LoadLocal, 0}}, 2, 2, true, 0x0001, 3, 2},
      {"one store between DupTop and PopTop",
       {{Op::UnpackSequence, 1}, {Op::DupTop, 0}, {Op::StoreLocal, 0}, {Op::PopTop, 0}}, 1, 1, true, 0, 4, 1},
      {"a target named twice", {{Op::UnpackSequence, 2}, {Op::StoreLocal, 1}, {Op::StoreLocal, 1}, {Op::Halt, 0}}, 2, 2,
       false},
      {"a DupTop without its PopTop",
       {{Op::UnpackSequence, 2}, {Op::StoreLocal, 0}, {Op::DupTop, 0}, {Op::StoreLocal, 1}, {Op::Return, 0}}, 2, 2,
       false},
      {"a store to the scope", {{Op::UnpackSequence, 2}, {Op::StoreLocal, 0}, {Op::StoreScope, 0}, {Op::Halt, 0}}, 2, 2,
       false},
      {"a target past the locals", {{Op::UnpackSequence, 2}, {Op::StoreLocal, 0}, {Op::StoreLocal, 6}, {Op::Halt, 0}}, 2,
       6, false},
      {"a target past the 64th", {{Op::UnpackSequence, 2}, {Op::StoreLocal, 0}, {Op::StoreLocal, 64}, {Op::Halt, 0}}, 2,
       100, false},
      {"code that ends before its targets", {{Op::UnpackSequence, 2}, {Op::StoreLocal, 0}}, 2, 2, false},
      {"more items than one step takes",
       {{Op::UnpackSequence, 9}, {Op::StoreLocal, 0}, {Op::StoreLocal, 1}, {Op::StoreLocal, 2}, {Op::StoreLocal, 3},
        {Op::StoreLocal, 4}, {Op::StoreLocal, 5}, {Op::StoreLocal, 6}, {Op::StoreLocal, 7}, {Op::StoreLocal, 8},
        {Op::Halt, 0}},
       9, 9, false},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.what);
    InlineCache entry;
    EXPECT_EQ(item_detail::read_unpack_targets(c.code.data(), c.code.size(), 0, c.count, c.nlocals, entry), c.read);
    EXPECT_EQ(entry.flags, c.read ? item_detail::kUnpackTargetsRead : item_detail::kUnpackTargetsRefused);
    if (!c.read) continue;
    EXPECT_EQ(entry.key, c.targets);
    EXPECT_EQ(entry.kind, c.ran);
    EXPECT_EQ(entry.slot, c.highest);
  }
}

}  // namespace
}  // namespace velmor::vm
