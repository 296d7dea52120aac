/*
 * Tests for the template language, run against a temporary tree from TempTree. env() supplies its
 * environment, P() spells paths under root_, and root_ is what HOME resolves to. Defaults and
 * WithCtx build the same expander chain the library builds. The cases cover Expand, the default
 * folders, context answers, Steam id arithmetic, Resolve, platform matching, Parametrize and
 * residue flags. Captured debug logs are checked for their messages and fields.
 */
#include "savefinder/savefinder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.h"
#include "installfinder/test_fixture.h"

namespace vn::savefinder {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using List = std::vector<std::string>;

class SavefinderFixture : public installfinder::testing::TempTree {
 protected:
  Expander Defaults() const { return DefaultExpander(env()); }
  Expander WithCtx(const ExpansionContext& c) const { return NewExpanderWithContext(c, Defaults(), env()); }
};

TEST_F(SavefinderFixture, ExpandPlaceholders) {
  ExpansionContext c;
  // The empty HOME override is ignored, so HOME still comes from the environment. SELF and NEXT
  // hold placeholder text to show that values are never rescanned.
  c.Overrides = {{"A", {"a1", "a2"}}, {"B", {"b1", "b2"}}, {"HOME", {}}, {"SELF", {"/x/{SELF}"}}, {"NEXT", {"{HOME}"}}};
  c.LibrarySteam = {"/l1", "/l2", "/l3"};
  c.SteamAppID = 440;
  // Relative results are made absolute against the working directory, so the expected values are
  // built from it.
  std::string cwd = fs::current_path().string();
  struct Case {
    std::string name, tmpl;
    List want;
  } cases[] = {
      {"case-folded keys", "{home}/{Home}/{HOME}", {root_ + root_ + root_}},
      {"braces without a name stay", "{HOME}/{}/a", {P("{}/a")}},
      {"blanks inside braces are part of the key", "{ HOME }/a", {}},
      {"cartesian product, last key fastest", "/{A}/{b}", {"/a1/b1", "/a1/b2", "/a2/b1", "/a2/b2"}},
      {"order of first appearance", "/{B}/{A}/{B}", {"/b1/a1/b1", "/b1/a2/b1", "/b2/a1/b2", "/b2/a2/b2"}},
      {"empty override falls back", "{HOME}/save", {P("save")}},
      {"value holding its own placeholder", "{SELF}/y", {"/x/{SELF}/y"}},
      {"values are not expanded again", "{NEXT}/y", {cwd + "/{HOME}/y"}},
      {"libraries in order",
       "{LIBRARY:STEAM}/steamapps/{APP_ID:STEAM}",
       {"/l1/steamapps/440", "/l2/steamapps/440", "/l3/steamapps/440"}},
      {"normalised", "  {HOME}//a/./b/../c/  ", {P("a/c")}},
      {"no placeholder, relative", "rel/./dir", {cwd + "/rel/dir"}},
      {"no placeholder, blank", "  ", {}},
      {"unknown key", "{NOPE}/x", {}},
      {"unclosed brace is text", "/{HOME", {"/{HOME"}},
  };
  for (const auto& tc : cases) EXPECT_EQ(Expand(tc.tmpl, WithCtx(c)), tc.want) << tc.name;

  // Capture starts after the table, so the log checks below see only the next call.
  ScopedLogCapture logs(LogLevel::kDebug);
  // GAME_DIR is unset in c, so expansion stops at the second key and B is never looked up.
  EXPECT_TRUE(Expand("{A}/{GAME_DIR}/{B}", WithCtx(c)).empty());
  auto skip = logs->Find("expand: skip pattern (placeholder unresolved)");
  ASSERT_TRUE(skip);
  EXPECT_EQ(skip->Text("component"), "savefinder");
  EXPECT_EQ(skip->Text("placeholder"), "GAME_DIR");
  EXPECT_EQ(logs->FindAll("expand: placeholder lookup").size(), 2u) << "B is never asked";
}

TEST_F(SavefinderFixture, DefaultFolders) {
  Expander d = Defaults();
  EXPECT_EQ(d("HOME"), List{root_});
  EXPECT_EQ(d("USERPROFILE"), List{root_});
  EXPECT_EQ(d("APPDATA"), List{P(".config")});
  EXPECT_EQ(d("LOCALAPPDATA"), List{P(".local/share")});
  EXPECT_EQ(d("MY_DOCUMENTS"), List{P("Documents")});
  EXPECT_EQ(d("MY_GAMES"), List{P("Saved Games")});
  // Unknown keys, context-only keys and lower-case spellings all resolve to nothing from the
  // defaults alone.
  for (std::string key :
       {"LOCALLOW", "PROGRAMDATA", "PUBLIC", "WINDIR", "GAME_DIR", "LIBRARY:STEAM", "USERDATA:STEAM", "home"}) {
    EXPECT_TRUE(d(key).empty()) << key;
  }

  // With HOME blank, only the XDG variables answer: the config path is cleaned, while the relative
  // data path stays relative at this level.
  env_["HOME"] = "";
  env_["XDG_CONFIG_HOME"] = "/cfg//x/";
  env_["XDG_DATA_HOME"] = "rel/data";
  d = Defaults();
  EXPECT_TRUE(d("HOME").empty());
  EXPECT_TRUE(d("MY_DOCUMENTS").empty());
  EXPECT_EQ(d("APPDATA"), List{"/cfg/x"});
  EXPECT_EQ(d("LOCALAPPDATA"), List{"rel/data"});
}

TEST_F(SavefinderFixture, ContextLookup) {
  ExpansionContext c;
  // Fields that are present but empty count as unset, yet LIBRARY:EPIC answers with its empty list
  // instead of nullopt.
  c.GameDir = "";
  c.EpicAppID = "";
  c.GogAppID = 7;
  c.UserIDSteam = "x12";
  EXPECT_EQ(c.resolveParametric("GAME_DIR", env()), std::nullopt);
  EXPECT_EQ(c.resolveParametric("APP_ID:EPIC", env()), std::nullopt);
  EXPECT_EQ(c.resolveParametric("APP_ID:GOG", env()), List{"7"});
  EXPECT_EQ(c.resolveParametric("LIBRARY:EPIC", env()), List{});
  // "x12" is not numeric, so the long id is unresolved and any template using it expands to
  // nothing.
  EXPECT_EQ(c.resolveParametric("USER_ID:STEAM:LONG", env()), std::nullopt);
  EXPECT_TRUE(Expand("/{USER_ID:STEAM:LONG}", WithCtx(c)).empty());

  // The Steam folders come from disk when the context names none.
  Mkdir(".local/share/Steam");
  // LibrarySteam is empty, so the libraries are found on disk under the fixture's home.
  EXPECT_EQ(c.resolveParametric("LIBRARY:STEAM", env()), List{P(".local/share/Steam")});
  EXPECT_EQ(c.resolveParametric("USERDATA:STEAM", env()), List{P(".local/share/Steam/userdata")});
  EXPECT_TRUE(Expand("{USERDATA:STEAM}", Defaults()).empty()) << "only a context reads Steam's folders";
}

// For example, 22202 + 76561197960265728 = 76561197960287930. 9146810838894510079 is the last
// input whose sum still fits int64_t.
TEST(SteamID64Test, Bounds) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"0", "76561197960265728"},
      {"22202", "76561197960287930"},
      {"+5", "76561197960265733"},
      {"9146810838894510079", "9223372036854775807"},
      {"9146810838894510080", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SteamID64FromAccountID(c.in), c.want) << c.in;
}

TEST_F(SavefinderFixture, Resolve) {
  Mkdir("saves/a");
  Mkdir("saves/b");
  // A dangling link and a link to saves/a show how stat's link following treats each one.
  fs::create_symlink(P("nowhere"), P("saves/dangling"));
  fs::create_directory_symlink(P("saves/a"), P("saves/link"));
  // Two patterns are for other platforms, and the GAME_DIR pattern expands to nothing without a
  // context, leaving six expanded paths.
  std::vector<Pattern> patterns = {
      {" Linux ", "{HOME}/saves/a"},      {"windows", "{HOME}/saves/b"},  {"ALL", "{HOME}/saves/b/"},
      {"", "{HOME}/saves/./a"},           {"darwin", "{HOME}/saves/b"},   {"linux", "{HOME}/saves/missing"},
      {"linux", "{HOME}/saves/dangling"}, {"linux", "{HOME}/saves/link"}, {"linux", "{GAME_DIR}/x"},
  };
  ScopedLogCapture logs(LogLevel::kDebug);
  // The second spelling of saves/a collapses in dedupe, while saves/link survives because dedupe
  // does not resolve links.
  EXPECT_EQ(Resolve(patterns, {}, env()), (List{P("saves/a"), P("saves/b"), P("saves/link")}));
  auto summary = logs->Find("resolve: summary");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->Text("patterns_in"), "9");
  EXPECT_EQ(summary->Text("patterns_skipped_os"), "2");
  EXPECT_EQ(summary->Text("expanded_paths"), "6");
  EXPECT_EQ(summary->Text("filtered_missing"), "2");
  EXPECT_EQ(summary->Text("kept"), "4");
  auto filtered = logs->Find("resolve: filter out (does not exist)");
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->Text("stat_err"), "stat " + P("saves/missing") + ": no such file or directory");
  auto skipped = logs->Find("resolve: skip pattern (os mismatch)");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->Text("pattern_platform"), "windows");

  ResolveOptions all;
  all.FilterExisting = false;
  // With filtering off, the missing and dangling paths are returned, and the context lets
  // {GAME_DIR}/x resolve.
  all.ExpansionContext = ExpansionContext{};
  all.ExpansionContext->GameDir = "/game";
  EXPECT_EQ(Resolve(patterns, all, env()),
            (List{P("saves/a"), P("saves/b"), P("saves/missing"), P("saves/dangling"), P("saves/link"), "/game/x"}));

  ResolveOptions custom;
  custom.FilterExisting = false;
  // A custom expander replaces both context and defaults, so GAME_DIR resolves to nothing and that
  // pattern vanishes.
  custom.Expander = [](const std::string& key) { return key == "HOME" ? List{"/h1", "/h2"} : List{}; };
  EXPECT_EQ(Resolve({{"", "{HOME}/s"}, {"", "{GAME_DIR}"}}, custom, env()), (List{"/h1/s", "/h2/s"}));

  logs->Clear();
  // Even an empty pattern list logs a summary.
  EXPECT_TRUE(Resolve({}, {}, env()).empty());
  ASSERT_TRUE(logs->Find("resolve: summary"));
  EXPECT_EQ(logs->Find("resolve: summary")->Text("kept"), "0");
}

TEST(PlatformMatchesTest, Table) {
  for (std::string p : {"linux", " Linux ", "LINUX", "all", "All", "", "  "})
    EXPECT_TRUE(platformMatches(p, "linux")) << p;
  for (std::string p : {"windows", "darwin", "linux2"}) EXPECT_FALSE(platformMatches(p, "linux")) << p;
}

TEST_F(SavefinderFixture, ParametrizeRoots) {
  Mkdir(".local/share/Steam/userdata/123/440/remote");
  // A link into the Steam folder lets a path spelled through it resolve to the same root.
  Symlink(".local/share/Steam", ".steam/steam");
  Mkdir("lib/steamapps/common/Game/saves");
  Mkdir(".local/share/Other/x");
  Mkdir("Documents/My Games");

  ExpansionContext c;
  // The game folder lies inside the Steam library, so the longer game folder must win over
  // LIBRARY:STEAM.
  c.GameDir = P("lib/steamapps/common/Game");
  c.LibrarySteam = {P("lib")};
  c.SteamAppID = 440;
  c.UserIDSteam = "123";
  struct Case {
    std::string name, literal, want;
  } cases[] = {
      {"the root itself", P(""), "{HOME}"},
      {"longest root wins", P(".local/share/Other/x"), "{LOCALAPPDATA}/Other/x"},
      {"game folder beats its library", P("lib/steamapps/common/Game/saves"), "{GAME_DIR}/saves"},
      {"ids become placeholders", P(".local/share/Steam/userdata/123/440/remote"),
       "{USERDATA:STEAM}/{USER_ID:STEAM}/{APP_ID:STEAM}/remote"},
      {"through a symbolic link", P(".steam/steam/userdata/123/440/remote"),
       "{USERDATA:STEAM}/{USER_ID:STEAM}/{APP_ID:STEAM}/remote"},
      {"documents", P("Documents/My Games/440"), "{MY_DOCUMENTS}/My Games/{APP_ID:STEAM}"},
      {"outside every root", "/opt/x/440", "/opt/x/440"},
      {"already a template", "{HOME}/440//123/{GAME_DIR}", "{HOME}/{APP_ID:STEAM}//{USER_ID:STEAM}/{GAME_DIR}"},
  };
  for (const auto& tc : cases) EXPECT_EQ(Parametrize(tc.literal, c, env()).tmpl, tc.want) << tc.name;

  // Equal lengths: the earlier candidate key wins.
  ExpansionContext tie;
  // APPDATA and LOCALAPPDATA resolve to the same folder, and LOCALAPPDATA comes earlier in the
  // candidate list, so it wins.
  tie.Overrides = {{"APPDATA", {P("same")}}, {"LOCALAPPDATA", {P("same")}}, {"MY_GAMES", {P("g1"), P("g2")}}};
  EXPECT_EQ(Parametrize(P("same/x"), tie, env()).tmpl, "{LOCALAPPDATA}/x");
  // Both spellings clean to the home folder itself, the same length as HOME, and MY_GAMES comes
  // before HOME.
  tie.Overrides["MY_GAMES"] = {P("g1/.."), P("g1/../")};
  EXPECT_EQ(Parametrize(P("y"), tie, env()).tmpl, "{MY_GAMES}/y");
}

TEST_F(SavefinderFixture, Residue) {
  std::string login = fs::path(root_).filename().string();
  ExpansionContext c;
  c.SteamAppID = 440;
  c.UserIDSteam = "123";

  Parametrization outside = Parametrize("/opt/game", c, env());
  EXPECT_EQ(outside.tmpl, "/opt/game");
  EXPECT_FALSE(outside.contributable);
  EXPECT_THAT(outside.residual, ElementsAre(ResidualFlag{"unrooted", "/opt/game"}));
  EXPECT_THAT(outside.suggestion_residual, ElementsAre(ResidualFlag{"unrooted", "/opt/game"}));

  // Under home the path gets {HOME} and its ids become placeholders, leaving only the login as
  // template residue. The literal also lacks a leading placeholder, so its first flag is unrooted.
  Parametrization rooted = Parametrize(P("x/123/440/76561197960265851/" + login + "/123"), c, env());
  EXPECT_EQ(rooted.tmpl, "{HOME}/x/{USER_ID:STEAM}/{APP_ID:STEAM}/{USER_ID:STEAM:LONG}/" + login + "/{USER_ID:STEAM}");
  EXPECT_FALSE(rooted.contributable);
  EXPECT_THAT(rooted.suggestion_residual, ElementsAre(ResidualFlag{"username", login}));
  ASSERT_GE(rooted.residual.size(), 4u);
  EXPECT_EQ(rooted.residual[0].Kind, "unrooted");

  Contribution clean = Contributable("{HOME}/.config/{APP_ID:STEAM}/440", c, env());
  EXPECT_TRUE(clean.contributable) << "an app id is never residue";
  // Each account id is flagged once despite repeating, and leading slashes do not make a template
  // unrooted.
  Contribution ids = Contributable("//{HOME}/123/a/76561197960265851/123", c, env());
  EXPECT_FALSE(ids.contributable);
  EXPECT_THAT(ids.flags, ElementsAre(ResidualFlag{"steam_id", "123"}, ResidualFlag{"steam_id", "76561197960265851"}));
  EXPECT_THAT(Contributable("", c, env()).flags, ElementsAre(ResidualFlag{"unrooted", ""}));

  // Without a home folder nothing is a user name.
  env_["HOME"] = "";
  // A blank HOME leaves the login as ".", which is never flagged.
  EXPECT_TRUE(Contributable("{X}/.", std::nullopt, env()).contributable);
}

}  // namespace
}  // namespace vn::savefinder
