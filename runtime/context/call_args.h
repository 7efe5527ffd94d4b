// Argument binding of the embedding layer's fast-call methods and module functions
// (METH_FASTCALL | METH_KEYWORDS): positional and keyword arguments are matched against one
// parameter list, with the interpreter's own wording for a missing, repeated, surplus or
// unknown argument. The scope's lookups run once per variable access of the AST-mode
// executor, so binding allocates nothing.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <string_view>

namespace velmor::embedding {

// Fills `out[i]` (borrowed) for each parameter of `params`; omitted optional parameters (those
// from index `required` on) stay null. False with TypeError set when the call does not fit.
bool bind_call_args(const char* function, std::initializer_list<const char*> params, size_t required,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// TypeError "{function}() argument '{param}' must be {expected}, not {type}".
void raise_argument_type(const char* function, const char* param, std::string_view expected, PyObject* got);

// A str argument as UTF-8 text; false with an error set (TypeError naming the argument, or the
// encoding error of a str that holds lone surrogates).
bool str_argument(const char* function, const char* param, PyObject* value, std::string_view* text);

// The UTF-8 text of a str known to be one; false with the encoding error set.
bool str_text(PyObject* str, std::string_view* text);

}  // namespace velmor::embedding
