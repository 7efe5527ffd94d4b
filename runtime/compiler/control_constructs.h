// The unified compiler's statements and control flow: blocks, conditionals, loops, early exits,
// try and raise, match and the Python patterns of match cases. Each
// construct reads its operands through compiler_input.h, so both node sources compile the same;
// blocks, conditionals, loops, exits and try are the constructs the pure compiler has too,
// compiled by the one template of engine/compiler/construct_*.h over unified_construct_ops.h.
//
// Where the pure compiler has the same rule, the two share it: the nesting limit, the packed
// argument encoders (a field that does not fit takes the general form or is refused, never cut),
// and the question whether a loop body can reach code that reads module variables.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/compiler/construct_ops.h"
#include "runtime/compiler/unified_compiler.h"

namespace velmor::compiler {

// One level of node compilation, counted in UnifiedState::nesting; `check` fails with
// RecursionError when one more level would pass the limit the pure compiler also keeps.
using UnifiedNesting = engine::NestingLevel<UnifiedState>;
Status check_nesting(const UnifiedState& s);

// A node whose value is taken: a store is followed by nil.
Status compile_valued(UnifiedState& s, const NodeRef& node);
// A two-element tuple whose first element is the text "*" (IR Tuple or Python tuple).
bool is_star_pair_node(const NodeRef& node);

// The constructs of this header by IR opcode; none for any other opcode.
std::optional<Status> dispatch_statement(UnifiedState& s, ir::IROpCode opcode, const std::vector<NodeRef>& operands);

// Statements (compile_statements.cpp).
Status compile_value_body(UnifiedState& s, const NodeRef& node);
Status compile_discarded_body(UnifiedState& s, const NodeRef& node);
Status compile_block(UnifiedState& s, const std::vector<NodeRef>& statements);
Status compile_if(UnifiedState& s, const std::vector<NodeRef>& operands);
Status compile_while(UnifiedState& s, const std::vector<NodeRef>& operands);
Status compile_return(UnifiedState& s, const std::vector<NodeRef>& operands);
Status compile_break(UnifiedState& s);
Status compile_continue(UnifiedState& s);
std::uint64_t declare_loop_accumulator(UnifiedState& s);

// Whether running the node may run code that reads module variables from the scope.
bool contains_call_or_closure(const NodeRef& node);

// For loops (compile_loops.cpp).
Status compile_for(UnifiedState& s, const std::vector<NodeRef>& operands);
Status compile_for_target(UnifiedState& s, const NodeRef& target);

// Exceptions (compile_exceptions.cpp).
Status compile_try(UnifiedState& s, const std::vector<NodeRef>& operands);
Status compile_raise(UnifiedState& s, const std::vector<NodeRef>& operands);
Status emit_finally_unwind(UnifiedState& s, std::size_t depth);

// Match, patterns and destructuring (compile_match.cpp).
using UnifiedPattern = vm::BasicVMPattern<vm::ValueConstantTraits>;
Status compile_match(UnifiedState& s, const std::vector<NodeRef>& operands);
// The captures of the case patterns of a Python case list (item 0 of each case), declared
// before the subject is compiled.
Status declare_py_case_captures(UnifiedState& s, const NodeRef& cases);
// A Python pattern object; none for one the VM cannot match (an enum pattern, an expression as
// a literal, a value that is no constant).
Read<std::optional<UnifiedPattern>> compile_py_pattern(UnifiedState& s, PyObject* object);
// The variable name of a Python target object: a str, or the name an Lvalue, Ref or Identifier
// holds.
Read<std::string> target_name_of(PyObject* object);

}  // namespace velmor::compiler
