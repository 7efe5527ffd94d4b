// The unified compiler's face for the shared construct compilers
// (engine/compiler/construct_ops.h): its state, Python exceptions as errors, Value constants,
// and the reader over both node sources (compiler_input.h) with the unified compiler's operand
// rules. Needs the interpreter lock.
#pragma once

#include <Python.h>
#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/vm/compiler_state_mark.h"
#include "engine/compiler/construct_ops.h"
#include "runtime/compiler/compile_functions.h"
#include "runtime/compiler/compiler_input.h"
#include "runtime/compiler/compiler_messages.h"
#include "runtime/compiler/control_constructs.h"
#include "runtime/compiler/literal_constants.h"
#include "runtime/compiler/pattern_literals.h"
#include "runtime/compiler/unified_compiler.h"

namespace velmor::compiler {

// The Python exception class of a compile error kind.
PyObject* error_class(engine::CompileErrorKind kind);

// Readers of the unified compiler's operand rules (compile_loops.cpp, compile_exceptions.cpp).
Read<std::optional<std::vector<NodeRef>>> range_loop_args(const NodeRef& iterable);
Read<std::optional<std::int64_t>> range_loop_step(const std::vector<NodeRef>& args);
bool is_for_target_sequence(const NodeRef& node);
Read<std::string> for_target_element_name(const NodeRef& item);
Read<std::string> for_target_single_name(const NodeRef& target);
Read<std::string> star_target_name(const NodeRef& pair);
Read<std::optional<std::vector<NodeRef>>> handler_sequence(const NodeRef& node);
Read<std::optional<std::vector<NodeRef>>> handler_entry(const NodeRef& node);
Read<std::optional<std::uint32_t>> handler_type_constant(UnifiedState& s, const NodeRef& type);
Read<std::optional<std::string>> handler_name(const NodeRef& node);
bool is_none_node(const NodeRef& node);
// The constant of a function's code object, compiled in a fresh state (compile_functions.cpp).
Read<std::uint32_t> function_code_constant(UnifiedState& s, const NodeRef& params, const NodeRef& body,
                                           std::string name, bool is_pure);
// A filter flag: a native Bool node, a Python bool or a NumPy boolean (compile_nd.cpp).
bool nd_filter_flag(const NodeRef& node);
// One f-string piece: a text (an IR name node or a Python str), a formatted value (a tuple
// [expression, conversion, spec]: a conversion that is no integer or out of range is 0, the format spec
// None or a string), or neither (skipped).
struct FstringPiece {
  std::optional<std::string> text;
  std::optional<NodeRef> expression;
  std::int64_t conversion = 0;
  std::optional<std::string> spec;
};
Read<FstringPiece> read_fstring_piece(const NodeRef& part);
// A str constant; nil when the text cannot be made a Python str.
std::uint32_t text_constant(UnifiedState& s, const std::string& text);
Read<std::uint32_t> compile_keyword_values(UnifiedState& s, const KwargsRef& kwargs);
// Left and right of a two-operand construct: operands 0 and 1, or the children of one pair
// (compile_expr.cpp); ValueError with one_message for another single operand, with
// none_message for none.
Read<std::pair<NodeRef, NodeRef>> two_operands(const std::vector<NodeRef>& operands, const char* one_message,
                                               const char* none_message);

}  // namespace velmor::compiler

namespace velmor::engine::constructs {

template <>
struct ConstructOps<compiler::UnifiedState> {
  using S = compiler::UnifiedState;
  using NodeRef = compiler::NodeRef;
  using Node = NodeRef;
  using Nodes = std::vector<NodeRef>;
  using Name = std::string;
  using Error = vm::PyError;
  using Status = compiler::Status;
  using Body = compiler::UnifiedFinallyBody;
  using Nesting = compiler::UnifiedNesting;
  using RangeArgs = std::optional<std::vector<NodeRef>>;
  using Mark = vm::CompilerStateMark;
  template <class T>
  using Read = compiler::Read<T>;
  using Sequence = Read<std::optional<std::vector<NodeRef>>>;

  // The layouts of Parts that keep this compiler apart (construct_flow.h).
  static constexpr bool kIfAsStatement = false;
  static constexpr bool kWhileOpensBlock = false;
  static constexpr bool kLoopBlockMarks = false;
  static constexpr bool kMatchBodyInline = false;
  static constexpr bool kListsForFieldsAndParents = true;
  static constexpr bool kKeepUnnamed = true;
  static constexpr bool kEmptyThirdIsMethods = true;
  static constexpr bool kKeepEmptyUnionMethods = true;

  static S& state(S& s) { return s; }
  static std::vector<compiler::UnifiedFinallyContext>& finally_stack(S& s) { return s.finally_stack; }
  static Status check_nesting(const S& s) { return compiler::check_nesting(s); }
  static Status compile_node(S& s, const NodeRef& node) { return compiler::compile_node(s, node); }
  static tl::unexpected<vm::PyError> fail(CompileErrorKind kind, const std::string& text) {
    return compiler::compile_error(compiler::error_class(kind), text);
  }

  static uint32_t nil_constant(S& s) { return vm::nil_constant(s); }
  static uint32_t int_constant(S& s, int64_t v) {
    return vm::intern_constant(s, compiler::OwnedValue::adopt(vm::value_from_int(v)));
  }
  static Mark mark(const S& s) { return vm::mark_compiler_state(s); }
  static void rewind(S& s, Mark& m) { vm::rewind_compiler_state(s, m); }

  // Reading.
  static bool is_op(const NodeRef& node, ir::IROpCode code) { return compiler::is_op(node, code); }
  static std::optional<std::string> name(const NodeRef& node) { return compiler::node_name(node); }
  static Sequence block_children(const NodeRef& node) { return compiler::block_children(node); }
  static bool contains_call_or_closure(const NodeRef& node) { return compiler::contains_call_or_closure(node); }
  // The branches of an OpIf and each branch's [condition, body]: the node's children.
  static Sequence children(const NodeRef& node) {
    auto items = compiler::node_children(node);
    if (!items) return tl::unexpected(std::move(items.error()));
    return std::optional<std::vector<NodeRef>>(std::move(*items));
  }
  static Sequence if_branches(const NodeRef& node) { return children(node); }
  static Sequence if_branch_pair(const NodeRef& node) { return children(node); }

  // For loops.
  static Read<RangeArgs> range_call_args(const NodeRef& iterable) { return compiler::range_loop_args(iterable); }
  static Read<std::optional<int64_t>> range_step(const std::vector<NodeRef>& args) {
    return compiler::range_loop_step(args);
  }
  static bool is_star_pair(const NodeRef& node) { return compiler::is_star_pair_node(node); }
  static bool is_target_sequence(const NodeRef& node) { return compiler::is_for_target_sequence(node); }
  static Sequence target_items(const NodeRef& node) { return children(node); }
  static Read<std::string> element_target_name(const NodeRef& item) { return compiler::for_target_element_name(item); }
  static Read<std::string> single_target_name(const NodeRef& target) { return compiler::for_target_single_name(target); }
  static Read<std::string> star_target_name(const NodeRef& pair) { return compiler::star_target_name(pair); }

  // try.
  static Sequence try_handlers(const NodeRef& node) { return compiler::handler_sequence(node); }
  static Sequence handler_entry(const NodeRef& node) { return compiler::handler_entry(node); }
  static Sequence handler_types(const NodeRef& node) { return compiler::handler_sequence(node); }
  static Read<std::optional<uint32_t>> handler_type_constant(S& s, const NodeRef& type) {
    return compiler::handler_type_constant(s, type);
  }
  static Read<std::optional<std::string>> handler_name(const NodeRef& node) { return compiler::handler_name(node); }
  static bool is_none(const NodeRef& node) { return compiler::is_none_node(node); }

  // Expressions: two operands are operands 0 and 1, or the children of one list or tuple.
  using Pair = std::pair<NodeRef, NodeRef>;
  static Read<Pair> binary_operands(const Nodes& operands) {
    return compiler::two_operands(operands, compiler::msg::kInvalidBinaryArgs, compiler::msg::kBinaryNeedsTwo);
  }
  static Read<Pair> short_circuit_operands(ir::IROpCode which, const Nodes& operands) {
    const char* message = which == ir::IROpCode::And  ? compiler::msg::kAndNeedsTwo
                          : which == ir::IROpCode::Or ? compiler::msg::kOrNeedsTwo
                                                      : compiler::msg::kNullCoalesceNeedsTwo;
    return compiler::two_operands(operands, message, message);
  }
  static Status require_access_operands(ir::IROpCode which, size_t needed, size_t got) {
    if (got >= needed) return {};
    return compiler::compile_error(PyExc_ValueError,
                                   fmt::format(compiler::msg::kMissingOperands, ir::ir_opcode_name(which), needed));
  }
  static Read<std::string> attribute_name(const NodeRef& node) { return compiler::node_string(node); }
  // A slice read builds the slice object (GetItem 0): no key is read as parts.
  static std::optional<std::vector<NodeRef>> slice_key_parts(const NodeRef&) { return std::nullopt; }
  static Read<Pair> dict_entry(const NodeRef& entry) {
    auto key = compiler::node_child(entry, 0);
    if (!key) return tl::unexpected(std::move(key.error()));
    auto value = compiler::node_child(entry, 1);
    if (!value) return tl::unexpected(std::move(value.error()));
    return Pair{std::move(*key), std::move(*value)};
  }
  // Calls.
  using Kwargs = compiler::KwargsRef;
  static size_t keyword_count(const compiler::KwargsRef& kwargs) {
    if (kwargs.map()) return kwargs.map()->size();
    PyObject* dict = kwargs.dict();
    return dict && PyDict_Check(dict) ? static_cast<size_t>(PyDict_Size(dict)) : 0;
  }
  static std::optional<std::pair<NodeRef, std::string>> method_call_parts(const NodeRef& callee) {
    return compiler::method_call_parts(callee);
  }
  // A star argument (the pair ["*", xs]) has no call instruction to spread into; compiled as a
  // value it would pass the pair itself, so it is refused, as the pure compiler refuses it.
  static Status compile_argument(S& s, const NodeRef& arg) {
    if (compiler::is_star_pair_node(arg))
      return compiler::compile_error(PyExc_NotImplementedError, compiler::msg::kStarArgument);
    return compiler::compile_node(s, arg);
  }
  // The keyword values in order; the result is the constant of the tuple of their names (a
  // Python tuple of str).
  static Read<uint32_t> compile_keywords(S& s, const compiler::KwargsRef& kwargs) {
    return compiler::compile_keyword_values(s, kwargs);
  }

  // Functions: the code is a Python CodeObject constant.
  static constexpr CompileErrorKind kMakeFunctionLimitKind = CompileErrorKind::ValueError;
  static Status require_function_operands(ir::IROpCode which, size_t needed, size_t got) {
    if (got >= needed) return {};
    return compiler::compile_error(PyExc_ValueError,
                                   fmt::format(compiler::msg::kMissingOperands, ir::ir_opcode_name(which), needed));
  }
  // A function's state: reset, with the count of nodes being compiled kept.
  static void begin_function(S& s) {
    const uint32_t nesting = s.nesting;
    compiler::reset_compiler_state(s);
    s.nesting = nesting;
  }
  static vm::CodeObject finish_function(S& s) { return vm::CodeObject(vm::finish_code_object(s)); }
  static void finish_function_into(S& s, vm::CodeObject& code) { vm::finish_code_object_into(s, code); }
  static const NodeRef* function_body(const compiler::FunctionRequest& r) { return &r.body; }
  static const vm::TypeAnnotation* parameter_annotation(const compiler::FunctionRequest& r, size_t j) {
    return j < r.annotations.size() && r.annotations[j].kind != vm::AnnotationKind::Unknown ? &r.annotations[j]
                                                                                         : nullptr;
  }
  static Read<uint32_t> function_constant(S& s, const NodeRef& params, const NodeRef& body, std::string name,
                                          bool is_pure) {
    return compiler::function_code_constant(s, params, body, std::move(name), is_pure);
  }

  // Assignment: a target is destructured through a pattern of names, target sequences and star
  // pairs; a Python object is a name when target_name_of reads one from it.
  static Read<bool> needs_destructuring(const NodeRef& target) { return compiler::target_needs_pattern(target); }
  static Read<NodeRef> pattern_target(const NodeRef& target) { return compiler::unwrap_single_tuple(target); }
  static std::optional<std::string> assign_capture_name(const NodeRef& node) {
    if (node.is_ir()) return compiler::node_name(node);
    auto name = compiler::target_name_of(node.py());
    if (!name) return std::nullopt;
    return std::move(*name);
  }
  static tl::unexpected<vm::PyError> unsupported_assign_pattern() {
    return compiler::compile_error(PyExc_RuntimeError, compiler::msg::kComplexAssignment);
  }
  static Read<std::vector<std::string>> assignment_names(const NodeRef& target) {
    return compiler::target_names(target);
  }
  // pure(lambda) is compiled as the lambda alone, marked pure.
  static std::optional<NodeRef> pure_lambda_value(const NodeRef& value) { return compiler::pure_lambda_arg(value); }

  // Match: IR cases and patterns are read as IR; a Python case list and Python pattern objects
  // are this compiler's own. The cases and each case's parts are a node's children.
  static const ir::IR* ir_node(const NodeRef& node) { return node.is_ir() ? &node.ir() : nullptr; }
  static Status declare_foreign_case_captures(S& s, const NodeRef& cases) {
    return compiler::declare_py_case_captures(s, cases);
  }
  static Read<std::optional<compiler::UnifiedPattern>> compile_foreign_pattern(S& s, const NodeRef& node) {
    return compiler::compile_py_pattern(s, node.py());
  }
  static Sequence match_cases(const NodeRef& node) { return children(node); }
  static Sequence case_parts(const NodeRef& node) { return children(node); }
  static Read<compiler::OwnedValue> literal_pattern_value(const ir::IR& literal) {
    return compiler::literal_pattern_value(NodeRef::of(literal));
  }
  static tl::unexpected<vm::PyError> unsupported_pattern(const NodeRef&) {
    return compiler::compile_error(PyExc_RuntimeError, compiler::msg::kUnsupportedMatchPattern);
  }

  // User type definitions (compile_types.cpp): descriptors of Python objects, whose making can
  // fail; the elements of an operand are its children.
  using Item = vm::PyRef;
  static Read<vm::PyRef> text_item(const std::string& text);
  static Read<vm::PyRef> tuple_item(std::vector<vm::PyRef> items);
  static Read<vm::PyRef> list_item(std::vector<vm::PyRef> items);
  static vm::PyRef bool_item(bool b) { return vm::PyRef::borrow(b ? Py_True : Py_False); }
  static Read<vm::PyRef> int_item(int64_t v);
  static vm::PyRef nil_item() { return vm::PyRef::borrow(Py_None); }
  // The descriptor as a constant: the nil constant when it cannot be converted.
  static void emit_descriptor(S& s, vm::OpCode op, const vm::PyRef& descriptor) {
    vm::emit(s, op, compiler::intern_py_constant(s, descriptor.get()));
  }
  static Sequence definition_items(const NodeRef& node) { return children(node); }
  // A Python bool or a native Bool node; anything else is false.
  static bool definition_flag(const NodeRef& node) {
    if (node.is_ir()) return node.ir().is(ir::IRKind::Bool) && node.ir().bool_value();
    return node.py() == Py_True;
  }
  static std::optional<std::string> field_type_text(const NodeRef& node) {
    auto text = compiler::node_string(node);
    if (!text) return std::nullopt;
    return std::move(*text);
  }
  static Status require_definition_operands(ir::IROpCode which, size_t got);
  // A method entry [name, function, static?] has at least two children; a shorter one fails as
  // reading the missing child fails.
  static Sequence method_entry(const NodeRef& node);
  static Read<std::optional<std::pair<NodeRef, NodeRef>>> method_function(const NodeRef& node);
  static Read<vm::PyRef> compile_method(S& s, const std::string& name, const NodeRef& params, const NodeRef& body);
  // A union variant [name, fields]; ValueError for fewer than two children.
  static Sequence variant_entry(const NodeRef& node);
  // A union field: (name, type) from its first two children, or a bare name (a node without
  // children, a Python str included) with the empty type.
  static Read<std::optional<std::pair<std::string, std::string>>> union_field(const NodeRef& node);

  // Broadcast, ND operators and f-strings.
  static std::string broadcast_arity_text() { return compiler::msg::kBroadcastArity; }
  static bool is_filter_flag(const NodeRef& node) { return compiler::nd_filter_flag(node); }
  using FstringPiece = compiler::FstringPiece;
  static Read<FstringPiece> fstring_piece(const NodeRef& part) { return compiler::read_fstring_piece(part); }
  static uint32_t text_constant(S& s, const std::string& text) { return compiler::text_constant(s, text); }
  // The conversion as the IR gives it, however large (the VM reads bits 1-2).
  static Read<uint32_t> format_value_arg(int64_t conversion, bool has_spec) {
    return static_cast<uint32_t>(conversion << 1) | (has_spec ? 1u : 0u);
  }

  static Read<std::optional<std::string>> annotation_text(const NodeRef& node) {
    auto text = compiler::node_string(node);
    if (!text) return tl::unexpected(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
  }
  // Copies of the protected-region stack share the node.
  static Body finally_body(const NodeRef& node) { return std::make_shared<const NodeRef>(node.clone()); }
  static const NodeRef& body_node(const Body& body) { return *body; }
};

}  // namespace velmor::engine::constructs
