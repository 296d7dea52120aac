// The backend operations of ClientIface: what each sends and how it reads its answer.
#include "base/format.h"
#include "base/log.h"
#include "restapi/generated_client.h"

namespace vn::restapi {

namespace {

// Status mapping of the single-attempt calls once a 200 with its body is ruled out.
Error MapSingle(int status) {
  if (status == 401 || status == 403) return ErrAuthRequired;
  if (status == 404) return ErrNotFound;
  if (status == 409) return ErrConflict;
  return ErrInternal;
}

// A request that could not be built because of what the caller passed is the caller's mistake,
// not an unreachable backend.
bool CallerMistake(const Error& err) {
  return Is(err, openapi::ErrValidationEmail) || Is(err, openapi::ErrInvalidPathParameter);
}

// One request of a single-attempt call: no token hook, no retry, no renewal.
template <typename R, typename Send>
Result<R> SingleAttempt(const std::string& token, bool log_transport_error, Send send) {
  RequestInfo info;
  Result<R> r = send(AttemptEditors(token, &info));
  if (!r) {
    const Error& err = r.error();
    if (CallerMistake(err)) return Fail(Errorf("%w: %w", ErrInvalidArgument, err));
    if (log_transport_error) Log().Debug("restapi: transport error", {Err(err)});
    return Fail(Errorf("%w: %w", ErrOffline, err));
  }
  LogRequest(info, r->StatusCode());
  return r;
}

TokenResponse Convert(const openapi::TokenResponse& t) {
  return TokenResponse{t.AccessToken, t.RefreshToken, t.TokenType, t.ExpiresIn};
}

User Convert(const openapi::User& u) {
  return User{u.Id, u.Email, u.Name, u.AvatarUrl, u.EmailConfirmed, u.CreatedAt, u.UpdatedAt};
}

SaveHistoryItem Convert(const openapi::SaveHistoryItem& s) {
  return SaveHistoryItem{s.Id,         s.GameId,   s.SaveId,           s.SnapshotId,    s.SaveName,  s.IsManual,
                         s.ManifestJson, s.ArchiveSizeBytes, s.DiskSizeBytes, s.CreatedAt, s.CompletedAt};
}

std::vector<LayoutProposal> MapLayoutProposals(const std::vector<openapi::LayoutProposal>& in) {
  std::vector<LayoutProposal> out;
  out.reserve(in.size());
  for (const auto& p : in) {
    out.push_back(LayoutProposal{p.Id, p.GameId, p.Name, p.Body.Compact(), p.ForkedFromLayoutId,
                                 p.ForkedFromLayoutVersion, p.SnapshotCount, p.CreatedAt, p.UpdatedAt});
  }
  return out;
}

std::vector<LocationProposal> MapLocationProposals(const std::vector<openapi::LocationProposal>& in) {
  std::vector<LocationProposal> out;
  out.reserve(in.size());
  for (const auto& p : in) {
    LocationProposal l;
    l.ID = p.Id;
    l.GameID = p.GameId;
    l.Path = p.Path;
    if (p.Platform) l.Platform = *p.Platform;
    l.DebounceSeconds = p.DebounceSeconds;
    if (p.CompatibleLayoutIds) l.CompatibleLayoutIDs = *p.CompatibleLayoutIds;
    l.ForkedFromLocationID = p.ForkedFromLocationId;
    l.SnapshotCount = p.SnapshotCount;
    l.CreatedAt = p.CreatedAt;
    l.UpdatedAt = p.UpdatedAt;
    out.push_back(std::move(l));
  }
  return out;
}

Error InvalidArgument(const openapi::ApiError& e) {
  return Errorf("%w: %s: %s", ErrInvalidArgument, e.Code, e.Message);
}

// A list answer: the decoded 200 array; a 204 is an empty list. Any other success (a 200 that is
// not JSON, such as a proxy's HTML page) must not read as an empty list.
template <typename T>
Result<std::vector<T>> ListResult(const Error& err, std::optional<std::vector<T>>& list, int last_status) {
  if (err) return Fail(err);
  if (list) return std::move(*list);
  if (last_status == 204) return std::vector<T>{};
  return Fail(ErrInternal);
}

template <typename R>
AttemptResult Answered(const Result<R>& r) {
  if (!r) return {AnsweredStatus(r.error()), r.error()};
  return {r->StatusCode(), {}};
}

}  // namespace

// ---- sign-in ----

Result<TokenResponse> GeneratedClient::Login(const Context& ctx, const LoginRequest& req) {
  openapi::LoginRequest body{req.Email, req.Password};
  auto r = SingleAttempt<openapi::LoginResponse>(
      "", true, [&](const openapi::Editors& e) { return inner_->LoginWithResponse(ctx, body, e); });
  if (!r) return Fail(r.error());
  if (r->StatusCode() == 200) {
    if (r->JSON200) return Convert(*r->JSON200);
    return Fail(ErrInternal);
  }
  if (r->StatusCode() == 400 && r->JSON400) return Fail(InvalidArgument(*r->JSON400));
  return Fail(MapSingle(r->StatusCode()));
}

Result<AccessTokenResponse> GeneratedClient::RefreshToken(const Context& ctx, std::string_view refresh_token) {
  auto r = SingleAttempt<openapi::TokenRefreshResponse>(
      std::string(refresh_token), true,
      [&](const openapi::Editors& e) { return inner_->TokenRefreshWithResponse(ctx, openapi::TokenRefreshRequest{}, e); });
  if (!r) return Fail(r.error());
  if (r->StatusCode() == 200) {
    if (r->JSON200) return AccessTokenResponse{r->JSON200->AccessToken, r->JSON200->TokenType, r->JSON200->ExpiresIn};
    return Fail(ErrInternal);
  }
  // A 400 is a refusal of the refresh token (as 401 and 403 are), unlike a failing server.
  if (r->StatusCode() == 400) return Fail(ErrInvalidArgument);
  return Fail(MapSingle(r->StatusCode()));
}

Result<LoginActionCreated> GeneratedClient::CreateLoginAction(const Context& ctx, const LoginActionCreateRequest& req) {
  openapi::LoginActionCreateRequest body;
  if (!req.Email.empty()) body.Email = req.Email;
  auto r = SingleAttempt<openapi::CreateLoginActionResponse>(
      "", false, [&](const openapi::Editors& e) { return inner_->CreateLoginActionWithResponse(ctx, body, e); });
  if (!r) return Fail(r.error());
  if (r->StatusCode() == 200) {
    if (r->JSON200) return LoginActionCreated{r->JSON200->ActionId, r->JSON200->LoginUrl, r->JSON200->ExpiresIn};
    return Fail(ErrInternal);
  }
  return Fail(MapSingle(r->StatusCode()));
}

Result<LoginActionStatusResponse> GeneratedClient::GetLoginAction(const Context& ctx, std::string_view action_id) {
  auto r = SingleAttempt<openapi::GetLoginActionResponse>(
      "", false, [&](const openapi::Editors& e) { return inner_->GetLoginActionWithResponse(ctx, action_id, e); });
  if (!r) return Fail(r.error());
  if (r->StatusCode() == 200) {
    if (r->JSON200) return LoginActionStatusResponse{r->JSON200->Status, r->JSON200->ExpiresIn};
    return Fail(ErrInternal);
  }
  return Fail(MapSingle(r->StatusCode()));
}

Result<TokenResponse> GeneratedClient::ConsumeLoginAction(const Context& ctx, std::string_view action_id) {
  auto r = SingleAttempt<openapi::ConsumeLoginActionResponse>(
      "", false, [&](const openapi::Editors& e) { return inner_->ConsumeLoginActionWithResponse(ctx, action_id, e); });
  if (!r) return Fail(r.error());
  if (r->StatusCode() == 200) {
    if (r->JSON200) return Convert(*r->JSON200);
    return Fail(ErrInternal);
  }
  return Fail(MapSingle(r->StatusCode()));
}

Result<User> GeneratedClient::GetMe(const Context& ctx) {
  std::optional<User> out;
  Error err = CallAuthenticated(ctx, [&](const openapi::Editors& e) {
    auto r = inner_->GetMeWithResponse(ctx, e);
    if (r && r->JSON200) out = Convert(*r->JSON200);
    return Answered(r);
  });
  if (err) return Fail(err);
  if (!out) return Fail(ErrInternal);
  return std::move(*out);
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
  std::optional<CreateUploadResponse> out;
  Error err = CallAuthenticated(ctx, [&](const openapi::Editors& e) {
    auto r = inner_->CreateUploadWithResponse(ctx, body, e);
    if (r && r->JSON201) {
      const auto& i = *r->JSON201;
      out = CreateUploadResponse{i.Id, i.UploadUrl, i.UploadExpiresAt, i.Status};
    }
    return Answered(r);
  });
  if (err) return Fail(err);
  if (!out) return Fail(ErrInternal);
  return std::move(*out);
}

Error GeneratedClient::CompleteUpload(const Context& ctx, int64_t history_id) {
  return CallAuthenticated(ctx, [&](const openapi::Editors& e) {
    return Answered(inner_->CompleteUploadWithResponse(ctx, history_id, e));
  });
}

Result<std::vector<SaveHistoryItem>> GeneratedClient::ListSaveHistory(const Context& ctx,
                                                                      std::optional<int64_t> game_id) {
  openapi::ListSaveHistoryParams params{game_id};
  std::optional<std::vector<SaveHistoryItem>> list;
  int last_status = 0;
  Error err = CallAuthenticated(ctx, [&](const openapi::Editors& e) {
    auto r = inner_->ListSaveHistoryWithResponse(ctx, &params, e);
    if (r) {
      last_status = r->StatusCode();
      if (r->JSON200) {
        std::vector<SaveHistoryItem> items;
        items.reserve(r->JSON200->size());
        for (const auto& s : *r->JSON200) items.push_back(Convert(s));
        list = std::move(items);
      }
    }
    return Answered(r);
  });
  return ListResult(err, list, last_status);
}

Error GeneratedClient::DeleteSaveHistory(const Context& ctx, int64_t history_id) {
  return CallAuthenticated(ctx, [&](const openapi::Editors& e) {
    return Answered(inner_->DeleteSaveHistoryItemWithResponse(ctx, history_id, e));
  });
}

Result<DownloadResponse> GeneratedClient::GetDownloadURL(const Context& ctx, int64_t history_id) {
  std::optional<DownloadResponse> out;
  Error err = CallAuthenticated(ctx, [&](const openapi::Editors& e) {
    auto r = inner_->GetSaveHistoryDownloadWithResponse(ctx, history_id, e);
    if (r && r->JSON200) out = DownloadResponse{r->JSON200->DownloadUrl, r->JSON200->ExpiresAt};
    return Answered(r);
  });
  if (err) return Fail(err);
  if (!out) return Fail(ErrInternal);
  return std::move(*out);
}

// ---- catalog, proposals, reports ----

Result<std::vector<GameSummary>> GeneratedClient::ListGames(const Context& ctx, const ListGamesParams& params) {
  std::optional<std::vector<GameSummary>> list;
  int last_status = 0;
  Error err = CallAuthenticated(ctx, [&](const openapi::Editors& e) {
    auto r = inner_->ListGamesWithResponse(ctx, &params, e);
    if (r) {
      last_status = r->StatusCode();
      if (r->JSON200) list = *r->JSON200;
    }
    return Answered(r);
  });
  return ListResult(err, list, last_status);
}

Result<GameDetail> GeneratedClient::GetGame(const Context& ctx, int64_t game_id) {
  std::optional<GameDetail> out;
  Error err = CallAuthenticated(ctx, [&](const openapi::Editors& e) {
    auto r = inner_->GetGameWithResponse(ctx, game_id, e);
    if (r && r->JSON200) out = *r->JSON200;
    return Answered(r);
  });
  if (err) return Fail(err);
  if (!out) return Fail(ErrInternal);
  return std::move(*out);
}

Result<MintGameFromDiscoveryResponse> GeneratedClient::MintGameFromDiscovery(const Context& ctx,
                                                                             const MintGameFromDiscoveryRequest& req) {
  openapi::MintGameFromDiscoveryRequest body;
  body.PlatformKind = req.PlatformKind;
  body.PlatformId = req.PlatformID;
  if (!req.InstallDir.empty()) body.InstallDir = req.InstallDir;
  body.Name = req.Name;
  if (!req.Description.empty()) body.Description = req.Description;
  std::optional<MintGameFromDiscoveryResponse> out;
  Error invalid, conflict;
  Error err = CallAuthenticated(ctx, [&](const openapi::Editors& e) {
    auto r = inner_->MintGameFromDiscoveryWithResponse(ctx, body, e);
    if (r) {
      const auto& result = r->JSON200 ? r->JSON200 : r->JSON201;
      if (result) out = MintGameFromDiscoveryResponse{result->Id, result->Created};
      if (r->StatusCode() == 400 && r->JSON400) invalid = InvalidArgument(*r->JSON400);
      if (r->StatusCode() == 409 && r->JSON409) conflict = Errorf("%w: %s", ErrConflict, r->JSON409->Message);
    }
    return Answered(r);
  });
  if (invalid) return Fail(invalid);
  if (conflict) return Fail(conflict);
  if (err) return Fail(err);
  if (!out) return Fail(ErrInternal);
  return std::move(*out);
}

Result<std::vector<LayoutProposal>> GeneratedClient::ListLayoutProposals(const Context& ctx, int64_t game_id) {
  std::optional<std::vector<LayoutProposal>> list;
  int last_status = 0;
  Error err = CallAuthenticated(ctx, [&](const openapi::Editors& e) {
    auto r = inner_->ListLayoutProposalsWithResponse(ctx, game_id, e);
    if (r) {
      last_status = r->StatusCode();
      if (r->JSON200) list = MapLayoutProposals(*r->JSON200);
    }
    return Answered(r);
  });
  return ListResult(err, list, last_status);
}

Result<std::vector<LocationProposal>> GeneratedClient::ListLocationProposals(const Context& ctx, int64_t game_id) {
  std::optional<std::vector<LocationProposal>> list;
  int last_status = 0;
  Error err = CallAuthenticated(ctx, [&](const openapi::Editors& e) {
    auto r = inner_->ListLocationProposalsWithResponse(ctx, game_id, e);
    if (r) {
      last_status = r->StatusCode();
      if (r->JSON200) list = MapLocationProposals(*r->JSON200);
    }
    return Answered(r);
  });
  return ListResult(err, list, last_status);
}

Result<LayoutProposalCreated> GeneratedClient::CreateLayoutProposal(const Context& ctx, int64_t game_id,
                                                                    const CreateLayoutProposalRequest& req) {
  openapi::CreateLayoutProposalRequest body{req.Body, req.ForkedFromLayoutID, req.ForkedFromLayoutVersion, req.Name};
  std::optional<LayoutProposalCreated> out;
  Error invalid;
  Error err = CallAuthenticated(ctx, [&](const openapi::Editors& e) {
    auto r = inner_->CreateLayoutProposalWithResponse(ctx, game_id, body, e);
    if (r && r->JSON201) out = LayoutProposalCreated{r->JSON201->Id};
    if (r && r->StatusCode() == 400 && r->JSON400) invalid = InvalidArgument(*r->JSON400);
    return Answered(r);
  });
  if (invalid) return Fail(invalid);
  if (err) return Fail(err);
  if (!out) return Fail(ErrInternal);
  return *out;
}

Result<LocationProposalCreated> GeneratedClient::CreateLocationProposal(const Context& ctx, int64_t game_id,
                                                                        const CreateLocationProposalRequest& req) {
  openapi::CreateLocationProposalRequest body;
  body.CompatibleLayoutIds = req.CompatibleLayoutIDs;
  body.DebounceSeconds = req.DebounceSeconds;
  body.ForkedFromLocationId = req.ForkedFromLocationID;
  body.Path = req.Path;
  body.Platform = req.Platform;
  std::optional<LocationProposalCreated> out;
  Error invalid;
  Error err = CallAuthenticated(ctx, [&](const openapi::Editors& e) {
    auto r = inner_->CreateLocationProposalWithResponse(ctx, game_id, body, e);
    if (r && r->JSON201) out = LocationProposalCreated{r->JSON201->Id};
    if (r && r->StatusCode() == 400 && r->JSON400) invalid = InvalidArgument(*r->JSON400);
    return Answered(r);
  });
  if (invalid) return Fail(invalid);
  if (err) return Fail(err);
  if (!out) return Fail(ErrInternal);
  return *out;
}

Error GeneratedClient::CreateLayoutProblemReport(const Context& ctx, int64_t game_id,
                                                 const LayoutProblemReportRequest& req) {
  openapi::CreateLayoutProblemReportRequest body{req.LayoutID, req.LayoutVersion, req.ProblemType};
  return CallAuthenticated(ctx, [&](const openapi::Editors& e) {
    return Answered(inner_->CreateLayoutProblemReportWithResponse(ctx, game_id, body, e));
  });
}

// ---- user administration ----

Result<std::vector<User>> GeneratedClient::ListUsers(const Context& ctx) {
  std::optional<std::vector<User>> list;
  int last_status = 0;
  Error err = CallAuthenticated(ctx, [&](const openapi::Editors& e) {
    auto r = inner_->ListUsersWithResponse(ctx, e);
    if (r) {
      last_status = r->StatusCode();
      if (r->JSON200) {
        std::vector<User> users;
        users.reserve(r->JSON200->size());
        for (const auto& u : *r->JSON200) users.push_back(Convert(u));
        list = std::move(users);
      }
    }
    return Answered(r);
  });
  return ListResult(err, list, last_status);
}

Result<User> GeneratedClient::GetUser(const Context& ctx, int64_t user_id) {
  std::optional<User> out;
  Error err = CallAuthenticated(ctx, [&](const openapi::Editors& e) {
    auto r = inner_->GetUserWithResponse(ctx, user_id, e);
    if (r && r->JSON200) out = Convert(*r->JSON200);
    return Answered(r);
  });
  if (err) return Fail(err);
  if (!out) return Fail(ErrInternal);
  return std::move(*out);
}

Result<User> GeneratedClient::CreateUser(const Context& ctx, const CreateUserRequest& req) {
  openapi::UserCreateRequest body{req.Email, req.Name};
  std::optional<User> out;
  Error err = CallAuthenticated(ctx, [&](const openapi::Editors& e) {
    auto r = inner_->CreateUserWithResponse(ctx, body, e);
    if (r && r->JSON201) out = Convert(*r->JSON201);
    return Answered(r);
  });
  if (err) return Fail(err);
  if (!out) return Fail(ErrInternal);
  return std::move(*out);
}

Result<User> GeneratedClient::UpdateUser(const Context& ctx, int64_t user_id, const UpdateUserRequest& req) {
  openapi::UserAdminUpdateRequest body{req.AvatarURL, req.Email, req.EmailConfirmed, req.Name};
  std::optional<User> out;
  Error err = CallAuthenticated(ctx, [&](const openapi::Editors& e) {
    auto r = inner_->UpdateUserWithResponse(ctx, user_id, body, e);
    if (r && r->JSON200) out = Convert(*r->JSON200);
    return Answered(r);
  });
  if (err) return Fail(err);
  if (!out) return Fail(ErrInternal);
  return std::move(*out);
}

Error GeneratedClient::DeleteUser(const Context& ctx, int64_t user_id) {
  return CallAuthenticated(
      ctx, [&](const openapi::Editors& e) { return Answered(inner_->DeleteUserWithResponse(ctx, user_id, e)); });
}

Result<PasswordResetResponse> GeneratedClient::AdminPasswordReset(const Context& ctx, int64_t user_id) {
  std::optional<PasswordResetResponse> out;
  Error err = CallAuthenticated(ctx, [&](const openapi::Editors& e) {
    auto r = inner_->AdminPasswordResetWithResponse(ctx, user_id, e);
    if (r && r->JSON200) out = PasswordResetResponse{r->JSON200->Password};
    return Answered(r);
  });
  if (err) return Fail(err);
  if (!out) return Fail(ErrInternal);
  return std::move(*out);
}

}  // namespace vn::restapi
