#include "runtime/structs/velmor_struct.h"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <new>

#include "runtime/structs/struct_messages.h"
#include "runtime/structs/struct_registry_map.h"
#include "runtime/value/fatal_error.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error.h"
#include "runtime/value/value_messages.h"
#include "runtime/value/vm_context.h"

namespace velmor::structs {
namespace {

std::atomic<uint64_t> g_struct_serial{0};
thread_local constinit bool t_pass_through = false;

// Proxies made during one outermost conversion, by (registry key, slot).
struct ProxyConversionCache {
  std::map<std::pair<uint64_t, uint32_t>, vm::PyRef> proxies;
  uint32_t depth = 0;
};
thread_local ProxyConversionCache t_proxy_cache;

void leave_proxy_cache_scope() {
  ProxyConversionCache& cache = t_proxy_cache;
  uint32_t before = cache.depth;
  if (cache.depth > 0) --cache.depth;
  if (before <= 1) {
    // Dropping proxies may run Python code that converts again: empty the map first.
    auto dropped = std::move(cache.proxies);
    cache.proxies.clear();
  }
}

void struct_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  VelmorStructObject* s = as_velmor_struct(self);
  if (s->slot) release_struct_in_registry(s->registry_id, *s->slot);
  s->~VelmorStructObject();
  type->tp_free(self);
  Py_DECREF(type);
}

int struct_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_velmor_struct(self)->field_values.get());
  return 0;
}

int struct_clear(PyObject* self) {
  as_velmor_struct(self)->field_values.reset();
  return 0;
}

// "Name(x=1, y=2)": the field values by their repr. Nested structs print through their own
// repr; Python's recursion guard stops a cycle at "...".
PyObject* struct_repr(PyObject* self) {
  VelmorStructObject* s = as_velmor_struct(self);
  const int entered = Py_ReprEnter(self);
  if (entered != 0) return entered > 0 ? PyUnicode_FromString("...") : nullptr;
  struct Leave {
    PyObject* self;
    ~Leave() { Py_ReprLeave(self); }
  } leave{self};
  vm::PyRef values = s->field_values.clone();
  std::string out = s->type_name;
  out += '(';
  for (std::size_t i = 0; i < s->field_names.size(); ++i) {
    if (i) out += ", ";
    out += s->field_names[i];
    out += '=';
    PyObject* item = values && PyList_Check(values.get()) && static_cast<Py_ssize_t>(i) < PyList_GET_SIZE(values.get())
                         ? PyList_GET_ITEM(values.get(), static_cast<Py_ssize_t>(i))
                         : Py_None;
    vm::PyRef held = vm::PyRef::borrow(item);
    vm::PyRef text = vm::PyRef::steal(PyObject_Repr(held.get()));
    if (!text) return nullptr;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (!utf8) return nullptr;
    out.append(utf8, static_cast<std::size_t>(size));
  }
  out += ')';
  return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

PyType_Slot struct_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(struct_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(struct_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(struct_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(struct_clear)},
    {Py_tp_doc, const_cast<char*>(msg::kStructProxyDoc.data())},
    {0, nullptr},
};

PyType_Spec struct_spec = {
    "velmor._vorn.VelmorStruct",
    sizeof(VelmorStructObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    struct_slots,
};

vm::PyRef alloc_proxy(std::string type_name, std::vector<std::string> field_names, uint64_t shape_signature) {
  PyTypeObject* type = velmor_struct_type_object();
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) vm::fatal_error(vm::msg::kPyAllocationFailed);
  VelmorStructObject* s = as_velmor_struct(self);
  new (&s->type_name) std::string(std::move(type_name));
  new (&s->field_names) std::vector<std::string>(std::move(field_names));
  new (&s->field_values) vm::PyRef();
  new (&s->slot) std::optional<uint32_t>();
  s->registry_id = 0;
  s->shape_signature = shape_signature;
  s->serial = next_struct_serial();
  s->hashed = false;
  return vm::PyRef::steal(self);
}

vm::PyError struct_runtime_error(const std::string& text) {
  vm::set_error_text(PyExc_RuntimeError, text);
  return vm::PyError::fetch();
}

}  // namespace

PyTypeObject* velmor_struct_type_object() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyType_FromSpec(&struct_spec);
    if (!type) vm::fatal_error(vm::msg::kPyAllocationFailed);
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

uint64_t next_struct_serial() { return g_struct_serial.fetch_add(1) + 1; }

vm::PyRef new_detached_struct(std::string type_name, std::vector<std::string> field_names, vm::PyRef field_values,
                              uint64_t shape_signature) {
  vm::PyRef proxy = alloc_proxy(std::move(type_name), std::move(field_names), shape_signature);
  as_velmor_struct(proxy.get())->field_values = std::move(field_values);
  return proxy;
}

tl::expected<vm::PyRef, vm::PyError> struct_instance_to_python(StructRegistry& registry, uint32_t slot) {
  ProxyConversionCache& cache = t_proxy_cache;
  auto key = std::make_pair(registry.key(), slot);
  if (auto it = cache.proxies.find(key); it != cache.proxies.end()) return it->second.clone();

  ++cache.depth;
  struct LeaveScope {
    ~LeaveScope() { leave_proxy_cache_scope(); }
  } leave;

  InstanceSlot* instance = registry.live_slot(slot);
  if (!instance) return tl::unexpected(struct_runtime_error(fmt::format(msg::kInstanceNotFound, slot)));
  std::vector<vm::Value> fields = instance->fields;
  const StructType* type = registry.type(instance->type_id);
  if (!type)
    return tl::unexpected(struct_runtime_error(fmt::format(msg::kTypeNotFound, instance->type_id)));

  registry.incref_instance(slot);  // the proxy's own reference
  if (std::shared_ptr<StructRegistry> shared = registry.weak_from_this().lock())
    register_struct_registry(registry.key(), shared);

  vm::PyRef proxy = alloc_proxy(type->name, type->field_names, type->shape_signature);
  VelmorStructObject* s = as_velmor_struct(proxy.get());
  s->slot = slot;
  s->registry_id = registry.key();
  s->hashed = instance->hashed;
  cache.proxies.insert_or_assign(key, proxy.clone());

  // The field words belong to this registry, whichever is current.
  vm::StructRegistryScope in_registry(&registry);
  vm::PyRef list = vm::PyRef::steal(PyList_New(static_cast<Py_ssize_t>(fields.size())));
  if (!list) vm::fatal_error(vm::msg::kPyAllocationFailed);
  for (std::size_t i = 0; i < fields.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), vm::to_pyobject(fields[i]).release());
  s->field_values = std::move(list);
  return proxy;
}

tl::expected<std::optional<vm::Value>, vm::PyError> struct_proxy_to_value(PyObject* object) {
  VelmorStructObject* proxy = as_velmor_struct(object);
  StructRegistry* registry = vm::current_struct_registry();

  if (registry && proxy->slot && registry->has_key(proxy->registry_id) && registry->is_live(*proxy->slot)) {
    registry->incref_instance(*proxy->slot);
    if (proxy->hashed) registry->live_slot(*proxy->slot)->hashed = true;
    return struct_value(*proxy->slot);
  }
  if (t_pass_through) {
    t_pass_through = false;
    return vm::handle_from_pyobject(vm::PyRef::borrow(object));
  }
  if (!registry) return std::nullopt;
  std::optional<uint32_t> type_id = registry->find_struct_type_by_signature(proxy->type_name, proxy->shape_signature);
  if (!type_id) return std::nullopt;

  std::vector<vm::Value> fields;
  if (PyObject* values = proxy->field_values.get()) {
    // Hold the list: converting a field may run code that replaces it on the proxy.
    vm::PyRef held = vm::PyRef::borrow(values);
    Py_ssize_t n = PyList_GET_SIZE(values);
    fields.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) {
      vm::PyRef item = vm::PyRef::borrow(PyList_GET_ITEM(values, i));
      auto v = vm::from_pyobject(item.get());
      if (!v) {
        for (vm::Value done : fields) vm::release_value(registry, done);
        return tl::unexpected(std::move(v.error()));
      }
      fields.push_back(*v);
    }
  }
  vm::Value word = registry->alloc_instance(*type_id, std::move(fields));
  registry->incref_instance(word.index());  // one for the proxy's binding, one for the result
  if (proxy->hashed) registry->live_slot(word.index())->hashed = true;
  if (std::shared_ptr<StructRegistry> shared = registry->weak_from_this().lock())
    register_struct_registry(registry->key(), shared);

  std::optional<uint32_t> old_slot = std::exchange(proxy->slot, word.index());
  uint64_t old_key = std::exchange(proxy->registry_id, registry->key());
  if (old_slot) release_struct_in_registry(old_key, *old_slot);
  return word;
}

void set_struct_pass_through(bool on) { t_pass_through = on; }

vm::Value unwrap_struct_handle(vm::Value v) {
  if (!v.is(vm::Tag::Handle)) return v;
  StructRegistry* registry = vm::current_struct_registry();
  if (!registry) return v;
  std::optional<uint32_t> slot;
  PyTypeObject* proxy_type = velmor_struct_type_object();  // may allocate: not under the lock
  {
    // Only reads of the record: no Python code runs under the table's lock.
    vm::ObjectTable::Lock lock(vm::object_table());
    PyObject* object = lock.peek(v.index());
    if (object && Py_TYPE(object) == proxy_type) {
      VelmorStructObject* proxy = as_velmor_struct(object);
      if (proxy->slot && registry->has_key(proxy->registry_id) && registry->is_live(*proxy->slot))
        slot = proxy->slot;
    }
  }
  if (!slot) return v;
  registry->incref_instance(*slot);
  vm::drop_value(v);
  return struct_value(*slot);
}

}  // namespace velmor::structs
