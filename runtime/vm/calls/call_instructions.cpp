#include "runtime/vm/calls/call_instructions.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include "core/vm/adaptive_forms.h"
#include "core/vm/instruction_args.h"
#include "runtime/code/code_object_conversion.h"
#include "runtime/frames/argument_binding.h"
#include "runtime/frames/frame_exchange.h"
#include "runtime/frames/func_slot.h"
#include "runtime/frames/native_scope.h"
#include "runtime/frames/vm_function.h"
#include "runtime/host/broadcast_messages.h"
#include "runtime/host/nd_recur.h"
#include "runtime/value/bound_method.h"
#include "runtime/value/object_table.h"
#include "runtime/value/parallel_callback.h"
#include "runtime/value/py_call_helpers.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/value/table_trace.h"
#include "runtime/vm/calls/builtin_len.h"
#include "runtime/vm/calls/call_messages.h"
#include "runtime/vm/calls/method_calls.h"
#include "runtime/vm/dispatch_loop.h"
#include "runtime/vm/frame_unwind.h"
#include "runtime/vm/instructions/attribute_instructions.h"
#include "runtime/vm/instructions/global_refresh.h"
#include "runtime/vm/user_type_arms.h"
#include "runtime/vm/vm_messages.h"

namespace velmor::vm {

namespace call_detail {
std::atomic<uint64_t> call_depth_limit_setting{kDefaultCallDepthLimit};
}  // namespace call_detail

namespace {

using call_detail::call_depth_limit_setting;

// The arguments of one call, moved off the operand stack. Up to eight live in a fixed buffer so
// that the common call allocates nothing.
class CallArguments {
 public:
  CallArguments(OperandStack& stack, std::size_t count) : count_(count) {
    Value* src = stack.data() + (stack.size() - count);
    if (count <= small_.size()) {
      data_ = small_.data();
    } else {
      large_.resize(count);
      data_ = large_.data();
    }
    for (std::size_t i = 0; i < count; ++i) data_[i] = src[i];
    stack.resize(stack.size() - count);
  }
  CallArguments(const CallArguments&) = delete;
  CallArguments& operator=(const CallArguments&) = delete;

  Value* data() { return data_; }
  std::size_t size() const { return count_; }
  // The arguments as a vector, handed over.
  std::vector<Value> take() {
    std::vector<Value> out(data_, data_ + count_);
    count_ = 0;
    return out;
  }
  // Puts `v` before the arguments (a bound method's receiver).
  void prepend(Value v) {
    std::vector<Value> all;
    all.reserve(count_ + 1);
    all.push_back(v);
    all.insert(all.end(), data_, data_ + count_);
    large_ = std::move(all);
    data_ = large_.data();
    count_ = large_.size();
  }
  // Puts `v` after the arguments (an ND recursion handle).
  void append(Value v) {
    std::vector<Value> all(data_, data_ + count_);
    all.push_back(v);
    large_ = std::move(all);
    data_ = large_.data();
    count_ = large_.size();
  }
  // The arguments were handed over (to a frame or a conversion); nothing is left to free.
  void handed_over() { count_ = 0; }
  void release(VM& vm) {
    for (std::size_t i = 0; i < count_; ++i) release_vm_value(vm, data_[i]);
    count_ = 0;
  }

 private:
  std::array<Value, 8> small_{};
  std::vector<Value> large_;
  Value* data_ = nullptr;
  std::size_t count_ = 0;
};

// What a callee resolved to: Velmor code to run in a frame, or a Python object to call.
struct ResolvedCallee {
  CodeRef code;
  NativeScopeRef scope;
  std::optional<Value> function_value;  // owned: a closure cell or a function word
  PyRef python;                         // set for Python callables
  PyRef nd_recur;                       // also set for an ND recursion handle over compiled code
  std::optional<uint32_t> struct_type;  // set for a struct type: the call constructs
  // Set for a bound method: its receiver (owned until prepended to the arguments) and the
  // type that supplied it through `super`.
  std::optional<Value> receiver;
  std::optional<std::string> owner;
};

VMError call_python_failure() { return pyerr_to_vm_error(PyError::fetch()); }

// The attribute names probed on callables, made once and kept (interned). The probes go through
// _PyObject_LookupAttr: types with the generic attribute lookup (functions, method wrappers,
// builtin methods, most classes) report a missing name without building an AttributeError and
// its message.
PyObject* interned_name(const char* name) { return PyUnicode_InternFromString(name); }

// Whether asking `callable` for the attribute `name` (an interned str) can only find nothing,
// decided without the lookup: its type uses the generic attribute lookup and none of its classes
// has the name (CPython's per-type attribute cache answers that, kept valid by the type's
// version tag), and the object itself holds no attributes (no instance dict) or, for a plain
// function, its dict lacks the name. False means "ask".
bool surely_lacks_attribute(PyObject* callable, PyObject* name) {
  PyTypeObject* const type = Py_TYPE(callable);
  if (type->tp_getattro != PyObject_GenericGetAttr || _PyType_Lookup(type, name)) return false;
  if (type == &PyFunction_Type) {
    PyObject* const dict = reinterpret_cast<PyFunctionObject*>(callable)->func_dict;
    if (!dict) return true;
    if (!PyDict_CheckExact(dict)) return false;
    if (PyDict_GetItemWithError(dict, name)) return false;
    if (!PyErr_Occurred()) return true;
    PyErr_Clear();  // the lookup that follows meets it again
    return false;
  }
  return type->tp_dictoffset == 0 && !(type->tp_flags & Py_TPFLAGS_MANAGED_DICT);
}

VMError call_python_failure_as_runtime_error() { return VMError::runtime_error(pyerr_display(PyError::fetch())); }

// A callee that is a Python object (the word's conversion).
tl::expected<ResolvedCallee, VMError> resolve_object(VM& vm, PyRef object);

// Takes over `v` (the callee word popped from the stack). Function words and closure cells
// never touch Python.
tl::expected<ResolvedCallee, VMError> resolve_callee(VM& vm, Value v) {
  ResolvedCallee callee;
  if (v.is(Tag::Function)) {
    const FunctionEntry* entry = vm.functions.find(v.index());
    if (!entry)
      return tl::unexpected(VMError::runtime_error(
          fmt::format(msg::kInvalidFunctionIndex, v.index(), vm.functions.size())));
    callee.code = entry->code;
    callee.scope = entry->scope;
    callee.function_value = v;
    return callee;
  }
  if (v.is(Tag::Closure)) {
    FuncSlot* slot = closure_of(v);
    if (!slot) {
      release_vm_value(vm, v);
      return tl::unexpected(VMError::runtime_error(std::string(msg::kInvalidClosureOperator)));
    }
    callee.code = slot->code;
    callee.scope = slot->scope;
    callee.function_value = v;
    return callee;
  }
  PyRef object = to_pyobject_taking_handle(v);
  if (!v.is(Tag::Handle)) release_vm_value(vm, v);
  if (!object) return tl::unexpected(call_python_failure());
  return resolve_object(vm, std::move(object));
}

tl::expected<ResolvedCallee, VMError> resolve_object(VM& vm, PyRef object) {
  ResolvedCallee callee;
  if (host::NdVmRecurFields fields{}; host::nd_vm_recur_fields(object.get(), fields)) {
    // Call and TailCall run the lambda's code in a frame of this VM; CallKw calls the handle.
    callee.nd_recur = object.clone();
    callee.python = std::move(object);
    return callee;
  }
  if (std::optional<uint32_t> type_id = struct_type_of_pyobject(vm, object.get())) {
    callee.struct_type = type_id;
    return callee;
  }
  if (is_bound_method(object.get())) {
    // The receiver: the instance's own slot when it is one of this VM's, else its conversion.
    const BoundMethodObject* bound = as_bound_method(object.get());
    structs::StructRegistry& registry = *vm.struct_registry;
    if (bound->slot && registry.has_key(bound->registry_id) && registry.is_live(*bound->slot)) {
      registry.incref_instance(*bound->slot);
      callee.receiver = make_value(Tag::Struct, *bound->slot);
    } else {
      tl::expected<Value, PyError> converted = from_pyobject(bound->instance.get());
      if (!converted) return tl::unexpected(VMError::runtime_error(pyerr_display(converted.error())));
      callee.receiver = *converted;
    }
    callee.owner = bound->owner;
    object = bound->function.clone();
  }
  if (lacks_call_attributes(object.get())) {
    callee.python = std::move(object);
    return callee;
  }
  if (is_vm_function(object.get())) {
    VMFunctionObject* f = as_vm_function(object.get());
    callee.code = f->code;
    callee.scope = f->scope;
    return callee;
  }
  static PyObject* const holder_name = interned_name(msg::kCodeHolderField.data());
  if (holder_name && surely_lacks_attribute(object.get(), holder_name)) {
    callee.python = std::move(object);
    return callee;
  }
  PyObject* holder_found = nullptr;
  if (!holder_name || _PyObject_LookupAttr(object.get(), holder_name, &holder_found) < 0) PyErr_Clear();
  PyRef holder = PyRef::steal(holder_found);
  if (holder) {
    tl::expected<CodeRef, PyError> code = code_object_from_python(holder.get());
    if (!code) {
      if (callee.receiver) release_vm_value(vm, *callee.receiver);
      return tl::unexpected(VMError::runtime_error(pyerr_display(code.error())));
    }
    callee.code = std::move(*code);
    return callee;
  }
  PyErr_Clear();
  callee.python = std::move(object);
  return callee;
}

bool wants_context(PyObject* callable) {
  if (lacks_call_attributes(callable)) return false;
  static PyObject* const flag_name = interned_name(msg::kPassContextField.data());
  if (flag_name && surely_lacks_attribute(callable, flag_name)) return false;
  PyObject* flag_found = nullptr;
  if (!flag_name || _PyObject_LookupAttr(callable, flag_name, &flag_found) <= 0) {
    PyErr_Clear();
    return false;
  }
  PyRef flag = PyRef::steal(flag_found);
  const int truth = PyObject_IsTrue(flag.get());
  if (truth < 0) {
    PyErr_Clear();
    return false;
  }
  return truth == 1;
}

// Whether every argument is a handle or a word that converts by value alone (int, float, bool,
// nil): converting and releasing those runs no Python code and touches no table but the object
// table.
bool plain_arguments(CallArguments& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Value v = args.data()[i];
    if (!v.is_float() && !v.is(Tag::Handle) && !v.is_int() && !v.is_bool() && !v.is_nil()) return false;
  }
  return true;
}

// The Python objects of plain arguments (new references, into `out`), the arguments handed
// over: every handle is read and released in one visit to the table, in argument order.
void take_plain_arguments(CallArguments& args, PyObject** out, ObjectTable::Visit& visit) {
  const std::size_t n = args.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Value v = args.data()[i];
    if (!v.is(Tag::Handle)) continue;
    out[i] = Py_NewRef(visit.borrow(v.index()));
    visit.release(v.index());
  }
  visit.end();
  for (std::size_t i = 0; i < n; ++i)
    if (const Value v = args.data()[i]; !v.is(Tag::Handle)) out[i] = to_pyobject(v).release();
  args.handed_over();
}

// Calls with up to this many positional arguments (the context included) pass them in a stack
// array.
constexpr std::size_t kVectorcallArgs = 8;

// callable(*items[1..n], **kwargs) through vectorcall; items[0] is the room vectorcall may use.
// The items' references are dropped and the result converted to a word.
tl::expected<Value, VMError> vectorcall_items(PyObject* callable, PyObject** items, std::size_t n, PyObject* kwargs) {
  PyObject* called = PyObject_VectorcallDict(callable, items + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, kwargs);
  for (std::size_t j = 1; j <= n; ++j) Py_DECREF(items[j]);
  if (!called) return tl::unexpected(call_python_failure());
  // The table takes the result's reference over when it becomes a handle.
  tl::expected<Value, PyError> value = from_pyobject(PyRef::steal(called));
  if (!value) return tl::unexpected(pyerr_to_vm_error(std::move(value.error())));
  return *value;
}

// Calls a Python callable; the arguments are released whatever happens.
tl::expected<Value, VMError> call_python_callable(VM& vm, const host::HostHandle& host, PyObject* callable,
                                                  CallArguments& args, PyObject* kwargs) {
  if (import_call_refused(callable)) {
    args.release(vm);
    return tl::unexpected(VMError::runtime_error(std::string(kImportInParallelCallback)));
  }
  const bool context = wants_context(callable);
  PyObject* context_object = nullptr;
  if (context) {
    context_object = host ? host.context() : nullptr;
    if (!context_object) {
      args.release(vm);
      return tl::unexpected(VMError::runtime_error(std::string(msg::kContextRequired)));
    }
  }
  const std::size_t offset = context ? 1 : 0;
  if (args.size() + offset <= kVectorcallArgs) {
    // The common call: the converted arguments in a stack array, through vectorcall.
    std::array<PyObject*, kVectorcallArgs + 1> items{};  // items[0] is the room vectorcall may use
    const std::size_t n = args.size() + offset;
    if (context) items[1] = Py_NewRef(context_object);
    if (!parallel_callback_flag() && plain_arguments(args)) {
      // Handles and immediate words only, outside a parallel callback (where a loader object
      // would be swapped for its stub): the handles' objects are taken in one table visit, and
      // the immediate words convert without the table.
      ObjectTable::Visit visit(object_table());
      take_plain_arguments(args, items.data() + offset + 1, visit);
    } else {
      for (std::size_t i = 0; i < args.size(); ++i) {
        PyObject* item = substitute_import_loader(to_pyobject(args.data()[i])).release();
        if (!item) {
          for (std::size_t j = 1; j <= n; ++j) Py_XDECREF(items[j]);
          args.release(vm);
          return tl::unexpected(call_python_failure());
        }
        items[i + offset + 1] = item;
      }
      args.release(vm);
    }
    return vectorcall_items(callable, items.data(), n, kwargs);
  }
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size() + offset)));
  if (!tuple) {
    args.release(vm);
    return tl::unexpected(call_python_failure());
  }
  if (context) PyTuple_SET_ITEM(tuple.get(), 0, Py_NewRef(context_object));
  for (std::size_t i = 0; i < args.size(); ++i) {
    PyRef item = substitute_import_loader(to_pyobject(args.data()[i]));
    if (!item) {
      args.release(vm);
      return tl::unexpected(call_python_failure());
    }
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i + offset), item.release());
  }
  args.release(vm);
  PyRef result = PyRef::steal(PyObject_Call(callable, tuple.get(), kwargs));
  if (!result) return tl::unexpected(call_python_failure());
  tl::expected<Value, PyError> value = from_pyobject(result.get());
  if (!value) return tl::unexpected(pyerr_to_vm_error(std::move(value.error())));
  return *value;
}

VMError call_depth_exceeded() { return VMError::recursion_error(std::string(msg::kCallDepthExceeded)); }

// Binds the arguments into the running slot, which holds a fresh frame for the callee's code.
void bind_call_arguments(VM& vm, Frame& frame, CallArguments& args, PyObject* kwargs) {
  if (frame.code && !kwargs) {
    // The common call: exactly the positional parameters, no variadic one. Every local of the
    // fresh frame is nil, so the arguments go straight in.
    const CodeObject& code = *frame.code;
    const std::size_t n = args.size();
    if (code.vararg_idx < 0 && n == code.nargs && n <= frame.locals.size()) {
      Value* locals = frame.locals.data();
      for (std::size_t i = 0; i < n; ++i) locals[i] = args.data()[i];
      args.handed_over();
      return;
    }
  }
  if (frame.code) {
    bind_arguments(frame, vm.struct_registry.get(), args.data(), args.size(), kwargs);
    args.handed_over();
  } else {
    args.release(vm);
  }
}

// push_call_frame without a frame built aside: the callee's frame is made directly in the slot
// above the running one. `code` and `scope` may belong to the function table or to a closure
// cell, which `function_value` keeps alive; they are copied into the frame before anything else
// runs.
CallResult enter_code(VM& vm, Frame& frame, const CodeRef& code, const NativeScopeRef& scope,
                      std::optional<Value> function_value, CallArguments& args, PyObject* kwargs) {
  if (vm.frames.size() >= call_depth_limit_setting.load(std::memory_order_relaxed)) [[unlikely]] {
    args.release(vm);
    if (function_value) release_vm_value(vm, *function_value);
    return tl::unexpected(call_depth_exceeded());
  }
  vm.current_start_byte = frame_start_byte(frame);
  vm.call_stack.push_back(CallRecord{code ? std::string_view(code->name) : std::string_view(), vm.current_start_byte});
  // The callee's window starts where the caller's stack now ends (its arguments were taken).
  Value* at = frame.stack.end();
  ValueStore& store = *frame.stack.store();
  Frame& entered = *vm.frames.push_running();
  frame_open_window(entered, store, at, code ? static_cast<std::size_t>(code->nlocals) : 0, 0);
  entered.code = code;
  entered.closure = scope;
  entered.callee = function_value;
  bind_call_arguments(vm, entered, args, kwargs);
  entered.call_depth = vm.call_stack.size();
  return CallStep::Switched;
}

// A bound method's frame, the running one once `entered` (a tail call's, or a callee's), gets
// `super`, from the type that supplied the method.
CallResult with_super(VM& vm, const ResolvedCallee& callee, CallResult entered) {
  if (!entered) return entered;
  Frame& frame = vm.frames.running();
  if (!callee.receiver || frame.locals.empty()) return entered;
  if (auto prepared = prepare_super(vm, frame.locals[0], callee.owner, frame); !prepared)
    return tl::unexpected(std::move(prepared.error()));
  return entered;
}

CallResult enter_callee(VM& vm, Frame& frame, ResolvedCallee& callee, CallArguments& args, PyObject* kwargs) {
  CallResult entered = enter_code(vm, frame, callee.code, callee.scope,
                                  std::exchange(callee.function_value, std::nullopt), args, kwargs);
  return with_super(vm, callee, std::move(entered));
}

// Kinds that need the arguments first: a struct type constructs; a bound method's receiver
// goes before the arguments.
std::optional<CallResult> construct_or_bind(VM& vm, Frame& frame, ResolvedCallee& callee, CallArguments& args) {
  if (callee.struct_type) return user_type_arms().construct(vm, frame, *callee.struct_type, args.take());
  if (callee.receiver) args.prepend(*callee.receiver);
  return std::nullopt;
}

// The Python callable of a Call, CallKw or TailCall, through the one road into Python; the
// result is pushed on the running frame's stack.
CallResult python_call_step(VM& vm, Frame& frame, const host::HostHandle& host, PyObject* callable,
                            CallArguments& args, PyObject* kwargs) {
  tl::expected<Value, VMError> result =
      call_into_python(vm, frame, host, [&] { return call_python_callable(vm, host, callable, args, kwargs); });
  if (!result) return tl::unexpected(std::move(result.error()));
  frame.stack.push_back(*result);
  return CallStep::Pushed;
}

// A Call of a handle holding a callable with nothing to resolve (lacks_call_attributes: no
// context, no code of ours) with plain arguments, outside a parallel callback: the callee and
// the arguments' handles are read and released in one visit to the table, in the order the
// general road releases them, and the call goes through vectorcall from a stack array. Nothing
// when the call is not such a call; the arguments and the callee word are then untouched.
std::optional<CallResult> plain_builtin_call(VM& vm, Frame& frame, const host::HostHandle& host, Value callee_word,
                                             CallArguments& args) {
  const std::size_t n = args.size();
  if (n > kVectorcallArgs || parallel_callback_flag() || !plain_arguments(args)) return std::nullopt;
  ObjectTable::Visit visit(object_table());
  PyObject* const callable = visit.borrow(callee_word.index());
  if (!lacks_call_attributes(callable)) return std::nullopt;
  Py_INCREF(callable);
  visit.release(callee_word.index());
  std::array<PyObject*, kVectorcallArgs + 1> items{};  // items[0] is the room vectorcall may use
  take_plain_arguments(args, items.data() + 1, visit);
  tl::expected<Value, VMError> result =
      call_into_python(vm, frame, host, [&] { return vectorcall_items(callable, items.data(), n, nullptr); });
  Py_DECREF(callable);
  if (!result) return tl::unexpected(std::move(result.error()));
  frame.stack.push_back(*result);
  return CallStep::Pushed;
}

// Whether `names`, a CallKw's keyword names, can go to vectorcall as they are: exact strs, no
// name twice (the keyword dict of the general road keeps the last of a repeated name, where
// vectorcall would report it).
bool plain_keyword_names(PyObject* names, std::size_t count) {
  if (!PyTuple_CheckExact(names) || PyTuple_GET_SIZE(names) != static_cast<Py_ssize_t>(count)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
    PyObject* const name = PyTuple_GET_ITEM(names, i);
    if (!PyUnicode_CheckExact(name)) return false;
    for (Py_ssize_t j = 0; j < i; ++j) {
      PyObject* const other = PyTuple_GET_ITEM(names, j);
      if (other == name || PyUnicode_Compare(other, name) == 0) return false;
    }
  }
  return true;
}

// The vectorcall of a CallKw's callable: a bound built-in method or function of the fast calling
// convention with keywords (`s.split`, `s.encode`, `b.decode`) called as its own vectorcall calls
// it, with the same recursion check, and any other through vectorcall.
PyObject* vectorcall_with_names(PyObject* callable, PyObject* const* args, std::size_t npos, PyObject* names) {
  if (PyCFunction_CheckExact(callable) &&
      (PyCFunction_GET_FLAGS(callable) & (METH_VARARGS | METH_FASTCALL | METH_NOARGS | METH_O | METH_KEYWORDS |
                                          METH_METHOD)) == (METH_FASTCALL | METH_KEYWORDS)) {
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    const auto function = reinterpret_cast<_PyCFunctionFastWithKeywords>(
        reinterpret_cast<void (*)()>(PyCFunction_GET_FUNCTION(callable)));
    PyObject* const out = function(PyCFunction_GET_SELF(callable), args, static_cast<Py_ssize_t>(npos), names);
    Py_LeaveRecursiveCall();
    return out;
  }
  return PyObject_Vectorcall(callable, args, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, names);
}

// The word of a call's result, whose reference it takes: the kinds builtin methods give back most
// (a str, a list, a tuple, a dict, bytes) stored as the handles they always are, and a small int
// made at once, without the chain of from_pyobject's tests; anything else converted.
tl::expected<Value, PyError> owned_result_word(PyObject* result) {
  if (always_a_handle(result) || PyBytes_CheckExact(result)) return handle_from_pyobject(PyRef::steal(result));
  if (Value small = kNil; exact_small_int_word(result, small)) {
    Py_DECREF(result);  // an int: its going runs nothing
    return small;
  }
  return from_pyobject(PyRef::steal(result));
}

// plain_builtin_call for a CallKw (`s.split(",", maxsplit=1)`, `sorted(xs, reverse=true)`):
// the `npos` positional and the `nkw` keyword values on the stack over the callee, under the
// names tuple, go to vectorcall with that tuple as its keyword names, without the keyword dict
// and the resolution of the general road. The words are given back in one visit, in the general
// road's order (the names, the callee, the keyword values, the positional ones); not while the
// table trace is armed. Nothing, with the stack untouched, for any other call.
// With kUnbound, the callee's word is a receiver an adapted GetAttr left there and `method` the
// descriptor of its site, taking keywords by the fast calling convention, called with the
// receiver when that is exactly of `type`, as the bound method's own vectorcall calls it.
// Flattened: the table's visit, the references' steps and the call go inline (kwexpr, two such
// calls an iteration, 5,541 to 5,357 instructions).
// With `len_next` too, a Call of one argument comes next: when its callee, under the receiver,
// is the builtin `len` and the result's size is read in place, that call is answered with this
// one (the size pushed, the result never stored; `sized` tells).
template <bool kUnbound>
std::optional<CallResult> words_call_kw(VM& vm, Frame& frame, const host::HostHandle& host,
                                                         std::size_t npos, std::size_t nkw, PyTypeObject* type,
                                                         PyObject* method, bool len_next = false,
                                                         bool* sized = nullptr) {
  OperandStack& stack = frame.stack;
  const std::size_t n = npos + nkw;
  if (n > kVectorcallArgs || stack.size() < n + 2 || parallel_callback_flag()) return std::nullopt;
  const Value names_word = stack.back();
  const std::size_t base = stack.size() - n - 1;
  const Value callee_word = stack[base - 1];
  if (!names_word.is(Tag::Handle) || !callee_word.is(Tag::Handle)) return std::nullopt;
  for (std::size_t i = base; i < base + n; ++i) {
    const Value v = stack[i];
    if (!v.is_float() && !v.is(Tag::Handle) && !v.is_int() && !v.is_bool() && !v.is_nil()) return std::nullopt;
  }
  std::array<PyObject*, kVectorcallArgs + 1> items{};  // items[0] is the room vectorcall may use
  PyObject* callable = nullptr;
  PyObject* names = nullptr;
  {
    ObjectTable::Visit visit(object_table());
    callable = visit.plain() ? visit.borrow(callee_word.index()) : nullptr;
    names = callable ? visit.borrow(names_word.index()) : nullptr;
    // The names are looked at in place: exact strs compare without running any code.
    if (!names || !(kUnbound ? Py_TYPE(callable) == type : lacks_call_attributes(callable)) ||
        !plain_keyword_names(names, nkw))
      return std::nullopt;
    for (std::size_t i = base; i < base + n; ++i)
      if (stack[i].is(Tag::Handle) && !visit.borrow(stack[i].index())) return std::nullopt;
    if constexpr (kUnbound) {
      if (len_next && base >= 2 && stack[base - 2].is(Tag::Handle)) {
        PyObject* const len_function = builtin_len_function();
        len_next = len_function && visit.borrow(stack[base - 2].index()) == len_function;
      } else {
        len_next = false;
      }
    }
    Py_INCREF(names);
    Py_INCREF(callable);
    visit.release(names_word.index());
    visit.release(callee_word.index());
    const auto take = [&](std::size_t i) {
      const Value v = stack[base + i];
      if (!v.is(Tag::Handle)) return;
      items[i + 1] = Py_NewRef(visit.borrow(v.index()));
      visit.release(v.index());
    };
    for (std::size_t i = npos; i < n; ++i) take(i);
    for (std::size_t i = 0; i < npos; ++i) take(i);
  }
  for (std::size_t i = 0; i < n; ++i)
    if (const Value v = stack[base + i]; !v.is(Tag::Handle)) items[i + 1] = to_pyobject(v).release();
  stack.resize(base - 1);
  for (std::size_t i = 1; i <= n; ++i) {
    if (items[i]) continue;
    // Out of memory making a number: what was made goes, and the failure is the call's.
    for (std::size_t j = 1; j <= n; ++j) Py_XDECREF(items[j]);
    Py_DECREF(callable);
    Py_DECREF(names);
    return CallResult(tl::unexpected(call_python_failure()));
  }
  tl::expected<Value, VMError> result = call_into_python(vm, frame, host, [&]() -> tl::expected<Value, VMError> {
    PyObject* called = nullptr;
    if constexpr (kUnbound) {
      if (!Py_EnterRecursiveCall(" while calling a Python object")) {
        const PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(method)->d_method;
        called = reinterpret_cast<_PyCFunctionFastWithKeywords>(reinterpret_cast<void (*)()>(def->ml_meth))(
            callable, items.data() + 1, static_cast<Py_ssize_t>(npos), names);
        Py_LeaveRecursiveCall();
      }
    } else {
      called = vectorcall_with_names(callable, items.data() + 1, npos, names);
    }
    for (std::size_t j = 1; j <= n; ++j) Py_DECREF(items[j]);
    if (!called) return tl::unexpected(call_python_failure());
    if constexpr (kUnbound) {
      if (Py_ssize_t size = 0; len_next && builtin_result_size(called, size) &&
                               word::fits_small_int(static_cast<int64_t>(size))) {
        Py_DECREF(called);
        *sized = true;
        return small_int(static_cast<int64_t>(size));
      }
    }
    tl::expected<Value, PyError> value = owned_result_word(called);
    if (!value) return tl::unexpected(pyerr_to_vm_error(std::move(value.error())));
    return *value;
  });
  Py_DECREF(callable);
  Py_DECREF(names);
  if (!result) return CallResult(tl::unexpected(std::move(result.error())));
  if constexpr (kUnbound) {
    if (*sized) {
      // `len`'s word (the builtin, which its module keeps) goes without running anything.
      release_vm_value(vm, std::exchange(frame.stack.back(), *result));
      return CallResult(CallStep::Pushed);
    }
  }
  frame.stack.push_back(*result);
  return CallResult(CallStep::Pushed);
}

[[gnu::flatten]] std::optional<CallResult> plain_builtin_call_kw(VM& vm, Frame& frame, const host::HostHandle& host,
                                                                std::size_t npos, std::size_t nkw) {
  return words_call_kw<false>(vm, frame, host, npos, nkw, nullptr, nullptr);
}

// A CallKw whose callee is a receiver that an adapted GetAttr left (kUnboundReceiverBit): the method
// the CallKw's entry keeps called with it and the words above, when the receiver is of the
// entry's type and the words go to the method as they are. Otherwise the read the GetAttr left
// undone is done now, its bound method put where the receiver is, and nothing is returned: the
// general road takes the call. A built-in type's method read runs no code and cannot fail, so
// that it comes after the arguments changes nothing.
[[gnu::noinline]] std::optional<CallResult> unbound_method_call_kw(VM& vm, Frame& frame, const host::HostHandle& host,
                                                                   std::size_t npos, std::size_t nkw) {
  const CodeObject& code = *frame.code;
  const std::size_t call = frame.ip - 1;  // the arm's entry wrote the position out
  const InlineCache& entry = code.run_bytecode.caches()[call];
  // `len(x.m(a, k=b))`: the Call (or its adapted form) right after, while nothing observes the
  // run and the poll is not due before it.
  const auto len_call_next = [&] {
    if (call + 1 >= code.bytecode.size()) return false;
    const Instruction next = code.run_bytecode.get()[call + 1];
    return next.arg == 1 && (next.op == OpCode::Call || next.op == adaptive_opcode(AdaptiveForm::CallNative));
  };
  const bool len_next = len_call_next() && !vm.hooks.observing() && !table_trace_armed() &&
                        (vm.instruction_count & kInterruptPollMask) + 1 <= kInterruptPollMask;
  bool sized = false;
  if (std::optional<CallResult> called =
          words_call_kw<true>(vm, frame, host, npos, nkw, reinterpret_cast<PyTypeObject*>(entry.key),
                              reinterpret_cast<PyObject*>(static_cast<uintptr_t>(entry.version)), len_next, &sized)) {
    if (sized && *called) {
      // The Call is counted and stepped over; the loop takes the position up from the frame.
      vm.instruction_count += 1;
      frame.ip = call + 2;
      return CallResult(CallStep::Switched);
    }
    return called;
  }
  Value& callee = frame.stack[frame.stack.size() - npos - nkw - 2];
  callee.bits &= ~kUnboundReceiverBit;
  const Value receiver = callee;
  tl::expected<Value, VMError> attribute = python_object_attribute(
      vm, code, object_table().borrow(receiver.index()), code.bytecode[call - entry.slot].arg);
  if (!attribute) return CallResult(tl::unexpected(std::move(attribute.error())));
  callee = *attribute;
  release_vm_value(vm, receiver);
  return std::nullopt;
}

// A call of an ND recursion handle whose lambda is compiled code: the memo answers, or the
// lambda's frame is entered with the handle as its last argument and a pending store that
// completes when the frame returns.
CallResult nd_recursion_call(VM& vm, Frame& frame, PyObject* handle, CallArguments& args) {
  host::NdVmRecurFields fields{};
  if (!host::nd_vm_recur_fields(handle, fields)) {
    args.release(vm);
    return tl::unexpected(VMError::runtime_error(std::string(host::msg::kNdRecursionDepth)));
  }
  if (*fields.depth >= host::kNdRecurLimit) {
    args.release(vm);
    return tl::unexpected(VMError::recursion_error(std::string(host::msg::kNdRecursionDepth)));
  }
  PyRef key;
  if (args.size() > 0 && fields.memoize) {
    key = to_pyobject(args.data()[0]);
    if (key && PyObject_Hash(key.get()) == -1) key = PyRef();
    if (!key) PyErr_Clear();
    if (key) {
      PyObject* hit = PyDict_GetItemWithError(fields.cache, key.get());
      if (!hit && PyErr_Occurred()) {
        args.release(vm);
        return tl::unexpected(call_python_failure());
      }
      if (hit) {
        tl::expected<Value, PyError> value = from_pyobject(hit);
        args.release(vm);
        if (!value) return tl::unexpected(VMError::runtime_error(pyerr_display(value.error())));
        frame.stack.push_back(*value);
        return CallStep::Pushed;
      }
    }
  }
  // Inside a parallel callback: the instances the lambda is handed, with all they reach, are
  // this call's reachability list (a list of the latest call only, so no walk pays for others).
  if (vm.hooks.read_only_capture) {
    vm.reachable_scratch.clear();
    for (std::size_t i = 0; i < args.size(); ++i)
      if (const Value v = args.data()[i]; v.is(Tag::Struct))
        vm.struct_registry->collect_reachable_instances(v.index(), vm.reachable_scratch);
  }
  tl::expected<Value, PyError> self = from_pyobject(handle);
  if (!self) {
    args.release(vm);
    return tl::unexpected(VMError::runtime_error(pyerr_display(self.error())));
  }
  args.append(*self);
  VMFunctionObject* lambda = as_vm_function(fields.lambda);
  const CodeRef code = lambda->code;
  const NativeScopeRef scope = lambda->scope;
  ++*fields.depth;
  const std::size_t depth = vm.frames.size();
  vm.pending_nd_stores.push_back(PendingNdStore{static_cast<bool>(key), std::move(key), PyRef::borrow(handle), depth});
  CallResult entered = enter_code(vm, frame, code, scope, std::nullopt, args, nullptr);
  if (!entered) abandon_nd_stores(vm);
  return entered;
}

VMError short_stack(std::size_t argc, std::size_t size) {
  return VMError::runtime_error(fmt::format(msg::kCallStackShort, argc, size));
}

// Keyword names and values as a Python dict; the values are released.
tl::expected<PyRef, VMError> keyword_dict(VM& vm, PyObject* names, CallArguments& values) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) {
    values.release(vm);
    return tl::unexpected(call_python_failure_as_runtime_error());
  }
  const Py_ssize_t count = PyTuple_GET_SIZE(names);
  for (std::size_t i = 0; i < values.size() && static_cast<Py_ssize_t>(i) < count; ++i) {
    PyRef item = to_pyobject(values.data()[i]);
    if (!item || PyDict_SetItem(dict.get(), PyTuple_GET_ITEM(names, static_cast<Py_ssize_t>(i)), item.get()) < 0) {
      values.release(vm);
      return tl::unexpected(call_python_failure_as_runtime_error());
    }
  }
  values.release(vm);
  return dict;
}

}  // namespace

uint64_t call_depth_limit() { return call_depth_limit_setting.load(std::memory_order_relaxed); }
void set_call_depth_limit(uint64_t limit) { call_depth_limit_setting.store(limit, std::memory_order_relaxed); }

CallResult push_call_frame(VM& vm, Frame& frame, Frame&& callee) {
  if (vm.frames.size() >= call_depth_limit_setting.load(std::memory_order_relaxed)) [[unlikely]] {
    release_frame(vm.frame_pool, std::move(callee), vm.struct_registry.get());
    return tl::unexpected(call_depth_exceeded());
  }
  vm.current_start_byte = frame_start_byte(frame);
  vm.call_stack.push_back(
      CallRecord{callee.code ? std::string_view(callee.code->name) : std::string_view(), vm.current_start_byte});
  callee.call_depth = vm.call_stack.size();
  if (vm.frames.has_running()) [[likely]] {
    vm.frames.push_running_built(std::move(callee));
  } else {
    // Outside a run (an instruction run on a frame of its own): `frame` is the running slot.
    vm.frames.push_back(std::move(frame));
    frame = std::move(callee);
  }
  return CallStep::Switched;
}

namespace {

// The decimal text of a small integer, the str str() of the int makes, written directly.
PyObject* small_int_text(int64_t n) {
  const fmt::format_int digits(n);
  PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(digits.size()), 127);
  if (text) std::memcpy(PyUnicode_1BYTE_DATA(text), digits.data(), digits.size());
  return text;
}

}  // namespace

bool native_builtin_callee(PyObject* callee) {
  return callee && (callee == builtin_len_function() || callee == reinterpret_cast<PyObject*>(&PyUnicode_Type));
}

// `len(x)` with the builtin `len` and x an exact str, list, tuple, dict, set, bytes, bytearray or
// view of a dict (builtin_result_size; `len(s.encode())`, `len(d.items())`): the callee and
// the argument read, the size taken and both given back in one visit to the table, with no
// argument conversion and no call into Python (none of these sizes runs Python code). `str(n)`
// with the builtin `str` and n a small integer: the decimal text made directly, as str's own
// call makes it. False, with the stack untouched, for any other call.
// Flattened: the visit's borrow and release steps go inline (`len(r.get("name"))` of a dict
// record read back: 5,256 to 5,137 instructions per record).
[[gnu::flatten]] bool native_builtin_call(VM& vm, Frame& frame, uint32_t argc) {
  if (argc != 1) return false;
  OperandStack& stack = frame.stack;
  const Value callee = stack[stack.size() - 2];
  const Value arg = stack.back();
  if (!callee.is(Tag::Handle) || (!arg.is(Tag::Handle) && !arg.is_int())) return false;
  if (arg.is(Tag::Handle)) {
    PyObject* const len_function = builtin_len_function();
    if (!len_function) return false;
    Py_ssize_t size = 0;
    {
      ObjectTable::Visit visit(object_table());
      if (visit.borrow(callee.index()) != len_function || !builtin_result_size(visit.borrow(arg.index()), size))
        return false;
      // In the order the general road gives them back: the argument, then the callee.
      visit.release(arg.index());
      visit.release(callee.index());
    }
    stack.resize(stack.size() - 2);
    stack.push_back(value_from_int(static_cast<int64_t>(size)));
    return true;
  }
  if (object_table().borrow(callee.index()) != reinterpret_cast<PyObject*>(&PyUnicode_Type)) return false;
  PyObject* text = small_int_text(arg.as_int());
  if (!text) {
    PyErr_Clear();  // the general road reports it
    return false;
  }
  tl::expected<Value, PyError> converted = from_pyobject(PyRef::steal(text));
  if (!converted) return false;
  stack.resize(stack.size() - 2);
  release_vm_value(vm, callee);
  stack.push_back(*converted);
  return true;
}

namespace {

// Every call that is not entered directly: out of line, so that the common call keeps a short
// prologue.
[[gnu::noinline]] CallResult call_general(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t argc) {
  OperandStack& stack = frame.stack;
  if (const Value word = stack[stack.size() - argc - 1]; word.is(Tag::Handle) && native_builtin_call(vm, frame, argc))
    return CallStep::Pushed;
  CallArguments args(stack, argc);
  Value callee_word = stack.back();
  stack.pop_back();
  if (callee_word.is(Tag::Closure)) {
    if (const FuncSlot* slot = closure_of(callee_word))
      return enter_code(vm, frame, slot->code, slot->scope, callee_word, args, nullptr);
  } else if (callee_word.is(Tag::Function)) {
    if (const FunctionEntry* entry = vm.functions.find(callee_word.index()))
      return enter_code(vm, frame, entry->code, entry->scope, callee_word, args, nullptr);
  }
  tl::expected<ResolvedCallee, VMError> callee;
  if (callee_word.is(Tag::Handle)) {
    if (std::optional<CallResult> called = plain_builtin_call(vm, frame, host, callee_word, args))
      return std::move(*called);
    PyRef object = to_pyobject_taking_handle(callee_word);
    if (!object) {
      args.release(vm);
      return tl::unexpected(call_python_failure());
    }
    // A builtin function or method, a method or slot wrapper or a builtin type: nothing to
    // resolve, it is called as it is.
    if (lacks_call_attributes(object.get())) return python_call_step(vm, frame, host, object.get(), args, nullptr);
    callee = resolve_object(vm, std::move(object));
  } else {
    callee = resolve_callee(vm, callee_word);
  }
  if (!callee) {
    args.release(vm);
    return tl::unexpected(std::move(callee.error()));
  }
  if (callee->nd_recur) return nd_recursion_call(vm, frame, callee->nd_recur.get(), args);
  if (std::optional<CallResult> constructed = construct_or_bind(vm, frame, *callee, args)) return std::move(*constructed);
  if (callee->python) return python_call_step(vm, frame, host, callee->python.get(), args, nullptr);
  return enter_callee(vm, frame, *callee, args, nullptr);
}

}  // namespace

CallResult call_instruction(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t argc) {
  OperandStack& stack = frame.stack;
  if (stack.size() < std::size_t{argc} + 1) [[unlikely]]
    return tl::unexpected(short_stack(argc, stack.size()));
  Frame* running = &frame;
  const Instruction* run = nullptr;
  if (enter_direct_call(vm, running, argc, frame_start_byte(frame), run)) return CallStep::Switched;
  return call_general(vm, frame, host, argc);
}

CallResult call_kw_instruction(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t arg) {
  OperandStack& stack = frame.stack;
  // The compiler's packing: positional count in bits 8-31, keyword count in bits 0-7.
  const std::size_t npos = args::call_kw_positional(arg);
  const std::size_t nkw = args::call_kw_keywords(arg);
  if (const std::size_t below = npos + nkw + 2; stack.size() >= below) {
    if (const Value callee = stack.end()[-static_cast<std::ptrdiff_t>(below)];
        callee.is(Tag::Handle) && (callee.bits & kUnboundReceiverBit))
      if (std::optional<CallResult> called = unbound_method_call_kw(vm, frame, host, npos, nkw))
        return std::move(*called);
  }
  if (std::optional<CallResult> called = plain_builtin_call_kw(vm, frame, host, npos, nkw)) return std::move(*called);
  Value names_word = kNil;
  if (!stack.empty()) {
    names_word = stack.back();
    stack.pop_back();
  }
  PyRef names = to_pyobject(names_word);
  release_vm_value(vm, names_word);
  if (!names || !PyTuple_Check(names.get())) {
    PyErr_Clear();
    return tl::unexpected(VMError::type_error(std::string(msg::kKwNamesNotTuple)));
  }
  if (stack.size() < npos + nkw) [[unlikely]]
    return tl::unexpected(short_stack(npos + nkw, stack.size()));
  CallArguments keyword_values(stack, nkw);
  CallArguments positional(stack, npos);
  Value callee_word = kNil;
  if (!stack.empty()) {
    callee_word = stack.back();
    stack.pop_back();
  }
  tl::expected<ResolvedCallee, VMError> callee = resolve_callee(vm, callee_word);
  if (!callee) {
    positional.release(vm);
    keyword_values.release(vm);
    return tl::unexpected(std::move(callee.error()));
  }
  if (callee->struct_type)
    return user_type_arms().construct_kw(vm, frame, *callee->struct_type, positional.take(), names.get(), keyword_values.take());
  if (callee->receiver) positional.prepend(*callee->receiver);
  tl::expected<PyRef, VMError> kwargs = keyword_dict(vm, names.get(), keyword_values);
  if (!kwargs) {
    positional.release(vm);
    if (callee->function_value) release_vm_value(vm, *callee->function_value);
    return tl::unexpected(std::move(kwargs.error()));
  }
  if (callee->python) return python_call_step(vm, frame, host, callee->python.get(), positional, kwargs->get());
  return enter_callee(vm, frame, *callee, positional, kwargs->get());
}

CallResult tail_call_instruction(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t argc) {
  OperandStack& stack = frame.stack;
  if (stack.size() < std::size_t{argc} + 1) [[unlikely]]
    return tl::unexpected(short_stack(argc, stack.size()));
  CallArguments args(stack, argc);
  Value callee_word = stack.back();
  stack.pop_back();
  tl::expected<ResolvedCallee, VMError> callee = resolve_callee(vm, callee_word);
  if (!callee) {
    args.release(vm);
    return tl::unexpected(std::move(callee.error()));
  }
  if (callee->nd_recur) return nd_recursion_call(vm, frame, callee->nd_recur.get(), args);
  if (std::optional<CallResult> constructed = construct_or_bind(vm, frame, *callee, args)) return std::move(*constructed);
  if (callee->python) return python_call_step(vm, frame, host, callee->python.get(), args, nullptr);
  // The running frame is replaced in place: same position on `vm.frames`, same CallRecord.
  // Its handlers, caught exceptions and pending unwind belong to the function being left and go
  // with it, so a handler of the old function can never catch an error of the new one.
  const uint8_t discard_result = frame.discard_result;
  const std::size_t call_depth = frame.call_depth;
  std::optional<Value> kept_function_value;
  if (!callee->function_value) kept_function_value = frame.callee.take();
  // The call record names the code the frame was entered with: that code stays alive while
  // other code runs in the frame.
  CodeRef record_code;
  if (frame.rare_state && frame.rare_state->record_code) record_code = std::move(frame.rare_state->record_code);
  else if (frame.code != callee->code) record_code = frame.code;
  frame_restart(frame, std::move(callee->code), vm.struct_registry.get());
  if (record_code && record_code != frame.code) frame.rare().record_code = std::move(record_code);
  bind_call_arguments(vm, frame, args, nullptr);
  frame.closure = std::move(callee->scope);
  frame.callee = std::exchange(callee->function_value, std::nullopt);
  if (kept_function_value) frame.callee = kept_function_value;
  frame.discard_result = discard_result;
  frame.call_depth = call_depth;
  return with_super(vm, *callee, CallStep::Switched);
}

void resume_caller(VM& vm, Frame& running) {
  frame_exchange::release_returned(running, vm.struct_registry.get());
  vm.frames.pop_into(running);
  if (ValueStore* store = running.stack.store()) [[likely]]
    store->set_top(running.stack.limit());
  truncate_call_stack(vm, running);
}

namespace call_detail {

// A return into the module frame: its locals that mirror globals take the values the frames
// above it stored through the globals table (only those names: the cost follows the writes).
void refresh_module_locals(VM& vm, Frame& frame) {
  std::vector<std::string> written = std::exchange(vm.globals_written_above, {});
  if (!frame.code) return;
  for (const std::string& name : written) {
    auto at = frame.code->slotmap.find(name);
    if (at == frame.code->slotmap.end() || at->second >= frame.locals.size()) continue;
    auto it = vm.globals.find(name);
    if (it == vm.globals.end()) continue;
    Value old = frame.locals[at->second];
    frame.locals[at->second] = clone_value(it->second);
    release_vm_value(vm, old);
  }
}

bool return_into_handler(VM& vm, Frame& frame) { return unwind_frame(vm, frame, VMError(VMErrorKind::Return)); }

void deliver_returned(VM& vm, Frame& caller, Value value, bool discard) {
  if (!vm.pending_nd_stores.empty()) complete_nd_store(vm, value);
  if (discard) release_vm_value(vm, value);
  else caller.stack.push_back(value);
}

}  // namespace call_detail

}  // namespace velmor::vm
