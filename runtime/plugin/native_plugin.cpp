// The plugin host's Python side. Arguments are converted to words before the lock is released
// and released after it is taken back; the plugin itself sees only words, names and handles.
#include "runtime/plugin/native_plugin.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "core/loader/paths.h"
#include "core/loader/resolve.h"
#include "engine/plugin/plugin_messages.h"
#include "engine/plugin/plugin_object.h"
#include "runtime/module_registration.h"
#include "runtime/plugin/module_namespace.h"
#include "runtime/plugin/plugin_calls.h"
#include "runtime/plugin/plugin_messages.h"
#include "runtime/value/deferred_decref.h"
#include "runtime/value/plugin_values.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error.h"

namespace velmor::plugin {

namespace py = pybind11;
using engine::PureRef;
using engine::PureResult;
using engine::PureValue;

namespace {

// Finds and loads native plugin libraries and makes their exports callable from Python.
// import_native_plugin turns a loaded plugin into a ModuleNamespace, in which function exports
// become NativePluginFn objects and other exports become converted values. Calling a
// NativePluginFn runs call_function; an attribute lookup on a plugin object runs object_getattr,
// which gives a value or a bound method whose call runs call_method. Both call paths convert the
// arguments, let the plugin run without the interpreter lock, then take the lock back before
// touching Python objects again. Failures set a Python error and throw error_already_set.
[[noreturn]] void raise(PyObject* kind, std::string_view text) {
  vm::set_error_text(kind, text);
  throw py::error_already_set();
}

// The error has to be restored first, because error_already_set picks up whatever exception is
// pending when it is constructed.
[[noreturn]] void raise_pending(vm::PyError error) {
  std::move(error).restore();
  throw py::error_already_set();
}

PureRef to_word(py::handle object) {
  auto word = vm::pyobject_to_pure_value(object.ptr());
  if (!word) raise_pending(std::move(word.error()));
  return std::move(*word);
}

// The converted arguments of one call; the words are released with the object.
struct CallArgs {
  // args, kw_names and kw_values own the data; arg_words and kw_pairs are the unowned form that is
  // passed to the plugin, so they are usable only while this object lives.
  std::vector<PureRef> args;
  std::vector<std::string> kw_names;
  std::vector<PureRef> kw_values;
  std::vector<PureValue> arg_words;
  std::vector<KeywordArg> kw_pairs;

  // If a conversion throws halfway, the vectors already built are destroyed with the words they
  // hold, so the callers have nothing to undo.
  CallArgs(const py::args& positional, const py::kwargs& keywords) {
    for (py::handle item : positional) args.push_back(to_word(item));
    for (auto [key, value] : keywords) {
      if (!PyUnicode_Check(key.ptr())) raise(PyExc_RuntimeError, msg::kKeywordNamesStrings);
      Py_ssize_t size = 0;
      // The explicit size keeps a keyword with an embedded NUL whole. The buffer belongs to the
      // str object, hence the copy into kw_names.
      const char* text = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
      if (!text) throw py::error_already_set();
      kw_names.emplace_back(text, static_cast<size_t>(size));
      kw_values.push_back(to_word(value));
    }
    // Filled only after the owning vectors have stopped growing, so a reallocation cannot move
    // anything these entries refer to.
    for (const PureRef& a : args) arg_words.push_back(a.get());
    for (size_t i = 0; i < kw_names.size(); ++i) kw_pairs.emplace_back(kw_names[i], kw_values[i].get());
  }
};

// A result word becomes a Python object; the exit kind raises SystemExit, any other error
// RuntimeError with its message.
py::object to_python(PureResult<PureRef> result) {
  if (!result) {
    const engine::PureVmError& error = result.error();
    if (error.kind == engine::PureVmErrorKind::Exit) {
      // PyErr_SetObject takes its own reference, so the temporary int may die at the end of the
      // statement.
      PyErr_SetObject(PyExc_SystemExit, py::int_(error.exit_code).ptr());
      throw py::error_already_set();
    }
    raise(PyExc_RuntimeError, engine::fmt_pure_vm_error(error));
  }
  auto object = vm::pure_value_to_pyvalue(result->release());
  if (!object) raise_pending(std::move(object.error()));
  return py::reinterpret_steal<py::object>(object->release());
}

py::object call_function(const NativePluginFn& fn, const py::args& args, const py::kwargs& kwargs) {
  // Held in an optional so that the words can be dropped at a chosen moment: after the plugin
  // returns and the lock is back, but before the result is converted.
  std::optional<CallArgs> converted(std::in_place, args, kwargs);
  PureResult<PureRef> result;
  {
    // The inner block ends the unlocked stretch. result is declared outside it so that it survives
    // until to_python, which needs the lock.
    vm::GilRelease unlocked;
    result = call_plugin_function(fn.call, fn.name, converted->arg_words, converted->kw_pairs, fn.hooks);
  }
  converted.reset();
  return to_python(std::move(result));
}

py::object call_method(const NativePluginBoundMethod& method, const py::args& args, const py::kwargs& kwargs) {
  // The object and its method hook are checked before any argument is converted, so a call that
  // cannot succeed costs no conversion.
  engine::PluginObject* record = engine::plugin_object_of(method.object.get());
  if (!record) raise(PyExc_RuntimeError, msg::kInvalidPluginObject);
  if (!record->hooks.method_call) raise(PyExc_RuntimeError, fmt::format(msg::kObjectNoMethod, method.name));
  std::optional<CallArgs> converted(std::in_place, args, kwargs);
  PureResult<PureRef> result;
  {
    vm::GilRelease unlocked;
    result = call_plugin_method(record->handle, record->hooks.method_call, method.name, converted->arg_words,
                                converted->kw_pairs, record->hooks);
  }
  converted.reset();
  return to_python(std::move(result));
}

[[noreturn]] void no_attribute(const std::string& name) {
  raise(PyExc_AttributeError, fmt::format(msg::kObjectNoAttribute, name));
}

py::object object_getattr(const vm::NativePluginObject& self, const std::string& name) {
  // Underscore names are refused without asking the plugin, so Python's probes for optional hooks
  // such as __deepcopy__ get a plain AttributeError instead of a bound method.
  if (!name.empty() && name.front() == '_') no_attribute(name);
  engine::PluginObject* record = engine::plugin_object_of(self.word());
  if (!record) raise(PyExc_RuntimeError, msg::kInvalidPluginObject);
  const engine::ObjectHooks& hooks = record->hooks;
  // A value from get_attr wins. If that hook is missing or its read fails, the name can still turn
  // out to be a method.
  if (hooks.get_attr) {
    PureResult<PureRef> attr;
    {
      vm::GilRelease unlocked;
      attr = get_plugin_attr(record->handle, hooks.get_attr, name, hooks);
    }
    // A failed read (the exit kind too) only means the name is not an attribute.
    if (attr) return to_python(std::move(attr));
  }
  if (!hooks.method_call) no_attribute(name);
  // Without a has_attr hook every remaining name yields a bound method, so a misspelt one is
  // noticed only when it is called.
  if (hooks.has_attr && !plugin_has_attr(record->handle, hooks.has_attr, name)) no_attribute(name);
  // The bound method takes its own share of the word, so it stays usable after the Python object
  // it was looked up on is gone.
  return py::cast(NativePluginBoundMethod{name, PureRef::share(self.word())}, py::return_value_policy::move);
}

// The directories searched for a plugin library: VELMOR_STDLIB_PATH, then the velmor package's.
std::vector<std::string> plugin_dirs() {
  // The order is the search order. Each failure below clears its Python error and returns what has
  // been gathered so far, so a missing velmor package only shortens the search.
  std::vector<std::string> dirs = loader::stdlib_dirs();
  PyObject* package = PyImport_ImportModule("velmor");
  if (!package) {
    PyErr_Clear();
    return dirs;
  }
  py::object held = py::reinterpret_steal<py::object>(package);
  PyObject* file = PyObject_GetAttrString(package, "__file__");
  if (!file) {
    PyErr_Clear();
    return dirs;
  }
  // Owns the str for the rest of the function; the text read from it below is a pointer into that
  // object.
  py::object file_held = py::reinterpret_steal<py::object>(file);
  if (!PyUnicode_Check(file)) return dirs;
  const char* text = PyUnicode_AsUTF8(file);
  if (!text) {
    PyErr_Clear();
    return dirs;
  }
  if (auto parent = loader::parent_path(text)) dirs.push_back(std::move(*parent));
  // Then the package's other search folders: the build's native folder joins them.
  PyObject* search = PyObject_GetAttrString(package, "__path__");
  if (!search) {
    PyErr_Clear();
    return dirs;
  }
  py::object search_held = py::reinterpret_steal<py::object>(search);
  // Only a real list is walked; the special path object of a namespace package is not one and adds
  // nothing.
  if (!PyList_Check(search)) return dirs;
  for (py::handle entry : py::reinterpret_borrow<py::list>(search)) {
    if (!PyUnicode_Check(entry.ptr())) continue;
    const char* dir = PyUnicode_AsUTF8(entry.ptr());
    if (!dir) {
      PyErr_Clear();
      continue;
    }
    // The package's own directory is usually in __path__ as well. A repeated directory keeps its
    // earlier place.
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.emplace_back(dir);
  }
  return dirs;
}

}  // namespace

std::string plugin_file_name(const std::string& target) {
  return fmt::format("{}{}{}", msg::kLibraryPrefix, target, msg::kLibrarySuffix);
}

py::object import_native_plugin(engine::PluginRegistry& registry, const std::string& target) {
  const std::string file_name = plugin_file_name(target);
  // The first directory holding a regular file of that name wins, so a library in an earlier
  // directory hides one of the same name further on.
  std::optional<std::string> path;
  for (const std::string& dir : plugin_dirs()) {
    std::string candidate = loader::join_path(dir, file_name);
    if (loader::is_regular_file(candidate)) {
      path = std::move(candidate);
      break;
    }
  }
  if (!path) raise(PyExc_FileNotFoundError, fmt::format(msg::kPluginNotFound, file_name));

  auto loaded = registry.load_native_plugin(*path, target);
  if (!loaded) raise(PyExc_RuntimeError, engine::fmt_pure_vm_error(loaded.error()));
  // A plugin that registered no object hooks still loads; its functions then carry an empty set.
  engine::ObjectHooks hooks = registry.plugin_object_hooks(target).value_or(engine::ObjectHooks{});

  ModuleNamespace space(target);
  for (const auto& [name, word] : loaded->exports) {
    const PureValue v = word.get();
    // A string export that begins with the qualified prefix stands for a function. Any other
    // string falls through and is converted like an ordinary value.
    if (!v.is_float() && v.tag() == engine::PureTag::Str) {
      const std::string& text = v.as_str()->text;
      if (text.size() >= engine::plugin_msg::kQualifiedPrefix.size() && text.starts_with(engine::plugin_msg::kQualifiedPrefix)) {
        engine::PluginCallFn call = registry.plugin_function(text);
        // One unresolved function fails the whole import; the entries collected so far go away
        // with space.
        if (!call) raise(PyExc_RuntimeError, fmt::format(msg::kMissingCallPointer, target, text));
        // The registry is asked with the full text, while the call and the repr use only the part
        // after the last "::": a text ending in "::math::add" gives "add". The attribute itself
        // keeps the export's name.
        std::string function_name = text.substr(text.rfind("::") + 2);
        space.set(name, py::cast(NativePluginFn{std::move(function_name), call, hooks}, py::return_value_policy::move));
        continue;
      }
    }
    auto value = vm::convert_pure_value(v, nullptr);
    if (!value) raise_pending(std::move(value.error()));
    vm::PyRef object = vm::to_pyobject(*value);
    // The converted value is released only after the Python object has been made from it.
    vm::release_value(*value);
    space.set(name, py::reinterpret_steal<py::object>(object.release()));
  }
  return make_namespace(std::move(space));
}

void register_plugin_classes(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  // import_native_plugin ends in make_namespace, whose cast needs this class to be registered.
  register_module_namespace(m);

  // Their members come at the first use: a run that loads no plugin never needs them.
  const std::string fn_doc(msg::kFnDoc);
  // No constructor is bound on this class or the two below, so Python code gets instances only
  // from the host.
  py::class_<NativePluginFn> fn_class(m, "NativePluginFn", py::is_final(), fn_doc.c_str());
  // The unary plus turns the captureless lambda into a plain function pointer.
  define_members_on_first_use(fn_class, +[](py::class_<NativePluginFn>& cls) {
    cls.def("__call__", &call_function).def("__repr__", [](const NativePluginFn& fn) {
      return fmt::format(msg::kFnRepr, fn.name);
    });
  });

  const std::string object_doc(msg::kObjectDoc);
  py::class_<vm::NativePluginObject> object_class(m, "NativePluginObject", py::is_final(), object_doc.c_str());
  define_members_on_first_use(object_class, +[](py::class_<vm::NativePluginObject>& cls) {
    // Python finds __repr__ on the class, so printing an object never reaches object_getattr or
    // the plugin.
    cls.def("__getattr__", &object_getattr, py::arg("name")).def("__repr__", [](const vm::NativePluginObject&) {
      return std::string(msg::kObjectRepr);
    });
  });

  // Handed out by attribute lookups only; the module body leaves it out of the module.
  const std::string method_doc(msg::kMethodDoc);
  // Registration is still required although Python code never names the class: the cast in
  // object_getattr fails for an unregistered type.
  py::class_<NativePluginBoundMethod> method_class(m, "NativePluginBoundMethod", py::is_final(), method_doc.c_str());
  define_members_on_first_use(method_class, +[](py::class_<NativePluginBoundMethod>& cls) {
    cls.def("__call__", &call_method).def("__repr__", [](const NativePluginBoundMethod& method) {
      return fmt::format(msg::kMethodRepr, method.name);
    });
  });
}

}  // namespace velmor::plugin
