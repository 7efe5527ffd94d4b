// Python objects to frozen values and back. Both walks count the containers they are inside
// and refuse to go deeper than kMaxFrozenDepth, so a list that contains itself ends with a
// RecursionError instead of exhausting the native stack. A container is read from a snapshot
// (a list's length taken once, a dict's or set's items copied first), because converting an
// element may run Python code (a str subclass's __str__) that changes the container.
#include "runtime/freeze/py_frozen.h"

#include <fmt/format.h>

#include <bit>

#include <string>
#include <utility>
#include <vector>

#include "runtime/freeze/freeze_messages.h"

namespace velmor::freeze {

using engine::FrozenError;
using engine::FrozenKind;
using engine::kMaxFrozenDepth;
using vm::PyError;
using vm::PyRef;

namespace {

// Turns Python objects into a tree of frozen values, turns such trees back into objects, and adds
// the byte step on either side. In each direction a dispatcher handles the scalars itself and
// hands containers to a helper, which checks the depth and calls the dispatcher again for its
// elements, one level deeper. Failures travel as PyError values: the pending Python exception is
// taken out of the interpreter and passed up through the returned results.
tl::unexpected<PyError> pending() { return tl::unexpected(PyError::fetch()); }

// Sets the exception and takes it back at once, so a caller can return it from a function with any
// expected result type.
tl::unexpected<PyError> raise_text(PyObject* type, std::string_view text) {
  vm::set_error_text(type, text);
  return pending();
}

// Prefers `__name__` because tp_name of a type written in C may carry its module: `datetime.date`
// has the `__name__` `date`. When that lookup fails, its error is cleared and tp_name serves
// instead.
std::string type_name_of(PyObject* o) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  if (name && PyUnicode_Check(name.get())) {
    if (const char* text = PyUnicode_AsUTF8(name.get())) return text;
  }
  PyErr_Clear();
  return Py_TYPE(o)->tp_name;
}

// The UTF-8 text of a str; lone surrogates become U+FFFD the way a lossy UTF-8 decoder
// replaces bytes it cannot read.
tl::expected<std::string, PyError> lossy_text(PyObject* str) {
  Py_ssize_t size = 0;
  // The direct road works for text without lone surrogates and keeps embedded zero characters,
  // since the size is used. A lone surrogate makes it fail, and the error is cleared before the
  // repair below.
  if (const char* text = PyUnicode_AsUTF8AndSize(str, &size)) return std::string(text, static_cast<size_t>(size));
  PyErr_Clear();
  // surrogatepass writes a lone surrogate as three bytes, U+D800 as ED A0 80. These are not valid
  // UTF-8, so decoding with "replace" puts U+FFFD in their place and leaves the rest of the text
  // as it was.
  PyRef raw = PyRef::steal(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
  if (!raw) return pending();
  PyRef repaired =
      PyRef::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw.get()), PyBytes_GET_SIZE(raw.get()), "replace"));
  if (!repaired) return pending();
  const char* text = PyUnicode_AsUTF8AndSize(repaired.get(), &size);
  if (!text) return pending();
  // The bytes belong to `repaired`, so they are copied out before it is released.
  return std::string(text, static_cast<size_t>(size));
}

tl::expected<FrozenValue, PyError> to_frozen(PyObject* o, uint32_t depth);

// Every item of a sequence object (list or tuple, already a snapshot or immutable).
tl::expected<FrozenValue, PyError> items_to_frozen(FrozenKind kind, PyObject* seq, Py_ssize_t count,
                                                   uint32_t depth) {
  std::vector<FrozenValue> items;
  items.reserve(static_cast<size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyRef item = PyRef::borrow(PySequence_Fast_GET_ITEM(seq, i));
    auto frozen = to_frozen(item.get(), depth);
    if (!frozen) return tl::unexpected(std::move(frozen.error()));
    items.push_back(std::move(*frozen));
  }
  return FrozenValue::sequence(kind, std::move(items));
}

// The outermost container is at depth 0, so kMaxFrozenDepth nested containers pass and one more is
// refused, even an empty one. Scalars are not checked, so they may sit inside the deepest
// container.
tl::expected<FrozenValue, PyError> container_to_frozen(PyObject* o, uint32_t depth) {
  if (depth >= kMaxFrozenDepth) return raise_text(PyExc_RecursionError, fmt::format(msg::kFreezeTooDeep, kMaxFrozenDepth));
  if (PyList_Check(o)) {
    // The elements present at the start, as long as the list still has them.
    const Py_ssize_t start_length = PyList_GET_SIZE(o);
    std::vector<FrozenValue> items;
    items.reserve(static_cast<size_t>(start_length));
    // The length is read again on each turn because converting an item can shrink the list. If the
    // first of three items empties it, the loop ends with one item; items appended meanwhile are
    // ignored.
    for (Py_ssize_t i = 0; i < start_length && i < PyList_GET_SIZE(o); ++i) {
      // Holds its own reference: the list may drop the item while it is being converted.
      PyRef item = PyRef::borrow(PyList_GET_ITEM(o, i));
      auto frozen = to_frozen(item.get(), depth + 1);
      if (!frozen) return tl::unexpected(std::move(frozen.error()));
      items.push_back(std::move(*frozen));
    }
    return FrozenValue::sequence(FrozenKind::List, std::move(items));
  }
  // A tuple cannot change its items, so it is read without a copy.
  if (PyTuple_Check(o)) return items_to_frozen(FrozenKind::Tuple, o, PyTuple_GET_SIZE(o), depth + 1);
  if (PyDict_Check(o)) {
    PyRef pairs = PyRef::steal(PyDict_Items(o));
    if (!pairs) return pending();
    std::vector<FrozenValue> items;
    // A dict is stored flat, each key followed by its value: {a: 1, b: 2} becomes a, 1, b, 2.
    // Thawing relies on this order.
    items.reserve(static_cast<size_t>(PyList_GET_SIZE(pairs.get())) * 2);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
      PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
      for (Py_ssize_t k = 0; k < 2; ++k) {
        auto frozen = to_frozen(PyTuple_GET_ITEM(pair, k), depth + 1);
        if (!frozen) return tl::unexpected(std::move(frozen.error()));
        items.push_back(std::move(*frozen));
      }
    }
    return FrozenValue::sequence(FrozenKind::Dict, std::move(items));
  }
  // set or frozenset
  PyRef members = PyRef::steal(PySequence_List(o));
  if (!members) return pending();
  // Sets and frozensets share one kind, so a frozenset thaws as a set.
  return items_to_frozen(FrozenKind::Set, members.get(), PyList_GET_SIZE(members.get()), depth + 1);
}

tl::expected<FrozenValue, PyError> to_frozen(PyObject* o, uint32_t depth) {
  if (o == Py_None) return FrozenValue::none();
  // Must come before the integer test, because bool is a subclass of int and True would otherwise
  // freeze as 1.
  if (PyBool_Check(o)) return FrozenValue::boolean(o == Py_True);
  if (PyLong_Check(o)) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(o, &overflow);
    // The overflow flag catches values outside 64 bits, such as 2**63. A result of -1 is also a
    // legal value, so it counts as a failure only with an exception pending.
    if (overflow != 0 || (n == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return raise_text(PyExc_OverflowError, msg::kIntegerTooLarge);
    }
    return FrozenValue::integer(n);
  }
  if (PyFloat_Check(o)) return FrozenValue::floating(PyFloat_AS_DOUBLE(o));
  if (PyUnicode_Check(o)) {
    // An exact str comes back as itself, while a subclass gives the text of its own `__str__`,
    // which may run code or raise.
    PyRef text = PyRef::steal(PyObject_Str(o));
    if (!text) return pending();
    if (!PyUnicode_Check(text.get())) return raise_text(PyExc_TypeError, "__str__ returned non-string");
    auto utf8 = lossy_text(text.get());
    if (!utf8) return tl::unexpected(std::move(utf8.error()));
    return FrozenValue::string(std::move(*utf8));
  }
  if (PyBytes_Check(o)) {
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o));
    return FrozenValue::byte_string(std::vector<uint8_t>(data, data + PyBytes_GET_SIZE(o)));
  }
  // The depth goes on unchanged; the container helper adds one for its elements.
  if (PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o) || PyAnySet_Check(o)) return container_to_frozen(o, depth);
  return raise_text(PyExc_TypeError, fmt::format(msg::kCannotFreezeType, type_name_of(o)));
}

tl::expected<PyRef, PyError> to_python(const FrozenValue& v, uint32_t depth, StructThaw thaw_struct);

tl::expected<PyRef, PyError> container_to_python(const FrozenValue& v, uint32_t depth, StructThaw thaw_struct) {
  if (depth >= kMaxFrozenDepth) return raise_text(PyExc_RecursionError, fmt::format(msg::kThawTooDeep, kMaxFrozenDepth));
  const auto n = static_cast<Py_ssize_t>(v.items.size());
  switch (v.kind) {
    case FrozenKind::List:
    case FrozenKind::Tuple: {
      const bool list = v.kind == FrozenKind::List;
      // The slots start out null. If an element fails, the half-filled container is simply
      // released, which Python allows for lists and tuples.
      PyRef result = PyRef::steal(list ? PyList_New(n) : PyTuple_New(n));
      if (!result) return pending();
      for (Py_ssize_t i = 0; i < n; ++i) {
        auto item = to_python(v.items[static_cast<size_t>(i)], depth + 1, thaw_struct);
        if (!item) return tl::unexpected(std::move(item.error()));
        if (list) {
          // The SET_ITEM macros take over the reference, hence release().
          PyList_SET_ITEM(result.get(), i, item->release());
        } else {
          PyTuple_SET_ITEM(result.get(), i, item->release());
        }
      }
      return result;
    }
    case FrozenKind::Dict: {
      PyRef result = PyRef::steal(PyDict_New());
      if (!result) return pending();
      // Takes two items at a time and stops before an unpaired last one: five items give two
      // entries.
      for (size_t i = 0; i + 1 < v.items.size(); i += 2) {
        auto key = to_python(v.items[i], depth + 1, thaw_struct);
        if (!key) return tl::unexpected(std::move(key.error()));
        auto value = to_python(v.items[i + 1], depth + 1, thaw_struct);
        if (!value) return tl::unexpected(std::move(value.error()));
        // The dict takes its own references, so key and value release theirs as usual. A repeated
        // key keeps the later value, and an unhashable key ends the thaw with Python's error.
        if (PyDict_SetItem(result.get(), key->get(), value->get()) < 0) return pending();
      }
      return result;
    }
    // Stands for Set: the caller sends only lists, tuples, dicts and sets here, and the first
    // three have their own cases.
    default: {
      PyRef result = PyRef::steal(PySet_New(nullptr));
      if (!result) return pending();
      for (const FrozenValue& item : v.items) {
        auto member = to_python(item, depth + 1, thaw_struct);
        if (!member) return tl::unexpected(std::move(member.error()));
        if (PySet_Add(result.get(), member->get()) < 0) return pending();
      }
      return result;
    }
  }
}

// Takes ownership of a new reference from the C API; null means that the exception is already set.
tl::expected<PyRef, PyError> checked(PyObject* made) {
  if (!made) return pending();
  return PyRef::steal(made);
}

tl::expected<PyRef, PyError> to_python(const FrozenValue& v, uint32_t depth, StructThaw thaw_struct) {
  switch (v.kind) {
    case FrozenKind::Int: return checked(PyLong_FromLongLong(v.int_value));
    // Floats are kept as bits, so the sign of zero survives the round trip.
    case FrozenKind::Float: return checked(PyFloat_FromDouble(std::bit_cast<double>(v.float_bits)));
    case FrozenKind::Str:
      // Invalid UTF-8 in the stored text becomes U+FFFD instead of failing the thaw.
      return checked(PyUnicode_DecodeUTF8(v.text.data(), static_cast<Py_ssize_t>(v.text.size()), "replace"));
    case FrozenKind::Bool: return PyRef::borrow(v.bool_value ? Py_True : Py_False);
    case FrozenKind::None: return PyRef::borrow(Py_None);
    case FrozenKind::Bytes:
      return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.bytes.data()),
                                               static_cast<Py_ssize_t>(v.bytes.size())));
    case FrozenKind::Struct:
      if (thaw_struct) return thaw_struct(v);
      return raise_text(PyExc_TypeError, fmt::format(msg::kThawStructWithoutRegistry, v.text));
    case FrozenKind::List:
    case FrozenKind::Tuple:
    case FrozenKind::Dict:
    case FrozenKind::Set: return container_to_python(v, depth, thaw_struct);
  }
  return PyRef::borrow(Py_None);
}

tl::unexpected<PyError> serialization_error(FrozenError error) {
  return raise_text(PyExc_RuntimeError, fmt::format(msg::kSerializationError, engine::frozen_error_text(error)));
}

}  // namespace

tl::expected<FrozenValue, PyError> python_to_frozen(PyObject* object) { return to_frozen(object, 0); }

tl::expected<PyRef, PyError> frozen_to_python(const FrozenValue& value, StructThaw thaw_struct) {
  return to_python(value, 0, thaw_struct);
}

// Builds the whole frozen tree before writing, so Python code called by the conversion has
// finished by the time bytes are produced.
tl::expected<PyRef, PyError> freeze_to_bytes(PyObject* object) {
  auto frozen = python_to_frozen(object);
  if (!frozen) return tl::unexpected(std::move(frozen.error()));
  ir::ByteBuffer out;
  if (auto written = engine::frozen_value_write(*frozen, out); !written) return serialization_error(written.error());
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()), static_cast<Py_ssize_t>(out.size())));
}

tl::expected<PyRef, PyError> thaw_bytes(std::span<const uint8_t> data) {
  ir::ByteCursor cursor(data);
  auto frozen = engine::frozen_value_read(cursor);
  if (!frozen) return serialization_error(frozen.error());
  // No struct handler is passed, so a struct anywhere in the data ends in a TypeError.
  return frozen_to_python(*frozen);
}

}  // namespace velmor::freeze
