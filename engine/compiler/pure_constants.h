// The pure compiler's constant encoding for the shared compiler core: PureValue words, owned one
// reference per table entry, compared the way the constant table interns them.
#pragma once

#include <deque>

#include "core/vm/code_object.h"
#include "core/vm/compiler_core.h"
#include "engine/pure_equality.h"
#include "engine/pure_value.h"

namespace velmor::engine {

// Interning compares with pure_values_equal: identical words are equal (two NaN literals share
// the canonical word), floats only bit for bit (0.0 and -0.0 are two entries), words of
// different tags never (1, 1.0 and true stay three), big integers and strings by content.
struct PureConstants {
  using Word = PureValue;
  static bool equal(Word a, Word b) { return pure_values_equal(a, b); }
  static uint64_t hash(Word w) { return pure_value_hash(w); }
  static Word retain(Word w) { return clone_pure_value(w); }
  static void release(Word w) { drop_pure_value(w); }
  static Word nil() { return kPureNil; }
  static bool is_nil(Word w) { return w.bits == kPureNil.bits; }
};

using PureConstant = vm::OwnedConstant<PureConstants>;
using PurePattern = vm::BasicVMPattern<PureConstants>;
using PureCompilerState = vm::CompilerState<PureConstants>;
// The pure compiler's code record: a code object without the JIT hash.
using PureCodeObject = vm::CodeRecord<PureConstants>;
// The function codes of one compilation, in the order they were finished. A deque, since a
// record is large and a vector would move every one of them each time it grew; a finished
// record stays where it is.
using PureCodeList = std::deque<PureCodeObject>;

}  // namespace velmor::engine
