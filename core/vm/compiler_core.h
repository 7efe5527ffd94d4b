// The per-function state both compilers build code in, and the table operations every construct
// uses: emitting, patching, interning names and constants, local slots, loading and storing
// names, and turning a finished state into a code record. The constant encoding is a template
// parameter; nothing here knows Python or the engine's cells.
//
// Tables keep first-use order, which is also the order of the indices the instructions use.
// Names, local slots and constants are found through hash indices beside the tables, so a
// program with many of them compiles in time linear in its size.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/vm/closure_patch.h"
#include "core/vm/code_object.h"
#include "core/vm/instruction_args.h"
#include "core/vm/name_hash.h"
#include "core/vm/opcode.h"
#include "core/vm/peephole.h"

namespace velmor::vm {

using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

// A set of local slots, as a flag per slot up to the highest one in it. Slots are dense indices
// into the code's locals, and a function body ends a block nearly always, so a set that
// allocated a node per slot (and freed them at the next function) cost a malloc per body.
class SlotFlags {
 public:
  bool contains(uint64_t slot) const { return slot < flags_.size() && flags_[slot] != 0; }
  void insert(uint64_t slot) {
    if (slot >= flags_.size()) flags_.resize(slot + 1, 0);
    flags_[slot] = 1;
  }
  void erase(uint64_t slot) {
    if (slot < flags_.size()) flags_[slot] = 0;
  }
  // Takes out every slot from `first` on.
  void erase_from(uint64_t first) {
    if (first < flags_.size()) flags_.resize(first);
  }
  void clear() { flags_.clear(); }

 private:
  std::vector<uint8_t> flags_;
};

struct LoopRecord {
  std::optional<uint64_t> continue_target;
  std::vector<uint64_t> break_jumps;
  std::vector<uint64_t> continue_jumps;
  uint64_t finally_depth = 0;
  bool has_iterator = false;
  // How many blocks were open when the loop began: a break or continue closes the ones above.
  uint64_t block_depth = 0;
};

// One protected region being compiled. `Body` is what the compiler keeps of a finally body
// (a copy of the IR node, or a reference to a Python object). `Handler` marks an except
// handler body of a try without a finally clause: an early exit from it clears the exception
// the handler caught, which would otherwise stay current.
template <class Body>
struct FinallyContext {
  enum class Kind : uint8_t { ExceptMarker, Finally, Handler };
  Kind kind = Kind::ExceptMarker;
  Body body{};
  bool in_handler = false;

  static FinallyContext except_marker() { return {}; }
  static FinallyContext finally(Body b) { return {Kind::Finally, std::move(b), false}; }
  static FinallyContext handler() { return {Kind::Handler, Body{}, true}; }
};

// A hash index beside a table that grows at its end and is sometimes cut back or emptied
// directly (a loop compiled again, a reset, a finished code object): entry hash → the chain of
// the entries with that hash, newest first. It follows the table lazily: `sync` first drops the
// indices past the table's end, then indexes the entries it has not seen. So entries are never
// replaced in place, and after a cut the table grows again only through the table operations
// below (which sync first).
//
// The chains are links in an array beside the table, and an open-addressed array of buckets
// holds each hash's newest entry under 32 bits of the hash: indexing an entry allocates nothing
// once the arrays have room, and a state reused for function after function keeps that room
// (most functions have a handful of names, for which a bucket list of their own per hash cost
// more than the rest). A bucket is eight bytes, so that a look-up in a module-sized table, past
// the caches, reads one line for a new entry (a general map read its control bytes and then its
// slot, two lines apart). A table of at most kLinear entries has no buckets: its hashes are
// scanned, which costs less than one probe, and the buckets are built when it outgrows that.
// Chains of more than one entry are rare outside the slots (equal names after a dead slot).
class TableIndex {
 public:
  template <class Table, class HashOf>
  void sync(const Table& table, HashOf&& hash_of) {
    if (hashes_.size() > table.size()) cut(table.size());
    while (hashes_.size() < table.size()) add(hash_of(table[hashes_.size()]));
  }

  // The oldest entry of hash h for which match(index) holds, if any.
  template <class Match>
  [[gnu::always_inline]] std::optional<uint32_t> first_where(uint64_t h, Match&& match) const {
    if (!chained_) {
      for (uint32_t i = 0, n = static_cast<uint32_t>(hashes_.size()); i < n; ++i)
        if (hashes_[i] == h && match(i)) return i;
      return std::nullopt;
    }
    std::optional<uint32_t> oldest;
    for (uint32_t i = newest(h); i != kEnd; i = older_[i])
      if (match(i)) oldest = i;
    return oldest;
  }

  // The newest entry of hash h for which match(index) holds, if any.
  template <class Match>
  std::optional<uint32_t> last_where(uint64_t h, Match&& match) const {
    if (!chained_) {
      for (auto i = static_cast<uint32_t>(hashes_.size()); i-- > 0;)
        if (hashes_[i] == h && match(i)) return i;
      return std::nullopt;
    }
    for (uint32_t i = newest(h); i != kEnd; i = older_[i])
      if (match(i)) return i;
    return std::nullopt;
  }

  // Starts the load of the bucket line for hash h, for a lookup or an add that comes soon.
  void prefetch(uint64_t h) const {
    if (chained_) __builtin_prefetch(&buckets_[home(tag_of(h))]);
  }

  // Indexes the entry just appended at the table's end (the table must be in sync before it).
  void add(uint64_t h) {
    hashes_.push_back(h);
    if (chained_) {
      link(static_cast<uint32_t>(hashes_.size() - 1));
    } else if (hashes_.size() > kLinear) {
      chain_all();
    }
  }

 private:
  static constexpr uint32_t kEnd = UINT32_MAX;
  static constexpr std::size_t kLinear = 8;
  static constexpr std::size_t kFirstBuckets = 64;
  static constexpr std::size_t kKeptBuckets = 1024;

  // The newest entry of a hash under its tag; kEnd marks an empty bucket.
  struct Bucket {
    uint32_t tag;
    uint32_t newest;
  };

  // The high half of the hash spread by a multiply (the hashes of some tables, small ints among
  // the constants, differ mostly in a few bits): the bucket a probe starts at is its top bits, so
  // a grow places a bucket again from its tag alone.
  static uint32_t tag_of(uint64_t h) { return static_cast<uint32_t>((h * 0x9E3779B97F4A7C15ULL) >> 32); }
  std::size_t home(uint32_t tag) const { return static_cast<std::size_t>(tag >> shift_); }
  std::size_t mask() const { return buckets_.size() - 1; }

  // The bucket position of hash h, or of the empty bucket its probe ends at.
  [[gnu::always_inline]] std::size_t position(uint64_t h) const {
    const uint32_t tag = tag_of(h);
    std::size_t p = home(tag);
    for (;; p = (p + 1) & mask()) {
      const Bucket& b = buckets_[p];
      if (b.newest == kEnd || (b.tag == tag && hashes_[b.newest] == h)) return p;
    }
  }

  [[gnu::always_inline]] uint32_t newest(uint64_t h) const { return buckets_[position(h)].newest; }

  // Adds entry i, the newest of the chained ones, to its hash's chain. Inlined by demand: a call
  // per entry costs a module-sized table 2 to 3 M more (straight and constants, 1 MB).
  [[gnu::always_inline]] void link(uint32_t i) {
    if (4 * (used_ + 1) > 3 * buckets_.size()) grow();
    const uint64_t h = hashes_[i];
    Bucket& b = buckets_[position(h)];
    if (b.newest == kEnd) {
      b.tag = tag_of(h);
      ++used_;
    }
    older_.push_back(b.newest);
    b.newest = i;
  }

  // Twice the buckets, every bucket placed again from its tag (the chains stay as they are).
  [[gnu::noinline]] void grow() {
    std::vector<Bucket> old = std::exchange(buckets_, {});
    const std::size_t n = old.empty() ? kFirstBuckets : 2 * old.size();
    buckets_.assign(n, Bucket{0, kEnd});
    shift_ = 32 - static_cast<unsigned>(std::countr_zero(n));
    for (const Bucket& b : old) {
      if (b.newest == kEnd) continue;
      std::size_t p = home(b.tag);
      while (buckets_[p].newest != kEnd) p = (p + 1) & mask();
      buckets_[p] = b;
    }
  }

  [[gnu::noinline]] void chain_all() {
    chained_ = true;
    for (uint32_t i = 0, n = static_cast<uint32_t>(hashes_.size()); i < n; ++i) link(i);
  }

  // Empties bucket p, moving back the later buckets of its run that may stand in its place, so
  // that every probe still meets its hash before an empty bucket.
  void erase_bucket(std::size_t p) {
    for (std::size_t q = (p + 1) & mask();; q = (q + 1) & mask()) {
      if (buckets_[q].newest == kEnd) break;
      const std::size_t want = home(buckets_[q].tag);
      // The bucket at q may move to p when p lies on its probe from `want` to q.
      if (((q - want) & mask()) >= ((q - p) & mask())) {
        buckets_[p] = buckets_[q];
        p = q;
      }
    }
    buckets_[p] = Bucket{0, kEnd};
    --used_;
  }

  void cut(size_t n) {
    if (!chained_) {
      hashes_.erase(hashes_.begin() + static_cast<std::ptrdiff_t>(n), hashes_.end());
      return;
    }
    if (n <= kLinear) {
      chained_ = false;
      // A state reused for many small codes after a large one would clear its buckets each time.
      if (buckets_.size() > kKeptBuckets) {
        buckets_ = {};
      } else {
        std::fill(buckets_.begin(), buckets_.end(), Bucket{0, kEnd});
      }
      used_ = 0;
      hashes_.erase(hashes_.begin() + static_cast<std::ptrdiff_t>(n), hashes_.end());
      older_.clear();
      return;
    }
    while (hashes_.size() > n) {
      // The last entry is the newest of its chain.
      const auto i = static_cast<uint32_t>(hashes_.size() - 1);
      const std::size_t p = position(hashes_.back());
      if (older_[i] == kEnd) {
        erase_bucket(p);
      } else {
        buckets_[p].newest = older_[i];
      }
      hashes_.pop_back();
      older_.pop_back();
    }
  }

  std::vector<Bucket> buckets_;  // a power of two of them, at most three quarters in use, while chained
  std::vector<uint64_t> hashes_;
  std::vector<uint32_t> older_;  // per entry, the next older entry of its hash (kEnd at the end), while chained
  std::size_t used_ = 0;
  unsigned shift_ = 26;
  bool chained_ = false;
};

// The module variables a deferring loop has stored into their slots only, each once with its
// slot, in first-store order; the set beside the list makes the duplicate check cost O(1).
class PendingScopeSyncs {
 public:
  using Entry = std::pair<std::string, uint64_t>;

  // Appends (name, slot) unless the name is already pending.
  void add(std::string_view name, uint64_t slot) {
    if (!names_.emplace(name).second) return;
    entries_.emplace_back(std::string(name), slot);
  }
  void clear() {
    entries_.clear();
    names_.clear();
  }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  NameSet names_;
};

template <ConstantTraits Traits>
struct CompilerState {
  using Constant = OwnedConstant<Traits>;
  using Pattern = BasicVMPattern<Traits>;
  using Word = typename Traits::Word;

  std::vector<Instruction> instructions;
  std::vector<Constant> constants;
  std::vector<std::string> names;
  std::vector<std::string> varnames;
  std::vector<Constant> defaults;
  std::string name{kModuleCodeName};
  std::vector<LoopRecord> loop_stack;
  // The PopBlock argument of every block open at this point of the code, innermost last.
  std::vector<uint32_t> open_blocks;
  std::vector<uint32_t> line_table;
  std::vector<Pattern> patterns;
  std::vector<std::vector<TypeAnnotation>> union_members;
  std::vector<TypeAnnotation> composite_annotations;
  std::vector<TypeAnnotation> generic_annotations;
  PendingScopeSyncs pending_scope_syncs;
  // One list of stored functions per open block (closure_patch.h); the code's own body is the first.
  std::vector<PendingClosures> block_scopes{1};
  // What the functions compiled inside this code read from their scope chains (and whether this
  // code takes its locals as a dict), and what the function compiled last reads.
  ScopeReads closure_reads;
  ScopeReads last_function_reads;
  std::optional<std::string> pending_lambda_name;
  NameSet scope_read_names;
  SlotFlags dead_slots;
  uint64_t nargs = 0;
  uint32_t depth = 0;
  uint32_t current_position = 0;
  bool in_function = false;
  bool value_unused = false;
  bool defer_module_stores = false;
  bool pure_lambda = false;
  // Lookup indices over `names`, `varnames` and `constants`, kept by the table operations below.
  TableIndex name_index;
  TableIndex varname_index;
  TableIndex constant_index;

  uint64_t instruction_count() const { return instructions.size(); }
};

namespace compiler_core_detail {

// emit when either table is full: the growth kept out of line, so that the common case saves no
// registers for it.
template <ConstantTraits Traits>
[[gnu::noinline]] uint64_t emit_growing(CompilerState<Traits>& s, OpCode op, uint32_t arg) {
  s.instructions.push_back({op, arg});
  s.line_table.push_back(s.current_position);
  return s.instructions.size() - 1;
}

}  // namespace compiler_core_detail

// Appends one instruction with the current source position; the result is its index.
template <ConstantTraits Traits>
uint64_t emit(CompilerState<Traits>& s, OpCode op, uint32_t arg = 0) {
  const std::size_t n = s.instructions.size();
  if (n == s.instructions.capacity() || s.line_table.size() == s.line_table.capacity()) [[unlikely]]
    return compiler_core_detail::emit_growing(s, op, arg);
  // Both have room: tells the compiler so, which drops their growth from the inlined appends.
  if (s.instructions.size() == s.instructions.capacity() || s.line_table.size() == s.line_table.capacity())
    __builtin_unreachable();
  s.instructions.push_back({op, arg});
  s.line_table.push_back(s.current_position);
  return n;
}

// A PopBlock for each block opened above `depth`, innermost first: what a break or continue
// emits before it jumps, so that leaving a loop from inside its blocks closes them.
template <ConstantTraits Traits>
void emit_block_exits(CompilerState<Traits>& s, uint64_t depth) {
  for (uint64_t i = s.open_blocks.size(); i > depth; --i) emit(s, OpCode::PopBlock, s.open_blocks[i - 1]);
}

// Points the jump at index i to the next instruction to be emitted.
template <ConstantTraits Traits>
void patch_jump(CompilerState<Traits>& s, uint64_t i) {
  s.instructions.at(i).arg = static_cast<uint32_t>(s.instructions.size());
}

// ForRangeInt keeps its exit as a 15-bit forward offset; false when the body is too long for it
// (nothing is changed then).
template <ConstantTraits Traits>
[[nodiscard]] bool patch_for_range_int(CompilerState<Traits>& s, uint64_t i) {
  Instruction& ins = s.instructions.at(i);
  uint64_t offset = s.instructions.size() - i;
  if (offset > args::kForRangeIntOffsetMask) return false;
  ins.arg = (ins.arg & ~args::kForRangeIntOffsetMask) | static_cast<uint32_t>(offset);
  return true;
}

// The index of the first entry equal to text, appending a copy when there is none.
template <ConstantTraits Traits>
uint32_t intern_name(CompilerState<Traits>& s, std::string_view text) {
  s.name_index.sync(s.names, name_hash);
  const uint64_t h = name_hash(text);
  if (auto i = s.name_index.first_where(h, [&](uint32_t k) { return s.names[k] == text; })) return *i;
  s.names.emplace_back(text);
  s.name_index.add(h);
  return static_cast<uint32_t>(s.names.size() - 1);
}

namespace compiler_core_detail {

template <ConstantTraits Traits>
void sync_constant_index(CompilerState<Traits>& s) {
  s.constant_index.sync(s.constants, [](const OwnedConstant<Traits>& c) { return Traits::hash(c.get()); });
}

}  // namespace compiler_core_detail

// Takes the reference in v; the first equal entry already in the table (Traits::equal) is reused
// and v released. Traits::hash agrees with that equality, so only entries of v's hash are tried,
// in table order.
template <ConstantTraits Traits>
uint32_t intern_constant(CompilerState<Traits>& s, OwnedConstant<Traits> v) {
  compiler_core_detail::sync_constant_index(s);
  const uint64_t h = Traits::hash(v.get());
  if (auto i = s.constant_index.first_where(h, [&](uint32_t k) { return Traits::equal(s.constants[k].get(), v.get()); }))
    return *i;
  s.constants.push_back(std::move(v));
  s.constant_index.add(h);
  return static_cast<uint32_t>(s.constants.size() - 1);
}

// Tables of fewer entries than this stay in the caches between their uses: a prefetch into them
// would cost its hash and win nothing.
inline constexpr std::size_t kPrefetchedTable = 4096;

// Starts the load of the constant index's lines for v (a hint, as prefetch_store).
template <ConstantTraits Traits>
void prefetch_constant(const CompilerState<Traits>& s, typename Traits::Word v) {
  if (s.constants.size() >= kPrefetchedTable) s.constant_index.prefetch(Traits::hash(v));
}

// The first nil word in the table, appended when there is none.
template <ConstantTraits Traits>
uint32_t nil_constant(CompilerState<Traits>& s) {
  compiler_core_detail::sync_constant_index(s);
  const uint64_t h = Traits::hash(Traits::nil());
  if (auto i = s.constant_index.first_where(h, [&](uint32_t k) { return Traits::is_nil(s.constants[k].get()); }))
    return *i;
  s.constants.push_back(OwnedConstant<Traits>::adopt(Traits::nil()));
  s.constant_index.add(h);
  return static_cast<uint32_t>(s.constants.size() - 1);
}

// Whether any slot, live or dead, has the name.
template <ConstantTraits Traits>
bool has_local_name(CompilerState<Traits>& s, std::string_view text) {
  s.varname_index.sync(s.varnames, name_hash);
  return s.varname_index.last_where(name_hash(text), [&](uint32_t k) { return s.varnames[k] == text; }).has_value();
}

// The newest slot of the name when it is still live. An older live slot behind a dead newer one
// is deliberately not found.
template <ConstantTraits Traits>
std::optional<uint64_t> find_live_slot(CompilerState<Traits>& s, std::string_view text) {
  s.varname_index.sync(s.varnames, name_hash);
  auto i = s.varname_index.last_where(name_hash(text), [&](uint32_t k) { return s.varnames[k] == text; });
  if (!i || s.dead_slots.contains(*i)) return std::nullopt;
  return uint64_t{*i};
}

// Starts the loads of the index lines a store of the name reads and writes: its slot, its scope
// name and, for a function, its entry among the block's stored functions. In a module of many
// names those lines are past the caches, and a load started before the value is compiled (a
// function body, mostly) arrives while that work runs instead of stalling the store. A hint
// only: nothing is read or changed.
template <ConstantTraits Traits>
void prefetch_store(const CompilerState<Traits>& s, std::string_view text, bool function) {
  if (s.varnames.size() < kPrefetchedTable && s.names.size() < kPrefetchedTable) return;
  const uint64_t h = name_hash(text);
  s.varname_index.prefetch(h);
  s.name_index.prefetch(h);
  if (function) s.block_scopes.back().prefetch(text);
}

namespace compiler_core_detail {

// A new slot for the name, right after find_live_slot found none (which left the index in sync).
template <ConstantTraits Traits>
uint64_t append_local(CompilerState<Traits>& s, std::string_view text) {
  s.varnames.emplace_back(text);
  s.varname_index.add(name_hash(text));
  return s.varnames.size() - 1;
}

}  // namespace compiler_core_detail

template <ConstantTraits Traits>
uint64_t declare_local(CompilerState<Traits>& s, std::string_view text) {
  if (auto slot = find_live_slot(s, text)) return *slot;
  return compiler_core_detail::append_local(s, text);
}

// Slots are packed into u32 arguments; local tables never come near that size.
inline uint32_t slot_arg(uint64_t slot) { return static_cast<uint32_t>(slot); }

template <ConstantTraits Traits>
void load_name(CompilerState<Traits>& s, std::string_view text) {
  if (auto slot = find_live_slot(s, text)) {
    emit(s, OpCode::LoadLocal, slot_arg(*slot));
    return;
  }
  emit(s, OpCode::LoadScope, intern_name(s, text));
  if (s.in_function) s.scope_read_names.emplace(text);
}

namespace compiler_core_detail {

template <ConstantTraits Traits>
void store_module_level(CompilerState<Traits>& s, std::string_view text, uint64_t slot) {
  if (!s.defer_module_stores) {
    emit(s, OpCode::DupTop);
    emit(s, OpCode::StoreLocal, slot_arg(slot));
    emit(s, OpCode::StoreScope, intern_name(s, text));
    return;
  }
  emit(s, OpCode::StoreLocal, slot_arg(slot));
  s.pending_scope_syncs.add(text, slot);
}

}  // namespace compiler_core_detail

// Stores the value on top of the stack under the name; every path consumes it. Module code
// keeps a variable both in its slot (fast reads) and in the module scope (seen by functions and
// the host), unless a loop defers the scope write.
template <ConstantTraits Traits>
void store_name(CompilerState<Traits>& s, std::string_view text) {
  if (auto slot = find_live_slot(s, text)) {
    if (*slot < s.nargs) {
      emit(s, OpCode::StoreLocal, slot_arg(*slot));
    } else if (s.depth != 0) {
      if (s.scope_read_names.contains(text)) {
        emit(s, OpCode::DupTop);
        emit(s, OpCode::StoreLocal, slot_arg(*slot));
        emit(s, OpCode::StoreScope, intern_name(s, text));
      } else {
        emit(s, OpCode::StoreLocal, slot_arg(*slot));
      }
    } else {
      compiler_core_detail::store_module_level(s, text, *slot);
    }
    return;
  }
  if (s.depth != 0 && s.scope_read_names.contains(text)) {
    // A function that read the name from its scope chain and then assigns it writes that binding.
    emit(s, OpCode::StoreScope, intern_name(s, text));
    return;
  }
  // The look-up above found no live slot, and nothing since has added one.
  uint64_t slot = compiler_core_detail::append_local(s, text);
  if (s.depth != 0) {
    emit(s, OpCode::StoreLocal, slot_arg(slot));
  } else {
    compiler_core_detail::store_module_level(s, text, slot);
  }
}

template <ConstantTraits Traits>
void flush_scope_syncs(CompilerState<Traits>& s) {
  for (const auto& [text, slot] : s.pending_scope_syncs) {
    emit(s, OpCode::LoadLocal, slot_arg(slot));
    emit(s, OpCode::StoreScope, intern_name(s, text));
  }
}

// The check of one annotation on the value on top of the stack, which stays there. Unknown
// emits nothing, and so does a type parameter (never parsed from a parameter's annotation).
template <ConstantTraits Traits>
void emit_type_check(CompilerState<Traits>& s, const TypeAnnotation& a) {
  switch (a.kind) {
    case AnnotationKind::Unknown:
    case AnnotationKind::TypeParam:
      return;
    case AnnotationKind::Builtin:
      emit(s, OpCode::CheckType, a.number);
      return;
    case AnnotationKind::Named:
      emit(s, OpCode::CheckNominal, intern_name(s, a.name));
      return;
    case AnnotationKind::Union:
      s.union_members.push_back(a.args);
      emit(s, OpCode::CheckUnion, static_cast<uint32_t>(s.union_members.size() - 1));
      return;
    case AnnotationKind::Composite:
      s.composite_annotations.push_back(a);
      emit(s, OpCode::CheckComposite, static_cast<uint32_t>(s.composite_annotations.size() - 1));
      return;
    case AnnotationKind::Generic:
      s.generic_annotations.push_back(a);
      emit(s, OpCode::CheckGeneric, static_cast<uint32_t>(s.generic_annotations.size() - 1));
      return;
    case AnnotationKind::Callable:
      emit(s, OpCode::CheckCallable, a.number);
      return;
  }
}

// Builds the code record into c, a record as default-constructed: slot map, peephole pass, and
// the tables. Constants, defaults and patterns move out (the state is left with empty lists);
// the rest is copied. Filling a record where it is to stay spares a move of every table.
template <ConstantTraits Traits>
void finish_code_object_into(CompilerState<Traits>& s, CodeRecord<Traits>& c) {
  c.slotmap.reserve(s.varnames.size());
  for (size_t i = 0; i < s.varnames.size(); ++i) c.slotmap.insert_or_assign(s.varnames[i], i);
  auto [code, lines] = run_peephole(s.instructions, s.line_table);
  c.bytecode = std::move(code);
  c.line_table = std::move(lines);
  c.constants = std::exchange(s.constants, {});
  c.defaults = std::exchange(s.defaults, {});
  c.patterns = std::exchange(s.patterns, {});
  c.names = s.names;
  c.varnames = s.varnames;
  c.name = s.name;
  // Nearly every code has none of these: c's are empty as made, and an assignment of an empty
  // table still costs its call.
  if (!s.union_members.empty()) c.union_members = s.union_members;
  if (!s.composite_annotations.empty()) c.composite_annotations = s.composite_annotations;
  if (!s.generic_annotations.empty()) c.generic_annotations = s.generic_annotations;
  c.nlocals = s.varnames.size();
  c.nargs = s.nargs;
  c.complexity = c.bytecode.size();
}

template <ConstantTraits Traits>
CodeRecord<Traits> finish_code_object(CompilerState<Traits>& s) {
  CodeRecord<Traits> c;
  finish_code_object_into(s, c);
  return c;
}

// Everything a function compiled in s reads from its captured scope chain: its own scope reads
// and those of the functions nested in it.
template <ConstantTraits Traits>
ScopeReads function_scope_reads(const CompilerState<Traits>& s) {
  ScopeReads reads = s.closure_reads;
  if (!s.scope_read_names.empty()) reads.names.insert(s.scope_read_names.begin(), s.scope_read_names.end());
  return reads;
}

// After a nested function's state is done with: its reads count for the enclosing code too.
template <ConstantTraits Traits>
void note_nested_function(CompilerState<Traits>& outer, ScopeReads reads) {
  outer.closure_reads.merge(reads);
  outer.last_function_reads = std::move(reads);
}

// After the function compiled last was stored under name: patches it into the earlier functions
// of the block that read name, and records it for the ones that follow. Module code patches as
// function code does, so that a function sees the functions assigned after it the same way at
// every level; only a function that reads name from its own enclosing scope patches nothing.
template <ConstantTraits Traits>
void patch_block_closures(CompilerState<Traits>& s, std::string_view name) {
  if (s.depth > 0 && s.scope_read_names.contains(name)) return;
  auto slot = find_live_slot(s, name);
  if (!slot) return;
  std::optional<uint32_t> name_index;
  s.block_scopes.back().store(name, *slot, s.last_function_reads, [&](uint64_t earlier) {
    if (!name_index) name_index = intern_name(s, name);
    emit(s, OpCode::LoadLocal, slot_arg(earlier));
    emit(s, OpCode::LoadLocal, slot_arg(*slot));
    emit(s, OpCode::PatchClosure, *name_index);
  });
}

}  // namespace velmor::vm
