// A module policy without Python: a default action and two sorted lists of module-name
// patterns, deny winning over allow, with a stable fingerprint of the whole policy. The
// configuration builds policies from [modules] tables; the import loader asks policy_allows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace velmor::config {

struct ModulePolicy {
  bool default_allow = true;
  std::vector<std::string> allow;  // sorted by byte value
  std::vector<std::string> deny;   // sorted by byte value
  std::string policy_hash;         // 16 lowercase hexadecimal digits
};

// Error: "invalid default_action: '{}'" for a default action other than "allow" or "deny".
tl::expected<ModulePolicy, std::string> new_module_policy(std::string_view default_action,
                                                          std::vector<std::string> allow,
                                                          std::vector<std::string> deny);

bool policy_matches_pattern(std::string_view pattern, std::string_view module_name);
bool policy_allows(const ModulePolicy& policy, std::string_view module_name);

// "default=deny, allow=[\"json\", \"math\"]": the parts that are present, joined by ", ".
std::string policy_summary(const ModulePolicy& policy);

}  // namespace velmor::config
