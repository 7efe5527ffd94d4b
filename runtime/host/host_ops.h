// HostOps: the 21 operations through which the VM reaches everything outside itself (global
// names, Python operators and objects, the context, broadcasting and the ND operators). The VM
// receives one host object with its table for a whole run (`HostHandle`) and calls nothing
// else of the embedding. Two hosts implement the table: ContextHost (a Python execution
// context) and VMHost (a standalone host with its own Globals map).
//
// A plain table of function pointers rather than virtual methods: the VM holds the table and
// the object apart, and both implementations are looked up once per run.
//
// Ownership across the table: values passed in are borrowed (the VM keeps and releases them);
// values returned are new references for the caller; displaced and removed globals come back
// for the caller to release after the call; Python references passed in are borrowed.
// Every operation needs the interpreter lock and runs on the VM's thread.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "runtime/value/globals.h"
#include "runtime/value/py_ref.h"
#include "runtime/value/value.h"
#include "runtime/value/vm_error.h"

namespace velmor::vm {
class NativeScope;
}

namespace velmor::host {

template <class T>
using HostResult = tl::expected<T, vm::VMError>;

// Operator indexes of call_operator, in the order of the VM's opcodes that pass them.
enum class OperatorIndex : uint8_t { Add = 0, Sub, Mul, TrueDiv, FloorDiv, Mod, Pow, Lt, Le, Gt, Ge };

// The parent a new closure scope links to. The pointer of the kind holds one reference, which
// the new scope takes over.
enum class ParentKind : uint8_t { None = 0, Scope = 1, Dict = 2, Globals = 3 };
struct ClosureParent {
  ParentKind kind = ParentKind::None;
  std::shared_ptr<vm::NativeScope> scope;  // kind 1
  vm::PyRef dict;                          // kind 2
  GlobalsRef globals;                      // kind 3
};

struct HostOps {
  // 1. LoadGlobal: a new reference, or nothing for an unbound name.
  HostResult<std::optional<vm::Value>> (*get_global)(void* host, std::string_view name);
  // 2. StoreScope, MakeEnum, MakeUnion: the value stays the caller's; the displaced one is
  //    returned for the caller to release.
  HostResult<std::optional<vm::Value>> (*set_global)(void* host, std::string_view name, vm::Value value);
  // 3. PopBlock: the removed value, for the caller to release.
  HostResult<std::optional<vm::Value>> (*remove_global)(void* host, std::string_view name);
  // 4. Operator fallback (index: OperatorIndex). Operands that are handles (tag 4) are
  //    consumed; the caller releases every other operand itself.
  HostResult<vm::Value> (*call_operator)(void* host, uint8_t index, vm::Value a, vm::Value b);
  // 5. The context's `_registry` (new reference).
  HostResult<vm::PyRef> (*registry)(void* host);
  // 6. GetIter: iter(object).
  HostResult<vm::PyRef> (*py_iter)(void* host, PyObject* object);
  // 7. MatchPatternVM.
  bool (*has_global)(void* host, std::string_view name);
  // 8. MakeFunction, MakeUnion: `scope` may be null.
  ClosureParent (*closure_parent)(void* host, const std::shared_ptr<vm::NativeScope>* scope);
  // 9. Borrowed reference to operator.contains.
  PyObject* (*contains_fn)(void* host);
  // 10.–14. Fallbacks on Python objects; every Value argument is borrowed.
  HostResult<vm::Value> (*py_getattr)(void* host, vm::Value object, std::string_view name);
  HostResult<void> (*py_setattr)(void* host, vm::Value object, std::string_view name, vm::Value value);
  HostResult<vm::Value> (*py_getitem)(void* host, vm::Value container, vm::Value key);
  HostResult<void> (*py_setitem)(void* host, vm::Value container, vm::Value key, vm::Value value);
  HostResult<vm::Value> (*py_contains)(void* host, vm::Value item, vm::Value container);
  // 15. Borrowed reference to the context object, or null.
  PyObject* (*context)(void* host);
  // 16. Globals, Locals: dict.update(target, globals).
  HostResult<void> (*merge_globals_into)(void* host, PyObject* dict);
  // 17.–21. Broadcast and ND operators (Python references borrowed; results are new).
  HostResult<vm::PyRef> (*broadcast)(void* host, PyObject* target, PyObject* op, PyObject* operand, bool filter);
  HostResult<vm::PyRef> (*nd_recursion)(void* host, PyObject* value, PyObject* function);
  HostResult<vm::PyRef> (*nd_map)(void* host, PyObject* value, PyObject* function);
  HostResult<vm::PyRef> (*nd_recursion_each)(void* host, PyObject* target, PyObject* function);
  HostResult<vm::PyRef> (*nd_map_each)(void* host, PyObject* target, PyObject* function);
};

// What the VM holds for a run: the table and the object it operates on.
struct HostHandle {
  const HostOps* ops = nullptr;
  void* self = nullptr;

  explicit operator bool() const { return ops != nullptr; }

  HostResult<std::optional<vm::Value>> get_global(std::string_view name) const { return ops->get_global(self, name); }
  HostResult<std::optional<vm::Value>> set_global(std::string_view name, vm::Value value) const {
    return ops->set_global(self, name, value);
  }
  HostResult<std::optional<vm::Value>> remove_global(std::string_view name) const {
    return ops->remove_global(self, name);
  }
  HostResult<vm::Value> call_operator(uint8_t index, vm::Value a, vm::Value b) const {
    return ops->call_operator(self, index, a, b);
  }
  HostResult<vm::PyRef> registry() const { return ops->registry(self); }
  HostResult<vm::PyRef> py_iter(PyObject* object) const { return ops->py_iter(self, object); }
  bool has_global(std::string_view name) const { return ops->has_global(self, name); }
  ClosureParent closure_parent(const std::shared_ptr<vm::NativeScope>* scope) const {
    return ops->closure_parent(self, scope);
  }
  PyObject* contains_fn() const { return ops->contains_fn(self); }
  HostResult<vm::Value> py_getattr(vm::Value object, std::string_view name) const {
    return ops->py_getattr(self, object, name);
  }
  HostResult<void> py_setattr(vm::Value object, std::string_view name, vm::Value value) const {
    return ops->py_setattr(self, object, name, value);
  }
  HostResult<vm::Value> py_getitem(vm::Value container, vm::Value key) const {
    return ops->py_getitem(self, container, key);
  }
  HostResult<void> py_setitem(vm::Value container, vm::Value key, vm::Value value) const {
    return ops->py_setitem(self, container, key, value);
  }
  HostResult<vm::Value> py_contains(vm::Value item, vm::Value container) const {
    return ops->py_contains(self, item, container);
  }
  PyObject* context() const { return ops->context(self); }
  HostResult<void> merge_globals_into(PyObject* dict) const { return ops->merge_globals_into(self, dict); }
  HostResult<vm::PyRef> broadcast(PyObject* target, PyObject* op, PyObject* operand, bool filter) const {
    return ops->broadcast(self, target, op, operand, filter);
  }
  HostResult<vm::PyRef> nd_recursion(PyObject* value, PyObject* function) const {
    return ops->nd_recursion(self, value, function);
  }
  HostResult<vm::PyRef> nd_map(PyObject* value, PyObject* function) const { return ops->nd_map(self, value, function); }
  HostResult<vm::PyRef> nd_recursion_each(PyObject* target, PyObject* function) const {
    return ops->nd_recursion_each(self, target, function);
  }
  HostResult<vm::PyRef> nd_map_each(PyObject* target, PyObject* function) const {
    return ops->nd_map_each(self, target, function);
  }
};

}  // namespace velmor::host
