// Dict literals that adapt to str keys (core/vm/adaptive_forms.h). A BuildDict of the VM's copy
// of at most 8 pairs that has met, a few times, keys that are all exact strs (a record's literal:
// its keys are constants) becomes BuildDictStr: the dict is made at its size, the pairs' objects
// are taken in one visit to the object table (a temporary value's slot handing its own reference
// over), and each pair goes in with the key's hash its str holds (a constant's, computed once). The values that are no
// object of the table (small ints, floats, bools, nil) are made straight from their words.
// The empty literal (`dict()`) takes the form as well: a dict made and stored in one visit.
// A literal whose every key is loaded by a LoadConst of the code (`{"id": i, "score": s}`, up
// to 16 pairs) takes a template as it adapts: its keys are known before it runs, so a dict of
// them (in the literal's order, each value None) is made once, and each run of the form copies
// it (the keys' table copied whole, with their hashes) and puts each value where its key's
// entry is, with no lookup or insert per pair. The form finds the template by its keys' words
// and compares every key's object with the template's before it takes one. The templates are
// the process's (one per set of key objects, a bounded number of them) and never change after
// they are made; a literal with a key twice, or an interpreter whose tables we do not know,
// takes none.
// Anything else at the form (a key that is no exact str, a value of another kind, the table
// trace armed) runs the generic BuildDict, which also reports the errors.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace velmor::vm::adaptive
