// Module policies: which module names the `import` builtin may load. A policy is a default
// action and two sorted pattern lists with deny-wins matching; it never changes after it is
// made, so any thread may ask it. It guards the import builtin only: Python code that a program
// calls can still import what it likes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace velmor::loader {

struct ModulePolicyData {
  bool default_allow = true;
  std::vector<std::string> allow;  // sorted by byte value
  std::vector<std::string> deny;   // sorted by byte value
  std::string policy_hash;         // 16 lowercase hex digits
};

// `default_action` must be exactly "allow" or "deny"; the error is the message.
tl::expected<ModulePolicyData, std::string> new_module_policy(std::string_view default_action,
                                                              std::vector<std::string> allow,
                                                              std::vector<std::string> deny);

// "x" matches x and x.<anything>; "x.*" matches only names below x. No allocation.
bool policy_matches_pattern(std::string_view pattern, std::string_view name);
// Deny wins, then allow, then the default. No allocation.
bool policy_allows(const ModulePolicyData& policy, std::string_view name);

// default=deny, allow=["json", "math"]
std::string policy_summary(const ModulePolicyData& policy);
// ["a", "b"]: each text quoted, with quotes, backslashes and control characters escaped.
std::string quoted_list(const std::vector<std::string>& items);

// A policy file's failures, by the exception the Python side raises for each.
enum class PolicyFileErrorKind { Unreadable, InvalidToml, MissingProfile, InvalidPolicy };
struct PolicyFileError {
  PolicyFileErrorKind kind;
  std::string message;
};

// The names of the top-level keys holding tables, sorted by byte value.
tl::expected<std::vector<std::string>, PolicyFileError> list_policy_profiles(const std::string& path);
tl::expected<ModulePolicyData, PolicyFileError> policy_from_file(const std::string& path, std::string_view profile);

}  // namespace velmor::loader
