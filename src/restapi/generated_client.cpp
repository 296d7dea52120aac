/*
 * Implements the backend client over the typed client, wrapping each authenticated call in three
 * layers. CallAuthenticated fetches the token and handles a refusal. CallWithRetry repeats
 * attempts that failed or got a 5xx. RunAttempt adds the bearer header, captures method and path,
 * logs the answer and signals reachability. The three hooks are read under a shared lock and
 * called after it is released, so a slow hook never blocks a setter. The file also builds the
 * default HTTP transport and the helpers for presigned object-storage transfers.
 */
#include "restapi/generated_client.h"

#include <mutex>
#include <random>

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"

namespace vn::restapi {

const Error ErrAuthRequired = Error::New("restapi: auth required");
const Error ErrOffline = Error::New("restapi: offline");
const Error ErrNotFound = Error::New("restapi: not found");
const Error ErrConflict = Error::New("restapi: conflict");
const Error ErrInternal = Error::New("restapi: internal error");
const Error ErrInvalidArgument = Error::New("restapi: invalid argument");

const std::array<Duration, 3> RetryBackoffs = {std::chrono::milliseconds(200), std::chrono::milliseconds(800),
                                               std::chrono::milliseconds(3200)};

namespace {

using namespace std::chrono_literals;

// The status mapping of an answered authenticated call.
Error MapStatus(int status) {
  // Only 2xx, 404 and 409 map to their own results. Every other status becomes ErrInternal
  // carrying the status, so a 418 gives ErrInternal with AnsweredStatus 418.
  if (status >= 200 && status < 300) return {};
  if (status == 404) return ErrNotFound;
  if (status == 409) return ErrConflict;
  return WithAnsweredStatus(ErrInternal, ErrInternal.Text(), status);
}

bool Refused(int status) { return status == 401 || status == 403; }

// Draws uniformly from [0, b/4), so 200 ms adds between 0 and just under 50 ms. Anything under 4
// ns adds nothing. The mutex guards the one generator that all callers share.
Duration Jitter(Duration b) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  int64_t quarter = b.count() / 4;
  if (quarter <= 0) return Duration::zero();
  std::lock_guard lock(mu);
  return Duration(std::uniform_int_distribution<int64_t>(0, quarter - 1)(rng));
}

// The path of a request URL, without scheme, authority or query.
std::string UrlPath(std::string_view url) {
  size_t start = 0;
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    start = url.find('/', scheme + 3);
    if (start == std::string_view::npos) return "/";
  }
  std::string_view rest = url.substr(start);
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

// The path as the request log shows it. A login action's id is all it takes to collect the tokens
// of an approved browser sign-in, so it never reaches a log record.
std::string LoggedPath(std::string_view url) {
  std::string path = UrlPath(url);
  constexpr std::string_view kActions = "/login-actions/";
  // Only the first segment after the marker is replaced: "/login-actions/abc/consume" becomes
  // "/login-actions/[redacted]/consume".
  if (size_t at = path.find(kActions); at != std::string::npos) {
    size_t id = at + kActions.size();
    size_t end = path.find('/', id);
    path.replace(id, end == std::string::npos ? std::string::npos : end - id, "[redacted]");
  }
  return path;
}

}  // namespace

Error WithAnsweredStatus(const Error& kind, std::string text, int status) {
  // The status rides as a typed payload and `kind` is wrapped, so both Is(kind) and AnsweredStatus
  // see through the result.
  return Error::Typed(httpclient::AnswerStatus{status}, std::move(text), {kind});
}

openapi::Editors AttemptEditors(const std::string& token, RequestInfo* info) {
  openapi::Editors editors;
  // An empty token sends no header at all, not "Bearer " alone.
  if (!token.empty()) {
    editors.push_back([token](const Context&, openapi::Request& req) {
      req.headers.Set("Authorization", "Bearer " + token);
      return Error();
    });
  }
  // Runs on every attempt and overwrites `info`, so `info` must outlive every attempt that uses
  // these editors.
  editors.push_back([info](const Context&, openapi::Request& req) {
    info->method = req.method;
    info->path = LoggedPath(req.url);
    return Error();
  });
  return editors;
}

void LogRequest(const RequestInfo& info, int status) {
  Log().Info("restapi: request", {F("method", info.method), F("path", info.path), F("status", status)});
}

int AnsweredStatus(const Error& err) {
  // Returns 0 when no AnswerStatus sits anywhere in the chain.
  const auto* s = As<openapi::AnswerStatus>(err);
  return s ? s->code : 0;
}

GeneratedClient::GeneratedClient(std::shared_ptr<openapi::ClientWithResponses> inner, ClientOptions options)
    : inner_(std::move(inner)), options_(std::move(options)) {
  if (options_.clock == nullptr) options_.clock = &RealClock();
}

void GeneratedClient::SetTokenHook(TokenHook hook) {
  std::unique_lock lock(mu_);
  token_hook_ = std::move(hook);
}

void GeneratedClient::SetOn401Hook(On401Hook hook) {
  std::unique_lock lock(mu_);
  on401_hook_ = std::move(hook);
}

void GeneratedClient::SetAnsweredHook(std::function<void()> hook) {
  std::unique_lock lock(mu_);
  answered_hook_ = std::move(hook);
}

std::string GeneratedClient::CurrentToken() {
  TokenHook hook;
  {
    std::shared_lock lock(mu_);
    hook = token_hook_;
  }
  // Called outside the lock because the hook may renew the token and take time.
  return hook ? hook() : std::string();
}

void GeneratedClient::Pause(const Context& ctx, Duration d) {
  // A zero backoff skips the sleep and the jitter entirely.
  if (d <= Duration::zero()) return;
  // Cancellation ends the pause; the attempt that follows then fails at once.
  IgnoreError(options_.clock->Sleep(ctx, d + Jitter(d)));
}

AttemptResult GeneratedClient::RunAttempt(const Attempt& attempt, const std::string& token, RequestInfo* info) {
  AttemptResult a = attempt(AttemptEditors(token, info));
  // An answer whose body did not decode counts as no answer: it keeps its status only so that a
  // POST is not sent twice, and writes no request record.
  if (a.status != 0 && !a.err) LogRequest(*info, a.status);
  // 429 counts as unusable, like 5xx, so rate limiting does not report the backend as reachable.
  if (a.status != 0 && !a.err && a.status < 500 && a.status != 429) {
    std::function<void()> hook;
    {
      std::shared_lock lock(mu_);
      hook = answered_hook_;
    }
    if (hook) hook();
  }
  return a;
}

AttemptResult GeneratedClient::CallWithRetry(const Context& ctx, const Attempt& attempt, const std::string& token) {
  RequestInfo info;
  AttemptResult a = RunAttempt(attempt, token, &info);
  // At most three retries, so four attempts in all. An attempt is repeated only when it failed
  // outright or answered 500 or above.
  for (size_t i = 0; i < 3; ++i) {
    if (!a.err && a.status < 500) break;
    // A POST that got a success answer may have created something: asking again would make a
    // duplicate, even when the answer's body was unusable.
    if (info.method == "POST" && a.status >= 200 && a.status < 300) break;
    // If the backoffs list has fewer than three entries, the later retries run at once.
    Pause(ctx, i < options_.backoffs.size() ? options_.backoffs[i] : Duration::zero());
    a = RunAttempt(attempt, token, &info);
  }
  return a;
}

Error GeneratedClient::CallAuthenticated(const Context& ctx, const Attempt& attempt) {
  AttemptResult a = CallWithRetry(ctx, attempt, CurrentToken());
  // Both a transport failure and an undecoded body end here, wrapped as offline with the cause
  // kept.
  if (a.err) return Errorf("%w: %w", ErrOffline, a.err);
  if (!Refused(a.status)) return MapStatus(a.status);

  On401Hook hook;
  {
    std::shared_lock lock(mu_);
    hook = on401_hook_;
  }
  if (!hook) return ErrAuthRequired;
  // A renewal that failed for lack of reach stays offline. Any other renewal failure means the
  // user must sign in again.
  if (Error herr = hook(ctx)) return Is(herr, ErrOffline) ? herr : ErrAuthRequired;

  // The second round uses the renewed token and gets its own full set of retries. A second refusal
  // is final and calls no hook again.
  a = CallWithRetry(ctx, attempt, CurrentToken());
  if (a.err) return Errorf("%w: %w", ErrOffline, a.err);
  if (Refused(a.status)) return ErrAuthRequired;
  return MapStatus(a.status);
}

Result<std::shared_ptr<ClientIface>> NewGeneratedClient(std::string base_url, std::string_view process_name,
                                                        std::string_view version) {
  return NewGeneratedClient(std::move(base_url), process_name, version, ClientOptions{});
}

Result<std::shared_ptr<ClientIface>> NewGeneratedClient(std::string base_url, std::string_view process_name,
                                                        std::string_view version, ClientOptions options) {
  if (process_name.empty() || version.empty()) {
    return Fail(Error::New(
        "restapi: NewGeneratedClient: empty processName or version (the build must stamp both)"));
  }
  if (!options.doer) {
    httpclient::TransportOptions t;
    t.connect_timeout = 10s;
    t.tls_handshake_timeout = 10s;
    t.response_header_timeout = 10s;
    t.max_idle_conns = 4;
    t.max_idle_conns_per_host = 2;
    t.idle_conn_timeout = 90s;
    // Only used when no doer was supplied, so tests can bypass the network. The 30 s is the
    // overall limit per request.
    options.doer = std::make_shared<httpclient::Client>(httpclient::Transport::New(t), 30s);
  }
  // For example, "agent" and "1.0" give "agent/1.0", set on every request through the editor
  // below.
  std::string user_agent = std::string(process_name) + "/" + std::string(version);
  auto inner = openapi::NewClientWithResponses(
      std::move(base_url),
      {openapi::WithHTTPClient(options.doer),
       openapi::WithRequestEditorFn([user_agent](const Context&, openapi::Request& req) {
         req.headers.Set("User-Agent", user_agent);
         return Error();
       })});
  if (!inner) return Fail(Error::New("restapi: construct generated client: " + inner.error().Text()));
  return std::make_shared<GeneratedClient>(std::move(*inner), std::move(options));
}

std::pair<Time, bool> S3RequestDeadline(const Time& expiry, const Time& now) {
  // A deadline already past would fail the transfer at once with a deadline error; without one the
  // transfer takes the expired-URL path instead.
  Time deadline = expiry - std::chrono::seconds(30);
  // The test fails for equality too. With expiry 10:00:20 and now 09:59:50, the deadline 09:59:50
  // is not after now, so the result is false.
  if (!(deadline > now)) return {Time{}, false};
  return {deadline, true};
}

httpclient::TransportOptions S3TransportOptions() {
  httpclient::TransportOptions t;
  t.connect_timeout = 10s;
  t.tls_handshake_timeout = 10s;
  t.response_header_timeout = 30s;
  t.max_idle_conns = 0;
  t.max_idle_conns_per_host = 2;
  t.idle_conn_timeout = 90s;
  t.stall_timeout = 60s;
  t.redact_url_query = true;
  return t;
}

// The result holds both `err` and ErrOffline in its chain, so Is matches either one while the text
// stays unchanged.
Error TransferOffline(const Error& err) { return Error::Wrap(err.Text(), {err, ErrOffline}); }

std::shared_ptr<httpclient::Transport> S3SharedTransport() {
  // A function-local static is initialised once, even with concurrent callers, so every transfer
  // shares one connection pool.
  static const std::shared_ptr<httpclient::Transport> transport = httpclient::Transport::New(S3TransportOptions());
  return transport;
}

}  // namespace vn::restapi
