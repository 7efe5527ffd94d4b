// Text handed to the IR JSON reader. What reads must come back unchanged through the writers
// (both layouts) and the binary encoding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor;
  auto node = ir::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!node) return 0;
  fuzz::check_round_trips(*node);
  return 0;
}
