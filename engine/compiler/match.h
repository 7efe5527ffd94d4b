// `match` in the pure compiler: the construct itself is the shared one (construct_match.h);
// what is the pure compiler's own is the constant a literal pattern holds.
#pragma once

#include "core/ir/ir.h"
#include "engine/compiler/compile_error.h"
#include "engine/compiler/pure_compiler.h"

namespace velmor::engine {

// OpMatch: operands subject and cases, each case [pattern, guard or None, body].
CompileStatus pure_compile_match(PureCompiler& c, const ir::NodeList& operands);
// The constant a literal pattern's inner node matches: a literal, or a negated number literal;
// SyntaxError "unsupported literal pattern: …" for any other expression (it would otherwise
// match nil, silently).
CompileResult<PureConstant> literal_pattern_value(const ir::IR& literal);

}  // namespace velmor::engine
