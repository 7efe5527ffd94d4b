/*
 * Keeps one process-wide table of user-type entry points, filled from the start with functions
 * that return an error, so a call made before installation fails cleanly instead of jumping
 * through null.
 */
#include "runtime/vm/user_type_arms.h"

#include <utility>

#include "runtime/vm/vm_messages.h"

namespace velmor::vm {
namespace {

VMError not_installed() { return VMError::runtime_error(std::string(msg::kUserTypesNotInstalled)); }

void release_all(VM& vm, std::vector<Value>& values) {
  for (Value v : values) release_vm_value(vm, v);
}

UserTypeArms missing_arms() {
  UserTypeArms arms{};
  auto declaration = [](VM&, Frame&, const host::HostHandle&, uint32_t) -> tl::expected<void, VMError> {
    return tl::unexpected(not_installed());
  };
  arms.make_struct = arms.make_trait = arms.make_enum = arms.make_union = declaration;
  arms.construct = [](VM& vm, Frame&, uint32_t, std::vector<Value> args) -> CallResult {
    // The arguments were handed over with the call, so the failing path must drop their references
    // too, or they would leak.
    release_all(vm, args);
    return tl::unexpected(not_installed());
  };
  arms.construct_kw = [](VM& vm, Frame&, uint32_t, std::vector<Value> positional, PyObject*,
                         std::vector<Value> keywords) -> CallResult {
    release_all(vm, positional);
    release_all(vm, keywords);
    return tl::unexpected(not_installed());
  };
  arms.instances_equal = [](VM&, Value, Value) -> tl::expected<bool, VMError> {
    return tl::unexpected(not_installed());
  };
  return arms;
}

// Built on first call, so it is ready even during static initialisation.
UserTypeArms& installed() {
  static UserTypeArms arms = missing_arms();
  return arms;
}

}  // namespace

const UserTypeArms& user_type_arms() { return installed(); }

// Overwrites the whole record in place: references already handed out see the new entries, and a
// field left null replaces its failing function.
void install_user_type_arms(const UserTypeArms& arms) { installed() = arms; }

}  // namespace velmor::vm
