/*
 * Checks that the GOG finder, even when given a registry root, reports the name "gog" and succeeds
 * with no installs.
 */
#include "installfinder/gog/gog.h"

#include <gtest/gtest.h>

namespace vn::gog {
namespace {

TEST(GogFinderTest, FindsNothingOnLinux) {
  auto finder = NewFinder(DiscoverOpts{{"/registry"}});
  EXPECT_EQ(finder->Name(), "gog");
  auto installs = finder->Discover(Background());
  ASSERT_TRUE(installs);
  EXPECT_TRUE(installs->empty());
}

}  // namespace
}  // namespace vn::gog
