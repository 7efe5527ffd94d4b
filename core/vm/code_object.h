// The code object record: one compiled module body, function, lambda or method. Both compilers
// build it through finish_code_object; the constant encoding is a parameter, so the engine's
// pure compiler fills it with PureValue words and the runtime with Value words. A finished
// record is immutable apart from `code_hash` and `is_pure` and is held through an Arc.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/vm/name_hash.h"
#include "core/vm/arc.h"
#include "core/vm/constant.h"
#include "core/vm/once_u64.h"
#include "core/vm/opcode.h"
#include "core/vm/run_bytecode.h"
#include "core/vm/type_annotation.h"
#include "core/vm/vm_pattern.h"

namespace velmor::vm {

inline constexpr std::string_view kModuleCodeName = "<module>";

// Local name → slot; a name declared more than once maps to its last slot.
using SlotMap = std::unordered_map<std::string, uint64_t, NameHash, std::equal_to<>>;
// The binary-encoded IR of a function body, shared by every copy of its code. The bytes follow
// their count of holders and their length in one block of their own: one allocation per
// function, where a shared vector took two (the library's shared arrays round a block up to
// whole control blocks, which costs more bytes than the vector did).
class IrPayload {
 public:
  IrPayload() noexcept = default;
  IrPayload(std::nullptr_t) noexcept {}  // implicit: a null pointer reads as no payload
  IrPayload(const IrPayload& other) noexcept : block_(other.block_) {
    if (block_) block_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  IrPayload(IrPayload&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  IrPayload& operator=(IrPayload other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~IrPayload() { release(); }

  static IrPayload copy_of(std::span<const uint8_t> bytes) {
    void* raw = ::operator new(sizeof(Block) + bytes.size());
    IrPayload out;
    out.block_ = new (raw) Block{{1}, bytes.size()};
    if (!bytes.empty()) std::memcpy(out.block_->bytes(), bytes.data(), bytes.size());
    return out;
  }

  explicit operator bool() const noexcept { return block_ != nullptr; }
  const uint8_t* data() const noexcept { return block_ ? block_->bytes() : nullptr; }
  std::size_t size() const noexcept { return block_ ? block_->size : 0; }
  std::span<const uint8_t> bytes() const noexcept { return {data(), size()}; }
  std::vector<uint8_t> to_vector() const {
    const std::span<const uint8_t> b = bytes();
    return {b.begin(), b.end()};
  }

 private:
  struct Block {
    std::atomic<std::size_t> holders;
    std::size_t size;
    uint8_t* bytes() noexcept { return reinterpret_cast<uint8_t*>(this + 1); }
  };

  void release() noexcept {
    if (block_ && block_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      block_->~Block();
      ::operator delete(static_cast<void*>(block_));
    }
  }

  Block* block_ = nullptr;
};

// Every field of a code object but its hash (the pure compiler's output has no hash).
template <ConstantTraits Traits>
struct CodeRecord {
  using Constant = OwnedConstant<Traits>;
  using Pattern = BasicVMPattern<Traits>;

  std::vector<Instruction> bytecode;
  std::vector<Constant> constants;
  std::vector<std::string> names;
  std::vector<std::string> varnames;
  std::vector<Constant> defaults;
  std::string name{kModuleCodeName};
  std::vector<std::string> freevars;
  std::vector<uint32_t> line_table;
  std::vector<Pattern> patterns;
  std::vector<std::vector<TypeAnnotation>> union_members;
  std::vector<TypeAnnotation> composite_annotations;
  std::vector<TypeAnnotation> generic_annotations;
  SlotMap slotmap;
  uint64_t nlocals = 0;
  uint64_t nargs = 0;
  uint64_t complexity = 0;
  IrPayload ir_payload;
  int32_t vararg_idx = -1;
  bool is_pure = false;
};

// Where each name of one code object was last found by a read of the running VMs: one word per
// name index, packing the stamp of the closure scope the name was found in (a stamp belongs to
// one scope and moves whenever the scope gains, loses or stores a name), the position in that
// scope's table and whether it was a self-binding. A word is written and read whole, so VMs on
// other threads running the same code never see half of another's entry. The table is made on
// the first word remembered; copies and assignments start empty (the names they go with may
// differ), and nothing of it is written out with the code.
class NameReadCache {
 public:
  static constexpr unsigned kStampShift = 16;
  static constexpr uint64_t kMaxStamp = (uint64_t{1} << (64 - kStampShift)) - 1;
  static constexpr uint32_t kMaxPosition = (1u << (kStampShift - 1)) - 1;

  NameReadCache() = default;
  NameReadCache(const NameReadCache&) noexcept {}
  NameReadCache& operator=(const NameReadCache&) noexcept {
    clear();
    return *this;
  }
  ~NameReadCache() { clear(); }

  // The word remembered for the name, 0 when none.
  uint64_t word(uint32_t name_index) const noexcept {
    const Table* t = table_.load(std::memory_order_acquire);
    if (!t || name_index >= t->size) return 0;
    return t->words()[name_index].load(std::memory_order_relaxed);
  }
  static uint64_t pack(uint64_t stamp, uint32_t position, bool self) noexcept {
    return (stamp << kStampShift) | (uint64_t{position} << 1) | (self ? 1u : 0u);
  }
  static uint64_t stamp_of(uint64_t word) noexcept { return word >> kStampShift; }
  static uint32_t position_of(uint64_t word) noexcept {
    return static_cast<uint32_t>(word & ((uint64_t{1} << kStampShift) - 1)) >> 1;
  }
  static bool is_self(uint64_t word) noexcept { return (word & 1u) != 0; }

  // Remembers a find; `names` is the code's count of names. Finds that do not fit a word are
  // not remembered.
  void remember(uint32_t name_index, std::size_t names, uint64_t stamp, uint32_t position, bool self) {
    if (name_index >= names || stamp == 0 || stamp > kMaxStamp || position > kMaxPosition) return;
    Table* t = table_.load(std::memory_order_acquire);
    if (!t) {
      Table* made = Table::make(names);
      if (table_.compare_exchange_strong(t, made, std::memory_order_acq_rel, std::memory_order_acquire)) t = made;
      else Table::destroy(made);
    }
    if (name_index < t->size) t->words()[name_index].store(pack(stamp, position, self), std::memory_order_relaxed);
  }

 private:
  struct Table {
    std::size_t size;
    std::atomic<uint64_t>* words() noexcept { return reinterpret_cast<std::atomic<uint64_t>*>(this + 1); }
    const std::atomic<uint64_t>* words() const noexcept {
      return reinterpret_cast<const std::atomic<uint64_t>*>(this + 1);
    }
    static Table* make(std::size_t n) {
      void* raw = ::operator new(sizeof(Table) + n * sizeof(std::atomic<uint64_t>));
      Table* t = new (raw) Table{n};
      for (std::size_t i = 0; i < n; ++i) new (&t->words()[i]) std::atomic<uint64_t>(0);
      return t;
    }
    static void destroy(Table* t) noexcept { ::operator delete(static_cast<void*>(t)); }
  };
  static_assert(sizeof(Table) == sizeof(std::atomic<uint64_t>));

  void clear() noexcept {
    if (Table* t = table_.exchange(nullptr, std::memory_order_acq_rel)) Table::destroy(t);
  }

  std::atomic<Table*> table_{nullptr};
};

// A number no other code object of the process has had, so that a cache entry naming a code
// object by it cannot be taken for a later object made at the same address. Copies and
// assignments take a new number (they start with empty caches).
class CodeSerial {
 public:
  CodeSerial() noexcept : value_(next()) {}
  CodeSerial(const CodeSerial&) noexcept : value_(next()) {}
  CodeSerial& operator=(const CodeSerial&) noexcept {
    value_ = next();
    return *this;
  }
  uint64_t value() const noexcept { return value_; }

 private:
  static uint64_t next() noexcept {
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  uint64_t value_;
};

// What a VM's tracing JIT found it has nothing more to do for in one code object: its calls,
// and every loop head in it. A mark is the quiet stamp of the JIT that set it; stamps are unique
// in the process and a JIT takes a new one whenever its answers may go stale, so a stale mark or
// another VM's never matches. The dispatch loop reads a mark with one compare per loop pass or
// call. Copies start unmarked; never serialised. Relaxed atomics: a mark only saves the JIT's
// hooks a lookup of their own, it orders nothing. Beside the mark of all heads, each head can be
// marked alone, in one of a few places chosen by its pc: loops that settled while another loop
// of their code never does (it keeps being rejected, or is never reached) cost the same one
// compare. Two heads sharing a place take it in turn, as one place did for every head before.
class JitQuietMarks {
 public:
  JitQuietMarks() noexcept = default;
  JitQuietMarks(const JitQuietMarks&) noexcept {}
  JitQuietMarks& operator=(const JitQuietMarks&) noexcept {
    calls_.store(0, std::memory_order_relaxed);
    heads_.store(0, std::memory_order_relaxed);
    for (std::atomic<uint64_t>& h : head_) h.store(0, std::memory_order_relaxed);
    return *this;
  }
  bool calls_quiet(uint64_t stamp) const noexcept { return calls_.load(std::memory_order_relaxed) == stamp; }
  bool heads_quiet(uint64_t stamp) const noexcept { return heads_.load(std::memory_order_relaxed) == stamp; }
  void mark_calls(uint64_t stamp) const noexcept { calls_.store(stamp, std::memory_order_relaxed); }
  void mark_heads(uint64_t stamp) const noexcept { heads_.store(stamp, std::memory_order_relaxed); }
  // One head, by its pc, in one word with the stamp (no mark for a stamp or pc too large for it).
  bool head_quiet(uint64_t stamp, uint64_t pc) const noexcept {
    return head_[pc % kHeadPlaces].load(std::memory_order_relaxed) == head_word(stamp, pc);
  }
  void mark_head(uint64_t stamp, uint64_t pc) const noexcept {
    if (stamp < (uint64_t{1} << (64 - kHeadPcBits)) && pc < (uint64_t{1} << kHeadPcBits))
      head_[pc % kHeadPlaces].store(head_word(stamp, pc), std::memory_order_relaxed);
  }

 private:
  static constexpr unsigned kHeadPcBits = 24;
  static constexpr std::size_t kHeadPlaces = 8;
  static constexpr uint64_t head_word(uint64_t stamp, uint64_t pc) noexcept { return (stamp << kHeadPcBits) | pc; }

  mutable std::atomic<uint64_t> calls_{0};
  mutable std::atomic<uint64_t> heads_{0};
  // head_word of a quiet head in each place; 0 is none (stamps start at 1).
  mutable std::array<std::atomic<uint64_t>, kHeadPlaces> head_{};
};

template <ConstantTraits Traits>
struct CodeObjectOf : CodeRecord<Traits> {
  // Filled by its first user (the JIT), at most once.
  OnceU64 code_hash;

  CodeObjectOf() = default;
  explicit CodeObjectOf(CodeRecord<Traits>&& record) : CodeRecord<Traits>(std::move(record)) {}

  // Reads of closure-scope names (LoadScope); never serialised.
  NameReadCache name_reads;
  // The instructions as the dispatch loop runs them (made by the first run); never serialised.
  RunBytecode run_bytecode;
  // Names this object in the VMs' name caches; never serialised.
  CodeSerial serial;
  // What the running VM's JIT has settled here (loop heads, calls).
  JitQuietMarks jit_quiet;
};

// Marks a shared code object pure or not. Only a sole holder (one strong reference, no weak
// one) may change it; otherwise nothing changes and the result is false.
template <ConstantTraits Traits>
bool set_code_is_pure(Arc<CodeObjectOf<Traits>>& code, bool pure) {
  if (auto* c = code.get_mut()) {
    c->is_pure = pure;
    return true;
  }
  return false;
}

}  // namespace velmor::vm
