// The Python callables a host falls back on when an operator meets operands the VM does not
// handle natively: operator.add … operator.ge (indexed as the VM passes them to call_operator),
// the builtin iter and operator.contains. Fetched once per interpreter and shared by its hosts;
// needs the interpreter lock.
#pragma once

#include <array>
#include <cstddef>

#include <tl/expected.hpp>

#include "runtime/value/py_error.h"
#include "runtime/value/py_ref.h"

namespace velmor::host {

inline constexpr std::size_t kOperatorCount = 11;
// Index order of call_operator: Add, Sub, Mul, Div, FloorDiv, Mod, Pow, Lt, Le, Gt, Ge.
inline constexpr std::array<const char*, kOperatorCount> kOperatorNames = {
    "add", "sub", "mul", "truediv", "floordiv", "mod", "pow", "lt", "le", "gt", "ge"};

struct OperatorCallables {
  std::array<vm::PyRef, kOperatorCount> operators;
  vm::PyRef iter_fn;
  vm::PyRef contains_fn;
};

// The first failing import or attribute read is the error; nothing fetched is kept then.
tl::expected<OperatorCallables, vm::PyError> bind_operator_callables();

}  // namespace velmor::host
