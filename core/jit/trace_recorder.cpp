/*
 * Turns the instructions an interpreter runs into one linear list of trace ops, each paired with
 * the pc it came from. A start call opens the trace, the record, push and note calls extend it,
 * and finish hands it over or refuses it. An empty trace_ means nothing is being recorded, and the
 * public recording calls then do nothing. Scope names are promoted to slots numbered after the
 * real locals, so loads and stores of names become plain slot ops. Slots are typed by guards at
 * their first use, and repeated passes of inner loops are cut out again as they are recorded.
 */
#include "core/jit/trace_recorder.h"

#include <algorithm>
#include <utility>

#include "core/vm/local_moves.h"

namespace velmor::jit {

using vm::OpCode;
using K = TraceOpKind;

// Clears all state of an earlier recording. loop_start and loop_end are reset too, so a caller
// that wants them must set them after the start call.
void TraceRecorder::begin(Trace trace, uint64_t num_locals) {
  loop_start.reset();
  loop_end.reset();
  trace.num_locals = num_locals;
  trace_ = std::move(trace);
  // The map stops at 1<<20 entries to bound the allocation; first_typing keeps slots past its end
  // in typed_promoted_slots_ instead.
  slot_seen_.assign(static_cast<std::size_t>(std::min<uint64_t>(num_locals, 1u << 20)), false);
  name_slots_.clear();
  written_names_.clear();
  typed_promoted_slots_.clear();
  inner_passes_.clear();
  inner_back_edges_ = 0;
  // Promoted names are numbered from here, so they cannot collide with a real local: with 3 locals
  // the first new name gets slot 3, the next 4. finish relies on this to tell the two apart.
  next_slot_ = num_locals;
  recording_ = true;
}

void TraceRecorder::start_loop(uint64_t header_pc, uint64_t num_locals) {
  Trace t;
  t.kind = TraceKind::Loop;
  t.header_pc = header_pc;
  begin(std::move(t), num_locals);
}

void TraceRecorder::start_function(std::string func_id, uint64_t num_locals, uint64_t num_params) {
  Trace t;
  t.kind = TraceKind::Function;
  t.func_id = std::move(func_id);
  t.num_params = num_params;
  t.iterations = 1;
  begin(std::move(t), num_locals);
}

void TraceRecorder::abort() {
  recording_ = false;
  trace_.reset();
}

// ops and pcs must keep the same length, index by index, because the search for repeated passes
// reads pcs[i] for ops[i]. The caller must have checked that trace_ is set.
void TraceRecorder::append(TraceOp op, uint64_t pc) {
  trace_->ops.push_back(std::move(op));
  trace_->pcs.push_back(pc);
}

// Keeps locals free of duplicates and in the order of first use.
void TraceRecorder::use_slot(uint64_t slot) {
  auto& locals = trace_->locals;
  if (std::find(locals.begin(), locals.end(), slot) == locals.end()) locals.push_back(slot);
}

// Returns false when no trace is open or when this instruction ended the recording. is_int selects
// between the integer and float form of an op, and the float form clears int_only.
bool TraceRecorder::record_instruction(OpCode op, uint32_t arg, bool is_int, uint64_t pc) {
  if (!trace_) return false;
  op = vm::plain_load(op);  // a moved load is the LoadLocal it stands for
  // Tested before the instruction is recorded. One instruction can append several ops, so a trace
  // may end slightly above the limit.
  if (trace_->ops.size() >= kMaxTraceOps) {
    abort();
    return false;
  }
  Trace& t = *trace_;
  auto arith = [&](K int_kind, K float_kind) {
    append(TraceOp::of(is_int ? int_kind : float_kind), pc);
    if (!is_int) t.int_only = false;
  };
  switch (op) {
    case OpCode::Add: arith(K::AddInt, K::AddFloat); break;
    case OpCode::Sub: arith(K::SubInt, K::SubFloat); break;
    case OpCode::Mul: arith(K::MulInt, K::MulFloat); break;
    case OpCode::Mod: arith(K::ModInt, K::ModFloat); break;
    case OpCode::FloorDiv: arith(K::FloorDivInt, K::FloorDivFloat); break;
    case OpCode::BAnd: case OpCode::BOr: case OpCode::BXor: case OpCode::BNot: case OpCode::LShift:
    case OpCode::RShift: {
      // Integers only: a float operand raises in the interpreter, which the trace leaves to it.
      static constexpr std::pair<OpCode, K> kBitwise[] = {{OpCode::BAnd, K::AndInt}, {OpCode::BOr, K::OrInt},
                                                           {OpCode::BXor, K::XorInt}, {OpCode::BNot, K::NotInt},
                                                           {OpCode::LShift, K::ShlInt}, {OpCode::RShift, K::ShrInt}};
      // Each case label above needs a row in kBitwise; an op without one would keep K::Fallback
      // here and be appended without its opcode when is_int holds.
      K kind = K::Fallback;
      for (const auto& [vm_op, trace_kind] : kBitwise)
        if (vm_op == op) kind = trace_kind;
      if (is_int) append(TraceOp::of(kind), pc);
      else append(TraceOp::fallback(static_cast<uint8_t>(op)), pc);
      break;
    }
    case OpCode::Neg:
      // -x as x * -1: exact for integers (a result past the small integers leaves the trace, as
      // any product does) and for floats (IEEE negation and a product by -1.0 agree, signed
      // zeros included).
      if (is_int) {
        append(TraceOp::const_int(-1), pc);
        append(TraceOp::of(K::MulInt), pc);
      } else {
        append(TraceOp::const_float(-1.0), pc);
        append(TraceOp::of(K::MulFloat), pc);
        t.int_only = false;
      }
      break;
    case OpCode::Eq: arith(K::EqInt, K::EqFloat); break;
    case OpCode::Ne: arith(K::NeInt, K::NeFloat); break;
    case OpCode::Lt: arith(K::LtInt, K::LtFloat); break;
    case OpCode::Le: arith(K::LeInt, K::LeFloat); break;
    case OpCode::Gt: arith(K::GtInt, K::GtFloat); break;
    case OpCode::Ge: arith(K::GeInt, K::GeFloat); break;
    case OpCode::AddInt: append(TraceOp::of(K::AddInt), pc); break;
    case OpCode::SubInt: append(TraceOp::of(K::SubInt), pc); break;
    case OpCode::MulInt: append(TraceOp::of(K::MulInt), pc); break;
    case OpCode::AddFloat: append(TraceOp::of(K::AddFloat), pc); t.int_only = false; break;
    case OpCode::SubFloat: append(TraceOp::of(K::SubFloat), pc); t.int_only = false; break;
    case OpCode::MulFloat: append(TraceOp::of(K::MulFloat), pc); t.int_only = false; break;
    case OpCode::Div:
    case OpCode::DivFloat:
      // True division gives a float whatever the operands.
      append(TraceOp::of(is_int && op == OpCode::Div ? K::DivInt : K::DivFloat), pc);
      t.int_only = false;
      break;
    case OpCode::LoadLocal:
      use_slot(arg);
      // The first load decides the slot's type and puts the guard ahead of the load. slot_seen_ is
      // shared with first_typing, so a slot already typed by a float store gets no second guard.
      if (arg < slot_seen_.size() && !slot_seen_[arg]) {
        slot_seen_[arg] = true;
        append(TraceOp::with_arg(is_int ? K::GuardInt : K::GuardFloat, arg), pc);
        if (!is_int) t.int_only = false;
      }
      append(TraceOp::with_arg(K::LoadLocal, arg), pc);
      break;
    case OpCode::StoreLocal:
      use_slot(arg);
      append(TraceOp::with_arg(K::StoreLocal, arg), pc);
      break;
    case OpCode::PopTop: append(TraceOp::of(K::PopTop), pc); break;
    case OpCode::DupTop: append(TraceOp::of(K::DupTop), pc); break;
    case OpCode::Jump: {
      // Must come before the forward test, which would drop a backward jump without a trace of it.
      // A jump that is neither is not recorded: with loop_start and header at 10, a jump from 50
      // to 40 is an inner back edge, one to 60 is kept as forward, and one to 10 appends nothing.
      if (is_inner_back_edge(arg, pc)) return record_inner_back_edge(arg, pc);
      const bool forward = loop_start && loop_end ? arg > *loop_start : arg > pc;
      if (forward) append(TraceOp::with_arg(K::Jump, arg), pc);
      break;
    }
    case OpCode::ForRangeInt: record_range_head(arg, true, pc); break;
    case OpCode::ForRangeStep: {
      // The counter slot is in the top byte and the signed step in the byte below it: 0x02FF0000
      // means slot 2 and step -1. The int8_t cast is what makes 0xFF negative.
      const uint64_t counter = arg >> 24;
      const auto step = static_cast<int8_t>((arg >> 16) & 0xFF);
      use_slot(counter);
      append(TraceOp::with_arg(K::LoadLocal, counter), pc);
      append(TraceOp::const_int(step), pc);
      append(TraceOp::of(K::AddInt), pc);
      append(TraceOp::with_arg(K::StoreLocal, counter), pc);
      push_loop_back(pc);
      break;
    }
    case OpCode::Return:
    case OpCode::Break:
    case OpCode::Continue:
    case OpCode::Halt:
      append(TraceOp::of(K::Exit), pc);
      break;
    // Exception handling cannot be part of a trace, so everything recorded so far is dropped and
    // false tells the caller that recording has stopped.
    case OpCode::SetupExcept:
    case OpCode::SetupFinally:
    case OpCode::PopHandler:
    case OpCode::Raise:
    case OpCode::ResumeUnwind:
    case OpCode::ClearException:
      abort();
      return false;
    case OpCode::GetAttr: case OpCode::SetAttr: case OpCode::GetItem: case OpCode::SetItem:
    case OpCode::Broadcast: case OpCode::GetIter: case OpCode::ForIter: case OpCode::CallKw:
    case OpCode::TailCall: case OpCode::BuildList: case OpCode::BuildTuple: case OpCode::BuildDict:
      push_fallback(op, pc);
      break;
    // Nothing is appended for these here. Constants, scope names, branches and calls have their
    // own recording methods, which need values or outcomes this one is not given.
    case OpCode::Nop: case OpCode::LoadConst: case OpCode::LoadScope: case OpCode::StoreScope:
    case OpCode::LoadGlobal: case OpCode::RotTwo: case OpCode::JumpIfFalse: case OpCode::JumpIfTrue:
    case OpCode::Call: case OpCode::PushBlock: case OpCode::PopBlock:
      break;
    default:
      append(TraceOp::fallback(static_cast<uint8_t>(op)), pc);
      break;
  }
  return true;
}

// The top byte of arg is the counter slot, the next byte the limit slot, and bit 15 the direction.
// 0x03048000 compares slot 3 with slot 4 by GtInt, a loop counting down; without bit 15 it is
// LtInt. continues tells whether the recorded run went on into the body, and selects the guard
// that holds the trace to that outcome.
void TraceRecorder::record_range_head(uint32_t arg, bool continues, uint64_t pc) {
  if (!trace_) return;
  Trace& t = *trace_;
  const uint64_t counter = arg >> 24, limit = (arg >> 16) & 0xFF;
  for (uint64_t slot : {counter, limit}) {
    if (std::find(t.locals.begin(), t.locals.end(), slot) == t.locals.end()) {
      t.locals.push_back(slot);
      append(TraceOp::with_arg(K::GuardInt, slot), pc);
    }
  }
  append(TraceOp::with_arg(K::LoadLocal, counter), pc);
  append(TraceOp::with_arg(K::LoadLocal, limit), pc);
  append(TraceOp::of((arg & 0x8000) ? K::GtInt : K::LtInt), pc);
  append(TraceOp::of(continues ? K::GuardTrue : K::GuardFalse), pc);
  append(TraceOp::of(K::PopTop), pc);
}

// Only jumps within the traced loop count. With the header at 10, a jump from pc 50 to 20 is an
// inner back edge, while one to 10 belongs to the traced loop itself. The target may equal pc.
bool TraceRecorder::is_inner_back_edge(uint64_t target, uint64_t pc) const {
  return trace_ && trace_->kind == TraceKind::Loop && target > trace_->header_pc && target <= pc;
}

bool TraceRecorder::record_inner_back_edge(uint64_t target, uint64_t pc) {
  if (!trace_) return false;
  // Counts dropped passes too. An inner loop that repeats one path adds no lasting ops and would
  // never reach kMaxTraceOps, so this is what bounds its recording.
  if (++inner_back_edges_ > kMaxInnerPasses) {
    abort();
    return false;
  }
  // The jump goes in before the comparison because it is the last op of its pass, and because the
  // next pass finds its start by it.
  append(TraceOp::with_arg(K::Jump, target), pc);
  drop_repeated_inner_pass(target, pc, trace_->ops.size());
  return true;
}

namespace {

// FNV-style mixing of whole 64-bit words. The hash only picks candidates; ops and pcs are compared
// in full before anything is dropped, so a collision costs time, not correctness.
uint64_t hash_ops(const std::vector<TraceOp>& ops, const std::vector<uint64_t>& pcs, std::size_t first, std::size_t end) {
  uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&](uint64_t v) { h = (h ^ v) * 0x100000001b3ULL; };
  for (std::size_t i = first; i < end; ++i) {
    const TraceOp& op = ops[i];
    mix(static_cast<uint64_t>(op.kind));
    mix(op.arg);
    mix(op.arg2);
    mix(static_cast<uint64_t>(op.value));
    mix(pcs[i]);
  }
  return h;
}

}  // namespace

// Cuts the newest inner pass if the trace already holds an identical one. Say ops 4 to 8 are the
// first pass and 9 to 13 the second, each closed by its jump: the walk back from 13 stops at the
// jump in 8, so first is 9 and len 5. If the pass noted at 4 is equal, the trace shrinks back to 9
// ops.
void TraceRecorder::drop_repeated_inner_pass(uint64_t target, uint64_t pc, std::size_t end) {
  const std::vector<TraceOp>& ops = trace_->ops;
  const std::vector<uint64_t>& pcs = trace_->pcs;
  // The pass starts after the inner loop's previous way back, or where the trace came into the
  // inner loop from outside it.
  std::size_t first = end - 1;
  while (first > 0) {
    const std::size_t i = first - 1;
    if (pcs[i] < target || pcs[i] > pc) break;
    if (ops[i].kind == K::Jump && ops[i].arg == target) break;
    first = i;
  }
  const uint64_t h = hash_ops(ops, pcs, first, end);
  const std::size_t len = end - first;
  auto [lo, hi] = inner_passes_.equal_range(h);
  for (auto it = lo; it != hi; ++it) {
    const std::size_t known = it->second;
    // The earlier stretch must end at or before first, otherwise the two ranges would overlap.
    if (known + len > first) continue;
    if (std::equal(ops.begin() + static_cast<std::ptrdiff_t>(known), ops.begin() + static_cast<std::ptrdiff_t>(known + len),
                   ops.begin() + static_cast<std::ptrdiff_t>(first)) &&
        std::equal(pcs.begin() + static_cast<std::ptrdiff_t>(known), pcs.begin() + static_cast<std::ptrdiff_t>(known + len),
                   pcs.begin() + static_cast<std::ptrdiff_t>(first))) {
      // Starts noted inside the cut stretch stay in inner_passes_. A later lookup is not misled by
      // them, since the range test and the full comparison work on the ops as they then stand.
      trace_->ops.resize(first);
      trace_->pcs.resize(first);
      return;
    }
  }
  inner_passes_.emplace(h, first);
}

void TraceRecorder::record_pow(bool integer_result, uint64_t pc) {
  if (!trace_) return;
  append(TraceOp::of(integer_result ? K::PowInt : K::PowFloat), pc);
  if (!integer_result) trace_->int_only = false;
}

void TraceRecorder::push_const_int(int64_t value, uint64_t pc) {
  if (trace_) append(TraceOp::const_int(value), pc);
}

void TraceRecorder::push_const_float(uint64_t pc, double value) {
  if (!trace_) return;
  append(TraceOp::const_float(value), pc);
  trace_->int_only = false;
}

void TraceRecorder::push_fallback(OpCode op, uint64_t pc) {
  if (!trace_) return;
  append(TraceOp::fallback(static_cast<uint8_t>(op)), pc);
  trace_->int_only = false;
}

void TraceRecorder::push_op(TraceOp op, uint64_t pc) {
  if (trace_) append(std::move(op), pc);
}

void TraceRecorder::push_loop_back(uint64_t pc) {
  if (!trace_) return;
  append(TraceOp::of(K::LoopBack), pc);
  ++trace_->iterations;
}

// Works out which truth value the condition had. A taken jump-if-false and an untaken jump-if-true
// both mean false, hence GuardFalse; the other two cases mean true. The PopTop then removes the
// condition.
void TraceRecorder::record_branch_guard(bool taken, bool jumps_when_false, uint64_t pc) {
  if (!trace_) return;
  append(TraceOp::of(taken == jumps_when_false ? K::GuardFalse : K::GuardTrue), pc);
  append(TraceOp::of(K::PopTop), pc);
}

// The self-call test comes first, so a function that calls itself is recorded as CallSelf even
// when it is pure. In a loop trace no call counts as a self-call. True means that something was
// recorded, which may be just a fallback.
bool TraceRecorder::record_call(std::string_view func_id, uint64_t num_args, bool callee_is_pure, uint64_t pc) {
  if (!trace_) return false;
  if (trace_->kind == TraceKind::Function && trace_->func_id && *trace_->func_id == func_id)
    append(TraceOp::with_arg(K::CallSelf, num_args), pc);
  else if (callee_is_pure)
    append(TraceOp::call_pure(std::string(func_id), num_args), pc);
  else
    append(TraceOp::fallback(static_cast<uint8_t>(OpCode::Call)), pc);
  trace_->int_only = false;
  return true;
}

uint64_t TraceRecorder::promoted_slot(std::string_view name) {
  if (auto it = name_slots_.find(name); it != name_slots_.end()) return it->second;
  const uint64_t slot = next_slot_++;
  name_slots_.emplace(std::string(name), slot);
  return slot;
}

// True exactly once per slot in a recording; callers add a type guard only on true, so the first
// typing stands.
bool TraceRecorder::first_typing(uint64_t slot) {
  if (slot < slot_seen_.size()) {
    if (slot_seen_[slot]) return false;
    slot_seen_[slot] = true;
    return true;
  }
  return typed_promoted_slots_.insert(slot).second;
}

bool TraceRecorder::record_load_scope(std::string_view name, int64_t value, uint64_t pc) {
  if (!trace_) return false;
  // Must be read before promoted_slot, which enters the name. A name stored earlier in the trace
  // is already known and so does not become an input here.
  const bool known = name_slots_.contains(name);
  const uint64_t slot = promoted_slot(name);
  if (!known) {
    use_slot(slot);
    if (!written_names_.contains(name)) trace_->scope_inputs.push_back(ScopeInput{std::string(name), value, slot});
  }
  first_typing(slot);  // an integer: a later float store of the name is refused, not retyped
  append(TraceOp::with_arg(K::LoadLocal, slot), pc);
  trace_->int_only = false;
  return true;
}

// The input's value field holds the float's raw bit pattern, not a converted number. Unlike the
// integer form, the first use also appends a guard.
bool TraceRecorder::record_load_scope_float(std::string_view name, uint64_t bits, uint64_t pc) {
  if (!trace_) return false;
  if (trace_->kind == TraceKind::Function) {  // a compiled call checks its scope names as integers
    push_fallback(OpCode::LoadScope, pc);
    return true;
  }
  const bool known = name_slots_.contains(name);
  const uint64_t slot = promoted_slot(name);
  if (!known) {
    use_slot(slot);
    if (!written_names_.contains(name))
      trace_->scope_inputs.push_back(ScopeInput{std::string(name), static_cast<int64_t>(bits), slot});
  }
  if (first_typing(slot)) append(TraceOp::with_arg(K::GuardFloat, slot), pc);
  append(TraceOp::with_arg(K::LoadLocal, slot), pc);
  trace_->int_only = false;
  return true;
}

// Has to run before the store is appended, so that the guard precedes it. A slot that already has
// a type is left as it is.
void TraceRecorder::note_float_store(uint64_t slot, uint64_t pc) {
  if (!trace_ || !first_typing(slot)) return;
  append(TraceOp::with_arg(K::GuardFloat, slot), pc);
  trace_->int_only = false;
}

// The slot is the given local, else the one the name already has, else a new promoted one. The
// first member of the result is false only when no trace is open; the second is the slot stored
// to.
std::pair<bool, uint64_t> TraceRecorder::record_store_scope(std::string_view name, uint64_t pc, bool has_local_slot,
                                                            uint64_t local_slot, bool is_float) {
  if (!trace_) return {false, 0};
  written_names_.emplace(std::string(name));
  uint64_t slot;
  if (has_local_slot) {
    slot = local_slot;
    if (!name_slots_.contains(name)) name_slots_.emplace(std::string(name), slot);
  } else if (auto it = name_slots_.find(name); it != name_slots_.end()) {
    slot = it->second;
  } else {
    slot = next_slot_++;
    name_slots_.emplace(std::string(name), slot);
  }
  use_slot(slot);
  if (is_float) note_float_store(slot, pc);
  append(TraceOp::with_arg(K::StoreLocal, slot), pc);
  return {true, slot};
}

// The first word noted for a name is kept and later ones are ignored. finish refuses the trace if
// the name is also written.
void TraceRecorder::note_scope_callable(std::string_view name, uint64_t word) {
  if (!trace_) return;
  auto& guards = trace_->name_guards;
  if (std::none_of(guards.begin(), guards.end(), [&](const auto& g) { return g.first == name; }))
    guards.emplace_back(std::string(name), word);
}

void TraceRecorder::note_local_callable(uint64_t slot, uint64_t word) {
  if (!trace_) return;
  auto& slots = trace_->callable_slots;
  if (std::none_of(slots.begin(), slots.end(), [&](const auto& s) { return s.first == slot; }))
    slots.emplace_back(slot, word);
}

// Does not call use_slot: entries of locals are typed as integer or float, and a container is
// neither.
void TraceRecorder::record_load_object(uint64_t slot, uint64_t pc) {
  if (trace_) append(TraceOp::with_arg(K::LoadObjectLocal, slot), pc);
}

void TraceRecorder::record_item(uint64_t container, bool is_float, uint64_t pc) {
  if (!trace_) return;
  append(TraceOp::with_arg(is_float ? K::ItemFloat : K::ItemInt, container), pc);
  if (is_float) trace_->int_only = false;
}

void TraceRecorder::record_field(uint64_t type_id, uint64_t field, uint64_t types_version, bool is_float, uint64_t pc) {
  if (!trace_) return;
  append(TraceOp::field_read(is_float, type_id, field, types_version), pc);
  if (is_float) trace_->int_only = false;
}

// Moves the trace out, so a second call returns nothing. A trace that writes a name whose callable
// it noted is refused, because the name might no longer hold that callable.
std::optional<Trace> TraceRecorder::finish() {
  recording_ = false;
  std::optional<Trace> t = std::exchange(trace_, std::nullopt);
  if (!t) return std::nullopt;
  for (const auto& [name, word] : t->name_guards)
    if (written_names_.contains(name)) return std::nullopt;
  // The promoted names the pass writes without reading them first, in slot order.
  std::vector<ScopeInput> stored;
  for (const auto& [name, slot] : name_slots_) {
    // Slots below num_locals are real locals, not promoted names. With 3 locals, a name x read in
    // slot 3 is an input already, and a name y only written in slot 4 is added here with the value
    // 0, as no read supplied one.
    if (slot < t->num_locals || !written_names_.contains(name)) continue;
    if (std::none_of(t->scope_inputs.begin(), t->scope_inputs.end(), [&](const ScopeInput& in) { return in.slot == slot; }))
      stored.push_back(ScopeInput{name, 0, slot});
  }
  std::sort(stored.begin(), stored.end(), [](const ScopeInput& a, const ScopeInput& b) { return a.slot < b.slot; });
  t->scope_inputs.insert(t->scope_inputs.end(), stored.begin(), stored.end());
  // The same rule for locals: a store to a slot whose callable was noted refuses the trace.
  for (const TraceOp& op : t->ops) {
    if (op.kind != K::StoreLocal) continue;
    for (const auto& [slot, word] : t->callable_slots)
      if (slot == op.arg) return std::nullopt;
  }
  return t;
}

// A self-call counts as a tail call when only DupTop and PopTop stand between it and an Exit:
// CallSelf, DupTop, PopTop, Exit is marked, while CallSelf, LoadLocal, AddInt, Exit is not.
void mark_tail_self_calls(std::vector<TraceOp>& ops) {
  // Written as i + 1 < size because size - 1 would wrap around on an empty list.
  for (std::size_t i = 0; i + 1 < ops.size(); ++i) {
    if (ops[i].kind != K::CallSelf) continue;
    std::size_t j = i + 1;
    while (j < ops.size() && (ops[j].kind == K::DupTop || ops[j].kind == K::PopTop)) ++j;
    if (j < ops.size() && ops[j].kind == K::Exit) ops[i].kind = K::TailCallSelf;
  }
}

}  // namespace velmor::jit
