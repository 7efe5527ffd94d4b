// The code object of the Python-hosted machine: the compiler core's record filled with Value
// constants. Constants own their references like any other holder of a word.
#pragma once

#include "core/vm/arc.h"
#include "core/vm/code_object.h"
#include "runtime/value/value.h"

namespace velmor::vm {

struct ValueConstantTraits {
  using Word = Value;
  // Big integers and complex numbers by value (their parts bit for bit), everything else by
  // bits: floats too, so 0.0 and -0.0 are two constants.
  static bool equal(Value a, Value b);
  // Agrees with equal (it hashes -0.0 as 0.0, which only puts the two in one bucket).
  static uint64_t hash(Value v);
  static Value retain(Value v) { return clone_value(v); }
  static void release(Value v) { drop_value(v); }
  static Value nil() { return kNil; }
  static bool is_nil(Value v) { return v == kNil; }
};

using CodeObject = CodeObjectOf<ValueConstantTraits>;
using CodeRef = Arc<CodeObject>;

}  // namespace velmor::vm
