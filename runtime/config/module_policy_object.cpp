// The Python class ModulePolicy: an immutable module policy (default action, allow and deny
// patterns, deny wins) over the Python-free policy of core/config, with its profile files.
#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <algorithm>

#include "core/config/config_file.h"
#include "core/config/module_policy.h"
#include "runtime/config/config_docs.h"
#include "runtime/config/config_objects.h"
#include "runtime/config/config_python.h"

namespace py = pybind11;

namespace velmor::config {

namespace {

// What a Python ModulePolicy made here holds. The binding below offers no setter or changing
// method, so the policy stays as it was built.
struct PyModulePolicy {
  ModulePolicy policy;
};

// Uses set_error_text rather than a plain C string because the messages can contain path bytes
// that are not valid UTF-8.
[[noreturn]] void throw_text(PyObject* type, const std::string& text) {
  set_error_text(type, text);
  throw py::error_already_set();
}

// None gives an empty list. The first item that is not a str stops the conversion with a TypeError
// naming `param`, so no partial list comes back.
std::vector<std::string> pattern_list(const char* param, py::handle value) {
  std::vector<std::string> out;
  if (value.is_none()) return out;
  // A str is itself a sequence and has to be refused explicitly; otherwise allow="os" would turn
  // into the two patterns "o" and "s".
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) {
    throw_text(PyExc_TypeError, fmt::format(fmt::runtime(msg::kArgumentType), "ModulePolicy", param, "a sequence of str",
                                            Py_TYPE(value.ptr())->tp_name));
  }
  // Copies the sequence into a new list that owns its items during the loop. Reading a
  // user-defined sequence can raise, which shows up as a null list.
  py::list items = py::reinterpret_steal<py::list>(PySequence_List(value.ptr()));
  if (!items) throw py::error_already_set();
  for (py::handle item : items) out.push_back(text_argument("ModulePolicy", param, item.ptr()));
  return out;
}

// The document of a policy file; FileNotFoundError or ValueError with the file's texts.
toml::table read_policy_file(const std::string& path) {
  tl::expected<std::string, std::string> text = read_utf8_file(path);
  if (!text) throw_text(PyExc_FileNotFoundError, fmt::format(fmt::runtime(msg::kPolicyFileError), path, text.error()));
  tl::expected<toml::table, std::string> parsed = parse_toml(*text, path);
  if (!parsed) throw_text(PyExc_ValueError, fmt::format(fmt::runtime(msg::kPolicyInvalidToml), path, parsed.error()));
  // The table is moved out of the expected object; returning *parsed without the move would copy
  // the whole document.
  return std::move(*parsed);
}

std::string required_path(const char* function, py::handle value) {
  // path_argument returns nullopt for None and throws for other wrong types, so refusing None
  // first guarantees that the dereference below has a value.
  if (value.is_none()) {
    throw_text(PyExc_TypeError, fmt::format(fmt::runtime(msg::kArgumentType), function, "path", "str or os.PathLike",
                                            "NoneType"));
  }
  return *path_argument(function, "path", value.ptr());
}

// Each top-level table is a profile; other top-level entries are skipped. A file with version = 1,
// [strict] and [dev] gives dev, strict.
std::vector<std::string> profile_names(const toml::table& document) {
  std::vector<std::string> names;
  for (const auto& [key, node] : document) {
    if (node.is_table()) names.emplace_back(key.str());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

py::object module_policy_object(const ModulePolicy& policy) { return py::cast(PyModulePolicy{policy}); }

void register_module_policy(py::module_& m) {
  py::class_<PyModulePolicy>(m, "ModulePolicy", doc::kModulePolicy)
      .def(py::init([](py::handle action, py::handle allow, py::handle deny) {
             const std::string default_action = text_argument("ModulePolicy", "default_action", action.ptr());
             // Both pattern lists are converted before the policy is built. A wrong argument type
             // is therefore a TypeError, while a refusal by new_module_policy becomes a ValueError
             // with its text.
             tl::expected<ModulePolicy, std::string> made =
                 new_module_policy(default_action, pattern_list("allow", allow), pattern_list("deny", deny));
             if (!made) throw_text(PyExc_ValueError, made.error());
             return PyModulePolicy{std::move(*made)};
           }),
           py::arg("default_action"), py::arg("allow") = py::none(), py::arg("deny") = py::none())
      .def(
          "check",
          [](const PyModulePolicy& p, py::handle name) {
            // A name that is not a str raises TypeError instead of counting as a denied module.
            return policy_allows(p.policy, text_argument("check", "module_name", name.ptr()));
          },
          py::arg("module_name"), doc::kPolicyCheck)
      .def_property_readonly("policy_hash", [](const PyModulePolicy& p) { return p.policy.policy_hash; }, doc::kPolicyHash)
      .def("summary", [](const PyModulePolicy& p) { return policy_summary(p.policy); }, doc::kPolicySummary)
      .def("__repr__", [](const PyModulePolicy& p) { return "ModulePolicy(" + policy_summary(p.policy) + ")"; })
      .def_static(
          "from_file",
          [](py::handle path_object, py::handle profile_object) {
            // Both arguments are converted before the file is opened, so a wrong type is reported
            // even when the file does not exist.
            const std::string path = required_path("from_file", path_object);
            const std::string profile = text_argument("from_file", "profile", profile_object.ptr());
            const toml::table document = read_policy_file(path);
            // The pointer is null both when the profile is missing and when its name belongs to
            // something other than a table, so both cases end in the KeyError below. It points
            // into `document`, which must outlive its use.
            const toml::table* table = document.get_as<toml::table>(profile);
            if (!table) {
              std::vector<std::string> names = profile_names(document);
              // Builds the list for the message, such as ["dev", "strict"], or [] when the file
              // has no profiles.
              std::string available = "[";
              for (size_t i = 0; i < names.size(); ++i) {
                if (i) available += ", ";
                available += "\"" + names[i] + "\"";
              }
              available += "]";
              throw_text(PyExc_KeyError, fmt::format(fmt::runtime(msg::kProfileNotFound), profile, path, available));
            }
            tl::expected<ModulePolicy, std::string> made = policy_from_table(*table);
            if (!made) throw_text(PyExc_ValueError, made.error());
            return PyModulePolicy{std::move(*made)};
          },
          py::arg("path"), py::arg("profile"), doc::kPolicyFromFile)
      .def_static(
          "list_profiles",
          [](py::handle path_object) {
            const std::string path = required_path("list_profiles", path_object);
            // The names are copied out as strings, so they outlive the temporary document.
            return profile_names(read_policy_file(path));
          },
          py::arg("path"), doc::kPolicyListProfiles);
  // Fixes the module name that Python shows for the class, whatever `m` is called.
  m.attr("ModulePolicy").attr("__module__") = "velmor._vorn";
}

}  // namespace velmor::config
