// GlobalsProxy methods. Values are converted outside the map's borrow wherever the order of
// events allows it (reads clone under the borrow and convert afterwards), because a conversion
// may run Python code and that code may come back to the same map. `update` is the exception:
// it holds the write borrow for its whole loop, so such code meets "Already mutably borrowed".
#include "runtime/host/globals_proxy.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/host/host_messages.h"
#include "runtime/structs/struct_registry_map.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/vm_context.h"
#include "runtime/module_registration.h"

namespace velmor::host {

namespace py = pybind11;
using vm::PyError;
using vm::PyRef;
using vm::Value;

namespace proxy_impl {

// Callers must have set the Python error indicator first, because error_already_set takes over
// whatever exception is pending.
[[noreturn]] void raise_pending() { throw py::error_already_set(); }

// Runs while another error is being built, so a failure here is cleared and "?" stands in for the
// name.
std::string type_name_of(py::handle object) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(object.ptr())));
  const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (!text) {
    PyErr_Clear();
    return "?";
  }
  return text;
}

// The key's text; a key that is not a str is the caller's TypeError.
std::string_view key_text(py::handle key) {
  if (!PyUnicode_Check(key.ptr()))
    throw py::type_error(fmt::format(msg::kKeyNotStr, type_name_of(key)));
  Py_ssize_t size = 0;
  // The view points into the UTF-8 buffer cached inside the str, so it is valid only while the key
  // object lives. The explicit size keeps embedded NUL characters, and a str with lone surrogates
  // has no UTF-8 form and fails here.
  const char* data = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
  if (!data) raise_pending();
  return {data, static_cast<std::size_t>(size)};
}

Globals::Reader read_borrow(const GlobalsRef& globals) {
  auto reader = globals->try_read();
  if (!reader) throw std::runtime_error(std::string(msg::kGlobalsAlreadyMutablyBorrowed));
  return std::move(*reader);
}

// When the map is borrowed, a trial read tells the two conflicts apart: it succeeds if only
// readers hold the map and fails if a writer does. The unchecked dereference at the end relies on
// is_borrowed() having just returned false.
Globals::Writer write_borrow(const GlobalsRef& globals) {
  if (globals->is_borrowed()) {
    throw std::runtime_error(std::string(
        globals->try_read() ? msg::kGlobalsAlreadyBorrowed : msg::kGlobalsAlreadyMutablyBorrowed));
  }
  return std::move(*globals->try_write());
}

// A new Python object for a word still owned by someone else.
py::object to_python(Value borrowed) { return py::reinterpret_steal<py::object>(vm::to_pyobject(borrowed).release()); }

// `found` must hold a value, so callers deal with an unbound name first. The clone's reference is
// given up here, once the Python object exists.
py::object converted_clone(std::optional<Value> found) {
  // Converted after the borrow ended; the clone keeps the value alive meanwhile.
  Value held = *found;
  py::object out = to_python(held);
  vm::release_value(held);
  return out;
}

// Makes the key's registry current for struct proxies met by from_pyobject.
class RegistryScope {
 public:
  explicit RegistryScope(uint64_t key)
      : registry_(key ? structs::find_struct_registry(key) : nullptr),
        scope_(registry_ ? std::optional<vm::StructRegistryScope>(std::in_place, registry_.get()) : std::nullopt) {}

 private:
  // Declared before the scope, which holds only a raw pointer to the registry: the registry is
  // therefore set first and destroyed last.
  std::shared_ptr<structs::StructRegistry> registry_;
  std::optional<vm::StructRegistryScope> scope_;
};

// A struct instance goes back by its index to the registry of the proxy's key. Other values, and
// structs of a proxy with key 0, take the plain drop.
void release_displaced(Value displaced, uint64_t registry_key) {
  if (displaced.is(vm::Tag::Struct) && registry_key != 0) {
    structs::release_struct_in_registry(registry_key, displaced.index());
  } else {
    vm::drop_value(displaced);
  }
}

}  // namespace proxy_impl

// Returns a strong pointer even for a weak proxy. Callers keep it in a local for the whole call,
// so the map cannot die while it is borrowed or while a conversion runs Python code.
GlobalsRef GlobalsProxy::held_globals() const {
  if (globals_) return globals_;
  GlobalsRef held = weak_.lock();
  if (!held) throw std::runtime_error(std::string(msg::kProxyGlobalsGone));
  return held;
}

void GlobalsProxy::check_thread() const {
  if (std::this_thread::get_id() != owner_) throw std::runtime_error(std::string(msg::kWrongThread));
}

// The default is returned only for an unbound name, as a new reference and without any conversion.
py::object GlobalsProxy::get(py::handle key, py::handle default_value) const {
  check_thread();
  GlobalsRef held = held_globals();
  std::string_view name = proxy_impl::key_text(key);
  std::optional<Value> found;
  {
    Globals::Reader reader = proxy_impl::read_borrow(held);
    if (auto v = reader.lookup(name)) found = vm::clone_value(*v);
  }
  if (!found) return py::reinterpret_borrow<py::object>(default_value);
  return proxy_impl::converted_clone(found);
}

// Copies the names under the borrow and builds the Python strings after it, so the list is a
// snapshot that later writes do not change.
py::list GlobalsProxy::keys() const {
  check_thread();
  GlobalsRef held = held_globals();
  std::vector<std::string> names;
  {
    Globals::Reader reader = proxy_impl::read_borrow(held);
    names.reserve(reader.size());
    for (const auto& [name, value] : reader) names.push_back(name);
  }
  py::list out(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) out[i] = py::str(names[i]);
  return out;
}

py::list GlobalsProxy::items() const {
  check_thread();
  GlobalsRef held = held_globals();
  std::vector<std::pair<std::string, Value>> entries;
  {
    Globals::Reader reader = proxy_impl::read_borrow(held);
    entries.reserve(reader.size());
    for (const auto& [name, value] : reader) entries.emplace_back(name, vm::clone_value(value));
  }
  py::list out(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out[i] = py::make_tuple(py::str(entries[i].first), proxy_impl::to_python(entries[i].second));
    // The tuple has its own Python object by now, so the clone's reference is given up and the
    // slot set to nil to keep it from naming a released value.
    vm::release_value(entries[i].second);
    entries[i].second = vm::kNil;
  }
  return out;
}

py::object GlobalsProxy::getitem(py::handle key) const {
  check_thread();
  GlobalsRef held = held_globals();
  std::string_view name = proxy_impl::key_text(key);
  std::optional<Value> found;
  {
    Globals::Reader reader = proxy_impl::read_borrow(held);
    if (auto v = reader.lookup(name)) found = vm::clone_value(*v);
  }
  if (!found) {
    // The caller's own key object becomes the KeyError's argument, as with a dict.
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    proxy_impl::raise_pending();
  }
  return proxy_impl::converted_clone(found);
}

// Converts, binds, releases the displaced value and then writes the mirror. A failed conversion or
// a refused borrow leaves both the map and the mirror as they were.
void GlobalsProxy::setitem(py::handle key, py::handle value) {
  check_thread();
  GlobalsRef map = held_globals();
  std::string name(proxy_impl::key_text(key));
  py::object held = py::reinterpret_borrow<py::object>(value);
  // The lambda confines the registry scope to the conversion, so it has ended before anything is
  // bound or released.
  tl::expected<Value, PyError> converted = [&] {
    proxy_impl::RegistryScope registry(registry_key_);
    return vm::from_pyobject(held.ptr());
  }();
  if (!converted) {
    // The conversion error becomes the single argument of a new ValueError. If building that
    // fails, the failure's own exception is pending and is raised instead.
    PyRef wrapped = PyRef::steal(PyObject_CallOneArg(PyExc_ValueError, converted.error().value()));
    if (wrapped) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(wrapped.get())), wrapped.get());
    proxy_impl::raise_pending();
  }
  std::optional<Value> displaced;
  {
    std::optional<Globals::Writer> writer;
    try {
      writer.emplace(proxy_impl::write_borrow(map));
    } catch (...) {
      // The value was not bound, so its reference is still held here and must be released before
      // the borrow error goes on.
      vm::release_value(*converted);
      throw;
    }
    displaced = writer->bind(name, *converted);
  }
  // Done after the writer's block, because releasing a value can run Python finalizers that reach
  // this same map.
  if (displaced) proxy_impl::release_displaced(*displaced, registry_key_);
  // The mirror receives the original Python object, not one converted back from the bound value.
  if (mirror_) {
    py::str mirror_key(name);
    if (PyObject_SetItem(mirror_.get(), mirror_key.ptr(), held.ptr()) < 0) proxy_impl::raise_pending();
  }
}

// An argument that is not a dict is ignored without an error. Displaced values and errors are
// collected in the loop and handled once the write borrow has ended; entries bound before an early
// stop stay bound.
void GlobalsProxy::update(py::handle other) {
  check_thread();
  GlobalsRef held = held_globals();
  if (!PyDict_Check(other.ptr())) return;
  std::vector<Value> displaced;
  std::optional<PyError> remembered;
  bool resized = false;
  {
    proxy_impl::RegistryScope registry(registry_key_);
    Globals::Writer writer = proxy_impl::write_borrow(held);
    // PyDict_Next must not go on over a dict that was resized, so the size is compared after each
    // entry. With 3 entries, if converting the second inserts another, 4 differs from 3: the loop
    // stops with the third unvisited and RuntimeError follows.
    Py_ssize_t size = PyDict_Size(other.ptr());
    Py_ssize_t position = 0;
    PyObject* key_ptr = nullptr;
    PyObject* value_ptr = nullptr;
    while (PyDict_Next(other.ptr(), &position, &key_ptr, &value_ptr)) {
      // Conversion and the mirror run Python code: hold the entry for the step.
      py::object key = py::reinterpret_borrow<py::object>(key_ptr);
      py::object value = py::reinterpret_borrow<py::object>(value_ptr);
      // Keys that are not str reach neither the map nor the mirror, but the size check below still
      // runs for them.
      if (PyUnicode_Check(key.ptr())) {
        Py_ssize_t length = 0;
        const char* data = PyUnicode_AsUTF8AndSize(key.ptr(), &length);
        if (!data) {
          // Fetching takes the exception off the indicator, so the displaced values are released
          // with no error pending; it is restored afterwards.
          remembered = PyError::fetch();
          break;
        }
        // Unlike in `setitem`, a value that cannot be converted raises nothing: its name is not
        // bound in the map, but the mirror still receives the entry.
        if (auto converted = vm::from_pyobject(value.ptr())) {
          if (auto old = writer.bind({data, static_cast<std::size_t>(length)}, *converted)) displaced.push_back(*old);
        }
        if (mirror_ && PyObject_SetItem(mirror_.get(), key.ptr(), value.ptr()) < 0) {
          remembered = PyError::fetch();
          break;
        }
      }
      if (PyDict_Size(other.ptr()) != size) {
        resized = true;
        break;
      }
    }
  }
  for (Value v : displaced) proxy_impl::release_displaced(v, registry_key_);
  // At most one of `remembered` and `resized` is set, since each is followed at once by leaving
  // the loop.
  if (remembered) {
    std::move(*remembered).restore();
    proxy_impl::raise_pending();
  }
  if (resized) throw std::runtime_error(std::string(msg::kDictChangedSize));
}

bool GlobalsProxy::contains(py::handle key) const {
  check_thread();
  GlobalsRef held = held_globals();
  std::string_view name = proxy_impl::key_text(key);
  // The temporary reader lives until the end of this full expression, so the borrow covers the
  // lookup and ends on return.
  return proxy_impl::read_borrow(held).contains(name);
}

std::size_t GlobalsProxy::size() const {
  check_thread();
  GlobalsRef held = held_globals();
  return proxy_impl::read_borrow(held).size();
}

// Iterates over the list made by `keys`, so the map may be written during the loop; the thread
// check also happens there.
py::iterator GlobalsProxy::iter() const { return py::iter(keys()); }

// The constructor records the calling thread as the owner, so this must run on the thread that
// will use the proxy. error_already_set is caught before std::exception, its base, so that the
// Python exception keeps its type instead of becoming a RuntimeError.
PyResult make_globals_proxy(GlobalsRef globals, PyRef mirror, uint64_t registry_key) {
  try {
    py::object proxy = py::cast(GlobalsProxy(std::move(globals), std::move(mirror), registry_key));
    return PyRef::steal(proxy.release().ptr());
  } catch (py::error_already_set& e) {
    e.restore();
    return tl::unexpected(PyError::fetch());
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return tl::unexpected(PyError::fetch());
  }
}

PyResult make_weak_globals_proxy(const GlobalsRef& globals, uint64_t registry_key) {
  try {
    GlobalsProxy proxy(GlobalsRef(), PyRef{}, registry_key);
    // With the strong pointer left empty, `held_globals` goes to this weak one on every call. Such
    // a proxy has no mirror.
    proxy.weak_ = GlobalsWeak(globals);
    return PyRef::steal(py::cast(std::move(proxy)).release().ptr());
  } catch (py::error_already_set& e) {
    e.restore();
    return tl::unexpected(PyError::fetch());
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return tl::unexpected(PyError::fetch());
  }
}

void register_globals_proxy(py::module_& m) {
  py::options options;
  // Generated signatures are turned off because the docstrings below carry their own, in the
  // "name($self, ...)" form ended by "--" that CPython reads as a text signature.
  options.disable_function_signatures();
  py::class_<GlobalsProxy> cls(m, "GlobalsProxy", py::is_final(), msg::kGlobalsProxyDoc);
  // Every host makes one: its special methods are defined now, its named methods at their
  // first use.
  cls.def("__getitem__", &GlobalsProxy::getitem, py::arg("key"))
      .def("__setitem__", &GlobalsProxy::setitem, py::arg("key"), py::arg("value"))
      .def("__delitem__",
           [](const GlobalsProxy&, py::handle) -> void {
             PyErr_SetString(PyExc_NotImplementedError, std::string(msg::kCantDeleteItem).c_str());
             throw py::error_already_set();
           })
      .def("__contains__", &GlobalsProxy::contains, py::arg("key"))
      .def("__len__", &GlobalsProxy::size)
      .def("__iter__", &GlobalsProxy::iter);
  // The unary plus turns the lambda into a plain function pointer, which works only while it
  // captures nothing; its `cls` parameter hides the outer one.
  define_other_members_on_first_use(
      cls, +[](py::class_<GlobalsProxy>& cls) {
        cls.def("get", &GlobalsProxy::get, py::arg("key"), py::arg("default") = py::none(),
                "get($self, key, default=None)\n--\n\n")
            .def("keys", &GlobalsProxy::keys, "keys($self)\n--\n\n")
            .def("items", &GlobalsProxy::items, "items($self)\n--\n\n")
            .def("update", &GlobalsProxy::update, py::arg("other"), "update($self, other)\n--\n\n");
      });
  // Made only by the runtime, never looked up through a module.
  use_bare_class_name(m, "GlobalsProxy");
}

}  // namespace velmor::host
