/*
 * Counts runs per text key and moves a key from counted to hot to compiled; loop heads enter these
 * tables under a key made of the code identity and the pc.
 */
#include "core/jit/hot_counter.h"

#include <fmt/format.h>

#include "core/jit/jit_messages.h"

namespace velmor::jit {

bool HotCounter::record_call(std::string_view key) {
  auto it = counts_.find(key);
  if (it == counts_.end()) it = counts_.emplace(std::string(key), 0).first;
  // Stops at the maximum, since wrapping to 0 would put the key back below the threshold.
  if (it->second != UINT32_MAX) ++it->second;
  // With threshold 3, run 3 returns true and run 4 false, as hot_ then holds the key.
  if (it->second < threshold_ || hot_.contains(key) || compiled_.contains(key)) return false;
  hot_.emplace(std::string(key));  // built only once: emplace would build the node every time
  return true;
}

void HotCounter::mark_compiled(std::string_view key) {
  compiled_.emplace(std::string(key));
  if (auto it = hot_.find(key); it != hot_.end()) hot_.erase(it);
}

void HotCounter::reset() {
  counts_.clear();
  hot_.clear();
  compiled_.clear();
  pending_loops_.clear();
}

bool HotCounter::count_loop_header(uint64_t pc) { return record_call(loop_key(code_identity_, pc)); }

std::string loop_key(uint64_t code_identity, uint64_t pc) { return fmt::format(msg::kLoopKey, code_identity, pc); }

std::string function_key(uint64_t hash) { return fmt::format(msg::kFunctionKey, hash); }

}  // namespace velmor::jit
