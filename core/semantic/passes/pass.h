// The IR pass framework: the Pass interface and the PassManager that runs an ordered list of
// passes over the program until an iteration changes nothing or the iteration limit is reached.
// Passes are stateless; each consumes the tree it is given and returns the rewritten one.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/ir/ir.h"

namespace velmor::semantic {

class Pass {
 public:
  virtual ~Pass() = default;
  virtual std::string_view name() const = 0;
  // Returns a tree equal to the input when nothing applies. Never fails.
  virtual ir::IR run(ir::IR tree) const = 0;
  // Whether the pass counts every rewrite it makes with note_rewrite, and makes none that
  // leaves a tree structurally equal to its input. A list made only of such passes tells a
  // settled tree by the count (an iteration that rewrote nothing), without a snapshot.
  virtual bool counts_rewrites() const { return false; }
};

// Counts one rewrite made by the pass running on this thread.
void note_rewrite() noexcept;

struct PassManager {
  std::vector<std::unique_ptr<Pass>> passes;
  std::uint32_t max_iterations = 10;
  // When set (and every pass counts its rewrites), tells a statement of a program that none of
  // the passes would rewrite, nor splice into the program: such statements are left out of the
  // rounds, and every other statement runs its rounds alone. Exact only for passes that look at
  // a program for nothing but splicing statements in place; nothing stands in for the test.
  bool (*settled)(const ir::IR& statement) = nullptr;
  // The node test `settled` is made of, when it is one: a statement is settled when it is no
  // block and none of its nesting nodes answers yes. A walk that has already asked it of every
  // node of a program's statements hands run its answers instead of the statements being
  // walked again.
  bool (*may_rewrite)(const ir::IR& node) = nullptr;

  // Each iteration runs every pass in order and compares the result with a snapshot taken
  // before it (structural equality); an unchanged tree ends the run.
  ir::IR run(ir::IR tree) const;
  // The same run, where quiet[i] is 1 when no node of the program's statement i answers
  // may_rewrite; answers for some other count of statements are not used.
  ir::IR run(ir::IR tree, std::span<const std::uint8_t> quiet) const;

 private:
  ir::IR run_rounds(ir::IR tree, bool counted) const;
  template <class Settled>
  ir::IR run_by_statement(ir::IR program, Settled&& settled_at) const;
};

// "blunt_code", "constant_folding", "strength_reduction", "block_flattening",
// "dead_code_elimination", in this order, with ten iterations.
PassManager new_default_pass_manager();

// Structural equality as the fixed-point test sees it: floats compare as numbers (a NaN literal
// never equals itself, 0.0 equals -0.0) and keyword arguments as maps, whatever their order.
bool ir_structurally_equal(const ir::IR& a, const ir::IR& b);

}  // namespace velmor::semantic
