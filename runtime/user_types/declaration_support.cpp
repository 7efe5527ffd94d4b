/*
 * Turns declaration constants into C++ strings and method tables, and publishes the declared
 * object under its name. The readers return either a value or a VMError, and they take a pending
 * Python error with them instead of leaving it set. Method functions are made in two steps: the
 * declaring frame's locals are collected as scope bindings, then method_function takes those over
 * and builds the scope and the function. Binding writes the host's global first and the VM's own
 * table second, and the value displaced from that table is retired last.
 */
#include "runtime/user_types/declaration_support.h"

#include <fmt/format.h>

#include <utility>

#include "runtime/code/py_code_object.h"
#include "runtime/enums/enum_type_object.h"
#include "runtime/frames/native_scope.h"
#include "runtime/frames/vm_function.h"
#include "runtime/structs/struct_type_object.h"
#include "runtime/user_types/declaration_messages.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/vm/calls/call_messages.h"
#include "runtime/vm/calls/function_creation.h"
#include "runtime/vm/instructions/instruction_messages.h"

namespace velmor::vm {
namespace {

// The UTF-8 buffer belongs to the name object, so the text is copied into the returned string
// before that reference is dropped. If the qualified name cannot be read, the error is cleared and
// tp_name serves instead, so building a message never leaves a second error pending.
std::string constant_type_name(PyObject* object) {
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
  const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (!text) {
    PyErr_Clear();
    return Py_TYPE(object)->tp_name;
  }
  return text;
}

// The Python error "TypeError: '{type}' object is not an instance of '{expected}'" as the
// declaration reports conversion failures.
VMError conversion_failure(PyObject* object, std::string_view expected) {
  return VMError::runtime_error(fmt::format(msg::kExceptionText, "TypeError", not_an_instance_text(object, expected)));
}

}  // namespace

std::string not_an_instance_text(PyObject* object, std::string_view expected) {
  // A null pointer reads like None, which lets method_function report a null code object through
  // the same text.
  if (!object || object == Py_None) return fmt::format(msg::kNoneNotAnInstance, expected);
  return fmt::format(msg::kNotAnInstance, constant_type_name(object), expected);
}

// Call this while a Python error is pending, straight after the call that failed: the text comes
// from that error.
VMError python_failure() { return python_error_to_vm_error(PyError::fetch()); }

DeclResult<PyRef> declaration_constant(const Frame& frame, uint32_t index, std::string_view instruction) {
  const auto& constants = frame.code->constants;
  // The index comes from the instruction's argument, so it is checked before the table is read;
  // with 5 constants, 4 is the last valid index.
  if (index >= constants.size())
    return tl::unexpected(
        VMError::runtime_error(fmt::format(msg::kConstantIndexOutside, instruction, index, constants.size())));
  PyRef object = to_pyobject(constants[index].get());
  if (!PyTuple_Check(object.get()))
    return tl::unexpected(VMError::runtime_error(
        fmt::format(msg::kBadConstant, instruction, not_an_instance_text(object.get(), msg::kTupleTypeName))));
  return object;
}

DeclResult<PyRef> decl_tuple_item(PyObject* tuple, Py_ssize_t i) {
  // PySequence_GetItem checks the bounds and returns a new reference, so a short tuple ends in an
  // IndexError here. PyTuple_GET_ITEM does neither and needs a size check before it.
  PyRef item = PyRef::steal(PySequence_GetItem(tuple, i));
  if (!item) return tl::unexpected(python_failure());
  return item;
}

DeclResult<std::string> string_of(PyObject* object) {
  if (!PyUnicode_Check(object)) return tl::unexpected(conversion_failure(object, msg::kStrTypeName));
  Py_ssize_t size = 0;
  // The explicit size keeps text with embedded NULs whole. Encoding can still fail for a str, for
  // example on a lone surrogate, and that error is passed on.
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (!text) return tl::unexpected(python_failure());
  return std::string(text, static_cast<std::size_t>(size));
}

DeclResult<std::vector<std::string>> strings_of(PyObject* iterable) {
  PyRef iterator = PyRef::steal(PyObject_GetIter(iterable));
  if (!iterator) return tl::unexpected(python_failure());
  std::vector<std::string> out;
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    DeclResult<std::string> text = string_of(item.get());
    if (!text) return tl::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  // PyIter_Next returns null both at the end and on an error; the error indicator tells the two
  // apart. Without this check a failing iterator would pass as a shorter list.
  if (PyErr_Occurred()) return tl::unexpected(python_failure());
  return out;
}

DeclResult<void> decl_expect_tuple(PyObject* object) {
  if (PyTuple_Check(object)) return {};
  return tl::unexpected(VMError::runtime_error(not_an_instance_text(object, msg::kTupleTypeName)));
}

DeclResult<PyRef> method_function(VM& vm, const host::HostHandle& host, const Frame& frame, PyObject* code,
                                  ScopeBindings bindings) {
  // The bindings belong to this function from the call on, so both failure paths release each
  // value before returning. After the move into the new scope there is nothing left to release
  // here.
  if (!code || !PyObject_TypeCheck(code, code_object_type_object())) {
    for (auto& bound : bindings) release_vm_value(vm, bound.second);
    return tl::unexpected(VMError::type_error(
        fmt::format(msg::kExpectedCodeObject, not_an_instance_text(code, msg::kCodeObjectTypeName))));
  }
  tl::expected<CodeRef, PyError> record = code_object_record(code);
  if (!record) {
    for (auto& bound : bindings) release_vm_value(vm, bound.second);
    return tl::unexpected(python_error_to_vm_error(std::move(record.error())));
  }
  // Without a host the scope has no parent, so the function sees just its own bindings. With one,
  // the host derives the parent from the frame's closure, or from null when the frame has none.
  ScopeParent parent = ScopeParent::none();
  if (host) parent = scope_parent_of(host.closure_parent(frame.closure ? &frame.closure : nullptr));
  NativeScopeRef scope = new_native_scope(std::move(bindings), std::move(parent));
  PyRef context = host && host.context() ? PyRef::borrow(host.context()) : PyRef();
  return new_vm_function(std::move(*record), std::move(scope), std::move(context));
}

DeclResult<MethodTables> build_method_tables(VM& vm, const host::HostHandle& host, const Frame& frame,
                                             PyObject* table) {
  MethodTables out;
  PyRef iterator = PyRef::steal(PyObject_GetIter(table));
  if (!iterator) return tl::unexpected(python_failure());
  while (PyRef entry = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (!PyTuple_Check(entry.get()))
      return tl::unexpected(VMError::runtime_error(not_an_instance_text(entry.get(), msg::kTupleTypeName)));
    DeclResult<PyRef> name_item = decl_tuple_item(entry.get(), 0);
    if (!name_item) return tl::unexpected(std::move(name_item.error()));
    DeclResult<std::string> name = string_of(name_item->get());
    if (!name) return tl::unexpected(std::move(name.error()));
    bool is_static = false;
    // The flag is compared by identity with True: a 1 in third place, or no third item, makes an
    // instance method.
    if (PyTuple_GET_SIZE(entry.get()) >= 3) is_static = PyTuple_GET_ITEM(entry.get(), 2) == Py_True;
    DeclResult<PyRef> code = decl_tuple_item(entry.get(), 1);
    if (!code) return tl::unexpected(std::move(code.error()));
    // None instead of code declares an abstract member. The set's key includes the static flag, so
    // a static and an instance member of the same name stay separate entries.
    if (code->get() == Py_None) {
      out.abstract_members.insert({*name, is_static});
      continue;
    }

    // The declaring frame's locals, by value: all of them inside a closure, else those that are
    // not globals (a global is found through the scope's parent when the method runs).
    ScopeBindings bindings = new_scope_bindings();
    if (frame.code) {
      for (const auto& [variable, slot] : frame.code->slotmap) {
        if (slot >= frame.locals.size()) continue;
        // Capturing a global would freeze its value at declaration time. Inside a closure this
        // test is skipped, so a local is captured even if a global has the same name.
        if (!frame.closure && host && host.has_global(variable)) continue;
        const Value v = frame.locals[slot];
        // A local that is nil or not yet bound gets no binding at all.
        if (v == kNil || v == kUnboundMarker) continue;
        if (v.is(Tag::Struct)) {
          PyRef proxy = to_pyobject(v);
          bindings.insert_or_assign(variable, handle_from_pyobject(std::move(proxy)));
          continue;
        }
        bindings.insert_or_assign(variable, clone_value(v));
      }
    }
    // From here method_function owns the captured values. An early return added between the
    // capture loop and this call would have to release them itself.
    DeclResult<PyRef> function = method_function(vm, host, frame, code->get(), std::move(bindings));
    if (!function) return tl::unexpected(std::move(function.error()));
    MethodTable& target = is_static ? out.static_methods : out.methods;
    // Within one table a later entry of the same name replaces the earlier one.
    target.insert_or_assign(*name, std::move(*function));
  }
  if (PyErr_Occurred()) return tl::unexpected(python_failure());
  return out;
}

DeclResult<void> bind_declared_global(VM& vm, const host::HostHandle& host, std::string_view name, PyRef object) {
  const Value handle = handle_from_pyobject(std::move(object));
  if (host) {
    host::HostResult<std::optional<Value>> displaced = host.set_global(name, handle);
    // The host goes first, so when it refuses the name the handle is released and the VM's table
    // still holds its previous value.
    if (!displaced) {
      release_vm_value(vm, handle);
      return tl::unexpected(std::move(displaced.error()));
    }
    if (*displaced) release_vm_value(vm, **displaced);
  }
  note_global_written_above(vm, name);
  auto it = vm.globals.find(name);
  // A new name changes the set of known names, which is announced; rebinding an existing name
  // takes the path below and announces nothing.
  if (it == vm.globals.end()) {
    vm.globals.emplace(std::string(name), handle);
    host::note_names_changed();
    return {};
  }
  const Value previous = it->second;
  it.value() = handle;
  // The old value is retired after the new handle is stored, so the table does not refer to a
  // value that is being released.
  retire_global_value(vm, previous);
  return {};
}

void retire_global_value(VM& vm, Value previous) {
  if (previous.is(Tag::Handle)) {
    PyRef object = to_pyobject(previous);
    if (object) {
      if (structs::is_struct_type_object(object.get())) structs::mark_struct_type_shadowed(object.get());
      // Both maps are keyed by the object's address. The entries go before the release below,
      // since a freed address can be reused by another object, which would then be taken for the
      // old type.
      vm.struct_type_ids.erase(object.get());
      vm.enum_type_ids.erase(object.get());
    }
  }
  release_vm_value(vm, previous);
}

}  // namespace velmor::vm
