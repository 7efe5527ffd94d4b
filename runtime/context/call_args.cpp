/*
 * Matches the positional and keyword values of a fast call to a parameter list, and sets the
 * TypeErrors for calls that do not fit. Positional values fill the output first, keywords fill the
 * gaps, and the check for required parameters comes last, so either way of passing satisfies it.
 * The str helpers then turn a bound value into a UTF-8 view; the binder uses the same conversion
 * for keyword names.
 */
#include "runtime/context/call_args.h"

#include <fmt/format.h>

#include <string>

#include "runtime/context/embedding_messages.h"
#include "runtime/value/py_error.h"

namespace velmor::embedding {

namespace {

void raise_call_args_error(PyObject* kind, const std::string& text) { vm::set_error_text(kind, text); }

}  // namespace

bool bind_call_args(const char* function, std::initializer_list<const char*> params, size_t required,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  const size_t count = params.size();
  const size_t given = static_cast<size_t>(nargs);
  if (given > count) {
    raise_call_args_error(PyExc_TypeError, fmt::format(msg::kTooManyArguments, function, count,
                                                      count == 1 ? "" : "s", given));
    return false;
  }
  // Each slot is written before the keywords are read, so a non-null slot further down means the
  // parameter already has a value. With three parameters and one positional value, out becomes
  // {args[0], null, null}.
  for (size_t i = 0; i < count; ++i) out[i] = i < given ? args[i] : nullptr;
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      std::string_view key_text;
      if (!PyUnicode_Check(key) || !str_text(key, &key_text)) {
        // str_text may have left an encoding error behind; it is dropped in favour of the
        // TypeError.
        PyErr_Clear();
        raise_call_args_error(PyExc_TypeError, fmt::format(msg::kKeywordNotStr, function));
        return false;
      }
      size_t index = 0;
      for (const char* param : params) {
        if (key_text == param) break;
        ++index;
      }
      if (index == count) {
        raise_call_args_error(PyExc_TypeError,
                              fmt::format(msg::kUnexpectedKeyword, function, key_text));
        return false;
      }
      if (out[index]) {
        raise_call_args_error(PyExc_TypeError,
                              fmt::format(msg::kArgumentTwice, function, key_text, index + 1));
        return false;
      }
      // Keyword values follow the positional ones in args: with nargs 2, the second keyword (k =
      // 1) is args[3].
      out[index] = args[nargs + k];
    }
  }
  size_t index = 0;
  for (const char* param : params) {
    if (index < required && !out[index]) {
      raise_call_args_error(PyExc_TypeError,
                            fmt::format(msg::kMissingArgument, function, param, index + 1));
      return false;
    }
    ++index;
  }
  return true;
}

void raise_argument_type(const char* function, const char* param, std::string_view expected, PyObject* got) {
  raise_call_args_error(PyExc_TypeError, fmt::format(msg::kArgumentType, function, param, expected,
                                                    Py_TYPE(got)->tp_name));
}

bool str_text(PyObject* str, std::string_view* text) {
  Py_ssize_t size = 0;
  // The buffer belongs to the str object, so the view stays valid no longer than the str itself.
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (!data) return false;
  *text = std::string_view(data, static_cast<size_t>(size));
  return true;
}

bool str_argument(const char* function, const char* param, PyObject* value, std::string_view* text) {
  if (!PyUnicode_Check(value)) {
    raise_argument_type(function, param, msg::kTypeStr, value);
    return false;
  }
  return str_text(value, text);
}

}  // namespace velmor::embedding
