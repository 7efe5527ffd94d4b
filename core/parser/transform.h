// The transforms: concrete syntax tree in, IR out. The syntax tree is the one the generated
// grammar builds (tree_sitter_velmor); nodes are read through the tree-sitter node interface
// and never kept past one call. A transform either returns the whole tree or the first error
// in source order, position-marked as error_position.h describes; it never throws and never
// hands back part of a tree.
//
// The only state is a nesting counter per thread (capped at kMaxNestingDepth), the bodies the
// thread's lowering stands in and its count of the jumps none of them places (see
// unplaced_jump_count), and the process-wide counter that numbers the made-up names of `with`
// statements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>
#include <tree_sitter/api.h>

#include "core/ir/ir.h"

namespace velmor::parser {

using TransformResult = tl::expected<ir::IR, std::string>;
using TransformStatus = tl::expected<void, std::string>;

// How many transform_node activations may run at once on one thread.
inline constexpr std::size_t kMaxNestingDepth = 1000;

// Transforms the root and checks return/break/continue placement on the finished tree.
TransformResult transform_to_ir(TSNode root, std::string_view source);

// The recursive entry: one node (any rule) to its IR. Callers that run the control-flow check
// themselves use this directly.
TransformResult transform_node(const TSNode& node, std::string_view source);
// transform_node for a node whose grammar symbol (ts_node_symbol) the caller has read already:
// its rule is found without asking the tree again. In a tree of another language the symbol is
// not looked at.
TransformResult transform_node_of(const TSNode& node, TSSymbol symbol, std::string_view source);

// Read-only walk of a finished tree: `return` must stand inside a function or lambda, `break`
// and `continue` inside a loop body.
TransformStatus check_control_flow(const ir::IR& node, bool in_function, bool in_loop);

// How many `return`, `break` and `continue` statements this thread has lowered outside a body
// that places them: a `return` outside every function body (a lambda's or a method's), a `break`
// or `continue` outside every loop body of the innermost function. Only such a statement can fail
// check_control_flow: a tree lowered from the root while the count stayed the same passes it, and
// its check, a walk of the whole tree, can be left out.
std::uint64_t unplaced_jump_count();

// The value the next `with` binding will take from the process-wide counter. Only the number
// sequence is observable; nothing but tests should need it.
std::uint64_t peek_with_counter();

}  // namespace velmor::parser
