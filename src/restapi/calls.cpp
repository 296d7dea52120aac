// The backend operations of ClientIface: what each sends and how it reads its answer.
#include "base/format.h"
#include "base/log.h"
#include "restapi/generated_client.h"

namespace vn::restapi {

namespace {

// Status mapping of the single-attempt calls once a 200 with its body is ruled out.
Error MapSingle(int status) {
  // 401 and 403 both become ErrAuthRequired. Every status not listed, including a 2xx other than
  // 200 and any 5xx, becomes ErrInternal.
  if (status == 401 || status == 403) return ErrAuthRequired;
  if (status == 404) return ErrNotFound;
  if (status == 409) return ErrConflict;
  return ErrInternal;
}

// A request that could not be built because of what the caller passed is the caller's mistake,
// not an unreachable backend.
bool CallerMistake(const Error& err) {
  // Only these two errors from the generated client count as the caller's mistake; any other send
  // failure is reported as offline.
  return Is(err, openapi::ErrValidationEmail) || Is(err, openapi::ErrInvalidPathParameter);
}

// One request of a single-attempt call: no token hook, no retry, no renewal.
template <typename R, typename Send>
Result<R> SingleAttempt(const std::string& token, bool log_transport_error, Send send) {
  // info is handed to AttemptEditors together with the token and read by LogRequest once a
  // response has arrived.
  RequestInfo info;
  Result<R> r = send(AttemptEditors(token, &info));
  if (!r) {
    const Error& err = r.error();
    // The cause stays attached after the leading error, so the result reads as invalid argument
    // rather than offline.
    if (CallerMistake(err)) return Fail(Errorf("%w: %w", ErrInvalidArgument, err));
    // Login and RefreshToken pass true; the login-action calls pass false and write no debug line.
    if (log_transport_error) Log().Debug("restapi: transport error", {Err(err)});
    return Fail(Errorf("%w: %w", ErrOffline, err));
  }
  // Only a request that got an HTTP answer is logged with its status. A non-2xx answer is still
  // returned as success here, and the caller maps it.
  LogRequest(info, r->StatusCode());
  return r;
}

TokenResponse Convert(const openapi::TokenResponse& t) {
  // The values are braced by position, so their order must match TokenResponse's members.
  return TokenResponse{t.AccessToken, t.RefreshToken, t.TokenType, t.ExpiresIn};
}

User Convert(const openapi::User& u) {
  return User{u.Id, u.Email, u.Name, u.AvatarUrl, u.EmailConfirmed, u.CreatedAt, u.UpdatedAt};
}

SaveHistoryItem Convert(const openapi::SaveHistoryItem& s) {
  return SaveHistoryItem{s.Id,         s.GameId,   s.SaveId,           s.SnapshotId,    s.SaveName,  s.IsManual,
                         s.ManifestJson, s.ArchiveSizeBytes, s.DiskSizeBytes, s.CreatedAt, s.CompletedAt};
}

LayoutProposal Convert(const openapi::LayoutProposal& p) {
  return LayoutProposal{p.Id, p.GameId, p.Name, p.Body.Compact(), p.ForkedFromLayoutId,
                        p.ForkedFromLayoutVersion, p.SnapshotCount, p.CreatedAt, p.UpdatedAt};
}

LocationProposal Convert(const openapi::LocationProposal& p) {
  LocationProposal l;
  l.ID = p.Id;
  l.GameID = p.GameId;
  l.Path = p.Path;
  // Optional backend fields are copied only when present, leaving the default otherwise; the rest
  // are copied as they are.
  if (p.Platform) l.Platform = *p.Platform;
  l.DebounceSeconds = p.DebounceSeconds;
  if (p.CompatibleLayoutIds) l.CompatibleLayoutIDs = *p.CompatibleLayoutIds;
  l.ForkedFromLocationID = p.ForkedFromLocationId;
  l.SnapshotCount = p.SnapshotCount;
  l.CreatedAt = p.CreatedAt;
  l.UpdatedAt = p.UpdatedAt;
  return l;
}

// Wraps the Convert overload set in a generic lambda so it can be passed as the Conv or Map
// argument: a bare overloaded name cannot be deduced as a template argument.
const auto kConvert = [](const auto& in) { return Convert(in); };

const auto kConvertAll = [](const auto& in) {
  // The element type is Convert's result for the input's element type. in.front() sits in an
  // unevaluated decltype, so an empty input is fine.
  std::vector<decltype(Convert(in.front()))> out;
  out.reserve(in.size());
  for (const auto& v : in) out.push_back(Convert(v));
  return out;
};

Error InvalidArgument(const openapi::ApiError& e) {
  // Puts the backend's own code and message after ErrInvalidArgument.
  return Errorf("%w: %s: %s", ErrInvalidArgument, e.Code, e.Message);
}

// A 400 whose body says what was wrong with the request.
const auto kBadRequest = [](const auto& r) -> Error {
  // Every other answer, including a 400 without a decoded body, gets an empty Error, which means
  // no refusal.
  if (r.StatusCode() == 400 && r.JSON400) return InvalidArgument(*r.JSON400);
  return {};
};

// The answer of a single-attempt call: the converted 200 body, or the error its status maps to.
template <typename T, typename R, typename Conv>
Result<T> Ok200(const Result<R>& r, Conv convert) {
  // Checked in order: a send error first, then the status, then the body. A 200 whose body did not
  // decode as JSON is ErrInternal, not a success.
  if (!r) return Fail(r.error());
  if (r->StatusCode() != 200) return Fail(MapSingle(r->StatusCode()));
  if (!r->JSON200) return Fail(ErrInternal);
  return convert(*r->JSON200);
}

template <typename R>
AttemptResult Answered(const Result<R>& r) {
  if (!r) return {AnsweredStatus(r.error()), r.error()};
  // A response that arrived reports its HTTP status with no error, whatever that status is;
  // judging the status is left to CallAuthenticated.
  return {r->StatusCode(), {}};
}

}  // namespace

template <typename T, typename Send, typename Read>
Result<T> GeneratedClient::Fetch(const Context& ctx, Send send, Read read) {
  // Without a refuse step every answer passes, so failure comes only from CallAuthenticated's
  // error or from read leaving out empty.
  return Fetch<T>(ctx, send, read, [](const auto&) { return Error(); });
}

template <typename T, typename Send, typename Read, typename Refuse>
Result<T> GeneratedClient::Fetch(const Context& ctx, Send send, Read read, Refuse refuse) {
  std::optional<T> out;
  Error refused;
  Error err = CallAuthenticated(ctx, [&](const openapi::Editors& e) {
    auto r = send(e);
    if (r) {
      // read fills out only when the expected body decoded, so out stays empty for a 204 or a body
      // that is not JSON. If the callback runs more than once, out keeps what the last read wrote.
      read(*r, out);
      // refuse sees every response that arrived. Its error is checked before CallAuthenticated's
      // below, so a 400 or 409 reports the backend's message instead of a bare status error.
      if (Error x = refuse(*r)) refused = x;
    }
    return Answered(r);
  });
  if (refused) return Fail(refused);
  if (err) return Fail(err);
  // No error but nothing read, as with a 204 or an undecoded body, is ErrInternal.
  if (!out) return Fail(ErrInternal);
  return std::move(*out);
}

// A list answer: the decoded 200 array; a 204 is an empty list. Any other success (a 200 that is
// not JSON, such as a proxy's HTML page) must not read as an empty list.
template <typename T, typename Send, typename Map>
Result<std::vector<T>> GeneratedClient::FetchList(const Context& ctx, Send send, Map map) {
  std::optional<std::vector<T>> list;
  // The status of the last response that arrived, so a bodiless 204 can be told apart from other
  // successes.
  int last_status = 0;
  Error err = CallAuthenticated(ctx, [&](const openapi::Editors& e) {
    auto r = send(e);
    if (r) {
      last_status = r->StatusCode();
      // map converts the decoded array to the caller's element type.
      if (r->JSON200) list = map(*r->JSON200);
    }
    return Answered(r);
  });
  if (err) return Fail(err);
  if (list) return std::move(*list);
  // Only a 204 counts as an empty list; any other answer without a decoded array falls through to
  // ErrInternal.
  if (last_status == 204) return std::vector<T>{};
  return Fail(ErrInternal);
}

// ---- sign-in ----

Result<TokenResponse> GeneratedClient::Login(const Context& ctx, const LoginRequest& req) {
  // Login sends no token, hence the empty string. Its 400 is checked before Ok200, because
  // MapSingle would otherwise turn it into ErrInternal.
  openapi::LoginRequest body{req.Email, req.Password};
  auto r = SingleAttempt<openapi::LoginResponse>(
      "", true, [&](const openapi::Editors& e) { return inner_->LoginWithResponse(ctx, body, e); });
  if (r && r->StatusCode() == 400 && r->JSON400) return Fail(InvalidArgument(*r->JSON400));
  return Ok200<TokenResponse>(r, kConvert);
}

Result<AccessTokenResponse> GeneratedClient::RefreshToken(const Context& ctx, std::string_view refresh_token) {
  // The refresh token travels as the attempt's token, not in the body, which is sent empty.
  auto r = SingleAttempt<openapi::TokenRefreshResponse>(
      std::string(refresh_token), true,
      [&](const openapi::Editors& e) { return inner_->TokenRefreshWithResponse(ctx, openapi::TokenRefreshRequest{}, e); });
  // A 400 is a refusal of the refresh token (as 401 and 403 are), unlike a failing server.
  if (r && r->StatusCode() == 400) return Fail(ErrInvalidArgument);
  // Reached with a 401 or 403 mapped to ErrAuthRequired by MapSingle, and any other non-200 to
  // ErrInternal.
  return Ok200<AccessTokenResponse>(r, [](const openapi::AccessTokenResponse& t) {
    return AccessTokenResponse{t.AccessToken, t.TokenType, t.ExpiresIn};
  });
}

Result<LoginActionCreated> GeneratedClient::CreateLoginAction(const Context& ctx, const LoginActionCreateRequest& req) {
  openapi::LoginActionCreateRequest body;
  // Email is set in the body only when nonempty, so an empty email is not sent as empty text.
  if (!req.Email.empty()) body.Email = req.Email;
  auto r = SingleAttempt<openapi::CreateLoginActionResponse>(
      "", false, [&](const openapi::Editors& e) { return inner_->CreateLoginActionWithResponse(ctx, body, e); });
  return Ok200<LoginActionCreated>(r, [](const openapi::LoginActionCreated& a) {
    return LoginActionCreated{a.ActionId, a.LoginUrl, a.ExpiresIn};
  });
}

Result<LoginActionStatusResponse> GeneratedClient::GetLoginAction(const Context& ctx, std::string_view action_id) {
  // action_id is passed to the generated client as it is. If that client rejects it with
  // ErrInvalidPathParameter, SingleAttempt reports ErrInvalidArgument rather than offline.
  auto r = SingleAttempt<openapi::GetLoginActionResponse>(
      "", false, [&](const openapi::Editors& e) { return inner_->GetLoginActionWithResponse(ctx, action_id, e); });
  return Ok200<LoginActionStatusResponse>(r, [](const openapi::LoginActionStatusResponse& a) {
    return LoginActionStatusResponse{a.Status, a.ExpiresIn};
  });
}

Result<TokenResponse> GeneratedClient::ConsumeLoginAction(const Context& ctx, std::string_view action_id) {
  auto r = SingleAttempt<openapi::ConsumeLoginActionResponse>(
      "", false, [&](const openapi::Editors& e) { return inner_->ConsumeLoginActionWithResponse(ctx, action_id, e); });
  // A non-200 answer goes through MapSingle, so a 404 becomes ErrNotFound.
  return Ok200<TokenResponse>(r, kConvert);
}

Result<User> GeneratedClient::GetMe(const Context& ctx) {
  // Authenticated calls go through Fetch and CallAuthenticated instead of SingleAttempt.
  return Fetch<User>(
      ctx, [&](const openapi::Editors& e) { return inner_->GetMeWithResponse(ctx, e); },
      [](const auto& r, auto& out) {
        if (r.JSON200) out = Convert(*r.JSON200);
      });
}

// ---- save history, uploads, downloads ----

Result<CreateUploadResponse> GeneratedClient::CreateUpload(const Context& ctx, const CreateUploadRequest& req) {
  openapi::CreateUploadRequest body;
  body.GameId = req.GameID;
  body.SaveId = req.SaveID;
  body.SnapshotId = req.SnapshotID;
  body.ArchiveFormat = req.ArchiveFormat;
  body.SaveName = req.SaveName;
  body.IsManual = req.IsManual;
  body.ManifestJson = req.ManifestJSON;
  body.ArchiveSizeBytes = req.ArchiveSizeBytes;
  body.DiskSizeBytes = req.DiskSizeBytes;
  body.LayoutId = req.LayoutID;
  body.LayoutVersion = req.LayoutVersion;
  body.LayoutSource = req.LayoutSource;
  return Fetch<CreateUploadResponse>(
      ctx, [&](const openapi::Editors& e) { return inner_->CreateUploadWithResponse(ctx, body, e); },
      [](const auto& r, auto& out) {
        // Only a 201 body counts here; a 200 leaves out empty and ends as ErrInternal.
        if (r.JSON201) out = CreateUploadResponse{r.JSON201->Id, r.JSON201->UploadUrl, r.JSON201->UploadExpiresAt,
                                                  r.JSON201->Status};
      });
}

Error GeneratedClient::CompleteUpload(const Context& ctx, int64_t history_id) {
  // No body is read: the result is CallAuthenticated's error alone, empty on success.
  return CallAuthenticated(ctx, [&](const openapi::Editors& e) {
    return Answered(inner_->CompleteUploadWithResponse(ctx, history_id, e));
  });
}

Result<std::vector<SaveHistoryItem>> GeneratedClient::ListSaveHistory(const Context& ctx,
                                                                      std::optional<int64_t> game_id) {
  // game_id is passed on as it is, whether set or not.
  openapi::ListSaveHistoryParams params{game_id};
  return FetchList<SaveHistoryItem>(
      ctx, [&](const openapi::Editors& e) { return inner_->ListSaveHistoryWithResponse(ctx, &params, e); },
      kConvertAll);
}

Error GeneratedClient::DeleteSaveHistory(const Context& ctx, int64_t history_id) {
  return CallAuthenticated(ctx, [&](const openapi::Editors& e) {
    return Answered(inner_->DeleteSaveHistoryItemWithResponse(ctx, history_id, e));
  });
}

Result<DownloadResponse> GeneratedClient::GetDownloadURL(const Context& ctx, int64_t history_id) {
  return Fetch<DownloadResponse>(
      ctx, [&](const openapi::Editors& e) { return inner_->GetSaveHistoryDownloadWithResponse(ctx, history_id, e); },
      [](const auto& r, auto& out) {
        if (r.JSON200) out = DownloadResponse{r.JSON200->DownloadUrl, r.JSON200->ExpiresAt};
      });
}

// ---- catalog, proposals, reports ----

Result<std::vector<GameSummary>> GeneratedClient::ListGames(const Context& ctx, const ListGamesParams& params) {
  // The catalog's records are the backend's own.
  return FetchList<GameSummary>(
      ctx, [&](const openapi::Editors& e) { return inner_->ListGamesWithResponse(ctx, &params, e); },
      [](const std::vector<GameSummary>& games) { return games; });
}

Result<GameDetail> GeneratedClient::GetGame(const Context& ctx, int64_t game_id) {
  return Fetch<GameDetail>(
      ctx, [&](const openapi::Editors& e) { return inner_->GetGameWithResponse(ctx, game_id, e); },
      [](const auto& r, auto& out) {
        // The backend's detail record is returned unconverted.
        if (r.JSON200) out = *r.JSON200;
      });
}

Result<MintGameFromDiscoveryResponse> GeneratedClient::MintGameFromDiscovery(const Context& ctx,
                                                                             const MintGameFromDiscoveryRequest& req) {
  openapi::MintGameFromDiscoveryRequest body;
  body.PlatformKind = req.PlatformKind;
  body.PlatformId = req.PlatformID;
  // Optional text fields are sent only when nonempty; Name is always sent.
  if (!req.InstallDir.empty()) body.InstallDir = req.InstallDir;
  body.Name = req.Name;
  if (!req.Description.empty()) body.Description = req.Description;
  return Fetch<MintGameFromDiscoveryResponse>(
      ctx, [&](const openapi::Editors& e) { return inner_->MintGameFromDiscoveryWithResponse(ctx, body, e); },
      [](const auto& r, auto& out) {
        // Accepts a 200 or a 201 body and checks 200 first; with neither, out stays empty and
        // Fetch returns ErrInternal.
        const auto& result = r.JSON200 ? r.JSON200 : r.JSON201;
        if (result) out = MintGameFromDiscoveryResponse{result->Id, result->Created};
      },
      [](const openapi::MintGameFromDiscoveryResponse& r) {
        // A 409 with a body becomes ErrConflict with the backend's message. Every other answer
        // goes to kBadRequest, which refuses only a 400 with a body.
        if (r.StatusCode() == 409 && r.JSON409) return Errorf("%w: %s", ErrConflict, r.JSON409->Message);
        return kBadRequest(r);
      });
}

Result<std::vector<LayoutProposal>> GeneratedClient::ListLayoutProposals(const Context& ctx, int64_t game_id) {
  return FetchList<LayoutProposal>(
      ctx, [&](const openapi::Editors& e) { return inner_->ListLayoutProposalsWithResponse(ctx, game_id, e); },
      kConvertAll);
}

Result<std::vector<LocationProposal>> GeneratedClient::ListLocationProposals(const Context& ctx, int64_t game_id) {
  return FetchList<LocationProposal>(
      ctx, [&](const openapi::Editors& e) { return inner_->ListLocationProposalsWithResponse(ctx, game_id, e); },
      kConvertAll);
}

Result<LayoutProposalCreated> GeneratedClient::CreateLayoutProposal(const Context& ctx, int64_t game_id,
                                                                    const CreateLayoutProposalRequest& req) {
  // The request fields are braced by position, so their order must match the generated request's
  // members.
  openapi::CreateLayoutProposalRequest body{req.Body, req.ForkedFromLayoutID, req.ForkedFromLayoutVersion, req.Name};
  return Fetch<LayoutProposalCreated>(
      ctx, [&](const openapi::Editors& e) { return inner_->CreateLayoutProposalWithResponse(ctx, game_id, body, e); },
      [](const auto& r, auto& out) {
        // kBadRequest turns a 400 with a body into ErrInvalidArgument carrying the backend's code
        // and message.
        if (r.JSON201) out = LayoutProposalCreated{r.JSON201->Id};
      },
      kBadRequest);
}

Result<LocationProposalCreated> GeneratedClient::CreateLocationProposal(const Context& ctx, int64_t game_id,
                                                                        const CreateLocationProposalRequest& req) {
  openapi::CreateLocationProposalRequest body;
  body.CompatibleLayoutIds = req.CompatibleLayoutIDs;
  body.DebounceSeconds = req.DebounceSeconds;
  body.ForkedFromLocationId = req.ForkedFromLocationID;
  body.Path = req.Path;
  body.Platform = req.Platform;
  return Fetch<LocationProposalCreated>(
      ctx, [&](const openapi::Editors& e) { return inner_->CreateLocationProposalWithResponse(ctx, game_id, body, e); },
      [](const auto& r, auto& out) {
        if (r.JSON201) out = LocationProposalCreated{r.JSON201->Id};
      },
      kBadRequest);
}

Error GeneratedClient::CreateLayoutProblemReport(const Context& ctx, int64_t game_id,
                                                 const LayoutProblemReportRequest& req) {
  // The fields are braced by position, as in CreateLayoutProposal.
  openapi::CreateLayoutProblemReportRequest body{req.LayoutID, req.LayoutVersion, req.ProblemType};
  return CallAuthenticated(ctx, [&](const openapi::Editors& e) {
    return Answered(inner_->CreateLayoutProblemReportWithResponse(ctx, game_id, body, e));
  });
}

// ---- user administration ----

Result<std::vector<User>> GeneratedClient::ListUsers(const Context& ctx) {
  // An empty user list may come back as a 204, which FetchList reads as an empty vector.
  return FetchList<User>(
      ctx, [&](const openapi::Editors& e) { return inner_->ListUsersWithResponse(ctx, e); }, kConvertAll);
}

Result<User> GeneratedClient::GetUser(const Context& ctx, int64_t user_id) {
  return Fetch<User>(
      ctx, [&](const openapi::Editors& e) { return inner_->GetUserWithResponse(ctx, user_id, e); },
      [](const auto& r, auto& out) {
        if (r.JSON200) out = Convert(*r.JSON200);
      });
}

Result<User> GeneratedClient::CreateUser(const Context& ctx, const CreateUserRequest& req) {
  openapi::UserCreateRequest body{req.Email, req.Name};
  return Fetch<User>(
      ctx, [&](const openapi::Editors& e) { return inner_->CreateUserWithResponse(ctx, body, e); },
      [](const auto& r, auto& out) {
        // Creation answers 201, not 200; a 200 leaves out empty and yields ErrInternal.
        if (r.JSON201) out = Convert(*r.JSON201);
      });
}

Result<User> GeneratedClient::UpdateUser(const Context& ctx, int64_t user_id, const UpdateUserRequest& req) {
  // The update fields are braced by position and must match UserAdminUpdateRequest's member order.
  openapi::UserAdminUpdateRequest body{req.AvatarURL, req.Email, req.EmailConfirmed, req.Name};
  return Fetch<User>(
      ctx, [&](const openapi::Editors& e) { return inner_->UpdateUserWithResponse(ctx, user_id, body, e); },
      [](const auto& r, auto& out) {
        if (r.JSON200) out = Convert(*r.JSON200);
      });
}

Error GeneratedClient::DeleteUser(const Context& ctx, int64_t user_id) {
  // Like the other body-less calls, only CallAuthenticated's error is returned.
  return CallAuthenticated(
      ctx, [&](const openapi::Editors& e) { return Answered(inner_->DeleteUserWithResponse(ctx, user_id, e)); });
}

Result<PasswordResetResponse> GeneratedClient::AdminPasswordReset(const Context& ctx, int64_t user_id) {
  return Fetch<PasswordResetResponse>(
      ctx, [&](const openapi::Editors& e) { return inner_->AdminPasswordResetWithResponse(ctx, user_id, e); },
      [](const auto& r, auto& out) {
        // Only a 200 with a decoded body yields the password; any other answer ends as
        // CallAuthenticated's error or ErrInternal.
        if (r.JSON200) out = PasswordResetResponse{r.JSON200->Password};
      });
}

}  // namespace vn::restapi
