// The ModulePolicy class: argument checks at the Python boundary, every rule in core/loader.
#include "runtime/loader/py_module_policy.h"

#include <pybind11/stl.h>

#include <fmt/format.h>

#include "runtime/loader/import_messages.h"
#include "runtime/module_registration.h"

namespace velmor::loader {

namespace py = pybind11;

namespace {

std::string policy_arg_type(py::handle object) { return Py_TYPE(object.ptr())->tp_name; }

// Takes a raw handle so that the TypeError can name the argument: 3 passed as default_action gives
// "default_action must be str, not int".
std::string text_of(py::handle object, const char* what) {
  if (!PyUnicode_Check(object.ptr()))
    throw py::type_error(fmt::format("{} must be str, not {}", what, policy_arg_type(object)));
  return object.cast<std::string>();
}

// None gives an empty list, so leaving allow or deny out equals passing an empty sequence.
std::vector<std::string> patterns(py::handle object, const char* what) {
  std::vector<std::string> out;
  if (object.is_none()) return out;
  // A str is itself a sequence and has to be refused first: "os" would otherwise be read as the
  // two patterns "o" and "s". A set is refused too, as it is not a sequence.
  if (PyUnicode_Check(object.ptr()) || !PySequence_Check(object.ptr()))
    throw py::type_error(fmt::format(msg::kPatternsNotStr, what, policy_arg_type(object)));
  for (py::handle item : py::reinterpret_borrow<py::sequence>(object)) {
    // The type reported here is the item's, not the container's: ["a", 3] names int.
    if (!PyUnicode_Check(item.ptr())) throw py::type_error(fmt::format(msg::kPatternsNotStr, what, policy_arg_type(item)));
    out.push_back(item.cast<std::string>());
  }
  return out;
}

// PyOS_FSPath returns a new reference, or null with its own TypeError set, which is passed on
// unchanged.
std::string path_text(py::handle path) {
  py::object fs = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
  if (!fs) throw py::error_already_set();
  // PyOS_FSPath also lets bytes through, so the result is checked again; the message names the
  // type of the caller's argument, not of the converted path.
  if (!PyUnicode_Check(fs.ptr())) throw py::type_error(fmt::format("path must be str or path-like, not {}", policy_arg_type(path)));
  return fs.cast<std::string>();
}

// Sets the Python error for the kind and then always throws, so callers may use their result right
// after the check. Kinds without a case of their own become ValueError.
[[noreturn]] void raise_file_error(const PolicyFileError& error) {
  switch (error.kind) {
    case PolicyFileErrorKind::Unreadable: PyErr_SetString(PyExc_FileNotFoundError, error.message.c_str()); break;
    case PolicyFileErrorKind::MissingProfile: {
      py::str text(error.message);
      PyErr_SetObject(PyExc_KeyError, text.ptr());
      break;
    }
    default: PyErr_SetString(PyExc_ValueError, error.message.c_str()); break;
  }
  throw py::error_already_set();
}

PyModulePolicy make_policy(py::handle default_action, py::handle allow, py::handle deny) {
  auto policy = new_module_policy(text_of(default_action, "default_action"), patterns(allow, "allow"),
                                  patterns(deny, "deny"));
  // Wrongly typed arguments have already raised TypeError above; what the core rules refuse
  // arrives here as text and becomes ValueError.
  if (!policy) throw py::value_error(policy.error());
  return PyModulePolicy{std::move(*policy)};
}

}  // namespace

// The options object restores the earlier settings when it goes out of scope.
// define_members_on_first_use records the settings in force at its call, so the members defined
// later go without generated signatures too.
void register_module_policy(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  const std::string doc(msg::kPolicyDoc);
  py::class_<PyModulePolicy> policy_class(m, "ModulePolicy", py::is_final(), doc.c_str());
  // The members come at the first use: a run without a policy never needs them.
  define_members_on_first_use(policy_class, +[](py::class_<PyModulePolicy>& cls) {
    // This lambda captures nothing and may run long after registration has returned, so it builds
    // its own strings. They need to last only through the def calls, since pybind11 copies
    // docstrings.
    const std::string check_doc(msg::kCheckDoc), hash_doc(msg::kHashDoc), summary_doc(msg::kSummaryDoc),
        from_file_doc(msg::kFromFileDoc), list_doc(msg::kListProfilesDoc);
    cls.def(py::init(&make_policy), py::arg("default_action"), py::arg("allow") = py::none(),
            py::arg("deny") = py::none())
        .def(
            "check",
            [](const PyModulePolicy& self, py::handle name) {
              // The name comes in as a handle, so a wrong type raises the TypeError of text_of and
              // not pybind11's argument mismatch.
              return policy_allows(self.data, text_of(name, "module_name"));
            },
            py::arg("module_name"), check_doc.c_str())
        .def_property_readonly(
            "policy_hash", [](const PyModulePolicy& self) { return self.data.policy_hash; }, hash_doc.c_str())
        .def(
            "summary", [](const PyModulePolicy& self) { return policy_summary(self.data); }, summary_doc.c_str())
        .def_static(
            "from_file",
            [](py::handle path, py::handle profile) {
              // Checked before the path is converted: when both arguments are wrong, the error is
              // about profile.
              const std::string profile_name = text_of(profile, "profile");
              auto policy = policy_from_file(path_text(path), profile_name);
              if (!policy) raise_file_error(policy.error());
              return PyModulePolicy{std::move(*policy)};
            },
            py::arg("path"), py::arg("profile"), from_file_doc.c_str())
        .def_static(
            "list_profiles",
            [](py::handle path) {
              auto names = list_policy_profiles(path_text(path));
              // Shares the error mapping of from_file, so an unreadable file is FileNotFoundError
              // in both.
              if (!names) raise_file_error(names.error());
              return std::move(*names);
            },
            py::arg("path"), list_doc.c_str())
        .def("__repr__",
             [](const PyModulePolicy& self) { return fmt::format(msg::kPolicyRepr, policy_summary(self.data)); });
  });
}

}  // namespace velmor::loader
