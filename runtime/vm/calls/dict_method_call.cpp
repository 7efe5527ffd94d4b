#include "runtime/vm/calls/dict_method_call.h"

#include <array>
#include <utility>

#include "runtime/value/dict_key_hash.h"
#include "runtime/value/dict_tables.h"
#include "runtime/value/object_table.h"
#include "runtime/value/operand_visit.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/vm/calls/builtin_len.h"
#include "runtime/vm/instructions/global_refresh.h"

namespace velmor::vm {

namespace {

// The references an adapted call took off the stack (ObjectTable::try_take) given back after
// the call failed, its error kept pending over their going (a last reference may run Python
// code).
template <std::size_t N>
[[gnu::noinline, gnu::cold]] void drop_taken_after_failure(const std::array<PyObject*, N>& taken) {
  PyObject* type = nullptr;
  PyObject* error = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &error, &traceback);
  for (PyObject* object : taken) Py_DECREF(object);
  PyErr_Restore(type, error, traceback);
}

// dict.get on an exact dict with one or two argument words, which it releases.
CallResult dict_get(VM& vm, Frame& frame, const host::HostHandle& host, PyObject* object, Value* args,
                    std::size_t count) {
  const bool with_default = count == 2;
  // A default that is an int, a bool or nil would come back from Python as the same word: it
  // is given back as it is, without a Python object made for it.
  const bool plain_default = with_default && (args[1].is_int() || args[1].is_bool() || args[1].is_nil());
  // A handle key is read in place: its word holds the object until the words go, after the
  // lookup.
  PyRef key_owned;
  PyObject* key = nullptr;
  if (args[0].is(Tag::Handle)) {
    key = object_table().borrow(args[0].index());
  } else {
    key_owned = to_pyobject(args[0]);
    key = key_owned.get();
  }
  PyRef fallback = !with_default ? PyRef::borrow(Py_None) : plain_default ? PyRef() : to_pyobject(args[1]);
  auto release_args = [&] {
    for (std::size_t i = 0; i < count; ++i) release_vm_value(vm, args[i]);
  };
  if (!key || (with_default && !plain_default && !fallback)) {
    VMError error = pyerr_to_vm_error(PyError::fetch());
    release_args();
    return CallResult(tl::unexpected(std::move(error)));
  }
  // The key's own __hash__ and __eq__ may run Python code: the lookup counts as a call into
  // Python for the frame's globals.
  tl::expected<Value, VMError> result = call_into_python(vm, frame, host, [&]() -> tl::expected<Value, VMError> {
    PyObject* found = PyDict_GetItemWithError(object, key);  // borrowed
    if (!found && PyErr_Occurred()) return tl::unexpected(pyerr_to_vm_error(PyError::fetch()));
    if (!found && plain_default) return args[1];  // owns nothing: its release below is a no-op
    // Held while it converts: a float subclass may run Python code. The interpreter lock is
    // held, so the reference goes at once.
    PyObject* item = found ? found : fallback.get();
    Py_INCREF(item);
    tl::expected<Value, PyError> v = from_pyobject(item);
    Py_DECREF(item);
    if (!v) return tl::unexpected(pyerr_to_vm_error(std::move(v.error())));
    return *v;
  });
  release_args();
  if (!result) return CallResult(tl::unexpected(std::move(result.error())));
  frame.stack.push_back(*result);
  return CallResult(CallStep::Pushed);
}

// list.append on an exact list: no Python code runs, so no scope can change meanwhile.
CallResult list_append(VM& vm, Frame& frame, PyObject* list, Value item_word) {
  PyRef item = to_pyobject(item_word);
  const bool appended = item && PyList_Append(list, item.get()) == 0;
  item = PyRef();
  release_vm_value(vm, item_word);
  if (!appended) return CallResult(tl::unexpected(pyerr_to_vm_error(PyError::fetch())));
  frame.stack.push_back(kNil);
  return CallResult(CallStep::Pushed);
}

// dict.get straight off the stack: `key` is the key's object when its word is a handle (read
// in the same visit as the dict), else null. The common answers need one more visit, which
// stores the result and gives back the receiver and the arguments: a value found that is a
// plain handle object or a small int, or the default word itself when nothing is found (a
// handle, a number, a bool or nil is its own answer). Everything else takes dict_get's road.
CallResult dict_get_in_place(VM& vm, Frame& frame, const host::HostHandle& host, PyObject* dict, Value receiver,
                             PyObject* key, std::array<Value, 2>& args, std::size_t count) {
  const auto reusable = [](Value v) {
    return v.is(Tag::Handle) || !v.is_tagged() || v.is_int() || v.is_bool() || v.is_nil();
  };
  if (!key || (count == 2 && !reusable(args[1]))) {
    CallResult called = dict_get(vm, frame, host, dict, args.data(), count);
    release_vm_value(vm, receiver);
    return called;
  }
  // The key's own __hash__ and __eq__ (or those of a key already in the dict) may run Python
  // code: the lookup counts as a call into Python for the frame's globals.
  PyObject* found = nullptr;
  const uint64_t generation = read_scope_write_generation();
  found = PyDict_GetItemWithError(dict, key);  // borrowed
  Py_XINCREF(found);
  refresh_locals_from_globals(vm, frame, host, generation);
  Value result = kNil;
  bool store = false;
  bool default_taken = false;
  if (found) {
    if (is_plain_handle_object(found)) {
      store = true;
    } else if (found == Py_None) {
      result = kNil;
    } else if (!exact_small_int_word(found, result)) {
      tl::expected<Value, PyError> v = from_pyobject(found);
      Py_DECREF(found);
      found = nullptr;
      if (!v) {
        release_vm_value(vm, receiver);
        for (std::size_t i = 0; i < count; ++i) release_vm_value(vm, args[i]);
        return CallResult(tl::unexpected(pyerr_to_vm_error(std::move(v.error()))));
      }
      result = *v;
    }
  } else if (PyErr_Occurred()) {
    VMError error = pyerr_to_vm_error(PyError::fetch());
    release_vm_value(vm, receiver);
    for (std::size_t i = 0; i < count; ++i) release_vm_value(vm, args[i]);
    return CallResult(tl::unexpected(std::move(error)));
  } else if (count == 2) {
    result = args[1];  // the default's word is the answer: its reference moves to the result
    default_taken = true;
  }
  {
    ObjectTable::Visit visit(object_table());
    if (store) result = handle_value(visit.insert(PyRef::steal(found)));
    visit.release(receiver.index());
    for (std::size_t i = 0; i < count; ++i)
      if (args[i].is(Tag::Handle) && !(i == 1 && default_taken)) visit.release(args[i].index());
  }
  if (!store && found) Py_DECREF(found);
  frame.stack.push_back(result);
  return CallResult(CallStep::Pushed);
}

}  // namespace

std::optional<CallResult> exact_dict_method_call(VM& vm, Frame& frame, const host::HostHandle& host, PyObject* object,
                                                 std::string_view name, std::vector<Value>& args) {
  if (!PyDict_CheckExact(object) || (args.size() != 1 && args.size() != 2) || name != "get") return std::nullopt;
  CallResult called = dict_get(vm, frame, host, object, args.data(), args.size());
  args.clear();
  return called;
}

namespace {

// `list.append(item)` of an exact list in a single visit to the table: the list read, the item
// appended (an object of the table as it is, an immediate as the object made for it) and the
// words given back; the append runs no Python code (the list only takes a reference), and a
// freed receiver is dropped once the visit ends. True when done, the words spent; false, with
// nothing done, when the receiver is no exact list or the append failed for want of memory
// (the general road meets it again and reports it); empty, with nothing done, for an item the
// step does not make, a word that is no live handle and while the table trace is armed (whose
// events keep the separate visits' order): the caller's own road takes those.
std::optional<bool> append_in_one_visit(Value receiver, Value item) {
  const bool handle_item = item.is(Tag::Handle);
  PyObject* const made = handle_item ? nullptr : immediate_pyobject(item);
  if (!handle_item && !made) return std::nullopt;
  std::optional<bool> appended;
  {
    ObjectTable::Visit visit(object_table());
    PyObject* const list = visit.plain() ? visit.borrow(receiver.index()) : nullptr;
    PyObject* const object = handle_item && list ? visit.borrow(item.index()) : made;
    if (!list || !object) {
      appended = std::nullopt;
    } else if (!PyList_CheckExact(list)) {
      appended = false;
    } else if (PyList_Append(list, object) != 0) {
      PyErr_Clear();
      appended = false;
    } else {
      visit.release(receiver.index());
      if (handle_item) visit.release(item.index());
      appended = true;
    }
  }
  Py_XDECREF(made);  // the list holds its own reference
  return appended;
}

// A lookup of dict_get_in_one_visit that failed (the key's own __hash__ or __eq__ raised): the
// failure taken before the references held over the lookup go (which may run Python code), and
// the locals that mirror globals read again, as after a call into Python.
[[gnu::noinline, gnu::cold]] CallResult dict_get_failed(VM& vm, Frame& frame, const host::HostHandle& host,
                                                        uint64_t generation, PyObject* dict, PyObject* key) {
  VMError failure = pyerr_to_vm_error(PyError::fetch());
  Py_DECREF(key);
  Py_DECREF(dict);
  refresh_locals_from_globals(vm, frame, host, generation);
  return CallResult(tl::unexpected(std::move(failure)));
}

// `d.get(k)` and `d.get(k, default)` of an exact dict at a handle or small int key, the default a
// word that owns nothing: the receiver's and the key's words given back in the visit that reads
// them, each object held by a reference of its own over the lookup (a temporary key's slot freed
// inline), so that an answer that is a small int, a bool or None, or the default itself, takes
// no second visit. Empty, with nothing done, for other operands and while the table trace is armed.
std::optional<CallResult> dict_get_in_one_visit(VM& vm, Frame& frame, const host::HostHandle& host, std::size_t base,
                                                std::size_t argc) {
  OperandStack& stack = frame.stack;
  const Value receiver = stack[base];
  const Value key_word = stack[base + 1];
  const Value fallback = argc == 2 ? stack[base + 2] : kNil;
  const bool key_object = key_word.is(Tag::Handle);
  if ((!key_object && !key_word.is_int()) || value_detail::owns_reference(fallback)) return std::nullopt;
  PyObject* dict = nullptr;
  // An int key's object made before the visit (a small one is Python's own, shared).
  PyObject* key = key_object ? nullptr : int_key_object(key_word.as_int());
  if (!key_object && !key) {
    PyErr_Clear();  // the other road meets the same failure and reports it
    return std::nullopt;
  }
  // The table's one try first (ObjectTable::try_take: the common case in registers), then the
  // visit that decides every other case.
  const auto exact_dict = [](const auto& objects) { return PyDict_CheckExact(objects[0]); };
  std::array<PyObject*, 2> pair;
  std::array<PyObject*, 1> alone;
  if (key_object && object_table().try_take(std::array<uint32_t, 2>{receiver.index(), key_word.index()}, pair,
                                            exact_dict)) [[likely]] {
    dict = pair[0];
    key = pair[1];
  } else if (!key_object && object_table().try_take(std::array<uint32_t, 1>{receiver.index()}, alone, exact_dict))
      [[likely]] {
    dict = alone[0];
  } else {
    ObjectTable::Visit visit(object_table());
    dict = visit.plain() ? visit.borrow(receiver.index()) : nullptr;
    if (key_object && dict) key = visit.borrow(key_word.index());
    if (!dict || !key || !PyDict_CheckExact(dict)) {
      visit.end();
      if (!key_object) Py_XDECREF(key);
      return std::nullopt;
    }
    dict = visit.take_read(receiver.index());
    if (key_object) key = visit.take_read(key_word.index());
  }
  stack.resize(base);
  // The key's own __hash__ and __eq__ (or those of a key already in the dict), and the last
  // references given back, may run Python code: the lookup counts as a call into Python for the
  // frame's globals.
  const uint64_t generation = read_scope_write_generation();
  // An exact str or small int key is looked up by the hash it is known to have.
  const Py_hash_t hash = !key_object                 ? small_int_key_hash(key_word.as_int())
                         : PyUnicode_CheckExact(key) ? str_key_hash(key)
                                                     : -1;
  PyObject* found = hash == -1                       ? PyDict_GetItemWithError(dict, key)
                    : key_object && PyUnicode_CheckExact(key) ? velmor_dict_str_item(dict, key, hash)
                                                      : _PyDict_GetItem_KnownHash(dict, key, hash);  // borrowed
  if (!found && PyErr_Occurred()) [[unlikely]]
    return dict_get_failed(vm, frame, host, generation, dict, key);
  Py_XINCREF(found);
  Py_DECREF(key);
  Py_DECREF(dict);
  refresh_locals_from_globals(vm, frame, host, generation);
  Value result = fallback;
  // A small int is tested first: the commonest answer (a dict of counts).
  if (found && !exact_small_int_word(found, result)) {
    if (found == Py_None) {
      result = kNil;
    } else if (is_plain_handle_object(found)) {
      result = handle_value(object_table().insert(PyRef::steal(found)));
      found = nullptr;
    } else {
      tl::expected<Value, PyError> converted = from_pyobject(found);
      Py_DECREF(found);
      if (!converted) return CallResult(tl::unexpected(pyerr_to_vm_error(std::move(converted.error()))));
      found = nullptr;
      result = *converted;
    }
  }
  Py_XDECREF(found);
  frame.stack.push_back(result);
  return CallResult(CallStep::Pushed);
}

// The outcome of append_handle_item: done (the words spent, nil pushed), failed (the words
// spent as well, the failure pending in Python for the caller to fetch), or refused, with
// nothing done. A small result: the callers build their CallResult in place.
enum class Appended : uint8_t { Done, Failed, Refused };

// `xs.append(item)` of a handle item onto an exact list, the receiver and the item on top of the
// frame's stack: the two words taken in the table's one try (ObjectTable::try_take, the common
// case in registers, ahead of container_call_in_place's larger frame), the item appended (no
// Python code runs: the list takes a reference), then the references dropped (a failed
// append's error, out of memory, kept pending over their going). Refused where the try refuses
// (a list appended to itself, the trace armed, another receiver).
[[gnu::noinline, gnu::flatten]] Appended append_handle_item(Frame& frame) {
  OperandStack& stack = frame.stack;
  const std::size_t depth = stack.size();
  if (depth < 2) return Appended::Refused;
  const Value receiver = stack[depth - 2];
  const Value item = stack[depth - 1];
  std::array<PyObject*, 2> taken;
  if (!receiver.is(Tag::Handle) || !item.is(Tag::Handle) ||
      !object_table().try_take(std::array<uint32_t, 2>{receiver.index(), item.index()}, taken,
                               [](const std::array<PyObject*, 2>& objects) { return PyList_CheckExact(objects[0]); }))
    return Appended::Refused;
  stack.pop_back();
  stack.pop_back();
  if (PyList_Append(taken[0], taken[1]) != 0) [[unlikely]] {
    PyObject* type = nullptr;
    PyObject* error = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &error, &traceback);
    Py_DECREF(taken[1]);
    Py_DECREF(taken[0]);
    PyErr_Restore(type, error, traceback);
    return Appended::Failed;
  }
  Py_DECREF(taken[1]);
  Py_DECREF(taken[0]);
  stack.push_back(kNil);
  return Appended::Done;
}

// exact_container_method_call once the method is known to be `get` (else `append`, with one
// argument).
// Flattened: the table visits' steps go inline (a record appended to a list and read back by
// get: 5,137 to 5,099 instructions per record).
[[gnu::flatten]] std::optional<CallResult> container_call_in_place(VM& vm, Frame& frame, const host::HostHandle& host,
                                                                   bool get, std::size_t argc) {
  OperandStack& stack = frame.stack;
  if (stack.size() < argc + 1) return std::nullopt;
  const std::size_t base = stack.size() - argc - 1;
  const Value receiver = stack[base];
  if (!receiver.is(Tag::Handle)) return std::nullopt;
  if (!get) {
    if (std::optional<bool> appended = append_in_one_visit(receiver, stack[base + 1])) {
      if (!*appended) return std::nullopt;
      stack.resize(base);
      frame.stack.push_back(kNil);
      return CallResult(CallStep::Pushed);
    }
  } else if (std::optional<CallResult> called = dict_get_in_one_visit(vm, frame, host, base, argc)) {
    return called;
  }
  // The receiver and a handle key (or item) read in one visit; their words hold the objects
  // until they are released, after the call.
  const std::array<Value, 2> words{receiver, stack[base + 1]};
  const auto [object, key] = borrow_handle_objects(words);
  if (!object || !(get ? PyDict_CheckExact(object) : PyList_CheckExact(object))) return std::nullopt;
  std::array<Value, 2> args{};
  for (std::size_t i = 0; i < argc; ++i) args[i] = stack[base + 1 + i];
  if (!get && key) {
    // A handle item is appended as it is (no Python code runs: the list takes a reference),
    // and the list's and the item's words are given back in one more visit.
    if (PyList_Append(object, key) != 0) {
      PyErr_Clear();  // out of memory with the list unchanged: the general road reports it
      return std::nullopt;
    }
    stack.resize(base);
    release_handle_words(words);
    frame.stack.push_back(kNil);
    return CallResult(CallStep::Pushed);
  }
  stack.resize(base);
  if (get) return dict_get_in_place(vm, frame, host, object, receiver, key, args, argc);
  CallResult called = list_append(vm, frame, object, args[0]);
  release_vm_value(vm, receiver);
  return called;
}

// `xs.append(item)` of an item that is a number, a bool or nil (`xs.append(i)`) onto an exact
// list: the item's object made first (a small int is Python's own, shared), the list taken in
// the table's one try (ObjectTable::try_take), the item appended (no Python code runs: the list
// takes a reference of its own) and both references dropped, nil pushed without a table slot.
// Refused, with nothing done, where the try refuses (the trace armed, another receiver) and for
// an item whose object could not be made (the general road meets the failure and reports it).
[[gnu::noinline, gnu::flatten]] Appended append_number_item(Frame& frame) {
  OperandStack& stack = frame.stack;
  const std::size_t depth = stack.size();
  if (depth < 2) return Appended::Refused;
  const Value receiver = stack[depth - 2];
  if (!receiver.is(Tag::Handle)) return Appended::Refused;
  PyObject* const item = immediate_pyobject(stack[depth - 1]);
  if (!item) return Appended::Refused;
  std::array<PyObject*, 1> list;
  if (!object_table().try_take(std::array<uint32_t, 1>{receiver.index()}, list,
                               [](const std::array<PyObject*, 1>& objects) { return PyList_CheckExact(objects[0]); }))
      [[unlikely]] {
    Py_DECREF(item);  // a number, a bool or None: its going runs nothing
    return Appended::Refused;
  }
  stack.pop_back();  // the item's word owns nothing
  stack.pop_back();
  const bool failed = PyList_Append(list[0], item) != 0;
  Py_DECREF(item);
  if (failed) [[unlikely]] {
    drop_taken_after_failure(list);
    return Appended::Failed;
  }
  Py_DECREF(list[0]);
  stack.push_back(kNil);
  return Appended::Done;
}

// `xs.append(item)` answered in place: append_handle_item or append_number_item first,
// container_call_in_place for what they refuse. Out of line, so that the callers' other calls
// keep their frames.
[[gnu::noinline]] std::optional<CallResult> list_append_in_place(VM& vm, Frame& frame, const host::HostHandle& host) {
  const bool handle_item = !frame.stack.empty() && frame.stack.back().is(Tag::Handle);
  if (const Appended appended = handle_item ? append_handle_item(frame) : append_number_item(frame);
      appended != Appended::Refused) [[likely]] {
    if (appended == Appended::Failed) [[unlikely]]
      return CallResult(tl::unexpected(pyerr_to_vm_error(PyError::fetch())));
    return CallResult(CallStep::Pushed);
  }
  return container_call_in_place(vm, frame, host, false, 1);
}

// list.append and dict.get, looked up once: the calls container_call_in_place answers.
struct InPlaceDescriptors {
  PyObject* list_append = nullptr;
  PyObject* dict_get = nullptr;
};

PyObject* type_descriptor(PyTypeObject* type, const char* name) {
  PyRef key = PyRef::steal(PyUnicode_InternFromString(name));
  if (!key) {
    PyErr_Clear();
    return nullptr;
  }
  return _PyType_Lookup(type, key.get());  // borrowed: the type's dictionary never changes
}

const InPlaceDescriptors& in_place_descriptors() {
  static const InPlaceDescriptors found{type_descriptor(&PyList_Type, "append"),
                                        type_descriptor(&PyDict_Type, "get")};
  return found;
}

}  // namespace

std::optional<CallResult> exact_container_method_call(VM& vm, Frame& frame, const host::HostHandle& host,
                                                      std::string_view name, std::size_t argc) {
  if (argc == 0 || argc > 2) return std::nullopt;
  const bool get = name == "get";
  if (!get && (argc != 1 || name != "append")) return std::nullopt;
  if (!get) return list_append_in_place(vm, frame, host);
  return container_call_in_place(vm, frame, host, get, argc);
}

namespace {

constexpr std::size_t kBuiltinMethodArgs = 7;

// The built-in types whose methods are all C code: no instance dictionary can shadow a method,
// and no Velmor struct, plugin object or proxy is one of them.
bool is_builtin_receiver(PyTypeObject* type) {
  return type == &PyUnicode_Type || type == &PyList_Type || type == &PyDict_Type || type == &PyTuple_Type ||
         type == &PySet_Type || type == &PyFrozenSet_Type || type == &PyBytes_Type || type == &PyByteArray_Type;
}

// `method`, a method descriptor called the way `how` says, on args[0] (of the descriptor's type)
// and the n - 1 arguments after it: its C function called as the descriptor's own vectorcall
// calls it, with the same recursion check, for the common calling conventions; any other (or a
// count the convention refuses, whose error the descriptor's vectorcall reports) through
// vectorcall (args[-1] is room it may use). Inline into the adapted calls, whose `n` is known
// there: out of line its frame and tests cost every method call about twenty instructions.
[[gnu::always_inline]] inline PyObject* call_descriptor_as(PyObject* method, DescriptorCall how, PyObject* const* args,
                                                           std::size_t n) {
  const bool direct = how == DescriptorCall::Fast || how == DescriptorCall::FastKeywords ||
                      (how == DescriptorCall::NoArgs && n == 1) || (how == DescriptorCall::OneArg && n == 2);
  if (!direct) return PyObject_Vectorcall(method, args, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
  const PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(method)->d_method;
  PyObject* self = args[0];
  const auto count = static_cast<Py_ssize_t>(n - 1);
  PyObject* out = nullptr;
  if (how == DescriptorCall::Fast)
    out = reinterpret_cast<_PyCFunctionFast>(reinterpret_cast<void (*)()>(def->ml_meth))(self, args + 1, count);
  else if (how == DescriptorCall::FastKeywords)
    out = reinterpret_cast<_PyCFunctionFastWithKeywords>(reinterpret_cast<void (*)()>(def->ml_meth))(self, args + 1,
                                                                                                     count, nullptr);
  else
    out = def->ml_meth(self, how == DescriptorCall::OneArg && n == 2 ? args[1] : nullptr);
  Py_LeaveRecursiveCall();
  return out;
}

PyObject* call_descriptor(PyObject* method, PyObject* const* args, std::size_t n) {
  return call_descriptor_as(method, descriptor_call_of(method), args, n);
}

// call_descriptor_as out of line, for the first call of one number argument: inline there, it
// grew that call's frame by more than it saved (indexcount 2,004 instructions a unit against
// 1,974).
[[gnu::noinline]] PyObject* call_descriptor_outlined(PyObject* method, DescriptorCall how, PyObject* const* args,
                                                     std::size_t n) {
  return call_descriptor_as(method, how, args, n);
}

// call_descriptor_as (out of line with `Outlined`), then, when the site chains a second call and
// the result is of its receiver type, that call on the result, whose instruction the frame steps
// over (`chained` says so). The result's reference, or null with the error pending. Inline into
// each adapted call: out of line its frame cost a chained call about 30 instructions
// (wordmethods 2,829 instructions a word against 2,800).
template <bool Outlined = false>
[[gnu::always_inline]] inline PyObject* call_then_chained(PyObject* method, DescriptorCall how, PyObject* const* args,
                                                        std::size_t n, const ChainedMethod* then, bool& chained,
                                                        Frame& frame) {
  PyObject* first =
      Outlined ? call_descriptor_outlined(method, how, args, n) : call_descriptor_as(method, how, args, n);
  if (!first || !then || Py_TYPE(first) != then->type) return first;
  chained = true;
  ++frame.ip;
  std::array<PyObject*, 2> inner{nullptr, first};
  PyObject* next = call_descriptor_as(then->method, then->how, inner.data() + 1, 1);
  Py_DECREF(first);  // the interpreter lock is held: the methods ran under it
  return next;
}

// The handles among the first `n` operand words (the receiver, then the arguments) borrowed in
// one visit, into items[1..n] (items[0] is vectorcall's room): the words hold the objects until
// they are released, after the call. Other entries are left as they are.
template <std::size_t W, std::size_t I>
inline void borrow_operand_handles(const std::array<Value, W>& words, std::array<PyObject*, I>& items,
                                   std::size_t n) {
  ObjectTable::Visit visit(object_table());
  for (std::size_t i = 0; i < n; ++i)
    if (words[i].is(Tag::Handle)) items[i + 1] = visit.borrow(words[i].index());
}

// The arguments among the first `n` operands that are no handles converted to new references
// into their items: false when a conversion failed (its error is set; the items converted
// before it hold their references, a failed one null).
template <std::size_t W, std::size_t I>
inline bool convert_other_operands(const std::array<Value, W>& words, std::array<PyObject*, I>& items,
                                   std::size_t n) {
  bool converted = true;
  for (std::size_t i = 1; i < n; ++i) {
    if (words[i].is(Tag::Handle)) continue;
    items[i + 1] = to_pyobject(words[i]).release();
    converted = converted && items[i + 1];
  }
  return converted;
}

// The references taken off the stack given back inside the call into Python that made `called`
// (a last one may run Python code), after a failure with its error kept pending.
template <std::size_t N>
inline PyObject* drop_taken(PyObject* called, const std::array<PyObject*, N>& taken) {
  if (!called) [[unlikely]] {
    drop_taken_after_failure(taken);
    return called;
  }
  for (PyObject* object : taken) Py_DECREF(object);
  return called;
}

// The result of an adapted call (its reference, null with the error pending) pushed as its word:
// a plain handle object or bytes stored in one table operation, a small int, a bool or None made
// at once (`s.find(t)`, `s.startswith(p)`), anything else converted.
[[gnu::always_inline]] inline CallResult push_taken_result(Frame& frame, PyObject* out) {
  if (!out) [[unlikely]]
    return CallResult(tl::unexpected(pyerr_to_vm_error(PyError::fetch())));
  if (is_plain_handle_object(out)) [[likely]] {
    frame.stack.push_back(handle_value(object_table().insert(PyRef::steal(out))));
    return CallResult(CallStep::Pushed);
  }
  if (Value word = kNil; out == Py_None || out == Py_True || out == Py_False || exact_small_int_word(out, word))
      [[likely]] {
    if (out != Py_None && !PyLong_CheckExact(out)) word = value_from_bool(out == Py_True);
    Py_DECREF(out);  // None, a bool or an int: its going runs nothing
    frame.stack.push_back(word);
    return CallResult(CallStep::Pushed);
  }
  if (PyBytes_CheckExact(out)) {
    frame.stack.push_back(handle_value(object_table().insert(PyRef::steal(out))));
    return CallResult(CallStep::Pushed);
  }
  tl::expected<Value, PyError> result = from_pyobject(out);
  Py_DECREF(out);  // the interpreter lock is held: the method just ran under it
  if (!result) return CallResult(tl::unexpected(pyerr_to_vm_error(std::move(result.error()))));
  frame.stack.push_back(*result);
  return CallResult(CallStep::Pushed);
}

// call_adapted_with_one_handle's common case once the receiver and the argument are taken off
// the stack with a reference each (`taken`; their words are spent): the call (and the one
// chained after it, as call_then_chained runs it), then the references given back inside the
// same call into Python, and the result stored in one table operation.
CallResult call_adapted_on_taken(VM& vm, Frame& frame, const host::HostHandle& host, PyObject* method,
                                 DescriptorCall how, const std::array<PyObject*, 2>& taken, const ChainedMethod* then,
                                 bool& chained) {
  const std::array<PyObject*, 3> items{nullptr, taken[0], taken[1]};  // items[0]: room for vectorcall
  PyObject* out = call_into_python(vm, frame, host, [&] {
    return drop_taken(call_then_chained(method, how, items.data() + 1, 2, then, chained, frame), taken);
  });
  return push_taken_result(frame, out);
}

// The adapted call of one argument that is a number, a bool or nil (`xs.index(2)`,
// `xs.count(1)`, `s.ljust(10)`): the argument's object made straight from its word (a small int
// is Python's own, shared), the receiver taken in the table's one try (ObjectTable::try_take),
// then call_adapted_on_taken's call, with the argument's reference given back with the
// receiver's. Where the try refuses (another type, the trace armed) or the argument is no such
// word, call_adapted_descriptor's answer: returned from here, the result is built in the
// caller's place once, not moved out of a second one.
std::optional<CallResult> call_adapted_descriptor(VM& vm, Frame& frame, const host::HostHandle& host,
                                                  PyTypeObject* type, PyObject* method, DescriptorCall how,
                                                  std::size_t argc, const ChainedMethod* then, bool& chained);

// immediate_pyobject for a method's argument, which is most often an int the interpreter caches
// (`xs.index(2)`, `s.ljust(10)`, `d.get(k, 0)`): that int's cached object taken without a call
// (about 40 instructions a unit fewer on indexcount; for the items of list.append, mostly larger
// ints, the test cost more than it saved: appendint 727 to 735).
inline PyObject* argument_object(Value v) {
  if (!v.is_int()) return immediate_pyobject(v);
  PyObject* const made = int_key_object(v.as_int());
  if (!made) PyErr_Clear();  // the general road meets the failure again and reports it
  return made;
}

std::optional<CallResult> call_adapted_with_one_number(VM& vm, Frame& frame, const host::HostHandle& host,
                                                       PyTypeObject* type, PyObject* method, DescriptorCall how,
                                                       const ChainedMethod* then, bool& chained) {
  OperandStack& stack = frame.stack;
  const Value receiver = stack.end()[-2];
  PyObject* const argument = receiver.is(Tag::Handle) ? argument_object(stack.back()) : nullptr;
  if (!argument) return call_adapted_descriptor(vm, frame, host, type, method, how, 1, then, chained);
  std::array<PyObject*, 1> alone;
  if (!object_table().try_take(std::array<uint32_t, 1>{receiver.index()}, alone,
                               [type](const std::array<PyObject*, 1>& objects) { return Py_TYPE(objects[0]) == type; }))
      [[unlikely]] {
    Py_DECREF(argument);  // a number, a bool or None: its going runs nothing
    return call_adapted_descriptor(vm, frame, host, type, method, how, 1, then, chained);
  }
  stack.pop_back();  // the argument's word owns nothing
  stack.pop_back();
  const std::array<PyObject*, 2> taken{alone[0], argument};
  const std::array<PyObject*, 3> items{nullptr, alone[0], argument};  // items[0]: room for vectorcall
  PyObject* out = call_into_python(vm, frame, host, [&] {
    return drop_taken(call_then_chained<true>(method, how, items.data() + 1, 2, then, chained, frame), taken);
  });
  // A small int (`xs.index(2)`, `xs.count(1)`) and None (`xs.remove(1.5)`) are words of their
  // own, pushed without a table slot or the general conversion.
  if (Value word = kNil; out && (out == Py_None || exact_small_int_word(out, word))) [[likely]] {
    Py_DECREF(out);  // None or an int: its going runs nothing
    stack.push_back(word);
    return CallResult(CallStep::Pushed);
  }
  return push_taken_result(frame, out);
}

// call_adapted_without_arguments where the table's one try refused: the receiver (and a callee
// `len` under it) borrowed in a visit, their words holding them over the call.
std::optional<CallResult> call_visited_without_arguments(VM& vm, Frame& frame, const host::HostHandle& host,
                                                         PyTypeObject* type, PyObject* method, DescriptorCall how,
                                                         bool* len_chained);

// call_adapted_without_arguments' common case: the receiver (and, with `len` after, the callee
// under it) taken in the table's one try, so that the call's result is stored, or its size
// pushed, without a second visit. Where the try refuses (another type, a callee that is not
// `len`, the trace armed), call_visited_without_arguments' answer, returned from here so that
// the result is built once in the caller's place.
std::optional<CallResult> call_taken_without_arguments(VM& vm, Frame& frame, const host::HostHandle& host,
                                                       PyTypeObject* type, PyObject* method, DescriptorCall how,
                                                       bool* len_chained) {
  OperandStack& stack = frame.stack;
  const Value receiver = stack.back();
  const Value callee = len_chained && stack.size() > 1 ? stack.end()[-2] : kNil;
  // taken[0] is the callee, taken[1] the receiver.
  std::array<PyObject*, 2> taken;
  if (PyObject* const len_function = callee.is(Tag::Handle) ? builtin_len_function() : nullptr;
      len_function && object_table().try_take(std::array<uint32_t, 2>{callee.index(), receiver.index()}, taken,
                                              [type, len_function](const std::array<PyObject*, 2>& objects) {
                                                return objects[0] == len_function && Py_TYPE(objects[1]) == type;
                                              })) {
    stack.pop_back();
    stack.pop_back();
    const std::array<PyObject*, 2> items{nullptr, taken[1]};  // items[0]: room for vectorcall
    const std::array<PyObject*, 1> receiver_taken{taken[1]};
    PyObject* out = call_into_python(vm, frame, host, [&] {
      return drop_taken(call_descriptor_as(method, how, items.data() + 1, 1), receiver_taken);
    });
    Py_ssize_t size = 0;
    if (out && builtin_result_size(out, size) && word::fits_small_int(static_cast<int64_t>(size))) [[likely]] {
      // The result's size answers the `len` after it; the callee (the builtin, which its module
      // keeps) and the result go without running anything.
      Py_DECREF(out);
      Py_DECREF(taken[0]);
      *len_chained = true;
      ++frame.ip;
      stack.push_back(small_int(static_cast<int64_t>(size)));
      return CallResult(CallStep::Pushed);
    }
    // The callee stays for the Call after, as a word of its own.
    stack.push_back(handle_value(object_table().insert(PyRef::steal(taken[0]))));
    return push_taken_result(frame, out);
  }
  std::array<PyObject*, 1> alone;
  if (!object_table().try_take(std::array<uint32_t, 1>{receiver.index()}, alone,
                               [type](const std::array<PyObject*, 1>& objects) { return Py_TYPE(objects[0]) == type; }))
    return call_visited_without_arguments(vm, frame, host, type, method, how, len_chained);
  stack.pop_back();
  const std::array<PyObject*, 2> items{nullptr, alone[0]};  // items[0]: room for vectorcall
  PyObject* out = call_into_python(
      vm, frame, host, [&] { return drop_taken(call_descriptor_as(method, how, items.data() + 1, 1), alone); });
  return push_taken_result(frame, out);
}

// The adapted call without arguments and without a method call chained after it (`s.upper()`,
// `xs.pop()`, `d.keys()`), the commonest: call_adapted_descriptor's steps for the receiver alone,
// without its arrays and its walks over the arguments (about 60 instructions a call fewer).
// With `len_chained`, a Call of `len` right after (ChainedMethod) is answered with it when the
// callee under the receiver is the builtin `len` and the result has an exact size, and
// *len_chained tells whether it was.
std::optional<CallResult> call_adapted_without_arguments(VM& vm, Frame& frame, const host::HostHandle& host,
                                                         PyTypeObject* type, PyObject* method, DescriptorCall how,
                                                         bool* len_chained) {
  OperandStack& stack = frame.stack;
  if (stack.empty() || !stack.back().is(Tag::Handle)) return std::nullopt;
  return call_taken_without_arguments(vm, frame, host, type, method, how, len_chained);
}

std::optional<CallResult> call_visited_without_arguments(VM& vm, Frame& frame, const host::HostHandle& host,
                                                         PyTypeObject* type, PyObject* method, DescriptorCall how,
                                                         bool* len_chained) {
  OperandStack& stack = frame.stack;
  const std::array<Value, 1> receiver{stack.back()};
  std::array<PyObject*, 2> items{};  // items[0]: room for vectorcall
  Value len_word = kNil;
  {
    ObjectTable::Visit visit(object_table());
    items[1] = visit.borrow(receiver[0].index());
    if (const Value callee = len_chained && stack.size() > 1 ? stack.end()[-2] : kNil; callee.is(Tag::Handle)) {
      PyObject* const len_function = builtin_len_function();
      if (len_function && visit.borrow(callee.index()) == len_function) len_word = callee;
    }
  }
  if (!items[1] || Py_TYPE(items[1]) != type) return std::nullopt;
  stack.pop_back();
  // The receiver's word holds the object until it is released, after the call.
  PyObject* out = call_into_python(vm, frame, host, [&] { return call_descriptor_as(method, how, items.data() + 1, 1); });
  if (!out) {
    VMError error = pyerr_to_vm_error(PyError::fetch());
    release_handle_words(receiver);
    return CallResult(tl::unexpected(std::move(error)));
  }
  std::optional<Value> word;
  Py_ssize_t size = 0;
  const bool len_of =
      len_word.is(Tag::Handle) && builtin_result_size(out, size) && word::fits_small_int(static_cast<int64_t>(size));
  {
    ObjectTable::Visit visit(object_table());
    word = len_of ? small_int(static_cast<int64_t>(size)) : word_within_visit(visit, out);
    visit.release(receiver[0].index());
    // In the order the call of `len` gives them back: its argument (below), then the callee.
    if (len_of) visit.release(len_word.index());
  }
  tl::expected<Value, PyError> result = word ? tl::expected<Value, PyError>(*word) : from_pyobject(out);
  Py_DECREF(out);  // the interpreter lock is held: the method just ran under it
  if (!result) return CallResult(tl::unexpected(pyerr_to_vm_error(std::move(result.error()))));
  if (len_of) {
    stack.pop_back();  // the callee's word, given back above
    *len_chained = true;
    ++frame.ip;
  }
  stack.push_back(*result);
  return CallResult(CallStep::Pushed);
}

// The adapted call of one argument that is a handle, like the receiver (`w.strip(",.;")`,
// `s.startswith(p)`, `"-".join(parts)`), the commonest call with arguments: the steps of
// call_adapted_descriptor for two handle words, without its arrays and walks. Nothing, with the
// stack untouched, for a receiver of another type or a handle that is no longer live.
std::optional<CallResult> call_adapted_with_one_handle(VM& vm, Frame& frame, const host::HostHandle& host,
                                                       PyTypeObject* type, PyObject* method, DescriptorCall how,
                                                       const ChainedMethod* then, bool& chained) {
  OperandStack& stack = frame.stack;
  const std::array<Value, 2> words{stack.end()[-2], stack.back()};  // the receiver, the argument
  if (!words[0].is(Tag::Handle)) return std::nullopt;
  // The common case first: the two words taken in the table's one try (ObjectTable::try_take),
  // so that the visit after the call stores the result alone.
  std::array<PyObject*, 2> taken;
  if (object_table().try_take(std::array<uint32_t, 2>{words[0].index(), words[1].index()}, taken,
                              [type](const std::array<PyObject*, 2>& objects) { return Py_TYPE(objects[0]) == type; }))
      [[likely]] {
    stack.pop_back();
    stack.pop_back();
    return call_adapted_on_taken(vm, frame, host, method, how, taken, then, chained);
  }
  std::array<PyObject*, 3> items{};  // items[0]: room for vectorcall
  {
    ObjectTable::Visit visit(object_table());
    items[1] = visit.borrow(words[0].index());
    items[2] = visit.borrow(words[1].index());
  }
  if (!items[1] || !items[2] || Py_TYPE(items[1]) != type) return std::nullopt;
  stack.pop_back();
  stack.pop_back();
  // The words hold the objects until they are released, after the call. The next call, when it
  // runs, runs on the result where it is, as call_adapted_descriptor runs it.
  PyObject* out = call_into_python(
      vm, frame, host, [&] { return call_then_chained(method, how, items.data() + 1, 2, then, chained, frame); });
  if (!out) {
    VMError error = pyerr_to_vm_error(PyError::fetch());
    release_handle_words(words);
    return CallResult(tl::unexpected(std::move(error)));
  }
  std::optional<Value> word;
  {
    ObjectTable::Visit visit(object_table());
    word = word_within_visit(visit, out);
    visit.release(words[0].index());
    visit.release(words[1].index());
  }
  tl::expected<Value, PyError> result = word ? tl::expected<Value, PyError>(*word) : from_pyobject(out);
  Py_DECREF(out);  // the interpreter lock is held: the method just ran under it
  if (!result) return CallResult(tl::unexpected(pyerr_to_vm_error(std::move(result.error()))));
  stack.push_back(*result);
  return CallResult(CallStep::Pushed);
}

// The adapted call of at most two arguments on a receiver of exactly `type`: the receiver and
// the handle arguments borrowed in one visit (their words hold them until they are released,
// after the call), the C function called the way the site remembered, and the result's word
// stored (a plain object) or made in place (a small int, a bool, nil, a float) while the
// operands' handles are given back, in one more visit. The descriptor lives as long as the
// process: no reference of it is taken. Nothing, with the stack untouched, for a receiver of
// another type or a handle that is no longer live.
std::optional<CallResult> call_adapted_descriptor(VM& vm, Frame& frame, const host::HostHandle& host,
                                                  PyTypeObject* type, PyObject* method, DescriptorCall how,
                                                  std::size_t argc, const ChainedMethod* then, bool& chained) {
  constexpr std::size_t kRoom = 2;
  OperandStack& stack = frame.stack;
  if (argc > kRoom || stack.size() < argc + 1) return std::nullopt;
  const std::size_t n = argc + 1;
  const Value* top = stack.end() - n;
  if (!top[0].is(Tag::Handle)) return std::nullopt;
  std::array<Value, kRoom + 1> words{kNil, kNil, kNil};  // nil: no handle, owns nothing
  std::array<PyObject*, kRoom + 2> items{};              // items[0]: room for vectorcall
  for (std::size_t i = 0; i < n; ++i) words[i] = top[i];
  borrow_operand_handles(words, items, n);
  if (!items[1] || Py_TYPE(items[1]) != type) return std::nullopt;
  for (std::size_t i = 1; i < n; ++i)
    if (words[i].is(Tag::Handle) && !items[i + 1]) return std::nullopt;
  for (std::size_t i = 0; i < n; ++i) stack.pop_back();
  // Arguments that are all handles (or none: `s.lower()`) leave nothing else to give back.
  bool others = false;
  for (std::size_t i = 1; i < n; ++i) others = others || !words[i].is(Tag::Handle);
  const bool converted = !others || convert_other_operands(words, items, n);
  // The operands other than handles: their converted objects, then the words' own references.
  const auto release_others = [&] {
    if (!others) return;
    for (std::size_t i = 1; i < n; ++i)
      if (!words[i].is(Tag::Handle)) Py_XDECREF(items[i + 1]);
    for (std::size_t i = 1; i < n; ++i)
      if (!words[i].is(Tag::Handle) && value_detail::owns_reference(words[i])) release_vm_value(vm, words[i]);
  };
  // The next call, when it runs, runs on the result where it is, inside the same call into
  // Python (it reads no local of the frame); its error is reported at its own instruction.
  PyObject* out = converted ? call_into_python(vm, frame, host,
                                                [&] {
                                                  return call_then_chained(method, how, items.data() + 1, n, then,
                                                                           chained, frame);
                                                })
                            : nullptr;
  if (!out) {
    VMError error = pyerr_to_vm_error(PyError::fetch());
    release_handle_words(words);
    release_others();
    return CallResult(tl::unexpected(std::move(error)));
  }
  std::optional<Value> word;
  {
    ObjectTable::Visit visit(object_table());
    word = word_within_visit(visit, out);
    for (Value w : words)
      if (w.is(Tag::Handle)) visit.release(w.index());
  }
  tl::expected<Value, PyError> result = word ? tl::expected<Value, PyError>(*word) : from_pyobject(out);
  Py_DECREF(out);  // the interpreter lock is held: the method just ran under it
  release_others();
  if (!result) return CallResult(tl::unexpected(pyerr_to_vm_error(std::move(result.error()))));
  stack.push_back(*result);
  return CallResult(CallStep::Pushed);
}

// The call of `method`, a method descriptor of `type`, on the receiver and the `argc`
// arguments on the stack, when the receiver's type is exactly `type` (null: any type
// is_builtin_receiver accepts, with the descriptor looked up by `name`). Nothing, with the stack
// untouched, otherwise.
// `Room` is the most arguments the call's arrays hold: the common calls of at most two
// arguments walk and clear arrays of their own size only.
template <std::size_t Room>
std::optional<CallResult> call_method_descriptor(VM& vm, Frame& frame, const host::HostHandle& host,
                                                 PyTypeObject* type, PyObject* method, PyObject* name,
                                                 std::size_t argc) {
  OperandStack& stack = frame.stack;
  if (argc > Room || stack.size() < argc + 1) return std::nullopt;
  const std::size_t base = stack.size() - argc - 1;
  if (!stack[base].is(Tag::Handle)) return std::nullopt;
  // items[0] is the room vectorcall may use; items[1] the receiver, then the arguments. The
  // receiver and the handle arguments are borrowed in one visit (their words hold them until
  // they are released, after the call); other arguments are converted to new references.
  std::array<PyObject*, Room + 2> items{};
  std::array<Value, Room + 1> words{};
  const std::size_t n = argc + 1;
  for (std::size_t i = 0; i < n; ++i) words[i] = stack[base + i];
  borrow_operand_handles(words, items, n);
  PyObject* receiver = items[1];
  if (!receiver || (type ? Py_TYPE(receiver) != type : !is_builtin_receiver(Py_TYPE(receiver)))) return std::nullopt;
  for (std::size_t i = 1; i < n; ++i)
    if (words[i].is(Tag::Handle) && !items[i + 1]) return std::nullopt;
  if (!method) {
    method = _PyType_Lookup(Py_TYPE(receiver), name);  // borrowed; no error set
    if (!method || Py_TYPE(method) != &PyMethodDescr_Type) return std::nullopt;
  }
  stack.resize(base);
  Py_INCREF(method);
  const bool converted = convert_other_operands(words, items, n);
  const auto release_words = [&] {
    for (std::size_t i = 1; i < n; ++i)
      if (!words[i].is(Tag::Handle)) Py_XDECREF(items[i + 1]);
    Py_DECREF(method);
    release_handle_words(words);
    for (std::size_t i = 0; i < n; ++i)
      if (!words[i].is(Tag::Handle)) release_vm_value(vm, words[i]);
  };
  if (!converted) {
    VMError error = pyerr_to_vm_error(PyError::fetch());
    release_words();
    return CallResult(tl::unexpected(std::move(error)));
  }
  PyRef out = call_into_python(vm, frame, host, [&] { return PyRef::steal(call_descriptor(method, items.data() + 1, n)); });
  if (!out) {
    VMError error = pyerr_to_vm_error(PyError::fetch());
    release_words();
    return CallResult(tl::unexpected(std::move(error)));
  }
  // The result is stored and the receiver's and the arguments' handles given back in one visit.
  tl::expected<Value, PyError> result = result_releasing_handles(out.get(), words);
  out = PyRef();
  for (std::size_t i = 1; i < n; ++i)
    if (!words[i].is(Tag::Handle)) Py_XDECREF(items[i + 1]);
  Py_DECREF(method);
  for (std::size_t i = 0; i < n; ++i)
    if (!words[i].is(Tag::Handle)) release_vm_value(vm, words[i]);
  if (!result) return CallResult(tl::unexpected(pyerr_to_vm_error(std::move(result.error()))));
  frame.stack.push_back(*result);
  return CallResult(CallStep::Pushed);
}

constexpr std::size_t kCommonMethodArgs = 2;

std::optional<CallResult> call_method_descriptor_of(VM& vm, Frame& frame, const host::HostHandle& host,
                                                    PyTypeObject* type, PyObject* method, PyObject* name,
                                                    std::size_t argc) {
  if (argc <= kCommonMethodArgs)
    return call_method_descriptor<kCommonMethodArgs>(vm, frame, host, type, method, name, argc);
  return call_method_descriptor<kBuiltinMethodArgs>(vm, frame, host, type, method, name, argc);
}

}  // namespace

std::optional<CallResult> builtin_method_call(VM& vm, Frame& frame, const host::HostHandle& host, PyObject* name,
                                              std::size_t argc) {
  if (!name) return std::nullopt;
  return call_method_descriptor_of(vm, frame, host, nullptr, nullptr, name, argc);
}

std::optional<CallResult> adapted_builtin_method_call(VM& vm, Frame& frame, const host::HostHandle& host,
                                                      PyTypeObject* type, PyObject* method, DescriptorCall how,
                                                      std::size_t argc, const ChainedMethod* then, bool& chained) {
  chained = false;
  // The two calls the generic instruction answers in place are answered so here too.
  if (how == DescriptorCall::ListAppend && argc == 1) return list_append_in_place(vm, frame, host);
  if (how == DescriptorCall::DictGet && (argc == 1 || argc == 2))
    return container_call_in_place(vm, frame, host, true, argc);
  if (argc == 0) {
    if (!then) return call_adapted_without_arguments(vm, frame, host, type, method, how, nullptr);
    if (then->how == DescriptorCall::Len)
      return call_adapted_without_arguments(vm, frame, host, type, method, how, &chained);
  }
  if (argc == 1 && frame.stack.size() >= 2) {
    if (frame.stack.back().is(Tag::Handle))
      return call_adapted_with_one_handle(vm, frame, host, type, method, how, then, chained);
    return call_adapted_with_one_number(vm, frame, host, type, method, how, then, chained);
  }
  if (argc <= kCommonMethodArgs) return call_adapted_descriptor(vm, frame, host, type, method, how, argc, then, chained);
  return call_method_descriptor<kBuiltinMethodArgs>(vm, frame, host, type, method, nullptr, argc);
}

DescriptorCall adapted_call_of(PyObject* method) {
  if (method == in_place_descriptors().list_append) return DescriptorCall::ListAppend;
  if (method == in_place_descriptors().dict_get) return DescriptorCall::DictGet;
  return descriptor_call_of(method);
}

DescriptorCall descriptor_call_of(PyObject* method) {
  const PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(method)->d_method;
  switch (def->ml_flags & (METH_VARARGS | METH_FASTCALL | METH_NOARGS | METH_O | METH_KEYWORDS | METH_METHOD)) {
    case METH_NOARGS: return DescriptorCall::NoArgs;
    case METH_O: return DescriptorCall::OneArg;
    case METH_FASTCALL: return DescriptorCall::Fast;
    case METH_FASTCALL | METH_KEYWORDS: return DescriptorCall::FastKeywords;
    default: return DescriptorCall::Vectorcall;
  }
}

PyObject* builtin_method_descriptor(PyObject* receiver, PyObject* name) {
  if (!receiver || !name || !is_builtin_receiver(Py_TYPE(receiver))) return nullptr;
  PyObject* method = _PyType_Lookup(Py_TYPE(receiver), name);  // borrowed; no error set
  return method && Py_TYPE(method) == &PyMethodDescr_Type ? method : nullptr;
}

}  // namespace velmor::vm
