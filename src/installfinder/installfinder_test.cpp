/*
 * Tests the install ordering. Shuffled lists must always sort to one fixed order, and
 * comparePlatformID and PlatformRank are checked against a table of cases. Ids that mix numbers
 * and text must also sort the same way from every starting permutation.
 */
#include "installfinder/installfinder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace vn::installfinder {
namespace {

// Flattens each install to "kind:id:dir", so a failed comparison prints the whole order as one
// readable list.
std::vector<std::string> Keys(const std::vector<DiscoveredInstall>& v) {
  std::vector<std::string> out;
  for (const auto& d : v) out.push_back(d.PlatformKind + ":" + d.PlatformID + ":" + d.GameDir);
  return out;
}

TEST(SortDiscoveredInstallsTest, Order) {
  // The last two entries have unknown kinds, so both rank 100 and are ordered by id alone ("0"
  // before "1"), not by kind. Epic ids compare as text, so "10" precedes "9".
  std::vector<DiscoveredInstall> want = {
      {"steam", "-3", "/s"},      {"steam", "9", "/s"},   {"steam", "10", "/a"}, {"steam", "10", "/b"},
      {"steam", "1a", "/s"},      {"steam", "abc", "/s"}, {"epic", "10", "/e"},  {"epic", "9", "/e"},
      {"epic", "Fortnite", "/e"}, {"gog", "2", "/g"},     {"gog", "11", "/g"},   {"other", "0", "/x"},
      {"Steam", "1", "/x"},
  };
  // A fixed seed keeps the shuffles repeatable, and twenty rounds try many starting orders on the
  // unstable sort.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<DiscoveredInstall> got = want;
    std::shuffle(got.begin(), got.end(), rng);
    SortDiscoveredInstalls(got);
    ASSERT_EQ(Keys(got), Keys(want)) << "round " << round;
  }
}

TEST(SortDiscoveredInstallsTest, ComparePlatformID) {
  struct Case {
    std::string kind, a, b;
    int want;
  } cases[] = {
      {"steam", "9", "10", -1},
      {"gog", "10", "9", 1},
      {"steam", "010", "10", 0},
      {"epic", "9", "10", 1},
      {"steam", "+5", "5", 0},
      {"steam", "abc", "abd", -1},
      // A numeric id sorts before a non-numeric one, so "9" < "10" < "1a" stays transitive.
      {"steam", "1a", "9", 1},
      {"steam", "10", "1a", -1},
      {"other", "9", "10", 1},
      {"steam", "99999999999999999999", "5", 1},  // beyond 64 bits: not a number
  };
  for (const auto& c : cases) {
    EXPECT_EQ(comparePlatformID(c.kind, c.a, c.b), c.want) << c.kind << " " << c.a << " " << c.b;
  }
  EXPECT_EQ(PlatformRank("steam"), 0);
  EXPECT_EQ(PlatformRank("epic"), 1);
  EXPECT_EQ(PlatformRank("gog"), 2);
  EXPECT_EQ(PlatformRank("GOG"), 100);
}

// Equal numbers written differently ("010", "10") get some fixed order; every permutation must
// sort to the same list, which a non-transitive comparison cannot guarantee.
TEST(SortDiscoveredInstallsTest, MixedIdsSortConsistently) {
  std::vector<DiscoveredInstall> base;
  // "", "0x1", "1a" and "2b" do not parse as numbers, so they follow every numeric id in byte
  // order, with "" first.
  for (std::string id : {"9", "10", "1a", "010", "2b", "100", "0x1", "", "-1"}) base.push_back({"steam", id, "/d"});
  std::vector<DiscoveredInstall> first = base;
  SortDiscoveredInstalls(first);
  std::mt19937 rng(11);
  for (int round = 0; round < 50; ++round) {
    std::vector<DiscoveredInstall> got = base;
    std::shuffle(got.begin(), got.end(), rng);
    SortDiscoveredInstalls(got);
    ASSERT_EQ(Keys(got), Keys(first));
  }
  // "010" and "10" are equal as numbers, so the text fallback puts "010" first.
  EXPECT_EQ(Keys(first),
            (std::vector<std::string>{"steam:-1:/d", "steam:9:/d", "steam:010:/d", "steam:10:/d", "steam:100:/d",
                                      "steam::/d", "steam:0x1:/d", "steam:1a:/d", "steam:2b:/d"}));
}

}  // namespace
}  // namespace vn::installfinder
