// The engine over the real file watcher and real parent-folder watchers.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <set>

#include "base/files.h"
#include "base/log.h"
#include "monitoring/engine_fixture.h"

namespace vn::monitoring::testing {
namespace {

class EngineInotifyTest : public EngineFixture {
 protected:
  // A factory of real watchers that keeps the last one made.
  WatcherFactory RealWatchers() {
    return [this](const Context& ctx) -> Result<std::shared_ptr<monitor::WatcherIface>> {
      auto w = monitor::Watcher::New(ctx);
      if (!w) return Fail(w.error());
      watcher_ = *w;
      return std::shared_ptr<monitor::WatcherIface>(*w);
    };
  }
  std::shared_ptr<monitor::Watcher> watcher_;

  void StartWithWatcher(monitor::Watcher::Options opts = {}) {
    StartGame([opts](const Context& ctx) -> Result<std::shared_ptr<monitor::WatcherIface>> {
      auto w = monitor::Watcher::New(ctx, opts);
      if (!w) return Fail(w.error());
      return std::shared_ptr<monitor::WatcherIface>(*w);
    });
    WaitEvent(EventCapturePending, "Slot1");
    WaitEvent(EventCapturePending, "Slot2");
    clock_.Advance(1s);
    WaitRequest();
    WaitRequest();
    ASSERT_TRUE(WaitState("Slot1", SaveState::StateIdle));
    ASSERT_TRUE(WaitState("Slot2", SaveState::StateIdle));
  }
};

TEST_F(EngineInotifyTest, AWriteBecomesOneRequestPerSaveAfterTheQuietPeriod) {
  StartWithWatcher();
  Touch(root_ + "/Slot1/data.sav", "more");
  WaitEvent(EventCapturePending, "Slot1");
  WaitEvent(EventCapturePending, "Slot2");
  clock_.Advance(1s);
  std::set<std::string> saves{WaitRequest().SaveID, WaitRequest().SaveID};
  EXPECT_EQ(saves, (std::set<std::string>{"Slot1", "Slot2"}));
}

TEST_F(EngineInotifyTest, ADeletedRootIsFoundAgainWhenItComesBack) {
  StartWithWatcher();
  std::string moved = dir_ / "saves.away";
  ASSERT_EQ(::rename(root_.c_str(), moved.c_str()), 0);
  ASSERT_TRUE(WaitState("Slot1", SaveState::StateRootMissing));
  ASSERT_TRUE(WaitState("Slot2", SaveState::StateRootMissing));
  WaitEvent([](const Event& e) { return e.Kind == EventMonitoredGameUpdated && e.SaveID.empty(); });
  EXPECT_EQ(m_->GameView(kGame)->RootHealth, "missing");

  // Back by a rename into the parent folder, which the parent-folder watcher sees.
  ASSERT_EQ(::rename(moved.c_str(), root_.c_str()), 0);
  ASSERT_TRUE(WaitState("Slot1", SaveState::StateDebouncing));
  ASSERT_TRUE(WaitState("Slot2", SaveState::StateDebouncing));
  EXPECT_TRUE(Eventually([&] { return m_->GameView(kGame)->RootHealth == "ok"; }));

  // Watched again: a new save folder shows up at the end of the quiet period. The root's timer
  // starts when its handler sees the folder, on its own task, while the saves' drivers may still be
  // arming theirs and stray records of the moves may still arrive: no count of timers tells which
  // is which, so let the quiet period run out until the folder's save appears.
  ASSERT_FALSE(MkdirAll(root_ + "/Slot3", 0755));
  Touch(root_ + "/Slot3/data.sav");
  EXPECT_TRUE(Eventually([&] {
    clock_.Advance(1s);
    DrainEvents();
    return Seen(EventSaveUpdated, "Slot3") > 0;
  }));
}

TEST_F(EngineInotifyTest, AFolderRootThatComesBackAsAFileStaysLost) {
  StartWithWatcher();
  ScopedLogCapture logs(LogLevel::kWarn);
  ASSERT_FALSE(RemoveAll(root_));
  ASSERT_TRUE(WaitState("Slot1", SaveState::StateRootMissing));
  Touch(root_);
  ASSERT_TRUE(Eventually([&] {
    return logs->Has("monitoring: root handler: RootRestored recovery aborted; keeping rootMissing");
  }));
  auto rec = logs->Find("monitoring: root handler: RootRestored recovery aborted; keeping rootMissing");
  EXPECT_EQ(rec->Text("error"), "discover=dirs requires a directory but root is not");
  EXPECT_EQ(m_->findSave(kGame, "Slot1")->sm.State(), SaveState::StateRootMissing);
}

TEST_F(EngineInotifyTest, ARootThatBecomesUnreadableIsLostUntilItCanBeReadAgain) {
  // The process runs as root in CI, where a mode takes nothing away: the watcher's check is told.
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  monitor::Watcher::Options opts;
  opts.checkRoot = [refuse, root = root_](const std::string& path) -> Error {
    if (*refuse && path == root) return Error::Sys("open", path, EACCES);
    return monitor::CheckReadable(path);
  };
  StartWithWatcher(opts);
  ScopedLogCapture logs(LogLevel::kInfo);
  *refuse = true;
  ASSERT_EQ(::chmod(root_.c_str(), 0), 0);
  ASSERT_TRUE(WaitState("Slot1", SaveState::StateRootMissing));
  ASSERT_TRUE(WaitState("Slot2", SaveState::StateRootMissing));
  EXPECT_EQ(m_->GameView(kGame)->RootHealth, "missing");
  // The root is there but cannot be read: its parent is watched until it can, with no loop of
  // losing and finding it again.
  ASSERT_TRUE(Eventually([&] { return logs->Has("monitoring: parent-dir watcher: started"); }));
  EXPECT_FALSE(logs->Has("monitoring: parent-dir watcher: path already accessible; sending RootRestored inline"));

  *refuse = false;
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_TRUE(WaitState("Slot1", SaveState::StateDebouncing));
  ASSERT_TRUE(WaitState("Slot2", SaveState::StateDebouncing));
  EXPECT_TRUE(Eventually([&] { return m_->GameView(kGame)->RootHealth == "ok"; }));
  EXPECT_EQ(logs->FindAll("monitoring: parent-dir watcher: started").size(), 1u);
}

TEST_F(EngineInotifyTest, ARootMissingAtStartIsWatchedFromItsNearestAncestor) {
  root_ = dir_ / "later/deeper/saves";
  StartGame([](const Context& ctx) -> Result<std::shared_ptr<monitor::WatcherIface>> {
    auto w = monitor::Watcher::New(ctx);
    if (!w) return Fail(w.error());
    return std::shared_ptr<monitor::WatcherIface>(*w);
  });
  EXPECT_EQ(m_->GameView(kGame)->RootHealth, "missing");
  // Two missing levels appear, then the root is moved in whole.
  std::string staged = dir_ / "staged";
  ASSERT_FALSE(MkdirAll(staged + "/Slot1", 0755));
  Touch(staged + "/Slot1/data.sav");
  ASSERT_FALSE(MkdirAll(dir_ / "later/deeper", 0755));
  ASSERT_EQ(::rename(staged.c_str(), root_.c_str()), 0);
  ASSERT_TRUE(Eventually([&] { return m_->findSave(kGame, "Slot1") != nullptr; }));
  EXPECT_TRUE(Eventually([&] { return m_->GameView(kGame)->RootHealth == "ok"; }));
}

bool Within(std::future<void>& f) { return f.wait_for(30s) == std::future_status::ready; }

TEST_F(EngineInotifyTest, ASlowRootHoldsUpNeitherAnotherGamesCaptureNorTheViews) {
  HeldWalks slow([this](const std::string& p) { return p == root_ || p.starts_with(root_ + "/"); });
  walkHook_ = slow.Hook();
  MakeEngine(RealWatchers());
  auto started = std::async(std::launch::async, [&] { AddGame(kGame, root_, R"({"discover":{"dirs":"Slot*"}})"); });
  ASSERT_TRUE(slow.WaitHeld());
  EXPECT_TRUE(Within(started));

  // The views answer while the walk is held: the game is listed with its saves, still idle.
  auto listed = std::async(std::launch::async, [&] {
    auto games = m_->ListMonitoredGames();
    ASSERT_EQ(games.size(), 1u);
    EXPECT_EQ(games[0].Saves.size(), 2u);
  });
  EXPECT_TRUE(Within(listed));

  // Another game is added, watched and captured at its own debounce.
  const std::string fast = dir_ / "fast";
  ASSERT_FALSE(MkdirAll(fast, 0755));
  Touch(fast + "/game.sav");
  constexpr int64_t kFast = 43;
  auto added = std::async(std::launch::async, [&] { AddGame(kFast, fast, R"({"discover":"singleton"})"); });
  EXPECT_TRUE(Within(added));
  WaitEvent([](const Event& e) { return e.GameID == kFast && e.Kind == EventCapturePending; });
  clock_.Advance(1s);
  EXPECT_EQ(WaitRequest().GameID, kFast);
  ASSERT_TRUE(Eventually([&] { return watcher_->Watching(fast); }));
  ASSERT_TRUE(Eventually([&] {
    auto v = m_->GameView(kFast);
    return v && !v->Saves.empty() && v->Saves[0].State == SaveState::StateIdle;
  }));

  Touch(fast + "/game.sav", "more");
  WaitEvent([](const Event& e) { return e.GameID == kFast && e.Kind == EventCapturePending; });
  clock_.Advance(1s);
  EXPECT_EQ(WaitRequest().GameID, kFast);
  EXPECT_TRUE(slow.Held());

  // Let go: the slow root's saves start as any other.
  slow.Release();
  WaitEvent(EventCapturePending, "Slot1");
  WaitEvent(EventCapturePending, "Slot2");
}

TEST_F(EngineInotifyTest, AStopEndsAHeldWalkAtItsNextEntry) {
  // Each kind of walk, held where it reads: the watch of a root's folders, and a save's payload.
  struct Case {
    const char* name;
    std::function<bool(const std::string&, const std::string&)> holds;  // root, path
  };
  const Case cases[] = {
      {"watch", [](const std::string& root, const std::string& p) { return p == root + "/Slot1"; }},
      {"baseline", [](const std::string& root, const std::string& p) { return p == root + "/Slot1/data.sav"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldWalks held([&](const std::string& p) { return c.holds(root_, p); });
    walkHook_ = held.Hook();
    MakeEngine(RealWatchers());
    auto started = std::async(std::launch::async, [&] { AddGame(kGame, root_, R"({"discover":{"dirs":"Slot*"}})"); });
    ASSERT_TRUE(held.WaitHeld());
    EXPECT_TRUE(Within(started));
    auto stopped = std::async(std::launch::async, [&] { m_->Stop(); });
    EXPECT_TRUE(Within(stopped));
    held.Release();
    stopped.wait();
    started.wait();
    m_.reset();
  }
}

}  // namespace
}  // namespace vn::monitoring::testing
