// Bytes handed to the binary IR decoder. What decodes must encode to the same bytes' meaning:
// re-encoding and decoding again gives the same node, and so do both JSON layouts.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor;
  auto node = ir::decode_ir(std::span<const std::uint8_t>(data, size));
  if (!node) return 0;
  fuzz::check_round_trips(*node);
  return 0;
}
