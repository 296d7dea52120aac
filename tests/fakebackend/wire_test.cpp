// The backend client and the HTTP transport against the fake backend, over loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/testutil.h"
#include "fakebackend/fake_backend.h"
#include "httpclient/httpclient.h"
#include "restapi/restapi.h"

namespace vn {
namespace {

using namespace std::chrono_literals;
using fakebackend::Fault;
using fakebackend::FakeBackend;

// True only when the call failed and its error matches `kind` under Is; a success never counts, so
// a test that expects an error fails if the call unexpectedly succeeds.
template <typename T>
bool IsErr(const Result<T>& r, const Error& kind) {
  return !r && Is(r.error(), kind);
}

// Each test gets its own fake backend and a generated client bound to its URL. `backend` is
// declared before `client`, so it is built first (the constructor reads its URL) and destroyed
// last, after the client.
struct Env {
  explicit Env(fakebackend::Options opts = {}) : backend(std::move(opts)) {
    // Start returns an Error that is false on success; a failed start is recorded as a test
    // failure, but construction carries on.
    EXPECT_FALSE(backend.Start());
    restapi::ClientOptions o;
    // Every retry waits zero time, so tests that script failing answers (503s, dropped
    // connections) run without backoff pauses.
    o.backoffs = {0ns, 0ns, 0ns};
    // The name and version given here make up the "vn-service/0.1.0" User-Agent that
    // RequestsAsTheyArrive checks.
    client = *restapi::NewGeneratedClient(backend.url(), "vn-service", "0.1.0", o);
  }
  // Signs in and installs the token hook and a refusal hook that refreshes.
  void SignIn() {
    // These match the default email and password in fakebackend::Options, so the fake accepts
    // them.
    auto tokens = client->Login(Background(), restapi::LoginRequest{"player@example.com", "correct horse"});
    ASSERT_TRUE(tokens) << tokens.error().Text();
    access = tokens->AccessToken;
    refresh = tokens->RefreshToken;
    // Each request takes its bearer token from here; it is read under `mu` because the refusal
    // hook below may replace it while a request is running.
    client->SetTokenHook([this] {
      std::lock_guard lock(mu);
      return access;
    });
    // On a 401 the client calls this hook: it refreshes with the stored refresh token and swaps in
    // the new access token. The refresh token itself is kept as it was.
    client->SetOn401Hook([this](const Context& ctx) -> Error {
      auto r = client->RefreshToken(ctx, refresh);
      if (!r) return Errorf("core: refresh: %w", r.error());
      std::lock_guard lock(mu);
      access = r->AccessToken;
      return {};
    });
  }

  FakeBackend backend;
  std::shared_ptr<restapi::ClientIface> client;
  // Guards `access` between the token hook and the refusal hook; `refresh` is written only by
  // SignIn.
  std::mutex mu;
  std::string access, refresh;
};

// Checks that the fake logs requests exactly as they arrived: escaped path, query, headers and
// connection.
TEST(WireTest, RequestsAsTheyArrive) {
  fakebackend::Options opts;
  opts.base_path = "/base";
  Env env(opts);
  env.SignIn();
  auto& fb = env.backend;

  // The action id contains a slash. The client escapes it as %2F so it stays one path segment, and
  // the fake answers 404.
  EXPECT_TRUE(IsErr(env.client->GetLoginAction(Background(), "a/b"), restapi::ErrNotFound));
  // RequestsTo matches on the end of the path. The logged path keeps both the escape and the
  // "/base" prefix.
  auto got = fb.RequestsTo("GET", "/login-actions/a%2Fb");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/base/api/v1/login-actions/a%2Fb");

  restapi::ListGamesParams params;
  // The space and the colons exercise query escaping.
  params.Name = "Half Life";
  params.ExternalId = std::vector<std::string>{"steam:10", "gog:20"};
  ASSERT_TRUE(env.client->ListGames(Background(), params));
  got = fb.RequestsTo("GET", "/base/api/v1/games");
  ASSERT_EQ(got.size(), 1u);
  // Repeated external_id parameters keep their given order, ':' becomes %3A and a space becomes
  // '+'; name comes after external_id.
  EXPECT_EQ(got[0].query, "external_id=steam%3A10&external_id=gog%3A20&name=Half+Life");
  EXPECT_EQ(got[0].Header("User-Agent"), "vn-service/0.1.0");
  // The bearer value is the one the token hook returns.
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer " + env.access);

  // With no argument the client sends no query at all: the target is the bare path, with no
  // trailing '?'.
  ASSERT_TRUE(env.client->ListSaveHistory(Background(), std::nullopt));
  got = fb.RequestsTo("GET", "/base/api/v1/save-history");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/base/api/v1/save-history");

  // History id 999 does not exist. The POST has no body, so it must carry neither a Content-Type
  // nor an Expect header.
  EXPECT_TRUE(Is(env.client->CompleteUpload(Background(), 999), restapi::ErrNotFound));
  got = fb.RequestsTo("POST", "/save-history/999/complete");
  ASSERT_FALSE(got.empty());
  EXPECT_FALSE(got[0].HasHeader("Content-Type"));
  EXPECT_FALSE(got[0].HasHeader("Expect"));

  // Both answered GETs above went over one kept-alive connection.
  auto all = fb.Requests();
  // Index 0 is the sign-in POST, so indices 1 and 2 are the 404 login-action GET and the games
  // GET. The same remote port shows the connection was reused even after a 404.
  EXPECT_EQ(all[1].remote_port, all[2].remote_port);
}

TEST(WireTest, SignInFlows) {
  Env env;
  auto& c = *env.client;
  // A wrong password maps to ErrAuthRequired, not to a generic error.
  EXPECT_TRUE(IsErr(c.Login(Background(), {"player@example.com", "wrong"}), restapi::ErrAuthRequired));
  env.SignIn();
  auto me = c.GetMe(Background());
  ASSERT_TRUE(me) << me.error().Text();
  EXPECT_EQ(me->Email, "player@example.com");

  // Browser sign-in.
  auto action = c.CreateLoginAction(Background(), {});
  ASSERT_TRUE(action) << action.error().Text();
  // A new browser action stays "pending", and consuming it before approval is refused with
  // ErrConflict.
  EXPECT_EQ(c.GetLoginAction(Background(), action->ActionID)->Status, "pending");
  EXPECT_TRUE(IsErr(c.ConsumeLoginAction(Background(), action->ActionID), restapi::ErrConflict));
  // Acts as the user approving the sign-in in a browser; the status then reads "authed" and the
  // action can be consumed.
  env.backend.ApproveLoginAction(action->ActionID);
  EXPECT_EQ(c.GetLoginAction(Background(), action->ActionID)->Status, "authed");
  auto tokens = c.ConsumeLoginAction(Background(), action->ActionID);
  ASSERT_TRUE(tokens) << tokens.error().Text();
  EXPECT_FALSE(tokens->RefreshToken.empty());

  // An expired access token is renewed once through the refusal hook.
  env.backend.SetClockOffset(3600s);
  // Capture starts after sign-in, so only the requests of the next GetMe are counted.
  ScopedLogCapture logs(LogLevel::kInfo);
  ASSERT_TRUE(c.GetMe(Background()));
  EXPECT_EQ(logs->FindAll("restapi: request").size(), 3u);  // 401, refresh, 200

  // Both a revoked refresh token and an empty one are refused with ErrAuthRequired.
  env.backend.RevokeRefreshToken(env.refresh);
  EXPECT_TRUE(IsErr(c.RefreshToken(Background(), env.refresh), restapi::ErrAuthRequired));
  EXPECT_TRUE(IsErr(c.RefreshToken(Background(), ""), restapi::ErrAuthRequired));
  // back() is the refresh with the empty token. Even with a token hook installed, the refresh call
  // sends no bearer header.
  EXPECT_FALSE(env.backend.RequestsTo("POST", "/api/v1/token/refresh").back().HasHeader("Authorization"));
}

// Runs against the built-in catalog fixture, since no catalog_json is given.
TEST(WireTest, CatalogAndProposals) {
  Env env;
  env.SignIn();
  auto& c = *env.client;
  restapi::ListGamesParams params;
  // A lookup by external id returns exactly the one fixture game that carries it.
  params.ExternalId = std::vector<std::string>{"steam:413150"};
  auto games = c.ListGames(Background(), params);
  ASSERT_TRUE(games) << games.error().Text();
  ASSERT_EQ(games->size(), 1u);
  EXPECT_EQ((*games)[0].Name, "Valley Farm");

  auto game = c.GetGame(Background(), 20);
  ASSERT_TRUE(game) << game.error().Text();
  const auto& loc = (*game->SaveLocations)[0];
  // The layout is compared in its compact form against this exact string.
  EXPECT_EQ(loc.SaveLayout.Compact(),
            R"({"discover":{"dirs":"*"},"ignore":[{"files":"*.bak","platform":["linux"]}],"name":"basename","payload":["subtree"]})");
  EXPECT_EQ(loc.SaveLayoutVersion, 3);
  // Id 404 is not in the fixture, so the answer maps to ErrNotFound.
  EXPECT_TRUE(IsErr(c.GetGame(Background(), 404), restapi::ErrNotFound));

  // A discovery the fixture already knows returns game 10 with Created false; an unknown epic id
  // mints a new game.
  auto found = c.MintGameFromDiscovery(Background(), {"steam", "70", "/games/hl", "Half Life", ""});
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->ID, 10);
  EXPECT_FALSE(found->Created);
  auto minted = c.MintGameFromDiscovery(Background(), {"epic", "Fig", "", "Fig", "A fig"});
  ASSERT_TRUE(minted);
  EXPECT_TRUE(minted->Created);
  // A discovery with an empty id is rejected as ErrInvalidArgument.
  auto invalid = c.MintGameFromDiscovery(Background(), {"steam", "", "", "", ""});
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(Is(invalid.error(), restapi::ErrInvalidArgument)) << invalid.error().Text();

  // The proposal for game 20 records the layout version it forks from, 3, which the listing echoes
  // back.
  auto layout = c.CreateLayoutProposal(
      Background(), 20, {"per farm", *RawJson::Parse(R"({"discover":"singleton","payload":["subtree"]})"), 201, 3});
  ASSERT_TRUE(layout) << layout.error().Text();
  auto layouts = c.ListLayoutProposals(Background(), 20);
  ASSERT_TRUE(layouts);
  ASSERT_EQ(layouts->size(), 1u);
  EXPECT_EQ((*layouts)[0].ID, layout->ID);
  EXPECT_EQ((*layouts)[0].ForkedFromLayoutVersion, 3);
  // Proposals for an unknown game (999) are refused with ErrNotFound.
  EXPECT_TRUE(IsErr(c.CreateLayoutProposal(Background(), 999, {"x", *RawJson::Parse("{}"), {}, {}}), restapi::ErrNotFound));

  auto location = c.CreateLocationProposal(Background(), 20, {*RawJson::Parse(R"({"dir":"{HOME}/farm"})"), {"linux"}, 5, std::nullopt, 101});
  ASSERT_TRUE(location) << location.error().Text();
  auto locations = c.ListLocationProposals(Background(), 20);
  ASSERT_TRUE(locations);
  ASSERT_EQ(locations->size(), 1u);
  EXPECT_EQ((*locations)[0].Path.Compact(), R"({"dir":"{HOME}/farm"})");
  EXPECT_EQ((*locations)[0].DebounceSeconds, 5);

  // CreateLayoutProblemReport returns an Error that is false when the report is accepted.
  EXPECT_FALSE(c.CreateLayoutProblemReport(Background(), 20, {201, 3, "name_extraction"}));
}

TEST(WireTest, UploadAndDownloadThroughPresignedUrls) {
  Env env;
  env.SignIn();
  auto& c = *env.client;
  testutil::TempDir dir("vn-wire");
  const std::string archive = dir.path() + "/archive.tar.lz4";
  // 300000 bytes of i*7 truncated to a char: a pattern that repeats every 256 bytes and is not all
  // zeros, so a shifted or truncated copy shows up.
  std::string payload(300000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  {
    int fd = ::open(archive.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_EQ(::write(fd, payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
    ::close(fd);
  }
  restapi::CreateUploadRequest req;
  req.GameID = 10;
  req.SaveID = "slot1";
  // The snapshot id is 64 characters long; repeated create requests use the same value.
  req.SnapshotID = std::string(64, 'a');
  req.ArchiveFormat = ".tar.lz4";
  req.SaveName = "Slot 1";
  req.ManifestJSON = "{}";
  req.ArchiveSizeBytes = static_cast<int64_t>(payload.size());
  auto intent = c.CreateUpload(Background(), req);
  ASSERT_TRUE(intent) << intent.error().Text();
  ASSERT_EQ(intent->Status, "pending");
  ASSERT_TRUE(intent->UploadURL && intent->UploadExpiresAt);
  // Turns the intent's expiry into a deadline for the object request; ok must be true while the
  // URL is still valid.
  auto [deadline, ok] = restapi::S3RequestDeadline(*intent->UploadExpiresAt, Time::Now());
  ASSERT_TRUE(ok);

  // A pool of its own (the process-wide one would keep its connection to this server alive).
  httpclient::TransportOptions pool;
  // Redacting the URL query keeps the presigned signature out of error text.
  pool.redact_url_query = true;
  httpclient::Client storage(httpclient::Transport::New(pool), httpclient::Duration::zero());
  int fd = ::open(archive.c_str(), O_RDONLY);
  httpclient::Request put;
  put.method = "PUT";
  put.url = *intent->UploadURL;
  put.body = httpclient::Body::FromFd(fd, static_cast<int64_t>(payload.size()));
  int64_t progress = 0;
  put.on_upload_progress = [&](int64_t sent) { progress = sent; };
  // The deadline is a system-clock time. Adding its remaining time to steady_clock::now() turns it
  // into a steady-clock deadline for WithDeadline.
  auto [ctx, cancel] = WithDeadline(Background(), std::chrono::steady_clock::now() +
                                                      (deadline.ToSystem() - std::chrono::system_clock::now()));
  auto sent = storage.Do(ctx, put);
  cancel();
  ::close(fd);
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(sent->status_code, 200);
  // The last progress report must equal the full size, so the whole body was counted.
  EXPECT_EQ(progress, static_cast<int64_t>(payload.size()));
  // An empty suffix matches every PUT, so this is the total number of uploads made so far.
  auto puts = env.backend.RequestsTo("PUT", "");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].Header("Content-Length"), std::to_string(payload.size()));
  // A presigned PUT carries only its length: no Expect, no backend bearer token and no client
  // User-Agent.
  EXPECT_FALSE(puts[0].HasHeader("Expect"));
  EXPECT_FALSE(puts[0].HasHeader("Authorization"));
  EXPECT_FALSE(puts[0].HasHeader("User-Agent"));
  EXPECT_EQ(env.backend.StoredObject(intent->ID), payload);

  // Once the upload is completed, the same create request returns the existing "completed" entry,
  // without an upload URL.
  ASSERT_FALSE(c.CompleteUpload(Background(), intent->ID));
  auto again = c.CreateUpload(Background(), req);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status, "completed");
  EXPECT_FALSE(again->UploadURL);
  auto history = c.ListSaveHistory(Background(), 10);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_TRUE((*history)[0].CompletedAt);

  auto download = c.GetDownloadURL(Background(), intent->ID);
  ASSERT_TRUE(download) << download.error().Text();
  const std::string restored = dir.path() + "/restored";
  int out = ::open(restored.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  httpclient::Request get;
  get.url = download->DownloadURL;
  // With response_fd set, the body streams into the file: body_bytes counts it and the in-memory
  // body stays empty.
  get.response_fd = out;
  auto fetched = storage.Do(Background(), get);
  ASSERT_TRUE(fetched) << fetched.error().Text();
  EXPECT_EQ(fetched->status_code, 200);
  EXPECT_EQ(fetched->body_bytes, static_cast<int64_t>(payload.size()));
  EXPECT_TRUE(fetched->body.empty());
  std::string back(payload.size(), '\0');
  // pread from offset 0, because the descriptor is read without moving back to the start.
  EXPECT_EQ(::pread(out, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  ::close(out);
  EXPECT_EQ(back, payload);

  // A URL for another method, or past its expiry, is refused by the storage.
  httpclient::Request forged;
  // A PUT-signed URL used for a GET, and a GET URL that expired a second ago, are both refused
  // with 403.
  forged.url = env.backend.PresignedURL(intent->ID, "PUT", Time::Now().unix_seconds + 60);
  EXPECT_EQ(storage.Do(Background(), forged)->status_code, 403);
  forged.url = env.backend.PresignedURL(intent->ID, "GET", Time::Now().unix_seconds - 1);
  EXPECT_EQ(storage.Do(Background(), forged)->status_code, 403);

  // Deleting removes the entry from the listing; deleting it again is ErrNotFound.
  ASSERT_FALSE(c.DeleteSaveHistory(Background(), intent->ID));
  EXPECT_TRUE(c.ListSaveHistory(Background(), 10)->empty());
  EXPECT_TRUE(Is(c.DeleteSaveHistory(Background(), intent->ID), restapi::ErrNotFound));
  // A deleted entry is no stored copy: the same snapshot makes a new entry, to be sent again.
  auto anew = c.CreateUpload(Background(), req);
  ASSERT_TRUE(anew) << anew.error().Text();
  EXPECT_NE(anew->ID, intent->ID);
  EXPECT_EQ(anew->Status, "pending");
  EXPECT_TRUE(anew->UploadURL);
}

// Objects larger than any buffer on either side stream through files, on the process-wide pool;
// a refused upload leaves its connection usable. The backend then stops while the pool still
// holds its connection.
TEST(WireTest, ObjectsStreamOnTheSharedPool) {
  Env env;
  env.SignIn();
  testutil::TempDir dir("vn-wire");
  const std::string archive = dir.path() + "/archive";
  // 8 MiB plus 123 bytes, so the size is not a multiple of any power-of-two buffer size.
  std::string payload((8 << 20) + 123, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131) >> 7);
  // The same descriptor backs both PUTs below, and its position is at the end after write. The
  // test expects each PUT to still carry the full size.
  int in = ::open(archive.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  ASSERT_EQ(::write(in, payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
  restapi::CreateUploadRequest req;
  req.GameID = 10;
  req.SaveID = "big";
  req.SnapshotID = std::string(64, 'b');
  req.ArchiveSizeBytes = static_cast<int64_t>(payload.size());
  auto intent = env.client->CreateUpload(Background(), req);
  ASSERT_TRUE(intent && intent->UploadURL);
  auto pool = restapi::S3SharedTransport();

  httpclient::Request put;
  put.method = "PUT";
  // Signed for GET but sent as a PUT, so the storage refuses it with 403. The fake still reads the
  // whole body, which keeps the connection reusable.
  put.url = env.backend.PresignedURL(intent->ID, "GET", Time::Now().unix_seconds + 60);  // wrong method
  put.body = httpclient::Body::FromFd(in, static_cast<int64_t>(payload.size()));
  EXPECT_EQ(pool->Do(Background(), put)->status_code, 403);
  put.url = *intent->UploadURL;
  auto sent = pool->Do(Background(), put);
  ::close(in);
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(sent->status_code, 200);
  auto puts = env.backend.RequestsTo("PUT", "");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].body_size, payload.size());
  EXPECT_EQ(puts[1].body_size, payload.size());
  EXPECT_EQ(puts[0].remote_port, puts[1].remote_port);  // the refusal kept the connection

  ASSERT_FALSE(env.client->CompleteUpload(Background(), intent->ID));
  auto download = env.client->GetDownloadURL(Background(), intent->ID);
  ASSERT_TRUE(download);
  const std::string restored = dir.path() + "/restored";
  int out = ::open(restored.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  httpclient::Request get;
  get.url = download->DownloadURL;
  get.response_fd = out;
  auto fetched = pool->Do(Background(), get);
  ASSERT_TRUE(fetched) << fetched.error().Text();
  EXPECT_EQ(fetched->status_code, 200);
  EXPECT_EQ(fetched->body_bytes, static_cast<int64_t>(payload.size()));
  std::string back(payload.size(), '\0');
  EXPECT_EQ(::pread(out, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  ::close(out);
  // Compared with EXPECT_TRUE rather than EXPECT_EQ, so a failure does not print two 8 MiB
  // strings.
  EXPECT_TRUE(back == payload);
}

TEST(WireTest, ScriptedFaults) {
  Env env;
  env.SignIn();
  auto& fb = env.backend;
  ScopedLogCapture logs(LogLevel::kInfo);
  // Two scripted 503s, then a normal answer: the client retries and succeeds, logging three
  // requests.
  fb.AddFaults("GET", "/api/v1/users/me", {Fault::Status(503), Fault::Status(503)});
  ASSERT_TRUE(env.client->GetMe(Background()));
  EXPECT_EQ(logs->FindAll("restapi: request").size(), 3u);

  // Four dropped connections outlast the client's attempts here, so the call ends as ErrOffline.
  fb.AddFaults("GET", "/api/v1/users/me", {Fault::Drop(), Fault::Drop(), Fault::Drop(), Fault::Drop()});
  auto dropped = env.client->GetMe(Background());
  EXPECT_TRUE(IsErr(dropped, restapi::ErrOffline));

  // An HTML page with status 200 is not an API answer, so it maps to ErrInternal, not ErrOffline.
  fb.AddFaults("GET", "/api/v1/save-history", {Fault::NotJson(200)});
  EXPECT_TRUE(IsErr(env.client->ListSaveHistory(Background(), 1), restapi::ErrInternal));

  // A created answer whose body cannot be parsed fails as ErrOffline, and exactly one POST is
  // sent: a create that may have taken effect is not repeated.
  fb.AddFaults("POST", "/api/v1/save-history", {Fault::Malformed(201)});
  size_t before = fb.RequestsTo("POST", "/api/v1/save-history").size();
  EXPECT_TRUE(IsErr(env.client->CreateUpload(Background(), restapi::CreateUploadRequest{}), restapi::ErrOffline));
  EXPECT_EQ(fb.RequestsTo("POST", "/api/v1/save-history").size(), before + 1);
  // Nor when the success answer is cut off in its body.
  fb.AddFaults("POST", "/api/v1/save-history", {Fault::Drop()});
  before = fb.RequestsTo("POST", "/api/v1/save-history").size();
  EXPECT_TRUE(IsErr(env.client->CreateUpload(Background(), restapi::CreateUploadRequest{}), restapi::ErrOffline));
  EXPECT_EQ(fb.RequestsTo("POST", "/api/v1/save-history").size(), before + 1);

  // A login answer that cannot be parsed fails as ErrOffline; the error text must not echo a token
  // value.
  fb.AddFaults("POST", "/api/v1/auth/login", {Fault::Malformed(200)});
  auto login = env.client->Login(Background(), {"player@example.com", "correct horse"});
  ASSERT_FALSE(login);
  EXPECT_TRUE(Is(login.error(), restapi::ErrOffline));
  EXPECT_EQ(login.error().Text().find("secret-token-value"), std::string::npos) << login.error().Text();

  // Faults left over from an outage of unknown length go at once, over the control route.
  fb.AddFaults("GET", "/api/v1/users/me", std::vector<Fault>(4, Fault::Status(503)));
  httpclient::Request clear;
  clear.method = "DELETE";
  clear.url = fb.url() + "_fake/faults";
  // A bare transport, without the client's retries or hooks, sends the control request.
  auto cleared = httpclient::Transport::New({})->Do(Background(), clear);
  ASSERT_TRUE(cleared) << cleared.error().Text();
  EXPECT_EQ(cleared->status_code, 204);
  fb.ClearRequests();
  // After clearing, GetMe is answered on its first try: exactly one request is logged.
  ASSERT_TRUE(env.client->GetMe(Background()));
  EXPECT_EQ(fb.RequestsTo("GET", "/api/v1/users/me").size(), 1u);
}

// The response headers are held for 30 s while the transport waits only 200 ms, so the header
// time-out must end the call.
TEST(TransportWireTest, ResponseHeaderTimeout) {
  FakeBackend fb;
  ASSERT_FALSE(fb.Start());
  fb.AddFaults("GET", "/api/v1/users/me", {Fault::Delay(30s)});
  httpclient::TransportOptions opts;
  opts.response_header_timeout = 200ms;
  auto t = httpclient::Transport::New(opts);
  httpclient::Request req;
  req.url = fb.url() + "api/v1/users/me";
  // The call runs on another thread so the test can bound its own wait at 10 s.
  auto call = std::async(std::launch::async, [&] { return t->Do(Background(), req); });
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), httpclient::ErrResponseHeaderTimeout)) << r.error().Text();
}

// An https proxy tunnel whose far end completes TLS, reads the request and never answers: a
// self-signed certificate for "backend.test" and a one-connection CONNECT proxy on loopback.
class SilentTunnel {
 public:
  // Builds a P-256 key and a self-signed certificate for backend.test, valid from a minute ago for
  // an hour, and writes it to ca.pem for the client to trust.
  explicit SilentTunnel(const std::string& dir) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("backend.test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // The name is also put in the subject alternative name, so the client's hostname check can
    // match it.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:backend.test");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
    ca_file = dir + "/ca.pem";
    FILE* f = std::fopen(ca_file.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);

    // Listens on loopback at port 0, so the kernel picks a free port (read back with getsockname),
    // with a backlog of one.
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // One thread serves a single connection.
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting down the sockets wakes the blocked accept or SSL_read, so the join can return; the
  // descriptors are closed only after the thread has ended.
  ~SilentTunnel() {
    ::shutdown(listener_, SHUT_RDWR);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    if (conn_ >= 0) ::close(conn_);
    SSL_CTX_free(ctx_);
  }

  std::string ca_file;
  int port = 0;
  // Set once, with the first line of the proxy request.
  std::promise<std::string> connect_line;

 private:
  void Serve() {
    conn_ = ::accept(listener_, nullptr, nullptr);
    if (conn_ < 0) return;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(conn_, &c, 1) == 1) head += c;
    connect_line.set_value(head.substr(0, head.find("\r\n")));
    // After the proxy's 200 answer, TLS runs over the same socket as the backend end of the
    // tunnel.
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (::write(conn_, ok.data(), ok.size()) != static_cast<ssize_t>(ok.size())) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, conn_);
    if (SSL_accept(ssl) == 1) {
      char buf[4096];
      while (SSL_read(ssl, buf, sizeof buf) > 0) {
      }  // reads the request and whatever follows, answers nothing, until the client hangs up
    }
    SSL_free(ssl);
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int conn_ = -1;
  std::thread thread_;
};

TEST(TransportWireTest, ResponseHeaderTimeoutThroughAProxyTunnel) {
  // ".backend.test" exempts subdomains only: backend.test itself still goes through the proxy.
  for (const char* no_proxy : {"", ".backend.test"}) {
    SCOPED_TRACE(no_proxy);
    testutil::TempDir dir("vn-wire");
    SilentTunnel tunnel(dir.path());
    // The uppercase variables are cleared so that only the lowercase ones set here apply.
    for (const char* v : {"NO_PROXY", "HTTPS_PROXY"}) unsetenv(v);
    setenv("no_proxy", no_proxy, 1);
    setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(tunnel.port)).c_str(), 1);
    httpclient::TransportOptions opts;
    opts.response_header_timeout = 200ms;
    opts.ca_file = tunnel.ca_file;
    auto t = httpclient::Transport::New(opts);
    // https_proxy is cleared right after the transport is built, while no_proxy stays set until
    // the call ends.
    unsetenv("https_proxy");

    httpclient::Request req;
    req.url = "https://backend.test/api/v1/users/me";
    auto [ctx, cancel] = WithCancel(Background());
    // ctx is captured by copy so the thread keeps its own handle.
    auto call = std::async(std::launch::async, [&, ctx = ctx] { return t->Do(ctx, req); });
    bool ended = call.wait_for(10s) == std::future_status::ready;
    // Cancelling after the bounded wait ends a call that is still stuck, so get() below returns.
    cancel();
    auto r = call.get();
    unsetenv("no_proxy");
    EXPECT_TRUE(ended) << "the wait for response headers went on after the proxy's own answer";
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), httpclient::ErrResponseHeaderTimeout)) << r.error().Text();
    auto line = tunnel.connect_line.get_future();
    ASSERT_EQ(line.wait_for(10s), std::future_status::ready);
    // With no port in the URL, the tunnel is asked for port 443.
    EXPECT_EQ(line.get(), "CONNECT backend.test:443 HTTP/1.1");
  }
}

TEST(TransportWireTest, CancellationEndsATransferInFlight) {
  FakeBackend fb;
  ASSERT_FALSE(fb.Start());
  fb.AddFaults("PUT", "/objects/k", {Fault::Delay(30s)});
  auto t = httpclient::Transport::New({});
  httpclient::Request req;
  req.method = "PUT";
  // The "sig" query stands for a presigned signature that must not appear in error text.
  req.url = fb.url() + "objects/k?sig=hidden";
  req.body = httpclient::Body::FromString(std::string(1 << 20, 'x'));
  auto [ctx, cancel] = WithCancel(Background());
  auto call = std::async(std::launch::async, [&, ctx = ctx] { return t->Do(ctx, req); });
  // Cancels only once the fake is holding the request, so the cancellation hits a transfer already
  // in flight.
  ASSERT_TRUE(fb.WaitUntilDelayed(1, 10s));
  cancel();
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Text();

  // The object-storage pool never shows the presigned query.
  fb.AddFaults("PUT", "/objects/k", {Fault::Drop()});
  auto s3 = restapi::S3SharedTransport()->Do(Background(), req);
  // The dropped answer may surface as an error or as a non-200 status; only an error has text to
  // check.
  ASSERT_TRUE(!s3 || s3->status_code != 200);
  if (!s3) {
    EXPECT_EQ(s3.error().Text().find("hidden"), std::string::npos) << s3.error().Text();
    EXPECT_NE(s3.error().Text().find("?[credentials redacted]"), std::string::npos) << s3.error().Text();
  }
}

TEST(TransportWireTest, DeadlineEndsTheWait) {
  FakeBackend fb;
  ASSERT_FALSE(fb.Start());
  fb.AddFaults("GET", "/api/v1/users/me", {Fault::Delay(30s)});
  // The client's overall time-out of 300 ms ends the call before the 30 s delay, as
  // ErrClientTimeout.
  httpclient::Client client(httpclient::Transport::New({}), 300ms);
  httpclient::Request req;
  req.url = fb.url() + "api/v1/users/me";
  auto call = std::async(std::launch::async, [&] { return client.Do(Background(), req); });
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), httpclient::ErrClientTimeout)) << r.error().Text();
}

}  // namespace
}  // namespace vn

namespace vn {
namespace {

// A caller can take the body piece by piece with its status, and stop the exchange.
TEST(TransportWireTest, ResponseBodyHandedToTheCaller) {
  fakebackend::FakeBackend fb;
  ASSERT_FALSE(fb.Start());
  const Error stop = Error::New("enough");
  struct Case {
    int status;
    Error fail;
  };
  // The 200 and 404 cases run to the end, and the third returns `stop` from the callback.
  for (const Case& c : {Case{200, {}}, Case{404, {}}, Case{200, stop}}) {
    // The scripted answer is 100000 bytes of text, enough to arrive in several pieces.
    fb.AddFaults("GET", "/objects/k", {fakebackend::Fault::Status(c.status, std::string(100000, 'b'), "text/plain")});
    httpclient::Request req;
    req.url = fb.url() + "objects/k?sig=hidden";
    std::string got;
    // Called for each piece together with the status. Returning a non-empty Error stops the
    // exchange, and the call then fails with that same error.
    req.on_response_body = [&](int status, std::string_view bytes) {
      EXPECT_EQ(status, c.status);
      got.append(bytes);
      return c.fail;
    };
    auto r = restapi::S3SharedTransport()->Do(Background(), req);
    if (c.fail) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), stop));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status_code, c.status);
    // The body went to the callback, so the result holds none of it.
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(got, std::string(100000, 'b'));
  }
}

}  // namespace
}  // namespace vn
