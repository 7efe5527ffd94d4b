// Key conversion, equality, hashing, the way back to values and the debug form.
#include "engine/hash_key.h"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "engine/heap_object.h"
#include "engine/pure_builders.h"
#include "engine/pure_messages.h"

namespace velmor::engine {

// ---- ownership of the shared payloads ----

HashKey HashKey::str(StrCell* cell) {
  // Takes a borrowed cell and adds one reference for the key, so the caller's own reference stays
  // as it was. The destructor gives this one back through release().
  retain_cell(cell);
  HashKey k(Kind::Str);
  k.str_ = cell;
  return k;
}

HashKey HashKey::bigint(BigIntCell* cell) {
  retain_cell(cell);
  HashKey k(Kind::BigInt);
  k.big_ = cell;
  return k;
}

// The new cell's first reference becomes the key's own, so there is no retain here, unlike in
// str() and bigint(). Later copies of the key share this one vector instead of copying the items.
HashKey HashKey::tuple(std::vector<HashKey> items) {
  HashKey k(Kind::Tuple);
  k.seq_ = new_cell<KeySeqCell>(KeySeqCell{std::move(items)});
  return k;
}

HashKey HashKey::complex(double re, double im) {
  HashKey k(Kind::Complex);
  k.cx_ = new_cell<ComplexKeyCell>(ComplexKeyCell{re, im});
  return k;
}

HashKey HashKey::strukt(uint32_t type_id, uint64_t shape_sig, std::vector<HashKey> fields,
                        std::optional<int64_t> hash_override) {
  HashKey k(Kind::Struct);
  k.st_ = new_cell<StructKeyCell>(StructKeyCell{type_id, shape_sig, std::move(fields), hash_override});
  return k;
}

// Runs for every copied key, so the kinds that hold their payload inline must fall through to the
// default. A new kind with a cell needs a case both here and in release(), or its reference count
// goes wrong.
void HashKey::retain() const {
  switch (kind_) {
    case Kind::Str: retain_cell(str_); break;
    case Kind::BigInt: retain_cell(big_); break;
    case Kind::Tuple: retain_cell(seq_); break;
    case Kind::Complex: retain_cell(cx_); break;
    case Kind::Struct: retain_cell(st_); break;
    default: break;
  }
}

void HashKey::release() {
  switch (kind_) {
    case Kind::Str: release_cell(str_); break;
    case Kind::BigInt: release_cell(big_); break;
    case Kind::Tuple: release_cell(seq_); break;
    case Kind::Complex: release_cell(cx_); break;
    case Kind::Struct: release_cell(st_); break;
    default: break;
  }
}

double HashKey::as_float() const { return std::bit_cast<double>(bits_); }

// ---- the numeric family ----

namespace hash_key_impl {

constexpr double kTwo63 = 9223372036854775808.0;

std::optional<int64_t> float_integral_view(double x) {
  // The range test must come before the cast, because converting a double outside the int64 range
  // is undefined behaviour. 3.0 gives 3 and -0.0 gives 0, while 2.5, NaN and the infinities give
  // no view.
  if (!std::isfinite(x) || std::trunc(x) != x || std::fabs(x) >= kTwo63) return std::nullopt;
  return static_cast<int64_t>(x);
}

std::optional<int64_t> bigint_integral_view(const BigIntCell* c) {
  static_assert(sizeof(long) == 8, "mpz_get_si must give 64-bit integers");
  // mpz_get_si keeps only the low bits of a number that does not fit, so without this test a huge
  // BigInt would pass for some small integer.
  if (!mpz_fits_slong_p(c->value)) return std::nullopt;
  return static_cast<int64_t>(mpz_get_si(c->value));
}

bool is_numeric(HashKey::Kind k) {
  using K = HashKey::Kind;
  return k == K::Int || k == K::Float || k == K::Bool || k == K::BigInt;
}

// Compares element by element with key equality, so nested keys follow the numeric rules too: the
// tuples (1, 2) and (1.0, 2) are the same key.
bool same_key_sequence(const std::vector<HashKey>& a, const std::vector<HashKey>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!hash_keys_equal(a[i], b[i])) return false;
  return true;
}

}  // namespace hash_key_impl

// Equality and feed() both start from this view, which is what keeps them in agreement. Int 1,
// Bool true and Float 1.0 all give 1, so they are one key with one hash.
std::optional<int64_t> HashKey::integral_view() const {
  switch (kind_) {
    case Kind::Int:
    case Kind::Bool: return i_;
    case Kind::BigInt: return hash_key_impl::bigint_integral_view(big_);
    case Kind::Float: return hash_key_impl::float_integral_view(as_float());
    default: return std::nullopt;
  }
}

bool hash_keys_equal(const HashKey& a, const HashKey& b) {
  using K = HashKey::Kind;
  // The common case first: two small integers.
  if (a.kind() == K::Int && b.kind() == K::Int) return a.as_int() == b.as_int();
  if (hash_key_impl::is_numeric(a.kind()) && hash_key_impl::is_numeric(b.kind())) {
    auto va = a.integral_view();
    auto vb = b.integral_view();
    if (va && vb) return *va == *vb;
    // Exactly one side has a view, so the values cannot match as keys, as with Int 2 and Float
    // 2.5.
    if (va || vb) return false;
    // Neither side has a view from here on. Two BigInts are compared exactly and two Floats by
    // value, so NaN differs even from itself. A BigInt and a Float are different keys here, even
    // if both stand for 2^64, and feed() likewise gives them different tags.
    if (a.kind() == K::BigInt && b.kind() == K::BigInt)
      return mpz_cmp(a.bigint_cell()->value, b.bigint_cell()->value) == 0;
    if (a.kind() == K::Float && b.kind() == K::Float) return a.as_float() == b.as_float();
    return false;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::Nil: return true;
    case K::Symbol: return a.symbol_id() == b.symbol_id();
    case K::Str:
      // The pointer test is a shortcut for keys that share one cell; different cells with the same
      // text are still equal.
      return a.str_cell() == b.str_cell() || a.str_cell()->text == b.str_cell()->text;
    case K::Tuple: return hash_key_impl::same_key_sequence(a.tuple_items(), b.tuple_items());
    case K::Complex:
      // The parts are compared by bits, matching the bits that feed() writes. So 0.0 and -0.0
      // differ as parts, and a NaN part matches the same NaN bits, unlike in a Float key.
      return std::bit_cast<uint64_t>(a.complex_re()) == std::bit_cast<uint64_t>(b.complex_re()) &&
             std::bit_cast<uint64_t>(a.complex_im()) == std::bit_cast<uint64_t>(b.complex_im());
    case K::Struct:
      // type_id and hash_override take no part in the comparison.
      return a.struct_key().shape_sig == b.struct_key().shape_sig &&
             hash_key_impl::same_key_sequence(a.struct_key().fields, b.struct_key().fields);
    default: return false;
  }
}

// ---- hashing ----

namespace hash_key_impl {

// Each tag is written ahead of its payload so that different families do not feed the same bytes:
// Symbol 3 and Int 3 differ in the tag. The tags must stay distinct, and changing one changes the
// hashes built from it.
enum : uint8_t {
  kFeedIntegral = 0,
  kFeedFloat = 1,
  kFeedBigInt = 2,
  kFeedNil = 3,
  kFeedSymbol = 4,
  kFeedStr = 5,
  kFeedTuple = 6,
  kFeedComplex = 7,
  kFeedStruct = 8,
  kFeedEnd = 0xFF,
};

}  // namespace hash_key_impl

void HashKey::feed(SipHasher13& h) const {
  // Must come before the switch, so that any number with a view is hashed by its integer value and
  // not by its kind. Only Floats and BigInts without a view reach their own cases below.
  if (auto view = integral_view()) {
    h.write_u8(hash_key_impl::kFeedIntegral);
    h.write_u64(static_cast<uint64_t>(*view));
    return;
  }
  switch (kind_) {
    case Kind::Float:
      h.write_u8(hash_key_impl::kFeedFloat);
      h.write_u64(bits_);
      return;
    case Kind::BigInt: {
      h.write_u8(hash_key_impl::kFeedBigInt);
      // Lower-case base 16 with a leading minus, as GMP writes it.
      size_t cap = mpz_sizeinbase(big_->value, 16) + 2;
      std::string text(cap, '\0');
      mpz_get_str(text.data(), 16, big_->value);
      // The buffer has room for a sign and the terminating zero. strlen feeds only the characters
      // that were written: 2^64 has 17 hex digits in a buffer of 19.
      h.write(text.data(), std::strlen(text.c_str()));
      h.write_u8(hash_key_impl::kFeedEnd);
      return;
    }
    case Kind::Nil: h.write_u8(hash_key_impl::kFeedNil); return;
    case Kind::Symbol:
      h.write_u8(hash_key_impl::kFeedSymbol);
      h.write_u32(symbol_id());
      return;
    case Kind::Str:
      h.write_u8(hash_key_impl::kFeedStr);
      h.write(str_->text.data(), str_->text.size());
      // The end mark separates neighbouring strings. Without it, the text of one could run on into
      // the next; 0xFF does not occur in valid UTF-8.
      h.write_u8(hash_key_impl::kFeedEnd);
      return;
    case Kind::Tuple:
      h.write_u8(hash_key_impl::kFeedTuple);
      // The count goes first so that nesting shows in the bytes: ((1), 2) feeds counts 2 and 1
      // before the 1, while (1, (2)) feeds the 1 between its two counts.
      h.write_u64(seq_->items.size());
      for (const HashKey& k : seq_->items) k.feed(h);
      return;
    case Kind::Complex:
      h.write_u8(hash_key_impl::kFeedComplex);
      h.write_u64(std::bit_cast<uint64_t>(cx_->re));
      h.write_u64(std::bit_cast<uint64_t>(cx_->im));
      return;
    case Kind::Struct:
      h.write_u8(hash_key_impl::kFeedStruct);
      h.write_u64(st_->shape_sig);
      // An override stands in for the fields: neither their count nor their values are fed.
      // type_id is left out in both branches, as equality ignores it.
      if (st_->hash_override) {
        h.write_u64(static_cast<uint64_t>(*st_->hash_override));
      } else {
        h.write_u64(st_->fields.size());
        for (const HashKey& k : st_->fields) k.feed(h);
      }
      return;
    default: return;  // Int and Bool always have a view
  }
}

uint64_t HashKey::hash(SipKeys keys) const {
  // Shortcut for the kinds that hold their integer inline. Its result must equal what feed() and
  // finish() give for the same tag and value, or Int 3 and Float 3.0 would be equal keys with
  // different hashes.
  if (kind_ == Kind::Int || kind_ == Kind::Bool)
    return siphash13_tagged_u64(keys, hash_key_impl::kFeedIntegral, static_cast<uint64_t>(i_));
  SipHasher13 h(keys);
  feed(h);
  return h.finish();
}

// ---- debug form ----

namespace hash_key_impl {

std::string debug_float(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", x);
  // Whole numbers that print without a point or exponent get ".0", so 3 becomes "3.0" while 1e+20
  // stays as it is.
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}

std::string debug_str(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string debug_sequence(const std::vector<HashKey>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i].debug_form();
  }
  return out + "]";
}

}  // namespace hash_key_impl

std::string HashKey::debug_form() const {
  switch (kind_) {
    case Kind::Int: return fmt::format("Int({})", i_);
    case Kind::Float: return fmt::format("Float({})", hash_key_impl::debug_float(as_float()));
    // Prints the stored integer, so true shows as Bool(1).
    case Kind::Bool: return fmt::format("Bool({})", i_);
    case Kind::Nil: return "Nil";
    case Kind::Symbol: return fmt::format("Symbol({})", symbol_id());
    case Kind::Str: return fmt::format("Str({})", hash_key_impl::debug_str(str_->text));
    case Kind::BigInt: {
      // mpz_sizeinbase may overestimate by one digit in base 10, and two more places hold the sign
      // and the terminating zero. The resize cuts the unused tail, which would otherwise show up
      // in the output.
      std::string text(mpz_sizeinbase(big_->value, 10) + 2, '\0');
      mpz_get_str(text.data(), 10, big_->value);
      text.resize(std::strlen(text.c_str()));
      return fmt::format("BigInt({})", text);
    }
    case Kind::Tuple: return fmt::format("Tuple({})", hash_key_impl::debug_sequence(seq_->items));
    case Kind::Complex:
      return fmt::format("Complex({}, {})", hash_key_impl::debug_float(cx_->re), hash_key_impl::debug_float(cx_->im));
    case Kind::Struct:
      return fmt::format("Struct {{ type_id: {}, shape_sig: {}, fields: {}, hash_override: {} }}",
                         st_->type_id, st_->shape_sig, hash_key_impl::debug_sequence(st_->fields),
                         st_->hash_override ? fmt::format("Some({})", *st_->hash_override)
                                            : std::string("None"));
  }
  return {};
}

// ---- conversion ----

namespace hash_key_impl {

PureVmError unhashable(std::string_view type_name) {
  return PureVmError::make(PureVmErrorKind::TypeError,
                           fmt::format(msg::kUnhashable, type_name));
}

// Converts the fields first and calls the hash method only when all of them succeeded, so a hash
// method does not excuse an unhashable field. The first failure is returned as it is.
PureResult<HashKey> struct_to_hash_key(PureValue v, const StructKeyHost& host) {
  StructCell* s = v.as_struct();
  const void* hash_method = host.find_hash_method(host.context, s->type_id);
  // A type that defines its own equality but no hash method is refused, since the key compares by
  // shape and fields and would not follow that equality.
  if (!hash_method && host.defines_op_eq(host.context, s->type_id))
    return tl::unexpected(PureVmError::make(
        PureVmErrorKind::TypeError,
        fmt::format(msg::kUnhashableOpEq, host.type_name(host.context, s->type_id))));
  std::vector<HashKey> fields;
  fields.reserve(s->fields.size());
  for (const PureRef& f : s->fields) {
    // Passing the host on lets structs nested in fields become keys as well.
    auto k = to_hash_key(f.get(), &host);
    if (!k) return tl::unexpected(std::move(k.error()));
    fields.push_back(std::move(*k));
  }
  std::optional<int64_t> hash_override;
  if (hash_method) {
    auto h = host.call_hash(host.context, hash_method, v);
    if (!h) return tl::unexpected(std::move(h.error()));
    hash_override = *h;
  }
  // Set only after every step that can fail, so a refused instance is not marked.
  s->hashed.store(true, std::memory_order_relaxed);
  return HashKey::strukt(s->type_id, host.shape_sig(host.context, s->type_id), std::move(fields),
                         hash_override);
}

}  // namespace hash_key_impl

PureResult<HashKey> to_hash_key(PureValue v, const StructKeyHost* host) {
  if (v.is_float()) return HashKey::from_float_bits(v.bits);
  switch (v.tag()) {
    case PureTag::Int: return HashKey::from_int(v.as_int());
    case PureTag::Bool: return HashKey::from_bool(v.as_bool());
    case PureTag::Nil: return HashKey::nil();
    case PureTag::Enum: return HashKey::symbol(v.index());
    case PureTag::Str: return HashKey::str(v.as_str());
    case PureTag::BigInt: return HashKey::bigint(v.as_bigint());
    case PureTag::Tuple: {
      const TupleCell* t = v.as_tuple();
      std::vector<HashKey> items;
      items.reserve(t->items.size());
      for (const PureRef& e : t->items) {
        auto k = to_hash_key(e.get(), host);
        // The error names the element that failed, not the tuple: a tuple holding a list reports
        // the list's type. Items converted so far are released with the vector.
        if (!k) return k;
        items.push_back(std::move(*k));
      }
      return HashKey::tuple(std::move(items));
    }
    case PureTag::Heap: {
      HeapObject* h = v.as_heap();
      if (!h->is(HeapKind::Complex)) break;
      auto* c = heap_as<ComplexObject>(h);
      // A complex number with a zero imaginary part, -0.0 included, becomes a Float key, so 3+0i
      // is the same key as Int 3. Turning it back into a value gives a float, not a complex
      // object.
      if (c->im == 0) return HashKey::from_float_bits(pure_float(c->re).bits);
      return HashKey::complex(c->re, c->im);
    }
    case PureTag::Struct:
      // Without a host a struct falls through to the unhashable error, also when it sits inside a
      // tuple.
      if (host) return hash_key_impl::struct_to_hash_key(v, *host);
      break;
    default: break;
  }
  return tl::unexpected(hash_key_impl::unhashable(pure_type_name(v)));
}

PureValue hash_key_to_value(const HashKey& k) {
  using K = HashKey::Kind;
  switch (k.kind()) {
    case K::Int: return pure_value_from_int(k.as_int());
    case K::Float: return pure_float(k.as_float());
    case K::Bool: return pure_bool(k.as_bool());
    case K::Nil: return kPureNil;
    case K::Symbol: return pure_enum(k.symbol_id());
    case K::Str:
      // The returned word owns a reference of its own, so the value stays valid after the key is
      // destroyed.
      retain_cell(k.str_cell());
      return pure_cell_word(PureTag::Str, k.str_cell());
    case K::BigInt:
      retain_cell(k.bigint_cell());
      return pure_cell_word(PureTag::BigInt, k.bigint_cell());
    case K::Tuple: {
      std::vector<PureRef> items;
      items.reserve(k.tuple_items().size());
      // Each recursive call returns an owned word; adopt takes over that reference without adding
      // another.
      for (const HashKey& e : k.tuple_items()) items.push_back(PureRef::adopt(hash_key_to_value(e)));
      return make_tuple(std::move(items));
    }
    case K::Complex: return make_complex_object(k.complex_re(), k.complex_im());
    case K::Struct: {
      const StructKeyCell& s = k.struct_key();
      std::vector<PureRef> fields;
      fields.reserve(s.fields.size());
      for (const HashKey& e : s.fields) fields.push_back(PureRef::adopt(hash_key_to_value(e)));
      return make_struct(s.type_id, std::move(fields), /*hashed=*/true);
    }
  }
  return kPureNil;
}

}  // namespace velmor::engine
