// The word-to-object and object-to-word rules. Immediates and ordinary floats cross without
// touching the table or a cell; everything Python the VM cannot represent becomes a handle.
#include "runtime/value/py_convert.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include "engine/cells/gmp_memory.h"
#include "runtime/enums/enum_registry.h"
#include "runtime/enums/enum_variant_object.h"
#include "runtime/enums/enum_variants.h"
#include "runtime/frames/func_slot.h"
#include "runtime/frames/function_table.h"
#include "runtime/frames/vm_function.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/structs/struct_registry_map.h"
#include "runtime/structs/velmor_struct.h"
#include "runtime/value/fatal_error.h"
#include "runtime/value/object_table.h"
#include "runtime/value/short_int.h"
#include "runtime/value/value_messages.h"
#include "runtime/value/variant_method_registry.h"
#include "runtime/value/vm_context.h"

namespace velmor::vm {
namespace {

// Integers of up to this many bytes cross to and from Python through a buffer on the stack.
constexpr std::size_t kInlineIntBytes = 64;

// -x for the two's complement number of `n` bytes at `bytes`, least significant first.
void negate_twos_complement(unsigned char* bytes, std::size_t n) {
  unsigned carry = 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned sum = static_cast<unsigned char>(~bytes[i]) + carry;
    bytes[i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
  }
}

// An int of fewer than 256 bits (sign included) as its word, read by CPython straight into the
// limbs of a cell of its own (no GMP number, no heap block); nothing for a larger one.
std::optional<Value> short_int_of_pyint(PyObject* object) {
#if PY_VERSION_HEX < 0x030C0000
  {
    // The int's own digits (PyLong_SHIFT bits each, least significant first, the sign in the
    // size) packed into limbs: no call into CPython, no byte buffer.
    constexpr Py_ssize_t kMostDigits = (BigIntCell::kOwnLimbs * 64 + PyLong_SHIFT - 1) / PyLong_SHIFT;
    const Py_ssize_t size = Py_SIZE(object);
    const Py_ssize_t count = size < 0 ? -size : size;
    if (count > kMostDigits) return std::nullopt;
    // One limb more than a cell holds: the top digit may reach past the last one. The digits
    // gather two at a time in one 64-bit register of `bits` bits (always below 64); a part that
    // fills it leaves it as a limb, and the part's bits past the limb's top start the next one.
    static_assert(2 * PyLong_SHIFT < 64, "two digits and the bits gathered before them fit two limbs");
    mp_limb_t limbs[BigIntCell::kOwnLimbs + 1];
    const digit* digits = reinterpret_cast<PyLongObject*>(object)->ob_digit;
    uint64_t gathered = 0;
    unsigned bits = 0;
    int filled = 0;
    auto gather = [&](uint64_t part, unsigned width) {
      gathered |= part << bits;
      bits += width;
      if (bits >= 64) {
        limbs[filled++] = gathered;
        bits -= 64;
        // The part's top `bits` bits (none when it ended at the limb's top: part < 2^width).
        gathered = part >> (width - bits);
      }
    };
    Py_ssize_t i = 0;
    for (; i + 1 < count; i += 2)
      gather(uint64_t{digits[i]} | uint64_t{digits[i + 1]} << PyLong_SHIFT, 2 * PyLong_SHIFT);
    if (i < count) gather(digits[i], PyLong_SHIFT);
    if (bits > 0) limbs[filled++] = gathered;
    Value out{};
    if (!short_int::from_limbs(limbs, filled, size < 0, out)) return std::nullopt;
    return out;
  }
#endif
  if constexpr (std::endian::native != std::endian::little) return std::nullopt;
  constexpr int kLimbs = BigIntCell::kOwnLimbs;
  constexpr std::size_t kBytes = sizeof(mp_limb_t) * kLimbs;
  const std::size_t bits = _PyLong_NumBits(object);
  if (bits == static_cast<std::size_t>(-1) || bits >= kBytes * 8) {
    PyErr_Clear();
    return std::nullopt;
  }
  mp_limb_t limbs[kLimbs];
  if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(object), reinterpret_cast<unsigned char*>(limbs), kBytes,
                          /*little_endian=*/1, /*is_signed=*/1) < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  const bool negative = (limbs[kLimbs - 1] >> 63) != 0;
  if (negative) {  // the magnitude of the two's complement number: ~x + 1
    bool carry = true;
    for (mp_limb_t& limb : limbs) {
      limb = ~limb + (carry ? 1 : 0);
      carry = carry && limb == 0;
    }
  }
  Value out{};
  if (!short_int::from_limbs(limbs, kLimbs, negative, out)) return std::nullopt;
  return out;
}

PyRef made_or_fatal(PyObject* made) {
  if (!made) [[unlikely]] python_allocation_failed(msg::kPyAllocationFailed);
  return PyRef::steal(made);
}

PyRef enum_to_pyobject(uint32_t id) {
  std::optional<std::string> name = enum_variant_name(id);
  if (!name) return made_or_fatal(PyLong_FromUnsignedLong(id));
  std::size_t dot = name->find('.');
  if (dot == std::string::npos)
    return made_or_fatal(PyUnicode_FromStringAndSize(name->data(), static_cast<Py_ssize_t>(name->size())));
  SharedMethodTable methods = lookup_named_type(*name);
  return enums::new_enum_variant_object(name->substr(0, dot), name->substr(dot + 1), *name, std::move(methods));
}

PyRef function_to_pyobject(uint32_t index) {
  FunctionTable* table = current_function_table();
  const FunctionEntry* entry = table ? table->find(index) : nullptr;
  if (!entry) return PyRef::borrow(Py_None);
  PyRef f = new_vm_function(entry->code, entry->scope, entry->context.clone());
  as_vm_function(f.get())->function_index = index;
  as_vm_function(f.get())->function_table_id = table->id();
  return f;
}

PyRef closure_to_pyobject(Value v) {
  return closure_vm_function(*closure_of(v));
}

std::optional<Value> vm_function_to_value(PyObject* object) {
  VMFunctionObject* f = as_vm_function(object);
  if (f->closure) return closure_value(CellRef<FuncSlot>::share(f->closure.get()).release());
  FunctionTable* table = current_function_table();
  // An index of another VM's table would name some other function here: such an object
  // stays an object (a handle), which still carries its own code and scope.
  if (f->function_index && table && table->id() == f->function_table_id && *f->function_index < table->size())
    return make_value(Tag::Function, *f->function_index);
  return std::nullopt;
}

std::optional<Value> enum_variant_to_value(PyObject* object) {
  const enums::EnumVariantObject* v = enums::as_enum_variant(object);
  std::string qualified = enums::qualified_name(v->enum_name, v->variant_name);
  if (auto id = enum_variant_id(qualified)) return make_value(Tag::EnumVariant, *id);
  if (auto id = intern_enum_variant(v->enum_name, v->variant_name)) return make_value(Tag::EnumVariant, *id);
  return std::nullopt;
}

}  // namespace

PyRef bigint_to_pyint(const BigIntCell& cell) {
  const mpz_t& n = cell.value;
  int size = n->_mp_size;
  if (size == 0) return made_or_fatal(PyLong_FromLong(0));
  if (size == 1 && n->_mp_d[0] <= static_cast<mp_limb_t>(INT64_MAX))
    return made_or_fatal(PyLong_FromLongLong(static_cast<long long>(n->_mp_d[0])));
  if (size == -1 && n->_mp_d[0] <= static_cast<mp_limb_t>(INT64_MAX) + 1)
    return made_or_fatal(PyLong_FromLongLong(static_cast<long long>(-static_cast<__int128>(n->_mp_d[0]))));

  // The two's complement bytes, least significant first, with room for the sign bit: CPython
  // builds the int from them itself, without a Python call.
  const std::size_t nbytes = mpz_sizeinbase(n, 2) / 8 + 1;
  unsigned char inline_bytes[kInlineIntBytes];
  std::vector<unsigned char> heap_bytes;
  unsigned char* bytes = inline_bytes;
  if (nbytes > kInlineIntBytes) {
    heap_bytes.resize(nbytes);
    bytes = heap_bytes.data();
  }
  std::size_t written = 0;
  mpz_export(bytes, &written, -1, 1, 0, 0, n);  // exports |n|
  std::fill(bytes + written, bytes + nbytes, static_cast<unsigned char>(0));
  if (size < 0) negate_twos_complement(bytes, nbytes);
  return made_or_fatal(_PyLong_FromByteArray(bytes, nbytes, /*little_endian=*/1, /*is_signed=*/1));
}

tl::expected<void, PyError> pyint_to_bigint(PyObject* object, mpz_t out) {
  int overflow = 0;
  long long small = PyLong_AsLongLongAndOverflow(object, &overflow);
  if (overflow == 0) {
    if (small == -1 && PyErr_Occurred()) return tl::unexpected(PyError::fetch());
    mpz_set_si(out, small);
    return {};
  }
  // The two's complement bytes, least significant first, read by CPython itself (no Python
  // call, and an int subclass's methods stay out of it as in the conversion above).
  const std::size_t bits = _PyLong_NumBits(object);
  if (bits == static_cast<std::size_t>(-1) && PyErr_Occurred()) return tl::unexpected(PyError::fetch());
  const std::size_t len = bits / 8 + 1;
  unsigned char inline_bytes[kInlineIntBytes];
  std::vector<unsigned char> heap_bytes;
  unsigned char* data = inline_bytes;
  if (len > kInlineIntBytes) {
    heap_bytes.resize(len);
    data = heap_bytes.data();
  }
  if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(object), data, len, /*little_endian=*/1, /*is_signed=*/1) < 0)
    return tl::unexpected(PyError::fetch());
  const bool negative = (data[len - 1] & 0x80) != 0;
  if (negative) negate_twos_complement(data, len);
  const bool imported = gmp_attempt({out}, [&] {
    mpz_import(out, len, -1, 1, 0, 0, data);
    if (negative) mpz_neg(out, out);
  });
  if (!imported) {
    PyErr_NoMemory();
    return tl::unexpected(PyError::fetch());
  }
  return {};
}

PyRef to_pyobject_general(Value v) {
  if (v.is_float()) return made_or_fatal(PyFloat_FromDouble(v.as_float()));
  switch (v.tag()) {
    case Tag::Int:
      return made_or_fatal(PyLong_FromLongLong(v.as_int()));
    case Tag::Bool:
      return PyRef::borrow(v.as_bool() ? Py_True : Py_False);
    case Tag::Nil:
      return PyRef::borrow(Py_None);
    case Tag::EnumVariant:
      return enum_to_pyobject(v.index());
    case Tag::Handle:
      return object_table_get(v.index());
    case Tag::Struct: {
      structs::StructRegistry* registry = current_struct_registry();
      if (!registry) return PyRef::borrow(Py_None);
      auto proxy = structs::struct_instance_to_python(*registry, v.index());
      return proxy ? std::move(*proxy) : PyRef::borrow(Py_None);  // the error is dropped
    }
    case Tag::BigInt:
      return bigint_to_pyint(*v.as_bigint());
    case Tag::Function:
      return function_to_pyobject(v.index());
    case Tag::Complex:
      return made_or_fatal(PyComplex_FromDoubles(v.as_complex()->re, v.as_complex()->im));
    case Tag::Closure:
      return closure_to_pyobject(v);
  }
  return PyRef::borrow(Py_None);  // tags 10-15 are never made
}

namespace {

// Every rule of from_pyobject except the plain handle at the end: nothing when the object
// becomes a handle of itself.
tl::expected<std::optional<Value>, PyError> native_word_of(PyObject* object) {
  if (object == Py_None) return kNil;
  if (PyBool_Check(object)) return value_from_bool(object == Py_True);
  if (PyLong_Check(object)) {
#if PY_VERSION_HEX < 0x030C0000
    // Read from the digits: every int of fewer limbs than a cell holds, small ones too.
    if (std::optional<Value> v = short_int_of_pyint(object)) return *v;
#else
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow == 0 && !(n == -1 && PyErr_Occurred())) return value_from_int(n);
    PyErr_Clear();
    if (std::optional<Value> v = short_int_of_pyint(object)) return *v;
#endif
    mpz_t big;
    mpz_init(big);
    auto exact = pyint_to_bigint(object, big);
    if (exact) {
      Value v = normalize_bigint(big);
      mpz_clear(big);
      return v;
    }
    // A failing int (an odd subclass) is kept as the object itself.
    mpz_clear(big);
  }
  // The proxies of the VM's own kinds are exact types, never a float or complex subclass: they
  // are tested before those checks, which walk the type's bases (a struct read back out of a
  // list or a dict takes this road on every read).
  if (structs::is_velmor_struct(object)) {
    auto v = structs::struct_proxy_to_value(object);
    if (!v) return tl::unexpected(std::move(v.error()));
    if (*v) return **v;
    return std::nullopt;
  }
  if (is_vm_function(object)) {
    if (auto v = vm_function_to_value(object)) return *v;
    return std::nullopt;
  }
  // The built-in kinds a call or an attribute read most often gives back besides those above
  // (`s.split` read as a value, a set, bytes, a dict's view) are handles of themselves: they
  // skip the float and complex checks, which walk the type's bases.
  if (PyTypeObject* const type = Py_TYPE(object);
      type == &PyCFunction_Type || type == &PySet_Type || type == &PyFrozenSet_Type || type == &PyBytes_Type ||
      type == &PyByteArray_Type || type == &PyDictItems_Type || type == &PyDictKeys_Type ||
      type == &PyDictValues_Type)
    return std::nullopt;
  if (PyFloat_Check(object)) {
    double d;
    if (PyFloat_CheckExact(object)) {
      d = PyFloat_AS_DOUBLE(object);
    } else {
      d = PyFloat_AsDouble(object);
      if (d == -1.0 && PyErr_Occurred()) return tl::unexpected(PyError::fetch());
    }
    if (!std::isnan(d)) return value_from_float(d);
    return handle_from_pyobject(PyRef::borrow(object), /*nan_float=*/true);
  }
  if (PyComplex_Check(object))
    return value_from_complex(PyComplex_RealAsDouble(object), PyComplex_ImagAsDouble(object));
  if (enums::is_enum_variant_object(object)) {
    if (auto v = enum_variant_to_value(object)) return *v;
  }
  return std::nullopt;
}

}  // namespace

// An exact float that is not NaN is its word, read straight out of the object, before the
// chain of checks of every other kind.
inline bool exact_float_word(PyObject* object, Value& out) {
  if (!PyFloat_CheckExact(object) || std::isnan(PyFloat_AS_DOUBLE(object))) return false;
  out = value_from_float(PyFloat_AS_DOUBLE(object));
  return true;
}

bool exact_wide_int_word(PyObject* object, Value& out) {
  if (!PyLong_CheckExact(object)) return false;
  const std::optional<Value> wide = short_int_of_pyint(object);
  if (!wide) return false;
  out = *wide;
  return true;
}

tl::expected<Value, PyError> from_pyobject(PyObject* object) {
  if (Value number; exact_float_word(object, number)) return number;
  if (always_a_handle(object)) return handle_from_pyobject(PyRef::borrow(object));
  if (Value small; exact_small_int_word(object, small)) return small;
  // An exact int past the small ones (an item of a list of wide ints, read a step at a time):
  // its digits straight into the word, without the tests of the other kinds.
  if (PyLong_CheckExact(object))
    if (std::optional<Value> wide = short_int_of_pyint(object)) return *wide;
  auto native = native_word_of(object);
  if (!native) return tl::unexpected(std::move(native.error()));
  if (*native) return **native;
  return handle_from_pyobject(PyRef::borrow(object));
}

tl::expected<Value, PyError> from_pyobject(PyRef object) {
  if (Value number; exact_float_word(object.get(), number)) {
    Py_DECREF(object.release());  // the interpreter lock is held, as below
    return number;
  }
  if (always_a_handle(object.get())) return handle_from_pyobject(std::move(object));
  if (Value small; exact_small_int_word(object.get(), small)) {
    Py_DECREF(object.release());  // the interpreter lock is held, as below
    return small;
  }
  if (PyLong_CheckExact(object.get()))
    if (std::optional<Value> wide = short_int_of_pyint(object.get())) {
      Py_DECREF(object.release());
      return *wide;
    }
  auto native = native_word_of(object.get());
  if (native && !*native) return handle_from_pyobject(std::move(object));
  // The interpreter lock is held here: the reference goes at once, without the check PyRef
  // makes for threads that may not hold it.
  Py_DECREF(object.release());
  if (!native) return tl::unexpected(std::move(native.error()));
  return **native;
}

PyObjectView::PyObjectView(Value v) {
  if (v.is(Tag::Handle)) {
    object_ = object_table().borrow(v.index());
  } else {
    owned_ = to_pyobject(v);
    object_ = owned_.get();
  }
}

PyRef to_pyobject_taking_handle(Value v) {
  if (v.is(Tag::Handle)) return object_table().take(v.index());
  return to_pyobject(v);
}

}  // namespace velmor::vm
