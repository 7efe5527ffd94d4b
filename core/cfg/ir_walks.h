// Read-only questions the graph passes ask of the statements a block holds: which variables a
// statement reads, which names it binds anywhere inside, whether it calls, leaves a loop, or is
// free of side effects. Every walk keeps its own stack, so statements of any depth are safe.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/ir/ir.h"

namespace velmor::cfg {

// Calls visit(name) for every Ref in the tree, in the order of semantic::visit_ref_names (Op
// arguments then keyword values; Call callee, arguments, keyword values; elements in order; Dict
// key before value; Slice start, stop, step; Broadcast target, operator, operand; the value of
// a PatternLiteral).
void for_each_ref_name(const ir::IR& node, const std::function<void(std::string_view)>& visit);

// The Ref names of a tree, in visiting order, duplicates kept.
std::vector<std::string> ref_names(const ir::IR& node);

bool reads_name(const ir::IR& node, std::string_view name);

// Names in an assignment target: List and Tuple elements, Identifier and Ref names, String
// texts.
void collect_target_names(const ir::IR& target, std::set<std::string>& out);

// Every name the tree may bind when it runs, wherever it sits inside: assignment targets, for
// targets, pattern variables and struct-pattern fields, handler names, the names of function,
// struct, trait, enum and union definitions, parameters. Lambda bodies are looked into too (a
// function may write a module name).
void collect_bound_names(const ir::IR& node, std::set<std::string>& out);

// True when the tree holds a Globals or Locals op (the program reaches its names by table).
bool reaches_name_table(const ir::IR& node);

// A Call or Broadcast anywhere, not looking inside lambdas and function definitions.
bool contains_call(const ir::IR& node);

// A return anywhere (not inside lambdas and function definitions), or, outside any inner loop,
// a break or continue.
bool escapes_loop(const ir::IR& node);

// The side-effect-free operator opcodes: Add to RShift (1-21) and Div, TrueDiv, And, Or (32-35).
bool is_pure_opcode(ir::IROpCode code);

// Int, Float, String, Bool, None and Ref leaves under pure operators only.
bool is_pure_expression(const ir::IR& node);

// An Identifier or Ref of one of the names, through Op arguments and keyword values and List and
// Tuple elements.
bool mentions_any_name(const ir::IR& node, const std::set<std::string>& names);

// The targets of a SetLocals op: the name of a String, Identifier or Ref first argument, or of
// each such element of a Tuple first argument.
std::vector<std::string> set_locals_targets(const ir::IR& statement);

bool has_opcode(const ir::IR& node, ir::IROpCode code);

// Int, Float, String, Bool or None.
bool is_simple_literal(const ir::IR& node);

}  // namespace velmor::cfg
