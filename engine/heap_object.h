// Tag-15 heap objects of PureValue. Every layout starts with a 64-bit kind word:
// 0x8000000000000000 + k names kind k (Type, Union, Meta, PluginObject, Extension, Complex;
// 6 and up are "extended" kinds nothing defines yet), and any word with the top bit clear
// marks a Module, whose first word is its own name's length. Only the engine's interpreter
// builds Type, Union, Module and Extension objects; this file fixes what releasing them frees.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/collections/bindings.h"
#include "engine/pure_value.h"

namespace velmor::engine {

enum class HeapKind : uint64_t {
  Type = 0,
  Union = 1,
  Meta = 2,
  PluginObject = 3,
  Extension = 4,
  Complex = 5,
};

inline constexpr uint64_t kHeapKindBase = 0x8000000000000000ULL;
constexpr uint64_t heap_kind_word(HeapKind k) { return kHeapKindBase + static_cast<uint64_t>(k); }

// The common first word; the concrete layouts below all begin with it.
struct HeapObject {
  uint64_t kind_word;

  bool is_module() const { return (kind_word & kHeapKindBase) == 0; }
  bool is(HeapKind k) const { return kind_word == heap_kind_word(k); }
};

struct TypeObject {
  uint64_t kind_word = heap_kind_word(HeapKind::Type);
  uint64_t type_id = 0;
};

struct UnionObject {
  uint64_t kind_word = heap_kind_word(HeapKind::Union);
  std::string name;
  std::vector<std::string> variants;
  std::vector<std::string> entries;
};

struct MetaObject {
  uint64_t kind_word = heap_kind_word(HeapKind::Meta);
  Bindings bindings;
};

struct ExtensionObject {
  uint64_t kind_word = heap_kind_word(HeapKind::Extension);
  std::string name;
  PureRef value;
};

struct ComplexObject {
  uint64_t kind_word = heap_kind_word(HeapKind::Complex);
  double re = 0;
  double im = 0;
};

// What a module shares with the interpreter that runs it: its globals. Other holders may keep
// it after the module object is gone.
struct PureModuleState {
  Bindings globals;
};

struct ModuleObject {
  uint64_t name_length;  // top bit clear: this is what marks the module kind
  std::string name;
  std::shared_ptr<PureModuleState> state;

  ModuleObject(std::string n, std::shared_ptr<PureModuleState> s)
      : name_length(n.size() & ~kHeapKindBase), name(std::move(n)), state(std::move(s)) {}
  ModuleObject(const ModuleObject&) = delete;
  ModuleObject& operator=(const ModuleObject&) = delete;
  // The globals are emptied even when the interpreter still shares the state: they may hold
  // this module, and the module is gone.
  ~ModuleObject() {
    if (state) state->globals.clear();
  }
};

template <class T>
T* heap_as(HeapObject* h) { return reinterpret_cast<T*>(h); }

// New heap objects, each owned by the returned word.
PureValue make_complex_object(double re, double im);
PureValue make_meta_object();
PureValue make_module_object(std::string name, std::shared_ptr<PureModuleState> state);
PureValue make_extension_object(std::string name, PureRef value);

}  // namespace velmor::engine
