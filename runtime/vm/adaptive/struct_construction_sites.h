// Calls of struct types that adapt (core/vm/adaptive_forms.h). A Call of the VM's copy whose
// callee has been, a few times, a struct type object of the VM's registry for a type without an
// `init` method, abstract members or field checks becomes CallStruct: the entry keeps the type
// object's address and its object-table slot, the registry's types version and the type id, and
// the dispatch loop builds the instance from the arguments where they stand on the operand stack
// while the callee is that object and the version holds (a type is added or replaced only with
// a new version). A wrong number of arguments, like every other callee, takes the generic Call
// and its errors. Nothing here changes what a call does or reports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/vm/inline_cache.h"
#include "runtime/code/code_object.h"
#include "runtime/frames/frame.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/value/value.h"
#include "runtime/vm/vm.h"

namespace velmor::vm::adaptive {

// The generic Call at index `at` of the copy of `code` met the callee word `callee` (a handle)
// with `argc` arguments: counts it when the callee is a struct type object of the VM's registry
// and adapts the instruction when its turn has come. A call of one argument whose callee is a
// builtin the VM answers in place (`len`, `str`) becomes CallNative instead, whose arm tries
// that answer first: its guard is the callee's identity, read at each call, so a rebound
// global or another callee only costs the form's miss.
void adapt_struct_call(VM& vm, const CodeObject& code, std::size_t at, Value callee, uint32_t argc);

// CallStruct's step: the callee and `argc` arguments popped and the new instance pushed, true;
// false (nothing done) when the guard fails or the arguments do not fit the fields. The callee's
// word is left for the caller to release through `callee` (owned once popped).
bool construct_adapted_struct(structs::StructRegistry& registry, const InlineCache& entry, OperandStack& stack,
                              uint32_t argc, Value& callee);

}  // namespace velmor::vm::adaptive
