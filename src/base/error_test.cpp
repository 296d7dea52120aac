/*
 * Checks Error through its public calls: sentinels found by Is through Errorf's %w and through
 * Join, typed payloads found by As, system errors with their errno text and matching, and the
 * Sprintf verbs of format.h. Rec has a FormatValue overload that gives the %v and %+v cases a user
 * type to print.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/format.h"

namespace vn {
namespace {

// Each New call gives a sentinel its own identity; the tests match by that identity, not by text.
const Error ErrSentinel = Error::New("pkg: sentinel");
const Error ErrOther = Error::New("pkg: other");

struct Coded {
  int code;
};

struct Rec {
  int id;
  std::string name;
};
std::string FormatValue(const Rec& r, bool plus) {
  return plus ? Sprintf("{Id:%d Name:%s}", r.id, r.name) : Sprintf("{%d %s}", r.id, r.name);
}

TEST(Error, IsFindsSentinelsThroughWrapsAndJoins) {
  Error wrapped = Errorf("store: write state.json: %w", ErrSentinel);
  EXPECT_EQ(wrapped.Text(), "store: write state.json: pkg: sentinel");
  EXPECT_TRUE(Is(wrapped, ErrSentinel));
  EXPECT_FALSE(Is(wrapped, ErrOther));

  Error twice = Errorf("%w: %w", ErrSentinel, ErrOther);
  EXPECT_EQ(twice.Text(), "pkg: sentinel: pkg: other");
  EXPECT_TRUE(Is(twice, ErrSentinel));
  EXPECT_TRUE(Is(twice, ErrOther));

  Error plain = Errorf("x: %v", ErrSentinel);  // %v does not wrap
  EXPECT_EQ(plain.Text(), "x: pkg: sentinel");
  EXPECT_FALSE(Is(plain, ErrSentinel));

  Error joined = Join({Error(), wrapped, ErrOther});
  EXPECT_EQ(joined.Text(), "store: write state.json: pkg: sentinel\npkg: other");
  EXPECT_TRUE(Is(joined, ErrSentinel));
  EXPECT_TRUE(Is(joined, ErrOther));
  EXPECT_TRUE(Join({Error(), Error()}).ok());

  EXPECT_FALSE(Is(Error(), ErrSentinel));
  EXPECT_TRUE(Is(Error(), Error()));
}

TEST(Error, TypedAndSystemErrors) {
  // coded carries Coded{7} and wraps ErrSentinel, so outer exposes both: As<Coded> finds the
  // payload one level down and Is finds the sentinel two levels down.
  Error coded = Error::Typed(Coded{7}, "coded", {ErrSentinel});
  Error outer = Errorf("outer: %w", coded);
  const Coded* c = As<Coded>(outer);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, 7);
  EXPECT_TRUE(Is(outer, ErrSentinel));
  // A type with no payload in the chain gives nullptr.
  EXPECT_EQ(As<int>(outer), nullptr);

  Error sys = Error::Sys("open", "/d/state.json.tmp", EACCES);
  EXPECT_EQ(sys.Text(), "open /d/state.json.tmp: permission denied");
  EXPECT_TRUE(Is(Errorf("w: %w", sys), EACCES));
  EXPECT_FALSE(Is(sys, ENOENT));
  EXPECT_EQ(Error::Sys("rename a b", ENOENT).Text(), "rename a b: no such file or directory");
  EXPECT_EQ(Error::Sys("", EADDRINUSE).Text(), "address already in use");
}

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  };
  std::optional<int> none;
  // Each case pairs a formatted string with the expected one; the last two check that the largest
  // uint64_t prints unsigned and that a verb with no argument yields a marker instead of failing.
  const Case cases[] = {
      {Sprintf("%s/%d", "a", 42), "a/42"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%v %v %v", true, -3, 2.5), "true -3 2.5"},
      {Sprintf("%+v", Rec{1, "x"}), "{Id:1 Name:x}"},
      {Sprintf("%v", Rec{1, "x"}), "{1 x}"},
      {Sprintf("%x %05d %-3s|", 255, 42, "a"), "ff 00042 a  |"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%v", none), "<nil>"},
      {Sprintf("%d", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Sprintf("%d"), "%!d(MISSING)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace vn
