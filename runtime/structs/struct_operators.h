// Operator overloading on struct instances: which user method (op_add, op_lt, ...) serves an
// operator instruction, and finding it on an instance so that the dispatch loop can call it as
// an ordinary Velmor function. Only methods written in the language (VM functions) qualify; a
// plain Python callable in a method table is left to Python's own operator protocol.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/vm/opcode.h"
#include "runtime/code/code_object.h"
#include "runtime/value/py_ref.h"
#include "runtime/value/value.h"

namespace velmor::structs {
class StructRegistry;
}

namespace velmor::vm {

class NativeScope;

struct OperatorMethodNames {
  std::string_view direct;     // looked up on the left (or only) operand
  std::string_view reflected;  // looked up on the right operand; empty when there is none
};
// The method names of the operator instructions (the ordered comparisons reflect to their
// mirror image); none for every other opcode.
std::optional<OperatorMethodNames> operator_method_names(OpCode op);

// A ready call of an operator method: its code, its captured scope, and the operands in call
// order (the instance whose type supplied the method first). The operands are the caller's
// words, not new copies.
struct OperatorCall {
  CodeRef code;
  std::shared_ptr<NativeScope> scope;
  std::array<Value, 2> args{};
  uint8_t argc = 0;
};

// The methods are the instance methods of the operand's type in `registry`.

// The method of a's type, called with [a, b].
std::optional<OperatorCall> struct_binary_op(structs::StructRegistry& registry, Value a, Value b,
                                             std::string_view method);
// The method of b's type, called with [b, a].
std::optional<OperatorCall> struct_reflected_op(structs::StructRegistry& registry, Value a, Value b,
                                                std::string_view method);
// The method of a's type, called with [a].
std::optional<OperatorCall> struct_unary_op(structs::StructRegistry& registry, Value a, std::string_view method);

}  // namespace velmor::vm
