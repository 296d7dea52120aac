#include "core/core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "base/testutil.h"
#include "core/adapter.h"
#include "rpc/errors.h"
#include "core/jwt.h"
#include "fakebackend/fake_backend.h"
#include "httpclient/httpclient.h"
#include "platform/keystore/file_keystore.h"

namespace vn::core {
namespace {

using namespace std::chrono_literals;
using fakebackend::Fault;

std::string B64URL(std::string_view in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(a[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(a[(acc << (6 - bits)) & 63]);
  return out;
}

// Waits (bounded) for what another task makes true.
bool Eventually(const std::function<bool()>& cond) {
  for (auto until = std::chrono::steady_clock::now() + 20s; !cond();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string Jwt(std::string_view claims) { return B64URL(R"({"alg":"none"})") + "." + B64URL(claims) + ".sig"; }

TEST(JwtTest, Usability) {
  const Time now{1'700'000'000, 500'000'000};
  struct Case {
    std::string name;
    std::string token;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"31 s left", Jwt(R"({"exp":1700000031})"), true},
      {"30.5 s left", Jwt(R"({"exp":1700000031})"), true},
      {"29.5 s left", Jwt(R"({"exp":1700000030})"), false},
      {"expired", Jwt(R"({"exp":1600000000})"), false},
      {"no exp", Jwt(R"({"iat":1700000000})"), false},
      {"exp as text", Jwt(R"({"exp":"1800000000"})"), false},
      {"payload not JSON", "a." + B64URL("nope") + ".c", false},
      {"one part", B64URL(R"({"exp":1800000000})"), false},
      {"bad base64", "a.!!!.c", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokenIsUsable(c.token, now), c.usable) << c.name;
  }
  // Exactly 30 s left is not usable.
  EXPECT_FALSE(tokenIsUsable(Jwt(R"({"exp":1700000030})"), Time{1'700'000'000, 0}));
  EXPECT_TRUE(tokenIsUsable(Jwt(R"({"exp":1700000031})"), Time{1'700'000'000, 0}));
  EXPECT_EQ(tokenIssuedAt(Jwt(R"({"iat":1699999000,"exp":1})")), 1699999000);
  EXPECT_EQ(tokenIssuedAt(Jwt(R"({"exp":1})")), 0);
  EXPECT_EQ(tokenIssuedAt("garbage"), 0);
}

// The monitoring engine as the core sees it.
class FakeEngine : public MonitoringLifecycle {
 public:
  Error RefreshCatalog(const Context&, std::optional<int64_t> game_id, std::string_view trigger) override {
    std::lock_guard l(mu);
    triggers.push_back(std::string(trigger) + (game_id ? ":" + std::to_string(*game_id) : ":all"));
    return {};
  }
  Error Start(const Context& ctx) override {
    std::function<Error(const Context&)> action;
    {
      std::lock_guard l(mu);
      starts++;
      action = on_start;
    }
    Error err = action ? action(ctx) : Error();
    std::lock_guard l(mu);
    if (!err) running = true;
    cv.notify_all();
    return err;
  }
  void Stop() override {
    std::function<void()> action;
    {
      std::lock_guard l(mu);
      action = on_stop;
    }
    if (action) action();
    std::lock_guard l(mu);
    stops++;
    running = false;
    cv.notify_all();
  }
  bool WaitRunning(bool want) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 20s, [&] { return running == want; });
  }
  int Starts() {
    std::lock_guard l(mu);
    return starts;
  }

  std::mutex mu;
  std::condition_variable cv;
  int starts = 0, stops = 0;
  bool running = false;
  std::vector<std::string> triggers;
  std::function<Error(const Context&)> on_start;
  std::function<void()> on_stop;
};

struct Fixture {
  explicit Fixture(Clock* clock = nullptr, std::shared_ptr<httpclient::Doer> doer = nullptr) {
    EXPECT_FALSE(backend.Start());
    restapi::ClientOptions o;
    o.backoffs = {};
    o.doer = std::move(doer);
    rc = *restapi::NewGeneratedClient(backend.url(), "vn-service", "test", o);
    ks = std::make_shared<keystore::FileKeystore>(dir.path());
    st = *store::Open(dir / "state");
    Options opts;
    opts.clock = clock;
    core = std::make_unique<Core>(ks, st, rc, engine, opts);
    core->SetAuthChangedHook([this](const AuthStatus& s) {
      std::lock_guard l(hook_mu);
      hooks.push_back(s);
    });
  }
  ~Fixture() {
    cancel();
    core.reset();
    backend.Stop();
  }
  void Store(const std::string& access, const std::string& refresh) {
    if (!access.empty()) ASSERT_FALSE(ks->Set(kAccessTokenItem, access));
    if (!refresh.empty()) ASSERT_FALSE(ks->Set(kRefreshTokenItem, refresh));
  }
  void StoreEmail(const std::string& email) {
    auto loaded = st->Load();
    loaded.Doc->AuthSessionState.UserEmail = email;
    ASSERT_FALSE(st->Save(*loaded.Doc));
  }
  std::string StoredEmail() { return st->Load().Doc->AuthSessionState.UserEmail; }
  std::optional<std::string> Item(const char* name) {
    auto v = ks->Get(name);
    if (!v) return std::nullopt;
    return *v;
  }
  size_t Refreshes() { return backend.RequestsTo("POST", "/api/v1/token/refresh").size(); }
  std::vector<AuthStatus> Hooks() {
    std::lock_guard l(hook_mu);
    return hooks;
  }

  testutil::TempDir dir{"vn-core"};
  fakebackend::FakeBackend backend;
  std::shared_ptr<restapi::ClientIface> rc;
  std::shared_ptr<keystore::KeystoreIface> ks;
  std::shared_ptr<store::StoreIface> st;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::unique_ptr<Core> core;
  Context ctx = WithCancel(Background()).first;
  std::pair<Context, CancelFunc> run = WithCancel(Background());
  CancelFunc cancel = run.second;
  std::mutex hook_mu;
  std::vector<AuthStatus> hooks;
};

TEST(CoreStartTest, Branches) {
  enum Stored { kNone, kOnlyAccess, kUsable, kExpired };
  struct Case {
    std::string name;
    Stored stored;
    std::vector<Fault> refresh_faults;
    bool revoke;
    AuthState want;
    bool engine;
    bool tokens_kept;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"no tokens", kNone, {}, false, AuthState::StateUnauthenticated, false, false,
       "no stored tokens; starting unauthenticated"},
      {"one item only", kOnlyAccess, {}, false, AuthState::StateUnauthenticated, false, true,
       "no stored tokens; starting unauthenticated"},
      {"usable access token", kUsable, {}, false, AuthState::StateAuthenticated, true, true, "authenticated"},
      {"refresh succeeds", kExpired, {}, false, AuthState::StateAuthenticated, true, true, "token refresh succeeded"},
      {"backend unreachable", kExpired, {Fault::Drop(), Fault::Drop()}, false, AuthState::StateAuthenticated, false, true,
       "API unreachable at startup; starting authenticated with stored tokens"},
      {"backend failing", kExpired, {Fault::Status(502), Fault::Status(502)}, false, AuthState::StateAuthenticated, false, true,
       "API unreachable at startup; starting authenticated with stored tokens"},
      {"refresh refused", kExpired, {}, true, AuthState::StateUnauthenticated, false, false,
       "stored access token not usable and refresh failed; starting unauthenticated"},
      {"refresh refused with 400", kExpired, {Fault::Status(400)}, false, AuthState::StateUnauthenticated, false,
       false, "stored access token not usable and refresh failed; starting unauthenticated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs(LogLevel::kDebug);
    Fixture f;
    f.StoreEmail("stored@example.com");
    if (c.stored == kExpired) f.backend.SetTokenLifetime(20s);
    auto [access, refresh] = f.backend.IssueTokens();
    f.backend.SetTokenLifetime(900s);
    if (c.stored == kOnlyAccess) f.Store(access, "");
    if (c.stored == kUsable || c.stored == kExpired) f.Store(access, refresh);
    if (c.revoke) f.backend.RevokeRefreshToken(refresh);
    f.backend.AddFaults("POST", "/api/v1/token/refresh", c.refresh_faults);
    f.backend.ClearRequests();

    ASSERT_FALSE(f.core->Start(f.run.first));
    AuthStatus s = f.core->GetAuthStatus();
    EXPECT_EQ(s.State, c.want);
    EXPECT_EQ(s.LoggedIn, c.want == AuthState::StateAuthenticated);
    EXPECT_EQ(f.engine->running, c.engine);
    if (c.engine) EXPECT_EQ(f.engine->triggers, std::vector<std::string>{"auto_on_start:all"});
    EXPECT_EQ(f.Item(kAccessTokenItem).has_value(), c.tokens_kept || c.stored == kOnlyAccess);
    if (c.stored != kNone) EXPECT_EQ(f.Item(kRefreshTokenItem).has_value(), c.tokens_kept && c.stored != kOnlyAccess);
    if (c.stored == kNone || c.stored == kOnlyAccess) EXPECT_TRUE(f.backend.Requests().empty());
    // A refused refresh keeps the e-mail; GetMe, when signed in, confirms it from the backend.
    if (c.stored != kNone && c.stored != kOnlyAccess) {
      EXPECT_FALSE(s.UserEmail.empty());
    }
    EXPECT_TRUE(logs->Has(c.log));
    for (const auto& r : logs->Records()) {
      if (r.message.rfind("restapi:", 0) != 0) EXPECT_EQ(r.Text("component"), "core") << r.message;
    }
  }
}

TEST(CoreLoginTest, PasswordLoginRefreshLogoutKeepSecretsOutOfLogs) {
  ScopedLogCapture logs(LogLevel::kTrace);
  Fixture f;
  ASSERT_FALSE(f.core->Start(f.run.first));
  Error bad = f.core->Login(f.ctx, "player@example.com", "wrong");
  EXPECT_TRUE(Is(bad, restapi::ErrAuthRequired));
  EXPECT_EQ(bad.Text(), "core: login: restapi: auth required");

  ASSERT_FALSE(f.core->Login(f.ctx, "player@example.com", "correct horse"));
  AuthStatus s = f.core->GetAuthStatus();
  EXPECT_TRUE(s.LoggedIn);
  EXPECT_EQ(s.UserEmail, "player@example.com");
  EXPECT_EQ(f.StoredEmail(), "player@example.com");
  auto access = f.Item(kAccessTokenItem), refresh = f.Item(kRefreshTokenItem);
  ASSERT_TRUE(access && refresh);
  // A second login replaces the tokens without a second engine start.
  ASSERT_FALSE(f.core->Login(f.ctx, "player@example.com", "correct horse"));
  EXPECT_NE(f.Item(kRefreshTokenItem), refresh);
  EXPECT_EQ(f.engine->Starts(), 1);

  ASSERT_FALSE(f.core->RefreshToken(f.ctx));
  EXPECT_TRUE(f.rc->GetMe(f.ctx));

  f.core->Logout();
  f.core->WaitStopped();
  s = f.core->GetAuthStatus();
  EXPECT_FALSE(s.LoggedIn);
  EXPECT_EQ(s.UserEmail, "");
  EXPECT_EQ(f.StoredEmail(), "");
  EXPECT_FALSE(f.Item(kAccessTokenItem));
  EXPECT_FALSE(f.Item(kRefreshTokenItem));
  EXPECT_FALSE(f.engine->running);
  EXPECT_TRUE(logs->Has("logout"));

  std::vector<std::string> secrets = {"correct horse", "wrong", *access, *refresh};
  for (const auto& r : logs->Records()) {
    std::string line = JsonLineSink::Format(r);
    for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

TEST(CoreLoginTest, BrowserLoginWithoutIdentityEmptiesTheEmail) {
  Fixture f;
  f.StoreEmail("old@example.com");
  ASSERT_FALSE(f.core->Start(f.run.first));
  auto action = f.core->CreateLoginAction(f.ctx, "");
  ASSERT_TRUE(action);
  EXPECT_EQ(f.core->GetLoginAction(f.ctx, action->ActionID)->Status, "pending");
  f.backend.ApproveLoginAction(action->ActionID);
  f.backend.AddFaults("GET", "/api/v1/users/me", std::vector<Fault>(4, Fault::Status(500)));
  ASSERT_FALSE(f.core->ConsumeLoginAction(f.ctx, action->ActionID));
  EXPECT_TRUE(f.core->GetAuthStatus().LoggedIn);
  EXPECT_EQ(f.core->GetAuthStatus().UserEmail, "");
  EXPECT_EQ(f.StoredEmail(), "");
  EXPECT_TRUE(Is(f.core->ConsumeLoginAction(f.ctx, "unknown"), restapi::ErrNotFound));
}

// Several calls refused at once renew the token once, and each is repeated with the new token.
TEST(CoreRefreshTest, ConcurrentRefusalsShareOneRefresh) {
  Fixture f;
  ASSERT_FALSE(f.core->Start(f.run.first));
  ASSERT_FALSE(f.core->Login(f.ctx, "player@example.com", "correct horse"));
  constexpr int kCalls = 8;
  f.backend.AddFaults("GET", "/api/v1/users/me", std::vector<Fault>(kCalls, Fault::Status(401)));
  f.backend.AddFaults("POST", "/api/v1/token/refresh", {Fault::Delay(1500ms)});
  f.backend.ClearRequests();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; i++) {
    threads.emplace_back([&] {
      if (f.rc->GetMe(f.ctx)) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kCalls);
  EXPECT_EQ(f.Refreshes(), 1u);
  EXPECT_TRUE(f.core->GetAuthStatus().LoggedIn);
  EXPECT_TRUE(f.Hooks().empty());  // the session did not change
}

TEST(CoreRefreshTest, FailuresThatAreNotRefusalsKeepTheSession) {
  Fixture f;
  ASSERT_FALSE(f.core->Start(f.run.first));
  ASSERT_FALSE(f.core->Login(f.ctx, "player@example.com", "correct horse"));
  for (const Fault& fault : {Fault::Status(502), Fault::Status(503), Fault::Status(429), Fault::Drop()}) {
    SCOPED_TRACE(fault.status);
    f.backend.AddFaults("POST", "/api/v1/token/refresh", {fault});
    Error err = f.core->RefreshToken(f.ctx);
    // The session stays, so the caller sees the backend as offline, not a sign-in to do.
    EXPECT_TRUE(Is(err, restapi::ErrOffline)) << err.Text();
    EXPECT_FALSE(Is(err, restapi::ErrAuthRequired)) << err.Text();
    EXPECT_EQ(mapCoreErrorCode(err), pb::ERROR_CODE_OFFLINE) << err.Text();
    EXPECT_TRUE(f.core->GetAuthStatus().LoggedIn) << err.Text();
    EXPECT_TRUE(f.Item(kRefreshTokenItem));

    // A refused call whose renewal fails that way is offline too.
    f.backend.AddFaults("GET", "/api/v1/users/me", {Fault::Status(401)});
    f.backend.AddFaults("POST", "/api/v1/token/refresh", {fault});
    auto me = f.rc->GetMe(f.ctx);
    ASSERT_FALSE(me);
    EXPECT_TRUE(Is(me.error(), restapi::ErrOffline)) << me.error().Text();
    EXPECT_TRUE(f.core->GetAuthStatus().LoggedIn);
  }
  EXPECT_TRUE(f.engine->running);

  // A refusal signs out, keeps the e-mail and tells the hook.
  f.backend.AddFaults("POST", "/api/v1/token/refresh", {Fault::Status(401)});
  Error err = f.core->RefreshToken(f.ctx);
  EXPECT_TRUE(Is(err, restapi::ErrAuthRequired));
  EXPECT_EQ(err.Text(), "core: refresh: restapi: auth required");
  f.core->WaitStopped();
  AuthStatus s = f.core->GetAuthStatus();
  EXPECT_FALSE(s.LoggedIn);
  EXPECT_EQ(s.UserEmail, "player@example.com");
  EXPECT_EQ(f.StoredEmail(), "player@example.com");
  EXPECT_FALSE(f.Item(kRefreshTokenItem));
  EXPECT_FALSE(f.engine->running);
  ASSERT_EQ(f.Hooks().size(), 1u);
  EXPECT_FALSE(f.Hooks()[0].LoggedIn);
}

// While a refresh is in flight the session reads as it was before it; the sign-in check waits for
// the refresh to end (unless its own deadline comes first).
TEST(CoreRefreshTest, ARefreshInFlightReadsAsBeforeAndCanBeWaitedFor) {
  Fixture f;
  ASSERT_FALSE(f.core->Start(f.run.first));
  ASSERT_FALSE(f.core->Login(f.ctx, "player@example.com", "correct horse"));
  f.backend.RevokeRefreshToken(*f.Item(kRefreshTokenItem));
  // Held until the test has looked: a refusal that came early would read as signed out.
  f.backend.AddFaults("POST", "/api/v1/token/refresh", {Fault::Delay(600s)});
  std::thread t([&] { (void)f.core->RefreshToken(f.ctx); });
  if (!f.backend.WaitUntilDelayed(1, 20s)) {
    f.backend.ReleaseDelayed();
    t.join();
    FAIL() << "the refresh never reached the backend";
  }
  AuthStatus during = f.core->GetAuthStatus();
  EXPECT_TRUE(during.LoggedIn);
  EXPECT_EQ(during.State, AuthState::StateAuthenticated);
  auto [ended, end] = WithCancel(Background());
  end();
  EXPECT_TRUE(f.core->WaitAuthStatus(ended).LoggedIn);  // no time left to wait
  auto waited = std::async(std::launch::async, [&] { return f.core->WaitAuthStatus(f.ctx); });
  // Bounded look only: a check that did not wait would be back at once.
  EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout);
  f.backend.ReleaseDelayed();
  t.join();
  ASSERT_EQ(waited.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(waited.get().LoggedIn);  // waited for the refusal
}

// A refresh that ends after the session it began in must leave the newer session alone.
TEST(CoreRefreshTest, ARefusalAnsweredWith400AsksForASignIn) {
  Fixture f;
  ASSERT_FALSE(f.core->Start(f.run.first));
  ASSERT_FALSE(f.core->Login(f.ctx, "player@example.com", "correct horse"));
  f.backend.AddFaults("POST", "/api/v1/token/refresh", {Fault::Status(400)});
  Error err = f.core->RefreshToken(f.ctx);
  EXPECT_TRUE(Is(err, restapi::ErrAuthRequired)) << err.Text();
  EXPECT_EQ(mapCoreErrorCode(err), pb::ERROR_CODE_AUTH_REQUIRED);
  EXPECT_FALSE(f.core->GetAuthStatus().LoggedIn);
}

TEST(CoreRefreshTest, LateRefreshDoesNotTouchANewerSession) {
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused refresh, then logout and login" : "successful refresh after logout");
    Fixture f;
    ASSERT_FALSE(f.core->Start(f.run.first));
    ASSERT_FALSE(f.core->Login(f.ctx, "player@example.com", "correct horse"));
    if (refused) f.backend.RevokeRefreshToken(*f.Item(kRefreshTokenItem));
    // Held until the newer session is in place, however long that takes.
    f.backend.AddFaults("POST", "/api/v1/token/refresh", {Fault::Delay(600s)});
    Error refresh_err;
    std::thread t([&] { refresh_err = f.core->RefreshToken(f.ctx); });
    if (!f.backend.WaitUntilDelayed(1, 20s)) {
      f.backend.ReleaseDelayed();
      t.join();
      FAIL() << "the refresh never reached the backend";
    }
    EXPECT_TRUE(f.core->GetAuthStatus().LoggedIn);  // a refresh in flight signs nobody out
    f.core->Logout();
    if (refused) EXPECT_FALSE(f.core->Login(f.ctx, "player@example.com", "correct horse"));
    auto access = f.Item(kAccessTokenItem), refresh = f.Item(kRefreshTokenItem);
    f.backend.ReleaseDelayed();
    t.join();
    f.core->WaitStopped();
    EXPECT_EQ(f.core->GetAuthStatus().LoggedIn, refused);
    EXPECT_EQ(f.Item(kAccessTokenItem), access);
    EXPECT_EQ(f.Item(kRefreshTokenItem), refresh);
    EXPECT_EQ(f.engine->running, refused);
  }
}

// A refused refresh started on one of the engine's own tasks stops the engine without waiting
// for itself.
TEST(CoreRefreshTest, RefusalOnAnEngineTaskStopsTheEngine) {
  Fixture f;
  std::atomic<bool> task_done{false};
  std::atomic<bool> stop_waited_too_long{false};
  f.engine->on_stop = [&] {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!task_done && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (!task_done) stop_waited_too_long = true;
  };
  ASSERT_FALSE(f.core->Start(f.run.first));
  ASSERT_FALSE(f.core->Login(f.ctx, "player@example.com", "correct horse"));
  f.backend.RevokeRefreshToken(*f.Item(kRefreshTokenItem));
  f.backend.AddFaults("GET", "/api/v1/users/me", {Fault::Status(401)});
  std::thread engine_task([&] {
    EXPECT_TRUE(Is(f.rc->GetMe(f.ctx).error(), restapi::ErrAuthRequired));
    task_done = true;
  });
  engine_task.join();
  f.core->WaitStopped();
  EXPECT_FALSE(stop_waited_too_long);
  EXPECT_FALSE(f.engine->running);
}

// Signed in on stored tokens while the backend is out of reach, the core keeps trying to start
// monitoring and gets there once the backend answers.
TEST(CoreOfflineTest, OfflineStartThenRecovery) {
  FakeClock clock(Time::Now());
  Fixture f(&clock);
  f.StoreEmail("player@example.com");
  f.backend.SetTokenLifetime(20s);
  auto [access, refresh] = f.backend.IssueTokens();
  f.backend.SetTokenLifetime(900s);
  f.Store(access, refresh);
  // Out of reach for the start's refresh and for the one of its identity call.
  f.backend.AddFaults("POST", "/api/v1/token/refresh", {Fault::Drop(), Fault::Drop()});
  ScopedLogCapture logs(LogLevel::kWarn);
  // The engine re-primes through the backend, as the real one does.
  std::atomic<int> attempts{0};
  f.engine->on_start = [&](const Context& ctx) -> Error {
    if (attempts++ == 0) return Errorf("engine: re-prime: %w: connection refused", restapi::ErrOffline);
    auto me = f.rc->GetMe(ctx);
    return me ? Error() : Errorf("engine: re-prime: %w", me.error());
  };
  ASSERT_FALSE(f.core->Start(f.run.first));
  AuthStatus s = f.core->GetAuthStatus();
  EXPECT_TRUE(s.LoggedIn);
  EXPECT_EQ(s.UserEmail, "player@example.com");
  EXPECT_FALSE(f.engine->running);
  // The identity call runs in the background; its refresh takes the second drop. A retry that
  // came while that refresh still ran would share its failure: the clock moves once it ended.
  ASSERT_TRUE(Eventually([&] { return f.Refreshes() == 2; }));
  ASSERT_TRUE(Eventually([&] { return logs->Has("identity fetch via GetMe failed; keeping cached email"); }));

  // Still out of reach at the first retry.
  ASSERT_TRUE(clock.BlockUntil(1, 20s));
  clock.Advance(5s);
  {
    std::unique_lock l(f.engine->mu);
    ASSERT_TRUE(f.engine->cv.wait_for(l, 20s, [&] { return f.engine->starts == 1; }));
  }
  EXPECT_FALSE(f.engine->running);

  // Back: the engine's first call is refused (no token is held), the refresh runs and the engine starts.
  ASSERT_TRUE(clock.BlockUntil(1, 20s));
  clock.Advance(15s);
  ASSERT_TRUE(f.engine->WaitRunning(true));
  EXPECT_EQ(f.Refreshes(), 3u);
  EXPECT_TRUE(f.core->GetAuthStatus().LoggedIn);
  ASSERT_EQ(f.Hooks().size(), 1u);  // the first sign-in after the offline start
  EXPECT_TRUE(f.Hooks()[0].LoggedIn);
}

// A transport with no time limit of its own (only the core's budgets end a held request), and a
// fixture that holds tokens its start must refresh.
std::shared_ptr<httpclient::Doer> UnlimitedTransport() {
  httpclient::TransportOptions t;
  t.response_header_timeout = std::chrono::seconds(0);
  return httpclient::Transport::New(t);
}
void StoreTokensToRefresh(Fixture& f) {
  f.StoreEmail("player@example.com");
  f.backend.SetTokenLifetime(20s);
  auto [access, refresh] = f.backend.IssueTokens();
  f.Store(access, refresh);
}

// A backend that accepts and never answers holds the start's refresh no longer than its budget:
// the service then starts signed in on its stored tokens.
TEST(CoreOfflineTest, TheStartsRefreshEndsWithItsBudget) {
  FakeClock clock(Time::Now());
  Fixture f(&clock, UnlimitedTransport());
  StoreTokensToRefresh(f);
  f.backend.SetBlackHole(true);
  auto started = std::async(std::launch::async, [&] { return f.core->Start(f.run.first); });
  // Whatever happens, the held request ends before the test does.
  struct Open {
    fakebackend::FakeBackend& backend;
    ~Open() { backend.SetBlackHole(false); }
  } open{f.backend};
  ASSERT_TRUE(f.backend.WaitUntilDelayed(1, 20s));
  clock.Advance(10s);
  ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(started.get());
  EXPECT_TRUE(f.core->GetAuthStatus().LoggedIn);
  EXPECT_TRUE(f.Item(kRefreshTokenItem));
}

// A refresh through the group that fails while the start's own refresh is still in flight leaves
// the start's refresh to end the wait: a sign-in check neither gives up early nor waits past it.
TEST(CoreRefreshTest, AFailedRefreshOverlappingTheStartsLeavesItsWaitToIt) {
  FakeClock clock(Time::Now());
  Fixture f(&clock, UnlimitedTransport());
  StoreTokensToRefresh(f);
  // The start's refresh is held (until its budget ends); the second is answered 503.
  f.backend.AddFaults("POST", "/api/v1/token/refresh", {Fault::Delay(600s), Fault::Status(503)});
  auto started = std::async(std::launch::async, [&] { return f.core->Start(f.run.first); });
  ASSERT_TRUE(f.backend.WaitUntilDelayed(1, 20s));
  Error err = f.core->RefreshToken(f.ctx);
  EXPECT_TRUE(Is(err, restapi::ErrOffline)) << err.Text();
  auto waiter = std::async(std::launch::async, [&] { return f.core->WaitAuthStatus(f.ctx); });
  // Bounded look only: a waiter woken by the failed refresh would be back at once.
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  clock.Advance(10s);
  ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(started.get());
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
  // Nothing is left marked as refreshing: a check with all its time left answers at once.
  auto [ends, end] = WithTimeout(Background(), 3600s, clock);
  auto checked = std::async(std::launch::async, [&] { return f.core->WaitAuthStatus(ends); });
  ASSERT_EQ(checked.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(checked.get().LoggedIn);
  end();
}

TEST(CoreOfflineTest, EngineStartOfflineWithUsableTokenKeepsServiceUp) {
  FakeClock clock(Time::Now());
  Fixture f(&clock);
  auto [access, refresh] = f.backend.IssueTokens();
  f.Store(access, refresh);
  std::atomic<int> calls{0};
  f.engine->on_start = [&](const Context&) -> Error {
    if (calls++ == 0) return Errorf("engine: %w: connection refused", restapi::ErrOffline);
    return {};
  };
  ASSERT_FALSE(f.core->Start(f.run.first));
  EXPECT_TRUE(f.core->GetAuthStatus().LoggedIn);
  EXPECT_FALSE(f.engine->running);
  ASSERT_TRUE(clock.BlockUntil(1, 20s));
  clock.Advance(5s);
  ASSERT_TRUE(f.engine->WaitRunning(true));

  // Any other engine failure at start is the service's own start failure.
  Fixture g(&clock);
  g.Store(access, refresh);
  g.engine->on_start = [](const Context&) { return Error::New("engine: broken"); };
  EXPECT_EQ(g.core->Start(g.run.first).Text(), "engine: broken");
}

// An engine that cannot start for a local reason (no inotify instance left) leaves the sign-in and
// its tokens alone: the failure is logged, shown in the status and retried with growing pauses.
TEST(CoreSignInTest, ALocalEngineFailureKeepsTheSessionAndIsRetried) {
  FakeClock clock(Time::Now());
  Fixture f(&clock);
  const std::string failure = "monitoring: create watcher: inotify_init1: too many open files";
  std::atomic<int> failures{2};
  f.engine->on_start = [&](const Context&) -> Error { return failures-- > 0 ? Error::New(failure) : Error(); };
  ASSERT_FALSE(f.core->Start(f.run.first));
  ScopedLogCapture logs(LogLevel::kInfo);
  ASSERT_FALSE(f.core->Login(f.ctx, "player@example.com", "correct horse"));
  EXPECT_TRUE(f.core->GetAuthStatus().LoggedIn);
  EXPECT_TRUE(f.Item(kAccessTokenItem));
  EXPECT_TRUE(f.Item(kRefreshTokenItem));
  EXPECT_TRUE(logs->Has("monitoring start failed"));
  CoreAdapter adapter(*f.core);
  auto status = adapter.GetAuthStatus(f.ctx);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->monitoring_error, failure);

  // Tried again after 2 s (fails), then after 4 s more.
  ASSERT_TRUE(clock.BlockUntil(1, 20s));
  clock.Advance(2s);
  {
    std::unique_lock l(f.engine->mu);
    ASSERT_TRUE(f.engine->cv.wait_for(l, 20s, [&] { return f.engine->starts == 2; }));
  }
  ASSERT_TRUE(clock.BlockUntil(1, 20s));
  clock.Advance(3s);
  EXPECT_EQ(f.engine->Starts(), 2);
  clock.Advance(1s);
  ASSERT_TRUE(f.engine->WaitRunning(true));
  EXPECT_EQ(f.engine->Starts(), 3);
  EXPECT_TRUE(Eventually([&] { return f.core->MonitoringError().empty(); }));
  EXPECT_TRUE(f.core->GetAuthStatus().LoggedIn);
}

// The retry belongs to the session that failed: signing out ends it, and the next sign-in tries at
// once and then waits from the first pause again, not out the old session's grown one.
TEST(CoreSignInTest, SignOutEndsTheRetryAndANewSignInStartsAfresh) {
  FakeClock clock(Time::Now());
  Fixture f(&clock);
  std::atomic<bool> broken{true};
  f.engine->on_start = [&](const Context&) -> Error {
    return broken ? Error::New("monitoring: create watcher: inotify_init1: too many open files") : Error();
  };
  ASSERT_FALSE(f.core->Start(f.run.first));
  ASSERT_FALSE(f.core->Login(f.ctx, "player@example.com", "correct horse"));
  // Two failed retries grow the pause to 8 s.
  for (auto pause : {2s, 4s}) {
    const int before = f.engine->Starts();
    ASSERT_TRUE(clock.BlockUntil(1, 20s));
    clock.Advance(pause);
    ASSERT_TRUE(Eventually([&] { return f.engine->Starts() == before + 1; }));
  }
  ASSERT_TRUE(clock.BlockUntil(1, 20s));

  f.core->Logout();
  EXPECT_TRUE(Eventually([&] { return clock.Pending() == 0; }));
  const int before_sign_in = f.engine->Starts();
  ASSERT_FALSE(f.core->Login(f.ctx, "player@example.com", "correct horse"));
  EXPECT_EQ(f.engine->Starts(), before_sign_in + 1);  // tried at once, still failing
  broken = false;
  ASSERT_TRUE(clock.BlockUntil(1, 20s));
  clock.Advance(2s);
  ASSERT_TRUE(f.engine->WaitRunning(true));
  EXPECT_TRUE(Eventually([&] { return f.core->MonitoringError().empty(); }));
}

TEST(CoreAdapterTest, ErrorCodesAndRecords) {
  struct Case {
    Error err;
    pb::ErrorCode code;
  };
  const std::vector<Case> cases = {
      {Errorf("core: login: %w", restapi::ErrAuthRequired), pb::ERROR_CODE_AUTH_REQUIRED},
      {Errorf("core: refresh: %w: %w", restapi::ErrOffline, Error::New("dial")), pb::ERROR_CODE_OFFLINE},
      {restapi::ErrNotFound, pb::ERROR_CODE_NOT_FOUND},
      {Errorf("x: %w", restapi::ErrConflict), pb::ERROR_CODE_CONFLICT},
      {Errorf("%w: C: M", restapi::ErrInvalidArgument), pb::ERROR_CODE_INVALID_ARGUMENT},
      {Error::New("core: refresh: no refresh token stored"), pb::ERROR_CODE_INTERNAL},
  };
  for (const auto& c : cases) {
    Error mapped = mapCoreError(c.err);
    auto coded = rpc::FindCoded(mapped);
    ASSERT_TRUE(coded) << c.err.Text();
    EXPECT_EQ(coded->code, c.code) << c.err.Text();
    EXPECT_EQ(coded->message, c.err.Text());
    EXPECT_EQ(mapped.Text(), c.err.Text());
  }
  EXPECT_FALSE(mapCoreError(Error()));
  EXPECT_FALSE(ToAuthState(AuthStatus{true, AuthState::StateAuthenticated, ""}).has_user_email());
  EXPECT_EQ(ToAuthState(AuthStatus{false, AuthState::StateRefreshing, "a@b"}).user_email(), "a@b");
  EXPECT_EQ(ToLoginActionStatus("authed"), pb::LOGIN_ACTION_STATUS_AUTHED);
  EXPECT_EQ(ToLoginActionStatus("pending"), pb::LOGIN_ACTION_STATUS_PENDING);
  EXPECT_EQ(ToLoginActionStatus("expired"), pb::LOGIN_ACTION_STATUS_UNSPECIFIED);
}

pb::ErrorCode CodeOf(const Error& err) {
  auto coded = rpc::FindCoded(err);
  return coded ? coded->code : pb::ERROR_CODE_UNSPECIFIED;
}

TEST(CoreAdapterTest, CallsThroughTheCore) {
  Fixture f;
  ASSERT_FALSE(f.core->Start(f.run.first));
  CoreAdapter adapter(*f.core);
  rpc::CoreIface& a = adapter;
  pb::LoginRequest bad;
  bad.set_email("player@example.com");
  bad.set_password("nope");
  auto refused = a.Login(f.ctx, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), pb::ERROR_CODE_AUTH_REQUIRED);
  EXPECT_EQ(refused.error().Text(), "core: login: restapi: auth required");

  auto created = a.CreateLoginAction(f.ctx, pb::CreateLoginActionRequest());
  ASSERT_TRUE(created);
  pb::GetLoginActionRequest get;
  get.set_action_id("unknown");
  auto missing = a.GetLoginAction(f.ctx, get);
  ASSERT_FALSE(missing);
  EXPECT_EQ(CodeOf(missing.error()), pb::ERROR_CODE_NOT_FOUND);
  EXPECT_EQ(missing.error().Text(), "restapi: not found");
  f.backend.ApproveLoginAction(created->action_id());
  pb::ConsumeLoginActionRequest consume;
  consume.set_action_id(created->action_id());
  auto state = a.ConsumeLoginAction(f.ctx, consume);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->logged_in());
  EXPECT_EQ(state->user_email(), "player@example.com");
  EXPECT_TRUE(a.GetAuthStatus(f.ctx)->signed_in);

  f.backend.Stop();
  pb::LoginRequest good;
  good.set_email("player@example.com");
  good.set_password("correct horse");
  auto offline = a.Login(f.ctx, good);
  ASSERT_FALSE(offline);
  EXPECT_EQ(CodeOf(offline.error()), pb::ERROR_CODE_OFFLINE);
  EXPECT_EQ(offline.error().Text().rfind("core: login: restapi: offline", 0), 0u) << offline.error().Text();
  EXPECT_FALSE(a.Logout(f.ctx));
  EXPECT_FALSE(a.GetAuthStatus(f.ctx)->signed_in);
  EXPECT_FALSE(a.GetAuthStatus(f.ctx)->state->logged_in());
}

}  // namespace
}  // namespace vn::core
