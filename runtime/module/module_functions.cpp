/*
 * Implements three module functions and lists them, with the two namespace builders, in one static
 * method table. The functions that take an argument first bind it by name or position, then check
 * its type, and only then do their work, so a bad call ends with null and a Python error. The two
 * debugging functions read the object table inside `guarded`, with null as the value for failure.
 * Python function objects keep a pointer to their table entry, and the module body reuses that
 * entry when it binds a function to a new module, so the table must live as long as the process.
 */
#include "runtime/module/module_functions.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/exception_kind.h"
#include "runtime/context/call_args.h"
#include "runtime/context/embedding_docs.h"
#include "runtime/context/embedding_messages.h"
#include "runtime/context/frozen_namespace.h"
#include "runtime/context/native_guard.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_ref.h"

namespace velmor::embedding {

namespace {

// Gives None for a message from which no name can be parsed, and a new str copied from the parsed
// view otherwise.
PyObject* extract_name_from_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  if (!bind_call_args("extract_name_from_error", {"msg"}, 1, args, nargs, kwnames, bound)) return nullptr;
  std::string_view text;
  if (!str_argument("extract_name_from_error", "msg", bound[0], &text)) return nullptr;
  std::optional<std::string_view> name = core::parse_name_error_message(text);
  if (!name) return Py_NewRef(Py_None);
  return PyUnicode_FromStringAndSize(name->data(), static_cast<Py_ssize_t>(name->size()));
}

PyObject* debug_live_counts(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, []() -> PyObject* {
    // The tuple is built from this one snapshot. Its order is what callers unpack: slots, handle
    // references, bigints, complexes, struct slots, function slots.
    const vm::LiveCounts c = vm::collect_live_counts();
    return Py_BuildValue("(KKKKKK)", static_cast<unsigned long long>(c.occupied_slots),
                         static_cast<unsigned long long>(c.handle_refs), static_cast<unsigned long long>(c.bigints),
                         static_cast<unsigned long long>(c.complexes),
                         static_cast<unsigned long long>(c.struct_slots),
                         static_cast<unsigned long long>(c.func_slots));
  });
}

PyObject* debug_slots_for_ptr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  if (!bind_call_args("_debug_slots_for_ptr", {"ptr"}, 1, args, nargs, kwnames, bound)) return nullptr;
  // Checked before the conversion so that an argument without `__index__` gets this module's own
  // message instead of Python's.
  if (!PyIndex_Check(bound[0])) {
    raise_argument_type("_debug_slots_for_ptr", "ptr", msg::kTypeInteger, bound[0]);
    return nullptr;
  }
  vm::PyRef index = vm::PyRef::steal(PyNumber_Index(bound[0]));
  if (!index) return nullptr;
  // Negative and wider-than-a-word addresses raise OverflowError here.
  static_assert(sizeof(unsigned long long) == sizeof(uintptr_t));
  const unsigned long long address = PyLong_AsUnsignedLongLong(index.get());
  // The all-ones value is both the error mark and a valid result, so the pending error decides
  // between them.
  if (address == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // The table's mutex is held for the scan only; the result objects are made after it.
    const auto [count, refs] = vm::object_table().slots_for_address(static_cast<uintptr_t>(address));
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(count), static_cast<unsigned long long>(refs));
  });
}

constexpr int kModuleFast = METH_FASTCALL | METH_KEYWORDS;

// The detour through `void (*)()` permits the cast between unlike function types. The flags in the
// entry must match the real signature, because Python chooses the call form from them.
#define VELMOR_MODULE_FAST(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

PyMethodDef module_function_table[] = {
    {"build_nd", build_nd_function, METH_NOARGS, doc::kBuildNd},
    {"build_runtime", build_runtime_function, METH_NOARGS, doc::kBuildRuntime},
    {"extract_name_from_error", VELMOR_MODULE_FAST(extract_name_from_error), kModuleFast,
     doc::kExtractNameFromError},
    {"_debug_slots_for_ptr", VELMOR_MODULE_FAST(debug_slots_for_ptr), kModuleFast, doc::kDebugSlotsForPtr},
    {"_debug_live_counts", debug_live_counts, METH_NOARGS, doc::kDebugLiveCounts},
    {nullptr, nullptr, 0, nullptr},
};

#undef VELMOR_MODULE_FAST

}  // namespace

PyMethodDef* own_module_functions() { return module_function_table; }

}  // namespace velmor::embedding
