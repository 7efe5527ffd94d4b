// What the code generator learns about a trace before it emits anything: the pc map, the
// blocks and the operand-stack height at the start of each, the exit height, the type of every
// slot, which slots the trace writes, and the kind of every value it stores or returns. The
// analysis refuses every trace whose compiled form could give a program another result than
// the interpreter: a bool that would come back as an integer, a float where an integer op
// stands, a builtin it does not know. It needs no native code generator, so it is tested on
// its own; the generator (codegen_backend.h) only lowers what passed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>
#include <unordered_map>

#include "core/jit/trace.h"

namespace velmor::jit {

// The largest recursion depth a compiled function runs at; one deeper returns -1 at once.
inline constexpr int32_t kMaxCompiledDepth = 10000;

enum class SlotType : uint8_t { Int, Float };

// What a 64-bit value on the operand stack or in a slot stands for in the interpreter:
// an integer, a bool (comparisons), either of the two (a read-only slot that may hold a bool),
// the constant 0 or 1 (a recorded `false`/`true` reads the same as `0`/`1`), a float, or the
// word of a container that only an item read may take (LoadObjectLocal).
enum class ValueKind : uint8_t { Int, Bool, IntOrBool, Const01, Float, Word };

struct TraceBlock {
  std::size_t first = 0;
  std::size_t last = 0;  // inclusive
  std::optional<uint64_t> height;  // none: unreachable, not generated
};

// Where the entry of a slot must be checked before compiled code may run.
enum class EntryRule : uint8_t {
  IntOrBool,  // read-only integer slot: a small integer or a bool (never nil)
  Int,        // written (or copied into a written slot): a small integer only
  Float,      // a float
};

struct TraceAnalysis {
  std::unordered_map<uint64_t, std::size_t> pc_map;  // pc -> first op of that pc
  std::vector<TraceBlock> blocks;
  std::vector<std::size_t> block_of;  // per op
  uint64_t exit_height = 0;  // of a function trace (a loop trace leaves no stack behind)
  // Per entry of the trace's `locals`, in its order.
  std::vector<SlotType> slot_types;
  std::vector<bool> written;
  std::vector<EntryRule> entry_rules;
  std::unordered_map<uint64_t, std::size_t> slot_index;  // slot -> position in `locals`
  // Pcs of LoadConst instructions whose value 0 or 1 the trace stores or returns as an
  // integer: before the code first runs, the constant there must be checked to be an integer
  // (not a bool) in the code the trace came from.
  std::vector<uint64_t> integer_constant_pcs;
  // Function trace: the kind of the returned value (Int, Bool or Float).
  ValueKind result_kind = ValueKind::Int;
  bool has_self_call = false;
  // Function trace: some way from the first op to a return passes no self-call. Without one
  // no compiled call can ever return (each needs a deeper one to), so such a trace is refused.
  bool returns_without_self_call = false;
  // Memoised self-calls: a function trace of one parameter that calls itself.
  bool memoised = false;
  uint64_t function_hash = 0;  // memo key of the function (FNV-1a of func_id and scope inputs)
};

// The analysis of a trace for the given trace kind (function traces when `function_trace`).
// The first problem found is the error text.
tl::expected<TraceAnalysis, std::string> analyse_trace(const Trace& trace, bool function_trace);

// 64-bit FNV-1a.
uint64_t fnv1a64(const void* data, std::size_t size, uint64_t seed = 0xcbf29ce484222325ULL);

}  // namespace velmor::jit
