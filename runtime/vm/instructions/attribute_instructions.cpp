// Attribute reads and writes. The common receivers take the short roads: a struct field is
// found by comparing names in declaration order (no hashing, no allocation), and a Python
// object is asked with a cached, interned str of the name (Python's own lookups then compare
// by identity). Messages are built only when an access fails.
//
// Python objects are served here the way the hosts' attribute fallback serves them (plugin
// objects first, then Python, an AttributeError with a did-you-mean hint); doing it here lets
// the name's str be cached per code object.
#include "runtime/vm/instructions/attribute_instructions.h"

#include <Python.h>
#include <fmt/format.h>
#include <structmember.h>

#include <optional>
#include <string>
#include <utility>

#include "runtime/enums/enum_registry.h"
#include "runtime/host/attribute_error_hint.h"
#include "runtime/plugin/plugin_calls.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/structs/velmor_struct.h"
#include "runtime/value/bound_method.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/vm/instructions/access_messages.h"
#include "runtime/vm/instructions/type_checks.h"
#include "runtime/vm/vm_messages.h"

namespace velmor::vm {

namespace {

// The offset of the member slot that Python's generic lookup reads `name` from on `object`, or
// -1 when it reads it from anywhere else. Only the generic lookup of an ordinary object counts:
// a type object looks in its own dict and its metaclass, and a struct proxy reads its instance.
// The slot's own rules: an object slot that raises AttributeError when empty, read without an
// audit event, on objects of the type the descriptor was made for.
Py_ssize_t member_offset_of(PyObject* object, PyObject* name) {
  PyTypeObject* type = Py_TYPE(object);
  if (type->tp_getattro != PyObject_GenericGetAttr || PyType_Check(object) || structs::is_velmor_struct(object))
    return -1;
  PyObject* descriptor = _PyType_Lookup(type, name);  // borrowed; gives the type a tag if it can
  if (!descriptor || Py_TYPE(descriptor) != &PyMemberDescr_Type) return -1;
  const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descriptor)->d_member;
  if (member->type != T_OBJECT_EX || (member->flags & READ_RESTRICTED) ||
      !PyObject_TypeCheck(object, PyDescr_TYPE(descriptor)))
    return -1;
  return member->offset;
}

}  // namespace

PyObject* AttributeNameCache::fill(AttributeNameEntry& e, uint64_t code_serial, uint32_t name_index,
                                   std::string_view name) {
  PyObject* str = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (!str) return nullptr;
  PyUnicode_InternInPlace(&str);
  e.name = PyRef::steal(str);
  e.code_serial = code_serial;
  e.name_index = name_index;
  e.member_version = 0;  // what the entry's last name was found in says nothing of this one
  return e.name.get();
}

void AttributeNameCache::remember_member(uint64_t code_serial, uint32_t name_index, PyObject* object,
                                         PyObject* name) {
  AttributeNameEntry& e = entry(code_serial, name_index);
  PyTypeObject* type = Py_TYPE(object);
  if (e.code_serial != code_serial || e.name_index != name_index) return;
  if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) || e.member_version != type->tp_version_tag) {
    e.member_version = 0;
    e.member_offset = member_offset_of(object, name);
    // A type without a tag is asked again next time (the lookup above gives it one if it can).
    if (PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) e.member_version = type->tp_version_tag;
  }
}

namespace attribute_detail {

using ValueResult = tl::expected<Value, VMError>;

tl::unexpected<VMError> runtime_error(std::string text) {
  return tl::unexpected(VMError::runtime_error(std::move(text)));
}

tl::unexpected<VMError> not_in_registry(uint32_t type_id) {
  return runtime_error(fmt::format(msg::kStructTypeNotInRegistry, type_id));
}

inline Value pop_or_nil(OperandStack& stack) {
  if (stack.empty()) return kNil;
  Value v = stack.back();
  stack.pop_back();
  return v;
}

// The first field of that name, in declaration order.
std::optional<uint32_t> field_index(const structs::StructType& type, std::string_view name) {
  for (std::size_t i = 0; i < type.fields.size(); ++i)
    if (type.fields[i].name == name) return static_cast<uint32_t>(i);
  return std::nullopt;
}

ValueResult from_python(PyRef object) {
  auto v = from_pyobject(std::move(object));
  if (!v) return tl::unexpected(pyerr_to_vm_error(std::move(v.error())));
  return *v;
}

// The word of an attribute read off a Python object: a small int, a bool or None at once (the
// commonest attributes of builtin objects: a range's bounds, a slice's), anything else by the
// full conversion.
ValueResult attribute_word(PyRef object) {
  PyObject* const o = object.get();
  if (Value small = kNil; exact_small_int_word(o, small)) return small;
  if (o == Py_None) return kNil;
  if (o == Py_True || o == Py_False) return value_from_bool(o == Py_True);
  return from_python(std::move(object));
}

// A method read as a value: a BoundVelmorMethod on the instance's proxy that also names the
// instance's slot, so that a call of it from this VM prepends the instance itself.
ValueResult bind_method(VM& vm, Value receiver, PyRef function) {
  PyRef instance = to_pyobject(receiver);
  return handle_from_pyobject(new_bound_method(std::move(function), std::move(instance), std::nullopt,
                                               receiver.index(), vm.struct_registry->key()));
}

ValueResult struct_getattr(VM& vm, Value receiver, std::string_view name) {
  structs::StructRegistry& registry = *vm.struct_registry;
  const structs::InstanceSlot* slot = registry.live_slot(receiver.index());
  const uint32_t type_id = slot ? slot->type_id : 0;
  const structs::StructType* type = slot ? registry.type(type_id) : nullptr;
  if (!type) return not_in_registry(type_id);
  if (std::optional<uint32_t> field = field_index(*type, name)) {
    std::optional<Value> stored = registry.get_instance_field(receiver.index(), *field);
    return stored ? clone_value(*stored) : kNil;
  }
  if (PyRef method = registry.find_method(type_id, name)) return bind_method(vm, receiver, std::move(method));
  if (PyRef method = registry.find_static_method(type_id, name)) return handle_from_pyobject(std::move(method));
  return runtime_error(no_attribute_error(*type, name));
}

// A struct or enum type object this VM declared; none for any other object.
std::optional<ValueResult> user_type_getattr(VM& vm, PyObject* object, std::string_view name) {
  if (!vm.struct_type_ids.empty()) {
    if (auto it = vm.struct_type_ids.find(object); it != vm.struct_type_ids.end()) {
      auto attribute = vm.struct_registry->struct_type_attribute(it->second, name);
      if (!attribute) return not_in_registry(it->second);
      if (!*attribute) return runtime_error(std::move(attribute->error()));
      return from_python(std::move(**attribute));
    }
  }
  if (!vm.enum_type_ids.empty()) {
    if (auto it = vm.enum_type_ids.find(object); it != vm.enum_type_ids.end()) {
      const enums::EnumType* type = vm.enum_registry.find_by_id(it->second);
      if (!type) return runtime_error(fmt::format(msg::kEnumHasNoVariant, "", name));
      std::optional<uint32_t> symbol = enums::find_enum_variant(*type, name);
      if (!symbol) return runtime_error(fmt::format(msg::kEnumHasNoVariant, type->name, name));
      return make_value(Tag::EnumVariant, *symbol);
    }
  }
  return std::nullopt;
}

// Only instances of classes made by a metaclass other than `type` can be plugin objects (the
// plugin class is a binding class); everything else skips the plugin's type lookup.
inline bool may_be_plugin_object(PyObject* object) { return Py_TYPE(Py_TYPE(object)) != &PyType_Type; }

// The built-in types whose attributes are all their type's: no instance dictionary, no
// __getattribute__ of their own, and none of them a struct, enum or plugin type or a proxy.
inline bool is_builtin_value_type(PyTypeObject* type) {
  return type == &PyUnicode_Type || type == &PyList_Type || type == &PyDict_Type || type == &PyTuple_Type ||
         type == &PySet_Type || type == &PyFrozenSet_Type || type == &PyBytes_Type || type == &PyByteArray_Type;
}

// A method of an exact built-in str, list, dict, tuple, set, frozenset, bytes or bytearray read
// as a value (`s.split` before a call with keywords): the type's method descriptor bound to the
// object as Python's generic lookup binds it, without the lookup's walk, and stored as the handle
// it always is (no conversion asked). Null, with nothing done, for any other object or attribute,
// and when the binding fails (the general road meets the failure again and reports it).
inline PyObject* bound_builtin_method(VM& vm, const CodeObject& code, PyObject* object, uint32_t name_index) {
  PyTypeObject* const type = Py_TYPE(object);
  if (!is_builtin_value_type(type)) return nullptr;
  PyObject* const key = vm.attribute_names.lookup(code.serial.value(), name_index, code.names[name_index]);
  if (!key) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* const method = _PyType_Lookup(type, key);  // borrowed; no error set
  if (!method || Py_TYPE(method) != &PyMethodDescr_Type) return nullptr;
  PyObject* const bound = PyMethodDescr_Type.tp_descr_get(method, object, reinterpret_cast<PyObject*>(type));
  if (!bound) PyErr_Clear();
  return bound;
}

ValueResult object_getattr(VM& vm, const CodeObject& code, PyObject* object, uint32_t name_index) {
  if (PyObject* bound = bound_builtin_method(vm, code, object, name_index))
    return handle_from_pyobject(PyRef::steal(bound));
  const std::string& name = code.names[name_index];
  if (auto answered = user_type_getattr(vm, object, name)) return std::move(*answered);
  if (may_be_plugin_object(object))
    if (auto answered = plugin::plugin_object_getattr(object, name)) return std::move(*answered);
  // The member slot an earlier read at this site found on a type that has not changed since:
  // read there, as Python's lookup would (the fused read of a local's object does the same).
  if (PyObject* member = vm.attribute_names.member_of(code.serial.value(), name_index, object))
    return attribute_word(PyRef::borrow(member));
  PyObject* key = vm.attribute_names.lookup(code.serial.value(), name_index, name);
  if (!key) return tl::unexpected(pyerr_to_vm_error(PyError::fetch()));
  PyRef attribute = PyRef::steal(PyObject_GetAttr(object, key));
  if (!attribute) return tl::unexpected(host::enrich_attribute_error(object, name, PyError::fetch()));
  vm.attribute_names.remember_member(code.serial.value(), name_index, object, key);
  return attribute_word(std::move(attribute));
}

// A handle to a proxy of this VM's registry becomes its instance; any other word stays.
// `object` is the handle's object, borrowed (null for other words).
inline Value unwrap_receiver(Value receiver, PyObject* object) {
  if (!object || !structs::is_velmor_struct(object)) return receiver;
  return structs::unwrap_struct_handle(receiver);
}

inline PyObject* handle_object(Value v) { return v.is(Tag::Handle) ? object_table().borrow(v.index()) : nullptr; }

AccessResult struct_setattr(VM& vm, Value receiver, std::string_view name, Value value) {
  structs::StructRegistry& registry = *vm.struct_registry;
  const uint32_t slot_index = receiver.index();
  structs::InstanceSlot* slot = registry.live_slot(slot_index);
  const uint32_t type_id = slot ? slot->type_id : 0;
  const structs::StructType* type = slot ? registry.type(type_id) : nullptr;
  auto fail = [&](VMError error) -> AccessResult {
    release_vm_value(vm, value);
    return tl::unexpected(std::move(error));
  };
  if (slot && slot->hashed) {
    return fail(VMError::runtime_error(
        fmt::format(msg::kMutateHashed, type ? std::string_view(type->name) : std::string_view(msg::kObjectTypeName))));
  }
  if (slot && vm.hooks.read_only_capture && slot->serial <= vm.capture_watermark) {
    return fail(VMError::runtime_error(fmt::format(
        msg::kMutateCaptured, type ? std::string_view(type->name) : std::string_view(msg::kObjectTypeName))));
  }
  if (!type) return fail(VMError::runtime_error(fmt::format(msg::kStructTypeNotInRegistry, type_id)));
  std::optional<uint32_t> field = field_index(*type, name);
  if (!field) return fail(VMError::runtime_error(no_attribute_error(*type, name)));
  if (auto checked = check_field_value(vm, type->name, type->fields[*field].name, type->fields[*field].check, value);
      !checked)
    return fail(std::move(checked.error()));
  std::optional<Value> old = registry.set_instance_field(slot_index, *field, value);
  if (!old) return fail(VMError::runtime_error(fmt::format(msg::kStructTypeNotInRegistry, type_id)));
  release_vm_value(vm, *old);
  // A struct stored into a field may close a cycle of instances.
  if (value.is(Tag::Struct)) registry.note_cycle_candidate(slot_index);
  // A child registry copies written inherited instances back to its parent when it is merged.
  if (!vm.hooks.read_only_capture && registry.is_child()) {
    if (structs::InstanceSlot* written = registry.live_slot(slot_index); written && written->inherited)
      written->dirty = true;
  }
  return {};
}

AccessResult object_setattr(VM& vm, const CodeObject& code, Value receiver, uint32_t name_index, Value value) {
  const std::string& name = code.names[name_index];
  PyObjectView target(receiver);
  PyRef item = to_pyobject(value);
  release_vm_value(vm, value);
  PyObject* key = vm.attribute_names.lookup(code.serial.value(), name_index, name);
  if (!key || PyObject_SetAttr(target.get(), key, item.get()) < 0)
    return tl::unexpected(pyerr_to_vm_error(PyError::fetch()));
  return {};
}

}  // namespace attribute_detail


AccessResult get_attr_instruction(VM& vm, const CodeObject& code, OperandStack& stack, uint32_t name_index) {
  if (name_index >= code.names.size())
    return attribute_detail::runtime_error(fmt::format(msg::kInvalidNameIndex, name_index, code.names.size()));
  Value receiver = attribute_detail::pop_or_nil(stack);
  PyObject* object = attribute_detail::handle_object(receiver);
  receiver = attribute_detail::unwrap_receiver(receiver, object);
  attribute_detail::ValueResult result = kNil;
  if (receiver.is(Tag::Struct)) {
    result = attribute_detail::struct_getattr(vm, receiver, code.names[name_index]);
  } else if (object) {
    result = attribute_detail::object_getattr(vm, code, object, name_index);
  } else {
    PyObjectView converted(receiver);
    result = attribute_detail::object_getattr(vm, code, converted.get(), name_index);
  }
  release_vm_value(vm, receiver);
  if (!result) return tl::unexpected(std::move(result.error()));
  stack.push_back(*result);
  return {};
}

tl::expected<Value, VMError> python_object_attribute(VM& vm, const CodeObject& code, PyObject* object,
                                                     uint32_t name_index) {
  return attribute_detail::object_getattr(vm, code, object, name_index);
}

AccessResult set_attr_instruction(VM& vm, const CodeObject& code, OperandStack& stack, uint32_t name_index) {
  if (name_index >= code.names.size())
    return attribute_detail::runtime_error(fmt::format(msg::kInvalidNameIndex, name_index, code.names.size()));
  Value value = attribute_detail::pop_or_nil(stack);
  Value receiver = attribute_detail::pop_or_nil(stack);
  receiver = attribute_detail::unwrap_receiver(receiver, attribute_detail::handle_object(receiver));
  AccessResult result = receiver.is(Tag::Struct)
                            ? attribute_detail::struct_setattr(vm, receiver, code.names[name_index], value)
                            : attribute_detail::object_setattr(vm, code, receiver, name_index, value);
  release_vm_value(vm, receiver);
  return result;
}

}  // namespace velmor::vm
