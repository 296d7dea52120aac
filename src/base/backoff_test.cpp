#include "base/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace vn {
namespace {

using namespace std::chrono_literals;

TEST(BackoffTest, DoublesUpToTheCeilingAndStartsAgainOnReset) {
  Backoff b(2s, 5min);
  std::vector<std::chrono::nanoseconds> got;
  for (int i = 0; i < 10; i++) got.push_back(b.Next());
  const std::vector<std::chrono::nanoseconds> want = {2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s};
  EXPECT_EQ(got, want);
  b.Reset();
  EXPECT_EQ(b.Next(), 2s);
  // A ceiling below the first pause is the first pause.
  Backoff flat(10s, 1s);
  EXPECT_EQ(flat.Next(), 10s);
  EXPECT_EQ(flat.Next(), 10s);
}

}  // namespace
}  // namespace vn
