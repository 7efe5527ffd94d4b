// The `Value` word of the Python-hosted machine: what each tag means and owns, and the
// operations every holder of a word uses (clone, drop, release, identity, truthiness).
// The bit layout itself is shared with the pure engine (engine/value_word.h).
// The operations are defined in runtime/convert/value.cpp, above the struct, enum and function
// tables they consult.
//
// A Value has no destructor: whoever stores a second copy calls clone_value, whoever discards
// one calls drop_value, or release_value where struct words may occur.
#pragma once

#include <gmp.h>

#include <cstdint>

#include <tl/expected.hpp>

#include "engine/cells/heap_cell.h"
#include "engine/cells/number_cells.h"
#include "engine/value_word.h"

namespace velmor::structs {
class StructRegistry;
}

namespace velmor::vm {

struct FuncSlot;
class PyError;  // runtime/value/py_error.h

enum class Tag : unsigned {
  Int = 0,
  Bool = 1,
  Nil = 2,
  EnumVariant = 3,
  Handle = 4,   // OBJECT_TABLE slot; owns one handle reference
  Struct = 5,   // slot in the thread's StructRegistry; owns one slot reference
  BigInt = 6,   // BigIntCell; owns one strong reference
  Function = 7, // index in the thread's FunctionTable; owns nothing
  Complex = 8,  // ComplexCell; owns one strong reference
  Closure = 9,  // FuncSlot; owns one strong reference
};

struct Value {
  uint64_t bits;

  constexpr bool is_float() const { return word::is_float(bits); }
  constexpr bool is_tagged() const { return word::is_tagged(bits); }
  constexpr bool is(Tag t) const { return word::has_tag(bits, static_cast<unsigned>(t)); }
  // Only meaningful for tagged words.
  constexpr Tag tag() const { return static_cast<Tag>(word::tag_of(bits)); }
  constexpr uint64_t payload() const { return word::payload_of(bits); }

  constexpr bool is_int() const { return is(Tag::Int); }
  constexpr bool is_bool() const { return is(Tag::Bool); }
  constexpr bool is_nil() const { return is(Tag::Nil); }

  constexpr int64_t as_int() const { return word::decode_small_int(bits); }
  constexpr double as_float() const { return word::decode_float(bits); }
  constexpr bool as_bool() const { return bits & 1; }
  constexpr uint32_t index() const { return static_cast<uint32_t>(bits); }
  BigIntCell* as_bigint() const { return word::decode_pointer<BigIntCell>(bits); }
  ComplexCell* as_complex() const { return word::decode_pointer<ComplexCell>(bits); }

  friend constexpr bool operator==(Value a, Value b) { return a.bits == b.bits; }
};

inline constexpr Value kNil{0x7FF9000000000000ULL};
inline constexpr Value kFalse{0x7FF8800000000000ULL};
inline constexpr Value kTrue{0x7FF8800000000001ULL};
// "Parameter default computed in the body": tag 7 with every payload bit set.
inline constexpr Value kUnboundMarker{0x7FFBFFFFFFFFFFFFULL};
// Bit 32 of a handle word: the slot holds a Python float whose value is NaN.
inline constexpr uint64_t kNaNHandleBit = uint64_t{1} << 32;
// Bit 33 of a handle word: the receiver of a keyword method call, left on the operand stack in
// place of its bound method by an adapted attribute read for the CallKw that
// takes it. Only that CallKw ever reads such a word; a release reads the index alone.
inline constexpr uint64_t kUnboundReceiverBit = uint64_t{1} << 33;

constexpr Value make_value(Tag t, uint64_t payload) {
  return Value{word::make(static_cast<unsigned>(t), payload)};
}
constexpr Value value_from_bool(bool b) { return b ? kTrue : kFalse; }
// Only for n that fits a small integer (word::fits_small_int).
constexpr Value small_int(int64_t n) { return Value{word::encode_small_int(n)}; }
constexpr Value value_from_float(double d) { return Value{word::encode_float(d)}; }
inline Value handle_value(uint32_t slot, bool nan_float = false) {
  return make_value(Tag::Handle, slot | (nan_float ? kNaNHandleBit : 0));
}

// Small integer when it fits, else a new BigIntCell.
Value value_from_int(int64_t n);
// Takes the number over (the source is left as zero); never checks whether it fits 47 bits.
Value box_bigint(mpz_t n);
// Small integer when it fits, else box_bigint: every integer result goes through here.
Value normalize_bigint(mpz_t n);
// ±magnitude (below 2^128) in a cell that holds its own limbs; never checks whether it fits
// 47 bits. No heap call while the thread has a spare cell block.
inline Value box_wide_int(unsigned __int128 magnitude, bool negative) {
  return Value{word::encode_pointer(static_cast<unsigned>(Tag::BigInt), new_cell<BigIntCell>(magnitude, negative))};
}
// ±the `size` limbs at `limbs` (at most BigIntCell::kOwnLimbs, the top one not zero) in a cell
// that holds its own limbs; never checks whether the number fits 128 bits.
inline Value box_own_limbs(const mp_limb_t* limbs, int size, bool negative) {
  return Value{word::encode_pointer(static_cast<unsigned>(Tag::BigInt), new_cell<BigIntCell>(limbs, size, negative))};
}
Value value_from_complex(double re, double im);
// Takes over one strong reference to the cell.
Value closure_value(FuncSlot* slot);
inline FuncSlot* closure_of(Value v) { return word::decode_pointer<FuncSlot>(v.bits); }

namespace value_detail {
// Tags whose words own something: 4 (handle), 5 (struct), 6, 8, 9 (cells).
// The tag and quiet bits of a word are at least those of tag 4 exactly when it is tagged with a
// tag of 4 or more (the tag is their low part): one compare, then 7 is left out.
constexpr bool owns_reference(Value v) {
  const uint64_t tag_bits = v.bits & word::kTagAndQuietMask;
  return tag_bits >= word::base_word(4) && tag_bits != word::base_word(7);
}
Value clone_owned(Value v);
void drop_owned(Value v);
}  // namespace value_detail

// One more reference to what the word owns (handles: the slot count; struct words: the
// instance count in the thread's current registry; cells: the strong count). Immediates,
// floats and function indexes cost one test.
inline Value clone_value(Value v) {
  return value_detail::owns_reference(v) ? value_detail::clone_owned(v) : v;
}
// Gives back the reference the word owns; struct words are left alone (release_value).
inline void drop_value(Value v) {
  if (value_detail::owns_reference(v)) value_detail::drop_owned(v);
}
// drop_value, plus struct words: decref in `registry`, releasing the fields of a freed
// instance the same way. A null registry leaves struct words alone.
void release_value(structs::StructRegistry* registry, Value v);
// release_value with the thread's current registry.
void release_value(Value v);
// release_value with the thread's current registry when it is the registry of `registry_key`
// (any, for 0); otherwise struct words are left alone: they count in a registry that is not
// running here, which frees them when it goes.
void release_value_keyed(uint64_t registry_key, Value v);
// release_value of each word from `first` to `end`, in order; out of line.
[[gnu::noinline]] void release_values(structs::StructRegistry* registry, const Value* first, const Value* end);

// Handles only: one more slot reference.
void retain_handle(Value v);
// Big integer and complex cells only: one more strong reference.
void retain_number_cell(Value v);
// Big integer cells only: one strong reference fewer.
void drop_bigint_value(Value v);
// The end of a big-integer cell whose last strong reference went (see drop_bigint_reference).
void destroy_bigint_cell(BigIntCell* cell);
// A big-integer cell word's reference given back with the count dropped inline, for the hot
// arms whose operands are integers: most often another holder keeps the cell and nothing more
// happens; the last reference's work is out of line. Runs no Python code.
inline void drop_bigint_reference(Value v) {
  BigIntCell* cell = v.as_bigint();
  if (cell_detail::decrement_strong(cell_header(cell)->strong) == 0) [[unlikely]]
    destroy_bigint_cell(cell);
}
// Closure words only: a weak reference to the cell (empty for any other word).
WeakCellRef<FuncSlot> downgrade_closure(Value v);

// Identity of Is / IsNot: equal words, or two handles of one Python object.
bool value_is(Value a, Value b);
// Truth value of conditional jumps and ToBool; a Python object's failing test is the error.
// Needs the interpreter lock for handles, enum variants and closures.
tl::expected<bool, PyError> is_truthy(Value v);

}  // namespace velmor::vm
