/*
 * Runs a method call instruction: it works out what the name means for the receiver on the operand
 * stack, then either pushes a frame for Velmor code or calls Python and pushes the result.
 * call_method_instruction first tries quick roads that read the operands in place and must leave
 * the stack as it was when they decline. After that the operands move into an argument vector,
 * which the callee of each step takes over and has to empty, on failure too. Struct methods found
 * once are remembered in the VM's method sites, checked against the registry's types version.
 * prepare_super stores a proxy in a method's frame, and call_super_method later resolves names
 * through it.
 */
#include "runtime/vm/calls/method_calls.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include "runtime/code/code_object_conversion.h"
#include "runtime/enums/enum_variants.h"
#include "runtime/frames/argument_binding.h"
#include "runtime/frames/native_scope.h"
#include "runtime/frames/vm_function.h"
#include "runtime/host/attribute_error_hint.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/structs/struct_type_object.h"
#include "runtime/structs/velmor_struct.h"
#include "runtime/value/py_call_helpers.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/value/variant_method_registry.h"
#include "runtime/vm/calls/call_messages.h"
#include "runtime/vm/calls/construction_messages.h"
#include "runtime/vm/calls/dict_method_call.h"
#include "runtime/vm/calls/plugin_method_call.h"
#include "runtime/vm/instructions/global_refresh.h"
#include "runtime/vm/instructions/type_checks.h"
#include "runtime/vm/vm_messages.h"

namespace velmor::vm {
namespace {

// Clearing after the release keeps a caller that still holds the vector from releasing the same
// values twice.
void drop_values(VM& vm, std::vector<Value>& values) {
  for (Value v : values) release_vm_value(vm, v);
  values.clear();
}

// A Python call of a method: arguments converted and released, the result pushed.
CallResult python_method_call(VM& vm, Frame& frame, const host::HostHandle& host, PyObject* callable,
                              std::vector<Value>& args) {
  // Calls with up to eight arguments avoid building a tuple; a ninth sends the call to the tuple
  // road below.
  constexpr std::size_t kStackArgs = 8;
  if (args.size() <= kStackArgs) {
    // The common call: the converted arguments in a stack array, through vectorcall.
    std::array<PyObject*, kStackArgs + 1> items{};  // items[0] is the room vectorcall may use
    // The count is saved because drop_values empties `args`, while the call and the cleanup loops
    // still need it.
    const std::size_t n = args.size();
    // release() hands each new reference to the array, which from here on has to be decremented by
    // hand. A failed conversion leaves a null entry, looked for once the VM values are dropped.
    for (std::size_t i = 0; i < n; ++i) items[i + 1] = to_pyobject(args[i]).release();
    drop_values(vm, args);
    for (std::size_t i = 1; i <= n; ++i) {
      if (items[i]) continue;
      // The whole range is walked with the null-tolerant macro, since entries after the failed one
      // were converted as well and hold references.
      for (std::size_t j = 1; j <= n; ++j) Py_XDECREF(items[j]);
      return tl::unexpected(pyerr_to_vm_error(PyError::fetch()));
    }
    tl::expected<Value, VMError> result = call_into_python(vm, frame, host, [&]() -> tl::expected<Value, VMError> {
      // The arguments start at items[1], and the offset flag tells the callee it may overwrite
      // items[0] for the length of the call. A bound method can so put its self in front without
      // copying: with two arguments it passes items[0] to items[2].
      PyRef out = PyRef::steal(PyObject_Vectorcall(callable, items.data() + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
      if (!out) return tl::unexpected(pyerr_to_vm_error(PyError::fetch()));
      tl::expected<Value, PyError> v = from_pyobject(out.get());
      if (!v) return tl::unexpected(pyerr_to_vm_error(std::move(v.error())));
      return *v;
    });
    // The array's references are dropped before the result is looked at, so success and failure
    // share one cleanup.
    for (std::size_t j = 1; j <= n; ++j) Py_DECREF(items[j]);
    if (!result) return tl::unexpected(std::move(result.error()));
    // The push waits until the call has succeeded, so a failed call leaves no value on the
    // caller's stack.
    frame.stack.push_back(*result);
    return CallStep::Pushed;
  }
  // With more than eight arguments a tuple owns the converted objects: PyTuple_SET_ITEM steals
  // each reference, so no decrement loop is needed afterwards.
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) {
    drop_values(vm, args);
    return tl::unexpected(pyerr_to_vm_error(PyError::fetch()));
  }
  for (std::size_t i = 0; i < args.size(); ++i)
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), to_pyobject(args[i]).release());
  drop_values(vm, args);
  tl::expected<Value, VMError> result = call_into_python(vm, frame, host, [&]() -> tl::expected<Value, VMError> {
    PyRef out = PyRef::steal(PyObject_Call(callable, tuple.get(), nullptr));
    if (!out) return tl::unexpected(pyerr_to_vm_error(PyError::fetch()));
    tl::expected<Value, PyError> v = from_pyobject(out.get());
    if (!v) return tl::unexpected(pyerr_to_vm_error(std::move(v.error())));
    return *v;
  });
  if (!result) return tl::unexpected(std::move(result.error()));
  frame.stack.push_back(*result);
  return CallStep::Pushed;
}

// A frame when the callable is Velmor code, else a Python call.
CallResult call_method_object(VM& vm, Frame& frame, const host::HostHandle& host, PyObject* callable,
                              std::vector<Value>& args, std::optional<Value> receiver,
                              const std::optional<std::string>& owner) {
  // An empty answer means the callable is not Velmor code and `args` is still intact, so the
  // Python call can use the same vector. An error comes back as a filled answer and ends the call
  // here.
  if (std::optional<CallResult> entered = enter_method_frame(vm, frame, callable, args, receiver, owner))
    return std::move(*entered);
  return python_method_call(vm, frame, host, callable, args);
}

// Whether the code reads `super`: only then does a method frame need the proxy.
bool code_reads_super(const CodeObject& code) {
  // This is a linear search of the name table, which is why a method site stores the answer
  // instead of asking again on each call.
  return std::find(code.names.begin(), code.names.end(), msg::kSuperName) != code.names.end();
}

// Fills `site` for the type: its method of that name when it is a VMFunction and no field of
// the type has the name; otherwise the site remembers that the name takes the general road.
void adapt_method_site(adaptive::MethodSite& site, const structs::StructType& type, std::string_view name) {
  // The site is reset first, so each early return below leaves a valid entry that says there is no
  // quick road for this name.
  site.method = nullptr;
  site.uses_super = false;
  // A field hides a method of the same name, because call_struct_method looks at fields first; the
  // quick road has to agree with it.
  for (const structs::StructField& field : type.fields)
    if (field.name == name) return;
  auto it = type.methods.find(std::string(name));
  if (it == type.methods.end() || !it->second || !is_vm_function(it->second.get())) return;
  const VMFunctionObject* f = as_vm_function(it->second.get());
  if (!f->code) return;
  // The pointer is taken from the type's method table without cloning a reference. It may be used
  // again just as long as holds() confirms the same registry and types version.
  site.method = it->second.get();
  site.uses_super = code_reads_super(*f->code);
}

// CallMethod on a struct instance (the word below the `argc` arguments) whose type's method is
// Velmor code: the receiver and the arguments go from the stack into the method's frame, with
// the method taken from what the site remembered for the type, and `super` prepared only for a
// method that reads it. Nothing, with nothing changed, when the call takes the general road.
std::optional<CallResult> remembered_struct_method_call(VM& vm, Frame& frame, uint32_t name_index,
                                                        std::size_t argc) {
  structs::StructRegistry* registry = vm.struct_registry.get();
  const std::vector<std::string>& names = frame.code->names;
  // A name index out of range is not reported here: call_method_instruction checks it again on the
  // general road and builds the error there.
  if (!registry || name_index >= names.size()) return std::nullopt;
  OperandStack& stack = frame.stack;
  // The caller has made sure that argc is below the stack size. With five words on the stack and
  // argc 2, the receiver is at index 2 and the arguments at 3 and 4.
  const Value receiver = stack[stack.size() - argc - 1];
  const std::optional<uint32_t> type_id = registry->instance_type_id(receiver.index());
  if (!type_id) return std::nullopt;
  const uint64_t serial = frame.code->serial.value();
  adaptive::MethodSite& site = vm.method_sites.at(serial, name_index);
  // The entry counts only for the same code, name, struct type, registry and types version; a
  // change in one of them fills the site anew.
  if (!site.holds(serial, name_index, *type_id, registry->key(), registry->types_version())) {
    const structs::StructType* type = registry->type(*type_id);
    if (!type) return std::nullopt;
    adapt_method_site(site, *type, names[name_index]);
    // The key is written even when no method was found, so later calls of the same kind go to the
    // general road without searching the type again.
    site.code_serial = serial;
    site.name_index = name_index;
    site.type_id = *type_id;
    site.registry_key = registry->key();
    site.types_version = registry->types_version();
  }
  // Up to this point the stack has only been read, so declining leaves the operands in place for
  // the general road.
  if (!site.method) return std::nullopt;
  return call_adapted_struct_method(vm, frame, site.method, argc, site.uses_super);
}

// The registry words the message when it can; without a text from it, the error says that the type
// id is not in the registry.
VMError struct_attribute_failure(const structs::StructRegistry& registry, uint32_t type_id, std::string_view name) {
  std::optional<std::string> text = registry.struct_attribute_error(type_id, name);
  return VMError::runtime_error(text ? std::move(*text) : fmt::format(msg::kTypeNotInRegistry, type_id));
}

// Looks the name up as a field, then as a method, then as a static method. The receiver's
// reference is owned here: the method road moves it into `args`, while the field and static roads
// release it because their callee does not get the receiver.
CallResult call_struct_method(VM& vm, Frame& frame, const host::HostHandle& host, Value receiver,
                              std::string_view name, std::vector<Value>& args) {
  structs::StructRegistry& registry = *vm.struct_registry;
  const uint32_t slot = receiver.index();
  std::optional<uint32_t> type_id = registry.instance_type_id(slot);
  if (!type_id) {
    drop_values(vm, args);
    return tl::unexpected(VMError::runtime_error(fmt::format(msg::kInvalidInstanceIndex, slot)));
  }
  const structs::StructType* type = registry.type(*type_id);
  if (!type) {
    release_vm_value(vm, receiver);
    drop_values(vm, args);
    return tl::unexpected(VMError::runtime_error(fmt::format(msg::kTypeNotInRegistry, *type_id)));
  }
  for (std::size_t i = 0; i < type->fields.size(); ++i) {
    if (type->fields[i].name != name) continue;
    std::optional<Value> field = registry.get_instance_field(slot, static_cast<uint32_t>(i));
    // The callee gets its own Python reference before the receiver is released, as that release
    // may end the instance holding the field. A field without a value is called as nil, so the
    // failure comes from the call itself.
    PyRef callee = to_pyobject(field ? *field : kNil);
    release_vm_value(vm, receiver);
    return call_method_object(vm, frame, host, callee.get(), args, std::nullopt, std::nullopt);
  }
  if (PyRef method = registry.find_method(*type_id, name)) {
    // For p.move(1, 2) the vector becomes p, 1, 2. Its reference moves along, so there is no
    // release here; the separate `receiver` argument just lets enter_method_frame prepare `super`.
    args.insert(args.begin(), receiver);
    return call_method_object(vm, frame, host, method.get(), args, receiver, std::nullopt);
  }
  if (PyRef method = registry.find_static_method(*type_id, name)) {
    release_vm_value(vm, receiver);
    return call_method_object(vm, frame, host, method.get(), args, std::nullopt, std::nullopt);
  }
  VMError error = struct_attribute_failure(registry, *type_id, name);
  release_vm_value(vm, receiver);
  drop_values(vm, args);
  return tl::unexpected(std::move(error));
}

// Resolves a name in the table prepare_super collected, then calls the method with the original
// instance put in front of the arguments.
CallResult call_super_method(VM& vm, Frame& frame, const host::HostHandle& host, PyObject* proxy,
                             std::string_view name, std::vector<Value>& args) {
  const structs::SuperProxyObject* s = structs::as_super_proxy(proxy);
  auto it = s->methods.find(std::string(name));
  if (it == s->methods.end()) {
    drop_values(vm, args);
    return tl::unexpected(VMError::runtime_error(fmt::format(msg::kSuperHasNoMethod, name)));
  }
  PyRef method = it->second.clone();
  structs::StructRegistry& registry = *vm.struct_registry;
  Value receiver = kNil;
  // A slot number means something only in the registry that issued it, and only while the instance
  // lives. Both are checked before the slot is used; otherwise the receiver is made from the
  // Python object the proxy holds.
  if (s->slot && registry.has_key(s->registry_id) && registry.is_live(*s->slot)) {
    // The argument vector will own a reference to the receiver, so one is added for it; the
    // proxy's own instance stays as it was.
    registry.incref_instance(*s->slot);
    receiver = structs::struct_value(*s->slot);
  } else {
    tl::expected<Value, PyError> converted = from_pyobject(s->instance.get());
    if (!converted) {
      drop_values(vm, args);
      return tl::unexpected(python_error_to_vm_error(std::move(converted.error())));
    }
    receiver = *converted;
  }
  std::optional<std::string> owner;
  // The owner is the type that supplied this method. Passing it on makes a `super` inside the
  // method start after that type; starting from the instance's type again could find the same
  // method without end.
  if (auto o = s->owners.find(std::string(name)); o != s->owners.end()) owner = o->second;
  args.insert(args.begin(), receiver);
  return call_method_object(vm, frame, host, method.get(), args, receiver, owner);
}

}  // namespace

// The code and captured scope of a callable the VM runs as a frame: a VMFunction, or an object
// carrying `vm_code`. Nothing (and no error pending) for any other object.
tl::expected<std::optional<std::pair<CodeRef, NativeScopeRef>>, VMError> frame_code_of(PyObject* callable) {
  if (is_vm_function(callable)) {
    const VMFunctionObject* f = as_vm_function(callable);
    return std::make_pair(f->code, f->scope);
  }
  // Builtin functions and methods carry no attributes: nothing to look up. For the rest the
  // probe goes through _PyObject_LookupAttr with the name made once, so that a callable with
  // the generic attribute lookup reports the missing name without building an AttributeError.
  if (lacks_call_attributes(callable)) return std::nullopt;
  // The interned name is made on the first call that gets here and kept for the life of the
  // process, so later probes make no string.
  static PyObject* const holder_name = PyUnicode_InternFromString(msg::kCodeHolderField.data());
  PyObject* found = nullptr;
  // Zero means the attribute is missing and a negative result means the lookup raised. Both count
  // as not being Velmor code, and the clear keeps a pending error from leaking into the Python
  // call that follows.
  if (!holder_name || _PyObject_LookupAttr(callable, holder_name, &found) <= 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  PyRef holder = PyRef::steal(found);
  tl::expected<CodeRef, PyError> code = code_object_from_python(holder.get());
  // An object that has the attribute but whose code cannot be converted is an error, not a reason
  // to try a plain Python call.
  if (!code) return tl::unexpected(pyerr_to_vm_error(std::move(code.error())));
  // The scope is empty because this road reads nothing but code from the object.
  return std::make_pair(std::move(*code), NativeScopeRef());
}

// Finds the registry's type id for a struct type object, first by the object's address and then by
// name and signature.
std::optional<uint32_t> struct_type_of_pyobject(const VM& vm, PyObject* object) {
  if (!structs::is_struct_type_object(object)) return std::nullopt;
  const structs::StructRegistry* registry = vm.struct_registry.get();
  if (!registry) return std::nullopt;
  const structs::StructTypeData& data = structs::as_struct_type_object(object)->data;
  if (auto it = vm.struct_type_ids.find(object); it != vm.struct_type_ids.end()) {
    // The map is keyed by address: the type it names must still carry the object's name.
    const structs::StructType* type = registry->type(it->second);
    if (type && type->name == data.name) return it->second;
  }
  // The search by signature is allowed only for a type object made for this registry, so a
  // like-named type of another registry is not matched.
  if (!registry->has_key(data.registry_id)) return std::nullopt;
  return registry->find_struct_type_by_signature(data.name, structs::struct_type_object_signature(data));
}

// Collects the methods `super` can reach and stores them as a proxy in the target frame. When the
// receiver has no struct type, no parents or no inherited methods, it succeeds and leaves the
// frame without a proxy.
tl::expected<void, VMError> prepare_super(VM& vm, Value receiver, const std::optional<std::string>& owner,
                                          Frame& target) {
  structs::StructRegistry& registry = *vm.struct_registry;
  std::optional<std::string> type_name;
  PyRef instance;
  if (receiver.is(Tag::Struct)) {
    if (std::optional<uint32_t> id = registry.instance_type_id(receiver.index())) type_name = registry.struct_type_name(*id);
  } else {
    instance = to_pyobject(receiver);
    if (instance && structs::is_velmor_struct(instance.get()))
      type_name = structs::as_velmor_struct(instance.get())->table->type_name;
  }
  if (!type_name) return {};
  std::optional<std::vector<std::string>> mro = registry.struct_type_mro(*type_name);
  if (!mro || mro->size() < 2) return {};
  // Index 0 is skipped as the receiver's own type. For the order C, B, A, a call without an owner
  // searches B and A; with owner B at index 1 the search starts at 2 and covers A alone. An owner
  // not in the list leaves the start at 1.
  std::size_t start = 1;
  if (owner) {
    if (auto at = std::find(mro->begin(), mro->end(), *owner); at != mro->end())
      start = static_cast<std::size_t>(at - mro->begin()) + 1;
  }
  MethodTable table;
  std::unordered_map<std::string, std::string> owners;
  for (std::size_t i = start; i < mro->size(); ++i) {
    std::optional<uint32_t> id = registry.type_id_by_name((*mro)[i]);
    const structs::StructType* type = id ? registry.type(*id) : nullptr;
    if (!type) continue;
    for (const auto& [name, function] : type->methods) {
      // The types are walked from nearest to farthest, so the first method found under a name wins
      // and overrides those further up.
      if (table.count(name)) continue;
      table.emplace(name, function.clone());
      owners.emplace(name, (*mro)[i]);
    }
  }
  if (table.empty()) return {};
  const bool is_struct = receiver.is(Tag::Struct);
  // A struct receiver is turned into a Python object only now, once it is known that a proxy is
  // needed; the other receivers were converted above.
  if (!instance) instance = to_pyobject(receiver);
  if (!instance) return tl::unexpected(python_error_to_vm_error(PyError::fetch()));
  std::optional<uint32_t> slot;
  if (is_struct) slot = receiver.index();
  // The registry key is stored next to the slot so that call_super_method can tell whether the
  // slot still belongs to the running registry. Without a slot the key is 0 and is not consulted.
  target.rare().super_proxy = structs::new_super_proxy(std::move(table), slot, std::move(instance), std::move(owners),
                                                       is_struct ? registry.key() : 0);
  return {};
}

// Returns nothing, with `args` unchanged, when the callable holds no Velmor code. Once code is
// found, or reading it fails, the vector is used up and the answer is final.
std::optional<CallResult> enter_method_frame(VM& vm, Frame& frame, PyObject* callable, std::vector<Value>& args,
                                             std::optional<Value> receiver, const std::optional<std::string>& owner) {
  auto code = frame_code_of(callable);
  if (!code) {
    drop_values(vm, args);
    return CallResult(tl::unexpected(std::move(code.error())));
  }
  if (!*code) return std::nullopt;
  Frame callee = reuse_frame(vm.frame_pool, (*code)->first);
  bind_arguments(callee, vm.struct_registry.get(), args.data(), args.size(), nullptr);
  // The values now belong to the callee's frame, so the vector is emptied without releasing them.
  args.clear();
  callee.closure = (*code)->second;
  // Only a method that reads `super` sees the proxy.
  if (receiver && (!(*code)->first || code_reads_super(*(*code)->first))) {
    if (auto prepared = prepare_super(vm, *receiver, owner, callee); !prepared) {
      // The frame already holds the bound arguments, so it goes back through release_frame along
      // with them instead of being dropped.
      release_frame(vm.frame_pool, std::move(callee), vm.struct_registry.get());
      return CallResult(tl::unexpected(std::move(prepared.error())));
    }
  }
  return push_call_frame(vm, frame, std::move(callee));
}

// The method must be a VMFunction with code, which adapt_method_site checks before remembering it.
// The receiver must lie directly below the `argc` arguments on the stack.
CallResult call_adapted_struct_method(VM& vm, Frame& frame, PyObject* method, std::size_t argc, bool reads_super) {
  structs::StructRegistry* registry = vm.struct_registry.get();
  const VMFunctionObject* f = as_vm_function(method);
  OperandStack& stack = frame.stack;
  // Copied before the stack shrinks, because prepare_super needs the receiver after its word is
  // gone.
  const Value receiver = stack[stack.size() - argc - 1];
  Frame callee = reuse_frame(vm.frame_pool, f->code);
  // Read after the callee's window was taken, which may have moved the store.
  Value* first = stack.end() - static_cast<std::ptrdiff_t>(argc) - 1;
  // Binding starts at the receiver's word, so it becomes the first parameter: with argc 2, three
  // values are bound straight from the stack without a vector.
  bind_arguments(callee, registry, first, argc + 1, nullptr);
  // The words are cut off without a release, since their references have passed to the callee's
  // frame.
  stack.resize(stack.size() - argc - 1);
  callee.closure = f->scope;
  if (reads_super) {
    // No owner is needed: the method came from the table of the receiver's own type, so `super`
    // starts at the next type in the order.
    if (auto prepared = prepare_super(vm, receiver, std::nullopt, callee); !prepared) {
      release_frame(vm.frame_pool, std::move(callee), registry);
      return tl::unexpected(std::move(prepared.error()));
    }
  }
  return push_call_frame(vm, frame, std::move(callee));
}

// The upper 16 bits of `arg` are the name index and the lower 16 the argument count: 0x00030002
// calls name 3 with two arguments.
CallResult call_method_instruction(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t arg) {
  OperandStack& stack = frame.stack;
  const uint32_t name_index = arg >> 16;
  const std::size_t argc = arg & 0xFFFF;
  if (stack.size() < argc)
    return tl::unexpected(VMError::runtime_error(fmt::format(msg::kMethodStackShort, argc, stack.size())));
  // The size test comes first because the index is unsigned: with two words and argc 2, the
  // subtraction would wrap around instead of giving -1.
  if (argc < stack.size() && stack[stack.size() - argc - 1].is(Tag::Struct))
    if (auto called = remembered_struct_method_call(vm, frame, name_index, argc)) return std::move(*called);
  // The commonest calls on exact dicts and lists, answered before any argument vector is made.
  if (const std::vector<std::string>& names = frame.code->names; name_index < names.size()) {
    if (auto called = exact_container_method_call(vm, frame, host, names[name_index], argc)) return std::move(*called);
    // Other methods of built-in str, list, dict, tuple and set objects, called unbound.
    if (argc < stack.size() && stack[stack.size() - argc - 1].is(Tag::Handle)) {
      PyObject* name_object = vm.attribute_names.lookup(frame.code->serial.value(), name_index, names[name_index]);
      if (!name_object) PyErr_Clear();  // the general road reports it
      else if (auto called = builtin_method_call(vm, frame, host, name_object, argc)) return std::move(*called);
    }
  }
  // The words are copied and then cut off the stack without a release, so `args` now owns their
  // references and each road below must pass them on or drop them.
  std::vector<Value> args(stack.end() - static_cast<std::ptrdiff_t>(argc), stack.end());
  stack.resize(stack.size() - argc);
  Value receiver = kNil;
  // If the stack held the arguments and no more, the receiver stays nil and the call goes on with
  // that.
  if (!stack.empty()) {
    receiver = stack.back();
    stack.pop_back();
  }
  const std::vector<std::string>& names = frame.code->names;
  if (name_index >= names.size()) {
    release_vm_value(vm, receiver);
    drop_values(vm, args);
    return tl::unexpected(VMError::runtime_error(fmt::format(msg::kInvalidNameIndex, name_index, names.size())));
  }
  const std::string_view name = names[name_index];
  // A handle that wraps a struct instance is turned into the struct value here, so it takes the
  // struct road even though the tag test at the top did not match it.
  receiver = structs::unwrap_struct_handle(receiver);

  // The variant's name leads to a method table, and the receiver goes in as the first argument. If
  // a step finds nothing, control falls through and the variant is treated as an ordinary Python
  // object.
  if (receiver.is(Tag::EnumVariant)) {
    if (std::optional<std::string> qualified = enum_variant_name(receiver.index())) {
      if (SharedMethodTable table = lookup_named_type(*qualified)) {
        if (auto it = table->find(std::string(name)); it != table->end()) {
          PyRef method = it->second.clone();
          args.insert(args.begin(), receiver);
          return call_method_object(vm, frame, host, method.get(), args, std::nullopt, std::nullopt);
        }
      }
    }
  } else if (receiver.is(Tag::Struct)) {
    return call_struct_method(vm, frame, host, receiver, name, args);
  }

  // `object` keeps the receiver alive for the lookups below, so the VM's own reference can be
  // given up right away.
  PyRef object = to_pyobject(receiver);
  release_vm_value(vm, receiver);
  if (auto called = exact_dict_method_call(vm, frame, host, object.get(), name, args)) return std::move(*called);
  // When the receiver is a struct type itself, the name can only be a static method, called
  // without a receiver. A miss ends in an error and does not go on to Python attribute lookup.
  if (std::optional<uint32_t> type_id = struct_type_of_pyobject(vm, object.get())) {
    if (PyRef method = vm.struct_registry->find_static_method(*type_id, name))
      return call_method_object(vm, frame, host, method.get(), args, std::nullopt, std::nullopt);
    drop_values(vm, args);
    return tl::unexpected(struct_attribute_failure(*vm.struct_registry, *type_id, name));
  }
  if (structs::is_super_proxy(object.get())) return call_super_method(vm, frame, host, object.get(), name, args);
  if (auto called = plugin_object_method_call(vm, frame, object.get(), name, args)) return std::move(*called);
  // The Python string for the name is looked up by code serial and name index. If it cannot be
  // had, the attribute stays empty and the error branch below reports the pending error.
  PyObject* name_object = vm.attribute_names.lookup(frame.code->serial.value(), name_index, name);
  PyRef attribute = name_object ? PyRef::steal(PyObject_GetAttr(object.get(), name_object)) : PyRef();
  if (!attribute) {
    drop_values(vm, args);
    return tl::unexpected(host::enrich_attribute_error(object.get(), name, PyError::fetch()));
  }
  // Attribute lookup has already bound a Python method to its object, so the receiver is not put
  // in front of the arguments; doing so would pass it twice.
  return call_method_object(vm, frame, host, attribute.get(), args, std::nullopt, std::nullopt);
}

}  // namespace velmor::vm
