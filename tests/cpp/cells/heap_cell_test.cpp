#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/cells/number_cells.h"
#include "engine/value_word.h"

namespace velmor {
namespace {

TEST(HeapCell, WeakReferenceOutlivesPayload) {
  uint64_t before = live_complex_count.load();
  ComplexCell* c = new_cell<ComplexCell>(1.0, 2.0);
  EXPECT_EQ(live_complex_count.load(), before + 1);
  auto weak = WeakCellRef<ComplexCell>::from(c);
  EXPECT_EQ(cell_weak_count(c), 2);
  {
    auto strong = weak.lock();
    ASSERT_TRUE(strong);
    EXPECT_EQ(cell_strong_count(c), 2);
  }
  release_cell(c);
  EXPECT_EQ(live_complex_count.load(), before);
  EXPECT_FALSE(weak.lock());
}

TEST(HeapCell, BigIntCellTakesOverTheNumber) {
  mpz_t n;
  mpz_init_set_si(n, -5);
  auto cell = CellRef<BigIntCell>::make(n);
  EXPECT_EQ(cell->sign(), -1);
  EXPECT_EQ(mpz_sgn(n), 0);  // the source is left as a fresh zero
  mpz_clear(n);
  uint64_t w = word::encode_pointer(6, cell.get());
  EXPECT_EQ(word::tag_of(w), 6u);
  EXPECT_EQ(word::decode_pointer<BigIntCell>(w), cell.get());
}

// A payload whose cells' memory is kept per thread; it records its destruction.
struct SpareProbe {
  static constexpr bool kSpareCells = true;
  int* destroyed;
  int payload[6] = {};
  explicit SpareProbe(int* d) : destroyed(d) {}
  ~SpareProbe() { ++*destroyed; }
};

// Cells of a spare-kept type: the memory of a cell goes to the next cell only once its last
// weak reference is gone (a weak holder still reads the counts in it), a cell dropped on
// another thread is destroyed there, and a thread's kept memory does not leak the payloads.
TEST(HeapCell, SpareCellsAreReusedOnlyWhenNoReferenceIsLeft) {
  int destroyed = 0;
  SpareProbe* first = new_cell<SpareProbe>(&destroyed);
  auto weak = WeakCellRef<SpareProbe>::from(first);
  release_cell(first);
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(weak.lock());
  // The weak reference still holds the block: a new cell must not land on it.
  SpareProbe* second = new_cell<SpareProbe>(&destroyed);
  EXPECT_NE(second, first);
  EXPECT_EQ(cell_strong_count(second), 1);
  EXPECT_EQ(cell_weak_count(second), 1);
  EXPECT_EQ(cell_weak_count(first), 1);  // the block is intact while the weak holder reads it
  weak = WeakCellRef<SpareProbe>();
  release_cell(second);
  EXPECT_EQ(destroyed, 2);

  // Made here, dropped on other threads and made again there: each thread keeps what it frees.
  std::vector<SpareProbe*> cells;
  for (int i = 0; i < 200; ++i) cells.push_back(new_cell<SpareProbe>(&destroyed));
  std::thread other([&] {
    for (SpareProbe* c : cells) release_cell(c);
    for (int i = 0; i < 200; ++i) {
      SpareProbe* again = new_cell<SpareProbe>(&destroyed);
      EXPECT_EQ(cell_strong_count(again), 1);
      EXPECT_EQ(cell_weak_count(again), 1);
      release_cell(again);
    }
  });
  other.join();
  EXPECT_EQ(destroyed, 2 + 200 + 200);

  if (kSpareBlocksPerSize > 0) {
    // With nothing holding it, the block goes to the next cell made on the thread.
    SpareProbe* third = new_cell<SpareProbe>(&destroyed);
    release_cell(third);
    SpareProbe* fourth = new_cell<SpareProbe>(&destroyed);
    EXPECT_EQ(fourth, third);
    EXPECT_EQ(cell_strong_count(fourth), 1);
    EXPECT_EQ(cell_weak_count(fourth), 1);
    release_cell(fourth);
  }
}

}  // namespace
}  // namespace velmor
