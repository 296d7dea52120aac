// RFC 3339 times in the three forms our files, logs and protocol use.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vn {

// Wall-clock time with nanosecond precision; the zero value stands for "no time"
// and is written as "0001-01-01T00:00:00Z" in files.
struct Time {
  int64_t unix_seconds = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;                 // 0..999,999,999
  int32_t offset_seconds = 0;        // UTC offset the time was read or written with (east positive)

  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  bool IsZero() const { return unix_seconds == kZeroUnix && nanos == 0; }
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  std::chrono::system_clock::time_point ToSystem() const;
  static Time Now();
  // The same instant expressed in UTC (offset 0).
  Time UTC() const;
  // The same instant in the machine's local zone.
  Time Local() const;

  // The instant `d` later (earlier when negative), keeping the offset.
  Time Add(std::chrono::nanoseconds d) const;
  // How long after `u` this instant is (negative when before), saturating at the limits of
  // std::chrono::nanoseconds (about 292 years either way).
  std::chrono::nanoseconds Sub(const Time& u) const;
  friend Time operator+(const Time& t, std::chrono::nanoseconds d) { return t.Add(d); }
  friend Time operator-(const Time& t, std::chrono::nanoseconds d) { return t.Add(-d); }
  friend std::chrono::nanoseconds operator-(const Time& a, const Time& b) { return a.Sub(b); }

  // Instants compare equal regardless of the offset they carry.
  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_seconds == b.unix_seconds && a.nanos == b.nanos;
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.unix_seconds <=> b.unix_seconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
};

// Log records: whole seconds with the local offset, "2026-12-14T13:05:09+01:00".
std::string FormatLogTime(const Time& t);
// Files and backend bodies: fraction of up to 9 digits with trailing zeros trimmed, "Z" when the
// offset is 0, otherwise the offset kept ("2026-12-14T13:05:09.5+01:00").
std::string FormatFileTime(const Time& t);
// Protocol: always UTC "Z", with 0, 3, 6 or 9 fraction digits (the fewest that are exact).
std::string FormatProtocolTime(const Time& t);

// Parses RFC 3339: "YYYY-MM-DDTHH:MM:SS", an optional fraction (digits past the ninth dropped), then "Z" or
// "+hh:mm"/"-hh:mm". The offset is kept in the result.
Result<Time> ParseTime(std::string_view text);

}  // namespace vn
