// A monitored game over a temporary save root, for the engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/testutil.h"
#include "fakebackend/fake_backend.h"
#include "monitoring/monitoring.h"
#include "restapi/restapi.h"
#include "store/store.h"

namespace vn::monitoring::testing {

using namespace std::chrono_literals;

// Registers nothing: the tests feed the root's queue themselves.
class NullWatcher : public monitor::WatcherIface {
 public:
  Error AddRoot(int64_t, const std::string&, const std::string&, bool, bool, monitor::EventQueue,
                const monitor::WalkControl&) override {
    return {};
  }
  Error Close() override { return {}; }
  Error RemoveRoot(int64_t, const std::string&) override { return {}; }
  Result<uint64_t> WatchFolder(const std::string&, std::function<void()>) override { return 1; }
  void UnwatchFolder(uint64_t) override {}
  Error CheckRoot(const std::string& path) override { return monitor::CheckReadable(path); }
};

// The engine's walks held at the walk seam, as a slow disk holds them: a walk that reaches a path
// for which `holds` is true waits there until the test lets go or the walk's context ends. The hook
// outlives this object: walks that run after the test let go pass at once.
class HeldWalks {
 public:
  explicit HeldWalks(std::function<bool(const std::string& path)> holds)
      : s_(std::make_shared<State>(std::move(holds))) {}
  ~HeldWalks() { Release(); }

  monitor::WalkHook Hook() {
    return [s = s_](const Context& ctx, const std::string& path) {
      if (!s->holds(path)) return;
      auto wake = ctx.OnCancel([s] {
        std::lock_guard lock(s->mu);
        s->cv.notify_all();
      });
      std::unique_lock lock(s->mu);
      s->held++;
      s->cv.notify_all();
      s->cv.wait(lock, [&] { return s->released || ctx.IsDone(); });
      s->held--;
      s->cv.notify_all();
    };
  }
  // Waits (bounded) until a walk is held.
  bool WaitHeld() {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return s_->held > 0; });
  }
  bool Held() {
    std::lock_guard lock(s_->mu);
    return s_->held > 0;
  }
  void Release() {
    std::lock_guard lock(s_->mu);
    s_->released = true;
    s_->cv.notify_all();
  }

 private:
  struct State {
    explicit State(std::function<bool(const std::string&)> h) : holds(std::move(h)) {}
    std::function<bool(const std::string&)> holds;
    std::mutex mu;
    std::condition_variable cv;
    int held = 0;
    bool released = false;
  };
  std::shared_ptr<State> s_;
};

// The state store with a slow disk under it: while held, a Save waits until the test lets go.
class HeldSaveStore : public store::StoreIface {
 public:
  explicit HeldSaveStore(std::shared_ptr<store::StoreIface> st) : st_(std::move(st)) {}
  ~HeldSaveStore() override { Release(); }

  void Hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    cv_.notify_all();
  }
  // Waits (bounded) until a Save is held.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ > 0; });
  }

  store::LayoutCache* LayoutCache() override { return st_->LayoutCache(); }
  store::LoadResult Load() override { return st_->Load(); }
  store::LocationCache* LocationCache() override { return st_->LocationCache(); }
  void RegisterLastCheckTimesWalker(store::LastCheckTimesWalker walker) override {
    st_->RegisterLastCheckTimesWalker(std::move(walker));
  }
  Error Save(store::ClientStateDocument& doc) override {
    {
      std::unique_lock lock(mu_);
      held_++;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !holding_; });
      held_--;
    }
    return st_->Save(doc);
  }
  const std::string& StateDir() const override { return st_->StateDir(); }

 private:
  const std::shared_ptr<store::StoreIface> st_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;
  int held_ = 0;
};

inline void Touch(const std::string& path, const std::string& text = "x") { std::ofstream(path, std::ios::app) << text; }

// A catalog (the fake backend's JSON) of one Linux game, "Farm", whose one save location is the
// folder `root`, by default holding a single save.
inline std::string OneGameCatalog(int64_t game_id, const std::string& root,
                                  const std::string& layout = R"({"discover": "singleton"})") {
  return Sprintf(R"([{"id": %d, "name": "Farm", "debounce_seconds": 2, "genres": [], "tags": [],
      "platforms": ["linux"], "images": [], "external_services": [], "alternate_names": [], "links": [],
      "versions": [], "install_locations": [],
      "save_locations": [{"location_id": 300, "path": {"dir": %q}, "platform": ["linux"],
        "save_layout": %s, "save_layout_id": 400, "save_layout_version": 3}]}])",
                 game_id, root, layout);
}

// A backend client of `backend` that holds a valid token for it; null (and a failure) when none
// can be made.
inline std::shared_ptr<restapi::ClientIface> SignedInClient(fakebackend::FakeBackend& backend) {
  auto c = restapi::NewGeneratedClient(backend.url(), "vn-service", "test");
  if (!c) {
    ADD_FAILURE() << c.error().Text();
    return nullptr;
  }
  std::string token = backend.IssueTokens().first;
  (*c)->SetTokenHook([token] { return token; });
  return *c;
}

// The fake backend serving OneGameCatalog(game_id, root), with one save file in `root`, and a
// backend client that holds a valid token for it.
inline void StartOneGameBackend(int64_t game_id, const std::string& root,
                                std::unique_ptr<fakebackend::FakeBackend>* backend,
                                std::shared_ptr<restapi::ClientIface>* client,
                                const std::string& layout = R"({"discover": "singleton"})") {
  ASSERT_FALSE(MkdirAll(root, 0755));
  Touch(root + "/game.sav");
  fakebackend::Options opts;
  opts.catalog_json = OneGameCatalog(game_id, root, layout);
  *backend = std::make_unique<fakebackend::FakeBackend>(opts);
  ASSERT_FALSE((*backend)->Start());
  *client = SignedInClient(**backend);
  ASSERT_TRUE(*client);
}

class EngineFixture : public ::testing::Test {
 protected:
  static constexpr int64_t kGame = 42;

  void SetUp() override {
    root_ = dir_ / "saves";
    for (const char* slot : {"Slot1", "Slot2"}) {
      ASSERT_FALSE(MkdirAll(root_ + "/" + slot, 0755));
      Touch(root_ + "/" + slot + "/data.sav");
    }
    auto st = store::Open(dir_ / "state");
    ASSERT_TRUE(st) << st.error().Text();
    store_ = *st;
    ASSERT_TRUE(store_->Load().Doc);  // as the engine's start does
  }

  void TearDown() override {
    if (m_) m_->Stop();
  }

  // Builds the game from `body` and starts its tasks.
  void StartGame(WatcherFactory factory, const std::string& body = R"({"discover":{"dirs":"Slot*"}})") {
    MakeEngine(std::move(factory));
    ps_ = AddGame(kGame, root_, body);
  }

  void MakeEngine(WatcherFactory factory) {
    Monitoring::Deps deps;
    deps.st = store_;
    deps.snapshotReqs = reqs_;
    deps.events = events_;
    deps.watcherFactory = std::move(factory);
    deps.clock = &clock_;
    deps.walkHook = walkHook_;
    m_ = std::make_unique<Monitoring>(std::move(deps));
    ASSERT_FALSE(m_->startRuntime(Background()));
  }

  // Builds a game (debounce 1 s) over `root` and starts its tasks; its root.
  std::shared_ptr<PathState> AddGame(int64_t game, const std::string& root, const std::string& body) {
    MonitoredGameInput in;
    in.GameID = game;
    in.GameName = "Game";
    in.DebounceSeconds = 1;
    in.LayoutRef = {"canonical", 7, 2};
    in.Body = body;
    in.MonitoredPath = root;
    auto parts = buildMonitoredGameParts(in);
    EXPECT_TRUE(parts) << parts.error().Text();
    if (!parts) return nullptr;
    auto g = std::make_shared<MonitoredGame>();
    g->gameMeta = parts->GameMeta;
    g->pathStates = parts->PathStates;
    m_->insertGame(g);
    m_->startMonitoringForGame(game);
    return g->pathStates.at(0);
  }

  void StartWithNullWatcher() {
    StartGame([](const Context&) -> Result<std::shared_ptr<monitor::WatcherIface>> {
      return std::make_shared<NullWatcher>();
    });
  }

  // The next event for which `pred` holds (earlier ones are kept in seen_).
  Event WaitEvent(const std::function<bool(const Event&)>& pred) {
    for (size_t i = 0; i < seen_.size(); i++) {
      if (!claimed_.contains(i) && pred(seen_[i])) {
        claimed_.insert(i);
        return seen_[i];
      }
    }
    auto [ctx, cancel] = WithTimeout(Background(), 30s);
    for (;;) {
      auto ev = events_.Recv(ctx);
      if (!ev) {
        cancel();
        ADD_FAILURE() << "no matching event";
        return {};
      }
      seen_.push_back(*ev);
      if (pred(*ev)) {
        claimed_.insert(seen_.size() - 1);
        cancel();
        return *ev;
      }
    }
  }
  Event WaitEvent(std::string_view kind, const std::string& save) {
    return WaitEvent([&](const Event& e) { return e.Kind == kind && e.SaveID == save; });
  }
  // Takes what is queued now.
  void DrainEvents() {
    while (auto ev = events_.TryRecv()) seen_.push_back(*ev);
  }
  int Seen(std::string_view kind, const std::string& save) {
    int n = 0;
    for (const auto& e : seen_) n += e.Kind == kind && e.SaveID == save;
    return n;
  }

  snapshot::SnapshotRequest WaitRequest() {
    auto [ctx, cancel] = WithTimeout(Background(), 30s);
    auto r = reqs_.Recv(ctx);
    cancel();
    if (!r) {
      ADD_FAILURE() << "no snapshot request";
      return {};
    }
    return *r;
  }

  // Waits (bounded) for a condition that the engine's tasks make true.
  static bool Eventually(const std::function<bool()>& cond) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Waits until the save's state is `want`.
  bool WaitState(const std::string& save, SaveState want) {
    auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      auto se = m_->findSave(kGame, save);
      if (se && se->sm.State() == want) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
  }

  monitor::WalkHook walkHook_;  // the engine's walk seam, set before the engine is made
  testutil::TempDir dir_{"vn-engine"};
  std::string root_;
  std::shared_ptr<store::StoreIface> store_;
  FakeClock clock_;
  Chan<snapshot::SnapshotRequest> reqs_{64};
  Chan<Event> events_{64};
  std::unique_ptr<Monitoring> m_;
  std::shared_ptr<PathState> ps_;
  std::vector<Event> seen_;
  std::set<size_t> claimed_;  // events of seen_ that a WaitEvent returned
};

}  // namespace vn::monitoring::testing
