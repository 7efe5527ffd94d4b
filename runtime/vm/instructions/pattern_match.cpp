// Pattern matching. The cheap tests come first everywhere: a literal compares words and then
// natively before Python is asked; a struct pattern compares registry types before it looks
// at proxies; an enum pattern compares symbol ids before strings. Bindings made before a
// failure go to the taken-values vector, so every path leaves each value with one owner.
#include "runtime/vm/instructions/pattern_match.h"

#include <Python.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "runtime/enums/enum_variants.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/structs/struct_type_object.h"
#include "runtime/structs/velmor_struct.h"
#include "runtime/value/fatal_error.h"
#include "runtime/value/numeric.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error.h"
#include "runtime/vm/instructions/unpack.h"

namespace velmor::vm {
namespace match_detail {

inline constexpr std::string_view kDeadInstance = "StructRegistry: dead handle in a struct pattern";
// The user-type layer's class of struct type objects, recognised by its name and its
// shape_signature() method.
inline constexpr std::string_view kStructTypeClass = "VelmorStructType";
inline constexpr const char* kShapeSignatureMethod = "shape_signature";

MatchResult matched(Bindings bindings = {}) { return std::optional<Bindings>(std::move(bindings)); }
MatchResult no_match() { return std::optional<Bindings>(); }

tl::unexpected<PyError> raise(PyObject* exception_class, const std::string& text) {
  set_error_text(exception_class, text);
  return tl::unexpected(PyError::fetch());
}

// The truth of Python's `a == b`.
MatchResult python_equal(PyObject* a, PyObject* b) {
  PyRef result = PyRef::steal(PyObject_RichCompare(a, b, Py_EQ));
  int truth = result ? PyObject_IsTrue(result.get()) : -1;
  if (truth < 0) return tl::unexpected(PyError::fetch());
  return truth ? matched() : no_match();
}

// Bindings gathered by a pattern that then fails: their values go to `taken`.
MatchResult abandon(Bindings& bindings, std::vector<Value>& taken, MatchResult outcome) {
  collect_binding_values(std::move(bindings), taken);
  return outcome;
}

std::string type_name_of(PyObject* object) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
  const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (!text) {
    PyErr_Clear();
    return {};
  }
  return text;
}

MatchResult match(const VMPattern& pattern, Value value, structs::StructRegistry* registry,
                  const PatternNames& names, std::vector<Value>& taken);

// An exact builtin container or text never equals a number, a bool or nil: neither side's
// `==` knows the other, so Python's answer is identity, and the words differ.
bool never_equals_immediate(Value constant, Value value) {
  if (!value.is(Tag::Handle)) return false;
  if (!constant.is_int() && !constant.is_float() && !constant.is_bool() && !constant.is_nil()) return false;
  PyObject* object = object_table().borrow(value.index());
  return PyList_CheckExact(object) || PyTuple_CheckExact(object) || PyDict_CheckExact(object) ||
         PyUnicode_CheckExact(object) || PyAnySet_CheckExact(object) || PyBytes_CheckExact(object);
}

// The exact str a literal's constant holds, borrowed (the pattern owns the constant); null for
// any other constant.
PyObject* str_constant(Value constant) {
  if (!constant.is(Tag::Handle)) return nullptr;
  PyObject* text = object_table().borrow(constant.index());
  return text && PyUnicode_CheckExact(text) && PyUnicode_IS_READY(text) ? text : nullptr;
}

// Whether two exact, ready strs hold the same text. Equal texts have the same length and the
// same kind (each str is stored in the narrowest kind that holds it).
bool same_text(PyObject* a, PyObject* b) {
  if (a == b) return true;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
  const auto kind = PyUnicode_KIND(a);
  if (length != PyUnicode_GET_LENGTH(b) || kind != PyUnicode_KIND(b)) return false;
  const auto bytes = static_cast<std::size_t>(length) * static_cast<std::size_t>(kind);
  return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), bytes) == 0;
}

// A str literal (`text`, as str_constant gives it) against an object, as Python's `==` answers
// without running any code: equal texts for an exact str; never equal for an exact list, tuple,
// dict or set, whose `==` and str's both decline the other. None for anything else (bytes
// included: comparing them with a str may warn).
std::optional<bool> str_literal_against(PyObject* text, PyObject* object) {
  if (PyUnicode_CheckExact(object)) {
    if (!PyUnicode_IS_READY(object)) return std::nullopt;
    return same_text(text, object);
  }
  if (PyList_CheckExact(object) || PyTuple_CheckExact(object) || PyDict_CheckExact(object) ||
      PyAnySet_CheckExact(object))
    return false;
  return std::nullopt;
}

MatchResult match_literal(Value constant, Value value) {
  if (value.is_tagged() && !value.is(Tag::Handle) && value == constant) return matched();
  if (never_equals_immediate(constant, value)) return no_match();
  switch (native_eq(value, constant)) {
    case 1:
      return matched();
    case 0:
      return no_match();
    default:
      break;
  }
  if (value == constant) return matched();
  PyRef a = to_pyobject(value);
  PyRef b = to_pyobject(constant);
  return python_equal(a.get(), b.get());
}

// An exact list or tuple against a pattern without a star: the lengths are compared before any
// item is converted, and the items are converted one at a time, a name's straight into its
// binding. None for every other value and pattern.
std::optional<MatchResult> match_exact_sequence(const VMPattern& pattern, Value value, structs::StructRegistry* registry,
                                                const PatternNames& names, std::vector<Value>& taken) {
  if (!value.is(Tag::Handle)) return std::nullopt;
  PyObject* object = object_table().borrow(value.index());
  if (!object || (!PyList_CheckExact(object) && !PyTuple_CheckExact(object))) return std::nullopt;
  const SequenceShape shape = sequence_shape(pattern);
  if (shape.star || shape.second_star) return std::nullopt;
  const auto fixed = static_cast<Py_ssize_t>(shape.fixed);
  if (Py_SIZE(object) != fixed) return no_match();
  // Converting an item may run Python code, which may change the list: it is held, and its
  // length is looked at before every item.
  PyRef sequence = PyRef::borrow(object);
  const bool list = PyList_CheckExact(object);
  Bindings out;
  out.reserve(pattern.items.size());
  for (Py_ssize_t i = 0; i < fixed; ++i) {
    if (Py_SIZE(object) != fixed) return abandon(out, taken, no_match());
    PyRef item = PyRef::borrow(list ? PyList_GET_ITEM(object, i) : PyTuple_GET_ITEM(object, i));
    auto converted = from_pyobject(item.get());
    if (!converted) return abandon(out, taken, tl::unexpected(std::move(converted.error())));
    const VMPattern& element = pattern.items[static_cast<std::size_t>(i)];
    if (element.kind == PatternKind::Capture) {
      out.push_back({element.slot, *converted});
      continue;
    }
    taken.push_back(*converted);
    if (element.kind == PatternKind::Wildcard) continue;
    MatchResult sub = match(element, *converted, registry, names, taken);
    if (!sub || !*sub) return abandon(out, taken, std::move(sub));
    out.insert(out.end(), (*sub)->begin(), (*sub)->end());
  }
  return matched(std::move(out));
}

MatchResult match_sequence(const VMPattern& pattern, Value value, structs::StructRegistry* registry,
                           const PatternNames& names, std::vector<Value>& taken) {
  if (std::optional<MatchResult> exact = match_exact_sequence(pattern, value, registry, names, taken))
    return std::move(*exact);
  auto items = take_sequence_items(value, taken);
  if (!items) return tl::unexpected(std::move(items.error()));
  if (!*items) return no_match();
  const std::vector<Value>& values = **items;
  const SequenceShape shape = sequence_shape(pattern);
  if (shape.second_star) return no_match();
  if (shape.star ? values.size() < shape.fixed : values.size() != shape.fixed) return no_match();

  Bindings out;
  out.reserve(pattern.items.size());
  // One element against one item; false when the sequence ends here (result in `failure`).
  // Names and wildcards, the usual elements, bind in place: no result of their own to copy.
  MatchResult failure = no_match();
  auto step = [&](const VMPattern& element, Value item) {
    if (element.kind == PatternKind::Capture) {
      out.push_back({element.slot, clone_value(item)});
      return true;
    }
    if (element.kind == PatternKind::Wildcard) return true;
    MatchResult sub = match(element, item, registry, names, taken);
    if (!sub || !*sub) {
      failure = abandon(out, taken, std::move(sub));
      return false;
    }
    out.insert(out.end(), (*sub)->begin(), (*sub)->end());
    return true;
  };

  const std::vector<VMPattern>& elements = pattern.items;
  if (!shape.star) {
    for (std::size_t i = 0; i < values.size(); ++i)
      if (!step(elements[i], values[i])) return failure;
    return matched(std::move(out));
  }
  const std::size_t star = *shape.star;
  const std::size_t after = shape.fixed - star;
  for (std::size_t i = 0; i < star; ++i)
    if (!step(elements[i], values[i])) return failure;
  for (std::size_t j = 0; j < after; ++j)
    if (!step(elements[star + 1 + j], values[values.size() - after + j])) return failure;
  if (int64_t slot = elements[star].star_slot; slot >= 0) {
    auto rest = star_list_value(std::span<const Value>(values).subspan(star, values.size() - shape.fixed));
    if (!rest) return abandon(out, taken, tl::unexpected(std::move(rest.error())));
    out.push_back({static_cast<uint64_t>(slot), *rest});
  }
  return matched(std::move(out));
}

// The shape signature a struct pattern without variant expects: its name resolved as a
// variable, the frame's locals first.
tl::expected<uint64_t, PyError> expected_signature(const std::string& name, structs::StructRegistry* registry,
                                                   const PatternNames& names) {
  if (names.slotmap) {
    auto it = names.slotmap->find(name);
    if (it != names.slotmap->end() && it->second < names.locals.size()) {
      Value local = names.locals[it->second];
      if (!local.is_nil() && local != kUnboundMarker) return resolve_match_struct_type(name, local, false, registry);
    }
  }
  if (names.lookup_outer) {
    auto found = names.lookup_outer(names.frame, name);
    if (!found) return tl::unexpected(std::move(found.error()));
    if (*found) return resolve_match_struct_type(name, **found, true, registry);
  }
  return raise(PyExc_NameError, name);
}

MatchResult match_registry_instance(const VMPattern& pattern, Value value, structs::StructRegistry& registry,
                                    const std::string& expected_name, uint64_t expected_signature) {
  const structs::InstanceSlot* slot = registry.live_slot(value.index());
  if (!slot) fatal_error(kDeadInstance);
  const structs::StructType* type = registry.type(slot->type_id);
  if (!type) return raise(PyExc_RuntimeError, fmt::format(match_msg::kForeignStructType, slot->type_id));
  bool same_type = pattern.variant ? type->name == expected_name : type->shape_signature == expected_signature;
  if (!same_type) return no_match();
  // Find every field before binding any, so that a missing one leaves nothing to undo.
  std::vector<std::size_t> indices;
  indices.reserve(pattern.fields.size());
  for (const auto& [field, local] : pattern.fields) {
    std::size_t i = 0;
    while (i < type->field_names.size() && type->field_names[i] != field) ++i;
    if (i >= type->field_names.size() || i >= slot->fields.size()) return no_match();
    indices.push_back(i);
  }
  Bindings out;
  out.reserve(indices.size());
  for (std::size_t k = 0; k < indices.size(); ++k)
    out.push_back({pattern.fields[k].second, clone_value(slot->fields[indices[k]])});
  return matched(std::move(out));
}

MatchResult match_proxy(const VMPattern& pattern, const structs::VelmorStructObject& proxy,
                        const std::string& expected_name, uint64_t expected_signature, std::vector<Value>& taken) {
  bool same_type = pattern.variant ? proxy.table->type_name == expected_name : proxy.shape_signature == expected_signature;
  if (!same_type) return no_match();
  PyObject* values = structs::proxy_field_values(proxy);
  const Py_ssize_t count = values && PyList_Check(values) ? PyList_GET_SIZE(values) : 0;
  Bindings out;
  for (const auto& [field, local] : pattern.fields) {
    Py_ssize_t i = 0;
    while (i < count && static_cast<std::size_t>(i) < proxy.table->field_names.size() && proxy.table->field_names[i] != field) ++i;
    if (i >= count || static_cast<std::size_t>(i) >= proxy.table->field_names.size()) return abandon(out, taken, no_match());
    auto converted = from_pyobject(PyList_GET_ITEM(values, i));
    if (!converted) return abandon(out, taken, tl::unexpected(std::move(converted.error())));
    out.push_back({local, *converted});
  }
  return matched(std::move(out));
}

// The shape signature of a struct type object, none for any other object.
tl::expected<std::optional<uint64_t>, PyError> struct_type_signature(PyObject* object) {
  // The runtime's own type objects keep theirs; the method call below would return it.
  if (Py_IS_TYPE(object, structs::velmor_struct_type_type_object()))
    return structs::as_struct_type_object(object)->signature;
  if (type_name_of(object) != kStructTypeClass) return std::nullopt;
  PyRef digest = PyRef::steal(PyObject_CallMethod(object, kShapeSignatureMethod, nullptr));
  if (!digest) return tl::unexpected(PyError::fetch());
  uint64_t n = PyLong_AsUnsignedLongLong(digest.get());
  if (n == static_cast<uint64_t>(-1) && PyErr_Occurred()) return tl::unexpected(PyError::fetch());
  return n;
}

// A foreign object matches a variant pattern when its Python type carries the variant's
// qualified name and it has every field as an attribute.
MatchResult match_foreign_variant(const VMPattern& pattern, PyObject* object, const std::string& expected_name,
                                  std::vector<Value>& taken) {
  if (type_name_of(object) != expected_name) return no_match();
  Bindings out;
  for (const auto& [field, local] : pattern.fields) {
    PyRef attribute = PyRef::steal(PyObject_GetAttrString(object, field.c_str()));
    if (!attribute) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        return abandon(out, taken, tl::unexpected(PyError::fetch()));
      PyErr_Clear();
      return abandon(out, taken, no_match());
    }
    auto converted = from_pyobject(attribute.get());
    if (!converted) return abandon(out, taken, tl::unexpected(std::move(converted.error())));
    out.push_back({local, *converted});
  }
  return matched(std::move(out));
}

MatchResult match_struct(const VMPattern& pattern, Value value, structs::StructRegistry* registry,
                         const PatternNames& names, std::vector<Value>& taken) {
  std::string expected_name;
  uint64_t signature = 0;
  if (pattern.variant) {
    expected_name = fmt::format(match_msg::kQualifiedName, pattern.name, *pattern.variant);
  } else {
    auto resolved = expected_signature(pattern.name, registry, names);
    if (!resolved) return tl::unexpected(std::move(resolved.error()));
    signature = *resolved;
  }
  if (value.is(Tag::Struct) && registry) return match_registry_instance(pattern, value, *registry, expected_name, signature);
  PyRef object = to_pyobject(value);
  if (structs::is_velmor_struct(object.get()))
    return match_proxy(pattern, *structs::as_velmor_struct(object.get()), expected_name, signature, taken);
  if (!pattern.variant) return no_match();
  return match_foreign_variant(pattern, object.get(), expected_name, taken);
}

MatchResult match_enum(const VMPattern& pattern, Value value, const PatternNames& names) {
  if (!names.is_bound || !names.is_bound(names.frame, pattern.name)) return raise(PyExc_NameError, pattern.name);
  if (auto id = enum_pattern_id(pattern)) return value == enum_value(*id) ? matched() : no_match();
  // A name never interned on this thread: the value may still be a Python-side variant or its
  // qualified name as a string.
  const std::string qualified = fmt::format(match_msg::kQualifiedName, pattern.name, pattern.variant.value_or(""));
  PyRef object = to_pyobject(value);
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(qualified.data(), static_cast<Py_ssize_t>(qualified.size())));
  if (!text) return tl::unexpected(PyError::fetch());
  return python_equal(object.get(), text.get());
}

MatchResult match(const VMPattern& pattern, Value value, structs::StructRegistry* registry,
                  const PatternNames& names, std::vector<Value>& taken) {
  switch (pattern.kind) {
    case PatternKind::Wildcard:
    case PatternKind::Star:  // only meaningful inside a sequence
      return matched();
    case PatternKind::Capture:
      return matched(Bindings{{pattern.slot, clone_value(value)}});
    case PatternKind::Literal:
      return match_literal(pattern.literal.get(), value);
    case PatternKind::Or:
      for (const VMPattern& alternative : pattern.items) {
        MatchResult r = match(alternative, value, registry, names, taken);
        if (!r || *r) return r;
      }
      return no_match();
    case PatternKind::Tuple:
      return match_sequence(pattern, value, registry, names, taken);
    case PatternKind::Struct:
      return match_struct(pattern, value, registry, names, taken);
    case PatternKind::Enum:
      return match_enum(pattern, value, names);
  }
  return no_match();
}

}  // namespace match_detail

MatchResult match_pattern_vm(const VMPattern& pattern, Value value, structs::StructRegistry* registry,
                             const PatternNames& names, std::vector<Value>& taken) {
  return match_detail::match(pattern, value, registry, names, taken);
}

std::optional<uint32_t> enum_pattern_id(const VMPattern& pattern) {
  // `Enum.Variant` (match_msg::kQualifiedName) written out on every match: in a buffer on the
  // stack when it fits, as most names do, with no formatting.
  const std::string_view variant = pattern.variant ? std::string_view(*pattern.variant) : std::string_view();
  const std::size_t size = pattern.name.size() + 1 + variant.size();
  std::array<char, 96> buffer;
  std::string spill;
  char* out = buffer.data();
  if (size > buffer.size()) {
    spill.resize(size);
    out = spill.data();
  }
  std::copy(pattern.name.begin(), pattern.name.end(), out);
  out[pattern.name.size()] = '.';
  std::copy(variant.begin(), variant.end(), out + pattern.name.size() + 1);
  return enum_variant_id(std::string_view(out, size));
}

std::optional<ImmediateMatch> match_immediate(const VMPattern& pattern, Value value, uint64_t& slot) {
  switch (pattern.kind) {
    case PatternKind::Wildcard:
      return ImmediateMatch::Yes;
    case PatternKind::Capture:
      slot = pattern.slot;
      return ImmediateMatch::Bound;
    case PatternKind::Tuple:  // only Python objects and struct proxies are sequences
      return ImmediateMatch::No;
    case PatternKind::Literal: {
      const Value constant = pattern.literal.get();
      if (value.is_tagged() && value == constant) return ImmediateMatch::Yes;  // NaN bits are not equal
      if (value.is_int() && constant.is_int()) return ImmediateMatch::No;    // one word per small integer
      switch (native_eq(value, constant)) {
        case 1: return ImmediateMatch::Yes;
        case 0: return ImmediateMatch::No;
        default: break;
      }
      // A number or a bool never equals a str: neither side's `==` knows the other.
      if ((value.is_int() || value.is_float() || value.is_bool()) && match_detail::str_constant(constant))
        return ImmediateMatch::No;
      return std::nullopt;
    }
    case PatternKind::Or:
      for (const VMPattern& alternative : pattern.items) {
        if (alternative.kind == PatternKind::Capture) return std::nullopt;
        std::optional<ImmediateMatch> r = match_immediate(alternative, value, slot);
        if (!r || *r != ImmediateMatch::No) return r;
      }
      return ImmediateMatch::No;
    default:
      return std::nullopt;
  }
}

namespace match_detail {

bool plain_builtin(PyObject* object) {
  return PyList_CheckExact(object) || PyTuple_CheckExact(object) || PyDict_CheckExact(object) ||
         PyUnicode_CheckExact(object) || PyAnySet_CheckExact(object) || PyBytes_CheckExact(object);
}

bool immediate_constant(Value constant) {
  return constant.is_int() || constant.is_float() || constant.is_bool() || constant.is_nil();
}

// An item whose conversion runs no Python code and cannot fail but for want of memory.
bool plain_item(PyObject* item) {
  return PyLong_CheckExact(item) || PyFloat_CheckExact(item) || PyBool_Check(item) || item == Py_None ||
         PyUnicode_CheckExact(item);
}

// How deep quick_sequence follows sequences nested in a sequence pattern; a deeper one is left
// to the full matcher.
constexpr int kQuickNestingLimit = 8;

// Gives back the bindings of `out` from `first` on (values quick_sequence made).
void drop_quick_from(QuickBindings& out, std::size_t first) {
  for (std::size_t k = first; k < out.size; ++k) drop_value(out.items[k].value);
  out.size = first;
}

// An item of an exact list or tuple against a small-int literal element, as match_literal
// decides it: an exact int is equal only to its own word (one that is no small int never is),
// an exact builtin container or text is never equal; none for anything else.
std::optional<bool> quick_literal_item(Value constant, PyObject* item) {
  if (Value small; exact_small_int_word(item, small)) return small == constant;
  if (PyLong_CheckExact(item) || plain_builtin(item)) return false;
  return std::nullopt;
}

// Whether an object that is no exact list or tuple is no match for a sequence pattern, as the
// full matcher finds it without running Python code: an exact int, float, bool or None is no
// sequence at all; an exact str or bytes is iterated one item per character or byte, so its
// length alone rules the match out when it differs from the pattern's elements, or is below
// those beside its star. Two stars never match either.
[[gnu::cold, gnu::noinline]] bool sequence_ruled_out(const VMPattern& pattern, PyObject* object) {
  if (PyLong_CheckExact(object) || PyFloat_CheckExact(object) || PyBool_Check(object) || object == Py_None)
    return true;
  Py_ssize_t length = 0;
  if (PyUnicode_CheckExact(object) && PyUnicode_IS_READY(object)) length = PyUnicode_GET_LENGTH(object);
  else if (PyBytes_CheckExact(object)) length = PyBytes_GET_SIZE(object);
  else return false;
  const SequenceShape shape = sequence_shape(pattern);
  if (shape.second_star) return true;
  const auto fixed = static_cast<Py_ssize_t>(shape.fixed);
  return shape.star ? length < fixed : length != fixed;
}

// Whether a sequence pattern whose element count differs from the sequence's length is no match
// for it: true unless an element is a star (then the full matcher decides).
[[gnu::cold, gnu::noinline]] bool length_rules_out(const VMPattern& pattern) {
  return std::none_of(pattern.items.begin(), pattern.items.end(),
                      [](const VMPattern& element) { return element.kind == PatternKind::Star; });
}

// An exact list or tuple against a sequence pattern without a star whose elements are names,
// wildcards, small-int literals and such sequences again (at most kQuickNestingLimit deep), with
// the full matcher's answer: the lengths first, then the elements in order, the first that does
// not fit ending the match (as the full matcher stops there, an element it would have to look at
// in full after it does not matter). No Python code runs: a name's item must convert without it.
// On none or false, nothing is left in `out`.
std::optional<bool> quick_sequence_at(const VMPattern& pattern, PyObject* object, QuickBindings& out, int depth) {
  const bool list = PyList_CheckExact(object);
  if (!list && !PyTuple_CheckExact(object)) [[unlikely]]
    return sequence_ruled_out(pattern, object) ? std::optional<bool>(false) : std::nullopt;
  const std::vector<VMPattern>& elements = pattern.items;
  if (Py_SIZE(object) != static_cast<Py_ssize_t>(elements.size())) [[unlikely]]
    return length_rules_out(pattern) ? std::optional<bool>(false) : std::nullopt;
  // Equal lengths: a star would match an empty run there, and leaves the pattern to the full matcher.
  PyObject* const* items = list ? reinterpret_cast<PyListObject*>(object)->ob_item
                                : reinterpret_cast<PyTupleObject*>(object)->ob_item;
  const std::size_t first = out.size;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const VMPattern& element = elements[i];
    PyObject* item = items[i];
    std::optional<bool> fits = true;
    switch (element.kind) {
      case PatternKind::Capture: {
        if (out.size == QuickBindings::kCapacity) {
          fits = std::nullopt;
          break;
        }
        if (Value small; exact_small_int_word(item, small)) {  // the usual item, without the call
          out.items[out.size++] = {element.slot, small};
          break;
        }
        if (!plain_item(item)) {
          fits = std::nullopt;
          break;
        }
        tl::expected<Value, PyError> converted = from_pyobject(item);
        if (!converted) {
          fits = std::nullopt;  // the full matcher meets the same failure and reports it
          break;
        }
        out.items[out.size++] = {element.slot, *converted};
        break;
      }
      case PatternKind::Wildcard:
        break;
      case PatternKind::Literal:
        fits = element.literal.get().is_int() ? quick_literal_item(element.literal.get(), item) : std::nullopt;
        break;
      case PatternKind::Tuple:
        fits = depth + 1 < kQuickNestingLimit ? quick_sequence_at(element, item, out, depth + 1) : std::nullopt;
        break;
      default:  // a star, an or-pattern, a struct or enum
        fits = std::nullopt;
        break;
    }
    if (!fits || !*fits) [[unlikely]] {
      drop_quick_from(out, first);
      return fits;
    }
  }
  return true;
}

std::optional<bool> quick_sequence(const VMPattern& pattern, PyObject* object, QuickBindings& out) {
  return quick_sequence_at(pattern, object, out, 0);
}

}  // namespace match_detail

std::optional<bool> match_builtin_object(const VMPattern& pattern, PyObject* object, QuickBindings& out) {
  switch (pattern.kind) {
    case PatternKind::Wildcard:
      return true;
    case PatternKind::Literal: {
      const Value constant = pattern.literal.get();
      if (match_detail::immediate_constant(constant) && match_detail::plain_builtin(object)) return false;
      if (PyObject* text = match_detail::str_constant(constant)) return match_detail::str_literal_against(text, object);
      return std::nullopt;
    }
    case PatternKind::Or:
      for (const VMPattern& alternative : pattern.items) {
        if (alternative.kind != PatternKind::Literal && alternative.kind != PatternKind::Wildcard) return std::nullopt;
        std::optional<bool> r = match_builtin_object(alternative, object, out);
        if (!r || *r) return r;
      }
      return false;
    case PatternKind::Tuple:
      return match_detail::quick_sequence(pattern, object, out);
    default:
      return std::nullopt;
  }
}

tl::expected<uint64_t, PyError> resolve_match_struct_type(std::string_view name, Value value, bool release,
                                                          structs::StructRegistry* registry) {
  tl::expected<std::optional<uint64_t>, PyError> signature = std::nullopt;
  if (value.is(Tag::Handle)) {
    PyRef object = object_table_get(value.index());
    signature = match_detail::struct_type_signature(object.get());
  }
  if (release) release_value(registry, value);
  if (!signature) return tl::unexpected(std::move(signature.error()));
  if (!*signature) return match_detail::raise(PyExc_TypeError, fmt::format(match_msg::kNotAStructType, name));
  return **signature;
}

}  // namespace velmor::vm
