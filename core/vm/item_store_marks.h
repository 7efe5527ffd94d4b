// The item-store mark of the VM's own copy of the instructions (core/vm/run_bytecode.h). A store
// into a dict held in a local at a key held in a local compiles to
//   LoadLocal d; LoadLocal k; <value>; SetItem
// and where <value> is a run of fewer than kMaxStoreValueLength instructions that leaves one
// value and holds only LoadLocal, LoadConst, the item-read marks ItemOfLocal and
// ItemOfLocalIndexed, plain GetItem, Add, Sub, Mul or Mod, and a call of a method of d with k as
// its first argument and at most one more (`d.get(k, 0)`), the first LoadLocal becomes
// kStoreItemOfLocalsOp. The dispatch loop then takes the whole run in one step when it can: d
// and k are read from their locals at the store (nothing in such a run can rebind a local), the
// value is worked out in place, and no word of d or k is pushed. The counter (`d[k] =
// d.get(k, c) + n`, `d[k] = d[k] - n`, c and n small ints) is decoded straight, at a str or a
// small int key; any other value goes through the step's general run, at a str key. Wherever
// the step cannot go on it pushes what the instructions it ran would have left and the rest
// runs one by one; where it does not start, the mark runs as the LoadLocal it was (a mark that
// keeps being refused becomes the LoadLocal again). As with the other marks of the copy,
// the argument and every other instruction stay as they are, and the mark comes after the
// block marks and is never stored, shown or read back.
//
// The same mark goes on the first load of an update of an item at a key worked out in place,
//   LoadLocal c; <key>; LoadLocal c; <key>; GetItem; <tail>; SetItem
// (`c[vocab[j % 7]] = c[vocab[j % 7]] + j % 3`, `xs[j] = xs[j] + 1`), where <key> is a run of
// fewer than kMaxUpdateKeyLength loads, Add, Sub, Mul, Mod and plain GetItem that leaves one
// value, repeated instruction for instruction, and <tail> a run of loads, Add, Sub, Mul, Mod
// and plain GetItem (of operands above the item read) that leaves one value on top of the item
// read (`c[k] = c[k] + xs[i % 100]`). Such a key runs no Python code on the
// operands the step takes (small ints, items of exact lists and tuples), so the step works it
// out once, for the read and the store; a list as well as a dict is served.
//
// A counter into a dict that is no local, `g[k] = g.get(k, c) + n` or `g[k] = g[k] + n` of a
// global g, or the same of a field `t.d` of a local t, compiles to
//   <g>; LoadLocal k; <g>; LoadLocal k; [<c>;] CallMethod get | GetItem; <n>; Add | Sub; SetItem
// and the key's first LoadLocal becomes kCountIntoTopOp. The step takes the dict the first <g>
// left on the stack where the second <g> is an adapted read that yields that very word and runs
// nothing (a global's remembered place, a field of an instance of the remembered type), and
// runs the counter as the mark above does; anything else runs the mark as its LoadLocal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/vm/opcode.h"
#include "core/vm/run_bytecode_blocks.h"

namespace velmor::vm {

inline constexpr OpCode kStoreItemOfLocalsOp = static_cast<OpCode>(static_cast<unsigned>(kOpenNilBlockOp) + kBlockMarkCount);
inline constexpr OpCode kCountIntoTopOp = static_cast<OpCode>(static_cast<unsigned>(kStoreItemOfLocalsOp) + 1);
inline constexpr unsigned kItemStoreMarkCount = 2;
static_assert(static_cast<unsigned>(kStoreItemOfLocalsOp) + kItemStoreMarkCount - 1 <= 255,
              "item-store marks must fit the opcode byte");

inline constexpr std::size_t kMaxStoreValueLength = 16;
inline constexpr std::size_t kMaxUpdateKeyLength = 12;

// Where the parts of an item update sit (0 in `store` for none): the key's run is `key_length`
// instructions from the one after the container's load, the read's GetItem is at `read`, the
// tail runs from `read + 1` up to the SetItem at `store`, and `tail_reads` says whether it
// holds an item read of its own.
struct ItemUpdateShape {
  std::size_t key_length = 0;
  std::size_t read = 0;
  std::size_t store = 0;
  bool tail_reads = false;
};

// The item update whose key's run starts at `from` (after the container's LoadLocal).
ItemUpdateShape item_update_shape(const std::vector<Instruction>& code, std::size_t from);

// The length of the <value> run of `code` starting at `from`, up to the SetItem that ends it (not
// counted); 0 when there is none.
std::size_t store_value_length(const std::vector<Instruction>& code, std::size_t from);

// The index of the SetItem that ends the counter whose key's first load is at `at` (the second
// paragraph above), 0 when there is none.
std::size_t count_into_top_end(const std::vector<Instruction>& code, std::size_t at);

// Marks the runs above in `run`, the VM's copy of `code` (the same instructions at the same
// indices, other marks on some loads): only loads that are still LoadLocal there. Marking twice
// changes nothing.
void mark_item_stores(const std::vector<Instruction>& code, std::vector<Instruction>& run);

// Marks the item updates above in `run` (`code` as compiled, without the read marks), on loads
// that are still LoadLocal there.
void mark_item_updates(const std::vector<Instruction>& code, std::vector<Instruction>& run);

}  // namespace velmor::vm
