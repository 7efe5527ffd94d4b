// VMPattern: a compiled match or assignment pattern of the Python-hosted machine, one record per
// pattern node, as the code object's pattern table holds it. The record itself (kinds, fields,
// deep copies) is the compiler core's; this machine fills its literals with Value constants.
//
// Kinds: wildcard; literal (a constant Value); capture (a local slot); or (alternatives);
// sequence, spelled Tuple (elements, among which at most one star can match); struct (type
// name, (field name, slot) pairs, optional variant name); enum (enum name, variant name); star
// (a slot, or -1 when the star has no name), only ever an element of a sequence.
#pragma once

#include "core/vm/vm_pattern.h"
#include "runtime/code/code_object.h"

namespace velmor::vm {

using VMPattern = BasicVMPattern<ValueConstantTraits>;

// The slot of a star without a name: the rest is matched and bound to nothing.
inline constexpr int64_t kDiscardStarSlot = -1;

}  // namespace velmor::vm
