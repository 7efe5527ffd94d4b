// The Python class Compiler: compiles trees of Python node objects with the unified compiler.
// An instance owns one compiler state and reuses it; every call resets it first, so calls are
// independent and a failed call leaves nothing behind for the next. One call at a time per
// instance (a call reached again from inside node code fails with "Already borrowed"). Not
// subclassable, not tracked by the cycle collector.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <new>
#include <string>
#include <vector>

#include "runtime/code/py_borrow.h"
#include "runtime/code/py_code_object.h"
#include "runtime/compiler/compile_functions.h"
#include "runtime/ir/py_face_support.h"
#include "runtime/module_registration.h"
#include "runtime/value/py_convert.h"

namespace velmor::compiler {

namespace py_compiler_detail {

inline constexpr const char* kCompilerDoc =
    "Compiler()\n--\n\n"
    "Python-exposed wrapper for the compiler: delegates to UnifiedCompiler, which compiles a tree of\n"
    "Python node objects into a CodeObject.";
inline constexpr const char* kCompileDoc =
    "compile($self, node, name=None)\n--\n\nCompile IR to bytecode and return PyCodeObject.";
inline constexpr const char* kCompileFunctionDoc =
    "compile_function($self, params, body, name, defaults=None)\n--\n\nCompile a function body with parameters.";
inline constexpr const char* kNoArguments = "Compiler() takes no arguments";
inline constexpr const char* kArgumentType = "{}() argument '{}' must be {}, not {}";

// The memory comes from tp_alloc, which runs no C++ constructors, so the UnifiedCompiler lives on
// the heap behind an owning pointer. compiler_new sets both fields and compiler_dealloc deletes
// the compiler.
struct CompilerInstance {
  PyObject_HEAD
  UnifiedCompiler* compiler;
  vm::PyBorrowFlag borrow;
};

CompilerInstance* as_compiler(PyObject* o) { return reinterpret_cast<CompilerInstance*>(o); }

// Returns null so that a caller can raise and leave in one statement. A call with name=3 reads
// "compile() argument 'name' must be str or None, not int".
PyObject* argument_type_error(const char* method, const char* argument, const char* expected, PyObject* given) {
  const std::string text = fmt::format(kArgumentType, method, argument, expected, Py_TYPE(given)->tp_name);
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return nullptr;
}

// Makes the carried error the current Python exception again, which the C API expects beside a
// null result.
PyObject* raise(vm::PyError error) {
  std::move(error).restore();
  return nullptr;
}

PyObject* compiler_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if ((args && PyTuple_GET_SIZE(args) > 0) || (kwargs && PyDict_GET_SIZE(kwargs) > 0)) {
    PyErr_SetString(PyExc_TypeError, kNoArguments);
    return nullptr;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  CompilerInstance* c = as_compiler(self);
  // The nothrow form reports a failed allocation as null, which is checked only after the borrow
  // flag is set, so the object has both fields in place before it can be destroyed.
  c->compiler = new (std::nothrow) UnifiedCompiler(new_unified_compiler());
  c->borrow = vm::PyBorrowFlag{};
  if (!c->compiler) {
    // Dropping the last reference runs compiler_dealloc, where deleting the null pointer does
    // nothing.
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return self;
}

// An instance of a heap type holds a reference to its type. The type is read first because self is
// gone after tp_free, and its reference is dropped last because tp_free is still called through
// it.
void compiler_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete as_compiler(self)->compiler;
  as_compiler(self)->compiler = nullptr;
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* compiler_compile(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"node", "name", nullptr};
  PyObject* node = nullptr;
  PyObject* name = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:compile", const_cast<char**>(keywords), &node, &name))
    return nullptr;
  std::optional<std::string> code_name;
  if (name != Py_None) {
    if (!PyUnicode_Check(name)) return argument_type_error("compile", "name", "str or None", name);
    auto text = ir::utf8_text(name);
    if (!text) return nullptr;
    code_name = std::move(*text);
  }
  // The borrow is a local that lives until the function returns, so it covers the whole
  // compilation. When it is refused the error is already set.
  auto borrow = vm::PyBorrow::exclusive(as_compiler(self)->borrow);
  if (!borrow) return nullptr;
  auto code = compile_module(*as_compiler(self)->compiler, NodeRef::borrowing(node));
  if (!code) return raise(std::move(code.error()));
  // A given name replaces the one the compilation chose; with None that one stays.
  if (code_name) code->name = std::move(*code_name);
  return vm::wrap_code_object(vm::share_code_object(std::move(*code))).release();
}

PyObject* compiler_compile_function(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"params", "body", "name", "defaults", nullptr};
  PyObject* params = nullptr;
  PyObject* body = nullptr;
  PyObject* name = nullptr;
  PyObject* defaults = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|O:compile_function", const_cast<char**>(keywords), &params,
                                   &body, &name, &defaults))
    return nullptr;
  constexpr const char* kMethod = "compile_function";
  // A str is itself a sequence, so without the first test "ab" would be taken as the two
  // parameters a and b.
  if (PyUnicode_Check(params) || !PySequence_Check(params))
    return argument_type_error(kMethod, "params", "a sequence of str", params);
  vm::PyRef items = vm::PyRef::steal(PySequence_Fast(params, "params must be a sequence"));
  if (!items) return nullptr;
  FunctionRequest request;
  // PySequence_Fast hands back a list or tuple as it is, so the items are borrowed from the
  // caller's own object through the reference in items.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    if (!PyUnicode_Check(item)) return argument_type_error(kMethod, "params", "a sequence of str", item);
    auto text = ir::utf8_text(item);
    if (!text) return nullptr;
    request.params.push_back(std::move(*text));
  }
  if (!PyUnicode_Check(name)) return argument_type_error(kMethod, "name", "str", name);
  auto name_text = ir::utf8_text(name);
  if (!name_text) return nullptr;
  if (defaults != Py_None) {
    if (!PyList_Check(defaults)) return argument_type_error(kMethod, "defaults", "list or None", defaults);
    // Should a conversion run Python code that changes the list, the list and the current item are
    // each kept alive by a reference of their own, and the size is read again on each pass.
    vm::PyRef keep = vm::PyRef::borrow(defaults);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(defaults); ++i) {
      vm::PyRef item = vm::PyRef::borrow(PyList_GET_ITEM(defaults, i));
      auto value = vm::from_pyobject(item.get());
      if (!value) return raise(std::move(value.error()));
      request.defaults.push_back(OwnedValue::adopt(*value));
      // Values and expressions run in parallel: the empty entry says that this default is already
      // a value. For defaults=[1, 2] both vectors end with two entries.
      request.default_exprs.emplace_back(std::nullopt);
    }
  }
  request.body = NodeRef::borrowing(body);
  request.name = std::move(*name_text);
  request.depth = 0;
  // Taken only after all arguments are read, so a rejected argument leaves the compiler state
  // untouched and the conversions above run without holding the instance.
  auto borrow = vm::PyBorrow::exclusive(as_compiler(self)->borrow);
  if (!borrow) return nullptr;
  auto code = compile_function_body(as_compiler(self)->compiler->state, std::move(request));
  if (!code) return raise(std::move(code.error()));
  return vm::wrap_code_object(vm::share_code_object(std::move(*code))).release();
}

// The functions take three arguments, unlike PyCFunction, so the cast goes through a neutral
// function type. METH_KEYWORDS is what makes Python call them with the third one; dropping the
// flag would break the call.
PyMethodDef compiler_methods[] = {
    {"compile", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(compiler_compile)),
     METH_VARARGS | METH_KEYWORDS, kCompileDoc},
    {"compile_function", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(compiler_compile_function)),
     METH_VARARGS | METH_KEYWORDS, kCompileFunctionDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot compiler_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(compiler_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(compiler_dealloc)},
    {Py_tp_methods, compiler_methods},
    {Py_tp_doc, const_cast<char*>(kCompilerDoc)},
    {0, nullptr},
};

// The flags carry two rules of the class: without Py_TPFLAGS_BASETYPE it cannot be subclassed, and
// without Py_TPFLAGS_HAVE_GC the collector does not track its instances.
PyType_Spec compiler_spec = {
    "velmor._vorn.Compiler",
    sizeof(CompilerInstance),
    0,
    Py_TPFLAGS_DEFAULT,
    compiler_slots,
};

}  // namespace py_compiler_detail

// The type is made on the first call and kept for the life of the process. If making it fails, the
// pointer stays null with the Python error set, and the next call tries again.
PyTypeObject* compiler_type_object() {
  static PyObject* type = nullptr;
  if (!type) type = PyType_FromSpec(&py_compiler_detail::compiler_spec);
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace velmor::compiler

namespace velmor {

void register_compiler(pybind11::module_& m) { add_type_object(m, "Compiler", compiler::compiler_type_object); }

}  // namespace velmor
