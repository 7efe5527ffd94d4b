// The five IR passes of the optimising semantic stage, in the order the pass manager runs them.
// Each rewrites bottom-up: every child is transformed first, then the pass's rules look at the
// rebuilt node; a replacement is not transformed again in the same traversal.
#pragma once

#include <cstddef>

#include "core/semantic/passes/pass.h"

namespace velmor::semantic {

// Redundancy left by the transforms: not (a == b) over literal operands, and/or of two Bool
// literals, an if whose first condition is a literal.
class BluntCodePass final : public Pass {
 public:
  std::string_view name() const override { return "blunt_code"; }
  ir::IR run(ir::IR tree) const override;
  bool counts_rewrites() const override { return true; }
};

// Operators over literal operands, evaluated with the runtime's numeric rules; anything that
// could fail, overflow or grow large is left to run time.
class ConstantFoldingPass final : public Pass {
 public:
  std::string_view name() const override { return "constant_folding"; }
  ir::IR run(ir::IR tree) const override;
  bool counts_rewrites() const override { return true; }
};

// And / Or of exactly two Bool literals.
class StrengthReductionPass final : public Pass {
 public:
  std::string_view name() const override { return "strength_reduction"; }
  ir::IR run(ir::IR tree) const override;
  bool counts_rewrites() const override { return true; }
};

// Nested blocks that declare no name are spliced into the enclosing block or program.
class BlockFlatteningPass final : public Pass {
 public:
  std::string_view name() const override { return "block_flattening"; }
  ir::IR run(ir::IR tree) const override;
  bool counts_rewrites() const override { return true; }
};

// Control flow decided by literal conditions and guards, and empty blocks.
class DeadCodeEliminationPass final : public Pass {
 public:
  std::string_view name() const override { return "dead_code_elimination"; }
  ir::IR run(ir::IR tree) const override;
  bool counts_rewrites() const override { return true; }
};

// Whether each pass's rules could rewrite this one node when its children are ones the pass
// leaves alone. Each may answer yes where its rules would change nothing, never no where they
// would change something: the pass manager leaves a statement no node of which is answered yes
// out of the walks.
bool blunt_code_may_rewrite(const ir::IR& node);
bool constant_folding_may_rewrite(const ir::IR& node);
bool strength_reduction_may_rewrite(const ir::IR& node);
bool block_flattening_may_rewrite(const ir::IR& node);
bool dead_code_elimination_may_rewrite(const ir::IR& node);

// Whether the five passes above, run over a program holding this statement, would leave the
// statement as it is (and not splice it into the program): the settle test of the default pass
// manager, one walk of the statement in place of a walk per pass.
bool default_passes_leave_alone(const ir::IR& statement);
// The question that test asks of each nesting node of the statement: whether some pass has a
// rule that could rewrite this node itself. No for every node but an Op or a Program.
bool default_passes_may_rewrite(const ir::IR& node);

// Folded texts longer than this many bytes are left to run time, so source text cannot make the
// analysis build (and copy on every pass iteration) arbitrarily large constants.
inline constexpr std::size_t kMaxFoldedStringBytes = 64 * 1024;

}  // namespace velmor::semantic
