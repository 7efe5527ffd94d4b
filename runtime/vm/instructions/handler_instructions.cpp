/*
 * Carries out the VM's instructions for block scopes, exception handlers, raising, and the Globals
 * and Locals dictionaries. A block's push saves the locals and, when scoped, remembers which names
 * were already global; the matching pop uses that list to remove only the names the block added.
 * Raising turns a value into a VMError, while matching, loading and clearing work on the last
 * entry of the frame's active_exceptions. resume_unwind takes up whatever pending_unwind holds
 * after a handler. Python failures are either turned into a VMError or cleared, so that none stays
 * pending for later code.
 */
#include "runtime/vm/instructions/handler_instructions.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "core/exception_kind.h"
#include "runtime/code/py_integer.h"
#include "runtime/frames/native_scope.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/vm/calls/call_messages.h"
#include "runtime/vm/vm_error_records.h"
#include "runtime/vm/vm_messages.h"

namespace velmor::vm {
namespace {

// Needs a Python error pending. The error's own type survives only in the display text, as the
// result is a runtime error whatever was raised.
VMError python_failure_as_runtime_error() { return VMError::runtime_error(pyerr_display(PyError::fetch())); }

// str() of the value's Python form; empty when str fails.
std::string value_str(Value v) {
  PyRef object = to_pyobject(v);
  if (!object) {
    // Left pending, this failure would be taken by a later PyErr_Occurred check for its own.
    PyErr_Clear();
    return {};
  }
  tl::expected<std::string, PyError> text = py_str_text(object.get());
  return text ? std::move(*text) : std::string();
}

// The arguments a caught exception is rebuilt with: its text. A KeyError shows the repr of its
// argument and its text already is that repr, so the key is read back from the text when the
// text is a literal that reads back to itself (and an empty text gives no argument); the
// rebuilt exception then shows its text once. A new tuple, null on error.
PyObject* exception_arguments(PyObject* type, const std::string& message) {
  if (type == PyExc_KeyError && message.empty()) return PyTuple_New(0);
  PyRef text = py_string(message);
  if (type != PyExc_KeyError || !text) return text ? PyTuple_Pack(1, text.get()) : nullptr;
  // Each step runs only if the one before gave an object. The text 'a' in single quotes reads back
  // to a str whose repr is the same text, so that str is the key; "a" in double quotes has a repr
  // in single quotes, so the text itself is passed.
  PyRef module = PyRef::steal(PyImport_ImportModule(msg::kLiteralModule));
  PyRef key = module ? PyRef::steal(PyObject_CallMethod(module.get(), msg::kLiteralEval, "O", text.get())) : PyRef();
  PyRef shown = key ? PyRef::steal(PyObject_Repr(key.get())) : PyRef();
  const bool same = shown && PyUnicode_Compare(shown.get(), text.get()) == 0;
  // Any of the three steps may have failed, which only means that the text is used; its error must
  // go before the tuple is made.
  PyErr_Clear();
  return PyTuple_Pack(1, same ? key.get() : text.get());
}

// Only reads v, which raise_instruction still owns and releases. Without a registry the result is
// a RuntimeError with an empty message.
VMError raise_struct(VM& vm, Value v) {
  structs::StructRegistry* registry = vm.struct_registry.get();
  std::string type_name = "RuntimeError";
  std::string message;
  std::vector<std::string> ancestry;
  if (registry) {
    if (std::optional<uint32_t> type_id = registry->instance_type_id(v.index())) {
      if (std::optional<std::string> name = registry->struct_type_name(*type_id)) type_name = std::move(*name);
    }
    structs::FirstField first = registry->instance_first_field(v.index());
    if (first.kind == structs::FirstField::Kind::Value) message = value_str(first.value);
    if (std::optional<std::vector<std::string>> mro = registry->struct_type_mro(type_name)) ancestry = std::move(*mro);
  }
  // With no ancestry known, a type named Oops gets the names Oops and Exception. The list copies
  // type_name, so it must be built before the name is moved out below.
  if (ancestry.empty()) ancestry = {type_name, "Exception"};
  return VMError::user_exception(std::move(type_name), std::move(message), std::move(ancestry));
}

// The class's bare name chooses the kind, without regard to its module. A name of no known kind
// gives a runtime error that keeps the object's text but not its class name.
VMError raise_object(Value v) {
  PyRef object = to_pyobject(v);
  if (!object) {
    PyErr_Clear();
    return VMError::runtime_error(std::string());
  }
  tl::expected<std::string, PyError> text = py_str_text(object.get());
  std::string message = text ? std::move(*text) : std::string();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object.get()));
  std::string type_name;
  if (PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__name__"))) {
    if (tl::expected<std::string, PyError> n = py_str_text(name.get())) type_name = std::move(*n);
  } else {
    PyErr_Clear();
  }
  const core::ExceptionKind kind = core::exception_kind_from_name(type_name);
  if (kind == core::ExceptionKind::Other) return VMError::runtime_error(std::move(message));
  core::ExceptionInfo info = core::exception_info_for_kind(kind, std::move(message));
  return error_from_exception_record(ExceptionRecord{std::move(info.type_name), std::move(info.message), std::move(info.mro)});
}

}  // namespace

tl::expected<void, VMError> push_block(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t arg) {
  // The top bit of arg is the scoped flag and the other 31 bits are the first slot: 0x80000003 is
  // a scoped block from slot 3. A start equal to the number of locals is accepted, for a block
  // that begins past the last of them.
  const std::size_t start = arg & 0x7FFFFFFFu;
  const bool scoped = (arg & 0x80000000u) != 0;
  if (start > frame.locals.size())
    return tl::unexpected(VMError::runtime_error(
        fmt::format(msg::kBlockStartBeyondLocals, start, frame.locals.size())));
  frame_save_locals(frame, start);
  if (scoped && frame.code) {
    // Taken at entry, since pop_block could not tell later which names the block itself made
    // global. A list is pushed even when empty, so that each scoped push has one for its pop to
    // take.
    std::vector<std::string> existing;
    const auto& varnames = frame.code->varnames;
    for (std::size_t i = start; i < varnames.size(); ++i) {
      const std::string& name = varnames[i];
      if (vm.globals.find(name) != vm.globals.end() || (host && host.has_global(name))) existing.push_back(name);
    }
    vm.block_name_lists.push_back(std::move(existing));
  }
  return {};
}

tl::expected<void, VMError> pop_block(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t arg) {
  frame_open_bare_blocks(frame);
  // saved_locals is read only after has_saved_locals, as rare_state may not be there otherwise.
  if (arg == 1 && frame.has_saved_locals() && frame.code) {
    const std::size_t start = frame.rare_state->saved_locals.back().start;
    std::optional<std::vector<std::string>> kept;
    if (!vm.block_name_lists.empty()) {
      kept = std::move(vm.block_name_lists.back());
      vm.block_name_lists.pop_back();
    }
    const auto& varnames = frame.code->varnames;
    for (std::size_t i = start; i < varnames.size(); ++i) {
      const std::string& name = varnames[i];
      // With names a, b, x, y, a start of 2 and x already global at entry, the list holds x, so
      // only y is removed.
      if (kept && std::find(kept->begin(), kept->end(), name) != kept->end()) continue;
      if (auto it = vm.globals.find(name); it != vm.globals.end()) {
        // The entry leaves the table before its value is released, because a release may run
        // Python code that looks at the globals.
        Value old = it->second;
        vm.globals.erase(it);
        host::note_names_changed();
        release_vm_value(vm, old);
      }
      if (!host) continue;
      host::HostResult<std::optional<Value>> removed = host.remove_global(name);
      if (!removed) {
        // The locals are restored on failure too, so the block is closed either way; names removed
        // before the failure stay removed.
        frame_restore_locals(frame, vm.struct_registry.get());
        return tl::unexpected(std::move(removed.error()));
      }
      if (*removed) release_vm_value(vm, **removed);
    }
  }
  frame_restore_locals(frame, vm.struct_registry.get());
  return {};
}

void setup_handler(Frame& frame, uint32_t target, HandlerKind kind) {
  frame_open_bare_blocks(frame);  // the handler's depth counts them
  FrameRare& rare = frame.rare();
  // The two sizes are the depths to cut back to: set up with 2 values on the stack and 1 saved
  // block, the record holds 2 and 1.
  rare.handlers.push_back(HandlerRecord{target, frame.stack.size(), rare.saved_locals.size(), kind});
}

VMError raise_instruction(VM& vm, Frame& frame, uint32_t arg) {
  if (arg == 1) {
    if (frame.rare().active_exceptions.empty()) return VMError::runtime_error(std::string(msg::kNoActiveException));
    // The record is copied and stays active, so clear_exception still has it to remove.
    return error_from_exception_record(frame.rare().active_exceptions.back());
  }
  Value v = kNil;
  if (!frame.stack.empty()) {
    v = frame.stack.back();
    frame.stack.pop_back();
  }
  // The error is built before the release, since its texts are read through v.
  VMError error = v.is(Tag::Struct) ? raise_struct(vm, v) : raise_object(v);
  release_vm_value(vm, v);
  return error;
}

// Matching compares names, not classes: an active exception whose names are KeyError, LookupError
// and Exception matches the constant LookupError. With no active exception the answer pushed is
// false. frame.code must be set.
tl::expected<void, VMError> check_exc_match(Frame& frame, uint32_t constant_index) {
  const auto& constants = frame.code->constants;
  if (constant_index >= constants.size())
    return tl::unexpected(VMError::runtime_error(
        fmt::format(msg::kConstantIndexBeyond, constant_index, constants.size())));
  const std::string name = value_str(constants[constant_index].get());
  bool matched = false;
  if (!frame.rare().active_exceptions.empty()) {
    const auto& names = frame.rare().active_exceptions.back().type_names;
    matched = std::find(names.begin(), names.end(), name) != names.end();
  }
  frame.stack.push_back(value_from_bool(matched));
  return {};
}

// With arg 1 the result is a (type, value, None) triple, three Nones when no exception is active;
// with any other arg it is the message as a str, or nil.
tl::expected<void, VMError> load_exception(Frame& frame, uint32_t arg) {
  const ExceptionRecord* current = frame.rare().active_exceptions.empty() ? nullptr : &frame.rare().active_exceptions.back();
  if (arg != 1) {
    frame.stack.push_back(current ? handle_from_pyobject(py_string(current->message)) : kNil);
    return {};
  }
  PyRef type = PyRef::borrow(Py_None);
  PyRef value = PyRef::borrow(Py_None);
  if (current) {
    // Only an exception class of builtins names the type: a user type called like some other
    // builtin ("print", "input", "exit") must not have that builtin called with its message.
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    PyObject* found = builtins ? PyDict_GetItemString(builtins, current->type_name.c_str()) : nullptr;
    if (!found || !PyExceptionClass_Check(found)) found = PyExc_RuntimeError;
    type = PyRef::borrow(found);
    PyRef arguments = PyRef::steal(exception_arguments(type.get(), current->message));
    if (PyRef made = arguments ? PyRef::steal(PyObject_Call(type.get(), arguments.get(), nullptr)) : PyRef()) {
      value = std::move(made);
    } else {
      // Some classes refuse a single argument, as UnicodeDecodeError does, which takes five. The
      // triple then keeps the type, with None as its value.
      PyErr_Clear();
    }
  }
  PyRef triple = PyRef::steal(PyTuple_Pack(3, type.get(), value.get(), Py_None));
  if (!triple) return tl::unexpected(python_failure_as_runtime_error());
  frame.stack.push_back(handle_from_pyobject(std::move(triple)));
  return {};
}

void clear_exception(Frame& frame) {
  // Only the innermost exception goes, so that of an enclosing handler becomes the current one
  // again.
  if (!frame.rare().active_exceptions.empty()) frame.rare().active_exceptions.pop_back();
}

tl::expected<ResumeStep, VMError> resume_unwind(Frame& frame) {
  // Taken out of the frame as it is read, so one pending unwind cannot be resumed twice.
  std::optional<PendingUnwind> pending = std::exchange(frame.rare().pending_unwind, std::nullopt);
  if (!pending) {
    if (frame.rare().active_exceptions.empty()) return ResumeStep::Continue;
    return tl::unexpected(error_from_exception_record(frame.rare().active_exceptions.back()));
  }
  // Break and Continue leave as errors of their own kinds, like exceptions; only Return comes back
  // as a step. The texts can be moved out because the pending unwind is a local copy here.
  struct Resume {
    tl::expected<ResumeStep, VMError> operator()(UnwindException& e) const {
      return tl::unexpected(error_from_exception_record(std::move(e.exception)));
    }
    tl::expected<ResumeStep, VMError> operator()(UnwindForeign& f) const {
      return tl::unexpected(VMError::base_exception(std::move(f.text)));
    }
    tl::expected<ResumeStep, VMError> operator()(UnwindReturn&) const { return ResumeStep::Return; }
    tl::expected<ResumeStep, VMError> operator()(UnwindBreak&) const {
      return tl::unexpected(VMError(VMErrorKind::Break));
    }
    tl::expected<ResumeStep, VMError> operator()(UnwindContinue&) const {
      return tl::unexpected(VMError(VMErrorKind::Continue));
    }
  };
  return std::visit(Resume{}, *pending);
}

tl::expected<Value, VMError> globals_dict(VM& vm, const host::HostHandle& host) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return tl::unexpected(python_failure_as_runtime_error());
  for (const auto& [name, value] : vm.globals) {
    PyRef item = to_pyobject(value);
    // The dict takes its own reference to the item. On failure the half-filled dict is dropped
    // with its PyRef.
    if (!item || PyDict_SetItemString(dict.get(), name.c_str(), item.get()) < 0)
      return tl::unexpected(python_failure_as_runtime_error());
  }
  if (host) {
    if (host::HostResult<void> merged = host.merge_globals_into(dict.get()); !merged)
      return tl::unexpected(std::move(merged.error()));
  }
  return handle_from_pyobject(std::move(dict));
}

tl::expected<Value, VMError> locals_dict(VM& vm, const Frame& frame, const host::HostHandle& host) {
  // At module level the locals are the globals, as in Python.
  if (!frame.code || frame.code->name == kModuleCodeName) return globals_dict(vm, host);
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return tl::unexpected(python_failure_as_runtime_error());
  const auto& varnames = frame.code->varnames;
  // Bounded by both lengths, as a slot without a name has no key to go under.
  for (std::size_t i = 0; i < frame.locals.size() && i < varnames.size(); ++i) {
    const Value v = frame.locals[i];
    if (v == kNil || v == kUnboundMarker) continue;
    PyRef item = to_pyobject(v);
    if (!item || PyDict_SetItemString(dict.get(), varnames[i].c_str(), item.get()) < 0)
      return tl::unexpected(python_failure_as_runtime_error());
  }
  if (frame.closure) {
    if (tl::expected<void, PyError> added = scope_to_pydict(*frame.closure, dict.get()); !added)
      return tl::unexpected(VMError::runtime_error(pyerr_display(std::move(added.error()))));
  }
  return handle_from_pyobject(std::move(dict));
}

}  // namespace velmor::vm
