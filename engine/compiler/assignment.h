// The assignment construct of the pure compiler: plain, parallel, unpacking and destructuring
// assignment, the naming and purity marking of lambdas by assignment, and the closure patching
// that lets lambdas stored in one block see each other. Destructuring goes through a compiled
// pattern (MatchAssignPatternVM); nothing here evaluates a value at compile time.
#pragma once

#include <string_view>

#include <absl/container/inlined_vector.h>

#include "core/ir/ir.h"
#include "engine/compiler/compile_error.h"
#include "engine/compiler/pure_compiler.h"

namespace velmor::engine {

// SetLocals: operands are the values (a last Bool of three or more operands is the unpack
// flag); the target is the keyword "names", or else a leading Tuple operand.
CompileStatus pure_compile_set_locals(PureCompiler& c, const ir::OpNode& op);
// The readers of the shared assignment construct (construct_assignment.h): the target a
// destructuring matches (a one-element tuple holding a tuple stands for that tuple), whether
// the target is destructured, the target's names in order (nested tuples flattened), and
// whether a value is a call of pure on a lambda.
// A target's names: held in place up to a few, since nearly every target is one name.
using TargetNames = absl::InlinedVector<std::string_view, 4>;
const ir::IR& assign_pattern_target(const ir::IR& target);
bool assign_needs_pattern(const ir::IR& target);
TargetNames assign_target_names(const ir::IR& target);
bool is_pure_lambda_call(const ir::IR& value);
// After a lambda was stored under the name: binds it into the closures of the other lambdas
// stored in the same block that read the name, and records it for the ones that follow.
void patch_block_closures(PureCompiler& c, std::string_view name);

}  // namespace velmor::engine
