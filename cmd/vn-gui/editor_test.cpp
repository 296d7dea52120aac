/*
 * Tests App's save-location editor calls end to end against a FakeVarnel served on a socket in a
 * temporary directory, with HOME pointing into that directory so {HOME} templates resolve to real
 * folders. Each test drives App::Call with a JSON argument array and checks either the JSON reply
 * or the requests the service recorded. The cases cover resolving catalog save roots and
 * proposals, reusing one catalog answer per game, answering blank input before start-up, the exact
 * MonitorGame spec each writer sends, and how validation failures read on the page.
 */
#include <nlohmann/json.hpp>

#include "app.h"
#include "apperror.h"
#include "base/files.h"
#include "fakeservice_test.h"

namespace vn::gui {
namespace {

using testing::FakeServer;
using testing::FakeVarnel;
using testing::FakeWindow;
namespace v2 = client::v2;

// Parses test literals; malformed text throws and fails the test.
nlohmann::json J(std::string_view text) { return nlohmann::json::parse(text); }

class EditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directories and environment are set before the server and App exist, because Listen and
    // App read VN_IPC_PATH. The XDG variables are cleared so paths depend only on the temporary
    // HOME.
    ASSERT_FALSE(MkdirAll(dir_ / "run", 0700));
    ASSERT_FALSE(MkdirAll(dir_ / "home/Saves/a", 0700));
    env_.Set("VN_IPC_PATH", dir_ / "run/vn.sock");
    env_.Set("HOME", dir_ / "home");
    env_.Set("XDG_CONFIG_HOME", std::nullopt);
    env_.Set("XDG_DATA_HOME", std::nullopt);
    server_ = std::make_unique<FakeServer>(&impl_);
    app_ = std::make_unique<App>(dir_ / "gui-state.json", std::nullopt);
    app_->SetWindow(&window_);
    // The App is started only after the server is listening, so its start-up calls reach the
    // service.
    app_->OnStartup();
  }
  void TearDown() override { app_->OnShutdown(); }

  // A failed call returns "", which J cannot parse, so a later check on the reply fails loudly
  // too.
  std::string Ok(const char* method, std::string_view args) {
    auto r = app_->Call(method, J(args));
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().Text());
    return r ? *r : std::string();
  }

  // Members are destroyed in reverse order: app_ goes before server_, window_ and impl_, which it
  // uses, and dir_ goes last.
  testutil::TempDir dir_{"vn-gui-editor"};
  testutil::ScopedEnv env_;
  FakeVarnel impl_;
  FakeWindow window_;
  std::unique_ptr<FakeServer> server_;
  std::unique_ptr<App> app_;
};

TEST_F(EditorTest, SavePathsFromCatalogRoots) {
  v2::CatalogGameDetail game;
  auto root = [&](v2::Platform p, const std::string& path, const std::string& layout) {
    auto* r = game.add_common_save_roots();
    r->set_platform(p);
    r->set_path(path);
    r->set_save_layout_json(layout);
    // The id is the root's 1-based position, so the "{HOME}/Saves" root gets 2, matching the
    // expected layout_id.
    r->set_layout_id(static_cast<int64_t>(game.common_save_roots_size()));
  };
  root(v2::PLATFORM_WINDOWS, "{APPDATA}/Win", R"({"discover":"dirs"})");
  root(v2::PLATFORM_LINUX, "{HOME}/Saves", "");
  root(v2::PLATFORM_UNSPECIFIED, "{HOME}/Saves/", R"({"discover":"files"})");  // same path: skipped
  root(v2::PLATFORM_UNSPECIFIED, "{HOME}/Missing", "");
  root(v2::PLATFORM_LINUX, "{NO_SUCH_KEY}/x", "");
  impl_.SetCatalog(game);
  v2::ListLocationProposalsResponse props;
  auto* p = props.add_proposals();
  p->set_id(77);
  p->mutable_path()->set_dir("{HOME}/Saves/a");
  p->add_platform("linux");
  p->add_platform("windows");
  auto* q = props.add_proposals();
  q->set_id(78);
  q->mutable_path()->set_dir("{HOME}/Saves");
  impl_.SetProposals(props);

  // Of five roots, only two are expected back. The Windows root, the duplicate with a trailing
  // slash and the unknown-key root are absent. A root with an empty layout is expected to get the
  // singleton default.
  auto got = J(Ok("ResolveSavePaths", R"([5, ""])"));
  std::string home = dir_ / "home";
  ASSERT_EQ(got["save_paths"].size(), 2u) << got.dump();
  EXPECT_EQ(got["save_paths"][0]["path"], home + "/Saves");
  EXPECT_EQ(got["save_paths"][0]["exists"], true);
  EXPECT_EQ(got["save_paths"][0]["save_layout_json"], R"({"discover":"singleton"})");
  EXPECT_EQ(got["save_paths"][0]["layout_id"], 2);
  EXPECT_EQ(got["save_paths"][0]["template"], "{HOME}/Saves");
  EXPECT_EQ(got["save_paths"][1]["path"], home + "/Missing");
  EXPECT_EQ(got["save_paths"][1]["exists"], false);
  EXPECT_EQ(got["default_save_layout_json"], R"({"discover":"singleton"})");
  // Proposal 78 shares its template with a returned save path and is expected to come back
  // unresolved and not existing.
  EXPECT_EQ(got["location_proposals"],
            J(R"([{"proposal_id":77,"template":"{HOME}/Saves/a","resolved_path":")" + home +
              R"(/Saves/a","exists":true},{"proposal_id":78,"template":"{HOME}/Saves","resolved_path":"","exists":false}])"));
}

TEST_F(EditorTest, LocationQueriesShareOneCatalogCall) {
  std::string home = dir_ / "home";
  auto r = J(Ok("ResolveLocationTemplate", R"(["{HOME}/Nope", 1, ""])"));
  EXPECT_EQ(r, J(R"({"resolved_path":")" + home + R"(/Nope","exists":false,"resolvable":true})"));
  r = J(Ok("ResolveLocationTemplates", R"([["{HOME}/Saves", "{NO_KEY}/x", " "], 1, ""])"));
  EXPECT_EQ(r[0]["exists"], true);
  EXPECT_EQ(r[1], J(R"({"resolved_path":"","exists":false,"resolvable":false})"));
  EXPECT_EQ(r[2]["resolvable"], false);
  // Each call so far got an answer with no game, and each one went to the service again.
  EXPECT_EQ(impl_.catalog_calls, 2);  // an answer without a game is not kept
  v2::CatalogGameDetail game;
  game.set_game_id(1);
  impl_.SetCatalog(game);
  int before = impl_.catalog_calls;
  Ok("ResolveLocationTokens", R"([["HOME", "home", "{HOME}", "GAME_DIR"], 1, ""])");
  Ok("ResolveLocationTemplate", R"(["{HOME}", 1, ""])");
  // Once a game is returned, the tokens call and the template call for game 1 share a single
  // catalog request.
  EXPECT_EQ(impl_.catalog_calls, before + 1);
  Ok("ResolveLocationTemplate", R"(["{HOME}", 2, ""])");
  Ok("ResolveLocationTemplate", R"(["{HOME}", 1, ""])");
  // Switching to game 2 and then back to game 1 costs two more requests, so only the latest game's
  // answer is reused.
  EXPECT_EQ(impl_.catalog_calls, before + 3);
  auto tokens = J(Ok("ResolveLocationTokens", R"([["HOME", "home", "{HOME}", "GAME_DIR"], 1, ""])"));
  EXPECT_EQ(tokens[0]["value"], home);
  // Only the bare upper-case key resolves; the lower-case key, the braced form and GAME_DIR do
  // not.
  for (int i = 1; i < 4; i++) EXPECT_EQ(tokens[i]["resolvable"], false) << tokens[i];
}

TEST_F(EditorTest, BlankInputsAnswerWithoutWaitingForStartUp) {
  // This App never gets a window or OnStartup, so any call that waited for start-up would block.
  // Blank inputs must answer at once.
  App idle(dir_ / "x.json", std::nullopt);  // its start-up never ends
  EXPECT_EQ(*idle.Call("Parametrize", J(R"(["   ", 1, ""])")),
            R"({"template":"","contributable":false,"residual":null,"suggestionResidual":null})");
  EXPECT_EQ(*idle.Call("ResolveLocationTemplate", J(R"(["", 1, ""])")),
            R"({"resolved_path":"","exists":false,"resolvable":false})");
  // An absolute path under the temporary HOME is turned back into a {HOME} template.
  auto p = J(Ok("Parametrize", R"([")" + (dir_ / "home/Saves") + R"(", 1, ""])"));
  EXPECT_EQ(p["template"], "{HOME}/Saves");
  EXPECT_EQ(p["contributable"], false);
}

TEST_F(EditorTest, WritersSendOneMonitorRequestEach) {
  // Null, zero and empty arguments are left out of the spec, so the first call has no layout and
  // the third call's "" layout kind is absent.
  Ok("CreateLocalLocation", R"([3, "dir", "{HOME}/S", ["linux"], 15, [4], "", 0, 0, "", ""])");
  Ok("CreateLocalLocation", R"([3, "file", "{HOME}/s.sav", [], 0, [], "canonical", 7, 2, "/r", ""])");
  Ok("ResetLocation", "[3, 9]");
  Ok("RecommendLocation", R"([3, "local:u"])");
  Ok("AuthorLayoutForNewMonitoring", R"([3, "N", "{}", "other", "{GAME_DIR}", [], 0, [], "", "/g"])");
  Ok("RelocateAndProposeLayout", R"([3, "N", "{}", 5, null, "dir", "t", [], 0, [], "", ""])");
  Ok("CreateLayoutProposal", R"([3, "N", "{}", null, 4])");
  Ok("ForkLayout", R"([3, "Mine"])");
  auto reqs = impl_.RequestsOf<v2::MonitorGameRequest>();
  // Each of the eight writer calls sends exactly one MonitorGameRequest, compared in order by text
  // form.
  ASSERT_EQ(reqs.size(), 8u);
  std::vector<std::string> got;
  for (const auto& r : reqs) got.push_back(r.spec().ShortDebugString());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "location { create_local { path { dir: \"{HOME}/S\" } platform: \"linux\" debounce_seconds: 15 "
                     "compatible_layout_ids: 4 } }",
                     "location { create_local { path { file: \"{HOME}/s.sav\" } } resolved_path: \"/r\" } layout { use "
                     "{ kind: \"canonical\" id: 7 version: 2 } }",
                     "location { use { kind: \"canonical\" id: 9 } }",
                     "location { publish_local { local_uuid: \"local:u\" } }",
                     "location { create_local { platform: \"linux\" } expansion_overrides { key: \"GAME_DIR\" value: "
                     "\"/g\" } } layout { create_proposal { name: \"N\" body: \"{}\" } }",
                     "location { create_local { path { dir: \"t\" } } } layout { create_proposal { name: \"N\" body: "
                     "\"{}\" forked_from_layout_id: 5 } }",
                     "layout { create_proposal { name: \"N\" body: \"{}\" forked_from_layout_version: 4 } }",
                     "layout { fork { name: \"Mine\" } }",
                 }));
}

TEST_F(EditorTest, ValidationMessagesForThePage) {
  struct Case {
    const char* body;
    const char* prefix;  // of the INVALID_ARGUMENT message; nullptr: valid
  };
  const Case cases[] = {
      {"[1]", "invalid JSON: "},
      {"{", "invalid JSON: "},
      {R"({"discover":"singleton","bogus":1})", "save_layout \u2014 "},
      {R"({"discover":"singleton"})", nullptr},
  };
  for (const Case& c : cases) {
    auto r = app_->Call("ValidateSaveLayout", nlohmann::json::array({c.body}));
    if (!c.prefix) {
      EXPECT_TRUE(r) << c.body;
      continue;
    }
    ASSERT_FALSE(r) << c.body;
    const AppError* e = As<AppError>(r.error());
    EXPECT_EQ(e->Code, "INVALID_ARGUMENT");
    EXPECT_EQ(e->Message.rfind(c.prefix, 0), 0u) << e->Message;
    // No validator code tag may reach the page.
    EXPECT_EQ(e->Message.find("SLV"), std::string::npos) << e->Message;
  }
}

}  // namespace
}  // namespace vn::gui
