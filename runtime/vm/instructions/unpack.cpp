// Destructuring assignment. A sequence pattern takes every item of the value first (Python does
// the iterating, so generators and foreign iterables unpack like lists), then checks the count
// against its elements, then binds element by element. Every value made on the way is owned by
// the caller's taken-values vector or by a binding, so an error at any point leaks nothing.
#include "runtime/vm/instructions/unpack.h"

#include <Python.h>
#include <fmt/format.h>

#include <string>
#include <utility>

#include "runtime/value/py_convert.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/value/py_ref.h"

namespace velmor::vm {
namespace unpack_detail {

// The `__name__` of the object's type, "value" when it cannot be had.
std::string python_type_name(PyObject* object) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
  Py_ssize_t size = 0;
  const char* text = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
  if (!text) {
    PyErr_Clear();
    return std::string(unpack_msg::kUnknownTypeName);
  }
  return std::string(text, static_cast<std::size_t>(size));
}

tl::unexpected<VMError> runtime_error(std::string text) {
  return tl::unexpected(VMError::runtime_error(std::move(text)));
}

tl::expected<Bindings, VMError> unpack(const VMPattern& pattern, Value value, std::vector<Value>& taken);

tl::expected<Bindings, VMError> unpack_sequence(const VMPattern& pattern, Value value,
                                                std::vector<Value>& taken) {
  auto items = take_sequence_items(value, taken);
  if (!items) return tl::unexpected(pyerr_to_vm_error(std::move(items.error())));
  if (!*items) {
    PyRef object = to_pyobject(value);
    return tl::unexpected(VMError::type_error(fmt::format(unpack_msg::kNotIterable, python_type_name(object.get()))));
  }
  const std::vector<Value>& values = **items;
  const SequenceShape shape = sequence_shape(pattern);
  if (shape.second_star) return runtime_error(std::string(unpack_msg::kCannotUnpackPattern));

  Bindings out;
  auto bind = [&](const VMPattern& element, Value item) -> tl::expected<void, VMError> {
    auto part = unpack(element, item, taken);
    if (!part) {
      collect_binding_values(std::move(out), taken);
      return tl::unexpected(std::move(part.error()));
    }
    out.insert(out.end(), part->begin(), part->end());
    return {};
  };

  const std::vector<VMPattern>& elements = pattern.items;
  if (!shape.star) {
    if (values.size() != shape.fixed)
      return runtime_error(fmt::format(unpack_msg::kCountMismatch, values.size(), shape.fixed));
    for (std::size_t i = 0; i < values.size(); ++i)
      if (auto r = bind(elements[i], values[i]); !r) return tl::unexpected(std::move(r.error()));
    return out;
  }

  const std::size_t star = *shape.star;
  if (values.size() < shape.fixed)
    return runtime_error(fmt::format(unpack_msg::kNotEnoughValues, shape.fixed, values.size()));
  const std::size_t after = shape.fixed - star;  // elements behind the star
  for (std::size_t i = 0; i < star; ++i)
    if (auto r = bind(elements[i], values[i]); !r) return tl::unexpected(std::move(r.error()));
  for (std::size_t j = 0; j < after; ++j) {
    auto r = bind(elements[star + 1 + j], values[values.size() - after + j]);
    if (!r) return tl::unexpected(std::move(r.error()));
  }
  if (int64_t slot = elements[star].star_slot; slot >= 0) {
    auto rest = star_list_value(std::span<const Value>(values).subspan(star, values.size() - shape.fixed));
    if (!rest) {
      collect_binding_values(std::move(out), taken);
      return tl::unexpected(pyerr_to_vm_error(std::move(rest.error())));
    }
    out.push_back({static_cast<uint64_t>(slot), *rest});
  }
  return out;
}

tl::expected<Bindings, VMError> unpack(const VMPattern& pattern, Value value, std::vector<Value>& taken) {
  switch (pattern.kind) {
    case PatternKind::Wildcard:
    case PatternKind::Star:
      return Bindings{};
    case PatternKind::Capture:
      return Bindings{{pattern.slot, clone_value(value)}};
    case PatternKind::Tuple:
      return unpack_sequence(pattern, value, taken);
    case PatternKind::Literal:
    case PatternKind::Or:
    case PatternKind::Struct:
    case PatternKind::Enum:
      break;
  }
  return runtime_error(std::string(unpack_msg::kCannotUnpackPattern));
}

}  // namespace unpack_detail

tl::expected<Bindings, VMError> unpack_assign_pattern(const VMPattern& pattern, Value value,
                                                      std::vector<Value>& taken) {
  return unpack_detail::unpack(pattern, value, taken);
}

void collect_binding_values(Bindings&& bindings, std::vector<Value>& taken) {
  for (const Binding& b : bindings) taken.push_back(b.value);
  Bindings().swap(bindings);
}

SequenceShape sequence_shape(const VMPattern& sequence) {
  SequenceShape shape;
  for (std::size_t i = 0; i < sequence.items.size(); ++i) {
    if (sequence.items[i].kind != PatternKind::Star) {
      ++shape.fixed;
    } else if (shape.star) {
      shape.second_star = true;
    } else {
      shape.star = i;
    }
  }
  return shape;
}

tl::expected<std::optional<std::vector<Value>>, PyError> take_sequence_items(Value value,
                                                                             std::vector<Value>& taken) {
  // Only Python objects and struct proxies can be iterable. Asking Python about anything else,
  // or about an object whose type offers no iteration (the test PyObject_GetIter makes), would
  // only build a TypeError to throw away: a match arm tries sequences on scalars all the time.
  if (!value.is(Tag::Handle) && !value.is(Tag::Struct)) return std::nullopt;
  PyRef object = to_pyobject(value);
  if (PyList_CheckExact(object.get()) || PyTuple_CheckExact(object.get())) {
    // Read in place, as their iterators would: the list's length is looked at before every
    // item, since converting one may run Python code that changes the list.
    PyObject* sequence = object.get();
    const bool list = PyList_CheckExact(sequence);
    std::vector<Value> items;
    items.reserve(static_cast<std::size_t>(Py_SIZE(sequence)));
    taken.reserve(taken.size() + static_cast<std::size_t>(Py_SIZE(sequence)));
    for (Py_ssize_t i = 0; i < Py_SIZE(sequence); ++i) {
      PyRef item = PyRef::borrow(list ? PyList_GET_ITEM(sequence, i) : PyTuple_GET_ITEM(sequence, i));
      auto converted = from_pyobject(item.get());
      if (!converted) return tl::unexpected(std::move(converted.error()));
      taken.push_back(*converted);
      items.push_back(*converted);
    }
    return items;
  }
  if (!Py_TYPE(object.get())->tp_iter && !PySequence_Check(object.get())) return std::nullopt;
  PyRef iterator = PyRef::steal(PyObject_GetIter(object.get()));
  if (!iterator) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<Value> items;
  while (PyObject* next = PyIter_Next(iterator.get())) {
    PyRef item = PyRef::steal(next);
    auto converted = from_pyobject(item.get());
    if (!converted) return tl::unexpected(std::move(converted.error()));
    taken.push_back(*converted);
    items.push_back(*converted);
  }
  if (PyErr_Occurred()) return tl::unexpected(PyError::fetch());
  return items;
}

tl::expected<Value, PyError> star_list_value(std::span<const Value> items) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return tl::unexpected(PyError::fetch());
  for (std::size_t i = 0; i < items.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_pyobject(items[i]).release());
  return from_pyobject(list.get());
}

}  // namespace velmor::vm
