// The pure compiler's driver: state reset, the program and function entries, the dispatcher,
// literal constants and statement sequences.
#include "engine/compiler/pure_compiler.h"

#include <gmp.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/vm/compiler_state_mark.h"
#include "core/vm/function_prologue.h"
#include "core/vm/instruction_args.h"
#include "engine/cells/gmp_memory.h"
#include "engine/compiler/assignment.h"
#include "engine/compiler/collections.h"
#include "engine/compiler/compiler_messages.h"
#include "engine/compiler/construct_flow.h"
#include "engine/compiler/construct_functions.h"
#include "engine/compiler/control_flow.h"
#include "engine/compiler/exceptions.h"
#include "engine/compiler/functions.h"
#include "engine/compiler/ir_shapes.h"
#include "engine/compiler/match.h"
#include "engine/compiler/pure_construct_ops.h"
#include "engine/compiler/structs.h"
#include "engine/heap_object.h"
#include "engine/pure_builders.h"

namespace velmor::engine {

namespace driver_detail {

// Decimal digits with an optional sign; underscores between digits are separators.
std::optional<std::string> big_int_digits(std::string_view text) {
  // Copies the text digit by digit into the form that pure_literal_constant hands to GMP. "+1_000"
  // gives "1000" and "-7" gives "-7", while "_1", "1__0", "1_" and "-" give no result.
  std::string out;
  size_t i = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    // A plus is dropped and a minus kept, because GMP's string parser accepts a leading minus but
    // no plus.
    if (text[0] == '-') out += '-';
    i = 1;
  }
  bool digit_seen = false;
  bool last_underscore = false;
  for (; i < text.size(); ++i) {
    char ch = text[i];
    if (ch >= '0' && ch <= '9') {
      out += ch;
      digit_seen = true;
      last_underscore = false;
    } else if (ch == '_' && digit_seen && !last_underscore) {
      last_underscore = true;
    } else {
      return std::nullopt;
    }
  }
  // The loop can't see that the text has ended, so an empty text, a lone sign and a trailing
  // underscore are refused here.
  if (!digit_seen || last_underscore) return std::nullopt;
  return out;
}

// A float in the usual literal forms (digits, a fraction, an exponent, inf, infinity, nan), with
// an optional sign and nothing else around it. Out-of-range magnitudes become inf or 0.0.
std::optional<double> parse_float_text(std::string_view text) {
  // The sign is taken off by hand because from_chars reads a leading minus but refuses a plus.
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // Without the test for a second sign, from_chars would read the minus of "+-1" itself and the
  // text would pass as -1.
  if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // from_chars stops at the first character it can't use, so anything left over means the text
  // isn't purely a number. An out-of-range number such as "1e999" is still consumed to its end and
  // goes on to the next test.
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves value untouched when the number is out of range, which doesn't tell
    // overflow from underflow. strtod does: "1e999" gives inf and "1e-999" gives 0.0 or nearly so.
    // The copy into a string supplies the terminating null that a view lacks.
    value = std::strtod(std::string(body).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // Negating at the end keeps the sign of zero, so "-0" becomes -0.0, which is a constant distinct
  // from 0.0.
  return negative ? -value : value;
}

// A start of 0 counts as no position, so such a node keeps the position set before it. The offset
// is narrowed to 32 bits.
void take_position(PureCompiler& c, uint64_t start_byte) {
  if (start_byte != 0) c.state().current_position = static_cast<uint32_t>(start_byte);
}

CompileStatus cannot_compile(ir::IROpCode code) {
  return compile_error(CompileErrorKind::NotImplemented, msg::kCannotCompileOpcode, ir::ir_opcode_name(code));
}

// The VM opcode of an IR binary operator, when the IR opcode is one.
std::optional<vm::OpCode> binary_opcode(ir::IROpCode code) {
  using I = ir::IROpCode;
  using V = vm::OpCode;
  // And, Or and NullCoalesce fall to the default on purpose: compile_op sends them to compilers of
  // their own, which must be able to skip the second operand.
  switch (code) {
    case I::Add: return V::Add;
    case I::Sub: return V::Sub;
    case I::Mul: return V::Mul;
    case I::FloorDiv: return V::FloorDiv;
    case I::Mod: return V::Mod;
    case I::Pow: return V::Pow;
    case I::Eq: return V::Eq;
    case I::Ne: return V::Ne;
    case I::Lt: return V::Lt;
    case I::Le: return V::Le;
    case I::Gt: return V::Gt;
    case I::Ge: return V::Ge;
    case I::BAnd: return V::BAnd;
    case I::BOr: return V::BOr;
    case I::BXor: return V::BXor;
    case I::LShift: return V::LShift;
    case I::RShift: return V::RShift;
    // Both IR spellings of division share one VM opcode; FloorDiv above stays separate.
    case I::Div:
    case I::TrueDiv: return V::Div;
    case I::In: return V::In;
    case I::NotIn: return V::NotIn;
    case I::Is: return V::Is;
    case I::IsNot: return V::IsNot;
    case I::AddInt: return V::AddInt;
    case I::AddFloat: return V::AddFloat;
    case I::SubInt: return V::SubInt;
    case I::SubFloat: return V::SubFloat;
    case I::MulInt: return V::MulInt;
    case I::MulFloat: return V::MulFloat;
    case I::DivFloat: return V::DivFloat;
    default: return std::nullopt;
  }
}

std::optional<vm::OpCode> unary_opcode(ir::IROpCode code) {
  switch (code) {
    case ir::IROpCode::Neg: return vm::OpCode::Neg;
    case ir::IROpCode::Pos: return vm::OpCode::Pos;
    case ir::IROpCode::Not: return vm::OpCode::Not;
    case ir::IROpCode::BNot: return vm::OpCode::BNot;
    default: return std::nullopt;
  }
}

// Tries the two operator tables first, then picks the construct from the switch. Simple opcodes
// are emitted on the spot, the rest go to their construct's compiler, and an opcode with no case
// ends as a NotImplemented error.
CompileStatus compile_op(PureCompiler& c, const ir::OpNode& op) {
  using I = ir::IROpCode;
  // This reference stays good while operands are compiled, even when they hold functions: the
  // states sit in a deque that grows without moving them, and a nested function has its own state.
  auto& s = c.state();
  const ir::NodeList& a = op.args;
  if (auto v = binary_opcode(op.opcode)) return pure_compile_binary(c, *v, a);
  if (auto v = unary_opcode(op.opcode)) return pure_compile_unary(c, *v, a);
  switch (op.opcode) {
    case I::And: return pure_compile_and(c, a);
    case I::Or: return pure_compile_or(c, a);
    case I::NullCoalesce: return pure_compile_null_coalesce(c, a);
    case I::GetAttr: return pure_compile_getattr(c, a);
    case I::SetAttr: return pure_compile_setattr(c, a);
    case I::GetItem: return pure_compile_getitem(c, a);
    case I::SetItem: return pure_compile_setitem(c, a);
    case I::Slice: return pure_compile_slice_op(c, a);
    case I::ListLiteral: return pure_compile_collection(c, vm::OpCode::BuildList, a);
    case I::TupleLiteral: return pure_compile_collection(c, vm::OpCode::BuildTuple, a);
    case I::SetLiteral: return pure_compile_collection(c, vm::OpCode::BuildSet, a);
    case I::DictLiteral: return pure_compile_dict_literal(c, a);
    case I::Fstring: return pure_compile_fstring(c, a);
    case I::Broadcast: return pure_compile_broadcast_op(c, a);
    case I::NdRecursion: return pure_compile_nd(c, vm::OpCode::NdRecursion, a);
    case I::NdMap: return pure_compile_nd(c, vm::OpCode::NdMap, a);
    case I::CheckReturn: return pure_compile_check_return(c, a);
    case I::NdEmptyTopos:
      vm::emit(s, vm::OpCode::NdEmptyTopos);
      return {};
    case I::Nop:
      vm::emit(s, vm::OpCode::Nop);
      return {};
    case I::Breakpoint:
      vm::emit(s, vm::OpCode::Breakpoint);
      vm::emit(s, vm::OpCode::LoadConst, pure_nil_constant(c));
      return {};
    case I::Push:
      // A Push without an operand emits nothing and still succeeds.
      return a.empty() ? CompileStatus{} : pure_compile_node(c, a[0]);
    case I::Pop:
      vm::emit(s, vm::OpCode::PopTop);
      return {};
    case I::ExcInfo:
      vm::emit(s, vm::OpCode::LoadException, vm::args::kLoadExceptionObject);
      return {};
    case I::Pragma:
      vm::emit(s, vm::OpCode::LoadConst, pure_nil_constant(c));
      return {};
    case I::TypeOf:
      if (!a.empty())
        if (auto r = pure_compile_node(c, a[0]); !r) return r;
      vm::emit(s, vm::OpCode::TypeOf);
      return {};
    case I::Globals:
      vm::emit(s, vm::OpCode::Globals);
      return {};
    case I::Locals:
      vm::emit(s, vm::OpCode::Locals);
      // Locals names no variable, so its reads can't be listed one by one; the flag records that
      // any name of the scope may be read.
      s.closure_reads.all = true;
      return {};
    case I::OpBlock: return pure_compile_block(c, a);
    case I::OpIf: return pure_compile_if(c, a);
    case I::OpWhile: return pure_compile_while(c, a);
    case I::OpFor: return pure_compile_for(c, a);
    case I::OpBreak: return pure_compile_break(c);
    case I::OpContinue: return pure_compile_continue(c);
    case I::OpReturn: return pure_compile_return(c, a);
    case I::OpTry: return pure_compile_try(c, a);
    case I::OpRaise: return pure_compile_raise(c, a);
    case I::SetLocals: return pure_compile_set_locals(c, op);
    case I::OpMatch: return pure_compile_match(c, a);
    // Call takes the whole node, not just its operands, because keywords are held beside args in
    // the node.
    case I::Call: return pure_compile_call_op(c, op);
    case I::OpLambda: return pure_compile_lambda(c, a);
    case I::FnDef: return pure_compile_fn_def(c, a);
    case I::OpStruct: return pure_compile_struct(c, a);
    case I::TraitDef: return pure_compile_trait(c, a);
    case I::EnumDef: return pure_compile_enum(c, a);
    case I::UnionDef: return pure_compile_union(c, a);
    default:
      // PushPeek: the one IR opcode this compiler has no construct for.
      return cannot_compile(op.opcode);
  }
}

// Compiles the elements left to right and then emits one build instruction with their count, so
// [a, b, c] becomes three values and BuildList 3, and an empty list just BuildList 0. On an error
// it returns at once and leaves the instructions emitted so far in the state.
CompileStatus compile_elements(PureCompiler& c, const ir::NodeList& items, vm::OpCode build) {
  for (const ir::IR& item : items)
    if (auto r = pure_compile_node(c, item); !r) return r;
  vm::emit(c.state(), build, static_cast<uint32_t>(items.size()));
  return {};
}

CompileStatus compile_dict(PureCompiler& c, const ir::DictEntries& entries) {
  for (const ir::DictEntry& e : entries) {
    if (auto r = pure_compile_node(c, e.key); !r) return r;
    if (auto r = pure_compile_node(c, e.value); !r) return r;
  }
  // The operand counts entries, not values: {a: 1, b: 2} puts four values in front of BuildDict 2.
  vm::emit(c.state(), vm::OpCode::BuildDict, static_cast<uint32_t>(entries.size()));
  return {};
}

// Picks the code for one node by its kind. Recursion goes back through pure_compile_node, which
// counts the nesting; calling this function directly would leave a level uncounted.
CompileStatus compile_node(PureCompiler& c, const ir::IR& node) {
  using K = ir::IRKind;
  auto& s = c.state();
  switch (node.kind()) {
    case K::Int:
    case K::Float:
    case K::String:
    case K::Bytes:
    case K::Bool:
    case K::None:
    case K::BigInt:
    case K::Decimal:
    case K::Imaginary: {
      auto constant = pure_literal_constant(node);
      if (!constant) return tl::unexpected(std::move(constant.error()));
      // The constant's reference moves into the table, and a literal equal to an earlier one gets
      // that entry's index.
      vm::emit(s, vm::OpCode::LoadConst, vm::intern_constant(s, std::move(*constant)));
      return {};
    }
    case K::Op:
      take_position(c, node.op().start_byte);
      return compile_op(c, node.op());
    case K::Identifier:
      vm::load_name(s, node.text());
      return {};
    case K::Ref:
      // Here a negative start means no position, so 0 is a real one, unlike in take_position.
      if (node.ref().start >= 0) s.current_position = static_cast<uint32_t>(node.ref().start);
      vm::load_name(s, node.ref().name);
      return {};
    case K::List:
      return compile_elements(c, node.list(), vm::OpCode::BuildList);
    case K::Tuple:
      return compile_elements(c, node.list(), vm::OpCode::BuildTuple);
    case K::Set:
      return compile_elements(c, node.list(), vm::OpCode::BuildSet);
    case K::Dict:
      return compile_dict(c, node.dict());
    case K::Program:
      return pure_compile_statements(c, node.list());
    case K::Call: {
      const ir::CallNode& call = node.call();
      take_position(c, call.start_byte);
      return pure_compile_call(c, call.func, call.args, call.kwargs, call.tail);
    }
    case K::Slice: {
      const ir::SliceNode& sl = node.slice();
      // All three parts are compiled in the order start, stop, step, whatever they hold, which is
      // why the operand below is a fixed 3.
      for (const ir::IR* part : {&sl.start, &sl.stop, &sl.step})
        if (auto r = pure_compile_node(c, *part); !r) return r;
      vm::emit(s, vm::OpCode::BuildSlice, 3);
      return {};
    }
    case K::Broadcast:
      return pure_compile_broadcast_node(c, node.broadcast());
    case K::PatternLiteral:
    case K::PatternVar:
    case K::PatternWildcard:
    case K::PatternOr:
    case K::PatternTuple:
    case K::PatternStruct:
    case K::PatternEnum:
      // A pattern met as an expression yields None.
      vm::emit(s, vm::OpCode::LoadConst, pure_nil_constant(c));
      return {};
  }
  // The switch has no default, so a compiler that warns about unhandled enumerators can point to a
  // newly added kind.
  return {};
}

// The first Decimal literal of the tree in source order, if any. Walked with a work list, since
// the tree may be deeper than the compiler itself would go.
const ir::IR* first_decimal(const ir::IR& root) {
  // The vector serves as a stack, so children are pushed last to first and come off in source
  // order. For f(a, k=b) the keywords go in first, then the arguments, then f, and f is looked at
  // first. The root is pushed unfiltered, so a tree that is a single Decimal is found too.
  std::vector<const ir::IR*> work{&root};
  // Leaves other than a Decimal can hold none, so only Decimals and nodes with children are
  // pushed (most nodes are leaves); the order of the rest is the same.
  auto push = [&](const ir::IR& n) {
    if (n.is(ir::IRKind::Decimal) || ir::ir_node_detail::may_nest(n.kind())) work.push_back(&n);
  };
  auto push_all = [&](const ir::NodeList& items) {
    for (auto it = items.rbegin(); it != items.rend(); ++it) push(*it);
  };
  auto push_kwargs = [&](const ir::KwargsMap& kwargs) {
    if (kwargs.empty()) return;
    for (auto it = kwargs.rbegin(); it != kwargs.rend(); ++it) push(it->second);
  };
  while (!work.empty()) {
    // The reference is to the tree's node, not to the vector's element, so it outlives the pop
    // below.
    const ir::IR& n = *work.back();
    work.pop_back();
    switch (n.kind()) {
      case ir::IRKind::Decimal:
        return &n;
      case ir::IRKind::Op:
        push_kwargs(n.op().kwargs);
        push_all(n.op().args);
        break;
      case ir::IRKind::Call:
        push_kwargs(n.call().kwargs);
        push_all(n.call().args);
        push(n.call().func);
        break;
      case ir::IRKind::List:
      case ir::IRKind::Program:
      case ir::IRKind::Tuple:
      case ir::IRKind::Set:
      case ir::IRKind::PatternOr:
      case ir::IRKind::PatternTuple:
        push_all(n.list());
        break;
      case ir::IRKind::Dict:
        for (auto it = n.dict().rbegin(); it != n.dict().rend(); ++it) {
          // The value goes in before the key so that the key comes off first.
          push(it->value);
          push(it->key);
        }
        break;
      case ir::IRKind::PatternLiteral:
        push(n.pattern_literal());
        break;
      case ir::IRKind::Slice:
        push(n.slice().step);
        push(n.slice().stop);
        push(n.slice().start);
        break;
      case ir::IRKind::Broadcast: {
        const ir::BroadcastNode& b = n.broadcast();
        // The operand and the target may be null; the operator is part of the node itself.
        if (b.operand) push(*b.operand);
        push(b.operator_);
        if (b.target) push(*b.target);
        break;
      }
      default:
        // Kinds without a case are dropped unexamined. A new kind that holds nodes needs a case
        // above, or a Decimal inside it won't be found by this search.
        break;
    }
  }
  return nullptr;
}

}  // namespace driver_detail

// The object is built directly in the caller's storage, so current, which points into states, is
// right from the start.
PureCompiler new_pure_compiler() { return PureCompiler{}; }

// Resets the tables of the current level alone. The function codes and the finally stack belong to
// the whole compiler and are left as they are.
void reset_function_state(PureCompiler& c) { vm::reset_compiler_tables(c.state()); }

PureCodeObject pure_finish(PureCompiler& c) { return vm::finish_code_object(c.state()); }

CompileResult<PureCompileOutput> pure_compile_program(PureCompiler& c, const ir::IR& program, bool may_hold_decimal) {
  // Clears what an earlier compilation left behind, including one that stopped on an error.
  // function_base isn't touched, because function indices are counted from it.
  reset_function_state(c);
  c.function_codes.clear();
  c.finally_stack.clear();
  // A Decimal literal hands the whole program to the other compiler, whatever else it holds:
  // no other error may come first and keep it from there.
  if (const ir::IR* d = may_hold_decimal ? driver_detail::first_decimal(program) : nullptr)
    return compile_error(CompileErrorKind::UnsupportedLiteral, msg::kDecimalUnsupported, d->text());
  // When the search was skipped, a Decimal reached here still gives the same error from
  // pure_literal_constant, only later and possibly behind another error.
  if (auto r = pure_compile_node(c, program); !r) return tl::unexpected(std::move(r.error()));
  vm::emit(c.state(), vm::OpCode::Halt);
  PureCompileOutput out;
  out.code = pure_finish(c);
  // The list moves to the output and the compiler keeps an empty one. Its order must not change,
  // since constants refer to a function by function_base plus its place: with a base of 10, the
  // third code is number 12. That is why the base travels along.
  out.function_codes = std::exchange(c.function_codes, {});
  out.function_base = c.function_base;
  return out;
}

CompileResult<PureCodeObject> pure_compile_function(PureCompiler& c, PureFunctionRequest&& request) {
  return constructs::compile_function_body(c, std::move(request));
}

CompileResult<PureCodeObject> compile_nested_function(PureCompiler& c, PureFunctionRequest&& request) {
  // The function takes the state of the next level, left by the last function there. What an
  // early failure would read back from it is emptied now; begin_function empties the rest.
  struct LevelGuard {
    PureCompiler& c;
    explicit LevelGuard(PureCompiler& compiler) : c(compiler) {
      ++c.level;
      // A state is added just the first time a depth is reached. The first function in a program
      // grows states from one to two, and a sibling compiled after it reuses states[1] with the
      // tables it already has.
      if (c.level == c.states.size()) c.states.emplace_back();
      // current caches the address of states[level], so the two must change together.
      c.current = &c.states[c.level];
    }
    // Steps back one level on any way out of the scope. The state left behind isn't destroyed, so
    // the next function at that level can use it.
    ~LevelGuard() { c.current = &c.states[--c.level]; }
    // A copy would step back a second time when destroyed.
    LevelGuard(const LevelGuard&) = delete;
    LevelGuard& operator=(const LevelGuard&) = delete;
  };
  // Declared outside the lambda because the reads are collected from the inner state and handed to
  // the outer one after the level is left.
  vm::ScopeReads reads;
  // A return inside the nested function must not run the finally bodies of the code around it, so
  // the function starts with an empty stack.
  auto outer_finally = std::exchange(c.finally_stack, {});
  // The lambda's scope ends the guard's life before the lines below, where c.state() must be the
  // enclosing function's state again.
  auto result = [&] {
    const LevelGuard level(c);
    PureCompilerState& s = c.state();
    // begin_function carries these names over its reset, so names left by the previous function at
    // this level would otherwise count as read by this one.
    if (!s.scope_read_names.empty()) s.scope_read_names.clear();
    s.closure_reads.clear();
    s.pending_lambda_name.reset();
    s.pure_lambda = false;
    auto compiled = pure_compile_function(c, std::move(request));
    // Runs after a failed compilation as well, which is why the fields above are emptied first. It
    // must stay inside the guard's scope, before the state can be reused.
    reads = vm::function_scope_reads(s);
    return compiled;
  }();
  c.finally_stack = std::move(outer_finally);
  // Tells the enclosing function which names the nested one reads from outside, so that they pass
  // outward level by level.
  vm::note_nested_function(c.state(), std::move(reads));
  return result;
}

CompileStatus nesting_too_deep() {
  return compile_error(CompileErrorKind::RecursionError, msg::kNestingTooDeep, kMaxCompileNesting);
}

CompileStatus pure_compile_node(PureCompiler& c, const ir::IR& node) {
  // Tested before the guard takes its level, so a refused node leaves the count unchanged. The
  // error then returns through the enclosing calls, whose guards give back their own levels.
  if (auto r = check_nesting(c); !r) return r;
  NestingGuard guard(c);
  return driver_detail::compile_node(c, node);
}

CompileStatus pure_compile_statements(PureCompiler& c, const ir::NodeList& statements) {
  return constructs::compile_statements(c, statements);
}

CompileStatus pure_compile_valued(PureCompiler& c, const ir::IR& node) { return constructs::compile_valued(c, node); }

uint32_t pure_nil_constant(PureCompiler& c) { return vm::nil_constant(c.state()); }

uint32_t pure_str_constant(PureCompiler& c, std::string_view text) {
  // adopt takes over the new string's reference. Strings are compared by content, so asking twice
  // for the same text in one function gives the same index.
  return vm::intern_constant(c.state(), PureConstant::adopt(make_str(text)));
}

// Keep these kinds in step with the cases of pure_literal_constant. A Decimal counts as a literal
// although it has no constant here, so a caller must still check that function's result.
bool is_literal_node(const ir::IR& node) {
  switch (node.kind()) {
    case ir::IRKind::Int:
    case ir::IRKind::Float:
    case ir::IRKind::String:
    case ir::IRKind::Bytes:
    case ir::IRKind::Bool:
    case ir::IRKind::None:
    case ir::IRKind::BigInt:
    case ir::IRKind::Decimal:
    case ir::IRKind::Imaginary:
      return true;
    default:
      return false;
  }
}

CompileResult<PureConstant> pure_literal_constant(const ir::IR& node) {
  switch (node.kind()) {
    case ir::IRKind::Int:
      return PureConstant::adopt(pure_value_from_int(node.int_value()));
    case ir::IRKind::Float:
      return PureConstant::adopt(pure_float(node.float_value()));
    case ir::IRKind::String:
      return PureConstant::adopt(make_str(node.text()));
    case ir::IRKind::Bytes: {
      const ir::ByteSeq& b = node.bytes();
      // The length is passed along, so zero bytes inside the literal are kept.
      return PureConstant::adopt(make_bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
    }
    case ir::IRKind::Bool:
      return PureConstant::adopt(pure_bool(node.bool_value()));
    case ir::IRKind::None:
      return PureConstant::adopt(kPureNil);
    case ir::IRKind::BigInt: {
      // Always a cell, even for a value that would fit a small integer.
      auto digits = driver_detail::big_int_digits(node.text());
      // The error quotes the text as it stood in the tree, with its sign and underscores.
      if (!digits) return compile_error(CompileErrorKind::SyntaxError, msg::kInvalidIntegerLiteral, node.text());
      mpz_t z;
      // A return added between this call and mpz_clear would leak the number's memory.
      mpz_init(z);
      gmp_set_str(z, digits->c_str(), 10);
      PureValue v = make_bigint(z);
      mpz_clear(z);
      return PureConstant::adopt(v);
    }
    case ir::IRKind::Decimal:
      return compile_error(CompileErrorKind::UnsupportedLiteral, msg::kDecimalUnsupported, node.text());
    case ir::IRKind::Imaginary: {
      // The text must be the bare number: "2.5" gives 0 + 2.5i, while a trailing suffix letter or
      // an underscore makes the parse fail and ends in the syntax error below.
      auto im = driver_detail::parse_float_text(node.text());
      if (!im) return compile_error(CompileErrorKind::SyntaxError, msg::kInvalidImaginaryLiteral, node.text());
      return PureConstant::adopt(make_complex_object(0.0, *im));
    }
    default:
      // A node that isn't a literal yields nil without an error, so a caller that can't be sure
      // should ask is_literal_node first.
      return PureConstant::adopt(kPureNil);
  }
}

}  // namespace velmor::engine
