// Run-time type checks: the six check instructions the compiler emits for typed parameters
// (CheckType, CheckNominal, CheckUnion, CheckComposite, CheckGeneric, CheckCallable), the
// check of typed struct fields (construction and SetAttr), and the type names their messages
// use. A check never runs Velmor code; it reads value words, the VM's registries and the type
// flags and items of Python objects.
//
// CheckType works on the word alone except for str, list and dict, which look at the object's
// type flags; a union computes the facts of its value once, not once per member.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/vm/opcode.h"
#include "core/vm/type_annotation.h"
#include "runtime/code/code_object.h"
#include "runtime/value/value.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

using CheckResult = tl::expected<void, VMError>;

// One of the check instructions: pops its operand (nil from an empty stack) and pushes it back,
// converted by CheckType; on failure the operand is released.
CheckResult check_instruction(VM& vm, const CodeObject& code, OperandStack& stack, OpCode op, uint32_t arg);

// The value, checked against a builtin kind and converted: a bool becomes 0 or 1 for int; an
// int, big integer or bool becomes a float for float (the big integer is released). On success
// the result owns what the argument owned; on failure the argument is untouched.
tl::expected<Value, VMError> check_builtin_kind(Value v, uint32_t kind);

// The field check: whether the value satisfies the annotation. Neither consumes nor converts.
bool value_matches_annotation(VM& vm, Value v, const TypeAnnotation& annotation);

// The check of one typed field of a struct type: the value is replaced by its builtin-kind
// conversion when the field has a builtin check. TypeError "field '{}' of '{}' expects '{}' but
// got '{}'" when it does not match.
CheckResult check_field_value(VM& vm, std::string_view struct_name, std::string_view field_name,
                              const TypeAnnotation& check, Value& value);
// Construction: every field of the type (values in field order, as many as the type has).
CheckResult check_struct_fields(VM& vm, uint32_t type_id, std::span<Value> values);

CheckResult check_nominal(VM& vm, Value v, std::string_view name);
CheckResult check_union(VM& vm, Value v, std::span<const TypeAnnotation> members);
CheckResult check_composite(VM& vm, PyObject* object, const TypeAnnotation& annotation);
CheckResult check_generic(VM& vm, PyObject* object, const TypeAnnotation& annotation);
CheckResult check_callable(VM& vm, Value v, uint32_t arity);
CheckResult check_python_callable(VM& vm, PyObject* object, uint32_t arity);

bool value_is_named_type(VM& vm, Value v, std::string_view name);
bool python_is_named_type(VM& vm, PyObject* object, std::string_view name);
bool python_matches_annotation(VM& vm, PyObject* object, const TypeAnnotation& annotation);
// A struct, enum or trait of this VM, or a global bound to a union type.
bool is_known_type_name(VM& vm, std::string_view name);

// Type names of messages: enum variants by their symbol, struct instances by their type, other
// values by the __name__ of their Python type ("object", or "value" for python_type_name, when
// there is none).
std::string value_type_name(VM& vm, Value v);
std::string python_type_name(PyObject* object);

}  // namespace velmor::vm
