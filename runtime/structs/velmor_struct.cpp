#include "runtime/structs/velmor_struct.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <new>
#include <span>
#include <unordered_map>

#include "engine/siphash.h"
#include "runtime/structs/struct_messages.h"
#include "runtime/structs/struct_registry_map.h"
#include "runtime/value/bound_method.h"
#include "runtime/value/fatal_error.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error.h"
#include "runtime/value/value_messages.h"
#include "runtime/value/vm_context.h"
#include "tools/suggest/did_you_mean.h"

namespace velmor::structs {
namespace {

std::atomic<uint64_t> g_struct_serial{0};
thread_local constinit bool t_pass_through = false;
thread_local constinit NdCallbackGuard t_nd_guard{};

// Proxies made during one outermost conversion, by (registry key, slot).
struct ProxyConversionCache {
  std::map<std::pair<uint64_t, uint32_t>, vm::PyRef> proxies;
  uint32_t depth = 0;
};
thread_local ProxyConversionCache t_proxy_cache;

// Proxies of child registries' instances, by registry key.
thread_local constinit bool t_child_proxies_destroyed = false;
struct StructProxyCache {
  std::unordered_map<uint64_t, std::vector<std::pair<uint32_t, vm::PyRef>>> entries;
  ~StructProxyCache() { t_child_proxies_destroyed = true; }
};
thread_local StructProxyCache t_child_proxies;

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
  s->pending.release();
  s->~VelmorStructObject();
  type->tp_free(self);
  Py_DECREF(type);
}

int struct_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const VelmorStructObject* s = as_velmor_struct(self);
  Py_VISIT(s->field_list.get());
  // A table's references are this proxy's only while nothing else holds the table (a
  // registry's tables never are).
  if (s->table.use_count() == 1) {
    for (const auto& [name, f] : s->table->methods) Py_VISIT(f.get());
    for (const auto& [name, f] : s->table->static_methods) Py_VISIT(f.get());
  }
  return 0;
}

int struct_clear(PyObject* self) {
  VelmorStructObject* s = as_velmor_struct(self);
  vm::PyRef values = std::move(s->field_list);
  // What traverse showed goes: a table held by this proxy alone becomes one without methods.
  if (s->table.use_count() == 1 && (!s->table->methods.empty() || !s->table->static_methods.empty())) {
    ProxyTypeRef old = std::exchange(
        s->table, std::make_shared<const ProxyTypeTable>(
                      ProxyTypeTable{s->table->type_name, s->table->field_names, ProxyMethodTable{}, ProxyMethodTable{},
                                     s->table->shape_signature}));
  }
  return 0;
}

PyObject* proxy_error(PyObject* exception_class, const std::string& text) {
  vm::set_error_text(exception_class, text);
  return nullptr;
}

const char* attribute_name(PyObject* name) {
  if (!PyUnicode_Check(name)) {
    proxy_error(PyExc_TypeError, fmt::format(msg::kAttributeNameNotStr, Py_TYPE(name)->tp_name));
    return nullptr;
  }
  return PyUnicode_AsUTF8(name);
}

std::optional<std::size_t> field_index(const VelmorStructObject* s, std::string_view name) {
  for (std::size_t i = 0; i < s->table->field_names.size(); ++i)
    if (s->table->field_names[i] == name) return i;
  return std::nullopt;
}

// Field i as it stands: an anchored proxy reads its instance while the registry can answer (a
// struct-valued field gives back the proxy kept for it while that is still the field's
// instance); otherwise the proxy's own copy, None past its end. A new reference, null on error.
PyObject* current_field(const VelmorStructObject* s, std::size_t i) {
  const auto cached_at = [](PyObject* values, std::size_t k) {
    return values && PyList_Check(values) && static_cast<Py_ssize_t>(k) < PyList_GET_SIZE(values);
  };
  if (s->slot) {
    if (std::optional<vm::Value> v = get_struct_field_raw(s->registry_id, *s->slot, static_cast<uint32_t>(i))) {
      // Pending fields hold no instance, so no proxy of one is kept for the field.
      PyObject* values = s->field_list.get();
      if (v->is(vm::Tag::Struct) && cached_at(values, i)) {
        PyObject* entry = PyList_GET_ITEM(values, static_cast<Py_ssize_t>(i));
        if (is_velmor_struct(entry) && as_velmor_struct(entry)->slot == v->index()) return Py_NewRef(entry);
      }
      std::shared_ptr<StructRegistry> registry = find_struct_registry(s->registry_id);
      vm::StructRegistryScope in_registry(registry.get());
      return vm::to_pyobject(*v).release();
    }
  }
  PyObject* values = proxy_field_values(*s);
  if (cached_at(values, i)) return Py_NewRef(PyList_GET_ITEM(values, static_cast<Py_ssize_t>(i)));
  Py_RETURN_NONE;
}

// The field values that text forms, equality and hashing read: the instance's own while its
// registry is alive, the proxy's copy once it is gone (or for a detached proxy).
vm::PyRef current_field_values(const VelmorStructObject* s) {
  if (!s->slot || !find_struct_registry(s->registry_id)) return vm::PyRef::borrow(proxy_field_values(*s));
  const std::size_t n = s->table->field_names.size();
  vm::PyRef list = vm::PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return {};
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* item = current_field(s, i);
    if (!item) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// Fields first (an anchored proxy reads its registry while it can), then methods bound to the
// proxy, then static methods.
PyObject* struct_getattro(PyObject* self, PyObject* name) {
  PyObject* found = PyObject_GenericGetAttr(self, name);
  if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  const char* attr = attribute_name(name);
  if (!attr) return nullptr;
  VelmorStructObject* s = as_velmor_struct(self);
  if (std::optional<std::size_t> i = field_index(s, attr)) return current_field(s, *i);
  if (auto it = s->table->methods.find(std::string(attr)); it != s->table->methods.end())
    return vm::new_bound_method(it->second.clone(), vm::PyRef::borrow(self), std::nullopt, s->slot, s->registry_id)
        .release();
  if (auto it = s->table->static_methods.find(std::string(attr)); it != s->table->static_methods.end())
    return it->second.clone().release();
  std::vector<std::string_view> candidates(s->table->field_names.begin(), s->table->field_names.end());
  for (const auto& [m, f] : s->table->methods) candidates.push_back(m);
  for (const auto& [m, f] : s->table->static_methods) candidates.push_back(m);
  std::vector<std::string> close =
      tools::suggest_similar(attr, candidates, tools::kSuggestionCount, tools::kSuggestionThreshold);
  if (std::optional<std::string> hint = tools::format_suggestion(close))
    return proxy_error(PyExc_AttributeError, fmt::format(msg::kNoAttributeWithHint, s->table->type_name, attr, *hint));
  return proxy_error(PyExc_AttributeError, fmt::format(msg::kNoAttribute, s->table->type_name, attr));
}

// Inside a parallel ND callback: the instance existed before the callback began. An anchored
// proxy asks its registry (the instance's own serial); a detached one has its own serial.
bool predates_nd_callback(const VelmorStructObject* s) {
  if (s->slot) {
    std::shared_ptr<StructRegistry> registry = find_struct_registry(s->registry_id);
    return registry && registry->instance_created_before(*s->slot, t_nd_guard.watermark);
  }
  return s->serial <= t_nd_guard.watermark;
}

// The refusal is the package's VelmorRuntimeError when it can be had, else a RuntimeError.
void raise_nd_refusal(const std::string& type_name) {
  const std::string text = fmt::format(msg::kMutateInsideNdCallback, type_name);
  vm::PyRef module = vm::PyRef::steal(PyImport_ImportModule("velmor.exc"));
  vm::PyRef cls = module ? vm::PyRef::steal(PyObject_GetAttrString(module.get(), "VelmorRuntimeError")) : vm::PyRef{};
  vm::PyRef error = cls ? vm::PyRef::steal(PyObject_CallFunction(cls.get(), "s", text.c_str())) : vm::PyRef{};
  if (!error) {
    PyErr_Clear();
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    return;
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
}

// A proxy made untracked (its fields held nothing the collector tracks) and its list, tracked
// again before such an object goes into the list.
void track_again(PyObject* self) {
  PyObject* values = as_velmor_struct(self)->field_list.get();
  if (values && !PyObject_GC_IsTracked(values)) PyObject_GC_Track(values);
  if (!PyObject_GC_IsTracked(self)) PyObject_GC_Track(self);
}

// Writes go to the field (refused once the instance has been hashed); a write the registry
// cannot take is an error, not a silent success.
int struct_setattro(PyObject* self, PyObject* name, PyObject* value) {
  VelmorStructObject* s = as_velmor_struct(self);
  if (!value) {
    proxy_error(PyExc_AttributeError, std::string(msg::kCantDeleteAttribute));
    return -1;
  }
  const char* attr = attribute_name(name);
  if (!attr) return -1;
  if (s->hashed || (s->slot && is_struct_hashed(s->registry_id, *s->slot))) {
    proxy_error(PyExc_TypeError, fmt::format(msg::kMutateHashed, s->table->type_name));
    return -1;
  }
  if (t_nd_guard.active && predates_nd_callback(s)) {
    raise_nd_refusal(s->table->type_name);
    return -1;
  }
  std::optional<std::size_t> i = field_index(s, attr);
  if (!i) {
    std::vector<std::string_view> candidates(s->table->field_names.begin(), s->table->field_names.end());
    std::vector<std::string> close =
        tools::suggest_similar(attr, candidates, tools::kSuggestionCount, tools::kSuggestionThreshold);
    if (std::optional<std::string> hint = tools::format_suggestion(close))
      proxy_error(PyExc_AttributeError, fmt::format(msg::kProxyNoFieldWithHint, s->table->type_name, attr, *hint));
    else
      proxy_error(PyExc_AttributeError, fmt::format(msg::kProxyNoField, s->table->type_name, attr));
    return -1;
  }
  if (s->slot && find_struct_registry(s->registry_id)) {
    if (!set_struct_field_from_py(s->registry_id, *s->slot, static_cast<uint32_t>(*i), value)) {
      // A refused type is its TypeError; anything else is the failed write.
      if (!PyErr_Occurred()) proxy_error(PyExc_RuntimeError, fmt::format(msg::kFieldWriteFailed, attr, s->table->type_name));
      return -1;
    }
  }
  PyObject* values = proxy_field_values(*s);
  if (values && PyList_Check(values) && static_cast<Py_ssize_t>(*i) < PyList_GET_SIZE(values)) {
    if (PyObject_IS_GC(value)) track_again(self);
    return PyList_SetItem(values, static_cast<Py_ssize_t>(*i), Py_NewRef(value));
  }
  return 0;
}

// Calls the user method `name` with (self, other...); NotImplemented when it is absent.
PyObject* call_user_op(PyObject* self, const char* name, PyObject* other) {
  VelmorStructObject* s = as_velmor_struct(self);
  auto it = s->table->methods.find(name);
  if (it == s->table->methods.end()) Py_RETURN_NOTIMPLEMENTED;
  vm::PyRef method = it->second.clone();
  if (!other) return PyObject_CallOneArg(method.get(), self);
  return PyObject_CallFunctionObjArgs(method.get(), self, other, nullptr);
}

// Same type (by shape) and pairwise equal field values, as they stand.
int fields_equal(PyObject* self, PyObject* other) {
  if (!is_velmor_struct(other)) return 0;
  const VelmorStructObject* a = as_velmor_struct(self);
  const VelmorStructObject* b = as_velmor_struct(other);
  if (a->shape_signature != b->shape_signature) return 0;
  vm::PyRef left = current_field_values(a);
  if (!left && PyErr_Occurred()) return -1;
  vm::PyRef right = current_field_values(b);
  if (!right && PyErr_Occurred()) return -1;
  const Py_ssize_t n = left ? PyList_GET_SIZE(left.get()) : 0;
  if (n != (right ? PyList_GET_SIZE(right.get()) : 0)) return 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const int equal = PyObject_RichCompareBool(PyList_GET_ITEM(left.get(), i), PyList_GET_ITEM(right.get(), i), Py_EQ);
    if (equal <= 0) return equal;
  }
  return 1;
}

PyObject* struct_richcompare(PyObject* self, PyObject* other, int op) {
  static const char* const kMethods[] = {"op_lt", "op_le", "op_eq", "op_ne", "op_gt", "op_ge"};
  if (op < Py_LT || op > Py_GE) Py_RETURN_NOTIMPLEMENTED;
  PyObject* result = call_user_op(self, kMethods[op], other);
  if (result != Py_NotImplemented) return result;
  Py_DECREF(result);
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  const int equal = fields_equal(self, other);
  if (equal < 0) return nullptr;
  return PyBool_FromLong((equal == 1) == (op == Py_EQ));
}

Py_hash_t struct_hash(PyObject* self) {
  VelmorStructObject* s = as_velmor_struct(self);
  int64_t h = 0;
  if (s->table->methods.count("op_hash")) {
    vm::PyRef result = vm::PyRef::steal(call_user_op(self, "op_hash", nullptr));
    if (!result) return -1;
    h = PyLong_AsLongLong(result.get());
    if (h == -1 && PyErr_Occurred()) return -1;
  } else if (s->table->methods.count("op_eq")) {
    proxy_error(PyExc_TypeError, fmt::format(msg::kUnhashableEqWithoutHash, s->table->type_name));
    return -1;
  } else {
    engine::SipHasher13 hasher(engine::SipKeys{});
    hasher.write_u64(s->shape_signature);
    vm::PyRef values = current_field_values(s);
    if (!values && PyErr_Occurred()) return -1;
    const Py_ssize_t n = values ? PyList_GET_SIZE(values.get()) : 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      const Py_hash_t field = PyObject_Hash(PyList_GET_ITEM(values.get(), i));
      if (field == -1 && PyErr_Occurred()) return -1;
      hasher.write_u64(static_cast<uint64_t>(static_cast<int64_t>(field)));
    }
    h = static_cast<int64_t>(hasher.finish());
  }
  if (s->slot) mark_struct_hashed(s->registry_id, *s->slot);
  s->hashed = true;
  return h == -1 ? -2 : static_cast<Py_hash_t>(h);
}

PyObject* struct_dir(PyObject* self, PyObject*) {
  const VelmorStructObject* s = as_velmor_struct(self);
  vm::PyRef list = vm::PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  auto add = [&](const std::string& n) {
    vm::PyRef item = vm::PyRef::steal(PyUnicode_FromStringAndSize(n.data(), static_cast<Py_ssize_t>(n.size())));
    return item && PyList_Append(list.get(), item.get()) == 0;
  };
  for (const std::string& n : s->table->field_names)
    if (!add(n)) return nullptr;
  for (const auto& [n, f] : s->table->methods)
    if (!add(n)) return nullptr;
  for (const auto& [n, f] : s->table->static_methods)
    if (!add(n)) return nullptr;
  return list.release();
}

// A binary operator: the struct's own method, always with the struct first (also when it is
// the right operand); NotImplemented lets Python try the other side.
PyObject* binary_user_op(PyObject* left, PyObject* right, const char* name) {
  if (is_velmor_struct(left)) {
    PyObject* r = call_user_op(left, name, right);
    if (r != Py_NotImplemented) return r;
    Py_DECREF(r);
  }
  if (is_velmor_struct(right)) return call_user_op(right, name, left);
  Py_RETURN_NOTIMPLEMENTED;
}

#define VELMOR_PROXY_BINARY(slot, method) \
  PyObject* slot(PyObject* a, PyObject* b) { return binary_user_op(a, b, method); }
VELMOR_PROXY_BINARY(struct_add, "op_add")
VELMOR_PROXY_BINARY(struct_sub, "op_sub")
VELMOR_PROXY_BINARY(struct_mul, "op_mul")
VELMOR_PROXY_BINARY(struct_truediv, "op_div")
VELMOR_PROXY_BINARY(struct_floordiv, "op_floordiv")
VELMOR_PROXY_BINARY(struct_mod, "op_mod")
VELMOR_PROXY_BINARY(struct_and, "op_band")
VELMOR_PROXY_BINARY(struct_or, "op_bor")
VELMOR_PROXY_BINARY(struct_xor, "op_bxor")
VELMOR_PROXY_BINARY(struct_lshift, "op_lshift")
VELMOR_PROXY_BINARY(struct_rshift, "op_rshift")
#undef VELMOR_PROXY_BINARY

PyObject* struct_pow(PyObject* a, PyObject* b, PyObject*) { return binary_user_op(a, b, "op_pow"); }

PyObject* unary_user_op(PyObject* self, const char* name) {
  PyObject* r = call_user_op(self, name, nullptr);
  if (r != Py_NotImplemented) return r;
  Py_DECREF(r);
  return proxy_error(PyExc_TypeError, fmt::format(msg::kBadUnaryOperand, as_velmor_struct(self)->table->type_name));
}

PyObject* struct_negative(PyObject* self) { return unary_user_op(self, "op_neg"); }
PyObject* struct_positive(PyObject* self) { return unary_user_op(self, "op_pos"); }
PyObject* struct_invert(PyObject* self) { return unary_user_op(self, "op_bnot"); }

int struct_contains(PyObject* self, PyObject* item) {
  vm::PyRef r = vm::PyRef::steal(call_user_op(self, "op_in", item));
  if (!r) return -1;
  if (r.get() == Py_NotImplemented) {
    proxy_error(PyExc_TypeError, fmt::format(msg::kNotIterable, as_velmor_struct(self)->table->type_name));
    return -1;
  }
  return PyObject_IsTrue(r.get());
}

// Pickling: the parts a detached copy is rebuilt from, the type's identity being its shape
// digest, so that a struct can travel to another process.
PyObject* struct_reduce(PyObject* self, PyObject*) {
  vm::PyRef module = vm::PyRef::steal(PyImport_ImportModule("velmor._vorn"));
  if (!module) return nullptr;
  vm::PyRef rebuild = vm::PyRef::steal(PyObject_GetAttrString(module.get(), "_reconstruct_struct"));
  if (!rebuild) return nullptr;
  VelmorStructObject* s = as_velmor_struct(self);
  auto table_dict = [](const ProxyMethodTable& table) -> vm::PyRef {
    vm::PyRef dict = vm::PyRef::steal(PyDict_New());
    if (!dict) return dict;
    for (const auto& [name, f] : table)
      if (PyDict_SetItemString(dict.get(), name.c_str(), f.get()) < 0) return {};
    return dict;
  };
  vm::PyRef methods = table_dict(s->table->methods);
  vm::PyRef statics = methods ? table_dict(s->table->static_methods) : vm::PyRef{};
  vm::PyRef names = vm::PyRef::steal(PyList_New(static_cast<Py_ssize_t>(s->table->field_names.size())));
  if (!statics || !names) return nullptr;
  for (std::size_t i = 0; i < s->table->field_names.size(); ++i) {
    PyObject* name = PyUnicode_FromStringAndSize(s->table->field_names[i].data(), static_cast<Py_ssize_t>(s->table->field_names[i].size()));
    if (!name) return nullptr;
    PyList_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), name);
  }
  PyObject* fields = proxy_field_values(*s);
  vm::PyRef values = fields && PyList_Check(fields) ? vm::PyRef::steal(PyList_AsTuple(fields))
                         : vm::PyRef::steal(PyTuple_New(0));
  vm::PyRef type_name = vm::PyRef::steal(
      PyUnicode_FromStringAndSize(s->table->type_name.data(), static_cast<Py_ssize_t>(s->table->type_name.size())));
  vm::PyRef signature = vm::PyRef::steal(PyLong_FromUnsignedLongLong(s->shape_signature));
  if (!values || !type_name || !signature) return nullptr;
  return Py_BuildValue("(O(OOOOOO)O)", rebuild.get(), type_name.get(), names.get(), methods.get(), statics.get(),
                       signature.get(), s->hashed ? Py_True : Py_False, values.get());
}

// Unpickling writes the values directly: the hashed state guards user writes, not the
// instance's own reconstruction.
PyObject* struct_setstate(PyObject* self, PyObject* state) {
  if (PyUnicode_Check(state)) {
    PyErr_SetString(PyExc_TypeError, std::string(msg::kCantExtractStrToVec).c_str());
    return nullptr;
  }
  vm::PyRef list = vm::PyRef::steal(PySequence_List(state));
  if (!list) return nullptr;
  VelmorStructObject* s = as_velmor_struct(self);
  s->pending.release();
  s->field_list = std::move(list);
  track_again(self);
  Py_RETURN_NONE;
}

PyMethodDef struct_methods[] = {
    {"__dir__", struct_dir, METH_NOARGS, nullptr},
    {"__reduce__", struct_reduce, METH_NOARGS, nullptr},
    {"__setstate__", struct_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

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
  vm::PyRef values = current_field_values(s);
  if (!values && PyErr_Occurred()) return nullptr;
  std::string out = s->table->type_name;
  out += '(';
  for (std::size_t i = 0; i < s->table->field_names.size(); ++i) {
    if (i) out += ", ";
    out += s->table->field_names[i];
    out += '=';
    PyObject* item = values && PyList_Check(values.get()) && static_cast<Py_ssize_t>(i) < PyList_GET_SIZE(values.get())
                         ? PyList_GET_ITEM(values.get(), static_cast<Py_ssize_t>(i))
                         : Py_None;
    vm::PyRef held = vm::PyRef::borrow(item);
    vm::PyRef text = vm::PyRef::steal(PyObject_Repr(held.get()));
    Py_ssize_t size = 0;
    const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    if (!utf8) {
      PyErr_Clear();
      out += msg::kUnknownRepr;
      continue;
    }
    out.append(utf8, static_cast<std::size_t>(size));
  }
  out += ')';
  return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

PyType_Slot struct_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(struct_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(struct_repr)},
    {Py_tp_getattro, reinterpret_cast<void*>(struct_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(struct_setattro)},
    {Py_tp_richcompare, reinterpret_cast<void*>(struct_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(struct_hash)},
    {Py_tp_methods, struct_methods},
    {Py_nb_add, reinterpret_cast<void*>(struct_add)},
    {Py_nb_subtract, reinterpret_cast<void*>(struct_sub)},
    {Py_nb_multiply, reinterpret_cast<void*>(struct_mul)},
    {Py_nb_true_divide, reinterpret_cast<void*>(struct_truediv)},
    {Py_nb_floor_divide, reinterpret_cast<void*>(struct_floordiv)},
    {Py_nb_remainder, reinterpret_cast<void*>(struct_mod)},
    {Py_nb_power, reinterpret_cast<void*>(struct_pow)},
    {Py_nb_and, reinterpret_cast<void*>(struct_and)},
    {Py_nb_or, reinterpret_cast<void*>(struct_or)},
    {Py_nb_xor, reinterpret_cast<void*>(struct_xor)},
    {Py_nb_lshift, reinterpret_cast<void*>(struct_lshift)},
    {Py_nb_rshift, reinterpret_cast<void*>(struct_rshift)},
    {Py_nb_negative, reinterpret_cast<void*>(struct_negative)},
    {Py_nb_positive, reinterpret_cast<void*>(struct_positive)},
    {Py_nb_invert, reinterpret_cast<void*>(struct_invert)},
    {Py_sq_contains, reinterpret_cast<void*>(struct_contains)},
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

// A proxy with every member set; `tracked` false leaves it to the caller to track it with the
// collector (or not, when it can be part of no cycle), saving the tracking and its undoing.
vm::PyRef alloc_proxy(ProxyTypeRef table, uint64_t shape_signature, bool tracked = true) {
  PyTypeObject* type = velmor_struct_type_object();
  PyObject* self =
      tracked ? type->tp_alloc(type, 0) : reinterpret_cast<PyObject*>(PyObject_GC_New(VelmorStructObject, type));
  if (!self) vm::python_allocation_failed(vm::msg::kPyAllocationFailed);
  VelmorStructObject* s = as_velmor_struct(self);
  new (&s->table) ProxyTypeRef(std::move(table));
  new (&s->field_list) vm::PyRef();
  s->pending.count = 0;
  new (&s->slot) std::optional<uint32_t>();
  s->registry_id = 0;
  s->shape_signature = shape_signature;
  s->serial = next_struct_serial();
  s->hashed = false;
  return vm::PyRef::steal(self);
}

// The table the proxies of the registry's type share, made when the first is; null when the
// registry has no such type. The tables go whenever the registry's types change, so a table
// kept is one of a type that is there.
ProxyTypeRef shared_proxy_table(StructRegistry& registry, uint32_t type_id) {
  std::vector<ProxyTypeRef>& tables = registry.proxy_tables();
  if (type_id < tables.size() && tables[type_id]) [[likely]]
    return tables[type_id];
  const StructType* found = registry.type(type_id);
  if (!found) return nullptr;
  const StructType& type = *found;
  auto table = std::make_shared<ProxyTypeTable>();
  table->shape_signature = type.shape_signature;
  table->type_name = type.name;
  table->field_names = type.field_names;
  for (const auto& [m, f] : type.methods) table->methods.emplace(m, f.clone());
  for (const auto& [m, f] : type.static_methods) table->static_methods.emplace(m, f.clone());
  if (type_id >= tables.size()) tables.resize(std::size_t{type_id} + 1);
  tables[type_id] = table;
  return table;
}

// Whether an instance's field words may be kept pending (PendingFields): few enough, and each
// a number, bool or nil, or a table object (pending_objects looks at those).
bool pending_candidate(std::span<const vm::Value> fields) {
  if (fields.empty() || fields.size() > PendingFields::kCapacity) return false;
  return std::all_of(fields.begin(), fields.end(), [](vm::Value v) {
    return v.is_float() || v.is(vm::Tag::Int) || v.is(vm::Tag::Bool) || v.is(vm::Tag::Nil) || v.is(vm::Tag::Handle);
  });
}

// The objects of the table-object fields into `objects` (new references, null for the other
// fields), true when every one is an exact str, bytes, int or float. Either way the objects
// taken are the caller's, to keep pending or to put in the list.
bool pending_objects(std::span<const vm::Value> fields, PyObject** objects) {
  bool inert = true;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i].is(vm::Tag::Handle)) continue;
    PyObject* o = vm::object_table_get(fields[i].index()).release();
    objects[i] = o;
    inert = inert && o &&
            (PyUnicode_CheckExact(o) || PyBytes_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o));
  }
  return inert;
}

// The object of a pending number, bool or nil word (a new reference).
PyObject* pending_word_object(vm::Value v) {
  PyObject* made = v.is_float()           ? PyFloat_FromDouble(v.as_float())
                   : v.is(vm::Tag::Int)   ? PyLong_FromLongLong(v.as_int())
                   : v.is(vm::Tag::Bool)  ? Py_NewRef(v.as_bool() ? Py_True : Py_False)
                                          : Py_NewRef(Py_None);
  if (!made) vm::python_allocation_failed(vm::msg::kPyAllocationFailed);
  return made;
}

vm::PyError struct_runtime_error(const std::string& text) {
  vm::set_error_text(PyExc_RuntimeError, text);
  return vm::PyError::fetch();
}

}  // namespace

PyTypeObject* g_velmor_struct_type = nullptr;

PyTypeObject* make_velmor_struct_type_object() {
  if (!g_velmor_struct_type) {
    PyObject* type = PyType_FromSpec(&struct_spec);
    if (!type) vm::python_allocation_failed(vm::msg::kPyAllocationFailed);
    g_velmor_struct_type = reinterpret_cast<PyTypeObject*>(type);
  }
  return g_velmor_struct_type;
}

PyObject* proxy_field_values(const VelmorStructObject& proxy) {
  if (proxy.pending.count == 0) [[likely]]
    return proxy.field_list.get();
  // Made once, as the proxy's own list would have been when it was made.
  auto& s = const_cast<VelmorStructObject&>(proxy);
  const uint8_t count = std::exchange(s.pending.count, uint8_t{0});
  vm::PyRef list = vm::PyRef::steal(PyList_New(count));
  if (!list) vm::python_allocation_failed(vm::msg::kPyAllocationFailed);
  for (uint8_t i = 0; i < count; ++i) {
    PyObject* item = s.pending.object(i);
    if (!item) item = pending_word_object(vm::Value{s.pending.entries[i]});
    PyList_SET_ITEM(list.get(), i, item);
  }
  if (!PyObject_GC_IsTracked(reinterpret_cast<PyObject*>(&s))) PyObject_GC_UnTrack(list.get());
  s.field_list = std::move(list);
  return s.field_list.get();
}

uint64_t next_struct_serial() { return g_struct_serial.fetch_add(1) + 1; }
NdCallbackGuard nd_callback_guard() { return t_nd_guard; }
NdCallbackGuard set_nd_callback_guard(NdCallbackGuard guard) { return std::exchange(t_nd_guard, guard); }

uint64_t current_struct_serial() { return g_struct_serial.load(std::memory_order_relaxed); }

vm::PyRef new_detached_struct(std::string type_name, std::vector<std::string> field_names, vm::PyRef field_values,
                              uint64_t shape_signature, vm::MethodTable methods, vm::MethodTable static_methods) {
  auto table = std::make_shared<ProxyTypeTable>();
  table->type_name = std::move(type_name);
  table->field_names = std::move(field_names);
  for (auto it = methods.begin(); it != methods.end(); ++it) table->methods.emplace(it->first, std::move(it.value()));
  for (auto it = static_methods.begin(); it != static_methods.end(); ++it)
    table->static_methods.emplace(it->first, std::move(it.value()));
  vm::PyRef proxy = alloc_proxy(std::move(table), shape_signature);
  as_velmor_struct(proxy.get())->field_list = std::move(field_values);
  return proxy;
}

vm::PyRef detach_struct_proxy(PyObject* source) {
  // One copy per source object, and per instance for anchored sources (two proxies of one
  // instance are one struct). Copies are made when first met and filled from a work list, so a
  // long chain of structs takes no native stack.
  std::map<PyObject*, vm::PyRef> by_object;
  std::map<std::pair<uint64_t, uint32_t>, vm::PyRef> by_instance;
  // (source, its copy): every source stays held until the end, so that no address in
  // `by_object` is reused by a proxy made meanwhile; from `filled` on, copies are unfilled.
  std::vector<std::pair<vm::PyRef, vm::PyRef>> pending;
  std::size_t filled = 0;
  auto copy_of = [&](PyObject* from) -> vm::PyRef {
    if (auto it = by_object.find(from); it != by_object.end()) return it->second.clone();
    const VelmorStructObject* f = as_velmor_struct(from);
    const bool anchored = f->slot && find_struct_registry(f->registry_id);
    const auto instance = std::make_pair(f->registry_id, f->slot.value_or(0));
    if (anchored)
      if (auto it = by_instance.find(instance); it != by_instance.end()) return it->second.clone();
    vm::PyRef copy = alloc_proxy(f->table, f->shape_signature);
    VelmorStructObject* c = as_velmor_struct(copy.get());
    c->hashed = f->hashed;
    by_object.emplace(from, copy.clone());
    if (anchored) by_instance.emplace(instance, copy.clone());
    pending.emplace_back(vm::PyRef::borrow(from), copy.clone());
    return copy;
  };
  vm::PyRef root = copy_of(source);
  for (; filled < pending.size(); ++filled) {
    PyObject* from = pending[filled].first.get();
    vm::PyRef copy = pending[filled].second.clone();
    vm::PyRef values = current_field_values(as_velmor_struct(from));
    if (!values) {
      if (PyErr_Occurred()) return {};
      continue;
    }
    const Py_ssize_t n = PyList_GET_SIZE(values.get());
    vm::PyRef copied = vm::PyRef::steal(PyList_New(n));
    if (!copied) return {};
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GET_ITEM(values.get(), i);
      PyList_SET_ITEM(copied.get(), i, is_velmor_struct(item) ? copy_of(item).release() : Py_NewRef(item));
    }
    as_velmor_struct(copy.get())->field_list = std::move(copied);
  }
  return root;
}

tl::expected<vm::PyRef, vm::PyError> struct_instance_to_python(StructRegistry& registry, uint32_t slot) {
  ProxyConversionCache& cache = t_proxy_cache;
  auto key = std::make_pair(registry.key(), slot);
  if (auto it = cache.proxies.find(key); it != cache.proxies.end()) return it->second.clone();

  InstanceSlot* instance = registry.live_slot(slot);
  // An instance whose fields are numbers, bools, nil, big ints or table objects (a str, a list
  // already of Python objects) reaches no instance, itself included: their conversion makes or
  // hands back an object and converts no instance. Outside any conversion its proxy needs no
  // entry in the conversion's cache. Struct fields, and closures (whose scopes may hold
  // instances), take the cache.
  const bool alone = cache.depth == 0 && instance &&
                     std::all_of(instance->fields.begin(), instance->fields.end(), [](vm::Value v) {
                       return !vm::value_detail::owns_reference(v) || v.is(vm::Tag::Handle) ||
                              v.is(vm::Tag::BigInt) || v.is(vm::Tag::Complex);
                     });
  if (!alone) ++cache.depth;
  struct LeaveScope {
    bool entered;
    ~LeaveScope() {
      if (entered) leave_proxy_cache_scope();
    }
  } leave{!alone};

  if (!instance) return tl::unexpected(struct_runtime_error(fmt::format(msg::kInstanceNotFound, slot)));
  // The words as they are now (making objects may run code that moves the slot), on the stack
  // for the usual few fields.
  constexpr std::size_t kInlineFields = 8;
  vm::Value inline_fields[kInlineFields];
  std::vector<vm::Value> more_fields;
  std::span<const vm::Value> fields;
  if (instance->fields.size() <= kInlineFields) {
    std::copy(instance->fields.begin(), instance->fields.end(), inline_fields);
    fields = std::span<const vm::Value>(inline_fields, instance->fields.size());
  } else {
    more_fields = instance->fields;
    fields = more_fields;
  }
  const bool hashed = instance->hashed;  // making objects may run code that moves the slot
  ProxyTypeRef table = shared_proxy_table(registry, instance->type_id);
  if (!table)
    return tl::unexpected(struct_runtime_error(fmt::format(msg::kTypeNotFound, instance->type_id)));

  registry.incref_instance(slot);  // the proxy's own reference
  register_struct_registry(registry);

  const uint64_t shape_signature = table->shape_signature;
  vm::PyRef proxy = alloc_proxy(std::move(table), shape_signature, /*tracked=*/false);
  VelmorStructObject* s = as_velmor_struct(proxy.get());
  s->slot = slot;
  s->registry_id = registry.key();
  s->hashed = hashed;
  if (!alone) cache.proxies.insert_or_assign(key, proxy.clone());

  // Fields of numbers, text and the like can make no cycle, nor can a table without methods
  // (the proxy's to visit once the registry has let go of it): the collector need not visit
  // the proxy or its list until a write brings in an object it tracks (see track_again).
  const bool plain_table = s->table->methods.empty() && s->table->static_methods.empty();
  PyObject* objects[PendingFields::kCapacity] = {};
  if (alone && pending_candidate(fields) && pending_objects(fields, objects)) {
    PendingFields& pending = s->pending;
    uint8_t object_bits = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (objects[i]) object_bits = static_cast<uint8_t>(object_bits | (1u << i));
      pending.entries[i] = objects[i] ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(objects[i])) : fields[i].bits;
    }
    pending.objects = object_bits;
    pending.count = static_cast<uint8_t>(fields.size());
    if (!plain_table) PyObject_GC_Track(proxy.get());
  } else {
    // The field words belong to this registry, whichever is current.
    vm::StructRegistryScope in_registry(&registry);
    vm::PyRef list = vm::PyRef::steal(PyList_New(static_cast<Py_ssize_t>(fields.size())));
    if (!list) vm::python_allocation_failed(vm::msg::kPyAllocationFailed);
    bool collectable = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // An object pending_objects took already is the field's.
      PyObject* item = i < PendingFields::kCapacity && objects[i] ? objects[i] : vm::to_pyobject(fields[i]).release();
      collectable = collectable || (item && PyObject_IS_GC(item));
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    s->field_list = std::move(list);
    if (!collectable && plain_table) PyObject_GC_UnTrack(s->field_list.get());
    else PyObject_GC_Track(proxy.get());
  }
  if (registry.is_child()) {
    registry.note_proxy_recorded();
    register_struct_proxy(registry.key(), slot, proxy.clone());
  }
  return proxy;
}

void register_struct_proxy(uint64_t key, uint32_t slot, vm::PyRef proxy) {
  if (t_child_proxies_destroyed) return;
  t_child_proxies.entries[key].emplace_back(slot, std::move(proxy));
}

std::vector<std::pair<uint32_t, vm::PyRef>> take_struct_proxies(uint64_t key) {
  if (t_child_proxies_destroyed) return {};
  auto it = t_child_proxies.entries.find(key);
  if (it == t_child_proxies.entries.end()) return {};
  std::vector<std::pair<uint32_t, vm::PyRef>> taken = std::move(it->second);
  t_child_proxies.entries.erase(it);
  return taken;
}

std::optional<vm::Value> anchored_struct_word(PyObject* object) {
  StructRegistry* registry = vm::current_struct_registry();
  if (!registry) return std::nullopt;
  return anchored_struct_word(object, *registry);
}

tl::expected<std::optional<vm::Value>, vm::PyError> struct_proxy_to_value(PyObject* object) {
  VelmorStructObject* proxy = as_velmor_struct(object);
  StructRegistry* registry = vm::current_struct_registry();

  if (registry && proxy->slot && registry->has_key(proxy->registry_id) && registry->incref_if_live(*proxy->slot)) {
    if (proxy->hashed) registry->live_slot(*proxy->slot)->hashed = true;
    return struct_value(*proxy->slot);
  }
  if (t_pass_through) {
    t_pass_through = false;
    return vm::handle_from_pyobject(vm::PyRef::borrow(object));
  }
  if (!registry) return std::nullopt;
  std::optional<uint32_t> type_id = registry->find_struct_type_by_signature(proxy->table->type_name, proxy->shape_signature);
  if (!type_id) return std::nullopt;

  std::vector<vm::Value> fields;
  if (PyObject* values = proxy_field_values(*proxy)) {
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
  // Re-anchored to a child: merging the child moves the proxy up with its instance.
  if (registry->is_child()) {
    registry->note_proxy_recorded();
    register_struct_proxy(registry->key(), word.index(), vm::PyRef::borrow(object));
  }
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
