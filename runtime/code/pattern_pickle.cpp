/*
 * Turns VMPattern trees into nested Python dicts and lists and rebuilds the trees from them.
 * Writing starts in pattern_to_py, which puts a kind tag under "t" and recurses through
 * patterns_to_py_list for alternatives and element_to_py for tuple elements. Reading enters
 * through pattern_from_py or patterns_from_py_list at depth 0 and runs through pattern_at, list_at
 * and element_from_py, which pass the nesting depth along. The two directions share no state, only
 * the tag and key strings, so a change to one side needs the same change on the other. Errors come
 * back as PyError values, and the first one ends the whole conversion.
 */
#include "runtime/code/pattern_pickle.h"

#include <fmt/format.h>

#include <string>

#include "runtime/code/frame_messages.h"
#include "runtime/code/py_integer.h"
#include "runtime/value/py_convert.h"

namespace velmor::vm {
namespace pattern_pickle_impl {

using Result = tl::expected<VMPattern, PyError>;

// The dict takes its own reference and `value` gives up the one it holds on return, so callers can
// pass a freshly made object and forget it.
tl::expected<void, PyError> put(PyObject* dict, const char* key, PyRef value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) return tl::unexpected(PyError::fetch());
  return {};
}

PyRef text(const std::string& s) { return py_string(s); }

// A negative slot is written modulo 2^64: -1 becomes 18446744073709551615. The cast at the end of
// star_slot turns that number back into -1.
PyRef star_slot_object(int64_t slot) { return py_int(static_cast<uint64_t>(slot)); }

// Tuple elements get a wrapper whose "k" tells a star from an ordinary pattern: `{"k": "s", "s":
// 2}` is a star with slot 2, `{"k": "p", "p": form}` holds a nested pattern. The star case must be
// handled before pattern_to_py is called, because that function sends stars back here and the two
// would otherwise recurse without end.
tl::expected<PyRef, PyError> element_to_py(const VMPattern& element) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return tl::unexpected(PyError::fetch());
  if (element.kind == PatternKind::Star) {
    if (auto r = put(dict.get(), "k", text("s")); !r) return tl::unexpected(std::move(r.error()));
    if (auto r = put(dict.get(), "s", star_slot_object(element.star_slot)); !r) return tl::unexpected(std::move(r.error()));
    return dict;
  }
  auto inner = pattern_to_py(element);
  if (!inner) return inner;
  if (auto r = put(dict.get(), "k", text("p")); !r) return tl::unexpected(std::move(r.error()));
  if (auto r = put(dict.get(), "p", std::move(*inner)); !r) return tl::unexpected(std::move(r.error()));
  return dict;
}

// The value under a required key (borrowed through the returned reference); KeyError naming
// the key when it is missing, as a plain subscript would.
tl::expected<PyRef, PyError> required(PyObject* dict, const char* key) {
  PyObject* found = PyDict_GetItemString(dict, key);
  // The dict lookup gives only a borrowed pointer; taking a reference keeps the value alive even
  // if the dict drops it while the caller is still converting.
  if (found) return PyRef::borrow(found);
  PyRef k = PyRef::steal(PyUnicode_FromString(key));
  if (!k) return tl::unexpected(PyError::fetch());
  PyErr_SetObject(PyExc_KeyError, k.get());
  return tl::unexpected(PyError::fetch());
}

tl::expected<std::string, PyError> required_str(PyObject* dict, const char* key) {
  auto v = required(dict, key);
  if (!v) return tl::unexpected(std::move(v.error()));
  return py_to_string(v->get(), key);
}

tl::expected<uint64_t, PyError> required_slot(PyObject* dict, const char* key) {
  auto v = required(dict, key);
  if (!v) return tl::unexpected(std::move(v.error()));
  return py_to_u64(v->get());
}

// Returns the same pointer without a new reference, so the caller must keep the object alive while
// using it. Dict subclasses pass the check.
tl::expected<PyObject*, PyError> expect_dict(PyObject* object, const char* what) {
  if (PyDict_Check(object)) return object;
  return tl::unexpected(
      make_py_error(PyExc_TypeError, fmt::format(msg::kExpectedDict, what, py_type_name(object))));
}

// Same borrowing rule as expect_dict. List subclasses pass, but a tuple is a TypeError, which
// matters because callers go on to use the unchecked list macros.
tl::expected<PyObject*, PyError> expect_list(PyObject* object, const char* what) {
  if (PyList_Check(object)) return object;
  return tl::unexpected(
      make_py_error(PyExc_TypeError, fmt::format(msg::kExpectedList, what, py_type_name(object))));
}

// Accepts -1 as the discard slot and leaves every other value, including objects that are not
// ints, to py_to_u64 to convert or reject.
tl::expected<int64_t, PyError> star_slot(PyObject* object) {
  PyRef held = PyRef::borrow(object);
  if (PyLong_Check(object)) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(object, &overflow);
    // The probe also returns -1 when the number does not fit, so the overflow flag has to be
    // tested to tell a real -1 from, say, 2^64 - 1. The latter goes on to the unsigned conversion
    // below.
    if (!overflow && n == -1 && !PyErr_Occurred()) return kDiscardStarSlot;
    // Drops any exception left by the probe so that it cannot be mistaken for a failure of the
    // conversion that follows.
    PyErr_Clear();
  }
  auto slot = py_to_u64(object);
  if (!slot) return tl::unexpected(std::move(slot.error()));
  return static_cast<int64_t>(*slot);
}

// Declared ahead because the readers are mutually recursive: pattern_at calls element_from_py for
// tuple elements, which calls pattern_at again for the nested pattern.
Result pattern_at(PyObject* form, std::size_t depth);
tl::expected<std::vector<VMPattern>, PyError> list_at(PyObject* list, std::size_t depth);

// Reads the wrapper written by element_to_py. `depth` is already the level of the nested pattern
// and is handed on unchanged, so the wrapper dict itself does not count as a level; a star ends
// the recursion and ignores it.
Result element_from_py(PyObject* object, std::size_t depth) {
  auto dict = expect_dict(object, "pattern element");
  if (!dict) return tl::unexpected(std::move(dict.error()));
  auto kind = required_str(*dict, "k");
  if (!kind) return tl::unexpected(std::move(kind.error()));
  if (*kind == "s") {
    auto v = required(*dict, "s");
    if (!v) return tl::unexpected(std::move(v.error()));
    auto slot = star_slot(v->get());
    if (!slot) return tl::unexpected(std::move(slot.error()));
    return VMPattern::star(*slot);
  }
  if (*kind == "p") {
    auto v = required(*dict, "p");
    if (!v) return tl::unexpected(std::move(v.error()));
    return pattern_at(v->get(), depth);
  }
  return tl::unexpected(make_py_error(PyExc_ValueError, fmt::format(msg::kUnknownElementKind, *kind)));
}

Result struct_from_py(PyObject* dict) {
  auto name = required_str(dict, "n");
  if (!name) return tl::unexpected(std::move(name.error()));
  std::optional<std::string> variant;
  // A missing "vt" and an explicit None both mean no variant, whereas "n" and "f" are required and
  // raise KeyError when absent.
  if (PyObject* vt = PyDict_GetItemString(dict, "vt"); vt && vt != Py_None) {
    PyRef held = PyRef::borrow(vt);
    auto text = py_to_string(vt, "vt");
    if (!text) return tl::unexpected(std::move(text.error()));
    variant = std::move(*text);
  }
  auto f = required(dict, "f");
  if (!f) return tl::unexpected(std::move(f.error()));
  auto list = expect_list(f->get(), "f");
  if (!list) return tl::unexpected(std::move(list.error()));
  std::vector<std::pair<std::string, uint64_t>> fields;
  // The size is read again on each pass and the item is held by a reference, so a list that
  // shrinks during a conversion ends the loop instead of being read past its end.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(*list); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(*list, i));
    // Type and length are checked first because the tuple macros below check neither. `("x", 0)`
    // is accepted, `["x", 0]` is a TypeError and `("x", 0, 1)` a ValueError.
    if (!PyTuple_Check(item.get()))
      return tl::unexpected(make_py_error(
          PyExc_TypeError, fmt::format(msg::kExpectedTuple, "field", py_type_name(item.get()))));
    if (PyTuple_GET_SIZE(item.get()) != 2)
      return tl::unexpected(make_py_error(
          PyExc_ValueError, fmt::format(msg::kExpectedPair, "field", PyTuple_GET_SIZE(item.get()))));
    auto field = py_to_string(PyTuple_GET_ITEM(item.get(), 0), "field name");
    if (!field) return tl::unexpected(std::move(field.error()));
    auto slot = py_to_u64(PyTuple_GET_ITEM(item.get(), 1));
    if (!slot) return tl::unexpected(std::move(slot.error()));
    fields.emplace_back(std::move(*field), *slot);
  }
  return VMPattern::struct_of(std::move(*name), std::move(fields), std::move(variant));
}

}  // namespace pattern_pickle_impl

// Builds the form of one pattern. A tuple pattern holding a capture in slot 0 and a star in slot 1
// becomes `{"t": "tp", "e": [{"k": "p", "p": {"t": "v", "s": 0}}, {"k": "s", "s": 1}]}`. On an
// early return the half-built dict is released by its PyRef.
tl::expected<PyRef, PyError> pattern_to_py(const VMPattern& p) {
  namespace impl = pattern_pickle_impl;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return tl::unexpected(PyError::fetch());
  PyObject* d = dict.get();
  auto fail = [](auto&& r) { return tl::unexpected(std::move(r.error())); };
  // Tags and keys reuse the same letters with different meanings: tag "v" is a capture but key "v"
  // holds a literal's value, and tag "s" is a struct but key "s" holds a slot.
  auto tag = [&](const char* t) { return impl::put(d, "t", impl::text(t)); };
  switch (p.kind) {
    case PatternKind::Wildcard:
      if (auto r = tag("w"); !r) return fail(r);
      break;
    case PatternKind::Literal:
      if (auto r = tag("l"); !r) return fail(r);
      if (auto r = impl::put(d, "v", to_pyobject(p.literal.get())); !r) return fail(r);
      break;
    case PatternKind::Capture:
      if (auto r = tag("v"); !r) return fail(r);
      if (auto r = impl::put(d, "s", py_int(p.slot)); !r) return fail(r);
      break;
    case PatternKind::Or: {
      if (auto r = tag("o"); !r) return fail(r);
      // Alternatives are stored as bare pattern forms, without the "k" wrapper that tuple elements
      // carry, so list_at can pass them straight to pattern_at.
      auto list = patterns_to_py_list(p.items);
      if (!list) return list;
      if (auto r = impl::put(d, "p", std::move(*list)); !r) return fail(r);
      break;
    }
    case PatternKind::Tuple: {
      if (auto r = tag("tp"); !r) return fail(r);
      PyRef list = PyRef::steal(PyList_New(0));
      if (!list) return tl::unexpected(PyError::fetch());
      for (const VMPattern& element : p.items) {
        auto form = impl::element_to_py(element);
        if (!form) return form;
        if (PyList_Append(list.get(), form->get()) < 0) return tl::unexpected(PyError::fetch());
      }
      if (auto r = impl::put(d, "e", std::move(list)); !r) return fail(r);
      break;
    }
    case PatternKind::Struct: {
      if (auto r = tag("s"); !r) return fail(r);
      if (auto r = impl::put(d, "n", impl::text(p.name)); !r) return fail(r);
      // None is written out rather than leaving the key off, so a struct form has the same keys
      // with or without a variant.
      PyRef variant = p.variant ? impl::text(*p.variant) : PyRef::borrow(Py_None);
      if (auto r = impl::put(d, "vt", std::move(variant)); !r) return fail(r);
      PyRef list = PyRef::steal(PyList_New(0));
      if (!list) return tl::unexpected(PyError::fetch());
      // A list of pairs keeps the order of the fields and any repeated name, which a dict keyed by
      // field name would lose: fields x in slot 0 and y in slot 1 become `[("x", 0), ("y", 1)]`.
      for (const auto& [field, slot] : p.fields) {
        PyRef name = impl::text(field);
        PyRef number = py_int(slot);
        PyRef pair = PyRef::steal(PyTuple_Pack(2, name.get(), number.get()));
        if (!pair || PyList_Append(list.get(), pair.get()) < 0) return tl::unexpected(PyError::fetch());
      }
      if (auto r = impl::put(d, "f", std::move(list)); !r) return fail(r);
      break;
    }
    case PatternKind::Enum:
      if (auto r = tag("e"); !r) return fail(r);
      if (auto r = impl::put(d, "en", impl::text(p.name)); !r) return fail(r);
      // An absent variant goes out as an empty string, not None, because the reader demands a
      // string under "vn".
      if (auto r = impl::put(d, "vn", impl::text(p.variant.value_or(std::string()))); !r) return fail(r);
      break;
    case PatternKind::Star: {
      // A star outside a tuple has no form of its own; it travels as the element form.
      return impl::element_to_py(p);
    }
  }
  return dict;
}

namespace pattern_pickle_impl {

// Forms nest one level per tuple element or alternative list; a form deeper than any pattern
// compiled from source is refused before it can exhaust the stack here or in the matcher.
Result pattern_at(PyObject* form, std::size_t depth) {
  namespace impl = pattern_pickle_impl;
  // Tested before the form is looked at. With a limit of N, depths 0 to N - 1 are read and depth N
  // is a ValueError.
  if (depth >= kMaxPatternDepth)
    return tl::unexpected(make_py_error(PyExc_ValueError, fmt::format(msg::kPatternTooDeep, kMaxPatternDepth)));
  // `d` and the results of expect_dict are borrowed from this object, so it is held until the
  // whole subtree has been read.
  PyRef held = PyRef::borrow(form);
  auto dict = impl::expect_dict(form, "pattern");
  if (!dict) return tl::unexpected(std::move(dict.error()));
  PyObject* d = *dict;
  auto tag = impl::required_str(d, "t");
  if (!tag) return tl::unexpected(std::move(tag.error()));
  const std::string& t = *tag;
  if (t == "tp") {
    auto e = impl::required(d, "e");
    if (!e) return tl::unexpected(std::move(e.error()));
    auto list = impl::expect_list(e->get(), "e");
    if (!list) return tl::unexpected(std::move(list.error()));
    std::vector<VMPattern> elements;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(*list); ++i) {
      PyRef item = PyRef::borrow(PyList_GET_ITEM(*list, i));
      // One level deeper for the elements: for a tuple inside a top-level tuple, the outer form is
      // at depth 0, the inner at 1 and the inner one's elements at 2.
      auto element = impl::element_from_py(item.get(), depth + 1);
      if (!element) return element;
      elements.push_back(std::move(*element));
    }
    return VMPattern::tuple_of(std::move(elements));
  }
  if (t == "w") return VMPattern::wildcard();
  if (t == "l") {
    auto v = impl::required(d, "v");
    if (!v) return tl::unexpected(std::move(v.error()));
    auto word = from_pyobject(v->get());
    if (!word) return tl::unexpected(std::move(word.error()));
    return VMPattern::literal_of(OwnedConstant<ValueConstantTraits>::adopt(*word));
  }
  if (t == "v") {
    // A capture has no discard form, so its slot is read without the special case for -1 that
    // star_slot makes.
    auto slot = impl::required_slot(d, "s");
    if (!slot) return tl::unexpected(std::move(slot.error()));
    return VMPattern::capture(*slot);
  }
  if (t == "o") {
    auto p = impl::required(d, "p");
    if (!p) return tl::unexpected(std::move(p.error()));
    auto alternatives = list_at(p->get(), depth + 1);
    if (!alternatives) return tl::unexpected(std::move(alternatives.error()));
    return VMPattern::or_of(std::move(*alternatives));
  }
  // No depth is passed on, since struct fields hold slot numbers rather than nested patterns and
  // the recursion stops here.
  if (t == "s") return impl::struct_from_py(d);
  if (t == "e") {
    auto en = impl::required_str(d, "en");
    if (!en) return tl::unexpected(std::move(en.error()));
    auto vn = impl::required_str(d, "vn");
    if (!vn) return tl::unexpected(std::move(vn.error()));
    return VMPattern::enum_of(std::move(*en), std::move(*vn));
  }
  // Reached only when "t" is a string that matches no tag; a form without "t" has already failed
  // with KeyError.
  return tl::unexpected(make_py_error(PyExc_ValueError, fmt::format(msg::kUnknownPatternTag, t)));
}

}  // namespace pattern_pickle_impl

tl::expected<VMPattern, PyError> pattern_from_py(PyObject* form) { return pattern_pickle_impl::pattern_at(form, 0); }

// Keeps the order of the patterns. The first one that fails ends the loop, and its error is
// returned in place of the partial list.
tl::expected<PyRef, PyError> patterns_to_py_list(const std::vector<VMPattern>& patterns) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return tl::unexpected(PyError::fetch());
  for (const VMPattern& p : patterns) {
    auto form = pattern_to_py(p);
    if (!form) return form;
    if (PyList_Append(list.get(), form->get()) < 0) return tl::unexpected(PyError::fetch());
  }
  return list;
}

namespace pattern_pickle_impl {

// `depth` is the level of the items, not of the list, and goes to pattern_at unchanged; a caller
// that is itself inside a pattern must add the one level beforehand.
tl::expected<std::vector<VMPattern>, PyError> list_at(PyObject* list, std::size_t depth) {
  auto checked = expect_list(list, "patterns");
  if (!checked) return tl::unexpected(std::move(checked.error()));
  PyRef held = PyRef::borrow(list);
  std::vector<VMPattern> out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
    auto p = pattern_at(item.get(), depth);
    if (!p) return tl::unexpected(std::move(p.error()));
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace pattern_pickle_impl

// Items start at depth 0, so each pattern in the list has the full depth limit to itself, while
// the alternatives of a top-level or-pattern start at 1.
tl::expected<std::vector<VMPattern>, PyError> patterns_from_py_list(PyObject* list) {
  return pattern_pickle_impl::list_at(list, 0);
}

}  // namespace velmor::vm
