// Hot counters and function identity: how often each loop head and function ran, the moment one
// becomes hot (exactly once, at the threshold), and which were compiled and so are never hot
// again. The counter is the core of the VM's own bookkeeping, of the JIT state's and of the
// Python class HotLoopDetector; it takes no lock (its owner serialises access).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/jit/siphash.h"
#include "core/vm/code_object.h"
#include "core/vm/name_hash.h"

namespace velmor::jit {

inline constexpr uint32_t kDefaultHotThreshold = 100;

// (code identity, pc) pairs as keys.
struct PairHash {
  std::size_t operator()(const std::pair<uint64_t, uint64_t>& p) const noexcept {
    return std::hash<uint64_t>{}(p.first * 0x9E3779B97F4A7C15ULL ^ p.second);
  }
};

class HotCounter {
 public:
  explicit HotCounter(uint32_t threshold = kDefaultHotThreshold) : threshold_(threshold) {}

  // Counts one more run of the key; true exactly when this run made it hot.
  bool record_call(std::string_view key);
  void mark_compiled(std::string_view key);
  bool is_hot(std::string_view key) const { return hot_.contains(key); }
  bool is_compiled(std::string_view key) const { return compiled_.contains(key); }
  // Empties every table; keeps the threshold and the code identity.
  void reset();
  // Counts the loop head `pc` of the current code identity.
  bool count_loop_header(uint64_t pc);

  uint32_t threshold() const { return threshold_; }
  void set_threshold(uint32_t t) { threshold_ = t; }
  uint64_t code_identity() const { return code_identity_; }
  void set_code_identity(uint64_t id) { code_identity_ = id; }

  std::size_t tracked() const { return counts_.size(); }
  std::size_t hot_count() const { return hot_.size(); }
  std::size_t compiled_count() const { return compiled_.size(); }
  std::size_t pending_loop_count() const { return pending_loops_.size(); }
  std::unordered_set<std::pair<uint64_t, uint64_t>, PairHash>& pending_loops() { return pending_loops_; }

 private:
  std::unordered_map<std::string, uint32_t, NameHash, NameEqual> counts_;
  std::unordered_set<std::string, NameHash, NameEqual> hot_;
  std::unordered_set<std::string, NameHash, NameEqual> compiled_;
  std::unordered_set<std::pair<uint64_t, uint64_t>, PairHash> pending_loops_;
  uint64_t code_identity_ = 0;
  uint32_t threshold_;
};

// "{code identity}_offset_{pc}", both decimal.
std::string loop_key(uint64_t code_identity, uint64_t pc);
// "fn_" and 16 lowercase hexadecimal digits.
std::string function_key(uint64_t hash);

// The identity of a function's code: SipHash-1-3 under the key 0 over every instruction (opcode
// byte, 32-bit argument little-endian), the name and a 0xFF byte, the parameter count (8 bytes
// little-endian), and then every constant. Constants take part so that two functions that
// differ only in a constant never share compiled code, a loop trace or memoised results (the
// traces embed constants). A number constant counts by value (so the identity is the same in
// every process); any other constant by the hash its table gives it, which for strings and
// objects is their identity: such functions still never share, they only lose the warm start.
template <vm::ConstantTraits Traits>
uint64_t code_identity_hash(const vm::CodeRecord<Traits>& code) {
  SipHasher13 h;
  for (const vm::Instruction& ins : code.bytecode) {
    h.write_u8(static_cast<uint8_t>(ins.op));
    h.write_le(ins.arg, 4);
  }
  h.write_str(code.name);
  h.write_u8(0xFF);
  h.write_le(code.nargs, 8);
  for (const auto& c : code.constants) {
    // A word that is not tagged (bits 62..51 not all set) is a float: count its exact bits, so
    // that 0.0 and -0.0 differ; every other word by the table's hash.
    static_assert(sizeof(typename Traits::Word) == 8);
    const auto word = c.get();
    uint64_t w = 0;
    std::memcpy(&w, &word, 8);
    const bool untagged = (w & 0x7FF8000000000000ULL) != 0x7FF8000000000000ULL;
    h.write_le(untagged ? w : Traits::hash(word), 8);
  }
  return h.finish();
}

// The function key of a code object: its lazily computed code hash as "fn_%016x".
template <class Code>
uint64_t code_hash_of(Code& code) {
  return code.code_hash.get_or_init([&] { return code_identity_hash(code); });
}
template <class Code>
std::string code_function_id(Code& code) {
  return function_key(code_hash_of(code));
}

}  // namespace velmor::jit
