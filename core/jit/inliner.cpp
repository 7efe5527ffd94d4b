/*
 * Replaces CallPure ops in a trace by ops that do the callee's work on integers. inline_pure_calls
 * walks the trace once: a known builtin becomes a single op, a registered function goes through
 * Inliner, and everything else is copied. Inliner translates the callee's bytecode, moves its
 * locals to fresh slots above the trace's locals and scope inputs, and stores the arguments there
 * ahead of the body. Constants are classified when a function is registered, so the translation
 * looks only at their kind and bits.
 */
#include "core/jit/inliner.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/jit/jit_messages.h"

namespace velmor::jit {
namespace {

using vm::OpCode;
using Error = tl::unexpected<std::string>;

constexpr uint64_t kWordTaggedMask = 0x7FF8000000000000ULL;
// The low 47 bits; bit 46 is the sign of a small integer.
constexpr uint64_t kWordPayloadMask = 0x00007FFFFFFFFFFFULL;
constexpr uint64_t kWordNaNHandleBit = uint64_t{1} << 32;
constexpr unsigned kWordTagInt = 0;
constexpr unsigned kWordTagHandle = 4;

// The index is the low byte of CheckType's argument; 9 and above give "?".
std::string_view inline_check_kind_name(unsigned kind) {
  static constexpr std::string_view kNames[] = {"int", "float", "str", "bool", "None", "list", "dict", "set", "tuple"};
  return kind < std::size(kNames) ? kNames[kind] : "?";
}

// A CallPure of a builtin name the trace language has an op for.
std::optional<TraceOpKind> inline_builtin_kind(std::string_view name, uint64_t num_args) {
  // The argument count is part of the match: min with three arguments is no builtin here and goes
  // on to the registry lookup.
  if (num_args == 1) {
    if (name == "bool") return TraceOpKind::BoolInt;
    if (name == "abs") return TraceOpKind::AbsInt;
    if (name == "int") return TraceOpKind::IntCastInt;
    if (name == "round") return TraceOpKind::RoundInt;
  }
  if (num_args == 2) {
    if (name == "min") return TraceOpKind::MinInt;
    if (name == "max") return TraceOpKind::MaxInt;
  }
  return std::nullopt;
}

class Inliner {
 public:
  Inliner(const PureFunctionRegistry& registry, uint64_t size_limit, uint64_t max_depth, uint64_t next_slot)
      : registry_(registry), size_limit_(size_limit), max_depth_(max_depth), next_slot_(next_slot) {}

  // The callee of a CallPure this inliner takes on at the current depth, or null.
  std::shared_ptr<const PureFunction> callee_for(const TraceOp& call) const {
    // Null is no error: the caller then keeps the CallPure. A max_depth of 0 therefore inlines no
    // registered function, because depth_ starts at 0.
    if (depth_ >= max_depth_) return nullptr;
    auto f = find_pure_function(registry_, call.text, size_limit_);
    // A call whose argument count differs from the parameter count is left alone, as the stores
    // made for the arguments would not match the parameters.
    return f && f->num_params == call.arg2 ? f : nullptr;
  }

  // Appends the translated callee (and its pcs, all `pc`) to out.
  tl::expected<void, std::string> inline_callee(std::vector<TraceOp>& out, std::vector<uint64_t>& out_pcs,
                                                std::string_view func_id, uint64_t num_args,
                                                const std::unordered_map<std::string, uint64_t, NameHash, NameEqual>& scope_slots,
                                                uint64_t pc) {
    // The shared pointer keeps the function alive for as long as f refers into it.
    auto callee = find_pure_function(registry_, func_id, size_limit_);
    if (!callee) return Error(fmt::format(msg::kInlineNotInRegistry, func_id));
    const PureFunction& f = *callee;
    const uint64_t base = next_slot_;
    // The body is translated in full before anything goes to out, because the argument stores that
    // precede it need no slot reserved until the callee is known to be acceptable, and the slot
    // count is known only after the scan.
    std::vector<TraceOp> body;
    std::optional<uint64_t> highest;
    const std::size_t count = f.bytecode.size();
    for (std::size_t i = 0; i < count; ++i) {
      const vm::Instruction ins = f.bytecode[i];
      switch (ins.op) {
        case OpCode::Add: case OpCode::AddInt: body.push_back(TraceOp::of(TraceOpKind::AddInt)); break;
        case OpCode::Sub: case OpCode::SubInt: body.push_back(TraceOp::of(TraceOpKind::SubInt)); break;
        case OpCode::Mul: case OpCode::MulInt: body.push_back(TraceOp::of(TraceOpKind::MulInt)); break;
        case OpCode::Mod: body.push_back(TraceOp::of(TraceOpKind::ModInt)); break;
        case OpCode::Eq: body.push_back(TraceOp::of(TraceOpKind::EqInt)); break;
        case OpCode::Ne: body.push_back(TraceOp::of(TraceOpKind::NeInt)); break;
        case OpCode::Lt: body.push_back(TraceOp::of(TraceOpKind::LtInt)); break;
        case OpCode::Le: body.push_back(TraceOp::of(TraceOpKind::LeInt)); break;
        case OpCode::Gt: body.push_back(TraceOp::of(TraceOpKind::GtInt)); break;
        case OpCode::Ge: body.push_back(TraceOp::of(TraceOpKind::GeInt)); break;
        // Only Int constants pass; bits already holds the sign-extended value, so the cast gives
        // back negative numbers unchanged.
        case OpCode::LoadConst: {
          if (ins.arg >= f.constants.size()) return Error(std::string(msg::kInlineConstOutOfBounds));
          const PureConstant c = f.constants[ins.arg];
          if (c.kind == PureConstantKind::Float) return Error(std::string(msg::kInlineFloatConst));
          if (c.kind != PureConstantKind::Int) return Error(std::string(msg::kInlineOtherConst));
          body.push_back(TraceOp::const_int(static_cast<int64_t>(c.bits)));
          break;
        }
        case OpCode::LoadLocal:
        case OpCode::StoreLocal:
          // Remembers the highest local index used, which may lie beyond the parameters; with base
          // 5, the callee's local 3 becomes slot 8.
          highest = std::max<uint64_t>(highest.value_or(0), ins.arg);
          body.push_back(TraceOp::with_arg(ins.op == OpCode::LoadLocal ? TraceOpKind::LoadLocal : TraceOpKind::StoreLocal,
                                           base + ins.arg));
          break;
        case OpCode::LoadScope: {
          if (ins.arg >= f.names.size()) return Error(std::string(msg::kInlineNameOutOfBounds));
          const std::string& name = f.names[ins.arg];
          // A scope name is read from the slot the trace already holds it in. A name the trace has
          // no input for has no slot to read, so the callee is refused.
          auto slot = scope_slots.find(name);
          if (slot == scope_slots.end()) return Error(fmt::format(msg::kInlineCapturedVar, name));
          body.push_back(TraceOp::with_arg(TraceOpKind::LoadLocal, slot->second));
          break;
        }
        case OpCode::PopTop: body.push_back(TraceOp::of(TraceOpKind::PopTop)); break;
        case OpCode::DupTop: body.push_back(TraceOp::of(TraceOpKind::DupTop)); break;
        case OpCode::Return:
          // A final Return emits no op, since the result simply stays on the stack. An earlier one
          // would need a jump past the rest of the body.
          if (i + 1 != count) return Error(std::string(msg::kInlineNonTerminalReturn));
          break;
        case OpCode::PushBlock: case OpCode::PopBlock: break;
        case OpCode::CheckType: {
          // Kind 0 is int, which the integer-only translation already assumes, so that check is
          // dropped; every other kind is refused.
          const unsigned kind = ins.arg & 0xFF;
          if (kind != 0) return Error(fmt::format(msg::kInlineCheckType, inline_check_kind_name(kind)));
          break;
        }
        default:
          return Error(fmt::format(msg::kInlineUnsupported, vm::opcode_name(ins.op)));
      }
    }
    // Two parameters and a highest local of 3 need max(4, 2) = 4 slots; unused parameters still
    // get theirs because the argument stores write them.
    const uint64_t needed = std::max(highest ? *highest + 1 : 0, f.num_params);
    next_slot_ += needed;
    for (uint64_t s = base; s < base + needed; ++s) new_slots_.push_back(s);
    // The last argument is on top of the stack, so the stores run backwards: two arguments at base
    // 5 go to slot 6, then slot 5.
    for (uint64_t k = num_args; k-- > 0;) {
      out.push_back(TraceOp::with_arg(TraceOpKind::StoreLocal, base + k));
      out_pcs.push_back(pc);
    }
    ++depth_;
    for (TraceOp& op : body) {
      if (op.kind == TraceOpKind::CallPure) {
        if (callee_for(op)) {
          auto nested = inline_callee(out, out_pcs, op.text, op.arg2, scope_slots, pc);
          if (!nested) {
            --depth_;
            return nested;
          }
          continue;
        }
      }
      out.push_back(std::move(op));
      out_pcs.push_back(pc);
    }
    --depth_;
    return {};
  }

  const std::vector<uint64_t>& new_slots() const { return new_slots_; }

 private:
  const PureFunctionRegistry& registry_;
  uint64_t size_limit_;
  uint64_t max_depth_;
  uint64_t depth_ = 0;
  // The first unused slot. It only grows, so two calls of the same callee get separate locals.
  uint64_t next_slot_;
  std::vector<uint64_t> new_slots_;
};

}  // namespace

PureConstant classify_constant_word(uint64_t w) {
  // An untagged word is the float itself: 1.5 is 0x3FF8000000000000, where the mask's bits are not
  // all set.
  if ((w & kWordTaggedMask) != kWordTaggedMask) return {PureConstantKind::Float, w};
  const unsigned tag = static_cast<unsigned>((w >> 47) & 0xF);
  if (tag == kWordTagInt) {
    uint64_t payload = w & kWordPayloadMask;
    // Extends the 47-bit sign: -1 is stored as 0x7FFFFFFFFFFF, has bit 46 set, and becomes 64 one
    // bits.
    if (payload & (uint64_t{1} << 46)) payload |= ~kWordPayloadMask;
    return {PureConstantKind::Int, payload};
  }
  // The NaN object is a tagged handle, so it is turned here into the bit pattern of a plain NaN.
  if (tag == kWordTagHandle && (w & kWordNaNHandleBit)) return {PureConstantKind::Float, 0x7FF8000000000000ULL};
  return {PureConstantKind::Other, 0};
}

void register_pure_function(PureFunctionRegistry& registry, std::string_view func_id, PureFunction f) {
  if (!f.is_pure) return;
  auto shared = std::make_shared<const PureFunction>(std::move(f));
  // Replacing swaps only the pointer; whoever still holds the older function keeps it intact.
  if (auto it = registry.find(func_id); it != registry.end()) it->second = std::move(shared);
  else registry.emplace(std::string(func_id), std::move(shared));
}

std::shared_ptr<const PureFunction> find_pure_function(const PureFunctionRegistry& registry, std::string_view func_id,
                                                       uint64_t size_limit) {
  auto it = registry.find(func_id);
  // The limit is inclusive: with 20, a callee of 20 instructions is found and one of 21 is not.
  if (it == registry.end() || it->second->size > size_limit) return nullptr;
  return it->second;
}

tl::expected<void, std::string> inline_pure_calls(const PureFunctionRegistry& registry, Trace& trace,
                                                  uint64_t size_limit, uint64_t max_depth) {
  std::unordered_map<std::string, uint64_t, NameHash, NameEqual> scope_slots;
  uint64_t next_slot = trace.num_locals;
  // New slots must clash with nothing in use: with num_locals 3 and a scope input in slot 7, the
  // first free slot is 8.
  for (uint64_t s : trace.locals) next_slot = std::max(next_slot, s + 1);
  for (const ScopeInput& in : trace.scope_inputs) {
    scope_slots.emplace(in.name, in.slot);
    next_slot = std::max(next_slot, in.slot + 1);
  }
  Inliner inliner(registry, size_limit, max_depth, next_slot);
  std::vector<TraceOp> ops;
  std::vector<uint64_t> pcs;
  ops.reserve(trace.ops.size());
  pcs.reserve(trace.ops.size());
  for (std::size_t i = 0; i < trace.ops.size(); ++i) {
    const TraceOp& op = trace.ops[i];
    // A trace with fewer pcs than ops gets 0 for the rest, so the two new lists stay equally long.
    const uint64_t pc = i < trace.pcs.size() ? trace.pcs[i] : 0;
    if (op.kind == TraceOpKind::CallPure) {
      if (auto kind = inline_builtin_kind(op.text, op.arg2)) {
        ops.push_back(TraceOp::of(*kind));
        pcs.push_back(pc);
        continue;
      }
      if (inliner.callee_for(op)) {
        // Once a callee is taken on, a failed translation ends the whole rewrite, and calls
        // already inlined in ops are discarded with it.
        if (auto done = inliner.inline_callee(ops, pcs, op.text, op.arg2, scope_slots, pc); !done) return done;
        continue;
      }
    }
    ops.push_back(op);
    pcs.push_back(pc);
  }
  // Reached only when every op has been handled, so an error return above leaves ops, pcs and
  // locals as they were.
  trace.ops = std::move(ops);
  trace.pcs = std::move(pcs);
  for (uint64_t s : inliner.new_slots())
    if (std::find(trace.locals.begin(), trace.locals.end(), s) == trace.locals.end()) trace.locals.push_back(s);
  return {};
}

}  // namespace velmor::jit
