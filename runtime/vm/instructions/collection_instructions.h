// The container instructions (BuildList, BuildTuple, BuildSet, BuildDict, BuildSlice), the
// f-string fragments (FormatValue, BuildString) and the unpacking instructions (UnpackSequence,
// UnpackEx). Containers have no native form: each result is a Python object pushed as a
// handle. Every function works on the running frame's operand stack, consumes the operands it
// takes and pushes its results itself; on failure nothing is pushed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <tl/expected.hpp>

#include "core/vm/opcode.h"
#include "runtime/value/value.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

using StackResult = tl::expected<void, VMError>;

// Items an unpacking collects before it fails with MemoryError "cannot unpack more than 67108864
// values" (an endless iterator, say): 512 MB of item references, where CPython's own list of
// the rest grows until memory runs out.
inline constexpr std::size_t kMaxUnpackItems = std::size_t{1} << 26;

// BuildList, BuildTuple, BuildSet, BuildDict, BuildSlice, BuildString with argument `arg`.
StackResult build_instruction(VM& vm, OperandStack& stack, OpCode op, uint32_t arg);

StackResult format_value_instruction(VM& vm, OperandStack& stack, uint32_t flags);

StackResult unpack_sequence_instruction(VM& vm, OperandStack& stack, uint32_t count);
// UnpackSequence of a word the caller holds elsewhere (a local): an exact tuple or list of
// exactly `count` items (at most 16) that are plain handle objects, None or small ints, pushed
// last first in one visit to the table, the word untouched. False (nothing pushed) otherwise.
bool unpack_held_sequence(OperandStack& stack, Value word, uint32_t count);
StackResult unpack_ex_instruction(VM& vm, OperandStack& stack, uint32_t counts);

// BuildList 1 of `xs = xs + [item]` (the Add and the StoreLocal into the same local after it),
// with the local's word and the item on top of the stack: the item appended to the list the
// local alone holds, both operands taken off. False (nothing changed) when the list is not such
// a list or the item a word that needs more than the table (the three instructions then run).
bool append_item_to_local_list(OperandStack& stack);

}  // namespace velmor::vm
