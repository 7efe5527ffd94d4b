// TypeOf: the language's name for the type of a value ("int", "string", "nil", a struct or
// enum name, a Python class's qualified name, ...), pushed as a Python str.
#pragma once

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "runtime/value/value.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

std::string type_of_name(VM& vm, Value v);

// Pops one value (an empty stack names "nil") and pushes its type name.
tl::expected<void, VMError> type_of_instruction(VM& vm, OperandStack& stack);

}  // namespace velmor::vm
