/*
 * Tests fill.cpp on inputs built by hand: the precedence in FillSavePath and the reverse
 * BackendSavePathOf, one SaveRoot per location and platform including the layout-failure and
 * pattern-only cases, history counts across local and cloud-only saves, and SplitExternalId
 * splitting at the first colon. Entry sets only the seconds of a completion time, so ties and
 * order in these tests depend on seconds alone.
 */
#include "protocol/fill.h"

#include <gtest/gtest.h>

#include "vn/client/v2/vn.pb.h"

namespace v2 = vn::client::v2;
using namespace vn::protocol;

namespace {

TEST(SavePath, FirstNonEmptyMemberWins) {
  struct Case {
    BackendSavePath in;
    v2::GameSaveLocationPath::PathCase want;
    std::string value;
  };
  // Designated initializers must follow the order of declaration (file, dir, files, dirs). The
  // second and fourth cases show that empty strings are skipped like absent ones.
  std::vector<Case> cases = {
      {{.file = "f", .dir = "d"}, v2::GameSaveLocationPath::kFile, "f"},
      {{.file = "", .dir = "d"}, v2::GameSaveLocationPath::kDir, "d"},
      {{.files = "*.sav", .dirs = "slot*"}, v2::GameSaveLocationPath::kFiles, "*.sav"},
      {{.file = "", .dir = "", .files = "", .dirs = "slot*"}, v2::GameSaveLocationPath::kDirs, "slot*"},
      {{}, v2::GameSaveLocationPath::PATH_NOT_SET, ""},  // nothing, or only pattern objects
  };
  for (const Case& c : cases) {
    v2::GameSaveLocationPath out;
    // FillSavePath returns true exactly when some member is set.
    EXPECT_EQ(FillSavePath(c.in, &out), c.want != v2::GameSaveLocationPath::PATH_NOT_SET);
    EXPECT_EQ(out.path_case(), c.want);
    if (c.want == v2::GameSaveLocationPath::kFile) {
      EXPECT_EQ(out.file(), c.value);
    }
    if (c.want == v2::GameSaveLocationPath::kDir) {
      EXPECT_EQ(out.dir(), c.value);
    }
  }
  v2::GameSaveLocationPath p;
  p.set_dirs("x/*");
  BackendSavePath back = BackendSavePathOf(p);
  // After the conversion back, only the dirs member holds a value.
  EXPECT_FALSE(back.file || back.dir || back.files);
  EXPECT_EQ(back.dirs, "x/*");
}

TEST(CommonSaveRoots, OneRecordPerLocationAndPlatform) {
  std::vector<CatalogSaveLocation> locs(4);
  // The file is used because the folder is empty.
  locs[0].path = {.file = "{HOME}/a.sav", .dir = ""};  // empty folder: the file is the path
  locs[0].save_layout_json = std::string(R"({"discover":{}})");
  locs[0].layout_id = 7;
  locs[0].layout_version = 2;
  locs[0].location_id = 9;
  locs[0].layout_name = "main";
  // "Amiga" is not a known platform, yet it still adds a record, with PLATFORM_UNSPECIFIED.
  locs[0].platforms = {"linux", "windows", "Amiga"};
  locs[1].path = {.files = "*.sav"};  // patterns only: no record
  locs[1].platforms = {"linux"};
  locs[2].path = {.dir = "{HOME}/saves"};
  // A layout that failed to render still adds a record, with empty layout text.
  locs[2].save_layout_json = vn::Fail(vn::Error::New("bad layout"));
  locs[2].platforms = {"macos"};
  locs[3].path = {.dir = "{HOME}/none"};
  locs[3].save_layout_json = std::string("{}");  // no platform: no record

  v2::CatalogGameDetail d;
  FillCommonSaveRoots(5, locs, &d);
  // Three records come from locs[0] and one from locs[2]; locs[1] and locs[3] add none.
  ASSERT_EQ(d.common_save_roots_size(), 4);
  for (int i = 0; i < 3; ++i) {
    const v2::SaveRoot& r = d.common_save_roots(i);
    EXPECT_EQ(r.path(), "{HOME}/a.sav");
    EXPECT_EQ(r.save_layout_json(), R"({"discover":{}})");
    EXPECT_EQ(r.layout_id(), 7);
    EXPECT_EQ(r.layout_version(), 2);
    EXPECT_EQ(r.location_id(), 9);
    EXPECT_EQ(r.layout_name(), "main");
  }
  EXPECT_EQ(d.common_save_roots(0).platform(), v2::PLATFORM_LINUX);
  EXPECT_EQ(d.common_save_roots(1).platform(), v2::PLATFORM_WINDOWS);
  EXPECT_EQ(d.common_save_roots(2).platform(), v2::PLATFORM_UNSPECIFIED);
  const v2::SaveRoot& r = d.common_save_roots(3);
  EXPECT_EQ(r.path(), "{HOME}/saves");
  EXPECT_EQ(r.save_layout_json(), "");
  // Absent ids read as 0.
  EXPECT_EQ(r.layout_id(), 0);
  EXPECT_EQ(r.location_id(), 0);
  EXPECT_EQ(r.layout_name(), "");
}

std::shared_ptr<const v2::SaveHistoryEntry> Entry(const std::string& save, const std::string& name,
                                                  std::optional<int64_t> completed) {
  auto e = std::make_shared<v2::SaveHistoryEntry>();
  e->set_save_id(save);
  e->set_save_name(name);
  // nullopt leaves completed_at absent, which marks the entry as not completed.
  if (completed) e->mutable_completed_at()->set_seconds(*completed);
  return e;
}

TEST(HistoryCounts, LocalAndCloudOnlySaves) {
  v2::MonitoredGame g;
  auto* local = g.add_saves();
  local->set_save_id("slot1");
  local->set_is_monitored(true);
  auto* idle = g.add_saves();
  idle->set_save_id("slot9");
  idle->set_is_monitored(true);
  idle->mutable_last_snapshot_at()->set_seconds(1);  // stale value must go

  // Trace: slot1 has two completed entries (100 and 300), so count 2 and last 300. slot9 has none,
  // so count 0 and its old time is cleared. zeta has 50 and 400, and its newest name is "Same".
  // alpha has 200, also "Same", so the id decides their order. pending-only has nothing completed
  // and does not appear. The total is 2+1+2=5 and the latest time is 400.
  std::vector<std::shared_ptr<const v2::SaveHistoryEntry>> history = {
      Entry("slot1", "One", 100), Entry("slot1", "One", 300), Entry("slot1", "One", std::nullopt),
      Entry("zeta", "Old name", 50), Entry("zeta", "Same", 400), Entry("alpha", "Same", 200),
      Entry("pending-only", "P", std::nullopt),
  };
  FillHistoryCounts(history, &g);

  ASSERT_EQ(g.saves_size(), 4);
  EXPECT_EQ(g.saves(0).snapshot_count(), 2);
  EXPECT_EQ(g.saves(0).last_snapshot_at().seconds(), 300);
  EXPECT_EQ(g.saves(1).snapshot_count(), 0);
  EXPECT_FALSE(g.saves(1).has_last_snapshot_at());
  // Cloud-only saves follow, by name, then id.
  EXPECT_EQ(g.saves(2).save_id(), "alpha");
  EXPECT_EQ(g.saves(3).save_id(), "zeta");
  EXPECT_EQ(g.saves(3).save_name(), "Same");
  EXPECT_FALSE(g.saves(3).is_monitored());
  EXPECT_EQ(g.saves(3).snapshot_count(), 2);
  EXPECT_EQ(g.save_count(), 4);
  EXPECT_EQ(g.snapshot_count(), 5);
  EXPECT_EQ(g.last_activity_at().seconds(), 400);
}

TEST(HistoryCounts, NothingCompleted) {
  v2::MonitoredGame g;
  // A preset activity time must be cleared when no entry is completed.
  g.mutable_last_activity_at()->set_seconds(9);
  FillHistoryCounts({Entry("a", "A", std::nullopt)}, &g);
  EXPECT_EQ(g.saves_size(), 0);
  EXPECT_EQ(g.snapshot_count(), 0);
  EXPECT_FALSE(g.has_last_activity_at());
}

TEST(ExternalIds, SplitAtTheFirstColon) {
  EXPECT_EQ(SplitExternalId("steam:620"), (std::pair<std::string_view, std::string_view>{"steam", "620"}));
  // Only the first colon splits; the rest of the text keeps its colons.
  EXPECT_EQ(SplitExternalId("epic:a:b"), (std::pair<std::string_view, std::string_view>{"epic", "a:b"}));
  EXPECT_EQ(SplitExternalId("steam:"), std::nullopt);
  EXPECT_EQ(SplitExternalId(":620"), std::nullopt);
  EXPECT_EQ(SplitExternalId("steam620"), std::nullopt);
}

}  // namespace
