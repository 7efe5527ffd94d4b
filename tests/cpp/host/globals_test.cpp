// The Globals map: order under rebinding and both kinds of removal, ownership of the values
// handed back, and borrows that conflict.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_fixture.h"
#include "runtime/value/fatal_error.h"
#include "runtime/value/globals.h"

namespace velmor::testing {
namespace {

using host::Globals;
using host::GlobalsRef;
using vm::small_int;

// Collects the bound names in the map's iteration order, which the tests compare to see how
// rebinding and removal move entries. Reading takes a shared borrow for the length of the loop, so
// a writer must be gone before this is called; the tests therefore close the writer's block first
// or iterate over the writer itself. The remaining tests check how long bound values live and
// which borrows may coexist.
std::vector<std::string> names(const Globals& g) {
  std::vector<std::string> out;
  for (const auto& [name, value] : g.read()) out.push_back(name);
  return out;
}

class GlobalsTest : public HostTest {};

TEST_F(GlobalsTest, RebindingKeepsPositionAndHandsBackTheOldValue) {
  GlobalsRef g = GlobalsRef::make();
  {
    // The block ends this write borrow; the reads after it would be refused otherwise.
    auto w = g->write();
    EXPECT_FALSE(w.bind("a", small_int(1)));
    EXPECT_FALSE(w.bind("b", small_int(2)));
    EXPECT_FALSE(w.bind("c", small_int(3)));
    // Binding a new name returns nothing, while rebinding returns the value it displaced.
    EXPECT_EQ(w.bind("b", small_int(20)), small_int(2));
  }
  EXPECT_EQ(names(*g), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(g->read().lookup("b"), small_int(20));
}

TEST_F(GlobalsTest, RemovalSwapsOrKeepsOrder) {
  struct Case {
    bool ordered;
    std::vector<std::string> after;
  };
  // Removing "a" from a, b, c either moves the last entry into the gap, giving c, b, or shifts the
  // rest up, giving b, c.
  for (const Case& c : {Case{false, {"c", "b"}}, Case{true, {"b", "c"}}}) {
    GlobalsRef g = GlobalsRef::make();
    auto w = g->write();
    w.bind("a", small_int(1));
    w.bind("b", small_int(2));
    w.bind("c", small_int(3));
    auto removed = c.ordered ? w.remove_ordered("a") : w.remove("a");
    EXPECT_EQ(removed, small_int(1));
    EXPECT_FALSE(c.ordered ? w.remove_ordered("zz") : w.remove("zz"));
    std::vector<std::string> seen;
    // Iterates over the writer because names() would need a read borrow while w is alive.
    for (const auto& [name, value] : w) seen.push_back(name);
    EXPECT_EQ(seen, c.after) << "ordered=" << c.ordered;
    EXPECT_EQ(w.size(), 2u);
  }
}

TEST_F(GlobalsTest, TheLastHolderReleasesTheBoundValues) {
  vm::Value text = value_of(pybind11::str("kept by the map"));
  {
    GlobalsRef g = GlobalsRef::make();
    GlobalsRef second = g;
    EXPECT_EQ(g->ref_count(), 2u);
    g->write().bind("t", text);  // ownership moves in
    // Drops one of the two holders; the map and its value must stay reachable through the other.
    g.reset();
    EXPECT_EQ(object_of(*second->read().lookup("t")).cast<std::string>(), "kept by the map");
  }
  // The fixture checks that the handle's slot is gone.
}

TEST_F(GlobalsTest, ConflictingBorrowsAreRefused) {
  GlobalsRef g = GlobalsRef::make();
  {
    auto w = g->write();
    EXPECT_FALSE(g->try_read());
    EXPECT_FALSE(g->try_write());
    // The try_ forms report a conflict with an empty result, the plain forms by throwing.
    EXPECT_THROW(g->read(), vm::FatalError);
    EXPECT_TRUE(g->is_borrowed());
  }
  {
    auto r1 = g->read();
    auto r2 = g->read();  // readers share
    EXPECT_FALSE(g->try_write());
    EXPECT_THROW(g->write(), vm::FatalError);
  }
  EXPECT_FALSE(g->is_borrowed());
  EXPECT_TRUE(g->try_write());
}

}  // namespace
}  // namespace velmor::testing
