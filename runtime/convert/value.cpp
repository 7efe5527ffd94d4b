// The per-tag rules of Value words: making integers and cells, duplicating and releasing what a
// word owns, identity and truthiness. Handle words go through OBJECT_TABLE, struct words through
// the thread's current StructRegistry, cell words through their counters.
#include "runtime/value/value.h"

#include <Python.h>

#include <bit>
#include <functional>

#include "runtime/code/code_object.h"
#include "runtime/enums/enum_symbol_table.h"
#include "runtime/frames/func_slot.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_error.h"
#include "runtime/value/vm_context.h"

namespace velmor::vm {
namespace {

// Whether an mpz fits a small integer, read from its limb header.
bool mpz_fits_small(const mpz_t n) {
  int size = n->_mp_size;
  if (size == 0) return true;
  if (size != 1 && size != -1) return false;
  mp_limb_t limb = n->_mp_d[0];
  return size > 0 ? limb <= static_cast<mp_limb_t>(word::kSmallIntMax)
                  : limb <= static_cast<mp_limb_t>(word::kSmallIntMax) + 1;
}

int64_t mpz_small_value(const mpz_t n) {
  if (n->_mp_size == 0) return 0;
  auto magnitude = static_cast<int64_t>(n->_mp_d[0]);
  return n->_mp_size > 0 ? magnitude : -magnitude;
}

}  // namespace

Value value_from_int(int64_t n) {
  if (word::fits_small_int(n)) return small_int(n);
  const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  return box_wide_int(magnitude, n < 0);
}

Value box_bigint(mpz_t n) {
  return Value{word::encode_pointer(static_cast<unsigned>(Tag::BigInt), new_cell<BigIntCell>(n))};
}

Value normalize_bigint(mpz_t n) {
  if (mpz_fits_small(n)) return small_int(mpz_small_value(n));
  return box_bigint(n);
}

Value value_from_complex(double re, double im) {
  return Value{word::encode_pointer(static_cast<unsigned>(Tag::Complex), new_cell<ComplexCell>(re, im))};
}

Value closure_value(FuncSlot* slot) {
  return Value{word::encode_pointer(static_cast<unsigned>(Tag::Closure), slot)};
}

namespace value_detail {

namespace {
// clone_owned's every case but a handle's common one.
[[gnu::noinline]] Value clone_owned_slowly(Value v) {
  switch (v.tag()) {
    case Tag::Handle:
      object_table().retain(v.index());
      break;
    case Tag::Struct:
      if (structs::StructRegistry* registry = current_struct_registry()) registry->incref_instance(v.index());
      break;
    case Tag::BigInt:
      retain_cell(v.as_bigint());
      break;
    case Tag::Complex:
      retain_cell(v.as_complex());
      break;
    case Tag::Closure:
      retain_cell(closure_of(v));
      break;
    default:
      break;
  }
  return v;
}

// drop_owned's every case but a handle that keeps other references.
[[gnu::noinline]] void drop_owned_slowly(Value v) {
  switch (v.tag()) {
    case Tag::Handle: {
      // The object, when this was its last handle, is dropped here, after the table unlocked.
      PyRef last = object_table().release(v.index());
      break;
    }
    case Tag::BigInt:
      release_cell(v.as_bigint());
      break;
    case Tag::Complex:
      release_cell(v.as_complex());
      break;
    case Tag::Closure:
      release_cell(closure_of(v));
      break;
    default:  // struct words are released through their registry only
      break;
  }
}
}  // namespace

// The handles' common case decides itself and calls nothing (no saved registers); every other
// case is a tail call. A pinned slot's word counts nothing: its index alone says so, tested
// where the common case declined, so that an ordinary slot's word pays nothing for it.
Value clone_owned(Value v) {
  if (v.is(Tag::Handle) && (object_table().try_retain(v.index()) || ObjectTable::pinned(v.index()))) [[likely]]
    return v;
  // Integer loops past 47 bits load a cell or two a step, and every call of a function bound to
  // a name loads its closure cell: no second call for those.
  if (v.is(Tag::BigInt)) {
    retain_cell(v.as_bigint());
    return v;
  }
  if (v.is(Tag::Closure)) {
    retain_cell(closure_of(v));
    return v;
  }
  return clone_owned_slowly(v);
}

void drop_owned(Value v) {
  if (v.is(Tag::Handle) && (object_table().try_release(v.index()) || ObjectTable::pinned(v.index()))) [[likely]]
    return;
  drop_owned_slowly(v);
}

}  // namespace value_detail

namespace {
[[gnu::noinline]] void release_value_slowly(structs::StructRegistry* registry, Value v) {
  if (v.is(Tag::Handle)) {
    PyRef last = object_table().release(v.index());
    return;
  }
  if (v.is(Tag::BigInt)) {  // integer loops past 47 bits release one or two cells a step
    drop_bigint_reference(v);
    return;
  }
  if (!v.is(Tag::Struct)) {
    drop_value(v);
    return;
  }
  if (!registry) return;
  if (auto fields = registry->decref_instance(v.index())) registry->release_field_values(std::move(*fields));
}
}  // namespace

void release_value(structs::StructRegistry* registry, Value v) {
  if (v.is(Tag::Handle) && (object_table().try_release(v.index()) || ObjectTable::pinned(v.index()))) [[likely]]
    return;
  if (v.is(Tag::BigInt)) {  // as clone_owned: no second call for a cell
    drop_bigint_reference(v);
    return;
  }
  release_value_slowly(registry, v);
}

void release_value(Value v) { release_value(current_struct_registry(), v); }

void release_value_keyed(uint64_t registry_key, Value v) {
  structs::StructRegistry* registry = current_struct_registry();
  if (registry && registry_key != 0 && !registry->has_key(registry_key)) registry = nullptr;
  release_value(registry, v);
}

namespace {

// One word that owns a reference released. A struct word's count drops here, without
// release_value's call and its tests of the other tags; a handle's in one visit to the table,
// its last reference's too (a temporary passed as an argument, a tuple unpacked into locals),
// where release_value first tries the common case and then visits again.
inline void release_owning(structs::StructRegistry* registry, Value v) {
  if (v.is(Tag::Struct) && registry) {
    if (auto fields = registry->decref_instance(v.index())) [[unlikely]]
      registry->release_field_values(std::move(*fields));
    return;
  }
  if (v.is(Tag::Handle)) {
    PyRef last = object_table().release(v.index());
    return;
  }
  release_value(registry, v);
}

// release_values from `first`, a word that owns a reference, on: every kind of word, and an
// instance's last count.
[[gnu::noinline]] void release_values_from(structs::StructRegistry* registry, const Value* first, const Value* end) {
  release_owning(registry, *first);
  for (const Value* p = first + 1; p != end; ++p)
    if (value_detail::owns_reference(*p)) release_owning(registry, *p);
}

}  // namespace

// The common case first, with no call (so no registers to save): words that own nothing and
// struct instances that outlive the release (a returning method's receiver), each dropped in
// place. The first word that needs more hands the rest over, in order, to the general loop.
void release_values(structs::StructRegistry* registry, const Value* first, const Value* end) {
  for (const Value* p = first; p != end; ++p) {
    const Value v = *p;
    if (!value_detail::owns_reference(v)) continue;
    if (v.is(Tag::Struct) && registry && registry->drop_shared_instance_ref(v.index())) [[likely]]
      continue;
    release_values_from(registry, p, end);
    return;
  }
}

void retain_handle(Value v) {
  if (v.is(Tag::Handle)) object_table().retain(v.index());
}

void retain_number_cell(Value v) {
  if (v.is(Tag::BigInt)) retain_cell(v.as_bigint());
  else if (v.is(Tag::Complex)) retain_cell(v.as_complex());
}

void drop_bigint_value(Value v) {
  if (v.is(Tag::BigInt)) release_cell(v.as_bigint());
}

void destroy_bigint_cell(BigIntCell* cell) {
  // As release_cell does after the count reached zero.
  std::atomic_thread_fence(std::memory_order_acquire);
  cell->~BigIntCell();
  release_weak_cell(cell);
}

WeakCellRef<FuncSlot> downgrade_closure(Value v) {
  if (!v.is(Tag::Closure)) return {};
  return WeakCellRef<FuncSlot>::from(closure_of(v));
}

bool value_is(Value a, Value b) {
  if (a == b) return true;
  return a.is(Tag::Handle) && b.is(Tag::Handle) && object_table().same_object(a.index(), b.index());
}

tl::expected<bool, PyError> is_truthy(Value v) {
  if (v.is_float()) return (v.bits & ~(uint64_t{1} << 63)) != 0;
  switch (v.tag()) {
    case Tag::Int:
      return v.as_int() != 0;
    case Tag::Bool:
      return v.as_bool();
    case Tag::Nil:
      return false;
    case Tag::Handle: {
      if (v.bits & kNaNHandleBit) return true;
      // The caller holds the word, which keeps the object in its slot.
      int r = PyObject_IsTrue(object_table().borrow(v.index()));
      if (r < 0) return tl::unexpected(PyError::fetch());
      return r == 1;
    }
    case Tag::Struct:
    case Tag::Function:
      return true;
    case Tag::BigInt:
      return !v.as_bigint()->is_zero();
    case Tag::Complex: {
      const ComplexCell* c = v.as_complex();
      // NaN compares unequal to 0, so a NaN part counts as non-zero.
      return c->re != 0.0 || c->im != 0.0;
    }
    case Tag::EnumVariant: {
      // Mirrors the object the word converts to: an unknown id is a Python int, a name
      // without a dot a str, anything else a VelmorEnumVariant (always true).
      enums::EnumSymbolTable* names = current_enum_symbols();
      const std::string* name = names ? names->name(v.index()) : nullptr;
      if (!name) return v.index() != 0;
      if (name->find('.') == std::string::npos) return !name->empty();
      return true;
    }
    case Tag::Closure:  // a VMFunction, which has no truth test of its own
      return true;
  }
  return true;
}

bool ValueConstantTraits::equal(Value a, Value b) {
  // A float word is its bits, so floats are equal only bit for bit (0.0 and -0.0 stay apart).
  if (a.is(Tag::BigInt) && b.is(Tag::BigInt)) return mpz_cmp(a.as_bigint()->value, b.as_bigint()->value) == 0;
  if (a.is(Tag::Complex) && b.is(Tag::Complex))
    return std::bit_cast<uint64_t>(a.as_complex()->re) == std::bit_cast<uint64_t>(b.as_complex()->re) &&
           std::bit_cast<uint64_t>(a.as_complex()->im) == std::bit_cast<uint64_t>(b.as_complex()->im);
  return a == b;
}

namespace {

uint64_t mix_hash(uint64_t h, uint64_t v) { return h ^ (v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2)); }

uint64_t float_hash(double d) {
  if (d == 0.0) d = 0.0;  // -0.0 equals 0.0
  return std::hash<uint64_t>{}(std::bit_cast<uint64_t>(d));
}

}  // namespace

uint64_t ValueConstantTraits::hash(Value v) {
  if (v.is_float()) return float_hash(v.as_float());
  if (v.is(Tag::BigInt)) {
    const mpz_srcptr z = v.as_bigint()->value;
    uint64_t h = mix_hash(1, static_cast<uint64_t>(mpz_sgn(z)));
    for (size_t i = 0, n = mpz_size(z); i < n; ++i) h = mix_hash(h, static_cast<uint64_t>(mpz_getlimbn(z, i)));
    return h;
  }
  if (v.is(Tag::Complex)) return mix_hash(mix_hash(2, float_hash(v.as_complex()->re)), float_hash(v.as_complex()->im));
  return std::hash<uint64_t>{}(v.bits);
}

}  // namespace velmor::vm
