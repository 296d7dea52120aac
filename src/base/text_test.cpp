/*
 * Table-driven tests of the text helpers. Each case pairs an input with the wanted output or
 * error. They cover Quote's escape classes, Unicode white space in TrimSpace, and the ASCII,
 * percent and Base64 helpers. They also cover integer parsing at the edges of several bit sizes,
 * and parsing and formatting of durations. Failure messages show the input, quoted where it may
 * hold unprintable bytes.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <optional>

#include <limits>

namespace vn {
namespace {

using std::chrono::nanoseconds;

TEST(Quote, EscapesLikeGo) {
  // Wanted outputs are raw strings, so each backslash there is a literal byte. The NUL case builds
  // its input with an explicit length, since a plain literal would end at the NUL.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},  // printable runes kept
      {"\xff\xfe", R"("\xff\xfe")"},                                                      // invalid bytes
      {"\xe2\x82", R"("\xe2\x82")"},                                                      // truncated rune
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                   // a real U+FFFD prints
      {"\xc2\x85", R"("\u0085")"},                              // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                              // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},                          // zero-width space (format)
      {"\xe2\x80\xa8", R"("\u2028")"},                          // line separator
      {"\xcd\xb8", R"("\u0378")"},                              // unassigned
      {"\xee\x80\x80", R"("\ue000")"},                          // private use
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},             // emoji prints
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                  // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},                  // non-character
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(TrimSpace, TrimsUnicodeWhiteSpace) {
  // Invalid and stray continuation bytes stay, because they decode as kRuneError; U+200B is a
  // format character, not white space.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},          // NBSP, ideographic space
      {"\xc2\x85x\xe2\x80\xa9", "x"},          // NEL, paragraph separator
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},      // zero-width space is not white space
      {" \xff ", "\xff"},                       // invalid bytes stay
      {" \x80", "\x80"},                        // stray continuation byte stays
      {"a\xe2\x80\x8a", "a"},                   // hair space
  };
  // Quote makes an unprintable failing input readable.
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(Ascii, CaseAndPercentEscapes) {
  // 'É' is two UTF-8 bytes outside A-Z, so it passes through unchanged.
  EXPECT_EQ(ToLowerASCII("HTTPS_Proxy-É"), "https_proxy-É");
  EXPECT_EQ(ToUpperASCII("{home}é"), "{HOME}é");
  EXPECT_TRUE(EqualFoldASCII("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualFoldASCII("É", "é"));

  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // "%4" and "x%2" end before two hex digits; "100%25" shows that a decoded '%' starts no new
  // escape.
  for (const Case& c : {Case{"a%2Fb%2f", "a/b/"}, Case{"", ""}, Case{"100%25", "100%"}, Case{"%4", std::nullopt},
                        Case{"%", std::nullopt}, Case{"%zz", std::nullopt}, Case{"x%2", std::nullopt}}) {
    EXPECT_EQ(PercentDecode(c.in), c.want) << c.in;
  }
}

TEST(DecodeBase64, BothAlphabetsPaddedOrNot) {
  // Worked case: "+/8" is 62, 63 and 60, the bits 111110 111111 111100, which give bytes 0xFB and
  // 0xFF with two zero bits left over.
  struct Case {
    std::string in;
    Base64Alphabet alphabet;
    std::optional<std::string> want;
  } cases[] = {
      {"", Base64Alphabet::kStd, ""},
      {"aGk=", Base64Alphabet::kStd, "hi"},
      {"aGk", Base64Alphabet::kStd, "hi"},
      {"+/8=", Base64Alphabet::kStd, "\xfb\xff"},
      {"-_8", Base64Alphabet::kURL, "\xfb\xff"},
      {"-_8", Base64Alphabet::kStd, std::nullopt},  // the other alphabet's characters
      {"+/8", Base64Alphabet::kURL, std::nullopt},
      {"aGkx5", Base64Alphabet::kStd, std::nullopt},  // a lone trailing character
      {"aG k=", Base64Alphabet::kStd, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeBase64(c.in, c.alphabet), c.want) << c.in;
  }
}

TEST(ParseInt, StrictDecimal) {
  struct Case {
    std::string in;
    // At 2 bits the range is -2..1, at 4 bits -8..7, at 1 bit -1..0; a failure with range false
    // must wrap ErrSyntax.
    int bits;
    bool ok;
    int64_t want;
    bool range;  // failure is a range error
  } cases[] = {
      {"0", 64, true, 0, false},
      {"+7", 64, true, 7, false},
      {"-0", 64, true, 0, false},
      {"-42", 64, true, -42, false},
      {"007", 64, true, 7, false},
      {"9223372036854775807", 64, true, std::numeric_limits<int64_t>::max(), false},
      {"-9223372036854775808", 64, true, std::numeric_limits<int64_t>::min(), false},
      {"9223372036854775808", 64, false, 0, true},
      {"-9223372036854775809", 64, false, 0, true},
      {"99999999999999999999999", 64, false, 0, true},
      {"2147483647", 32, true, 2147483647, false},
      {"2147483648", 32, false, 0, true},
      {"-2147483648", 32, true, -2147483648LL, false},
      // Small sizes, where a single digit can exceed the limit.
      {"1", 2, true, 1, false},
      {"-2", 2, true, -2, false},
      {"2", 2, false, 0, true},
      {"-3", 2, false, 0, true},
      {"7", 4, true, 7, false},
      {"8", 4, false, 0, true},
      {"-8", 4, true, -8, false},
      {"-9", 4, false, 0, true},
      {"0", 1, true, 0, false},
      {"-1", 1, true, -1, false},
      {"1", 1, false, 0, true},
      {"", 64, false, 0, false},
      {"+", 64, false, 0, false},
      {"-", 64, false, 0, false},
      {" 1", 64, false, 0, false},
      {"1 ", 64, false, 0, false},
      {"1_000", 64, false, 0, false},
      {"12a", 64, false, 0, false},
      {"0x10", 64, false, 0, false},
      {"1.0", 64, false, 0, false},
      {"--1", 64, false, 0, false},
      {"\xd9\xa1", 64, false, 0, false},  // Arabic-Indic one is not a decimal digit here
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in, c.bits);
    // ASSERT, so a result of the wrong kind stops before *r or error() is read.
    ASSERT_EQ(r.has_value(), c.ok) << Quote(c.in);
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      // Is looks through the strconv wrapping to find the cause.
      EXPECT_TRUE(Is(r.error(), c.range ? ErrRange : ErrSyntax)) << c.in << ": " << r.error().Text();
    }
  }
  EXPECT_EQ(ParseInt("12a").error().Text(), R"(strconv.ParseInt: parsing "12a": invalid syntax)");
  EXPECT_EQ(ParseInt("9223372036854775808").error().Text(),
            R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)");
}

TEST(ParseInt, ClampSaturatesButRefusesJunk) {
  // Twenty nines overflow 64 bits; clamping turns that into the extremes instead of an error.
  EXPECT_EQ(ParseIntClamp("99999999999999999999").value(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ParseIntClamp("-99999999999999999999").value(), std::numeric_limits<int64_t>::min());
  // At 32 bits the clamp stops at 2^31 - 1 and -2^31.
  EXPECT_EQ(ParseIntClamp("3000000000", 32).value(), 2147483647);
  EXPECT_EQ(ParseIntClamp("-3000000000", 32).value(), -2147483648LL);
  EXPECT_EQ(ParseIntClamp("-15").value(), -15);
  // Overflowing digits do not hide junk: the trailing x still makes it a syntax error.
  EXPECT_TRUE(Is(ParseIntClamp("99999999999999999999x").error(), ErrSyntax));
  EXPECT_TRUE(Is(ParseIntClamp("").error(), ErrSyntax));
}

TEST(ParseInt, Unsigned) {
  EXPECT_EQ(ParseUint("18446744073709551615").value(), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(Is(ParseUint("18446744073709551616").error(), ErrRange));
  EXPECT_EQ(ParseUint("255", 8).value(), 255u);
  EXPECT_TRUE(Is(ParseUint("256", 8).error(), ErrRange));
  // With 1 bit the largest value is 1, so 2 and 4 are out of range; with 3 bits it is 7, so 9 is
  // too.
  EXPECT_EQ(ParseUint("1", 1).value(), 1u);
  EXPECT_TRUE(Is(ParseUint("4", 1).error(), ErrRange));
  EXPECT_TRUE(Is(ParseUint("2", 1).error(), ErrRange));
  EXPECT_EQ(ParseUint("3", 2).value(), 3u);
  EXPECT_TRUE(Is(ParseUint("9", 3).error(), ErrRange));
  // No sign at all is accepted, so a sign is a syntax error, not a range error.
  EXPECT_TRUE(Is(ParseUint("+1").error(), ErrSyntax));
  EXPECT_TRUE(Is(ParseUint("-1").error(), ErrSyntax));
  EXPECT_TRUE(Is(ParseUint("").error(), ErrSyntax));
}

TEST(Duration, Parse) {
  constexpr int64_t kMs = 1000000, kS = 1000000000, kM = 60 * kS, kH = 60 * kM;
  // Cases cover signed zeros, a fraction without a whole part (".5s"), a point without fraction
  // digits ("1.s"), both micro spellings, every unit in one text, long fractions of an hour and
  // both int64 extremes.
  struct Case {
    std::string in;
    int64_t want;
  } ok[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"1h30m", kH + 30 * kM},
      {"500ms", 500 * kMs},
      {"90s", 90 * kS},
      {"1.5h", kH + 30 * kM},
      {"-2m", -2 * kM},
      {"+5s", 5 * kS},
      {".5s", kS / 2},
      {"1.s", kS},
      {"1ns", 1},
      {"3us", 3000},
      {"3\xc2\xb5s", 3000},  // micro sign
      {"3\xce\xbcs", 3000},  // Greek mu
      {"1h1m1s1ms1us1ns", kH + kM + kS + kMs + 1000 + 1},
      {"39h9m14.425s", 39 * kH + 9 * kM + 14 * kS + 425 * kMs},
      {"0.3333333333333333333h", 20 * kM},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"0.100000000000000000000h", 6 * kM},
  };
  for (const auto& c : ok) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->count(), c.want) << c.in;
  }
  // The message differs for a missing unit, an unknown unit and every other failure. "3000000h"
  // exceeds 2^63 ns, and "9223372036854775808ns" is one past the largest positive value.
  struct Bad {
    std::string in, err;
  } bad[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {" 1h", R"(time: invalid duration " 1h")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
      {"--1s", R"(time: invalid duration "--1s")"},
  };
  for (const auto& c : bad) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

TEST(Duration, Format) {
  constexpr int64_t kMs = 1000000, kS = 1000000000, kM = 60 * kS, kH = 60 * kM;
  // Below a second the unit switches among ns, µs and ms. From a second up, seconds are always
  // shown, and zero minutes and seconds are kept once a larger unit appears.
  struct Case {
    int64_t in;
    std::string want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xc2\xb5s"},
      {2000, "2\xc2\xb5s"},
      {2200 * 1000, "2.2ms"},
      {500 * kMs, "500ms"},
      {kS + kS / 2, "1.5s"},
      {90 * kS, "1m30s"},
      {kH + 30 * kM, "1h30m0s"},
      {-2 * kM, "-2m0s"},
      {-1, "-1ns"},
      {39 * kH + 9 * kM + 14 * kS + 425 * kMs, "39h9m14.425s"},
      {kH + 1, "1h0m0.000000001s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.in)), c.want) << c.in;
    // Every formatted text, both extremes included, parses back to the same count.
    EXPECT_EQ(ParseDuration(c.want).value().count(), c.in) << c.want;  // round trip
  }
}

}  // namespace
}  // namespace vn
