/*
 * Converts Time values between Unix seconds plus nanoseconds and RFC 3339 text, and to and from
 * std::chrono::system_clock. Formatting shifts the instant by a chosen offset and splits it into
 * days and seconds of day with floor division. CivilFromDays then turns the day count into a
 * calendar date. Parsing runs the reverse path through DaysFromCivil and subtracts the parsed
 * offset. The three public formatters differ only in the offset and fraction digits they pass to
 * Format, and arithmetic keeps nanos within 0..999,999,999 by borrowing from or carrying into
 * unix_seconds.
 */
#include "base/timefmt.h"

#include <time.h>

#include <limits>

#include "base/format.h"

namespace vn {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Rounds toward negative infinity rather than toward zero, so FloorDiv(-1, 86400) is -1 (not 0)
// and the remainder left for the time of day stays non-negative.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts the year from March so the leap day falls last; e.g. 2000-02-29 becomes day 365 of year
  // 1999 in era 4, giving 11016 days and 951782400 seconds.
  y -= m <= 2;
  // Splits into 400-year eras of 146097 days; subtracting 399 first makes the division floor for
  // negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Adds the year back for January and February, undoing the March-based counting.
  return {y + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned DaysIn(unsigned month, int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1..12; ParseTime checks that before it gets here.
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// The machine's UTC offset at the instant `unix_seconds`.
int32_t LocalOffset(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  // If the conversion fails the offset is taken as 0, so the time is written as UTC with "Z".
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// "YYYY-MM-DDTHH:MM:SS" + fraction of `digits` digits (trimmed of trailing zeros when `trim`) +
// zone ("Z" for offset 0, else "+hh:mm").
std::string Format(const Time& t, int32_t offset, int digits, bool trim) {
  const int64_t local = t.unix_seconds + offset;
  // e.g. unix -1 at offset 0 gives day -1 and 86399 seconds, written 1969-12-31T23:59:59.
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  const Civil c = CivilFromDays(days);
  std::string out = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, secs / 3600, secs / 60 % 60,
                            secs % 60);
  if (digits > 0) {
    // Zero-padding to nine digits keeps the leading zeros of small fractions: 120000 ns gives
    // "000120000", cut to `digits` and, when trimmed, "00012".
    std::string frac = Sprintf("%09d", t.nanos).substr(0, static_cast<size_t>(digits));
    if (trim) {
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
    }
    // A fraction that trims to nothing writes no dot at all.
    if (!frac.empty()) out += '.' + frac;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    const int32_t abs = offset < 0 ? -offset : offset;
    out += offset < 0 ? '-' : '+';
    // Shown as hours and minutes; -19800 seconds gives "-05:30".
    out += Sprintf("%02d:%02d", abs / 3600, abs / 60 % 60);
  }
  return out;
}

}  // namespace

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  Time t;
  // Floor division keeps nanos non-negative before the epoch: -1,500,000,000 ns becomes -2 seconds
  // and 500,000,000 nanos.
  t.unix_seconds = FloorDiv(ns, kNanosPerSecond);
  t.nanos = static_cast<int32_t>(ns - t.unix_seconds * kNanosPerSecond);
  t.offset_seconds = 0;
  return t;
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  using std::chrono::system_clock;
  // Nanosecond time points span about 1678..2262; times outside saturate.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
  // One second of headroom below the limit leaves room to add up to 999,999,999 nanos without
  // overflowing the nanosecond sum.
  if (unix_seconds > kMaxSeconds) return system_clock::time_point::max();
  if (unix_seconds < -kMaxSeconds) return system_clock::time_point::min();
  auto d = std::chrono::seconds(unix_seconds) + std::chrono::nanoseconds(nanos);
  // Casting to the clock's own duration drops any precision finer than its tick.
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(d));
}

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::Add(std::chrono::nanoseconds d) const {
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  // The C++ remainder takes the sign of d, so n lands in -999,999,999..1,999,999,998 and one
  // borrow or carry restores 0..999,999,999; e.g. nanos 400,000,000 plus -1500 ms gives n
  // -100,000,000, then 900,000,000 with s two seconds back.
  int64_t n = nanos + d.count() % kNanosPerSecond;
  int64_t s = unix_seconds + d.count() / kNanosPerSecond;
  if (n < 0) {
    n += kNanosPerSecond;
    s--;
  } else if (n >= kNanosPerSecond) {
    n -= kNanosPerSecond;
    s++;
  }
  Time r = *this;
  r.unix_seconds = s;
  r.nanos = static_cast<int32_t>(n);
  return r;
}

std::chrono::nanoseconds Time::Sub(const Time& u) const {
  using std::chrono::nanoseconds;
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
  // Whole seconds within the range of nanoseconds are exact; beyond it the result saturates.
  int64_t secs = unix_seconds - u.unix_seconds;  // no overflow: both lie within years 1..9999
  if (secs > kMaxSeconds) return nanoseconds::max();
  if (secs < -kMaxSeconds) return nanoseconds::min();
  // With secs bounded by kMaxSeconds, the product plus a nanosecond difference of at most
  // ±999,999,999 stays inside int64_t.
  return nanoseconds(secs * kNanosPerSecond + (nanos - u.nanos));
}

Time Time::UTC() const {
  Time t = *this;
  t.offset_seconds = 0;
  return t;
}

Time Time::Local() const {
  Time t = *this;
  // The offset is the one in force at this instant, so instants in different seasons of one zone
  // can get different offsets.
  t.offset_seconds = LocalOffset(unix_seconds);
  return t;
}

// Uses the machine's offset at that instant and ignores t.offset_seconds; the fraction is cut, not
// rounded, so .999999999 still writes the same second.
std::string FormatLogTime(const Time& t) { return Format(t, LocalOffset(t.unix_seconds), 0, false); }

// Keeps the carried offset and trims trailing zeros, so ParseTime reads back the same instant and
// offset.
std::string FormatFileTime(const Time& t) { return Format(t, t.offset_seconds, 9, true); }

std::string FormatProtocolTime(const Time& t) {
  // Picks the fewest of 0, 3, 6 or 9 digits that are exact: 500,000,000 ns gives ".500", 120,000
  // ns gives ".000120".
  int digits = 9;
  if (t.nanos == 0) {
    digits = 0;
  } else if (t.nanos % 1000000 == 0) {
    digits = 3;
  } else if (t.nanos % 1000 == 0) {
    digits = 6;
  }
  return Format(t, 0, digits, false);
}

Result<Time> ParseTime(std::string_view text) {
  // Used only inside error messages, to name the expected element of the layout.
  static constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
  std::string_view s = text;
  // Captures `s` by reference, so the message quotes whatever input was left unparsed at the point
  // of failure.
  auto cannot = [&](std::string_view elem) {
    return Fail(Errorf("parsing time %q as %q: cannot parse %q as %q", text, kLayout, s, elem));
  };
  auto out_of_range = [&](std::string_view what) {
    return Fail(Errorf("parsing time %q: %s out of range", text, what));
  };
  // Reads exactly `n` digits.
  auto num = [&](size_t n, int& v) {
    if (s.size() < n) return false;
    v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return true;
  };
  auto lit = [&](char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
  };
  int year, month, day, hour, min, sec;
  if (!num(4, year)) return cannot("2006");
  if (!lit('-')) return cannot("-");
  if (!num(2, month)) return cannot("01");
  if (month < 1 || month > 12) return out_of_range("month");
  if (!lit('-')) return cannot("-");
  if (!num(2, day)) return cannot("02");
  if (!lit('T')) return cannot("T");
  if (!num(2, hour)) return cannot("15");
  if (hour > 23) return out_of_range("hour");
  if (!lit(':')) return cannot(":");
  if (!num(2, min)) return cannot("04");
  if (min > 59) return out_of_range("minute");
  if (!lit(':')) return cannot(":");
  if (!num(2, sec)) return cannot("05");
  if (sec > 59) return out_of_range("second");
  // A fraction: digits past the ninth (below a nanosecond) are dropped.
  int32_t nanos = 0;
  // A dot with no digit after it is not taken as a fraction, so the dot stays and the zone check
  // rejects it.
  if (s.size() >= 2 && s[0] == '.' && s[1] >= '0' && s[1] <= '9') {
    s.remove_prefix(1);
    int64_t scale = kNanosPerSecond;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      // The first digit is worth 100,000,000 ns and the ninth 1 ns; after that scale stays 1 and
      // later digits are consumed but ignored.
      if (scale > 1) {
        scale /= 10;
        nanos += static_cast<int32_t>((s[0] - '0') * scale);
      }
      s.remove_prefix(1);
    }
  }
  int32_t offset = 0;
  if (lit('Z')) {
    offset = 0;
  } else {
    if (s.empty() || (s[0] != '+' && s[0] != '-')) return cannot("Z07:00");
    const bool neg = s[0] == '-';
    // Remembered so that a malformed offset such as "+0100" is reported from its sign.
    std::string_view zone = s;
    s.remove_prefix(1);
    int oh, om;
    if (!num(2, oh) || !lit(':') || !num(2, om)) {
      s = zone;
      return cannot("Z07:00");
    }
    if (oh > 23 || om > 59) return out_of_range("time zone offset");
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  }
  // Trailing text is checked before the day, so that error takes precedence.
  if (!s.empty()) return Fail(Errorf("parsing time %q: extra text: %q", text, s));
  // The day's upper bound depends on month and leap year: 2026-02-29 fails, 2000-02-29 passes.
  if (day < 1 || static_cast<unsigned>(day) > DaysIn(static_cast<unsigned>(month), year)) {
    return out_of_range("day");
  }
  Time t;
  // The wall-clock reading minus the offset gives the instant: 13:05:09 at +01:00 becomes 12:05:09
  // UTC.
  t.unix_seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                   hour * 3600 + min * 60 + sec - offset;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

}  // namespace vn
