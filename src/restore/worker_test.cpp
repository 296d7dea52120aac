/*
 * Tests the restore worker end to end against a fake backend. SetUp captures a real save tree,
 * uploads it through the real upload worker to get a history entry and snapshot id, then lays down
 * a different current save under dest. Each test builds a Worker from Config(), whose engine hooks
 * record their calls in order in `calls`, runs one restore, and compares the destination with
 * either the captured tree (success) or the tree from before the restore (refusal). Failures are
 * injected as backend faults, a corrupted stored object or request fields, and each case checks
 * the error's kind and text as well as the folder around the destination.
 */
#include "restore/worker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "base/task.h"
#include "base/testutil.h"
#include "fakebackend/fake_backend.h"
#include "snapshot/build.h"
#include "snapshot/test_tree.h"
#include "upload/upload.h"

namespace vn::restore {
namespace {

using namespace std::chrono_literals;
using fakebackend::Fault;
namespace fs = std::filesystem;

// Every file and folder below `root`, relative, with file contents.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  // Keys are paths relative to `root`, so trees under different parents compare equal when their
  // contents match.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    // Folders map to "<dir>", so an empty folder such as Profile1/empty/ still shows up and must
    // survive the round trip.
    out[rel] = e.is_directory() ? "<dir>" : *ReadFile(e.path().string());
  }
  return out;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  // Only direct entries are listed, and they are sorted so comparisons do not depend on the
  // directory iteration order; tests use this to see that nothing but Profile1 remains beside the
  // destination.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A save captured and uploaded through the real workers to the fake backend, then restored.
class RestoreWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(backend.Start());
    client = *restapi::NewGeneratedClient(backend.url(), "vn-test", "1");
    std::string token = backend.IssueTokens().first;
    client->SetTokenHook([token] { return token; });

    // Capture and upload Profile1.
    snapshot::testing::MakeTree(tmp / "game", {"Profile1/slot1.sav=level 42", "Profile1/maps/a.map=AAAA",
                                               "Profile1/empty/", "Profile1/opts.ini=vsync=1"});
    snapshot::SnapshotRequest req;
    req.GameID = 7;
    req.SaveID = "p1";
    req.MonitoredLocation = tmp / "game/Profile1";
    // The archive is built in its own cache folder from the monitored location, and a missing
    // archive path fails SetUp before any upload.
    auto built = snapshot::BuildSnapshot(Background(), tmp / "cache", req);
    ASSERT_TRUE(built && !built->ArchivePath.empty());
    snapshot_id = built->SnapshotID;
    // The source tree as captured is what a successful restore must reproduce, byte for byte and
    // folder for folder.
    captured = Tree(tmp / "game/Profile1");

    Chan<snapshot::BuiltArchive> uploads(4);
    Chan<upload::Event> upload_events(64);
    upload::Worker uploader({.UploadReqs = uploads, .Client = client, .Events = upload_events});
    auto [uctx, ucancel] = WithCancel(Background());
    Task t = Go("upload-worker", [&, uctx = uctx] { uploader.Run(uctx); });
    uploads.TrySend(*built);
    // Waits up to 60 s for each event and skips every kind but the history entry update, whose
    // HistoryID becomes the entry that Request() restores.
    for (;;) {
      auto ev = upload_events.RecvFor(Background(), 60s);
      ASSERT_TRUE(ev);
      if (ev->Kind != upload::kEventHistoryEntryUpdated) continue;
      ASSERT_FALSE(ev->Err) << ev->Err.Text();
      history_id = ev->HistoryID;
      break;
    }
    // Cancelling and joining here ensures the uploader has stopped before any test body runs.
    ucancel();
    t.Join();

    // The user's current save, which the restore replaces.
    snapshot::testing::MakeTree(tmp / "dest", {"Profile1/slot1.sav=level 3", "Profile1/new.sav=later"});
    before = Tree(tmp / "dest/Profile1");
  }

  WorkerConfig Config() {
    WorkerConfig cfg;
    cfg.Client = client;
    cfg.JournalPath = tmp / "restore-journal.json";
    // Each hook appends to `calls` through `this`, so the order of engine calls is checked, and
    // root_health can be changed by a test before it restores.
    cfg.Engine.RootHealth = [this](int64_t, const std::string&) {
      calls.push_back("health");
      return root_health;
    };
    cfg.Engine.AddInProgress = [this](int64_t g, const std::string& s) { calls.push_back("add " + std::to_string(g) + " " + s); };
    cfg.Engine.RemoveInProgress = [this](int64_t, const std::string&) { calls.push_back("remove"); };
    cfg.Engine.PauseRoot = [this](int64_t, const std::string&) {
      calls.push_back("pause");
      // The round trip still succeeds with this failing pause, so an error from PauseRoot does not
      // stop a restore.
      return Error::New("not watched");  // only logged
    };
    cfg.Engine.ResumeRoot = [this](int64_t, const std::string&) {
      calls.push_back("resume");
      return kOk;
    };
    return cfg;
  }

  RestoreRequest Request() {
    RestoreRequest r;
    r.OpID = "op-1";
    r.GameID = 7;
    r.SaveID = "p1";
    r.HistoryID = history_id;
    r.SnapshotID = snapshot_id;
    r.DestinationPath = tmp / "dest/Profile1";
    return r;
  }

  Error Restore(const RestoreRequest& r) {
    // A new Worker for each restore, so every call starts idle and with the fixture's current
    // hooks.
    Worker w(Config());
    return w.DoRestore(Background(), r);
  }

  // The destination is as it was and nothing of the restore is left beside it.
  void ExpectUntouched() {
    EXPECT_EQ(Tree(tmp / "dest/Profile1"), before);
    EXPECT_EQ(Names(tmp / "dest"), std::vector<std::string>{"Profile1"});
  }

  testutil::TempDir tmp{"vn-restore-worker"};
  fakebackend::FakeBackend backend;
  std::shared_ptr<restapi::ClientIface> client;
  std::string snapshot_id;
  int64_t history_id = 0;
  std::map<std::string, std::string> captured, before;
  std::vector<std::string> calls;
  std::string root_health = "ok";
};

TEST_F(RestoreWorkerTest, RoundTripRestoresIdenticalBytes) {
  Chan<RestoreRequest> reqs(4);
  Chan<Event> events(64);
  WorkerConfig cfg = Config();
  cfg.RestoreReqs = reqs;
  cfg.Events = events;
  Worker w(std::move(cfg));
  auto [ctx, cancel] = WithCancel(Background());
  // Goes through Run rather than DoRestore, so the event the loop reports is checked as well.
  Task t = Go("restore-worker", [&, ctx = ctx] { w.Run(ctx); });
  reqs.TrySend(Request());
  auto ev = events.RecvFor(Background(), 60s);
  // Cancelling only after the first event arrives; Run returns once the context ends, so Join does
  // not hang.
  cancel();
  t.Join();

  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Kind, kEventSaveUpdated);
  EXPECT_FALSE(ev->Err) << ev->Err.Text();
  EXPECT_EQ(ev->HistoryID, history_id);
  EXPECT_EQ(ev->RestoredPath, tmp / "dest/Profile1");
  EXPECT_EQ(Tree(tmp / "dest/Profile1"), captured);
  EXPECT_EQ(Names(tmp / "dest"), std::vector<std::string>{"Profile1"});
  // Health is asked before the save is held as in progress, and the root is resumed before the
  // save is released.
  EXPECT_EQ(calls, (std::vector<std::string>{"health", "add 7 p1", "pause", "resume", "remove"}));
}

TEST_F(RestoreWorkerTest, RefusedArchivesLeaveTheDestinationUntouched) {
  // A byte flipped in storage: the frame's checksum no longer matches.
  std::string stored = *backend.StoredObject(history_id);
  // One bit of the middle byte is changed and the result is written back through a presigned PUT
  // valid for 60 s, so the stored object no longer matches its checksum.
  stored[stored.size() / 2] ^= 0x20;
  httpclient::Request put;
  put.method = "PUT";
  put.url = backend.PresignedURL(history_id, "PUT", Time::Now().unix_seconds + 60);
  put.body = httpclient::Body::FromString(stored);
  auto r = restapi::S3SharedTransport()->Do(Background(), put);
  ASSERT_TRUE(r && r->status_code == 200);

  Error err = Restore(Request());
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrInvalidArchive)) << err.Text();
  ExpectUntouched();
  // Only "health" was called, so the archive is refused before the engine is told a restore is
  // under way.
  EXPECT_EQ(calls, std::vector<std::string>{"health"});  // the engine never heard of it
}

TEST_F(RestoreWorkerTest, ExpectedSnapshotIdMustMatchTheManifest) {
  RestoreRequest r = Request();
  // An id of the right length that is not the uploaded snapshot's, so only the manifest comparison
  // can reject it.
  r.SnapshotID = std::string(64, '0');
  Error err = Restore(r);
  EXPECT_TRUE(Is(err, ErrSnapshotMismatch)) << err.Text();
  ExpectUntouched();
}

TEST_F(RestoreWorkerTest, DownloadFailures) {
  const std::string download = "/api/v1/save-history/" + std::to_string(history_id) + "/download";
  // Formats a time `seconds` from now; a negative value gives a time already past.
  auto in = [](int seconds) { return FormatFileTime(Time::Now().Add(std::chrono::seconds(seconds))); };
  // A real, working GET URL for the stored archive, valid for 600 s, so only the expiry field
  // decides these cases.
  const std::string object = backend.PresignedURL(history_id, "GET", Time::Now().unix_seconds + 600);
  // An intent that never got its object: a valid URL whose object is missing.
  restapi::CreateUploadRequest other;
  other.GameID = 7;
  other.SaveID = "p2";
  other.SnapshotID = std::string(64, 'c');
  auto intent = client->CreateUpload(Background(), other);
  ASSERT_TRUE(intent);
  const std::string missing = backend.PresignedURL(intent->ID, "GET", Time::Now().unix_seconds + 600);
  struct Case {
    const char* name;
    std::optional<Fault> answer;
    std::string want_prefix;
    Error want_is;
  };
  const std::vector<Case> cases = {
      {"unknown history entry", Fault::Status(404), "get download URL: ", restapi::ErrNotFound},
      {"no expiry", Fault::Status(200, R"({"download_url":")" + object + R"("})"), "", ErrNoDownloadExpiry},
      {"expired", Fault::Status(200, R"({"download_url":")" + object + R"(","expires_at":")" + in(-5) + R"("})"),
       "restore: download URL already expired before send: expires_at ", ErrDownloadURLExpired},
      // Less than the 30 s margin left counts as expired: nothing is sent.
      {"expires within 30 s", Fault::Status(200, R"({"download_url":")" + object + R"(","expires_at":")" + in(20) + R"("})"),
       "restore: download URL already expired before send: expires_at ", ErrDownloadURLExpired},
      {"object missing", Fault::Status(200, R"({"download_url":")" + missing + R"(","expires_at":")" + in(600) + R"("})"),
       "download archive: unexpected HTTP status 404", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend.ClearRequests();
    // One fault answers the next request for the download URL, so each case sees its own answer.
    backend.AddFaults("GET", download, {*c.answer});
    calls.clear();
    Error err = Restore(Request());
    ASSERT_TRUE(err);
    // rfind(prefix, 0) == 0 is a starts-with test; the empty prefix of the "no expiry" case always
    // matches.
    EXPECT_EQ(err.Text().rfind(c.want_prefix, 0), 0u) << err.Text();
    if (c.want_is) EXPECT_TRUE(Is(err, c.want_is)) << err.Text();
    // The presigned URL's query must not appear in any error text.
    EXPECT_EQ(err.Text().find("sig="), std::string::npos) << err.Text();
    ExpectUntouched();
    // For every case but the missing object, exactly one GET reaches the backend, so no archive
    // fetch is attempted.
    if (std::string(c.name) != "object missing") EXPECT_TRUE(backend.RequestsTo("GET", "").size() == 1u);
  }
}

TEST_F(RestoreWorkerTest, AStalledDownloadFailsAsOffline) {
  httpclient::TransportOptions opts = restapi::S3TransportOptions();
  // With a 500 ms stall timeout the transport gives up on the stalled read quickly.
  opts.stall_timeout = 500ms;
  WorkerConfig cfg = Config();
  cfg.HTTPClient = httpclient::Transport::New(opts);
  // Only reads under /objects/ stall; the download URL itself is still answered normally.
  backend.AddFaults("GET", "/objects/*", {Fault::Stall()});
  Worker w(std::move(cfg));
  Error err = w.DoRestore(Background(), Request());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("download archive: HTTP GET: ", 0), 0u) << err.Text();
  EXPECT_TRUE(Is(err, httpclient::ErrStalled)) << err.Text();
  // The stall is reported as both a stall and an outage, so it maps as offline.
  EXPECT_TRUE(Is(err, restapi::ErrOffline)) << err.Text();
  EXPECT_EQ(err.Text().find("sig="), std::string::npos) << err.Text();
  ExpectUntouched();
}

// Sees what the journal says when the download starts, then downloads.
class JournalAtDownload : public httpclient::Doer {
 public:
  explicit JournalAtDownload(std::string journal) : journal_(std::move(journal)) {}
  Result<httpclient::Response> Do(const Context& ctx, const httpclient::Request& req) override {
    seen = ReadFile(journal_).value_or("<none>");
    return restapi::S3SharedTransport()->Do(ctx, req);
  }
  std::string seen;

 private:
  std::string journal_;
};

TEST_F(RestoreWorkerTest, TheJournalNamesTheStagingFolderBeforeTheDownload) {
  WorkerConfig cfg = Config();
  auto doer = std::make_shared<JournalAtDownload>(cfg.JournalPath);
  cfg.HTTPClient = doer;
  Worker w(std::move(cfg));
  ASSERT_FALSE(w.DoRestore(Background(), Request()));
  // Parsing without exceptions gives a discarded value on bad text, which then fails the is_object
  // check.
  auto file = nlohmann::json::parse(doer->seen, nullptr, false);
  ASSERT_TRUE(file.is_object() && file["restores"].size() == 1u) << doer->seen;
  auto doc = file["restores"][0];
  EXPECT_EQ(doc["destinations"], nlohmann::json::array({tmp / "dest/Profile1"}));
  // While the download runs, the staging folder sits beside the destination under a vn-restore-
  // name, and the restore is not yet committed.
  EXPECT_TRUE(doc["staging"].get<std::string>().starts_with(tmp / "dest/vn-restore-")) << doer->seen;
  EXPECT_EQ(doc["committed"], false);
  // After a successful restore the journal file is gone and the staging folder has been removed.
  EXPECT_FALSE(Exists(tmp / "restore-journal.json"));
  EXPECT_EQ(Names(tmp / "dest"), std::vector<std::string>{"Profile1"});
}

// The entry's archive size caps the download; a smaller size than the object's refuses it.
TEST_F(RestoreWorkerTest, TheDownloadStopsAtTheEntrysArchiveSize) {
  const int64_t stored = static_cast<int64_t>(backend.StoredObject(history_id)->size());
  RestoreRequest r = Request();
  // One byte below the stored size: the download stops there and the archive is refused as
  // invalid.
  r.ArchiveSizeBytes = stored - 1;
  Error err = Restore(r);
  ASSERT_TRUE(Is(err, ErrInvalidArchive)) << err.Text();
  EXPECT_NE(err.Text().find("archive larger than " + std::to_string(stored - 1) + " bytes"), std::string::npos)
      << err.Text();
  ExpectUntouched();
  // At exactly the stored size the restore succeeds, so the cap allows a download of exactly that
  // many bytes.
  r.ArchiveSizeBytes = stored;
  ASSERT_FALSE(Restore(r));
  EXPECT_EQ(Tree(tmp / "dest/Profile1"), captured);
}

// A history entry comes back only as the save whose history holds it. When the request does not
// know the entry's snapshot, the backend's history tells, before anything is downloaded.
TEST_F(RestoreWorkerTest, AnEntryOfAnotherSaveIsNotFound) {
  struct Case {
    const char* name;
    int64_t game;
    std::string history_save;
    bool found;
  } cases[] = {
      {"another save's entry", 7, "p2", false},
      {"another game's entry", 8, "p1", false},
      {"its own save's entry", 7, "p1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreRequest r = Request();
    r.GameID = c.game;
    r.HistorySaveID = c.history_save;
    // Without a snapshot id, the worker must find the entry in the backend's history of
    // HistorySaveID for the given game.
    r.SnapshotID.clear();
    backend.ClearRequests();
    Error err = Restore(r);
    if (c.found) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(Tree(tmp / "dest/Profile1"), captured);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, restapi::ErrNotFound)) << err.Text();
    EXPECT_EQ(err.Text(), Sprintf("history entry %d is not in the history of save %q of game %d: restapi: not found",
                                  history_id, c.history_save, c.game));
    // A refused entry must cost no archive download: no GET may reach an /objects/ path.
    for (const auto& req : backend.RequestsTo("GET", "")) {
      EXPECT_EQ(req.path.find("/objects/"), std::string::npos) << "the archive was downloaded";
    }
    ExpectUntouched();
  }
}

TEST_F(RestoreWorkerTest, MissingRootNeedsForce) {
  root_health = "missing";
  EXPECT_EQ(Restore(Request()).Text(), "restore: save root is missing");
  ExpectUntouched();
  RestoreRequest forced = Request();
  forced.Force = true;
  calls.clear();
  EXPECT_FALSE(Restore(forced));
  EXPECT_EQ(Tree(tmp / "dest/Profile1"), captured);
  // With Force the health check is skipped, so the first call is the save being held as in
  // progress.
  EXPECT_EQ(calls.front(), "add 7 p1");  // the root's health was not asked
}

}  // namespace
}  // namespace vn::restore
