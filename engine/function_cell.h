// Tag-4 function cells: code made by the engine's compiler, an optional captured scope and an
// optional bound receiver. The code record belongs to the compiler (PureCodeObject); a cell
// only shares it.
#pragma once

#include <memory>
#include <optional>

#include "engine/closure_scope.h"
#include "engine/compiler/pure_constants.h"
#include "engine/pure_value.h"

namespace velmor::engine {

struct FunctionCell {
  bool has_bound = false;
  PureRef bound;
  std::shared_ptr<const PureCodeObject> code;
  ScopeRef scope;
};

// A new function cell, owned by the returned word.
PureValue make_function(std::shared_ptr<const PureCodeObject> code, ScopeRef scope,
                        std::optional<PureRef> bound = std::nullopt);

}  // namespace velmor::engine
