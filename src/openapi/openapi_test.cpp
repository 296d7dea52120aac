/*
 * Tests the backend client layer end to end: the model codecs, the request builders, the Client
 * with its options and editors, and the response parsers. Model tests check the presence rules,
 * e-mail checks in both directions, strict decoding and raw JSON members kept as text. Builder
 * tests check base URL joining, path and query escaping, and bodies with their headers.
 * RecordingDoer records each request the client sends and answers 204 with no network I/O, and
 * Answer builds canned responses for the parsers.
 */
#include <gtest/gtest.h>

#include "base/format.h"
#include "openapi/builders.h"
#include "openapi/client.h"
#include "openapi/model.h"
#include "openapi/responses.h"

namespace vn::openapi {
namespace {

// Turns an encoding failure into text that starts with "ERROR: ", so a failed EXPECT_EQ shows the
// error message next to the expected JSON.
template <typename T>
std::string Enc(const T& v) {
  auto r = EncodeJson(v);
  return r ? *r : "ERROR: " + r.error().Text();
}

TEST(ModelTest, EncodingFollowsPresenceRules) {
  // The display name is dropped and only the bare address is written, whether the name is plain or
  // quoted.
  EXPECT_EQ(Enc(LoginRequest{"Ann Example <ann@example.com>", "pw"}), R"({"email":"ann@example.com","password":"pw"})");
  EXPECT_EQ(Enc(LoginRequest{"\"Q. Ann\" <ann@example.com>", "pw"}), R"({"email":"ann@example.com","password":"pw"})");
  EXPECT_EQ(Enc(TokenRefreshRequest{}), "{}");
  // Email is an "omitted" optional, so the unset request writes {} and not a null member.
  EXPECT_EQ(Enc(LoginActionCreateRequest{}), "{}");
  // The RawJson body keeps its key order (b before a) and the number text 1.0, and loses only its
  // white space; the two unset "null" optionals are written as null.
  EXPECT_EQ(Enc(CreateLayoutProposalRequest{*RawJson::Parse(R"({ "b": 1, "a": [ 1.0 ] })"), std::nullopt, std::nullopt, "n"}),
            R"({"body":{"b":1,"a":[1.0]},"forked_from_layout_id":null,"forked_from_layout_version":null,"name":"n"})");
  // Description is a "null" member and shows as null; InstallDir is "omitted" and leaves no key at
  // all.
  EXPECT_EQ(Enc(MintGameFromDiscoveryRequest{std::nullopt, std::nullopt, "G", "70", "steam"}),
            R"({"description":null,"name":"G","platform_id":"70","platform_kind":"steam"})");
  CreateUploadRequest up;
  up.ArchiveFormat = ".tar.lz4";
  up.ManifestJson = R"({"a":"<&>"})";
  EXPECT_EQ(Enc(up),
            R"({"archive_format":".tar.lz4","archive_size_bytes":0,"disk_size_bytes":0,"game_id":0,"is_manual":false,)"
            R"("manifest_json":"{\"a\":\"\u003c\u0026\u003e\"}","save_id":"","save_name":"","snapshot_id":""})");
  up.LayoutId = 4;
  up.LayoutSource = "canonical";
  up.LayoutVersion = 2;
  // Once set, the three layout members appear between is_manual and manifest_json, in alphabetical
  // key order.
  EXPECT_NE(Enc(up).find(R"("is_manual":false,"layout_id":4,"layout_source":"canonical","layout_version":2,)"),
            std::string::npos);
  CreateLocationProposalRequest loc;
  loc.Path = *RawJson::Parse(R"({"dir":"x"})");
  // Platform is an always-written list, so while absent it is written as null.
  EXPECT_EQ(Enc(loc), R"({"compatible_layout_ids":null,"debounce_seconds":null,"forked_from_location_id":null,)"
                      R"("path":{"dir":"x"},"platform":null})");
  loc.Platform = std::vector<std::string>{};
  // An empty but present vector is written as [], which is not the same as null.
  EXPECT_NE(Enc(loc).find(R"("platform":[])"), std::string::npos);
  User u;
  u.Email = "a@b";
  // The fraction .250 is written back as .25, and the offset is kept; UpdatedAt was never set and
  // is written as the zero Time value.
  u.CreatedAt = *ParseTime("2025-01-02T03:04:05.250+01:00");
  EXPECT_EQ(Enc(u), R"({"avatar_url":null,"created_at":"2025-01-02T03:04:05.25+01:00","email":"a@b",)"
                    R"("email_confirmed":false,"id":0,"name":"","updated_at":"0001-01-01T00:00:00Z"})");
}

// Every rejected address gives the same fixed ErrValidationEmail text, on encoding and on decoding
// alike.
TEST(ModelTest, EmailThatDoesNotParseFailsEncodingAndDecoding) {
  // The rejected forms are plain words, empty text, a missing local or domain part, a doubled dot,
  // an unclosed angle bracket and two addresses.
  for (const char* bad : {"not an address", "", "a@", "@b", "a..b@c", "Ann <ann@example.com", "a@b c@d"}) {
    SCOPED_TRACE(bad);
    auto r = EncodeJson(LoginRequest{bad, "pw"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "email: failed to pass regex validation");
  }
  // The accepted forms include a bare address in angle brackets, a trailing comment, a quoted
  // local part and a bracketed literal domain.
  for (const char* good : {"a@b", "first.last+tag@sub.example.org", "<a@b>", "a@b (Ann)", "\"a b\"@c", "a@[127.0.0.1]"}) {
    EXPECT_TRUE(ParseEmail(good)) << good;
  }
  // Decoding runs the same check, so a User whose email does not parse fails as a whole.
  auto user = DecodeJson<User>(R"({"id":1,"email":"nobody"})");
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().Text(), "email: failed to pass regex validation");
}

TEST(ModelTest, DecodingIsStrictAndKeepsRawMembers) {
  // Unknown members, even nested ones, are skipped, and the absent "null" members decode as empty
  // optionals.
  auto intent = DecodeJson<UploadIntent>(R"({"id":3,"status":"completed","unknown":{"x":[1]}})");
  ASSERT_TRUE(intent) << intent.error().Text();
  EXPECT_FALSE(intent->UploadUrl);
  EXPECT_FALSE(intent->UploadExpiresAt);

  // An explicit null list decodes the same as a missing one.
  auto game = DecodeJson<GameSummary>(R"({"id":1,"name":"G","genres":null,"DESCRIPTION":"d"})");
  ASSERT_TRUE(game);
  EXPECT_FALSE(game->DebounceSeconds);
  EXPECT_FALSE(game->Genres);
  EXPECT_EQ(game->Description, "d");  // keys match without regard to case, as the backend's clients do

  // Integer members take only JSON integers: no quoted digits, no fraction, no exponent form.
  // Booleans are not read from numbers, and a top-level array is not taken as an object.
  for (const char* bad : {R"({"id":"7"})", R"({"id":1.5})", R"({"id":1e2})", R"({"deprecated":1})", R"([])"}) {
    EXPECT_FALSE(DecodeJson<GameSummary>(bad)) << bad;
  }
  EXPECT_FALSE(DecodeJson<LayoutProposal>(R"({"body":[1]})"));  // a layout body is an object
  // 4294967296 is 2^32, beyond the range of int32_t, so the int32 member rejects it instead of
  // truncating it.
  EXPECT_FALSE(DecodeJson<GameSaveLocation>(R"({"save_layout_version":4294967296})"));

  // Save paths and layouts keep their text; only insignificant white space goes.
  auto detail = DecodeJson<GameDetail>(
      R"({"id":2,"save_locations":[{"path":{"files":{"include":"*.sav","under":"{HOME}"}},)"
      R"("save_layout":{ "discover" : "singleton", "payload" : [ {"files":"*.sav","platform":["linux"]} ], "n": 1.50 },)"
      R"("save_layout_version":3}]})");
  ASSERT_TRUE(detail) << detail.error().Text();
  const auto& loc = (*detail->SaveLocations)[0];
  // Compact removes only the white space; the key order and the number text 1.50, trailing zero
  // included, are kept.
  EXPECT_EQ(loc.SaveLayout.Compact(), R"({"discover":"singleton","payload":[{"files":"*.sav","platform":["linux"]}],"n":1.50})");
  EXPECT_EQ(loc.Path.Compact(), R"({"files":{"include":"*.sav","under":"{HOME}"}})");
  // SaveLayoutId is an "omitted" member that is absent from the input, so it stays empty.
  EXPECT_FALSE(loc.SaveLayoutId);
  // Encoding writes the kept raw text back in compact form, so a decode and encode round trip
  // keeps the layout as it was.
  auto again = EncodeJson(*detail);
  ASSERT_TRUE(again);
  EXPECT_NE(again->find(R"("save_layout":{"discover":"singleton","payload":[{"files":"*.sav","platform":["linux"]}],"n":1.50})"),
            std::string::npos);
}

TEST(ModelTest, DecodeErrorsQuoteNoInput) {
  // The truncated JSON makes parsing fail, and the error text must contain no part of the token
  // value.
  auto r = DecodeJson<TokenResponse>(R"({"access_token":"eyJsecret-token-body)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().find("eyJ"), std::string::npos) << r.error().Text();
  // A member of the wrong JSON type gives an error that Is matches against ErrJsonType.
  auto t = DecodeJson<TokenResponse>(R"({"access_token":42})");
  ASSERT_FALSE(t);
  EXPECT_TRUE(Is(t.error(), ErrJsonType));
}

// Shows a builder failure as text, as Enc does for encoding.
std::string Url(const Result<Request>& r) { return r ? r->url : "ERROR: " + r.error().Text(); }

TEST(BuilderTest, UrlsPathsAndQueries) {
  const std::string base = "https://api.example.com/base/";
  // With a trailing slash the base path segment is kept; without one, as the next line shows, the
  // last segment is replaced, as in relative URL resolution.
  EXPECT_EQ(Url(NewGetGameRequest(base, 42)), "https://api.example.com/base/api/v1/games/42");
  EXPECT_EQ(Url(NewGetGameRequest("https://api.example.com/base", 42)), "https://api.example.com/api/v1/games/42");
  // Slash, semicolon, comma, question mark, space and hash are percent-encoded, so the parameter
  // stays one path segment.
  EXPECT_EQ(Url(NewGetLoginActionRequest(base, "a/b;c,d?e f#g")),
            "https://api.example.com/base/api/v1/login-actions/a%2Fb%3Bc%2Cd%3Fe%20f%23g");
  // Colon and at sign are allowed inside a path segment and are left as they are.
  EXPECT_EQ(Url(NewConsumeLoginActionRequest(base, "x:y@z")), "https://api.example.com/base/api/v1/login-actions/x:y@z/consume");
  // A parameter that is exactly "." or ".." would change the path when resolved, so the builder
  // refuses it.
  for (const char* dots : {".", ".."}) {
    auto r = NewGetLoginActionRequest(base, dots);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrInvalidPathParameter));
  }
  // Three dots is an ordinary segment and passes through.
  EXPECT_EQ(Url(NewGetLoginActionRequest(base, "...")), "https://api.example.com/base/api/v1/login-actions/...");

  // Null params and params with no member set both give a URL with no query string.
  EXPECT_EQ(Url(NewListSaveHistoryRequest(base, nullptr)), "https://api.example.com/base/api/v1/save-history");
  ListSaveHistoryParams none;
  EXPECT_EQ(Url(NewListSaveHistoryRequest(base, &none)), "https://api.example.com/base/api/v1/save-history");
  ListSaveHistoryParams seven{7};
  EXPECT_EQ(Url(NewListSaveHistoryRequest(base, &seven)), "https://api.example.com/base/api/v1/save-history?game_id=7");

  ListGamesParams games;
  games.Name = "Half Life";
  games.ExternalId = std::vector<std::string>{"steam:10", "gog:20"};
  // Query keys come out sorted, a list repeats its key once per element, colon becomes %3A, and
  // space becomes + (form encoding), unlike %20 in paths.
  EXPECT_EQ(Url(NewListGamesRequest(base, &games)),
            "https://api.example.com/base/api/v1/games?external_id=steam%3A10&external_id=gog%3A20&name=Half+Life");
  games.ExternalId = std::vector<std::string>{};
  games.Name.reset();
  // An empty but present list still writes its key with an empty value.
  EXPECT_EQ(Url(NewListGamesRequest(base, &games)), "https://api.example.com/base/api/v1/games?external_id=");
  // A control character in the host makes the server URL fail to parse, so even a builder with no
  // parameters fails.
  EXPECT_FALSE(NewGetMeRequest("http://bad\x01host/"));
}

TEST(BuilderTest, BodiesAndHeaders) {
  // An operation without a request body sends no body and no headers at all, not even
  // Content-Type.
  auto complete = NewCompleteUploadRequest("http://h/", 9);
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->method, "POST");
  EXPECT_FALSE(complete->body);
  EXPECT_TRUE(complete->headers.empty());

  // An empty record still sends "{}", two bytes long, with the JSON content type.
  auto refresh = NewTokenRefreshRequest("http://h/", TokenRefreshRequest{});
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->body->data, "{}");
  EXPECT_EQ(refresh->body->length, 2);
  EXPECT_EQ(refresh->headers.Get("Content-Type"), "application/json");

  // The builder passes on the encoder's own error value, which SameAs compares with the exported
  // one.
  auto login = NewLoginRequest("http://h/", LoginRequest{"no address", "pw"});
  ASSERT_FALSE(login);
  EXPECT_TRUE(login.error().SameAs(ErrValidationEmail));
}

// The shapes beyond the ones above: text parameters of other operations, PUT and DELETE, and the
// raw-body builders, which send what they are given with the given content type.
TEST(BuilderTest, OtherOperationShapes) {
  const std::string base = "http://h/base/";
  UserAdminUpdateRequest update;
  update.Email = "Ann <ann@example.com>";
  // Each row pairs a built request with its expected method, URL and body. Unset "omitted"
  // members, such as GameWriteRequest's DebounceSeconds and Deprecated, vanish, while "null"
  // members and lists are written as null.
  struct Case {
    Result<Request> got;
    const char* method;
    const char* url;
    const char* content_type;  // nullptr: no body at all
    const char* body;
  } cases[] = {
      {NewUpdateUserRequest(base, 7, update), "PUT", "http://h/base/api/v1/users/7", "application/json",
       R"({"avatar_url":null,"email":"ann@example.com"})"},
      {NewUpdateMeRequest(base, UserSelfUpdateRequest{}), "PUT", "http://h/base/api/v1/users/me", "application/json",
       R"({"avatar_url":null})"},
      {NewAdminPasswordResetRequest(base, 7), "POST", "http://h/base/api/v1/users/7/password-reset", nullptr, ""},
      {NewDeleteTagRequest(base, "co-op/local"), "DELETE", "http://h/base/api/v1/tags/co-op%2Flocal", nullptr, ""},
      {NewUpdateGenreRequest(base, "role playing", GenreNameRequest{"RPG"}), "PUT",
       "http://h/base/api/v1/genres/role%20playing", "application/json", R"({"name":"RPG"})"},
      {NewCompleteLoginActionRequest(base, "a1", LoginActionCompleteRequest{"a@b", "pw"}), "POST",
       "http://h/base/api/v1/login-actions/a1/complete", "application/json", R"({"email":"a@b","password":"pw"})"},
      {NewCreateGameRequest(base, GameWriteRequest{}), "POST", "http://h/base/api/v1/games", "application/json",
       R"({"alternate_names":null,"description":null,"developer":null,"external_services":null,"genres":null,)"
       R"("images":null,"install_locations":null,"links":null,"name":"","parent_game_id":null,"publisher":null,)"
       R"("release_platforms":null,"release_year":null,"save_locations":null,"tags":null,"versions":null})"},
      {NewHealthReadyRequest(base), "GET", "http://h/base/api/v1/health/ready", nullptr, ""},
      {NewUpdateTagRequestWithBody(base, "t", "text/plain", Body::FromString("raw")), "PUT",
       "http://h/base/api/v1/tags/t", "text/plain", "raw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ASSERT_TRUE(c.got) << c.got.error().Text();
    EXPECT_EQ(c.got->method, c.method);
    EXPECT_EQ(c.got->url, c.url);
    if (c.content_type == nullptr) {
      EXPECT_FALSE(c.got->body);
      // Without a body, the header set must be empty as well.
      EXPECT_TRUE(c.got->headers.empty());
    } else {
      ASSERT_TRUE(c.got->body);
      EXPECT_EQ(c.got->body->data, c.body);
      EXPECT_EQ(c.got->headers.Get("Content-Type"), c.content_type);
    }
  }
  // The dot rule applies to the text path parameters of other operations too.
  auto dots = NewDeleteExternalServiceRequest(base, "..");
  ASSERT_FALSE(dots);
  EXPECT_TRUE(Is(dots.error(), ErrInvalidPathParameter));
  // Builders for operations the service never calls still run the e-mail check.
  auto bad_email = NewPasswordSetupRequestRequest(base, PasswordSetupRequestBody{"nobody"});
  ASSERT_FALSE(bad_email);
  EXPECT_TRUE(bad_email.error().SameAs(ErrValidationEmail));
}

// Checks the context first, so a cancelled call fails with the context's error and is not
// recorded; otherwise it keeps a copy of the request and answers 204 with no body.
class RecordingDoer : public HttpRequestDoer {
 public:
  Result<Response> Do(const Context& ctx, const Request& req) override {
    if (Error e = ctx.Err()) return Fail(e);
    seen.push_back(req);
    Response r;
    r.status_code = 204;
    r.status = "204 No Content";
    return r;
  }
  std::vector<Request> seen;
};

TEST(ClientTest, ConstructionAndEditorChain) {
  auto doer = std::make_shared<RecordingDoer>();
  std::vector<std::string> order;
  // Each editor records its name, adds an X-Editor header, and fails if asked to.
  auto editor = [&order](std::string name, bool fail) -> RequestEditorFn {
    return [&order, name, fail](const Context&, Request& req) -> Error {
      order.push_back(name);
      req.headers.Add("X-Editor", name);
      return fail ? Error::New("editor " + name + " failed") : Error();
    };
  };
  auto c = NewClient("http://h/base", {WithHTTPClient(doer), WithRequestEditorFn(editor("A", false)),
                                       WithRequestEditorFn(editor("B", false))});
  ASSERT_TRUE(c);
  // NewClient adds a trailing slash to the server, so builders keep its last path segment.
  EXPECT_EQ((*c)->Server, "http://h/base/");
  ASSERT_TRUE((*c)->GetMe(Background(), {editor("C", false), editor("D", false)}));
  // Client-wide editors run first, then per-call editors, each group in the order given.
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(doer->seen.at(0).url, "http://h/base/api/v1/users/me");

  order.clear();
  // The failing editor stops the chain: C never runs and nothing is sent, so the doer still holds
  // one request.
  auto failing = NewClient("http://h/", {WithHTTPClient(doer), WithRequestEditorFn(editor("B", true))});
  auto r = (*failing)->GetMe(Background(), {editor("C", false)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "editor B failed");
  EXPECT_EQ(order, std::vector<std::string>{"B"});
  EXPECT_EQ(doer->seen.size(), 1u);

  bool later_ran = false;
  // Options run in order, and the first failure ends construction before any later option runs.
  auto refused = NewClient("http://h/", {[](Client&) { return Error::New("option failed"); },
                                         [&](Client&) { later_ran = true; return Error(); }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "option failed");
  EXPECT_FALSE(later_ran);
  // An empty server becomes "/".
  EXPECT_EQ((*NewClient(""))->Server, "/");

  // A ready-made body goes out as given, through the same editors.
  order.clear();
  ClientWithResponses typed(*c);
  auto raw = typed.LoginWithBodyWithResponse(Background(), "application/x-custom", Body::FromString("a=b"));
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(raw->StatusCode(), 204);
  // The raw-body call has no per-call editors, so only the client's A and B run.
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(doer->seen.back().url, "http://h/base/api/v1/auth/login");
  EXPECT_EQ(doer->seen.back().body->data, "a=b");
  EXPECT_EQ(doer->seen.back().headers.Get("Content-Type"), "application/x-custom");

  // A context cancelled before the call makes GetMe fail with an error that Is matches against
  // ErrCanceled.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto cancelled = (*c)->GetMe(ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled));
}

// An empty content type leaves out the Content-Type header entirely; the reason phrase is always
// "Reason".
Response Answer(int status, std::string content_type, std::string body) {
  Response r;
  r.status_code = status;
  r.status = std::to_string(status) + " Reason";
  if (!content_type.empty()) r.headers.Add("Content-Type", content_type);
  r.body = std::move(body);
  return r;
}

TEST(ResponsesTest, DecodingByStatusAndContentType) {
  // A JSON media type with a charset parameter still counts as JSON, and only the member for the
  // answered status is filled.
  auto ok = ParseLoginResponse(Answer(200, "application/json; charset=utf-8", R"({"access_token":"a"})"));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->JSON200);
  EXPECT_FALSE(ok->JSON400 || ok->JSON401);
  EXPECT_EQ(ok->StatusCode(), 200);
  EXPECT_EQ(ok->Status(), "200 Reason");

  // A non-JSON content type fills no typed member, and the text stays in Body.
  auto text = ParseLoginResponse(Answer(200, "text/plain", "hello"));
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->JSON200);
  EXPECT_EQ(text->Body, "hello");
  // The media type is matched with case, so the uppercase form is not decoded.
  EXPECT_FALSE(ParseLoginResponse(Answer(200, "APPLICATION/JSON", "{}"))->JSON200);
  EXPECT_TRUE(ParseLoginResponse(Answer(401, "application/problem+json", R"({"code":"c"})"))->JSON401);

  // A declared JSON status with an empty or truncated body fails, and the error carries an
  // AnswerStatus with the status code.
  for (const char* body : {"", "{\"access_token\":"}) {
    auto bad = ParseLoginResponse(Answer(200, "application/json", body));
    ASSERT_FALSE(bad);
    const auto* status = As<AnswerStatus>(bad.error());
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->code, 200);
  }

  // A status with no declared body is not parsed, so invalid JSON is not an error and no typed
  // member is filled.
  auto undeclared = ParseListGamesResponse(Answer(404, "application/json", "not json at all"));
  ASSERT_TRUE(undeclared);
  EXPECT_FALSE(undeclared->JSON200 || undeclared->JSON400 || undeclared->JSON401);

  // 201 and 200 are separate declared statuses, each filling its own member.
  EXPECT_TRUE(ParseMintGameFromDiscoveryResponse(Answer(201, "application/json", R"({"id":1,"created":true})"))->JSON201);
  EXPECT_TRUE(ParseMintGameFromDiscoveryResponse(Answer(200, "application/json", R"({"id":1})"))->JSON200);
  auto completed = ParseCompleteUploadResponse(Answer(200, "application/json", "{}"));
  ASSERT_TRUE(completed);
  EXPECT_FALSE(completed->JSON400 || completed->JSON409);

  // Both statuses of the readiness answer carry the same record; name lists are lists of text.
  auto down = ParseHealthReadyResponse(Answer(
      503, "application/json",
      R"({"status":"down","dependencies":{"db":"down","cache":"ok"},"build_time":"2026-01-02T03:04:05Z"})"));
  ASSERT_TRUE(down) << down.error().Text();
  ASSERT_TRUE(down->JSON503);
  EXPECT_FALSE(down->JSON200);
  EXPECT_EQ(down->JSON503->Dependencies->at("db"), "down");
  // Dependencies is a std::map, so it is written with keys sorted, and the absent "omitted"
  // members leave no keys.
  EXPECT_EQ(*EncodeJson(*down->JSON503),
            R"({"build_time":"2026-01-02T03:04:05Z","dependencies":{"cache":"ok","db":"down"},"status":"down"})");
  // A dependencies array has the wrong JSON type, so parsing fails on the 503 answer too.
  EXPECT_FALSE(ParseHealthReadyResponse(Answer(503, "application/json", R"({"dependencies":[]})")));
  auto tags = ParseListTagsResponse(Answer(200, "application/json", R"(["co-op","rpg"])"));
  ASSERT_TRUE(tags);
  EXPECT_EQ(*tags->JSON200, (std::vector<std::string>{"co-op", "rpg"}));

  // A default record reports status code 0 and an empty status text.
  ResponseRecord empty;
  EXPECT_EQ(empty.StatusCode(), 0);
  EXPECT_EQ(empty.Status(), "");
}

}  // namespace
}  // namespace vn::openapi
