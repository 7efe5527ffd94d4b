// Dict literals that adapt to str keys (core/vm/adaptive_forms.h). A BuildDict of the VM's copy
// of at most 8 pairs that has met, a few times, keys that are all exact strs (a record's literal:
// its keys are constants) becomes BuildDictStr: the dict is made at its size, the pairs' objects
// are taken in one visit to the object table (a temporary value's slot handing its own reference
// over), and each pair goes in with the key's hash its str holds (a constant's, computed once). The values that are no
// object of the table (small ints, floats, bools, nil) are made straight from their words.
// The empty literal (`dict()`) takes the form as well: a dict made and stored in one visit.
// A literal whose every key is loaded by a LoadConst of the code (`{"id": i, "score": s}`)
// becomes BuildDictConstKeys instead: its keys are known before it runs, so a template dict of
// them (the keys in the literal's order, each value None) is made once, and each run copies the
// template (the keys' table copied whole, with their hashes) and puts the values in, each found
// at once by its key's identity. The templates are the process's (one per set of key objects, a
// bounded number of them) and never change after they are made.
// Anything else at the form (a key that is no exact str, a value of another kind, the table
// trace armed) runs the generic BuildDict, which also reports the errors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/vm/inline_cache.h"
#include "runtime/code/code_object.h"
#include "runtime/frames/frame.h"

namespace velmor::vm::adaptive {

// The generic BuildDict at index `at` of the copy of `code`, of `pairs` pairs on `stack`:
// counts it and adapts the instruction when its turn has come and every key is an exact str.
void adapt_dict_build(const CodeObject& code, std::size_t at, const OperandStack& stack, uint32_t pairs);

// The outcome of BuildDictStr: done (the dict pushed in place of the pairs), failed for want of
// memory (the operands spent as well, the failure pending in Python for the caller to fetch), or
// refused, with nothing done, for operands the form does not take.
enum class DictBuild : uint8_t { Done, Failed, Refused };

// The dict of BuildDictStr, of `pairs` pairs on `stack`. Runs no Python code but in a failure's
// releases.
DictBuild build_str_dict(OperandStack& stack, uint32_t pairs);

// The dict of BuildDictConstKeys, of `pairs` pairs on `stack`, from the template `entry` names:
// refused, with nothing done, where a key on the stack is not the template's own object (the
// key's load ran some other way), a value is of a kind the form does not take, or the table
// trace is armed. Runs no Python code but in a failure's releases.
[[gnu::noinline]] DictBuild build_keyed_dict(OperandStack& stack, uint32_t pairs, const InlineCache& entry);

}  // namespace velmor::vm::adaptive
