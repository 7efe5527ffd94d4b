// Callable return checks: a call of a parameter annotated with a callable type, such as
// "(int) -> str", is wrapped in an Op CheckReturn carrying the return-type text, so the VM checks
// the result of the call against it. Parameters whose name the program assigns anywhere, or that
// the function body rebinds, get no check.
#pragma once

#include <string>
#include <unordered_map>

#include "core/ir/ir.h"
#include "core/semantic/semantic_analyzer.h"
#include "core/semantic/typed_arithmetic.h"

namespace velmor::semantic {

// Name to the return-type text of its callable annotation.
using ReturnTypeEnv = std::unordered_map<std::string, std::string>;

// Consumes the tree and returns it rewritten. Names `excluded` holds as assigned never get a check. Never fails.
ir::IR insert_return_checks(ir::IR node, const ReturnTypeEnv& env, const NameRoles& excluded);

// specialise_arithmetic and then insert_return_checks, in one walk of the tree.
ir::IR specialise_arithmetic_and_insert_return_checks(ir::IR node, const NumericTypeEnv& numeric,
                                                      const ReturnTypeEnv& env, const NameRoles& excluded);

}  // namespace velmor::semantic
