#include "core/jit/first_tier/first_tier.h"

#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "core/jit/codegen_backend.h"
#include "core/jit/codegen_messages.h"
#include "core/jit/first_tier/x86_assembler.h"
#include "core/jit/runtime_symbols.h"

// The code is written inside the assembler's namespace (its registers and conditions read bare).
namespace velmor::jit::x86 {
namespace {

using K = TraceOpKind;
using Fail = tl::unexpected<std::string>;
using Done = tl::expected<void, std::string>;

constexpr int64_t kTierPayload = 0x00007FFFFFFFFFFFLL;
constexpr int64_t kTierIntBase = 0x7FF8000000000000LL;
constexpr int64_t kTierCanonicalNaN = 0x7FF0000000000001LL;
constexpr int64_t kTierSmallMax = (int64_t{1} << 46) - 1;
// The frame stays below a page, so it needs no stack probes.
constexpr std::size_t kMaxFrameBytes = 4000;

// The registers the code keeps for the whole function (all callee-saved, so the runtime's
// conversions and the power leave them alone); everything else is scratch between operations.
constexpr Reg kFrame = Reg::rbx;   // the stack frame: current slots, pass-start slots, operands
constexpr Reg kSlots = Reg::r12;   // the caller's slot buffer
constexpr Reg kPasses = Reg::r13;  // passes left to the next poll exit
constexpr Reg kReady = Reg::r14;   // the byte of the replacing code
constexpr Reg kResult = Reg::rbp;  // what the function returns, on the way out

// The registers that hold the most used slots for the whole function (the rest live in the
// frame); all caller-saved, so they are stored around the one call a pass may make (the power).
constexpr Reg kIntHomes[] = {Reg::rsi, Reg::rdi, Reg::r8, Reg::r9, Reg::r10};
constexpr Xmm kFloatHomes[] = {Xmm::xmm4, Xmm::xmm5, Xmm::xmm6, Xmm::xmm7, Xmm::xmm8, Xmm::xmm9,
                               Xmm::xmm10, Xmm::xmm11, Xmm::xmm12, Xmm::xmm13, Xmm::xmm14, Xmm::xmm15};

// One entry of the operand stack at compile time: a constant, the value of a current slot (not
// copied until that slot is written or a block ends), a word of the frame at its height, or the
// result just computed, still in rax (an integer) or xmm0 (a float) until the next operation
// that writes code (a store of a slot takes it from there).
struct Operand {
  enum class Where : uint8_t { Constant, Local, Frame, Result } where = Where::Frame;
  bool is_float = false;
  int64_t bits = 0;       // Constant: the integer, or the float's bits
  std::size_t local = 0;  // Local: the position in the trace's `locals`
};

bool fits_imm32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

int64_t float_bits(double d) {
  int64_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

class FirstTier {
 public:
  FirstTier(const Trace& t, const TraceAnalysis& a, const FirstTierOptions& o) : t(t), a(a), opts(o) {}

  tl::expected<std::vector<uint8_t>, std::string> run();

 private:
  Mem cur(std::size_t i) const { return Mem{kFrame, static_cast<int32_t>(8 * i)}; }
  Mem start(std::size_t i) const { return Mem{kFrame, static_cast<int32_t>(8 * (t.locals.size() + i))}; }
  Mem frame_word(std::size_t h) {
    max_height = std::max(max_height, h + 1);
    return Mem{kFrame, static_cast<int32_t>(8 * (2 * t.locals.size() + h))};
  }
  Mem slot(uint64_t s) const { return Mem{kSlots, static_cast<int32_t>(8 * s)}; }
  bool is_float_slot(std::size_t i) const { return a.slot_types[i] == SlotType::Float; }

  // The current value of slot position `i`: into a register (an integer or a float's bits), into
  // an xmm register (a float), and from a register.
  void local_bits(Reg r, std::size_t i) {
    if (int_home[i] >= 0) as.mov(r, kIntHomes[int_home[i]]);
    else if (float_home[i] >= 0) as.movq(r, kFloatHomes[float_home[i]]);
    else as.mov(r, cur(i));
  }
  void local_float(Xmm x, std::size_t i) {
    if (float_home[i] >= 0) as.movapd(x, kFloatHomes[float_home[i]]);
    else as.movsd(x, cur(i));
  }
  void set_local(std::size_t i, Reg r) {
    if (int_home[i] >= 0) as.mov(kIntHomes[int_home[i]], r);
    else if (float_home[i] >= 0) as.movq(kFloatHomes[float_home[i]], r);
    else as.mov(cur(i), r);
  }
  // Between the frame and the home registers (around a call, at the entry).
  void homes_to_frame() {
    for (std::size_t i = 0; i < t.locals.size(); ++i) {
      if (int_home[i] >= 0) as.mov(cur(i), kIntHomes[int_home[i]]);
      if (float_home[i] >= 0) as.movsd(cur(i), kFloatHomes[float_home[i]]);
    }
  }
  void frame_to_homes() {
    for (std::size_t i = 0; i < t.locals.size(); ++i) {
      if (int_home[i] >= 0) as.mov(kIntHomes[int_home[i]], cur(i));
      if (float_home[i] >= 0) as.movsd(kFloatHomes[float_home[i]], cur(i));
    }
  }
  // The value of the operand at `height` into a register (an integer or a float's bits).
  void load_bits(Reg r, const Operand& v, std::size_t height) {
    switch (v.where) {
      case Operand::Where::Constant: as.mov(r, v.bits); break;
      case Operand::Where::Local: local_bits(r, v.local); break;
      case Operand::Where::Frame: as.mov(r, frame_word(height)); break;
      case Operand::Where::Result:
        if (v.is_float) as.movq(r, Xmm::xmm0);
        else if (r != Reg::rax) as.mov(r, Reg::rax);
        break;
    }
  }
  // Writes the pending result to its frame word (before code that may overwrite rax or xmm0).
  void settle() {
    for (std::size_t h = 0; h < stack.size(); ++h)
      if (stack[h].where == Operand::Where::Result) materialise(h);
  }
  // An operand as a float, converting an integer exactly (with wide integers, one past 2^53
  // leaves the trace, as the generator's code does).
  void load_float(Xmm x, const Operand& v, std::size_t height) {
    if (v.is_float) {
      switch (v.where) {
        case Operand::Where::Constant:
          as.mov(Reg::r11, v.bits);
          as.movq(x, Reg::r11);
          break;
        case Operand::Where::Local: local_float(x, v.local); break;
        case Operand::Where::Frame: as.movsd(x, frame_word(height)); break;
        case Operand::Where::Result:
          if (x != Xmm::xmm0) as.movapd(x, Xmm::xmm0);
          break;
      }
      return;
    }
    if (v.where == Operand::Where::Constant && v.bits >= -(int64_t{1} << 53) && v.bits <= (int64_t{1} << 53)) {
      as.mov(Reg::r11, float_bits(static_cast<double>(v.bits)));
      as.movq(x, Reg::r11);
      return;
    }
    load_bits(Reg::r11, v, height);
    if (opts.wide_ints) {
      as.mov(Reg::rdx, int64_t{1} << 53);
      as.alu(Alu::Add, Reg::rdx, Reg::r11);
      as.mov(Reg::rcx, int64_t{1} << 54);
      as.alu(Alu::Cmp, Reg::rdx, Reg::rcx);
      as.jcc(Cond::A, side_exit);
    }
    as.cvtsi2sd(x, Reg::r11);
  }
  // The truth of an operand into rax (0 or 1): an integer is true when nonzero, a float when it
  // is not 0.0 (a NaN is true).
  void load_truth(const Operand& v, std::size_t height) {
    if (v.is_float) {
      load_float(Xmm::xmm0, v, height);
      as.xorpd(Xmm::xmm1, Xmm::xmm1);
      as.alu(Alu::Xor, Reg::rax, Reg::rax);
      as.alu(Alu::Xor, Reg::rcx, Reg::rcx);
      as.ucomisd(Xmm::xmm0, Xmm::xmm1);
      as.setcc(Cond::NE, Reg::rax);
      as.setcc(Cond::P, Reg::rcx);
      as.alu(Alu::Or, Reg::rax, Reg::rcx);
    } else {
      load_bits(Reg::rcx, v, height);
      as.alu(Alu::Xor, Reg::rax, Reg::rax);
      as.test(Reg::rcx, Reg::rcx);
      as.setcc(Cond::NE, Reg::rax);
    }
  }

  // Writes the operand at `height` into its frame word.
  void materialise(std::size_t height) {
    Operand& v = stack[height];
    if (v.where == Operand::Where::Frame) return;
    if (v.where == Operand::Where::Constant && fits_imm32(v.bits)) {
      as.mov(frame_word(height), static_cast<int32_t>(v.bits));
    } else if (v.where == Operand::Where::Result && v.is_float) {
      as.movsd(frame_word(height), Xmm::xmm0);
    } else if (v.where == Operand::Where::Result) {
      as.mov(frame_word(height), Reg::rax);
    } else {
      load_bits(Reg::r11, v, height);
      as.mov(frame_word(height), Reg::r11);
    }
    v.where = Operand::Where::Frame;
  }
  void push_int(Reg r) {
    if (r == Reg::rax) {
      stack.push_back(Operand{Operand::Where::Result, false});
      return;
    }
    as.mov(frame_word(stack.size()), r);
    stack.push_back(Operand{Operand::Where::Frame, false});
  }
  void push_float(Xmm x) {
    if (x == Xmm::xmm0) {
      stack.push_back(Operand{Operand::Where::Result, true});
      return;
    }
    as.movsd(frame_word(stack.size()), x);
    stack.push_back(Operand{Operand::Where::Frame, true});
  }
  Done need(std::size_t count) {
    if (stack.size() < count) return Fail(std::string(msg::kFirstTierUnderflow));
    return {};
  }
  // A result outside the small integers leaves the trace (only where integers are narrow).
  void check_small(Reg r) {
    as.mov(Reg::rcx, int64_t{1} << 46);
    as.alu(Alu::Add, Reg::rcx, r);
    as.mov(Reg::rdx, (int64_t{1} << 47) - 1);
    as.alu(Alu::Cmp, Reg::rcx, Reg::rdx);
    as.jcc(Cond::A, side_exit);
  }
  // The operand stack handed to trace block `b`: its height must match and it holds no float.
  Done branch_args(std::size_t b, std::string_view mismatch) {
    if (*a.blocks[b].height != stack.size()) return Fail(std::string(mismatch));
    for (std::size_t h = 0; h < stack.size(); ++h) {
      if (stack[h].is_float) return Fail(std::string(msg::kFloatAtBoundary));
      materialise(h);
    }
    return {};
  }
  Label block_target(std::size_t b) const { return b == 0 ? pass_start : blocks[b]; }
  std::optional<std::size_t> block_at(uint64_t pc) const {
    auto it = a.pc_map.find(pc);
    if (it == a.pc_map.end()) return std::nullopt;
    return it->second;
  }
  Done lower(std::size_t i, bool& ended);
  Done arithmetic(K kind);
  Done division(K kind);
  Done compare(K kind);
  std::optional<Cond> compare_flags(K kind, const Operand& x, std::size_t hx, const Operand& y, std::size_t hy);
  tl::expected<bool, std::string> fused_compare(std::size_t i, bool& ended);
  Done jump_if(Cond taken_when, std::size_t i);
  void write_back();

  const Trace& t;
  const TraceAnalysis& a;
  const FirstTierOptions& opts;
  Assembler as;
  Label pass_start, side_exit, normal_exit, poll_exit, leave;
  std::vector<Label> blocks;
  std::vector<Operand> stack;
  std::size_t max_height = 0;
  // Per slot position: its home register's index, or -1 (it lives in the frame).
  std::vector<int> int_home, float_home;
};

tl::expected<std::vector<uint8_t>, std::string> FirstTier::run() {
  if (16 * t.locals.size() > kMaxFrameBytes) return Fail(std::string(msg::kFirstTierFrame));
  for (uint64_t s : t.locals)
    if (s > (uint64_t{1} << 24)) return Fail(std::string(msg::kFirstTierFrame));
  pass_start = as.new_label();
  side_exit = as.new_label();
  normal_exit = as.new_label();
  poll_exit = as.new_label();
  leave = as.new_label();
  const Label too_deep = as.new_label();
  for (std::size_t b = 0; b < a.blocks.size(); ++b) blocks.push_back(as.new_label());
  // The most used slots get the home registers.
  std::vector<std::size_t> uses(t.locals.size(), 0);
  for (const TraceOp& o : t.ops)
    if (o.kind == K::LoadLocal || o.kind == K::StoreLocal)
      if (auto it = a.slot_index.find(o.arg); it != a.slot_index.end()) ++uses[it->second];
  std::vector<std::size_t> order(t.locals.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return uses[x] > uses[y]; });
  int_home.assign(t.locals.size(), -1);
  float_home.assign(t.locals.size(), -1);
  int ints = 0, floats = 0;
  for (std::size_t i : order) {
    if (is_float_slot(i) && floats < static_cast<int>(std::size(kFloatHomes))) float_home[i] = floats++;
    else if (!is_float_slot(i) && ints < static_cast<int>(std::size(kIntHomes))) int_home[i] = ints++;
  }

  // Entry: five callee-saved registers keep the stack 16-byte aligned for calls below a frame
  // of a multiple of 16 bytes, whose size is known once the body is written.
  for (Reg r : {Reg::rbx, Reg::rbp, Reg::r12, Reg::r13, Reg::r14}) as.push(r);
  const std::size_t frame_at = as.alu_imm32(Alu::Sub, Reg::rsp);
  as.mov(kFrame, Reg::rsp);
  as.mov(kSlots, Reg::rdi);
  as.cmp32(Reg::rsi, kMaxCompiledDepth);
  as.jcc(Cond::G, too_deep);
  as.mov(kPasses, static_cast<int64_t>(kPassesBetweenPolls));
  if (opts.ready) as.mov(kReady, static_cast<int64_t>(reinterpret_cast<uintptr_t>(opts.ready)));
  const WideUnboxFn unbox = wide_int_unbox();
  for (std::size_t i = 0; i < t.locals.size(); ++i) {
    if (is_float_slot(i)) {
      as.mov(Reg::rax, slot(t.locals[i]));
    } else if (opts.wide_ints) {
      as.mov(Reg::rdi, slot(t.locals[i]));
      as.mov(Reg::rax, static_cast<int64_t>(reinterpret_cast<uintptr_t>(unbox)));
      as.call(Reg::rax);
    } else {
      as.mov(Reg::rax, slot(t.locals[i]));
      as.shl(Reg::rax, 17);
      as.sar(Reg::rax, 17);
    }
    as.mov(cur(i), Reg::rax);
  }
  frame_to_homes();

  // The start of a pass: the written slots as they are now, for any way out of this pass.
  as.bind(pass_start);
  for (std::size_t i = 0; i < t.locals.size(); ++i) {
    if (!a.written[i]) continue;
    if (int_home[i] >= 0) {
      as.mov(start(i), kIntHomes[int_home[i]]);
    } else if (float_home[i] >= 0) {
      as.movsd(start(i), kFloatHomes[float_home[i]]);
    } else {
      as.mov(Reg::rax, cur(i));
      as.mov(start(i), Reg::rax);
    }
  }
  as.alu(Alu::Sub, kPasses, 1);
  as.jcc(Cond::E, poll_exit);
  if (opts.ready) {
    // Once the replacing code is ready, leave, unless this is the entry's first pass.
    as.cmp_byte(Mem{kReady, 0}, 0);
    as.jcc(Cond::E, blocks[0]);
    as.mov(Reg::rax, static_cast<int64_t>(kPassesBetweenPolls - 1));
    as.alu(Alu::Cmp, kPasses, Reg::rax);
    as.jcc(Cond::NE, poll_exit);
  }
  as.jmp(blocks[0]);

  const std::size_t n = t.ops.size();
  for (std::size_t b = 0; b < a.blocks.size(); ++b) {
    const TraceBlock& blk = a.blocks[b];
    if (!blk.height) continue;
    as.bind(blocks[b]);
    stack.assign(*blk.height, Operand{Operand::Where::Frame, false});
    bool ended = false;
    for (std::size_t i = blk.first; i <= blk.last && !ended; ++i)
      if (auto ok = lower(i, ended); !ok) return Fail(ok.error());
    if (ended) continue;
    if (b + 1 < a.blocks.size()) {
      if (auto ok = branch_args(b + 1, msg::kHeightFallthrough); !ok) return Fail(ok.error());
      as.jmp(block_target(b + 1));
    } else if (blk.last == n - 1) {
      as.jmp(normal_exit);
    } else {
      return Fail(std::string(msg::kFirstTierOpenBlock));
    }
  }

  // The ways out, each with its result, then the write-back they share.
  as.bind(poll_exit);
  as.mov(kResult, kPollExit);
  as.jmp(leave);
  as.bind(side_exit);
  as.mov(kResult, -1);
  as.jmp(leave);
  as.bind(normal_exit);
  as.mov(kResult, 0);
  as.bind(leave);
  write_back();
  as.mov(Reg::rax, kResult);
  const Label epilogue = as.new_label();
  as.bind(epilogue);
  const std::size_t frame_bytes = (8 * (2 * t.locals.size() + max_height) + 15) & ~std::size_t{15};
  if (frame_bytes > kMaxFrameBytes) return Fail(std::string(msg::kFirstTierFrame));
  as.alu(Alu::Add, Reg::rsp, static_cast<int32_t>(frame_bytes));
  for (Reg r : {Reg::r14, Reg::r13, Reg::r12, Reg::rbp, Reg::rbx}) as.pop(r);
  as.ret();
  as.bind(too_deep);
  as.mov(Reg::rax, -1);
  as.jmp(epilogue);
  as.patch32(frame_at, static_cast<uint32_t>(frame_bytes));

  std::vector<uint8_t> code;
  if (!as.finish(code)) return Fail(std::string(msg::kFirstTierLabel));
  return code;
}

void FirstTier::write_back() {
  const WideBoxFn box = wide_int_box();
  for (std::size_t i = 0; i < t.locals.size(); ++i) {
    if (!a.written[i]) continue;
    if (is_float_slot(i)) {
      // A NaN whose bits would read as a tagged value becomes the canonical NaN.
      as.mov(Reg::rax, start(i));
      as.mov(Reg::rcx, Reg::rax);
      as.mov(Reg::rdx, kTierIntBase);
      as.alu(Alu::And, Reg::rcx, Reg::rdx);
      as.alu(Alu::Cmp, Reg::rcx, Reg::rdx);
      as.mov(Reg::rcx, kTierCanonicalNaN);
      as.cmov(Cond::E, Reg::rax, Reg::rcx);
    } else if (opts.wide_ints) {
      as.mov(Reg::rdi, start(i));
      as.mov(Reg::rax, static_cast<int64_t>(reinterpret_cast<uintptr_t>(box)));
      as.call(Reg::rax);
    } else {
      as.mov(Reg::rax, start(i));
      as.mov(Reg::rcx, kTierPayload);
      as.alu(Alu::And, Reg::rax, Reg::rcx);
      as.mov(Reg::rcx, kTierIntBase);
      as.alu(Alu::Or, Reg::rax, Reg::rcx);
    }
    as.mov(slot(t.locals[i]), Reg::rax);
  }
  // The passes this entry completed: all it began but the one it leaves from.
  as.mov(Reg::rax, static_cast<int64_t>(kPassesBetweenPolls - 1));
  as.alu(Alu::Sub, Reg::rax, kPasses);
  as.mov(Mem{kSlots, -8}, Reg::rax);
  if (opts.tier_up_passes && opts.tier_up_due) {
    const Label counting = as.new_label();
    as.mov(Reg::rcx, static_cast<int64_t>(reinterpret_cast<uintptr_t>(opts.tier_up_passes)));
    as.mov(Reg::rdx, Mem{Reg::rcx, 0});
    as.alu(Alu::Sub, Reg::rdx, Reg::rax);
    as.mov(Mem{Reg::rcx, 0}, Reg::rdx);
    as.jcc(Cond::G, counting);
    as.mov(Reg::rdx, static_cast<int64_t>(reinterpret_cast<uintptr_t>(opts.tier_up_due)));
    as.mov(Mem{Reg::rdx, 0}, Reg::rcx);
    as.bind(counting);
  }
}

Done FirstTier::arithmetic(K kind) {
  if (auto ok = need(2); !ok) return ok;
  const std::size_t hy = stack.size() - 1, hx = stack.size() - 2;
  const Operand y = stack[hy], x = stack[hx];
  stack.resize(hx);
  const bool add = kind == K::AddInt || kind == K::AddFloat;
  const bool sub = kind == K::SubInt || kind == K::SubFloat;
  // A pending result among the operands is taken before the other's load could overwrite it.
  const bool y_pending = y.where == Operand::Where::Result;
  if (x.is_float || y.is_float) {
    if (y_pending) load_float(Xmm::xmm1, y, hy);
    load_float(Xmm::xmm0, x, hx);
    if (!y_pending) load_float(Xmm::xmm1, y, hy);
    as.sse(add ? Sse::Add : sub ? Sse::Sub : Sse::Mul, Xmm::xmm0, Xmm::xmm1);
    push_float(Xmm::xmm0);
    return {};
  }
  if (y_pending) as.mov(Reg::rcx, Reg::rax);
  load_bits(Reg::rax, x, hx);
  if (y_pending || !(add || sub) || y.where != Operand::Where::Constant || !fits_imm32(y.bits)) {
    if (!y_pending) load_bits(Reg::rcx, y, hy);
    if (add) as.alu(Alu::Add, Reg::rax, Reg::rcx);
    else if (sub) as.alu(Alu::Sub, Reg::rax, Reg::rcx);
    else as.imul(Reg::rax, Reg::rcx);
  } else {
    as.alu(add ? Alu::Add : Alu::Sub, Reg::rax, static_cast<int32_t>(y.bits));
  }
  as.jcc(Cond::O, side_exit);
  if (!opts.wide_ints) check_small(Reg::rax);
  push_int(Reg::rax);
  return {};
}

// `%` and `//` of two integers: floored, as the interpreter computes them. A zero divisor and
// the one quotient past 64 bits leave the trace; a positive power of two is a mask or a shift.
Done FirstTier::division(K kind) {
  if (auto ok = need(2); !ok) return ok;
  const std::size_t hy = stack.size() - 1, hx = stack.size() - 2;
  const Operand y = stack[hy], x = stack[hx];
  stack.resize(hx);
  if (x.is_float || y.is_float) return Fail(fmt::format(msg::kFirstTierOp, trace_op_kind_name(kind)));
  const bool mod = kind == K::ModInt;
  const bool positive = y.where == Operand::Where::Constant && y.bits > 0;
  load_bits(Reg::rax, x, hx);
  if (positive && (y.bits & (y.bits - 1)) == 0 && y.bits <= (int64_t{1} << 30)) {
    if (mod) as.alu(Alu::And, Reg::rax, static_cast<int32_t>(y.bits - 1));
    else as.sar(Reg::rax, static_cast<uint8_t>(__builtin_ctzll(static_cast<uint64_t>(y.bits))));
    push_int(Reg::rax);
    return {};
  }
  load_bits(Reg::rcx, y, hy);
  if (!positive) {
    as.test(Reg::rcx, Reg::rcx);
    as.jcc(Cond::E, side_exit);
    if (opts.wide_ints) {
      const Label fine = as.new_label();
      as.alu(Alu::Cmp, Reg::rcx, -1);
      as.jcc(Cond::NE, fine);
      as.mov(Reg::rdx, INT64_MIN);
      as.alu(Alu::Cmp, Reg::rax, Reg::rdx);
      as.jcc(Cond::E, side_exit);
      as.bind(fine);
    }
  }
  as.cqo();
  as.idiv(Reg::rcx);  // rax: the truncated quotient, rdx: the remainder
  // Truncated to floored: a nonzero remainder of the other sign than the divisor moves.
  const Label exact = as.new_label();
  as.test(Reg::rdx, Reg::rdx);
  as.jcc(Cond::E, exact);
  as.mov(Reg::r11, Reg::rdx);
  as.alu(Alu::Xor, Reg::r11, Reg::rcx);
  as.jcc(Cond::NS, exact);
  if (mod) as.alu(Alu::Add, Reg::rdx, Reg::rcx);
  else as.alu(Alu::Sub, Reg::rax, 1);
  as.bind(exact);
  if (mod) {
    push_int(Reg::rdx);
    return {};
  }
  if (!opts.wide_ints && !positive) check_small(Reg::rax);  // -2^46 // -1
  push_int(Reg::rax);
  return {};
}

int compare_index(K kind) {
  static constexpr K ints[] = {K::LtInt, K::LeInt, K::GtInt, K::GeInt, K::EqInt, K::NeInt};
  static constexpr K floats[] = {K::LtFloat, K::LeFloat, K::GtFloat, K::GeFloat, K::EqFloat, K::NeFloat};
  for (int j = 0; j < 6; ++j)
    if (kind == ints[j] || kind == floats[j]) return j;
  return -1;
}

Cond negated(Cond c) { return static_cast<Cond>(static_cast<uint8_t>(c) ^ 1); }

// Compares the two operands and answers the condition under which the compare is true; none
// (and nothing written) for `==` and `!=` of floats, which need the parity flag too.
std::optional<Cond> FirstTier::compare_flags(K kind, const Operand& x, std::size_t hx, const Operand& y,
                                             std::size_t hy) {
  const int which = compare_index(kind);
  if (x.is_float || y.is_float) {
    // Ordered compares: a NaN compares false (the unordered result sets CF and ZF).
    if (which >= 4) return std::nullopt;
    load_float(Xmm::xmm0, x, hx);
    load_float(Xmm::xmm1, y, hy);
    if (which < 2) as.ucomisd(Xmm::xmm1, Xmm::xmm0);
    else as.ucomisd(Xmm::xmm0, Xmm::xmm1);
    return which % 2 == 0 ? Cond::A : Cond::AE;
  }
  static constexpr Cond conds[] = {Cond::L, Cond::LE, Cond::G, Cond::GE, Cond::E, Cond::NE};
  load_bits(Reg::rcx, x, hx);
  if (y.where == Operand::Where::Constant && fits_imm32(y.bits)) {
    as.alu(Alu::Cmp, Reg::rcx, static_cast<int32_t>(y.bits));
  } else {
    load_bits(Reg::rdx, y, hy);
    as.alu(Alu::Cmp, Reg::rcx, Reg::rdx);
  }
  return conds[which];
}

Done FirstTier::compare(K kind) {
  if (auto ok = need(2); !ok) return ok;
  const std::size_t hy = stack.size() - 1, hx = stack.size() - 2;
  const Operand y = stack[hy], x = stack[hx];
  stack.resize(hx);
  const int which = compare_index(kind);
  as.alu(Alu::Xor, Reg::rax, Reg::rax);  // before the compare: it clears the flags
  if (const std::optional<Cond> c = compare_flags(kind, x, hx, y, hy)) {
    as.setcc(*c, Reg::rax);
    push_int(Reg::rax);
    return {};
  }
  {
    // `==` and `!=` of floats: a NaN is unequal to everything.
    load_float(Xmm::xmm0, x, hx);
    load_float(Xmm::xmm1, y, hy);
    switch (which) {
      case 4:
        as.alu(Alu::Xor, Reg::rcx, Reg::rcx);
        as.ucomisd(Xmm::xmm0, Xmm::xmm1);
        as.setcc(Cond::E, Reg::rax);
        as.setcc(Cond::NP, Reg::rcx);
        as.alu(Alu::And, Reg::rax, Reg::rcx);
        break;
      default:
        as.alu(Alu::Xor, Reg::rcx, Reg::rcx);
        as.ucomisd(Xmm::xmm0, Xmm::xmm1);
        as.setcc(Cond::NE, Reg::rax);
        as.setcc(Cond::P, Reg::rcx);
        as.alu(Alu::Or, Reg::rax, Reg::rcx);
        break;
    }
    push_int(Reg::rax);
    return {};
  }
}

// A compare whose result the next operation tests at once: the flags decide. A guard goes on
// with the compare's value known (1 after GuardTrue, 0 after GuardFalse); a conditional jump
// takes its branch on the flags. False (nothing written) when the pair is not fused.
tl::expected<bool, std::string> FirstTier::fused_compare(std::size_t i, bool& ended) {
  const std::size_t b = a.block_of[i];
  if (i + 1 >= t.ops.size() || a.block_of[i + 1] != b || stack.size() < 2) return false;
  const K next = t.ops[i + 1].kind;
  const bool guard = next == K::GuardTrue || next == K::GuardFalse;
  if (!guard && !((next == K::JumpIfTrue || next == K::JumpIfFalse) && a.blocks[b].last == i + 1)) return false;
  const std::size_t hy = stack.size() - 1, hx = stack.size() - 2;
  const Operand y = stack[hy], x = stack[hx];
  if ((x.is_float || y.is_float) && compare_index(t.ops[i].kind) >= 4) return false;
  stack.resize(hx);
  const Cond c = *compare_flags(t.ops[i].kind, x, hx, y, hy);
  if (guard) {
    as.jcc(next == K::GuardTrue ? negated(c) : c, side_exit);
    stack.push_back(Operand{Operand::Where::Constant, false, next == K::GuardTrue ? 1 : 0});
    return true;  // the guard, now of a known value, follows
  }
  // Moves alone materialise the operands for the two targets: the flags stay.
  if (auto ok = jump_if(next == K::JumpIfTrue ? c : negated(c), i + 1); !ok) return tl::unexpected(ok.error());
  ended = true;
  return true;
}

// The conditional jump of op `i` (the stack without its condition) taken under `taken_when`.
Done FirstTier::jump_if(Cond taken_when, std::size_t i) {
  // A side that leaves the trace goes to the loop's end.
  Label taken = normal_exit, fall = normal_exit;
  if (const std::optional<std::size_t> to = block_at(t.ops[i].arg)) {
    if (auto ok = branch_args(a.block_of[*to], "Stack height mismatch at branch target"); !ok) return ok;
    taken = block_target(a.block_of[*to]);
  }
  if (i + 1 < t.ops.size()) {
    if (auto ok = branch_args(a.block_of[i + 1], "Stack height mismatch at branch target"); !ok) return ok;
    fall = block_target(a.block_of[i + 1]);
  }
  as.jcc(taken_when, taken);
  as.jmp(fall);
  return {};
}

Done FirstTier::lower(std::size_t i, bool& ended) {
  const TraceOp& op = t.ops[i];
  const std::size_t n = t.ops.size();
  const std::size_t top = stack.empty() ? 0 : stack.size() - 1;
  // Operations that write no code leave a pending result where it is, and a store takes it
  // from its register; every other one finds it in the frame.
  switch (op.kind) {
    case K::LoadConstInt: case K::LoadConstFloat: case K::LoadLocal: case K::PopTop: case K::StoreScope:
    case K::GuardInt: case K::GuardFloat: case K::GuardNameValue: case K::RoundInt: case K::IntCastInt:
      break;
    case K::StoreLocal:
      if (!stack.empty() && stack.back().where == Operand::Where::Result) {
        for (std::size_t h = 0; h + 1 < stack.size(); ++h)
          if (stack[h].where == Operand::Where::Result) materialise(h);
        break;
      }
      settle();
      break;
    case K::AddInt: case K::SubInt: case K::MulInt: case K::AddFloat: case K::SubFloat: case K::MulFloat:
    case K::DivInt: case K::DivFloat:
      // These take a pending result as either operand from its register (the divisions load
      // the divisor first); one further down goes to the frame.
      for (std::size_t h = 0; h + 2 < stack.size(); ++h)
        if (stack[h].where == Operand::Where::Result) materialise(h);
      break;
    default: settle(); break;
  }
  switch (op.kind) {
    case K::LoadConstInt: stack.push_back(Operand{Operand::Where::Constant, false, op.value}); return {};
    case K::LoadConstFloat: stack.push_back(Operand{Operand::Where::Constant, true, float_bits(op.fvalue)}); return {};
    case K::LoadLocal: {
      auto it = a.slot_index.find(op.arg);
      if (it == a.slot_index.end()) return Fail(fmt::format(msg::kUnknownSlot, op.arg));
      stack.push_back(Operand{Operand::Where::Local, is_float_slot(it->second), 0, it->second});
      return {};
    }
    case K::StoreLocal: {
      if (auto ok = need(1); !ok) return ok;
      auto it = a.slot_index.find(op.arg);
      if (it == a.slot_index.end()) return Fail(fmt::format(msg::kUnknownSlot, op.arg));
      const Operand v = stack.back();
      const std::size_t at = it->second;
      if (v.is_float != is_float_slot(at)) return Fail(fmt::format(msg::kFirstTierOp, "a store of another type"));
      stack.pop_back();
      // Operands still reading the slot keep the value it had (the moves leave rax and xmm0).
      for (std::size_t h = 0; h < stack.size(); ++h)
        if (stack[h].where == Operand::Where::Local && stack[h].local == at) materialise(h);
      if (v.where == Operand::Where::Result && v.is_float && float_home[at] >= 0) {
        as.movapd(kFloatHomes[float_home[at]], Xmm::xmm0);
      } else if (v.where == Operand::Where::Result && v.is_float) {
        as.movsd(cur(at), Xmm::xmm0);
      } else {
        load_bits(Reg::rax, v, top);
        set_local(at, Reg::rax);
      }
      return {};
    }
    case K::StoreScope: case K::PopTop:
      if (auto ok = need(1); !ok) return ok;
      stack.pop_back();
      return {};
    case K::DupTop: {
      if (auto ok = need(1); !ok) return ok;
      Operand v = stack.back();
      if (v.where == Operand::Where::Frame) {
        as.mov(Reg::rax, frame_word(top));
        as.mov(frame_word(top + 1), Reg::rax);
      }
      stack.push_back(v);
      return {};
    }
    case K::AddInt: case K::SubInt: case K::MulInt: case K::AddFloat: case K::SubFloat: case K::MulFloat:
      return arithmetic(op.kind);
    case K::ModInt: case K::FloorDivInt: return division(op.kind);
    case K::LtInt: case K::LeInt: case K::GtInt: case K::GeInt: case K::EqInt: case K::NeInt:
    case K::LtFloat: case K::LeFloat: case K::GtFloat: case K::GeFloat: case K::EqFloat: case K::NeFloat: {
      auto fused = fused_compare(i, ended);
      if (!fused) return Fail(fused.error());
      return *fused ? Done{} : compare(op.kind);
    }
    case K::DivInt: case K::DivFloat: {
      // Both operands as floats, one IEEE division; a zero divisor (of either sign) leaves.
      if (auto ok = need(2); !ok) return ok;
      const Operand y = stack[top], x = stack[top - 1];
      stack.resize(top - 1);
      load_float(Xmm::xmm1, y, top);
      load_float(Xmm::xmm0, x, top - 1);
      as.movq(Reg::rax, Xmm::xmm1);
      as.alu(Alu::Add, Reg::rax, Reg::rax);
      as.jcc(Cond::E, side_exit);
      as.sse(Sse::Div, Xmm::xmm0, Xmm::xmm1);
      push_float(Xmm::xmm0);
      return {};
    }
    case K::PowFloat: {
      // Only a constant float exponent: whether it is fractional is known here.
      if (auto ok = need(2); !ok) return ok;
      const Operand y = stack[top], x = stack[top - 1];
      if (!y.is_float || y.where != Operand::Where::Constant) return Fail(fmt::format(msg::kFirstTierOp, "PowFloat"));
      double e = 0;
      std::memcpy(&e, &y.bits, sizeof e);
      stack.resize(top - 1);
      load_float(Xmm::xmm0, x, top - 1);
      if (std::fabs(e) < INFINITY && std::floor(e) != e) {
        // A negative base to a fractional power is a complex number there.
        as.xorpd(Xmm::xmm1, Xmm::xmm1);
        as.ucomisd(Xmm::xmm1, Xmm::xmm0);
        as.jcc(Cond::A, side_exit);
      }
      load_float(Xmm::xmm1, y, top);
      homes_to_frame();
      as.mov(Reg::rax, static_cast<int64_t>(reinterpret_cast<uintptr_t>(&pow_float)));
      as.call(Reg::rax);
      frame_to_homes();
      push_float(Xmm::xmm0);
      return {};
    }
    case K::AndInt: case K::OrInt: case K::XorInt: {
      if (auto ok = need(2); !ok) return ok;
      const Operand y = stack[top], x = stack[top - 1];
      if (x.is_float || y.is_float) return Fail(fmt::format(msg::kFloatOperand, "a bitwise operation"));
      stack.resize(top - 1);
      load_bits(Reg::rax, x, top - 1);
      load_bits(Reg::rcx, y, top);
      as.alu(op.kind == K::AndInt ? Alu::And : op.kind == K::OrInt ? Alu::Or : Alu::Xor, Reg::rax, Reg::rcx);
      push_int(Reg::rax);
      return {};
    }
    case K::NotInt: {
      if (auto ok = need(1); !ok) return ok;
      const Operand x = stack[top];
      if (x.is_float) return Fail(fmt::format(msg::kFloatOperand, "NotInt"));
      stack.pop_back();
      load_bits(Reg::rax, x, top);
      as.not_(Reg::rax);
      push_int(Reg::rax);
      return {};
    }
    case K::AbsInt: {
      if (auto ok = need(1); !ok) return ok;
      const Operand x = stack[top];
      if (x.is_float) return Fail(fmt::format(msg::kFirstTierOp, "AbsInt of a float"));
      stack.pop_back();
      load_bits(Reg::rax, x, top);
      const Label positive = as.new_label();
      as.test(Reg::rax, Reg::rax);
      as.jcc(Cond::NS, positive);
      as.neg(Reg::rax);
      as.bind(positive);
      // abs(-2^46) is no small integer; abs(-2^63) no 64-bit one.
      if (opts.wide_ints) {
        as.test(Reg::rax, Reg::rax);
        as.jcc(Cond::S, side_exit);
      } else {
        as.mov(Reg::rcx, kTierSmallMax);
        as.alu(Alu::Cmp, Reg::rax, Reg::rcx);
        as.jcc(Cond::G, side_exit);
      }
      push_int(Reg::rax);
      return {};
    }
    case K::MinInt: case K::MaxInt: {
      if (auto ok = need(2); !ok) return ok;
      const Operand y = stack[top], x = stack[top - 1];
      if (x.is_float || y.is_float) return Fail(fmt::format(msg::kFirstTierOp, "MinInt/MaxInt of a float"));
      stack.resize(top - 1);
      load_bits(Reg::rax, x, top - 1);
      load_bits(Reg::rcx, y, top);
      // Of equal values the first wins, as in the builtins.
      as.alu(Alu::Cmp, Reg::rcx, Reg::rax);
      as.cmov(op.kind == K::MinInt ? Cond::L : Cond::G, Reg::rax, Reg::rcx);
      push_int(Reg::rax);
      return {};
    }
    case K::MinFloat: case K::MaxFloat: {
      if (auto ok = need(2); !ok) return ok;
      const Operand y = stack[top], x = stack[top - 1];
      if (!x.is_float || !y.is_float) return Fail(fmt::format(msg::kNotAFloatOperand, trace_op_kind_name(op.kind)));
      stack.resize(top - 1);
      load_float(Xmm::xmm0, x, top - 1);
      load_float(Xmm::xmm1, y, top);
      // The second only when it compares less (greater): of equal values the first wins, and a
      // NaN second never does.
      const Label keep = as.new_label();
      if (op.kind == K::MinFloat) as.ucomisd(Xmm::xmm0, Xmm::xmm1);
      else as.ucomisd(Xmm::xmm1, Xmm::xmm0);
      as.jcc(Cond::BE, keep);
      as.movq(Reg::rax, Xmm::xmm1);
      as.movq(Xmm::xmm0, Reg::rax);
      as.bind(keep);
      push_float(Xmm::xmm0);
      return {};
    }
    case K::AbsFloat: {
      if (auto ok = need(1); !ok) return ok;
      const Operand x = stack[top];
      if (!x.is_float) return Fail(fmt::format(msg::kNotAFloatOperand, "AbsFloat"));
      stack.pop_back();
      load_bits(Reg::rax, x, top);
      as.mov(Reg::rcx, INT64_MAX);
      as.alu(Alu::And, Reg::rax, Reg::rcx);
      as.mov(frame_word(top), Reg::rax);
      stack.push_back(Operand{Operand::Where::Frame, true});
      return {};
    }
    case K::BoolInt: {
      if (auto ok = need(1); !ok) return ok;
      const Operand x = stack[top];
      stack.pop_back();
      load_truth(x, top);
      push_int(Reg::rax);
      return {};
    }
    case K::RoundInt: case K::IntCastInt: return need(1);
    case K::CallBuiltinPure: {
      if (auto ok = need(op.arg2); !ok) return ok;
      if (op.arg != 0 || op.arg2 != 1) return Fail(fmt::format(msg::kUnknownBuiltin, op.arg, op.arg2));
      const Operand x = stack[top];
      stack.pop_back();
      load_float(Xmm::xmm0, x, top);  // float() of an integer or a float, exactly
      push_float(Xmm::xmm0);
      return {};
    }
    case K::GuardInt: case K::GuardFloat: case K::GuardNameValue: return {};
    case K::GuardTrue: case K::GuardFalse: {
      if (auto ok = need(1); !ok) return ok;
      const Operand v = stack[top];
      // An integer constant (a fused compare's known result) needs no test.
      const bool known = v.where == Operand::Where::Constant && !v.is_float;
      if (!known) load_truth(v, top);
      Label cont = side_exit;
      if (i + 1 < n) {
        if (auto ok = branch_args(a.block_of[i + 1], "Stack height mismatch at branch target"); !ok) return ok;
        cont = block_target(a.block_of[i + 1]);
      }
      if (!known) {
        as.test(Reg::rax, Reg::rax);
        as.jcc(op.kind == K::GuardTrue ? Cond::E : Cond::NE, side_exit);
      } else if ((v.bits != 0) != (op.kind == K::GuardTrue)) {
        cont = side_exit;
      }
      as.jmp(cont);
      ended = true;
      return {};
    }
    case K::Jump: {
      const std::optional<std::size_t> to = block_at(op.arg);
      if (!to) {
        as.jmp(normal_exit);
      } else {
        const std::size_t target = a.block_of[*to];
        if (auto ok = branch_args(target, "Stack height mismatch at jump"); !ok) return ok;
        if (target != 0 && target <= a.block_of[i]) {
          // The way back of an inner loop counts towards the poll exit as a pass does.
          as.alu(Alu::Sub, kPasses, 1);
          as.jcc(Cond::E, poll_exit);
        }
        as.jmp(block_target(target));
      }
      ended = true;
      return {};
    }
    case K::JumpIfFalse: case K::JumpIfTrue: {
      if (auto ok = need(1); !ok) return ok;
      const Operand c = stack[top];
      stack.pop_back();
      load_truth(c, top);
      as.test(Reg::rax, Reg::rax);  // the moves that materialise the operands keep the flags
      if (auto ok = jump_if(op.kind == K::JumpIfTrue ? Cond::NE : Cond::E, i); !ok) return ok;
      ended = true;
      return {};
    }
    case K::LoopBack: case K::Continue:
      if (!stack.empty()) return Fail(std::string(msg::kHeightLoopHeader));
      as.jmp(pass_start);
      ended = true;
      return {};
    case K::Exit: case K::Break:
      as.jmp(normal_exit);
      ended = true;
      return {};
    case K::Fallback: return Fail(std::string(msg::kHasFallback));
    default: return Fail(fmt::format(msg::kFirstTierOp, trace_op_kind_name(op.kind)));
  }
}

// Executable memory: mapped writable, filled, then made executable (never both at once).
tl::expected<MappedCode, std::string> map_executable(const std::vector<uint8_t>& code) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t size = (code.size() + page - 1) / page * page;
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return Fail(fmt::format(msg::kFirstTierMemory, std::strerror(errno)));
  MappedCode mapped(base, size);
  std::memcpy(base, code.data(), code.size());
  if (mprotect(base, size, PROT_READ | PROT_EXEC) != 0) return Fail(fmt::format(msg::kFirstTierMemory, std::strerror(errno)));
  return mapped;
}

}  // namespace
}  // namespace velmor::jit::x86

namespace velmor::jit {

tl::expected<FirstTierCode, std::string> compile_first_tier(const Trace& trace, const TraceAnalysis& analysis,
                                                            const FirstTierOptions& options) {
  using Fail = tl::unexpected<std::string>;
#if defined(__x86_64__)
  if (trace.kind != TraceKind::Loop) return Fail(std::string(msg::kFirstTierFunction));
  if (options.wide_ints && (!wide_int_unbox() || !wide_int_box())) return Fail(std::string(msg::kFirstTierFunction));
  x86::FirstTier tier(trace, analysis, options);
  auto code = tier.run();
  if (!code) return Fail(code.error());
  auto mapped = x86::map_executable(*code);
  if (!mapped) return Fail(mapped.error());
  FirstTierCode out;
  out.entry = reinterpret_cast<CompiledFn>(mapped->base());
  out.size = code->size();
  out.memory = std::move(*mapped);
  return out;
#else
  (void)trace, (void)analysis, (void)options;
  return Fail(std::string(msg::kFirstTierFunction));
#endif
}

bool first_tier_enabled_by_environment() {
  const char* v = std::getenv("VELMOR_JIT_FIRST_TIER");
  return !v || std::string_view(v) != "0";
}

}  // namespace velmor::jit
