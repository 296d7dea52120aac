#include "base/ids.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace vn {
namespace {

TEST(Ids, ULIDShape) {
  const std::regex shape("[0-7][0-9A-HJKMNP-TV-Z]{25}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewULID();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Ids, ULIDEncodesMillisecondsFirst) {
  using namespace std::chrono;
  // 1469918176385 ms is "01ARYZ6S41" in the ULID reference examples.
  system_clock::time_point at(milliseconds(1469918176385));
  EXPECT_EQ(NewULID(at).substr(0, 10), "01ARYZ6S41");
  EXPECT_EQ(NewULID(system_clock::time_point{}).substr(0, 10), "0000000000");
  // Later times sort later as text.
  EXPECT_LT(NewULID(at), NewULID(at + milliseconds(1)));
}

TEST(Ids, UUIDv4Shape) {
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewUUIDv4();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace vn
