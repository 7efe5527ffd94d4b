/*
 * Decides whether a recorded trace can be compiled, and gathers the facts compiled code relies on:
 * blocks, stack heights, slot types, entry rules, result kind and memo hash. The passes build on
 * one another: jump targets give the blocks, a worklist walk gives the heights of the reachable
 * blocks, and a second walk in block order replays the operations on a stack of kinds. That typing
 * walk pops without checking for an empty stack, so the height walk must come first. Both walks
 * must agree on what an operation takes and leaves. The first broken rule ends the analysis with a
 * message instead of a result.
 */
#include "core/jit/trace_analysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <set>

#include "core/jit/codegen_messages.h"

namespace velmor::jit {
namespace {

using K = TraceOpKind;
using Fail = tl::unexpected<std::string>;

// The range tests below compare these numbers, so they depend on the declaration order of
// TraceOpKind. A kind inserted in the middle of a range would silently join it.
unsigned index_of(K k) { return static_cast<unsigned>(k); }

// Kinds after which control does not simply run on to the next operation. TailCallSelf is among
// them although the block pass opens no new block after it, so operations may follow it inside its
// block; the walks stop at it.
bool ends_block(K k) {
  switch (k) {
    case K::Jump: case K::Break: case K::Continue: case K::JumpIfFalse: case K::JumpIfTrue:
    case K::GuardTrue: case K::GuardFalse: case K::LoopBack: case K::Exit: case K::TailCallSelf:
      return true;
    default:
      return false;
  }
}

// The range runs from AddInt to NeFloat, so it takes in the comparisons, division and modulo as
// well as add, subtract and multiply. Callers that want a narrower group must test for the others
// first.
bool is_binary(K k) { return index_of(k) >= index_of(K::AddInt) && index_of(k) <= index_of(K::NeFloat); }
bool is_compare(K k) {
  return (index_of(k) >= index_of(K::LtInt) && index_of(k) <= index_of(K::NeInt)) ||
         (index_of(k) >= index_of(K::LtFloat) && index_of(k) <= index_of(K::NeFloat));
}

// One value of the typing walk: its kind and where it came from, when that decides a check.
struct Typed {
  // A default Typed is an unknown integer without an origin. Block entry stacks are filled with
  // these, and integer_use refuses them because there is nothing left to which a check could be
  // attached.
  ValueKind kind = ValueKind::IntOrBool;
  // Held as an index into the operations, from which integer_use finds the bytecode position.
  std::optional<std::size_t> const_op;  // a LoadConstInt of 0 or 1
  // A position in trace.locals, not a slot number: with locals {7, 3}, slot 3 has position 1.
  std::optional<std::size_t> slot_pos;  // a LoadLocal of a read-only slot
};

// Used for the wording of the stored-type error.
std::string_view type_name(SlotType t) { return t == SlotType::Float ? "f64" : "i64"; }

}  // namespace

// Feeding one result in as the next seed continues the hash: hashing "ab" and then "cd" gives the
// same number as hashing "abcd" at once. An empty input returns the seed unchanged. The function
// hash at the end is built by such chaining.
uint64_t fnv1a64(const void* data, std::size_t size, uint64_t seed) {
  uint64_t h = seed;
  const auto* p = static_cast<const uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The caller says through function_trace which rules apply; trace.kind is not consulted. The trace
// itself is left untouched, and what a caller must guarantee at run time comes back in the
// analysis, chiefly as entry_rules and integer_constant_pcs.
tl::expected<TraceAnalysis, std::string> analyse_trace(const Trace& trace, bool function_trace) {
  const auto& ops = trace.ops;
  const std::size_t n = ops.size();
  if (n == 0) return Fail(std::string(msg::kNoOperations));
  TraceAnalysis a;

  // Pc map: the first op of each bytecode instruction is its jump target.
  for (std::size_t i = 0; i < n && i < trace.pcs.size(); ++i) a.pc_map.emplace(trace.pcs[i], i);
  // No value means that the bytecode position is not in the trace, and the passes then treat the
  // jump as a way out. Several operations may share a position; emplace keeps the first, so pcs
  // {10, 10, 12} send a jump to 10 to operation 0 and a jump to 12 to operation 2.
  auto target_op = [&](uint64_t pc) -> std::optional<std::size_t> {
    auto it = a.pc_map.find(pc);
    if (it == a.pc_map.end()) return std::nullopt;
    return it->second;
  };

  // Block starts.
  std::set<std::size_t> starts{0};
  for (std::size_t i = 0; i < n; ++i) {
    const K k = ops[i].kind;
    // 40 is the index of Fallback. The kinds from there on open no block, so a control operation
    // added at the end of the enum would be missed here unless this test changes too.
    if (index_of(k) >= 40) continue;
    switch (k) {
      case K::Jump: case K::JumpIfFalse: case K::JumpIfTrue:
        // A jump makes two starts, its target and, through the fallthrough, the operation after
        // it. A target outside the trace makes none.
        if (auto t = target_op(ops[i].arg)) starts.insert(*t);
        [[fallthrough]];
      case K::Break: case K::Continue: case K::LoopBack: case K::Exit: case K::GuardTrue: case K::GuardFalse:
        if (i + 1 < n) starts.insert(i + 1);
        break;
      default:
        break;
    }
  }
  // The set is sorted and free of duplicates, so the blocks cover the operations without gap or
  // overlap. With starts {0, 3, 5} and eight operations they are 0 to 2, 3 to 4 and 5 to 7.
  a.block_of.assign(n, 0);
  {
    std::vector<std::size_t> list(starts.begin(), starts.end());
    for (std::size_t b = 0; b < list.size(); ++b) {
      TraceBlock blk;
      blk.first = list[b];
      blk.last = b + 1 < list.size() ? list[b + 1] - 1 : n - 1;
      for (std::size_t i = blk.first; i <= blk.last; ++i) a.block_of[i] = b;
      a.blocks.push_back(blk);
    }
  }

  // Stack heights.
  std::optional<uint64_t> exit_height;
  std::deque<std::size_t> work;
  // Execution enters with an empty stack. Blocks that the walk does not reach keep an unset
  // height, and the later passes take that as the mark of dead code and skip them.
  a.blocks[0].height = 0;
  work.push_back(0);
  std::string failure;
  // A block is queued when its height is first set, so it is walked once and the loop ends even
  // when jumps go backwards. Later edges are merely compared: one arriving with 2 values where
  // another brought 1 refuses the trace.
  auto record_block = [&](std::size_t b, uint64_t h, std::string_view text) {
    if (!a.blocks[b].height) {
      a.blocks[b].height = h;
      work.push_back(b);
      return true;
    }
    if (*a.blocks[b].height != h) {
      failure = std::string(text);
      return false;
    }
    return true;
  };
  auto record_exit = [&](uint64_t h) {
    // A loop trace leaves with the slots of its pass's start and nothing of its stack, so its
    // ways out may leave at any height (a guard inside an expression, `if` used as a value).
    if (!function_trace) return true;
    // The first exit met fixes the height for the function, and the remaining ones must match it.
    if (!exit_height) exit_height = h;
    else if (*exit_height != h) {
      failure = std::string(msg::kHeightExit);
      return false;
    }
    return true;
  };
  while (!work.empty()) {
    const std::size_t b = work.front();
    work.pop_front();
    const TraceBlock blk = a.blocks[b];
    uint64_t h = *blk.height;
    bool ended = false;
    // Stopping at the ending operation keeps whatever follows a TailCallSelf in the same block
    // from changing the height.
    for (std::size_t i = blk.first; i <= blk.last && !ended; ++i) {
      const TraceOp& op = ops[i];
      // Heights are unsigned, so this test has to precede each subtraction: without it, 0 minus 1
      // would wrap to a huge height instead of reporting an underflow.
      auto need = [&](uint64_t count, std::string_view text) {
        if (h < count) {
          failure = std::string(text);
          return false;
        }
        return true;
      };
      switch (op.kind) {
        case K::LoadConstInt: case K::LoadConstFloat: case K::LoadLocal: ++h; break;
        case K::LoadObjectLocal: ++h; break;
        case K::FieldInt: case K::FieldFloat:
          if (!need(1, msg::kUnderflowUnaryAnalysis)) return Fail(failure);
          break;
        case K::ItemInt: case K::ItemFloat:
          if (!need(2, msg::kUnderflowBinaryAnalysis)) return Fail(failure);
          --h;
          break;
        case K::DupTop:
          if (!need(1, msg::kUnderflowDupAnalysis)) return Fail(failure);
          ++h;
          break;
        case K::StoreLocal: case K::StoreScope: case K::PopTop:
          if (!need(1, msg::kUnderflowAnalysis)) return Fail(failure);
          --h;
          break;
        // These guards look at a slot or a name, not at the stack, so the height stays.
        case K::GuardInt: case K::GuardFloat: case K::GuardNameValue: break;
        case K::AbsInt: case K::RoundInt: case K::IntCastInt: case K::BoolInt: case K::NotInt:
          if (!need(1, msg::kUnderflowUnaryAnalysis)) return Fail(failure);
          break;
        case K::MinInt: case K::MaxInt:
          if (!need(2, msg::kUnderflowMinMaxAnalysis)) return Fail(failure);
          --h;
          break;
        case K::PowInt: case K::PowFloat: case K::FloorDivInt: case K::AndInt: case K::OrInt: case K::XorInt:
        case K::ShlInt: case K::ShrInt:
          if (!need(2, msg::kUnderflowBinaryAnalysis)) return Fail(failure);
          --h;
          break;
        case K::AbsFloat: case K::IntCastFloat: case K::RoundFloat:
          if (!need(1, msg::kUnderflowUnaryAnalysis)) return Fail(failure);
          break;
        case K::RoundFloatDigits: case K::MinFloat: case K::MaxFloat: case K::FloorDivFloat: case K::ModFloat:
          if (!need(2, msg::kUnderflowBinaryAnalysis)) return Fail(failure);
          --h;
          break;
        case K::CallSelf:
          if (!need(op.arg, msg::kUnderflowCallSelfAnalysis)) return Fail(failure);
          // The arguments go and one result comes: a height of 3 with two arguments becomes 2. A
          // call without arguments raises the height by one.
          h = h - op.arg + 1;
          break;
        case K::CallPure:
          if (!need(op.arg2, msg::kUnderflowCallPureAnalysis)) return Fail(failure);
          h = h - op.arg2 + 1;
          break;
        case K::CallBuiltinPure:
          if (!need(op.arg2, msg::kUnderflowBuiltinAnalysis)) return Fail(failure);
          h = h - op.arg2 + 1;
          break;
        // Refused when the walk reaches it, so a Fallback in a block that nothing leads to does
        // not reject the trace.
        case K::Fallback: return Fail(std::string(msg::kHasFallback));
        case K::Jump:
          if (auto t = target_op(op.arg)) {
            if (!record_block(a.block_of[*t], h, msg::kHeightJumpTarget)) return Fail(failure);
          } else if (!record_exit(h)) {
            return Fail(failure);
          }
          ended = true;
          break;
        case K::Break: case K::Exit:
          if (!record_exit(h)) return Fail(failure);
          ended = true;
          break;
        case K::Continue: case K::LoopBack:
          // The next pass starts at block 0 with height 0, so a value left here would have no
          // place in it.
          if (h != 0) return Fail(std::string(msg::kHeightLoopHeader));
          ended = true;
          break;
        case K::JumpIfFalse: case K::JumpIfTrue:
          if (!need(1, msg::kUnderflowBranchAnalysis)) return Fail(failure);
          // The condition is taken before either edge is recorded, so both successors start one
          // value lower. With a height of 2 before the branch, both start at 1.
          --h;
          // A branch that is the last operation has no block to fall into; not jumping then counts
          // as leaving the trace.
          if (i + 1 < n) {
            if (!record_block(a.block_of[i + 1], h, msg::kHeightBlockEntry)) return Fail(failure);
          } else if (!record_exit(h)) {
            return Fail(failure);
          }
          if (auto t = target_op(op.arg)) {
            if (!record_block(a.block_of[*t], h, msg::kHeightBlockEntry)) return Fail(failure);
          } else if (!record_exit(h)) {
            return Fail(failure);
          }
          ended = true;
          break;
        case K::GuardTrue: case K::GuardFalse:
          // The guard reads its condition and leaves it on the stack. The next block therefore
          // starts at the same height, and the typing walk likewise keeps the value.
          if (!need(1, msg::kUnderflowGuardAnalysis)) return Fail(failure);
          if (i + 1 < n && !record_block(a.block_of[i + 1], h, msg::kHeightBlockEntry)) return Fail(failure);
          if (!record_exit(h)) return Fail(failure);
          ended = true;
          break;
        case K::TailCallSelf:
          if (!need(op.arg, msg::kUnderflowTailCallAnalysis)) return Fail(failure);
          h -= op.arg;
          ended = true;
          break;
        default:
          // The arithmetic and comparison kinds arrive here: two operands in, one result out.
          if (is_binary(op.kind)) {
            if (!need(2, msg::kUnderflowBinaryAnalysis)) return Fail(failure);
            --h;
          }
          break;
      }
    }
    // The whole block is scanned rather than its last operation, because a TailCallSelf may stand
    // in the middle. Without an ending operation control runs into the block that follows, or off
    // the end of the trace.
    bool has_end = false;
    for (std::size_t i = blk.first; i <= blk.last; ++i) has_end = has_end || ends_block(ops[i].kind);
    if (!has_end) {
      if (b + 1 < a.blocks.size()) {
        if (!record_block(b + 1, h, msg::kHeightFallthrough)) return Fail(failure);
      } else if (!record_exit(h)) {
        return Fail(failure);
      }
    }
  }
  // Loop traces record no exit height, so theirs is 0, as is that of a function trace in which no
  // exit was reached.
  a.exit_height = exit_height.value_or(0);

  // Slot types: the last guard of a slot decides; a slot without a guard is an integer slot.
  for (std::size_t i = 0; i < trace.locals.size(); ++i) a.slot_index.emplace(trace.locals[i], i);
  // Guards are collected from the whole list, including blocks that are not reachable. A slot has
  // one type for the entire trace, which is why a store of the other type is refused later.
  a.slot_types.assign(trace.locals.size(), SlotType::Int);
  for (const TraceOp& op : ops) {
    if (op.kind != K::GuardInt && op.kind != K::GuardFloat) continue;
    if (auto it = a.slot_index.find(op.arg); it != a.slot_index.end())
      a.slot_types[it->second] = op.kind == K::GuardFloat ? SlotType::Float : SlotType::Int;
  }

  // Written slots (of the reachable blocks) and the refusals that need no typing.
  a.written.assign(trace.locals.size(), false);
  for (const TraceBlock& blk : a.blocks) {
    if (!blk.height) continue;
    for (std::size_t i = blk.first; i <= blk.last; ++i) {
      const TraceOp& op = ops[i];
      switch (op.kind) {
        // The typing walk looks slots up with at(), which throws on a missing key. Refusing
        // unknown slots here, for loads and stores of the reachable blocks, is what makes those
        // lookups succeed.
        case K::StoreLocal:
          if (auto it = a.slot_index.find(op.arg); it != a.slot_index.end()) a.written[it->second] = true;
          else return Fail(fmt::format(msg::kUnknownSlot, op.arg));
          break;
        case K::LoadLocal:
          if (!a.slot_index.contains(op.arg)) return Fail(fmt::format(msg::kUnknownSlot, op.arg));
          break;
        case K::CallPure: return Fail(std::string(msg::kCallPureLeft));
        case K::CallSelf:
          if (!function_trace) return Fail(std::string(msg::kCallSelfInLoop));
          a.has_self_call = true;
          break;
        case K::TailCallSelf:
          if (!function_trace) return Fail(std::string(msg::kCallSelfInLoop));
          break;
        case K::CallBuiltinPure:
          // The one builtin accepted is id 0 with one argument. The typing walk counts on this
          // when it pops a single value for the call and pushes a float.
          if (op.arg != 0 || op.arg2 != 1) return Fail(fmt::format(msg::kUnknownBuiltin, op.arg, op.arg2));
          break;
        case K::LoadObjectLocal:
          // The container is read from the slot buffer as the loop found it: never a number
          // slot of the trace (which it would write back), never in a function trace.
          if (function_trace) return Fail(std::string(msg::kWordInFunction));
          if (a.slot_index.contains(op.arg)) return Fail(fmt::format(msg::kWordSlotAlsoNumber, op.arg));
          break;
        case K::ItemInt: case K::ItemFloat: case K::FieldInt: case K::FieldFloat:
          if (function_trace) return Fail(std::string(msg::kWordInFunction));
          break;
        default:
          break;
      }
    }
  }
  // Slots numbered below num_params are the parameters. They receive integers, so a float guard on
  // one of them contradicts the calling convention.
  if (function_trace) {
    for (std::size_t i = 0; i < trace.locals.size(); ++i)
      if (trace.locals[i] < trace.num_params && a.slot_types[i] == SlotType::Float)
        return Fail(fmt::format(msg::kFloatParameter, trace.locals[i]));
  }
  // A written integer slot is typed Int at its loads, so it must hold a true integer on entry as
  // well. A slot that is merely read may start as a bool, until integer_use finds a use that would
  // tell the difference and tightens its rule.
  a.entry_rules.resize(trace.locals.size());
  for (std::size_t i = 0; i < trace.locals.size(); ++i)
    a.entry_rules[i] = a.slot_types[i] == SlotType::Float ? EntryRule::Float
                       : a.written[i]                      ? EntryRule::Int
                                                           : EntryRule::IntOrBool;
  if (function_trace)  // the arguments are small integers; the other slots start at 0
    for (auto& rule : a.entry_rules)
      if (rule == EntryRule::IntOrBool) rule = EntryRule::Int;

  // Typing walk: every reachable block from a stack of unknown integers.
  std::set<uint64_t> const_pcs;
  std::optional<ValueKind> result;
  // Asks for a true integer and, where the kind leaves doubt, moves the question to someone who
  // can answer it. A constant 0 or 1 has its bytecode position noted in const_pcs; a read-only
  // slot gets the entry rule Int. For `x & 1` with x merely read, both happen. A Bool, a Float or
  // an unknown value without an origin is refused, and `what` completes the message.
  auto integer_use = [&](const Typed& v, std::string_view what) -> tl::expected<void, std::string> {
    switch (v.kind) {
      case ValueKind::Int: return {};
      case ValueKind::Const01:
        if (v.const_op && *v.const_op < trace.pcs.size()) {
          const_pcs.insert(trace.pcs[*v.const_op]);
          return {};
        }
        break;
      case ValueKind::IntOrBool:
        if (v.slot_pos) {
          a.entry_rules[*v.slot_pos] = EntryRule::Int;
          return {};
        }
        break;
      case ValueKind::Word: return Fail(std::string(msg::kWordMisused));
      default:
        break;
    }
    return Fail(fmt::format(msg::kNotAnInteger, what));
  };
  // A normal exit: a function trace returns its top value, whose kind must be one for all exits.
  auto leave = [&](const std::vector<Typed>& stack) -> tl::expected<void, std::string> {
    if (!function_trace) return {};
    if (stack.empty()) return Fail(std::string(msg::kNoResult));
    const Typed& top = stack.back();
    ValueKind kind = top.kind;
    // A returned value that might be a bool is pinned down as an integer, so an exit returning the
    // constant 1 agrees with one returning 5. A known Bool stays Bool and clashes with either.
    if (kind == ValueKind::Const01 || kind == ValueKind::IntOrBool) {
      if (auto ok = integer_use(top, "returned"); !ok) return Fail(ok.error());
      kind = ValueKind::Int;
    }
    if (result && *result != kind) return Fail(std::string(msg::kMixedResults));
    result = kind;
    return {};
  };
  // The kinds of the values that flow into each block, joined over the edges walked so far. A
  // block that a later block also jumps to starts from unknown integers (its edges are not all
  // walked when it is).
  std::vector<std::optional<std::vector<ValueKind>>> incoming(a.blocks.size());
  std::vector<bool> joins_later(a.blocks.size(), false);
  for (std::size_t i = 0; i < n; ++i) {
    const K k = ops[i].kind;
    if (k != K::Jump && k != K::JumpIfFalse && k != K::JumpIfTrue) continue;
    // A target at or before the jumping block marks a backward edge. Blocks are typed in index
    // order, so such an edge has not been walked when its target is typed.
    if (auto t = target_op(ops[i].arg); t && a.block_of[*t] <= a.block_of[i]) joins_later[a.block_of[*t]] = true;
  }
  auto flow_into = [&](std::size_t b, const std::vector<Typed>& stack) {
    if (b >= incoming.size()) return;
    std::vector<ValueKind> kinds;
    for (const Typed& v : stack)
      kinds.push_back(v.kind == ValueKind::Const01 ? ValueKind::IntOrBool : v.kind);  // its check stays behind
    if (!incoming[b]) {
      incoming[b] = std::move(kinds);
      return;
    }
    // Kinds that differ between two edges fall back to IntOrBool: Int from one side and Bool from
    // the other leave a value that later integer uses refuse, since its origin is lost.
    std::vector<ValueKind>& known = *incoming[b];
    if (known.size() != kinds.size()) {
      known.assign(kinds.size(), ValueKind::IntOrBool);
      return;
    }
    for (std::size_t j = 0; j < kinds.size(); ++j)
      if (known[j] != kinds[j]) known[j] = ValueKind::IntOrBool;
  };
  for (std::size_t b = 0; b < a.blocks.size(); ++b) {
    const TraceBlock& blk = a.blocks[b];
    if (!blk.height) continue;
    std::vector<Typed> stack(*blk.height);
    // The joined kinds are trusted when the edges into the block were walked before it. A Bool is
    // not carried over; it restarts as an unknown integer, which is weaker but still correct.
    if (incoming[b] && !joins_later[b] && incoming[b]->size() == stack.size())
      for (std::size_t j = 0; j < stack.size(); ++j)
        if ((*incoming[b])[j] == ValueKind::Int || (*incoming[b])[j] == ValueKind::Float) stack[j].kind = (*incoming[b])[j];
    auto boundary = [&]() -> tl::expected<void, std::string> {
      for (const Typed& v : stack)
        if (v.kind == ValueKind::Float) return Fail(std::string(msg::kFloatAtBoundary));
      for (const Typed& v : stack)
        if (v.kind == ValueKind::Word) return Fail(std::string(msg::kWordMisused));
      return {};
    };
    // A container word may only be taken by an item read (or dropped): every other pop of one
    // refuses the trace once the op is done.
    bool word_taken = false;
    // No test for an empty stack is needed: the height walk has already proved that these
    // operations find their operands.
    auto pop = [&]() {
      Typed v = stack.back();
      stack.pop_back();
      if (v.kind == ValueKind::Word) word_taken = true;
      return v;
    };
    bool ended = false;
    bool ends = false;
    for (std::size_t i = blk.first; i <= blk.last; ++i) ends = ends || ends_block(ops[i].kind);
    for (std::size_t i = blk.first; i <= blk.last && !ended; ++i) {
      const TraceOp& op = ops[i];
      const K k = op.kind;
      // The flag set by the previous operation is read here, so branches that pop need no word
      // check of their own. The last operation of a block is covered by the same test after the
      // loop.
      if (word_taken) return Fail(std::string(msg::kWordMisused));
      if (k == K::LoadObjectLocal) {
        stack.push_back({ValueKind::Word, {}, {}});
        continue;
      }
      if (k == K::ItemInt || k == K::ItemFloat) {
        // The index lies on top of the container. A flag set by this first pop means that the
        // index itself was a word; the second pop must be a word, and its flag is cleared because
        // this use is allowed.
        const Typed index = pop();
        if (index.kind == ValueKind::Float || word_taken) return Fail(std::string(msg::kWordMisused));
        if (auto ok = integer_use(index, "used as an index"); !ok) return Fail(ok.error());
        if (pop().kind != ValueKind::Word) return Fail(std::string(msg::kWordMisused));
        word_taken = false;
        stack.push_back({k == K::ItemFloat ? ValueKind::Float : ValueKind::Int, {}, {}});
        continue;
      }
      if (k == K::FieldInt || k == K::FieldFloat) {
        if (pop().kind != ValueKind::Word) return Fail(std::string(msg::kWordMisused));
        word_taken = false;
        stack.push_back({k == K::FieldFloat ? ValueKind::Float : ValueKind::Int, {}, {}});
        continue;
      }
      // Handled apart from the general pop so that dropping a container does not raise the flag.
      if (k == K::PopTop && !stack.empty() && stack.back().kind == ValueKind::Word) {
        stack.pop_back();
        continue;
      }
      if (k == K::LoadConstInt) {
        Typed v;
        // In the trace, 0 and 1 could equally be false and true, so they stay Const01 with their
        // operation remembered. A constant such as 5 can be nothing but an integer.
        v.kind = (op.value == 0 || op.value == 1) ? ValueKind::Const01 : ValueKind::Int;
        if (v.kind == ValueKind::Const01) v.const_op = i;
        stack.push_back(v);
      } else if (k == K::LoadConstFloat) {
        stack.push_back({ValueKind::Float, {}, {}});
      } else if (k == K::LoadLocal) {
        const std::size_t pos = a.slot_index.at(op.arg);
        Typed v;
        // A slot tightened by an earlier use is typed Int from then on. An untouched read-only
        // slot carries its position, so that a later use can still tighten it.
        if (a.slot_types[pos] == SlotType::Float) v.kind = ValueKind::Float;
        else if (a.written[pos] || a.entry_rules[pos] == EntryRule::Int) v.kind = ValueKind::Int;
        else v.slot_pos = pos;
        stack.push_back(v);
      } else if (k == K::StoreLocal) {
        const std::size_t pos = a.slot_index.at(op.arg);
        const Typed v = pop();
        const bool is_float = v.kind == ValueKind::Float;
        // There is no conversion on a store: an integer going into a float slot is refused just as
        // a float going into an integer slot is.
        if (is_float != (a.slot_types[pos] == SlotType::Float))
          return Fail(fmt::format(msg::kStoredOtherType, op.arg, type_name(a.slot_types[pos]),
                                  is_float ? "f64" : "i64"));
        if (!is_float)
          if (auto ok = integer_use(v, fmt::format("stored in slot {}", op.arg)); !ok) return Fail(ok.error());
      } else if (k == K::StoreScope || k == K::PopTop) {
        pop();
      } else if (k == K::DupTop) {
        stack.push_back(stack.back());
      } else if (is_compare(k)) {
        pop();
        pop();
        // The operands may be of mixed number kinds. The result is a Bool, which integer_use
        // refuses, so storing a comparison in a slot rejects the trace.
        stack.push_back({ValueKind::Bool, {}, {}});
      } else if (k == K::DivInt || k == K::DivFloat) {
        // True division: a float, whatever the operands (a zero divisor leaves the trace).
        pop();
        pop();
        stack.push_back({ValueKind::Float, {}, {}});
      } else if (k == K::PowInt) {
        // Initialisers run from left to right, so b is the top of the stack, the right operand,
        // and x the left one. For `2 ** 3`, b is 3 and x is 2. Swapping the two would attach the
        // checks and messages to the wrong operand.
        const Typed b = pop(), x = pop();
        if (b.kind == ValueKind::Float || x.kind == ValueKind::Float)
          return Fail(fmt::format(msg::kFloatOperand, trace_op_kind_name(k)));
        if (auto ok = integer_use(x, "raised to a power"); !ok) return Fail(ok.error());
        if (auto ok = integer_use(b, "used as an exponent"); !ok) return Fail(ok.error());
        stack.push_back({ValueKind::Int, {}, {}});
      } else if (k == K::PowFloat) {
        const Typed b = pop(), x = pop();
        if (b.kind != ValueKind::Float)
          if (auto ok = integer_use(b, "used as an exponent"); !ok) return Fail(ok.error());
        if (x.kind != ValueKind::Float)
          if (auto ok = integer_use(x, "raised to a power"); !ok) return Fail(ok.error());
        stack.push_back({ValueKind::Float, {}, {}});
      } else if (k == K::FloorDivInt) {
        // Operands that may be bools are accepted, unlike in the bitwise operations, because the
        // quotient is an integer either way.
        const Typed b = pop(), x = pop();
        if (b.kind == ValueKind::Float || x.kind == ValueKind::Float)
          return Fail(fmt::format(msg::kFloatOperand, trace_op_kind_name(k)));
        stack.push_back({ValueKind::Int, {}, {}});
      } else if (k == K::AndInt || k == K::OrInt || k == K::XorInt || k == K::ShlInt || k == K::ShrInt ||
                 k == K::NotInt) {
        // A bool operand would give a bool (`true & true`), which the trace cannot tell from 1:
        // each operand must be an integer.
        const Typed b = pop();
        const Typed x = k == K::NotInt ? b : pop();
        if (b.kind == ValueKind::Float || x.kind == ValueKind::Float)
          return Fail(fmt::format(msg::kFloatOperand, trace_op_kind_name(k)));
        if (auto ok = integer_use(x, "used in a bitwise operation"); !ok) return Fail(ok.error());
        if (auto ok = integer_use(b, "used in a bitwise operation"); !ok) return Fail(ok.error());
        stack.push_back({ValueKind::Int, {}, {}});
      } else if (k == K::ModInt) {
        const Typed b = pop(), x = pop();
        if (b.kind == ValueKind::Float || x.kind == ValueKind::Float) return Fail(std::string(msg::kFloatModulo));
        stack.push_back({ValueKind::Int, {}, {}});
      } else if (is_binary(k)) {  // add, subtract, multiply (int or float)
        // Comparisons, division and modulo also satisfy is_binary and must be dealt with in the
        // branches above. The result follows the operands, not the operation's name: one float
        // operand makes it a float.
        const Typed b = pop(), x = pop();
        const bool f = b.kind == ValueKind::Float || x.kind == ValueKind::Float;
        stack.push_back({f ? ValueKind::Float : ValueKind::Int, {}, {}});
      } else if (k == K::AbsInt || k == K::RoundInt || k == K::IntCastInt) {
        if (pop().kind == ValueKind::Float) return Fail(fmt::format(msg::kFloatOperand, trace_op_kind_name(k)));
        stack.push_back({ValueKind::Int, {}, {}});
      } else if (k == K::MinInt || k == K::MaxInt) {
        const Typed b = pop(), x = pop();
        if (b.kind == ValueKind::Float || x.kind == ValueKind::Float)
          return Fail(fmt::format(msg::kFloatOperand, trace_op_kind_name(k)));
        // The result is one of the operands unchanged, so a bool may come out. It counts as an
        // integer when both operands are known integers; min(5, x) with an unproved x stays
        // IntOrBool and has no origin left to check.
        const bool ints = b.kind == ValueKind::Int && x.kind == ValueKind::Int;
        stack.push_back({ints ? ValueKind::Int : ValueKind::IntOrBool, {}, {}});
      } else if (k == K::BoolInt) {
        pop();
        stack.push_back({ValueKind::Bool, {}, {}});
      } else if (k == K::CallBuiltinPure) {
        pop();
        stack.push_back({ValueKind::Float, {}, {}});
      } else if (k == K::AbsFloat || k == K::IntCastFloat || k == K::RoundFloat) {
        if (pop().kind != ValueKind::Float) return Fail(fmt::format(msg::kNotAFloatOperand, trace_op_kind_name(k)));
        // The absolute value stays a float, while the other two give integers that need no further
        // check.
        stack.push_back({k == K::AbsFloat ? ValueKind::Float : ValueKind::Int, {}, {}});
      } else if (k == K::MinFloat || k == K::MaxFloat) {
        const Typed b = pop(), x = pop();
        if (b.kind != ValueKind::Float || x.kind != ValueKind::Float)
          return Fail(fmt::format(msg::kNotAFloatOperand, trace_op_kind_name(k)));
        stack.push_back({ValueKind::Float, {}, {}});
      } else if (k == K::RoundFloatDigits) {
        const Typed digits = pop(), x = pop();
        if (digits.kind == ValueKind::Float) return Fail(fmt::format(msg::kFloatOperand, trace_op_kind_name(k)));
        if (x.kind != ValueKind::Float) return Fail(fmt::format(msg::kNotAFloatOperand, trace_op_kind_name(k)));
        if (auto ok = integer_use(digits, "used as a number of digits"); !ok) return Fail(ok.error());
        stack.push_back({ValueKind::Float, {}, {}});
      } else if (k == K::FloorDivFloat || k == K::ModFloat) {
        // A float on at least one side; an integer on the other counts as its float.
        const Typed b = pop(), x = pop();
        if (b.kind != ValueKind::Float && x.kind != ValueKind::Float)
          return Fail(fmt::format(msg::kNotAFloatOperand, trace_op_kind_name(k)));
        for (const Typed* v : {&x, &b})
          if (v->kind != ValueKind::Float)
            if (auto ok = integer_use(*v, "used with a float"); !ok) return Fail(ok.error());
        stack.push_back({ValueKind::Float, {}, {}});
      } else if (k == K::CallSelf || k == K::TailCallSelf) {
        // Arguments become the parameters of the next activation, whose entry rules demand
        // integers, so a constant 0 or 1 passed here is noted like any other integer use.
        for (uint64_t j = 0; j < op.arg; ++j) {
          const Typed v = pop();
          if (v.kind == ValueKind::Float) return Fail(std::string(msg::kFloatArgument));
          if (auto ok = integer_use(v, "passed to a recursive call"); !ok) return Fail(ok.error());
        }
        // The function's own result kind is not yet known, so it is assumed to be an integer. The
        // check after the walk refuses self-calling functions that return something else.
        if (k == K::CallSelf) stack.push_back({ValueKind::Int, {}, {}});
        else ended = true;
      } else if (k == K::Exit || k == K::Break) {
        if (auto ok = leave(stack); !ok) return Fail(ok.error());
        ended = true;
      } else if (k == K::Jump || k == K::JumpIfFalse || k == K::JumpIfTrue) {
        // Any number can serve as the condition, so its kind is not examined. It is removed before
        // the stack flows into the successors.
        if (k != K::Jump) pop();
        if (auto t = target_op(op.arg)) flow_into(a.block_of[*t], stack);
        if (k != K::Jump && i + 1 < n) flow_into(a.block_of[i + 1], stack);
        // Values cross into a trace block (an exit of a loop trace passes none).
        const bool into_block = target_op(op.arg) || (k != K::Jump && i + 1 < n);
        if (into_block)
          if (auto ok = boundary(); !ok) return Fail(ok.error());
        if (k == K::Jump && !target_op(op.arg))
          if (auto ok = leave(stack); !ok) return Fail(ok.error());
        ended = true;
      } else if (k == K::GuardTrue || k == K::GuardFalse) {
        // The condition is still on the stack, so a float condition is refused here whenever
        // another operation follows the guard.
        if (i + 1 < n)
          if (auto ok = boundary(); !ok) return Fail(ok.error());
        if (i + 1 < n) flow_into(a.block_of[i + 1], stack);
        ended = true;
      } else if (k == K::LoopBack || k == K::Continue) {
        ended = true;
      }
    }
    if (word_taken) return Fail(std::string(msg::kWordMisused));
    // The block runs on into the next one, or off the end of the trace, which for a function trace
    // returns the top value as an Exit would.
    if (!ends) {
      if (blk.last + 1 < n)
        if (auto ok = boundary(); !ok) return Fail(ok.error());
      if (blk.last + 1 < n) flow_into(a.block_of[blk.last + 1], stack);
      if (blk.last == n - 1)
        if (auto ok = leave(stack); !ok) return Fail(ok.error());
    }
  }
  if (function_trace) {
    // Self-calls were typed as returning integers. A Bool or Float result would make that
    // assumption false in the blocks already walked.
    if (result == ValueKind::Bool && a.has_self_call) return Fail(std::string(msg::kMixedResults));
    a.result_kind = result.value_or(ValueKind::Int);
    if (result == ValueKind::Float && a.has_self_call) return Fail(std::string(msg::kMixedResults));
  }
  a.integer_constant_pcs.assign(const_pcs.begin(), const_pcs.end());

  if (function_trace) {
    // Walk the control flow from op 0, stopping at self-calls, looking for a way out.
    std::vector<bool> seen(n, false);
    // The walk goes by single operations, and `seen` makes it end on loops. A function with a base
    // case, such as a comparison, a branch and an Exit ahead of the self-call, sets the flag; one
    // that calls itself on every path leaves it false.
    std::vector<std::size_t> todo{0};
    while (!todo.empty() && !a.returns_without_self_call) {
      const std::size_t i = todo.back();
      todo.pop_back();
      if (i >= n) {
        a.returns_without_self_call = true;  // fell off the end: the exit block
        break;
      }
      if (seen[i]) continue;
      seen[i] = true;
      const TraceOp& op = ops[i];
      switch (op.kind) {
        case K::CallSelf: case K::TailCallSelf: case K::LoopBack: case K::Continue: break;
        case K::Exit: case K::Break: a.returns_without_self_call = true; break;
        case K::Jump:
          if (auto t = target_op(op.arg)) todo.push_back(*t);
          else a.returns_without_self_call = true;
          break;
        case K::JumpIfFalse: case K::JumpIfTrue:
          if (auto t = target_op(op.arg)) todo.push_back(*t);
          else a.returns_without_self_call = true;
          todo.push_back(i + 1);
          break;
        case K::GuardTrue: case K::GuardFalse:
          // The failing side of a guard is not counted as a return, and neither is a guard that
          // stands last.
          if (i + 1 < n) todo.push_back(i + 1);
          break;
        default:
          todo.push_back(i + 1);
          break;
      }
    }
  }

  // Memoising is limited to functions that call themselves and take one parameter, so a single
  // argument identifies a result together with the function hash.
  if (function_trace && a.has_self_call && trace.num_params == 1) {
    a.memoised = true;
    std::string key = trace.func_id.value_or("");
    // A trace without a function id starts from 0, and the scope inputs are still mixed in below.
    a.function_hash = trace.func_id ? fnv1a64(key.data(), key.size()) : 0;
    // The scope values the code was compiled for take part: a function that reads a global
    // must not answer from results computed under another value of it.
    for (const ScopeInput& in : trace.scope_inputs) {
      a.function_hash = fnv1a64(in.name.data(), in.name.size(), a.function_hash);
      // The raw bytes of the value are hashed, so the result depends on the byte order of the
      // machine as well as on the order of the scope inputs.
      a.function_hash = fnv1a64(&in.value, sizeof in.value, a.function_hash);
    }
  }
  return a;
}

}  // namespace velmor::jit
