// The authentication core of vn-service: the signed-in session (tokens in the keystore, the e-mail
// in the state document), password and browser sign-in, token renewal for the backend client, and
// the monitoring engine's lifecycle tied to the session.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/rwmutex.h"
#include "base/task.h"
#include "platform/keystore/keystore.h"
#include "restapi/restapi.h"
#include "store/store.h"

namespace vn {
class Clock;
}

namespace vn::core {

enum class AuthState : int {
  StateUnauthenticated = 0,
  StateAuthenticated = 1,
  StateRefreshing = 3,
};

struct AuthStatus {
  bool LoggedIn = false;  // exactly when State is StateAuthenticated
  AuthState State = AuthState::StateUnauthenticated;
  std::string UserEmail;
};

// What the core needs of the monitoring engine.
class MonitoringLifecycle {
 public:
  virtual ~MonitoringLifecycle() = default;
  virtual Error RefreshCatalog(const Context& ctx, std::optional<int64_t> game_id, std::string_view trigger) = 0;
  virtual Error Start(const Context& ctx) = 0;
  // Returns once the engine's tasks have ended.
  virtual void Stop() = 0;
};

inline constexpr char kAccessTokenItem[] = "varnel/access-token";
inline constexpr char kRefreshTokenItem[] = "varnel/refresh-token";

struct Options {
  Clock* clock = nullptr;  // default: the real clock
  // Pauses between attempts to start monitoring while signed in (the backend out of reach, or a
  // local failure such as no inotify instance left): doubling from the first to the last.
  std::chrono::nanoseconds monitoring_retry_first = std::chrono::seconds(2);
  std::chrono::nanoseconds monitoring_retry_max = std::chrono::minutes(5);
  // What the service's start may spend on the token refresh: the socket is served after it.
  std::chrono::nanoseconds startup_budget = std::chrono::seconds(10);
};

class Core {
 public:
  Core(std::shared_ptr<keystore::KeystoreIface> ks, std::shared_ptr<store::StoreIface> st,
       std::shared_ptr<restapi::ClientIface> rc, std::shared_ptr<MonitoringLifecycle> mon, Options options = {});
  // Ends the core's own tasks (ending their contexts first is the owner's job) and waits for
  // them and for any engine stop in progress.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  void SetAuthChangedHook(std::function<void(const AuthStatus&)> hook);
  Error Start(const Context& ctx);
  Error Login(const Context& ctx, const std::string& email, const std::string& password);
  void Logout();
  // While a refresh is in flight: the state before it (a refresh does not sign anyone out).
  AuthStatus GetAuthStatus() const;
  // The status once no refresh is in flight, or, when ctx ends first, as GetAuthStatus.
  AuthStatus WaitAuthStatus(const Context& ctx) const;
  // Why monitoring is not running while signed in (its last start failed); empty otherwise.
  std::string MonitoringError() const;
  Error RefreshToken(const Context& ctx);
  Result<restapi::LoginActionCreated> CreateLoginAction(const Context& ctx, const std::string& email_hint);
  Result<restapi::LoginActionStatusResponse> GetLoginAction(const Context& ctx, const std::string& action_id);
  Error ConsumeLoginAction(const Context& ctx, const std::string& action_id);

  // Waits until no engine stop handed to the stopper task is still running (tests, shutdown).
  void WaitStopped();

 private:
  struct RefreshOutcome {
    Error err;
    bool succeeded = false;   // a new access token is held
    bool signed_out = false;  // the refresh ended the session
    bool refused = false;     // ... because the backend refused it (the hook hears of it)
    std::string email;        // the e-mail read when the refresh began
    AuthState before = AuthState::StateUnauthenticated;
    bool marked = false;  // this refresh set StateRefreshing
    bool mark_before = false;
    uint64_t generation = 0;
  };

  std::string getAccessToken();
  Error on401(const Context& ctx);
  RefreshOutcome doRefresh(const Context& ctx);
  // The steps of a refresh that follow the suppression group: starting the engine and the hook.
  Error finishRefresh(const Context& ctx, const RefreshOutcome& out);
  void callHookIfChanged(AuthState before, bool mark_before);
  // A failed engine start keeps the session: it is logged, shown by MonitoringError and retried.
  // Only the service's own start (`fail_on_local_error`) gives up on a failure that is not offline.
  Error markAuthenticated(const Context& ctx, const std::string& email, bool fail_on_local_error = false);
  void notifyRefreshEnded() const;
  Error handleTokenResponse(const Context& ctx, const std::string& access, const std::string& refresh,
                            const std::string& email);
  // Signs out after a refused refresh. With a generation, only when the
  // session is still that one (a later sign-in or logout wins); returns whether it signed out.
  bool transitionUnauthenticated(std::optional<uint64_t> generation = std::nullopt);
  void deleteTokens();
  Error ensureMonitoring();
  void stopMonitoring();
  void scheduleMonitoringRetry();
  // Takes the running retry's cancel function, for a session that is ending. The caller holds mu_.
  CancelFunc endRetryLocked();
  void saveSession(const std::string& email);
  std::string loadStoredEmail();
  void fetchIdentity(const Context& ctx);
  Context runContext() const;

  std::shared_ptr<keystore::KeystoreIface> ks_;
  std::shared_ptr<store::StoreIface> st_;
  std::shared_ptr<restapi::ClientIface> rc_;
  std::shared_ptr<MonitoringLifecycle> mon_;
  Options options_;
  Clock& clock_;

  mutable RWMutex mu_;
  AuthState state_ = AuthState::StateUnauthenticated;
  AuthState refreshBefore_ = AuthState::StateUnauthenticated;  // while state_ is StateRefreshing
  std::string accessToken_;
  std::string refreshToken_;
  std::string userEmail_;
  bool monRunning_ = false;
  CancelFunc monCancel_;
  std::optional<Context> runCtx_;
  bool signedIn_ = false;    // the session was completed by a sign-in, not only restored offline
  uint64_t generation_ = 0;  // bumped by every sign-in, logout and sign-out
  // The retry of a failed engine start belongs to the session that failed: a sign-out or a new
  // sign-in ends it (`retryCancel_`), so no session waits out another's grown pause.
  bool retryRunning_ = false;
  uint64_t retryGeneration_ = 0;  // the session of the running retry
  CancelFunc retryCancel_;
  std::string monitoringError_;
  std::function<void(const AuthStatus&)> authChangedHook_;

  // Wakes WaitAuthStatus when a refresh ends; taken after mu_ is released, never inside it.
  mutable std::mutex refreshMu_;
  mutable std::condition_variable refreshCv_;

  std::mutex storeMu_;
  // Serialises keystore calls, and holds a session's generation check together with its writes.
  std::mutex ksMu_;
  // Serialises engine starts with the stops handed to the stopper task.
  std::mutex lifecycleMu_;
  std::mutex stopsMu_;
  std::condition_variable stopsCv_;
  int pendingStops_ = 0;  // under stopsMu_

  Logger log_;
  SingleFlight<std::string, RefreshOutcome> sf_;
  WaitGroup tasks_;
};

}  // namespace vn::core
