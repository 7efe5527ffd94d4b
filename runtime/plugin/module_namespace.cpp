// The ModuleNamespace class and snapshots of modules. Attribute lookup goes to the class first
// (its own members, __class__ and the like); only a miss reaches the entries.
#include "runtime/plugin/module_namespace.h"

#include <fmt/format.h>

#include "runtime/module_registration.h"
#include "runtime/plugin/plugin_messages.h"

namespace velmor::plugin {

namespace py = pybind11;

// Looks up, lists and prints a sorted map of entries, and fills such a map from a live module.
// namespace_from_module gathers the entries in a plain C++ ModuleNamespace, and make_namespace
// then moves it into a Python object, which works only once register_module_namespace has run. The
// bound members only read the map, so Python code cannot change an entry.
py::object ModuleNamespace::getattr(const std::string& key) const {
  auto it = attrs_.find(key);
  if (it == attrs_.end()) throw py::attribute_error(fmt::format(msg::kNamespaceNoAttribute, name_, key));
  return it->second;
}

py::list ModuleNamespace::dir() const {
  py::list names;
  for (const auto& [key, value] : attrs_) names.append(py::str(key));
  return names;
}

// Shows at most ten names. With 12 entries the loop stops after the tenth and the tail receives
// the total, 12, not the 2 left out; with exactly 10 there is no tail.
std::string ModuleNamespace::repr() const {
  std::string names;
  size_t shown = 0;
  for (const auto& [key, value] : attrs_) {
    if (shown == 10) break;
    if (shown++) names += ", ";
    names += key;
  }
  if (attrs_.size() > 10) names += fmt::format(msg::kNamespaceMore, attrs_.size());
  return fmt::format(msg::kNamespaceRepr, name_, names);
}

py::object make_namespace(ModuleNamespace space) { return py::cast(std::move(space), py::return_value_policy::move); }

py::object namespace_from_module(py::handle module, const std::string& name) {
  py::list names = py::reinterpret_steal<py::list>(PyObject_Dir(module.ptr()));
  if (!names) throw py::error_already_set();
  // All entries are checked before the first attribute is read, because a read can run the
  // module's own code.
  for (py::handle entry : names)
    if (!PyUnicode_Check(entry.ptr())) throw py::type_error("dir() returned a non-str entry");
  ModuleNamespace space(name);
  for (py::handle entry : names) {
    std::string key = entry.cast<std::string>();
    if (!key.empty() && key.front() == '_') continue;
    PyObject* value = PyObject_GetAttr(module.ptr(), entry.ptr());
    if (!value) {
      // The error must be cleared, or the next Python call would start with an exception pending.
      PyErr_Clear();
      continue;
    }
    space.set(std::move(key), py::reinterpret_steal<py::object>(value));
  }
  return make_namespace(std::move(space));
}

void register_module_namespace(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  const std::string doc = fmt::format("ModuleNamespace(name)\n--\n\n{}", msg::kNamespaceDoc);
  py::class_<ModuleNamespace> module_namespace_class(m, "ModuleNamespace", py::is_final(), doc.c_str());
  define_members_on_first_use(module_namespace_class, +[](py::class_<ModuleNamespace>& cls) {
    cls.def(py::init<std::string>(), py::arg("name"))
        .def("__getattr__", &ModuleNamespace::getattr, py::arg("name"))
        .def("__dir__", &ModuleNamespace::dir)
        .def("__repr__", &ModuleNamespace::repr);
  });
}

}  // namespace velmor::plugin
