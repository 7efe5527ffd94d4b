// The text key under which memoisation stores a call's result: "{name}({positional}{sep}{keywords})",
// each positional argument as its repr(), each keyword as "{name}={repr}", joined with ",".
// The pieces are taken one step at a time; each step holds its own reference to the item. A
// repr() or str() that raises ends the key with that Python error, which the memoised call
// reports to its caller.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "runtime/value/py_error.h"

namespace velmor::jit {

// Over the positional tuple.
struct MemoArgsCursor {
  PyObject* args = nullptr;  // borrowed
  Py_ssize_t index = 0;
};
// Over the keyword dict, in its insertion order.
struct MemoKwargsCursor {
  PyObject* kwargs = nullptr;  // borrowed
  Py_ssize_t position = 0;
};

// The next argument's repr() as text, or nothing at the end.
tl::expected<std::optional<std::string>, vm::PyError> memo_key_args_next(MemoArgsCursor& cursor);
// The next keyword's name and the repr() of its value, or nothing at the end.
tl::expected<std::optional<std::pair<std::string, std::string>>, vm::PyError> memo_key_kwargs_next(
    MemoKwargsCursor& cursor);
// The whole key; `args` a tuple or null, `kwargs` a dict or null.
tl::expected<std::string, vm::PyError> memo_key_text(std::string_view name, PyObject* args, PyObject* kwargs);

}  // namespace velmor::jit
