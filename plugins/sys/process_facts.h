// What the sys library reports about the process, read once when a face is loaded: the
// argument list and environment as the operating system holds them, the executable's path, the
// platform word and the number of processors online.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velmor::plugins::sys {

inline constexpr const char* kSysVersion = "0.1.3";
inline constexpr const char* kPlatform = "linux";

struct ProcessFacts {
  std::vector<std::string> argv;  // each decoded as UTF-8, invalid sequences replaced
  std::vector<std::pair<std::string, std::string>> environ;
  std::string executable;  // empty when it cannot be determined
  int64_t cpu_count = 1;
};

ProcessFacts read_process_facts();

}  // namespace velmor::plugins::sys
