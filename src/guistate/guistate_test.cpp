/*
 * Tests the window-state file: which files Load accepts, the exact compact JSON Save writes with
 * its file and folder modes, a round trip of every field, and a failed rename that leaves both the
 * temporary file and whatever sits at the target.
 */
#include "guistate/guistate.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testutil.h"

namespace vn::guistate {
namespace {

TEST(GuiStateTest, LoadAcceptsOnlyWholeValidStates) {
  struct Case {
    const char* name;
    // A null text means the case runs with no file at the path at all.
    const char* text;  // nullptr: no file
    bool loaded;
  };
  // The width case also carries a preference, so it checks that a too-small window drops the whole
  // state and not just the geometry.
  const Case cases[] = {
      {"missing file", nullptr, false},
      {"not JSON", "{window_width", false},
      {"a JSON array", "[1,2]", false},
      {"width below 800", R"({"window_width":799,"window_height":700,"auto_contribute":"always"})", false},
      {"height below 500", R"({"window_width":900,"window_height":499})", false},
      {"width as text", R"({"window_width":"900","window_height":600})", false},
      {"smallest size", R"({"window_width":800,"window_height":500})", true},
      {"unknown keys ignored", R"({"window_width":1000,"window_height":600,"zoom":2})", true},
  };
  testutil::TempDir dir("vn-guistate");
  for (const Case& c : cases) {
    // Every case uses the same path and removes it first, so no case sees the file a previous case
    // wrote.
    std::string path = dir / "gui-state.json";
    ::unlink(path.c_str());
    if (c.text) {
      // AtomicWriteFile returns an Error that is false on success, hence ASSERT_FALSE.
      ASSERT_FALSE(AtomicWriteFile(path, c.text));
    }
    EXPECT_EQ(Load(path).has_value(), c.loaded) << c.name;
  }
}

TEST(GuiStateTest, SaveWritesCompactJsonAndLoadsBack) {
  testutil::TempDir dir("vn-guistate");
  // Two folders that do not exist yet, so Save must create both, and the 0700 mode is checked on
  // the inner one.
  std::string path = dir / "deep/er/gui-state.json";
  State bare{.WindowX = -5, .WindowY = 7, .WindowWidth = 1100, .WindowHeight = 700};
  ASSERT_FALSE(Save(path, bare));
  // Maximized is written even when false, because only the four preferences are left out when
  // empty.
  EXPECT_EQ(*ReadFile(path), R"({"window_x":-5,"window_y":7,"window_width":1100,"window_height":700,"maximized":false})");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "deep/er").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  State full = bare;
  full.Maximized = true;
  full.SkipStopConfirm = true;
  full.LastLoginEmail = "a@b.c";
  full.SteamUserID = "123";
  full.AutoContribute = "always";
  ASSERT_FALSE(Save(path, full));
  // Equality here is the defaulted operator== of State, so every field must survive the round
  // trip.
  EXPECT_EQ(Load(path), full);
  // After a successful save the temporary sibling has been renamed away.
  EXPECT_FALSE(Exists(path + ".tmp"));
}

TEST(GuiStateTest, FailedRenameLeavesTheTemporaryFileAndTheTarget) {
  testutil::TempDir dir("vn-guistate");
  // A non-empty folder where the file should be: the rename over it fails.
  std::string path = dir / "gui-state.json";
  ASSERT_FALSE(MkdirAll(path + "/keep", 0700));
  Error err = Save(path, State{.WindowWidth = 900, .WindowHeight = 600});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("guistate: rename: ", 0), 0u) << err.Text();
  EXPECT_TRUE(Exists(path + ".tmp"));
  EXPECT_TRUE(Exists(path + "/keep"));
}

}  // namespace
}  // namespace vn::guistate
