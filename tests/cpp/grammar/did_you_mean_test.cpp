// Did-you-mean ranking: distances, thresholds, ordering and the sentence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/suggest/did_you_mean.h"

namespace velmor::tools {
namespace {

using Names = std::vector<std::string>;

// Distances are in bytes, not characters: the two-byte "\xC3\xA9" against "e" costs one
// replacement and one removal, so 2. A swap of neighbours costs 1, as in "lenght", but swapped
// bytes can't be edited again, which is why "ca" to "abc" is 3 and not 2.
TEST(DidYouMean, EditDistanceCountsBytesAndAdjacentSwaps) {
  struct Case {
    const char* a;
    const char* b;
    uint64_t distance;
  } cases[] = {
      {"", "abc", 3},      {"abc", "", 3},        {"prnt", "print", 1}, {"hello", "help", 2},
      {"ab", "ba", 1},     {"lenght", "length", 1}, {"ca", "abc", 3},  {"\xC3\xA9", "e", 2},
      {"same", "same", 0}, {"kitten", "sitting", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(edit_distance(c.a, c.b), c.distance) << c.a << " / " << c.b;
}

// Fills in the defaults of one result and kSuggestionThreshold, so a test passes a limit or
// threshold only where it matters.
Names suggest(std::string_view query, std::vector<std::string_view> candidates, size_t max = 1,
              double threshold = kSuggestionThreshold) {
  return suggest_similar(query, candidates, max, threshold);
}

// The scores noted here equal one minus the distance over the longer byte length: "prnt" to
// "print" is 1 - 1/5 = 0.8, "hello" to "help" is 1 - 2/5 = 0.6.
TEST(DidYouMean, ThresholdIsInclusive) {
  EXPECT_EQ(suggest("prnt", {"print"}), Names{"print"});  // 0.8
  EXPECT_EQ(suggest("hello", {"help"}), Names{"help"});   // exactly 0.6
  EXPECT_EQ(suggest("ab", {"ba"}), Names{});              // 0.5
  EXPECT_EQ(suggest("lenght", {"length"}), Names{"length"});
  EXPECT_EQ(suggest("\xC3\xA9", {"e"}, 1, 0.0), Names{"e"});  // 0.0 passes a zero threshold only
  EXPECT_EQ(suggest("\xC3\xA9", {"e"}, 1, 0.01), Names{});
}

TEST(DidYouMean, SkipsPrivateAndEmptyNames) {
  // With a threshold of 0.0 no score is too low, so the names are dropped for their leading
  // underscore or emptiness alone.
  EXPECT_EQ(suggest("private", {"_private", "__init__", ""}, 3, 0.0), Names{});
  EXPECT_EQ(suggest("", {"a", "bc"}), Names{});
}

TEST(DidYouMean, RanksByScoreThenByteOrder) {
  // Both names score 1 - 1/3, so byte order decides and the input order is lost. The parentheses
  // around Names keep the macro from splitting at the comma in the braces.
  EXPECT_EQ(suggest("ba_", {"baz", "bar"}, 2), (Names{"bar", "baz"}));
  // The limit applies after ranking: "bar" wins although "baz" was given first.
  EXPECT_EQ(suggest("ba_", {"baz", "bar"}, 1), Names{"bar"});
  EXPECT_EQ(suggest("prin", {"prints", "print"}, 2), (Names{"print", "prints"}));
  EXPECT_EQ(suggest("abc", {"abd", "abc"}, 2), (Names{"abc", "abd"}));  // the query itself first
  EXPECT_EQ(suggest("ab", {"abc", "ab"}, 2, 0.0), (Names{"ab", "abc"}));
  // A limit of zero gives nothing even for an exact match.
  EXPECT_EQ(suggest("print", {"print"}, 0), Names{});
  EXPECT_EQ(suggest("print", {}), Names{});
}

TEST(DidYouMean, Sentence) {
  EXPECT_EQ(format_suggestion(Names{}), std::nullopt);
  EXPECT_EQ(format_suggestion(Names{"print"}), "Did you mean 'print'?");
  EXPECT_EQ(format_suggestion(Names{"bar", "baz"}), "Did you mean one of: 'bar', 'baz'?");
}

}  // namespace
}  // namespace velmor::tools
