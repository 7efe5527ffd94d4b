// Policy construction, matching and its texts. Matching is on the request path of every import:
// byte compares over the stored lists, nothing allocated.
#define XXH_INLINE_ALL
#include "core/loader/module_policy.h"

#include <xxhash.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/enum_text_form.h"
#include "core/ir/utf8.h"
#include "core/loader/loader_messages.h"
#include "core/loader/paths.h"
#include "core/loader/policy_table.h"

namespace velmor::loader {

namespace {

// Builds module policies from lists or from profiles in a TOML file, and answers whether a module
// name may be loaded. A file is read, checked as UTF-8 and parsed; the table named by the profile
// has its entry kinds checked, and its lists then go through new_module_policy, which sorts them
// and hashes a canonical text of the result. Failures travel back as values: plain messages from
// the table and list steps, messages with a kind from the file steps. The matching functions only
// read the finished policy and share no other state.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

// A missing key gives an empty list, because the lookup yields a null array pointer. A key of
// another kind would do the same, which is why policy_from_table checks the kinds before it calls
// this.
std::vector<std::string> string_elements(const toml::table& table, std::string_view key) {
  std::vector<std::string> out;
  if (const toml::array* array = table[key].as_array()) {
    for (const toml::node& element : *array)
      if (auto text = element.value<std::string>()) out.push_back(std::move(*text));
  }
  return out;
}

PolicyFileError file_error(PolicyFileErrorKind kind, std::string message) { return {kind, std::move(message)}; }

tl::expected<toml::table, PolicyFileError> read_policy_file(const std::string& path) {
  auto text = read_file(path);
  if (!text)
    return tl::unexpected(file_error(PolicyFileErrorKind::Unreadable,
                                     fmt::format(msg::kCannotReadPolicyFile, path, text.error())));
  // Checked before parsing so that bad bytes are reported as Unreadable with kNotUtf8, not as a
  // TOML syntax error.
  if (!ir::is_valid_utf8(*text))
    return tl::unexpected(file_error(PolicyFileErrorKind::Unreadable,
                                     fmt::format(msg::kCannotReadPolicyFile, path, msg::kNotUtf8)));
  // The parser reports bad syntax by throwing; the catch turns that into an error value, since
  // callers look only at the returned expected.
  try {
    return toml::parse(*text, path);
  } catch (const toml::parse_error& e) {
    return tl::unexpected(file_error(PolicyFileErrorKind::InvalidToml,
                                     fmt::format(msg::kInvalidPolicyToml, path, e.description())));
  }
}

// Only keys holding tables count as profiles: a file with a top-level title = "x" and the tables
// [dev] and [ci] gives ci, dev.
std::vector<std::string> table_keys(const toml::table& table) {
  std::vector<std::string> names;
  for (const auto& [key, node] : table)
    if (node.is_table()) names.emplace_back(key.str());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

tl::expected<ModulePolicyData, std::string> new_module_policy(std::string_view default_action,
                                                              std::vector<std::string> allow,
                                                              std::vector<std::string> deny) {
  // The compare is exact, so "Allow" and "" are refused. Past this check, default_allow being
  // false can only mean "deny".
  if (default_action != "allow" && default_action != "deny")
    return tl::unexpected(fmt::format(msg::kInvalidDefaultAction, default_action));
  ModulePolicyData policy;
  policy.default_allow = default_action == "allow";
  // Sorting makes the hash independent of the order in which patterns were given: ["math", "json"]
  // and ["json", "math"] yield the same policy_hash. Duplicates are kept and do count in the hash.
  std::stable_sort(allow.begin(), allow.end());
  std::stable_sort(deny.begin(), deny.end());
  policy.allow = std::move(allow);
  policy.deny = std::move(deny);
  // Must be built from the sorted lists, after the moves above, as the arguments have been emptied
  // into the policy. The 016x format pads with zeros, so a small hash value still has 16 digits.
  const std::string canonical =
      fmt::format(msg::kCanonicalPolicy, default_action, join(policy.allow), join(policy.deny));
  policy.policy_hash = fmt::format("{:016x}", XXH64(canonical.data(), canonical.size(), 0));
  return policy;
}

bool policy_matches_pattern(std::string_view pattern, std::string_view name) {
  // For "json.*" the prefix is "json". The name "json.decoder" matches since it is longer and its
  // byte 4 is a dot; "json" itself fails the length test, which also keeps the index in range. A
  // lone "*" does not come here and is compared as an ordinary name.
  if (pattern.size() >= 2 && pattern.ends_with(".*")) {
    std::string_view prefix = pattern.substr(0, pattern.size() - 2);
    return name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '.';
  }
  if (name == pattern) return true;
  // The dot test stops a pattern from matching half a component: "json" accepts "json.decoder" but
  // not "jsonx", whose byte 4 is "x".
  return name.size() > pattern.size() && name.starts_with(pattern) && name[pattern.size()] == '.';
}

bool policy_allows(const ModulePolicyData& policy, std::string_view name) {
  // This loop has to come first for deny to win. With allow ["os"] and deny ["os.path"], "os.path"
  // is refused here, while "os.getenv" falls through to the allow loop and is accepted.
  for (const std::string& pattern : policy.deny)
    if (policy_matches_pattern(pattern, name)) return false;
  for (const std::string& pattern : policy.allow)
    if (policy_matches_pattern(pattern, name)) return true;
  return policy.default_allow;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  quoted.reserve(items.size());
  for (const std::string& item : items) quoted.push_back(core::quoted_text_form(item));
  return core::sequence_text_form(quoted);
}

std::string policy_summary(const ModulePolicyData& policy) {
  std::string out = policy.default_allow ? "default=allow" : "default=deny";
  // Empty lists are left out, so a policy without patterns reads just "default=allow" or
  // "default=deny".
  if (!policy.allow.empty()) out += ", allow=" + quoted_list(policy.allow);
  if (!policy.deny.empty()) out += ", deny=" + quoted_list(policy.deny);
  return out;
}

namespace {

// The TOML kind of a node as a reader of the file would name it.
std::string_view toml_kind_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    default: return "a date or time";
  }
}

// A policy entry of the wrong kind would otherwise be skipped, and a skipped "deny" or "policy"
// leaves everything allowed: it is an error instead.
std::optional<std::string> policy_entry_type_error(const toml::table& table) {
  struct Entry {
    std::string_view key;
    toml::node_type type;
    std::string_view expected;
  };
  for (const Entry& entry : {Entry{"policy", toml::node_type::string, "a string"},
                             Entry{"allow", toml::node_type::array, "an array"},
                             Entry{"deny", toml::node_type::array, "an array"}}) {
    // An absent entry is no error; policy_from_table then uses its default. With several wrong
    // entries, the first in the order policy, allow, deny is reported.
    const toml::node* node = table.get(entry.key);
    if (node && node->type() != entry.type)
      return fmt::format(msg::kPolicyEntryType, entry.key, entry.expected, toml_kind_name(*node));
  }
  return std::nullopt;
}

}  // namespace

tl::expected<ModulePolicyData, std::string> policy_from_table(const toml::table& table) {
  if (std::optional<std::string> wrong = policy_entry_type_error(table)) return tl::unexpected(std::move(*wrong));
  // The kind was checked above, so the fallback "allow" applies only when the key is absent. A
  // string other than the two actions is refused by new_module_policy.
  std::string action = table["policy"].value<std::string>().value_or("allow");
  return new_module_policy(action, string_elements(table, "allow"), string_elements(table, "deny"));
}

tl::expected<std::vector<std::string>, PolicyFileError> list_policy_profiles(const std::string& path) {
  auto table = read_policy_file(path);
  if (!table) return tl::unexpected(std::move(table.error()));
  return table_keys(*table);
}

tl::expected<ModulePolicyData, PolicyFileError> policy_from_file(const std::string& path, std::string_view profile) {
  auto table = read_policy_file(path);
  if (!table) return tl::unexpected(std::move(table.error()));
  // The profile is looked up as one top-level key, so a dot in it does not descend into nested
  // tables. A key that exists but holds no table also ends as MissingProfile, in line with
  // table_keys, which does not list it.
  const toml::table* section = (*table)[profile].as_table();
  if (!section)
    return tl::unexpected(file_error(PolicyFileErrorKind::MissingProfile,
                                     fmt::format(msg::kProfileNotFound, profile, path, quoted_list(table_keys(*table)))));
  auto policy = policy_from_table(*section);
  // The table functions return bare messages; the kind is added here so that the caller can tell a
  // bad policy from a bad file.
  if (!policy) return tl::unexpected(file_error(PolicyFileErrorKind::InvalidPolicy, std::move(policy.error())));
  return std::move(*policy);
}

}  // namespace velmor::loader
