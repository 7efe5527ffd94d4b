// Scope: the flat symbol table of the Python-side execution context. One insertion-ordered map
// holds the visible binding of every name, so a lookup is one probe whatever the nesting; each
// frame keeps what it needs to undo itself when popped (the names it introduced and, in order,
// what those names hid). Block frames are transparent to assignment; function frames are
// isolated, except for names the function read as module globals, which assignment writes
// through. Frame 0 holds the module globals and is never popped.
//
// Values are Python objects held by strong reference, never converted or copied. The class
// assumes its caller holds the object's claim (scope_object.h): a value released here may run
// a finaliser, and only the claim keeps such code from re-entering a half-done operation.
#pragma once

#include <Python.h>

#include <tsl/ordered_map.h>
#include <tsl/ordered_set.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/collections/key_hashing.h"
#include "runtime/value/py_ref.h"

namespace velmor::embedding {

using NameSet = tsl::ordered_set<std::string, engine::NameHasher, engine::NameEqual>;

NameSet make_name_set();

// A name as it reaches the scope: its UTF-8 text for hashing and the str object, kept so that
// names go back to Python as the objects they came as.
struct NameArg {
  std::string_view text;
  PyObject* object;
};

class Scope {
 public:
  struct Binding {
    vm::PyRef name;
    vm::PyRef value;
  };
  using SymbolMap = tsl::ordered_map<std::string, Binding, engine::NameHasher, engine::NameEqual,
                                     std::allocator<std::pair<std::string, Binding>>,
                                     std::vector<std::pair<std::string, Binding>>>;

  // What a frame hid when it introduced `name`: the previous value, or empty when the name was
  // unbound.
  struct ShadowEntry {
    std::string name;
    vm::PyRef name_object;
    vm::PyRef saved;
  };

  struct Frame {
    explicit Frame(uint64_t token);
    Frame(Frame&&) noexcept = default;
    Frame& operator=(Frame&&) noexcept = default;
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    NameSet names;  // the names the frame introduced
    std::vector<ShadowEntry> shadow;
    NameSet modified;  // assigned with `_set` while the frame was current
    NameSet params;
    bool isolated = false;
    uint64_t token;
    // Set once a name left `names` while the frame was alive (`remove`, or a restored state):
    // only then can the shadow list already hold the name, and only then is it searched.
    bool shadow_may_repeat = false;
  };

  // The fields of a saved state, checked and ready to take the place of the current ones.
  struct RestoredFrame {
    RestoredFrame() = default;
    RestoredFrame(RestoredFrame&&) noexcept = default;
    RestoredFrame(const RestoredFrame&) = delete;
    NameSet names = make_name_set();
    std::vector<ShadowEntry> shadow;
    NameSet modified = make_name_set();
    NameSet params = make_name_set();
  };
  struct RestoredState {
    SymbolMap symbols = make_symbol_map();
    std::vector<RestoredFrame> frames;  // at least one
  };

  Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  static SymbolMap make_symbol_map();

  size_t depth() const { return frames_.size(); }
  const Frame& current() const { return frames_.back(); }
  const std::vector<Frame>& frames() const { return frames_; }
  const SymbolMap& symbols() const { return symbols_; }

  void push_frame();
  // A function frame: isolated from the frames below for assignment.
  void push_function_frame();
  // Undoes the current frame; nothing at depth 1.
  void pop_frame();

  // The bound value (borrowed), or null; records nothing.
  PyObject* find(std::string_view name) const;
  // The bound value (borrowed), recording a module-global read; null when unbound.
  PyObject* lookup(std::string_view name);
  void mark_global_read(std::string_view name);

  void set(NameArg name, PyObject* value);
  // Assignment with the language's scoping rule (`_set`).
  void assign(NameArg name, PyObject* value);
  void set_param(NameArg name, PyObject* value);
  bool set_existing(std::string_view name, PyObject* value);
  bool remove(std::string_view name);

  // The highest frame that introduced the name.
  std::optional<size_t> owner_frame(std::string_view name) const;
  // Whether the innermost function frame `frame` recorded a module-global read of the name.
  bool has_global_read(size_t frame, std::string_view name) const;

  // The collector's clear: every binding and every saved shadow object released.
  void clear_objects();
  // Takes the saved fields; the unsaved per-frame fields (isolation, tokens, global reads) are
  // kept for the frames that exist on both sides and made fresh for new ones.
  void restore(RestoredState state);

 private:
  struct Located {
    size_t frame;
    bool boundary;  // the name is bound only below the isolated frame `frame`
  };
  Located locate_binding_frame(std::string_view name) const;
  void bind(std::string_view name, PyObject* name_object, vm::PyRef value);
  void unbind(std::string_view name);
  void record_shadow(Frame& frame, std::string_view name, PyObject* name_object, PyObject* previous);

  SymbolMap symbols_;
  std::vector<Frame> frames_;
  uint64_t next_frame_token_ = 1;
  // One set per frame. Lookups record reads under a shared claim, so the sets have a lock of
  // their own; nothing else is locked while it is held.
  mutable std::mutex reads_mutex_;
  std::vector<NameSet> global_reads_;
};

}  // namespace velmor::embedding
