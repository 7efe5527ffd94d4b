// Traces: the straight-line record of one iteration of a hot loop or one call of a hot function,
// reduced to a small stack language of integer and float operations, guards and exits. The
// order of the operation kinds and of the trace's fields is a stored format (the trace cache
// writes it), so neither may be reordered. Nothing here knows the VM's value words beyond the
// 64-bit numbers a trace carries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace velmor::jit {

// The variant index is the tag in memory and on the wire.
enum class TraceOpKind : uint8_t {
  LoadConstInt, LoadConstFloat, LoadLocal, StoreLocal, StoreScope, DupTop, PopTop,
  AddInt, SubInt, MulInt, DivInt, ModInt, LtInt, LeInt, GtInt, GeInt, EqInt, NeInt,
  AddFloat, SubFloat, MulFloat, DivFloat, LtFloat, LeFloat, GtFloat, GeFloat, EqFloat, NeFloat,
  Jump, Break, Continue, JumpIfFalse, JumpIfTrue, GuardInt, GuardFloat, GuardTrue, GuardFalse,
  GuardNameValue, LoopBack, Exit, Fallback, CallSelf, TailCallSelf, CallPure,
  AbsInt, MinInt, MaxInt, RoundInt, IntCastInt, BoolInt, CallBuiltinPure,
  // `**` of two integers with an integer result (a negative exponent or a result past the
  // small integers leaves the trace), and `**` with a float result (the power of the C library,
  // as the interpreter computes it; a negative base to a fractional power leaves the trace).
  PowInt, PowFloat,
  // `//` of two integers: the floor of the quotient (a zero divisor, or a quotient past the
  // small integers, leaves the trace).
  FloorDivInt,
  // The bitwise operators on integers: `&`, `|`, `^`, `~` (one operand) and the shifts. A
  // negative shift count, or a left shift whose result leaves the integers the trace carries,
  // leaves the trace (the interpreter then raises or widens, as it always does).
  AndInt, OrInt, XorInt, NotInt, ShlInt, ShrInt,
  // Item reads of a loop trace. LoadObjectLocal pushes the word of a local slot the trace never
  // writes (a list or tuple: it is not among the trace's number slots). ItemInt and ItemFloat pop
  // an integer index and such a word and push the item, an integer or a float; `arg` is the
  // container's exact type (kItemOfList, kItemOfTuple). A container of another type, an index
  // out of range (after a negative one counts from the end) or an item of another kind leaves
  // the trace, and the interpreter runs the pass (and raises, where it does).
  LoadObjectLocal, ItemInt, ItemFloat,
  // Field reads of a loop trace: pop the word of a struct instance (LoadObjectLocal) and push
  // its field `arg2`, an integer or a float, when the instance is of type `arg` and the VM's
  // struct types are as they were when the read was recorded (`value`: their version). Any
  // other instance, type version or field kind leaves the trace.
  FieldInt, FieldFloat,
  // The float forms of the builtins and of `//` and `%`, as the interpreter computes them:
  // `abs`; `int` (towards zero) and `round` (half to even) giving integers, where a NaN, an
  // infinity or a result past the integers the trace carries leaves the trace; `round(x, n)`
  // giving a float (a negative `n` leaves the trace); `min` and `max` of two floats (of equal
  // values the first wins); `//` and `%` with a float operand: the floor of the quotient, and
  // x - y * that floor (a zero divisor leaves the trace, so the error is the interpreter's).
  AbsFloat, IntCastFloat, RoundFloat, RoundFloatDigits, MinFloat, MaxFloat, FloorDivFloat, ModFloat,
};
inline constexpr unsigned kTraceOpKindCount = 73;
inline constexpr uint64_t kItemOfList = 0;
inline constexpr uint64_t kItemOfTuple = 1;

// One operation. Which members carry the payload depends on the kind:
//   `value`: LoadConstInt, GuardNameValue (i64);  `fvalue`: LoadConstFloat;
//   `arg`: the slot, target, num_args, VM opcode (Fallback) or builtin id (CallBuiltinPure);
//   `arg2`: num_args of CallPure and CallBuiltinPure, the field of FieldInt and FieldFloat
//   (whose `arg` is the struct type and `value` the types' version);  `text`: func_id of CallPure, the name
//   of GuardNameValue (the only two kinds that own memory).
struct TraceOp {
  TraceOpKind kind = TraceOpKind::Exit;
  uint64_t arg = 0;
  uint64_t arg2 = 0;
  int64_t value = 0;
  double fvalue = 0.0;
  std::string text;

  static TraceOp of(TraceOpKind k) {
    TraceOp op;
    op.kind = k;
    return op;
  }
  static TraceOp with_arg(TraceOpKind k, uint64_t a) {
    TraceOp op = of(k);
    op.arg = a;
    return op;
  }
  static TraceOp const_int(int64_t v) {
    TraceOp op = of(TraceOpKind::LoadConstInt);
    op.value = v;
    return op;
  }
  static TraceOp const_float(double v) {
    TraceOp op = of(TraceOpKind::LoadConstFloat);
    op.fvalue = v;
    return op;
  }
  static TraceOp fallback(uint8_t opcode) { return with_arg(TraceOpKind::Fallback, opcode); }
  static TraceOp call_pure(std::string func_id, uint64_t num_args) {
    TraceOp op = of(TraceOpKind::CallPure);
    op.arg2 = num_args;
    op.text = std::move(func_id);
    return op;
  }
  static TraceOp guard_name_value(std::string name, int64_t v) {
    TraceOp op = of(TraceOpKind::GuardNameValue);
    op.value = v;
    op.text = std::move(name);
    return op;
  }
  static TraceOp field_read(bool is_float, uint64_t type_id, uint64_t field, uint64_t types_version) {
    TraceOp op = with_arg(is_float ? TraceOpKind::FieldFloat : TraceOpKind::FieldInt, type_id);
    op.arg2 = field;
    op.value = static_cast<int64_t>(types_version);
    return op;
  }
  static TraceOp call_builtin_pure(uint8_t builtin_id, uint8_t num_args) {
    TraceOp op = with_arg(TraceOpKind::CallBuiltinPure, builtin_id);
    op.arg2 = num_args;
    return op;
  }

  friend bool operator==(const TraceOp&, const TraceOp&) = default;
};

enum class TraceKind : uint8_t { Loop = 0, Function = 1 };

struct ScopeInput {
  std::string name;
  int64_t value = 0;
  uint64_t slot = 0;
  friend bool operator==(const ScopeInput&, const ScopeInput&) = default;
};

// Fields in their stored order.
struct Trace {
  TraceKind kind = TraceKind::Loop;
  uint64_t header_pc = 0;
  std::optional<std::string> func_id;
  uint64_t num_params = 0;
  std::vector<TraceOp> ops;
  std::vector<uint64_t> pcs;
  std::vector<uint64_t> locals;  // each slot once, in order of first use
  uint64_t num_locals = 0;
  bool int_only = true;
  uint32_t iterations = 0;
  std::vector<ScopeInput> scope_inputs;
  std::vector<std::pair<std::string, uint64_t>> name_guards;  // name, value word
  std::vector<std::pair<uint64_t, uint64_t>> callable_slots;  // slot, value word

  bool has_fallback() const;
  // A loop trace with at least one iteration and no Fallback; a function trace with no Fallback.
  bool compilable() const;

  friend bool operator==(const Trace&, const Trace&) = default;
};

// The debug form: `LoadConstInt(3)`, `Fallback(Call)`, `CallSelf { num_args: 1 }`.
std::string trace_op_text(const TraceOp& op);
std::string_view trace_op_kind_name(TraceOpKind kind);

// The binary form (varints, zigzag integers, little-endian floats, length-prefixed strings).
void encode_trace_op(const TraceOp& op, std::vector<uint8_t>& out);
void encode_trace(const Trace& trace, std::vector<uint8_t>& out);
// Decoders advance `pos`; an unknown kind, an opcode position above 112, a bad marker or bool
// byte, or bytes ending early are errors carrying the message.
tl::expected<TraceOp, std::string> decode_trace_op(std::span<const uint8_t> bytes, std::size_t& pos);
tl::expected<Trace, std::string> decode_trace(std::span<const uint8_t> bytes, std::size_t& pos);

}  // namespace velmor::jit
