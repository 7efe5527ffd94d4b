// Python surface of the embedding layer: the classes Scope, FrozenNamespace, ContextBase and
// VelmorRuntime, the frozen-namespace builders and the undefined-name parser of the REPL.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string_view>

#include "core/exception_kind.h"
#include "runtime/context/call_args.h"
#include "runtime/context/context_base.h"
#include "runtime/context/embedding_docs.h"
#include "runtime/context/frozen_namespace.h"
#include "runtime/context/scope_object.h"
#include "runtime/context/velmor_runtime.h"
#include "runtime/module_registration.h"

namespace velmor {

namespace {

// Follows the fastcall convention: positional values come first in `args`, keyword values after
// them, with their names in `kwnames`. `bound` is read only after binding has succeeded.
PyObject* extract_name_from_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  if (!embedding::bind_call_args("extract_name_from_error", {"msg"}, 1, args, nargs, kwnames, bound)) return nullptr;
  std::string_view text;
  if (!embedding::str_argument("extract_name_from_error", "msg", bound[0], &text)) return nullptr;
  std::optional<std::string_view> name = core::parse_name_error_message(text);
  // A message that does not parse as an undefined-name error is an ordinary result, reported as
  // None and not as an exception.
  if (!name) return Py_NewRef(Py_None);
  return PyUnicode_FromStringAndSize(name->data(), static_cast<Py_ssize_t>(name->size()));
}

// The interpreter keeps pointers into this table for as long as the functions exist, so it must
// have static storage; the null entry marks its end.
PyMethodDef context_functions[] = {
    {"build_nd", embedding::build_nd_function, METH_NOARGS, embedding::doc::kBuildNd},
    {"build_runtime", embedding::build_runtime_function, METH_NOARGS, embedding::doc::kBuildRuntime},
    {"extract_name_from_error", module_fastcall(extract_name_from_error), kModuleFastCall,
     embedding::doc::kExtractNameFromError},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Types are handed over as accessor functions, not as ready objects, because they are created on
// request and creation can fail: frozen_namespace_type_object, for one, then returns null with the
// error set.
void register_context(pybind11::module_& m) {
  add_type_object(m, "Scope", embedding::scope_type_object);
  add_type_object(m, "FrozenNamespace", embedding::frozen_namespace_type_object);
  add_type_object(m, "ContextBase", embedding::context_base_type_object);
  add_type_object(m, "VelmorRuntime", embedding::velmor_runtime_type_object);
  add_module_functions(m, context_functions);
}

}  // namespace velmor
