// pure_values_equal, container by container.
#include "engine/pure_equality.h"

#include <gmp.h>

#include <bit>
#include <cstring>
#include <functional>
#include <string_view>

#include "engine/collections/accessors.h"
#include "engine/heap_object.h"
#include "engine/pure_cells.h"

namespace velmor::engine {

namespace pure_equality_impl {

// Compares by position and recurses through pure_values_equal, so nested containers use the same
// rules at a stack cost per level.
bool same_sequence(const std::vector<PureRef>& a, const std::vector<PureRef>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!pure_values_equal(a[i].get(), b[i].get())) return false;
  return true;
}

// A dict that is being written counts as unequal, tested first because taking a read borrow then
// would be a violation. Insertion order does not matter: after the size check, finding each key of
// a in b is enough.
bool same_dicts(const DictCell& a, const DictCell& b) {
  if (a.borrow.has_writer() || b.borrow.has_writer()) return false;
  ReadBorrow ra(a.borrow);
  ReadBorrow rb(b.borrow);
  if (a.dict.size() != b.dict.size()) return false;
  for (const auto& [key, value] : a.dict) {
    const PureRef* other = b.dict.find(key);
    if (!other) return false;
    if (!pure_values_equal(value.get(), other->get())) return false;
  }
  return true;
}

// With equal sizes one direction suffices: {1, 2} against {1, 3} fails at 2, and no extra member
// of b can go unnoticed.
bool same_sets(const SetCell& a, const SetCell& b) {
  if (a.borrow.has_writer() || b.borrow.has_writer()) return false;
  ReadBorrow ra(a.borrow);
  ReadBorrow rb(b.borrow);
  if (a.set.size() != b.set.size()) return false;
  for (const HashKey& k : a.set)
    if (!b.set.contains(k)) return false;
  return true;
}

// Depends on order, so swapped items usually hash apart. From h = 0 the result is v plus the
// constant, so even a zero value changes the hash; overflow wraps, as the type is unsigned.
uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  return h;
}

// -0.0 == 0.0 holds, so both signs end as the bits of 0.0. That is only a collision:
// pure_values_equal still separates the two words. NaNs skip the branch and hash by their own
// bits.
uint64_t hash_double(double d) {
  if (d == 0.0) d = 0.0;  // -0.0 equals 0.0
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return std::hash<uint64_t>{}(bits);
}

uint64_t hash_bytes(std::string_view data) { return std::hash<std::string_view>{}(data); }

// Callers pass the tag as the start value, so an empty sequence hashes to its tag, and a list and
// a tuple of the same items start apart.
uint64_t hash_sequence(uint64_t h, const std::vector<PureRef>& items) {
  for (const PureRef& item : items) h = mix(h, pure_value_hash(item.get()));
  return h;
}

}  // namespace pure_equality_impl

bool pure_values_equal(PureValue a, PureValue b) {
  namespace impl = pure_equality_impl;
  // Covers equal immediates, equal floats and two words for one cell, so the cases below compare
  // distinct cells only. A NaN equals itself here when its bits match.
  if (a.bits == b.bits) return true;
  // Floats only as the same word: 0.0 and -0.0, or NaNs of other bits, print and behave apart.
  if (a.is_float() || b.is_float()) return false;
  // Keeps 1 and true apart, since Int and Bool are different tags.
  if (a.tag() != b.tag()) return false;
  switch (a.tag()) {
    case PureTag::BigInt: return mpz_cmp(a.as_bigint()->value, b.as_bigint()->value) == 0;
    case PureTag::Str: return a.as_str()->text == b.as_str()->text;
    case PureTag::Bytes: return a.as_bytes()->data == b.as_bytes()->data;
    // Lists can still grow, so they are read through list_snapshot; tuples are fixed once built
    // and are compared in place.
    case PureTag::List: return impl::same_sequence(list_snapshot(*a.as_list()), list_snapshot(*b.as_list()));
    case PureTag::Tuple: return impl::same_sequence(a.as_tuple()->items, b.as_tuple()->items);
    case PureTag::Dict: return impl::same_dicts(*a.as_dict(), *b.as_dict());
    case PureTag::Set: return impl::same_sets(*a.as_set(), *b.as_set());
    case PureTag::Heap: {
      const HeapObject* x = a.as_heap();
      const HeapObject* y = b.as_heap();
      // Heap objects of other kinds are equal only by identity, which the word comparison at the
      // top has already settled.
      if (!x->is(HeapKind::Complex) || !y->is(HeapKind::Complex)) return false;
      auto* cx = reinterpret_cast<const ComplexObject*>(x);
      auto* cy = reinterpret_cast<const ComplexObject*>(y);
      // Comparing with == would merge 0.0 and -0.0 and make a NaN part unequal to itself.
      return std::bit_cast<uint64_t>(cx->re) == std::bit_cast<uint64_t>(cy->re) &&
             std::bit_cast<uint64_t>(cx->im) == std::bit_cast<uint64_t>(cy->im);
    }
    // Struct and Function words also land here: two struct cells with the same fields are not
    // equal.
    default: return false;  // immediates of one tag are equal only when identical
  }
}

// Must change together with pure_values_equal: a difference that the equality ignores must not
// reach the hash.
uint64_t pure_value_hash(PureValue v) {
  namespace impl = pure_equality_impl;
  if (v.is_float()) return impl::hash_double(v.as_float());
  const uint64_t tag = static_cast<uint64_t>(v.tag());
  switch (v.tag()) {
    case PureTag::BigInt: {
      const mpz_srcptr z = v.as_bigint()->value;
      // The limbs hold only the absolute value, so the sign goes in first; otherwise a number and
      // its negative would collide.
      uint64_t h = impl::mix(tag, static_cast<uint64_t>(mpz_sgn(z)));
      for (size_t i = 0, n = mpz_size(z); i < n; ++i) h = impl::mix(h, static_cast<uint64_t>(mpz_getlimbn(z, i)));
      return h;
    }
    case PureTag::Str: return impl::mix(tag, impl::hash_bytes(v.as_str()->text));
    case PureTag::Bytes: return impl::mix(tag, impl::hash_bytes(v.as_bytes()->data));
    case PureTag::List: return impl::hash_sequence(tag, list_snapshot(*v.as_list()));
    case PureTag::Tuple: return impl::hash_sequence(tag, v.as_tuple()->items);
    // Equal dicts and sets have equal sizes.
    case PureTag::Dict: return impl::mix(tag, v.as_dict()->dict.size());
    // Members are left out because two equal sets may iterate in different orders, and mix depends
    // on order.
    case PureTag::Set: return impl::mix(tag, v.as_set()->set.size());
    case PureTag::Heap: {
      const HeapObject* x = v.as_heap();
      // Identity is the equality for these objects, so the word itself, which holds the address,
      // is hashed.
      if (!x->is(HeapKind::Complex)) return std::hash<uint64_t>{}(v.bits);
      auto* c = reinterpret_cast<const ComplexObject*>(x);
      return impl::mix(impl::mix(tag, impl::hash_double(c->re)), impl::hash_double(c->im));
    }
    default: return std::hash<uint64_t>{}(v.bits);
  }
}

}  // namespace velmor::engine
