// The pure compiler's face for the shared construct compilers (construct_ops.h): its state, its
// CompileError, PureValue constants, and the IR reader with the pure compiler's operand rules.
// Every reader here only looks at nodes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/ir/ir.h"
#include "core/ir/ir_debug_text.h"
#include "core/vm/compiler_state_mark.h"
#include "engine/compiler/assignment.h"
#include "engine/compiler/compile_error.h"
#include "engine/compiler/construct_ops.h"
#include "engine/compiler/control_flow.h"
#include "engine/compiler/functions.h"
#include "engine/compiler/ir_shapes.h"
#include "engine/compiler/match.h"
#include "engine/compiler/pure_compiler.h"
#include "engine/pure_builders.h"

namespace velmor::engine {

// The arguments of a call of the name range, when the iterable is one: an IR Call, or an Op Call
// whose first operand is the callee. A call with keywords is left to the general loop, which
// calls range itself.
std::optional<std::span<const ir::IR>> ir_range_call_args(const ir::IR& iterable);
// The range step: an Int node or the negation of one; none when the step does not fit a 64-bit
// integer (a big-integer literal, or a negation beyond the range); ValueError "non-literal step"
// for anything else.
CompileResult<std::optional<int64_t>> ir_range_step(std::span<const ir::IR> args);
// "Int", "Call", or the opcode's name for an Op: how a node is named in an error.
std::string_view ir_node_label(const ir::IR& node);

}  // namespace velmor::engine

namespace velmor::engine::constructs {

template <>
struct ConstructOps<PureCompiler> {
  using Node = ir::IR;
  using Nodes = ir::NodeList;
  using Name = std::string_view;
  using Error = CompileError;
  using Status = CompileStatus;
  using Body = const ir::IR*;
  using Nesting = NestingGuard;
  using RangeArgs = std::optional<std::span<const ir::IR>>;
  struct Mark {
    vm::CompilerStateMark state;
    size_t function_codes = 0;
  };

  static constexpr bool kIfAsStatement = true;
  static constexpr bool kWhileOpensBlock = true;
  static constexpr bool kLoopBlockMarks = true;
  static constexpr bool kMatchBodyInline = true;
  static constexpr bool kListsForFieldsAndParents = false;
  static constexpr bool kKeepUnnamed = false;
  static constexpr bool kEmptyThirdIsMethods = false;
  static constexpr bool kKeepEmptyUnionMethods = false;

  static PureCompilerState& state(PureCompiler& c) { return c.state(); }
  static std::vector<PureFinallyContext>& finally_stack(PureCompiler& c) { return c.finally_stack; }
  static CompileStatus check_nesting(const PureCompiler& c) { return engine::check_nesting(c); }
  static CompileStatus compile_node(PureCompiler& c, const ir::IR& node) { return pure_compile_node(c, node); }
  static tl::unexpected<CompileError> fail(CompileErrorKind kind, std::string text) {
    return tl::unexpected(CompileError{kind, std::move(text)});
  }

  static uint32_t nil_constant(PureCompiler& c) { return vm::nil_constant(c.state()); }
  static uint32_t int_constant(PureCompiler& c, int64_t v) {
    return vm::intern_constant(c.state(), PureConstant::adopt(pure_value_from_int(v)));
  }
  // A loop body adds to the state's tables and to the program's function codes.
  static Mark mark(const PureCompiler& c) { return {vm::mark_compiler_state(c.state()), c.function_codes.size()}; }
  static void rewind(PureCompiler& c, Mark& m) {
    vm::rewind_compiler_state(c.state(), m.state);
    c.function_codes.resize(m.function_codes);
  }

  // Reading.
  static bool is_op(const ir::IR& node, ir::IROpCode code) { return shapes::is_op(node, code); }
  static std::optional<std::string_view> name(const ir::IR& node) { return shapes::name_text(node); }
  static CompileResult<const ir::NodeList*> block_children(const ir::IR& node) {
    return is_op(node, ir::IROpCode::OpBlock) ? &node.op().args : nullptr;
  }
  static bool contains_call_or_closure(const ir::IR& node) { return pure_contains_call_or_closure(node); }
  // The branches of an OpIf, and each branch's [condition, body]: lists or tuples only.
  static CompileResult<const ir::NodeList*> if_branches(const ir::IR& node) { return shapes::list_or_tuple(node); }
  static CompileResult<const ir::NodeList*> if_branch_pair(const ir::IR& node) { return shapes::list_or_tuple(node); }

  // For loops.
  static CompileResult<RangeArgs> range_call_args(const ir::IR& iterable) { return ir_range_call_args(iterable); }
  static CompileResult<std::optional<int64_t>> range_step(std::span<const ir::IR> args) { return ir_range_step(args); }
  static bool is_star_pair(const ir::IR& node) { return shapes::is_star_pair(node); }
  static bool is_target_sequence(const ir::IR& node) { return node.is(ir::IRKind::Tuple); }
  static CompileResult<const ir::NodeList*> target_items(const ir::IR& node) { return &node.list(); }
  static CompileResult<std::string_view> element_target_name(const ir::IR& node) {
    if (auto text = shapes::name_text(node)) return *text;
    return unsupported_target(node);
  }
  static CompileResult<std::string_view> single_target_name(const ir::IR& node) { return unsupported_target(node); }
  static CompileResult<std::string_view> star_target_name(const ir::IR& pair) {
    return shapes::name_or_empty(pair.list()[1]);
  }
  static tl::unexpected<CompileError> unsupported_target(const ir::IR& node) {
    return compile_error(CompileErrorKind::SyntaxError, msg::kUnsupportedForTarget, ir_node_label(node));
  }

  // try: the handler list is an IR List, each entry a Tuple [types, name, body] of at least three
  // elements, the types a List of String nodes (other elements are skipped), the name a String.
  static CompileResult<const ir::NodeList*> try_handlers(const ir::IR& node) {
    return node.is(ir::IRKind::List) ? &node.list() : nullptr;
  }
  static CompileResult<const ir::NodeList*> handler_entry(const ir::IR& node) {
    return node.is(ir::IRKind::Tuple) && node.list().size() >= 3 ? &node.list() : nullptr;
  }
  static CompileResult<const ir::NodeList*> handler_types(const ir::IR& node) {
    return node.is(ir::IRKind::List) ? &node.list() : nullptr;
  }
  static CompileResult<std::optional<uint32_t>> handler_type_constant(PureCompiler& c, const ir::IR& type) {
    if (!type.is(ir::IRKind::String)) return std::optional<uint32_t>();
    return std::optional<uint32_t>(pure_str_constant(c, type.text()));
  }
  static CompileResult<std::optional<std::string_view>> handler_name(const ir::IR& node) {
    if (!node.is(ir::IRKind::String)) return std::optional<std::string_view>();
    return std::optional<std::string_view>(node.text());
  }
  static bool is_none(const ir::IR& node) { return node.is(ir::IRKind::None); }

  // Expressions: two operands are operands 0 and 1, or the first two elements of one list or
  // tuple; the short-circuit operators take exactly two, either way.
  using Pair = std::pair<const ir::IR*, const ir::IR*>;
  static CompileResult<Pair> binary_operands(const ir::NodeList& operands) {
    if (operands.empty()) return compile_error(CompileErrorKind::ValueError, msg::kBinaryArity);
    if (operands.size() > 1) return Pair{&operands[0], &operands[1]};
    const ir::NodeList* pair = shapes::list_or_tuple(operands[0]);
    if (!pair || pair->size() < 2) return compile_error(CompileErrorKind::ValueError, msg::kInvalidBinaryArgs);
    return Pair{&(*pair)[0], &(*pair)[1]};
  }
  static CompileResult<Pair> short_circuit_operands(ir::IROpCode, const ir::NodeList& operands) {
    if (operands.size() == 2) return Pair{&operands[0], &operands[1]};
    if (operands.size() == 1)
      if (const ir::NodeList* pair = shapes::list_or_tuple(operands[0]); pair && pair->size() == 2)
        return Pair{&(*pair)[0], &(*pair)[1]};
    return compile_error(CompileErrorKind::ValueError, msg::kRequiresTwoOperands);
  }
  static CompileStatus require_access_operands(ir::IROpCode which, size_t needed, size_t got) {
    using I = ir::IROpCode;
    const std::string_view construct = which == I::GetAttr   ? "getattr"
                                       : which == I::SetAttr ? "setattr"
                                       : which == I::GetItem ? "getitem"
                                                             : "setitem";
    return shapes::require_args(construct, needed, got);
  }
  static CompileResult<std::string_view> attribute_name(const ir::IR& node) {
    if (auto name = shapes::name_text(node)) return *name;
    return compile_error(CompileErrorKind::TypeError, msg::kExpectedString);
  }
  // A Slice key is read as its three parts (GetItem 1), with no slice object built.
  static std::optional<std::array<const ir::IR*, 3>> slice_key_parts(const ir::IR& key) {
    if (!key.is(ir::IRKind::Slice)) return std::nullopt;
    const ir::SliceNode& sl = key.slice();
    return std::array<const ir::IR*, 3>{&sl.start, &sl.stop, &sl.step};
  }
  static CompileResult<Pair> dict_entry(const ir::IR& entry) {
    const ir::NodeList* pair = shapes::list_or_tuple(entry);
    if (!pair) return compile_error(CompileErrorKind::TypeError, msg::kDictEntryPair);
    if (pair->size() < 2) return compile_error(CompileErrorKind::TypeError, msg::kDictEntryTwoElements);
    return Pair{&(*pair)[0], &(*pair)[1]};
  }
  // Calls.
  using Kwargs = ir::KwargsMap;
  static size_t keyword_count(const ir::KwargsMap& kwargs) { return kwargs.size(); }
  // obj.name as a callee: an Op GetAttr with at least two operands whose second is a name node.
  static std::optional<std::pair<const ir::IR*, std::string_view>> method_call_parts(const ir::IR& callee) {
    if (!shapes::is_op(callee, ir::IROpCode::GetAttr) || callee.op().args.size() < 2) return std::nullopt;
    auto name = shapes::name_text(callee.op().args[1]);
    if (!name) return std::nullopt;
    return std::pair{&callee.op().args[0], *name};
  }
  // A star argument (the pair ["*", xs]) has no call instruction to spread into; compiled as a
  // value it would pass the pair itself, so it is refused.
  static CompileStatus compile_argument(PureCompiler& c, const ir::IR& arg) {
    if (shapes::is_star_pair(arg)) return compile_error(CompileErrorKind::NotImplemented, msg::kStarArgument);
    return pure_compile_node(c, arg);
  }
  // The keyword values in map order; the result is the constant of the tuple of their names.
  static CompileResult<uint32_t> compile_keywords(PureCompiler& c, const ir::KwargsMap& kwargs);

  // Functions: the code is an entry of the program's function list, referred to by a constant.
  static constexpr CompileErrorKind kMakeFunctionLimitKind = CompileErrorKind::SyntaxError;
  static CompileStatus require_function_operands(ir::IROpCode which, size_t needed, size_t got) {
    return shapes::require_args(which == ir::IROpCode::FnDef ? "fn_def" : "lambda", needed, got);
  }
  // A function's state: the tables of a new function, with the scope reads it inherits kept.
  static void begin_function(PureCompiler& c) {
    auto read_names = std::exchange(c.state().scope_read_names, {});
    reset_function_state(c);
    c.state().scope_read_names = std::move(read_names);
  }
  static PureCodeObject finish_function(PureCompiler& c) { return pure_finish(c); }
  static void finish_function_into(PureCompiler& c, PureCodeObject& code) {
    vm::finish_code_object_into(c.state(), code);
  }
  static const ir::IR* function_body(const PureFunctionRequest& r) { return r.body; }
  static const vm::TypeAnnotation* parameter_annotation(const PureFunctionRequest& r, size_t j) {
    return j < r.annotations.size() && r.annotations[j] ? &*r.annotations[j] : nullptr;
  }
  static CompileResult<uint32_t> function_constant(PureCompiler& c, const ir::IR& params, const ir::IR& body,
                                                   std::string name, bool is_pure) {
    // The reference the function will get, unless its body makes functions of its own first.
    vm::prefetch_constant(c.state(), pure_func_index(static_cast<uint32_t>(c.function_base + c.function_codes.size())));
    auto ref = compile_function_code(c, params, body, std::move(name), is_pure);
    if (!ref) return tl::unexpected(std::move(ref.error()));
    return vm::intern_constant(c.state(), PureConstant::adopt(*ref));
  }

  // Assignment: a target is destructured through a pattern of names, tuples and star pairs.
  static CompileResult<bool> needs_destructuring(const ir::IR& target) { return assign_needs_pattern(target); }
  static CompileResult<const ir::IR*> pattern_target(const ir::IR& target) { return &assign_pattern_target(target); }
  static std::optional<std::string_view> assign_capture_name(const ir::IR& node) { return shapes::name_text(node); }
  static tl::unexpected<CompileError> unsupported_assign_pattern() {
    return compile_error(CompileErrorKind::SyntaxError, msg::kUnsupportedAssignPattern);
  }
  static CompileResult<TargetNames> assignment_names(const ir::IR& target) {
    return assign_target_names(target);
  }
  // pure(lambda) is compiled as the call it is, with the lambda marked pure.
  static std::optional<const ir::IR*> pure_lambda_value(const ir::IR& value) {
    if (!is_pure_lambda_call(value)) return std::nullopt;
    return &value;
  }

  // Match: the cases and each case's parts are lists or tuples; every node is IR.
  static const ir::IR* ir_node(const ir::IR& node) { return &node; }
  static CompileStatus declare_foreign_case_captures(PureCompiler&, const ir::IR&) { return {}; }
  static CompileResult<std::optional<PurePattern>> compile_foreign_pattern(PureCompiler&, const ir::IR&) {
    return std::optional<PurePattern>();
  }
  static CompileResult<const ir::NodeList*> match_cases(const ir::IR& node) { return shapes::list_or_tuple(node); }
  static CompileResult<const ir::NodeList*> case_parts(const ir::IR& node) { return shapes::list_or_tuple(node); }
  static CompileResult<PureConstant> literal_pattern_value(const ir::IR& literal) {
    return engine::literal_pattern_value(literal);
  }
  // Reported as NotImplemented, which compile_ir does not pass on to the other compiler.
  static tl::unexpected<CompileError> unsupported_pattern(const ir::IR& pattern) {
    return compile_error(CompileErrorKind::NotImplemented, msg::kUnsupportedMatchPattern, ir::ir_debug_text(pattern));
  }

  // User type definitions (structs.cpp): descriptors of PureValue words that cannot fail to be
  // built; lists and tuples of operands are List or Tuple nodes, other nodes have no elements.
  using Item = PureRef;
  static CompileResult<PureRef> text_item(std::string_view text) { return PureRef::adopt(make_str(text)); }
  static CompileResult<PureRef> tuple_item(std::vector<PureRef> items) {
    return PureRef::adopt(make_tuple(std::move(items)));
  }
  static CompileResult<PureRef> list_item(std::vector<PureRef> items) {
    return PureRef::adopt(make_list(std::move(items)));
  }
  static PureRef bool_item(bool b) { return PureRef::adopt(pure_bool(b)); }
  static CompileResult<PureRef> int_item(int64_t v) { return PureRef::adopt(pure_small_int(v)); }
  static PureRef nil_item() { return PureRef::adopt(kPureNil); }
  static void emit_descriptor(PureCompiler& c, vm::OpCode op, PureRef descriptor) {
    vm::emit(c.state(), op, vm::intern_constant(c.state(), PureConstant::adopt(descriptor.release())));
  }
  static CompileResult<const ir::NodeList*> definition_items(const ir::IR& node) { return shapes::list_or_tuple(node); }
  static bool definition_flag(const ir::IR& node) { return node.is(ir::IRKind::Bool) && node.bool_value(); }
  static std::optional<std::string_view> field_type_text(const ir::IR& node) {
    if (!node.is(ir::IRKind::String)) return std::nullopt;
    return std::string_view(node.text());
  }
  static CompileStatus require_definition_operands(ir::IROpCode which, size_t got);
  // A method entry [name, function, static]: a list or tuple (others are skipped) of at least two
  // elements (fewer is malformed IR).
  static CompileResult<const ir::NodeList*> method_entry(const ir::IR& node);
  // [parameter list, body] of a method's function: an Op's operands, or a list or tuple, with at
  // least two children; none (the method is skipped) for any other shape.
  static CompileResult<std::optional<std::pair<const ir::IR*, const ir::IR*>>> method_function(const ir::IR& node);
  static CompileResult<PureRef> compile_method(PureCompiler& c, std::string_view name, const ir::IR& params,
                                               const ir::IR& body);
  // A union variant [name, fields]: a list or tuple of at least two elements; others are skipped.
  static CompileResult<const ir::NodeList*> variant_entry(const ir::IR& node) {
    const ir::NodeList* parts = shapes::list_or_tuple(node);
    return parts && parts->size() >= 2 ? parts : nullptr;
  }
  // A union field: a name node (no type), or a list or tuple [name node, String type]; others
  // are skipped.
  static CompileResult<std::optional<std::pair<std::string_view, std::string_view>>> union_field(const ir::IR& node);

  // Broadcast, ND operators and f-strings.
  static std::string broadcast_arity_text() { return std::string(msg::kBroadcastArity); }
  static bool is_filter_flag(const ir::IR& node) { return node.is(ir::IRKind::Bool) && node.bool_value(); }
  struct FstringPiece {
    std::optional<std::string_view> text;
    std::optional<const ir::IR*> expression;
    int64_t conversion = 0;
    std::optional<std::string_view> spec;
  };
  // Text pieces are String nodes, formatted values Tuple nodes [expression, conversion, spec]
  // with at least two elements, the conversion an Int (0 otherwise) and the format spec None or a
  // String.
  static CompileResult<FstringPiece> fstring_piece(const ir::IR& part) {
    FstringPiece piece;
    if (part.is(ir::IRKind::String)) {
      piece.text = part.text();
      return piece;
    }
    if (!part.is(ir::IRKind::Tuple)) return piece;
    const ir::NodeList& elems = part.list();
    if (elems.size() < 2) return compile_error(CompileErrorKind::SyntaxError, msg::kMalformedFstringPart, elems.size());
    piece.expression = &elems[0];
    piece.conversion = elems[1].is(ir::IRKind::Int) ? elems[1].int_value() : 0;
    if (elems.size() > 2 && !elems[2].is(ir::IRKind::None)) {
      if (!elems[2].is(ir::IRKind::String))
        return compile_error(CompileErrorKind::SyntaxError, msg::kFstringSpecNotLiteral);
      piece.spec = elems[2].text();
    }
    return piece;
  }
  static uint32_t text_constant(PureCompiler& c, std::string_view text) { return pure_str_constant(c, text); }
  static CompileResult<uint32_t> format_value_arg(int64_t conversion, bool has_spec) {
    if (auto arg = vm::args::format_value(conversion, has_spec)) return *arg;
    return compile_error(CompileErrorKind::SyntaxError, msg::kFstringConversion, conversion);
  }

  // The annotation of CheckReturn: a String node; none for anything else.
  static CompileResult<std::optional<std::string_view>> annotation_text(const ir::IR& node) {
    if (!node.is(ir::IRKind::String)) return std::optional<std::string_view>();
    return std::optional<std::string_view>(node.text());
  }
  // Finally bodies are borrowed from the tree being compiled.
  static const ir::IR* finally_body(const ir::IR& node) { return &node; }
  static const ir::IR& body_node(const ir::IR* body) { return *body; }
};

}  // namespace velmor::engine::constructs
