// Bytes handed to the frozen-value decoder. Whatever decodes encodes again, and those bytes
// decode to the same value and encode to themselves (the writer's varints are the shortest).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/frozen_value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor;
  ir::ByteCursor cursor(std::span<const std::uint8_t>(data, size));
  auto value = engine::frozen_value_read(cursor);
  if (!value) return 0;
  ir::ByteBuffer once;
  if (!engine::frozen_value_write(*value, once)) std::abort();
  ir::ByteCursor again(once);
  auto back = engine::frozen_value_read(again);
  if (!back || !(*back == *value) || !again.at_end()) std::abort();
  ir::ByteBuffer twice;
  if (!engine::frozen_value_write(*back, twice) || twice != once) std::abort();
  return 0;
}
