// Two _debug_* module functions of _vorn: the live slots of OBJECT_TABLE by type, and the switch
// of the table's event ledger (the live counters are with the other module functions). They
// only read (or arm the ledger); nothing here changes what a program computes.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "runtime/module_registration.h"
#include "runtime/value/object_table.h"
#include "runtime/value/table_trace.h"
#include "runtime/value/value_messages.h"

namespace py = pybind11;

namespace velmor {
namespace {

constexpr std::size_t kMaxReprBytes = 120;

// At most `limit` bytes, never ending inside a UTF-8 sequence.
std::string_view cut_utf8(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// The text of a str object, or nothing (the error cleared).
std::optional<std::string> utf8_text(PyObject* s) {
  if (!s || !PyUnicode_Check(s)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s, &size);
  if (!data) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

std::string slot_type_line(PyObject* object) {
  vm::PyRef name = vm::PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  if (!name) PyErr_Clear();
  std::string type_name = utf8_text(name.get()).value_or(std::string(vm::msg::kUnknownTypeName));

  vm::PyRef repr = vm::PyRef::steal(PyObject_Repr(object));
  if (!repr) PyErr_Clear();
  std::string repr_text = utf8_text(repr.get()).value_or(std::string(vm::msg::kReprFailed));
  return fmt::format(fmt::runtime(vm::msg::kSlotTypeLine), type_name, cut_utf8(repr_text, kMaxReprBytes));
}

}  // namespace

void register_debug(py::module_& m) {
  m.def("_debug_live_slot_types", [] {
    std::vector<std::string> lines;
    for (const vm::SlotSnapshot& s : vm::object_table().snapshot()) lines.push_back(slot_type_line(s.object.get()));
    return lines;
  });
  m.def(
      "_debug_set_table_trace_ptr", [](uint64_t ptr) { vm::set_table_trace_ptr(ptr); }, py::arg("ptr"));
}

}  // namespace velmor
