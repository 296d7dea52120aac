// The engine's start, MonitorGame and refreshes against the fake backend on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/testutil.h"
#include "monitoring/engine_fixture.h"
#include "monitoring/monitoring.h"
#include "fakebackend/fake_backend.h"
#include "snapshot/ledger.h"
#include "vn/client/v2/vn.pb.h"

namespace vn::monitoring::testing {
namespace {

constexpr int64_t kGameA = 30;        // in the catalog
constexpr int64_t kGameMissing = 99;  // not in the catalog
const Time kChecked{1700000000, 0, 0};

// The state store with a switch that makes Save fail (the real store cannot be made to fail
// while the tests run as root).
class FailingStore : public store::StoreIface {
 public:
  explicit FailingStore(std::shared_ptr<store::StoreIface> inner) : inner_(std::move(inner)) {}
  store::LayoutCache* LayoutCache() override { return inner_->LayoutCache(); }
  store::LoadResult Load() override { return inner_->Load(); }
  store::LocationCache* LocationCache() override { return inner_->LocationCache(); }
  void RegisterLastCheckTimesWalker(store::LastCheckTimesWalker w) override {
    inner_->RegisterLastCheckTimesWalker(std::move(w));
  }
  Error Save(store::ClientStateDocument& doc) override {
    if (fail) return Error::New("disk full");
    return inner_->Save(doc);
  }
  const std::string& StateDir() const override { return inner_->StateDir(); }
  std::atomic<bool> fail{false};

 private:
  std::shared_ptr<store::StoreIface> inner_;
};

class EngineOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "saves";
    ASSERT_NO_FATAL_FAILURE(StartOneGameBackend(kGameA, root_, &backend_, &client_));
    auto st = store::Open(dir_ / "state");
    ASSERT_TRUE(st);
    store_ = std::make_shared<FailingStore>(*st);
  }

  void TearDown() override {
    backend_->SetBlackHole(false);  // held requests end before the engine does
    if (m_) m_->Stop();
    backend_->Stop();
  }

  store::MonitoredGame Record(int64_t gameID, int layoutVersion) {
    store::MonitoredGame g;
    g.ID = "01HZZZZZZZZZZZZZZZZZZZZZZ" + std::to_string(gameID % 10);
    g.GameID = gameID;
    g.GameName = "Game " + std::to_string(gameID);
    g.MonitoredLocationID = {"canonical", 300, ""};
    g.MonitoredPath = root_;
    g.LayoutRef = {"canonical", 400, layoutVersion};
    g.Status = "tracking";
    return g;
  }

  // Writes a state file holding `games`, each with a last-check time for its save "main".
  void WriteState(const std::vector<store::MonitoredGame>& games) {
    auto doc = store::FreshDocument();
    doc.MonitoredGames = games;
    std::vector<store::LastCheckedTime> times;
    for (const auto& g : games) times.push_back({g.GameID, "main", kChecked});
    doc.Cache.LastCheckedTimes = times;
    doc.AuthSessionState.UserEmail = "player@example.com";
    ASSERT_FALSE(store_->Save(doc));
  }

  void MakeEngine() {
    Monitoring::Deps deps;
    deps.st = store_;
    deps.client = client_;
    deps.events = events_;
    deps.snapshotReqs = reqs_;
    deps.watcherFactory = [](const Context&) -> Result<std::shared_ptr<monitor::WatcherIface>> {
      return std::make_shared<NullWatcher>();
    };
    deps.clock = &clock_;
    deps.walkHook = walkHook_;
    deps.uploads = &uploads_;
    m_ = std::make_unique<Monitoring>(std::move(deps));
  }

  // The backend's answer to a read of the game's history: an entry per (save id, snapshot id,
  // completed).
  static std::string History(const std::vector<std::tuple<std::string, std::string, bool>>& entries) {
    nlohmann::json out = nlohmann::json::array();
    int64_t id = 100;
    for (const auto& [save, snapshot, completed] : entries) {
      out.push_back({{"id", id++},
                     {"game_id", kGameA},
                     {"save_id", save},
                     {"snapshot_id", snapshot},
                     {"save_name", save},
                     {"is_manual", false},
                     {"manifest_json", ""},
                     {"archive_size_bytes", 10},
                     {"disk_size_bytes", 20},
                     {"created_at", "2026-03-01T10:00:00Z"},
                     {"completed_at", completed ? nlohmann::json("2026-03-01T10:00:05Z") : nlohmann::json(nullptr)}});
    }
    return out.dump();
  }

  // The engine started on game A, once the start's own read of the history has ended: a read that
  // ended later would forget what a test stored meanwhile.
  void StartPastTheFirstHistoryRead() {
    WriteState({Record(kGameA, 3)});
    MakeEngine();
    ScopedLogCapture logs(LogLevel::kInfo);
    ASSERT_FALSE(m_->Start(Background()));
    ASSERT_TRUE(Eventually([&] { return logs->Has("monitoring: save-history refresh complete"); }));
  }

  // The save "main" of game A stored as `snapshot` in this session, as its upload records it: the
  // engine's last snapshot id, then the ledger's end.
  void Stored(const std::string& snapshot) {
    uploads_.Handed(kGameA, "main", snapshot);
    ASSERT_FALSE(m_->BumpLastCheckTime(Background(), kGameA, "main", kChecked, snapshot));
    uploads_.Ended(kGameA, "main", snapshot, snapshot::UploadEnd::kStored);
  }

  // A client that does not retry a call on its own: the engine's retry is what is under test.
  void UseClientWithoutRetries() {
    restapi::ClientOptions o;
    o.backoffs = {};
    auto c = restapi::NewGeneratedClient(backend_->url(), "vn-service", "test", o);
    ASSERT_TRUE(c);
    const std::string token = backend_->IssueTokens().first;
    (*c)->SetTokenHook([token] { return token; });
    client_ = *c;
  }

  // Starts with the backend down, so the stored games are skipped, then brings the backend back
  // silent and lets the retry of skipped games begin its read, which is held until the black hole
  // is turned off.
  void HoldTheRetrysRead() {
    UseClientWithoutRetries();
    backend_->Stop();
    MakeEngine();
    ASSERT_FALSE(m_->Start(Background()));
    ASSERT_TRUE(m_->ListMonitoredGames().empty());
    ASSERT_TRUE(clock_.BlockUntil(1, 30s));
    ASSERT_FALSE(backend_->Start());
    backend_->SetBlackHole(true);
    clock_.Advance(2s);
    ASSERT_TRUE(backend_->WaitUntilDelayed(1, 30s));
  }

  static MonitorSpec UseCatalog(int version) {
    MonitorSpec spec;
    spec.Location = LocationSpec{.Variant = "use", .Use = store::LocationRef{"canonical", 300, ""}};
    spec.Layout = LayoutSpec{.Variant = "use", .Use = store::LayoutRef{"canonical", 400, version}};
    spec.ForceRescan = true;
    return spec;
  }

  std::vector<store::MonitoredGame> StoredGames() {
    auto loaded = store_->Load();
    return loaded.Doc && loaded.Doc->MonitoredGames ? *loaded.Doc->MonitoredGames : std::vector<store::MonitoredGame>{};
  }

  static bool Eventually(const std::function<bool()>& cond) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  monitor::WalkHook walkHook_;  // the engine's walk seam, set before the engine is made
  testutil::TempDir dir_{"vn-engine-ops"};
  std::string root_;
  std::unique_ptr<fakebackend::FakeBackend> backend_;
  std::shared_ptr<restapi::ClientIface> client_;
  std::shared_ptr<FailingStore> store_;
  FakeClock clock_;
  Chan<Event> events_{64};
  Chan<snapshot::SnapshotRequest> reqs_{64};
  snapshot::UploadLedger uploads_;
  std::unique_ptr<Monitoring> m_;
};

TEST_F(EngineOpsTest, StartSkipsAGameMissingFromTheCatalogAndKeepsItsRecord) {
  WriteState({Record(kGameA, 3), Record(kGameMissing, 3)});
  MakeEngine();
  ScopedLogCapture logs(LogLevel::kInfo);
  ASSERT_FALSE(m_->Start(Background()));
  auto games = m_->ListMonitoredGames();
  ASSERT_EQ(games.size(), 1u);
  EXPECT_EQ(games[0].GameID, kGameA);
  ASSERT_EQ(games[0].Saves.size(), 1u);
  EXPECT_EQ(m_->collectLastCheckTimes(kGameA).at("main"), kChecked);
  EXPECT_TRUE(logs->Has("monitoring: re-prime: catalog read failed; game kept and retried later"));

  // The next save of the state keeps the skipped game and its last-check time.
  ASSERT_FALSE(m_->BumpLastCheckTime(Background(), kGameA, "main", kChecked.Add(std::chrono::hours(1)), "s1"));
  auto loaded = store_->Load();
  ASSERT_TRUE(loaded.Doc);
  std::set<int64_t> stored;
  for (const auto& g : *loaded.Doc->MonitoredGames) stored.insert(g.GameID);
  EXPECT_EQ(stored, (std::set<int64_t>{kGameA, kGameMissing}));
  bool kept = false;
  for (const auto& t : *loaded.Doc->Cache.LastCheckedTimes) kept |= t.GameID == kGameMissing && t.LastCheckTime == kChecked;
  EXPECT_TRUE(kept);
  EXPECT_EQ(loaded.Doc->AuthSessionState.UserEmail, "player@example.com");

  // A catalog refresh of every game tries the skipped one again (still missing: still kept).
  backend_->ClearRequests();
  ASSERT_FALSE(m_->RefreshCatalog(Background(), std::nullopt, "manual_rpc"));
  ASSERT_TRUE(Eventually([&] { return logs->Has("monitoring: catalog refresh batch end"); }));
  EXPECT_FALSE(backend_->RequestsTo("GET", "/api/v1/games/99").empty());
  EXPECT_EQ(StoredGames().size(), 2u);
}

// With the backend down at start, the stored game is kept and read again after pauses doubling
// from 2 s; the first answer anyone gets ends the wait, and the catalog refresh that the start
// asked for runs then.
TEST_F(EngineOpsTest, AGameSkippedWhileTheBackendIsDownIsRetriedUntilBuilt) {
  WriteState({Record(kGameA, 3)});
  UseClientWithoutRetries();
  backend_->Stop();
  MakeEngine();
  ScopedLogCapture logs(LogLevel::kInfo);
  ASSERT_FALSE(m_->Start(Background()));
  EXPECT_TRUE(m_->ListMonitoredGames().empty());
  ASSERT_FALSE(m_->RefreshCatalog(Background(), std::nullopt, "auto_on_start"));
  EXPECT_TRUE(logs->Has("monitoring: catalog refresh batch waits for the backend"));
  auto failures = [&] { return logs->FindAll("monitoring: re-prime: catalog read failed; game kept and retried later").size(); };
  EXPECT_EQ(failures(), 1u);

  ASSERT_TRUE(clock_.BlockUntil(1, 30s));
  uint64_t armed = clock_.Schedules();
  for (auto pause : {2s, 4s, 8s}) {
    clock_.Advance(pause - 1s);
    EXPECT_EQ(clock_.Schedules(), armed) << "retried before " << pause.count() << " s";
    clock_.Advance(1s);
    ASSERT_TRUE(clock_.BlockUntilSchedules(armed + 1, 30s)) << pause.count();
    armed = clock_.Schedules();
  }
  EXPECT_EQ(failures(), 4u);
  EXPECT_TRUE(m_->ListMonitoredGames().empty());
  ASSERT_EQ(StoredGames().size(), 1u);  // the record stays meanwhile
  EXPECT_FALSE(logs->Has("monitoring: catalog refresh batch start"));

  ASSERT_FALSE(backend_->Start());
  m_->BackendAnswered();
  ASSERT_TRUE(Eventually([&] { return m_->ListMonitoredGames().size() == 1; }));
  EXPECT_EQ(m_->collectLastCheckTimes(kGameA).at("main"), kChecked);
  ASSERT_TRUE(Eventually([&] { return logs->Has("monitoring: catalog refresh batch end"); }));
  EXPECT_EQ(logs->Find("monitoring: catalog refresh batch start")->Text("trigger"), "auto_on_start");
}

// A game the user stops, or monitors anew, while the retry's read of its stored record is in
// flight stays as the user left it: the read's late result is dropped.
TEST_F(EngineOpsTest, TheRetryDropsItsReadOfAGameStoppedMeanwhile) {
  WriteState({Record(kGameA, 3)});
  ScopedLogCapture logs(LogLevel::kInfo);
  ASSERT_NO_FATAL_FAILURE(HoldTheRetrysRead());
  ASSERT_FALSE(m_->StopGame(kGameA));
  ASSERT_TRUE(StoredGames().empty());
  backend_->SetBlackHole(false);
  ASSERT_TRUE(Eventually([&] {
    return logs->Has("monitoring: re-prime: game stopped or monitored anew meanwhile; read dropped") ||
           logs->Has("monitoring: re-prime end");
  }));
  EXPECT_TRUE(m_->ListMonitoredGames().empty());
  EXPECT_TRUE(StoredGames().empty());
}

TEST_F(EngineOpsTest, TheRetryDropsItsReadOfAGameMonitoredAnewMeanwhile) {
  auto detail = client_->GetGame(Background(), kGameA);
  ASSERT_TRUE(detail);
  WriteState({Record(kGameA, 2)});
  ScopedLogCapture logs(LogLevel::kInfo);
  ASSERT_NO_FATAL_FAILURE(HoldTheRetrysRead());
  ASSERT_TRUE(m_->MonitorGame(Background(), kGameA, UseCatalog(3), &*detail));
  backend_->SetBlackHole(false);
  ASSERT_TRUE(Eventually([&] {
    return logs->Has("monitoring: re-prime: game stopped or monitored anew meanwhile; read dropped") ||
           logs->Has("monitoring: re-prime end");
  }));
  auto state = m_->GetLayoutState(Background(), kGameA);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->LayoutRef.Version, 3);
  ASSERT_EQ(StoredGames().size(), 1u);
  EXPECT_EQ(StoredGames()[0].LayoutRef.Version, 3);
}

// Monitoring a skipped game anew replaces its stored record once the new one is saved: a later
// stop removes the game for good. Until then (a failed save) the stored record stays.
TEST_F(EngineOpsTest, MonitoringASkippedGameAnewReplacesItsStoredRecord) {
  WriteState({Record(kGameA, 2)});
  backend_->AddFaults("GET", "/api/v1/games/30", {fakebackend::Fault::Status(404)});
  MakeEngine();
  ASSERT_FALSE(m_->Start(Background()));
  ASSERT_TRUE(m_->ListMonitoredGames().empty());
  store_->fail = true;
  ASSERT_FALSE(m_->MonitorGame(Background(), kGameA, UseCatalog(3)));
  store_->fail = false;
  ASSERT_FALSE(m_->PersistState());
  ASSERT_EQ(StoredGames().size(), 1u);
  EXPECT_EQ(StoredGames()[0].LayoutRef.Version, 2);

  ASSERT_TRUE(m_->MonitorGame(Background(), kGameA, UseCatalog(3)));
  ASSERT_EQ(StoredGames().size(), 1u);
  EXPECT_EQ(StoredGames()[0].LayoutRef.Version, 3);
  ASSERT_FALSE(m_->StopGame(kGameA));
  EXPECT_TRUE(StoredGames().empty());
}

// A catalog batch that waits for the backend does not wait once no stored game is left to read:
// the one parked runs, and a later one runs at once.
TEST_F(EngineOpsTest, ACatalogBatchDoesNotWaitOnceNoSkippedGameIsLeft) {
  WriteState({Record(kGameA, 3)});
  UseClientWithoutRetries();
  backend_->Stop();
  MakeEngine();
  ScopedLogCapture logs(LogLevel::kInfo);
  ASSERT_FALSE(m_->Start(Background()));
  ASSERT_FALSE(m_->RefreshCatalog(Background(), std::nullopt, "auto_on_start"));
  ASSERT_TRUE(logs->Has("monitoring: catalog refresh batch waits for the backend"));
  ASSERT_FALSE(m_->StopGame(kGameA));
  ASSERT_TRUE(Eventually([&] { return logs->Has("monitoring: catalog refresh batch end"); }));
  EXPECT_EQ(logs->Find("monitoring: catalog refresh batch start")->Text("trigger"), "auto_on_start");

  ASSERT_FALSE(m_->RefreshCatalog(Background(), std::nullopt, "manual_rpc"));
  EXPECT_EQ(logs->FindAll("monitoring: catalog refresh batch waits for the backend").size(), 1u);
  ASSERT_TRUE(Eventually([&] { return logs->FindAll("monitoring: catalog refresh batch end").size() == 2; }));
}

// A backend that accepts and never answers holds the start no longer than its read budget; the
// games it did not read stay stored and are built once the backend answers.
TEST_F(EngineOpsTest, TheStartsCatalogReadsShareOneBudget) {
  WriteState({Record(kGameA, 3), Record(kGameMissing, 3)});
  MakeEngine();
  ScopedLogCapture logs(LogLevel::kInfo);
  backend_->SetBlackHole(true);
  auto started = std::async(std::launch::async, [&] { return m_->Start(Background()); });
  // Whatever happens, the held requests end before the test does.
  struct Open {
    fakebackend::FakeBackend& backend;
    ~Open() { backend.SetBlackHole(false); }
  } open{*backend_};
  ASSERT_TRUE(backend_->WaitUntilDelayed(1, 30s));
  clock_.Advance(10s);
  ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(started.get());
  EXPECT_TRUE(m_->ListMonitoredGames().empty());
  auto unread = logs->Find("monitoring: re-prime: backend out of reach or too slow; games kept and retried later");
  ASSERT_TRUE(unread);
  EXPECT_EQ(unread->Text("games"), "1");
  EXPECT_EQ(StoredGames().size(), 2u);

  backend_->SetBlackHole(false);
  m_->BackendAnswered();
  ASSERT_TRUE(Eventually([&] { return m_->ListMonitoredGames().size() == 1; }));
}

TEST_F(EngineOpsTest, AStoredGameWhoseRootOutlastsTheStartsBudgetStartsOnceListed) {
  // A game whose saves are found by listing its root, on a slow disk.
  backend_->Stop();
  ASSERT_NO_FATAL_FAILURE(StartOneGameBackend(kGameA, root_, &backend_, &client_, R"({"discover": {"dirs": "Slot*"}})"));
  ASSERT_FALSE(MkdirAll(root_ + "/Slot1", 0755));
  Touch(root_ + "/Slot1/data.sav");
  WriteState({Record(kGameA, 3)});
  HeldWalks slow([this](const std::string& p) { return p == root_; });
  walkHook_ = slow.Hook();
  MakeEngine();
  ScopedLogCapture logs(LogLevel::kInfo);
  auto started = std::async(std::launch::async, [&] { return m_->Start(Background()); });
  ASSERT_TRUE(slow.WaitHeld());
  clock_.Advance(10s);
  const bool ended = started.wait_for(30s) == std::future_status::ready;
  if (!ended) slow.Release();
  ASSERT_TRUE(ended) << "the start waited for the listing of the root";
  ASSERT_FALSE(started.get());
  // Meanwhile the game is not listed, and its record stays stored.
  EXPECT_TRUE(m_->ListMonitoredGames().empty());
  EXPECT_EQ(StoredGames().size(), 1u);
  ASSERT_TRUE(logs->Find("monitoring: re-prime: save roots still being listed; their games start once listed"));

  slow.Release();
  ASSERT_TRUE(Eventually([&] { return m_->ListMonitoredGames().size() == 1; }));
  // Its tasks run: the save's baseline check finds no last check and asks for a capture.
  auto [ctx, cancel] = WithTimeout(Background(), 30s);
  bool updated = false, pending = false;
  while (!(updated && pending)) {
    auto ev = events_.Recv(ctx);
    ASSERT_TRUE(ev) << "updated=" << updated << " pending=" << pending;
    updated |= ev->Kind == EventMonitoredGameUpdated && ev->GameID == kGameA;
    pending |= ev->Kind == EventCapturePending && ev->SaveID == "Slot1";
  }
  cancel();
  EXPECT_EQ(StoredGames().size(), 1u);
}

TEST_F(EngineOpsTest, AGameUnreachableAtALaterStartKeepsItsLastCheckTime) {
  WriteState({Record(kGameA, 3)});
  MakeEngine();
  ASSERT_FALSE(m_->Start(Background()));
  m_->Stop();
  // At the second start the catalog read fails: the game is skipped, not the start, and the walker
  // still reports its last-check time to every writer of the state.
  backend_->AddFaults("GET", "/api/v1/games/30", {fakebackend::Fault::Status(404)});
  ASSERT_FALSE(m_->Start(Background()));
  EXPECT_TRUE(m_->ListMonitoredGames().empty());
  auto doc = store::FreshDocument();
  doc.AuthSessionState.UserEmail = "other@example.com";
  doc.MonitoredGames = StoredGames();
  ASSERT_FALSE(store_->Save(doc));  // another writer of the state, e.g. the sign-in
  auto loaded = store_->Load();
  ASSERT_TRUE(loaded.Doc && loaded.Doc->Cache.LastCheckedTimes);
  ASSERT_EQ(loaded.Doc->Cache.LastCheckedTimes->size(), 1u);
  EXPECT_EQ(loaded.Doc->Cache.LastCheckedTimes->at(0).LastCheckTime, kChecked);
}

TEST_F(EngineOpsTest, ConcurrentFirstTimeMonitoringGivesOneConflict) {
  MakeEngine();
  ASSERT_FALSE(m_->Start(Background()));
  // Each call reads the catalog after it found the game not monitored: both are held there until
  // both have looked, however late either thread runs.
  const auto held = fakebackend::Fault::Delay(std::chrono::minutes(10));
  backend_->AddFaults("GET", "/api/v1/games/30", {held, held});
  Result<store::MonitoredGame> a, b;
  std::thread t1([&] { a = m_->MonitorGame(Background(), kGameA, UseCatalog(3)); });
  std::thread t2([&] { b = m_->MonitorGame(Background(), kGameA, UseCatalog(3)); });
  const bool both = backend_->WaitUntilDelayed(2, 30s);
  backend_->ClearFaults();  // a read that came after the other ended would take a hold no one ends
  backend_->ReleaseDelayed();
  t1.join();
  t2.join();
  ASSERT_TRUE(both) << "the two calls did not read the catalog at once";
  ASSERT_NE(a.has_value(), b.has_value());
  const Error& err = a ? b.error() : a.error();
  EXPECT_TRUE(Is(err, ErrConflict)) << err.Text();
  EXPECT_EQ(err.Text(), "monitoring: save_id conflict within game: concurrent first-time monitor for game_id=30");
  auto rec = a ? *a : *b;
  EXPECT_EQ(rec.MonitoredPath, root_);
  EXPECT_EQ(rec.DebounceSeconds, 2);
  EXPECT_EQ(rec.Status, "tracking");
  EXPECT_EQ(StoredGames().size(), 1u);
}

TEST_F(EngineOpsTest, AFailedPersistUndoesTheChange) {
  MakeEngine();
  ASSERT_FALSE(m_->Start(Background()));
  store_->fail = true;
  auto r = m_->MonitorGame(Background(), kGameA, UseCatalog(3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "monitoring: MonitorGame: persist: disk full");
  EXPECT_TRUE(Is(m_->GetLayoutState(Background(), kGameA).error(), ErrNotFound));

  store_->fail = false;
  ASSERT_TRUE(m_->MonitorGame(Background(), kGameA, UseCatalog(3)));
  // A rebuild on a new local location whose save fails keeps the old references and locations.
  store_->fail = true;
  MonitorSpec spec;
  LocalLocationSpec local;
  local.Path.Dir = root_;
  local.Platform = {"linux"};
  spec.Location = LocationSpec{.Variant = "create_local", .CreateLocal = local};
  spec.ForceRescan = true;
  auto r2 = m_->MonitorGame(Background(), kGameA, spec);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Text(), "monitoring: MonitorGame: persist: disk full");
  auto state = m_->GetLayoutState(Background(), kGameA);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->MonitoredLocationID, (store::LocationRef{"canonical", 300, ""}));
  store_->fail = false;
}

TEST_F(EngineOpsTest, ASubsequentCallUsesTheCallersResolvedPath) {
  MakeEngine();
  ASSERT_FALSE(m_->Start(Background()));
  ASSERT_TRUE(m_->MonitorGame(Background(), kGameA, UseCatalog(3)));
  std::string other = dir_ / "other";
  ASSERT_FALSE(MkdirAll(other, 0755));
  MonitorSpec spec;
  LocalLocationSpec local;
  local.Path.Dir = "{HOME}/nowhere";
  local.Platform = {"linux"};
  spec.Location = LocationSpec{.Variant = "create_local", .CreateLocal = local, .ResolvedPath = other + "/"};
  auto r = m_->MonitorGame(Background(), kGameA, spec);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->MonitoredPath, other);
  auto v = m_->GameView(kGameA);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->Saves.size(), 1u);
  EXPECT_EQ(v->Saves[0].Path, other);
}

TEST_F(EngineOpsTest, RequestsDuringARefreshGiveOneRerun) {
  WriteState({Record(kGameA, 3)});
  MakeEngine();
  ScopedLogCapture logs(LogLevel::kInfo);
  backend_->AddFaults("GET", "/api/v1/save-history", {fakebackend::Fault::Delay(std::chrono::minutes(10))});
  ASSERT_FALSE(m_->Start(Background()));  // queues the cold-start refresh
  ASSERT_TRUE(backend_->WaitUntilDelayed(1, std::chrono::seconds(30)));
  for (int i = 0; i < 3; i++) m_->EnqueueRefresh(kGameA, "snapshot_complete");
  backend_->ReleaseDelayed();  // the cold start's read ends once all three were asked for
  ASSERT_TRUE(Eventually([&] { return !m_->cache().isInflight(kGameA); }));
  auto starts = logs->FindAll("monitoring: save-history refresh start");
  ASSERT_EQ(starts.size(), 2u);
  for (const auto& r : starts) {
    for (const auto& f : r.fields) {
      if (f.key == "trigger") {
        EXPECT_EQ(f.Text(), "cold_start");
      }
    }
  }
  EXPECT_EQ(backend_->RequestsTo("GET", "/api/v1/save-history").size(), 2u);
  auto done = logs->FindAll("monitoring: save-history refresh complete");
  ASSERT_EQ(done.size(), 2u);
}

// A read of the game's history forgets as stored a save's snapshot that no completed entry holds
// (deleted here or on another machine), for the engine and the upload ledger alike; not what the
// read may have missed: an upload of the save on its way, or one that ended stored while it ran.
TEST_F(EngineOpsTest, AHistoryReadForgetsWhatTheBackendNoLongerHolds) {
  ASSERT_NO_FATAL_FAILURE(StartPastTheFirstHistoryRead());
  ScopedLogCapture logs(LogLevel::kInfo);
  auto refreshes = [&](size_t n) {
    return Eventually([&] { return logs->FindAll("monitoring: save-history refresh complete").size() == n; });
  };
  struct Case {
    const char* name;
    std::string read;
    bool uploading;           // b is on its way as the read begins
    bool stored_during_read;  // and ends stored before it is answered
    std::string engine, ledger;
  };
  const std::vector<Case> cases = {
      {"held", History({{"main", "a", true}}), false, false, "a", "a"},
      {"deleted", History({}), false, false, "", ""},
      {"only a pending try of it", History({{"main", "a", false}}), false, false, "", ""},
      {"held for another save", History({{"other", "a", true}}), false, false, "", ""},
      {"on its way", History({}), true, false, "b", "a"},
      {"stored while the read ran", History({}), true, true, "b", "b"},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Stored("a"));
    if (c.uploading) {
      uploads_.Handed(kGameA, "main", "b");
      ASSERT_FALSE(m_->BumpLastCheckTime(Background(), kGameA, "main", kChecked, "b"));
    }
    backend_->AddFaults("GET", "/api/v1/save-history", {fakebackend::Fault::Status(200, c.read)});
    backend_->SetBlackHole(true);
    m_->EnqueueRefresh(kGameA, "manual_rpc");
    ASSERT_TRUE(backend_->WaitUntilDelayed(1, 30s));
    if (c.stored_during_read) uploads_.Ended(kGameA, "main", "b", snapshot::UploadEnd::kStored);
    backend_->SetBlackHole(false);
    ASSERT_TRUE(refreshes(i + 1));
    EXPECT_EQ(m_->findSave(kGameA, "main")->lastSnapshotID, c.engine);
    EXPECT_EQ(uploads_.Of(kGameA, "main").stored, c.ledger);
    if (c.uploading && !c.stored_during_read) uploads_.Ended(kGameA, "main", "b", snapshot::UploadEnd::kFailed);
  }
}

// Before its build, a manual snapshot reads the game's history afresh for the snapshot ids that the
// save's completed entries hold. The read counts as a refresh: the history shown is that read, its
// clients hear what changed, and what it shows gone is forgotten. A read that fails changes nothing;
// one begun earlier that ends later does not take its place.
TEST_F(EngineOpsTest, AManualSnapshotsHistoryReadIsTheHistoryShown) {
  using Ids = std::vector<std::string>;
  ASSERT_NO_FATAL_FAILURE(StartPastTheFirstHistoryRead());
  ASSERT_NO_FATAL_FAILURE(Stored("a"));
  auto shown = [&] {
    Ids out;
    for (const auto& e : m_->CachedSaveHistory(kGameA, "")) out.push_back(e->save_id() + ":" + e->snapshot_id());
    return out;
  };
  const std::string route = "/api/v1/save-history";

  const size_t reads = backend_->RequestsTo("GET", route).size();
  backend_->AddFaults("GET", route, {fakebackend::Fault::Status(200, History({{"main", "a", true},
                                                                                {"main", "p", false},
                                                                                {"other", "o", true},
                                                                                {"main", "b", true},
                                                                                {"main", "a", true}}))});
  auto ids = m_->StoredSnapshotIDs(Background(), kGameA, "main");
  ASSERT_TRUE(ids) << ids.error().Text();
  EXPECT_EQ(*ids, (Ids{"a", "b"}));
  EXPECT_EQ(backend_->RequestsTo("GET", route).size(), reads + 1);
  EXPECT_EQ(shown(), (Ids{"main:a", "main:p", "other:o", "main:b", "main:a"}));
  EXPECT_EQ(m_->findSave(kGameA, "main")->lastSnapshotID, "a");

  backend_->AddFaults("GET", route, {fakebackend::Fault::Status(400)});
  EXPECT_FALSE(m_->StoredSnapshotIDs(Background(), kGameA, "main"));
  EXPECT_EQ(uploads_.Of(kGameA, "main").stored, "a");  // unknown: nothing forgotten
  EXPECT_EQ(shown().size(), 5u);

  // A refresh's read is held while the snapshot's own read finds every entry but one deleted.
  while (events_.TryRecv()) {
  }
  backend_->AddFaults("GET", route,
                      {fakebackend::Fault::Delay(std::chrono::minutes(10)),
                       fakebackend::Fault::Status(200, History({{"main", "z", true}}))});
  m_->EnqueueRefresh(kGameA, "manual_rpc");
  const bool held = backend_->WaitUntilDelayed(1, 30s);
  if (held) ids = m_->StoredSnapshotIDs(Background(), kGameA, "main");
  backend_->ClearFaults();
  backend_->ReleaseDelayed();  // the refresh then reads the backend's own history, which is empty
  ASSERT_TRUE(held) << "the refresh's read never reached the backend";
  ASSERT_TRUE(ids) << ids.error().Text();
  EXPECT_EQ(*ids, Ids{"z"});
  EXPECT_EQ(m_->findSave(kGameA, "main")->lastSnapshotID, "");
  EXPECT_EQ(uploads_.Of(kGameA, "main").stored, "");
  size_t removed = 0;
  while (auto ev = events_.TryRecv()) removed += ev->Kind == EventHistoryEntryRemoved;
  EXPECT_EQ(removed, 4u);
  ASSERT_TRUE(Eventually([&] { return !m_->cache().isInflight(kGameA); }));
  EXPECT_EQ(shown(), Ids{"main:z"});
}

// What a session stored is not known to the next, which may be another account's: a stop of the
// engine (a sign-out) ends it in the upload ledger as well, and an upload under way then marks
// nothing stored.
TEST_F(EngineOpsTest, AStopEndsWhatTheSessionKnewAsStored) {
  ASSERT_NO_FATAL_FAILURE(StartPastTheFirstHistoryRead());
  ASSERT_NO_FATAL_FAILURE(Stored("a"));
  ASSERT_EQ(uploads_.Of(kGameA, "main").stored, "a");
  uploads_.Handed(kGameA, "main", "b");
  m_->Stop();
  EXPECT_EQ(uploads_.Of(kGameA, "main").stored, "");
  EXPECT_TRUE(uploads_.Of(kGameA, "main").in_flight.empty());
  uploads_.Ended(kGameA, "main", "b", snapshot::UploadEnd::kStored);
  EXPECT_EQ(uploads_.Of(kGameA, "main").stored, "");

  ASSERT_FALSE(m_->Start(Background()));
  EXPECT_EQ(m_->findSave(kGameA, "main")->lastSnapshotID, "");
}

TEST_F(EngineOpsTest, TheSeventeenthQueuedRequestIsDropped) {
  MakeEngine();  // never started: nothing serves the queue
  ScopedLogCapture logs(LogLevel::kDebug);
  for (int64_t id = 1; id <= 17; id++) m_->EnqueueRefresh(id, "snapshot_complete");
  auto drops = logs->FindAll("monitoring: refresh queue full; drop");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].level, LogLevel::kDebug);
  EXPECT_TRUE(m_->cache().isInflight(16));
  EXPECT_FALSE(m_->cache().isInflight(17));  // can be asked for again
  m_->EnqueueRefresh(16, "snapshot_complete");  // already queued: no second drop
  EXPECT_EQ(logs->FindAll("monitoring: refresh queue full; drop").size(), 1u);
}

TEST_F(EngineOpsTest, ACatalogRefreshSwapsTheLayoutVersionAndKeepsLastCheckTimes) {
  WriteState({Record(kGameA, 2)});
  MakeEngine();
  ScopedLogCapture logs(LogLevel::kInfo);
  ASSERT_FALSE(m_->Start(Background()));
  ASSERT_EQ(m_->collectLastCheckTimes(kGameA).at("main"), kChecked);
  ASSERT_FALSE(m_->RefreshCatalog(Background(), kGameA, "manual_rpc"));
  ASSERT_TRUE(Eventually([&] { return logs->Has("monitoring: catalog refresh: persisted"); }));
  auto state = m_->GetLayoutState(Background(), kGameA);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->LayoutRef, (store::LayoutRef{"canonical", 400, 3}));
  ASSERT_TRUE(Eventually([&] { return logs->Has("monitoring: restart end"); }));
  EXPECT_EQ(m_->collectLastCheckTimes(kGameA).at("main"), kChecked);
  EXPECT_EQ(StoredGames().at(0).LayoutRef.Version, 3);
  EXPECT_TRUE(Is(m_->RefreshCatalog(Background(), 12345, "manual_rpc"), ErrCatalogGameNotMonitored));
}

}  // namespace
}  // namespace vn::monitoring::testing
