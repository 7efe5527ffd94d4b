// GetAttr and SetAttr. Struct instances are served from the VM's registry (fields, then
// methods, then static methods; typed fields checked on assignment), struct and enum type
// objects the VM declared from its own tables, and every other receiver through Python
// attribute access (a native plugin object through its plugin first). The name index is
// checked before anything is popped; every popped operand is released exactly once.
#pragma once

#include <cstdint>
#include <vector>

#include <tl/expected.hpp>

#include "runtime/code/code_object.h"
#include "runtime/host/host_ops.h"
#include "runtime/value/value.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

using AccessResult = tl::expected<void, VMError>;

// Pops the receiver, pushes the attribute.
AccessResult get_attr_instruction(VM& vm, const CodeObject& code, OperandStack& stack, uint32_t name_index);
// The attribute `code.names[name_index]` of a Python object that is not a struct proxy, read as
// GetAttr reads it (a plugin object's own answer first, an AttributeError with a hint). The
// caller holds the object and checked the index.
tl::expected<Value, VMError> python_object_attribute(VM& vm, const CodeObject& code, PyObject* object,
                                                     uint32_t name_index);
// Pops the value, then the receiver; pushes nothing.
AccessResult set_attr_instruction(VM& vm, const CodeObject& code, OperandStack& stack, uint32_t name_index);

}  // namespace velmor::vm
