// The import loader's call, in the order the checks must happen: borrow, target shape, protocol,
// names against `wild`, the caller's directory, then relative or bare resolution; loading by
// kind; the builtin plugin aliases; binding selected names. The class's collector support
// visits what the loader holds, the values of its globals among them.
#include "runtime/loader/import_loader.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "core/loader/paths.h"
#include "core/loader/resolve.h"
#include "core/ir/utf8.h"
#include "runtime/host/globals_proxy.h"
#include "runtime/loader/import_messages.h"
#include "runtime/module_registration.h"
#include "runtime/plugin/module_namespace.h"
#include "runtime/plugin/native_plugin.h"
#include "runtime/value/object_table.h"
#include "runtime/value/parallel_callback.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error.h"

namespace velmor::loader {

namespace py = pybind11;
using vm::Value;

namespace {

// Sets the Python error indicator first, because error_already_set takes its exception from there
// when it is constructed.
[[noreturn]] void raise(PyObject* kind, std::string_view text) {
  vm::set_error_text(kind, text);
  throw py::error_already_set();
}

std::string type_name(py::handle object) { return Py_TYPE(object.ptr())->tp_name; }

// Folds None and null into one null object, so that later tests such as `if (!policy)` cover both.
// Anything else comes back as a new strong reference.
py::object or_null(py::handle object) {
  return object && !object.is_none() ? py::reinterpret_borrow<py::object>(object) : py::object();
}

// Holds the loader for one call.
class Borrow {
 public:
  // Both checks throw before `busy` is set. A refused nested call therefore never runs this
  // destructor and leaves the outer call's flag standing.
  explicit Borrow(ImportLoader& loader) : loader_(loader) {
    if (loader.owner != std::this_thread::get_id()) raise(PyExc_RuntimeError, msg::kWrongThread);
    if (loader.busy) raise(PyExc_RuntimeError, msg::kAlreadyBorrowed);
    loader.busy = true;
  }
  // Runs on the exception path too, so a failed import leaves the loader usable for the next call.
  ~Borrow() { loader_.busy = false; }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

 private:
  ImportLoader& loader_;
};

// The program's globals while they exist.
host::GlobalsRef globals_of(ImportLoader& loader) {
  host::GlobalsRef held = loader.globals.lock();
  if (!held) raise(PyExc_RuntimeError, msg::kGlobalsGone);
  return held;
}

// The `globals` dict of the loader's context (context loaders only); raises when it cannot be
// read.
py::object context_globals_of(const ImportLoader& loader) {
  // Null comes back both for a loader that does not bind into a context and for a context whose
  // `globals` is None, so callers test the result before they subscript it.
  if (!loader.context_globals || !loader.context) return {};
  py::object dict = loader.context.attr("globals");
  return dict.is_none() ? py::object() : dict;
}

// The object bound to `name` in the globals, or null. A context loader looks in its context's
// globals when its own table lacks the name.
py::object global_object(ImportLoader& loader, std::string_view name) {
  // A table that is gone counts as a name not found here, whereas globals_of raises for it.
  host::GlobalsRef map = loader.globals.lock();
  if (!map) return {};
  std::optional<Value> held;
  {
    // The reader lives only in this block, so it has ended before any Python object is made or
    // looked up below. The clone outlives it and is paired with the release_value after the
    // conversion.
    host::Globals::Reader reader = map->read();
    if (auto v = reader.lookup(name)) held = vm::clone_value(*v);
  }
  if (!held && loader.context_globals) {
    py::object dict = context_globals_of(loader);
    py::str key(name.data(), name.size());
    if (dict && PyMapping_HasKey(dict.ptr(), key.ptr())) return dict[key];
    return {};
  }
  if (!held) return {};
  vm::PyRef object = vm::to_pyobject(*held);
  vm::release_value(*held);
  return py::reinterpret_steal<py::object>(object.release());
}

// Converts and binds; a failed conversion is a ValueError carrying the conversion's exception.
void bind_global(ImportLoader& loader, const std::string& name, py::handle object) {
  // Conversion comes before the choice of destination, so a context loader refuses the same
  // objects as one with its own table. If the conversion's error is already a ValueError, Python
  // raises that instance itself instead of wrapping it.
  auto value = vm::from_pyobject(object.ptr());
  if (!value) {
    vm::PyError error = std::move(value.error());
    PyErr_SetObject(PyExc_ValueError, error.value() ? error.value() : Py_None);
    throw py::error_already_set();
  }
  if (loader.context_globals) {
    // The context's dict holds the program's names; the value only had to convert.
    vm::release_value(*value);
    if (py::object dict = context_globals_of(loader)) dict[py::str(name)] = object;
    return;
  }
  host::GlobalsRef map = globals_of(loader);
  // The temporary from write() ends with this statement, so the value that was bound before is
  // released only after the write access is over.
  std::optional<Value> displaced = map->write().bind(name, *value);
  if (displaced) vm::release_value(*displaced);
}

void set_attr_or_raise(py::handle object, const char* name, py::handle value) {
  if (PyObject_SetAttrString(object.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// Spellings that canonicalise to one path share one cache entry. When no canonical path can be
// had, the path as given is the key.
std::string cache_key_of(const std::string& path) {
  return ir::utf8_lossy(canonical_path(path).value_or(path));
}

// The protocol prefix keeps these entries apart from the plain target names that Python modules
// are cached under, so `http` the plugin and `http` the Python package can both be held.
std::string native_key(std::string_view target) { return fmt::format(msg::kCacheKey, kNativeProtocol, target); }

// Has to list the same three names that call_loader accepts, since nothing ties the two together.
std::string valid_protocols() { return fmt::format("py, {}, vlm", kNativeProtocol); }

// The policy in force: a context loader's is whatever its context holds at the time.
py::object policy_of(const ImportLoader& loader) {
  if (!loader.context_globals || !loader.context) return loader.policy;
  PyObject* policy = PyObject_GetAttrString(loader.context.ptr(), "module_policy");
  if (!policy) {
    PyErr_Clear();
    return {};
  }
  return or_null(py::reinterpret_steal<py::object>(policy));
}

// Returning normally means the name may be imported; no policy at all also means yes. An exception
// raised by `check` itself passes through and ends the import.
void check_import_policy(const ImportLoader& loader, std::string_view name) {
  py::object policy = policy_of(loader);
  if (!policy) return;
  py::object answer = policy.attr("check")(py::str(name.data(), name.size()));
  // Only a real bool is accepted. A policy that answers None or 1 gives a TypeError rather than
  // being read as false or true.
  if (!PyBool_Check(answer.ptr())) throw py::type_error(fmt::format(msg::kPolicyNotBool, type_name(answer)));
  if (answer.ptr() == Py_False) raise(PyExc_RuntimeError, fmt::format(msg::kBlockedByPolicy, name));
}

// `a.b.c` gives `c`; a target without a dot is returned whole.
std::string last_dotted_part(std::string_view target) {
  size_t dot = target.rfind('.');
  return std::string(dot == std::string_view::npos ? target : target.substr(dot + 1));
}

// importlib's import_module returns the leaf module, so `os.path` yields that submodule, wrapped
// under the name `path`. The check is needed because sys.modules may hold objects of other types.
// Callers cache the result, which spares later plain imports a second run of the hook.
py::object import_python_module(ImportLoader& loader, const std::string& target) {
  py::object module = py::module_::import("importlib").attr("import_module")(target);
  run_extension_hook(loader, module);
  if (!PyModule_Check(module.ptr())) throw py::type_error(fmt::format(msg::kNotAModule, target));
  return plugin::namespace_from_module(module, last_dotted_part(target));
}

// The path goes through utf8_lossy because py::str raises on bytes that are not valid UTF-8.
py::object call_vlm_loader(const ImportLoader& loader, const std::string& path, const std::string& name) {
  if (!loader.vlm_loader) raise(PyExc_RuntimeError, msg::kNoVlmLoader);
  return loader.vlm_loader(py::str(ir::utf8_lossy(path)), py::str(name));
}

// Follows importlib's recipe for loading a file by path: spec, module, entry in sys.modules,
// execution. The extension hook comes after execution, since the marker it looks for is set by the
// module's own code.
py::object load_python_file(ImportLoader& loader, const std::string& path, const std::string& name, bool native) {
  py::module_ util = py::module_::import("importlib.util");
  // An extension library's entry point is named after the last dotted part of the registered
  // name, so its name must end with the module's own.
  const std::string registered =
      native ? fmt::format(msg::kRegisteredNativeName, name) : fmt::format(msg::kRegisteredName, name, path);
  py::object module_spec = util.attr("spec_from_file_location")(registered, path);
  // importlib returns None instead of a spec when it has no loader for the file's suffix.
  if (module_spec.is_none()) raise(PyExc_FileNotFoundError, fmt::format(msg::kCannotLoadFrom, path));
  py::object module = util.attr("module_from_spec")(module_spec);
  // The entry has to exist before the code runs, because code that looks up its own module in
  // sys.modules during execution, as dataclasses do, would otherwise miss it.
  py::dict modules = py::module_::import("sys").attr("modules");
  modules[py::str(registered)] = module;
  // A module that fails half-way is taken out of sys.modules again, so that nobody finds it partly
  // initialised, and its own exception reaches the caller unchanged.
  try {
    module_spec.attr("loader").attr("exec_module")(module);
  } catch (py::error_already_set&) {
    // The exception travels in the C++ one; the indicator is clear for the deletion.
    if (PyDict_DelItemString(modules.ptr(), registered.c_str()) < 0) PyErr_Clear();
    throw;
  }
  run_extension_hook(loader, module);
  if (!PyModule_Check(module.ptr())) throw py::type_error(fmt::format(msg::kNotAModule, name));
  return plugin::namespace_from_module(module, name);
}

py::object load_resolved_module(ImportLoader& loader, const ResolvedModule& found, const std::string& name) {
  switch (found.kind) {
    case ModuleKind::Source: return call_vlm_loader(loader, found.path, name);
    case ModuleKind::PythonFile: return load_python_file(loader, found.path, name, false);
    case ModuleKind::NativeExtension: return load_python_file(loader, found.path, name, true);
    // The callback is passed on as it is, possibly null; the check in call_vlm_loader does not
    // apply on this path.
    case ModuleKind::Package: return load_package(loader.vlm_loader, found.path, name);
  }
  return py::none();
}

// The cache is keyed by file, so a relative and a bare import that reach the same file share one
// module and its code runs once. The name given by the first import stays with it. An entry is
// stored only after loading succeeded, so a failed load is tried again next time.
py::object load_found(ImportLoader& loader, const ResolvedModule& found, const std::string& name) {
  const std::string key = cache_key_of(found.path);
  if (auto it = loader.module_cache.find(key); it != loader.module_cache.end()) return it->second;
  py::object module = load_resolved_module(loader, found, name);
  loader.module_cache.insert_or_assign(key, module);
  return module;
}

// Only index 1 receives the program's `argv` and `_executable`. They are set before the namespace
// is built, so that it is made from a module that already has them.
py::object load_builtin_alias(ImportLoader& loader, const std::string& target, std::string_view alias, int index) {
  const std::string key = native_key(target);
  if (auto it = loader.module_cache.find(key); it != loader.module_cache.end()) return it->second;
  py::object module = py::module_::import(fmt::format("velmor.{}", alias).c_str());
  if (index == 1) {
    py::object argv = global_object(loader, "argv");
    // Without a global `argv` a one-element list is made, so that `argv[0]` can still be read.
    if (!argv) argv = py::list(py::make_tuple(py::str("")));
    set_attr_or_raise(module, "argv", argv);
    if (py::object executable = global_object(loader, "_executable")) set_attr_or_raise(module, "executable", executable);
  }
  py::object space = plugin::namespace_from_module(module, target);
  loader.module_cache.insert_or_assign(key, space);
  return space;
}

// Relative targets resolve to files only; there is no fallback to plugins or Python modules. The
// policy and the module name use the second part of relative_import_level, while the resolver gets
// the target with its dots.
py::object import_relative(ImportLoader& loader, const std::string& target, const std::optional<std::string>& caller_dir,
                           const std::optional<std::string>& protocol) {
  if (!caller_dir) raise(PyExc_RuntimeError, fmt::format(msg::kRelativeWithoutFile, target));
  const std::string name(relative_import_level(target).second);
  // Asked before the file system is searched, so a blocked name gives the same error whether or
  // not a file exists for it.
  check_import_policy(loader, name);
  auto found = resolve_module_in_dir(target, *caller_dir, protocol, loader.ext_suffix);
  if (!found) raise(PyExc_FileNotFoundError, found.error());
  return load_found(loader, *found, name);
}

// The current directory as the Python side sees it; nothing when it cannot be read.
std::optional<std::string> python_cwd() {
  // Path.cwd() raises when the directory has been removed, for example. That must not fail an
  // import which may not need the directory, so the resolver gets nothing instead.
  try {
    py::object path = py::module_::import("pathlib").attr("Path").attr("cwd")();
    return py::str(path).cast<std::string>();
  } catch (py::error_already_set&) {
    PyErr_Clear();
    return std::nullopt;
  }
}

// Tries the sources in order: the cache, Python first for `py`, files, builtin plugins, and at
// last Python's own import. Each step returns on success, so the order decides which module wins
// when several share a name.
py::object import_bare(ImportLoader& loader, const std::string& target, const std::optional<std::string>& caller_dir,
                       const std::optional<std::string>& protocol) {
  // These three skip the plain-name cache. After `import("http", protocol="py")` the Python
  // package sits under `http`; a later `import("http")` must not get that entry but go on to the
  // files and the plugin.
  const bool special = target == "http" || target == "sys" || target == "io";
  // Entries under the plain target come from import_python_module. Modules loaded from files are
  // keyed by path and are found through the resolver again.
  if (!protocol && !special)
    if (auto it = loader.module_cache.find(target); it != loader.module_cache.end()) return it->second;
  check_import_policy(loader, target);
  if (protocol == "py") {
    try {
      py::object module = import_python_module(loader, target);
      loader.module_cache.insert_or_assign(target, module);
      return module;
    } catch (py::error_already_set& e) {
      // ModuleNotFoundError, whether for the target or for an import inside it, moves on to the
      // file search. Other exceptions, a plain ImportError among them, end the call.
      if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    }
  }
  // Asked on each call that gets this far, because the program may change its directory between
  // imports.
  const std::optional<std::string> cwd = python_cwd();
  std::optional<std::string_view> protocol_view;
  if (protocol) protocol_view = *protocol;
  // A file found here wins over the plugins and Python modules below, so a local file can shadow
  // them.
  if (auto found = resolve_module_path(target, caller_dir, protocol_view, loader.ext_suffix, cwd))
    return load_found(loader, *found, target);
  // `vlm` names a Velmor module and nothing else, so the search stops here.
  if (protocol == "vlm") raise(PyExc_FileNotFoundError, fmt::format(msg::kVelmorModuleNotFound, target));
  // Skipped for `py`. With the native protocol, a target that is neither an alias nor `http` still
  // goes on to the Python import below.
  if (!protocol || *protocol == kNativeProtocol) {
    if (auto alias = builtin_plugin_alias(target)) return load_builtin_alias(loader, target, alias->first, alias->second);
    if (target == "http") {
      const std::string key = native_key(target);
      if (auto it = loader.module_cache.find(key); it != loader.module_cache.end()) return it->second;
      py::object space = plugin::import_native_plugin(*loader.plugin_registry, target);
      loader.module_cache.insert_or_assign(key, space);
      return space;
    }
  }
  // For `py` this is the second attempt, made after the file search found nothing; its
  // ModuleNotFoundError is the one the program sees.
  py::object module = import_python_module(loader, target);
  loader.module_cache.insert_or_assign(target, module);
  return module;
}

// An explicit argument wins; otherwise the directory comes from `META.file`. Failures while
// reading META give nothing instead of an error, since only a relative import needs the directory,
// and import_relative reports its absence itself.
std::optional<std::string> caller_dir_of(ImportLoader& loader, py::handle caller_dir) {
  if (caller_dir && !caller_dir.is_none()) return caller_dir.cast<std::string>();
  try {
    py::object meta = global_object(loader, "META");
    if (!meta) return std::nullopt;
    PyObject* file = PyObject_GetAttrString(meta.ptr(), "file");
    if (!file) {
      PyErr_Clear();
      return std::nullopt;
    }
    py::object held = py::reinterpret_steal<py::object>(file);
    if (!PyUnicode_Check(file)) return std::nullopt;
    const char* text = PyUnicode_AsUTF8(file);
    // Null for a string that UTF-8 cannot encode, such as one with a lone surrogate.
    if (!text) {
      PyErr_Clear();
      return std::nullopt;
    }
    return parent_path(text);
  } catch (py::error_already_set&) {
    PyErr_Clear();
    return std::nullopt;
  }
}

// One requested name: `source` is the attribute read from the module, `alias` the global it is
// bound to.
struct SelectedName {
  std::string source;
  std::string alias;
};

// `sqrt` gives source and alias `sqrt`, and `sqrt:root` binds `sqrt` as `root`. Only the first
// colon splits, so `a:b:c` has the alias `b:c`. `:x` and `x:` are ValueErrors.
SelectedName selected_name(py::handle item) {
  if (!PyUnicode_Check(item.ptr())) throw py::type_error(fmt::format(msg::kNameNotStr, type_name(item)));
  std::string text = item.cast<std::string>();
  if (text.empty()) raise(PyExc_ValueError, msg::kEmptyImportName);
  size_t colon = text.find(':');
  if (colon == std::string::npos) return {text, text};
  SelectedName out{text.substr(0, colon), text.substr(colon + 1)};
  if (out.source.empty()) raise(PyExc_ValueError, fmt::format(msg::kEmptyNameInSpec, text));
  if (out.alias.empty()) raise(PyExc_ValueError, fmt::format(msg::kEmptyAliasInSpec, text));
  return out;
}

// Works in two passes: all attributes are read before the first is bound, so a missing name or a
// malformed entry leaves the globals untouched. A conversion that fails in the second pass leaves
// the names before it bound. If an alias occurs twice, the later one stays.
py::object bind_names(ImportLoader& loader, const std::string& target, py::handle module, const py::args& names) {
  std::vector<std::pair<std::string, py::object>> bound;
  for (py::handle item : names) {
    SelectedName name = selected_name(item);
    PyObject* value = PyObject_GetAttrString(module.ptr(), name.source.c_str());
    if (!value) {
      // Whatever the attribute lookup raised is replaced by an AttributeError that names the
      // target as the program wrote it.
      PyErr_Clear();
      raise(PyExc_AttributeError, fmt::format(msg::kModuleNoAttribute, target, name.source));
    }
    bound.emplace_back(std::move(name.alias), py::reinterpret_steal<py::object>(value));
  }
  for (const auto& [alias, object] : bound) bind_global(loader, alias, object);
  return py::none();
}

// More lenient than bind_names: attributes that cannot be read or converted are passed over, and
// the rest are still bound.
py::object bind_wild(ImportLoader& loader, py::handle module) {
  py::list names = py::reinterpret_steal<py::list>(PyObject_Dir(module.ptr()));
  if (!names) throw py::error_already_set();
  for (py::handle entry : names) {
    if (!PyUnicode_Check(entry.ptr())) throw py::type_error(fmt::format(msg::kNameNotStr, type_name(entry)));
    std::string name = entry.cast<std::string>();
    // Leaves out underscore names, and `META` so that the importing program keeps its own.
    if (!name.empty() && (name.front() == '_' || name == "META")) continue;
    PyObject* value = PyObject_GetAttr(module.ptr(), entry.ptr());
    if (!value) {
      PyErr_Clear();
      continue;
    }
    py::object held = py::reinterpret_steal<py::object>(value);
    auto converted = vm::from_pyobject(value);
    if (!converted) continue;  // the conversion's error is dropped with it
    if (loader.context_globals) {
      // The conversion served only as a test here; the context's dict receives the Python object
      // itself.
      vm::release_value(*converted);
      if (py::object dict = context_globals_of(loader)) dict[entry] = held;
      continue;
    }
    host::GlobalsRef map = globals_of(loader);
    std::optional<Value> displaced = map->write().bind(name, *converted);
    if (displaced) vm::release_value(*displaced);
  }
  return py::none();
}

// The names are taken as py::args, which makes `wild`, `protocol` and `caller_dir` keyword-only.
// With names or `wild` the call returns None, otherwise the module.
py::object call_loader(ImportLoader& loader, py::handle spec_object, const py::args& names, py::handle wild_object,
                       py::handle protocol_object, py::handle caller_dir_object) {
  // Comes before the borrow, so that a parallel callback gets this specific error and not the
  // general one about the wrong thread.
  if (vm::parallel_callback_flag()) raise(PyExc_RuntimeError, vm::kImportInParallelCallback);
  // Held until the call returns, through module execution and the extension hook, so a module that
  // calls this same loader while loading is refused.
  Borrow borrow(loader);
  if (!PyUnicode_Check(spec_object.ptr())) throw py::type_error(fmt::format(msg::kSpecNotStr, type_name(spec_object)));
  if (!PyBool_Check(wild_object.ptr())) throw py::type_error("wild must be bool");
  const bool wild = wild_object.ptr() == Py_True;
  std::optional<std::string> protocol;
  if (!protocol_object.is_none()) {
    if (!PyUnicode_Check(protocol_object.ptr())) throw py::type_error("protocol must be str or None");
    protocol = protocol_object.cast<std::string>();
  }
  // Checked here because caller_dir_of casts the argument without testing its type.
  if (!caller_dir_object.is_none() && !PyUnicode_Check(caller_dir_object.ptr()))
    throw py::type_error("caller_dir must be str or None");
  const std::string target = spec_object.cast<std::string>();

  if (auto shape = classify_import_target(target); !shape) raise(PyExc_RuntimeError, shape.error());
  if (protocol && *protocol != "py" && *protocol != kNativeProtocol && *protocol != "vlm")
    raise(PyExc_RuntimeError, fmt::format(msg::kUnknownProtocol, *protocol, valid_protocols()));
  // Refused before anything is resolved, so the mistake has no module side effects.
  if (wild && !names.empty()) throw py::type_error(std::string(msg::kNamesWithWild));
  const std::optional<std::string> caller_dir = caller_dir_of(loader, caller_dir_object);

  py::object module = target.front() == '.' ? import_relative(loader, target, caller_dir, protocol)
                                          : import_bare(loader, target, caller_dir, protocol);
  if (!names.empty()) return bind_names(loader, target, module, names);
  if (wild) return bind_wild(loader, module);
  return module;
}

// The collector can reach an instance that Python has allocated but whose `__init__` has not
// finished. No loader exists in it yet, and null says so.
ImportLoader* constructed_loader(PyObject* self) {
  auto* instance = reinterpret_cast<py::detail::instance*>(self);
  py::detail::value_and_holder holder = instance->get_value_and_holder();
  return holder.holder_constructed() ? holder.value_ptr<ImportLoader>() : nullptr;
}

int loader_traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances of heap types own a reference to their type, so it is visited even when the loader
  // itself is not.
  Py_VISIT(Py_TYPE(self));
  ImportLoader* loader = constructed_loader(self);
  // A call in progress may be changing these members, and another thread may not touch them.
  // References left unvisited look like outside ones to the collector, so the objects are kept for
  // now.
  if (!loader || loader->owner != std::this_thread::get_id() || loader->busy) return 0;
  for (const py::object* held : {&loader->policy, &loader->vlm_loader, &loader->context})
    if (*held) Py_VISIT(held->ptr());
  for (const auto& [key, module] : loader->module_cache) Py_VISIT(module.ptr());
  return 0;
}

int loader_clear(PyObject* self) {
  ImportLoader* loader = constructed_loader(self);
  if (!loader || loader->owner != std::this_thread::get_id() || loader->busy) return 0;
  // The members are moved into locals and released at the end of the function. Dropping them can
  // run Python code that reaches this loader again, and it then finds null members instead of
  // half-released ones.
  py::object policy = std::move(loader->policy), vlm = std::move(loader->vlm_loader),
             context = std::move(loader->context);
  auto cache = std::move(loader->module_cache);
  // A moved-from map is valid but its contents are unspecified; this makes it empty for certain.
  loader->module_cache.clear();
  return 0;
}

void loader_dealloc(PyObject* self) {
  // Must come first, so that a collection started during teardown does not traverse a partly
  // destroyed object.
  PyObject_GC_UnTrack(self);
  py::detail::pybind11_object_dealloc(self);
}

ImportLoader context_loader(py::handle context, uint64_t registry_key) {
  ImportLoader loader;
  loader.ext_suffix = interpreter_ext_suffix();
  // The loader is the table's only owner. With the weak `globals` alone it would expire at once,
  // and global_object would return null before it looked into the context's dict.
  loader.owned_globals = host::GlobalsRef::make();
  loader.globals = host::GlobalsWeak(loader.owned_globals);
  loader.registry_key = registry_key;
  // `policy` stays null, because policy_of reads the context's own at each import.
  loader.context = or_null(context);
  loader.context_globals = true;
  py::object modules = py::module_::import("velmor.loader").attr("ModuleLoader")(context);
  // The bound method keeps its ModuleLoader alive for as long as the loader holds it.
  loader.vlm_loader = modules.attr("load_velmor_module");
  return loader;
}

ImportLoader make_loader(py::handle globals_proxy, py::handle policy, py::handle vlm_loader, py::handle verbose,
                         py::handle context) {
  if (globals_proxy.is_none() && !context.is_none()) {
    // A loader of the context alone: it binds into the context's `globals` and follows the
    // context's module policy at each import, as the loader a context host makes does.
    return context_loader(context, 0);
  }
  // None without a context ends here too, with `not NoneType` in the message.
  if (!py::isinstance<host::GlobalsProxy>(globals_proxy))
    throw py::type_error(fmt::format("globals_proxy must be GlobalsProxy, not {}", type_name(globals_proxy)));
  if (!PyBool_Check(verbose.ptr())) throw py::type_error(fmt::format("verbose must be bool, not {}", type_name(verbose)));
  const host::GlobalsProxy& proxy = globals_proxy.cast<const host::GlobalsProxy&>();
  ImportLoader loader;
  loader.ext_suffix = interpreter_ext_suffix();
  loader.globals = host::GlobalsWeak(proxy.held_globals());
  loader.registry_key = proxy.registry_key();
  loader.policy = or_null(policy);
  loader.vlm_loader = or_null(vlm_loader);
  // The context is only attached here: `context_globals` stays false, so names go into the proxy's
  // table and the policy is the one passed in.
  loader.context = or_null(context);
  loader.verbose = verbose.ptr() == Py_True;
  return loader;
}

}  // namespace

std::string interpreter_ext_suffix() {
  // The first of the import system's extension suffixes is the interpreter's own EXT_SUFFIX;
  // asked once per process (guarded by the interpreter lock, not by a static's guard, which a
  // thread could wait on while holding that lock), so that no host pays for sysconfig.
  static const std::string* known = nullptr;
  if (known) return *known;
  // Importing can let another thread run, which may fill `known` in the meantime. It is therefore
  // tested again before the assignment, and the first string stored is the one kept.
  py::object suffixes = py::module_::import("_imp").attr("extension_suffixes")();
  std::string suffix(".so");
  if (PyList_Check(suffixes.ptr()) && PyList_GET_SIZE(suffixes.ptr()) > 0 &&
      PyUnicode_Check(PyList_GET_ITEM(suffixes.ptr(), 0)))
    suffix = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(suffixes.ptr(), 0)).cast<std::string>();
  if (!known) known = new std::string(std::move(suffix));
  return *known;
}

py::object new_import_loader(host::GlobalsRef globals, py::handle policy, py::handle vlm_loader, uint64_t registry_key) {
  ImportLoader loader;
  loader.ext_suffix = interpreter_ext_suffix();
  loader.globals = host::GlobalsWeak(globals);
  loader.registry_key = registry_key;
  loader.policy = or_null(policy);
  loader.vlm_loader = or_null(vlm_loader);
  // The owner is the thread that runs this function: the member's initializer records it, and the
  // move carries it along.
  return py::cast(std::move(loader), py::return_value_policy::move);
}

py::object new_context_import_loader(py::handle context, uint64_t registry_key) {
  return py::cast(context_loader(context, registry_key), py::return_value_policy::move);
}

void register_import_loader(py::module_& m) {
  py::options options;
  // Keeps pybind11 from adding its own signatures to docstrings, since kLoaderDoc already begins
  // with one.
  options.disable_function_signatures();
  const std::string doc(msg::kLoaderDoc);
  // The setup callback runs before the type is readied, which is when the collector flag and its
  // slots have to be in place.
  py::class_<ImportLoader> cls(m, "ImportLoader", doc.c_str(), py::custom_type_setup([](PyHeapTypeObject* heap_type) {
                                 PyTypeObject* type = &heap_type->ht_type;
                                 type->tp_flags |= Py_TPFLAGS_HAVE_GC;
                                 type->tp_traverse = loader_traverse;
                                 type->tp_clear = loader_clear;
                                 type->tp_dealloc = loader_dealloc;
                               }));
  // `__reduce__` returns NoneType with no arguments, so copying or unpickling a loader gives None
  // instead of an error or a second loader.
  cls.def(py::init(&make_loader), py::arg("globals_proxy"), py::arg("policy") = py::none(),
          py::arg("vlm_loader") = py::none(), py::arg("verbose") = false, py::arg("context") = py::none())
      .def("__call__", &call_loader, py::arg("spec"), py::arg("wild") = false,
           py::arg("protocol") = py::none(), py::arg("caller_dir") = py::none())
      .def("__reduce__", [](py::handle) { return py::make_tuple(py::type::of(py::none()), py::tuple()); });
}

}  // namespace velmor::loader
