/*
 * Runs the upload worker on its own task against a fake backend, using archives built from real
 * save folders on disk. Each test starts the fixture, optionally injects responses for the intent
 * POST or the object PUT, hands over archives the way the snapshot worker does, and reads events
 * until the pending count falls to zero. Outcomes are then read from several places: the
 * HISTORY_ENTRY_UPDATED event, the requests the backend recorded, the archive file's presence, the
 * fake recorder's bumps and the endings the ledger reports to its watcher. A final table checks
 * how the progress interval is parsed from the environment.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/files.h"
#include "base/task.h"
#include "base/testutil.h"
#include "fakebackend/fake_backend.h"
#include "snapshot/build.h"
#include "snapshot/test_tree.h"
#include "upload/upload.h"

namespace vn::upload {
namespace {

using namespace std::chrono_literals;
using fakebackend::Fault;
using snapshot::BuiltArchive;

// This is true for anything stat can reach, not only regular files.
bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The worker calls this from its own task while the test reads it, hence the mutex. Only the time
// and snapshot id are kept.
class FakeRecorder : public snapshot::MtimeRecorder {
 public:
  Error BumpLastCheckTime(const Context&, int64_t, const std::string&, Time t, const std::string& id) override {
    std::lock_guard lock(mu);
    bumps.emplace_back(t, id);
    return kOk;
  }
  std::vector<std::pair<Time, std::string>> Bumps() {
    std::lock_guard lock(mu);
    return bumps;
  }
  std::mutex mu;
  std::vector<std::pair<Time, std::string>> bumps;
};

// A worker against the fake backend, with archives built from real save folders.
class UploadWorkerTest : public ::testing::Test {
 protected:
  // The steps follow a set order: start the backend, build a client with a fixed token, configure
  // the worker with the fixture's queue, events, recorder and ledger, then run it. A null clock or
  // http falls back to the worker's defaults. The ledger's watcher records every ending for
  // LastEnd.
  void Start(fakebackend::Options opts = {}, Clock* clock = nullptr,
             std::shared_ptr<httpclient::Doer> http = nullptr) {
    backend = std::make_unique<fakebackend::FakeBackend>(opts);
    ASSERT_FALSE(backend->Start());
    // The backend client's own retries without their pauses.
    auto c = restapi::NewGeneratedClient(backend->url(), "vn-test", "1", {.backoffs = {0ms, 0ms, 0ms}});
    ASSERT_TRUE(c);
    client = *c;
    std::string token = backend->IssueTokens().first;
    client->SetTokenHook([token] { return token; });
    WorkerConfig cfg;
    cfg.UploadReqs = queue;
    cfg.Client = client;
    cfg.Events = events;
    cfg.Recorder = &recorder;
    cfg.Ledger = &ledger;
    ledger.SetWatcher([this](const snapshot::UploadLedger::Ending& e) {
      std::lock_guard lock(endings_mu);
      endings.push_back(e.end);
    });
    cfg.ProgressInterval = 50ms;
    cfg.clock = clock;
    cfg.HTTPClient = std::move(http);
    worker = std::make_unique<Worker>(std::move(cfg));
    // The worker runs on its own task under a cancellable context. TearDown cancels, joins and
    // only then stops the backend, so the worker ends before its backend goes away.
    std::tie(ctx, cancel) = WithCancel(Background());
    task = Go("upload-worker", [this] { worker->Run(ctx); });
  }
  void TearDown() override {
    cancel();
    // A test may already have joined the task itself, as the stop test does.
    if (task.Joinable()) task.Join();
    if (backend) backend->Stop();
  }

  // Each call makes a fresh folder (save1, save2, …) whose slot file includes the counter, so
  // successive archives differ in content. A failed build throws, because ASSERT cannot return a
  // value.
  BuiltArchive Build(int64_t game_id = 7, const std::string& save_id = "main") {
    std::string src = tmp / ("save" + std::to_string(++builds));
    snapshot::testing::MakeTree(src, {"slot1.sav=progress " + std::to_string(builds), "cfg/options.ini=a=1"});
    snapshot::SnapshotRequest req;
    req.GameID = game_id;
    req.SaveID = save_id;
    req.SaveName = "Slot";
    req.MonitoredLocation = src;
    req.Trigger = snapshot::TriggerManual;
    req.OpID = "op-" + std::to_string(builds);
    auto built = snapshot::BuildSnapshot(Background(), tmp / "cache", req);
    if (!built || built->ArchivePath.empty()) throw std::runtime_error("build failed");
    return *built;
  }

  // Hands over an archive, as the snapshot worker does, and collects its events up to its outcome.
  std::vector<Event> Upload(const BuiltArchive& a) {
    // Marking the snapshot as handed first gives the ledger an in-flight entry for the worker's
    // ending to close. Each event is awaited for up to 60 s. The loop stops at the after-event of
    // STATS_CHANGED: with one archive the events read pending 1 before it is handled and 0 after.
    ledger.Handed(a.Manifest.GameID, a.Manifest.SaveID, a.SnapshotID);
    queue.TrySend(a);
    std::vector<Event> got;
    for (;;) {
      auto ev = events.RecvFor(Background(), 60s);
      if (!ev) throw std::runtime_error("no outcome event");
      got.push_back(*ev);
      if (ev->Kind == kEventStatsChanged && ev->UploadPending == 0) return got;
    }
  }
  // Picks the first HISTORY_ENTRY_UPDATED; an upload with no such event makes the test throw.
  static Event Outcome(const std::vector<Event>& evs) {
    for (const auto& e : evs) {
      if (e.Kind == kEventHistoryEntryUpdated) return e;
    }
    throw std::runtime_error("no HISTORY_ENTRY_UPDATED");
  }
  // Counts PUTs to any path since the last ClearRequests.
  size_t Puts() { return backend->RequestsTo("PUT", "").size(); }
  // How the last upload ended, as the ledger heard it.
  snapshot::UploadEnd LastEnd() {
    std::lock_guard lock(endings_mu);
    if (endings.empty()) throw std::runtime_error("no upload ended");
    return endings.back();
  }

  // Members are destroyed in reverse order, so declaring this first keeps the clock alive until
  // after the worker.
  std::unique_ptr<FakeClock> fake_clock;  // outlives the worker
  testutil::TempDir tmp{"vn-upload-test"};
  int builds = 0;
  std::unique_ptr<fakebackend::FakeBackend> backend;
  std::shared_ptr<restapi::ClientIface> client;
  Chan<BuiltArchive> queue{4};
  Chan<Event> events{1024};
  FakeRecorder recorder;
  snapshot::UploadLedger ledger;
  std::mutex endings_mu;
  std::vector<snapshot::UploadEnd> endings;
  std::unique_ptr<Worker> worker;
  Context ctx;
  CancelFunc cancel = [] {};
  Task task;
};

TEST_F(UploadWorkerTest, UploadsThenShortCircuitsTheSameSnapshot) {
  Start();
  BuiltArchive a = Build();
  const std::string bytes = *ReadFile(a.ArchivePath);
  auto evs = Upload(a);

  // The first two events are the before-count (1) and the transfer's start, which reports 0 bytes
  // of the full archive size.
  ASSERT_GE(evs.size(), 4u);
  EXPECT_EQ(evs.front().Kind, kEventStatsChanged);
  EXPECT_EQ(evs.front().UploadPending, 1);
  EXPECT_EQ(evs[1].Kind, kEventUploadProgress);
  EXPECT_EQ(evs[1].BytesUploaded, 0);
  EXPECT_EQ(evs[1].BytesTotal, a.ArchiveSizeBytes);
  Event done = Outcome(evs);
  EXPECT_FALSE(done.Err) << done.Err.Text();
  EXPECT_EQ(done.OpID, a.OpID);
  EXPECT_EQ(done.GameID, 7);
  EXPECT_EQ(done.SaveID, "main");
  EXPECT_EQ(done.SnapshotID, a.SnapshotID);
  ASSERT_NE(done.HistoryID, 0);
  EXPECT_EQ(backend->StoredObject(done.HistoryID), bytes);
  EXPECT_FALSE(Exists(a.ArchivePath));

  // Exactly one intent was posted. Its body carries the encoded manifest, the save name and the
  // manual flag, and has no layout_id.
  auto intents = backend->RequestsTo("POST", "/api/v1/save-history");
  ASSERT_EQ(intents.size(), 1u);
  auto body = nlohmann::json::parse(intents[0].body);
  EXPECT_EQ(body["manifest_json"], *snapshot::EncodeManifest(a.Manifest));
  EXPECT_EQ(body["save_name"], "Slot");
  EXPECT_EQ(body["is_manual"], true);
  EXPECT_FALSE(body.contains("layout_id"));
  EXPECT_EQ(backend->RequestsTo("POST", "/complete").size(), 1u);
  ASSERT_EQ(recorder.Bumps().size(), 1u);
  EXPECT_EQ(recorder.Bumps()[0], std::make_pair(a.CheckStartedAt, a.SnapshotID));
  EXPECT_EQ(ledger.Of(7, "main").stored, a.SnapshotID);
  EXPECT_TRUE(ledger.Of(7, "main").in_flight.empty());

  // The same snapshot again: the backend holds it, nothing is sent, no snapshot id is recorded.
  ASSERT_FALSE(AtomicWriteFileNoDirSync(a.ArchivePath, bytes, 0644));
  backend->ClearRequests();
  Event again = Outcome(Upload(a));
  EXPECT_FALSE(again.Err);
  EXPECT_EQ(again.HistoryID, done.HistoryID);
  EXPECT_EQ(Puts(), 0u);
  EXPECT_FALSE(Exists(a.ArchivePath));
  ASSERT_EQ(recorder.Bumps().size(), 2u);
  EXPECT_EQ(recorder.Bumps()[1].second, "");
  EXPECT_EQ(ledger.Of(7, "main").stored, a.SnapshotID);
  EXPECT_TRUE(ledger.Of(7, "main").in_flight.empty());
}

// Injected responses are used up one per PUT. A 503 is tried once plus once per RetryWaits entry,
// 1 + 3 = 4 times, while a single 503 followed by success makes 2 PUTs. 403 and 429 stop at the
// first attempt, but only 429 leaves the ledger hearing that a later try could succeed. A failed
// archive keeps its file and has a nonzero history id, because its intent was created.
TEST_F(UploadWorkerTest, TransferFailuresAndRetries) {
  using snapshot::UploadEnd;
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    size_t want_puts;
    std::string want_text;  // empty: success
    Error want_is;
    UploadEnd want_end;  // whether the save is worth capturing again
  };
  const std::vector<Case> cases = {
      {"403 is not retried", {Fault::Status(403)}, 1, "HTTP client error (4xx): status 403", ErrClientError,
       UploadEnd::kFailed},
      {"429 is not retried now, but later", {Fault::Status(429)}, 1, "HTTP client error (4xx): status 429",
       ErrClientError, UploadEnd::kRetry},
      {"503 is tried four times",
       {Fault::Status(503), Fault::Status(503), Fault::Status(503), Fault::Status(503)},
       4,
       "PUT failed after 4 attempts: S3 server error: status 503",
       {},
       UploadEnd::kRetry},
      {"one 503 then success", {Fault::Status(503)}, 2, "", {}, UploadEnd::kStored},
      {"transport failures keep the query out of the text",
       {Fault::Drop(), Fault::Drop(), Fault::Drop(), Fault::Drop()},
       4,
       "?[credentials redacted]",
       {},
       UploadEnd::kRetry},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend->ClearRequests();
    backend->AddFaults("PUT", "/objects/*", c.faults);
    BuiltArchive a = Build();
    Event done = Outcome(Upload(a));
    EXPECT_EQ(Puts(), c.want_puts);
    EXPECT_EQ(LastEnd(), c.want_end);
    EXPECT_TRUE(ledger.Of(7, "main").in_flight.empty());
    // The ledger's stored snapshot moves to this archive only when its upload succeeded.
    EXPECT_EQ(ledger.Of(7, "main").stored == a.SnapshotID, c.want_text.empty());
    if (c.want_text.empty()) {
      EXPECT_FALSE(done.Err) << done.Err.Text();
      EXPECT_FALSE(Exists(a.ArchivePath));
      continue;
    }
    ASSERT_TRUE(done.Err);
    EXPECT_NE(done.Err.Text().find(c.want_text), std::string::npos) << done.Err.Text();
    EXPECT_EQ(done.Err.Text().find("sig="), std::string::npos) << done.Err.Text();
    EXPECT_EQ(done.Err.Text().find("expires="), std::string::npos) << done.Err.Text();
    // An empty want_is means the case checks the text alone.
    if (c.want_is) EXPECT_TRUE(Is(done.Err, c.want_is));
    EXPECT_NE(done.HistoryID, 0);
    EXPECT_TRUE(Exists(a.ArchivePath));  // kept after a failure
  }
}

// The retry has to get through under the same stall limit: seconds, so that a pause of a loaded
// machine is not taken for a stall.
TEST_F(UploadWorkerTest, AStalledTransferIsRetried) {
  httpclient::TransportOptions opts = restapi::S3TransportOptions();
  opts.stall_timeout = 2s;
  Start({}, nullptr, httpclient::Transport::New(opts));

  backend->AddFaults("PUT", "/objects/*", {Fault::Stall()});
  BuiltArchive a = Build();
  Event done = Outcome(Upload(a));
  EXPECT_FALSE(done.Err) << done.Err.Text();
  EXPECT_TRUE(backend->StoredObject(done.HistoryID));
}

// Every try stalls: only the limit has to run out, so it can be short.
TEST_F(UploadWorkerTest, AStalledTransferFailsAsOffline) {
  httpclient::TransportOptions opts = restapi::S3TransportOptions();
  opts.stall_timeout = 500ms;
  Start({}, nullptr, httpclient::Transport::New(opts));

  // Four stalls use up every attempt. The error is both a stall and an offline error, and its text
  // starts with the attempt count.
  backend->AddFaults("PUT", "/objects/*", {Fault::Stall(), Fault::Stall(), Fault::Stall(), Fault::Stall()});
  Event done = Outcome(Upload(Build()));
  ASSERT_TRUE(done.Err);
  EXPECT_EQ(done.Err.Text().rfind("PUT failed after 4 attempts: PUT: ", 0), 0u) << done.Err.Text();
  EXPECT_TRUE(Is(done.Err, httpclient::ErrStalled)) << done.Err.Text();
  EXPECT_TRUE(Is(done.Err, restapi::ErrOffline)) << done.Err.Text();
  EXPECT_EQ(done.Err.Text().find("sig="), std::string::npos) << done.Err.Text();
}

// An archive that can no longer be read whole fails as this machine's fault, not as an outage.
TEST_F(UploadWorkerTest, AnUnreadableArchiveIsNotAnOutage) {
  Start();
  BuiltArchive a = Build();
  // Cutting the file to half its recorded size makes the request body short.
  ASSERT_EQ(::truncate(a.ArchivePath.c_str(), a.ArchiveSizeBytes / 2), 0);
  Event done = Outcome(Upload(a));
  ASSERT_TRUE(done.Err);
  EXPECT_TRUE(Is(done.Err, httpclient::ErrRequestBody)) << done.Err.Text();
  EXPECT_FALSE(Is(done.Err, restapi::ErrOffline)) << done.Err.Text();
}

TEST_F(UploadWorkerTest, DeadlineAlreadyPastSendsNothing) {
  fakebackend::Options opts;
  opts.url_lifetime = 20s;  // the deadline is the expiry minus 30 s: already past
  Start(opts);
  BuiltArchive a = Build();
  // The worker sends no PUT and records no last check time.
  Event done = Outcome(Upload(a));
  EXPECT_EQ(Puts(), 0u);
  ASSERT_TRUE(done.Err);
  EXPECT_TRUE(Is(done.Err, ErrUploadURLExpired)) << done.Err.Text();
  EXPECT_NE(done.Err.Text().find("upload URL already expired before send"), std::string::npos);
  EXPECT_TRUE(recorder.Bumps().empty());
}

// The backend client's retries apply to the intent POST. A refusal (409, 422, 401) leaves the
// history id at 0 and ends as failed. 429 and four 503s end as retry. A 201 body that lacks a URL,
// lacks an expiry or has a past expiry passes its id (5, 6, 8) through to the event and ends as
// retry. None of these cases sends any PUT.
TEST_F(UploadWorkerTest, UnusableIntents) {
  Start();
  const std::string url = backend->url() + "objects/x?sig=1";
  using snapshot::UploadEnd;
  const Fault unavailable = Fault::Status(503);
  struct Case {
    const char* name;
    std::vector<Fault> intent;
    int64_t want_history_id;
    std::string want_text;
    UploadEnd want_end;  // whether the save is worth capturing again
  };
  const std::vector<Case> cases = {
      {"intent refused", {Fault::Status(409)}, 0, "createUpload: restapi: conflict", UploadEnd::kFailed},
      {"snapshot refused as invalid", {Fault::Status(422)}, 0, "createUpload: restapi: internal error",
       UploadEnd::kFailed},
      {"session refused", {Fault::Status(401)}, 0, "createUpload: restapi: auth required", UploadEnd::kFailed},
      {"backend overloaded", {Fault::Status(429)}, 0, "createUpload: restapi: internal error", UploadEnd::kRetry},
      {"backend down", {unavailable, unavailable, unavailable, unavailable}, 0,
       "createUpload: restapi: internal error", UploadEnd::kRetry},
      {"no upload_url", {Fault::Status(201, R"({"id":5,"status":"pending"})")}, 5,
       "server returned pending status but no upload_url", UploadEnd::kRetry},
      {"no expiry", {Fault::Status(201, R"({"id":6,"status":"pending","upload_url":")" + url + R"("})")}, 6,
       "createUpload response missing upload_expires_at", UploadEnd::kRetry},
      {"expired", {Fault::Status(201, R"({"id":8,"status":"pending","upload_url":")" + url +
                                           R"(","upload_expires_at":"2020-01-01T00:00:00Z"})")},
       8, "upload URL already expired before send: upload_expires_at 2020-01-01T00:00:00Z", UploadEnd::kRetry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend->AddFaults("POST", "/api/v1/save-history", c.intent);
    Event done = Outcome(Upload(Build()));
    EXPECT_EQ(done.HistoryID, c.want_history_id);
    EXPECT_EQ(done.Err.Text().rfind(c.want_text, 0), 0u) << done.Err.Text();
    EXPECT_EQ(LastEnd(), c.want_end);
  }
  EXPECT_EQ(Puts(), 0u);
}

// The stop cuts a transfer short: the save is not worth capturing again for it.
TEST_F(UploadWorkerTest, AnUploadCutShortByTheStopIsNotRetried) {
  Start();
  // The PUT is held for 60 s, and the test waits until the backend really holds it before
  // cancelling. The archive is queued directly, because Upload would block until the outcome.
  backend->AddFaults("PUT", "/objects/*", {Fault::Delay(60s)});
  BuiltArchive a = Build();
  ledger.Handed(a.Manifest.GameID, a.Manifest.SaveID, a.SnapshotID);
  queue.TrySend(a);
  ASSERT_TRUE(backend->WaitUntilDelayed(1, 30s));
  cancel();
  task.Join();
  EXPECT_EQ(LastEnd(), snapshot::UploadEnd::kFailed);
}

TEST_F(UploadWorkerTest, FailedArchivesAreKeptOnePerGameAndSave) {
  Start();
  // Every PUT is refused with 403. The third archive fails for the same game and save as the
  // first, so the first's file is deleted. Game 8's "main" is a separate key and keeps its own.
  std::vector<BuiltArchive> archives = {Build(7, "main"), Build(8, "main"), Build(7, "main")};
  for (const auto& a : archives) {
    backend->AddFaults("PUT", "/objects/*", {Fault::Status(403)});
    EXPECT_TRUE(Outcome(Upload(a)).Err);
  }
  EXPECT_FALSE(Exists(archives[0].ArchivePath));  // replaced by the later failure of the same save
  EXPECT_TRUE(Exists(archives[1].ArchivePath));   // another game's "main"
  EXPECT_TRUE(Exists(archives[2].ArchivePath));
}

TEST_F(UploadWorkerTest, ProgressWhileASlowTransferRuns) {
  // Progress ticks follow the fake clock, which the loop advances by 50 ms up to 3000 times, that
  // is 150 s of fake time. Each round sleeps 10 ms of real time in between. The archive is queued
  // without Upload, which would block until the delayed PUT finished.
  fake_clock = std::make_unique<FakeClock>(Time::Now());
  FakeClock& clock = *fake_clock;
  Start({}, &clock);
  backend->AddFaults("PUT", "/objects/*", {Fault::Delay(30s)});
  BuiltArchive a = Build();
  queue.TrySend(a);
  ASSERT_TRUE(backend->WaitUntilDelayed(1, 30s));
  // Time moves on while the object store holds the transfer: progress reports the bytes sent.
  std::optional<Event> progress;
  for (int i = 0; i < 3000 && !progress; ++i) {
    clock.Advance(50ms);
    while (auto ev = events.TryRecv()) {
      if (ev->Kind == kEventUploadProgress && ev->BytesUploaded > 0) progress = *ev;
    }
    if (!progress) std::this_thread::sleep_for(10ms);  // lets the transfer's tasks run
  }
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->BytesUploaded, a.ArchiveSizeBytes);
  EXPECT_EQ(progress->BytesTotal, a.ArchiveSizeBytes);
  EXPECT_EQ(progress->SnapshotID, a.SnapshotID);
}

TEST(ProgressIntervalTest, OnlyPositiveWholeNumbersCount) {
  struct Case {
    const char* value;
    std::chrono::milliseconds want;
  };
  // A leading "+" is accepted, as in "+40", which gives 40 ms. Empty, zero, negative, fractional
  // and suffixed values fall back to 5 s.
  for (const Case& c : {Case{"250", 250ms}, Case{"", 5s}, Case{"abc", 5s}, Case{"-5", 5s}, Case{"0", 5s},
                        Case{"1.5", 5s}, Case{"12ms", 5s}, Case{"+40", 40ms}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ProgressIntervalFromEnv([&](std::string_view) { return std::string(c.value); }), c.want);
  }
}

}  // namespace
}  // namespace vn::upload
