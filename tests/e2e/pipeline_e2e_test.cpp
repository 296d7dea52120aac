// The backup pipeline of a running vn-service, seen from a client on its socket: sign-in, a
// manual snapshot through its stages, a restore, and stops that interrupt work.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "harness.h"
#include "vn/client/v2/vn.grpc.pb.h"

namespace vn::e2e {
namespace {

namespace v2 = client::v2;
using namespace std::chrono_literals;

constexpr int64_t kGame = 10;      // a game of the fake backend's built-in catalog
constexpr int64_t kFarmGame = 20;  // the catalog's game with a "dirs" layout

// A client of the service's socket in a home.
class Socket {
 public:
  explicit Socket(const TempHome& home) {
    // A channel of its own: a connection shared with an earlier channel to the same path could
    // still be waiting out its reconnect delay after that service was killed.
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    stub_ = v2::Varnel::NewStub(
        grpc::CreateCustomChannel("unix:" + home.SocketPath(), grpc::InsecureChannelCredentials(), args));
  }

  template <typename Req, typename Resp>
  grpc::Status Call(grpc::Status (v2::Varnel::Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                    const Req& req, Resp* resp) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kBound);
    return (stub_.get()->*method)(&ctx, req, resp);
  }

  v2::Varnel::Stub& Stub() { return *stub_; }

 private:
  std::unique_ptr<v2::Varnel::Stub> stub_;
};

// Every event the stream delivers, collected by a thread of its own.
class EventLog {
 public:
  explicit EventLog(Socket& socket) {
    reader_ = socket.Stub().WatchEvents(&ctx_, v2::WatchEventsRequest());
    // The service answers the stream's metadata once the watcher is registered. The reader allows
    // one operation at a time, so this wait comes before the reading thread starts.
    reader_->WaitForInitialMetadata();
    thread_ = std::thread([this] {
      v2::Event ev;
      while (reader_->Read(&ev)) {
        std::lock_guard lock(mu_);
        events_.push_back(ev);
      }
      ended_ = true;
    });
  }
  ~EventLog() {
    ctx_.TryCancel();
    thread_.join();
  }

  std::vector<v2::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool Ended() const { return ended_; }

  // The updates of one operation, in the order they came.
  std::vector<v2::Operation> Updates(const std::string& op_id) const {
    std::vector<v2::Operation> out;
    for (const auto& ev : Events()) {
      if (ev.event_type() == v2::EVENT_TYPE_OPERATION_UPDATED && ev.operation().op_id() == op_id) {
        out.push_back(ev.operation());
      }
    }
    return out;
  }
  // Waits for the operation's terminal update and returns it.
  std::optional<v2::Operation> Outcome(const std::string& op_id) const {
    std::optional<v2::Operation> last;
    WaitUntil([&] {
      for (const auto& op : Updates(op_id)) {
        if (op.state() == v2::OPERATION_STATE_COMPLETED || op.state() == v2::OPERATION_STATE_FAILED) last = op;
      }
      return last.has_value();
    });
    return last;
  }

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<v2::Event>> reader_;
  mutable std::mutex mu_;
  std::vector<v2::Event> events_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

// Every entry below `root` but the folders of `skip`, by path: its type and its bytes (a link's
// target), so that any change to a file, a folder or a link shows.
std::map<std::string, std::string> Entries(const std::string& root, const std::vector<std::string>& skip = {}) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string p = it->path().string();
    if (std::find(skip.begin(), skip.end(), p) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    const auto st = it->symlink_status(ec);
    if (ec) {  // gone meanwhile: what is there shows in the next walk
      ec.clear();
      continue;
    }
    std::string& entry = out[p.substr(root.size())];
    if (fs::is_symlink(st)) {
      entry = "link " + fs::read_symlink(p, ec).string();
    } else if (fs::is_directory(st)) {
      entry = "folder";
    } else if (fs::is_regular_file(st)) {
      entry = "file " + ReadFile(p);
    } else {
      entry = "other";
    }
  }
  if (ec) out["(walk failed)"] = ec.message();
  return out;
}

// The paths whose entries differ between `a` and `b`, one a line; empty when none does.
std::string Changed(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [p, e] : a) {
    auto it = b.find(p);
    if (it == b.end()) {
      out += "removed " + p + "\n";
    } else if (it->second != e) {
      out += "changed " + p + "\n";
    }
  }
  for (const auto& [p, e] : b) {
    if (!a.contains(p)) out += "added " + p + "\n";
  }
  return out;
}

class PipelineE2E : public testing::Test {
 protected:
  void SetUp() override {
    home_.Set("VN_API_URL", backend_.URL());
    save_dir_ = home_.Root() + "/data/halflife/saves";  // the catalog location of the game
    save_file_ = save_dir_ + "/slot1.sav";
    WriteFile(save_file_, "level 1");
  }

  void SignIn(Socket& socket) {
    v2::LoginRequest login;
    login.set_email("player@example.com");
    login.set_password("correct horse");
    v2::LoginResponse signed_in;
    auto st = socket.Call(&v2::Varnel::Stub::Login, login, &signed_in);
    EXPECT_TRUE(st.ok()) << st.error_message();
  }

  // Signs in over the socket, puts the game under monitoring with `vn` and returns its save id.
  std::string SignInAndMonitor(Socket& socket) {
    SignIn(socket);
    auto add = RunVn(home_, {"add-game", std::to_string(kGame), "--save-dir=" + save_dir_});
    EXPECT_EQ(add.status, 0) << add.output;
    std::string save_id;
    WaitUntil([&] {
      v2::GetMonitoredGameRequest req;
      req.set_game_id(kGame);
      v2::GetMonitoredGameResponse resp;
      if (!socket.Call(&v2::Varnel::Stub::GetMonitoredGame, req, &resp).ok()) return false;
      if (resp.game().saves().empty()) return false;
      save_id = resp.game().saves(0).save_id();
      return true;
    });
    EXPECT_FALSE(save_id.empty()) << "the game's save never showed up";
    return save_id;
  }

  // Valley Farm's "dirs" root with two farms, signed in and under monitoring; returns the history
  // id of a snapshot of FarmB taken with its first content.
  int64_t MonitorFarmsAndSnapshotFarmB(Socket& socket, EventLog& events) {
    WriteFile(farms_ + "/FarmA/data.dat", "A1");
    WriteFile(farms_ + "/FarmB/data.dat", "B1");
    WriteFile(farms_ + "/FarmB/sub/s.dat", "S1");
    SignIn(socket);
    // The catalog's location of the farms (a "dirs" matcher) has no protocol form for vn to
    // resolve: the client names the folder, as the desktop application does.
    v2::MonitorGameRequest monitor;
    monitor.set_game_id(kFarmGame);
    auto* loc = monitor.mutable_spec()->mutable_location()->mutable_use();
    loc->set_kind("canonical");
    loc->set_id(101);
    monitor.mutable_spec()->mutable_location()->set_resolved_path(farms_);
    auto* layout = monitor.mutable_spec()->mutable_layout()->mutable_use();
    layout->set_kind("canonical");
    layout->set_id(201);
    layout->set_version(3);
    v2::MonitorGameResponse monitored;
    auto added = socket.Call(&v2::Varnel::Stub::MonitorGame, monitor, &monitored);
    EXPECT_TRUE(added.ok()) << added.error_message();
    EXPECT_EQ(monitored.state().monitored_path(), farms_);
    EXPECT_TRUE(WaitUntil([&] {
      v2::GetMonitoredGameRequest req;
      req.set_game_id(kFarmGame);
      v2::GetMonitoredGameResponse resp;
      return socket.Call(&v2::Varnel::Stub::GetMonitoredGame, req, &resp).ok() && resp.game().saves_size() == 2;
    })) << "the farms never showed up";
    v2::Operation snap;
    auto st = Snapshot(socket, "FarmB", &snap, kFarmGame);
    EXPECT_TRUE(st.ok()) << st.error_message();
    auto done = events.Outcome(snap.op_id());
    EXPECT_TRUE(done && done->state() == v2::OPERATION_STATE_COMPLETED) << LogTail();
    return done ? done->snapshot_result().history_id() : 0;
  }

  // Every file below the farms' root with its content; folders end in "/".
  std::map<std::string, std::string> Farms() const {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(farms_)) {
      std::string rel = std::filesystem::relative(e.path(), farms_).string();
      if (e.is_directory()) {
        out[rel + "/"] = "";
      } else {
        out[rel] = ReadFile(e.path().string());
      }
    }
    return out;
  }

  grpc::Status Snapshot(Socket& socket, const std::string& save_id, v2::Operation* op, int64_t game = kGame) {
    v2::CreateSnapshotRequest req;
    req.set_game_id(game);
    req.set_save_id(save_id);
    return socket.Call(&v2::Varnel::Stub::CreateSnapshot, req, op);
  }

  grpc::Status Restore(Socket& socket, const std::string& save_id, int64_t history_id, v2::Operation* op,
                       std::optional<std::string> destination = std::nullopt, int64_t game = kGame) {
    v2::RestoreSnapshotRequest req;
    req.set_game_id(game);
    req.set_save_id(save_id);
    req.set_history_id(history_id);
    if (destination) req.set_destination_path(*destination);
    return socket.Call(&v2::Varnel::Stub::RestoreSnapshot, req, op);
  }

  // Scripts the fake backend to hold the next `method` request to object storage for `ms`.
  void HoldObjects(const std::string& method, int ms = 60000) {
    auto r = RunProgram(home_, "/usr/bin/curl",
                        {"-sf", "-X", "POST", "-d",
                         R"({"method":")" + method + R"(","path":"/objects/*","faults":[{"delay_ms":)" + std::to_string(ms) + "}]}",
                         backend_.URL() + "_fake/faults"});
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // Scripts the fake backend to answer the next `count` `method` requests to `path` with `status`.
  void FailRequests(const std::string& method, const std::string& path, int status, int count) {
    std::string faults;
    for (int i = 0; i < count; ++i) faults += (i ? "," : "") + std::string(R"({"status":)") + std::to_string(status) + "}";
    auto r = RunProgram(home_, "/usr/bin/curl",
                        {"-sf", "-X", "POST", "-d",
                         R"({"method":")" + method + R"(","path":")" + path + R"(","faults":[)" + faults + "]}",
                         backend_.URL() + "_fake/faults"});
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // How many archives the fake backend has handed out so far.
  int Downloads() {
    auto r = RunProgram(home_, "/usr/bin/curl", {"-sf", backend_.URL() + "_fake/requests"});
    const auto doc = nlohmann::json::parse(r.output, nullptr, false);
    if (!doc.is_array()) return -1;
    int n = 0;
    for (const auto& req : doc) {
      if (req.value("method", "") == "GET" && req.value("path", "").find("/objects/") != std::string::npos) ++n;
    }
    return n;
  }
  bool WaitUntilHeld() {
    return WaitUntil([&] {
      auto r = RunProgram(home_, "/usr/bin/curl", {"-sf", backend_.URL() + "_fake/delayed"});
      return r.status == 0 && r.output.find("\"delayed\":0") == std::string::npos;
    });
  }

  // The end of the service's log, for failure messages.
  std::string LogTail() const {
    const std::string log = ReadFile(home_.LogFile());
    return log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }

  FakeBackend backend_;
  TempHome home_;
  std::string save_dir_, save_file_;
  // The catalog location of Valley Farm ({APPDATA}/ValleyFarm/Saves), one folder per farm.
  const std::string farms_ = home_.Root() + "/config/ValleyFarm/Saves";
};

TEST_F(PipelineE2E, SignInSnapshotJoinAndRestoreOverTheSocket) {
  home_.Set("VN_LOG_LEVEL", "trace");  // the most the logs ever say, to look for secrets in
  Service svc(home_);
  ASSERT_TRUE(svc.Start()) << svc.Stderr();
  Socket socket(home_);
  EventLog events(socket);
  const std::string save_id = SignInAndMonitor(socket);
  ASSERT_FALSE(save_id.empty());

  auto events_now = events.Events();
  auto auth = std::find_if(events_now.begin(), events_now.end(),
                           [](const v2::Event& e) { return e.event_type() == v2::EVENT_TYPE_AUTH_CHANGED; });
  ASSERT_NE(auth, events_now.end()) << "signing in sent no AUTH_CHANGED";
  EXPECT_TRUE(auth->auth_state().logged_in());
  EXPECT_EQ(auth->auth_state().user_email(), "player@example.com");

  // The upload is held, so the second request finds the first one still active and joins it.
  HoldObjects("PUT", 3000);
  v2::Operation first, second;
  ASSERT_TRUE(Snapshot(socket, save_id, &first).ok());
  EXPECT_EQ(first.state(), v2::OPERATION_STATE_QUEUED);
  ASSERT_TRUE(WaitUntilHeld());
  ASSERT_TRUE(Snapshot(socket, save_id, &second).ok());
  EXPECT_EQ(second.op_id(), first.op_id()) << "a second snapshot of the same save did not join the first";

  auto done = events.Outcome(first.op_id());
  ASSERT_TRUE(done) << "the snapshot never finished";
  ASSERT_EQ(done->state(), v2::OPERATION_STATE_COMPLETED) << done->DebugString();
  const int64_t history_id = done->snapshot_result().history_id();
  EXPECT_NE(history_id, 0);
  EXPECT_EQ(done->stage(), v2::OPERATION_STAGE_UNSPECIFIED);
  std::vector<v2::OperationStage> stages;
  for (const auto& op : events.Updates(first.op_id())) {
    if (op.state() == v2::OPERATION_STATE_RUNNING && (stages.empty() || stages.back() != op.stage())) {
      stages.push_back(op.stage());
    }
  }
  EXPECT_EQ(stages, (std::vector<v2::OperationStage>{v2::OPERATION_STAGE_BUILDING, v2::OPERATION_STAGE_UPLOADING}));

  // The history refresh after the upload brings the entry into the service's history.
  EXPECT_TRUE(WaitUntil([&] {
    v2::ListSaveHistoryRequest req;
    req.set_game_id(kGame);
    req.set_save_id(save_id);
    v2::ListSaveHistoryResponse resp;
    if (!socket.Call(&v2::Varnel::Stub::ListSaveHistory, req, &resp).ok()) return false;
    for (const auto& e : resp.entries()) {
      if (e.history_id() == history_id) return true;
    }
    return false;
  })) << "the snapshot never appeared in the history";

  // Destinations that would move the wrong folder aside are refused before anything runs.
  for (const std::string& bad : std::vector<std::string>{"relative/dir", "/", home_.Root()}) {
    v2::Operation op;
    auto st = Restore(socket, save_id, history_id, &op, bad);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << bad;
  }

  // An in-place restore brings the snapshot's bytes back.
  WriteFile(save_file_, "level 2, not saved yet");
  v2::Operation restore;
  ASSERT_TRUE(Restore(socket, save_id, history_id, &restore).ok());
  auto restored = events.Outcome(restore.op_id());
  ASSERT_TRUE(restored);
  ASSERT_EQ(restored->state(), v2::OPERATION_STATE_COMPLETED) << restored->DebugString();
  EXPECT_EQ(ReadFile(save_file_), "level 1");

  // And into another folder, leaving the save alone.
  const std::string elsewhere = home_.Root() + "/restored";
  ASSERT_TRUE(Restore(socket, save_id, history_id, &restore, elsewhere).ok());
  restored = events.Outcome(restore.op_id());
  ASSERT_TRUE(restored);
  ASSERT_EQ(restored->state(), v2::OPERATION_STATE_COMPLETED) << restored->DebugString();
  EXPECT_EQ(ReadFile(elsewhere + "/slot1.sav"), "level 1");

  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(), 0) << svc.Stderr();

  // Neither the password, nor a token (JSON web tokens start "eyJ"), nor a presigned URL's
  // signature reached a log.
  for (const std::string& text : {ReadFile(home_.LogFile()), svc.Stderr()}) {
    for (const char* secret : {"correct horse", "eyJ", "sig="}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
  }
}

TEST_F(PipelineE2E, FailedOperationsExitWithTheKindOfTheirCause) {
  auto backend = std::make_unique<FakeBackend>();  // one that can go away
  home_.Set("VN_API_URL", backend->URL());
  Service svc(home_);
  ASSERT_TRUE(svc.Start()) << svc.Stderr();
  Socket socket(home_);
  const std::string save_id = SignInAndMonitor(socket);
  ASSERT_FALSE(save_id.empty());
  const std::string game = std::to_string(kGame);

  // Entries the backend does not know: not found (3), not a fault (1).
  auto restore = RunVn(home_, {"save", "restore", game, save_id, "999999", "--force"});
  EXPECT_EQ(restore.status, 3) << restore.output;
  EXPECT_NE(restore.output.find("Error: get download URL: restapi: not found"), std::string::npos) << restore.output;
  auto del = RunVn(home_, {"save", "delete", game, save_id, "999999"});
  EXPECT_EQ(del.status, 3) << del.output;

  // The backend goes away: offline (7).
  backend.reset();
  auto snap = RunVn(home_, {"game", "snapshot", game, save_id, "--json"});
  EXPECT_EQ(snap.status, 7) << snap.output << LogTail();
  EXPECT_NE(snap.output.find("restapi: offline"), std::string::npos) << snap.output;
  del = RunVn(home_, {"save", "delete", game, save_id, "1"});
  EXPECT_EQ(del.status, 7) << del.output;
}

TEST_F(PipelineE2E, ASecondSignalAbandonsARunningSnapshot) {
  Service svc(home_);
  ASSERT_TRUE(svc.Start()) << svc.Stderr();
  Socket socket(home_);
  const std::string save_id = SignInAndMonitor(socket);
  ASSERT_FALSE(save_id.empty());
  EventLog events(socket);

  HoldObjects("PUT");
  v2::Operation op;
  ASSERT_TRUE(Snapshot(socket, save_id, &op).ok());
  ASSERT_TRUE(WaitUntilHeld());

  // The first signal drains: the held upload keeps the service waiting.
  svc.Signal(SIGTERM);
  ASSERT_TRUE(WaitUntil([&] {
    return ReadFile(home_.LogFile()).find("vn-service shutting down (draining)") != std::string::npos;
  }));
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(), 0) << svc.Stderr();

  const std::string log = ReadFile(home_.LogFile());
  EXPECT_NE(log.find("\"forced shutdown; cancelling in-flight work\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"abandoning operation\""), std::string::npos) << log;
  EXPECT_NE(log.find(op.op_id()), std::string::npos) << log;
  EXPECT_NE(log.find("\"vn-service stopped\""), std::string::npos);

  auto outcome = events.Outcome(op.op_id());
  ASSERT_TRUE(outcome) << "the abandoned operation was never failed";
  EXPECT_EQ(outcome->state(), v2::OPERATION_STATE_FAILED);
  EXPECT_EQ(outcome->error().message(), "service shutting down");
  EXPECT_TRUE(WaitUntil([&] { return events.Ended(); })) << "the event stream stayed open";

  EXPECT_FALSE(Exists(home_.SocketPath()));
  for (const auto& name : ListDir(home_.CacheDir())) {
    EXPECT_EQ(name.find(".tar.lz4"), std::string::npos) << "archive left behind: " << name;
  }
}

TEST_F(PipelineE2E, AKillDuringARestoreLeavesTheSaveWhole) {
  std::string save_id;
  int64_t history_id = 0;
  {
    Service svc(home_);
    ASSERT_TRUE(svc.Start()) << svc.Stderr();
    Socket socket(home_);
    EventLog events(socket);
    save_id = SignInAndMonitor(socket);
    ASSERT_FALSE(save_id.empty());
    v2::Operation snap;
    ASSERT_TRUE(Snapshot(socket, save_id, &snap).ok());
    auto done = events.Outcome(snap.op_id());
    ASSERT_TRUE(done && done->state() == v2::OPERATION_STATE_COMPLETED);
    history_id = done->snapshot_result().history_id();

    WriteFile(save_file_, "level 2");
    HoldObjects("GET");
    v2::Operation restore;
    ASSERT_TRUE(Restore(socket, save_id, history_id, &restore).ok());
    ASSERT_TRUE(WaitUntilHeld());
    svc.Signal(SIGKILL);
    svc.Wait();
  }
  EXPECT_EQ(ReadFile(save_file_), "level 2") << "the killed restore changed the save";

  // The next start finds the session and the monitored game again, and a restore runs whole.
  Service svc(home_);
  ASSERT_TRUE(svc.Start()) << svc.Stderr();
  Socket socket(home_);
  EventLog events(socket);
  EXPECT_EQ(ReadFile(save_file_), "level 2");
  v2::Operation restore;
  bool started = false;
  WaitUntil([&] {
    restore.Clear();
    started = Restore(socket, save_id, history_id, &restore).ok();
    return started;
  });
  ASSERT_TRUE(started);
  auto restored = events.Outcome(restore.op_id());
  ASSERT_TRUE(restored) << LogTail();
  EXPECT_EQ(restored->state(), v2::OPERATION_STATE_COMPLETED) << restored->DebugString();
  EXPECT_EQ(ReadFile(save_file_), "level 1");
  for (const auto& name : ListDir(save_dir_)) EXPECT_EQ(name, "slot1.sav");

  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(), 0) << svc.Stderr();
}

// A folder picked for a restore never reaches a save of any game, and a restore killed during its
// download leaves no staging folder in the root at the next start, although the engine then knows
// no save yet.
TEST_F(PipelineE2E, RestoresOfAFarmTouchNothingButTheirDestination) {
  int64_t history_id = 0;
  {
    Service svc(home_);
    ASSERT_TRUE(svc.Start()) << svc.Stderr();
    Socket socket(home_);
    EventLog events(socket);
    history_id = MonitorFarmsAndSnapshotFarmB(socket, events);
    ASSERT_NE(history_id, 0);
    WriteFile(farms_ + "/FarmB/data.dat", "B2, not captured");
    const auto before = Farms();

    for (const std::string& dest : {farms_, farms_ + "/FarmA", farms_ + "/FarmB", home_.Root() + "/config"}) {
      SCOPED_TRACE(dest);
      v2::Operation op;
      auto st = Restore(socket, "FarmB", history_id, &op, dest, kFarmGame);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_NE(st.error_message().find("\"Valley Farm\" (game 20) monitors"), std::string::npos) << st.error_message();
    }
    EXPECT_EQ(Farms(), before);

    // A new folder outside the root gets the farm; the farms stay as they are.
    v2::Operation op;
    ASSERT_TRUE(Restore(socket, "FarmB", history_id, &op, home_.Root() + "/FarmB-copy", kFarmGame).ok());
    auto restored = events.Outcome(op.op_id());
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->state(), v2::OPERATION_STATE_COMPLETED) << restored->DebugString();
    EXPECT_EQ(ReadFile(home_.Root() + "/FarmB-copy/data.dat"), "B1");
    EXPECT_EQ(Farms(), before);

    // Killed while the download is held: the staging folder lies in the root.
    HoldObjects("GET");
    ASSERT_TRUE(Restore(socket, "FarmB", history_id, &op, std::nullopt, kFarmGame).ok());
    ASSERT_TRUE(WaitUntilHeld());
    bool staged = false;
    for (const auto& name : ListDir(farms_)) staged = staged || name.starts_with("vn-restore-");
    EXPECT_TRUE(staged) << "no staging folder in the root";
    svc.Signal(SIGKILL);
    svc.Wait();
  }
  Service svc(home_);
  ASSERT_TRUE(svc.Start()) << svc.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return !Exists(home_.StateDir() + "/restore-journal.json"); })) << LogTail();
  EXPECT_EQ(Farms(), (std::map<std::string, std::string>{{"FarmA/", ""}, {"FarmA/data.dat", "A1"}, {"FarmB/", ""},
                                                         {"FarmB/data.dat", "B2, not captured"}, {"FarmB/sub/", ""},
                                                         {"FarmB/sub/s.dat", "S1"}}));
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(), 0) << svc.Stderr();
}

// The service is killed once the restored farm is in place and on disk, while the old copy is
// being deleted: the next start finishes the deletion and keeps the restored farm.
TEST_F(PipelineE2E, AKillWhileTheOldCopyIsDeletedKeepsTheRestoredSave) {
  const std::string paused = home_.Root() + "/restore-paused";
  const std::string old_copy = farms_ + "/FarmB.__vn_tmp_old__";
  {
    home_.Set("VN_TEST_RESTORE_PAUSE", paused);
    Service svc(home_, VN_SERVICE_SEAMS_BIN);
    ASSERT_TRUE(svc.Start()) << svc.Stderr();
    Socket socket(home_);
    EventLog events(socket);
    const int64_t history_id = MonitorFarmsAndSnapshotFarmB(socket, events);
    ASSERT_NE(history_id, 0);
    WriteFile(farms_ + "/FarmB/data.dat", "B2");
    WriteFile(farms_ + "/FarmB/sub/s.dat", "S2");
    v2::Operation op;
    ASSERT_TRUE(Restore(socket, "FarmB", history_id, &op, std::nullopt, kFarmGame).ok());
    ASSERT_TRUE(WaitUntil([&] { return Exists(paused); })) << LogTail();
    // The deletion got as far as one file of the old copy.
    ASSERT_TRUE(std::filesystem::remove(old_copy + "/data.dat"));
    svc.Signal(SIGKILL);
    svc.Wait();
  }
  home_.Set("VN_TEST_RESTORE_PAUSE", "");
  Service svc(home_);
  ASSERT_TRUE(svc.Start()) << svc.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return !Exists(old_copy); })) << LogTail();
  EXPECT_EQ(Farms(), (std::map<std::string, std::string>{{"FarmA/", ""}, {"FarmA/data.dat", "A1"}, {"FarmB/", ""},
                                                         {"FarmB/data.dat", "B1"}, {"FarmB/sub/", ""},
                                                         {"FarmB/sub/s.dat", "S1"}}));
  EXPECT_FALSE(Exists(home_.StateDir() + "/restore-journal.json"));
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(), 0) << svc.Stderr();
}

// Restores into a place that is, holds or lies inside a game's folder (also one the engine has not
// built, and one seen through a bind mount), into a name that restores keep for their own copies,
// over an existing folder unasked, or of an entry of another save's history, are refused and leave
// every byte of the home as it was. A start afterwards leaves the games' folders alone, though a
// folder named like a restore's old copy lies beside one.
TEST_F(PipelineE2E, RefusedRestoresLeaveTheHomeAsItWas) {
  // A mount namespace of this thread's own, which the programs it starts inherit, lets a bind mount
  // show the game's folder under a second path without touching the machine's mounts.
  const std::string halflife = home_.Root() + "/data/halflife", bound = home_.Root() + "/hlbind";
  std::string bind_error;
  std::filesystem::create_directories(bound);
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(halflife.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    bind_error = std::strerror(errno);
  }
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{bind_error.empty() ? bound : ""};

  int64_t farm_entry = 0, own_entry = 0;
  std::string save_id;
  {
    Service svc(home_);
    ASSERT_TRUE(svc.Start()) << svc.Stderr();
    Socket socket(home_);
    EventLog events(socket);
    farm_entry = MonitorFarmsAndSnapshotFarmB(socket, events);
    ASSERT_NE(farm_entry, 0);
    save_id = SignInAndMonitor(socket);
    ASSERT_FALSE(save_id.empty());
    WriteFile(save_dir_ + "/profiles/p1.dat", "profile");
    v2::Operation snap;
    ASSERT_TRUE(Snapshot(socket, save_id, &snap).ok());
    auto done = events.Outcome(snap.op_id());
    ASSERT_TRUE(done && done->state() == v2::OPERATION_STATE_COMPLETED) << LogTail();
    own_entry = done->snapshot_result().history_id();
    svc.Signal(SIGTERM);
    ASSERT_EQ(svc.Wait(), 0) << svc.Stderr();
  }
  // Work not captured yet, and a folder of the user's own.
  WriteFile(save_dir_ + "/progress.txt", "not captured");
  WriteFile(home_.Root() + "/Documents/thesis.odt", "thesis");

  // The farms' catalog read fails at this start: the engine keeps Valley Farm without building it.
  FailRequests("GET", "/api/v1/games/" + std::to_string(kFarmGame), 404, 100);
  auto svc = std::make_unique<Service>(home_);
  ASSERT_TRUE(svc->Start()) << svc->Stderr();
  ASSERT_TRUE(WaitUntil([&] {
    return ReadFile(home_.LogFile()).find("re-prime: catalog read failed; game kept and retried later") !=
           std::string::npos;
  })) << LogTail();
  Socket socket(home_);
  ASSERT_TRUE(WaitUntil([&] {
    v2::GetMonitoredGameRequest req;
    req.set_game_id(kGame);
    v2::GetMonitoredGameResponse resp;
    return socket.Call(&v2::Varnel::Stub::GetMonitoredGame, req, &resp).ok() && resp.game().saves_size() == 1;
  })) << LogTail();

  const std::string game = std::to_string(kGame), own = std::to_string(own_entry);
  const std::string monitors = ", which \"Half Life\" (game 10) monitors; choose a folder outside it";
  const std::string farms = ", which \"Valley Farm\" (game 20) monitors; choose a folder outside it";
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after "save restore"
    int status;
    std::string error;  // a part of the last line
    bool bind = false;  // needs the bind mount
  };
  std::vector<Case> cases = {
      {"a restore piece's name beside the game's folder",
       {game, save_id, own, "--to", save_dir_ + ".__vn_tmp_old__"},
       2,
       "holds \"saves.__vn_tmp_old__\", a name that restores keep for their own temporary copies"},
      {"a restore piece's name as a folder on the way",
       {game, save_id, own, "--to", home_.Root() + "/vn-restore-1/saves", "--force"},
       2,
       "holds \"vn-restore-1\", a name that restores keep"},
      {"a file inside the game's folder",
       {game, save_id, own, "--to", save_file_, "--force"},
       2,
       "is inside " + save_dir_ + monitors},
      {"a new folder inside the game's folder",
       {game, save_id, own, "--to", save_dir_ + "/profiles/restored", "--force"},
       2,
       "is inside " + save_dir_ + monitors},
      {"the folder holding the game's folder",
       {game, save_id, own, "--to", halflife, "--force"},
       2,
       "is or contains " + save_dir_ + monitors},
      {"the root of a game the engine has not built",
       {game, save_id, own, "--to", farms_, "--force"},
       2,
       "is or contains " + farms_ + farms},
      {"a save of a game the engine has not built",
       {game, save_id, own, "--to", farms_ + "/FarmA", "--force"},
       2,
       "is inside " + farms_ + farms},
      {"an existing folder, unasked",
       {game, save_id, own, "--to", home_.Root() + "/Documents"},
       2,
       "Error: destination " + home_.Root() + "/Documents exists; use --force to replace it and everything in it"},
      {"an entry of another save's history",
       {game, save_id, std::to_string(farm_entry), "--force"},
       3,
       Sprintf("Error: history entry %d is not in the history of save %q of game 10: restapi: not found", farm_entry,
               save_id)},
      {"a new folder below a link in the home to a folder inside the game's folder",
       {game, save_id, own, "--to", home_.Root() + "/lnk/restored", "--force"},
       2,
       "is inside " + save_dir_ + monitors},
      {"the home through a link in it to its parent",
       {game, save_id, own, "--to", home_.Root() + "/up/" + std::filesystem::path(home_.Root()).filename().string(),
        "--force"},
       2,
       "must not be the root, the home folder or one of its parents"},
      {"the game's folder through a bind mount",
       {game, save_id, own, "--to", bound + "/saves", "--force"},
       2,
       "is or contains " + save_dir_ + monitors,
       true},
      {"a file of the game's folder through a bind mount",
       {game, save_id, own, "--to", bound + "/saves/slot1.sav", "--force"},
       2,
       "is inside " + save_dir_ + monitors,
       true},
  };
  // Links a user may keep in the home: to a folder inside the game's folder, and to the home's parent.
  ASSERT_EQ(symlink((save_dir_ + "/profiles").c_str(), (home_.Root() + "/lnk").c_str()), 0);
  ASSERT_EQ(symlink(std::filesystem::path(home_.Root()).parent_path().c_str(), (home_.Root() + "/up").c_str()), 0);
  // The service keeps writing its own state in the background (its log, caches, the state document, the
  // key store); of that, only the restore journal is a restore's to write. All else stays as it was.
  const std::vector<std::string> unsteady = {home_.StateDir()};
  const std::string journal = home_.StateDir() + "/restore-journal.json";
  const int downloads = Downloads();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bind && !bind_error.empty()) continue;
    const auto before = Entries(home_.Root(), unsteady);
    const std::string journal_before = ReadFile(journal);
    std::vector<std::string> args = {"save", "restore"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunVn(home_, args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(LastLine(r.output).find(c.error), std::string::npos) << r.output;
    EXPECT_EQ(Changed(before, Entries(home_.Root(), unsteady)), "");
    EXPECT_EQ(ReadFile(journal), journal_before);
  }
  EXPECT_EQ(Downloads(), downloads) << "a refused restore downloaded an archive";

  // A folder named like a restore's old copy, which no journal names, beside the game's folder: the
  // next start leaves both as they are.
  WriteFile(save_dir_ + ".__vn_tmp_old__/slot1.sav", "someone else's");
  const auto games = Entries(halflife), farm_files = Entries(farms_);
  svc->Signal(SIGTERM);
  ASSERT_EQ(svc->Wait(), 0) << svc->Stderr();
  svc = std::make_unique<Service>(home_);
  ASSERT_TRUE(svc->Start()) << svc->Stderr();
  ASSERT_TRUE(WaitUntil([&] {
    v2::GetMonitoredGameRequest req;
    req.set_game_id(kGame);
    v2::GetMonitoredGameResponse resp;
    return Socket(home_).Call(&v2::Varnel::Stub::GetMonitoredGame, req, &resp).ok() && resp.game().saves_size() == 1;
  })) << LogTail();
  EXPECT_EQ(Changed(games, Entries(halflife)), "") << LogTail();
  EXPECT_EQ(Changed(farm_files, Entries(farms_)), "") << LogTail();
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(), 0) << svc->Stderr();

  if (!bind_error.empty()) GTEST_SKIP() << "no bind mount here (" << bind_error << "): its cases did not run";
}

}  // namespace
}  // namespace vn::e2e
