#include "openapi/responses.h"

#include "base/format.h"

namespace vn::openapi {

namespace {

template <typename R>
R Fill(Response rsp) {
  R r;
  r.Body = std::move(rsp.body);
  rsp.body.clear();
  r.HTTPResponse = std::move(rsp);
  return r;
}

bool IsJson(const ResponseRecord& r) {
  return r.HTTPResponse && r.HTTPResponse->headers.Get("Content-Type").find("json") != std::string::npos;
}

// Decodes the body into `slot` when the answer carries `status` with a JSON content type. True
// when it was this status (whatever the outcome).
template <typename T>
bool Member(const ResponseRecord& r, int status, std::optional<T>& slot, Error& err) {
  if (r.StatusCode() != status || !IsJson(r)) return false;
  auto v = DecodeJson<T>(r.Body);
  if (!v) {
    err = Error::Typed(AnswerStatus{status}, v.error().Text(), {v.error()});
  } else {
    slot = std::move(*v);
  }
  return true;
}

template <typename R, typename Fn>
Result<R> Parse(Response rsp, Fn members) {
  R r = Fill<R>(std::move(rsp));
  Error err;
  members(r, err);
  if (err) return Fail(err);
  return r;
}

template <typename R>
Result<R> Then(Result<Response> sent, Result<R> (*parse)(Response)) {
  if (!sent) return Fail(sent.error());
  return parse(std::move(*sent));
}

}  // namespace

std::string ResponseRecord::Status() const { return HTTPResponse ? HTTPResponse->status : ""; }
int ResponseRecord::StatusCode() const { return HTTPResponse ? HTTPResponse->status_code : 0; }

Result<LoginResponse> ParseLoginResponse(Response rsp) {
  return Parse<LoginResponse>(std::move(rsp), [](LoginResponse& r, Error& e) {
    Member(r, 200, r.JSON200, e) || Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e);
  });
}
Result<TokenRefreshResponse> ParseTokenRefreshResponse(Response rsp) {
  return Parse<TokenRefreshResponse>(std::move(rsp), [](TokenRefreshResponse& r, Error& e) {
    Member(r, 200, r.JSON200, e) || Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e);
  });
}
Result<CreateLoginActionResponse> ParseCreateLoginActionResponse(Response rsp) {
  return Parse<CreateLoginActionResponse>(std::move(rsp), [](CreateLoginActionResponse& r, Error& e) {
    Member(r, 200, r.JSON200, e) || Member(r, 400, r.JSON400, e) || Member(r, 500, r.JSON500, e);
  });
}
Result<GetLoginActionResponse> ParseGetLoginActionResponse(Response rsp) {
  return Parse<GetLoginActionResponse>(std::move(rsp), [](GetLoginActionResponse& r, Error& e) {
    Member(r, 200, r.JSON200, e) || Member(r, 400, r.JSON400, e) || Member(r, 404, r.JSON404, e);
  });
}
Result<ConsumeLoginActionResponse> ParseConsumeLoginActionResponse(Response rsp) {
  return Parse<ConsumeLoginActionResponse>(std::move(rsp), [](ConsumeLoginActionResponse& r, Error& e) {
    Member(r, 200, r.JSON200, e) || Member(r, 400, r.JSON400, e) || Member(r, 404, r.JSON404, e) ||
        Member(r, 409, r.JSON409, e);
  });
}
Result<GetMeResponse> ParseGetMeResponse(Response rsp) {
  return Parse<GetMeResponse>(std::move(rsp), [](GetMeResponse& r, Error& e) {
    Member(r, 200, r.JSON200, e) || Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e);
  });
}
Result<ListGamesResponse> ParseListGamesResponse(Response rsp) {
  return Parse<ListGamesResponse>(std::move(rsp), [](ListGamesResponse& r, Error& e) {
    Member(r, 200, r.JSON200, e) || Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e);
  });
}
Result<GetGameResponse> ParseGetGameResponse(Response rsp) {
  return Parse<GetGameResponse>(std::move(rsp), [](GetGameResponse& r, Error& e) {
    Member(r, 200, r.JSON200, e) || Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e) ||
        Member(r, 404, r.JSON404, e);
  });
}
Result<MintGameFromDiscoveryResponse> ParseMintGameFromDiscoveryResponse(Response rsp) {
  return Parse<MintGameFromDiscoveryResponse>(std::move(rsp), [](MintGameFromDiscoveryResponse& r, Error& e) {
    Member(r, 200, r.JSON200, e) || Member(r, 201, r.JSON201, e) || Member(r, 400, r.JSON400, e) ||
        Member(r, 401, r.JSON401, e) || Member(r, 409, r.JSON409, e);
  });
}
Result<CreateLayoutProposalResponse> ParseCreateLayoutProposalResponse(Response rsp) {
  return Parse<CreateLayoutProposalResponse>(std::move(rsp), [](CreateLayoutProposalResponse& r, Error& e) {
    Member(r, 201, r.JSON201, e) || Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e) ||
        Member(r, 404, r.JSON404, e);
  });
}
Result<ListLayoutProposalsResponse> ParseListLayoutProposalsResponse(Response rsp) {
  return Parse<ListLayoutProposalsResponse>(std::move(rsp), [](ListLayoutProposalsResponse& r, Error& e) {
    Member(r, 200, r.JSON200, e) || Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e);
  });
}
Result<CreateLocationProposalResponse> ParseCreateLocationProposalResponse(Response rsp) {
  return Parse<CreateLocationProposalResponse>(std::move(rsp), [](CreateLocationProposalResponse& r, Error& e) {
    Member(r, 201, r.JSON201, e) || Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e) ||
        Member(r, 404, r.JSON404, e);
  });
}
Result<ListLocationProposalsResponse> ParseListLocationProposalsResponse(Response rsp) {
  return Parse<ListLocationProposalsResponse>(std::move(rsp), [](ListLocationProposalsResponse& r, Error& e) {
    Member(r, 200, r.JSON200, e) || Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e);
  });
}
Result<CreateLayoutProblemReportResponse> ParseCreateLayoutProblemReportResponse(Response rsp) {
  return Parse<CreateLayoutProblemReportResponse>(std::move(rsp), [](CreateLayoutProblemReportResponse& r, Error& e) {
    Member(r, 201, r.JSON201, e) || Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e);
  });
}
Result<ListSaveHistoryResponse> ParseListSaveHistoryResponse(Response rsp) {
  return Parse<ListSaveHistoryResponse>(std::move(rsp), [](ListSaveHistoryResponse& r, Error& e) {
    Member(r, 200, r.JSON200, e) || Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e);
  });
}
Result<CreateUploadResponse> ParseCreateUploadResponse(Response rsp) {
  return Parse<CreateUploadResponse>(std::move(rsp), [](CreateUploadResponse& r, Error& e) {
    Member(r, 201, r.JSON201, e) || Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e);
  });
}
Result<CompleteUploadResponse> ParseCompleteUploadResponse(Response rsp) {
  return Parse<CompleteUploadResponse>(std::move(rsp), [](CompleteUploadResponse& r, Error& e) {
    Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e) || Member(r, 404, r.JSON404, e) ||
        Member(r, 409, r.JSON409, e);
  });
}
Result<DeleteSaveHistoryItemResponse> ParseDeleteSaveHistoryItemResponse(Response rsp) {
  return Parse<DeleteSaveHistoryItemResponse>(std::move(rsp), [](DeleteSaveHistoryItemResponse& r, Error& e) {
    Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e) || Member(r, 404, r.JSON404, e);
  });
}
Result<GetSaveHistoryDownloadResponse> ParseGetSaveHistoryDownloadResponse(Response rsp) {
  return Parse<GetSaveHistoryDownloadResponse>(std::move(rsp), [](GetSaveHistoryDownloadResponse& r, Error& e) {
    Member(r, 200, r.JSON200, e) || Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e) ||
        Member(r, 404, r.JSON404, e);
  });
}

Result<LoginResponse> ClientWithResponses::LoginWithResponse(const Context& ctx, const LoginRequest& body,
                                                             const Editors& e) {
  return Then(client_->Login(ctx, body, e), &ParseLoginResponse);
}
Result<TokenRefreshResponse> ClientWithResponses::TokenRefreshWithResponse(const Context& ctx,
                                                                           const TokenRefreshRequest& body,
                                                                           const Editors& e) {
  return Then(client_->TokenRefresh(ctx, body, e), &ParseTokenRefreshResponse);
}
Result<CreateLoginActionResponse> ClientWithResponses::CreateLoginActionWithResponse(
    const Context& ctx, const LoginActionCreateRequest& body, const Editors& e) {
  return Then(client_->CreateLoginAction(ctx, body, e), &ParseCreateLoginActionResponse);
}
Result<GetLoginActionResponse> ClientWithResponses::GetLoginActionWithResponse(const Context& ctx,
                                                                               std::string_view action_id,
                                                                               const Editors& e) {
  return Then(client_->GetLoginAction(ctx, action_id, e), &ParseGetLoginActionResponse);
}
Result<ConsumeLoginActionResponse> ClientWithResponses::ConsumeLoginActionWithResponse(const Context& ctx,
                                                                                       std::string_view action_id,
                                                                                       const Editors& e) {
  return Then(client_->ConsumeLoginAction(ctx, action_id, e), &ParseConsumeLoginActionResponse);
}
Result<GetMeResponse> ClientWithResponses::GetMeWithResponse(const Context& ctx, const Editors& e) {
  return Then(client_->GetMe(ctx, e), &ParseGetMeResponse);
}
Result<ListGamesResponse> ClientWithResponses::ListGamesWithResponse(const Context& ctx, const ListGamesParams* params,
                                                                     const Editors& e) {
  return Then(client_->ListGames(ctx, params, e), &ParseListGamesResponse);
}
Result<GetGameResponse> ClientWithResponses::GetGameWithResponse(const Context& ctx, int64_t id, const Editors& e) {
  return Then(client_->GetGame(ctx, id, e), &ParseGetGameResponse);
}
Result<MintGameFromDiscoveryResponse> ClientWithResponses::MintGameFromDiscoveryWithResponse(
    const Context& ctx, const MintGameFromDiscoveryRequest& body, const Editors& e) {
  return Then(client_->MintGameFromDiscovery(ctx, body, e), &ParseMintGameFromDiscoveryResponse);
}
Result<CreateLayoutProposalResponse> ClientWithResponses::CreateLayoutProposalWithResponse(
    const Context& ctx, int64_t game_id, const CreateLayoutProposalRequest& body, const Editors& e) {
  return Then(client_->CreateLayoutProposal(ctx, game_id, body, e), &ParseCreateLayoutProposalResponse);
}
Result<ListLayoutProposalsResponse> ClientWithResponses::ListLayoutProposalsWithResponse(const Context& ctx,
                                                                                         int64_t game_id,
                                                                                         const Editors& e) {
  return Then(client_->ListLayoutProposals(ctx, game_id, e), &ParseListLayoutProposalsResponse);
}
Result<CreateLocationProposalResponse> ClientWithResponses::CreateLocationProposalWithResponse(
    const Context& ctx, int64_t game_id, const CreateLocationProposalRequest& body, const Editors& e) {
  return Then(client_->CreateLocationProposal(ctx, game_id, body, e), &ParseCreateLocationProposalResponse);
}
Result<ListLocationProposalsResponse> ClientWithResponses::ListLocationProposalsWithResponse(const Context& ctx,
                                                                                             int64_t game_id,
                                                                                             const Editors& e) {
  return Then(client_->ListLocationProposals(ctx, game_id, e), &ParseListLocationProposalsResponse);
}
Result<CreateLayoutProblemReportResponse> ClientWithResponses::CreateLayoutProblemReportWithResponse(
    const Context& ctx, int64_t game_id, const CreateLayoutProblemReportRequest& body, const Editors& e) {
  return Then(client_->CreateLayoutProblemReport(ctx, game_id, body, e), &ParseCreateLayoutProblemReportResponse);
}
Result<ListSaveHistoryResponse> ClientWithResponses::ListSaveHistoryWithResponse(const Context& ctx,
                                                                                 const ListSaveHistoryParams* params,
                                                                                 const Editors& e) {
  return Then(client_->ListSaveHistory(ctx, params, e), &ParseListSaveHistoryResponse);
}
Result<CreateUploadResponse> ClientWithResponses::CreateUploadWithResponse(const Context& ctx,
                                                                           const CreateUploadRequest& body,
                                                                           const Editors& e) {
  return Then(client_->CreateUpload(ctx, body, e), &ParseCreateUploadResponse);
}
Result<CompleteUploadResponse> ClientWithResponses::CompleteUploadWithResponse(const Context& ctx, int64_t id,
                                                                               const Editors& e) {
  return Then(client_->CompleteUpload(ctx, id, e), &ParseCompleteUploadResponse);
}
Result<DeleteSaveHistoryItemResponse> ClientWithResponses::DeleteSaveHistoryItemWithResponse(const Context& ctx,
                                                                                             int64_t id,
                                                                                             const Editors& e) {
  return Then(client_->DeleteSaveHistoryItem(ctx, id, e), &ParseDeleteSaveHistoryItemResponse);
}
Result<GetSaveHistoryDownloadResponse> ClientWithResponses::GetSaveHistoryDownloadWithResponse(const Context& ctx,
                                                                                               int64_t id,
                                                                                               const Editors& e) {
  return Then(client_->GetSaveHistoryDownload(ctx, id, e), &ParseGetSaveHistoryDownloadResponse);
}

Result<std::shared_ptr<ClientWithResponses>> NewClientWithResponses(std::string server,
                                                                    const std::vector<ClientOption>& options) {
  auto c = NewClient(std::move(server), options);
  if (!c) return Fail(c.error());
  return std::make_shared<ClientWithResponses>(*c);
}

}  // namespace vn::openapi
