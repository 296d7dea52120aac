/*
 * Tests BuildSnapshot end to end on a real temporary tree with a fixed clock. Archives are decoded
 * with the lz4 and tar command-line tools, and the timestamp gate is driven case by case through
 * set modification times. Failure, duplicate and cancellation paths are checked for what they
 * leave in the cache folder.
 */
#include "snapshot/build.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/files.h"
#include "base/log.h"
#include "base/testutil.h"
#include "snapshot/test_tree.h"

namespace vn::snapshot {
namespace {

using testing::MakeTree;
using testing::RunShell;

// A folder that cannot be opened gives an empty list, so a cache folder that was never created
// reads as empty.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Time At(int64_t sec, int32_t nanos = 0) {
  Time t;
  t.unix_seconds = sec;
  t.nanos = nanos;
  return t;
}

class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Profile1 holds three files of 5, 3 and 3 bytes plus an empty folder. other.sav lies outside
    // the monitored location and must not appear in the archive.
    MakeTree(tmp_.path(), {"saves/Profile1/a.txt=alpha", "saves/Profile1/a-b/x=bee", "saves/Profile1/a/y=why",
                           "saves/Profile1/empty/", "saves/other.sav=nope"});
    req_.SaveID = "save-1";
    req_.GameID = 42;
    req_.GameName = "Game <&>";
    req_.SaveName = "Profile1";
    req_.MonitoredLocation = tmp_ / "saves/Profile1";
    req_.Trigger = TriggerManual;
    // Every build sees the same instant, so CheckStartedAt and CreatedAt are predictable.
    opts_.Now = [] { return At(1765000000, 250000000); };
  }

  Result<BuiltArchive> Build() { return BuildSnapshot(Background(), cache(), req_, opts_); }
  std::string cache() const { return tmp_ / "cache"; }

  vn::testutil::TempDir tmp_{"vn-build"};
  SnapshotRequest req_;
  BuildOptions opts_;
};

TEST_F(BuildTest, BuiltArchiveDecodesWithStandardTools) {
  auto built = Build();
  ASSERT_TRUE(built) << built.error().Text();
  // DiskSizeBytes 11 is 5 + 3 + 3 from the three files.
  EXPECT_EQ(built->SnapshotID.size(), 64u);
  EXPECT_EQ(built->ArchivePath, cache() + "/" + built->SnapshotID + ".tar.lz4");
  EXPECT_EQ(ListDir(cache()), std::vector<std::string>{built->SnapshotID + ".tar.lz4"});
  EXPECT_EQ(built->DiskSizeBytes, 11);
  EXPECT_TRUE(built->IsManual);
  EXPECT_EQ(built->SaveName, "Profile1");
  EXPECT_EQ(built->CheckStartedAt, At(1765000000 - 2, 250000000));
  EXPECT_FALSE(built->AlreadyUpToDate || built->RejectedByTimestamp);

  auto bytes = ReadFile(built->ArchivePath);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(static_cast<int64_t>(bytes->size()), built->ArchiveSizeBytes);
  EXPECT_EQ(bytes->substr(0, 6), std::string("\x04\x22\x4d\x18\x64\x70", 6));

  int status = -1;
  std::string listing = RunShell("lz4 -dc " + built->ArchivePath + " | tar -tvf - --numeric-owner --full-time", &status);
  ASSERT_EQ(status, 0) << listing;
  // The order follows byte order of paths: '-' sorts before '.', which sorts before '/'. So "a-b/"
  // comes before "a.txt", and both come before "a/".
  std::string want_names[] = {"manifest.json", "save/",   "save/Profile1/",     "save/Profile1/a-b/",
                              "save/Profile1/a-b/x", "save/Profile1/a.txt", "save/Profile1/a/",
                              "save/Profile1/a/y",   "save/Profile1/empty/"};
  size_t line_start = 0, i = 0;
  for (const std::string& want : want_names) {
    size_t end = listing.find('\n', line_start);
    ASSERT_NE(end, std::string::npos) << listing;
    std::string line = listing.substr(line_start, end - line_start);
    EXPECT_TRUE(line.ends_with(" " + want)) << line;
    // Every entry must show owner 0/0 and the epoch as its time, with mode 0755 for folders or
    // 0644 for files, whatever the source tree holds.
    EXPECT_NE(line.find(" 0/0 "), std::string::npos) << line;
    EXPECT_NE(line.find("1970-01-01 00:00:00"), std::string::npos) << line;
    EXPECT_TRUE(line.starts_with(want.ends_with("/") ? "drwxr-xr-x" : "-rw-r--r--")) << line;
    line_start = end + 1;
    i++;
  }
  // All of the listing must be consumed, so any extra entry fails here.
  EXPECT_EQ(listing.size(), line_start) << "extra entries: " << listing.substr(line_start);

  std::string out = tmp_ / "out";
  ASSERT_FALSE(MkdirAll(out, 0755));
  RunShell("lz4 -dc " + built->ArchivePath + " | tar -xf - -C " + out, &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(*ReadFile(out + "/save/Profile1/a-b/x"), "bee");
  EXPECT_EQ(*ReadFile(out + "/save/Profile1/a/y"), "why");
  auto manifest = EncodeManifest(built->Manifest);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(*ReadFile(out + "/manifest.json"), *manifest);
  EXPECT_EQ(*manifest,
            "{\"version\":2,\"snapshot_id\":\"" + built->SnapshotID +
                "\",\"archive_format\":\".tar.lz4\",\"game_id\":42,\"save_id\":\"save-1\","
                "\"created_at\":\"2025-12-06T05:46:40.25Z\",\"total_bytes\":11,\"file_count\":3,"
                "\"game_name\":\"Game \\u003c\\u0026\\u003e\"}");
}

TEST_F(BuildTest, EmptyForcedPayloadHoldsManifestAndRootOnly) {
  // An optional include naming a missing entry selects no files. Only Force lets such a build past
  // the gate, leaving just the manifest and the root folder.
  req_.PayloadSelection.Includes = {PayloadClause{.Kind = "named", .Name = "missing", .Optional = true}};
  req_.Force = true;
  auto built = Build();
  ASSERT_TRUE(built) << built.error().Text();
  EXPECT_EQ(built->SnapshotID, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  int status = -1;
  EXPECT_EQ(RunShell("lz4 -dc " + built->ArchivePath + " | tar -tf -", &status), "manifest.json\nsave/\n");
  EXPECT_EQ(status, 0);
}

TEST_F(BuildTest, TimestampGate) {
  MakeTree(tmp_.path(), {"saves/Empty/"});
  const std::string a = tmp_ / "saves/Profile1/a.txt";
  // Every entry gets 1000 s and a.txt gets 1000.5 s, so the newest payload time is 1000.5.
  for (const char* p : {"", "/a-b", "/a-b/x", "/a.txt", "/a", "/a/y", "/empty"}) {
    testing::SetMtime(tmp_ / "saves/Profile1" + p, 1000);
  }
  testing::SetMtime(a, 1000, 500);
  // A zero last time still needs files, while no last time at all builds even an empty folder.
  // Equal times pass because only a newest time before the last one rejects.
  struct Case {
    const char* name;
    const char* entry;
    std::optional<Time> last;
    bool force;
    bool want_built;
  } cases[] = {
      {"never_checked", "Profile1", Time{}, false, true},
      {"never_checked_no_files", "Empty", Time{}, false, false},
      {"no_time_given_no_files", "Empty", std::nullopt, false, true},
      {"equal_to_newest", "Profile1", At(1000, 500), false, true},
      {"one_second_later", "Profile1", At(1001, 500), false, false},
      {"forced", "Profile1", At(1001, 500), true, true},
      {"forced_no_files", "Empty", At(1001), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    req_.MonitoredLocation = tmp_ / "saves" + "/" + c.entry;
    req_.LastSnapshotPayloadMaxMtime = c.last;
    req_.Force = c.force;
    auto built = Build();
    ASSERT_TRUE(built) << built.error().Text();
    EXPECT_EQ(!built->RejectedByTimestamp, c.want_built);
    EXPECT_EQ(built->ArchivePath.empty(), !c.want_built);
    // CheckStartedAt is filled whether or not the gate lets the build go on.
    EXPECT_EQ(built->CheckStartedAt, At(1765000000 - 2, 250000000));
    if (!c.want_built) {
      EXPECT_TRUE(built->SnapshotID.empty());
      EXPECT_TRUE(built->Manifest.SnapshotID.empty());
    }
  }

  // Deleting a file leaves every remaining file's time alone; its folder's time moves.
  req_.MonitoredLocation = tmp_ / "saves/Profile1";
  req_.LastSnapshotPayloadMaxMtime = At(2000);
  req_.Force = false;
  ASSERT_EQ(::unlink((tmp_ / "saves/Profile1/a/y").c_str()), 0);
  // unlink moves the folder's time to the present; setting it to exactly 2000 makes the newest
  // time equal the last one, which passes.
  testing::SetMtime(tmp_ / "saves/Profile1/a", 2000);
  auto built = Build();
  ASSERT_TRUE(built);
  EXPECT_FALSE(built->RejectedByTimestamp);
}

TEST_F(BuildTest, KnownSnapshotIsUpToDateEvenWhenForced) {
  auto first = Build();
  ASSERT_TRUE(first);
  // Force is set to show that a known id wins over forcing. The cache still holds only the first
  // archive afterwards.
  req_.CompletedSnapshotIDs = {"other", first->SnapshotID};
  req_.Force = true;
  req_.OpID = "op";
  vn::ScopedLogCapture logs(LogLevel::kInfo);
  auto again = Build();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->AlreadyUpToDate);
  EXPECT_EQ(again->SnapshotID, first->SnapshotID);
  EXPECT_EQ(again->OpID, "op");
  EXPECT_TRUE(again->ArchivePath.empty());
  EXPECT_EQ(ListDir(cache()).size(), 1u);
  auto rec = logs->Find("snapshot already up to date");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Text("snapshot_id"), first->SnapshotID);
}

// A second build of the same content never replaces an archive an upload may still hold.
TEST_F(BuildTest, SameContentTwiceGivesTwoFiles) {
  auto first = Build();
  ASSERT_TRUE(first);
  auto before = ReadFile(first->ArchivePath);
  // A later clock changes created_at, so the second archive's bytes differ while the id, computed
  // from the payload, stays the same.
  opts_.Now = [] { return At(1765000100); };
  auto second = Build();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->SnapshotID, first->SnapshotID);
  EXPECT_NE(second->ArchivePath, first->ArchivePath);
  EXPECT_TRUE(second->ArchivePath.starts_with(cache() + "/" + first->SnapshotID + "."));
  EXPECT_TRUE(second->ArchivePath.ends_with(".tar.lz4"));
  EXPECT_EQ(*ReadFile(first->ArchivePath), *before);
  EXPECT_EQ(ListDir(cache()).size(), 2u);
}

TEST_F(BuildTest, FailuresLeaveNothingBehind) {
  const std::string a = tmp_ / "saves/Profile1/a.txt";
  // A 64-byte cap is exceeded by any archive of this tree. The other three cases alter a.txt
  // through AfterHashing, after its time was recorded. A deleted file is reported as the pre-open
  // lstat error rather than as an abort.
  struct Case {
    const char* name;
    uint64_t cap;
    std::function<void()> between;
    std::string want_text;
    const Error* want_is;
  } cases[] = {
      {"size_cap", 64, nullptr, "", &ErrSnapshotTooLarge},
      {"rewritten_between_passes", kMaxArchiveBytes, [&] { testing::SetMtime(a, 99); }, "", &ErrSnapshotAborted},
      {"deleted_between_passes", kMaxArchiveBytes, [&] { ::unlink(a.c_str()); },
       "pre-stat " + a + ": lstat " + a + ": no such file or directory", nullptr},
      {"link_swapped_in_between_passes", kMaxArchiveBytes,
       [&] {
         ::unlink(a.c_str());
         ::symlink("a-b/x", a.c_str());
       },
       "", &ErrSnapshotAborted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // a.txt is recreated each round because earlier rounds delete it or replace it with a link,
    // and the unlink at the end clears it again.
    MakeTree(tmp_.path(), {"saves/Profile1/a.txt=alpha"});
    opts_.SizeCap = c.cap;
    opts_.AfterHashing = c.between;
    auto built = Build();
    ASSERT_FALSE(built);
    if (c.want_is) {
      EXPECT_TRUE(Is(built.error(), *c.want_is)) << built.error().Text();
    } else {
      EXPECT_EQ(built.error().Text(), c.want_text);
      EXPECT_FALSE(Is(built.error(), ErrSnapshotAborted));
    }
    // No temporary or final archive may remain after any failure.
    EXPECT_EQ(ListDir(cache()), std::vector<std::string>{});
    ::unlink(a.c_str());
  }
}

TEST_F(BuildTest, ManifestCarriesLayoutFields) {
  req_.NameExtractionFailed = true;
  req_.LayoutSource = "canonical";
  req_.LayoutID = 7;
  // The layout body is embedded compacted: spaces and the newline go, the number text 1.50 is kept
  // as written, and < is escaped.
  req_.SaveLayoutBody = "{ \"discovery\" : { \"kind\": \"dir\" },\n \"n\": 1.50, \"p\": \"a<b\" }";
  auto built = Build();
  ASSERT_TRUE(built) << built.error().Text();
  auto json = EncodeManifest(built->Manifest);
  ASSERT_TRUE(json);
  const std::string tail = json->substr(json->find("\"game_name\""));
  EXPECT_EQ(tail,
            "\"game_name\":\"Game \\u003c\\u0026\\u003e\",\"name_extraction_failed\":true,"
            "\"layout_source\":\"canonical\",\"layout_id\":7,"
            "\"save_layout\":{\"discovery\":{\"kind\":\"dir\"},\"n\":1.50,\"p\":\"a\\u003cb\"}}");

  Manifest m = built->Manifest;
  m.LayoutVersion = 3;
  m.GameVersion = "1.0";
  m.CreatedAt = At(1765000000);
  // An empty SaveLayout drops the save_layout field, and zero nanoseconds drop the fraction from
  // created_at.
  m.SaveLayout = "";
  json = EncodeManifest(m);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find("\"created_at\":\"2025-12-06T05:46:40Z\""), std::string::npos) << *json;
  EXPECT_NE(json->find("\"game_name\":\"Game \\u003c\\u0026\\u003e\",\"game_version\":\"1.0\","), std::string::npos);
  EXPECT_TRUE(json->ends_with("\"layout_id\":7,\"layout_version\":3}")) << *json;

  req_.SaveLayoutBody = "{not json";
  auto bad = Build();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("marshal manifest: ")) << bad.error().Text();
  // A body that is not JSON fails at manifest encoding, after the temporary file exists. Its
  // removal leaves only the first archive.
  EXPECT_EQ(ListDir(cache()).size(), 1u);
}

TEST_F(BuildTest, ScanFailureIsWrapped) {
  req_.MonitoredLocation = tmp_ / "saves/missing";
  auto built = Build();
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().Text().starts_with("scan payload: stat monitored location: ")) << built.error().Text();
  // The wrapped error still matches ENOENT from the failed stat.
  EXPECT_TRUE(Is(built.error(), ENOENT));
}

TEST_F(BuildTest, AStopEndsThePayloadScanAtItsNextEntry) {
  // Every way the scan walks folders: the whole entry, and the recursive name clauses.
  struct Case {
    const char* name;
    std::vector<PayloadClause> includes;
  };
  // The three cases walk the tree as a whole subtree, by a recursive files clause and by a
  // recursive dirs clause.
  const Case cases[] = {
      {"subtree", {}},
      {"files", {{.Kind = "files", .Matcher = {.Include = "*"}, .Recursive = true}}},
      {"dirs", {{.Kind = "dirs", .Matcher = {.Include = "*"}, .Recursive = true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    req_.PayloadSelection.Includes = c.includes;
    auto [ctx, cancel] = WithCancel(Background());
    // The stop comes while the scan reads its first folder below the entry.
    std::vector<std::string> after_stop;
    // The hook cancels at the first path other than the monitored location and records any call
    // made after that. The list must stay empty, showing that no entry is read once the stop is
    // seen.
    opts_.ScanStep = [&, cancel = cancel](const Context& step_ctx, const std::string& path) {
      if (step_ctx.IsDone()) {
        after_stop.push_back(path);
      } else if (path != req_.MonitoredLocation) {
        cancel();
      }
    };
    auto built = BuildSnapshot(ctx, cache(), req_, opts_);
    ASSERT_FALSE(built);
    EXPECT_TRUE(Is(built.error(), ErrCanceled)) << built.error().Text();
    EXPECT_EQ(after_stop, std::vector<std::string>{});
    // The scan fails before BuildArchive creates the cache folder, so nothing is found there.
    EXPECT_TRUE(ListDir(cache()).empty());
  }
}

}  // namespace
}  // namespace vn::snapshot
