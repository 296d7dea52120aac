/*
 * Exercises the monitoring engine through its fixture: each test starts a game with a fake clock
 * and a watcher that reports nothing, feeds inputs into save or root channels, moves the clock,
 * and checks the snapshot requests, events, save states and stored document that result. Timers
 * only fire when the test advances clock_, so tests often wait for a given number of schedules
 * before advancing, or a timer armed late would be missed. Requests land in reqs_, and events are
 * read with WaitEvent and counted with Seen. Plain tests also cover the game build from a layout
 * body and the choice of a monitored path from a template.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <future>
#include <iterator>
#include <set>

#include "base/files.h"
#include "base/log.h"
#include "monitoring/engine_fixture.h"
#include "snapshot/errors.h"

namespace vn::monitoring::testing {
namespace {

// Builds a content-changed event for a path, as the watcher would report it for this path state's
// game and root. The result is then sent on the root's channel.
monitor::FSEvent Change(const std::shared_ptr<PathState>& ps, const std::string& path) {
  return {ps->path.GameID, ps->path.ID, monitor::Kind::ContentChanged, path, "WRITE"};
}

// A fixed time that the request test sets as a save's last check time and expects back in the
// request.
const Time kChecked{1700000000, 5, 0};

class EngineTest : public EngineFixture {
 protected:
  // Starts the game and lets the baseline checks' debounce run out.
  void StartSettled() {
    // The first part mirrors the baseline test: both saves announce a pending capture, and one
    // second (the fixture game's debounce) lets both timers fire and send one request each.
    StartWithNullWatcher();
    WaitEvent(EventCapturePending, "Slot1");
    WaitEvent(EventCapturePending, "Slot2");
    clock_.Advance(1s);
    WaitRequest();
    WaitRequest();
    ASSERT_TRUE(WaitState("Slot1", SaveState::StateIdle));
    ASSERT_TRUE(WaitState("Slot2", SaveState::StateIdle));
    DrainEvents();
    // Clearing the seen and claimed records makes later counts start from zero after settling.
    seen_.clear();
    claimed_.clear();
  }
  enum class Meanwhile { kNothing, kStop, kMoveElsewhere };
  void MoveWhileTheNewRootIsListed(Meanwhile meanwhile);
};

TEST_F(EngineTest, BaselineCheckStartsEverySaveDebouncingAndRequestsOnce) {
  StartWithNullWatcher();
  WaitEvent(EventCapturePending, "Slot1");
  WaitEvent(EventCapturePending, "Slot2");
  // A second change restarts the timer without a second pending notice.
  uint64_t before = clock_.Schedules();
  // Sends a second change straight to Slot1's driver while it is already debouncing.
  ASSERT_TRUE(m_->findSave(kGame, "Slot1")->inputCh.TrySend({InputKind::ContentChanged}));
  // One more schedule means the timer was re-armed; advancing before then could fire the old
  // deadline.
  ASSERT_TRUE(clock_.BlockUntilSchedules(before + 1));
  clock_.Advance(1s);
  // A set is used because the two requests may come in either order.
  std::set<std::string> saves{WaitRequest().SaveID, WaitRequest().SaveID};
  EXPECT_EQ(saves, (std::set<std::string>{"Slot1", "Slot2"}));
  ASSERT_TRUE(WaitState("Slot1", SaveState::StateIdle));
  // Five more seconds with no new request shows the restarted timer did not add a second capture.
  clock_.Advance(5s);
  EXPECT_EQ(reqs_.Size(), 0u);
  DrainEvents();
  EXPECT_EQ(Seen(EventCapturePending, "Slot1"), 1);
}

TEST_F(EngineTest, SnapshotRequestCarriesTheSaveAndItsLayout) {
  // Caches the layout body that the request must carry as SaveLayoutBody.
  store_->LayoutCache()->Put({"canonical", 7, 0}, R"({"discover":{"dirs":"Slot*"}})");
  StartSettled();
  // A false result means no error. It records the check time and snapshot id "abc", which the next
  // request reports as LastSnapshotPayloadMaxMtime and CompletedSnapshotIDs.
  ASSERT_FALSE(m_->BumpLastCheckTime(Background(), kGame, "Slot1", kChecked,
                                     "abc"));
  ASSERT_TRUE(m_->findSave(kGame, "Slot1")->inputCh.TrySend({InputKind::ContentChanged}));
  WaitEvent(EventCapturePending, "Slot1");
  clock_.Advance(1s);
  snapshot::SnapshotRequest r = WaitRequest();
  EXPECT_EQ(r.SaveID, "Slot1");
  EXPECT_EQ(r.GameID, kGame);
  EXPECT_EQ(r.GameName, "Game");
  EXPECT_EQ(r.MonitoredLocation, root_ + "/Slot1");
  EXPECT_EQ(r.SaveName, "Slot1");
  EXPECT_EQ(r.Trigger, snapshot::TriggerAuto);
  EXPECT_EQ(r.CompletedSnapshotIDs, std::vector<std::string>{"abc"});
  EXPECT_EQ(r.LastSnapshotPayloadMaxMtime, kChecked);
  EXPECT_EQ(r.LayoutSource, "canonical");
  EXPECT_EQ(r.LayoutID, 7);
  EXPECT_EQ(r.LayoutVersion, 2);
  EXPECT_EQ(r.SaveLayoutBody, R"({"discover":{"dirs":"Slot*"}})");
  EXPECT_FALSE(r.Force);
}

TEST_F(EngineTest, AFullSnapshotQueueClearsThePendingCapture) {
  // A queue of capacity one, filled here, leaves no room, so both saves' sends fail when their
  // timers fire.
  reqs_ = Chan<snapshot::SnapshotRequest>(1);
  ASSERT_TRUE(reqs_.TrySend({}));
  StartWithNullWatcher();
  WaitEvent(EventCapturePending, "Slot1");
  WaitEvent(EventCapturePending, "Slot2");
  clock_.Advance(1s);
  WaitEvent(EventPendingCleared, "Slot1");
  WaitEvent(EventPendingCleared, "Slot2");
  EXPECT_TRUE(WaitState("Slot1", SaveState::StateIdle));
  // Only the filler is left in the queue, so the engine added nothing and cleared each pending
  // capture instead.
  EXPECT_EQ(reqs_.Size(), 1u);
}

TEST_F(EngineTest, TenChangesGiveOneReEnumerationAndOneRequestPerSave) {
  StartSettled();
  ScopedLogCapture logs(LogLevel::kInfo);
  uint64_t before = clock_.Schedules();
  // Ten changes on one file under Slot1 are sent to the root, not to a save.
  for (int i = 0; i < 10; i++) ASSERT_TRUE(ps_->rootCh.TrySend(Change(ps_, root_ + "/Slot1/data.sav")));
  // Each change restarts the root's timer and arms or restarts both saves' timers.
  ASSERT_TRUE(clock_.BlockUntilSchedules(before + 30));
  WaitEvent(EventCapturePending, "Slot1");
  WaitEvent(EventCapturePending, "Slot2");
  ASSERT_TRUE(WaitState("Slot1", SaveState::StateDebouncing));
  clock_.Advance(1s);
  std::set<std::string> saves{WaitRequest().SaveID, WaitRequest().SaveID};
  EXPECT_EQ(saves, (std::set<std::string>{"Slot1", "Slot2"}));
  ASSERT_TRUE(WaitState("Slot1", SaveState::StateIdle));
  ASSERT_TRUE(WaitState("Slot2", SaveState::StateIdle));
  clock_.Advance(5s);
  EXPECT_EQ(reqs_.Size(), 0u);
  // The root's debounce collapses all ten changes into one re-enumeration, which the log count
  // below checks.
  ASSERT_TRUE(Eventually([&] { return logs->Has("monitoring: root handler: re-enumeration complete"); }));
  EXPECT_EQ(logs->FindAll("monitoring: root handler: re-enumeration complete").size(), 1u);
}

TEST_F(EngineTest, ReEnumerationAddsNewSavesAndRemovesDeletedOnes) {
  StartSettled();
  // While the engine runs, a new Slot3 with a file appears and Slot2 is deleted.
  ASSERT_FALSE(MkdirAll(root_ + "/Slot3", 0755));
  Touch(root_ + "/Slot3/data.sav");
  ASSERT_FALSE(RemoveAll(root_ + "/Slot2"));
  // Held so the removed save's object outlives its removal from the table.
  auto removed = m_->findSave(kGame, "Slot2");
  ASSERT_TRUE(ps_->rootCh.TrySend(Change(ps_, root_ + "/Slot3")));
  WaitEvent(EventCapturePending, "Slot1");
  clock_.Advance(1s);
  WaitEvent(EventSaveRemoved, "Slot2");
  WaitEvent(EventSaveUpdated, "Slot3");
  // Slot2's own timer may still have fired before its driver ended.
  std::set<std::string> saves;
  // At most three requests can come: Slot1's, perhaps Slot2's, and Slot3's.
  for (int i = 0; i < 3 && !saves.contains("Slot3"); i++) saves.insert(WaitRequest().SaveID);
  EXPECT_TRUE(saves.contains("Slot3")) << "the new save requests its snapshot at once";
  EXPECT_EQ(m_->findSave(kGame, "Slot2"), nullptr);
  auto view = m_->GameView(kGame);
  ASSERT_TRUE(view);
  // Slot1 and Slot3 remain after Slot2 is removed and Slot3 is added.
  EXPECT_EQ(view->Saves.size(), 2u);

  // The table change is persisted with the new save's tracked record.
  EXPECT_TRUE(Eventually([&] {
    auto doc = store_->Load();
    return doc.Doc && doc.Doc->MonitoredGames && doc.Doc->MonitoredGames->size() == 1 &&
           doc.Doc->MonitoredGames->at(0).GameID == kGame;
  }));
}

TEST_F(EngineTest, NoReEnumerationWhileASaveOfTheRootIsRestoring) {
  StartSettled();
  ScopedLogCapture logs(LogLevel::kInfo);
  // Marking Slot1 as restoring moves its driver to the restoring state.
  m_->AddRestoreInProgress(kGame, "Slot1");
  ASSERT_TRUE(WaitState("Slot1", SaveState::StateRestoring));
  ASSERT_FALSE(RemoveAll(root_ + "/Slot2"));  // mid-swap, the root may look like this
  // The root's handling is paused for the restore before the change is sent.
  ASSERT_FALSE(m_->PauseRootForRestore(kGame, "Slot1"));
  ASSERT_TRUE(ps_->rootCh.TrySend(Change(ps_, root_ + "/Slot2")));
  WaitEvent(EventCapturePending, "Slot2");
  clock_.Advance(1s);
  WaitRequest();  // Slot2's own timer; its folder is gone, the worker copes with that
  ASSERT_TRUE(WaitState("Slot2", SaveState::StateIdle));
  // The root did not re-enumerate, so Slot2 stays in the table though its folder is gone.
  EXPECT_NE(m_->findSave(kGame, "Slot2"), nullptr) << "removed while the restore ran";
  EXPECT_TRUE(Eventually([&] { return logs->Has("monitoring: root handler: re-enumeration deferred while a restore runs"); }));

  // Once the root is back and the restore is over, one change makes the root look again.
  ASSERT_FALSE(m_->ResumeRootForRestore(kGame, "Slot1"));
  // Counted before ending the restore, so the wait below sees the schedules that the end of the
  // restore sets off.
  uint64_t before = clock_.Schedules();
  m_->RemoveRestoreInProgress(kGame, "Slot1");
  ASSERT_TRUE(WaitState("Slot1", SaveState::StateDebouncing));
  // Both new schedules must exist before the clock moves, or one second would pass with no timer
  // armed.
  ASSERT_TRUE(clock_.BlockUntilSchedules(before + 2));
  clock_.Advance(1s);
  // The re-enumeration that was deferred now runs and drops Slot2.
  WaitEvent(EventSaveRemoved, "Slot2");
  std::set<std::string> saves;
  // Up to two requests are read because Slot1's may come after another one.
  for (int i = 0; i < 2 && !saves.contains("Slot1"); i++) saves.insert(WaitRequest().SaveID);
  EXPECT_TRUE(saves.contains("Slot1"));
}

TEST_F(EngineTest, PauseResumeAndStop) {
  StartSettled();
  ASSERT_FALSE(m_->PauseGame(kGame));
  ASSERT_TRUE(WaitState("Slot1", SaveState::StatePaused));
  ASSERT_TRUE(WaitState("Slot2", SaveState::StatePaused));
  EXPECT_FALSE(m_->PauseGame(kGame));  // already paused: nothing more
  EXPECT_TRUE(m_->GameView(kGame)->Paused);
  {
    // A change while paused moves no save. The root's handler passes it on to the saves on its own
    // task, so let its quiet period run out and wait for the look that follows: by then the change
    // has reached the saves, and a resume cannot overtake it.
    ScopedLogCapture logs(LogLevel::kInfo);
    uint64_t before = clock_.Schedules();
    // A change on a file of Slot1 is sent to the root while the game is paused.
    ASSERT_TRUE(ps_->rootCh.TrySend(Change(ps_, root_ + "/Slot1/data.sav")));
    ASSERT_TRUE(clock_.BlockUntilSchedules(before + 1));
    clock_.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return logs->Has("monitoring: root handler: re-enumeration complete"); }));
    // After the root's look, Slot1 is still paused: the change moved no save.
    EXPECT_EQ(m_->findSave(kGame, "Slot1")->sm.State(), SaveState::StatePaused);
  }
  ASSERT_FALSE(m_->ResumeGame(kGame));
  ASSERT_TRUE(WaitState("Slot1", SaveState::StateIdle));
  EXPECT_FALSE(m_->GameView(kGame)->Paused);

  // Stopping removes the game from the table and from the stored document, so every later call for
  // it reports not found.
  ASSERT_FALSE(m_->StopGame(kGame));
  WaitEvent([](const Event& e) { return e.Kind == EventMonitoredGameRemoved && e.GameID == kGame; });
  EXPECT_TRUE(Is(m_->StopGame(kGame), ErrNotFound));
  EXPECT_TRUE(Is(m_->PauseGame(kGame), ErrNotFound));
  EXPECT_TRUE(Is(m_->BumpLastCheckTime(Background(), kGame, "Slot1", Time{}, ""), ErrNotFound));
  auto doc = store_->Load();
  ASSERT_TRUE(doc.Doc);
  EXPECT_TRUE(!doc.Doc->MonitoredGames || doc.Doc->MonitoredGames->empty());
}

// A capture tried again while its game is paused is held, and offered once the game resumes (the
// resume itself looks at no save). What a game holds goes with the game's record when it stops.
TEST_F(EngineTest, ARetryWhileTheGameIsPausedIsHeldUntilItResumes) {
  StartSettled();
  // Without a pause the retry gives the request back at once.
  auto unpaused = m_->RetryRequest(kGame, "Slot1");
  ASSERT_TRUE(unpaused);
  EXPECT_EQ(unpaused->SaveID, "Slot1");
  // A save the game does not have is reported as not found.
  EXPECT_TRUE(Is(m_->RetryRequest(kGame, "Slot9").error(), ErrNotFound));

  ASSERT_FALSE(m_->PauseGame(kGame));
  // While paused, the retry is refused with ErrCaptureHeld and no request is queued.
  auto held = m_->RetryRequest(kGame, "Slot1");
  ASSERT_FALSE(held);
  EXPECT_TRUE(Is(held.error(), snapshot::ErrCaptureHeld));
  // A second retry while paused also fails, and the resume below still yields one request, not
  // two.
  EXPECT_FALSE(m_->RetryRequest(kGame, "Slot1"));  // held once
  ASSERT_TRUE(WaitState("Slot1", SaveState::StatePaused));
  EXPECT_EQ(reqs_.Size(), 0u);

  ASSERT_FALSE(m_->ResumeGame(kGame));
  snapshot::SnapshotRequest r = WaitRequest();
  EXPECT_EQ(r.SaveID, "Slot1");
  EXPECT_EQ(r.Trigger, snapshot::TriggerAuto);
  // The held capture is offered as an automatic one with no operation id.
  EXPECT_EQ(r.OpID, "");
  EXPECT_EQ(reqs_.Size(), 0u);
  ASSERT_TRUE(WaitState("Slot1", SaveState::StateIdle));
  ASSERT_FALSE(m_->PauseGame(kGame));
  // A second pause and resume sends nothing, since the held capture was used up.
  ASSERT_FALSE(m_->ResumeGame(kGame));  // nothing held any more
  EXPECT_EQ(reqs_.Size(), 0u);

  // A stopped game's saves are not captured again: the retry ends.
  ASSERT_FALSE(m_->StopGame(kGame));
  EXPECT_TRUE(Is(m_->RetryRequest(kGame, "Slot2").error(), ErrNotFound));
}

TEST_F(EngineTest, AWriteOfTheStateFileHoldsUpNoSaveDriver) {
  // Wraps the store so that a write can be held. It is set before the start so the engine writes
  // through it.
  auto disk = std::make_shared<HeldSaveStore>(store_);
  store_ = disk;
  StartSettled();
  // A pause is written to the state file; the disk holds that write.
  disk->Hold();
  ASSERT_FALSE(m_->PauseGame(kGame));
  ASSERT_TRUE(disk->WaitHeld());
  ASSERT_TRUE(WaitState("Slot1", SaveState::StatePaused));
  ASSERT_TRUE(WaitState("Slot2", SaveState::StatePaused));
  // The saves' drivers go on meanwhile.
  ASSERT_FALSE(m_->ResumeGame(kGame));
  EXPECT_TRUE(WaitState("Slot1", SaveState::StateIdle));
  EXPECT_TRUE(WaitState("Slot2", SaveState::StateIdle));
  // The write is let go only after both saves went back to idle, which shows their drivers never
  // waited on it.
  disk->Release();
}

TEST_F(EngineTest, LastCheckTimesAreWalkedAndPersisted) {
  StartSettled();
  // Lets the store take the last check times from the engine when it saves the document.
  store_->RegisterLastCheckTimesWalker([this] { return m_->walkLastCheckTimes(); });
  Time t = (Time{1750000000, 0, 0});
  ASSERT_FALSE(m_->BumpLastCheckTime(Background(), kGame, "Slot2", t, ""));
  // Walked in save order, Slot1 first; Slot1 was never bumped and keeps a zero Time.
  auto walked = m_->walkLastCheckTimes();
  ASSERT_EQ(walked.size(), 2u);
  EXPECT_EQ(walked[0].SaveID, "Slot1");
  EXPECT_EQ(walked[0].LastCheckTime, Time{});
  EXPECT_EQ(walked[1].SaveID, "Slot2");
  EXPECT_EQ(walked[1].LastCheckTime, t);
  auto doc = store_->Load();
  ASSERT_TRUE(doc.Doc && doc.Doc->Cache.LastCheckedTimes);
  // The persisted cache holds one entry per save, including the one never checked.
  EXPECT_EQ(doc.Doc->Cache.LastCheckedTimes->size(), 2u);
  // An empty snapshot id keeps the last one.
  ASSERT_FALSE(m_->BumpLastCheckTime(Background(), kGame, "Slot2", t, "s1"));
  ASSERT_FALSE(m_->BumpLastCheckTime(Background(), kGame, "Slot2", t, ""));
  EXPECT_EQ(m_->collectLastSnapshotIDs(kGame)["Slot2"], "s1");
}

TEST(GameBuild, Outcomes) {
  testutil::TempDir dir("vn-build");
  ASSERT_FALSE(MkdirAll(dir / "root/a", 0755));
  ASSERT_FALSE(MkdirAll(dir / "root/b", 0755));
  for (const char* d : {"x1", "x2", "y"}) ASSERT_FALSE(MkdirAll(dir / ("colliding/" + std::string(d)), 0755));
  Touch(dir / "root/file.sav");
  // A symlink to the root, for the case that refuses a symlinked root.
  ASSERT_EQ(::symlink((dir / "root").c_str(), (dir / "link").c_str()), 0);
  struct Case {
    const char* name;
    std::string root;
    std::string body;
    // Matched as a prefix, so a message may go on after the path it names.
    std::string err;  // prefix; empty for success
    int saves;
    bool missing;
  };
  // Two folders match "*"; a missing root builds with no saves and is flagged missing; a symlinked
  // root, a file root for file discovery, a path that climbs out of the root, a root at "/", and
  // an empty body are each refused. The collisions case turns three folders into one save.
  const Case cases[] = {
      {"dirs", dir / "root", R"({"discover":{"dirs":"*"}})", "", 2, false},
      {"missing root", dir / "nope", R"({"discover":{"dirs":"*"}})", "", 0, true},
      {"symlink root", dir / "link", R"({"discover":{"dirs":"*"}})", "monitoring: buildMonitoredGameParts: path " + (dir / "link") + " must not be a symlink", 0, false},
      {"files on a file", dir / "root/file.sav", R"({"discover":{"files":"*"}})", "monitoring: buildMonitoredGameParts: path " + (dir / "root/file.sav") + " is not a directory (required for discover files)", 0, false},
      {"collisions", dir / "colliding", R"j({"discover":{"dirs":"*"},"continuity":{"regex":{"pattern":"^(x|y)"}}})j", "", 1, false},
      {"escaping file", dir / "root", R"({"discover":{"file":"../../.ssh/id_ed25519"}})", "monitoring: discovery path escapes the save root", 0, false},
      {"home folder", "/", R"({"discover":"singleton"})", "monitoring: save root would cover the home folder", 0, false},
      {"empty body", dir / "root", "", "monitoring: layout body not in cache", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MonitoredGameInput in;
    in.GameID = 9;
    in.Body = c.body;
    // The path is given with a trailing slash, and the built game's path is expected without it.
    in.MonitoredPath = c.root + "/";
    auto parts = buildMonitoredGameParts(in);
    if (!c.err.empty()) {
      ASSERT_FALSE(parts);
      EXPECT_TRUE(parts.error().Text().starts_with(c.err)) << parts.error().Text();
      continue;
    }
    ASSERT_TRUE(parts) << parts.error().Text();
    EXPECT_EQ(parts->GameMeta.MonitoredPath, c.root);
    // The game's id is expected to be 26 characters long.
    EXPECT_EQ(parts->GameMeta.ID.size(), 26u);
    // Every case builds one path state, and its save count and missing flag are checked.
    ASSERT_EQ(parts->PathStates.size(), 1u);
    EXPECT_EQ(static_cast<int>(parts->PathStates[0]->saves.size()), c.saves);
    EXPECT_EQ(parts->PathStates[0]->rootMissing, c.missing);
  }
}

}  // namespace
}  // namespace vn::monitoring::testing

namespace vn::monitoring::testing {
namespace {

TEST(MonitoredPath, FromTemplates) {
  openapi::GameDetail detail;
  // Two steam records with ids 5 and 10. The template expands with 10, from the later record.
  detail.ExternalServices = std::vector<openapi::GameExternalService>{
      {.CloudSaves = false, .IntIds = std::vector<int64_t>{5}, .ServiceName = "steam", .StringIds = {}},
      {.CloudSaves = false, .IntIds = std::vector<int64_t>{10}, .ServiceName = "steam", .StringIds = {}}};
  struct Case {
    const char* name;
    std::string tmpl;
    const openapi::GameDetail* detail;
    std::string kind;
    std::string current;
    std::string want;
    bool changed;
  };
  // A record with no location kind, or an empty template, or a placeholder with no value keeps the
  // current path unchanged. For the local kind, the SLOT overrides give candidates "/x/a" and
  // "/x/b": "/x/b" is the current path and stays, while "/y" is replaced by the first candidate,
  // "/x/a".
  const Case cases[] = {
      {"no location", "/games/x", nullptr, "", "/cur", "/cur", false},
      {"no template", "", nullptr, "canonical", "/cur", "/cur", false},
      {"placeholder without a value", "/games/{APP_ID:STEAM}", nullptr, "canonical", "/cur", "/cur", false},
      {"store id from the catalog, the later record wins", "/games/{APP_ID:STEAM}/saves", &detail, "canonical",
       "/cur", "/games/10/saves", true},
      {"current path among the candidates", "/x/{SLOT}", nullptr, "local", "/x/b", "/x/b", false},
      {"else the first candidate", "/x/{SLOT}", nullptr, "local", "/y", "/x/a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::MonitoredGame rec;
    rec.GameID = 3;
    rec.MonitoredLocationID.Kind = c.kind;
    rec.MonitoredPath = c.current;
    rec.ExpansionOverrides = std::map<std::string, std::vector<std::string>>{{"SLOT", {"a", "b"}}};
    MonitoredPathResult got = computeMonitoredPath(c.tmpl, c.detail, rec);
    EXPECT_EQ(got.Path, c.want);
    EXPECT_EQ(got.Changed, c.changed);
  }
}

TEST_F(EngineTest, RootHealthDebounceAndResumeOfALostRoot) {
  StartSettled();
  // The fixture game debounces for one second; a game id the engine does not know gets fifteen.
  EXPECT_EQ(m_->debounceDuration(kGame), 1s);
  EXPECT_EQ(m_->debounceDuration(999), 15s);
  EXPECT_EQ(m_->GameView(kGame)->RootHealth, "ok");

  // Only Slot2's driver is told its root is gone, yet the game's health already reads missing.
  ASSERT_TRUE(m_->findSave(kGame, "Slot2")->inputCh.TrySend({InputKind::RootGone}));
  ASSERT_TRUE(WaitState("Slot2", SaveState::StateRootMissing));
  EXPECT_EQ(m_->GameView(kGame)->RootHealth, "missing");

  // A root gone without the missing flag cannot be resumed; with the flag it can.
  ASSERT_FALSE(m_->PauseGame(kGame));
  // Removing the whole root makes the resume find no path it can reach.
  ASSERT_FALSE(RemoveAll(root_));
  Error err = m_->ResumeGame(kGame);
  EXPECT_EQ(err.Text(), "monitoring: resume: all paths inaccessible for game_id=42");
  // The same missing root with the flag set lets the resume succeed.
  ps_->rootMissing = true;  // as a root found missing at start is flagged
  EXPECT_FALSE(m_->ResumeGame(kGame));
}

}  // namespace
}  // namespace vn::monitoring::testing

namespace vn::monitoring::testing {
namespace {

TEST_F(EngineTest, ASaveMissingARequiredPayloadFileStartsWithItsRootMissing) {
  // Only Slot1 gets the payload file that the layout requires.
  Touch(root_ + "/Slot1/profile.dat");
  StartGame(
      [](const Context&) -> Result<std::shared_ptr<monitor::WatcherIface>> { return std::make_shared<NullWatcher>(); },
      R"({"discover":{"dirs":"Slot*"},"payload":[{"named":"profile.dat"}]})");
  // Slot2 lacks the file and starts as if its root were missing, while Slot1 starts debouncing.
  EXPECT_TRUE(WaitState("Slot2", SaveState::StateRootMissing));
  EXPECT_TRUE(WaitState("Slot1", SaveState::StateDebouncing));
  EXPECT_EQ(m_->GameView(kGame)->RootHealth, "missing");
}

// Counts the entries of /proc/self/task, one per thread of the process, and gives 0 if the folder
// cannot be read.
size_t ThreadCount() {
  std::error_code ec;
  auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
  return ec ? 0 : static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

TEST_F(EngineTest, SavesAndRootsShareAFixedSetOfThreads) {
  constexpr int kSaves = 40;
  // Slot1 and Slot2 already exist, so this adds saves up to forty.
  for (int i = 3; i <= kSaves; i++) {
    ASSERT_FALSE(MkdirAll(root_ + "/Slot" + std::to_string(i), 0755));
    Touch(root_ + "/Slot" + std::to_string(i) + "/data.sav");
  }
  const size_t before = ThreadCount();
  StartWithNullWatcher();
  for (int i = 1; i <= kSaves; i++) ASSERT_TRUE(WaitState("Slot" + std::to_string(i), SaveState::StateDebouncing));
  // The engine's own few threads (turns, walks, the state file's writes), not one for each save and root.
  EXPECT_LE(ThreadCount(), before + 9);
  clock_.Advance(1s);
  for (int i = 1; i <= kSaves; i++) ASSERT_TRUE(WaitState("Slot" + std::to_string(i), SaveState::StateIdle));
}

TEST_F(EngineTest, HeldWalksOfOneGameLeaveThePoolAndTheWalkersToOthers) {
  // More saves on a slow disk than there are threads to serve turns or walks.
  for (int i = 3; i <= 6; i++) {
    ASSERT_FALSE(MkdirAll(root_ + "/Slot" + std::to_string(i), 0755));
    Touch(root_ + "/Slot" + std::to_string(i) + "/data.sav");
  }
  // Holds every walk that reaches a data.sav under the slow game's root, so all six of its saves
  // block.
  HeldWalks slow([this](const std::string& p) { return p.starts_with(root_ + "/") && p.ends_with("/data.sav"); });
  walkHook_ = slow.Hook();
  StartWithNullWatcher();
  ASSERT_TRUE(slow.WaitHeld());

  const std::string fast = dir_ / "fast";
  ASSERT_FALSE(MkdirAll(fast, 0755));
  Touch(fast + "/game.sav");
  constexpr int64_t kFast = 43;
  // A second game on another folder must still be built and request its snapshot while the first
  // game's walks are held.
  AddGame(kFast, fast, R"({"discover":"singleton"})");
  WaitEvent([](const Event& e) { return e.GameID == kFast && e.Kind == EventCapturePending; });
  clock_.Advance(1s);
  EXPECT_EQ(WaitRequest().GameID, kFast);
  // The slow walks are still held when the fast request arrives, so the fast game did not wait for
  // them.
  EXPECT_TRUE(slow.Held());
  EXPECT_EQ(m_->ListMonitoredGames().size(), 2u);
  slow.Release();
}

// Monitoring the game anew on another root, whose listing is held as a slow disk holds it, while
// the user does `meanwhile` to the game.
void EngineTest::MoveWhileTheNewRootIsListed(Meanwhile meanwhile) {
  const std::string moved = dir_ / "moved";
  const std::string other = dir_ / "other";
  // "moved" gets Slot1 and Slot3, and "other" gets Slot4, so each outcome can be told apart by its
  // saves.
  for (const auto& [root, slot] : {std::pair{moved, "Slot1"}, {moved, "Slot3"}, {other, "Slot4"}}) {
    ASSERT_FALSE(MkdirAll(root + "/" + slot, 0755));
    Touch(root + "/" + slot + "/data.sav");
  }
  // Holds every walk of the moved root or anything under it, which keeps the rebuild below inside
  // its listing.
  HeldWalks slow([moved](const std::string& p) { return p == moved || p.starts_with(moved + "/"); });
  walkHook_ = slow.Hook();
  StartSettled();
  store_->LayoutCache()->Put({"canonical", 7, 2}, R"({"discover":{"dirs":"Slot*"}})");
  auto moveTo = [](const std::string& root) {
    MonitorSpec spec;
    LocalLocationSpec local;
    local.Path.Dir = root;
    local.Platform = {"linux"};
    // Builds a spec that monitors the game anew at a local folder on linux.
    spec.Location = LocationSpec{.Variant = "create_local", .CreateLocal = local, .ResolvedPath = root};
    return spec;
  };
  // Runs on its own thread because it blocks on the held walk.
  auto rebuilt = std::async(std::launch::async, [&] { return m_->MonitorGame(Background(), kGame, moveTo(moved)); });
  ASSERT_TRUE(slow.WaitHeld());

  // The table answers, and takes what the user does, while the new root is listed.
  auto during = std::async(std::launch::async, [&]() -> Error {
    EXPECT_EQ(m_->ListMonitoredGames().size(), 1u);
    if (meanwhile == Meanwhile::kStop) return m_->StopGame(kGame);
    if (meanwhile == Meanwhile::kMoveElsewhere) {
      auto r = m_->MonitorGame(Background(), kGame, moveTo(other));
      return r ? Error{} : r.error();
    }
    return {};
  });
  // A bounded wait, and the walk is released before any assert. A failed assert would return and
  // destroy the async futures, whose destructors wait for tasks that would never finish while the
  // walk is held.
  const bool answered = during.wait_for(30s) == std::future_status::ready;
  slow.Release();
  ASSERT_TRUE(answered) << "the table waited for the walk of the new root";
  ASSERT_FALSE(during.get());

  // Completes now that the walk is released; its result depends on what happened meanwhile.
  auto r = rebuilt.get();
  auto savesOf = [&]() {
    std::set<std::string> saves;
    if (auto v = m_->GameView(kGame)) {
      for (const auto& s : v->Saves) saves.insert(s.SaveID);
    }
    return saves;
  };
  auto stored = [&]() {
    auto doc = store_->Load();
    EXPECT_TRUE(doc.Doc);
    return doc.Doc && doc.Doc->MonitoredGames ? *doc.Doc->MonitoredGames : std::vector<store::MonitoredGame>{};
  };
  switch (meanwhile) {
    case Meanwhile::kNothing:
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->MonitoredPath, moved);
      EXPECT_EQ(savesOf(), (std::set<std::string>{"Slot1", "Slot3"}));
      break;
    case Meanwhile::kStop:
      // The stop wins: the rebuild is dropped and the game stays stopped, in the table and on disk.
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), ErrNotFound)) << r.error().Text();
      EXPECT_TRUE(m_->ListMonitoredGames().empty());
      EXPECT_TRUE(stored().empty());
      break;
    case Meanwhile::kMoveElsewhere:
      // The rebuild that landed first stays; the one built over the older record is refused.
      ASSERT_FALSE(r);
      // The second move landed first, so the rebuild over the older record fails with a conflict,
      // and the table and the stored document keep "other" with Slot4.
      EXPECT_EQ(r.error().Text(), "monitoring: save_id conflict within game: concurrent monitor for game_id=42");
      EXPECT_EQ(savesOf(), (std::set<std::string>{"Slot4"}));
      ASSERT_EQ(stored().size(), 1u);
      EXPECT_EQ(stored()[0].MonitoredPath, other);
      break;
  }
}

TEST_F(EngineTest, MonitoringAGameAnewListsItsNewRootOutsideTheTablesLock) {
  MoveWhileTheNewRootIsListed(Meanwhile::kNothing);
}

TEST_F(EngineTest, AStopDuringTheListingOfANewRootWinsOverTheRebuild) { MoveWhileTheNewRootIsListed(Meanwhile::kStop); }

TEST_F(EngineTest, ARebuildThatLandsDuringTheListingOfANewRootWinsOverIt) {
  MoveWhileTheNewRootIsListed(Meanwhile::kMoveElsewhere);
}

TEST_F(EngineTest, PersistingKeepsWhatTheEngineDoesNotOwn) {
  auto doc = store_->Load();
  ASSERT_TRUE(doc.Doc);
  // Sets a field of the auth session state, which the engine's persist must carry over unchanged.
  doc.Doc->AuthSessionState.UserEmail = "player@example.test";
  ASSERT_FALSE(store_->Save(*doc.Doc));
  StartSettled();
  // An explicit persist rewrites the document: the game's record is present and the foreign field
  // survives.
  ASSERT_FALSE(m_->PersistState());
  auto after = store_->Load();
  ASSERT_TRUE(after.Doc);
  EXPECT_EQ(after.Doc->AuthSessionState.UserEmail, "player@example.test");
  ASSERT_TRUE(after.Doc->MonitoredGames);
  EXPECT_EQ(after.Doc->MonitoredGames->size(), 1u);
}

}  // namespace
}  // namespace vn::monitoring::testing
