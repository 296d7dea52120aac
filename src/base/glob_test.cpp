/*
 * Table-driven tests for the path glob matcher Match, which returns either whether a name matches
 * a pattern or an error for a malformed pattern. Each case gives the pattern, the name and whether
 * a match, a mismatch or a pattern error is expected. A second test checks that runs of stars
 * against long names finish promptly.
 */
#include "base/glob.h"

#include <gtest/gtest.h>

#include <string>

namespace vn::path {
namespace {

// The outcome a case expects; kBad means Match must return an error instead of a bool, whatever
// the name is.
enum Want { kNo, kYes, kBad };

TEST(Glob, Match) {
  struct Case {
    std::string pattern, name;
    Want want;
  } cases[] = {
      {"abc", "abc", kYes},
      {"*", "abc", kYes},
      {"*", "", kYes},
      {"*", ".hidden", kYes},
      {"*.sav", ".sav", kYes},
      {"*", "a/b", kNo},
      {"*c", "abc", kYes},
      {"a*", "a", kYes},
      {"a*", "ab/c", kNo},
      {"a*/b", "abc/b", kYes},
      {"a*/b", "a/c/b", kNo},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", kYes},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", kYes},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", kNo},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", kNo},
      {"a*b?c*x", "abxbbxdbxebxczzx", kYes},
      {"a*b?c*x", "abxbbxdbxebxczzy", kNo},
      {"*x", "xxx", kYes},
      {"ab[c]", "abc", kYes},
      {"ab[b-d]", "abc", kYes},
      {"ab[e-g]", "abc", kNo},
      {"ab[^c]", "abc", kNo},
      {"ab[^b-d]", "abc", kNo},
      {"ab[^e-g]", "abc", kYes},
      {"[!a]", "!", kYes},  // '!' is a class member, not negation
      {"[!a]", "a", kYes},
      {"[!a]", "b", kNo},
      {"a\\*b", "a*b", kYes},
      {"a\\*b", "ab", kNo},
      {"\\[x]", "[x]", kYes},
      {"a?b", "a\xe2\x98\xba" "b", kYes},  // ? takes a whole UTF-8 rune
      {"a[^a]b", "a\xe2\x98\xba" "b", kYes},
      {"a???b", "a\xe2\x98\xba" "b", kNo},
      {"[a-\xce\xb6]*", "\xce\xb1", kYes},
      {"*[a-\xce\xb6]", "A", kNo},
      {"a?b", "a/b", kNo},
      {"a*b", "a/b", kNo},
      {"[\\]a]", "]", kYes},
      {"[\\-]", "-", kYes},
      {"[x\\-]", "-", kYes},
      {"[x\\-]", "z", kNo},
      {"[\\-x]", "x", kYes},
      {"save[0-9].dat", "save7.dat", kYes},
      {"save[0-9].dat", "save10.dat", kNo},
      // Malformed patterns fail even when the name already differs.
      {"[]a]", "]", kBad},
      {"[-a]", "a", kBad},
      {"[-]", "-", kBad},
      {"[a-]", "a", kBad},
      {"[x-]", "z", kBad},
      {"[a-b-c]", "a", kBad},
      {"[a", "a", kBad},
      {"[", "a", kBad},
      {"[^", "a", kBad},
      {"[^bc", "a", kBad},
      {"[]", "x", kBad},
      {"\\", "a", kBad},
      {"a\\", "a", kBad},
      {"a[", "ab", kBad},
      {"a[", "x", kBad},
      {"a/b[", "x", kBad},
      {"x*[", "y", kBad},
      {"x*y*[", "x", kBad},
      {"*[a", "x", kBad},
      {"a*b*\\", "zzz", kBad},
      {"[a]*[", "b", kBad},
  };
  for (const auto& c : cases) {
    auto r = Match(c.pattern, c.name);
    if (c.want == kBad) {
      // ASSERT ends the test at the first case with the wrong kind of result, before r.error() or
      // *r reads a side that is absent.
      ASSERT_FALSE(r.has_value()) << c.pattern << " " << c.name;
      // The error must both be identified as ErrBadPattern and carry exactly this text, so callers
      // may rely on either.
      EXPECT_TRUE(Is(r.error(), ErrBadPattern));
      EXPECT_EQ(r.error().Text(), "syntax error in pattern");
    } else {
      ASSERT_TRUE(r.has_value()) << c.pattern << " " << c.name;
      EXPECT_EQ(*r, c.want == kYes) << c.pattern << " " << c.name;
    }
  }
}

TEST(Glob, StarsDoNotBacktrackExponentially) {
  // A backtracking matcher needs ~60^5 steps here; this must return at once.
  EXPECT_FALSE(Match("*a*a*a*a*a*b", std::string(60, 'a')).value());
  // Adding the single missing 'b' turns the same pattern into a match, so the quick path must
  // still find true results.
  EXPECT_TRUE(Match("*a*a*a*a*a*b", std::string(60, 'a') + "b").value());
  // Ten stars against ten thousand characters, where a search that retries each star position
  // would take far too long.
  EXPECT_FALSE(Match("*a*a*a*a*a*a*a*a*a*a*b", std::string(10000, 'a')).value());
}

}  // namespace
}  // namespace vn::path
