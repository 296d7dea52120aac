#include "base/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace vn {
namespace {

// True when `id` has the shape `pattern`, where 'c' stands for a Crockford base32 character,
// 'h' for a lower-case hex digit and anything else for itself.
bool HasShape(std::string_view id, std::string_view pattern) {
  constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  constexpr std::string_view kHex = "0123456789abcdef";
  if (id.size() != pattern.size()) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char p = pattern[i];
    bool ok = p == 'c' ? kCrockford.find(id[i]) != std::string_view::npos
              : p == 'h' ? kHex.find(id[i]) != std::string_view::npos
                         : id[i] == p;
    if (!ok) return false;
  }
  return true;
}

TEST(Ids, ULIDShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewULID();
    EXPECT_TRUE(HasShape(id, std::string(26, 'c'))) << id;
    EXPECT_LE(id[0], '7') << id;  // 128 bits leave the top two of 130 unused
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
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewUUIDv4();
    EXPECT_TRUE(HasShape(id, "hhhhhhhh-hhhh-4hhh-hhhh-hhhhhhhhhhhh")) << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;  // variant
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace vn
