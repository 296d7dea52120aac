/*
 * Tests the Steam helpers against real folders built by the TempTree fixture, with the environment
 * read through env() instead of the process. The cases cover the fixed path joins and an empty
 * HOME. They also cover linked roots and the library order they produce, manifest filtering and
 * its debug logs, and options replacing discovery. The rest cover cancellation, an unlistable
 * steamapps folder, and account discovery with its time ordering.
 */
#include "installfinder/steam/steam.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/context.h"
#include "base/log.h"
#include "installfinder/test_fixture.h"

namespace vn::steam {

// Lets gtest print a DiscoveredGame in failure messages. It sits in vn::steam outside the
// anonymous namespace, so argument-dependent lookup finds it beside the type.
void PrintTo(const DiscoveredGame& g, std::ostream* os) { *os << "{" << g.SteamAppID << ", " << g.GameDir << "}"; }

namespace {

using ::testing::ElementsAre;

using installfinder::testing::DescriptorsExhausted;

class SteamFixture : public installfinder::testing::TempTree {
 protected:
  // Sets both access and modification time. AT_SYMLINK_NOFOLLOW stamps a link itself, matching the
  // lstat in modTime.
  void SetMtime(const std::string& rel, time_t sec) {
    struct timespec ts[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, P(rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
};

// Leaves out the appid or installdir line when given "", so tests can build manifests missing
// either key.
std::string Manifest(const std::string& appid, const std::string& installdir) {
  std::string s = "\"AppState\"\n{\n";
  if (!appid.empty()) s += "\t\"appid\"\t\t\"" + appid + "\"\n";
  if (!installdir.empty()) s += "\t\"installdir\"\t\t\"" + installdir + "\"\n";
  return s + "}\n";
}

TEST_F(SteamFixture, RootsAndFixedPaths) {
  EXPECT_THAT(SteamRoots(env()), ElementsAre(P(".steam/steam"), P(".steam/root"), P(".local/share/Steam"),
                                             P(".var/app/com.valvesoftware.Steam/.local/share/Steam"),
                                             P("snap/steam/common/.local/share/Steam")));
  EXPECT_EQ(UserdataPath("/r/"), "/r/userdata");
  EXPECT_EQ(LibraryFoldersVDFPath("/r"), "/r/steamapps/libraryfolders.vdf");
  EXPECT_EQ(SteamappsPath("/lib//x"), "/lib/x/steamapps");
  EXPECT_EQ(GameDir("/lib", "My Game"), "/lib/steamapps/common/My Game");

  // With HOME empty there are no candidate roots, so every lookup comes back empty and Discover
  // reports no error.
  env_["HOME"] = "";
  EXPECT_TRUE(SteamRoots(env()).empty());
  EXPECT_TRUE(LibraryRoots(env()).empty());
  EXPECT_TRUE(UserdataRoots(env()).empty());
  DiscoverResult r = Discover(Background(), std::nullopt, env());
  EXPECT_TRUE(r.games.empty());
  EXPECT_FALSE(r.err);
  AccountsResult a = DiscoverAccounts(std::nullopt, env());
  EXPECT_TRUE(a.accounts.empty());
  EXPECT_FALSE(a.steam_root_found);
}

// The usual layout: ~/.steam/steam and ~/.steam/root link to ~/.local/share/Steam, whose
// "libraryfolders.vdf" lists itself and a second library.
TEST_F(SteamFixture, SymlinkedRootsAreReportedOncePerSpelling) {
  const std::string real = ".local/share/Steam";
  // The vdf lists the real root with a trailing slash, a path with a doubled slash, and an empty
  // path. Cleaning merges the first with the root itself, and the empty entry is dropped.
  Write(real + "/steamapps/libraryfolders.vdf", "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + P(real) +
                                                    "/\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\"" + P("games//lib") +
                                                    "\"\n\t}\n\t\"2\"\n\t{\n\t\t\"path\"\t\"\"\n\t}\n}\n");
  // Of these, only appmanifest_10 yields a game. The ".ACF" and "Appmanifest_" names fail the
  // case-sensitive match, the directory is skipped, 50 has no installdir and 60 has no appid.
  Write(real + "/steamapps/appmanifest_10.acf", Manifest("10", "Ten"));
  Write(real + "/steamapps/appmanifest_20.ACF", Manifest("20", "Upper"));
  Write(real + "/steamapps/Appmanifest_30.acf", Manifest("30", "Capital"));
  Mkdir(real + "/steamapps/appmanifest_40.acf");
  Write(real + "/steamapps/appmanifest_50.acf", Manifest("50", ""));
  Write(real + "/steamapps/appmanifest_60.acf", Manifest("", "NoID"));
  Write("games/lib/steamapps/appmanifest_7.acf", Manifest("7", "Seven"));
  Symlink(real, ".steam/steam");
  Symlink(real, ".steam/root");

  // The listed folders come sorted and cleaned, then each existing root as spelled.
  std::vector<std::string> libs = {P(real), P("games/lib"), P(".steam/steam"), P(".steam/root")};
  EXPECT_EQ(LibraryRoots(env()), libs);
  EXPECT_THAT(UserdataRoots(env()),
              ElementsAre(P(".steam/steam/userdata"), P(".steam/root/userdata"), P(real + "/userdata")));

  ScopedLogCapture logs(LogLevel::kDebug);
  DiscoverResult r = Discover(Background(), std::nullopt, env());
  ASSERT_FALSE(r.err) << r.err.Text();
  // The game in the real root is found three times, once per spelling of that root. The game in
  // games/lib comes second because the vdf listed its folder right after the root.
  EXPECT_EQ(r.games, (std::vector<DiscoveredGame>{
                         {10, P(real + "/steamapps/common/Ten")},
                         {7, P("games/lib/steamapps/common/Seven")},
                         {10, P(".steam/steam/steamapps/common/Ten")},
                         {10, P(".steam/root/steamapps/common/Ten")},
                     }));

  auto roots = logs->Find("steam: discovered library roots");
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->level, LogLevel::kInfo);
  EXPECT_EQ(roots->Text("component"), "installfinder.steam");
  EXPECT_EQ(roots->Text("overridden"), "false");
  auto summary = logs->Find("steam: scanLibraryRoot summary");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->Text("library_root"), P(real));
  auto summaries = logs->FindAll("steam: scanLibraryRoot summary");
  ASSERT_EQ(summaries.size(), 4u);
  // Three names match the pattern (10, 50 and 60); 50 and 60 fail, leaving one game.
  EXPECT_EQ(summaries[0].Text("manifests_seen"), "3");
  EXPECT_EQ(summaries[0].Text("manifests_parse_failed"), "2");
  EXPECT_EQ(summaries[0].Text("games_found"), "1");
  auto failed = logs->FindAll("steam: parse appmanifest failed or missing installdir");
  // At least two, because each of the three spellings of the real root logs the same two failures.
  ASSERT_GE(failed.size(), 2u);
  EXPECT_EQ(failed[0].Text("manifest"), P(real + "/steamapps/appmanifest_50.acf"));
  // appmanifest_50 parsed but lacks installdir, so its record has no error field; 60's parse error
  // follows in sorted order.
  EXPECT_EQ(failed[0].Get("error"), nullptr);
  EXPECT_EQ(failed[1].Text("error"), "acf: appid not found");

  // The Steam finder reports the same games as installs.
  auto finder = NewFinder(std::nullopt, env());
  EXPECT_EQ(finder->Name(), "steam");
  auto installs = finder->Discover(Background());
  ASSERT_TRUE(installs);
  ASSERT_EQ(installs->size(), 4u);
  // The finder keeps Discover's order without sorting, so the games/lib install is second.
  EXPECT_EQ((*installs)[1], (installfinder::DiscoveredInstall{"steam", "7", P("games/lib/steamapps/common/Seven")}));
}

TEST_F(SteamFixture, OptionsReplaceDiscoveredLibraries) {
  Write(".local/share/Steam/steamapps/appmanifest_1.acf", Manifest("1", "One"));
  Write("lib/steamapps/appmanifest_2.acf", Manifest("2", "Two"));
  // The missing library has no steamapps, so it adds nothing and does not fail the scan.
  DiscoverOpts opts{{P("lib"), P("missing")}};
  DiscoverResult r = Discover(Background(), opts, env());
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.games, (std::vector<DiscoveredGame>{{2, P("lib/steamapps/common/Two")}}));

  // An empty option list means the discovered libraries; a root without libraryfolders.vdf counts.
  r = Discover(Background(), DiscoverOpts{}, env());
  EXPECT_EQ(r.games, (std::vector<DiscoveredGame>{{1, P(".local/share/Steam/steamapps/common/One")}}));
}

TEST_F(SteamFixture, CancelledContextStopsBeforeTheNextFolder) {
  Write("lib/steamapps/appmanifest_2.acf", Manifest("2", "Two"));
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before Discover starts, so the check ahead of the first library stops it with
  // nothing scanned.
  cancel();
  DiscoverResult r = Discover(ctx, DiscoverOpts{{P("lib")}}, env());
  EXPECT_TRUE(Is(r.err, ErrCanceled));
  EXPECT_TRUE(r.games.empty());
  EXPECT_FALSE(NewFinder(DiscoverOpts{{P("lib")}}, env())->Discover(ctx));
}

TEST_F(SteamFixture, UnlistableSteamappsFailsTheScan) {
  Mkdir("lib/steamapps");
  if (!DescriptorsExhausted::kUsable) GTEST_SKIP() << "sanitizers need free descriptors";
  DiscoverResult r;
  {
    // While this guard lives, opening a descriptor fails with EMFILE. The folder still passes the
    // isDir check, so the scan fails at the listing.
    DescriptorsExhausted no_fds;
    r = Discover(Background(), DiscoverOpts{{P("lib")}}, env());
  }
  // scanLibraryRoot wraps the listing error with its "read steamapps" prefix, and the error still
  // matches EMFILE through the chain.
  EXPECT_EQ(r.err.Text(),
            "read steamapps " + P("lib/steamapps") + ": open " + P("lib/steamapps") + ": too many open files");
  EXPECT_TRUE(Is(r.err, EMFILE));
}

TEST_F(SteamFixture, Accounts) {
  const std::string real = ".local/share/Steam";
  // Only 123, 00 and 77 become accounts. "0", "abc" and the non-ASCII digits are refused by name,
  // 456 is a file, and the linked 555 is not listed as a folder.
  Mkdir(real + "/userdata/0");
  Mkdir(real + "/userdata/00");
  Mkdir(real + "/userdata/123");
  Mkdir(real + "/userdata/77");
  Mkdir(real + "/userdata/abc");
  Mkdir(real + "/userdata/\xd9\xa1\xd9\xa2");  // Arabic-Indic digits
  Mkdir(real + "/other/555");
  Write(real + "/userdata/456", "a file");
  Symlink(real + "/other/555", real + "/userdata/555");
  // 00 and 77 share a time, so the stable sort keeps their listing order, "00" before "77".
  SetMtime(real + "/userdata/00", 1000);
  SetMtime(real + "/userdata/123", 3000);
  SetMtime(real + "/userdata/77", 1000);
  // Through this link the same userdata is searched first via .steam/steam, so every account is
  // credited to that root and the real root adds nothing new.
  Symlink(real, ".steam/steam");

  ScopedLogCapture logs(LogLevel::kDebug);
  AccountsResult a = DiscoverAccounts(std::nullopt, env());
  EXPECT_TRUE(a.steam_root_found);
  std::vector<std::pair<std::string, std::string>> got;
  for (const Account& acc : a.accounts) got.emplace_back(acc.UserID, acc.SteamRoot);
  // Newest first; equal times keep discovery order; each id once, with the first root searched.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"123", P(".steam/steam")}, {"00", P(".steam/steam")}, {"77", P(".steam/steam")}}));
  EXPECT_EQ(a.accounts[0].LastActive.unix_seconds, 3000);
  auto done = logs->Find("steam: user accounts discovered");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Text("count"), "3");
  EXPECT_EQ(done->Text("steam_root_found"), "true");
  // There are two scans, through .steam/steam and through the real root; .steam/root and the other
  // candidates do not exist.
  EXPECT_EQ(logs->FindAll("steam: userdata scanned").size(), 2u);

  // A root without userdata is still found; options replace the candidates.
  Mkdir("bare");
  // "bare" exists without userdata, which is enough for steam_root_found; a missing root alone
  // leaves it false.
  a = DiscoverAccounts(AccountOpts{{P("bare"), P("nowhere")}}, env());
  EXPECT_TRUE(a.accounts.empty());
  EXPECT_TRUE(a.steam_root_found);
  a = DiscoverAccounts(AccountOpts{{P("nowhere")}}, env());
  EXPECT_FALSE(a.steam_root_found);
}

TEST_F(SteamFixture, AccountTimeFarInTheFutureIsKept) {
  const std::string real = ".local/share/Steam";
  Mkdir(real + "/userdata/11");
  Mkdir(real + "/userdata/22");
  SetMtime(real + "/userdata/11", 3000);
  SetMtime(real + "/userdata/22", 13569465600);  // 2400-01-01, past what a nanosecond clock holds

  AccountsResult a = DiscoverAccounts(AccountOpts{{P(real)}}, env());
  ASSERT_EQ(a.accounts.size(), 2u);
  EXPECT_EQ(a.accounts[0].UserID, "22");
  EXPECT_EQ(a.accounts[0].LastActive.unix_seconds, 13569465600);
  EXPECT_EQ(a.accounts[1].LastActive.unix_seconds, 3000);
}

}  // namespace
}  // namespace vn::steam
