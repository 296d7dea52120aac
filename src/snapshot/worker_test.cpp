#include "snapshot/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "base/task.h"
#include "snapshot/errors.h"

namespace vn::snapshot {
namespace {

using namespace std::chrono_literals;

struct Bump {
  int64_t game_id;
  std::string save_id;
  Time t;
  std::string snapshot_id;
};

class FakeRecorder : public MtimeRecorder {
 public:
  Error BumpLastCheckTime(const Context&, int64_t game_id, const std::string& save_id, Time t,
                          const std::string& snapshot_id) override {
    std::lock_guard lock(mu);
    bumps.push_back({game_id, save_id, t, snapshot_id});
    return kOk;
  }
  std::vector<Bump> Bumps() {
    std::lock_guard lock(mu);
    return bumps;
  }
  std::mutex mu;
  std::vector<Bump> bumps;
};

bool Eventually(const std::function<bool()>& cond) {
  for (auto until = std::chrono::steady_clock::now() + 30s; !cond();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

SnapshotRequest Req(std::string save, SnapshotTrigger trigger = TriggerAuto, std::string op = "", int64_t game = 7) {
  SnapshotRequest r;
  r.GameID = game;
  r.SaveID = std::move(save);
  r.Trigger = trigger;
  r.OpID = std::move(op);
  r.Force = trigger == TriggerManual;
  return r;
}

BuiltArchive UpToDate() {
  BuiltArchive b;
  b.RejectedByTimestamp = true;
  return b;
}

const Time kCheck = *ParseTime("2026-03-01T10:00:00Z");

BuiltArchive Archive(const std::string& snapshot_id) {
  BuiltArchive b;
  b.SnapshotID = snapshot_id;
  b.ArchivePath = "/cache/" + snapshot_id + ".tar.lz4";
  b.CheckStartedAt = kCheck;
  return b;
}

BuiltArchive Unchanged(const std::string& snapshot_id) {
  BuiltArchive b;
  b.SnapshotID = snapshot_id;
  b.AlreadyUpToDate = true;
  b.CheckStartedAt = kCheck;
  return b;
}

// Runs a worker whose builds report each request on `started` and then wait for the test to
// hand them their outcome on `outcomes`.
class SnapshotWorkerTest : public ::testing::Test {
 protected:
  // `ask_backend`: manual requests ask the backend which of the save's snapshots it holds.
  void Start(size_t upload_capacity = 4, bool ask_backend = false) {
    WorkerConfig cfg;
    cfg.SnapshotReqs = reqs;
    cfg.SelfHealCh = reqs;
    cfg.UploadReqs = Chan<BuiltArchive>(upload_capacity);
    uploads = cfg.UploadReqs;
    cfg.Events = events;
    cfg.Recorder = &recorder;
    cfg.clock = &clock;
    cfg.Ledger = &ledger;
    cfg.RequestFor = [this](int64_t game, const std::string& save) -> Result<SnapshotRequest> {
      std::lock_guard lock(gone_mu);
      asked++;
      if (gone.contains(save)) return Fail(Error::New("not found"));
      if (paused.contains(save)) return Fail(ErrCaptureHeld);
      SnapshotRequest r = Req(save, TriggerAuto, "", game);
      r.LastSnapshotPayloadMaxMtime = kCheck;
      return r;
    };
    if (ask_backend) {
      cfg.StoredSnapshotIDs = [this](const Context& c, int64_t,
                                     const std::string& save) -> Result<std::vector<std::string>> {
        {
          std::lock_guard lock(gone_mu);
          asked_backend.push_back(save);
        }
        if (!backend_answers_at_once) {
          auto answer = backend_answers.Recv(c);
          if (!answer) return Fail(answer.error());
          return *answer;
        }
        std::lock_guard lock(gone_mu);
        if (!backend_holds) return Fail(Error::New("restapi: offline"));
        return *backend_holds;
      };
    }
    cfg.Build = [this](const Context& ctx, const SnapshotRequest& req, const std::string&) -> Result<BuiltArchive> {
      started.TrySend(req);
      auto r = outcomes.Recv(ctx);
      if (!r) return Fail(r.error());
      return *r;
    };
    worker = std::make_unique<Worker>(std::move(cfg));
    task = Go("snapshot-worker", [this] { worker->Run(ctx); });
  }
  void TearDown() override {
    cancel();
    if (task.Joinable()) task.Join();
  }
  SnapshotRequest NextBuild() {
    auto r = started.RecvFor(Background(), 30s);
    if (!r) throw std::runtime_error("no build started");
    return *r;
  }
  // Every event so far, in order.
  const std::vector<Event>& Seen() {
    while (auto e = events.TryRecv()) seen.push_back(*e);
    return seen;
  }
  std::vector<Event> EventsOf(EventKind kind) {
    std::vector<Event> out;
    for (const Event& e : Seen()) {
      if (e.Kind == kind) out.push_back(e);
    }
    return out;
  }
  // Offers requests as a save's driver does, while a build runs, and waits until the worker has
  // taken each into its pending sets (each intake reports the pending count once).
  void Request(const std::vector<SnapshotRequest>& rs) {
    const size_t before = EventsOf(EventPending).size();
    for (const auto& r : rs) ASSERT_TRUE(reqs.TrySend(r)) << "dropped " << r.SaveID;
    for (auto until = std::chrono::steady_clock::now() + 30s; EventsOf(EventPending).size() < before + rs.size();) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "requests not taken in during the build";
      auto e = events.RecvFor(Background(), 100ms);
      if (e) seen.push_back(*e);
    }
  }
  // The next build is of `save` and hands archive `id` over; the test takes it from the queue.
  // `forced`: whether that build skips the timestamp gate.
  void BuildsAndHandsOver(const std::string& save, const std::string& id, bool forced = false) {
    SnapshotRequest built = NextBuild();
    ASSERT_EQ(built.SaveID, save);
    EXPECT_EQ(built.Force, forced) << save;
    outcomes.TrySend(Archive(id));
    auto up = uploads.RecvFor(Background(), 30s);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->SnapshotID, id);
  }
  // The save changed, and its content `id` goes on its way.
  void Changed(const std::string& save, const std::string& id, bool forced = false) {
    reqs.TrySend(Req(save));
    BuildsAndHandsOver(save, id, forced);
  }
  // A capture is tried again once `pause` has passed, not a second before.
  void WaitsOut(std::chrono::seconds pause) {
    ASSERT_TRUE(clock.BlockUntil(1, 30s));
    clock.Advance(pause - 1s);
    EXPECT_EQ(started.Size(), 0u) << "tried again before " << pause.count() << " s";
    clock.Advance(1s);
  }
  // No save is due to be captured again, but a probe: a save of another game (last in the retry
  // task's order) whose upload fails now. Once the longest pause has passed, the probe is the one
  // save asked for and built.
  void NothingScheduled() {
    const int before = asked;
    ledger.Ended(99, "probe", "p", UploadEnd::kRetry);
    ASSERT_TRUE(clock.BlockUntil(1, 30s));
    clock.Advance(300s);
    ASSERT_TRUE(Eventually([&] { return asked > before; }));
    SnapshotRequest built = NextBuild();
    EXPECT_EQ(built.GameID, 99) << "captured again: " << built.SaveID;
    EXPECT_EQ(asked, before + 1);
    outcomes.TrySend(Unchanged("p"));  // up to date: the probe is owed nothing more
    ASSERT_TRUE(Eventually([&] { return !worker->IsBusy(); }));
  }
  void SetPaused(const std::string& save, bool on) {
    std::lock_guard lock(gone_mu);
    if (on) {
      paused.insert(save);
    } else {
      paused.erase(save);
    }
  }
  // Ends the worker by closing its queue and returns how many more builds started.
  size_t FinishAndCountBuilds() {
    reqs.Close();
    task.Join();
    return started.Size();
  }

  FakeClock clock;
  FakeRecorder recorder;
  UploadLedger ledger;
  std::mutex gone_mu;
  std::set<std::string> gone;    // saves no longer monitored
  std::set<std::string> paused;  // saves of a paused game
  std::atomic<int> asked = 0;  // requests asked for, for captures tried again
  // What the backend holds of a save when a manual snapshot asks (none: the read fails), or, with
  // backend_answers_at_once off, each answer as the test gives it; and whose saves were asked about.
  std::optional<std::vector<std::string>> backend_holds;
  bool backend_answers_at_once = true;
  Chan<Result<std::vector<std::string>>> backend_answers{64};
  std::vector<std::string> asked_backend;
  std::vector<std::string> AskedBackend() {
    std::lock_guard lock(gone_mu);
    return asked_backend;
  }
  std::vector<Event> seen;
  Chan<SnapshotRequest> reqs{64};
  Chan<BuiltArchive> uploads{4};
  Chan<Event> events{1024};
  Chan<SnapshotRequest> started{64};
  Chan<Result<BuiltArchive>> outcomes{64};
  Context ctx;
  CancelFunc cancel = [] {};
  std::unique_ptr<Worker> worker;
  Task task;

  void SetUp() override { std::tie(ctx, cancel) = WithCancel(Background()); }
};

TEST_F(SnapshotWorkerTest, RequestsQueuedDuringABuildCoalesce) {
  Start();
  reqs.TrySend(Req("s1"));
  EXPECT_EQ(NextBuild().SaveID, "s1");
  ASSERT_NO_FATAL_FAILURE(Request(std::vector<SnapshotRequest>(10, Req("s1"))));
  outcomes.TrySend(UpToDate());
  EXPECT_EQ(NextBuild().SaveID, "s1");
  outcomes.TrySend(UpToDate());
  EXPECT_EQ(FinishAndCountBuilds(), 0u);
  auto pending = EventsOf(EventPending);
  ASSERT_FALSE(pending.empty());
  EXPECT_EQ(pending.back().SnapshotPending, 0);
}

TEST_F(SnapshotWorkerTest, ManualAndAutomaticRequestsOfOneSave) {
  struct Case {
    const char* name;
    std::vector<SnapshotRequest> queued;  // while another save builds
    std::string want_op;
  };
  for (const Case& c : {Case{"manual replaces a pending automatic one",
                             {Req("s1"), Req("s1", TriggerManual, "op-1")}, "op-1"},
                        Case{"automatic dropped while a manual one is pending",
                             {Req("s1", TriggerManual, "op-2"), Req("s1")}, "op-2"},
                        Case{"a later manual request replaces an earlier one",
                             {Req("s1", TriggerManual, "op-3"), Req("s1", TriggerManual, "op-4")}, "op-4"}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    reqs = Chan<SnapshotRequest>(64);
    started = Chan<SnapshotRequest>(64);
    SetUp();
    Start();
    reqs.TrySend(Req("other"));
    EXPECT_EQ(NextBuild().SaveID, "other");
    ASSERT_NO_FATAL_FAILURE(Request(c.queued));
    outcomes.TrySend(UpToDate());
    SnapshotRequest built = NextBuild();
    EXPECT_EQ(built.SaveID, "s1");
    EXPECT_EQ(built.OpID, c.want_op);
    EXPECT_TRUE(built.Force);
    EXPECT_EQ(built.Trigger, TriggerManual);
    outcomes.TrySend(UpToDate());
    EXPECT_EQ(FinishAndCountBuilds(), 0u);
  }
}

// One save is asked for again during every build, as a save that a game keeps rewriting is. The
// others are still served in the order they asked, and the busy one waits its turn.
TEST_F(SnapshotWorkerTest, SavesAreServedInTheOrderTheyAsked) {
  struct Case {
    const char* name;
    std::string first;                    // built first
    std::vector<SnapshotRequest> queued;  // during that build, before the busy save asks again
    std::vector<std::string> want;        // the builds that follow, as game:save
  };
  const std::vector<Case> cases = {
      {"asking during its own build goes to the back", "a", {Req("b"), Req("c")}, {"7:b", "7:c", "7:a", "7:a"}},
      {"a waiting save keeps its place", "x", {Req("a"), Req("b")}, {"7:a", "7:b", "7:a", "7:a"}},
      {"manual requests still go first", "x", {Req("b"), Req("m", TriggerManual, "op")}, {"7:m", "7:b", "7:a", "7:a"}},
      {"one save id in two games is two saves", "x", {Req("a", TriggerAuto, "", 8)}, {"8:a", "7:a", "7:a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    reqs = Chan<SnapshotRequest>(64);
    started = Chan<SnapshotRequest>(64);
    SetUp();
    Start();
    reqs.TrySend(Req(c.first));
    ASSERT_EQ(NextBuild().SaveID, c.first);
    std::vector<SnapshotRequest> queued = c.queued;
    queued.push_back(Req("a"));
    ASSERT_NO_FATAL_FAILURE(Request(queued));
    std::vector<std::string> got;
    for (size_t i = 0; i < c.want.size(); ++i) {
      outcomes.TrySend(UpToDate());
      SnapshotRequest r = NextBuild();
      got.push_back(std::to_string(r.GameID) + ":" + r.SaveID);
      ASSERT_NO_FATAL_FAILURE(Request({Req("a")}));
    }
    EXPECT_EQ(got, c.want);
  }
}

// The backend stalls: the upload queue is full and the worker holds a finished archive, while
// eight games keep changing, ten times over, more requests than the request queue holds. Each
// change is still taken in, and once uploads move every game is built, once, in the order it asked.
TEST_F(SnapshotWorkerTest, AStalledUploadQueueLosesNoRequest) {
  Start(/*upload_capacity=*/1);
  for (const char* save : {"s0", "s1"}) {
    reqs.TrySend(Req(save));
    ASSERT_EQ(NextBuild().SaveID, save);
    outcomes.TrySend(Archive(save));
  }
  for (int round = 0; round < 10; ++round) {
    std::vector<SnapshotRequest> changed;
    for (int i = 2; i < 10; ++i) changed.push_back(Req("s" + std::to_string(i)));
    ASSERT_NO_FATAL_FAILURE(Request(changed));
  }
  EXPECT_TRUE(worker->IsBusy());

  std::vector<std::string> uploaded;
  auto take_upload = [&] {
    auto up = uploads.RecvFor(Background(), 30s);
    ASSERT_TRUE(up);
    uploaded.push_back(up->SnapshotID);
  };
  ASSERT_NO_FATAL_FAILURE(take_upload());
  for (int i = 2; i < 10; ++i) {
    const std::string save = "s" + std::to_string(i);
    ASSERT_EQ(NextBuild().SaveID, save);
    outcomes.TrySend(Archive(save));
    ASSERT_NO_FATAL_FAILURE(take_upload());
  }
  ASSERT_NO_FATAL_FAILURE(take_upload());
  EXPECT_EQ(uploaded, (std::vector<std::string>{"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9"}));
  EXPECT_EQ(FinishAndCountBuilds(), 0u);
  EXPECT_FALSE(worker->IsBusy());
}

// A request carries the snapshot ids known when it was made; by its build an archive of the same
// content may be stored or still on its way (the test plays the upload worker's part).
TEST_F(SnapshotWorkerTest, ContentStoredOrOnItsWayIsNotBuiltAgain) {
  using Ids = std::vector<std::string>;
  Start();
  ASSERT_NO_FATAL_FAILURE(Changed("s1", "x"));

  // On its way: not built again, and the last check time is left to that upload.
  reqs.TrySend(Req("s1"));
  EXPECT_EQ(NextBuild().CompletedSnapshotIDs, Ids{"x"});
  outcomes.TrySend(Unchanged("x"));
  // Stored: up to date, and checked now.
  ASSERT_TRUE(Eventually([&] { return !worker->IsBusy(); }));
  ledger.Ended(7, "s1", "x", UploadEnd::kStored);
  reqs.TrySend(Req("s1"));
  EXPECT_EQ(NextBuild().CompletedSnapshotIDs, Ids{"x"});
  outcomes.TrySend(Unchanged("x"));

  // New content y goes out; its upload fails while the same content is hashed again: y is built
  // once more rather than taken as sent.
  ASSERT_NO_FATAL_FAILURE(Changed("s1", "y"));
  reqs.TrySend(Req("s1"));
  EXPECT_EQ(NextBuild().CompletedSnapshotIDs, (Ids{"x", "y"}));
  ledger.Ended(7, "s1", "y", UploadEnd::kRetry);
  outcomes.TrySend(Unchanged("y"));
  EXPECT_EQ(NextBuild().CompletedSnapshotIDs, Ids{"x"});
  outcomes.TrySend(Archive("y"));
  ASSERT_TRUE(uploads.RecvFor(Background(), 30s));
  EXPECT_EQ(FinishAndCountBuilds(), 0u);

  auto bumps = recorder.Bumps();
  ASSERT_EQ(bumps.size(), 1u);
  EXPECT_EQ(bumps[0].t, kCheck);
  EXPECT_EQ(EventsOf(EventUpToDate).size(), 2u);
}

// Content B is on its way when the game writes B again: that build is skipped, trusting B's upload.
// The upload then fails, and nothing else changes: the save is captured again after the pause, and
// B goes out once more.
TEST_F(SnapshotWorkerTest, ARewriteSkippedForAnUploadThatThenFailsIsStoredAfterAll) {
  Start();
  ASSERT_NO_FATAL_FAILURE(Changed("s1", "b"));
  reqs.TrySend(Req("s1"));
  NextBuild();
  outcomes.TrySend(Unchanged("b"));
  ASSERT_TRUE(Eventually([&] { return EventsOf(EventUpToDate).size() == 1; }));
  EXPECT_TRUE(recorder.Bumps().empty());  // left to B's upload

  ledger.Ended(7, "s1", "b", UploadEnd::kRetry);
  ASSERT_NO_FATAL_FAILURE(WaitsOut(30s));
  SnapshotRequest again = NextBuild();
  EXPECT_EQ(again.SaveID, "s1");
  EXPECT_EQ(again.Trigger, TriggerAuto);
  EXPECT_EQ(again.OpID, "");
  EXPECT_TRUE(again.CompletedSnapshotIDs.empty());  // b is neither stored nor on its way now
  outcomes.TrySend(Archive("b"));
  auto up = uploads.RecvFor(Background(), 30s);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->SnapshotID, "b");
}

// A save whose upload fails for a passing cause is captured again after pauses that double while
// its uploads keep failing, and start over once one is stored. A refusal, a newer archive on its
// way or a save no longer monitored schedules nothing.
TEST_F(SnapshotWorkerTest, AFailedUploadIsCapturedAgainAfterGrowingPauses) {
  Start();
  // The archive's upload fails; the save is captured again after `pause`.
  // The retry's capture goes past the timestamp gate: the content it tries is not stored.
  auto fails_and_returns_after = [&](const std::string& save, const std::string& id, std::chrono::seconds pause) {
    ledger.Ended(7, save, id, UploadEnd::kRetry);
    ASSERT_NO_FATAL_FAILURE(WaitsOut(pause));
    BuildsAndHandsOver(save, id, /*forced=*/true);
  };

  ASSERT_NO_FATAL_FAILURE(Changed("s1", "a"));
  for (auto pause : {30s, 60s, 120s, 240s, 300s, 300s}) {
    ASSERT_NO_FATAL_FAILURE(fails_and_returns_after("s1", "a", pause));
  }
  ledger.Ended(7, "s1", "a", UploadEnd::kStored);
  ASSERT_NO_FATAL_FAILURE(NothingScheduled());

  // Stored: the gate is back for the save, and the next failure starts over at 30 s.
  ASSERT_NO_FATAL_FAILURE(Changed("s1", "c"));
  ASSERT_NO_FATAL_FAILURE(fails_and_returns_after("s1", "c", 30s));

  // Refused: nothing more to try.
  ledger.Ended(7, "s1", "c", UploadEnd::kFailed);
  ASSERT_NO_FATAL_FAILURE(NothingScheduled());

  // A newer archive handed during the pause takes the retry's place.
  ASSERT_NO_FATAL_FAILURE(Changed("s2", "d"));
  ledger.Ended(7, "s2", "d", UploadEnd::kRetry);
  ASSERT_TRUE(clock.BlockUntil(1, 30s));
  ASSERT_NO_FATAL_FAILURE(Changed("s2", "e", /*forced=*/true));  // d is still not stored
  ASSERT_NO_FATAL_FAILURE(NothingScheduled());
  // While a newer one is on its way, the older one's failure leaves it to that one.
  ASSERT_NO_FATAL_FAILURE(Changed("s2", "f", /*forced=*/true));
  ledger.Ended(7, "s2", "e", UploadEnd::kRetry);
  ASSERT_NO_FATAL_FAILURE(NothingScheduled());
  ASSERT_NO_FATAL_FAILURE(fails_and_returns_after("s2", "f", 120s));  // d, e and f failed in a row

  // A save no longer monitored is not captured again.
  {
    std::lock_guard lock(gone_mu);
    gone.insert("s2");
  }
  const int asked_before = asked;
  ledger.Ended(7, "s2", "f", UploadEnd::kRetry);
  ASSERT_TRUE(clock.BlockUntil(1, 30s));
  clock.Advance(300s);
  EXPECT_TRUE(Eventually([&] { return asked == asked_before + 1; }));
  EXPECT_EQ(FinishAndCountBuilds(), 0u);
}

// How a retry's own capture ends decides what follows: one that cannot be built is tried again
// after the next pause; one that finds the content stored, or the save no longer monitored, ends
// the retry, so the save's next failure starts over at 30 s. So does a save too large to archive,
// which the next try would find as large: its failure is reported once.
TEST_F(SnapshotWorkerTest, ARetrysCaptureThatFailsStaysOnTheScheduleAndOneThatEndsForgetsIt) {
  Start();
  ASSERT_NO_FATAL_FAILURE(Changed("s1", "a"));
  ledger.Ended(7, "s1", "a", UploadEnd::kRetry);
  ASSERT_NO_FATAL_FAILURE(WaitsOut(30s));
  ASSERT_EQ(NextBuild().SaveID, "s1");
  outcomes.TrySend(Fail(Error::New("write archive: no space left on device")));
  ASSERT_NO_FATAL_FAILURE(WaitsOut(60s));
  ASSERT_NO_FATAL_FAILURE(BuildsAndHandsOver("s1", "a", /*forced=*/true));

  // Up to date: the content went up meanwhile (the test's build says so).
  ledger.Ended(7, "s1", "a", UploadEnd::kRetry);
  ASSERT_NO_FATAL_FAILURE(WaitsOut(120s));
  ASSERT_EQ(NextBuild().SaveID, "s1");
  outcomes.TrySend(Unchanged("a"));
  ASSERT_NO_FATAL_FAILURE(NothingScheduled());
  ASSERT_NO_FATAL_FAILURE(Changed("s1", "b"));
  ledger.Ended(7, "s1", "b", UploadEnd::kRetry);
  ASSERT_NO_FATAL_FAILURE(WaitsOut(30s));
  ASSERT_NO_FATAL_FAILURE(BuildsAndHandsOver("s1", "b", /*forced=*/true));

  // No longer monitored when the retry comes due, and monitored again later.
  {
    std::lock_guard lock(gone_mu);
    gone.insert("s1");
  }
  const int before = asked;
  ledger.Ended(7, "s1", "b", UploadEnd::kRetry);
  ASSERT_NO_FATAL_FAILURE(WaitsOut(60s));
  ASSERT_TRUE(Eventually([&] { return asked == before + 1; }));
  {
    std::lock_guard lock(gone_mu);
    gone.erase("s1");
  }
  ASSERT_NO_FATAL_FAILURE(NothingScheduled());
  ASSERT_NO_FATAL_FAILURE(Changed("s1", "c"));
  ledger.Ended(7, "s1", "c", UploadEnd::kRetry);
  ASSERT_NO_FATAL_FAILURE(WaitsOut(30s));
  ASSERT_NO_FATAL_FAILURE(BuildsAndHandsOver("s1", "c", /*forced=*/true));

  // Grown past the archive limit since its upload failed.
  ledger.Ended(7, "s1", "c", UploadEnd::kRetry);
  ASSERT_NO_FATAL_FAILURE(WaitsOut(60s));
  ASSERT_EQ(NextBuild().SaveID, "s1");
  outcomes.TrySend(Fail(Errorf("archive: %w", ErrSnapshotTooLarge)));
  ASSERT_NO_FATAL_FAILURE(NothingScheduled());
  EXPECT_EQ(EventsOf(EventFailed).size(), 2u);  // the full cache folder's, and this one
}

// A manual snapshot asks the backend which snapshots of the save it holds before its build, and is
// up to date only for those: this machine's records (stored in this session, or the engine's in the
// request) may be stale, or missing in a new session, and content still on its way is built and sent
// again. When the backend cannot tell, the save is stored. Automatic captures ask nothing.
TEST_F(SnapshotWorkerTest, AManualSnapshotIsUpToDateOnlyForContentTheBackendHolds) {
  using Ids = std::vector<std::string>;
  enum class Known { kNothing, kStored, kInRequest, kOnItsWay };
  struct Case {
    const char* save;
    SnapshotTrigger trigger;
    Known known;                 // what this machine recorded of content x
    std::optional<Ids> backend;  // what the backend holds of the save; none: the read fails
    Ids build_knows;             // the stored ids the build is given: x among them means up to date
  };
  const std::vector<Case> cases = {
      {"held", TriggerManual, Known::kStored, Ids{"x"}, {"x"}},
      {"held, recorded nowhere (a new session)", TriggerManual, Known::kNothing, Ids{"w", "x"}, {"w", "x"}},
      {"deleted elsewhere", TriggerManual, Known::kStored, Ids{"w"}, {"w"}},
      {"recorded as stored, unreadable", TriggerManual, Known::kStored, std::nullopt, {}},
      {"the engine's record, deleted", TriggerManual, Known::kInRequest, Ids{}, {}},
      {"the engine's record, unreadable", TriggerManual, Known::kInRequest, std::nullopt, {}},
      {"on its way", TriggerManual, Known::kOnItsWay, Ids{}, {}},
      {"automatic", TriggerAuto, Known::kStored, Ids{}, {"x"}},
  };
  Start(/*upload_capacity=*/4, /*ask_backend=*/true);
  size_t up_to_date = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.save);
    SnapshotRequest r = Req(c.save, c.trigger, c.trigger == TriggerManual ? "op" : "");
    if (c.known == Known::kInRequest) r.CompletedSnapshotIDs = {"x"};
    if (c.known == Known::kStored || c.known == Known::kOnItsWay) ledger.Handed(7, c.save, "x");
    if (c.known == Known::kStored) ledger.Ended(7, c.save, "x", UploadEnd::kStored);
    {
      std::lock_guard lock(gone_mu);
      backend_holds = c.backend;
      asked_backend.clear();
    }
    reqs.TrySend(r);
    SnapshotRequest built = NextBuild();
    EXPECT_EQ(built.CompletedSnapshotIDs, c.build_knows);
    if (std::ranges::count(c.build_knows, "x") == 0) {
      EXPECT_TRUE(built.Force);
      outcomes.TrySend(Archive("x"));
      auto up = uploads.RecvFor(Background(), 30s);
      ASSERT_TRUE(up);
      EXPECT_EQ(up->SnapshotID, "x");
    } else {
      outcomes.TrySend(Unchanged("x"));
      ASSERT_TRUE(Eventually([&] { return EventsOf(EventUpToDate).size() == up_to_date + 1; }));
      up_to_date++;
      EXPECT_EQ(EventsOf(EventUpToDate).back().SnapshotID, "x");
    }
    ASSERT_TRUE(Eventually([&] { return !worker->IsBusy(); }));
    EXPECT_EQ(AskedBackend(), c.trigger == TriggerManual ? Ids{c.save} : Ids{});
  }
  EXPECT_EQ(FinishAndCountBuilds(), 0u);
}

// The backend is slow to say what it holds: meanwhile other saves are built as they ask, while the
// save itself counts as having a manual request pending (its automatic requests give way to it).
// The manual snapshot is built with the answer once it comes, or without one (and so stored) once
// its wait is over, and a stop ends the wait at once.
TEST_F(SnapshotWorkerTest, AManualSnapshotWaitingOnTheBackendHoldsUpNoOtherBuild) {
  using Ids = std::vector<std::string>;
  backend_answers_at_once = false;
  Start(/*upload_capacity=*/4, /*ask_backend=*/true);
  auto asked = [&](size_t n) { return Eventually([&] { return AskedBackend().size() == n; }); };

  reqs.TrySend(Req("other"));
  ASSERT_EQ(NextBuild().SaveID, "other");
  ASSERT_NO_FATAL_FAILURE(Request({Req("m1")}));
  reqs.TrySend(Req("m1", TriggerManual, "op-1"));
  ASSERT_TRUE(asked(1));
  outcomes.TrySend(UpToDate());
  ASSERT_NO_FATAL_FAILURE(Request({Req("m1"), Req("a")}));
  ASSERT_EQ(NextBuild().SaveID, "a");
  outcomes.TrySend(UpToDate());
  ASSERT_TRUE(Eventually([&] { return EventsOf(EventUpToDate).size() == 2; }));
  EXPECT_TRUE(worker->IsBusy());  // m1 still waits for its answer
  backend_answers.TrySend(Ids{"x"});
  SnapshotRequest m1 = NextBuild();
  EXPECT_EQ(m1.OpID, "op-1");
  EXPECT_EQ(m1.CompletedSnapshotIDs, Ids{"x"});
  outcomes.TrySend(Unchanged("x"));
  ASSERT_TRUE(Eventually([&] { return !worker->IsBusy(); }));
  EXPECT_EQ(started.Size(), 0u);  // one build of m1

  reqs.TrySend(Req("m2", TriggerManual, "op-2"));
  ASSERT_TRUE(asked(2));
  ASSERT_TRUE(clock.BlockUntil(1, 30s));  // the check's deadline
  clock.Advance(5s);
  SnapshotRequest m2 = NextBuild();
  EXPECT_EQ(m2.OpID, "op-2");
  EXPECT_EQ(m2.CompletedSnapshotIDs, Ids{});
  outcomes.TrySend(Archive("y"));
  ASSERT_TRUE(uploads.RecvFor(Background(), 30s));

  reqs.TrySend(Req("m3", TriggerManual, "op-3"));
  ASSERT_TRUE(asked(3));
  cancel();
  task.Join();
  EXPECT_EQ(started.Size(), 0u);
  EXPECT_FALSE(worker->IsBusy());
}

// A retry, or a self-heal of an aborted capture, that comes due while the save's game is paused is
// not captured; the engine asks for the save once the game resumes, and that capture still goes
// past the timestamp gate.
TEST_F(SnapshotWorkerTest, ARetryThatComesDueWhileTheGameIsPausedWaitsForTheResume) {
  ScopedLogCapture logs(LogLevel::kInfo);
  Start();
  ASSERT_NO_FATAL_FAILURE(Changed("s1", "a"));
  SetPaused("s1", true);
  ledger.Ended(7, "s1", "a", UploadEnd::kRetry);
  ASSERT_NO_FATAL_FAILURE(WaitsOut(30s));
  ASSERT_TRUE(Eventually([&] {
    return logs->Has("snapshot: upload failed earlier; game paused, the save is captured once it resumes");
  }));

  reqs.TrySend(Req("s2"));
  ASSERT_EQ(NextBuild().SaveID, "s2");
  SetPaused("s2", true);
  outcomes.TrySend(Fail(ErrSnapshotAborted));
  ASSERT_NO_FATAL_FAILURE(WaitsOut(30s));
  ASSERT_TRUE(Eventually([&] { return logs->Has("snapshot: self-heal held; game paused, the save is captured once it resumes"); }));
  EXPECT_EQ(started.Size(), 0u);

  // The resume: the engine offers each held save as an automatic request.
  SetPaused("s1", false);
  SetPaused("s2", false);
  reqs.TrySend(Req("s1"));
  ASSERT_NO_FATAL_FAILURE(BuildsAndHandsOver("s1", "a", /*forced=*/true));
  reqs.TrySend(Req("s2"));
  ASSERT_NO_FATAL_FAILURE(BuildsAndHandsOver("s2", "x"));
  EXPECT_EQ(FinishAndCountBuilds(), 0u);
}

TEST_F(SnapshotWorkerTest, ManualRequestsGoFirst) {
  Start();
  reqs.TrySend(Req("first"));
  NextBuild();
  ASSERT_NO_FATAL_FAILURE(Request({Req("a1"), Req("a2"), Req("m1", TriggerManual, "op"), Req("a3")}));
  outcomes.TrySend(UpToDate());
  EXPECT_EQ(NextBuild().SaveID, "m1");
  for (int i = 0; i < 3; ++i) {
    outcomes.TrySend(UpToDate());
    EXPECT_EQ(NextBuild().Trigger, TriggerAuto);
  }
  outcomes.TrySend(UpToDate());
  EXPECT_EQ(FinishAndCountBuilds(), 0u);
}

TEST_F(SnapshotWorkerTest, AbortedAutomaticCaptureIsTriedAgainAfterThirtySeconds) {
  Start();
  SnapshotRequest r = Req("s1");
  r.CompletedSnapshotIDs = {"abc"};
  reqs.TrySend(r);
  NextBuild();
  outcomes.TrySend(Fail(Errorf("archive: %w", ErrSnapshotAborted)));
  ASSERT_NO_FATAL_FAILURE(WaitsOut(30s));
  SnapshotRequest again = NextBuild();
  EXPECT_EQ(again.SaveID, "s1");
  EXPECT_EQ(again.CompletedSnapshotIDs, r.CompletedSnapshotIDs);
  EXPECT_EQ(again.OpID, "");

  // A manual capture is not tried again; its operation hears that it was abandoned.
  outcomes.TrySend(UpToDate());
  reqs.TrySend(Req("s2", TriggerManual, "op-9"));
  NextBuild();
  outcomes.TrySend(Fail(ErrSnapshotAborted));
  EXPECT_EQ(FinishAndCountBuilds(), 0u);
  EXPECT_EQ(clock.Pending(), 0u);
  auto aborted = EventsOf(EventAborted);
  ASSERT_EQ(aborted.size(), 1u);
  EXPECT_EQ(aborted[0].OpID, "op-9");
}

TEST_F(SnapshotWorkerTest, OutcomesReachEventsAndTheLastCheckTime) {
  Start();
  Time check = *ParseTime("2026-03-01T10:00:00Z");
  BuiltArchive gate = UpToDate();
  gate.CheckStartedAt = check;
  BuiltArchive same;
  same.AlreadyUpToDate = true;
  same.SnapshotID = std::string(64, 'a');
  same.CheckStartedAt = check;
  BuiltArchive built;
  built.SnapshotID = std::string(64, 'b');
  built.ArchivePath = "/cache/b.tar.lz4";
  built.CheckStartedAt = check;

  for (auto& outcome : std::vector<Result<BuiltArchive>>{gate, same, built, Fail(Error::New("disk full"))}) {
    reqs.TrySend(Req("s1", TriggerManual, "op"));
    NextBuild();
    outcomes.TrySend(outcome);
  }
  auto up = uploads.RecvFor(Background(), 30s);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->ArchivePath, "/cache/b.tar.lz4");
  EXPECT_EQ(FinishAndCountBuilds(), 0u);

  auto bumps = recorder.Bumps();
  ASSERT_EQ(bumps.size(), 2u);  // the built archive's time is recorded once it is uploaded
  for (const auto& b : bumps) {
    EXPECT_EQ(b.t, check);
    EXPECT_EQ(b.snapshot_id, "");
    EXPECT_EQ(b.save_id, "s1");
  }
  std::vector<Event> all;
  for (const Event& e : Seen()) {
    if (e.Kind != EventPending) all.push_back(e);
  }
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[1].Kind, EventUpToDate);
  EXPECT_EQ(all[1].SnapshotID, "");
  EXPECT_EQ(all[3].Kind, EventUpToDate);
  EXPECT_EQ(all[3].SnapshotID, same.SnapshotID);
  EXPECT_EQ(all[4].Kind, EventStarted);
  EXPECT_EQ(all[6].Kind, EventFailed);
  EXPECT_EQ(all[6].Err.Text(), "disk full");
  EXPECT_EQ(all[6].OpID, "op");
}

TEST_F(SnapshotWorkerTest, WaitsForRoomInTheUploadQueueAndEndsWithTheContext) {
  Start(/*upload_capacity=*/1);
  BuiltArchive built;
  built.SnapshotID = "x";
  built.ArchivePath = "/cache/x.tar.lz4";
  for (const char* save : {"s1", "s2"}) {
    reqs.TrySend(Req(save));
    NextBuild();
    outcomes.TrySend(built);
  }
  // The first archive fills the queue; the second waits with the worker busy.
  reqs.TrySend(Req("s3"));
  ASSERT_TRUE(uploads.RecvFor(Background(), 30s));
  EXPECT_EQ(NextBuild().SaveID, "s3");
  EXPECT_TRUE(worker->IsBusy());
  outcomes.TrySend(built);
  // s3's archive now waits for room; the stop ends the wait.
  cancel();
  task.Join();
  EXPECT_FALSE(worker->IsBusy());
  EXPECT_EQ(uploads.Size(), 1u);
}

}  // namespace
}  // namespace vn::snapshot
