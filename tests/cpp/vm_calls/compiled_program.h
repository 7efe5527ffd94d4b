// Velmor source text compiled the way the pipeline does it (parse, transform, semantic passes,
// pure compiler, code-object conversion), ready to run on the VM of a VmTest.
#pragma once

#include <string_view>

#include "runtime/code/code_object.h"

namespace velmor::testing {

// Fails the test (and returns an empty reference) when any stage fails.
vm::CodeRef compile_source(std::string_view source);

}  // namespace velmor::testing
