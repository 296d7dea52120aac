/*
 * Checks that Open gives the starter only absolute paths, in cleaned form, and that refused or
 * empty input never reaches it. The stub puts the program in front of the arguments, so each case
 * compares the whole command line.
 */
#include "platform/openpath/openpath.h"

#include <gtest/gtest.h>

namespace vn::openpath {
namespace {

TEST(OpenPathTest, OnlyAbsoluteLocalPathsReachTheOpener) {
  struct Case {
    const char* path;
    const char* opened;  // nullptr: refused
  };
  // The second case shows the cleaning: the ".." step and the trailing slash are gone before the
  // opener sees the path; every other case is refused because it is not absolute.
  const Case cases[] = {
      {"/home/u/Saves", "/home/u/Saves"},
      {"/home/u/../u/Saves/", "/home/u/Saves"},
      {"https://example.com/x", nullptr},
      {"file:///etc/passwd", nullptr},
      {"steam://run/1", nullptr},
      {"relative/dir", nullptr},
      {"--help", nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv;
    Error err = Open(c.path, [&](const std::string& program, const std::vector<std::string>& args) {
      argv = args;
      argv.insert(argv.begin(), program);
      return kOk;
    });
    if (c.opened) {
      EXPECT_FALSE(err) << c.path;
      EXPECT_EQ(argv, (std::vector<std::string>{"xdg-open", c.opened}));
    } else {
      // Every refused case is non-empty, so it must fail with ErrNotLocalPath and not with
      // ErrEmptyPath.
      EXPECT_TRUE(Is(err, ErrNotLocalPath)) << c.path;
      EXPECT_TRUE(argv.empty()) << c.path;
    }
  }
}

TEST(OpenPathTest, EmptyPathStartsNothing) {
  bool started = false;
  Error err = Open("", [&](const std::string&, const std::vector<std::string>&) {
    started = true;
    return kOk;
  });
  EXPECT_EQ(err.Text(), "openpath: empty path");
  EXPECT_FALSE(started);
}

}  // namespace
}  // namespace vn::openpath
