/*
 * Builds two Python heap types: a callable object standing for a declared struct, and a super
 * proxy that binds methods found further along the resolution order. A call first swaps in a newer
 * declaration of the same shape if the object is marked as shadowed, then binds arguments and
 * defaults to fields, creates a detached proxy and runs init on it. During init a super proxy may
 * be parked on the declaring context, which is reached through a weak reference. Both types keep
 * C++ members in memory from the Python allocator, so these are constructed in place and destroyed
 * explicitly in dealloc.
 */
#include "runtime/structs/struct_type_object.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <new>

#include "runtime/structs/struct_messages.h"
#include "runtime/structs/struct_type.h"
#include "runtime/structs/velmor_struct.h"
#include "runtime/value/bound_method.h"
#include "runtime/value/fatal_error.h"
#include "runtime/value/py_error.h"
#include "runtime/value/value_messages.h"
#include "tools/suggest/did_you_mean.h"

namespace velmor::structs {
namespace {

using vm::PyRef;

PyObject* type_text(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// Returns null so that a caller can set the error and leave in one expression.
PyObject* type_error_text(PyObject* exception_class, const std::string& message) {
  vm::set_error_text(exception_class, message);
  return nullptr;
}

// The UTF-8 text of a str argument, or the argument error pending.
const char* str_argument(PyObject* name, const char* argument) {
  if (!PyUnicode_Check(name)) {
    type_error_text(PyExc_TypeError, fmt::format(msg::kArgumentNotStr, argument, Py_TYPE(name)->tp_name));
    return nullptr;
  }
  // The text is owned by the str object and is valid only while that object lives. A str with lone
  // surrogates cannot be encoded: null comes back with the error pending.
  return PyUnicode_AsUTF8(name);
}

// ---- VelmorStructType ----

void type_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracking comes first, so that a collection cannot traverse members that are already
  // destroyed. The type pointer was read before, because it is still needed once the object is
  // freed.
  PyObject_GC_UnTrack(self);
  StructTypeObject* t = as_struct_type_object(self);
  t->data.~StructTypeData();
  t->shadowed.~atomic<bool>();
  type->tp_free(self);
  // An instance of a heap type owns a reference to its type, which is given back last.
  Py_DECREF(type);
}

int type_traverse(PyObject* self, visitproc visit, void* arg) {
  // The reference to the heap type is reported like the others. Any new member that holds a Python
  // reference has to be visited here too, or cycles through it are not found.
  Py_VISIT(Py_TYPE(self));
  const StructTypeData& d = as_struct_type_object(self)->data;
  for (const PyRef& v : d.field_defaults) Py_VISIT(v.get());
  Py_VISIT(d.ctx_weakref.get());
  for (const auto& [name, f] : d.methods) Py_VISIT(f.get());
  for (const auto& [name, f] : d.static_methods) Py_VISIT(f.get());
  Py_VISIT(d.init.get());
  return 0;
}

int type_clear(PyObject* self) {
  StructTypeData& d = as_struct_type_object(self)->data;
  // Moved out first: dropping them may run code that reads the object.
  std::vector<PyRef> defaults = std::move(d.field_defaults);
  // Restores the length with empty references, so positions still match the field names and each
  // field now counts as having no default.
  d.field_defaults.resize(defaults.size());
  PyRef weak = std::move(d.ctx_weakref);
  PyRef init = std::move(d.init);
  vm::MethodTable methods = std::move(d.methods);
  vm::MethodTable statics = std::move(d.static_methods);
  d.methods.clear();
  d.static_methods.clear();
  // The default flags are part of the digest and were emptied above too. The old references are
  // dropped only at the return, when the object and its signature agree again.
  as_struct_type_object(self)->signature = struct_type_object_signature(d);  // the methods are gone
  return 0;
}

PyObject* type_repr(PyObject* self) {
  return type_text(fmt::format(msg::kStructTypeRepr, as_struct_type_object(self)->data.name));
}

// The ordinary lookup goes first, so built-in attributes such as shape_signature win over a static
// method of the same name. Only an AttributeError leads on to the static methods; other errors
// pass through.
PyObject* type_getattro(PyObject* self, PyObject* name) {
  PyObject* found = PyObject_GenericGetAttr(self, name);
  if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  const char* attr = str_argument(name, "name");
  if (!attr) return nullptr;
  const StructTypeData& d = as_struct_type_object(self)->data;
  if (auto it = d.static_methods.find(std::string(attr)); it != d.static_methods.end())
    return it->second.clone().release();
  std::vector<std::string_view> names;
  // Suggestions are drawn from the static methods alone, since fields and instance methods cannot
  // be read from the type object.
  for (const auto& [n, f] : d.static_methods) names.push_back(n);
  std::vector<std::string> close =
      tools::suggest_similar(attr, names, tools::kSuggestionCount, tools::kSuggestionThreshold);
  if (std::optional<std::string> hint = tools::format_suggestion(close))
    return type_error_text(PyExc_AttributeError, fmt::format(msg::kTypeNoAttributeWithHint, d.name, attr, *hint));
  return type_error_text(PyExc_AttributeError, fmt::format(msg::kTypeNoAttribute, d.name, attr));
}

// Answers the stored digest, which new_struct_type_object fills and type_clear refreshes, without
// computing it again.
PyObject* type_shape_signature(PyObject* self, PyObject*) {
  return PyLong_FromUnsignedLongLong(as_struct_type_object(self)->signature);
}

// The context the type was declared in, or an empty reference (no error pending).
PyRef declaring_context(const StructTypeData& d) {
  if (!d.ctx_weakref) return PyRef();
  // Calling a weak reference gives a strong reference to its target, or None once the target is
  // gone. The result keeps the context alive while the caller uses it.
  PyRef context = PyRef::steal(PyObject_CallNoArgs(d.ctx_weakref.get()));
  if (!context) {
    PyErr_Clear();
    return PyRef();
  }
  if (context.get() == Py_None) return PyRef();
  return context;
}

// globals.get(name, None) of the context; an empty reference with the error pending.
PyRef context_global(PyObject* globals, const std::string& name) {
  PyRef key = PyRef::steal(type_text(name));
  if (!key) return PyRef();
  // A missing name gives None, not an empty reference, so callers have to tell the two apart:
  // empty means that the lookup itself failed.
  return PyRef::steal(PyObject_CallMethod(globals, "get", "OO", key.get(), Py_None));
}

// The newer declaration of this name when it has the same shape (else empty, no error).
PyRef current_declaration_of(PyObject* self) {
  StructTypeObject* t = as_struct_type_object(self);
  // The flag saves the search through the context's globals for a type that has not been shadowed.
  if (!t->shadowed.load(std::memory_order_relaxed)) return PyRef();
  PyRef context = declaring_context(t->data);
  if (!context) return PyRef();
  PyRef globals = PyRef::steal(PyObject_GetAttrString(context.get(), msg::kGlobalsAttribute));
  PyRef candidate = globals ? context_global(globals.get(), t->data.name) : PyRef();
  if (!candidate) {
    PyErr_Clear();
    return PyRef();
  }
  // The name may be bound to something else by now, or still to this very object; neither is a
  // newer declaration.
  if (!is_struct_type_object(candidate.get()) || candidate.get() == self) return PyRef();
  // Only an equal shape may stand in. A redeclaration that changes just a method body has the same
  // signature and is used; one that adds a field differs, and the old object goes on building its
  // own shape.
  if (struct_type_object_signature(as_struct_type_object(candidate.get())->data) !=
      struct_type_object_signature(t->data))
    return PyRef();
  return candidate;
}

PyObject* type_current_declaration(PyObject* self, PyObject*) {
  PyRef current = current_declaration_of(self);
  if (!current) Py_RETURN_NONE;
  return current.release();
}

// Runs `init` of the type on a fresh proxy; the proxy, or the error.
PyObject* post_init(PyObject* self, PyObject* proxy) {
  const StructTypeData& d = as_struct_type_object(self)->data;
  if (!d.init) return Py_NewRef(proxy);
  // Holds its own reference, because init can run code that clears the type object while the call
  // is under way.
  PyRef init = d.init.clone();
  PyRef context = declaring_context(d);
  bool parked = false;
  // A super proxy is worth building only if the type has parents, its context is still alive and
  // the mro goes beyond the type itself.
  if (!d.parents.empty() && context && d.mro.size() > 1) {
    PyRef globals = PyRef::steal(PyObject_GetAttrString(context.get(), msg::kGlobalsAttribute));
    if (!globals) return nullptr;
    std::vector<PyRef> types;  // per mro entry: its type object, or empty
    // The position after the last mro entry that holds this same init function. With mro C, B, A
    // and an init that C took over from B, both tables contain it, so start becomes 2 and super
    // reaches only A. With an init of C's own it stays 1 and covers B and A.
    std::size_t start = 1;
    for (std::size_t j = 0; j < d.mro.size(); ++j) {
      PyRef value = context_global(globals.get(), d.mro[j]);
      if (!value) return nullptr;
      if (is_struct_type_object(value.get())) {
        const vm::MethodTable& methods = as_struct_type_object(value.get())->data.methods;
        auto it = methods.find(msg::kInitMethodName);
        if (it != methods.end() && it->second.get() == init.get()) start = j + 1;
        types.push_back(std::move(value));
      } else {
        types.emplace_back();
      }
    }
    vm::MethodTable table;
    std::unordered_map<std::string, std::string> owners;
    for (std::size_t j = start; j < d.mro.size(); ++j) {
      if (!types[j]) continue;
      for (const auto& [name, function] : as_struct_type_object(types[j].get())->data.methods) {
        // The walk goes from near to far, so the first entry that has a method supplies it and is
        // recorded as its owner.
        if (table.count(name)) continue;
        table.emplace(name, function.clone());
        owners.emplace(name, d.mro[j]);
      }
    }
    if (!table.empty()) {
      // The instance is a detached proxy, so there is no slot to pass and the registry id is zero.
      PyRef super = new_super_proxy(std::move(table), std::nullopt, PyRef::borrow(proxy), std::move(owners), 0);
      if (PyObject_SetAttrString(context.get(), msg::kPendingSuperAttribute, super.get()) < 0) return nullptr;
      parked = true;
    }
  }
  // Switched off right after the call and before the result is examined, so an init that raises
  // does not leave it on.
  set_struct_pass_through(true);
  PyRef result = PyRef::steal(PyObject_CallOneArg(init.get(), proxy));
  set_struct_pass_through(false);
  if (parked) {
    // The error of init is set aside while the parked attribute is reset, since attribute code
    // must not run with an error pending. A failure of the reset is dropped, so init alone decides
    // the outcome.
    std::optional<vm::PyError> pending;
    if (!result) pending.emplace(vm::PyError::fetch());
    if (PyObject_SetAttrString(context.get(), msg::kPendingSuperAttribute, Py_None) < 0) PyErr_Clear();
    if (pending) std::move(*pending).restore();
  }
  // Whatever init returns is discarded; the caller gets a new reference to the proxy.
  if (!result) return nullptr;
  return Py_NewRef(proxy);
}

PyObject* type_call_post_init(PyObject* self, PyObject* proxy) { return post_init(self, proxy); }

// Lists the same static methods that type_getattro can reach. Their order does not matter, as
// dir() sorts the list.
PyObject* type_dir(PyObject* self, PyObject*) {
  const StructTypeData& d = as_struct_type_object(self)->data;
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& [name, f] : d.static_methods) {
    PyRef item = PyRef::steal(type_text(name));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* type_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The newer declaration takes over the whole call, including defaults, methods and init. The
  // reference is held to the end because d points into that object.
  PyRef acting = current_declaration_of(self);
  if (!acting) acting = PyRef::borrow(self);
  const StructTypeData& d = as_struct_type_object(acting.get())->data;
  // Refused before any argument is looked at, so an abstract struct reports its missing members
  // whatever it was called with.
  if (!d.abstract_members.empty()) {
    std::vector<std::string_view> names;
    for (const auto& [name, is_static] : d.abstract_members) names.push_back(name);
    return type_error_text(PyExc_TypeError, fmt::format(msg::kUnresolvedAbstract, d.name, fmt::join(names, ", ")));
  }
  const std::size_t n = d.field_names.size();
  const std::size_t given = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  // This check also keeps the loop below within the values, which have one place for each field.
  if (given > n) return type_error_text(PyExc_TypeError, fmt::format(msg::kTakesAtMost, d.name, n, given));
  std::vector<PyRef> values(n);
  for (std::size_t i = 0; i < given; ++i) values[i] = PyRef::borrow(PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i)));
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      const char* name = str_argument(key, "key");
      if (!name) return nullptr;
      std::size_t i = 0;
      while (i < n && d.field_names[i] != name) ++i;
      if (i == n) return type_error_text(PyExc_TypeError, fmt::format(msg::kUnexpectedKeyword, d.name, name));
      // The place is already filled by a positional argument: with fields x and y, a call with 1
      // and x=2 finds the first value set and is refused.
      if (values[i]) return type_error_text(PyExc_TypeError, fmt::format(msg::kMultipleValues, d.name, name));
      values[i] = PyRef::borrow(value);
    }
  }
  // Defaults fill only places still empty after binding, and the list of defaults may be shorter
  // than the fields. With fields x, y, z and 9 as the default of z, the arguments 1 and y=2 give
  // 1, 2, 9.
  for (std::size_t i = 0; i < n && i < d.field_defaults.size(); ++i)
    if (!values[i] && d.field_defaults[i]) values[i] = d.field_defaults[i].clone();
  // Has to pass before the list is filled, because a list item may not be null. The first empty
  // field in field order is the one reported.
  for (std::size_t i = 0; i < n; ++i)
    if (!values[i]) return type_error_text(PyExc_TypeError, fmt::format(msg::kMissingRequired, d.name, d.field_names[i]));
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  // PyList_SET_ITEM takes over the reference, hence the release.
  for (std::size_t i = 0; i < n; ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), values[i].release());
  vm::MethodTable methods;
  vm::MethodTable statics;
  for (const auto& [m, f] : d.methods) methods.emplace(m, f.clone());
  for (const auto& [m, f] : d.static_methods) statics.emplace(m, f.clone());
  PyRef proxy = new_detached_struct(d.name, d.field_names, std::move(list), struct_type_object_signature(d),
                                    std::move(methods), std::move(statics));
  return post_init(acting.get(), proxy.get());
}

PyObject* type_name_attribute(PyObject* self, void*) { return type_text(as_struct_type_object(self)->data.name); }

PyMethodDef type_methods[] = {
    {"shape_signature", type_shape_signature, METH_NOARGS, nullptr},
    {"current_declaration", type_current_declaration, METH_NOARGS, nullptr},
    {"call_post_init", type_call_post_init, METH_O, msg::kCallPostInitDoc},
    {"__dir__", type_dir, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef type_getset[] = {
    {"__name__", type_name_attribute, nullptr, msg::kStructTypeNameDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot type_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(type_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(type_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(type_clear)},
    {Py_tp_call, reinterpret_cast<void*>(type_call)},
    {Py_tp_repr, reinterpret_cast<void*>(type_repr)},
    {Py_tp_getattro, reinterpret_cast<void*>(type_getattro)},
    {Py_tp_methods, type_methods},
    {Py_tp_getset, type_getset},
    {Py_tp_doc, const_cast<char*>(msg::kStructTypeDoc)},
    {0, nullptr},
};

// Instantiation from Python is disallowed because the C++ members are constructed only in
// new_struct_type_object.
PyType_Spec type_spec = {
    "velmor._vorn.VelmorStructType",
    sizeof(StructTypeObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    type_slots,
};

// ---- SuperProxy ----

void super_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  // Runs the destructors of the members that new_super_proxy constructed in place; the memory
  // itself goes back through tp_free.
  as_super_proxy(self)->~SuperProxyObject();
  type->tp_free(self);
  Py_DECREF(type);
}

int super_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const SuperProxyObject* s = as_super_proxy(self);
  for (const auto& [name, f] : s->methods) Py_VISIT(f.get());
  Py_VISIT(s->instance.get());
  return 0;
}

int super_clear(PyObject* self) {
  SuperProxyObject* s = as_super_proxy(self);
  vm::MethodTable methods = std::move(s->methods);
  s->methods.clear();
  // The instance becomes None instead of null, so a later attribute read still has an object to
  // bind. The owners hold only strings and cannot be part of a cycle.
  PyRef instance = std::exchange(s->instance, PyRef::borrow(Py_None));
  return 0;
}

PyObject* super_repr(PyObject* self) {
  return type_text(fmt::format(msg::kSuperProxyRepr, as_super_proxy(self)->methods.size()));
}

PyObject* super_getattro(PyObject* self, PyObject* name) {
  PyObject* found = PyObject_GenericGetAttr(self, name);
  if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  const char* attr = str_argument(name, "name");
  if (!attr) return nullptr;
  const SuperProxyObject* s = as_super_proxy(self);
  // Only names that the ordinary lookup did not find get here, so a method called like a built-in
  // attribute is hidden by it.
  auto it = s->methods.find(std::string(attr));
  if (it == s->methods.end()) return type_error_text(PyExc_AttributeError, fmt::format(msg::kSuperNoMethod, attr));
  auto owner = s->owners.find(attr);
  // Each read makes a new bound method that carries the original instance, not this proxy. If no
  // owner is recorded for the name, the owner text is empty.
  return vm::new_bound_method(it->second.clone(), s->instance.clone(),
                              owner == s->owners.end() ? std::string() : owner->second, s->slot, s->registry_id)
      .release();
}

PyType_Slot super_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(super_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(super_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(super_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(super_repr)},
    {Py_tp_getattro, reinterpret_cast<void*>(super_getattro)},
    {Py_tp_doc, const_cast<char*>(msg::kSuperProxyDoc)},
    {0, nullptr},
};

PyType_Spec super_spec = {
    "velmor._vorn.SuperProxy",
    sizeof(SuperProxyObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    super_slots,
};

// The type is created at the first request and kept in the caller's static slot, so later calls
// return the same type object and type checks by identity hold.
PyTypeObject* made_struct_type(PyObject*& slot, PyType_Spec& spec) {
  if (!slot) {
    slot = PyType_FromSpec(&spec);
    if (!slot) vm::python_allocation_failed(vm::msg::kPyAllocationFailed);
  }
  return reinterpret_cast<PyTypeObject*>(slot);
}

}  // namespace

PyTypeObject* velmor_struct_type_type_object() {
  static PyObject* type = nullptr;
  return made_struct_type(type, type_spec);
}

PyTypeObject* super_proxy_type_object() {
  static PyObject* type = nullptr;
  return made_struct_type(type, super_spec);
}

vm::PyRef new_struct_type_object(StructTypeData data) {
  PyTypeObject* type = velmor_struct_type_type_object();
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) vm::python_allocation_failed(vm::msg::kPyAllocationFailed);
  StructTypeObject* t = as_struct_type_object(self);
  // The allocator returns memory in which no constructor has run, so the members are built in
  // place; type_dealloc destroys them. The signature follows because it reads the finished data.
  new (&t->data) StructTypeData(std::move(data));
  new (&t->shadowed) std::atomic<bool>(false);
  t->signature = struct_type_object_signature(t->data);
  return PyRef::steal(self);
}

// Rebuilds just enough of a StructType to hash it, so that the object and a registry record of the
// same shape get the same digest. The method tables receive empty references, since only their
// names are hashed.
uint64_t struct_type_object_signature(const StructTypeData& d) {
  StructType shape;
  shape.name = d.name;
  shape.fields.reserve(d.field_names.size());
  for (std::size_t i = 0; i < d.field_names.size(); ++i) {
    StructField field;
    field.name = d.field_names[i];
    // The lists of defaults and checks may be shorter than the names. A field beyond their end, or
    // with an empty entry, counts as having no default or no annotation.
    field.has_default = i < d.field_defaults.size() && d.field_defaults[i];
    if (i < d.field_checks.size() && d.field_checks[i]) field.check = *d.field_checks[i];
    shape.fields.push_back(std::move(field));
  }
  for (const auto& [name, f] : d.methods) shape.methods.emplace(name, PyRef());
  for (const auto& [name, f] : d.static_methods) shape.static_methods.emplace(name, PyRef());
  shape.traits = d.traits;
  shape.mro = d.mro;
  shape.bases = d.parents;
  for (const auto& [name, is_static] : d.abstract_members) shape.abstract_members.insert({name, is_static});
  return compute_shape_signature(shape);
}

// From now on calls through this object look for the current declaration first; its own data and
// signature stay as they are.
void mark_struct_type_shadowed(PyObject* type_object) {
  as_struct_type_object(type_object)->shadowed.store(true, std::memory_order_relaxed);
}

vm::PyRef new_super_proxy(vm::MethodTable methods, std::optional<uint32_t> slot, vm::PyRef instance,
                          std::unordered_map<std::string, std::string> owners, uint64_t registry_id) {
  PyTypeObject* type = super_proxy_type_object();
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) vm::python_allocation_failed(vm::msg::kPyAllocationFailed);
  SuperProxyObject* s = as_super_proxy(self);
  new (&s->methods) vm::MethodTable(std::move(methods));
  new (&s->slot) std::optional<uint32_t>(slot);
  new (&s->instance) PyRef(instance ? std::move(instance) : PyRef::borrow(Py_None));
  new (&s->owners) std::unordered_map<std::string, std::string>(std::move(owners));
  s->registry_id = registry_id;
  return PyRef::steal(self);
}

}  // namespace velmor::structs
