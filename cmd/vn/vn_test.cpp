// The vn program against a fake service: exit statuses, outputs and the mends of known faults.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app.h"
#include "base/files.h"
#include "fake_service.h"
#include "protocol/status.h"
#include "vn/client/v2/vn.pb.h"
#include "vn/rpcstatus/status.pb.h"

namespace vn::vncli {
namespace {

namespace v2 = client::v2;
using testing::FakeService;
using testing::RunResult;

// Each test gets its own fake service. Vn runs the built vn binary as a separate process pointed
// at that fake, so every check is on exit code, standard output and standard error.
class VnTest : public ::testing::Test {
 protected:
  RunResult Vn(std::vector<std::string> args, std::vector<std::string> env = {}) {
    env.push_back("VN_IPC_PATH=" + svc.socket());
    // HOME is the fake's folder, so {HOME} in catalog save roots resolves to the folders the tests
    // create under svc.dir().
    env.push_back("HOME=" + svc.dir());
    return testing::RunProgram(VN_TEST_BINARY, args, env);
  }
  // Appends an active, healthy game to the list the fake answers with and returns it by reference,
  // so a test can change its state or add saves afterwards.
  v2::MonitoredGame& AddGame(int64_t id, std::string name, std::string location) {
    auto* g = svc.impl().games.add_games();
    g->set_game_id(id);
    g->set_game_name(std::move(name));
    g->set_monitored_location(std::move(location));
    g->set_monitoring_state(v2::MONITORING_STATE_ACTIVE);
    g->set_root_health(v2::ROOT_HEALTH_OK);
    return *g;
  }

  FakeService svc;
};

// Builds a status whose binary details carry a serialized rpcstatus::Status with the same code and
// message, packing one ErrorDetail per pair in the given order; the detail cases below depend on
// that order.
grpc::Status WithDetails(grpc::StatusCode code, std::string msg, std::vector<std::pair<v2::ErrorCode, std::string>> ds) {
  rpcstatus::Status st;
  st.set_code(code);
  st.set_message(msg);
  for (auto& [c, m] : ds) {
    v2::ErrorDetail d;
    d.set_code(c);
    d.set_message(m);
    st.add_details()->PackFrom(d);
  }
  return grpc::Status(code, msg, st.SerializeAsString());
}

// Each failure is put on GetAuthStatus and seen through `vn auth status`. The expected exit
// statuses are 2 invalid argument, 3 not found, 4 conflict, 5 authentication, 7 offline, 8 busy
// and 1 for the rest, whether the failure is an ErrorCode or a bare gRPC code.
TEST_F(VnTest, ServiceErrorsMapToExitStatuses) {
  using C = grpc::StatusCode;
  struct Case {
    grpc::Status status;
    int code;
    std::string message;
  };
  // With details, the first detail's code picks the status (NOT_FOUND then CONFLICT gives 3). The
  // message is the first non-empty detail message, falling back to the status text when all are
  // empty. UNAVAILABLE gives the not-running advice only for the text "connection refused"; any
  // other text counts as offline, 7.
  std::vector<Case> cases = {
      {protocol::ErrorStatus(v2::ERROR_CODE_AUTH_REQUIRED, "log in first"), 5, "log in first"},
      {protocol::ErrorStatus(v2::ERROR_CODE_NOT_FOUND, "no such game"), 3, "no such game"},
      {protocol::ErrorStatus(v2::ERROR_CODE_INVALID_ARGUMENT, "bad"), 2, "bad"},
      {protocol::ErrorStatus(v2::ERROR_CODE_CONFLICT, "exists"), 4, "exists"},
      {protocol::ErrorStatus(v2::ERROR_CODE_BUSY, "draining"), 8, "draining"},
      {protocol::ErrorStatus(v2::ERROR_CODE_FAILED_PRECONDITION, "not yet"), 1, "not yet"},
      // A backend outage whose text wraps "connection refused" is the service speaking: offline.
      {protocol::ErrorStatus(v2::ERROR_CODE_OFFLINE, "restapi: offline: dial tcp 10.0.0.1:443: connection refused"), 7,
       "restapi: offline: dial tcp 10.0.0.1:443: connection refused"},
      {WithDetails(C::INTERNAL, "status text", {{v2::ERROR_CODE_NOT_FOUND, ""}, {v2::ERROR_CODE_CONFLICT, "second"}}), 3,
       "second"},
      {WithDetails(C::INTERNAL, "status text", {{v2::ERROR_CODE_BUSY, ""}}), 8, "status text"},
      {grpc::Status(C::UNAVAILABLE, "connection refused"), 1,
       "vn-service is not running; start it with `vn service start`"},
      {grpc::Status(C::UNAVAILABLE, "backend away"), 7, "backend away"},
      {grpc::Status(C::INVALID_ARGUMENT, "x"), 2, "x"},
      {grpc::Status(C::NOT_FOUND, "x"), 3, "x"},
      {grpc::Status(C::ALREADY_EXISTS, "x"), 4, "x"},
      {grpc::Status(C::RESOURCE_EXHAUSTED, "x"), 8, "x"},
      {grpc::Status(C::UNAUTHENTICATED, "x"), 5, "x"},
      {grpc::Status(C::DEADLINE_EXCEEDED, "context deadline exceeded"), 1, "context deadline exceeded"},
      {grpc::Status(C::PERMISSION_DENIED, ""), 1, ""},
      // Terminal controls in a message are shown, not obeyed.
      {protocol::ErrorStatus(v2::ERROR_CODE_INTERNAL, "bad\x1b]0;owned\x07\r\nError: forged\xc2\x9b"), 1,
       "bad\\x1b]0;owned\\x07\\r\\nError: forged\\u009b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.error_message() + " / " + std::to_string(c.code));
    // Same key each pass, so each case replaces the previous failure rather than adding a second
    // one.
    svc.impl().fail["GetAuthStatus"] = c.status;
    auto r = Vn({"auth", "status"});
    EXPECT_EQ(r.code, c.code);
    // Errors go only to standard error; standard output stays empty in every case.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with("Error: " + c.message + "\n")) << r.err;
  }
}

// A positional id that is not a number exits 2 with a message naming the argument. Arity, unknown
// flags and the over/to exclusive group exit 1 with the parser's own text.
TEST_F(VnTest, ArgumentErrorsComeBeforeAnyCall) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  std::vector<Case> cases = {
      {{"game", "pause", "abc"}, 2, "invalid game_id \"abc\": must be a number"},
      {{"save", "delete", "x1", "s", "5"}, 2, "invalid game_id \"x1\": must be a number"},
      {{"save", "restore", "1", "s", "h"}, 2, "invalid history_id \"h\": must be a number"},
      {{"catalog", "get", "1", "2"}, 1, "accepts 1 arg(s), received 2"},
      {{"game", "list", "--nope"}, 1, "unknown flag: --nope"},
      {{"save", "restore", "1", "s", "2", "--over=a", "--to=b"}, 1,
       "if any flags in the group [over to] are set none of the others can be; [over to] were all set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto r = Vn(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_TRUE(r.err.ends_with("Error: " + c.message + "\n")) << r.err;
  }
  // Read under the fake's mutex. An empty call list shows that every rejection came before vn
  // dialed the service.
  std::lock_guard<std::mutex> lock(svc.impl().mu);
  EXPECT_TRUE(svc.impl().calls.empty());
}

TEST_F(VnTest, TimeoutBounds) {
  // A zero timeout fails at once with the deadline text and exit 1.
  auto r = Vn({"auth", "status", "--timeout=0s"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.ends_with("Error: context deadline exceeded\n")) << r.err;
  // A deadline past the clock's range is none at all.
  for (std::string t : {"2562047h", "2562047h47m16.854775807s"}) {
    r = Vn({"auth", "status", "--timeout=" + t});
    EXPECT_EQ(r.code, 0) << t << ": " << r.err;
  }
}

TEST_F(VnTest, ACallThatOutlastsTheTimeoutIsCancelledOnTheService) {
  // held makes the fake keep GetAuthStatus open instead of answering, so only vn's 2 s deadline
  // can end the call.
  svc.impl().held = {"GetAuthStatus"};
  // Time for the call to reach the service before the deadline, however loaded the machine:
  // a call whose deadline passes first is never seen there.
  auto r = Vn({"auth", "status", "--timeout=2s"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.ends_with("Error: context deadline exceeded\n")) << r.err;
  // vn has exited by now, but the cancellation may reach the fake later. Poll up to 1000 times 10
  // ms, about 10 s, for the cancelled list to hold exactly this one method.
  bool cancelled = false;
  for (int i = 0; i < 1000 && !cancelled; ++i) {
    {
      std::lock_guard<std::mutex> lock(svc.impl().mu);
      cancelled = svc.impl().cancelled == std::vector<std::string>{"GetAuthStatus"};
    }
    if (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(cancelled);
}

TEST_F(VnTest, SnapshotPollsUntilTheOperationEnds) {
  // Builds an operation with the fixed id op-1 in the given state and stage. The tests set
  // operations to the answers the polls see in turn.
  auto op = [](v2::OperationState state, v2::OperationStage stage) {
    v2::Operation o;
    o.set_op_id("op-1");
    o.set_state(state);
    o.set_stage(stage);
    return o;
  };
  auto& impl = svc.impl();
  // Done: reported after the first tick.
  auto done = op(v2::OPERATION_STATE_COMPLETED, v2::OPERATION_STAGE_COMPLETING);
  done.mutable_snapshot_result()->set_snapshot_id("0123456789abcdef");
  done.mutable_snapshot_result()->set_history_id(42);
  impl.operations = {op(v2::OPERATION_STATE_RUNNING, v2::OPERATION_STAGE_UPLOADING), done};
  auto r = Vn({"game", "snapshot", "7", "main"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Snapshot created: 0123456789abcdef (history: 42)\n");
  // Progress goes to standard error. Each carriage return rewrites the same line, and the newline
  // ends it before the result goes to standard output.
  EXPECT_NE(r.err.find("\rSnapshotting...\rWaiting... (stage: OPERATION_STAGE_UPLOADING)\n"), std::string::npos)
      << r.err;

  // The same completed operation flagged already up to date prints this line instead of the
  // snapshot id.
  done.mutable_snapshot_result()->set_already_up_to_date(true);
  impl.operations = {done};
  r = Vn({"game", "snapshot", "7", "main"});
  EXPECT_EQ(r.out, "Already up to date.\n");

  // Failed with a code: that code's exit status and the operation's message.
  auto busy = op(v2::OPERATION_STATE_FAILED, v2::OPERATION_STAGE_BUILDING);
  busy.mutable_error()->set_code(v2::ERROR_CODE_BUSY);
  busy.mutable_error()->set_message("service is draining");
  impl.operations = {busy};
  r = Vn({"game", "snapshot", "7", "main"});
  EXPECT_EQ(r.code, 8);
  EXPECT_TRUE(r.err.ends_with("Error: service is draining\n")) << r.err;

  // A failed operation with no error falls back to "operation failed" and exit 1.
  impl.operations = {op(v2::OPERATION_STATE_FAILED, v2::OPERATION_STAGE_BUILDING)};
  r = Vn({"game", "snapshot", "7", "main"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.ends_with("Error: operation failed\n")) << r.err;

  // The deadline ends the wait: after the first poll (at 500 ms), with time to spare for it.
  impl.operations = {op(v2::OPERATION_STATE_QUEUED, v2::OPERATION_STAGE_PENDING)};
  // An operation that stays queued keeps vn polling until 2 s pass. The newline before "Error"
  // ends the progress line first.
  r = Vn({"game", "snapshot", "7", "main", "--timeout=2s"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Waiting... (stage: OPERATION_STAGE_PENDING)"), std::string::npos);
  EXPECT_TRUE(r.err.ends_with("\nError: timed out waiting for operation to complete\n")) << r.err;

  // A deadline that ends during a poll's call is the same timeout, however slow the answer.
  impl.held = {"GetOperation"};
  r = Vn({"game", "snapshot", "7", "main", "--timeout=2s"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.ends_with("\nError: timed out waiting for operation to complete\n")) << r.err;
}

// Columns are as wide as their widest cell plus two spaces, counted in characters. "Ωmega —
// Edition" is 15 characters but more bytes, and the escaped evil name is 20, so the name column is
// 22 wide.
TEST_F(VnTest, GameListTableAndJson) {
  AddGame(7, "Ωmega — Edition", "/home/u/.local/share/omega/slot1");
  // An id past 32 bits, a name full of control characters and an empty location. The empty
  // location shows as "." under SAVE ID, where the first game shows slot1, the last component of
  // its location.
  auto& g = AddGame(12345678901, "Evil\x1b[2J\rName\tX", "");
  g.set_monitoring_state(v2::MONITORING_STATE_PAUSED);
  g.set_root_health(v2::ROOT_HEALTH_MISSING);
  auto r = Vn({"game", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "GAME ID      GAME NAME             SAVE ID  STATUS  HEALTH\n"
            "7            Ωmega — Edition       slot1    Active  OK\n"
            "12345678901  Evil\\x1b[2J\\rName\\tX  .        Paused  Missing\n");

  // The global --json flag is accepted before the command.
  r = Vn({"--json", "game", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  // In JSON the int64 game_id is a quoted string, as the protobuf JSON mapping writes 64-bit
  // integers.
  EXPECT_NE(r.out.find("{\"games\":[{\"game_id\":\"7\",\"game_name\":\"Ωmega — Edition\",\"monitoring_state\":"
                       "\"MONITORING_STATE_ACTIVE\""),
            std::string::npos)
      << r.out;
  // One newline in all: the document is printed compact, on a single line.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);

  // With no games only the header is printed, its columns sized by the header words alone.
  svc.impl().games.clear_games();
  r = Vn({"game", "list"});
  EXPECT_EQ(r.out, "GAME ID  GAME NAME  SAVE ID  STATUS  HEALTH\n");
}

TEST_F(VnTest, GameStatusAndRemove) {
  auto& g = AddGame(7, "Omega", "/saves/omega");
  auto* s = g.add_saves();
  s->set_save_id("slot1");
  s->set_snapshot_count(3);
  s->mutable_last_snapshot_at()->set_seconds(1777627800);  // 2026-05-01 09:30:00 UTC
  g.add_saves()->set_save_id("slot2");
  // slot2 has no snapshot time and no count, so it shows 0 and a dash.
  auto r = Vn({"game", "status", "7"});
  EXPECT_EQ(r.out,
            "Game:     Omega (id: 7)\nStatus:   Active\nHealth:   OK\nLocation: /saves/omega\n\nSaves:\n"
            "  SAVE ID  SNAPSHOTS  LAST SNAPSHOT\n"
            "  slot1    3          2026-05-01 09:30:00\n"
            "  slot2    0          —\n");

  // Remove names the game through GetMonitoredGame. When that lookup answers NOT_FOUND, the
  // removal still succeeds and names the game by its numeric id.
  r = Vn({"game", "remove", "7"});
  EXPECT_EQ(r.out, "Stopped monitoring Omega.\n");
  svc.impl().fail["GetMonitoredGame"] = grpc::Status(grpc::StatusCode::NOT_FOUND, "gone");
  r = Vn({"game", "remove", "7"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Stopped monitoring game 7.\n");
  // This JSON form carries game_id as a plain number.
  r = Vn({"game", "remove", "7", "--json"});
  EXPECT_EQ(r.out, "{\"game_id\":7,\"status\":\"stopped\"}\n");
}

// With no save named, vn asks for the history of each save of the game and prints every entry in
// one table.
TEST_F(VnTest, SaveListCoversEverySaveWhenNoneIsNamed) {
  auto& g = AddGame(7, "Omega", "/saves/omega");
  g.add_saves()->set_save_id("a");
  g.add_saves()->set_save_id("b");
  auto entry = [](int64_t id, std::string snap, int64_t size, bool manual) {
    v2::SaveHistoryEntry e;
    e.set_history_id(id);
    e.set_snapshot_id(std::move(snap));
    e.set_archive_size_bytes(size);
    e.set_is_manual(manual);
    e.set_status(v2::HISTORY_ENTRY_STATUS_COMPLETED);
    return e;
  };
  auto& impl = svc.impl();
  // Entry 1 is exactly 1023 bytes, so it stays in B, and it is manual. Entry 2 is 2^30 bytes, 1.0
  // GB, with a nine-character snapshot id cut to eight plus "...", and no creation time, shown as
  // a dash.
  auto a1 = entry(1, "12345678", 1023, true);
  a1.mutable_created_at()->set_seconds(1777627800);
  *impl.history["a"].add_entries() = a1;
  *impl.history["b"].add_entries() = entry(2, "123456789", 1073741824, false);
  impl.history["b"].mutable_entries(0)->set_status(v2::HISTORY_ENTRY_STATUS_PENDING);

  auto r = Vn({"save", "list", "7"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID  SNAPSHOT ID  SIZE    CREATED           STATUS     MANUAL\n"
            "1   12345678     1023 B  2026-05-01 09:30  completed  yes\n"
            "2   12345678...  1.0 GB  —                 pending    no\n");

  // Naming save b asks for that save alone, here with --limit=1.
  r = Vn({"save", "list", "7", "b", "--limit=1"});
  EXPECT_EQ(r.out,
            "ID  SNAPSHOT ID  SIZE    CREATED  STATUS   MANUAL\n"
            "2   12345678...  1.0 GB  —        pending  no\n");
  // The first run made two requests, one per save; the second run made one, for b.
  ASSERT_EQ(impl.history_requests.size(), 3u);
  EXPECT_EQ(impl.history_requests[2].save_id(), "b");
}

// Every restore answers with the same completed operation, so the checks are on the request the
// fake recorded last.
TEST_F(VnTest, RestoreTargets) {
  auto& impl = svc.impl();
  v2::Operation done;
  done.set_state(v2::OPERATION_STATE_COMPLETED);
  done.mutable_restore_result()->set_restored_path("/restored");
  impl.operations = {done};

  auto r = Vn({"save", "restore", "7", "a", "5", "--to", "rel/dir"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Restore complete. Files written to /restored\n");
  // vn runs in the test's working folder: the service gets the folder made absolute.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(impl.restore.destination_path(), std::string(cwd) + "/rel/dir");

  // --over= with an empty value still selects the save-id target, with an empty id, rather than
  // leaving the target unset.
  r = Vn({"save", "restore", "7", "a", "5", "--over="});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(impl.restore.target_case(), v2::RestoreSnapshotRequest::kTargetSaveId);
  EXPECT_EQ(impl.restore.target_save_id(), "");

  // --force sets no target and asks the service to force the restore.
  r = Vn({"save", "restore", "7", "a", "5", "--force"});
  EXPECT_EQ(impl.restore.target_case(), v2::RestoreSnapshotRequest::TARGET_NOT_SET);
  EXPECT_TRUE(impl.restore.force());
}

// The commit is cut to eight characters plus "...". 3700 s of uptime shows as 1h1m, the remaining
// 40 s dropped, and an online field left unset shows no.
TEST_F(VnTest, ServiceStatusAndStop) {
  auto& impl = svc.impl();
  impl.status.set_version("1.2.3");
  impl.status.set_build_commit("abcdef0123456789");
  impl.status.set_uptime_seconds(3700);
  impl.status.mutable_auth_state()->set_logged_in(true);
  impl.status.mutable_auth_state()->set_user_email("a@b.c");
  impl.status.set_monitored_game_count(2);
  auto r = Vn({"service", "status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "vn-service 1.2.3 (commit abcdef01...)\nUptime:    1h1m\nAuth:      a@b.c\nMonitored: 2 games\n"
            "Online:    no\n");

  // A signed-in user whose monitoring could not start is told so.
  impl.status.set_monitoring_error("watch: too many open files");
  r = Vn({"service", "status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::EndsWith("Online:    no\nWarning:   monitoring is not running: watch: too many open files\n"));

  // A drain that ends: the service goes away.
  v2::GetStatusResponse busy;
  busy.set_is_draining(true);
  busy.add_active_operations();
  // The draining answer with one active operation gives the "waiting for 1 operation(s)" line.
  // status is cleared, and vn is then expected to report the stop.
  impl.statuses = {busy};
  impl.status.Clear();
  r = Vn({"service", "stop"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "vn-service draining...\n  waiting for 1 operation(s)...\nvn-service stopped.\n");

  // A drain that outlasts --timeout has not stopped anything.
  impl.status = busy;
  r = Vn({"service", "stop", "--timeout=1500ms"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.ends_with("Error: timed out waiting for vn-service to stop\n")) << r.err;
  EXPECT_EQ(r.out.find("vn-service stopped."), std::string::npos);

  // --force with --json prints only the status document.
  r = Vn({"service", "stop", "--force", "--json"});
  EXPECT_EQ(r.out, "{\"status\":\"stopped\"}\n");
}

// Five roots, in order: a Windows root whose folder exists, one with layout 0, one whose folder is
// never made, the one expected, and one after it. {HOME} is the fake's folder and the app id
// placeholder becomes the int id 4242, so the pick is location 13 with layout 22, version 3.
TEST_F(VnTest, AddGamePicksTheFirstUsableCanonicalLocation) {
  auto& impl = svc.impl();
  v2::CatalogGameDetail game;
  game.set_game_id(5);
  game.set_game_name("Omega");
  auto* steam = game.add_external_services();
  steam->set_service_name("steam");
  steam->add_int_ids(4242);
  auto root = [&](v2::Platform platform, std::string path, int64_t location, int64_t layout) {
    auto* r = game.add_common_save_roots();
    r->set_platform(platform);
    r->set_path(std::move(path));
    r->set_location_id(location);
    r->set_layout_id(layout);
    r->set_layout_version(3);
  };
  root(v2::PLATFORM_WINDOWS, "{HOME}/win", 10, 20);
  root(v2::PLATFORM_LINUX, "{HOME}/nolayout", 11, 0);
  root(v2::PLATFORM_LINUX, "{HOME}/missing/{APP_ID:STEAM}", 12, 21);
  root(v2::PLATFORM_LINUX, "{HOME}/saves/{APP_ID:STEAM}", 13, 22);
  root(v2::PLATFORM_LINUX, "{HOME}/other", 14, 23);
  impl.catalog_games[5] = game;
  for (auto d : {"win", "nolayout", "saves/4242", "other"}) ASSERT_FALSE(MkdirAll(svc.dir() + "/" + d, 0755));

  // --save-layout is accepted but only warned about on standard error. The printed path is the
  // fake's answer, not the folder vn picked.
  auto r = Vn({"add-game", "5", "--save-layout={\"discover\":\"singleton\"}"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Now monitoring Omega at /saves/here\n");
  EXPECT_NE(r.err.find("--save-layout"), std::string::npos) << r.err;  // said to have no effect
  EXPECT_EQ(impl.monitor.spec().location().use().kind(), "canonical");
  EXPECT_EQ(impl.monitor.spec().location().use().id(), 13);
  EXPECT_EQ(impl.monitor.spec().layout().use().id(), 22);
  EXPECT_EQ(impl.monitor.spec().layout().use().version(), 3);
  EXPECT_FALSE(impl.monitor.spec().location().has_resolved_path());

  // A given path picks the location it is exactly, also one that does not exist yet.
  r = Vn({"game", "add", "5", svc.dir() + "/missing/4242"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(impl.monitor.spec().location().use().id(), 12);

  // The other root written with a trailing slash is expected to match no location: exit 9, and the
  // error quotes the path as given.
  r = Vn({"add-game", "5", "--save-dir=" + svc.dir() + "/other/"});
  EXPECT_EQ(r.code, 9);
  EXPECT_TRUE(r.err.ends_with("Error: save-dir \"" + svc.dir() +
                              "/other/\" does not match any canonical save_location for game_id=5; LV-M0 requires "
                              "canonical refs, custom-path support is a planned LV-M3 follow-up\n"))
      << r.err;

  // With saves and other gone, only the Windows root, the layout-0 root and the missing one
  // remain, none usable, so exit 9 with the no-paths error.
  ASSERT_FALSE(RemoveAll(svc.dir() + "/saves"));
  ASSERT_FALSE(RemoveAll(svc.dir() + "/other"));
  r = Vn({"add-game", "5"});
  EXPECT_EQ(r.code, 9);
  EXPECT_TRUE(r.err.ends_with("Error: no canonical save paths found for game_id=5 on this OS; try "
                              "--save-dir=<path>\n"))
      << r.err;
}

// catalog get prints the debounce and each save root with its platform. catalog list reads the
// separate summary list, so both are filled.
TEST_F(VnTest, CatalogGetAndFindGames) {
  auto& impl = svc.impl();
  v2::CatalogGameDetail game;
  game.set_game_id(5);
  game.set_game_name("Omega");
  game.set_debounce_seconds(30);
  auto* steam = game.add_external_services();
  steam->set_service_name("steam");
  steam->add_int_ids(4242);
  auto* root = game.add_common_save_roots();
  root->set_platform(v2::PLATFORM_LINUX);
  root->set_path("{HOME}/saves");
  impl.catalog_games[5] = game;
  auto* summary = impl.catalog.add_games();
  summary->set_game_id(5);
  summary->set_game_name("Omega");
  summary->set_debounce_seconds(30);

  auto r = Vn({"catalog", "get", "5"});
  EXPECT_EQ(r.out, "ID:       5\nName:     Omega\nDebounce: 30s\n\nCommon save roots:\n  [linux] {HOME}/saves\n");
  r = Vn({"catalog", "list"});
  EXPECT_EQ(r.out, "ID  NAME   DEBOUNCE\n5   Omega  30s\n");

  // A Steam library with one catalog game and one unknown one.
  std::string lib = svc.dir() + "/lib";
  ASSERT_FALSE(MkdirAll(lib + "/steamapps", 0755));
  // Writes a minimal manifest holding only appid and installdir. The game folder is expected at
  // steamapps/common/<installdir> under the library.
  auto manifest = [&](std::string id, std::string dir) {
    ASSERT_FALSE(AtomicWriteFile(lib + "/steamapps/appmanifest_" + id + ".acf",
                                 "\"AppState\"\n{\n\t\"appid\"\t\"" + id + "\"\n\t\"installdir\"\t\"" + dir +
                                     "\"\n}\n"));
  };
  manifest("4242", "Omega");
  manifest("77", "Unknown");
  // The roots variable is comma-separated, and blank or space-only entries around the real library
  // are ignored. Id 77 belongs to no catalog game and is marked missing_from_catalog; 4242 matches
  // game 5 through its external int id.
  r = Vn({"find-games"}, {"VN_STEAM_LIBRARY_ROOTS= ," + lib + ", "});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "[\n"
                   "  {\n    \"platform_kind\": \"steam\",\n    \"game_dir\": \"" + lib +
                       "/steamapps/common/Unknown\",\n    \"steam_app_id\": 77,\n    \"missing_from_catalog\": true\n  },\n"
                       "  {\n    \"platform_kind\": \"steam\",\n    \"game_id\": 5,\n    \"game_name\": \"Omega\",\n"
                       "    \"game_dir\": \"" + lib + "/steamapps/common/Omega\",\n    \"steam_app_id\": 4242\n  }\n"
                       "]\n");
  // A root that does not exist finds nothing, printed as JSON null rather than an empty array.
  r = Vn({"find-games"}, {"VN_STEAM_LIBRARY_ROOTS=" + svc.dir() + "/nolib"});
  EXPECT_EQ(r.out, "null\n");
}

// No fake listens at the socket path, and the only vn-service on PATH leaves a marker when run.
// The marker's absence at the end shows none of these commands started it.
TEST(VnNoService, StatusStopAndVersionNeverStartAnything) {
  testutil::TempDir dir("vn-none");
  // A service program that leaves a mark when it runs.
  std::string marker = dir / "ran";
  ASSERT_FALSE(MkdirAll(dir / "bin", 0755));
  ASSERT_FALSE(AtomicWriteFile(dir / "bin/vn-service", "#!/bin/sh\ntouch " + marker + "\n", 0755));
  ASSERT_EQ(::chmod((dir / "bin/vn-service").c_str(), 0755), 0);
  std::vector<std::string> env = {"VN_IPC_PATH=" + (dir / "run/vn.sock"), "PATH=" + (dir / "bin") + ":/usr/bin:/bin"};
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Each command reports the absence with exit 0, as a line or a JSON document.
  for (const Case& c : std::vector<Case>{{{"service", "status"}, "vn-service is not running.\n"},
                                         {{"service", "status", "--json"}, "{\"running\":false}\n"},
                                         {{"service", "stop"}, "vn-service is not running.\n"},
                                         {{"service", "stop", "--json"}, "{\"status\":\"not_running\"}\n"}}) {
    auto r = testing::RunProgram(VN_TEST_BINARY, c.args, env);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  auto r = testing::RunProgram(VN_TEST_BINARY, {"version"}, env);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.starts_with("vn version ")) << r.out;
  EXPECT_FALSE(Exists(marker));
}

// Byte sizes use steps of 1024 with one decimal from KB up. The unit is chosen before rounding, so
// 1048575 is 1023.999 KB, shown as 1024.0 KB. GB is the top unit, so 5 << 40 bytes is 5120.0 GB.
TEST(Formatting, Table) {
  struct Case {
    int64_t n;
    std::string bytes;
  };
  for (const auto& c : std::vector<Case>{{0, "0 B"},
                                         {-5, "-5 B"},
                                         {1023, "1023 B"},
                                         {1024, "1.0 KB"},
                                         {1536, "1.5 KB"},
                                         {1048575, "1024.0 KB"},
                                         {1048576, "1.0 MB"},
                                         {1073741824, "1.0 GB"},
                                         {5LL << 40, "5120.0 GB"}}) {
    EXPECT_EQ(formatBytes(c.n), c.bytes) << c.n;
  }
  struct Dur {
    int64_t s;
    std::string text;
  };
  // Under a minute prints seconds, and under an hour minutes and seconds (61 is 1m1s). From an
  // hour on it prints hours and minutes, with seconds dropped.
  for (const auto& c : std::vector<Dur>{{0, "0s"}, {59, "59s"}, {61, "1m1s"}, {3600, "1h0m"}, {3700, "1h1m"}}) {
    EXPECT_EQ(formatDuration(c.s), c.text) << c.s;
  }
  // IDs of up to eight characters are kept; longer ones are cut to eight plus "...".
  EXPECT_EQ(shortID("12345678"), "12345678");
  EXPECT_EQ(shortID("123456789"), "12345678...");
  // Printable escapes control bytes, DEL and the C1 control U+009B. It keeps valid multibyte text
  // and shows a byte that is not valid UTF-8 as a backslash-x escape.
  EXPECT_EQ(Printable("a\x1b]8;;x\x07\r\n\t\x7f\xc2\x9b z"), "a\\x1b]8;;x\\x07\\r\\n\\t\\x7f\\u009b z");
  EXPECT_EQ(Printable("Ωmega — ok"), "Ωmega — ok");
  EXPECT_EQ(Printable("\xff"), "\\xff");
  // jsonDocument writes keys sorted, so pid comes before status whatever order they are given in.
  EXPECT_EQ(jsonDocument({{"status", "started"}, {"pid", 42}}), "{\"pid\":42,\"status\":\"started\"}");
}

}  // namespace
}  // namespace vn::vncli
