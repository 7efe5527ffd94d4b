// VelmorStruct: the Python proxy of a struct instance. An anchored proxy names its instance by
// (registry key, slot) and owns one reference on the slot; a detached one (built outside any
// registry, or coming from another process) only has its own copy of the fields. This file
// holds the record, the building of a registry instance's proxy, and the proxy's way back into
// a registry; the Python surface of the class (attributes, operators, pickling) is built on
// top of it with the rest of the user types.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <tl/expected.hpp>
#include <tsl/ordered_map.h>

#include "runtime/structs/struct_registry.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_ref.h"
#include "runtime/value/variant_method_registry.h"

namespace velmor::structs {

// One of a type's method tables as its proxies see it: kept in a vector, which takes no memory
// while the table is empty (most types have no static methods, many no methods at all).
using ProxyMethodTable = tsl::ordered_map<std::string, vm::PyRef, std::hash<std::string>, std::equal_to<std::string>,
                                          std::allocator<std::pair<std::string, vm::PyRef>>,
                                          std::vector<std::pair<std::string, vm::PyRef>>>;

// What all proxies of one type have in common, never changed once made: a registry keeps one
// per type while its types stay as they are (see StructRegistry::proxy_tables), so that a
// proxy takes a reference rather than copies. A detached proxy has its own, which the copies
// made from it share.
struct ProxyTypeTable {
  std::string type_name;
  std::vector<std::string> field_names;
  ProxyMethodTable methods;
  ProxyMethodTable static_methods;
  // The type's shape signature, so that a proxy made from a registry's table needs no lookup
  // of the type itself.
  uint64_t shape_signature = 0;
};
using ProxyTypeRef = std::shared_ptr<const ProxyTypeTable>;

// The fields of a proxy as they were when it was made, kept as words until something asks for
// the list (proxy_field_values): made so only from an instance of a few fields, each a number,
// bool or nil, or an exact str, bytes, int or float object (whose reference the entry owns),
// none of which the list would let the collector reach or could run code when converted.
struct PendingFields {
  static constexpr std::size_t kCapacity = 8;
  // Field i's word, or where bit i of `objects` is set its object (owned) as a pointer.
  uint64_t entries[kCapacity];
  uint8_t objects;
  uint8_t count;  // 0 once the list is made, or when there never were any

  PyObject* object(std::size_t i) const {
    return (objects >> i) & 1u ? reinterpret_cast<PyObject*>(static_cast<uintptr_t>(entries[i])) : nullptr;
  }
  // The objects given back; nothing pending after.
  void release() {
    for (std::size_t i = 0; i < count; ++i) Py_XDECREF(object(i));
    count = 0;
  }
};

struct VelmorStructObject {
  PyObject_HEAD
  ProxyTypeRef table;  // never null
  // A list parallel to table->field_names, made on first use where `pending` holds the fields:
  // read it through proxy_field_values.
  vm::PyRef field_list;
  PendingFields pending;
  std::optional<uint32_t> slot;
  uint64_t registry_id;  // 0 when detached
  uint64_t shape_signature;
  uint64_t serial;
  bool hashed;
};

// The class once made, else null: no proxy exists before it. Read in place of a call by the
// tests of every object that may be a proxy (items read from containers, most often).
extern PyTypeObject* g_velmor_struct_type;
// The class, created on first use (the interpreter lock held).
PyTypeObject* make_velmor_struct_type_object();
inline PyTypeObject* velmor_struct_type_object() {
  if (PyTypeObject* made = g_velmor_struct_type) [[likely]]
    return made;
  return make_velmor_struct_type_object();
}
// An object whose class is not made yet is no proxy: the test makes nothing.
inline bool is_velmor_struct(PyObject* o) { return Py_TYPE(o) == g_velmor_struct_type; }
inline VelmorStructObject* as_velmor_struct(PyObject* o) { return reinterpret_cast<VelmorStructObject*>(o); }

// The proxy's copy of its fields as a list (borrowed), made from its pending fields on first
// ask; null for a proxy that has none.
PyObject* proxy_field_values(const VelmorStructObject& s);

// Serials of proxies, process-wide, from 1.
uint64_t next_struct_serial();
// The last serial given out (0 before the first).
uint64_t current_struct_serial();

// A detached proxy with these fields (a list of Python objects).
vm::PyRef new_detached_struct(std::string type_name, std::vector<std::string> field_names, vm::PyRef field_values,
                              uint64_t shape_signature, vm::MethodTable methods = {},
                              vm::MethodTable static_methods = {});

// A detached deep copy of a proxy, for a Python callable that must not reach the instance:
// struct fields are copied in turn (shared and cyclic ones once), other values are shared. An
// anchored proxy is copied from its instance's values as they stand. Null with the Python error
// set when reading a field fails.
vm::PyRef detach_struct_proxy(PyObject* source);

// The proxy of an instance of `registry`. Within one outermost conversion every reference to
// one instance (shared fields, cycles) comes out as the same proxy. Fails with RuntimeError
// "struct instance #{} not found" / "struct type #{} not found".
tl::expected<vm::PyRef, vm::PyError> struct_instance_to_python(StructRegistry& registry, uint32_t slot);

// The proxy as a word of the thread's current registry: its own slot when it is anchored
// there; itself as a handle when the pass-through flag is set; else a new instance of the
// type of the same name and shape, to which the proxy is re-anchored. Absent when the current
// registry has no such type (the caller keeps the proxy as an object). A field that does not
// convert is the error.
tl::expected<std::optional<vm::Value>, vm::PyError> struct_proxy_to_value(PyObject* proxy);

// The common road of struct_proxy_to_value alone: the word of a proxy anchored in the thread's
// current registry to a live instance, its count taken. None, with nothing done, for every other
// proxy (a hashed one among them), which struct_proxy_to_value then takes.
std::optional<vm::Value> anchored_struct_word(PyObject* proxy);
// The same where the caller holds the thread's current registry already.
inline std::optional<vm::Value> anchored_struct_word(PyObject* object, StructRegistry& current) {
  const VelmorStructObject* proxy = as_velmor_struct(object);
  if (!proxy->slot || proxy->hashed || !current.has_key(proxy->registry_id) || !current.incref_if_live(*proxy->slot))
    return std::nullopt;
  return struct_value(*proxy->slot);
}

// Proxies of a child registry's instances, recorded per registry key so that merging the child
// into its parent can re-anchor the ones whose instance moved up. After thread exit the
// proxy's reference is simply released.
void register_struct_proxy(uint64_t key, uint32_t slot, vm::PyRef proxy);
std::vector<std::pair<uint32_t, vm::PyRef>> take_struct_proxies(uint64_t key);

// While a function runs as a parallel ND callback on this thread, the instances that existed
// when it began (serial up to the watermark) are read-only through proxies too.
struct NdCallbackGuard {
  bool active = false;
  uint64_t watermark = 0;
};
NdCallbackGuard nd_callback_guard();
// Installs the guard and returns the one it replaces.
NdCallbackGuard set_nd_callback_guard(NdCallbackGuard guard);

// One-shot: the next proxy converted on this thread that has no slot of the current registry
// crosses as the proxy object itself (set around a type's init method).
void set_struct_pass_through(bool on);

// A handle to an anchored proxy of the current registry becomes the struct word of its slot
// (the handle is consumed); any other word is returned unchanged.
vm::Value unwrap_struct_handle(vm::Value v);

}  // namespace velmor::structs
