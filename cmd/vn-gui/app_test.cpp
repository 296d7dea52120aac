/*
 * Tests App from the outside: how service errors become page errors, how events are marshalled,
 * the bridge's back-off timing, argument checking, and the window-state saver and file. The
 * ServiceTest fixture points the service socket into a temporary directory and runs a FakeServer
 * there. Those tests drive the lifecycle hooks in the shell's order: OnStartup, then OnDomReady,
 * then OnShutdown. Each then checks what the page sees through Call and through the FakeWindow's
 * emitted events. A FakeClock drives each time-dependent step, so back-off waits are checked to
 * the millisecond.
 */
#include "app.h"

#include <nlohmann/json.hpp>

#include "apperror.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/task.h"
#include "base/text.h"
#include "platform/autostart/autostart.h"
#include "eventbridge.h"
#include "fakeservice_test.h"
#include "methods.h"
#include "protocol/status.h"
#include "platform/logfile/logfile.h"
#include "base/format.h"
#include "vn/rpcstatus/status.pb.h"

namespace vn::gui {
namespace {

using testing::FakeServer;
using testing::FakeVarnel;
using testing::FakeWindow;
namespace v2 = client::v2;

// Parses JSON text; nlohmann throws on malformed input, which fails the test.
nlohmann::json J(std::string_view text) { return nlohmann::json::parse(text); }

// ---- error shaping ----

TEST(ErrorShaping, StatusesAndDetailsBecomeAppErrors) {
  struct Case {
    const char* name;
    grpc::Status status;
    const char* code;
    const char* message;
  };
  // Builds a gRPC status whose binary details carry ErrorDetail messages, as the service sends
  // them; the status message is set only to prove it never reaches the page.
  auto with_details = [](grpc::StatusCode code, std::vector<std::pair<v2::ErrorCode, std::string>> details) {
    rpcstatus::Status st;
    st.set_code(static_cast<int>(code));
    st.set_message("status text is never shown");
    for (auto& [c, m] : details) {
      v2::ErrorDetail d;
      d.set_code(c);
      d.set_message(m);
      st.add_details()->PackFrom(d);
    }
    return grpc::Status(code, st.message(), st.SerializeAsString());
  };
  // Each case pairs a status with the page code and message it must become. The first case carries
  // NOT_FOUND as its gRPC code but BUSY as its first detail, and comes out BUSY.
  const Case cases[] = {
      {"first detail decides",
       with_details(grpc::StatusCode::NOT_FOUND,
                    {{v2::ERROR_CODE_BUSY, "x"}, {v2::ERROR_CODE_NOT_FOUND, "y"}}),
       "BUSY", "Another operation is in progress. Please wait."},
      {"unimplemented drops the text", protocol::ErrorStatus(v2::ERROR_CODE_UNIMPLEMENTED, "nope"), "INTERNAL",
       "Something went wrong. Please try again."},
      {"bare validation code", protocol::ErrorStatus(v2::ERROR_CODE_INVALID_ARGUMENT, "SLV001_UNKNOWN_KEY"),
       "INVALID_ARGUMENT", "Invalid input."},
      {"kind without text", protocol::ErrorStatus(v2::ERROR_CODE_CONFLICT, "restapi: conflict"), "CONFLICT",
       "conflict"},
      {"conflict with backend code",
       protocol::ErrorStatus(v2::ERROR_CODE_CONFLICT, "restapi: conflict: already_monitored: Game is taken"),
       "CONFLICT", "Game is taken"},
      {"empty conflict detail", protocol::ErrorStatus(v2::ERROR_CODE_CONFLICT, "  "), "CONFLICT",
       "This game is already being monitored."},
      {"field error",
       protocol::ErrorStatus(v2::ERROR_CODE_INVALID_ARGUMENT,
                             "SLV010_BAD_TYPE: save_layout.discover.kind: must be a string"),
       "INVALID_ARGUMENT", "discover.kind \u2014 must be a string"},
      {"field error over two lines",
       protocol::ErrorStatus(v2::ERROR_CODE_FAILED_PRECONDITION, "SLV010_X: save_layout.a: one\ntwo"),
       "FAILED_PRECONDITION", "save_layout.a: one\ntwo"},
      {"offline", protocol::ErrorStatus(v2::ERROR_CODE_OFFLINE, "x"), "OFFLINE",
       "Cannot reach Varnel servers. Check your connection."},
      {"unavailable without details", grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused"),
       "SERVICE_UNAVAILABLE", "Cannot reach the service. It may be starting up."},
      {"deadline", grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "late"), "INTERNAL",
       "Something went wrong. Please try again."},
      {"already exists", grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "x"), "CONFLICT",
       "This game is already being monitored."},
      {"unauthenticated", grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "x"), "AUTH_REQUIRED",
       "Please sign in to continue."},
  };
  for (const Case& c : cases) {
    Error shaped = wrapErr(CallError(c.status));
    const AppError* app = As<AppError>(shaped);
    ASSERT_NE(app, nullptr) << c.name;
    EXPECT_EQ(app->Code, c.code) << c.name;
    EXPECT_EQ(app->Message, c.message) << c.name;
    // The error's own text must be exactly the AppError's JSON, since that is what the page
    // parses.
    EXPECT_EQ(shaped.Text(), app->Json()) << c.name;
  }
  // An error that is no service status falls back to the generic INTERNAL message.
  EXPECT_EQ(wrapErr(Error::New("disk on fire")).Text(),
            R"({"code":"INTERNAL","message":"Something went wrong. Please try again."})");
  Error startup = AppError{"SERVICE_UNAVAILABLE", "vn-service failed to become ready after auto-start"}.ToError();
  // An error that already is an AppError passes through unchanged, and success stays success.
  EXPECT_TRUE(wrapErr(startup).SameAs(startup));
  EXPECT_FALSE(wrapErr(kOk));
}

TEST(ErrorShaping, TextCleanUp) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A "restapi: <kind>:" prefix and a following lower-case code are dropped; a capitalised phrase
  // is not a code and stays, and text without the prefix is untouched.
  const Case strip[] = {
      {"  restapi: invalid argument: bad_name: Name is too long  ", "Name is too long"},
      {"restapi: invalid argument: Not A Code: rest", "Not A Code: rest"},
      {"bad_name: stays", "bad_name: stays"},
      {"restapi: conflict", "conflict"},
  };
  for (const Case& c : strip) EXPECT_EQ(stripRestapiPrefix(c.in), c.out) << c.in;
  // Validation codes are removed in brackets and as a leading "code:"; tidyCodeResidue then
  // collapses what removal leaves behind.
  const Case clean[] = {
      {"location invalid (SLOC003_BAD_PATH): path must be absolute", "location invalid : path must be absolute"},
      {"SLV004_X: whole document broken", "whole document broken"},
      {"plain words", "plain words"},
  };
  for (const Case& c : clean) EXPECT_EQ(cleanValidationDetail(c.in), c.out) << c.in;
  EXPECT_EQ(tidyCodeResidue(" :  a  ()  b "), "a b");
}

TEST(ErrorShaping, AutostartErrorsUseFixedTexts) {
  // The not-supported error is still recognised through a %w wrap.
  EXPECT_EQ(As<AppError>(wrapAutostartErr(Errorf("x: %w", autostart::ErrNotSupported)))->Message,
            "Launch at startup is not supported on this platform.");
  EXPECT_EQ(As<AppError>(wrapAutostartErr(Error::New("systemctl exited 3")))->Message,
            "Could not update Launch at startup setting. Please try again.");
}

// ---- page events ----

TEST(EventForwarding, UIEventsMatchTheGoldenFiles) {
  struct Case {
    const char* golden;
    v2::Event ev;
  };
  // Each event is marshalled and compared with its golden file in the test data directory, trimmed
  // of surrounding white space.
  std::vector<Case> cases;
  {
    v2::Event ev;
    ev.set_event_type(v2::EVENT_TYPE_AUTH_CHANGED);
    ev.mutable_auth_state()->set_logged_in(true);
    ev.mutable_auth_state()->set_user_email("a@b.c");
    cases.push_back({"event_auth_changed.json", ev});
  }
  {
    v2::Event ev;
    ev.set_event_type(v2::EVENT_TYPE_EVENTS_LOST);
    ev.mutable_events_lost()->set_lost_count(7);
    cases.push_back({"event_events_lost.json", ev});
  }
  {
    v2::Event ev;
    ev.set_event_type(v2::EVENT_TYPE_HISTORY_ENTRY_REMOVED);
    ev.set_game_id(12);
    ev.mutable_removed()->set_game_id(12);
    ev.mutable_removed()->set_save_id("slot1");
    cases.push_back({"event_history_removed.json", ev});
  }
  {
    v2::Event ev;
    ev.set_event_type(v2::EVENT_TYPE_HISTORY_ENTRY_UPDATED);
    // 2^53 + 1, which a double cannot hold exactly, so the golden file pins how such an id is
    // written.
    ev.set_game_id(9007199254740993);
    ev.set_save_id("slot1");
    auto* h = ev.mutable_history_entry();
    h->set_history_id(9007199254740993);
    h->set_game_id(9007199254740993);
    h->set_save_id("slot1");
    h->set_status(v2::HISTORY_ENTRY_STATUS_COMPLETED);
    h->mutable_created_at()->set_seconds(1700000000);
    cases.push_back({"event_history_updated.json", ev});
  }
  {
    v2::Event ev;
    ev.set_event_type(v2::EVENT_TYPE_OPERATION_UPDATED);
    ev.set_game_id(3);
    auto* op = ev.mutable_operation();
    op->set_op_id("op-7");
    op->set_kind(v2::OPERATION_KIND_SNAPSHOT);
    op->set_state(v2::OPERATION_STATE_FAILED);
    op->mutable_error()->set_code(v2::ERROR_CODE_OFFLINE);
    op->mutable_error()->set_message("restapi: offline");
    cases.push_back({"event_operation_failed.json", ev});
  }
  for (const Case& c : cases) {
    auto golden = ReadFile(std::string(VN_GUI_TESTDATA) + "/" + c.golden);
    ASSERT_TRUE(golden) << c.golden;
    EXPECT_EQ(marshalEvent(c.ev), std::string(TrimSpace(*golden))) << c.golden;
  }
}

// BlockUntil(1) waits until the sleeper has registered its timer; advancing one millisecond short
// must leave it asleep, and the last millisecond must wake it. Attempts 4 and 5 both wait 10000
// ms, the cap.
TEST(EventForwarding, BackoffWaitsGrowToTenSeconds) {
  FakeClock clock;
  const int expected_ms[] = {500, 1000, 2000, 5000, 10000, 10000};
  for (int attempt = 0; attempt < 6; attempt++) {
    std::atomic<bool> done{false};
    Task t = Go("backoff", [&] {
      EXPECT_TRUE(backoffSleep(Background(), attempt, clock));
      done = true;
    });
    ASSERT_TRUE(clock.BlockUntil(1));
    clock.Advance(std::chrono::milliseconds(expected_ms[attempt] - 1));
    EXPECT_FALSE(done) << attempt;
    clock.Advance(std::chrono::milliseconds(1));
    t.Join();
    EXPECT_TRUE(done) << attempt;
  }
  // An already-cancelled context makes the sleep return false.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(backoffSleep(ctx, 0, clock));
}

// ---- requests ----

TEST(Requests, ExpansionOverrides) {
  struct Case {
    const char* tmpl;
    const char* game_dir;
    const char* steam;
    std::vector<std::string> want;  // "KEY=value"
  };
  // An override is made only for a placeholder the template uses and only with a value for it: an
  // empty game directory gives none, and a non-numeric id gives no long form. Both long forms
  // exceed their short ids, 22 and 1, by the same amount.
  const Case cases[] = {
      {"{GAME_DIR}/saves", "/g", "", {"GAME_DIR=/g"}},
      {"{GAME_DIR}/saves", "", "", {}},
      {"{HOME}/{USER_ID:STEAM}", "/g", "22", {"USER_ID:STEAM=22"}},
      {"{USER_ID:STEAM:LONG}", "", "22", {"USER_ID:STEAM:LONG=76561197960265750"}},
      {"{USER_ID:STEAM:LONG}", "", "abc", {}},
      {"{GAME_DIR}/{USER_ID:STEAM}/{USER_ID:STEAM:LONG}", "/g", "1",
       {"GAME_DIR=/g", "USER_ID:STEAM=1", "USER_ID:STEAM:LONG=76561197960265729"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& o : deriveExpansionOverrides(c.tmpl, c.game_dir, c.steam)) got.push_back(o.key() + "=" + o.value());
    EXPECT_EQ(got, c.want) << c.tmpl;
  }
}

TEST(Requests, PositionalArgumentsAreChecked) {
  // No state path and no start-up: every case here fails or succeeds before the service is needed.
  // The PauseGame and RestoreSnapshot calls would block at the unopened gate otherwise, so those
  // handlers check their arguments before waiting.
  App app("", std::nullopt);
  struct Case {
    const char* method;
    const char* args;
    const char* want;  // substring of the error, or of the result
    bool ok;
  };
  const Case cases[] = {
      {"NoSuchMethod", "[]", "unknown method", false},
      {"GetPlatform", "[1]", "expected 0 arguments", false},
      {"GetPlatform", "[]", "\"linux\"", true},
      {"SetSkipStopConfirm", "[\"yes\"]", "argument 1: expected a boolean", false},
      {"GetAutoContribute", "[]", "\"when_anonymized\"", true},
      {"PauseGame", "[1.5]", "argument 1: expected an integer", false},
      {"RestoreSnapshot", "[1, \"s\", 2, \"t\", \"d\", 3]", "argument 6: expected a boolean", false},
  };
  for (const Case& c : cases) {
    auto r = app.Call(c.method, J(c.args));
    ASSERT_EQ(r.has_value(), c.ok) << c.method << (r ? "" : r.error().Text());
    std::string text = r ? *r : r.error().Text();
    EXPECT_NE(text.find(c.want), std::string::npos) << c.method << ": " << text;
    if (!r) {
      EXPECT_EQ(As<AppError>(r.error())->Code, "INVALID_ARGUMENT");
    }
  }
}

// ---- window state ----

TEST(WindowState, SaverWritesOnceTheWindowHasSettled) {
  // A state is written only after two consecutive ticks see it unchanged, and only once; b and c
  // show a moving window writes nothing until it stops.
  StateSaver saver;
  SteadyTime t0{};
  auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  guistate::State a{.WindowWidth = 1100, .WindowHeight = 700};
  guistate::State b = a;
  b.WindowX = 50;
  guistate::State c = a;
  c.WindowX = 90;
  EXPECT_FALSE(saver.Tick(at(500), a));   // first tick differs from the all-zero state
  EXPECT_EQ(saver.Tick(at(1000), a), a);  // unchanged for a whole tick: written
  EXPECT_FALSE(saver.Tick(at(1500), a));  // nothing pending
  EXPECT_FALSE(saver.Tick(at(2000), b));  // moving...
  EXPECT_FALSE(saver.Tick(at(2500), c));  // ...still moving
  EXPECT_EQ(saver.Tick(at(3000), c), c);
}

TEST(WindowState, PreferencesAndCloseWriteTheFile) {
  testutil::TempDir dir("vn-gui-state");
  std::string path = dir / "gui-state.json";
  FakeWindow window;
  window.geometry = {.x = 10, .y = 20, .width = 1200, .height = 800};
  {
    // No geometry known yet: a preference change is not written, the saver's tick writes it.
    App app(path, std::nullopt);
    app.SetWindow(&window);
    ASSERT_TRUE(app.Call("SetAutoContribute", J(R"(["always"])")));
    EXPECT_FALSE(Exists(path));
    app.saverTick();
    EXPECT_FALSE(app.OnBeforeClose());
    EXPECT_EQ(*ReadFile(path),
              R"({"window_x":10,"window_y":20,"window_width":1200,"window_height":800,"maximized":false,"auto_contribute":"always"})");
  }
  auto loaded = guistate::Load(path);
  ASSERT_TRUE(loaded);
  // With the loaded state as init state a setter can write at once: clearing the value brings back
  // the default and removes the key from the file.
  App app(path, loaded);
  app.SetWindow(&window);
  EXPECT_EQ(*app.Call("GetAutoContribute", J("[]")), "\"always\"");
  ASSERT_TRUE(app.Call("SetAutoContribute", J(R"([""])")));
  EXPECT_EQ(*app.Call("GetAutoContribute", J("[]")), "\"when_anonymized\"");
  EXPECT_EQ(ReadFile(path)->find("auto_contribute"), std::string::npos);
  // A dial that is refused, with no program to start and an empty PATH, makes OnStartup fail fast.
  cli::DialServiceOptions no_service;
  no_service.dial = []() -> Result<std::shared_ptr<grpc::Channel>> { return Fail(Error::New("refused")); };
  no_service.search.executable_path = []() -> Result<std::string> { return Fail(Error::New("none")); };
  no_service.search.path_env = [] { return std::string(); };
  app.SetDialOptions(no_service);
  app.OnStartup();
  app.OnDomReady();
  // The window is moved to the saved position because the saved state is not maximized.
  EXPECT_EQ(window.moved, (std::vector<std::pair<int64_t, int64_t>>{{10, 20}}));
  ASSERT_TRUE(window.timer);  // the saver runs on the window's main loop
  app.OnShutdown();
  EXPECT_FALSE(window.timer);
}

// ---- against a fake service ----

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service socket path lives in the temporary directory, so only this test's FakeServer can
    // answer.
    env_.Set("VN_IPC_PATH", dir_ / "run/vn.sock");
    ASSERT_FALSE(MkdirAll(dir_ / "run", 0700));
  }
  // An app whose dial never finds a service program to start.
  std::unique_ptr<App> NewApp() {
    auto app = std::make_unique<App>(dir_ / "gui-state.json", std::nullopt);
    cli::DialServiceOptions opts;
    // The search is pointed at the temporary directory and PATH is empty, so no service program
    // can be found there and started.
    opts.search.executable_path = [this]() -> Result<std::string> { return dir_ / "vn-gui"; };
    opts.search.path_env = [] { return std::string(); };
    app->SetDialOptions(opts);
    app->SetWindow(&window_);
    return app;
  }

  testutil::TempDir dir_{"vn-gui-svc"};
  testutil::ScopedEnv env_;
  FakeVarnel impl_;
  FakeWindow window_;
};

TEST_F(ServiceTest, CallsWaitForStartUpThenReachTheService) {
  FakeServer server(&impl_);
  auto app = NewApp();
  Result<std::string> result = Fail(Error::New("not called"));
  // The call is made before OnStartup; the sleep lets it reach the gate, and zero status calls
  // prove it waited there.
  Task call = Go("call", [&] { result = app->Call("GetStatus", J("[]")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the call reach the gate
  EXPECT_EQ(impl_.status_calls, 0);
  app->OnStartup();
  call.Join();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(J(*result)["version"], "9.9.9");
  EXPECT_EQ(J(*result)["monitored_game_count"], 2);

  // A missing game comes back as the NOT_FOUND page error.
  auto missing = app->Call("GetMonitoredGame", J("[5]"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            R"({"code":"NOT_FOUND","message":"This item was not found. It may have been removed."})");
  app->OnShutdown();
}

TEST_F(ServiceTest, RequestsAreBuiltFromPositionalArguments) {
  FakeServer server(&impl_);
  auto app = NewApp();
  app->OnStartup();
  // The expected requests below show empty strings, a false force and empty paths left unset; an
  // explicit id of 0 is still sent, while RefreshAllSaveHistory sends none.
  ASSERT_TRUE(app->Call("ListCatalogGames", J(R"([""])")));
  ASSERT_TRUE(app->Call("ListCatalogGames", J(R"(["zel"])")));
  ASSERT_TRUE(app->Call("RefreshSaveHistory", J("[0]")));
  ASSERT_TRUE(app->Call("RefreshAllSaveHistory", J("[]")));
  ASSERT_TRUE(app->Call("RestoreSnapshot", J(R"([1, "s", 2, "t", "/d", true])")));
  ASSERT_TRUE(app->Call("RestoreSnapshot", J(R"([1, "s", 2, "", "/d", false])")));
  ASSERT_TRUE(app->Call("RestoreSnapshot", J(R"([1, "s", 2, "", "", false])")));
  ASSERT_TRUE(app->Call("MonitorGame", J(R"([7, "canonical", 3, "", "proposal", 4, 2, "", "{GAME_DIR}/x", ""])")));
  EXPECT_EQ(impl_.Requests(), (std::vector<std::string>{
                                  "ListCatalogGamesRequest: ",
                                  "ListCatalogGamesRequest: name_query: \"zel\"",
                                  "RefreshSaveHistoryRequest: game_id: 0",
                                  "RefreshSaveHistoryRequest: ",
                                  "RestoreSnapshotRequest: game_id: 1 save_id: \"s\" history_id: 2 force: true "
                                  "target_save_id: \"t\"",
                                  "RestoreSnapshotRequest: game_id: 1 save_id: \"s\" history_id: 2 "
                                  "destination_path: \"/d\"",
                                  "RestoreSnapshotRequest: game_id: 1 save_id: \"s\" history_id: 2",
                                  "MonitorGameRequest: game_id: 7 spec { location { use { kind: \"canonical\" id: 3 } "
                                  "} layout { use { kind: \"proposal\" id: 4 version: 2 } } }",
                              }));
  app->OnShutdown();
}

TEST_F(ServiceTest, LoginKeepsTheEmailOnlyOnSuccessAndNeverLogsThePassword) {
  FakeServer server(&impl_);
  auto app = NewApp();
  app->OnStartup();
  ScopedLogCapture logs;
  // A failed login leaves the stored email unchanged; a successful one keeps it.
  auto bad = app->Call("Login", J(R"(["a@b.c", "wrong-secret"])"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(As<AppError>(bad.error())->Code, "AUTH_REQUIRED");
  EXPECT_EQ(*app->Call("GetLastLoginEmail", J("[]")), "\"\"");
  ASSERT_TRUE(app->Call("Login", J(R"(["a@b.c", "right"])")));
  EXPECT_EQ(*app->Call("GetLastLoginEmail", J("[]")), "\"a@b.c\"");
  // Neither password may appear in any logged field.
  for (const auto& r : logs->Records()) {
    for (const auto& f : r.fields) {
      EXPECT_EQ(f.Text().find("wrong-secret"), std::string::npos) << r.message;
      EXPECT_EQ(f.Text().find("right"), std::string::npos) << r.message;
    }
  }
  EXPECT_TRUE(logs->Has("gui: ok"));
  app->OnShutdown();
}

TEST_F(ServiceTest, FailedStartUpIsRepairedByStartService) {
  auto app = NewApp();
  // The start-up error is the dial's, and it is kept for every later service call.
  app->OnStartup();  // nothing answers and no program to start
  auto r = app->Call("GetStatus", J("[]"));
  ASSERT_FALSE(r);
  EXPECT_EQ(As<AppError>(r.error())->Code, "SERVICE_UNAVAILABLE");
  EXPECT_NE(As<AppError>(r.error())->Message.find("vn-service is not running and binary not found"),
            std::string::npos);
  app->OnDomReady();  // no bridge without a connection
  EXPECT_TRUE(app->Call("GetPlatform", J("[]")));  // local methods still work

  FakeServer server(&impl_);
  // StartService reconnects and starts the bridge, which announces "vn:connected".
  ASSERT_TRUE(app->Call("StartService", J("[]")));
  EXPECT_TRUE(app->Call("GetStatus", J("[]")));
  EXPECT_EQ(window_.WaitFor(1).front(), "vn:connected");
  // Connected already: a second StartService keeps the connection and starts no bridge.
  ASSERT_TRUE(app->Call("StartService", J("[]")));
  EXPECT_EQ(impl_.streams, 1);
  app->OnShutdown();
}

TEST_F(ServiceTest, RotateLogsWithoutTheServiceIsPartial) {
  auto app = NewApp();
  FakeClock clock(Time{.unix_seconds = 1700000000});
  app->SetClock(&clock);
  app->OnStartup();
  // Without a log rotator the call fails as INTERNAL.
  auto none = app->Call("RotateLogs", J("[]"));
  ASSERT_FALSE(none);  // no log file was opened
  EXPECT_EQ(As<AppError>(none.error())->Code, "INTERNAL");

  auto log = logfile::Open(dir_ / "logs/vn-gui.log");
  ASSERT_TRUE(log);
  app->SetLogRotator(*log);
  auto first = app->Call("RotateLogs", J("[]"));
  ASSERT_TRUE(first) << first.error().Text();
  // The rotated name takes its suffix from the fake clock's time; the service half fails because
  // there is no client.
  EXPECT_EQ(J(*first), J(R"({"guiOK":true,"guiPath":")" + (dir_ / "logs/vn-gui.log.20231114-221320") +
                          R"(","serviceOK":false,"serviceErr":"vn-service client not initialized"})"));
  auto second = app->Call("RotateLogs", J("[]"));
  ASSERT_TRUE(second);
  // A second rotation with the same time gets a ".1" suffix.
  EXPECT_EQ(J(*second)["guiPath"], dir_ / "logs/vn-gui.log.20231114-221320.1");
  EXPECT_FALSE((*log)->Close());
  app->OnShutdown();
}

TEST_F(ServiceTest, BridgeForwardsEventsAndReconnectsAtOnceAfterTheStreamEnds) {
  FakeServer server(&impl_);
  FakeClock clock;
  auto app = NewApp();
  app->SetClock(&clock);
  app->OnStartup();
  app->OnDomReady();
  // The second dom-ready task finds events_ set and starts nothing.
  app->OnDomReady();  // a reload starts no second bridge
  window_.WaitFor(1);
  v2::Event ev;
  ev.set_event_type(v2::EVENT_TYPE_SAVE_REMOVED);
  ev.set_game_id(4);
  impl_.Push(ev);
  auto got = window_.WaitFor(2);
  // The game id is marshalled as a string.
  EXPECT_EQ(got[1], R"(vn:event {"eventType":"SAVE_REMOVED","gameId":"4"})");
  // A stream that lived a full second counts as having stayed up, so its end is followed by an
  // immediate new stream.
  clock.Advance(std::chrono::seconds(1));  // a stream that stayed up is asked again without a pause
  impl_.EndStream();
  got = window_.WaitFor(4);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
            (std::vector<std::string>{"vn:connected", got[1], "vn:disconnected", "vn:connected"}));
  EXPECT_EQ(impl_.streams, 2);
  app->OnShutdown();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // After shutdown the cancelled bridge emits nothing more, even after a pause.
  EXPECT_EQ(window_.Emitted().size(), 4u);  // a cancelled bridge sends nothing more
}

TEST_F(ServiceTest, BridgeBacksOffFromAServiceThatEndsEveryStreamAtOnce) {
  // Every stream ends as soon as it opens, so each reconnect must wait out the next back-off step.
  impl_.end_streams_at_once = true;
  FakeServer server(&impl_);
  FakeClock clock;
  auto app = NewApp();
  app->SetClock(&clock);
  app->OnStartup();
  app->OnDomReady();
  // Each stream that ends within a second waits out the next step of the back-off before the next.
  size_t emitted = 2;  // "vn:connected", "vn:disconnected"
  // Waits for the latest pair of events and for the pause's timer, then advances one millisecond
  // short: one timer must still be pending and no new stream opened. The last millisecond lets the
  // next stream open; next_stays_up keeps that one open.
  auto waits_exactly = [&](int ms, bool next_stays_up = false) {
    window_.WaitFor(emitted);
    ASSERT_TRUE(clock.BlockUntil(1, std::chrono::seconds(20))) << "no pause before asking again";
    const int streams = impl_.streams;
    clock.Advance(std::chrono::milliseconds(ms - 1));
    EXPECT_EQ(clock.Pending(), 1u) << ms;
    EXPECT_EQ(impl_.streams, streams) << ms;
    impl_.end_streams_at_once = !next_stays_up;
    clock.Advance(std::chrono::milliseconds(1));
    emitted += 2;
  };
  for (int ms : {500, 1000, 2000, 5000, 10000}) waits_exactly(ms);
  // After the 10000 ms cap is reached, the next wait is the cap again.
  waits_exactly(10000, true);
  // A stream that stayed up a second starts the count again.
  window_.WaitFor(emitted - 1);
  clock.Advance(std::chrono::seconds(1));
  impl_.end_streams_at_once = true;
  impl_.EndStream();
  // Ending the lived stream emits "vn:disconnected"; a new stream opens at once and ends at once,
  // giving another pair, and the back-off restarts at 500 ms.
  emitted += 2;  // its end, then at once a stream that ends at once
  waits_exactly(500);
  window_.WaitFor(emitted);
  app->OnShutdown();
  const auto all = window_.Emitted();
  EXPECT_EQ(all.size(), emitted);
  // Every stream announced itself and its end, so the events alternate from first to last.
  for (size_t i = 0; i < all.size(); i++) EXPECT_EQ(all[i], i % 2 == 0 ? "vn:connected" : "vn:disconnected") << i;
}

}  // namespace
}  // namespace vn::gui
