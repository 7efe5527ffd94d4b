// The IR JSON module functions of _vorn and the registration of the IR faces: each writer
// converts its argument to IR and writes one of the two JSON forms; ir_from_json reads the full
// form and converts the tree to Python nodes.
#include <fmt/format.h>

#include <string>

#include "core/ir/ir_json_reader.h"
#include "core/ir/ir_json_writer.h"
#include "core/ir/ir_short_json.h"
#include "runtime/context/native_guard.h"
#include "runtime/ir/ir_face_messages.h"
#include "runtime/ir/ir_to_python.h"
#include "runtime/ir/op_object.h"
#include "runtime/ir/py_face_support.h"
#include "runtime/ir/python_to_ir.h"
#include "runtime/ir/ref_object.h"
#include "runtime/ir/velmor_meta.h"
#include "runtime/module_registration.h"
#include "runtime/value/py_error.h"

namespace velmor {
namespace ir {
namespace ir_json_functions_detail {

// The values index kNames in write_json_body, so a form added or moved here needs the same change
// there.
enum class JsonForm { Full, FullPretty, Short, ShortPretty };

// The one argument `name` of a module function, by position or keyword.
PyObject* single_argument(PyObject* args, PyObject* kwargs, const char* name, const char* function) {
  const char* keywords[] = {name, nullptr};
  PyObject* value = nullptr;
  // The part after the colon is the function name that CPython puts into its own argument errors;
  // `O` takes one required object of any type.
  std::string format = std::string("O:") + function;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords), &value)) return nullptr;
  // A borrowed reference, kept alive by the caller's args or kwargs: it must not be released. Null
  // means a Python error is pending.
  return value;
}

// One instance per form, since a method table entry has no room for an extra parameter. The
// argument becomes an IR tree first, and text is written only from a complete tree.
template <JsonForm Form>
PyObject* write_json_body(PyObject* args, PyObject* kwargs) {
  static constexpr const char* kNames[] = {"ir_to_json", "ir_to_json_pretty", "ir_to_json_compact",
                                           "ir_to_json_compact_pretty"};
  PyObject* obj = single_argument(args, kwargs, "obj", kNames[static_cast<int>(Form)]);
  if (!obj) return nullptr;
  std::optional<IR> tree = python_nodes_to_ir(obj);
  if (!tree) return nullptr;
  std::string out;
  out.reserve(128);
  switch (Form) {
    case JsonForm::Full: ir_write_json(*tree, out); break;
    case JsonForm::FullPretty: ir_write_json_pretty(*tree, out, "  "); break;
    case JsonForm::Short: ir_write_short_json(*tree, out, JsonStyle::Compact); break;
    case JsonForm::ShortPretty: ir_write_short_json(*tree, out, JsonStyle::Pretty); break;
  }
  return new_text(out);
}

template <JsonForm Form>
PyObject* write_json(PyObject*, PyObject* args, PyObject* kwargs) {
  return embedding::guarded<PyObject*>(nullptr, [&] { return write_json_body<Form>(args, kwargs); });
}

PyObject* ir_from_json_body(PyObject* args, PyObject* kwargs) {
  PyObject* json = single_argument(args, kwargs, "json", "ir_from_json");
  if (!json) return nullptr;
  // Checked before the text is read, so bytes or a dict get the TypeError that names the argument
  // instead of a JSON error.
  if (!PyUnicode_Check(json)) {
    raise_argument_error(PyExc_TypeError, "json", fmt::format(msg::kExpectedStr, Py_TYPE(json)->tp_name));
    return nullptr;
  }
  auto text = utf8_text(json);
  if (!text) return nullptr;
  auto tree = ir_read_json(*text);
  if (!tree) {
    vm::set_error_text(PyExc_ValueError, fmt::format(msg::kDeserializationError, tree.error()));
    return nullptr;
  }
  // The tree is moved in, as the conversion consumes it. release() hands the one reference to the
  // caller, or null when the conversion failed with its error pending.
  return ir_to_python_nodes(std::move(*tree)).release();
}

PyObject* ir_from_json(PyObject*, PyObject* args, PyObject* kwargs) {
  return embedding::guarded<PyObject*>(nullptr, [&] { return ir_from_json_body(args, kwargs); });
}

// The functions take three arguments while PyCFunction has two. The step through void (*)() keeps
// compilers from warning about the mismatch, and the call is right only because each entry sets
// METH_KEYWORDS, which makes CPython call with three.
template <class Function>
PyCFunction keywords_function(Function fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// Function objects point into this table for as long as they live, so it has static storage. The
// null entry marks its end.
PyMethodDef ir_functions[] = {
    {"ir_to_json", keywords_function(write_json<JsonForm::Full>), METH_VARARGS | METH_KEYWORDS, msg::kIrToJsonDoc},
    {"ir_to_json_pretty", keywords_function(write_json<JsonForm::FullPretty>), METH_VARARGS | METH_KEYWORDS,
     msg::kIrToJsonPrettyDoc},
    {"ir_to_json_compact", keywords_function(write_json<JsonForm::Short>), METH_VARARGS | METH_KEYWORDS,
     msg::kIrToJsonCompactDoc},
    {"ir_to_json_compact_pretty", keywords_function(write_json<JsonForm::ShortPretty>), METH_VARARGS | METH_KEYWORDS,
     msg::kIrToJsonCompactPrettyDoc},
    {"ir_from_json", keywords_function(ir_from_json), METH_VARARGS | METH_KEYWORDS, msg::kIrFromJsonDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ir_json_functions_detail
}  // namespace ir

void register_ir(pybind11::module_& m) {
  add_type_object(m, "Op", ir::op_type_object);
  add_type_object(m, "Ref", ir::ref_type_object);
  add_type_object(m, "TailCall", ir::tail_call_type_object);
  add_type_object(m, "VelmorMeta", ir::velmor_meta_type_object);
  add_module_functions(m, ir::ir_json_functions_detail::ir_functions);
}

}  // namespace velmor
