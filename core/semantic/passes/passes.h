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

// Folded texts longer than this many bytes are left to run time, so source text cannot make the
// analysis build (and copy on every pass iteration) arbitrarily large constants.
inline constexpr std::size_t kMaxFoldedStringBytes = 64 * 1024;

}  // namespace velmor::semantic
