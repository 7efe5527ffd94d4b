// A policy from a parsed TOML table: a profile of a policy file, or a policy section of the
// configuration. Kept apart from module_policy.h so that only its users parse TOML.
#pragma once

#include "core/toml.h"

#include <string>

#include <tl/expected.hpp>

#include "core/loader/module_policy.h"

namespace velmor::loader {

// "policy" (a string; "allow" when absent), "allow" and "deny" (string elements of arrays). One
// of these three of another kind is an error ("'deny' must be an array, not a string"); every
// other key and every non-string element is ignored.
tl::expected<ModulePolicyData, std::string> policy_from_table(const toml::table& table);

}  // namespace velmor::loader
