#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmor
