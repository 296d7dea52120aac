/*
 * Drives the generated REST client through a scripted transport and checks what the client sends
 * and returns. ScriptedDoer replays canned answers in order and records every request. Make wires
 * one into a client built with zero-length retry pauses, so retries cost no time. The tests then
 * check error kinds, attempt counts, renewal and token hooks, headers, request-log records and
 * their redaction, the JSON bodies sent, and the S3 deadline helper.
 */
#include "restapi/restapi.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"

namespace vn::restapi {
namespace {

using namespace std::chrono_literals;

// Answers requests from a script; the last answer repeats.
class ScriptedDoer : public httpclient::Doer {
 public:
  // One scripted reply. When err is set, Do returns that error as a transport failure and the
  // status, type and body are ignored.
  struct Answer {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    Error err;  // a transport failure instead of an answer
  };

  // Do indexes with answers_.size() - 1, so the list must hold at least one answer.
  explicit ScriptedDoer(std::vector<Answer> answers) : answers_(std::move(answers)) {}

  // Each call is recorded before anything else. An attempt that fails on a canceled context
  // therefore still counts in Seen.
  Result<httpclient::Response> Do(const Context& ctx, const httpclient::Request& req) override {
    std::lock_guard lock(mu_);
    seen_.push_back(req);
    // A done context fails the attempt with its own error, wrapped with the method and URL. next_
    // is not advanced, so no scripted answer is used up.
    if (Error e = ctx.Err()) return Fail(Errorf("%s %q: %w", req.method, req.url, e));
    // The index is clamped to the last answer. For example, answers {503, 200} give 503, 200, 200
    // to calls one, two and three.
    const Answer& a = answers_[std::min(next_++, answers_.size() - 1)];
    if (a.err) return Fail(a.err);
    httpclient::Response r;
    r.status_code = a.status;
    r.status = std::to_string(a.status) + " Scripted";
    // An empty content type sends no header at all, which is what Broken answers rely on.
    if (!a.content_type.empty()) r.headers.Add("Content-Type", a.content_type);
    r.body = a.body;
    return r;
  }

  // Returns a copy taken under the lock, so a test can read it while a call on another thread may
  // still be running.
  std::vector<httpclient::Request> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Guards answers_, next_ and seen_, because Do can run on a thread started by the test.
  std::mutex mu_;
  std::vector<Answer> answers_;
  // Counts the attempts that reached a scripted answer, which excludes those failed by their
  // context.
  size_t next_ = 0;
  std::vector<httpclient::Request> seen_;
};

using Answer = ScriptedDoer::Answer;

// Turns a result into its error, or an empty Error on success, so both outcomes compare the same
// way against a case's want.
template <typename T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}
// True only for a failure whose error matches kind by Is; a success always gives false.
template <typename T>
bool IsErr(const Result<T>& r, const Error& kind) {
  return !r && Is(r.error(), kind);
}

// The email holds a display-name form that the client reduces to the bare address (see
// TokenHeaderAndRequestRecord). The record also has a null avatar and a fractional-second
// timestamp, which decoding must accept.
const std::string kUser =
    R"({"id":7,"email":"Ann <ann@example.com>","name":"Ann","email_confirmed":true,"avatar_url":null,)"
    R"("created_at":"2025-01-02T03:04:05Z","updated_at":"2025-02-03T04:05:06.5Z"})";

// A JSON-typed answer whose body defaults to an empty object.
Answer Status(int status, std::string body = "{}") { return Answer{status, "application/json", std::move(body), {}}; }
// A non-JSON answer, standing for a page that did not come from the API.
Answer Text(int status, std::string body) { return Answer{status, "text/html; charset=utf-8", std::move(body), {}}; }
// A transport failure with no status or headers.
Answer Broken() { return Answer{0, "", "", Error::New("dial tcp 127.0.0.1:1: connection refused")}; }

// Keeps the doer next to the client so tests can inspect exactly what was sent.
struct Fixture {
  std::shared_ptr<ScriptedDoer> doer;
  std::shared_ptr<ClientIface> client;
};

// Three zero pauses allow up to four attempts of a retried call without waiting, which is the
// count RetryRenewalMatrix expects.
Fixture Make(std::vector<Answer> answers, Clock* clock = nullptr, std::vector<Duration> backoffs = {0ns, 0ns, 0ns}) {
  Fixture f;
  f.doer = std::make_shared<ScriptedDoer>(std::move(answers));
  ClientOptions opts;
  opts.doer = f.doer;
  opts.backoffs = std::move(backoffs);
  opts.clock = clock;
  // Dereferenced directly, because both names given here are non-empty and
  // ConstructionRefusesEmptyNames shows only empty names fail.
  f.client = *NewGeneratedClient("http://backend.test/base", "vn-service", "1.2.3", opts);
  return f;
}

// Uses "-" for a request with no Authorization header, so a missing header is told apart from an
// empty one.
std::vector<std::string> AuthHeaders(ScriptedDoer& d) {
  std::vector<std::string> out;
  for (const auto& r : d.Seen()) out.push_back(r.headers.Has("Authorization") ? r.headers.Get("Authorization") : "-");
  return out;
}

TEST(WrapperTest, RetryRenewalMatrix) {
  // Wraps ErrOffline two levels deep, like an error coming from a lower layer; hook mode 2 returns
  // it unchanged.
  const Error offline_hook_error = Errorf("core: refresh: %w", Errorf("%w: %w", ErrOffline, Error::New("no route")));
  struct Case {
    std::string name;
    std::vector<Answer> answers;
    int hook;  // 0: no refusal hook, 1: succeeds, 2: fails offline, 3: fails otherwise
    bool post;  // CreateUpload instead of GetMe
    Error want;  // empty: success
    // Number of requests the doer saw, including failed ones.
    size_t attempts;
    int hook_calls;
    // Number of "restapi: request" log records, one per usable answer.
    size_t records;
  };
  // Worked examples. "401, renewal, 404": the first 401 calls the hook once, the token becomes
  // tok-2, and the second attempt gets 404, giving NotFound. Transport failures and undecodable
  // bodies give no records. A malformed 201 of a POST is not asked again, but a 500 of a POST is.
  const std::vector<Case> cases = {
      {"503 x3 then 200", {Status(503), Status(503), Status(503), Status(200, kUser)}, 1, false, {}, 4, 0, 4},
      {"503 x4", {Status(503)}, 1, false, ErrInternal, 4, 0, 4},
      {"400 without retry", {Status(400)}, 1, false, ErrInternal, 1, 0, 1},
      {"401, renewal, 404", {Status(401), Status(404)}, 1, false, ErrNotFound, 2, 1, 2},
      {"401, renewal, 401", {Status(401), Status(401)}, 1, false, ErrAuthRequired, 2, 1, 2},
      {"401, renewal offline", {Status(401)}, 2, false, offline_hook_error, 1, 1, 1},
      {"401, renewal refused", {Status(401)}, 3, false, ErrAuthRequired, 1, 1, 1},
      {"403 without refusal hook", {Status(403)}, 0, false, ErrAuthRequired, 1, 0, 1},
      {"transport failure x4", {Broken()}, 1, false, ErrOffline, 4, 0, 0},
      // An answer whose body does not decode counts as no answer: no request record.
      {"malformed 200 of a GET", {Status(200, "{\"id\":")}, 1, false, ErrOffline, 4, 0, 0},
      {"malformed 201 of a POST", {Status(201, "{\"id\":")}, 1, true, ErrOffline, 1, 0, 0},
      {"503, malformed 200, 200", {Status(503), Status(200, "{"), Status(200, kUser)}, 1, false, {}, 3, 0, 2},
      {"500 of a POST is retried", {Status(500), Status(201, R"({"id":3,"status":"pending"})")}, 1, true, {}, 2, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case keeps record counts from adding up across cases.
    ScopedLogCapture logs(LogLevel::kInfo);
    auto f = Make(c.answers);
    int hook_calls = 0;
    // Captured by reference, so the renewal hook's change makes the next attempt carry the new
    // token.
    std::string token = "tok-1";
    f.client->SetTokenHook([&] { return token; });
    // Mode 0 installs no refusal hook, so a 401 or 403 ends at once with ErrAuthRequired.
    if (c.hook != 0) {
      f.client->SetOn401Hook([&](const Context&) -> Error {
        ++hook_calls;
        if (c.hook == 2) return offline_hook_error;
        if (c.hook == 3) return Error::New("core: refresh refused");
        token = "tok-2";
        return {};
      });
    }
    Error got;
    if (c.post) {
      CreateUploadRequest req;
      req.GameID = 1;
      got = ErrOf(f.client->CreateUpload(Background(), req));
    } else {
      got = ErrOf(f.client->GetMe(Background()));
    }
    // An empty want means the call must succeed.
    if (!c.want) {
      EXPECT_FALSE(got) << got.Text();
    } else if (c.hook == 2 && c.name.find("offline") != std::string::npos) {
      EXPECT_TRUE(got.SameAs(c.want)) << got.Text();
    } else {
      EXPECT_TRUE(Is(got, c.want)) << got.Text();
    }
    EXPECT_EQ(f.doer->Seen().size(), c.attempts);
    EXPECT_EQ(hook_calls, c.hook_calls);
    EXPECT_EQ(logs->FindAll("restapi: request").size(), c.records);
    // After a successful renewal, the first attempt carries tok-1 and the retry carries tok-2.
    // This shows the token hook is read again for each attempt.
    if (c.hook == 1 && c.hook_calls == 1) {
      EXPECT_EQ(AuthHeaders(*f.doer), (std::vector<std::string>{"Bearer tok-1", "Bearer tok-2"}));
    }
  }
}

// Four broken attempts end in one error whose text is the offline prefix followed by the last
// transport cause.
TEST(WrapperTest, OfflineErrorWrapsTheLastCause) {
  auto f = Make({Broken()});
  auto r = f.client->GetMe(Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "restapi: offline: dial tcp 127.0.0.1:1: connection refused");
}

TEST(WrapperTest, TokenHeaderAndRequestRecord) {
  ScopedLogCapture logs(LogLevel::kInfo);
  auto f = Make({Status(200, kUser)});
  auto me = f.client->GetMe(Background());  // no token hook: no header
  ASSERT_TRUE(me) << me.error().Text();
  // The display-name form in kUser comes back as the bare address.
  EXPECT_EQ(me->Email, "ann@example.com");
  EXPECT_EQ(me->ID, 7);
  f.client->SetTokenHook([] { return std::string(); });  // empty token: no "Bearer " alone
  ASSERT_TRUE(f.client->GetMe(Background()));
  // Neither a missing token hook nor an empty token produces an Authorization header.
  EXPECT_EQ(AuthHeaders(*f.doer), (std::vector<std::string>{"-", "-"}));
  // The User-Agent is built from the processName and version passed to NewGeneratedClient in Make.
  for (const auto& r : f.doer->Seen()) EXPECT_EQ(r.headers.Get("User-Agent"), "vn-service/1.2.3");

  auto rec = logs->Find("restapi: request");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Text("method"), "GET");
  // The logged path includes the base path taken from the client's base URL.
  EXPECT_EQ(rec->Text("path"), "/base/api/v1/users/me");
  EXPECT_EQ(rec->Text("status"), "200");
  EXPECT_EQ(rec->Get("component"), nullptr);
}

// The answered hook hears of every usable answer (the backend is reachable), not of a failure to
// reach it, a server fault or throttling.
TEST(WrapperTest, TheAnsweredHookHearsOfUsableAnswersOnly) {
  struct Case {
    std::vector<Answer> answers;
    int answered;
  };
  // Three 503s followed by a 200 count once, because only the usable answer is heard. A 404 and a
  // 401 count because the backend answered. Only 503s, a 429, or a broken transport count zero.
  const std::vector<Case> cases = {
      {{Status(200, kUser)}, 1},
      {{Status(404)}, 1},
      {{Status(401)}, 1},
      {{Status(503), Status(503), Status(200, kUser)}, 1},
      {{Status(503)}, 0},
      {{Status(429)}, 0},
      {{Broken()}, 0},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(i);
    auto f = Make(cases[i].answers);
    int answered = 0;
    f.client->SetAnsweredHook([&] { answered++; });
    (void)f.client->GetMe(Background());
    EXPECT_EQ(answered, cases[i].answered);
  }
}

// A FakeClock never advances, so the call can end only through cancellation during its first
// pause.
TEST(WrapperTest, CancellationEndsThePauseWithTheSameKind) {
  FakeClock clock;
  auto f = Make({Status(503)}, &clock, {RetryBackoffs.begin(), RetryBackoffs.end()});
  auto [ctx, cancel] = WithCancel(Background());
  // ctx is copied into the lambda so the async call owns its context.
  auto call = std::async(std::launch::async, [&, ctx = ctx] { return f.client->GetMe(ctx); });
  ASSERT_TRUE(clock.BlockUntil(1, 10s));  // the first pause has begun; time never moves
  // Cancels while the client is waiting in the first pause.
  cancel();
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrOffline)) << r.error().Text();
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Text();
  // Attempts made after the cancel are included, because Do records each request before it checks
  // the context.
  EXPECT_EQ(f.doer->Seen().size(), 4u);
}

TEST(WrapperTest, ConstructionRefusesEmptyNames) {
  // Each pair leaves exactly one of the two names empty.
  for (auto [name, version] : {std::pair{"", "1"}, std::pair{"vn-service", ""}}) {
    auto c = NewGeneratedClient("http://x/", name, version);
    ASSERT_FALSE(c);
    // rfind with position 0 is a prefix test, so more text may follow the message.
    EXPECT_EQ(c.error().Text().rfind("restapi: NewGeneratedClient: empty processName or version", 0), 0u);
  }
}

// The second scripted answer is a valid login. If Login retried, it would succeed, so every
// expected failure also shows that Login makes one attempt only.
TEST(SingleAttemptTest, LoginOutcomes) {
  struct Case {
    std::string name;
    Answer answer;
    Error want;
    std::string text;  // exact error text when not empty
    size_t records;    // "restapi: request" records
  };
  // A JSON error body becomes "code: message" under ErrInvalidArgument. An undecodable body counts
  // as no answer (ErrOffline, no record). A 201 is not an accepted login answer.
  const std::vector<Case> cases = {
      {"400 with an error body", Status(400, R"({"code":"C","message":"M"})"), ErrInvalidArgument,
       "restapi: invalid argument: C: M", 1},
      {"400 not JSON", Text(400, "bad"), ErrInternal, "", 1},
      {"400 malformed JSON", Status(400, "{\"code\":"), ErrOffline, "", 0},
      {"200 malformed JSON", Status(200, "{\"access_token\":"), ErrOffline, "", 0},
      {"503 once", Status(503), ErrInternal, "", 1},
      {"200 not JSON", Text(200, "<html>"), ErrInternal, "", 1},
      {"401", Status(401), ErrAuthRequired, "", 1},
      {"409", Status(409), ErrConflict, "", 1},
      {"201", Status(201, "{}"), ErrInternal, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs(LogLevel::kInfo);
    auto f = Make({c.answer, Status(200, R"({"access_token":"a"})")});
    // A token is available, yet the check below expects Login to send no Authorization header.
    f.client->SetTokenHook([] { return std::string("never-sent"); });
    auto r = f.client->Login(Background(), LoginRequest{"ann@example.com", "pw"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), c.want)) << r.error().Text();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Text(), c.text);
    }
    // Exactly one request was sent, and it carried no credential.
    EXPECT_EQ(AuthHeaders(*f.doer), std::vector<std::string>{"-"});
    EXPECT_EQ(logs->FindAll("restapi: request").size(), c.records);
  }
}

TEST(SingleAttemptTest, LoginSuccessAndTransportFailure) {
  auto f = Make({Status(200, R"({"access_token":"a","refresh_token":"r","token_type":"Bearer","expires_in":900})")});
  auto r = f.client->Login(Background(), LoginRequest{"Ann <ann@example.com>", "pw"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->AccessToken, "a");
  EXPECT_EQ(r->RefreshToken, "r");
  EXPECT_EQ(r->ExpiresIn, 900);
  // The display-name form is reduced to the bare address in the encoded body, and the keys appear
  // in alphabetical order.
  EXPECT_EQ(f.doer->Seen()[0].body->data, R"({"email":"ann@example.com","password":"pw"})");

  ScopedLogCapture logs(LogLevel::kDebug);
  auto g = Make({Broken()});
  auto e = g.client->Login(Background(), LoginRequest{"ann@example.com", "pw"});
  ASSERT_FALSE(e);
  EXPECT_TRUE(Is(e.error(), ErrOffline));
  // A login transport failure is also not retried.
  EXPECT_EQ(g.doer->Seen().size(), 1u);
  EXPECT_TRUE(logs->Has("restapi: transport error"));
}

TEST(SingleAttemptTest, CallerMistakesAreInvalidArgumentsAndSendNothing) {
  auto f = Make({Status(200)});
  auto login = f.client->Login(Background(), LoginRequest{"not an address", "pw"});
  ASSERT_FALSE(login);
  EXPECT_TRUE(Is(login.error(), ErrInvalidArgument));
  EXPECT_EQ(login.error().Text(), "restapi: invalid argument: email: failed to pass regex validation");
  auto action = f.client->CreateLoginAction(Background(), LoginActionCreateRequest{"x@"});
  EXPECT_TRUE(IsErr(action, ErrInvalidArgument));
  // The dot path segments are refused as ids before any request is built.
  for (const char* id : {".", ".."}) {
    EXPECT_TRUE(IsErr(f.client->GetLoginAction(Background(), id), ErrInvalidArgument));
    EXPECT_TRUE(IsErr(f.client->ConsumeLoginAction(Background(), id), ErrInvalidArgument));
  }
  // Every rejection above happened before sending, so the doer saw nothing.
  EXPECT_TRUE(f.doer->Seen().empty());
}

TEST(SingleAttemptTest, RefreshAndLoginActions) {
  auto f = Make({Status(401), Status(200, R"({"access_token":"a2","token_type":"Bearer","expires_in":60})")});
  // An empty refresh token is still sent, without an Authorization header (the "-" below), and the
  // scripted 401 becomes ErrAuthRequired.
  EXPECT_TRUE(IsErr(f.client->RefreshToken(Background(), ""), ErrAuthRequired));
  auto ok = f.client->RefreshToken(Background(), "r1");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->AccessToken, "a2");
  // The refresh token itself is sent as the Bearer credential.
  EXPECT_EQ(AuthHeaders(*f.doer), (std::vector<std::string>{"-", "Bearer r1"}));
  EXPECT_EQ(f.doer->Seen()[1].body->data, "{}");
  // A refused refresh token must be told apart from a failing server.
  auto bad = Make({Status(400, R"({"code":"invalid_grant","message":"m"})"), Status(503), Status(429)});
  // Each call uses exactly one answer, so refresh is not retried. A 400 with an error body is
  // ErrInvalidArgument, while the 503 and the 429 are ErrInternal.
  EXPECT_TRUE(IsErr(bad.client->RefreshToken(Background(), "r1"), ErrInvalidArgument));
  EXPECT_TRUE(IsErr(bad.client->RefreshToken(Background(), "r1"), ErrInternal));
  EXPECT_TRUE(IsErr(bad.client->RefreshToken(Background(), "r1"), ErrInternal));

  auto g = Make({Status(200, R"({"action_id":"a/1","login_url":"http://l","expires_in":600})"),
                 Status(200, R"({"status":"authed","expires_in":5})"), Status(404), Status(409)});
  ScopedLogCapture logs(LogLevel::kInfo);
  auto created = g.client->CreateLoginAction(Background(), LoginActionCreateRequest{});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->ActionID, "a/1");
  // A default-constructed request encodes as an empty object.
  EXPECT_EQ(g.doer->Seen()[0].body->data, "{}");
  EXPECT_EQ(g.client->GetLoginAction(Background(), created->ActionID)->Status, "authed");
  // A "/" inside the id is percent-encoded, so the id stays a single path segment.
  EXPECT_EQ(g.doer->Seen()[1].url, "http://backend.test/base/api/v1/login-actions/a%2F1");
  EXPECT_TRUE(IsErr(g.client->ConsumeLoginAction(Background(), "a"), ErrNotFound));
  EXPECT_TRUE(IsErr(g.client->ConsumeLoginAction(Background(), "a"), ErrConflict));
  // The action id is a credential: the request log names the route, not the id.
  std::vector<std::string> paths;
  for (const auto& r : logs->FindAll("restapi: request")) paths.push_back(r.Text("path"));
  // One record per call: the create names the collection, and the get and both consumes show the
  // route with the id replaced.
  EXPECT_EQ(paths, (std::vector<std::string>{"/base/api/v1/login-actions", "/base/api/v1/login-actions/[redacted]",
                                             "/base/api/v1/login-actions/[redacted]/consume",
                                             "/base/api/v1/login-actions/[redacted]/consume"}));
}

TEST(ListCallsTest, OnlyA204OrAJsonArrayIsAList) {
  // In order: an empty 204 and a JSON "[]" are empty lists, while an HTML 200 and an empty 202 are
  // ErrInternal.
  auto f = Make({Status(204, ""), Status(200, "[]"), Text(200, "<html>proxy</html>"), Status(202, "")});
  EXPECT_TRUE(f.client->ListSaveHistory(Background(), 7)->empty());
  // With no game id, the query parameter is left out entirely.
  EXPECT_TRUE(f.client->ListSaveHistory(Background(), std::nullopt)->empty());
  EXPECT_TRUE(IsErr(f.client->ListSaveHistory(Background(), 7), ErrInternal));
  EXPECT_TRUE(IsErr(f.client->ListGames(Background(), ListGamesParams{}), ErrInternal));
  auto seen = f.doer->Seen();
  EXPECT_EQ(seen[0].url, "http://backend.test/base/api/v1/save-history?game_id=7");
  EXPECT_EQ(seen[1].url, "http://backend.test/base/api/v1/save-history");
  // Default ListGamesParams add no query string.
  EXPECT_EQ(seen[3].url, "http://backend.test/base/api/v1/games");
}

TEST(ListCallsTest, HistoryAndProposalsAreCopied) {
  auto f = Make({
      Status(200, R"([{"id":5,"game_id":7,"save_id":"s","snapshot_id":"ab","save_name":"Slot 1","is_manual":true,)"
                  R"("manifest_json":"{}","archive_size_bytes":10,"disk_size_bytes":20,)"
                  R"("created_at":"2025-01-01T00:00:00Z","completed_at":null}])"),
      Status(200, R"([{"id":1,"game_id":7,"path":{"dir":"{HOME}/x"},"platform":["linux"]},)"
                  R"({"id":2,"game_id":7,"path":{"files":{"include":"*.sav"}},"compatible_layout_ids":[]},)"
                  R"({"id":3,"game_id":7,"path":{},"compatible_layout_ids":[4,5]}])"),
      Status(200, R"([{"id":9,"game_id":7,"name":"n","body":{ "discover" : "singleton", "n": 1.50 }},{"id":10,"game_id":7}])"),
  });
  auto items = f.client->ListSaveHistory(Background(), 7);
  ASSERT_TRUE(items) << items.error().Text();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].SaveName, "Slot 1");
  // A null completed_at leaves the optional empty.
  EXPECT_FALSE((*items)[0].CompletedAt);
  auto locations = f.client->ListLocationProposals(Background(), 7);
  ASSERT_TRUE(locations) << locations.error().Text();
  ASSERT_EQ(locations->size(), 3u);
  // A missing compatible_layout_ids and an empty array both give an empty vector.
  EXPECT_TRUE((*locations)[0].CompatibleLayoutIDs.empty());
  EXPECT_TRUE((*locations)[1].CompatibleLayoutIDs.empty());
  EXPECT_EQ((*locations)[2].CompatibleLayoutIDs, (std::vector<int64_t>{4, 5}));
  EXPECT_EQ((*locations)[0].Path.Compact(), R"({"dir":"{HOME}/x"})");
  auto layouts = f.client->ListLayoutProposals(Background(), 7);
  ASSERT_TRUE(layouts) << layouts.error().Text();
  // Whitespace in the raw JSON body is removed, but the number text 1.50 is kept as written.
  EXPECT_EQ((*layouts)[0].Body, R"({"discover":"singleton","n":1.50})");
  // An item with no body holds the text "null".
  EXPECT_EQ((*layouts)[1].Body, "null");
}

TEST(CatalogCallsTest, MintAndProposalErrors) {
  auto f = Make({Status(409, R"({"code":"dup","message":"already minted"})"), Status(200, R"({"id":4,"created":false})"),
                 Status(201, R"({"id":5,"created":true})"), Status(400, R"({"code":"C","message":"M"})"),
                 Status(201, "{\"id\":"), Text(201, "created")});
  // The empty third field appears as a null description in the body checked below.
  MintGameFromDiscoveryRequest mint{"steam", "70", "", "Half Life", ""};
  auto conflict = f.client->MintGameFromDiscovery(Background(), mint);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(Is(conflict.error(), ErrConflict));
  // A conflict's text carries only the message, while an invalid-argument text carries "code:
  // message".
  EXPECT_EQ(conflict.error().Text(), "restapi: conflict: already minted");
  EXPECT_EQ(f.doer->Seen()[0].body->data,
            R"({"description":null,"name":"Half Life","platform_id":"70","platform_kind":"steam"})");
  // A 200 with created false and a 201 with created true are both accepted as success.
  auto found = f.client->MintGameFromDiscovery(Background(), mint);
  EXPECT_EQ(found->ID, 4);
  EXPECT_FALSE(found->Created);
  auto created = f.client->MintGameFromDiscovery(Background(), mint);
  EXPECT_EQ(created->ID, 5);
  EXPECT_TRUE(created->Created);

  // Unset fork fields are sent as explicit nulls.
  CreateLayoutProposalRequest layout{"mine", *RawJson::Parse(R"({"discover":"singleton"})"), std::nullopt, std::nullopt};
  auto invalid = f.client->CreateLayoutProposal(Background(), 7, layout);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Text(), "restapi: invalid argument: C: M");
  EXPECT_EQ(f.doer->Seen().back().body->data,
            R"({"body":{"discover":"singleton"},"forked_from_layout_id":null,"forked_from_layout_version":null,"name":"mine"})");

  // A creating POST is never asked twice once it got a success answer, usable or not.
  CreateLocationProposalRequest location{*RawJson::Parse(R"({"dir":"x"})"), {"linux"}, std::nullopt, std::nullopt,
                                         std::nullopt};
  // Each creating call below must add exactly one request.
  size_t before = f.doer->Seen().size();
  // The malformed 201 is ErrOffline and the non-JSON 201 is ErrInternal, each after a single
  // request.
  EXPECT_TRUE(IsErr(f.client->CreateLocationProposal(Background(), 7, location), ErrOffline));
  EXPECT_TRUE(IsErr(f.client->CreateLocationProposal(Background(), 7, location), ErrInternal));
  EXPECT_EQ(f.doer->Seen().size(), before + 2);
}

// A proxy's page answered with 200 is no word from the catalog that the game does not exist.
TEST(CatalogCallsTest, GetGameWithoutItsBodyIsInternal) {
  // A non-JSON 200 and an empty 204 are ErrInternal; only an actual 404 is ErrNotFound.
  auto f = Make({Text(200, "<html>"), Status(204, ""), Status(404)});
  EXPECT_TRUE(IsErr(f.client->GetGame(Background(), 1), ErrInternal));
  EXPECT_TRUE(IsErr(f.client->GetGame(Background(), 1), ErrInternal));
  EXPECT_TRUE(IsErr(f.client->GetGame(Background(), 1), ErrNotFound));
}

TEST(HistoryCallsTest, UploadsAndDownloads) {
  auto f = Make({Status(201, R"({"id":3,"status":"completed"})"), Status(200, R"({"id":3,"status":"pending"})"),
                 Status(200, R"({"download_url":"http://o/x?sig=1"})"), Status(204, ""), Status(404)});
  CreateUploadRequest req;
  req.GameID = 7;
  req.SaveID = "s";
  req.SnapshotID = "ab";
  req.ArchiveFormat = ".tar.lz4";
  auto intent = f.client->CreateUpload(Background(), req);
  ASSERT_TRUE(intent) << intent.error().Text();
  // A completed intent comes with no upload URL and no expiry.
  EXPECT_EQ(intent->Status, "completed");
  EXPECT_FALSE(intent->UploadURL);
  EXPECT_FALSE(intent->UploadExpiresAt);
  // Fields the test never set are still sent, as zeros and empty strings.
  EXPECT_EQ(f.doer->Seen()[0].body->data,
            R"({"archive_format":".tar.lz4","archive_size_bytes":0,"disk_size_bytes":0,"game_id":7,"is_manual":false,)"
            R"("manifest_json":"","save_id":"s","save_name":"","snapshot_id":"ab"})");
  // A 200 instead of 201 to CreateUpload is ErrInternal.
  EXPECT_TRUE(IsErr(f.client->CreateUpload(Background(), req), ErrInternal));
  auto download = f.client->GetDownloadURL(Background(), 3);
  ASSERT_TRUE(download);
  // A missing expires_at leaves a zero Time.
  EXPECT_TRUE(download->ExpiresAt.IsZero());
  // A 204 to a delete is success, shown as an empty Error.
  EXPECT_FALSE(f.client->DeleteSaveHistory(Background(), 3));
  EXPECT_TRUE(Is(f.client->CompleteUpload(Background(), 3), ErrNotFound));
  EXPECT_EQ(f.doer->Seen()[4].method, "POST");
  // CompleteUpload sends a POST with no body at all.
  EXPECT_FALSE(f.doer->Seen()[4].body);
}

TEST(UserAdminCallsTest, RequestsAndAnswers) {
  auto f = Make({Status(200, "[" + kUser + "]"), Status(201, kUser), Status(200, kUser), Status(204, ""),
                 Status(200, R"({"password":"n3w"})"), Status(404), Text(200, "<html>")});
  auto users = f.client->ListUsers(Background());
  ASSERT_TRUE(users) << users.error().Text();
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].Email, "ann@example.com");
  auto created = f.client->CreateUser(Background(), CreateUserRequest{"Ann <ann@example.com>", "Ann"});
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->ID, 7);
  UpdateUserRequest update;
  update.EmailConfirmed = false;
  auto updated = f.client->UpdateUser(Background(), 7, update);
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_FALSE(f.client->DeleteUser(Background(), 7));
  auto reset = f.client->AdminPasswordReset(Background(), 7);
  ASSERT_TRUE(reset) << reset.error().Text();
  EXPECT_EQ(reset->Password, "n3w");
  EXPECT_TRUE(IsErr(f.client->GetUser(Background(), 8), ErrNotFound));
  // An HTML 200 to GetUser is ErrInternal, not a user.
  EXPECT_TRUE(IsErr(f.client->GetUser(Background(), 7), ErrInternal));

  // The expected requests in send order. A null body means the request must carry none.
  struct Sent {
    const char* method;
    const char* url;
    const char* body;  // nullptr: none
  } want[] = {
      {"GET", "http://backend.test/base/api/v1/users", nullptr},
      {"POST", "http://backend.test/base/api/v1/users", R"({"email":"ann@example.com","name":"Ann"})"},
      {"PUT", "http://backend.test/base/api/v1/users/7", R"({"avatar_url":null,"email_confirmed":false})"},
      {"DELETE", "http://backend.test/base/api/v1/users/7", nullptr},
      {"POST", "http://backend.test/base/api/v1/users/7/password-reset", nullptr},
      {"GET", "http://backend.test/base/api/v1/users/8", nullptr},
  };
  auto seen = f.doer->Seen();
  // Only the first six requests are checked; the final GetUser is covered by its error above.
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].url);
    EXPECT_EQ(seen[i].method, want[i].method);
    EXPECT_EQ(seen[i].url, want[i].url);
    if (want[i].body == nullptr) {
      EXPECT_FALSE(seen[i].body);
    } else {
      ASSERT_TRUE(seen[i].body);
      EXPECT_EQ(seen[i].body->data, want[i].body);
    }
  }
}

// S3RequestDeadline returns expiry minus 30 s with ok, only when that deadline is strictly after
// now. Otherwise it returns a zero Time and false. For an expiry 600 s ahead, the deadline is now
// plus 570 s; for 30 s ahead, the deadline equals now, so it is refused.
TEST(S3RequestDeadlineTest, ExpiryToDeadline) {
  Time now = *ParseTime("2026-01-01T12:00:00Z");
  struct Case {
    std::chrono::nanoseconds expiry_in;
    bool ok;
  };
  // Only a deadline (expiry - 30 s) that is still ahead counts; one already past or due now would
  // fail a transfer at once instead of taking the expired-URL path.
  for (const Case& c : {Case{-5s, false}, Case{0s, false}, Case{1s, false}, Case{30s, false},
                        Case{30s + 1ns, true}, Case{600s, true}}) {
    SCOPED_TRACE(c.expiry_in.count());
    auto [deadline, ok] = S3RequestDeadline(now + c.expiry_in, now);
    EXPECT_EQ(ok, c.ok);
    // Worked check: 30 s plus 1 ns gives a deadline 1 ns after now, which is accepted.
    EXPECT_EQ(deadline, c.ok ? now + c.expiry_in - 30s : Time{});
  }
}

}  // namespace
}  // namespace vn::restapi
