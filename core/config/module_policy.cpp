/*
 * Builds module policies, tests module names against them and renders them as text.
 * new_module_policy sorts the two pattern lists and derives the fingerprint from the sorted
 * result, so changing a list afterwards leaves policy_hash out of step with it. policy_allows runs
 * a name through policy_matches_pattern, list by list, and falls back to the default action.
 * policy_summary reads the same lists but not the hash.
 */
#include "core/config/module_policy.h"

#include <fmt/format.h>

#include <algorithm>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "core/config/config_messages.h"

namespace velmor::config {

namespace {

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

// A pattern list as the summary writes it: ["a", "b\"c"].
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : items[i]) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          } else {
            out += c;
          }
      }
    }
    out += '"';
  }
  return out + "]";
}

}  // namespace

tl::expected<ModulePolicy, std::string> new_module_policy(std::string_view default_action,
                                                          std::vector<std::string> allow,
                                                          std::vector<std::string> deny) {
  if (default_action != "allow" && default_action != "deny") {
    return tl::unexpected(fmt::format(fmt::runtime(msg::kInvalidDefaultAction), default_action));
  }
  ModulePolicy policy;
  policy.default_allow = default_action == "allow";
  // Sorting must come before the canonical text is built: allow lists given as b, a or a, b both
  // yield "default:deny|allow:a,b|deny:" and so the same hash. Duplicates are kept and do change
  // it.
  std::stable_sort(allow.begin(), allow.end());
  std::stable_sort(deny.begin(), deny.end());
  policy.allow = std::move(allow);
  policy.deny = std::move(deny);
  const std::string canonical =
      fmt::format("default:{}|allow:{}|deny:{}", default_action, join(policy.allow, ","), join(policy.deny, ","));
  policy.policy_hash = fmt::format("{:016x}", XXH64(canonical.data(), canonical.size(), 0));
  return policy;
}

// A plain pattern covers the module and its submodules, while ".*" covers submodules only: "json"
// matches "json" and "json.decoder", "json.*" only the latter. Checking for the dot keeps "jsonx"
// from matching either.
bool policy_matches_pattern(std::string_view pattern, std::string_view name) {
  if (pattern.size() >= 2 && pattern.ends_with(".*")) {
    const std::string_view prefix = pattern.substr(0, pattern.size() - 2);
    return name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '.';
  }
  return name == pattern || (name.size() > pattern.size() && name.starts_with(pattern) && name[pattern.size()] == '.');
}

// The deny loop has to run first, since the first match returns and a denied name must not reach
// the allow list.
bool policy_allows(const ModulePolicy& policy, std::string_view name) {
  for (const std::string& pattern : policy.deny) {
    if (policy_matches_pattern(pattern, name)) return false;
  }
  for (const std::string& pattern : policy.allow) {
    if (policy_matches_pattern(pattern, name)) return true;
  }
  return policy.default_allow;
}

std::string policy_summary(const ModulePolicy& policy) {
  std::string out = policy.default_allow ? "default=allow" : "default=deny";
  if (!policy.allow.empty()) out += ", allow=" + quoted_list(policy.allow);
  if (!policy.deny.empty()) out += ", deny=" + quoted_list(policy.deny);
  return out;
}

}  // namespace velmor::config
