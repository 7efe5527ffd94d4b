#include "core/vm/stack_depth.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/vm/instruction_args.h"
#include "core/vm/messages.h"

namespace velmor::vm {

std::optional<InstructionEffect> instruction_stack_effect(const Instruction& ins) {
  const auto a = static_cast<int64_t>(ins.arg);
  auto both = [](int64_t change) { return InstructionEffect{change, change}; };
  switch (ins.op) {
    // The variable rows of the opcode table.
    case OpCode::ForIter: return InstructionEffect{1, -1};  // the item, or the iterator gone at the end
    case OpCode::JumpIfFalseOrPop:
    case OpCode::JumpIfTrueOrPop:
    case OpCode::JumpIfNotNoneOrPop: return InstructionEffect{-1, 0};
    case OpCode::Call:
    case OpCode::TailCall: return both(-a);
    case OpCode::CallMethod: return both(-static_cast<int64_t>(args::call_method_positional(ins.arg)));
    case OpCode::CallKw:
      return both(-static_cast<int64_t>(args::call_kw_positional(ins.arg) + args::call_kw_keywords(ins.arg) + 1));
    case OpCode::BuildList:
    case OpCode::BuildTuple:
    case OpCode::BuildSet:
    case OpCode::BuildSlice:
    case OpCode::BuildString: return both(1 - a);
    case OpCode::BuildDict: return both(1 - 2 * a);
    case OpCode::FormatValue: return both(args::format_value_has_spec(ins.arg) ? -1 : 0);
    case OpCode::UnpackSequence: return both(a - 1);
    case OpCode::UnpackEx:
      return both(static_cast<int64_t>(args::unpack_ex_before(ins.arg) + args::unpack_ex_after(ins.arg)));
    case OpCode::GetItem: return both(ins.arg == args::kGetItemSliceParts ? -3 : -1);
    case OpCode::Broadcast:
      if (ins.arg & (args::kBroadcastNdRecursion | args::kBroadcastNdMap)) return both(-1);
      return both((ins.arg & args::kBroadcastOperand) ? -2 : -1);
    case OpCode::NdRecursion:
    case OpCode::NdMap: return both(ins.arg == args::kNdOneOperand ? 0 : -1);
    case OpCode::MakeStruct:
    case OpCode::MakeTrait: return std::nullopt;
    default: break;
  }
  const StackEffect e = opcode_stack_effect(ins.op);
  if (e.is_variable()) return both(0);  // Exit, Raise: they end the path
  return both(e.pushes - e.pops);
}

namespace {

// The depths at one instruction; -1 in `stack`: not reached yet.
struct Depth {
  int64_t stack = -1;
  int64_t blocks = 0;
  int64_t handlers = 0;
};

}  // namespace

tl::expected<std::optional<CodeDepths>, std::string> compute_code_depths(std::span<const Instruction> code,
                                                                       const DeclarationPops& declaration_pops) {
  const std::size_t n = code.size();
  // The effect of every instruction. A declaration pushes its type; where its constant gives no
  // count it is taken to pop nothing, the most a path can keep.
  std::vector<InstructionEffect> effects(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (std::optional<InstructionEffect> e = instruction_stack_effect(code[k])) {
      effects[k] = *e;
      continue;
    }
    if (!declaration_pops) return std::optional<CodeDepths>();
    const uint64_t pops = std::min<uint64_t>(declaration_pops(code[k]).value_or(0), uint64_t{1} << 40);
    effects[k] = InstructionEffect{1 - static_cast<int64_t>(pops), 1 - static_cast<int64_t>(pops)};
  }
  // No path without a cycle reaches deeper than every push of the code together; a depth past
  // that comes round a loop that adds on every pass. A finally handler may be entered with a
  // returned value kept on top.
  int64_t stack_bound = 0;
  int64_t blocks_bound = 0;
  int64_t handlers_bound = 0;
  for (std::size_t k = 0; k < n; ++k) {
    stack_bound += std::max<int64_t>({0, effects[k].fall, effects[k].jump});
    switch (code[k].op) {
      case OpCode::PushBlock: ++blocks_bound; break;
      case OpCode::SetupFinally: ++stack_bound; [[fallthrough]];
      case OpCode::SetupExcept: ++handlers_bound; break;
      default: break;
    }
  }
  std::vector<Depth> at(n);
  std::vector<std::size_t> work;
  // Paths that meet at two depths are followed with the deeper one; the work this takes is
  // bounded too, so that no code makes the check itself long.
  uint64_t budget = 64 * static_cast<uint64_t>(n) + 1024;
  CodeDepths out;
  auto reach = [&](uint64_t to, Depth d) -> std::optional<std::string> {
    if (to >= n) return std::nullopt;  // the end of the code: the frame finishes
    d.stack = std::max<int64_t>(d.stack, 0);
    d.blocks = std::max<int64_t>(d.blocks, 0);
    d.handlers = std::max<int64_t>(d.handlers, 0);
    Depth& old = at[to];
    if (d.stack <= old.stack && d.blocks <= old.blocks && d.handlers <= old.handlers) return std::nullopt;
    old = {std::max(old.stack, d.stack), std::max(old.blocks, d.blocks), std::max(old.handlers, d.handlers)};
    if (old.stack > stack_bound || budget == 0) return fmt::format(msg::kStackUnbounded, to);
    if (old.blocks > blocks_bound || old.handlers > handlers_bound) return fmt::format(msg::kBlocksUnbounded, to);
    --budget;
    out.max_stack = std::max(out.max_stack, static_cast<uint64_t>(old.stack));
    out.max_blocks = std::max(out.max_blocks, static_cast<uint64_t>(old.blocks));
    out.max_handlers = std::max(out.max_handlers, static_cast<uint64_t>(old.handlers));
    work.push_back(to);
    return std::nullopt;
  };
  if (n == 0) return std::optional<CodeDepths>(out);
  if (auto e = reach(0, Depth{0, 0, 0})) return tl::unexpected(std::move(*e));
  while (!work.empty()) {
    const std::size_t k = work.back();
    work.pop_back();
    const Instruction ins = code[k];
    const InstructionEffect effect = effects[k];
    const Depth here = at[k];
    Depth fall{here.stack + effect.fall, here.blocks, here.handlers};
    Depth jump{here.stack + effect.jump, here.blocks, here.handlers};
    switch (ins.op) {
      case OpCode::PushBlock: ++fall.blocks; break;
      case OpCode::PopBlock: --fall.blocks; break;
      case OpCode::PopHandler: --fall.handlers; break;
      case OpCode::SetupFinally: ++jump.stack; [[fallthrough]];
      case OpCode::SetupExcept: ++fall.handlers; break;
      default: break;
    }
    std::optional<uint64_t> target;
    bool falls = true;
    switch (opcode_flow(ins.op)) {
      case Flow::Jump:
        target = ins.arg;
        falls = false;
        break;
      case Flow::RangeStep:
        target = ins.arg & args::kForRangeStepTargetMask;
        falls = false;
        break;
      case Flow::RangeHead: target = k + (ins.arg & args::kForRangeIntOffsetMask); break;
      case Flow::Branch: target = ins.arg; break;
      case Flow::End: falls = false; break;
      case Flow::Next: break;
    }
    if (target)
      if (auto e = reach(*target, jump)) return tl::unexpected(std::move(*e));
    if (falls)
      if (auto e = reach(k + 1, fall)) return tl::unexpected(std::move(*e));
  }
  return std::optional<CodeDepths>(out);
}

}  // namespace velmor::vm
