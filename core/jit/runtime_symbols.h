// The runtime entry points that compiled traces call by name: unboxing a value word returned by
// a recursive call, running a builtin by number, and the per-thread memo table of recursive
// calls. Plain 64-bit values in and out; no interpreter state, no lock, never Python.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/export.h"

extern "C" {
VELMOR_EXPORT int64_t velmor_unbox_int(uint64_t word);
VELMOR_EXPORT double velmor_unbox_float(uint64_t word);
VELMOR_EXPORT uint64_t velmor_call_builtin(uint64_t id, uint64_t a0, uint64_t a1, uint64_t argc);
VELMOR_EXPORT int64_t memo_lookup(uint64_t k1, uint64_t k2);
VELMOR_EXPORT void memo_store(uint64_t k1, uint64_t k2, int64_t value);
}

namespace velmor::jit {

// The memo table holds at most this many entries per thread; a store into a full bucket
// replaces its oldest entry, so a long-lived thread (a REPL) keeps a bounded table.
inline constexpr std::size_t kMemoCapacity = std::size_t{1} << 16;
// Entries the calling thread's table holds now (0 before its first use).
std::size_t memo_entry_count();

// `**` of two small integers for compiled code (exponent >= 0): the exact power when it is a
// small integer, else INT64_MIN (the code then leaves the trace).
int64_t pow_small_int(int64_t base, int64_t exponent);
// The runtime's conversions between value words and 64-bit integers past the small integers
// (big integers), which compiled loops use at their entry and exits; none until the runtime
// sets them (a code generator created before then keeps its integers small).
using WideUnboxFn = int64_t (*)(uint64_t word);
using WideBoxFn = uint64_t (*)(int64_t value);
void set_wide_int_conversions(WideUnboxFn unbox, WideBoxFn box);
WideUnboxFn wide_int_unbox();
WideBoxFn wide_int_box();

// The runtime's item read for compiled loops: the word of item `index` of the exact list or
// tuple (`shape` bit 0: a tuple) that `container` names, when the index is in range (a negative
// one counts from the end) and the item is a small integer (bit 1 clear) or a float (bit 1
// set); kItemReadFailed otherwise. It borrows the container and takes no reference. None until
// the runtime sets it (a code generator created before then records no item reads).
using ItemReadFn = uint64_t (*)(uint64_t container, int64_t index, uint64_t shape);
inline constexpr uint64_t kItemReadFailed = ~uint64_t{0};
void set_item_reader(ItemReadFn read);
ItemReadFn item_reader();
// The same for a field of a struct instance: field `field_and_kind >> 1` of the instance
// `instance` names, when it is of type `type_id`, the running VM's struct types are at
// `types_version`, and the field holds a small integer (bit 0 clear) or a float (bit 0 set).
using FieldReadFn = uint64_t (*)(uint64_t instance, uint64_t type_id, uint64_t field_and_kind, uint64_t types_version);
void set_field_reader(FieldReadFn read);
FieldReadFn field_reader();

// `**` with a float result: std::pow, the function the interpreter uses.
double pow_float(double base, double exponent);

}  // namespace velmor::jit
