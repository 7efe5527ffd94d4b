// The saved state of a Scope, used by pickling and copying: a dict of five plain containers
// ("symbols", "frame_names", "shadow_stack", "modified_names", "param_names"). Isolation
// flags, frame tokens and global reads are not saved.
//
// A shadow entry is written as (name, saved object), or (name, None) when the frame hid no
// binding; an entry that saved the object None itself is written (name, None, True), so that
// a restored frame binds the name to None again on its pop instead of unbinding it.
//
// A state is checked whole before anything changes: every stack must have one element per
// frame and at least one frame, since every scope operation relies on that. The unsaved
// per-frame fields are then fitted to the restored depth (scope.h, Scope::restore).
#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>

#include "runtime/context/call_args.h"
#include "runtime/context/embedding_messages.h"
#include "runtime/context/native_guard.h"
#include "runtime/context/scope_object.h"
#include "runtime/value/py_error.h"

namespace velmor::embedding {

namespace {

constexpr std::string_view kSymbolsKey = "symbols";
constexpr std::string_view kFrameNamesKey = "frame_names";
constexpr std::string_view kShadowStackKey = "shadow_stack";
constexpr std::string_view kModifiedNamesKey = "modified_names";
constexpr std::string_view kParamNamesKey = "param_names";

void raise_state_error(PyObject* kind, const std::string& text) { vm::set_error_text(kind, text); }

// Names one frame's element in error texts: key "param_names" and index 2 give "param_names[2]".
std::string state_field(std::string_view key, Py_ssize_t index) { return fmt::format("{}[{}]", key, index); }

void raise_field_type(std::string_view field, std::string_view expected, PyObject* got) {
  raise_state_error(PyExc_TypeError,
                    fmt::format(msg::kStateFieldType, field, expected, Py_TYPE(got)->tp_name));
}

PyObject* new_text(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// --- writing ---

PyObject* names_to_list(const NameSet& names) {
  // The list is made at its final size and each slot filled once. PyList_SET_ITEM takes over the
  // item's reference, so there is no release after it. When a string fails, dropping the list also
  // frees the items stored so far; the unfilled slots are null, which a list's destruction allows.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(names.size()));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const std::string& name : names) {
    PyObject* item = new_text(name);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, i++, item);
  }
  return list;
}

PyObject* shadow_entry_tuple(const Scope::ShadowEntry& entry) {
  // The null test must stay ahead of the None test: a null pointer means that nothing was hidden,
  // while a pointer to None is a real value and needs the third element. PyTuple_Pack takes its
  // own references, so the entry keeps its own.
  if (!entry.saved) return PyTuple_Pack(2, entry.name_object.get(), Py_None);
  if (entry.saved.get() == Py_None) return PyTuple_Pack(3, entry.name_object.get(), Py_None, Py_True);
  return PyTuple_Pack(2, entry.name_object.get(), entry.saved.get());
}

// Turns the frames into a list with one element per frame, in frame order, so index i means the
// same frame in each of the four per-frame fields. `per_frame` must return a new reference, or
// null with the error set; the list takes that reference over.
template <class PerFrame>
PyObject* frames_to_list(const std::vector<Scope::Frame>& frames, PerFrame per_frame) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(frames.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < frames.size(); ++i) {
    PyObject* item = per_frame(frames[i]);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

PyObject* shadow_to_list(const Scope::Frame& frame) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(frame.shadow.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < frame.shadow.size(); ++i) {
    PyObject* entry = shadow_entry_tuple(frame.shadow[i]);
    if (!entry) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), entry);
  }
  return list;
}

// Takes ownership of `value`, also when it fails. A null value counts as a failure whose error is
// already set, which lets callers pass the result of a builder straight in without testing it.
bool put_state(PyObject* state, std::string_view key, PyObject* value) {
  if (!value) return false;
  vm::PyRef held = vm::PyRef::steal(value);
  vm::PyRef key_object = vm::PyRef::steal(new_text(key));
  return key_object && PyDict_SetItem(state, key_object.get(), held.get()) == 0;
}

// --- reading ---

// The state's entry for `key`; null with KeyError set when it is missing.
PyObject* state_entry(PyObject* state, std::string_view key) {
  vm::PyRef key_object = vm::PyRef::steal(new_text(key));
  if (!key_object) return nullptr;
  // The result is a borrowed reference that lives as long as the state holds it. Null alone does
  // not mean a missing key, as the lookup itself can fail; KeyError is raised only when no other
  // error is pending.
  PyObject* value = PyDict_GetItemWithError(state, key_object.get());
  if (!value && !PyErr_Occurred()) {
    raise_state_error(PyExc_KeyError, fmt::format(msg::kStateKeyMissing, key));
  }
  return value;
}

// `text` is a view tied to `item`, so the callers copy it into a std::string before they store it.
bool read_name(std::string_view field, PyObject* item, std::string_view* text) {
  if (!PyUnicode_Check(item)) {
    raise_state_error(PyExc_TypeError, fmt::format(msg::kStateNameType, field, Py_TYPE(item)->tp_name));
    return false;
  }
  return str_text(item, text);
}

bool read_symbols(PyObject* state, Scope::SymbolMap& symbols) {
  // Fills a map that belongs to the restore in progress and not to the live scope, so stopping
  // halfway on a bad key loses nothing. The key object is kept beside the value because it is what
  // later dumps and snapshots use as the dict key.
  PyObject* dict = state_entry(state, kSymbolsKey);
  if (!dict) return false;
  if (!PyDict_Check(dict)) {
    raise_field_type(kSymbolsKey, msg::kTypeDict, dict);
    return false;
  }
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    std::string_view text;
    if (!read_name(kSymbolsKey, key, &text)) return false;
    auto [it, inserted] = symbols.try_emplace(std::string(text));
    it.value() = Scope::Binding{vm::PyRef::borrow(key), vm::PyRef::borrow(value)};
  }
  return true;
}

// The outer list of a per-frame field; null with the error set.
PyObject* frame_list(PyObject* state, std::string_view key) {
  // Checks only the outer list; the elements are checked by the readers, which can name the frame
  // in the error. The result is borrowed from the state.
  PyObject* list = state_entry(state, key);
  if (list && !PyList_Check(list)) {
    raise_field_type(key, msg::kTypeList, list);
    return nullptr;
  }
  return list;
}

// `depth` is the frame count fixed by "frame_names". A field with 2 elements in a state of 3
// frames gives ValueError with both numbers.
bool check_depth(std::string_view key, Py_ssize_t got, Py_ssize_t depth) {
  if (got == depth) return true;
  raise_state_error(PyExc_ValueError, fmt::format(msg::kStateDepthMismatch, key, got, depth));
  return false;
}

// A per-frame list of name lists into one NameSet per frame (selected by `member`).
bool read_name_sets(PyObject* state, std::string_view key, std::vector<Scope::RestoredFrame>& frames,
                    NameSet Scope::RestoredFrame::*member) {
  PyObject* list = frame_list(state, key);
  if (!list) return false;
  // The first field read decides the depth and the later ones must agree with it. A "frame_names"
  // of 3 lists makes 3 frames, after which a "modified_names" of 2 is refused. An empty outer list
  // is rejected at this point, so `frames` is not empty once the first call has succeeded.
  if (frames.empty()) {
    if (PyList_GET_SIZE(list) == 0) {
      raise_state_error(PyExc_ValueError, std::string(msg::kStateNoFrame));
      return false;
    }
    frames.resize(static_cast<size_t>(PyList_GET_SIZE(list)));
  } else if (!check_depth(key, PyList_GET_SIZE(list), static_cast<Py_ssize_t>(frames.size()))) {
    return false;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* names = PyList_GET_ITEM(list, i);
    const std::string field = state_field(key, i);
    if (!PyList_Check(names)) {
      raise_field_type(field, msg::kTypeList, names);
      return false;
    }
    NameSet& set = frames[static_cast<size_t>(i)].*member;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(names); ++j) {
      std::string_view text;
      if (!read_name(field, PyList_GET_ITEM(names, j), &text)) return false;
      // Inserting into a set drops a name that is repeated within one frame's list.
      set.insert(std::string(text));
    }
  }
  return true;
}

bool read_shadow_entry(std::string_view field, PyObject* entry, Scope::ShadowEntry* out) {
  if (!PyTuple_Check(entry)) {
    raise_field_type(field, msg::kTypeTuple, entry);
    return false;
  }
  const Py_ssize_t size = PyTuple_GET_SIZE(entry);
  // An empty or one-element tuple raises IndexError. Only the first three elements are looked at,
  // so a longer tuple is accepted.
  if (size < 2) {
    raise_state_error(PyExc_IndexError,
                      fmt::format(msg::kStateShadowShort, size, size == 1 ? "" : "s"));
    return false;
  }
  PyObject* name = PyTuple_GET_ITEM(entry, 0);
  std::string_view text;
  if (!read_name(field, name, &text)) return false;
  PyObject* saved = PyTuple_GET_ITEM(entry, 1);
  // Undoes shadow_entry_tuple. ("x", 5) saved 5; ("x", None) saved nothing; ("x", None, True)
  // saved None itself. The third element is consulted only when the second is None, so ("x", 5,
  // False) still restores 5.
  bool present = saved != Py_None;
  if (!present && size > 2) {
    const int flag = PyObject_IsTrue(PyTuple_GET_ITEM(entry, 2));
    // Taking the truth of an arbitrary object can raise; that error is passed on as it is.
    if (flag < 0) return false;
    present = flag != 0;
  }
  *out = Scope::ShadowEntry{std::string(text), vm::PyRef::borrow(name),
                            present ? vm::PyRef::borrow(saved) : vm::PyRef()};
  return true;
}

bool read_shadow_stack(PyObject* state, std::vector<Scope::RestoredFrame>& frames) {
  PyObject* list = frame_list(state, kShadowStackKey);
  if (!list) return false;
  // Does not size `frames` itself, so "frame_names" must have been read before. The check also
  // keeps the index `i` below within the vector.
  if (!check_depth(kShadowStackKey, PyList_GET_SIZE(list), static_cast<Py_ssize_t>(frames.size()))) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* entries = PyList_GET_ITEM(list, i);
    const std::string field = state_field(kShadowStackKey, i);
    if (!PyList_Check(entries)) {
      raise_field_type(field, msg::kTypeList, entries);
      return false;
    }
    std::vector<Scope::ShadowEntry>& shadow = frames[static_cast<size_t>(i)].shadow;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(entries); ++j) {
      Scope::ShadowEntry entry;
      if (!read_shadow_entry(field, PyList_GET_ITEM(entries, j), &entry)) return false;
      shadow.push_back(std::move(entry));
    }
  }
  return true;
}

}  // namespace

// Builds the state under a shared claim, so the frames and symbols cannot change between one field
// and the next. The containers are new, while the names of symbols and the values in them are the
// scope's own objects and are not copied.
PyObject* scope_get_state(ScopeObject* s) {
  SharedUse use(s->claim);
  if (!use) return nullptr;
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const Scope& scope = s->scope;
    vm::PyRef state = vm::PyRef::steal(PyDict_New());
    if (!state) return nullptr;
    vm::PyRef symbols = vm::PyRef::steal(PyDict_New());
    if (!symbols) return nullptr;
    for (const auto& [text, binding] : scope.symbols()) {
      if (PyDict_SetItem(symbols.get(), binding.name.get(), binding.value.get()) < 0) return nullptr;
    }
    const auto& frames = scope.frames();
    // The chain stops at the first field that fails, and the partly filled state is released on
    // return. `symbols.release()` hands the reference to put_state, which drops it whatever the
    // outcome.
    if (!put_state(state.get(), kSymbolsKey, symbols.release()) ||
        !put_state(state.get(), kFrameNamesKey,
                   frames_to_list(frames, [](const Scope::Frame& f) { return names_to_list(f.names); })) ||
        !put_state(state.get(), kShadowStackKey, frames_to_list(frames, shadow_to_list)) ||
        !put_state(state.get(), kModifiedNamesKey,
                   frames_to_list(frames, [](const Scope::Frame& f) { return names_to_list(f.modified); })) ||
        !put_state(state.get(), kParamNamesKey,
                   frames_to_list(frames, [](const Scope::Frame& f) { return names_to_list(f.params); }))) {
      return nullptr;
    }
    return state.release();
  });
}

// The type of the argument is checked before the claim, so a wrong type is reported even while the
// scope is in use.
bool scope_set_state(ScopeObject* s, PyObject* state) {
  if (!PyDict_Check(state)) {
    raise_argument_type("__setstate__", "state", msg::kTypeDict, state);
    return false;
  }
  ExclusiveUse use(s->claim);
  if (!use) return false;
  return guarded<bool>(false, [&] {
    // Everything is read into this local first, so a false return from a reader leaves the scope
    // as it was. The order matters: "frame_names" sets the frame count that the three reads after
    // it are measured against.
    Scope::RestoredState restored;
    if (!read_symbols(state, restored.symbols) ||
        !read_name_sets(state, kFrameNamesKey, restored.frames, &Scope::RestoredFrame::names) ||
        !read_shadow_stack(state, restored.frames) ||
        !read_name_sets(state, kModifiedNamesKey, restored.frames, &Scope::RestoredFrame::modified) ||
        !read_name_sets(state, kParamNamesKey, restored.frames, &Scope::RestoredFrame::params)) {
      return false;
    }
    // Reached only once the five fields have passed their checks; this is the first step that
    // changes the scope.
    s->scope.restore(std::move(restored));
    return true;
  });
}

}  // namespace velmor::embedding
