// Conversions between PureValue words and Values / Python objects for the plugin boundary.
// Python objects are reached with the C API directly; the one Python class this layer makes
// (NativePluginObject) is reached through pybind11, which its owner registered.
#include "runtime/value/plugin_values.h"

#include <gmp.h>
#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/collections/accessors.h"
#include "engine/collections/pure_dict.h"
#include "engine/collections/pure_set.h"
#include "engine/hash_key.h"
#include "engine/heap_object.h"
#include "engine/plugin/plugin_object.h"
#include "engine/pure_builders.h"
#include "engine/pure_cells.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error.h"

namespace velmor::vm {

namespace py = pybind11;
using engine::PureRef;
using engine::PureTag;
using engine::PureValue;

namespace plugin_values_impl {

// Makes the error pending only to fetch it straight back, so the caller receives it as an object
// to return.
PyError type_error(const std::string& text) {
  set_error_text(PyExc_TypeError, text);
  return PyError::fetch();
}

// Reading the type's name can itself fail, and then that error is returned in place of the
// TypeError. A set gives "cannot pass value of type 'set' to a native plugin".
PyError cannot_pass(PyObject* object) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
  if (!name) return PyError::fetch();
  const char* text = PyUnicode_AsUTF8(name.get());
  if (!text) return PyError::fetch();
  return type_error(fmt::format(plugin_msg::kCannotPass, text));
}

// Containers nest without bound on both sides; Python's recursion limit bounds the walk.
class RecursionGuard {
 public:
  // A nonzero result means the depth limit was hit and a RecursionError is pending. The caller
  // must test entered() and fetch that error before converting anything; the destructor leaves
  // only a level that was really entered.
  RecursionGuard() : entered_(Py_EnterRecursiveCall(plugin_msg::kRecursion.data()) == 0) {}
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  ~RecursionGuard() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

// An int outside the i64 range.
tl::expected<PureRef, PyError> big_int_to_pure(PyObject* object) {
  // mpz_t has no destructor, so both the failing and the normal exit have to clear it.
  mpz_t z;
  mpz_init(z);
  auto read = pyint_to_bigint(object, z);
  if (!read) {
    mpz_clear(z);
    return tl::unexpected(std::move(read.error()));
  }
  PureRef out = PureRef::adopt(engine::make_bigint(z));
  mpz_clear(z);
  return out;
}

// The word is borrowed from the instance, which keeps its own reference, so a caller that stores
// the word must take another one. Empty for any other kind of object.
std::optional<PureValue> plugin_object_word(PyObject* object) {
  py::handle h(object);
  if (!py::isinstance<NativePluginObject>(h)) return std::nullopt;
  return h.cast<NativePluginObject&>().word();
}

// Converted items stay owned by the vector until the container is built, so returning early on a
// bad item releases the ones before it. The length is read once: items appended to a list during
// the walk are not picked up, and a list that shrinks gives a shorter result.
tl::expected<PureRef, PyError> sequence_to_pure(PyObject* object, bool is_list) {
  std::vector<PureRef> items;
  Py_ssize_t n = is_list ? PyList_GET_SIZE(object) : PyTuple_GET_SIZE(object);
  items.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // A list may shrink while its items convert; never read past its current end.
    if (is_list && i >= PyList_GET_SIZE(object)) break;
    PyRef item = PyRef::borrow(is_list ? PyList_GET_ITEM(object, i) : PyTuple_GET_ITEM(object, i));
    auto v = pyobject_to_pure_value(item.get());
    if (!v) return v;
    items.push_back(std::move(*v));
  }
  return PureRef::adopt(is_list ? engine::make_list(std::move(items))
                                : engine::make_tuple(std::move(items)));
}

// Each key is converted and hashed before its value is looked at, so when both are unsuitable the
// key's error is the one reported. A key the engine cannot hash ends the conversion with a
// TypeError.
tl::expected<PureRef, PyError> dict_to_pure(PyObject* object) {
  PureRef dict = PureRef::adopt(engine::make_dict());
  Py_ssize_t pos = 0;
  PyObject *k = nullptr, *v = nullptr;
  while (PyDict_Next(object, &pos, &k, &v)) {
    // PyDict_Next hands out borrowed pointers; both are held here so that they outlive the
    // conversions below.
    PyRef key_object = PyRef::borrow(k);
    PyRef value_object = PyRef::borrow(v);
    auto key = pyobject_to_pure_value(key_object.get());
    if (!key) return key;
    auto hash_key = engine::to_hash_key(key->get());
    if (!hash_key) return tl::unexpected(pure_vm_error_to_pyerr(std::move(hash_key.error())));
    auto value = pyobject_to_pure_value(value_object.get());
    if (!value) return value;
    engine::dict_set(dict.get(), std::move(*hash_key), std::move(*value));
  }
  return dict;
}

// Owner of an intermediate Value while it is turned into a Python object.
class ValueRef {
 public:
  // Takes over the reference the Value carries. Copying is disabled because two owners would
  // release it twice.
  explicit ValueRef(Value v) : v_(v) {}
  ValueRef(const ValueRef&) = delete;
  ValueRef& operator=(const ValueRef&) = delete;
  ~ValueRef() { release_value(v_); }
  Value get() const { return v_; }

 private:
  Value v_;
};

// One element of a container: converted, made a Python object, the Value given back.
tl::expected<PyRef, PyError> element_to_python(PureValue word, const PureCodeTable* codes) {
  // For a nested container this call leads back into the sequence, dict or set builder, so the
  // recursion passes through here once per level.
  auto v = convert_pure_value(word, codes);
  if (!v) return tl::unexpected(std::move(v.error()));
  ValueRef owned(*v);
  return to_pyobject(owned.get());
}

// Accepts the direct result of a C API constructor: null means that call failed and left its error
// pending. The new reference is dropped on return, once from_pyobject has produced the Value.
tl::expected<Value, PyError> adopt_python(PyObject* made) {
  if (!made) return tl::unexpected(PyError::fetch());
  PyRef object = PyRef::steal(made);
  return from_pyobject(object.get());
}

// Builds a real Python list or tuple first and wraps it at the end. If an element fails, the
// partly filled container is simply dropped, which CPython allows while slots are still null.
tl::expected<Value, PyError> sequence_to_value(const std::vector<PureRef>& items, bool is_list,
                                               const PureCodeTable* codes) {
  Py_ssize_t n = static_cast<Py_ssize_t>(items.size());
  PyRef seq = PyRef::steal(is_list ? PyList_New(n) : PyTuple_New(n));
  if (!seq) return tl::unexpected(PyError::fetch());
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto item = element_to_python(items[static_cast<size_t>(i)].get(), codes);
    if (!item) return tl::unexpected(std::move(item.error()));
    // The new container's slots are empty; SET_ITEM takes the reference over.
    if (is_list) PyList_SET_ITEM(seq.get(), i, item->release());
    else PyTuple_SET_ITEM(seq.get(), i, item->release());
  }
  return from_pyobject(seq.get());
}

// Keys and values are fetched as two separate vectors and paired by index, so they must come in
// the same order; both are taken before any element is converted. PyDict_SetItem adds its own
// references, unlike the SET_ITEM macros, so k and v are still released here.
tl::expected<Value, PyError> dict_to_value(const engine::DictCell& cell, const PureCodeTable* codes) {
  std::vector<PureRef> keys = engine::dict_keys(cell);
  std::vector<PureRef> values = engine::dict_values(cell);
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return tl::unexpected(PyError::fetch());
  for (size_t i = 0; i < keys.size(); ++i) {
    auto k = element_to_python(keys[i].get(), codes);
    if (!k) return tl::unexpected(std::move(k.error()));
    auto v = element_to_python(values[i].get(), codes);
    if (!v) return tl::unexpected(std::move(v.error()));
    if (PyDict_SetItem(dict.get(), k->get(), v->get()) < 0) return tl::unexpected(PyError::fetch());
  }
  return from_pyobject(dict.get());
}

// Adding a member hashes it in Python, so a member whose Python form is unhashable fails here and
// that error is returned. PySet_Add does not take over the reference, and item drops its own.
tl::expected<Value, PyError> set_to_value(const engine::SetCell& cell, const PureCodeTable* codes) {
  std::vector<PureRef> members = engine::set_members(cell);
  PyRef set = PyRef::steal(PySet_New(nullptr));
  if (!set) return tl::unexpected(PyError::fetch());
  for (const PureRef& m : members) {
    auto item = element_to_python(m.get(), codes);
    if (!item) return tl::unexpected(std::move(item.error()));
    if (PySet_Add(set.get(), item->get()) < 0) return tl::unexpected(PyError::fetch());
  }
  return from_pyobject(set.get());
}

// Without a table, or with an index past its end, the number itself is kept in a Function word.
// With a table of 3 entries, index 2 becomes a CodeObject while index 3 stays a Function word.
tl::expected<Value, PyError> code_to_value(uint32_t index, const PureCodeTable* codes) {
  if (!codes || index >= codes->size()) return make_value(Tag::Function, index);
  auto code = codes->code_object(index);
  if (!code) return tl::unexpected(std::move(code.error()));
  return from_pyobject(code->get());
}

tl::expected<Value, PyError> unsupported() {
  return tl::unexpected(type_error(std::string(plugin_msg::kUnsupported)));
}

}  // namespace plugin_values_impl

tl::expected<Value, PyError> convert_pure_value(PureValue word, const PureCodeTable* codes) {
  namespace impl = plugin_values_impl;
  // Error and float words are copied with all 64 bits, so they must be dealt with before the
  // masking below, which would change any that has the top bit set.
  if (word == engine::PURE_ERROR_WORD) return Value{word.bits};
  if (word.is_float()) return Value{word.bits};
  // Tagged words keep their payload; bit 63 is written as zero.
  const uint64_t tagged = word.bits & ~(uint64_t{1} << 63);
  switch (word.tag()) {
    case PureTag::Int:
    case PureTag::Bool:
    case PureTag::Nil: return Value{tagged};
    case PureTag::BigInt: {
      // box_bigint is given a scratch copy, so the number inside the borrowed cell is never handed
      // over.
      mpz_t copy;
      mpz_init_set(copy, word.as_bigint()->value);
      Value v = box_bigint(copy);
      mpz_clear(copy);
      return v;
    }
    case PureTag::FuncIndex: return impl::code_to_value(word.index(), codes);
    case PureTag::Str: {
      const std::string& text = word.as_str()->text;
      // Cells hold UTF-8; a plugin that slipped bad bytes past the builders still gets a str.
      return impl::adopt_python(
          PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    }
    case PureTag::Bytes: {
      const std::string& data = word.as_bytes()->data;
      return impl::adopt_python(
          PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
    }
    case PureTag::List:
    case PureTag::Tuple:
    case PureTag::Dict:
    case PureTag::Set: {
      // Lives until the builder called below returns, so each nested container holds one recursion
      // level while its elements convert.
      impl::RecursionGuard guard;
      if (!guard.entered()) return tl::unexpected(PyError::fetch());
      switch (word.tag()) {
        case PureTag::List:
          // A list is walked through a snapshot, a tuple directly through its own items, so the
          // caller's reference to the word has to last for the whole conversion.
          return impl::sequence_to_value(engine::list_snapshot(*word.as_list()), true, codes);
        case PureTag::Tuple: return impl::sequence_to_value(word.as_tuple()->items, false, codes);
        case PureTag::Dict: return impl::dict_to_value(*word.as_dict(), codes);
        default: return impl::set_to_value(*word.as_set(), codes);
      }
    }
    case PureTag::Heap: {
      engine::HeapObject* h = word.as_heap();
      // Complex is the one heap kind with a Python form here; the others are refused with a
      // TypeError.
      if (!h->is(engine::HeapKind::Complex)) return impl::unsupported();
      auto* c = engine::heap_as<engine::ComplexObject>(h);
      return value_from_complex(c->re, c->im);
    }
    default: return impl::unsupported();  // enum symbols, function and struct cells, types
  }
}

tl::expected<PyRef, PyError> pure_value_to_pyvalue(PureValue word) {
  // Adopted before anything can fail, so every exit below releases the word unless it has moved
  // into a NativePluginObject. The raw word stays usable for the conversion further down because
  // owned still holds it.
  PureRef owned = PureRef::adopt(word);
  if (engine::plugin_object_of(word)) {
    // The class is registered by the plugin host; without it the word is released here.
    try {
      py::object made = py::cast(NativePluginObject(std::move(owned)), py::return_value_policy::move);
      // release() gives up pybind11's reference and steal takes it over, so the count stays
      // unchanged.
      if (made) return PyRef::steal(made.release().ptr());
      // A null result may arrive with an error already pending; that one is kept, and the
      // RuntimeError is set only when there is none.
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, plugin_msg::kNoObjectClass.data());
      return tl::unexpected(PyError::fetch());
    } catch (py::error_already_set& e) {
      // Puts the caught exception back as the pending error so that fetch can return it like any
      // other failure.
      e.restore();
      return tl::unexpected(PyError::fetch());
    } catch (const std::exception&) {
      PyErr_SetString(PyExc_RuntimeError, plugin_msg::kNoObjectClass.data());
      return tl::unexpected(PyError::fetch());
    }
  }
  // No code table applies to a plugin result, so a function index passes through as a Function
  // word.
  auto v = convert_pure_value(word, nullptr);
  if (!v) return tl::unexpected(std::move(v.error()));
  plugin_values_impl::ValueRef value(*v);
  return to_pyobject(value.get());
}

PyError pure_vm_error_to_pyerr(engine::PureVmError error) {
  return plugin_values_impl::type_error(engine::fmt_pure_vm_error(error));
}

// The order of tests matters: bool is a subclass of int, so it has to be recognised before the
// integer branch or True would become 1. From int onwards the checks accept subclasses, whose
// instances lose their class: an IntEnum member equal to 3 becomes a plain 3. Sets and complex
// numbers are refused in this direction, although convert_pure_value can produce both.
tl::expected<PureRef, PyError> pyobject_to_pure_value(PyObject* object) {
  namespace impl = plugin_values_impl;
  if (object == Py_None) return PureRef::adopt(engine::kPureNil);
  if (Py_IS_TYPE(object, &PyBool_Type)) return PureRef::adopt(engine::pure_bool(object == Py_True));
  // share takes a second reference, because the Python instance goes on owning the first.
  if (auto word = impl::plugin_object_word(object)) return PureRef::share(*word);
  if (PyLong_Check(object)) {
    int overflow = 0;
    // A value outside the range sets overflow without raising: 2**63 takes the big integer route,
    // 2**63 - 1 does not. A result of -1 is also an ordinary value, so it counts as a failure only
    // with an error pending.
    long long n = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow) return impl::big_int_to_pure(object);
    if (n == -1 && PyErr_Occurred()) return tl::unexpected(PyError::fetch());
    return PureRef::adopt(engine::pure_value_from_int(n));
  }
  if (PyFloat_Check(object)) {
    double d = PyFloat_AsDouble(object);
    if (d == -1.0 && PyErr_Occurred()) return tl::unexpected(PyError::fetch());
    return PureRef::adopt(engine::pure_float(d));
  }
  if (PyUnicode_Check(object)) {
    // The explicit size keeps embedded NUL characters, which a C string would cut at; the bytes
    // branch passes its size for the same reason.
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(object, &size))
      return PureRef::adopt(engine::make_str(std::string_view(text, static_cast<size_t>(size))));
    // A lone surrogate has no UTF-8 form: the value is refused like any other foreign type.
    PyErr_Clear();
    return tl::unexpected(impl::cannot_pass(object));
  }
  if (PyBytes_Check(object)) {
    return PureRef::adopt(engine::make_bytes(
        std::string_view(PyBytes_AS_STRING(object), static_cast<size_t>(PyBytes_GET_SIZE(object)))));
  }
  bool is_list = PyList_Check(object);
  if (is_list || PyTuple_Check(object) || PyDict_Check(object)) {
    // Taken before any child is converted, so a list that contains itself ends in a RecursionError
    // instead of exhausting the C stack.
    impl::RecursionGuard guard;
    if (!guard.entered()) return tl::unexpected(PyError::fetch());
    return PyDict_Check(object) ? impl::dict_to_pure(object) : impl::sequence_to_pure(object, is_list);
  }
  return tl::unexpected(impl::cannot_pass(object));
}

}  // namespace velmor::vm
