// The service through backend outages: down at start and back later, silent (accepts and never
// answers), and slow to renew a token. The backend runs in this process, so the test can stop it,
// serve the same port again, hold its answers or script its faults; vn-service and vn are the real
// programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "fakebackend/fake_backend.h"
#include "harness.h"
#include "httpclient/httpclient.h"

namespace vn::e2e {
namespace {

using namespace std::chrono_literals;
using fakebackend::Fault;

constexpr const char* kEmail = "player@example.com";  // the fake backend's user
constexpr const char* kPassword = "correct horse";
constexpr int64_t kGame = 10;                          // "Half Life" of the built-in catalog

class OutageE2E : public testing::Test {
 protected:
  OutageE2E() = default;
  explicit OutageE2E(fakebackend::Options options) : backend_(std::move(options)) {}

  void SetUp() override {
    ASSERT_FALSE(backend_.Start());
    home_.Set("VN_API_URL", backend_.url());
    save_dir_ = home_.Root() + "/data/halflife/saves";
    WriteFile(save_dir_ + "/slot1.sav", "level 1");
  }

  void TearDown() override {
    if (service_ && !service_->Wait(0ms)) {
      backend_.SetBlackHole(false);
      RunVn(home_, {"service", "stop", "--force"});
      service_->Wait();
    }
  }

  // Starts vn-service; false when it did not say "vn-service ready" within the harness's bound.
  bool StartService() {
    service_ = std::make_unique<Service>(home_);
    return service_->Start();
  }

  void StopService() {
    auto stop = RunVn(home_, {"service", "stop"});
    ASSERT_EQ(stop.status, 0) << stop.output;
    ASSERT_TRUE(service_->Wait().has_value());
    service_.reset();
  }

  // Signed in, with the game under monitoring; the service is stopped again.
  void SignInAndMonitorTheGame() {
    ASSERT_TRUE(StartService());
    auto login = LoginWithVn(home_, kEmail, kPassword);
    ASSERT_EQ(login.status, 0) << login.output;
    auto add = RunVn(home_, {"add-game", std::to_string(kGame)});
    ASSERT_EQ(add.status, 0) << add.output;
    StopService();
  }

  // What this test's service runs wrote to the log so far.
  std::string Log() const { return ReadFile(home_.LogFile()); }
  size_t Count(const std::string& text) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
  }

  size_t CompletedUploads() { return backend_.RequestsTo("POST", "/complete").size(); }

  // The tests' build of the service, which tries a failed upload again after 1 s (then 2, 4, ...),
  // signed in and monitoring the game, once an upload of the game's first capture is stored.
  void StartWithQuickRetries() {
    home_.Set("VN_TEST_SELF_HEAL_DELAY", "1s");
    service_ = std::make_unique<Service>(home_, VN_SERVICE_SEAMS_BIN);
    ASSERT_TRUE(service_->Start()) << Log();
    auto login = LoginWithVn(home_, kEmail, kPassword);
    ASSERT_EQ(login.status, 0) << login.output;
    auto add = RunVn(home_, {"add-game", std::to_string(kGame)});
    ASSERT_EQ(add.status, 0) << add.output;
    ASSERT_TRUE(WaitUntil([&] { return CompletedUploads() == 1; }, 120s)) << Log();
  }

  // The history ids of the save's completed entries, once the service's history shows `n` of them
  // and none of `gone`.
  std::vector<std::string> CompletedEntries(size_t n, const std::vector<std::string>& gone = {}) {
    std::vector<std::string> ids;
    std::string listed;
    const bool shown = WaitUntil([&] {
      auto list = RunVn(home_, {"--json", "save", "list", std::to_string(kGame), "main"});
      listed = list.output;
      ids.clear();
      // The failed tries' intents stay listed as pending, as the backend keeps them.
      for (const auto& e : LastJson(list.output).value("entries", nlohmann::json::array())) {
        if (e.value("status", "") == "HISTORY_ENTRY_STATUS_COMPLETED") ids.push_back(e.value("history_id", ""));
      }
      return ids.size() == n && std::ranges::none_of(gone, [&](const auto& id) { return std::ranges::count(ids, id); });
    });
    EXPECT_TRUE(shown) << listed;
    return ids;
  }

  // `vn game snapshot` of the save stores it, rather than answering "Already up to date.": its
  // upload is the `n`th that completes.
  void SnapshotStores(size_t n) {
    auto snap = RunVn(home_, {"game", "snapshot", std::to_string(kGame), "main"});
    EXPECT_EQ(snap.status, 0) << snap.output;
    EXPECT_NE(LastLine(snap.output), "Already up to date.") << snap.output;
    EXPECT_TRUE(WaitUntil([&] { return CompletedUploads() == n; }, 120s)) << Log();
  }

  // Deletes a history entry through the backend's own call, as the application on another machine
  // (or the web) does: this machine's service hears nothing of it.
  void DeleteElsewhere(const std::string& history_id) {
    httpclient::Request del;
    del.method = "DELETE";
    del.url = backend_.url() + "api/v1/save-history/" + history_id;
    del.headers.Add("Authorization", "Bearer " + backend_.IssueTokens().first);
    auto done = httpclient::Transport::New({})->Do(Background(), del);
    ASSERT_TRUE(done) << done.error().Text();
    ASSERT_EQ(done->status_code, 204) << done->body;
  }

  fakebackend::FakeBackend backend_;
  TempHome home_;
  std::string save_dir_;
  std::unique_ptr<Service> service_;
};

TEST_F(OutageE2E, ABackendDownAtStartIsMonitoredAndUploadedToOnceItIsBack) {
  ASSERT_NO_FATAL_FAILURE(SignInAndMonitorTheGame());
  const size_t uploads = CompletedUploads();
  const size_t built = Count("monitoring: re-prime end");
  const size_t batches = Count("monitoring: catalog refresh batch end");

  backend_.Stop();
  ASSERT_TRUE(StartService());
  // Down for the start's read and for one more attempt after it.
  ASSERT_TRUE(WaitUntil([&] { return Count("monitoring: re-prime: catalog read failed") >= 2; }, 60s)) << Log();
  auto status = RunVn(home_, {"auth", "status"});
  EXPECT_EQ(LastLine(status.output), "Logged in as player@example.com") << status.output;

  // Back on the same port: with no client call, the game is built, the catalog refresh that
  // waited for the backend runs, and a changed save goes up.
  ASSERT_FALSE(backend_.Start());
  EXPECT_TRUE(WaitUntil([&] { return Count("monitoring: re-prime end") > built; }, 120s)) << Log();
  EXPECT_TRUE(WaitUntil([&] { return Count("monitoring: catalog refresh batch end") > batches; }, 60s)) << Log();
  WriteFile(save_dir_ + "/slot1.sav", "level 2");
  EXPECT_TRUE(WaitUntil([&] { return CompletedUploads() > uploads; }, 120s)) << Log();
  auto games = RunVn(home_, {"--json", "game", "list"});
  EXPECT_NE(games.output.find("Half Life"), std::string::npos) << games.output;
}

// The object store answers every PUT with 503 for a while, as the game is put under monitoring.
// With no further change and no restart, the save is captured again by itself until its content
// is in the history. (The tests' build of vn-service waits 1 s before the first retry, where the
// released one waits 30 s.)
TEST_F(OutageE2E, AnUploadThatFailsIsTriedAgainByItself) {
  // Two uploads' worth of refusals: the first capture's and its first retry's.
  backend_.AddFaults("PUT", "/objects/*", std::vector<Fault>(8, Fault::Status(503)));
  ASSERT_NO_FATAL_FAILURE(StartWithQuickRetries());
  EXPECT_EQ(backend_.RequestsTo("PUT", "").size(), 9u);
  EXPECT_EQ(Count("snapshot: upload failed earlier; capturing the save again"), 2u) << Log();
  CompletedEntries(1);
}

// The user pauses the game and changes the save; a snapshot of it then fails to upload. Its retry
// comes due while the game is paused and waits; once the game resumes, with no further change, the
// change reaches the history by itself.
TEST_F(OutageE2E, AFailedUploadOfAPausedGameIsTriedAgainOnceItResumes) {
  ASSERT_NO_FATAL_FAILURE(StartWithQuickRetries());
  auto pause = RunVn(home_, {"game", "pause", std::to_string(kGame)});
  ASSERT_EQ(pause.status, 0) << pause.output;
  WriteFile(save_dir_ + "/slot1.sav", "level 2");
  backend_.AddFaults("PUT", "/objects/*", std::vector<Fault>(4, Fault::Status(503)));
  auto snap = RunVn(home_, {"game", "snapshot", std::to_string(kGame), "main"});
  EXPECT_NE(snap.status, 0) << snap.output;

  const std::string held = "snapshot: upload failed earlier; game paused, the save is captured once it resumes";
  const std::string captured = "snapshot: upload failed earlier; capturing the save again";
  ASSERT_TRUE(WaitUntil([&] { return Count(held) + Count(captured) > 0; }, 120s)) << Log();
  EXPECT_EQ(Count(captured), 0u) << Log();
  EXPECT_EQ(CompletedUploads(), 1u);

  auto resume = RunVn(home_, {"game", "resume", std::to_string(kGame)});
  ASSERT_EQ(resume.status, 0) << resume.output;
  EXPECT_TRUE(WaitUntil([&] { return CompletedUploads() == 2; }, 120s)) << Log();
  EXPECT_EQ(Count("monitoring: capturing a save held while the game was paused"), 1u) << Log();
  CompletedEntries(2);
}

// The user deletes the save's only history entry: a snapshot stores the unchanged save again. Deleted
// once more, and that snapshot's upload failing, its retry stores it by itself.
TEST_F(OutageE2E, ASaveWhoseHistoryIsDeletedIsStoredAgainEvenWhenItsUploadFails) {
  ASSERT_NO_FATAL_FAILURE(StartWithQuickRetries());
  auto delete_entry = [&](const std::string& id) {
    auto del = RunVn(home_, {"save", "delete", std::to_string(kGame), "main", id});
    ASSERT_EQ(del.status, 0) << del.output;
  };
  const auto first = CompletedEntries(1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(delete_entry(first[0]));
  SnapshotStores(2);
  const auto second = CompletedEntries(1, first);
  ASSERT_EQ(second.size(), 1u);

  ASSERT_NO_FATAL_FAILURE(delete_entry(second[0]));
  backend_.AddFaults("PUT", "/objects/*", std::vector<Fault>(4, Fault::Status(503)));
  auto snap = RunVn(home_, {"game", "snapshot", std::to_string(kGame), "main"});
  EXPECT_NE(snap.status, 0) << snap.output;
  EXPECT_TRUE(WaitUntil([&] { return CompletedUploads() == 3; }, 120s)) << Log();
  CompletedEntries(1, second);
}

// The save's only entry is deleted on another machine: a snapshot here stores the unchanged save
// again rather than trusting what this machine stored. Content the backend holds is still up to
// date.
TEST_F(OutageE2E, ASaveWhoseEntryIsDeletedElsewhereIsStoredAgain) {
  ASSERT_NO_FATAL_FAILURE(StartWithQuickRetries());
  const auto first = CompletedEntries(1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(DeleteElsewhere(first[0]));
  SnapshotStores(2);
  CompletedEntries(1, first);
  auto snap = RunVn(home_, {"game", "snapshot", std::to_string(kGame), "main"});
  EXPECT_EQ(LastLine(snap.output), "Already up to date.") << snap.output;
}

// The same deletion, then a sign-out and a sign-in: the new session does not trust what the last
// one stored.
TEST_F(OutageE2E, AfterANewSignInASaveWhoseEntryWasDeletedElsewhereIsStoredAgain) {
  ASSERT_NO_FATAL_FAILURE(StartWithQuickRetries());
  const auto first = CompletedEntries(1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(DeleteElsewhere(first[0]));
  auto logout = RunVn(home_, {"auth", "logout"});
  ASSERT_EQ(logout.status, 0) << logout.output;
  auto login = LoginWithVn(home_, kEmail, kPassword);
  ASSERT_EQ(login.status, 0) << login.output;
  CompletedEntries(0);  // read afresh from the backend
  SnapshotStores(2);
  CompletedEntries(1, first);
}

// What a snapshot answers comes from the history it reads afresh: an entry deleted elsewhere is gone
// from the history shown as soon as the snapshot has read it, and after a new sign-in, which
// forgets what the last session stored, an unchanged save that the backend holds is up to date.
TEST_F(OutageE2E, ASnapshotAnswersFromTheHistoryItReadsAfresh) {
  ASSERT_NO_FATAL_FAILURE(StartWithQuickRetries());
  const auto first = CompletedEntries(1);
  ASSERT_EQ(first.size(), 1u);
  WriteFile(save_dir_ + "/slot1.sav", "level 2");
  SnapshotStores(2);
  ASSERT_EQ(CompletedEntries(2).size(), 2u);

  ASSERT_NO_FATAL_FAILURE(DeleteElsewhere(first[0]));
  auto snap = RunVn(home_, {"game", "snapshot", std::to_string(kGame), "main"});
  EXPECT_EQ(LastLine(snap.output), "Already up to date.") << snap.output;
  auto list = RunVn(home_, {"--json", "save", "list", std::to_string(kGame), "main"});
  std::vector<std::string> listed;
  for (const auto& e : LastJson(list.output).value("entries", nlohmann::json::array())) {
    listed.push_back(e.value("history_id", ""));
  }
  EXPECT_EQ(listed.size(), 1u) << list.output;
  EXPECT_EQ(std::ranges::count(listed, first[0]), 0) << list.output;

  auto logout = RunVn(home_, {"auth", "logout"});
  ASSERT_EQ(logout.status, 0) << logout.output;
  auto login = LoginWithVn(home_, kEmail, kPassword);
  ASSERT_EQ(login.status, 0) << login.output;
  CompletedEntries(1);
  snap = RunVn(home_, {"game", "snapshot", std::to_string(kGame), "main"});
  EXPECT_EQ(LastLine(snap.output), "Already up to date.") << snap.output;
}

TEST_F(OutageE2E, ASilentBackendDoesNotHoldTheSocketBack) {
  ASSERT_NO_FATAL_FAILURE(SignInAndMonitorTheGame());
  const size_t built = Count("monitoring: re-prime end");

  // Every request is read and never answered: the start's reads give up within their budget.
  backend_.SetBlackHole(true);
  ASSERT_TRUE(StartService()) << Log();
  auto status = RunVn(home_, {"service", "status"});
  EXPECT_EQ(status.status, 0) << status.output;
  auto auth = RunVn(home_, {"auth", "status"});
  EXPECT_EQ(LastLine(auth.output), "Logged in as player@example.com") << auth.output;

  // Answering again, the backend gets the game built.
  backend_.SetBlackHole(false);
  EXPECT_TRUE(WaitUntil([&] { return Count("monitoring: re-prime end") > built; }, 120s)) << Log();
}

TEST_F(OutageE2E, CallsWaitForASlowTokenRefreshAndSucceed) {
  ASSERT_TRUE(StartService());
  auto login = LoginWithVn(home_, kEmail, kPassword);
  ASSERT_EQ(login.status, 0) << login.output;

  // The backend refuses the catalog read's token and takes 6 s to renew it.
  backend_.AddFaults("GET", "/api/v1/games", {Fault::Status(401)});
  backend_.AddFaults("POST", "/api/v1/token/refresh", {Fault::Delay(6000ms)});
  auto catalog = std::async(std::launch::async, [&] { return RunVn(home_, {"catalog", "list"}); });
  ASSERT_TRUE(backend_.WaitUntilDelayed(1, 60s));

  // While the refresh is in flight the user is still signed in, and a call that needs a signed-in
  // user waits for the refresh instead of failing.
  auto auth = RunVn(home_, {"auth", "status"});
  EXPECT_EQ(LastLine(auth.output), "Logged in as player@example.com") << auth.output;
  auto games = RunVn(home_, {"game", "list"});
  EXPECT_EQ(games.status, 0) << games.output;
  auto listed = catalog.get();
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find("Half Life"), std::string::npos) << listed.output;
}

TEST_F(OutageE2E, ARefreshAnsweredWithAServerFaultIsOffline) {
  ASSERT_TRUE(StartService());
  auto login = LoginWithVn(home_, kEmail, kPassword);
  ASSERT_EQ(login.status, 0) << login.output;

  for (int status : {502, 503, 429}) {
    SCOPED_TRACE(status);
    backend_.AddFaults("GET", "/api/v1/games", {Fault::Status(401)});
    backend_.AddFaults("POST", "/api/v1/token/refresh", {Fault::Status(status)});
    auto catalog = RunVn(home_, {"catalog", "list"});
    EXPECT_EQ(catalog.status, 7) << catalog.output;
    auto auth = RunVn(home_, {"auth", "status"});
    EXPECT_EQ(LastLine(auth.output), "Logged in as player@example.com") << auth.output;
  }
  // Out of reach altogether: offline too.
  backend_.Stop();
  auto catalog = RunVn(home_, {"catalog", "list"});
  EXPECT_EQ(catalog.status, 7) << catalog.output;
}

// Two games whose saves are captured a second after they change.
const char* const kTwoQuickGames = R"json([
  {"id": 15, "name": "First Quick", "description": null, "developer": null, "publisher": null,
   "deprecated": false, "debounce_seconds": 1, "genres": [], "tags": [], "platforms": ["linux"], "images": [],
   "external_services": [], "alternate_names": [], "links": [], "versions": [], "install_locations": [],
   "save_locations": [
     {"location_id": 150, "path": {"dir": "{LOCALAPPDATA}/first/saves"}, "platform": ["linux"],
      "save_layout": {"discover": "singleton", "payload": ["subtree"]},
      "save_layout_id": 250, "save_layout_name": "whole folder", "save_layout_version": 1}]},
  {"id": 16, "name": "Second Quick", "description": null, "developer": null, "publisher": null,
   "deprecated": false, "debounce_seconds": 1, "genres": [], "tags": [], "platforms": ["linux"], "images": [],
   "external_services": [], "alternate_names": [], "links": [], "versions": [], "install_locations": [],
   "save_locations": [
     {"location_id": 160, "path": {"dir": "{LOCALAPPDATA}/second/saves"}, "platform": ["linux"],
      "save_layout": {"discover": "singleton", "payload": ["subtree"]},
      "save_layout_id": 260, "save_layout_name": "whole folder", "save_layout_version": 1}]}
])json";

class TwoGamesE2E : public OutageE2E {
 protected:
  TwoGamesE2E() : OutageE2E(fakebackend::Options{.catalog_json = kTwoQuickGames}) {}

  std::string SaveFile(int64_t game) const {
    return home_.Root() + (game == 15 ? "/data/first/saves/slot.sav" : "/data/second/saves/slot.sav");
  }
  // Whether the history the service shows holds a completed entry of the game's save.
  bool Listed(int64_t game) {
    auto list = RunVn(home_, {"--json", "save", "list", std::to_string(game), "main"});
    for (const auto& e : LastJson(list.output).value("entries", nlohmann::json::array())) {
      if (e.value("status", "") == "HISTORY_ENTRY_STATUS_COMPLETED") return true;
    }
    return false;
  }
};

// The backend takes longer to answer a read of the history than the service waits for any answer.
// A snapshot the user asks for waits on that read; another game's change is captured and stored
// meanwhile, at its debounce, and the snapshot still ends with an answer.
TEST_F(TwoGamesE2E, ASnapshotWaitingOnASlowHistoryHoldsUpNoOtherCapture) {
  WriteFile(SaveFile(15), "first, level 1");
  WriteFile(SaveFile(16), "second, level 1");
  ASSERT_TRUE(StartService()) << Log();
  auto login = LoginWithVn(home_, kEmail, kPassword);
  ASSERT_EQ(login.status, 0) << login.output;
  for (int64_t game : {15, 16}) {
    auto add = RunVn(home_, {"add-game", std::to_string(game)});
    ASSERT_EQ(add.status, 0) << add.output;
  }
  ASSERT_TRUE(WaitUntil([&] { return CompletedUploads() == 2; }, 120s)) << Log();
  ASSERT_TRUE(WaitUntil([&] { return Listed(15) && Listed(16); }, 120s)) << Log();

  // Every read of the history is held from now on, past the service's time-outs.
  backend_.AddFaults("GET", "/api/v1/save-history", std::vector<Fault>(50, Fault::Delay(10min)));
  auto snap = std::async(std::launch::async, [&] { return RunVn(home_, {"game", "snapshot", "15", "main"}); });
  const bool asked = backend_.WaitUntilDelayed(1, 60s);
  if (asked) WriteFile(SaveFile(16), "second, level 2");
  const bool stored = asked && WaitUntil([&] { return CompletedUploads() == 3; });
  auto answered = snap.get();
  backend_.ClearFaults();
  backend_.ReleaseDelayed();
  ASSERT_TRUE(asked) << "the snapshot never read the history\n" << Log();
  EXPECT_TRUE(stored) << "the second game's change waited for the first game's snapshot\n" << Log();
  EXPECT_EQ(answered.status, 0) << answered.output;
  EXPECT_NE(LastLine(answered.output).find("Snapshot created"), std::string::npos) << answered.output;
}

}  // namespace
}  // namespace vn::e2e
