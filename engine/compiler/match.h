// `match` in the pure compiler: the case sequence and the compilation of pattern nodes into the
// code's pattern table, which MatchPatternVM reads. Patterns are data, never code: a literal
// pattern holds a constant fixed at compile time.
#pragma once

#include <optional>

#include "core/ir/ir.h"
#include "engine/compiler/compile_error.h"
#include "engine/compiler/pure_compiler.h"

namespace velmor::engine {

// OpMatch: operands subject and cases, each case [pattern, guard or None, body].
CompileStatus pure_compile_match(PureCompiler& c, const ir::NodeList& operands);
// The compiled pattern, or nothing for a node that is not a pattern the engine matches.
// Declares the slots of captures.
CompileResult<std::optional<PurePattern>> compile_match_pattern(PureCompiler& c, const ir::IR& node);
// Gives the captures of a case pattern their slots before the subject is compiled, unless a
// local of that name (dead or not) already exists.
void predeclare_captures(PureCompiler& c, const ir::IR& node);

}  // namespace velmor::engine
