/*
 * Tests Epic discovery against temporary folder trees: manifest filtering and parsing, duplicate
 * handling across folders, the logged counts, the Finder adapter, defaults, cancellation, and a
 * folder that cannot be opened.
 */
#include "installfinder/epic/epic.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.h"
#include "installfinder/test_fixture.h"

namespace vn::epic {
namespace {

namespace fs = std::filesystem;

using installfinder::testing::DescriptorsExhausted;
using EpicFixture = installfinder::testing::TempTree;

TEST_F(EpicFixture, ScansItemManifests) {
  // The spaces in the name, the doubled and trailing slashes in the location, and the extra
  // "Other" member check that trimming, path cleaning and unknown members all work.
  Write("a/1.item", R"({"AppName":" Fortnite ","InstallLocation":"/games//Fortnite/","Other":[1,2]})");
  Write("a/2.ITEM", R"({"AppName":"Upper","InstallLocation":"/games/Upper"})");
  Write("a/3.item", R"({"AppName":"OnlyName"})");
  Write("a/4.item", "not json");
  Write("a/5.item", R"({"AppName":7,"InstallLocation":"/x"})");
  Write("a/6.txt", R"({"AppName":"Txt","InstallLocation":"/x"})");
  fs::create_directories(P("a/dir.item"));
  Write("b/1.item", R"({"AppName":"Fortnite","InstallLocation":"/elsewhere"})");
  Write("b/2.item", R"({"AppName":"Other","InstallLocation":"/games/Other"})");

  ScopedLogCapture logs(LogLevel::kDebug);
  // The folders are scanned in the order given, so the "missing" one between them only logs and
  // folder b's duplicate "Fortnite" is dropped.
  DiscoverResult r = Discover(Background(), DiscoverOpts{{P("a"), P("missing"), P("b")}});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.games, (std::vector<DiscoveredGame>{
                         {"Fortnite", "/games/Fortnite"}, {"Upper", "/games/Upper"}, {"Other", "/games/Other"}}));
  auto summary = logs->Find("epic: scanManifestDir summary");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->Text("component"), "installfinder.epic");
  // These are folder a's counts: five ".item" names in any case, with the name-only, non-JSON and
  // numeric-name manifests failing, and the .txt file and folder not counted.
  EXPECT_EQ(summary->Text("items_seen"), "5");
  EXPECT_EQ(summary->Text("items_parse_failed"), "3");
  EXPECT_EQ(summary->Text("games_found"), "2");
  EXPECT_TRUE(logs->Has("epic: manifests dir missing, no Epic install or launcher not present"));
  auto dirs = logs->Find("epic: manifest dirs");
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->Text("goos"), "linux");

  auto finder = NewFinder(DiscoverOpts{{P("b")}});
  EXPECT_EQ(finder->Name(), "epic");
  auto installs = finder->Discover(Background());
  ASSERT_TRUE(installs);
  // With only folder b scanned, its "Fortnite" is no longer shadowed, so its own location
  // "/elsewhere" is returned.
  EXPECT_EQ(*installs, (std::vector<installfinder::DiscoveredInstall>{{"epic", "Fortnite", "/elsewhere"},
                                                                      {"epic", "Other", "/games/Other"}}));
}

TEST_F(EpicFixture, ParseItemFile) {
  struct Case {
    std::string name, text;
    std::optional<DiscoveredGame> want;
  } cases[] = {
      {"a stray invalid UTF-8 byte still decodes", "{\"AppName\":\"Caf\xe9\",\"InstallLocation\":\"/g/x\"}",
       DiscoveredGame{"Caf\xef\xbf\xbd", "/g/x"}},
      {"null location", R"({"AppName":"A","InstallLocation":null})", std::nullopt},
      {"blank name", R"({"AppName":" \t","InstallLocation":"/g"})", std::nullopt},
      {"not an object", R"(["A","/g"])", std::nullopt},
      {"null document", "null", std::nullopt},
      {"trailing data", R"({"AppName":"A","InstallLocation":"/g"} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    Write("m.item", c.text);
    EXPECT_EQ(parseItemFile(P("m.item")), c.want) << c.name;
  }
  // An unreadable file gives nullopt rather than an error.
  EXPECT_EQ(parseItemFile(P("absent.item")), std::nullopt);
}

TEST_F(EpicFixture, DefaultsFindNothing) {
  for (const auto& opts : {std::optional<DiscoverOpts>(), std::optional<DiscoverOpts>(DiscoverOpts{})}) {
    auto installs = NewFinder(opts)->Discover(Background());
    ASSERT_TRUE(installs);
    EXPECT_TRUE(installs->empty());
  }
}

TEST_F(EpicFixture, Cancelled) {
  Write("a/1.item", R"({"AppName":"A","InstallLocation":"/a"})");
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // The context is cancelled before the call, so the first check fails before any folder is read
  // and no games are collected.
  DiscoverResult r = Discover(ctx, DiscoverOpts{{P("a")}});
  EXPECT_TRUE(Is(r.err, ErrCanceled));
  EXPECT_TRUE(r.games.empty());
  // The Finder adapter turns the same cancellation into a failed Result.
  EXPECT_FALSE(NewFinder(DiscoverOpts{{P("a")}})->Discover(ctx));
}

TEST_F(EpicFixture, UnlistableFolderFailsTheScan) {
  fs::create_directories(P("locked"));
  // The folder is created before descriptors are used up, because creating it needs none and
  // opening it later must be the step that fails.
  if (!DescriptorsExhausted::kUsable) GTEST_SKIP() << "sanitizers need free descriptors";
  DiscoverResult r;
  bool finder_failed = false;
  {
    DescriptorsExhausted no_fds;
    r = Discover(Background(), DiscoverOpts{{P("locked")}});
    finder_failed = !NewFinder(DiscoverOpts{{P("locked")}})->Discover(Background());
  }
  // The message nests the scan context around ReadDirSorted's "open" error, with EMFILE's text at
  // the end.
  EXPECT_EQ(r.err.Text(), "read epic manifests dir " + P("locked") + ": open " + P("locked") + ": too many open files");
  EXPECT_TRUE(finder_failed);
}

}  // namespace
}  // namespace vn::epic
