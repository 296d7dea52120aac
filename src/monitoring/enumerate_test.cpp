#include "monitoring/enumerate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/files.h"
#include "base/log.h"
#include "base/testutil.h"
#include "monitoring/identity.h"

namespace vn::monitoring {
namespace {

using layoutcompile::Plan;
using testutil::TempDir;

Plan Discover(std::string kind, std::string path = "", std::string lang = "glob", std::string include = "",
              std::string exclude = "", bool recursive = false) {
  Plan p;
  p.Discovery.Kind = std::move(kind);
  p.Discovery.Path = std::move(path);
  p.Discovery.Matcher = {std::move(lang), std::move(include), std::move(exclude)};
  p.Discovery.Recursive = recursive;
  return p;
}

std::string Paths(const Enumeration& en) {
  std::string out;
  for (const auto& e : en.Entries) out += (out.empty() ? "" : ",") + e.Path;
  return out;
}

class EnumerateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"Profile1/Nested", "Profile2", "cache", "vn-restore-1", "Slot.__vn_tmp_old__"}) {
      ASSERT_FALSE(MkdirAll(dir_ / d, 0755));
    }
    for (const char* f : {"a.sav", "b.txt", "cache.sav", "Profile1/sub.sav", "Profile1/Nested/deep.sav",
                          "cache/c.sav", "vn-restore-1/r.sav"}) {
      std::ofstream(dir_ / f) << "x";
    }
    ASSERT_EQ(::symlink("a.sav", (dir_ / "link.sav").c_str()), 0);
    ASSERT_EQ(::symlink("Profile1", (dir_ / "linkdir").c_str()), 0);
  }
  TempDir dir_{"vn-enum"};
};

TEST_F(EnumerateTest, DiscoveryKinds) {
  struct Case {
    const char* name;
    Plan plan;
    const char* paths;
    int64_t seen;
  };
  const Case cases[] = {
      {"singleton is the root", Discover("singleton"), "", 0},
      {"file", Discover("file", "a.sav"), "a.sav", 0},
      {"file that is a folder", Discover("file", "Profile1"), "", 0},
      {"a link counts as the file", Discover("file", "link.sav"), "link.sav", 0},
      {"dir keeps its whole path below the root", Discover("dir", "Profile1/Nested"), "Profile1/Nested", 0},
      {"a linked folder is no dir", Discover("dir", "linkdir"), "", 0},
      {"missing", Discover("dir", "nope"), "", 0},
      {"files by glob, links and folders left out", Discover("files", "", "glob", "*.sav"), "a.sav,cache.sav", 3},
      {"a glob matches the whole name", Discover("files", "", "glob", "sav"), "", 3},
      {"a regex matches anywhere", Discover("files", "", "regex", "sav"), "a.sav,cache.sav", 3},
      {"files with an exclude", Discover("files", "", "glob", "", "cache*"), "a.sav,b.txt", 3},
      {"dirs skip links and restore artefacts", Discover("dirs"), "Profile1,Profile2,cache", 3},
      {"recursive files prune excluded folders", Discover("files", "", "glob", "*.sav", "cache*", true),
       "Profile1/Nested/deep.sav,Profile1/sub.sav,a.sav", 5},
      {"recursive dirs enter only matching folders", Discover("dirs", "", "glob", "Profile*", "", true),
       "Profile1,Profile2", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto en = EnumerateEntries(dir_.path(), &c.plan);
    ASSERT_TRUE(en) << en.error().Text();
    EXPECT_EQ(Paths(*en), c.paths);
    EXPECT_EQ(en->Seen, c.seen);
  }
}

TEST_F(EnumerateTest, ADirDeepBelowTheRootKeepsItsLastElementAsIdentity) {
  Plan plan = Discover("dir", "./Profile1//Nested/");
  plan.Continuity.Kind = "normalized_relative_path";
  auto en = EnumerateEntries(dir_.path(), &plan);
  ASSERT_TRUE(en);
  ASSERT_EQ(en->Entries.size(), 1u);
  const DiscoveredEntry& e = en->Entries[0];
  EXPECT_EQ(EvalContinuity(&plan, e.Context).SaveID, "Nested");
  // The save is the folder that was examined, not a folder of the same name at the top.
  EXPECT_EQ(SavePathOf(dir_.path(), plan, e), dir_ / "Profile1/Nested");
}

TEST_F(EnumerateTest, DiscoveryPathsThatLeaveTheRootAreRefused) {
  for (const char* p : {"../../.ssh/id_ed25519", "..", "/etc/passwd", "a/../../x"}) {
    SCOPED_TRACE(p);
    for (const char* kind : {"file", "dir"}) {
      Plan plan = Discover(kind, p);
      auto en = EnumerateEntries(dir_.path(), &plan);
      ASSERT_FALSE(en);
      EXPECT_TRUE(Is(en.error(), ErrDiscoveryPathEscapes)) << en.error().Text();
    }
  }
  EXPECT_EQ(*ContainedDiscoveryPath("a/../b"), "b");
}

TEST_F(EnumerateTest, ListingAndPatternFailures) {
  Plan missingRoot = Discover("files");
  auto en = EnumerateEntries(dir_ / "nope", &missingRoot);
  ASSERT_FALSE(en);
  EXPECT_TRUE(en.error().Text().starts_with("readdir " + (dir_ / "nope") + ": ")) << en.error().Text();

  // A bad exclude pattern fails the recursive walk when it tests a folder; a bad include only
  // makes names not match.
  Plan badExclude = Discover("files", "", "regex", "", "(", true);
  EXPECT_FALSE(EnumerateEntries(dir_.path(), &badExclude));
  Plan badInclude = Discover("files", "", "glob", "[", "", false);
  ScopedLogCapture logs(LogLevel::kDebug);
  auto none = EnumerateEntries(dir_.path(), &badInclude);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Entries.empty());
  // The debug record of a failed match names the discovery kind and the pattern's error.
  auto match = logs->Find("monitoring: discovery match");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->Text("kind"), "files");
  EXPECT_EQ(match->Text("reason"), "include_err");
  EXPECT_NE(match->Text("err"), "");

  EXPECT_TRUE(EnumerateEntries(dir_.path(), nullptr)->Entries.empty());
}

TEST(SaveRootCheck, RootsCoveringTheHomeFolderAreRefused) {
  TempDir home("vn-home");
  ASSERT_FALSE(MkdirAll(home / "games/saves", 0755));
  Getenv env = [&](std::string_view name) { return name == "HOME" ? home.path() : std::string(); };
  for (std::string bad : {std::string("/"), home.path(), home.path() + "/", std::string("/tmp"), home / "games/.."}) {
    SCOPED_TRACE(bad);
    Error err = CheckSaveRoot(bad, env);
    EXPECT_TRUE(Is(err, ErrUnsafeSaveRoot)) << err.Text();
  }
  EXPECT_FALSE(CheckSaveRoot(home / "games/saves", env));
  EXPECT_FALSE(CheckSaveRoot(home.path() + "-other", env));
}

TEST(Identity, ContinuityAndDisplayName) {
  auto entry = layoutcompile::NewEntryContext("slots/Slot 3.sav");
  Plan singleton = Discover("singleton");
  singleton.Continuity = {.Kind = "constant", .Value = "main"};
  Plan byStem = Discover("files");
  byStem.Continuity = {.Kind = "stem"};
  byStem.Name = {.Kind = "regex_capture", .From = "stem", .Pattern = "Slot (\\d+)", .Group = 1};
  Plan emptyID = byStem;
  emptyID.Continuity = {.Kind = "regex_capture", .Pattern = "^nomatch$"};
  Plan broken = byStem;
  broken.Continuity = {.Kind = "no-such-kind"};
  broken.Name = {.Kind = "constant", .Value = ""};

  struct Case {
    const char* name;
    const Plan* plan;
    Continuity id;
    DisplayName display;
  };
  const Case cases[] = {
      {"no plan", nullptr, {"slots/Slot 3.sav", true, false}, {"fallback", false}},
      {"singleton", &singleton, {"main", true, false}, {"fallback", true}},
      {"rules", &byStem, {"Slot 3", true, false}, {"3", false}},
      {"empty id means no save", &emptyID, {"", false, false}, {"3", false}},
      {"failing rules fall back", &broken, {"slots/Slot 3.sav", true, true}, {"fallback", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Continuity id = EvalContinuity(c.plan, entry);
    EXPECT_EQ(id.SaveID, c.id.SaveID);
    EXPECT_EQ(id.Ok, c.id.Ok);
    EXPECT_EQ(id.Errored, c.id.Errored);
    DisplayName dn = EvalDisplayName(c.plan, entry, "fallback");
    EXPECT_EQ(dn.Name, c.display.Name);
    EXPECT_EQ(dn.Failed, c.display.Failed);
  }
}

}  // namespace
}  // namespace vn::monitoring
