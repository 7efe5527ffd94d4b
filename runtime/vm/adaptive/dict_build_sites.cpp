// The adaptation of dict literals to str keys and the build of BuildDictStr, with the process's
// templates of constant keys; the form itself is an arm of the dispatch loop.
#include "runtime/vm/adaptive/dict_build_sites.h"

#include <Python.h>

#include <algorithm>
#include <array>
#include <deque>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/vm/adaptive_forms.h"
#include "core/vm/inline_cache.h"
#include "core/vm/stack_depth.h"
#include "runtime/value/dict_key_hash.h"
#include "runtime/value/dict_tables.h"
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

// The pairs of the literals built from a template, the instructions looked at behind a
// literal for its keys' loads, and the templates the process keeps at most (each a small dict
// and its keys, kept for the process's life: a program that makes code without end, one new
// literal after another, finds the form's templates spent and keeps BuildDictStr).
constexpr uint32_t kMostKeyedPairs = 16;
constexpr std::size_t kMostLiteralInstructions = 512;
constexpr std::size_t kMostTemplates = 4096;

// Whether every key of the literal `code[at]` (a BuildDict of `pairs` pairs) is pushed by a
// LoadConst: the instructions before it are walked back, slot by slot of its operands, to the
// one that wrote each last. Only straight-line code is followed (a jump or a branch between
// refuses), and an instruction that reaches below the literal's first operand refuses too.
bool keys_loaded_as_constants(std::span<const Instruction> code, std::size_t at, uint32_t pairs) {
  const int64_t operands = int64_t{pairs} * 2;
  int64_t depth = operands;  // the operands above the literal's base after the instruction looked at
  int64_t low = operands;    // the lowest operand a later instruction (up to the literal) wrote or took
  uint32_t found = 0;
  for (std::size_t i = std::min(at, code.size()); i-- > 0 && at - i <= kMostLiteralInstructions;) {
    const Instruction ins = code[i];
    const std::optional<InstructionEffect> effect = instruction_stack_effect(ins);
    const StackEffect counts = opcode_stack_effect(ins.op);
    if (opcode_flow(ins.op) != Flow::Next || !effect || counts.pushes < 0) return false;
    // The lowest operand it takes or writes: it takes `pushes - fall` and writes `pushes`.
    const int64_t bottom = depth - counts.pushes;
    if (bottom < 0) return false;
    // The operands it writes that nothing after it touches are the literal's own.
    for (int64_t slot = bottom; slot < std::min(depth, low); ++slot) {
      if (slot % 2 != 0) continue;
      if (ins.op != OpCode::LoadConst) return false;
      ++found;
    }
    low = std::min(low, bottom);
    if (low == 0) return found == pairs;
    depth -= effect->fall;
  }
  return false;
}

// A template of a literal's constant keys: its keys in the literal's order (a key twice is
// there twice) and the dict of them, each with the value None. `in_place` when the template's
// entries are its keys one for one, in order, as a copy's must be (dict_tables.h).
struct KeyTemplate {
  PyObject* dict = nullptr;
  uint32_t pairs = 0;
  bool in_place = false;
  std::array<PyObject*, kMostKeyedPairs> keys{};
};

// The process's templates, found again by their keys' identities (a literal of the same key
// objects, in another code object or after its site went back, shares one). Reached under the
// interpreter lock only; never destroyed (their objects must not be dropped after the
// interpreter is gone).
struct KeyTemplates {
  // A deque: a template is referred to across a build's allocations, which may run the
  // collector, whose finalisers may run code that makes another template.
  std::deque<KeyTemplate> made;
  std::unordered_map<std::string, uint32_t> by_keys;
};
KeyTemplates& key_templates() {
  static KeyTemplates* const templates = new KeyTemplates();
  return *templates;
}

// Where BuildDictStr finds the template of its literal, by the words of its first and last keys
// (the constants' handles) and its count of pairs, without a visit to the object table: a
// direct-mapped table that the adaptation of a literal of constant keys fills. A word's slot
// may hold another object by the time a literal looks (its code gone, the slot taken again):
// the build compares every key's object with the template's before it takes one.
struct TemplateProbe {
  uint64_t first = 0;
  uint64_t last = 0;
  uint32_t pairs = 0;
  const KeyTemplate* made = nullptr;  // one of key_templates().made, which never moves
};
constexpr std::size_t kProbeBits = 10;
std::array<TemplateProbe, std::size_t{1} << kProbeBits> g_template_probes;

std::size_t probe_place(uint64_t first, uint64_t last, uint32_t pairs) {
  const uint64_t mixed = (first * 0x9E3779B97F4A7C15ull) ^ (last + pairs);
  return static_cast<std::size_t>((mixed * 0xC2B2AE3D27D4EB4Full) >> (64 - kProbeBits));
}

// The template the probe holds for these key words, if any.
const KeyTemplate* probed_template(const Value* operands, uint32_t pairs) {
  const uint64_t first = operands[0].bits;
  const uint64_t last = operands[2 * (pairs - 1)].bits;
  const TemplateProbe& probe = g_template_probes[probe_place(first, last, pairs)];
  if (probe.pairs != pairs || probe.first != first || probe.last != last) return nullptr;
  return probe.made;
}

// Whether the template's own entries are its keys one for one, in order (no key twice).
bool template_in_place(const KeyTemplate& made) {
  return velmor_dict_entries_are(made.dict, made.keys.data(), static_cast<Py_ssize_t>(made.pairs)) != 0;
}

// The index of the template of `keys` (borrowed exact strs), made now if need be; -1 where none
// can be (the templates spent, out of memory).
int64_t key_template_of(std::span<PyObject* const> keys) {
  KeyTemplates& templates = key_templates();
  std::string identity(reinterpret_cast<const char*>(keys.data()), keys.size_bytes());
  if (auto it = templates.by_keys.find(identity); it != templates.by_keys.end()) return it->second;
  if (templates.made.size() >= kMostTemplates) return -1;
  KeyTemplate made;
  made.pairs = static_cast<uint32_t>(keys.size());
  // Grown from empty, not presized: a presized table takes keys of any kind, a grown one keeps
  // the strs' own entries (which a copy's values go into: dict_tables.h).
  made.dict = PyDict_New();
  if (!made.dict) {
    PyErr_Clear();
    return -1;
  }
  for (std::size_t k = 0; k < keys.size(); ++k) {
    made.keys[k] = keys[k];
    if (_PyDict_SetItem_KnownHash(made.dict, keys[k], Py_None, str_key_hash(keys[k])) != 0) {
      PyErr_Clear();
      Py_DECREF(made.dict);
      return -1;
    }
  }
  for (std::size_t k = 0; k < keys.size(); ++k) Py_INCREF(made.keys[k]);
  made.in_place = template_in_place(made);
  const auto index = static_cast<uint32_t>(templates.made.size());
  templates.made.push_back(made);
  templates.by_keys.emplace(std::move(identity), index);
  return index;
}

// A new reference to the object of a literal's value that is no handle (immediate_pyobject's):
// a small int's the interpreter's own object, taken without the call (`"a": i % 3`).
[[gnu::always_inline]] inline PyObject* literal_value_object(Value value) {
  if (!value.is_int()) return immediate_pyobject(value);
  PyObject* const made = int_key_object(value.as_int());
  if (!made) PyErr_Clear();
  return made;
}

// The dict of BuildDictStr copied from the template `keyed` of its keys, the stack's `pairs`
// pairs at least (the trace not armed): false, with nothing done, where a key's object is not
// the template's own (the probe found another literal's words) or a value is of a kind the
// form does not take. Inlined into build_str_dict, where the table's steps are flattened.
[[gnu::always_inline]] inline bool build_from_template(OperandStack& stack, uint32_t pairs, const KeyTemplate& keyed) {
  const std::size_t n = std::size_t{pairs} * 2;
  if (keyed.pairs != pairs || !keyed.in_place) return false;
  Value* operands = stack.end() - n;
  // The values' owned references, the ones that are no handle made first.
  std::array<PyObject*, kMostKeyedPairs> values;
  auto drop_values_made = [&](uint32_t upto) {
    for (uint32_t k = 0; k < upto; ++k)
      if (!operands[2 * k + 1].is(Tag::Handle)) Py_DECREF(values[k]);
  };
  for (uint32_t k = 0; k < pairs; ++k) {
    const Value value = operands[2 * k + 1];
    if (value.is(Tag::Handle)) continue;
    values[k] = literal_value_object(value);
    if (!values[k]) {
      drop_values_made(k);
      return false;
    }
  }
  // The keys' table copied whole, a table of the copy's own laid out as the template's: every
  // key is in its entry already, and nothing below can fail or run Python code.
  PyObject* const dict = velmor_dict_template_copy(keyed.dict, keyed.keys.data(), static_cast<Py_ssize_t>(pairs));
  // The copy may run the collector, and a finaliser code that uses the stack (and leaves it as
  // it was): its words are found again.
  operands = stack.end() - n;
  if (!dict) [[unlikely]] {
    PyErr_Clear();
    drop_values_made(pairs);
    return false;
  }
  Value built = kNil;
  {
    ObjectTable::Visit visit(object_table());
    // Every key is looked at before any word is given back, so that a miss leaves the stack as
    // it was for the generic build.
    for (uint32_t k = 0; k < pairs; ++k) {
      if (!operands[2 * k].is(Tag::Handle) || visit.borrow(operands[2 * k].index()) != keyed.keys[k]) [[unlikely]] {
        visit.end();
        Py_DECREF(dict);
        drop_values_made(pairs);
        return false;
      }
    }
    // A key's word goes back to its constant's slot; a value is taken.
    for (uint32_t k = 0; k < pairs; ++k) {
      visit.release(operands[2 * k].index());
      if (operands[2 * k + 1].is(Tag::Handle)) values[k] = visit.take(operands[2 * k + 1].index());
    }
    built = handle_value(visit.insert(PyRef::steal(dict)));
  }
  stack.resize(stack.size() - n);
  // Each value goes where its key is, in place of None.
  velmor_dict_fill_values(dict, values.data(), static_cast<Py_ssize_t>(pairs));
  stack.push_back(built);
  return true;
}

}  // namespace

void adapt_dict_build(const CodeObject& code, std::size_t at, const OperandStack& stack, uint32_t pairs) {
  InlineCache* caches = code.run_bytecode.caches();
  // Only the generic instruction counts: a form's entry counts its guard's failures.
  if (!caches || at >= code.bytecode.size() || code.run_bytecode.get()[at].op != OpCode::BuildDict) return;
  InlineCache& entry = caches[at];
  if (!entry.count_down()) return;
  // The empty literal (`dict()`) has no key that is not a str: it takes the form too.
  const std::size_t most = std::max(kMostPairs, kMostKeyedPairs);
  bool str_keys = pairs <= most && stack.size() >= std::size_t{pairs} * 2;
  std::array<PyObject*, most> keys{};
  if (str_keys) {
    const Value* words = stack.end() - std::size_t{pairs} * 2;
    ObjectTable::Visit visit(object_table());
    for (uint32_t i = 0; str_keys && i < pairs; ++i) {
      const Value key = words[2 * i];
      keys[i] = key.is(Tag::Handle) ? visit.borrow(key.index()) : nullptr;
      str_keys = str_key_object(keys[i]);
    }
  }
  // Keys that are the code's constants take a template (their words hold them meanwhile), which
  // the form finds by their words.
  bool keyed = false;
  if (str_keys && pairs > 0 && keys_loaded_as_constants(code.bytecode, at, pairs)) {
    if (const int64_t made = key_template_of(std::span<PyObject* const>(keys.data(), pairs));
        made >= 0 && key_templates().made[static_cast<std::size_t>(made)].in_place) {
      const Value* words = stack.end() - std::size_t{pairs} * 2;
      const uint64_t first = words[0].bits;
      const uint64_t last = words[2 * (pairs - 1)].bits;
      g_template_probes[probe_place(first, last, pairs)] =
          TemplateProbe{first, last, pairs, &key_templates().made[static_cast<std::size_t>(made)]};
      keyed = true;
    }
  }
  if (!str_keys || (pairs > kMostPairs && !keyed)) {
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
  if (pairs > kMostKeyedPairs || stack.size() < n || table_trace_armed()) return DictBuild::Refused;
  Value* operands = stack.end() - n;
  if (const KeyTemplate* keyed = probed_template(operands, pairs)) [[likely]] {
    if (build_from_template(stack, pairs, *keyed)) [[likely]]
      return DictBuild::Done;
  }
  if (pairs > kMostPairs) return DictBuild::Refused;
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
    objects[i + 1] = literal_value_object(value);
    if (!objects[i + 1]) {
      drop_values_made(i);
      return DictBuild::Refused;
    }
  }
  // Up to five pairs fit the smallest table, which the first insert makes.
  PyObject* const dict = pairs <= 5 ? PyDict_New() : _PyDict_NewPresized(static_cast<Py_ssize_t>(pairs));
  operands = stack.end() - n;  // as after a template's copy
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
  // Up to five pairs of keys of distinct hashes go straight into the entries of the table the
  // first insert makes, their references handed over (varkeys 3,911 instructions per record
  // against 4,054 by the inserts alone).
  uint32_t k = static_cast<uint32_t>(velmor_dict_fill_new_str(dict, objects.data(), hashes.data(), pairs));
  // The rest, exact str keys with their hashes: the inserts compare strs only, and fail only for
  // memory. Each pair's references go once it is in (the dict holds its own).
  for (; k < pairs; ++k) {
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
