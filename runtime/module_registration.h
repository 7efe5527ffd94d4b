// The registration entry points of module _vorn: one function per area, each adding that
// area's classes, functions and constants to the module it is given. The initialiser calls
// them once per process; the place of each name in the module and in __all__ comes from
// runtime/module/module_order.cpp, not from the order of the calls. An area never registers
// anything from a static initialiser.
//
// One binding technique per kind of name: a class whose type behaviour is fixed (slots, text
// signature, module path) is a hand-built type object added through add_type_object; every
// other class is a pybind11 class; every module function is a PyMethodDef entry added through
// add_module_functions, so that its `__self__` is the module and its docstring starts with its
// signature line.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace velmor {

void register_code_objects(pybind11::module_& m);
void register_compiler(pybind11::module_& m);
void register_config_classes(pybind11::module_& m);
void register_context(pybind11::module_& m);
void register_debug(pybind11::module_& m);
void register_format_tools(pybind11::module_& m);
void register_freeze(pybind11::module_& m);
void register_cache(pybind11::module_& m);
void register_varez_log(pybind11::module_& m);
void register_host(pybind11::module_& m);
void register_ir(pybind11::module_& m);
void register_linter(pybind11::module_& m);
void register_loader(pybind11::module_& m);
void register_nd(pybind11::module_& m);
void register_parser(pybind11::module_& m);
void register_patterns(pybind11::module_& m);
void register_pipeline(pybind11::module_& m);
void register_pragma_classes(pybind11::module_& m);
void register_repl_text(pybind11::module_& m);
void register_traits(pybind11::module_& m);
void register_transformer(pybind11::module_& m);
void register_user_types(pybind11::module_& m);
void register_vm(pybind11::module_& m);

// Every area above, in turn, then the VM's call hook: what the module's exec step runs, once
// per process, into the staging module (runtime/module/module_body.h).
void register_runtime_areas(pybind11::module_& m);

namespace vm {
// Not a registration: installs the call hook that makes VMFunction objects callable through the
// VM. The initialiser calls it once the areas have registered.
void install_vm_function_calls();
}  // namespace vm

// Not a registration either: gives the loop the instructions of the user types (struct, trait,
// enum and union declaration, construction, equality). register_user_types calls it; so does
// the main of the C++ tests, which run the VM without the module.
void install_user_type_instructions();

// Adds the type object that `accessor` returns under `name`; throws the pending error. A name
// of the published order (runtime/module/module_order.cpp) is bound when the module's attribute
// or namespace is first read (runtime/module/lazy_types.h), so `accessor` must make its type on
// its first call and hand back the same one after, as the code that makes the type's instances
// calls it too; and the registrations must not read that name back from `m`.
void add_type_object(pybind11::module_& m, const char* name, PyTypeObject* (*accessor)());

// Adds the functions of a static table ended by an empty entry, bound to the module; throws the
// pending error.
inline void add_module_functions(pybind11::module_& m, PyMethodDef* table) {
  if (PyModule_AddFunctions(m.ptr(), table) < 0) throw pybind11::error_already_set();
}

// Gives a pybind11 class registered under `name` the bare class name that the module's
// published list asks of it: its type name without the module path, and `__module__`
// "builtins". `name` must be a literal (the type keeps the pointer).
inline void use_bare_class_name(pybind11::module_& m, const char* name) {
  pybind11::object cls = m.attr(name);
  reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_name = name;
  cls.attr("__module__") = "builtins";
}

// While one lives, attributes of pybind11 classes are looked up with one search of the class's
// dictionaries and an unformatted error for a miss. pybind11 asks a class for every name it
// binds there (to chain overloads), and the metaclass's own lookup searches twice (its own and
// the builtin type's, through which it passes) and formats an AttributeError message for every
// miss. The stand-in answers as the builtin type's lookup does: a data descriptor of the
// metaclass first, then the class's attribute through its descriptor protocol, then the
// metaclass's other attributes. No metaclass may be derived from pybind11's meanwhile.
class QuickClassLookups {
 public:
  QuickClassLookups();
  ~QuickClassLookups();
  QuickClassLookups(const QuickClassLookups&) = delete;
  QuickClassLookups& operator=(const QuickClassLookups&) = delete;
};

// Runs `define` (the definitions of the members of the pybind11 class `cls`) at the class's
// first use instead of now: the class itself is in the module from the start, and its members
// appear before anything can see them (an attribute read on the class or a subclass, a call of
// the class, an instance allocated from Python or C++). pybind11's options in force now (its
// docstring and signature switches) are in force then. `define` must not rely on anything that
// is gone by then; it may throw as a registration does.
void define_members_on_first_use(pybind11::handle cls, std::function<void()> define);

// The same for a class object and a function of it: define(cls) at the first use.
template <class Class>
void define_members_on_first_use(const Class& cls, void (*define)(Class& cls)) {
  PyObject* type = cls.ptr();
  define_members_on_first_use(cls, [type, define] {
    Class again = pybind11::reinterpret_borrow<Class>(type);
    define(again);
  });
}

// For a class whose instances every run makes, with the members a run uses defined already
// (its constructor and every special method among them): runs `define` (its other members)
// when an instance misses an attribute it reads or sets, or at another first use above except
// a call of the class and an instance's allocation. Instances are made without defining
// anything.
void define_other_members_on_first_use(pybind11::handle cls, std::function<void()> define);

template <class Class>
void define_other_members_on_first_use(const Class& cls, void (*define)(Class& cls)) {
  PyObject* type = cls.ptr();
  define_other_members_on_first_use(cls, [type, define] {
    Class again = pybind11::reinterpret_borrow<Class>(type);
    define(again);
  });
}

// The calling convention of module functions that take arguments.
inline constexpr int kModuleFastCall = METH_FASTCALL | METH_KEYWORDS;

template <class Function>
PyCFunction module_fastcall(Function fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace velmor
