// Members of pybind11 classes defined at the class's first use, and the quick class lookups of
// registration (declared in runtime/module_registration.h).
//
// A deferred class exists from the start, with its name, documentation and module path; its
// methods and properties are defined the first time anything could see them:
// - an attribute of the class or of a subclass is read (which includes its __dict__, dir(),
//   vars() and help()), through the classes' metaclass;
// - the class or the metaclass is called (an instance made from Python, a subclass made);
// - an instance is allocated, from Python or from C++ (the class's tp_alloc; C++ subclasses
//   inherit it).
// Nothing can reach a member without one of those. The names every class has from its creation
// (__module__, __qualname__, __name__, __doc__) are read without defining anything, so that a
// signature naming a deferred class does not define it.
//
// A class whose instances every run makes (the pipeline, the VM, the configuration manager)
// defines at registration the members a run uses, and defers the others: its instances then
// come about without defining anything, and the others are defined when an instance misses an
// attribute it reads or sets, and at the other uses above except a call of the class and an
// instance's allocation.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <functional>
#include <utility>
#include <vector>

#include "runtime/module_registration.h"

namespace py = pybind11;

namespace velmor {
namespace {

struct DeferredClass {
  PyTypeObject* type;  // borrowed: the module keeps its classes for the process
  std::function<void()> define;
  bool user_docstrings;
  bool signatures;
  bool instances_ready;  // the class's instances can be made before `define` runs
};

std::vector<DeferredClass>& deferred_classes() {
  static auto* classes = new std::vector<DeferredClass>();  // never released at exit
  return *classes;
}

PyTypeObject* metaclass = nullptr;
getattrofunc own_getattro = nullptr;
ternaryfunc own_call = nullptr;
int quick_depth = 0;

// The builtin type's lookup with one dictionary search per name and an unformatted error for
// a miss (see QuickClassLookups).
PyObject* quick_lookup(PyObject* cls, PyObject* name) {
  if (!PyType_Check(cls) || !PyUnicode_CheckExact(name)) return own_getattro(cls, name);
  PyObject* attribute = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), name);  // borrowed
  // pybind11's own lookup hands a static method's wrapper back unbound.
  if (attribute && PyInstanceMethod_Check(attribute)) return Py_NewRef(attribute);
  PyObject* meta_attribute = _PyType_Lookup(Py_TYPE(cls), name);  // borrowed
  if (meta_attribute && (!attribute || Py_TYPE(meta_attribute)->tp_descr_set)) return own_getattro(cls, name);
  if (!attribute) {
    PyErr_SetObject(PyExc_AttributeError, name);
    return nullptr;
  }
  descrgetfunc get = Py_TYPE(attribute)->tp_descr_get;
  return get ? get(attribute, nullptr, cls) : Py_NewRef(attribute);
}

// Defines the members of `entry`'s class under the options its registration ran with; false
// with the error set on failure.
bool define_members(DeferredClass entry) {
  QuickClassLookups quick;
  py::options options;
  if (entry.user_docstrings) {
    options.enable_user_defined_docstrings();
  } else {
    options.disable_user_defined_docstrings();
  }
  if (entry.signatures) {
    options.enable_function_signatures();
  } else {
    options.disable_function_signatures();
  }
  try {
    entry.define();
    return true;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return false;
}

// Defines the deferred classes among `type` and its bases (every deferred class when `type`
// is null), those whose instances can be made without them only when `for_instances` is
// false; false with the error set on failure.
bool define_deferred(PyTypeObject* type, bool for_instances = false) {
  std::vector<DeferredClass>& classes = deferred_classes();
  for (size_t i = 0; i < classes.size();) {
    if ((type && !PyType_IsSubtype(type, classes[i].type)) || (for_instances && classes[i].instances_ready)) {
      ++i;
      continue;
    }
    // Taken out first: the definitions read the class's attributes.
    DeferredClass entry = std::move(classes[i]);
    classes.erase(classes.begin() + static_cast<std::ptrdiff_t>(i));
    if (!define_members(std::move(entry))) return false;
    i = 0;
  }
  return true;
}

bool is_creation_name(PyObject* name) {
  if (!PyUnicode_Check(name)) return false;
  for (const char* known : {"__module__", "__qualname__", "__name__", "__doc__"}) {
    if (PyUnicode_CompareWithASCIIString(name, known) == 0) return true;
  }
  return false;
}

PyObject* class_getattro(PyObject* cls, PyObject* name) {
  if (!deferred_classes().empty() && PyType_Check(cls) && !is_creation_name(name) &&
      !define_deferred(reinterpret_cast<PyTypeObject*>(cls)))
    return nullptr;
  return quick_depth ? quick_lookup(cls, name) : own_getattro(cls, name);
}

PyObject* class_call(PyObject* callee, PyObject* args, PyObject* kwargs) {
  if (!deferred_classes().empty()) {
    // A call of the metaclass itself makes a subclass, whose bases may be any of them.
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(callee);
    bool subclass = PyType_IsSubtype(type, metaclass);
    if (!define_deferred(subclass ? nullptr : type, !subclass)) return nullptr;
  }
  return own_call(callee, args, kwargs);
}

PyObject* deferred_alloc(PyTypeObject* type, Py_ssize_t items) {
  if (!deferred_classes().empty() && !define_deferred(type, true)) return nullptr;
  return PyType_GenericAlloc(type, items);
}

// Whether a class among `type` and its bases still waits for its members.
bool awaits_members(PyTypeObject* type) {
  for (const DeferredClass& entry : deferred_classes())
    if (PyType_IsSubtype(type, entry.type)) return true;
  return false;
}

// An instance's attribute read and write: a miss while its class awaits members defines them
// and tries again.
PyObject* instance_getattro(PyObject* self, PyObject* name) {
  PyObject* attribute = PyObject_GenericGetAttr(self, name);
  if (attribute || deferred_classes().empty() || !PyErr_ExceptionMatches(PyExc_AttributeError) ||
      !awaits_members(Py_TYPE(self)))
    return attribute;
  PyErr_Clear();
  if (!define_deferred(Py_TYPE(self))) return nullptr;
  return PyObject_GenericGetAttr(self, name);
}

int instance_setattro(PyObject* self, PyObject* name, PyObject* value) {
  int status = PyObject_GenericSetAttr(self, name, value);
  if (status == 0 || deferred_classes().empty() || !PyErr_ExceptionMatches(PyExc_AttributeError) ||
      !awaits_members(Py_TYPE(self)))
    return status;
  PyErr_Clear();
  if (!define_deferred(Py_TYPE(self))) return -1;
  return PyObject_GenericSetAttr(self, name, value);
}

// The metaclass of pybind11 classes, with the lookups and calls above in place of its own.
void install_class_hooks() {
  if (metaclass) return;
  metaclass = py::detail::get_internals().default_metaclass;
  own_getattro = metaclass->tp_getattro;
  own_call = metaclass->tp_call;
  metaclass->tp_getattro = class_getattro;
  metaclass->tp_call = class_call;
}

}  // namespace

QuickClassLookups::QuickClassLookups() {
  install_class_hooks();
  ++quick_depth;
}

QuickClassLookups::~QuickClassLookups() { --quick_depth; }

void define_members_on_first_use(pybind11::handle cls, std::function<void()> define) {
  install_class_hooks();
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // Only a class allocated the usual way can be told by its allocation; any other is defined now.
  DeferredClass entry{type, std::move(define), py::options::show_user_defined_docstrings(),
                      py::options::show_function_signatures(), false};
  if (Py_TYPE(cls.ptr()) != metaclass || type->tp_alloc != PyType_GenericAlloc) {
    if (!define_members(std::move(entry))) throw py::error_already_set();
    return;
  }
  type->tp_alloc = deferred_alloc;
  deferred_classes().push_back(std::move(entry));
}

void define_other_members_on_first_use(pybind11::handle cls, std::function<void()> define) {
  install_class_hooks();
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // Only a class whose instances read and write attributes the usual way can be told by a miss.
  DeferredClass entry{type, std::move(define), py::options::show_user_defined_docstrings(),
                      py::options::show_function_signatures(), true};
  if (Py_TYPE(cls.ptr()) != metaclass || type->tp_getattro != PyObject_GenericGetAttr ||
      type->tp_setattro != PyObject_GenericSetAttr) {
    if (!define_members(std::move(entry))) throw py::error_already_set();
    return;
  }
  type->tp_getattro = instance_getattro;
  type->tp_setattro = instance_setattro;
  deferred_classes().push_back(std::move(entry));
}

}  // namespace velmor
