// The instructions of the user-defined types: struct, trait, enum and union declaration, struct
// construction and struct equality. They live above the VM (runtime/user_types) and build on
// it; the loop and its arms reach them through this record, which that folder fills when the
// module loads (install_user_type_arms). Until then every entry fails with an error.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

#include <tl/expected.hpp>

#include "runtime/frames/frame.h"
#include "runtime/host/host_ops.h"
#include "runtime/value/value.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/calls/call_instructions.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

struct UserTypeArms {
  using Declaration = tl::expected<void, VMError> (*)(VM& vm, Frame& frame, const host::HostHandle& host,
                                                      uint32_t arg);
  Declaration make_struct;
  Declaration make_trait;
  Declaration make_enum;
  Declaration make_union;
  // Calling a struct type: positional arguments, or positional ones and keywords (`names` the
  // tuple of keyword names). The argument vectors are taken over.
  CallResult (*construct)(VM& vm, Frame& frame, uint32_t type_id, std::vector<Value> args);
  CallResult (*construct_kw)(VM& vm, Frame& frame, uint32_t type_id, std::vector<Value> positional,
                             PyObject* names, std::vector<Value> keywords);
  // `==` of two struct instances.
  tl::expected<bool, VMError> (*instances_equal)(VM& vm, Value left, Value right);
};

const UserTypeArms& user_type_arms();
void install_user_type_arms(const UserTypeArms& arms);

}  // namespace velmor::vm
