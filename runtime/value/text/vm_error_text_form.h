// The text form of a VMError (core/enum_text_form.h): what a script's handler sees as the
// message of a caught error that has no exception kind of its own, such as Exit(3).
#pragma once

#include <string>

#include "runtime/value/vm_error.h"

namespace velmor::embedding {

std::string vm_error_text_form(const vm::VMError& error);

}  // namespace velmor::embedding
