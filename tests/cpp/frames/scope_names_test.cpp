#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "runtime/frames/scope_names.h"

namespace velmor::vm {
namespace {

std::vector<std::string> keys_of(const ScopeNameMap<int>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

TEST(ScopeNameMapTest, KeepsInsertionOrderAndPositions) {
  ScopeNameMap<int> m;
  EXPECT_TRUE(m.emplace("a", 1));
  EXPECT_TRUE(m.emplace("bb", 2));
  EXPECT_FALSE(m.emplace("a", 9));  // a present name is left alone
  m.insert_or_assign("c", 3);
  m.insert_or_assign("a", 10);  // replaced in place
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"a", "bb", "c"}));
  EXPECT_EQ(m.find("a").value(), 10);
  EXPECT_EQ(m.find("b"), m.end());
  EXPECT_EQ(m.find("bb") - m.begin(), 1);
  m.unordered_erase(m.find("a"));  // the last entry takes the hole
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"c", "bb"}));
  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.find("c"), m.end());
}

// Growing past the scanned size builds the index; removals and refills keep it in step with
// the entries, which a plain map checks after every step.
TEST(ScopeNameMapTest, IndexedLookupsAgreeWithTheEntries) {
  ScopeNameMap<int> m;
  ScopeNameSet set;
  std::map<std::string, int> expected;
  auto check = [&] {
    ASSERT_EQ(m.size(), expected.size());
    for (const auto& [k, v] : expected) {
      auto it = m.find(k);
      ASSERT_NE(it, m.end()) << k;
      EXPECT_EQ(it->first, k);
      EXPECT_EQ(it.value(), v);
      EXPECT_EQ(m.values_container()[static_cast<std::size_t>(it - m.begin())].first, k);
    }
    EXPECT_EQ(m.find("absent"), m.end());
  };
  for (int i = 0; i < 3 * static_cast<int>(kScopeIndexFrom); ++i) {
    const std::string name = "name_" + std::to_string(i);
    m.insert_or_assign(name, i);
    expected[name] = i;
    if (set.find(name) == set.end()) set.insert(name);
    check();
  }
  for (int i = 0; i < 3 * static_cast<int>(kScopeIndexFrom); i += 3) {
    const std::string name = "name_" + std::to_string(i);
    m.unordered_erase(m.find(name));
    expected.erase(name);
    check();
  }
  m.insert_or_assign("name_0", 100);
  expected["name_0"] = 100;
  check();
  EXPECT_EQ(set.size(), 3 * kScopeIndexFrom);
  EXPECT_NE(set.find("name_35"), set.end());
  EXPECT_EQ(set.find("name_36"), set.end());
  EXPECT_EQ(*set.begin(), "name_0");
}

}  // namespace
}  // namespace velmor::vm
