/*
 * Drives PreviewLayout directly on temporary folders with a superseded check that never fires, and
 * reads the results both as structs and as the JSON that EncodePreview writes. The cases cover
 * inputs that produce notices instead of failures, the save and file caps, dropping of colliding
 * identities, the ids carried by each save, files that are shown but not captured, folder links
 * that are not followed, and stopping early when superseded.
 */
#include "preview.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/testutil.h"

namespace vn::gui {
namespace {

// Passed as the superseded check, so these previews always run to the end.
const auto kNever = [] { return false; };

// AtomicWriteFile returns an error value, so ASSERT_FALSE means the write succeeded.
void Touch(const std::string& path) { ASSERT_FALSE(AtomicWriteFile(path, "x")); }

TEST(Preview, NoticesInsteadOfFailures) {
  testutil::TempDir dir("vn-preview");
  struct Case {
    std::string root;
    std::string body;
    const char* notice;
  };
  // An empty expected notice marks a case that must be refused somehow without naming which notice
  // it gets.
  const Case cases[] = {
      {"", "", "Root path is empty"},
      {dir.path(), "", "Layout body is empty"},
      {dir.path(), "[1]", "Cannot preview (invalid JSON)"},
      {dir.path(), R"({"discover":"singleton","bogus":1})", "Cannot preview (invalid layout)"},
      {dir / "missing", R"({"discover":"singleton"})", "Root path does not exist"},
      {dir.path(), R"({"discover":{"file":"../../etc/passwd"}})", ""},
  };
  for (const Case& c : cases) {
    PreviewResult r = PreviewLayout(c.root, c.body, {}, kNever);
    if (std::string(c.notice).empty()) {
      EXPECT_FALSE(r.notice.empty()) << c.body;  // refused one way or another, never walked
      EXPECT_TRUE(r.saves.empty()) << c.body;
      continue;
    }
    EXPECT_EQ(r.notice, c.notice) << c.body;
    EXPECT_TRUE(r.saves.empty());
    // Even an early notice must encode to JSON with both arrays present.
    auto doc = nlohmann::json::parse(EncodePreview(r));
    EXPECT_TRUE(doc["saves"].is_array());
    EXPECT_TRUE(doc["colliding_identities"].is_array());
  }
}

TEST(Preview, CapsAndCollisions) {
  testutil::TempDir dir("vn-preview");
  // Twenty-one dirs and fifty-one files in slot100 are each one over the default limits of 20 and
  // 50.
  for (int i = 0; i < 21; i++) ASSERT_FALSE(MkdirAll(dir / ("slot" + std::to_string(100 + i)), 0700));
  for (int i = 0; i < 51; i++) Touch(dir / ("slot100/f" + std::to_string(100 + i)));
  PreviewResult r = PreviewLayout(dir.path(), R"({"discover":{"dirs":"slot*"}})", {}, kNever);
  ASSERT_EQ(r.notice, "");
  EXPECT_EQ(r.total_saves, 21);
  EXPECT_TRUE(r.overflow);
  ASSERT_EQ(r.saves.size(), 20u);
  EXPECT_EQ(r.saves[0].relpath, "slot100");
  EXPECT_EQ(r.saves[0].total_files, 51);
  EXPECT_TRUE(r.saves[0].files_overflow);
  EXPECT_EQ(r.saves[0].files.size(), 50u);
  EXPECT_EQ(r.saves[0].files[0].path, "f100");
  EXPECT_TRUE(r.saves[0].files[0].captured);

  // Raising the save limit to 21 lets all the saves fit, so overflow clears.
  PreviewLimits small{.saves = 21};
  r = PreviewLayout(dir.path(), R"({"discover":{"dirs":"slot*"}})", small, kNever);
  EXPECT_FALSE(r.overflow);

  // The regex group gives "slot" for every directory, so all 21 share one identity and are all
  // dropped.
  r = PreviewLayout(dir.path(), R"({"discover":{"dirs":"slot*"},"continuity":{"regex":{"pattern":"(slot)1","group":1}}})", {}, kNever);
  EXPECT_EQ(r.total_saves, 0);
  EXPECT_EQ(r.collision_drops, 21) << r.notice;
  EXPECT_EQ(r.colliding_identities, std::vector<std::string>{"slot"});
  EXPECT_FALSE(r.colliding_truncated);
}

// The editor compares these ids with the game's saves: a layout that renames them splits history.
TEST(Preview, SavesCarryTheirIds) {
  testutil::TempDir dir("vn-preview");
  ASSERT_FALSE(MkdirAll(dir / "saves", 0700));
  Touch(dir / "saves/slot1.sav");
  for (auto [body, id] : std::vector<std::pair<std::string, std::string>>{
           {R"({"discover":"singleton"})", "main"},
           {R"({"discover":"singleton","name":"stem","continuity":"stem"})", "saves"},
       }) {
    // The second case expects the folder name to become the id, so a layout change that renames
    // saves shows up here.
    PreviewResult r = PreviewLayout(dir / "saves", body, {}, kNever);
    ASSERT_EQ(r.saves.size(), 1u) << body << r.notice;
    EXPECT_EQ(r.saves[0].save_id, id) << body;
    EXPECT_EQ(nlohmann::json::parse(EncodePreview(r))["saves"][0]["save_id"], id);
  }
}

TEST(Preview, IgnoredAndSiblingFilesShowAsNotCaptured) {
  testutil::TempDir dir("vn-preview");
  ASSERT_FALSE(MkdirAll(dir / "sub", 0700));
  Touch(dir / "sub/game.sav");
  Touch(dir / "sub/game.bak");
  Touch(dir / "sub/other.txt");
  // Only game.sav matches the include; game.bak appears through the same-stem territory as not
  // captured.
  PreviewResult r = PreviewLayout(dir.path(), R"({"discover":{"files":{"include":"*.sav","recursive":true}}})", {}, kNever);
  ASSERT_EQ(r.notice, "");
  ASSERT_EQ(r.saves.size(), 1u);
  EXPECT_EQ(r.saves[0].relpath, "sub/");
  std::vector<std::pair<std::string, bool>> files;
  for (const auto& f : r.saves[0].files) files.emplace_back(f.path, f.captured);
  EXPECT_EQ(files, (std::vector<std::pair<std::string, bool>>{{"game.bak", false}, {"game.sav", true}}));

  ASSERT_FALSE(MkdirAll(dir / "save1", 0700));
  Touch(dir / "save1/data.bin");
  Touch(dir / "save1/cache.tmp");
  // An ignore rule keeps cache.tmp listed, but as not captured.
  r = PreviewLayout(dir.path(), R"({"discover":{"dirs":"save*"},"ignore":[{"files":"*.tmp"}]})", {}, kNever);
  ASSERT_EQ(r.saves.size(), 1u);
  files.clear();
  for (const auto& f : r.saves[0].files) files.emplace_back(f.path, f.captured);
  EXPECT_EQ(files, (std::vector<std::pair<std::string, bool>>{{"cache.tmp", false}, {"data.bin", true}}));
}

TEST(Preview, FolderLinksAreNotFollowedAndNewerPreviewsWin) {
  testutil::TempDir dir("vn-preview"), outside("vn-preview-out");
  ASSERT_FALSE(MkdirAll(dir / "save1", 0700));
  Touch(outside / "secret");
  // One link inside save1 and one that is itself save2: only save1 is discovered, and nothing from
  // outside shows up.
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "save1/link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "save2").c_str()), 0);
  PreviewResult r = PreviewLayout(dir.path(), R"({"discover":{"dirs":"save*"}})", {}, kNever);
  ASSERT_EQ(r.saves.size(), 1u) << r.notice;
  for (const auto& f : r.saves[0].files) EXPECT_EQ(f.path.find("secret"), std::string::npos) << f.path;

  // A check that is always true stops the preview right after enumeration, with no saves.
  r = PreviewLayout(dir.path(), R"({"discover":{"dirs":"save*"}})", {}, [] { return true; });
  EXPECT_EQ(r.notice, "Preview superseded");
  EXPECT_TRUE(r.saves.empty());
}

}  // namespace
}  // namespace vn::gui
