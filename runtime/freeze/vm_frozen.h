// Frozen values to and from VM value words, for the values the ND engine ships to worker
// processes. Struct words are read and made against the current thread's struct registry.
// Handles and collections go through Python, so the interpreter lock must be held.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "engine/frozen_value.h"
#include "runtime/value/value.h"

namespace velmor::vm {
class NativeScope;
}

namespace velmor::freeze {

using engine::FrozenValue;

// None when the value (or anything inside it) cannot be frozen. Reference counts are left as
// they were.
std::optional<FrozenValue> vm_value_to_frozen(vm::Value value);
// A new word owned by the caller, or the reason it cannot be made.
tl::expected<vm::Value, std::string> frozen_to_vm_value(const FrozenValue& value);
// Every binding of a closure's captured scope, frozen, in binding order; none when one fails.
std::optional<std::vector<std::pair<std::string, FrozenValue>>> frozen_named_values(const vm::NativeScope& scope);

}  // namespace velmor::freeze
