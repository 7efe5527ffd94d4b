// The peephole pass. Every step is one linear walk over the code or over its jumps, the
// threading of jump chains included.
#include "core/vm/peephole.h"

#include <algorithm>
#include <array>

#include "core/vm/instruction_args.h"
#include "core/vm/item_store_marks.h"
#include "core/vm/local_const_marks.h"
#include "core/vm/local_moves.h"
#include "core/vm/match_marks.h"
#include "core/vm/run_bytecode_blocks.h"

namespace velmor::vm {

namespace peephole_detail {

uint64_t range_head_target(uint64_t k, uint32_t arg) { return k + (arg & args::kForRangeIntOffsetMask); }

}  // namespace peephole_detail

namespace {

// The pass's working arrays, kept for the thread: most code objects are small functions, for
// which allocating them anew cost more than the walks themselves. A code object large enough to
// leave them past kKeptScratch entries gives that room back as the pass ends.
struct PeepholeScratch {
  std::vector<uint32_t> chain_end;
  std::vector<uint8_t> chain_state;
  std::vector<uint64_t> chain;
  std::vector<uint8_t> reached;
  std::vector<uint64_t> work;
  std::vector<uint32_t> target;
  std::vector<uint32_t> jumps;
};

constexpr size_t kKeptScratch = size_t{1} << 16;

thread_local PeepholeScratch peephole_scratch;

template <typename T>
void trim_scratch(std::vector<T>& v) {
  if (v.capacity() > kKeptScratch) std::vector<T>().swap(v);
}

struct ScratchTrim {
  ~ScratchTrim() {
    PeepholeScratch& s = peephole_scratch;
    trim_scratch(s.chain_end);
    trim_scratch(s.chain_state);
    trim_scratch(s.chain);
    trim_scratch(s.reached);
    trim_scratch(s.work);
    trim_scratch(s.target);
    trim_scratch(s.jumps);
  }
};

// Where the chain of unconditional jumps that starts at an index ends: the first index that is
// no Jump or, when the chain runs into a loop of jumps, the first jump of the loop it reaches.
// The end depends on the start alone (a walk through a jump already pointed at its end ends
// where a walk through its old target does: no loop is made or broken by threading), so the
// ends are found once per index, in any order. State per index: 0 unseen, 1 on the open chain,
// 2 resolved (its end in `end`); the arrays are set up at the first chain.
class ChainEnds {
 public:
  explicit ChainEnds(const std::vector<Instruction>& code)
      : code_(code),
        n_(code.size()),
        end_(peephole_scratch.chain_end),
        state_(peephole_scratch.chain_state),
        chain_(peephole_scratch.chain) {}

  bool is_jump(uint64_t t) const { return t < n_ && code_[t].op == OpCode::Jump; }

  // The end of the chain that starts at t (t itself when it is no jump).
  uint32_t operator()(uint64_t t) {
    if (!is_jump(t)) return static_cast<uint32_t>(t);
    if (!started_) {
      started_ = true;
      state_.assign(n_, 0);
      if (end_.size() < n_) end_.resize(n_);  // read only where the state says resolved
    }
    if (state_[t] == 0) resolve(t);
    return end_[t];
  }

 private:
  void resolve(uint64_t k) {
    chain_.clear();
    uint64_t t = k;
    while (is_jump(t) && state_[t] == 0) {
      state_[t] = 1;
      chain_.push_back(t);
      t = code_[t].arg;
    }
    // t is no jump, an index resolved before, or a jump of the open chain (a loop closes there).
    uint32_t result = static_cast<uint32_t>(t);
    size_t open = chain_.size();
    if (is_jump(t) && state_[t] == 2) {
      result = end_[t];
    } else if (is_jump(t)) {
      // The loop's own jumps are their ends; the chain before it ends at t, the loop's first jump.
      while (open > 0) {
        const uint64_t c = chain_[--open];
        state_[c] = 2;
        end_[c] = static_cast<uint32_t>(c);
        if (c == t) break;
      }
    }
    for (size_t i = 0; i < open; ++i) {
      state_[chain_[i]] = 2;
      end_[chain_[i]] = result;
    }
  }

  const std::vector<Instruction>& code_;
  size_t n_;
  std::vector<uint32_t>& end_;
  std::vector<uint8_t>& state_;
  std::vector<uint64_t>& chain_;
  bool started_ = false;
};

// The flow column of the opcode table for every byte, in one load.
constexpr std::array<Flow, 256> kFlows = [] {
  std::array<Flow, 256> flows{};
  for (unsigned b = 0; b < flows.size(); ++b) flows[b] = opcode_flow(static_cast<OpCode>(b));
  return flows;
}();

Flow flow_of(OpCode op) { return kFlows[static_cast<uint8_t>(op)]; }

}  // namespace

namespace peephole_detail {

void thread_jump_chains(std::vector<Instruction>& code) {
  ChainEnds ends(code);
  for (Instruction& ins : code)
    if (ins.op == OpCode::Jump) ins.arg = ends(ins.arg);
}

}  // namespace peephole_detail

namespace {

// What reachability leaves per index.
enum Reach : uint8_t { kUnreached = 0, kReached = 1, kJumpToNext = 2 };

// The general road, from `code` into `out` in two walks over the code and one over its jumps.
//  1. Reachability from the entry alone; handlers are reached through their Setup targets. Every
//     unconditional jump leads where its chain of jumps ends (ChainEnds), and one that then leads
//     to the next instruction does nothing: it is dropped and the run goes on. The walk follows
//     each straight run to its end and queues only the other ends of branches, so an instruction
//     costs a mark, not a push and a pop.
//  2. Compaction: reached instructions other than no-ops and adjacent DupTop/PopTop pairs are
//     written out, each threaded jump with its chain's end, and every old index maps to the first
//     kept instruction at or after it, which is the number kept before it; the end maps to the
//     new end.
//  3. The jumps written out are retargeted through that map. Removal only shortens distances, so
//     every packed field still fits.
// The caller trims the scratch (ScratchTrim) once it is done with it. Kept out of line: inlined
// into run_peephole, the bytecode stage at 1 MB took 350.3 M instructions on the definitions
// family (the straight road) against 349.9 M, and 192.3 M against 189.8 M on the branchy one.
[[gnu::noinline]] void run_general_road(const std::vector<Instruction>& code, const std::vector<uint32_t>& line_table,
                      PeepholeResult& out) {
  const size_t n = code.size();
  PeepholeScratch& scratch = peephole_scratch;
  ChainEnds ends(code);

  // The walks read and write through plain pointers: a store through a byte may alias anything,
  // and through the vectors every store reloaded their data pointers.
  const Instruction* in = code.data();
  scratch.reached.assign(n, kUnreached);
  uint8_t* reached = scratch.reached.data();
  std::vector<uint64_t>& work = scratch.work;
  work.assign(1, 0);
  auto visit = [&](uint64_t i) {
    if (i < n && reached[i] == kUnreached) work.push_back(i);
  };
  while (!work.empty()) {
    uint64_t k = work.back();
    work.pop_back();
    while (k < n && reached[k] == kUnreached) {
      reached[k] = kReached;
      const Instruction ins = in[k];
      switch (flow_of(ins.op)) {
        case Flow::Jump:
          if (const uint32_t dest = ends(ins.arg); dest == k + 1) {
            reached[k] = kJumpToNext;
            ++k;
          } else {
            visit(dest);
            k = n;
          }
          break;
        case Flow::Branch:
          visit(ins.arg);
          ++k;
          break;
        case Flow::RangeHead:
          visit(peephole_detail::range_head_target(k, ins.arg));
          ++k;
          break;
        case Flow::RangeStep:
          visit(ins.arg & args::kForRangeStepTargetMask);
          k = n;
          break;
        case Flow::End:
          k = n;
          break;
        case Flow::Next:
          ++k;
          break;
      }
    }
  }

  scratch.target.resize(n + 1);
  uint32_t* target = scratch.target.data();
  std::vector<uint32_t>& jumps = scratch.jumps;
  jumps.clear();
  out.code.resize(n);
  out.line_table.resize(n);
  Instruction* to = out.code.data();
  uint32_t* line_to = out.line_table.data();
  const size_t lines = std::min(n, line_table.size());
  const uint32_t* line_from = line_table.data();
  uint32_t m = 0;
  for (size_t k = 0; k < n;) {
    Instruction ins = in[k];
    target[k] = m;
    if (reached[k] != kReached || ins.op == OpCode::Nop) {
      ++k;
      continue;
    }
    if (ins.op == OpCode::DupTop && k + 1 < n && reached[k + 1] != kUnreached && in[k + 1].op == OpCode::PopTop) {
      target[k + 1] = m;
      k += 2;
      continue;
    }
    const Flow flow = flow_of(ins.op);
    if (flow == Flow::Jump) ins.arg = ends(ins.arg);
    if (flow != Flow::Next && flow != Flow::End) jumps.push_back(static_cast<uint32_t>(k));
    to[m] = ins;
    line_to[m] = k < lines ? line_from[k] : 0;
    ++m;
    ++k;
  }
  target[n] = m;

  auto map = [&](uint64_t old) { return target[std::min<uint64_t>(old, n)]; };
  for (const uint32_t k : jumps) {
    const uint32_t j = target[k];
    Instruction& ins = to[j];
    switch (flow_of(ins.op)) {
      case Flow::Jump:
      case Flow::Branch:
        ins.arg = map(ins.arg);
        break;
      case Flow::RangeHead: {
        uint32_t offset = (map(peephole_detail::range_head_target(k, ins.arg)) - j) & args::kForRangeIntOffsetMask;
        ins.arg = (ins.arg & ~args::kForRangeIntOffsetMask) | offset;
        break;
      }
      case Flow::RangeStep:
        ins.arg = (ins.arg & ~args::kForRangeStepTargetMask) |
                  (map(ins.arg & args::kForRangeStepTargetMask) & args::kForRangeStepTargetMask);
        break;
      case Flow::End:
      case Flow::Next:
        break;
    }
  }
  out.code.resize(m);
  out.line_table.resize(m);
}

// What the straight-line road asks of an instruction, in one load: the flow column of the
// opcode table, with the two opcodes the road drops told apart from the rest of the plain ones.
enum class StraightStep : uint8_t { Kept, DupTop, Nop, End, Jumps };

constexpr std::array<StraightStep, 256> kStraightSteps = [] {
  std::array<StraightStep, 256> steps{};
  for (unsigned b = 0; b < steps.size(); ++b) {
    const auto op = static_cast<OpCode>(b);
    const Flow flow = opcode_flow(op);
    steps[b] = flow == Flow::End    ? StraightStep::End
               : flow != Flow::Next ? StraightStep::Jumps
               : op == OpCode::DupTop ? StraightStep::DupTop
               : op == OpCode::Nop    ? StraightStep::Nop
                                      : StraightStep::Kept;
  }
  return steps;
}();

// Code with no jump, branch or range loop before its first end of flow: what is reached is
// everything up to that end, nothing is retargeted, and the pass is one compaction into the
// result. False, with nothing written, for any other code. Most such code (a small function's
// body, a module of assignments) has nothing to drop but what follows its end, and is copied
// whole: the walk that finds the end also finds whether there is any no-op or DupTop/PopTop
// pair before it.
bool compact_straight_line(const std::vector<Instruction>& code, const std::vector<uint32_t>& line_table,
                           PeepholeResult& out) {
  const size_t n = code.size();
  size_t end = n;
  bool drops = false;
  for (size_t k = 0; k < n; ++k) {
    const StraightStep step = kStraightSteps[static_cast<uint8_t>(code[k].op)];
    if (step == StraightStep::Kept) continue;
    if (step == StraightStep::Jumps) return false;
    if (step == StraightStep::End) {
      end = k + 1;
      break;
    }
    // A PopTop is no end, so a pair found here lies before the end, as the compaction reads it.
    drops |= step == StraightStep::Nop || (k + 1 < n && code[k + 1].op == OpCode::PopTop);
  }
  const size_t lines = std::min(end, line_table.size());
  if (!drops) {
    out.code.assign(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(end));
    out.line_table.reserve(end);
    out.line_table.assign(line_table.begin(), line_table.begin() + static_cast<std::ptrdiff_t>(lines));
    out.line_table.resize(end, 0);
    return true;
  }
  // Written through pointers into room for every instruction, then cut to what was kept.
  out.code.resize(end);
  out.line_table.resize(end);
  Instruction* to = out.code.data();
  uint32_t* line_to = out.line_table.data();
  for (size_t k = 0; k < end;) {
    const OpCode op = code[k].op;
    if (op == OpCode::DupTop && k + 1 < end && code[k + 1].op == OpCode::PopTop) {
      k += 2;
      continue;
    }
    if (op != OpCode::Nop) {
      *to++ = code[k];
      *line_to++ = k < lines ? line_table[k] : 0;
    }
    ++k;
  }
  out.code.resize(static_cast<size_t>(to - out.code.data()));
  out.line_table.resize(static_cast<size_t>(line_to - out.line_table.data()));
  return true;
}

}  // namespace

PeepholeResult run_peephole(const std::vector<Instruction>& code, const std::vector<uint32_t>& line_table) {
  PeepholeResult out;
  if (compact_straight_line(code, line_table, out)) return out;
  const ScratchTrim trim;
  run_general_road(code, line_table, out);
  return out;
}

void mark_fused_local_reads(std::vector<Instruction>& code) {
  const size_t n = code.size();
  auto op_at = [&](size_t k) { return k < n ? code[k].op : OpCode::Nop; };
  auto plain_get_item = [&](size_t k) { return op_at(k) == OpCode::GetItem && code[k].arg == args::kGetItemKey; };
  auto method_call = [&](size_t k, uint32_t argc) {
    return op_at(k) == OpCode::CallMethod && args::call_method_positional(code[k].arg) == argc;
  };
  for (size_t k = 0; k < n; ++k) {
    if (code[k].op != OpCode::LoadLocal) continue;
    const OpCode next = op_at(k + 1);
    if ((next == OpCode::LoadLocal || next == OpCode::LoadConst) && plain_get_item(k + 2)) {
      code[k].op = OpCode::ItemOfLocal;
    } else if (next == OpCode::LoadLocal && op_at(k + 2) == OpCode::LoadConst && plain_get_item(k + 4)) {
      const OpCode arith = op_at(k + 3);
      if (arith == OpCode::Add || arith == OpCode::Sub || arith == OpCode::Mul || arith == OpCode::Mod)
        code[k].op = OpCode::ItemOfLocalIndexed;
    } else if (next == OpCode::LoadLocal && (op_at(k + 2) == OpCode::In || op_at(k + 2) == OpCode::NotIn)) {
      code[k].op = OpCode::LocalInLocal;
    } else if ((next == OpCode::LoadLocal || next == OpCode::LoadConst) &&
               (method_call(k + 2, 1) || ((op_at(k + 2) == OpCode::LoadLocal || op_at(k + 2) == OpCode::LoadConst) &&
                                          method_call(k + 3, 2)))) {
      code[k].op = OpCode::ItemOfLocal;  // `d.get(k)`, `d.get(k, 0)`: the VM looks at the name
    } else if (next == OpCode::GetAttr || next == OpCode::UnpackSequence) {
      code[k].op = OpCode::ItemOfLocal;  // `r.stop`, `(a, b) = p`
    } else if (const size_t length = peephole_detail::int_index_length(code, k + 1); length > 0 &&
                                                                                   plain_get_item(k + 1 + length)) {
      code[k].op = OpCode::ItemOfLocalIndexed;  // `xs[(i * 7 + i % 5) % 14]`
    }
  }
}

bool fusable_binop(OpCode op) {
  switch (op) {
    case OpCode::Add:
    case OpCode::Sub:
    case OpCode::Mul:
    case OpCode::Div:
    case OpCode::FloorDiv:
    case OpCode::Mod:
    case OpCode::Pow:
    case OpCode::Lt:
    case OpCode::Le:
    case OpCode::Gt:
    case OpCode::Ge:
    case OpCode::Eq:
    case OpCode::Ne:
      return true;
    default:
      return false;
  }
}

void mark_fused_arith(std::vector<Instruction>& code, const std::vector<uint8_t>& number_constants) {
  const size_t n = code.size();
  // Marks change only loads at or before the index being looked at, so every look ahead reads
  // the instructions as they were.
  auto op_at = [&](size_t k) { return k < n ? code[k].op : OpCode::Nop; };
  auto binop_at = [&](size_t k) { return fusable_binop(op_at(k)); };
  auto constant_kind = [&](size_t k) -> uint8_t {
    if (op_at(k) != OpCode::LoadConst || code[k].arg >= number_constants.size()) return 0;
    return number_constants[code[k].arg];
  };
  auto number_at = [&](size_t k) { return constant_kind(k) == kNumberConstant; };
  // A str constant beside a local, before a comparison: the strs compare where they are.
  auto str_compared_at = [&](size_t k, size_t op) {
    return constant_kind(k) == kStrConstant && op_at(op) >= OpCode::Eq && op_at(op) <= OpCode::Ge;
  };
  std::vector<uint8_t> taken(n, 0);  // operations an earlier mark's run finishes
  for (size_t k = 0; k < n; ++k) {
    if (code[k].op == OpCode::LoadLocal) {
      if (op_at(k + 1) == OpCode::LoadLocal && binop_at(k + 2)) {
        code[k].op = fused_opcode(FusedForm::LocalLocal);
        taken[k + 2] = 1;
      } else if ((number_at(k + 1) && binop_at(k + 2)) || str_compared_at(k + 1, k + 2)) {
        code[k].op = fused_opcode(FusedForm::LocalConst);
        taken[k + 2] = 1;
      } else if (binop_at(k + 1)) {
        code[k].op = fused_opcode(FusedForm::TopLocal);
        taken[k + 1] = 1;
      }
    } else if (str_compared_at(k, k + 2) && op_at(k + 1) == OpCode::LoadLocal) {
      code[k].op = fused_opcode(FusedForm::ConstLocal);
      taken[k + 2] = 1;
    } else if (number_at(k)) {
      if (op_at(k + 1) == OpCode::LoadLocal && binop_at(k + 2)) {
        code[k].op = fused_opcode(FusedForm::ConstLocal);
        taken[k + 2] = 1;
      } else if (binop_at(k + 1)) {
        code[k].op = fused_opcode(FusedForm::TopConst);
        taken[k + 1] = 1;
      }
    }
  }
  for (size_t k = 0; k + 1 < n; ++k)
    if (!taken[k] && binop_at(k) && code[k + 1].op == OpCode::StoreLocal) code[k].op = fused_opcode(FusedForm::TopTop);
}

void mark_nil_blocks(std::vector<Instruction>& code) {
  for (const Instruction& ins : code)
    if (ins.op == OpCode::MakeFunction) return;
  for (std::size_t k = 0; k < code.size(); ++k) {
    const bool guard = k > 0 && code[k - 1].op == OpCode::DupTop;
    if (code[k].op == OpCode::PushBlock && (code[k].arg & args::kPushBlockModuleLevel) == 0 && !guard)
      code[k].op = kOpenNilBlockOp;
  }
}

std::size_t store_value_length(const std::vector<Instruction>& code, std::size_t from) {
  std::size_t depth = 0;
  // The store's own dict and key, loaded just before the run.
  const uint32_t dict = from >= 2 ? code[from - 2].arg : 0, key = from >= 2 ? code[from - 1].arg : 0;
  auto is_load = [&](std::size_t k) {
    return k < code.size() && (code[k].op == OpCode::LoadLocal || code[k].op == OpCode::LoadConst);
  };
  auto method_call = [&](std::size_t k, uint32_t argc) {
    return k < code.size() && code[k].op == OpCode::CallMethod && args::call_method_positional(code[k].arg) == argc;
  };
  for (std::size_t k = from; k < code.size() && k - from < kMaxStoreValueLength; ++k) {
    switch (code[k].op) {
      case OpCode::ItemOfLocal:
        // `d.get(k)` and `d.get(k, default)` of the store's own dict and key: one value.
        if (code[k].arg == dict && k + 2 < code.size() && code[k + 1].op == OpCode::LoadLocal &&
            code[k + 1].arg == key) {
          if (method_call(k + 2, 1)) {
            ++depth;
            k += 2;
            break;
          }
          if (is_load(k + 2) && method_call(k + 3, 2)) {
            ++depth;
            k += 3;
            break;
          }
        }
        ++depth;
        break;
      case OpCode::LoadLocal:
      case OpCode::LoadConst:
      case OpCode::ItemOfLocalIndexed:
        ++depth;
        break;
      case OpCode::GetItem:
        if (code[k].arg != args::kGetItemKey || depth < 2) return 0;
        --depth;
        break;
      case OpCode::Add:
      case OpCode::Sub:
      case OpCode::Mul:
      case OpCode::Mod:
        if (depth < 2) return 0;
        --depth;
        break;
      case OpCode::SetItem:
        return depth == 1 ? k - from : 0;
      default:
        return 0;
    }
  }
  return 0;
}

std::size_t count_into_top_end(const std::vector<Instruction>& code, std::size_t at) {
  const std::size_t n = code.size();
  if (at == 0 || at + 6 >= n || code[at].op != OpCode::LoadLocal) return 0;
  // The dict's read, before the key and again after it: a global, or a field of a local.
  std::size_t source = 0;
  if (code[at - 1].op == OpCode::LoadScope) source = 1;
  else if (code[at - 1].op == OpCode::GetAttr) source = 2;
  else return 0;
  std::size_t k = at + 1;
  if (source == 1 && (code[k].op != OpCode::LoadScope || code[k].arg != code[at - 1].arg)) return 0;
  // The instance's load may carry a read mark already, each a LoadLocal of the slot.
  const auto first_mark = static_cast<unsigned>(OpCode::ItemOfLocal);
  const auto loads_local = [&](OpCode op) {
    return op == OpCode::LoadLocal || static_cast<unsigned>(op) - first_mark < kReadMarkCount;
  };
  if (source == 2 && (!loads_local(code[k].op) || code[k + 1].op != OpCode::GetAttr ||
                      code[k + 1].arg != code[at - 1].arg))
    return 0;
  k += source;
  if (k + 4 >= n || code[k].op != OpCode::LoadLocal || code[k].arg != code[at].arg) return 0;
  auto is_load = [&](std::size_t i) { return code[i].op == OpCode::LoadLocal || code[i].op == OpCode::LoadConst; };
  std::size_t end = 0;  // the index of n's load
  if (code[k + 1].op == OpCode::GetItem && code[k + 1].arg == args::kGetItemKey) end = k + 2;
  else if (is_load(k + 1) && code[k + 2].op == OpCode::CallMethod && args::call_method_positional(code[k + 2].arg) == 2)
    end = k + 3;
  else
    return 0;
  if (end + 2 >= n || !is_load(end) || (code[end + 1].op != OpCode::Add && code[end + 1].op != OpCode::Sub) ||
      code[end + 2].op != OpCode::SetItem)
    return 0;
  return end + 2;
}

void mark_item_stores(const std::vector<Instruction>& code, std::vector<Instruction>& run) {
  const std::size_t n = std::min(code.size(), run.size());
  for (std::size_t k = 0; k + 2 < n; ++k) {
    if (code[k].op != OpCode::LoadLocal || run[k].op != OpCode::LoadLocal) continue;
    if (code[k + 1].op == OpCode::LoadLocal && store_value_length(code, k + 2) > 0) run[k].op = kStoreItemOfLocalsOp;
    else if (count_into_top_end(code, k) != 0) run[k].op = kCountIntoTopOp;
  }
}

ItemUpdateShape item_update_shape(const std::vector<Instruction>& code, std::size_t from) {
  const std::size_t n = code.size();
  if (from == 0 || from >= n || code[from - 1].op != OpCode::LoadLocal) return {};
  const uint32_t container = code[from - 1].arg;
  auto plain_get_item = [&](std::size_t k) {
    return k < n && code[k].op == OpCode::GetItem && code[k].arg == args::kGetItemKey;
  };
  // The tail's SetItem, 0 for none.
  bool tail_reads = false;
  auto tail_end = [&](std::size_t start) -> std::size_t {
    tail_reads = false;
    std::size_t depth = 1;
    for (std::size_t k = start; k < n && k - start < kMaxStoreValueLength; ++k) {
      switch (code[k].op) {
        case OpCode::LoadLocal:
        case OpCode::LoadConst:
          ++depth;
          break;
        case OpCode::Add:
        case OpCode::Sub:
        case OpCode::Mul:
        case OpCode::Mod:
          if (depth < 2) return 0;
          --depth;
          break;
        case OpCode::GetItem:
          // An item read of the tail leaves the update's item below it.
          if (code[k].arg != args::kGetItemKey || depth < 3) return 0;
          tail_reads = true;
          --depth;
          break;
        case OpCode::SetItem:
          return depth == 1 ? k : 0;
        default:
          return 0;
      }
    }
    return 0;
  };
  std::size_t depth = 0;
  for (std::size_t k = from; k < n && k - from < kMaxUpdateKeyLength; ++k) {
    if (depth == 1 && code[k].op == OpCode::LoadLocal && code[k].arg == container) {
      const std::size_t length = k - from, read = k + 1 + length;
      bool same = read < n;
      for (std::size_t i = 0; same && i < length; ++i)
        same = code[k + 1 + i].op == code[from + i].op && code[k + 1 + i].arg == code[from + i].arg;
      if (same && plain_get_item(read)) {
        if (const std::size_t store = tail_end(read + 1); store != 0) return {length, read, store, tail_reads};
      }
    }
    switch (code[k].op) {
      case OpCode::LoadLocal:
      case OpCode::LoadConst:
        ++depth;
        break;
      case OpCode::Add:
      case OpCode::Sub:
      case OpCode::Mul:
      case OpCode::Mod:
        if (depth < 2) return {};
        --depth;
        break;
      case OpCode::GetItem:
        if (code[k].arg != args::kGetItemKey || depth < 2) return {};
        --depth;
        break;
      default:
        return {};
    }
  }
  return {};
}

void mark_item_updates(const std::vector<Instruction>& code, std::vector<Instruction>& run) {
  const std::size_t n = std::min(code.size(), run.size());
  for (std::size_t k = 0; k + 1 < n; ++k) {
    if (code[k].op == OpCode::LoadLocal && run[k].op == OpCode::LoadLocal && item_update_shape(code, k + 1).store != 0)
      run[k].op = kStoreItemOfLocalsOp;
  }
}

void mark_entry_block(std::vector<Instruction>& code, uint64_t nlocals) {
  if (!code.empty() && code[0].op == OpCode::PushBlock && code[0].arg == nlocals) code[0].op = kEntryBlockOp;
}

void mark_entry_nil_block(std::vector<Instruction>& code, uint64_t nlocals, uint32_t direct_argc) {
  // The entry opens the block without the tests the mark makes: the slots from the argument on
  // are the ones a direct entry has just made nil, and a frame just entered has no other block.
  if (!code.empty() && code[0].op == kOpenNilBlockOp && direct_argc != kNoDirectEntry &&
      code[0].arg == direct_argc && code[0].arg < nlocals && code[0].arg < UINT16_MAX)
    code[0].op = kEntryNilBlockOp;
}

void mark_local_const_runs(std::vector<Instruction>& run) {
  for (std::size_t k = 0; k + 2 < run.size(); ++k) {
    if (run[k].op != fused_opcode(FusedForm::LocalConst)) continue;
    if (const OpCode mark = local_const_opcode(run[k + 2].op); mark != OpCode::Nop) run[k].op = mark;
  }
}

void mark_nested_item_reads(const std::vector<Instruction>& code, const std::vector<uint8_t>& number_constants,
                            std::vector<Instruction>& run) {
  const size_t n = std::min(code.size(), run.size());
  auto op_at = [&](size_t k) { return k < n ? code[k].op : OpCode::Nop; };
  auto plain_get_item = [&](size_t k) { return op_at(k) == OpCode::GetItem && code[k].arg == args::kGetItemKey; };
  // A constant index that is no number (`rows[i]["id"]`, `d["xs"][i]`) reads a dict: left to
  // the read it refines, which takes it in place.
  auto is_load = [&](size_t k) {
    return op_at(k) == OpCode::LoadLocal ||
           (op_at(k) == OpCode::LoadConst && code[k].arg < number_constants.size() &&
            number_constants[code[k].arg] == kNumberConstant);
  };
  auto small_step = [&](OpCode op) {
    return op == OpCode::Add || op == OpCode::Sub || op == OpCode::Mul || op == OpCode::Mod;
  };
  for (size_t k = 0; k < n; ++k) {
    const OpCode mark = run[k].op;
    if (mark != OpCode::ItemOfLocal && mark != OpCode::ItemOfLocalIndexed) continue;
    // Past the first read's GetItem.
    size_t end = 0;
    if (mark == OpCode::ItemOfLocal) {
      if (is_load(k + 1) && plain_get_item(k + 2)) end = k + 3;
    } else if (op_at(k + 1) == OpCode::LoadLocal && op_at(k + 2) == OpCode::LoadConst && small_step(op_at(k + 3)) &&
               plain_get_item(k + 4)) {
      end = k + 5;
    } else if (const size_t length = peephole_detail::int_index_length(code, k + 1);
               length > 0 && plain_get_item(k + 1 + length)) {
      end = k + 2 + length;
    }
    if (end == 0) continue;
    if ((is_load(end) && plain_get_item(end + 1)) ||
        (is_load(end) && is_load(end + 1) && small_step(op_at(end + 2)) && plain_get_item(end + 3)))
      run[k].op = mark == OpCode::ItemOfLocal ? OpCode::ItemOfItemOfLocal : OpCode::ItemOfItemOfLocalIndexed;
  }
}

std::unique_ptr<Instruction[]> make_run_bytecode(const std::vector<Instruction>& code,
                                                 const std::vector<uint8_t>& number_constants, uint64_t nlocals,
                                                 uint32_t direct_argc) {
  // The fused reads come first: the other marks see their loads as taken.
  std::vector<Instruction> read_marked = code;
  mark_fused_local_reads(read_marked);
  std::vector<Instruction> run = read_marked;
  const auto n = static_cast<uint32_t>(run.size());
  for (uint32_t k = 0; k < n; ++k) {
    Instruction& ins = run[k];
    switch (opcode_flow(ins.op)) {
      case Flow::Jump:
      case Flow::Branch:
        ins.arg = std::min(ins.arg, n);
        break;
      case Flow::RangeHead:
        if (peephole_detail::range_head_target(k, ins.arg) > n)
          ins.arg = (ins.arg & ~args::kForRangeIntOffsetMask) | (n - k);
        break;
      case Flow::RangeStep:
        if ((ins.arg & args::kForRangeStepTargetMask) > n) ins.arg = (ins.arg & ~args::kForRangeStepTargetMask) | n;
        break;
      case Flow::End:
      case Flow::Next:
        break;
    }
  }
  mark_fused_arith(run, number_constants);
  mark_local_const_runs(run);
  mark_match_arms(run);
  mark_entry_block(run, nlocals);
  mark_nil_blocks(run);
  mark_entry_nil_block(run, nlocals, direct_argc);
  mark_item_stores(read_marked, run);
  mark_item_updates(code, run);
  mark_nested_item_reads(code, number_constants, run);
  mark_local_moves(code, run, nlocals);
  auto out = std::make_unique<Instruction[]>(n + 1);
  std::copy(run.begin(), run.end(), out.get());
  out[n] = Instruction{kEndOfCodeOp, 0};
  return out;
}

namespace peephole_detail {

std::size_t int_index_length(const std::vector<Instruction>& code, std::size_t from) {
  size_t depth = 0;
  for (size_t k = from; k < code.size() && k - from < kMaxIndexLength; ++k) {
    switch (code[k].op) {
      case OpCode::LoadLocal:
      case OpCode::LoadConst:
        ++depth;
        break;
      case OpCode::Add:
      case OpCode::Sub:
      case OpCode::Mul:
      case OpCode::Mod:
        if (depth < 2) return 0;
        --depth;
        break;
      default:
        return depth == 1 && k - from >= 3 ? k - from : 0;
    }
  }
  return 0;
}

}  // namespace peephole_detail

}  // namespace velmor::vm
