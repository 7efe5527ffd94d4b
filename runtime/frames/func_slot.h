// FuncSlot: the heap cell behind a native closure word (tag 9). It shares the closure's code,
// keeps the Python code object it was made from, and optionally the captured scope and the
// context object of its run. Scope self-bindings hold weak references, so a FuncSlot's memory
// may outlive its members; a VMFunction built for the closure holds a strong one.
#pragma once

#include <memory>
#include <utility>

#include "engine/cells/heap_cell.h"
#include "engine/cells/live_counters.h"
#include "runtime/code/code_object.h"
#include "runtime/value/py_ref.h"

namespace velmor::vm {

// The captured scope (native_scope.h). Declared only: a scope holds closure words and weak
// FuncSlot references itself, so the two headers cannot include each other; the shared_ptr
// below carries its own deleter and needs no complete type here.
class NativeScope;

struct FuncSlot {
  // A closure's cell is made and dropped with every closure: its memory is kept per thread.
  static constexpr bool kSpareCells = true;

  CodeRef code;
  PyRef py_code;
  std::shared_ptr<NativeScope> scope;  // single-thread shared; empty when nothing is captured
  PyRef context;                       // empty when the run had no context object
  // The VMFunction objects that hold the cell, not owned (vm_function.h): the only one while
  // there is one, else the collector's keeper they share (scope_keeper.h). Each forgets itself
  // here when it goes.
  PyObject* sole_object = nullptr;
  PyObject* keeper = nullptr;

  FuncSlot(CodeRef code_, PyRef py_code_, std::shared_ptr<NativeScope> scope_, PyRef context_)
      : code(std::move(code_)), py_code(std::move(py_code_)), scope(std::move(scope_)),
        context(std::move(context_)) {
    live_func_slot_count.fetch_add(1);
  }
  FuncSlot(const FuncSlot&) = delete;
  FuncSlot& operator=(const FuncSlot&) = delete;
  ~FuncSlot() { live_func_slot_count.fetch_sub(1); }
};

// A new closure cell; the word owns its one strong reference.
inline Value make_closure(CodeRef code, PyRef py_code, std::shared_ptr<NativeScope> scope, PyRef context) {
  return closure_value(new_cell<FuncSlot>(std::move(code), std::move(py_code), std::move(scope), std::move(context)));
}

}  // namespace velmor::vm
