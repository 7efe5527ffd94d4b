// The pure-function registry and the trace inliner.
//
// A trace records a call of a pure function defined in the language as one CallPure op. Before
// the trace is compiled, `inline_pure_calls` replaces such calls by the callee's own operations,
// translated from its bytecode, so that the compiled code needs no call. The registry holds
// what the inliner needs of each pure function; the VM fills it (under the JIT mutex) at each
// call of a pure code object while the JIT is on. Only small, straight-line, integer-only
// callees are inlined; anything else leaves the CallPure in place (which the code generator
// refuses) and the inliner reports why as a text.
//
// How to call it (the compile driver):
//
//     jit::PureFunctionRegistry& registry = state.pure_functions;    // part of the JIT state
//     jit::register_pure_function(registry, func_id, code);         // at a call of pure `code`
//     ...
//     jit::Trace copy = trace;                                       // before code generation
//     if (auto done = jit::inline_pure_calls(registry, copy); !done)
//       /* done.error() is the reason; compile `trace` uninlined */;
//     else /* compile `copy` */;
//
// Every constant of a callee keeps its own entry, at its index in the code object's constant
// table, with a kind: numbers are inlined, any other constant refuses inlining (so a string
// before a number never shifts which constant an index reaches). The ops that replace a call
// carry the call's pc, so `pcs` stays as long as `ops` and lined up with it.
//
// Everything here belongs to one thread at a time (the JIT mutex); nothing takes a lock.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "core/jit/trace.h"
#include "core/vm/code_object.h"
#include "core/vm/name_hash.h"
#include "core/vm/opcode.h"

namespace velmor::jit {

inline constexpr uint64_t kInlineSizeLimit = 20;  // the largest callee (instructions) inlined
inline constexpr uint64_t kInlineMaxDepth = 2;    // the deepest nesting of inlined calls

// Int: a small integer, `bits` its value sign-extended to 64 bits. Float: `bits` the float's
// bit pattern (the NaN float object as 0x7FF8000000000000). Other: nil, bools, strings, big
// integers and every other object; such a constant refuses inlining.
enum class PureConstantKind : uint8_t { Int, Float, Other };

struct PureConstant {
  PureConstantKind kind = PureConstantKind::Other;
  uint64_t bits = 0;
  friend bool operator==(const PureConstant&, const PureConstant&) = default;
};

// What the inliner knows of one pure function: copies of the code object's parts.
struct PureFunction {
  std::vector<vm::Instruction> bytecode;
  std::vector<PureConstant> constants;  // one entry per constant of the code object, same index
  std::vector<std::string> names;
  uint64_t num_params = 0;
  uint64_t size = 0;  // the instruction count
  bool is_pure = false;
};

// func_id ("fn_" + 16 hex digits) -> the function. Entries are shared with running inliners.
using PureFunctionRegistry =
    std::unordered_map<std::string, std::shared_ptr<const PureFunction>, NameHash, NameEqual>;

// The kind of a constant's value word (the VM's word layout: bits 62..51 set mark a tagged word,
// the tag sits in bits 50..47, tag 0 is a 47-bit small integer, tag 4 with bit 32 set is the
// NaN float object; an untagged word is a float).
PureConstant classify_constant_word(uint64_t word);

template <vm::ConstantTraits Traits>
PureFunction make_pure_function(const vm::CodeRecord<Traits>& code) {
  static_assert(sizeof(typename Traits::Word) == 8);
  PureFunction f;
  f.bytecode = code.bytecode;
  f.constants.reserve(code.constants.size());
  for (const auto& c : code.constants) {
    const auto word = c.get();
    uint64_t w = 0;
    std::memcpy(&w, &word, 8);
    f.constants.push_back(classify_constant_word(w));
  }
  f.names = code.names;
  f.num_params = code.nargs;
  f.size = code.bytecode.size();
  f.is_pure = code.is_pure;
  return f;
}

// Enters `f` under func_id, replacing an older entry; a function that is not pure is dropped.
void register_pure_function(PureFunctionRegistry& registry, std::string_view func_id, PureFunction f);

// The registration the VM makes at each call of a pure code object. The function identity
// covers the instructions, name, parameter count and constants, so an entry already present
// under func_id describes this very code and is kept as it is (no copy per call).
template <vm::ConstantTraits Traits>
void register_pure_function(PureFunctionRegistry& registry, std::string_view func_id,
                            const vm::CodeRecord<Traits>& code) {
  if (!code.is_pure || registry.contains(func_id)) return;
  register_pure_function(registry, func_id, make_pure_function(code));
}

// The function registered under func_id unless its size is above size_limit; else null.
std::shared_ptr<const PureFunction> find_pure_function(const PureFunctionRegistry& registry,
                                                       std::string_view func_id, uint64_t size_limit);

// Rewrites `trace.ops` (and `pcs`) with every CallPure it can inline replaced, and adds the new
// slots to `locals`. CallPure of "bool"/1, "abs"/1, "min"/2, "max"/2, "int"/1 and "round"/1
// become the builtin ops. On error the trace is left unchanged and the text says why.
tl::expected<void, std::string> inline_pure_calls(const PureFunctionRegistry& registry, Trace& trace,
                                                  uint64_t size_limit = kInlineSizeLimit,
                                                  uint64_t max_depth = kInlineMaxDepth);

}  // namespace velmor::jit
