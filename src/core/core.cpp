#include "core/core.h"

#include <shared_mutex>
#include <utility>

#include "base/backoff.h"
#include "base/clock.h"
#include "base/format.h"
#include "core/jwt.h"

namespace vn::core {

namespace {

using restapi::ErrAuthRequired;
using restapi::ErrInvalidArgument;
using restapi::ErrOffline;

// A refresh the backend refused: the refresh token is no good. Anything else (out of reach, a
// server fault, throttling) leaves the session as it was.
bool Refused(const Error& err) { return Is(err, ErrAuthRequired) || Is(err, ErrInvalidArgument); }

}  // namespace

Core::Core(std::shared_ptr<keystore::KeystoreIface> ks, std::shared_ptr<store::StoreIface> st,
           std::shared_ptr<restapi::ClientIface> rc, std::shared_ptr<MonitoringLifecycle> mon, Options options)
    : ks_(std::move(ks)),
      st_(std::move(st)),
      rc_(std::move(rc)),
      mon_(std::move(mon)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : RealClock()),
      log_(Logger::Component("core")) {}

Core::~Core() {
  tasks_.Wait();
  WaitStopped();
}

void Core::WaitStopped() {
  std::unique_lock lock(stopsMu_);
  stopsCv_.wait(lock, [&] { return pendingStops_ == 0; });
}

void Core::SetAuthChangedHook(std::function<void(const AuthStatus&)> hook) {
  std::unique_lock lock(mu_);
  authChangedHook_ = std::move(hook);
}

AuthStatus Core::GetAuthStatus() const {
  std::shared_lock lock(mu_);
  const AuthState shown = state_ == AuthState::StateRefreshing ? refreshBefore_ : state_;
  return AuthStatus{shown == AuthState::StateAuthenticated, shown, userEmail_};
}

AuthStatus Core::WaitAuthStatus(const Context& ctx) const {
  auto refreshing = [this] {
    std::shared_lock lock(mu_);
    return state_ == AuthState::StateRefreshing;
  };
  if (refreshing()) {
    CancelRegistration woken = ctx.OnCancel([this] { notifyRefreshEnded(); });
    std::unique_lock lock(refreshMu_);
    refreshCv_.wait(lock, [&] { return ctx.IsDone() || !refreshing(); });
  }
  return GetAuthStatus();
}

void Core::notifyRefreshEnded() const {
  { std::lock_guard lock(refreshMu_); }
  refreshCv_.notify_all();
}

std::string Core::MonitoringError() const {
  std::shared_lock lock(mu_);
  return monitoringError_;
}

Context Core::runContext() const {
  std::shared_lock lock(mu_);
  return runCtx_ ? *runCtx_ : Background();
}

// ---- start ----

Error Core::Start(const Context& ctx) {
  {
    std::unique_lock lock(mu_);
    runCtx_ = ctx;
  }
  rc_->SetTokenHook([this] { return getAccessToken(); });
  rc_->SetOn401Hook([this](const Context& c) { return on401(c); });

  Result<std::string> access = Fail(keystore::ErrNotFound);
  Result<std::string> refresh = Fail(keystore::ErrNotFound);
  {
    std::lock_guard ks(ksMu_);
    access = ks_->Get(kAccessTokenItem);
    refresh = ks_->Get(kRefreshTokenItem);
  }
  if (!access || !refresh || access->empty() || refresh->empty()) {
    log_.Info("no stored tokens; starting unauthenticated");
    return {};
  }

  if (tokenIsUsable(*access, clock_.Now())) {
    std::string email = loadStoredEmail();
    {
      std::unique_lock lock(mu_);
      accessToken_ = *access;
      refreshToken_ = *refresh;
      userEmail_ = email;
    }
    if (Error err = markAuthenticated(ctx, email, /*fail_on_local_error=*/true)) return err;
    // The identity call is not waited for: the service serves its socket without it.
    Context run = runContext();
    tasks_.Go("core-startup-refresh", [this, run] {
      fetchIdentity(run);
      if (Error err = RefreshToken(run)) {
        log_.Debug("startup background refresh failed (already logged inside doRefresh)", {Err(err)});
      }
    });
    return {};
  }

  std::string email = loadStoredEmail();
  {
    std::unique_lock lock(mu_);
    refreshToken_ = *refresh;
    userEmail_ = email;
  }
  // A backend that accepts and never answers must not hold the service's start past its budget:
  // then the refresh counts as out of reach.
  auto [budget, end_budget] = WithTimeout(ctx, options_.startup_budget, clock_);
  RefreshOutcome out = doRefresh(budget);
  end_budget();
  if (out.err && !out.signed_out) {
    // Out of reach, or the backend failed without refusing: keep the stored session.
    {
      std::unique_lock lock(mu_);
      if (generation_ == out.generation) state_ = AuthState::StateAuthenticated;
    }
    log_.Info("API unreachable at startup; starting authenticated with stored tokens", {Err(out.err)});
    scheduleMonitoringRetry();
  } else if (out.err) {
    if (out.refused) callHookIfChanged(out.before, out.mark_before);
    log_.Info("stored access token not usable and refresh failed; starting unauthenticated");
  } else if (Error err = finishRefresh(ctx, out)) {
    log_.Info("stored access token not usable and refresh failed; starting unauthenticated", {Err(err)});
  }
  notifyRefreshEnded();
  Context run = runContext();
  tasks_.Go("core-startup-identity", [this, run] { fetchIdentity(run); });
  return {};
}

// ---- token hooks and refresh ----

std::string Core::getAccessToken() {
  std::string token;
  {
    std::shared_lock lock(mu_);
    token = accessToken_;
  }
  if (token.empty()) return token;
  if (tokenIsUsable(token, clock_.Now())) return token;
  if (Error err = RefreshToken(Background())) {
    log_.Warn("proactive token refresh failed; falling back to on401 path", {Err(err)});
  }
  std::shared_lock lock(mu_);
  return accessToken_;
}

Error Core::on401(const Context& ctx) { return RefreshToken(ctx); }

Error Core::RefreshToken(const Context& ctx) {
  bool leader = false;
  auto outcome = sf_.Do(ctx, "refresh", [&] {
    leader = true;
    return doRefresh(ctx);
  });
  if (!outcome) return outcome.error();
  const RefreshOutcome& out = outcome->value;
  // Only the caller that ran the refresh goes on: starting the engine inside the group would make
  // a refusal during the engine's start wait for its own refresh.
  if (!leader) return out.err;
  if (out.err) {
    if (out.refused) callHookIfChanged(out.before, out.mark_before);
    return out.err;
  }
  Error err = finishRefresh(ctx, out);
  notifyRefreshEnded();
  return err;
}

Error Core::finishRefresh(const Context& ctx, const RefreshOutcome& out) {
  {
    std::shared_lock lock(mu_);
    // A sign-in or logout came in between; that session is not ours to complete.
    if (generation_ != out.generation) return {};
  }
  (void)markAuthenticated(ctx, out.email);
  callHookIfChanged(out.before, out.mark_before);
  return {};
}

Core::RefreshOutcome Core::doRefresh(const Context& ctx) {
  RefreshOutcome out;
  std::string refresh;
  {
    std::unique_lock lock(mu_);
    refresh = refreshToken_;
    out.email = userEmail_;
    // Two refreshes can overlap (the start's own is outside the group): the later one sees the
    // earlier one's mark, and the state to go back to is the one from before the first.
    out.before = state_ == AuthState::StateRefreshing ? refreshBefore_ : state_;
    out.mark_before = signedIn_;
    out.generation = generation_;
    if (!refresh.empty() && state_ != AuthState::StateRefreshing) {
      refreshBefore_ = state_;
      state_ = AuthState::StateRefreshing;
      out.marked = true;
    }
  }
  if (refresh.empty()) {
    log_.Warn("token refresh: no refresh token stored; switching to unauthenticated");
    transitionUnauthenticated(out.generation);
    out.signed_out = true;
    out.err = Error::New("core: refresh: no refresh token stored");
    return out;
  }

  auto answer = rc_->RefreshToken(ctx, refresh);
  if (!answer) {
    const Error& err = answer.error();
    if (Refused(err)) {
      log_.Error("token refresh failed; switching to unauthenticated",
                 {Err(err), F("recovery", "check VN_API_URL and network connectivity")});
      out.signed_out = transitionUnauthenticated(out.generation);
      out.refused = out.signed_out;
    } else {
      {
        std::unique_lock lock(mu_);
        // Only the refresh that set the mark takes it off: one still in flight keeps it.
        if (out.marked && generation_ == out.generation && state_ == AuthState::StateRefreshing) {
          state_ = out.before;
        }
      }
      notifyRefreshEnded();
      if (Is(err, ErrOffline)) {
        log_.Warn("token refresh failed (network); keeping tokens", {Err(err)});
      } else {
        log_.Warn("token refresh failed (backend); keeping tokens", {Err(err)});
      }
    }
    // A refused refresh (a 400 among them) means the user has to sign in again. Any other failure
    // (out of reach, a server fault, throttling) kept the session: the caller sees the backend as
    // offline, never as a sign-in to do.
    if (Refused(err)) {
      out.err = Is(err, ErrAuthRequired) ? Errorf("core: refresh: %w", err)
                                         : Errorf("core: refresh: %w: %w", ErrAuthRequired, err);
    } else {
      out.err = Is(err, ErrOffline) ? Errorf("core: refresh: %w", err)
                                    : Errorf("core: refresh: %w: %w", ErrOffline, err);
    }
    return out;
  }

  {
    std::lock_guard ks(ksMu_);
    bool current;
    {
      std::shared_lock lock(mu_);
      current = generation_ == out.generation;
    }
    if (!current) {
      // The session this refresh began in has ended; its token must not reach the new one.
      out.succeeded = true;
      return out;
    }
    if (Error err = ks_->Set(kAccessTokenItem, answer->AccessToken)) {
      log_.Error("keystore set access token failed", {Err(err)});
    }
    std::unique_lock lock(mu_);
    accessToken_ = answer->AccessToken;
  }
  log_.Info("token refresh succeeded", {F("expires_in", answer->ExpiresIn)});
  out.succeeded = true;
  return out;
}

void Core::callHookIfChanged(AuthState before, bool mark_before) {
  std::function<void(const AuthStatus&)> hook;
  bool changed;
  {
    std::shared_lock lock(mu_);
    hook = authChangedHook_;
    changed = state_ != before || signedIn_ != mark_before;
  }
  if (hook && changed) hook(GetAuthStatus());
}

// ---- sign-in ----

Error Core::markAuthenticated(const Context& /*ctx*/, const std::string& email, bool fail_on_local_error) {
  std::string access;
  {
    std::unique_lock lock(mu_);
    userEmail_ = email;
    state_ = AuthState::StateAuthenticated;
    signedIn_ = true;
    access = accessToken_;
  }
  notifyRefreshEnded();
  saveSession(email);
  log_.Info("authenticated", {F("user_email", email), F("access_token_iat", tokenIssuedAt(access))});
  Error err = ensureMonitoring();
  if (!err) return {};
  if (fail_on_local_error && !Is(err, ErrOffline)) return err;
  // Signed in, but the engine did not start (the backend out of reach, or a local failure such
  // as no inotify instance left): the session stays, and the start is tried again later.
  scheduleMonitoringRetry();
  return {};
}

Error Core::handleTokenResponse(const Context& ctx, const std::string& access, const std::string& refresh,
                                const std::string& email) {
  CancelFunc end_retry;
  {
    std::lock_guard ks(ksMu_);
    if (Error err = ks_->Set(kAccessTokenItem, access)) return Errorf("core: store access token: %w", err);
    if (Error err = ks_->Set(kRefreshTokenItem, refresh)) return Errorf("core: store refresh token: %w", err);
    std::unique_lock lock(mu_);
    accessToken_ = access;
    refreshToken_ = refresh;
    ++generation_;
    end_retry = endRetryLocked();
  }
  if (end_retry) end_retry();
  (void)markAuthenticated(ctx, email);
  return {};
}

Error Core::Login(const Context& ctx, const std::string& email, const std::string& password) {
  auto answer = rc_->Login(ctx, restapi::LoginRequest{email, password});
  if (!answer) return Errorf("core: login: %w", answer.error());
  return handleTokenResponse(ctx, answer->AccessToken, answer->RefreshToken, email);
}

Result<restapi::LoginActionCreated> Core::CreateLoginAction(const Context& ctx, const std::string& email_hint) {
  return rc_->CreateLoginAction(ctx, restapi::LoginActionCreateRequest{email_hint});
}

Result<restapi::LoginActionStatusResponse> Core::GetLoginAction(const Context& ctx, const std::string& action_id) {
  return rc_->GetLoginAction(ctx, action_id);
}

Error Core::ConsumeLoginAction(const Context& ctx, const std::string& action_id) {
  auto answer = rc_->ConsumeLoginAction(ctx, action_id);
  if (!answer) return Errorf("core: consume login action: %w", answer.error());
  {
    std::unique_lock lock(mu_);
    accessToken_ = answer->AccessToken;
  }
  std::string email;
  if (auto me = rc_->GetMe(ctx)) {
    email = me->Email;
  } else {
    log_.Error("GetMe after consume login action failed; email unavailable", {Err(me.error())});
  }
  return handleTokenResponse(ctx, answer->AccessToken, answer->RefreshToken, email);
}

// ---- sign-out ----

void Core::deleteTokens() {
  if (Error err = ks_->Delete(kAccessTokenItem); err && !Is(err, keystore::ErrNotFound)) {
    log_.Error("keystore delete access token failed", {Err(err)});
  }
  if (Error err = ks_->Delete(kRefreshTokenItem); err && !Is(err, keystore::ErrNotFound)) {
    log_.Error("keystore delete refresh token failed", {Err(err)});
  }
}

void Core::Logout() {
  std::string email;
  CancelFunc end_retry;
  {
    std::lock_guard ks(ksMu_);
    {
      std::unique_lock lock(mu_);
      email = userEmail_;
      accessToken_.clear();
      refreshToken_.clear();
      userEmail_.clear();
      state_ = AuthState::StateUnauthenticated;
      signedIn_ = false;
      monitoringError_.clear();
      generation_++;
      end_retry = endRetryLocked();
    }
    deleteTokens();
  }
  if (end_retry) end_retry();
  notifyRefreshEnded();
  saveSession("");
  stopMonitoring();
  log_.Info("logout", {F("user_email", email)});
}

bool Core::transitionUnauthenticated(std::optional<uint64_t> generation) {
  std::string email;
  CancelFunc end_retry;
  {
    std::lock_guard ks(ksMu_);
    {
      std::unique_lock lock(mu_);
      if (generation && *generation != generation_) {
        // A newer session: leave it alone, but a refresh of the old one no longer runs.
        return false;
      }
      email = userEmail_;
      accessToken_.clear();
      refreshToken_.clear();
      state_ = AuthState::StateUnauthenticated;
      signedIn_ = false;
      monitoringError_.clear();
      generation_++;
      end_retry = endRetryLocked();
    }
    deleteTokens();
  }
  if (end_retry) end_retry();
  notifyRefreshEnded();
  saveSession(email);
  stopMonitoring();
  log_.Info("transitioned to unauthenticated", {F("user_email", email)});
  return true;
}

// ---- the engine ----

Error Core::ensureMonitoring() {
  Context mctx;
  {
    std::unique_lock lock(mu_);
    if (monRunning_) return {};
    auto [c, cancel] = WithCancel(runCtx_ ? *runCtx_ : Background());
    mctx = c;
    monCancel_ = cancel;
    monRunning_ = true;
  }
  CancelFunc cancel;
  {
    // A stop handed to the stopper task must finish before the engine starts again.
    std::unique_lock stops(stopsMu_);
    stopsCv_.wait(stops, [&] { return pendingStops_ == 0; });
  }
  Error err;
  {
    std::lock_guard life(lifecycleMu_);
    err = mon_->Start(mctx);
  }
  {
    std::unique_lock lock(mu_);
    monitoringError_ = err ? err.Text() : "";
  }
  if (err) {
    log_.Error("monitoring start failed", {Err(err)});
    std::unique_lock lock(mu_);
    // Only when no stop took the engine over meanwhile.
    if (monRunning_ && !mctx.Err()) {
      monRunning_ = false;
      cancel = std::move(monCancel_);
      monCancel_ = nullptr;
    }
  }
  if (cancel) cancel();
  if (err) return err;
  if (Error rerr = mon_->RefreshCatalog(mctx, std::nullopt, "auto_on_start")) {
    log_.Warn("monitoring: auto-on-start catalog refresh enqueue failed", {Err(rerr)});
  }
  return {};
}

void Core::stopMonitoring() {
  CancelFunc cancel;
  {
    std::unique_lock lock(mu_);
    if (!monRunning_) return;
    monRunning_ = false;
    cancel = std::move(monCancel_);
    monCancel_ = nullptr;
  }
  if (cancel) cancel();
  {
    std::lock_guard stops(stopsMu_);
    pendingStops_++;
  }
  // The engine is joined from a task of its own: the stop may come from one of the engine's own
  // tasks (a refused refresh during a backend call), which cannot wait for itself.
  Go("core-monitoring-stop", [this] {
    {
      std::lock_guard life(lifecycleMu_);
      mon_->Stop();
    }
    std::lock_guard stops(stopsMu_);
    pendingStops_--;
    stopsCv_.notify_all();
  }).Detach();
}

void Core::scheduleMonitoringRetry() {
  Context retry_ctx;
  uint64_t generation;
  CancelFunc previous;
  {
    std::unique_lock lock(mu_);
    if (retryRunning_ && retryGeneration_ == generation_) return;
    auto [c, cancel] = WithCancel(runCtx_ ? *runCtx_ : Background());
    retry_ctx = c;
    previous = std::exchange(retryCancel_, cancel);
    generation = retryGeneration_ = generation_;
    retryRunning_ = true;
  }
  if (previous) previous();
  tasks_.Go("core-monitoring-retry", [this, retry_ctx, generation] {
    Backoff backoff(options_.monitoring_retry_first, options_.monitoring_retry_max);
    int64_t attempt = 0;
    for (;;) {
      attempt++;
      bool proceed = !clock_.Sleep(retry_ctx, backoff.Next());
      if (proceed) {
        std::shared_lock lock(mu_);
        proceed = generation_ == generation && state_ != AuthState::StateUnauthenticated && !monRunning_;
      }
      if (!proceed) break;
      Error err = ensureMonitoring();
      if (!err) {
        log_.Info("monitoring started after retry", {F("attempt", attempt)});
        break;
      }
    }
    CancelFunc release;
    {
      std::unique_lock lock(mu_);
      // A later session's retry is not ours to end.
      if (retryGeneration_ == generation) {
        retryRunning_ = false;
        release = std::exchange(retryCancel_, nullptr);
      }
    }
    if (release) release();
  });
}

CancelFunc Core::endRetryLocked() { return std::exchange(retryCancel_, nullptr); }

// ---- the stored e-mail and the identity ----

void Core::saveSession(const std::string& email) {
  std::lock_guard lock(storeMu_);
  store::LoadResult loaded = st_->Load();
  if (loaded.Err) log_.Error("state load error (recovered)", {Err(loaded.Err)});
  if (!loaded.Doc) return;
  loaded.Doc->AuthSessionState.UserEmail = email;
  if (Error err = st_->Save(*loaded.Doc)) log_.Error("state save failed", {Err(err)});
}

std::string Core::loadStoredEmail() {
  std::lock_guard lock(storeMu_);
  store::LoadResult loaded = st_->Load();
  if (loaded.Err || !loaded.Doc) return "";
  return loaded.Doc->AuthSessionState.UserEmail;
}

void Core::fetchIdentity(const Context& ctx) {
  {
    std::shared_lock lock(mu_);
    if (state_ != AuthState::StateAuthenticated) return;
  }
  auto me = rc_->GetMe(ctx);
  if (!me) {
    log_.Warn("identity fetch via GetMe failed; keeping cached email", {Err(me.error())});
    return;
  }
  if (me->Email.empty()) return;
  {
    std::unique_lock lock(mu_);
    userEmail_ = me->Email;
  }
  saveSession(me->Email);
}

}  // namespace vn::core
