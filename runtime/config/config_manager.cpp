// The Python classes ConfigSource, ConfigValue and ConfigManager. The manager holds the
// Python-free ConfigState and, beside it, the Python object of every stored value, so that a
// query hands out the very object that was stored; the objects are rebuilt after each change.
// A borrow flag guards the manager: loaders and the command-line appliers take it exclusively,
// queries shared; a conflicting call (only possible from Python code the manager runs, or
// another thread meanwhile) raises instead of waiting.
#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <algorithm>

#include "core/config/config_messages.h"
#include "core/config/config_state.h"
#include "runtime/config/config_docs.h"
#include "runtime/config/config_objects.h"
#include "runtime/config/config_python.h"
#include "runtime/context/embedding_messages.h"
#include "runtime/module_registration.h"

namespace py = pybind11;

namespace velmor::config {

namespace {

// --- ConfigSource ---

py::object source_object(ConfigSource source) {
  // Makes a new Python object on each call, so two reads of `source` are equal but not identical.
  // Python code has to compare them with `==`, which the class defines on the enum value, and not
  // with `is`.
  return py::cast(PyConfigSource{source});
}

// --- ConfigValue ---

struct PyConfigValue {
  // Shares the object with whoever supplied it; for get_with_source that is the object stored in
  // the manager. Assigning to the attribute later replaces only this reference and leaves the
  // manager alone.
  py::object value;
  ConfigSource source;
  // No value here is None on the Python side, in both directions.
  std::optional<std::string> detail;
};

// `function` is only the name for the error text. The constructor passes "ConfigValue", the
// attribute setter "source_detail".
std::optional<std::string> detail_argument(const char* function, PyObject* value) {
  if (value == Py_None) return std::nullopt;
  return text_argument(function, "source_detail", value);
}

// Checks the type by hand before casting, so that a wrong argument raises TypeError in the shared
// wording, such as "ConfigValue() argument 'source' must be ConfigSource, not str", rather than
// pybind11's own cast error.
ConfigSource source_argument(const char* function, PyObject* value) {
  if (!py::isinstance<PyConfigSource>(value)) {
    const std::string text =
        fmt::format(msg::kArgumentType, function, "source", "ConfigSource", Py_TYPE(value)->tp_name);
    PyErr_SetString(PyExc_TypeError, text.c_str());
    throw py::error_already_set();
  }
  return py::cast<const PyConfigSource&>(value).source;
}

py::object detail_object(const std::optional<std::string>& detail) {
  if (!detail) return py::none();
  return fs_text(*detail);
}

// --- ConfigManager ---

class PyConfigManager {
 public:
  // The state is free of Python, so Python's lowercasing is handed to it here, before any loader
  // can run. The refresh then fills both object arrays; without it the queries would hand out null
  // objects.
  PyConfigManager() {
    state_.lower = python_lower;
    refresh();
  }

  // The key is converted before the borrow is taken, so a wrong type raises that error even during
  // a conflicting call. An unknown key throws from key_index, and the borrow is released while
  // unwinding.
  py::object get(py::handle key) {
    const std::string name = text_argument("get", "key", key.ptr());
    Borrow borrow(*this, false);
    return value_objects_[key_index(name)];
  }

  PyConfigValue get_with_source(py::handle key) {
    const std::string name = text_argument("get_with_source", "key", key.ptr());
    Borrow borrow(*this, false);
    const size_t index = key_index(name);
    // A reference into the state, valid while the borrow keeps loaders out; source and detail are
    // copied into the result before it ends.
    const ConfigEntry& entry = state_.values[index];
    return PyConfigValue{value_objects_[index], entry.source, entry.detail};
  }

  // The dict is new on each call, so the caller may change it, but its values are the stored
  // objects. Keys follow the order of kConfigKeys.
  py::dict items() {
    Borrow borrow(*this, false);
    py::dict out;
    for (size_t i = 0; i < kConfigKeys.size(); ++i) {
      out[py::str(std::string(kConfigKeys[i].name))] = value_objects_[i];
    }
    return out;
  }

  // Both arguments are converted before change() takes the exclusive borrow: a bad one raises with
  // the state untouched and nothing to refresh.
  void load_file(py::handle path, py::handle mode) {
    std::optional<std::string> file = path_argument("load_file", "path", path.ptr());
    std::optional<std::string> mode_text;
    if (!mode.is_none()) mode_text = text_argument("load_file", "mode", mode.ptr());
    change([&] { return state_.load_file(file, mode_text); });
  }

  void load_mode_overrides(py::handle mode, py::handle path) {
    const std::string mode_text = text_argument("load_mode_overrides", "mode", mode.ptr());
    std::optional<std::string> file = path_argument("load_mode_overrides", "path", path.ptr());
    // The lambda returns an empty ConfigResult, which change() takes as success. The appliers
    // below do the same where the state call has no result to pass on, while load_file, load_env
    // and apply_cli_optimizations return theirs, so those can raise.
    change([&]() -> ConfigResult {
      state_.load_mode_overrides(mode_text, file);
      return {};
    });
  }

  void load_env() {
    change([&] { return state_.load_env(); });
  }

  void apply_cli_executor(py::handle executor) {
    const std::string text = text_argument("apply_cli_executor", "executor", executor.ptr());
    change([&]() -> ConfigResult {
      state_.apply_cli_executor(text);
      return {};
    });
  }

  void apply_cli_theme(py::handle theme) {
    const std::string text = text_argument("apply_cli_theme", "theme", theme.ptr());
    change([&]() -> ConfigResult {
      state_.apply_cli_theme(text);
      return {};
    });
  }

  void apply_cli_no_color() {
    change([&]() -> ConfigResult {
      state_.apply_cli_no_color();
      return {};
    });
  }

  void apply_cli_no_cache() {
    change([&]() -> ConfigResult {
      state_.apply_cli_no_cache();
      return {};
    });
  }

  void apply_cli_optimizations(py::handle optimizations) {
    PyObject* items = optimizations.ptr();
    // A str is itself a sequence and must be turned away first: "jit" would otherwise be read as
    // the three options "j", "i" and "t".
    if (PyUnicode_Check(items) || !PySequence_Check(items)) throw_type("apply_cli_optimizations", "optimizations", "a sequence of str", items);
    // Takes a private list, so the loop below is unaffected if the caller's sequence changes
    // meanwhile. PySequence_List returns a new reference, hence the steal, and null with an
    // exception set when iterating fails.
    py::list copied = py::reinterpret_steal<py::list>(PySequence_List(items));
    if (!copied) throw py::error_already_set();
    std::vector<std::string> texts;
    // Every item is converted before the state is touched, so one item that is not a str rejects
    // the whole call and applies none of the others.
    for (py::handle item : copied) texts.push_back(text_argument("apply_cli_optimizations", "optimizations", item.ptr()));
    change([&] { return state_.apply_cli_optimizations(texts); });
  }

  void apply_cli_format_indent_size(py::handle size) {
    // Only the type and the 64-bit range are checked here; the number goes on to the state as it
    // is.
    const int64_t value = int64_argument("apply_cli_format_indent_size", "size", size.ptr());
    change([&]() -> ConfigResult {
      state_.apply_cli_format_indent_size(value);
      return {};
    });
  }

  void apply_cli_format_line_length(py::handle length) {
    const int64_t value = int64_argument("apply_cli_format_line_length", "length", length.ptr());
    change([&]() -> ConfigResult {
      state_.apply_cli_format_line_length(value);
      return {};
    });
  }

  void apply_cli_format_align(py::handle value) {
    // Requires a real bool: 1 or "true" raises TypeError. After this check comparing with Py_True
    // is enough, since Python has just the two bool objects.
    if (!PyBool_Check(value.ptr())) throw_type("apply_cli_format_align", "value", "bool", value.ptr());
    const bool on = value.ptr() == Py_True;
    change([&]() -> ConfigResult {
      state_.apply_cli_format_align(on);
      return {};
    });
  }

  py::object get_format_config() {
    // The shared borrow stays held while the import and the FormatConfig constructor run Python
    // code. Should that code call a loader or applier on this manager, it raises; further queries
    // go through.
    Borrow borrow(*this, false);
    py::object cls = py::module_::import("velmor._vorn").attr("FormatConfig");
    // Passed by position, so the order has to match the constructor: indent_size, line_length,
    // align.
    return cls(format_objects_[kIndentSize], format_objects_[kLineLength], format_objects_[kAlign]);
  }

  py::object get_module_policy(py::handle name) {
    std::optional<std::string> wanted;
    if (!name.is_none()) wanted = text_argument("get_module_policy", "name", name.ptr());
    Borrow borrow(*this, false);
    // A given name decides the result alone: if it is not among the named policies, None is
    // returned and the default policy is not consulted.
    if (wanted) {
      auto found = state_.named_policies.find(*wanted);
      if (found == state_.named_policies.end()) return py::none();
      return module_policy_object(found->second);
    }
    if (!state_.policy) return py::none();
    return module_policy_object(*state_.policy);
  }

  py::list list_policy_profiles() {
    Borrow borrow(*this, false);
    py::list out;
    // Names only, in the iteration order of named_policies; the default policy has no name and is
    // not listed.
    for (const auto& [name, policy] : state_.named_policies) out.append(py::str(name));
    return out;
  }

  py::list get_auto_modules(py::handle mode) {
    std::optional<std::string> wanted;
    if (!mode.is_none()) wanted = text_argument("get_auto_modules", "mode", mode.ptr());
    Borrow borrow(*this, false);
    // The list is a fresh copy, so changing it in Python leaves the configuration as it is.
    return string_list(state_.auto_modules_for(wanted));
  }

  py::list get_lint_disable() {
    Borrow borrow(*this, false);
    return string_list(state_.lint_disable);
  }

  py::list debug_report() {
    Borrow borrow(*this, false);
    // The state composes the lines but cannot print Python objects, so it calls back for each
    // text: `format` picks the array, `index` the slot. The callback lets no Python error out; a
    // value whose repr fails shows as "?".
    const std::vector<std::string> lines = state_.debug_report([&](bool format, size_t index) -> std::string {
      const py::object& value = format ? format_objects_[index] : value_objects_[index];
      PyObject* text = PyObject_Repr(value.ptr());
      if (!text) {
        // The error must be cleared, or it would stay pending and surface in some later, unrelated
        // Python call.
        PyErr_Clear();
        return "?";
      }
      Py_ssize_t size;
      // The pointer refers to a buffer owned by `text`, so the bytes are copied into `out` before
      // the reference is dropped below. Using the size keeps embedded null characters.
      const char* data = PyUnicode_AsUTF8AndSize(text, &size);
      std::string out = data ? std::string(data, static_cast<size_t>(size)) : "?";
      if (!data) PyErr_Clear();
      Py_DECREF(text);
      return out;
    });
    py::list out;
    for (const std::string& line : lines) out.append(fs_text(line));
    return out;
  }

 private:
  // Holds the manager for one scope and gives it back in the destructor, also when an exception
  // passes through.
  class Borrow {
   public:
    Borrow(PyConfigManager& owner, bool write) : owner_(owner), write_(write) {
      // A writer needs the count at 0, a reader only needs it not negative. With two queries
      // active the count is 2: a third query makes it 3, a loader raises. With a loader active it
      // is -1 and both raise.
      if (write_ ? owner_.borrows_ != 0 : owner_.borrows_ < 0) {
        const std::string_view text = owner_.borrows_ < 0 ? embedding::msg::kAlreadyMutablyBorrowed
                                                           : embedding::msg::kAlreadyBorrowed;
        PyErr_SetString(PyExc_RuntimeError, std::string(text).c_str());
        // Thrown before the count is changed. The destructor does not run for an object whose
        // constructor threw, so the holder's count stays right.
        throw py::error_already_set();
      }
      owner_.borrows_ = write_ ? -1 : owner_.borrows_ + 1;
    }
    // A writer was alone, so the count goes back to 0; a reader takes off just its own share.
    ~Borrow() { owner_.borrows_ = write_ ? 0 : owner_.borrows_ - 1; }
    // A copy would release the same borrow twice and leave the count wrong.
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;

   private:
    PyConfigManager& owner_;
    bool write_;
  };

  // Names the type of the object actually passed. PyErr_SetString copies the text, so the local
  // string may go away when the exception leaves.
  [[noreturn]] static void throw_type(const char* function, const char* param, std::string_view expected, PyObject* got) {
    const std::string text = fmt::format(msg::kArgumentType, function, param, expected, Py_TYPE(got)->tp_name);
    PyErr_SetString(PyExc_TypeError, text.c_str());
    throw py::error_already_set();
  }

  static int64_t int64_argument(const char* function, const char* param, PyObject* value) {
    if (!PyLong_Check(value)) throw_type(function, param, "int", value);
    const long long number = PyLong_AsLongLong(value);
    // PyLong_AsLongLong returns -1 both for the number -1 and for a failure, so only a pending
    // error tells them apart: -1 is passed through, 2**63 raises OverflowError.
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    return number;
  }

  static py::list string_list(const std::vector<std::string>& items) {
    py::list out;
    for (const std::string& item : items) out.append(fs_text(item));
    return out;
  }

  // The index is valid for state_.values, value_objects_ and cached_values_ alike, as all three
  // follow the key table.
  size_t key_index(const std::string& name) const {
    std::optional<size_t> index = intern_config_key(name);
    // Relies on throw_config_error not returning, since the next line reads the index unchecked.
    if (!index) throw_config_error({ConfigError::Kind::KeyError, fmt::format(msg::kUnknownKey, name)});
    return *index;
  }

  // Runs one change under the exclusive borrow; the stored objects follow the state whether
  // the change succeeded or stopped part way.
  template <class Change>
  void change(Change&& run) {
    // Declared outside the block so that it outlives the borrow: the error is raised only after
    // the manager is free again.
    ConfigResult result;
    {
      Borrow borrow(*this, true);
      result = run();
      // Done before the borrow ends, so that no query can see a new state beside old objects. It
      // also runs when `result` holds an error, as the state may have changed up to that point.
      refresh();
    }
    if (!result) throw_config_error(result.error());
  }

  // Goes through all values instead of tracking which ones a change touched; refresh_one makes the
  // unchanged ones cheap.
  void refresh() {
    for (size_t i = 0; i < state_.values.size(); ++i) refresh_one(value_objects_[i], cached_values_[i], state_.values[i].value);
    for (size_t i = 0; i < state_.format_values.size(); ++i) {
      refresh_one(format_objects_[i], cached_formats_[i], state_.format_values[i].value);
    }
  }

  // Keeps the object of an unchanged value, so that it stays the very object handed out.
  static void refresh_one(py::object& object, std::optional<ConfigScalar>& cached, const ConfigScalar& value) {
    // An object is kept only if it exists and the value matches in both content and variant
    // alternative. Setting the line length to 100 twice keeps the first int object; going from 100
    // to 120 makes a new one.
    if (object && cached && *cached == value && cached->index() == value.index()) return;
    // The object comes first: if making it throws, the cache still holds the old value and the
    // next refresh tries again.
    object = scalar_object(value);
    cached = value;
  }

  // The values that count. The arrays below are derived from it and must be written through
  // refresh() only.
  ConfigState state_;
  std::array<py::object, kConfigKeys.size()> value_objects_;
  std::array<py::object, kFormatKeys.size()> format_objects_;
  // The value each object was made from, empty until the first refresh. Comparing these avoids
  // comparing Python objects, which could run Python code.
  std::array<std::optional<ConfigScalar>, kConfigKeys.size()> cached_values_;
  std::array<std::optional<ConfigScalar>, kFormatKeys.size()> cached_formats_;
  // 0 when free, a positive number of active queries, or -1 during a change.
  int64_t borrows_ = 0;
};

}  // namespace

void register_config_source(py::module_& m) {
  // The class exists in the module at once, while its members wait for the first use. The unary
  // plus turns the lambda into a plain function pointer, so it must not capture anything.
  py::class_<PyConfigSource> source_class(m, "ConfigSource", doc::kConfigSource);
  // Members, the four instances among them, at the first use.
  define_members_on_first_use(source_class, +[](py::class_<PyConfigSource>& cls) {
    cls.def_property_readonly("value", [](const PyConfigSource& s) { return std::string(source_text(s.source)); })
        .def("__repr__", [](const PyConfigSource& s) { return "ConfigSource." + std::string(source_member_name(s.source)); })
        .def("__str__", [](const PyConfigSource& s) { return std::string(source_text(s.source)); })
        .def("__int__", [](const PyConfigSource& s) { return static_cast<int>(s.source); })
        .def("__hash__", [](const PyConfigSource& s) { return static_cast<int>(s.source); })
        .def("__eq__",
             [](const PyConfigSource& s, py::handle other) -> py::object {
               // NotImplemented lets Python ask the other operand and then fall back to identity,
               // so comparing with a str gives False instead of an error. `__hash__` uses the same
               // enum value as `__eq__`, so separate but equal instances find the same dict entry.
               if (!py::isinstance<PyConfigSource>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
               return py::bool_(py::cast<const PyConfigSource&>(other).source == s.source);
             })
        .def("__ne__", [](const PyConfigSource& s, py::handle other) -> py::object {
          if (!py::isinstance<PyConfigSource>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
          return py::bool_(py::cast<const PyConfigSource&>(other).source != s.source);
        });
    // Adds each source as a class attribute holding an instance of the class. A new enumerator has
    // to be added to this list, or Python code cannot reach it by name.
    for (ConfigSource source : {ConfigSource::Default, ConfigSource::File, ConfigSource::Env, ConfigSource::Cli}) {
      cls.attr(std::string(source_member_name(source)).c_str()) = PyConfigSource{source};
    }
  });
  use_bare_class_name(m, "ConfigSource");
}

void register_config_value(py::module_& m) {
  // `value` and `source_detail` can be reassigned from Python, `source` cannot.
  py::class_<PyConfigValue> config_value_class(m, "ConfigValue", doc::kConfigValue);
  define_members_on_first_use(config_value_class, +[](py::class_<PyConfigValue>& cls) {
    // Source and detail come in as bare handles, so that pybind11 accepts any object and the
    // checks above word the error; source is checked first. All three arguments are required,
    // though the detail may be None.
    cls.def(py::init([](py::object value, py::handle source, py::handle detail) {
               return PyConfigValue{std::move(value), source_argument("ConfigValue", source.ptr()),
                                    detail_argument("ConfigValue", detail.ptr())};
             }),
             py::arg("value"), py::arg("source"), py::arg("source_detail"))
        .def_property(
            "value", [](const PyConfigValue& v) { return v.value; },
            [](PyConfigValue& v, py::object value) { v.value = std::move(value); })
        .def_property_readonly("source", [](const PyConfigValue& v) { return source_object(v.source); })
        .def_property(
            "source_detail", [](const PyConfigValue& v) { return detail_object(v.detail); },
            [](PyConfigValue& v, py::handle detail) { v.detail = detail_argument("source_detail", detail.ptr()); })
        .def("__repr__", [](const PyConfigValue& v) -> py::str {
          // The repr shows where the value came from but not the value itself.
          const py::str name(std::string(source_short_name(v.source)));
          if (!v.detail) return py::str("ConfigValue(source={})").format(name);
          // Formatted by Python's str.format, so the detail goes in as a Python string, in
          // parentheses after the source name.
          return py::str("ConfigValue(source={} ({}))").format(name, detail_object(v.detail));
        });
  });
  use_bare_class_name(m, "ConfigValue");
}

// get_with_source returns a ConfigValue by value, so register_config_value must have run before
// that method is called; otherwise pybind11 cannot convert the result.
void register_config_manager(py::module_& m) {
  // A run makes one to read the module policy: that is defined now, the rest at its first use.
  py::class_<PyConfigManager> config_manager_class(m, "ConfigManager", doc::kConfigManager);
  config_manager_class.def(py::init<>())
      .def("load_file", &PyConfigManager::load_file, py::arg("path") = py::none(), py::arg("mode") = py::none(),
           doc::kLoadFile)
      .def("get_module_policy", &PyConfigManager::get_module_policy, py::arg("name") = py::none(),
           doc::kGetModulePolicy);
  define_other_members_on_first_use(
      config_manager_class, +[](py::class_<PyConfigManager>& cls) {
        // A parameter name appears in three places that must agree: `py::arg` here, the signature
        // line in the docstring, and the text the method passes on for its type errors.
        cls.def("get", &PyConfigManager::get, py::arg("key"), doc::kGet)
            .def("get_with_source", &PyConfigManager::get_with_source, py::arg("key"), doc::kGetWithSource)
            .def("items", &PyConfigManager::items, doc::kItems)
            .def("load_mode_overrides", &PyConfigManager::load_mode_overrides, py::arg("mode"),
                 py::arg("path") = py::none(), doc::kLoadModeOverrides)
            .def("load_env", &PyConfigManager::load_env, doc::kLoadEnv)
            .def("apply_cli_executor", &PyConfigManager::apply_cli_executor, py::arg("executor"),
                 doc::kApplyCliExecutor)
            .def("apply_cli_theme", &PyConfigManager::apply_cli_theme, py::arg("theme"), doc::kApplyCliTheme)
            .def("apply_cli_no_color", &PyConfigManager::apply_cli_no_color, doc::kApplyCliNoColor)
            .def("apply_cli_no_cache", &PyConfigManager::apply_cli_no_cache, doc::kApplyCliNoCache)
            .def("apply_cli_optimizations", &PyConfigManager::apply_cli_optimizations, py::arg("optimizations"),
                 doc::kApplyCliOptimizations)
            .def("apply_cli_format_indent_size", &PyConfigManager::apply_cli_format_indent_size, py::arg("size"),
                 doc::kApplyCliIndentSize)
            .def("apply_cli_format_line_length", &PyConfigManager::apply_cli_format_line_length, py::arg("length"),
                 doc::kApplyCliLineLength)
            .def("apply_cli_format_align", &PyConfigManager::apply_cli_format_align, py::arg("value"),
                 doc::kApplyCliAlign)
            .def("get_format_config", &PyConfigManager::get_format_config, doc::kGetFormatConfig)
            .def("list_policy_profiles", &PyConfigManager::list_policy_profiles, doc::kListPolicyProfiles)
            .def("get_auto_modules", &PyConfigManager::get_auto_modules, py::arg("mode") = py::none(),
                 doc::kGetAutoModules)
            .def("get_lint_disable", &PyConfigManager::get_lint_disable, doc::kGetLintDisable)
            .def("debug_report", &PyConfigManager::debug_report, doc::kDebugReport);
      });
  use_bare_class_name(m, "ConfigManager");
}

}  // namespace velmor::config
