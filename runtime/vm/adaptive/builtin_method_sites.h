// Method calls that adapt to exact built-in receivers (core/vm/adaptive_forms.h). A CallMethod
// of the VM's copy that has met, a few times, an exact str, list, dict, tuple, set, frozenset,
// bytes or bytearray whose type holds a method descriptor of the name becomes CallMethodBuiltin:
// the entry keeps the type and the descriptor (both live as long as the process: these types'
// dictionaries never change), and the dispatch loop calls the descriptor with the receiver and
// the arguments read off the stack, with no name lookup, while the receiver's type is exactly
// the remembered one; `get` of a dict and `append` of a list are answered in place there as the
// generic instruction answers them. The entry's `kind` keeps how the descriptor's C function is
// called (runtime/vm/calls/dict_method_call.h: DescriptorCall), and a call without arguments
// right after, adapted too, runs on the first call's result in the same step. A site of another
// name than `get` that adapts gives its receiver's load back its plain opcode in the copy (the
// fused `d.get(k)` read's mark, of no use there). Nothing here changes what a call does or
// reports: a guard that fails (another type, a subclass, a receiver that is no Python object)
// runs the generic CallMethod.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/code/code_object.h"
#include "runtime/value/value.h"
#include "runtime/vm/vm.h"

namespace velmor::vm::adaptive {

// The generic CallMethod at index `at` of the copy of `code` met the handle word `receiver` for
// the name `name_index` with `argc` arguments: counts it and adapts the instruction when its
// turn has come. Runs no Python code.
void adapt_builtin_method(VM& vm, const CodeObject& code, std::size_t at, uint32_t name_index, std::size_t argc,
                          Value receiver);

}  // namespace velmor::vm::adaptive
