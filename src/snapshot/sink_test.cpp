#include "snapshot/sink.h"

#include <gtest/gtest.h>

#include "snapshot/errors.h"

namespace vn::snapshot {
namespace {

class StringSink : public ByteSink {
 public:
  Error Write(std::string_view data) override {
    out.append(data);
    return {};
  }
  std::string out;
};

// The cap allows exactly `cap` bytes and refuses a write that would pass it before writing any of it.
TEST(CappedSinkTest, RefusesWholeWritePastTheCap) {
  StringSink inner;
  CappedSink capped(inner, 10);
  EXPECT_FALSE(capped.Write("123456"));
  EXPECT_FALSE(capped.Write("7890"));
  Error err = capped.Write("x");
  EXPECT_TRUE(Is(err, ErrSnapshotTooLarge));
  EXPECT_EQ(err.Text(), "snapshot too large: compressed size exceeds 2 GiB");
  EXPECT_EQ(inner.out, "1234567890");

  StringSink inner2;
  CappedSink capped2(inner2, 10);
  EXPECT_FALSE(capped2.Write("12345"));
  EXPECT_TRUE(Is(capped2.Write("abcdef"), ErrSnapshotTooLarge));
  EXPECT_EQ(inner2.out, "12345");
  EXPECT_EQ(capped2.total(), 5u);
}

}  // namespace
}  // namespace vn::snapshot
