// `HashKey`: the hashable form of a PureValue, held by dicts as keys and by sets as members.
// This file owns the key rules: which words become keys (`to_hash_key`), when two keys are the
// same key, the bytes a key feeds to its map's hasher, the way back to a value, and the
// debug form that names a missing key. Numbers that are equal as keys must hash alike, so
// Int, Bool, BigInt and Float share one "integral view".
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pure_cells.h"
#include "engine/pure_value.h"
#include "engine/pure_vm_error.h"
#include "engine/siphash.h"

namespace velmor::engine {

class HashKey;

// Shared payload of Tuple keys.
struct KeySeqCell {
  std::vector<HashKey> items;
};

// Complex keys are rare; keeping their two parts out of line keeps every key at 16 bytes.
struct ComplexKeyCell {
  double re;
  double im;
};

// Shared payload of Struct keys.
struct StructKeyCell {
  uint32_t type_id;
  uint64_t shape_sig;
  std::vector<HashKey> fields;
  std::optional<int64_t> hash_override;
};

class HashKey {
 public:
  // The order is part of the key model; debug forms and hashing refer to it.
  enum class Kind : uint8_t { Int, Float, Bool, Nil, Symbol, Str, BigInt, Tuple, Complex, Struct };

  HashKey() : kind_(Kind::Nil), i_(0) {}
  static HashKey from_int(int64_t n) { HashKey k(Kind::Int); k.i_ = n; return k; }
  // The word's bits, unchanged.
  static HashKey from_float_bits(uint64_t bits) { HashKey k(Kind::Float); k.bits_ = bits; return k; }
  static HashKey from_bool(bool b) { HashKey k(Kind::Bool); k.i_ = b ? 1 : 0; return k; }
  static HashKey nil() { return HashKey(); }
  static HashKey symbol(uint32_t id) { HashKey k(Kind::Symbol); k.i_ = id; return k; }
  // Str and BigInt keys share the cell: one more strong reference.
  static HashKey str(StrCell* cell);
  static HashKey bigint(BigIntCell* cell);
  static HashKey tuple(std::vector<HashKey> items);
  static HashKey complex(double re, double im);
  static HashKey strukt(uint32_t type_id, uint64_t shape_sig, std::vector<HashKey> fields,
                        std::optional<int64_t> hash_override);

  HashKey(const HashKey& o) : kind_(o.kind_), i_(o.i_) { retain(); }
  HashKey(HashKey&& o) noexcept : kind_(o.kind_), i_(o.i_) { o.kind_ = Kind::Nil; }
  HashKey& operator=(HashKey o) noexcept {
    std::swap(kind_, o.kind_);
    std::swap(i_, o.i_);
    return *this;
  }
  // Every kind from Str on shares a cell.
  ~HashKey() { if (kind_ >= Kind::Str) release(); }

  Kind kind() const { return kind_; }
  int64_t as_int() const { return i_; }          // Int
  uint64_t float_bits() const { return bits_; }  // Float
  double as_float() const;                       // Float
  bool as_bool() const { return i_ != 0; }       // Bool
  uint32_t symbol_id() const { return static_cast<uint32_t>(i_); }
  StrCell* str_cell() const { return str_; }
  BigIntCell* bigint_cell() const { return big_; }
  const std::vector<HashKey>& tuple_items() const { return seq_->items; }
  double complex_re() const { return cx_->re; }
  double complex_im() const { return cx_->im; }
  const StructKeyCell& struct_key() const { return *st_; }

  // Int, Bool, BigInt in the i64 range, and finite integral Floats below 2^63 in magnitude.
  std::optional<int64_t> integral_view() const;

  // The key's hash under a map's SipHash-1-3 keys.
  uint64_t hash(SipKeys keys) const;
  void feed(SipHasher13& h) const;

  // Variant name with its payload, e.g. Int(3), Str("a"), Struct { type_id: 1, ... }.
  std::string debug_form() const;

 private:
  explicit HashKey(Kind k) : kind_(k), i_(0) {}
  void retain() const;
  void release();

  Kind kind_;
  union {
    int64_t i_;
    uint64_t bits_;
    StrCell* str_;
    BigIntCell* big_;
    KeySeqCell* seq_;
    StructKeyCell* st_;
    ComplexKeyCell* cx_;
  };
};

static_assert(sizeof(HashKey) == 16, "dict entries stay small: keys are one word and a kind");

// Key equality: the numeric family compares integral views; NaN keys equal nothing; Struct
// keys compare shape and fields only.
bool hash_keys_equal(const HashKey& a, const HashKey& b);
inline bool operator==(const HashKey& a, const HashKey& b) { return hash_keys_equal(a, b); }

// How a host lets struct instances serve as keys. Every callback takes `context` first.
struct StructKeyHost {
  void* context = nullptr;
  // The type's hash method, or null when it has none.
  const void* (*find_hash_method)(void* context, uint32_t type_id) = nullptr;
  bool (*defines_op_eq)(void* context, uint32_t type_id) = nullptr;
  std::string (*type_name)(void* context, uint32_t type_id) = nullptr;
  PureResult<int64_t> (*call_hash)(void* context, const void* method, PureValue instance) = nullptr;
  uint64_t (*shape_sig)(void* context, uint32_t type_id) = nullptr;
};

// Borrows the word. Lists, dicts, sets, bytes, functions, type references, heap objects other
// than complex numbers, and structs without a host fail with "unhashable type: '{}'".
PureResult<HashKey> to_hash_key(PureValue v, const StructKeyHost* host = nullptr);

// A new value equal to the key; Str and BigInt share the key's cell, a Struct key gives a new
// instance with the hashed flag set.
PureValue hash_key_to_value(const HashKey& k);

}  // namespace velmor::engine
