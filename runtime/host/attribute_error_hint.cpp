/*
 * Turns a failed attribute read into the VM's attribute error. The exception's text loses its
 * fixed prefix, the names dir() reports are compared with the missing one, and close matches are
 * joined to the message as a hint. The hint is optional: when listing the names fails, that second
 * Python error is cleared and the plain message is returned.
 */
#include "runtime/host/attribute_error_hint.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "runtime/host/host_messages.h"
#include "runtime/value/py_error_mapping.h"
#include "tools/suggest/did_you_mean.h"

namespace velmor::host {

vm::VMError enrich_attribute_error(PyObject* object, std::string_view name, vm::PyError error) {
  if (!error.matches(PyExc_AttributeError)) return vm::pyerr_to_vm_error(std::move(error));
  std::string message = vm::pyerr_message(error.value());
  if (message.size() > 15 && message.starts_with(msg::kAttributeErrorPrefix))
    message.erase(0, msg::kAttributeErrorPrefix.size());

  vm::PyRef listing = vm::PyRef::steal(PyObject_Dir(object));
  if (!listing) {
    PyErr_Clear();
    return vm::VMError::attribute_error(std::move(message));
  }
  vm::PyRef sequence = vm::PyRef::steal(PySequence_Fast(listing.get(), "dir() result"));
  if (!sequence) {
    PyErr_Clear();
    return vm::VMError::attribute_error(std::move(message));
  }
  // These views point into the str objects held by `sequence`, which therefore has to outlive the
  // search and the formatting below.
  std::vector<std::string_view> candidates;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(sequence.get(), i);
    if (!PyUnicode_Check(item)) continue;
    Py_ssize_t size = 0;
    // The text stays valid while `sequence` holds the str.
    const char* text = PyUnicode_AsUTF8AndSize(item, &size);
    // A str holding a lone surrogate has no UTF-8 form; it is skipped and its error cleared.
    if (!text) {
      PyErr_Clear();
      continue;
    }
    candidates.emplace_back(text, static_cast<std::size_t>(size));
  }
  auto best = tools::suggest_similar(name, candidates, tools::kSuggestionCount, tools::kSuggestionThreshold);
  if (auto hint = tools::format_suggestion(best))
    return vm::VMError::attribute_error(fmt::format(msg::kHintJoin, message, *hint));
  return vm::VMError::attribute_error(std::move(message));
}

}  // namespace velmor::host
