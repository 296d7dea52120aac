/*
 * Tests the catalog against a fake backend through the real generated client. ChunkedListTest
 * seeds the fake backend with three games whose steam ids fall into chosen chunks. The tests check
 * that chunk searches run at once and are merged, that a single chunk keeps duplicates, and that
 * the first failing chunk decides. FailingSearches wraps the client to fail chosen chunk searches,
 * keyed by the first id of the chunk. Other tests cover detail conversion, not-found wrapping,
 * minting from discovery and store-id extraction.
 */
#include "catalog/catalog.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <set>

#include "fakebackend/fake_backend.h"

namespace vn::restapi {
namespace {

// The real client, with a seam that fails chosen searches: the fake backend cannot tell one
// concurrent search from another when it scripts a failure.
class FailingSearches : public ClientIface {
 public:
  // Holds the real client; every call it does not script goes through to it.
  explicit FailingSearches(std::shared_ptr<ClientIface> c) : inner(std::move(c)) {}
  // Searches a failure by the first external id of the request. Searches without external ids
  // never fail here. The lock is needed because chunk searches call this concurrently.
  Result<std::vector<GameSummary>> ListGames(const Context& ctx, const ListGamesParams& params) override {
    {
      std::lock_guard lock(mu);
      if (params.ExternalId) {
        for (const auto& [first_id, err] : fail) {
          if (!params.ExternalId->empty() && params.ExternalId->front() == first_id) return Fail(err);
        }
      }
    }
    return inner->ListGames(ctx, params);
  }
  // Every other method forwards unchanged to the wrapped client.
  Result<PasswordResetResponse> AdminPasswordReset(const Context& ctx, int64_t user_id) override { return inner->AdminPasswordReset(ctx, user_id); }
  Error CompleteUpload(const Context& ctx, int64_t history_id) override { return inner->CompleteUpload(ctx, history_id); }
  Result<TokenResponse> ConsumeLoginAction(const Context& ctx, std::string_view action_id) override { return inner->ConsumeLoginAction(ctx, action_id); }
  Error CreateLayoutProblemReport(const Context& ctx, int64_t game_id, const LayoutProblemReportRequest& req) override { return inner->CreateLayoutProblemReport(ctx, game_id, req); }
  Result<LayoutProposalCreated> CreateLayoutProposal(const Context& ctx, int64_t game_id, const CreateLayoutProposalRequest& req) override { return inner->CreateLayoutProposal(ctx, game_id, req); }
  Result<LocationProposalCreated> CreateLocationProposal(const Context& ctx, int64_t game_id, const CreateLocationProposalRequest& req) override { return inner->CreateLocationProposal(ctx, game_id, req); }
  Result<LoginActionCreated> CreateLoginAction(const Context& ctx, const LoginActionCreateRequest& req) override { return inner->CreateLoginAction(ctx, req); }
  Result<CreateUploadResponse> CreateUpload(const Context& ctx, const CreateUploadRequest& req) override { return inner->CreateUpload(ctx, req); }
  Result<User> CreateUser(const Context& ctx, const CreateUserRequest& req) override { return inner->CreateUser(ctx, req); }
  Error DeleteSaveHistory(const Context& ctx, int64_t history_id) override { return inner->DeleteSaveHistory(ctx, history_id); }
  Error DeleteUser(const Context& ctx, int64_t user_id) override { return inner->DeleteUser(ctx, user_id); }
  Result<DownloadResponse> GetDownloadURL(const Context& ctx, int64_t history_id) override { return inner->GetDownloadURL(ctx, history_id); }
  Result<GameDetail> GetGame(const Context& ctx, int64_t game_id) override { return inner->GetGame(ctx, game_id); }
  Result<LoginActionStatusResponse> GetLoginAction(const Context& ctx, std::string_view action_id) override { return inner->GetLoginAction(ctx, action_id); }
  Result<User> GetMe(const Context& ctx) override { return inner->GetMe(ctx); }
  Result<User> GetUser(const Context& ctx, int64_t user_id) override { return inner->GetUser(ctx, user_id); }
  Result<std::vector<LayoutProposal>> ListLayoutProposals(const Context& ctx, int64_t game_id) override { return inner->ListLayoutProposals(ctx, game_id); }
  Result<std::vector<LocationProposal>> ListLocationProposals(const Context& ctx, int64_t game_id) override { return inner->ListLocationProposals(ctx, game_id); }
  Result<std::vector<SaveHistoryItem>> ListSaveHistory(const Context& ctx, std::optional<int64_t> game_id) override { return inner->ListSaveHistory(ctx, game_id); }
  Result<std::vector<User>> ListUsers(const Context& ctx) override { return inner->ListUsers(ctx); }
  Result<TokenResponse> Login(const Context& ctx, const LoginRequest& req) override { return inner->Login(ctx, req); }
  Result<MintGameFromDiscoveryResponse> MintGameFromDiscovery(const Context& ctx, const MintGameFromDiscoveryRequest& req) override { return inner->MintGameFromDiscovery(ctx, req); }
  Result<AccessTokenResponse> RefreshToken(const Context& ctx, std::string_view refresh_token) override { return inner->RefreshToken(ctx, refresh_token); }
  void SetOn401Hook(On401Hook hook) override { return inner->SetOn401Hook(std::move(hook)); }
  void SetTokenHook(TokenHook hook) override { return inner->SetTokenHook(std::move(hook)); }
  Result<User> UpdateUser(const Context& ctx, int64_t user_id, const UpdateUserRequest& req) override { return inner->UpdateUser(ctx, user_id, req); }

  std::shared_ptr<ClientIface> inner;
  // Guards reads of fail during the concurrent chunk searches.
  std::mutex mu;
  std::map<std::string, Error> fail;  // first id of a chunk -> its failure
};

}  // namespace
}  // namespace vn::restapi

namespace vn::catalog {
namespace {

using namespace std::chrono_literals;
using fakebackend::Fault;

// Builds a game summary's JSON with the given external_services JSON spliced in; Game(3, "[]")
// yields a game named "Game 3" on linux.
std::string Game(int64_t id, const std::string& services) {
  return R"({"id":)" + std::to_string(id) + R"(,"name":"Game )" + std::to_string(id) +
         R"(","deprecated":false,"genres":[],"tags":[],"platforms":["linux"],"images":[],"external_services":)" +
         services + "}";
}

// Starts a fresh fake backend and a logged-in client for each test; subclasses set catalog_json
// before calling SetUp.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakebackend::Options opts;
    // An empty catalog_json leaves the fake backend's own catalog, which the GetGame and mint
    // tests rely on.
    if (!catalog_json.empty()) opts.catalog_json = catalog_json;
    backend = std::make_unique<fakebackend::FakeBackend>(opts);
    ASSERT_FALSE(backend->Start());
    // Every request carries the one access token issued here.
    client = *restapi::NewGeneratedClient(backend->url(), "vn-test", "1");
    std::string token = backend->IssueTokens().first;
    client->SetTokenHook([token] { return token; });
  }
  void TearDown() override { backend->Stop(); }

  std::string catalog_json;
  std::unique_ptr<fakebackend::FakeBackend> backend;
  std::shared_ptr<restapi::ClientIface> client;
};

// SteamIDs(1000, 120) gives steam:1000 through steam:1119.
std::vector<ExternalIDPair> SteamIDs(int from, int count) {
  std::vector<ExternalIDPair> out;
  for (int i = 0; i < count; ++i) out.push_back({"steam", std::to_string(from + i)});
  return out;
}

// With SteamIDs(1000, 120) the chunks are 1000–1049, 1050–1099 and 1100–1119. So 1010 and 1070 put
// game 1 in chunks one and two, 1110 puts game 2 in chunk three, and id 5 keeps game 3 out.
class ChunkedListTest : public CatalogTest {
 protected:
  void SetUp() override {
    // Game 1 is found by the first two chunks, game 2 by the third, game 3 by none.
    catalog_json = "[" + Game(1, R"([{"service_name":"steam","int_ids":[1010,1070],"cloud_saves":false}])") + "," +
                   Game(2, R"([{"service_name":"steam","int_ids":[1110],"cloud_saves":false}])") + "," +
                   Game(3, R"([{"service_name":"steam","int_ids":[5],"cloud_saves":false}])") + "]";
    CatalogTest::SetUp();
  }
};

TEST_F(ChunkedListTest, SearchesChunksAtOnceAndMergesThem) {
  auto cat = NewAPICatalog(client);
  // Held until all three are out: searches sent one after another would never all be.
  const Fault held = Fault::Delay(600s);
  // One delay for each of the three chunk searches; each request is held until ReleaseDelayed.
  backend->AddFaults("GET", "/api/v1/games", {held, held, held});
  // Runs on its own thread because ListGames blocks while its searches are held.
  auto call = std::async(std::launch::async, [&] { return cat->ListGames(Background(), "", SteamIDs(1000, 120)); });
  // True only if three requests are held at the same moment, which sequential searches could never
  // produce.
  const bool at_once = backend->WaitUntilDelayed(3, 30s);
  backend->ClearFaults();  // a search sent after an earlier one ended would take a hold no one ends
  backend->ReleaseDelayed();
  auto games = call.get();
  ASSERT_TRUE(at_once) << "the three searches were not out at once";
  ASSERT_TRUE(games) << games.error().Text();
  // Game 1 is found by two chunks but listed once, ahead of game 2 as in chunk order.
  ASSERT_EQ(games->size(), 2u);
  EXPECT_EQ((*games)[0].GameID, 1);
  EXPECT_EQ((*games)[1].GameID, 2);
  std::multiset<size_t> sizes;
  for (const auto& r : backend->RequestsTo("GET", "/api/v1/games")) {
    size_t n = 0;
    // Counts external_id parameters per request; a multiset because concurrent requests arrive in
    // any order.
    for (size_t p = r.query.find("external_id="); p != std::string::npos; p = r.query.find("external_id=", p + 1)) ++n;
    sizes.insert(n);
  }
  EXPECT_EQ(sizes, (std::multiset<size_t>{20, 50, 50}));
}

// Exactly 50 ids make one chunk, and the scripted reply lists game 1 twice; both copies survive
// because only the several-chunk path drops duplicates.
TEST_F(ChunkedListTest, OneChunkKeepsTheBackendsDuplicates) {
  auto cat = NewAPICatalog(client);
  backend->AddFaults("GET", "/api/v1/games",
                     {Fault::Status(200, "[" + Game(1, "[]") + "," + Game(1, "[]") + "]")});
  auto games = cat->ListGames(Background(), "Game", SteamIDs(1000, 50));
  ASSERT_TRUE(games);
  EXPECT_EQ(games->size(), 2u);
  auto sent = backend->RequestsTo("GET", "/api/v1/games");
  ASSERT_EQ(sent.size(), 1u);
  // The name filter is sent alongside the ids.
  EXPECT_NE(sent[0].query.find("name=Game"), std::string::npos);
}

// In the first case only chunk three (first id steam:1100) fails. In the second case chunks two
// and three fail, and chunk two's error must win whatever finishes first.
TEST_F(ChunkedListTest, FirstFailingChunkDecides) {
  auto failing = std::make_shared<restapi::FailingSearches>(client);
  auto cat = NewAPICatalog(failing);
  const Error second = Error::New("second chunk failed"), third = Error::New("third chunk failed");
  struct Case {
    std::map<std::string, Error> fail;
    Error want;
  };
  for (const Case& c : {Case{{{"steam:1100", third}}, third}, Case{{{"steam:1050", second}, {"steam:1100", third}}, second}}) {
    failing->fail = c.fail;
    auto games = cat->ListGames(Background(), "", SteamIDs(1000, 120));
    ASSERT_FALSE(games);
    EXPECT_TRUE(games.error().SameAs(c.want)) << games.error().Text();
  }
}

// Relies on the fake backend's default catalog, where game 20 has a dirs save path and game 10 has
// a dir path.
TEST_F(CatalogTest, GetGameConvertsDetailsAndWrapsNotFound) {
  auto cat = NewAPICatalog(client);
  auto g = cat->GetGame(Background(), 20);
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->GameName, "Valley Farm");
  // The game gives no description or debounce, so the defaults apply.
  EXPECT_EQ(g->Description, "");
  EXPECT_EQ(g->DebounceSeconds, 0);
  EXPECT_EQ(g->Publisher, "Farmers");
  ASSERT_EQ(g->SaveLocations.size(), 1u);
  const CatalogSaveLocation& loc = g->SaveLocations[0];
  EXPECT_EQ(loc.LocationID, 101);
  EXPECT_EQ(loc.SaveLayoutID, 201);
  EXPECT_EQ(loc.SaveLayoutVersion, 3);
  EXPECT_EQ(loc.Platform, std::vector<std::string>{"linux"});
  EXPECT_TRUE(loc.Path.Dirs);
  // A dirs path has no single string, so PathString gives "".
  EXPECT_EQ(loc.PathString(), "");
  auto ids = PlatformIDsFromExternalServices(g->ExternalServices);
  EXPECT_EQ(ids.SteamAppID, 413150);
  EXPECT_EQ(ids.GogID, 1453375253);
  EXPECT_FALSE(ids.EpicID);

  auto hl = cat->GetGame(Background(), 10);
  ASSERT_TRUE(hl);
  EXPECT_EQ(hl->SaveLocations[0].PathString(), "{LOCALAPPDATA}/halflife/saves");
  EXPECT_EQ(hl->AlternateNames, std::vector<std::string>{"HL"});

  // An unknown id must match ErrNotFound and carry the id in the text.
  auto missing = cat->GetGame(Background(), 999);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().Text(), "catalog: game not found: game_id=999");
}

TEST_F(CatalogTest, MintFromDiscovery) {
  auto cat = NewAPICatalog(client);
  // A known steam install maps to the existing game 10 without creating one.
  auto known = cat->MintFromDiscovery(Background(), {"steam", "70", "/games/hl", "Half Life", ""});
  ASSERT_TRUE(known) << known.error().Text();
  EXPECT_EQ(known->GameID, 10);
  EXPECT_FALSE(known->Created);
  auto fresh = cat->MintFromDiscovery(Background(), {"epic", "fox", "", "Fox Game", "a fox"});
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_TRUE(fresh->Created);
  // The backend rejects all-empty input, and MintFromDiscovery passes the client's error through
  // unwrapped.
  auto bad = cat->MintFromDiscovery(Background(), {"", "", "", "", ""});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), restapi::ErrInvalidArgument));
}

// The empty first steam record is skipped, so 570 comes from the second. The later gog record wins
// with 2, epic takes its first text id, and "Steam" and "itch" are ignored.
TEST(PlatformIDsTest, FirstIdOfTheLastRecordOfEachService) {
  auto svc = [](std::string name, std::vector<int64_t> ints, std::vector<std::string> texts = {}) {
    openapi::GameExternalService s;
    s.ServiceName = std::move(name);
    if (!ints.empty()) s.IntIds = std::move(ints);
    if (!texts.empty()) s.StringIds = std::move(texts);
    return s;
  };
  auto ids = PlatformIDsFromExternalServices({svc("steam", {}), svc("steam", {570, 571}), svc("gog", {1}),
                                              svc("gog", {2}), svc("epic", {}, {"fox", "hen"}), svc("Steam", {9}),
                                              svc("itch", {3})});
  EXPECT_EQ(ids.SteamAppID, 570);
  EXPECT_EQ(ids.GogID, 2);
  EXPECT_EQ(ids.EpicID, "fox");
  // A steam record without ids leaves the field unset.
  EXPECT_FALSE(PlatformIDsFromExternalServices({svc("steam", {})}).SteamAppID);
}

}  // namespace
}  // namespace vn::catalog
