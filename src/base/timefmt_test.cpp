/*
 * Table-driven tests check the three text forms, parsing of good and bad input, round trips
 * through text and system_clock, and Add/Sub arithmetic. Times are built with At from raw seconds,
 * nanos and offset. Tests that depend on the machine's zone install a POSIX TZ rule through
 * LocalZone for one block and restore the earlier setting afterwards.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace vn {
namespace {

// 2026-12-14T12:05:09Z
constexpr int64_t kSample = 1797249909;

// Builds a Time directly from raw fields, bypassing parsing, so expected values do not depend on
// the code under test.
Time At(int64_t unix_seconds, int32_t nanos = 0, int32_t offset = 0) {
  Time t;
  t.unix_seconds = unix_seconds;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

// Sets the process time zone from a POSIX TZ rule (no zone database needed) for one test.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // The old value is copied into a std::string because the pointer getenv returns may not stay
    // valid once setenv changes TZ.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // tzset makes the C library re-read TZ so that localtime_r in LocalOffset sees the new zone at
    // once.
    tzset();
  }
  ~LocalZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      // Restores the earlier state exactly: TZ is removed when it had not been set before.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// Covers the zero Time, the epoch, trimming of fraction zeros, positive and negative offsets, a
// leap day, a time before the epoch and the last second of year 9999.
TEST(TimeFormat, FileForm) {
  struct Case {
    Time t;
    std::string want;
  } cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {At(0), "1970-01-01T00:00:00Z"},
      {At(kSample), "2026-12-14T12:05:09Z"},
      {At(kSample, 500000000), "2026-12-14T12:05:09.5Z"},
      {At(kSample, 120000), "2026-12-14T12:05:09.00012Z"},
      {At(kSample, 1), "2026-12-14T12:05:09.000000001Z"},
      {At(kSample, 999999999), "2026-12-14T12:05:09.999999999Z"},
      {At(kSample, 500000000, 3600), "2026-12-14T13:05:09.5+01:00"},
      {At(kSample, 0, -(5 * 3600 + 30 * 60)), "2026-12-14T06:35:09-05:30"},
      {At(951782400), "2000-02-29T00:00:00Z"},                  // leap day
      {At(-1), "1969-12-31T23:59:59Z"},                         // before the epoch
      {At(253402300799, 0, 0), "9999-12-31T23:59:59Z"},
      {At(Time::kZeroUnix, 0, 3600), "0001-01-01T01:00:00+01:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFileTime(c.t), c.want);
}

// Protocol times drop the carried offset and use the fewest exact fraction digits; 1000 ns needs
// six, 123456789 ns all nine.
TEST(TimeFormat, ProtocolForm) {
  struct Case {
    Time t;
    std::string want;
  } cases[] = {
      {At(kSample), "2026-12-14T12:05:09Z"},
      {At(kSample, 500000000, 3600), "2026-12-14T12:05:09.500Z"},  // always UTC
      {At(kSample, 120000), "2026-12-14T12:05:09.000120Z"},
      {At(kSample, 123456789), "2026-12-14T12:05:09.123456789Z"},
      {At(kSample, 1000), "2026-12-14T12:05:09.000001Z"},
      {Time{}, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatProtocolTime(c.t), c.want);
}

TEST(TimeFormat, LogFormUsesLocalOffsetAndWholeSeconds) {
  {
    LocalZone zone("CET-1");
    // The 999,999,999 ns fraction is cut rather than rounded, so the second stays :09.
    EXPECT_EQ(FormatLogTime(At(kSample, 999999999)), "2026-12-14T13:05:09+01:00");
    EXPECT_EQ(FormatLogTime(At(kSample, 0, -7200)), "2026-12-14T13:05:09+01:00");  // carried offset ignored
    EXPECT_EQ(At(kSample).Local().offset_seconds, 3600);
  }
  {
    // The offset is the one in force at that instant.
    LocalZone zone("EST5EDT,M3.2.0,M11.1.0");
    // kSample falls in December, when the rule gives -05:00; the July instant on the next line
    // gets -04:00.
    EXPECT_EQ(FormatLogTime(At(kSample)), "2026-12-14T07:05:09-05:00");
    EXPECT_EQ(FormatLogTime(At(1783684800)), "2026-07-10T08:00:00-04:00");
    // Local() stores the offset in the Time, and FormatFileTime then writes it unchanged.
    EXPECT_EQ(FormatFileTime(At(1783684800).Local()), "2026-07-10T08:00:00-04:00");
  }
  {
    LocalZone zone("UTC0");
    // Offset 0 is written as "Z", not as a numeric offset.
    EXPECT_EQ(FormatLogTime(At(kSample)), "2026-12-14T12:05:09Z");
  }
}

// Each good input is checked for instant, nanos and kept offset; the bad list covers missing
// parts, wrong separators or letter case, a bare dot, malformed offsets, trailing text and each
// field just outside its range.
TEST(TimeFormat, Parse) {
  struct Case {
    std::string in;
    int64_t unix_seconds;
    int32_t nanos, offset;
  } ok[] = {
      {"2026-12-14T12:05:09Z", kSample, 0, 0},
      {"2026-12-14T13:05:09.5+01:00", kSample, 500000000, 3600},
      {"2026-12-14T06:35:09-05:30", kSample, 0, -(5 * 3600 + 30 * 60)},
      {"2026-12-14T12:05:09.123456789Z", kSample, 123456789, 0},
      {"2026-12-14T12:05:09.1234567891Z", kSample, 123456789, 0},  // below a nanosecond dropped
      {"2026-12-14T12:05:09.000120Z", kSample, 120000, 0},
      {"0001-01-01T00:00:00Z", Time::kZeroUnix, 0, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0},
      {"1969-12-31T23:59:59Z", -1, 0, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0},
  };
  for (const auto& c : ok) {
    auto r = ParseTime(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->unix_seconds, c.unix_seconds) << c.in;
    EXPECT_EQ(r->nanos, c.nanos) << c.in;
    EXPECT_EQ(r->offset_seconds, c.offset) << c.in;
  }
  EXPECT_TRUE(ParseTime("0001-01-01T00:00:00Z")->IsZero());

  const char* bad[] = {
      "",
      "2026-12-14",
      "2026-12-14 12:05:09Z",
      "2026-12-14t12:05:09Z",
      "2026-12-14T12:05:09",
      "2026-12-14T12:05:09z",
      "2026-12-14T12:05:09.Z",
      "2026-12-14T12:05:09+0100",
      "2026-12-14T12:05:09+01",
      "2026-12-14T12:05:09Z ",
      "2026-13-14T12:05:09Z",
      "2026-00-14T12:05:09Z",
      "2026-02-29T12:05:09Z",
      "2026-12-00T12:05:09Z",
      "2026-12-14T24:00:00Z",
      "2026-12-14T12:60:00Z",
      "2026-12-14T12:05:60Z",
      "2026-12-14T12:05:09+24:00",
      "26-12-14T12:05:09Z",
  };
  for (const char* b : bad) EXPECT_FALSE(ParseTime(b).has_value()) << b;
  // Range errors name only the field, while layout errors quote the remaining text and the
  // expected element.
  EXPECT_EQ(ParseTime("2026-13-14T12:05:09Z").error().Text(),
            R"(parsing time "2026-13-14T12:05:09Z": month out of range)");
  EXPECT_EQ(ParseTime("2026-12-14 12:05:09Z").error().Text(),
            R"(parsing time "2026-12-14 12:05:09Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 12:05:09Z" as "T")");
}

TEST(TimeFormat, RoundTripsAndSystemClock) {
  Time t = At(kSample, 120000, -3600);
  // The file form keeps fraction and offset, so parsing it back must give the same instant and the
  // same -3600 offset.
  auto back = ParseTime(FormatFileTime(t));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
  EXPECT_EQ(back->offset_seconds, -3600);
  // 120,000 ns is a whole number of microseconds, so it survives a clock with microsecond ticks as
  // well as nanosecond ones.
  EXPECT_EQ(Time::FromSystem(t.ToSystem()), t);
  // == compares only the instant, so differing offsets do not matter.
  EXPECT_EQ(At(kSample, 1, 7200), At(kSample, 1, 0));  // same instant
  EXPECT_LT(At(kSample, 1), At(kSample, 2));
  // Before the epoch the fraction stays positive.
  Time pre = Time::FromSystem(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1500)));
  EXPECT_EQ(pre.unix_seconds, -2);
  EXPECT_EQ(pre.nanos, 500000000);
  EXPECT_FALSE(Time::Now().IsZero());
  EXPECT_TRUE(Time{}.IsZero());
}

// Each case also checks that nanos stays in 0..999,999,999 and that subtraction undoes addition in
// both directions.
TEST(TimeArithmetic, AddAndSub) {
  using namespace std::chrono_literals;
  struct Case {
    Time t;
    std::chrono::nanoseconds d;
    Time want;
  };
  const Case cases[] = {
      {At(kSample), 30s, At(kSample + 30)},
      {At(kSample), -30s, At(kSample - 30)},
      {At(kSample, 999'999'999), 1ns, At(kSample + 1)},
      {At(kSample, 0), -1ns, At(kSample - 1, 999'999'999)},
      {At(kSample, 400'000'000), -1500ms, At(kSample - 2, 900'000'000)},
      {At(kSample, 600'000'000), 2400ms, At(kSample + 3)},
      {At(-2, 500'000'000), 1500ms, At(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FormatFileTime(c.t) + " + " + std::to_string(c.d.count()) + "ns");
    Time got = c.t + c.d;
    EXPECT_EQ(got, c.want);
    EXPECT_GE(got.nanos, 0);
    EXPECT_LT(got.nanos, 1'000'000'000);
    EXPECT_EQ(got - c.t, c.d);
    EXPECT_EQ(c.t - got, -c.d);
    EXPECT_EQ(got - c.d, c.t);
  }
  EXPECT_EQ(At(kSample, 5, 3600) + 1s, At(kSample + 1, 5, 3600));
  EXPECT_EQ((At(kSample, 5, 3600) + 1s).offset_seconds, 3600);  // the offset is kept
  // Differences beyond what nanoseconds hold saturate instead of wrapping.
  EXPECT_EQ(At(kSample) - Time{}, std::chrono::nanoseconds::max());
  // Time{} is year 1, about 2025 years before kSample, far past the roughly 292-year range, so
  // both directions clamp.
  EXPECT_EQ(Time{} - At(kSample), std::chrono::nanoseconds::min());
}

}  // namespace
}  // namespace vn
