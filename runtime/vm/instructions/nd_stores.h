// The results an ND recursion call running in a VM frame still owes to its handle's memo
// (VM::pending_nd_stores): completed when the frame returns, dropped when it is unwound.
#pragma once

#include <cstddef>

#include "runtime/value/value.h"

namespace velmor::vm {

class VM;

// After a frame returned `value` and its caller runs again: when the last pending record
// belongs to that frame, it is popped, the handle's count goes down and, when the record
// stores, the value (converted to Python) is memoized under its key. `value` is not consumed.
void complete_nd_store(VM& vm, Value value);

// After frames were unwound by an error: the records of frames that are gone are popped
// without storing anything, their handles' counts restored.
void abandon_nd_stores(VM& vm);

// Every record is dropped (the run ended); the handles' counts are restored.
void release_nd_stores(VM& vm);

}  // namespace velmor::vm
