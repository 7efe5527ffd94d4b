// The adaptation of dict literals to str keys and the build of BuildDictStr; the form itself is
// an arm of the dispatch loop.
#include "runtime/vm/adaptive/dict_build_sites.h"

#include <Python.h>

#include <array>

#include "core/vm/adaptive_forms.h"
#include "core/vm/inline_cache.h"
#include "runtime/value/dict_key_hash.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_ref.h"

namespace velmor::vm::adaptive {
namespace {

// The pairs of the literals the form builds: a record's, and the longest the generic build
// also takes without a list on the side.
constexpr uint32_t kMostPairs = 8;

bool str_key_object(PyObject* key) { return key && PyUnicode_CheckExact(key); }

// The hash of an exact str key (dict_key_hash.h); -1 for any other key.
Py_hash_t literal_key_hash(PyObject* key) { return str_key_object(key) ? str_key_hash(key) : -1; }

// `dict()`: the dict made and stored in one visit. Kept apart from the pairs' build, whose steps
// are laid out for at least one pair (sixkeys 7,065 instructions per record with the empty
// literal inside it, 7,009 without).
[[gnu::noinline]] DictBuild build_empty_dict(OperandStack& stack) {
  if (table_trace_armed()) return DictBuild::Refused;
  PyObject* const dict = PyDict_New();
  if (!dict) {
    PyErr_Clear();
    return DictBuild::Refused;
  }
  stack.push_back(handle_value(object_table().insert(PyRef::steal(dict))));
  return DictBuild::Done;
}

// A fill that failed (for want of memory): the pairs' references from `from` on and the dict go,
// the failure kept pending (fetched before they go, which may run Python code, and raised again
// after), and the dict's slot given back.
[[gnu::noinline, gnu::cold]] DictBuild fill_failed(PyObject** objects, std::size_t from, std::size_t n,
                                                  PyObject* dict, Value built) {
  PyObject* type = nullptr;
  PyObject* error = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &error, &traceback);
  for (std::size_t i = from; i < n; ++i) Py_DECREF(objects[i]);
  Py_DECREF(dict);
  object_table().release(built.index());
  PyErr_Restore(type, error, traceback);
  return DictBuild::Failed;
}

}  // namespace

void adapt_dict_build(const CodeObject& code, std::size_t at, const OperandStack& stack, uint32_t pairs) {
  InlineCache* caches = code.run_bytecode.caches();
  // Only the generic instruction counts: a form's entry counts its guard's failures.
  if (!caches || at >= code.bytecode.size() || code.run_bytecode.get()[at].op != OpCode::BuildDict) return;
  InlineCache& entry = caches[at];
  if (!entry.count_down()) return;
  // The empty literal (`dict()`) has no key that is not a str: it takes the form too.
  bool str_keys = pairs <= kMostPairs && stack.size() >= std::size_t{pairs} * 2;
  if (str_keys) {
    const Value* keys = stack.end() - std::size_t{pairs} * 2;
    ObjectTable::Visit visit(object_table());
    for (uint32_t i = 0; str_keys && i < pairs; ++i) {
      const Value key = keys[2 * i];
      str_keys = key.is(Tag::Handle) && str_key_object(visit.borrow(key.index()));
    }
  }
  if (!str_keys) {
    entry.wait();
    return;
  }
  entry.adapted();
  code.run_bytecode.rewrite(at, adaptive_opcode(AdaptiveForm::BuildDictStr));
}

// Flattened: the table's inline steps (borrow, take, insert) go into the one visit.
[[gnu::flatten]] DictBuild build_str_dict(OperandStack& stack, uint32_t pairs) {
  const std::size_t n = std::size_t{pairs} * 2;
  if (pairs == 0) return build_empty_dict(stack);
  if (pairs > kMostPairs || stack.size() < n || table_trace_armed()) return DictBuild::Refused;
  Value* const operands = stack.end() - n;
  // Owned references, keys at even places and values at odd ones: the values that are no
  // handle made first, then every object taken in the visit.
  std::array<PyObject*, kMostPairs * 2> objects;
  std::array<Py_hash_t, kMostPairs> hashes;
  auto drop_values_made = [&](std::size_t upto) {
    for (std::size_t i = 1; i < upto; i += 2)
      if (!operands[i].is(Tag::Handle)) Py_DECREF(objects[i]);
  };
  for (std::size_t i = 0; i < n; i += 2) {
    const Value value = operands[i + 1];
    if (!operands[i].is(Tag::Handle)) {
      drop_values_made(i);
      return DictBuild::Refused;
    }
    if (value.is(Tag::Handle)) continue;
    objects[i + 1] = immediate_pyobject(value);
    if (!objects[i + 1]) {
      drop_values_made(i);
      return DictBuild::Refused;
    }
  }
  // Up to five pairs fit the smallest table, which the first insert makes.
  PyObject* const dict = pairs <= 5 ? PyDict_New() : _PyDict_NewPresized(static_cast<Py_ssize_t>(pairs));
  if (!dict) {
    PyErr_Clear();
    drop_values_made(n);
    return DictBuild::Refused;
  }
  Value built = kNil;
  {
    ObjectTable::Visit visit(object_table());
    // Every key is looked at before any word is given back, so that a miss leaves the stack as
    // it was for the generic build.
    for (uint32_t k = 0; k < pairs; ++k) {
      hashes[k] = literal_key_hash(visit.borrow(operands[2 * k].index()));
      if (hashes[k] == -1) [[unlikely]] {
        visit.end();
        Py_DECREF(dict);
        drop_values_made(n);
        return DictBuild::Refused;
      }
    }
    // The keys were read above; a value is read as it is taken.
    for (std::size_t i = 0; i < n; i += 2) {
      objects[i] = visit.take_read(operands[i].index());
      if (operands[i + 1].is(Tag::Handle)) objects[i + 1] = visit.take(operands[i + 1].index());
    }
    // Nothing else sees the dict until it is filled below, which runs no Python code.
    built = handle_value(visit.insert(PyRef::borrow(dict)));
  }
  stack.resize(stack.size() - n);
  // Exact str keys with their hashes: the inserts compare strs only, and fail only for memory.
  // Each pair's references go once it is in (the dict holds its own).
  for (uint32_t k = 0; k < pairs; ++k) {
    PyObject* const key = objects[2 * k];
    PyObject* const value = objects[2 * k + 1];
    if (_PyDict_SetItem_KnownHash(dict, key, value, hashes[k]) != 0) [[unlikely]]
      return fill_failed(objects.data(), 2 * k, n, dict, built);
    Py_DECREF(key);
    Py_DECREF(value);
  }
  Py_DECREF(dict);  // the slot holds the reference made above
  stack.push_back(built);
  return DictBuild::Done;
}

}  // namespace velmor::vm::adaptive
