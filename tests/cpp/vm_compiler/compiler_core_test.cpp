// The shared compiler tables (names, slots, stores, finishing) over a small counting constant
// encoding, and the shared pointer that holds finished code.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/vm/arc.h"
#include "core/vm/code_object.h"
#include "core/vm/compiler_core.h"

namespace velmor::vm {
namespace {

// Words with bit 63 set stand for cells; two cells are equal when their low 16 bits are.
struct CountingTraits {
  using Word = uint64_t;
  static inline std::map<Word, int> refs;
  static bool is_cell(Word w) { return w >> 63; }
  static Word make_cell(uint64_t id, uint16_t value) {
    Word w = (uint64_t{1} << 63) | (id << 16) | value;
    refs[w] = 1;
    return w;
  }
  static bool equal(Word a, Word b) {
    if (is_cell(a) && is_cell(b)) return (a & 0xFFFF) == (b & 0xFFFF);
    return a == b;
  }
  static Word retain(Word w) {
    if (is_cell(w)) ++refs.at(w);
    return w;
  }
  static void release(Word w) {
    if (is_cell(w) && --refs.at(w) == 0) refs.erase(w);
  }
  static Word nil() { return 0x7FF9000000000000ULL; }
  static bool is_nil(Word w) { return w == nil(); }
  // Coarse on purpose (many words share a hash), so lookups must still compare.
  static uint64_t hash(Word w) { return (is_cell(w) ? (w & 0xFFFF) : w) % 7; }
};
static_assert(ConstantTraits<CountingTraits>);

using Word = CountingTraits::Word;
using State = CompilerState<CountingTraits>;
using C = OwnedConstant<CountingTraits>;

std::vector<Instruction> code(std::initializer_list<Instruction> l) { return l; }

class CompilerCore : public ::testing::Test {
 protected:
  void TearDown() override { CountingTraits::refs.clear(); }
  State s;
};

TEST_F(CompilerCore, ConstantsAreInternedAndDuplicatesReleased) {
  Word a = CountingTraits::make_cell(1, 42);
  Word dup = CountingTraits::make_cell(2, 42);
  EXPECT_EQ(intern_constant(s, C::adopt(7)), 0u);
  EXPECT_EQ(intern_constant(s, C::adopt(a)), 1u);
  EXPECT_EQ(intern_constant(s, C::adopt(dup)), 1u);
  EXPECT_FALSE(CountingTraits::refs.contains(dup));
  EXPECT_EQ(intern_constant(s, C::adopt(7)), 0u);
  EXPECT_EQ(nil_constant(s), 2u);
  EXPECT_EQ(nil_constant(s), 2u);
  EXPECT_EQ(intern_constant(s, C::adopt(CountingTraits::nil())), 2u);
  EXPECT_EQ(intern_name(s, "x"), 0u);
  EXPECT_EQ(intern_name(s, "y"), 1u);
  EXPECT_EQ(intern_name(s, "x"), 0u);

  auto record = finish_code_object(s);
  EXPECT_TRUE(s.constants.empty());
  EXPECT_EQ(record.constants.size(), 3u);
  EXPECT_EQ(CountingTraits::refs.at(a), 1);
  record.constants.clear();
  EXPECT_TRUE(CountingTraits::refs.empty());
}

// The lookup indices follow the tables when a compiler cuts them back (a loop compiled again)
// or empties them (a reset, a finished code object): a removed entry is never found, and a new
// entry at a reused index is found for what it is.
TEST_F(CompilerCore, LookupsFollowTablesCutBackOrEmptied) {
  for (Word w = 0; w < 1000; ++w) EXPECT_EQ(intern_constant(s, C::adopt(w)), w);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(intern_name(s, "n" + std::to_string(i)), static_cast<uint32_t>(i));
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(declare_local(s, "v" + std::to_string(i)), static_cast<uint64_t>(i));
  for (Word w = 0; w < 1000; ++w) EXPECT_EQ(intern_constant(s, C::adopt(w)), w);

  s.constants.resize(10);
  s.names.resize(10);
  s.varnames.resize(10);
  EXPECT_EQ(intern_constant(s, C::adopt(500)), 10u);
  EXPECT_EQ(intern_constant(s, C::adopt(5)), 5u);
  EXPECT_EQ(intern_constant(s, C::adopt(11)), 11u);
  EXPECT_EQ(nil_constant(s), 12u);
  EXPECT_EQ(intern_name(s, "n500"), 10u);
  EXPECT_EQ(intern_name(s, "n5"), 5u);
  EXPECT_FALSE(find_live_slot(s, "v500").has_value());
  EXPECT_EQ(declare_local(s, "v500"), 10u);
  EXPECT_EQ(find_live_slot(s, "v9"), std::optional<uint64_t>(9));

  // Emptied as a reset does, then filled again.
  s.constants.clear();
  s.names.clear();
  s.varnames.clear();
  EXPECT_EQ(declare_local(s, "w"), 0u);
  EXPECT_EQ(intern_constant(s, C::adopt(5)), 0u);
  EXPECT_EQ(intern_name(s, "n5"), 0u);
  EXPECT_EQ(find_live_slot(s, "w"), std::optional<uint64_t>(0));
  EXPECT_FALSE(find_live_slot(s, "v0").has_value());
  EXPECT_EQ(declare_local(s, "v0"), 1u);
}

// Tables a compiler appends to directly may hold equal entries (and the coarse hash puts 3 and
// 10 on one chain): an interned constant or name is the oldest equal entry, a live slot the
// newest, also after the chain was cut back to its middle.
TEST_F(CompilerCore, EqualEntriesFoundOldestForTablesAndNewestForSlots) {
  for (Word w : {Word{10}, Word{3}, Word{10}, Word{3}}) s.constants.push_back(C::adopt(w));
  s.names = {"a", "b", "a"};
  s.varnames = {"x", "y", "x", "y"};
  EXPECT_EQ(intern_constant(s, C::adopt(3)), 1u);
  EXPECT_EQ(intern_constant(s, C::adopt(10)), 0u);
  EXPECT_EQ(intern_constant(s, C::adopt(17)), 4u);
  EXPECT_EQ(intern_name(s, "a"), 0u);
  EXPECT_EQ(find_live_slot(s, "x"), std::optional<uint64_t>(2));
  EXPECT_EQ(find_live_slot(s, "y"), std::optional<uint64_t>(3));

  s.constants.resize(2);
  s.varnames.resize(3);
  EXPECT_EQ(intern_constant(s, C::adopt(17)), 2u);
  EXPECT_EQ(intern_constant(s, C::adopt(3)), 1u);
  EXPECT_EQ(find_live_slot(s, "y"), std::optional<uint64_t>(1));
  EXPECT_EQ(declare_local(s, "y"), 1u);
  EXPECT_TRUE(has_local_name(s, "x"));
  EXPECT_FALSE(has_local_name(s, "z"));
}

// A small table is scanned and a larger one chained: the same entries are found on either side
// of the size where the index changes form, as the table grows past it, is cut back below it
// and grows past it again. Entries i and i + 10 are equal, so the oldest and the newest differ.
TEST_F(CompilerCore, LookupsAgreeAcrossTheSmallTableSize) {
  for (Word w = 0; w < 20; ++w) s.constants.push_back(C::adopt(w % 10));
  for (int i = 0; i < 20; ++i) s.varnames.push_back("v" + std::to_string(i % 10));
  EXPECT_EQ(intern_constant(s, C::adopt(3)), 3u);
  EXPECT_EQ(find_live_slot(s, "v3"), std::optional<uint64_t>(13));
  for (std::size_t n : {12u, 9u, 8u, 4u}) {
    s.constants.resize(n);
    s.varnames.resize(n);
    EXPECT_EQ(intern_constant(s, C::adopt(1)), 1u) << n;
    EXPECT_EQ(find_live_slot(s, "v1"), std::optional<uint64_t>(n > 11 ? 11 : 1)) << n;
    EXPECT_FALSE(find_live_slot(s, "v" + std::to_string(n)).has_value()) << n;
  }
  // From 4 entries past the small size again.
  for (int i = 0; i < 12; ++i) s.varnames.push_back("w" + std::to_string(i % 6));
  EXPECT_EQ(find_live_slot(s, "w1"), std::optional<uint64_t>(11));
  EXPECT_EQ(find_live_slot(s, "v3"), std::optional<uint64_t>(3));
  EXPECT_EQ(declare_local(s, "v9"), 16u);
  for (Word w = 4; w < 14; ++w) EXPECT_EQ(intern_constant(s, C::adopt(w)), w) << w;
  EXPECT_EQ(intern_constant(s, C::adopt(2)), 2u);
}

// The name hash reads the last bytes of a name in overlapping loads: every byte of every length
// must count (a byte left out makes whole families of names share a chain), and only the name's
// own bytes (a view into a longer text hashes as a copy of it does).
TEST(NameHash, EveryByteCountsAndNothingAroundTheName) {
  for (std::size_t n = 0; n <= 24; ++n) {
    const std::string name(n, 'a');
    const uint64_t h = name_hash(name);
    for (std::size_t at = 0; at < n; ++at) {
      std::string changed = name;
      changed[at] = 'b';
      EXPECT_NE(name_hash(changed), h) << "length " << n << ", byte " << at;
    }
    for (const char* around : {"", "x", "xyzw", "0123456"}) {
      const std::string text = around + name + around;
      EXPECT_EQ(name_hash(std::string_view(text).substr(std::strlen(around), n)), h) << n << " in " << around;
    }
  }
}

// The probes' comparison reads short names in overlapping loads: a difference at any byte, or
// in the length alone, must tell two names apart, and the bytes around a view never count.
TEST(NameHash, SameNameSeesEveryByteAndTheLengthAlone) {
  for (std::size_t n = 0; n <= 24; ++n) {
    const std::string name(n, 'a');
    EXPECT_TRUE(same_name(name, std::string(n, 'a'))) << n;
    EXPECT_FALSE(same_name(name, std::string(n + 1, 'a'))) << n;
    for (std::size_t at = 0; at < n; ++at) {
      std::string changed = name;
      changed[at] = 'b';
      EXPECT_FALSE(same_name(name, changed)) << "length " << n << ", byte " << at;
    }
    const std::string text = "xyzw" + name + "0123456";
    EXPECT_TRUE(same_name(std::string_view(text).substr(4, n), name)) << n;
  }
}

// A large table cut back empties buckets amid runs of others: each cut must leave every remaining
// name found at its index and the cut ones gone, and the table must grow again from there.
TEST_F(CompilerCore, CutsOfALargeTableLeaveTheRestFound) {
  auto name = [](std::size_t i) { return "n" + std::to_string(i); };
  for (std::size_t i = 0; i < 3000; ++i) ASSERT_EQ(intern_name(s, name(i)), i);
  for (std::size_t n : {2999u, 2500u, 1700u, 1699u, 400u, 9u}) {
    s.names.resize(n);
    // A cut name is new again: appended at the end rather than found where it was.
    ASSERT_EQ(intern_name(s, name(n + 200)), n) << n;
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(intern_name(s, name(i)), i) << n;
    for (std::size_t i = n + 1; i < n + 100; ++i) ASSERT_EQ(intern_name(s, name(i + 1000)), i) << n;
    ASSERT_EQ(intern_name(s, name(n + 200)), n) << n;
    s.names.resize(n);
  }
}

TEST_F(CompilerCore, ModuleLevelStoreKeepsSlotAndScope) {
  store_name(s, "x");
  load_name(s, "x");
  EXPECT_EQ(s.instructions, code({{OpCode::DupTop, 0}, {OpCode::StoreLocal, 0}, {OpCode::StoreScope, 0},
                                  {OpCode::LoadLocal, 0}}));
  EXPECT_TRUE(s.scope_read_names.empty());
}

TEST_F(CompilerCore, DeferredModuleStoresSyncOnceAndFlushKeepsTheList) {
  s.defer_module_stores = true;
  store_name(s, "i");
  store_name(s, "i");
  EXPECT_EQ(s.pending_scope_syncs.size(), 1u);
  flush_scope_syncs(s);
  EXPECT_EQ(s.instructions, code({{OpCode::StoreLocal, 0}, {OpCode::StoreLocal, 0}, {OpCode::LoadLocal, 0},
                                  {OpCode::StoreScope, 0}}));
  EXPECT_EQ(s.pending_scope_syncs.size(), 1u);
}

TEST_F(CompilerCore, FunctionStores) {
  s.in_function = true;
  s.depth = 1;
  s.nargs = 1;
  declare_local(s, "p");
  s.scope_read_names.insert("p");
  load_name(s, "g");   // read from the scope chain
  store_name(s, "g");  // so the assignment writes that binding only
  store_name(s, "p");  // a parameter is always a plain local store
  store_name(s, "t");  // a new local
  load_name(s, "t");
  s.scope_read_names.insert("t");
  store_name(s, "t");  // local that is also read by name elsewhere: both
  EXPECT_EQ(s.instructions,
            code({{OpCode::LoadScope, 0}, {OpCode::StoreScope, 0}, {OpCode::StoreLocal, 0}, {OpCode::StoreLocal, 1},
                  {OpCode::LoadLocal, 1}, {OpCode::DupTop, 0}, {OpCode::StoreLocal, 1}, {OpCode::StoreScope, 1}}));
  EXPECT_TRUE(s.scope_read_names.contains("g"));
}

TEST_F(CompilerCore, DeadSlotsAreNeverFoundAgain) {
  EXPECT_EQ(declare_local(s, "x"), 0u);
  EXPECT_EQ(declare_local(s, "x"), 0u);
  s.dead_slots.insert(0);
  EXPECT_EQ(declare_local(s, "x"), 1u);
  s.dead_slots.insert(1);
  s.dead_slots.erase(0);  // slot 0 is live again, but it lies behind the dead newer slot 1
  EXPECT_EQ(declare_local(s, "x"), 2u);
  load_name(s, "x");
  EXPECT_EQ(s.instructions.back(), (Instruction{OpCode::LoadLocal, 2}));

  auto record = finish_code_object(s);
  EXPECT_EQ(record.nlocals, 3u);
  EXPECT_EQ(record.slotmap.at("x"), 2u);
}

TEST_F(CompilerCore, FinishRunsThePeepholeAndKeepsLineTableAligned) {
  s.current_position = 5;
  emit(s, OpCode::LoadConst, 0);
  s.current_position = 9;
  uint64_t j = emit(s, OpCode::Jump);
  emit(s, OpCode::LoadConst, 1);  // unreachable once the jump is patched past it
  patch_jump(s, j);
  emit(s, OpCode::Halt);
  s.name = "f";
  s.nargs = 2;
  auto record = finish_code_object(s);
  EXPECT_EQ(record.bytecode, code({{OpCode::LoadConst, 0}, {OpCode::Jump, 2}, {OpCode::Halt, 0}}));
  EXPECT_EQ(record.line_table, (std::vector<uint32_t>{5, 9, 9}));
  EXPECT_EQ(record.complexity, 3u);
  EXPECT_EQ(record.name, "f");
  EXPECT_EQ(record.nargs, 2u);
  EXPECT_EQ(record.vararg_idx, -1);
  EXPECT_FALSE(record.is_pure);
  EXPECT_FALSE(record.ir_payload);
  // The state keeps its instructions; finishing copies them.
  EXPECT_EQ(s.instructions.size(), 4u);
}

TEST_F(CompilerCore, ForRangeIntPatchRefusesOffsetsBeyond15Bits) {
  uint64_t head = emit(s, OpCode::ForRangeInt, *args::for_range_int(1, 2, true, 0));
  for (int i = 0; i < 0x7FFE; ++i) emit(s, OpCode::Nop);
  ASSERT_TRUE(patch_for_range_int(s, head));
  EXPECT_EQ(s.instructions[head].arg & 0xFFFF, 0x8000u | 0x7FFF);
  emit(s, OpCode::Nop);
  EXPECT_FALSE(patch_for_range_int(s, head));
  EXPECT_EQ(s.instructions[head].arg & 0x7FFF, 0x7FFFu);
}

struct Counted {
  static inline std::atomic<int> alive{0};
  int v;
  explicit Counted(int x) : v(x) { ++alive; }
  ~Counted() { --alive; }
};

TEST(Arc, CountsAndSoleHolderChanges) {
  {
    auto a = make_arc<Counted>(3);
    EXPECT_EQ(a.strong_count(), 1u);
    EXPECT_EQ(a.weak_count(), 0u);
    ASSERT_NE(a.get_mut(), nullptr);
    auto b = a;
    EXPECT_EQ(a.strong_count(), 2u);
    EXPECT_EQ(a.get_mut(), nullptr);
    b.reset();
    auto w = a.downgrade();
    EXPECT_EQ(a.weak_count(), 1u);
    EXPECT_EQ(a.get_mut(), nullptr);  // a weak reference could still see the change
    EXPECT_EQ(w.upgrade()->v, 3);
    a.reset();
    EXPECT_EQ(Counted::alive, 0);  // the value dies with the last strong reference
    EXPECT_FALSE(w.upgrade());
  }
  EXPECT_EQ(Counted::alive, 0);
}

TEST(Arc, SharedAcrossThreads) {
  auto a = make_arc<Counted>(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&a] {
      auto w = a.downgrade();
      for (int i = 0; i < 20000; ++i) {
        Arc<Counted> c = (i & 1) ? a : w.upgrade();
        ASSERT_EQ(c->v, 1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(a.strong_count(), 1u);
  EXPECT_EQ(a.weak_count(), 0u);
  EXPECT_NE(a.get_mut(), nullptr);
}

TEST(CodeObject, PureFlagChangesOnlyForASoleHolder) {
  auto code = make_arc<CodeObjectOf<CountingTraits>>();
  EXPECT_TRUE(set_code_is_pure(code, true));
  EXPECT_TRUE(code->is_pure);
  auto weak = code.downgrade();
  EXPECT_FALSE(set_code_is_pure(code, false));
  EXPECT_TRUE(code->is_pure);
}

TEST(CodeObject, HashIsComputedOnce) {
  CodeObjectOf<CountingTraits> code;
  EXPECT_FALSE(code.code_hash.get());
  std::atomic<int> computed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      EXPECT_EQ(code.code_hash.get_or_init([&] {
        ++computed;
        return uint64_t{77};
      }),
                77u);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(computed, 1);
  EXPECT_EQ(code.code_hash.get(), 77u);
}

}  // namespace
TEST(CodeObject, NameReadsRememberOnlyWhatFitsAndNeverTravelWithACopy) {
  CodeObjectOf<CountingTraits> code;
  code.name_reads.remember(1, 3, 42, 7, true);
  const uint64_t word = code.name_reads.word(1);
  EXPECT_EQ(NameReadCache::stamp_of(word), 42u);
  EXPECT_EQ(NameReadCache::position_of(word), 7u);
  EXPECT_TRUE(NameReadCache::is_self(word));
  EXPECT_EQ(code.name_reads.word(0), 0u);
  EXPECT_EQ(code.name_reads.word(3), 0u);  // past the names

  // Finds a word cannot hold exactly are not remembered: a cut stamp or position could match a
  // later scope or entry.
  code.name_reads.remember(2, 3, NameReadCache::kMaxStamp + 1, 0, false);
  code.name_reads.remember(0, 3, 5, NameReadCache::kMaxPosition + 1, false);
  code.name_reads.remember(3, 3, 5, 0, false);
  EXPECT_EQ(code.name_reads.word(2), 0u);
  EXPECT_EQ(code.name_reads.word(0), 0u);
  code.name_reads.remember(2, 3, NameReadCache::kMaxStamp, NameReadCache::kMaxPosition, false);
  EXPECT_EQ(NameReadCache::stamp_of(code.name_reads.word(2)), NameReadCache::kMaxStamp);
  EXPECT_EQ(NameReadCache::position_of(code.name_reads.word(2)), NameReadCache::kMaxPosition);
  EXPECT_FALSE(NameReadCache::is_self(code.name_reads.word(2)));

  // Copies, moves and assignments may go with other names: they start empty.
  CodeObjectOf<CountingTraits> copy = code;
  EXPECT_EQ(copy.name_reads.word(1), 0u);
  CodeObjectOf<CountingTraits> moved = std::move(copy);
  EXPECT_EQ(moved.name_reads.word(1), 0u);
  moved.name_reads.remember(0, 1, 9, 0, false);
  moved = code;
  EXPECT_EQ(moved.name_reads.word(0), 0u);
  EXPECT_NE(code.name_reads.word(1), 0u);
}

TEST(CodeObject, NameReadsRememberedFromManyThreadsAreWholeWords) {
  CodeObjectOf<CountingTraits> code;
  std::vector<std::thread> threads;
  for (uint32_t t = 1; t <= 8; ++t)
    threads.emplace_back([&code, t] {
      for (int i = 0; i < 2000; ++i) {
        code.name_reads.remember(i % 4, 4, t * 1000, t, t % 2 == 0);
        const uint64_t w = code.name_reads.word(static_cast<uint32_t>((i + 1) % 4));
        if (w == 0) continue;
        const uint64_t owner = NameReadCache::stamp_of(w) / 1000;
        EXPECT_EQ(NameReadCache::stamp_of(w), owner * 1000);
        EXPECT_EQ(NameReadCache::position_of(w), owner);
        EXPECT_EQ(NameReadCache::is_self(w), owner % 2 == 0);
      }
    });
  for (auto& t : threads) t.join();
}

}  // namespace velmor::vm
