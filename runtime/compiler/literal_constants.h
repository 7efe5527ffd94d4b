// Constants and parameter lists of the unified compiler: a literal node as a Value at compile
// time (parameter defaults, literal patterns), a Python object as a constant with the nil
// fallback every construct uses, and the decoding of a parameter-list node.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/vm/compiler_core.h"
#include "core/vm/type_annotation.h"
#include "runtime/code/code_object.h"
#include "runtime/compiler/compiler_input.h"

namespace velmor::compiler {

// A finally body as the protected-region stack keeps it: copies of the stack share the node.
using UnifiedFinallyBody = std::shared_ptr<const NodeRef>;
using UnifiedFinallyContext = vm::FinallyContext<UnifiedFinallyBody>;

// The compiler state with what only the unified compiler keeps beside it: the stack of protected
// regions of the code being compiled and the depth of node compilers running right now.
struct UnifiedState : vm::CompilerState<vm::ValueConstantTraits> {
  std::vector<UnifiedFinallyContext> finally_stack;
  std::uint32_t nesting = 0;
};
using OwnedValue = vm::OwnedConstant<vm::ValueConstantTraits>;

// The quiet NaN every NaN constant becomes.
inline constexpr std::uint64_t kCanonicalNaN = 0x7FF0000000000001ULL;

struct ParsedParams {
  std::vector<std::string> names;
  // A default that is not a literal is the unbound marker here and its expression beside it: the
  // callee computes it.
  std::vector<OwnedValue> defaults;
  std::vector<std::optional<NodeRef>> default_exprs;
  std::vector<vm::TypeAnnotation> annotations;
  std::int32_t vararg_idx = -1;
};

// Int, Float, String and Bool nodes (and any Python object through the conversion) as a Value;
// nil for everything else and for a failed conversion. Never fails.
OwnedValue ir_literal_to_value(const NodeRef& node);

// The constant index of the converted object; the nil constant when it does not convert (the
// conversion's error is dropped).
std::uint32_t intern_py_constant(UnifiedState& state, PyObject* object);

Read<ParsedParams> parse_param_list(const NodeRef& params);

}  // namespace velmor::compiler
