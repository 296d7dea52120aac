/*
 * Implements the text helpers. Quote escapes a UTF-8 string rune by rune, TrimSpace cuts Unicode
 * white space from both ends, and the ASCII, percent and Base64 helpers work byte by byte. The
 * integer parsers share ReadDigits, which checks each digit against a limit before adding it.
 * ParseDuration sums unit-scaled numbers against 2^63, the magnitude of the most negative
 * duration. FormatDuration writes its text backwards from the end of a stack buffer through
 * FmtFrac and FmtInt.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <tuple>

#include "base/format.h"
#include "base/utf8.h"

namespace vn {

namespace {

// Runes that print as themselves inside a quoted text: letters, marks, numbers, punctuation and
// symbols of any script, and the ASCII space. Everything else (controls, format characters, other
// spaces, separators, surrogates, private use, unassigned) is escaped.
constexpr char32_t kPrintRanges[][2] = {
#include "base/print_ranges.inc"
};

// ASCII is decided directly: 0x20 through 0x7E print. Other runes are looked up in the sorted
// table of inclusive [first, last] ranges. upper_bound finds the first range starting after r, and
// the range before it is the only one that can hold r.
bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto* end = std::end(kPrintRanges);
  const auto* it = std::upper_bound(std::begin(kPrintRanges), end, r,
                                    [](char32_t v, const char32_t(&range)[2]) { return v < range[0]; });
  // r lies below the first range's start, so no range holds it.
  if (it == std::begin(kPrintRanges)) return false;
  --it;
  return r <= (*it)[1];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s.substr(i));
    // A malformed or truncated sequence decodes as kRuneError with width 1, and that byte is
    // escaped. A genuine U+FFFD in the input decodes with width 3 and prints as itself.
    if (r == kRuneError && n == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (IsPrintRune(r)) {
          // Printable runes are copied as their original bytes, all n of them.
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The run U+2000..U+200A ends just before U+200B, which is therefore not space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [r, n] = DecodeRune(s.substr(start));
    // An invalid byte decodes as kRuneError, which is not space, so it stops the trim and stays.
    if (!IsSpaceRune(r)) break;
    start += n;
  }
  size_t end = s.size();
  // The back scan never passes start, so a text of nothing but space ends with an empty view.
  while (end > start) {
    // Step back to the first byte of the last rune (at most 4 bytes back).
    size_t b = end - 1;
    while (b > start && end - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    // In "a\xc2\x80\x80" the scan backs up to the lead byte 0xC2. That decodes as two bytes,
    // ending before the last 0x80, so trimming stops there.
    auto [r, n] = DecodeRune(s.substr(b, end - b));
    if (b + n != end) break;  // a stray continuation byte: not space
    if (!IsSpaceRune(r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

const Error ErrSyntax = Error::New("invalid syntax");
const Error ErrRange = Error::New("value out of range");

namespace {

Error NumError(std::string_view func, std::string_view text, const Error& cause) {
  // %w keeps the cause findable with Is, while the text reads `strconv.ParseInt: parsing "12a":
  // invalid syntax`.
  return Errorf("strconv.%s: parsing %q: %w", func, text, cause);
}

// Reads decimal digits; false on an empty text or a non-digit. `overflow` is set when the value
// exceeds `limit` (and the returned magnitude is then `limit` + 1, saturated).
bool ReadDigits(std::string_view digits, uint64_t limit, uint64_t& value, bool& overflow) {
  if (digits.empty()) return false;
  value = 0;
  overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    // Bytes after an overflow are still checked, so "99999999999999999999x" is a syntax error, not
    // a range error; value then keeps the last digits that fitted.
    if (overflow) continue;
    unsigned d = static_cast<unsigned>(c - '0');
    // value * 10 + d stays within limit exactly when value <= (limit - d) / 10. With limit 7, "8"
    // trips d > limit at once; "12" takes 1, then 1 > (7 - 2) / 10 = 0 overflows.
    if (d > limit || value > (limit - d) / 10) {  // d > limit: limit - d would wrap
      overflow = true;
      continue;
    }
    value = value * 10 + d;
  }
  return true;
}

// Bit sizes outside 1..64, 0 included, mean 64.
int NormalBits(int bits) { return bits <= 0 || bits > 64 ? 64 : bits; }

Result<int64_t> ParseSigned(std::string_view text, int bits, bool clamp, std::string_view func) {
  bits = NormalBits(bits);
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A negative magnitude may be one more than the positive limit: 4 bits allow -8..7, and 1 bit
  // allows only -1..0.
  const uint64_t max_pos = (uint64_t{1} << (bits - 1)) - 1;
  const uint64_t max_mag = neg ? max_pos + 1 : max_pos;
  uint64_t mag = 0;
  bool overflow = false;
  // An empty text, a lone sign or a second sign reaches ReadDigits as no digits or a non-digit,
  // which makes it a syntax error.
  if (!ReadDigits(digits, max_mag, mag, overflow)) return Fail(NumError(func, text, ErrSyntax));
  if (overflow) {
    if (!clamp) return Fail(NumError(func, text, ErrRange));
    mag = max_mag;
  }
  // Negating mag - 1 and then subtracting 1 reaches -2^63 without forming +2^63 in an int64.
  if (neg) return mag == 0 ? 0 : -static_cast<int64_t>(mag - 1) - 1;
  return static_cast<int64_t>(mag);
}

}  // namespace

Result<int64_t> ParseInt(std::string_view text, int bits) { return ParseSigned(text, bits, false, "ParseInt"); }

Result<int64_t> ParseIntClamp(std::string_view text, int bits) {
  return ParseSigned(text, bits, true, "ParseInt");
}

Result<uint64_t> ParseUint(std::string_view text, int bits) {
  bits = NormalBits(bits);
  // A shift by 64 is undefined, so 64 bits takes the maximum directly; 8 bits gives 255.
  const uint64_t max = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  bool overflow = false;
  // No sign is skipped, so "+1" and "-1" fail on their first byte as syntax errors.
  if (!ReadDigits(text, max, v, overflow)) return Fail(NumError("ParseUint", text, ErrSyntax));
  if (overflow) return Fail(NumError("ParseUint", text, ErrRange));
  return v;
}

namespace {

constexpr uint64_t kMaxMag = uint64_t{1} << 63;  // magnitude of the most negative duration

uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  // Both the micro sign and Greek mu mean microseconds; 0 marks an unknown unit, which no real
  // unit can be.
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60 * uint64_t{1000000000};
  if (u == "h") return 3600 * uint64_t{1000000000};
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Fail(Errorf("time: invalid duration %q", text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, is the only number allowed without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checking before multiplying keeps v * 10 from wrapping. Magnitudes up to 2^63 pass so that
      // the most negative duration can be read.
      if (v > kMaxMag / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMag) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what fits are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (overflow) continue;
        // Digits that would push f past 2^63 are consumed but change neither f nor scale.
        // "0.100000000000000000000h" keeps 19 digits and still means 6 minutes.
        if (f > (kMaxMag - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxMag) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // Unit: everything up to the next number.
    size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || IsDigit(s[k]))) ++k;
    // The count is 0 when the number ends the text or a second point follows it.
    if (k == 0) return Fail(Errorf("time: missing unit in duration %q", text));
    // The unit runs to the next digit or point, so "1h 30m" yields the unit "h ", which is
    // unknown.
    std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) return Fail(Errorf("time: unknown unit %q in duration %q", unit_text, text));
    // "3000000h" would be 1.08e19 ns, past 2^63, and fails before the multiplication.
    if (v > kMaxMag / unit) return invalid();
    v *= unit;
    // The fraction adds f / scale of a unit, truncated: "1.5h" adds 5 * (3.6e12 / 10) = 1.8e12 ns
    // to one hour.
    if (f > 0) {
      // Double keeps fractions of hours exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMag) return invalid();
    }
    // Each element is checked as it is added, so "9223372036854775807ns1ns" fails on its second
    // element.
    total += v;
    if (total > kMaxMag) return invalid();
  }
  if (neg) return std::chrono::nanoseconds(total == kMaxMag ? std::numeric_limits<int64_t>::min()
                                                            : -static_cast<int64_t>(total));
  // A positive total of 2^63 has no int64 form, so "9223372036854775808ns" fails here.
  if (total > kMaxMag - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

namespace {

// Writes the fraction of v / 10^prec before `w` (".125"), without trailing zeros and without the
// point when the fraction is zero; returns the new write position and v / 10^prec.
std::pair<size_t, uint64_t> FmtFrac(char* buf, size_t w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Digits come out least significant first and trailing zeros are skipped: 1500000 with prec 6
    // writes only ".5" and returns 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  // Zero still writes a digit, so the seconds in "1h30m0s" show.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Room for the longest text, "-2562047h47m16.854775808s".
  char buf[40];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Unsigned negation gives 2^63 for the int64 minimum, whose magnitude no int64 holds.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000000000) {
    // Below a second the unit shrinks: "1.5ms", "2µs", "7ns".
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      // prec low digits become the fraction: 1100 ns gives "1.1" before "µs".
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 micro sign
      // Written backwards, the micro sign's two UTF-8 bytes go in reverse order.
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    std::tie(w, u) = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    std::tie(w, u) = FmtFrac(buf, w, u, 9);
    // For 90 s the whole seconds give "30", leaving 1 for "1m".
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    // Once a larger unit appears, zero fields are still written: "1h0m0.000000001s".
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    // Only A-Z is folded; bytes of multi-byte UTF-8 are compared as they are, so "É" and "é"
    // differ.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Fewer than two bytes follow this '%', as in "%4" or "x%2".
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The decoded byte is not scanned again, so "%25" yields a literal '%'.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view s, Base64Alphabet alphabet) {
  // Only the characters for 62 and 63 differ between the alphabets. Any number of trailing '=' is
  // stripped, so padded and unpadded text decode alike.
  const char c62 = alphabet == Base64Alphabet::kURL ? '-' : '+';
  const char c63 = alphabet == Base64Alphabet::kURL ? '_' : '/';
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  std::string out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == c62) {
      v = 62;
    } else if (c == c63) {
      v = 63;
    } else {
      return std::nullopt;
    }
    // Each character adds 6 bits, and the top 8 pending bits become a byte. Only low bits are
    // read, so bits shifted out of acc do not matter.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // One, two or three characters of a final group leave 6, 4 or 2 bits. The 4 or 2 bits are
  // dropped, but a single character makes no byte: "aGkx5" fails.
  if (bits >= 6) return std::nullopt;  // a lone trailing character
  return out;
}

}  // namespace vn
