// Typed responses: one record per operation keeping the raw answer, with the decoded JSON body
// under the answer's status (JSON200, JSON400, ...). A member is decoded only when the status
// matches and the answer's "Content-Type" contains the lower-case letters "json"; any other
// answer is a record without a member. A body that does not decode at a declared status fails
// the operation.
//
// The operations for a ready-made body (the WithBodyWithResponse family) are left out: nothing
// sends one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "openapi/client.h"

namespace vn::openapi {

// Found (with As) on the failure of an answer whose body did not decode or arrived cut short:
// the answer's status.
using AnswerStatus = httpclient::AnswerStatus;

struct ResponseRecord {
  std::string Body;                                  // the whole body as read
  std::optional<httpclient::Response> HTTPResponse;  // status line and headers (its body moved to Body)

  // "200 OK", or "" without an answer.
  std::string Status() const;
  // 200, or 0 without an answer.
  int StatusCode() const;
};

struct LoginResponse : ResponseRecord {
  std::optional<TokenResponse> JSON200;
  std::optional<ApiError> JSON400, JSON401;
};
struct TokenRefreshResponse : ResponseRecord {
  std::optional<AccessTokenResponse> JSON200;
  std::optional<ApiError> JSON400, JSON401;
};
struct CreateLoginActionResponse : ResponseRecord {
  std::optional<LoginActionCreated> JSON200;
  std::optional<ApiError> JSON400, JSON500;
};
struct GetLoginActionResponse : ResponseRecord {
  std::optional<LoginActionStatusResponse> JSON200;
  std::optional<ApiError> JSON400, JSON404;
};
struct ConsumeLoginActionResponse : ResponseRecord {
  std::optional<TokenResponse> JSON200;
  std::optional<ApiError> JSON400, JSON404, JSON409;
};
struct GetMeResponse : ResponseRecord {
  std::optional<User> JSON200;
  std::optional<ApiError> JSON400, JSON401;
};
struct ListGamesResponse : ResponseRecord {
  std::optional<std::vector<GameSummary>> JSON200;
  std::optional<ApiError> JSON400, JSON401;
};
struct GetGameResponse : ResponseRecord {
  std::optional<GameDetail> JSON200;
  std::optional<ApiError> JSON400, JSON401, JSON404;
};
struct MintGameFromDiscoveryResponse : ResponseRecord {
  std::optional<MintGameFromDiscoveryResult> JSON200, JSON201;
  std::optional<ApiError> JSON400, JSON401, JSON409;
};
struct CreateLayoutProposalResponse : ResponseRecord {
  std::optional<LayoutProposalCreated> JSON201;
  std::optional<ApiError> JSON400, JSON401, JSON404;
};
struct ListLayoutProposalsResponse : ResponseRecord {
  std::optional<std::vector<LayoutProposal>> JSON200;
  std::optional<ApiError> JSON400, JSON401;
};
struct CreateLocationProposalResponse : ResponseRecord {
  std::optional<LocationProposalCreated> JSON201;
  std::optional<ApiError> JSON400, JSON401, JSON404;
};
struct ListLocationProposalsResponse : ResponseRecord {
  std::optional<std::vector<LocationProposal>> JSON200;
  std::optional<ApiError> JSON400, JSON401;
};
struct CreateLayoutProblemReportResponse : ResponseRecord {
  std::optional<LayoutProblemReportCreated> JSON201;
  std::optional<ApiError> JSON400, JSON401;
};
struct ListSaveHistoryResponse : ResponseRecord {
  std::optional<std::vector<SaveHistoryItem>> JSON200;
  std::optional<ApiError> JSON400, JSON401;
};
struct CreateUploadResponse : ResponseRecord {
  std::optional<UploadIntent> JSON201;
  std::optional<ApiError> JSON400, JSON401;
};
struct CompleteUploadResponse : ResponseRecord {
  std::optional<ApiError> JSON400, JSON401, JSON404, JSON409;
};
struct DeleteSaveHistoryItemResponse : ResponseRecord {
  std::optional<ApiError> JSON400, JSON401, JSON404;
};
struct GetSaveHistoryDownloadResponse : ResponseRecord {
  std::optional<DownloadResponse> JSON200;
  std::optional<ApiError> JSON400, JSON401, JSON404;
};

Result<LoginResponse> ParseLoginResponse(Response rsp);
Result<TokenRefreshResponse> ParseTokenRefreshResponse(Response rsp);
Result<CreateLoginActionResponse> ParseCreateLoginActionResponse(Response rsp);
Result<GetLoginActionResponse> ParseGetLoginActionResponse(Response rsp);
Result<ConsumeLoginActionResponse> ParseConsumeLoginActionResponse(Response rsp);
Result<GetMeResponse> ParseGetMeResponse(Response rsp);
Result<ListGamesResponse> ParseListGamesResponse(Response rsp);
Result<GetGameResponse> ParseGetGameResponse(Response rsp);
Result<MintGameFromDiscoveryResponse> ParseMintGameFromDiscoveryResponse(Response rsp);
Result<CreateLayoutProposalResponse> ParseCreateLayoutProposalResponse(Response rsp);
Result<ListLayoutProposalsResponse> ParseListLayoutProposalsResponse(Response rsp);
Result<CreateLocationProposalResponse> ParseCreateLocationProposalResponse(Response rsp);
Result<ListLocationProposalsResponse> ParseListLocationProposalsResponse(Response rsp);
Result<CreateLayoutProblemReportResponse> ParseCreateLayoutProblemReportResponse(Response rsp);
Result<ListSaveHistoryResponse> ParseListSaveHistoryResponse(Response rsp);
Result<CreateUploadResponse> ParseCreateUploadResponse(Response rsp);
Result<CompleteUploadResponse> ParseCompleteUploadResponse(Response rsp);
Result<DeleteSaveHistoryItemResponse> ParseDeleteSaveHistoryItemResponse(Response rsp);
Result<GetSaveHistoryDownloadResponse> ParseGetSaveHistoryDownloadResponse(Response rsp);

// Sends through the held client and parses the answer; a sender's error comes back unchanged.
// Never changed after construction; safe for concurrent use.
class ClientWithResponses {
 public:
  explicit ClientWithResponses(std::shared_ptr<ClientInterface> client) : client_(std::move(client)) {}

  Result<LoginResponse> LoginWithResponse(const Context& ctx, const LoginRequest& body, const Editors& e = {});
  Result<TokenRefreshResponse> TokenRefreshWithResponse(const Context& ctx, const TokenRefreshRequest& body,
                                                        const Editors& e = {});
  Result<CreateLoginActionResponse> CreateLoginActionWithResponse(const Context& ctx,
                                                                  const LoginActionCreateRequest& body,
                                                                  const Editors& e = {});
  Result<GetLoginActionResponse> GetLoginActionWithResponse(const Context& ctx, std::string_view action_id,
                                                            const Editors& e = {});
  Result<ConsumeLoginActionResponse> ConsumeLoginActionWithResponse(const Context& ctx, std::string_view action_id,
                                                                    const Editors& e = {});
  Result<GetMeResponse> GetMeWithResponse(const Context& ctx, const Editors& e = {});
  Result<ListGamesResponse> ListGamesWithResponse(const Context& ctx, const ListGamesParams* params,
                                                  const Editors& e = {});
  Result<GetGameResponse> GetGameWithResponse(const Context& ctx, int64_t id, const Editors& e = {});
  Result<MintGameFromDiscoveryResponse> MintGameFromDiscoveryWithResponse(const Context& ctx,
                                                                          const MintGameFromDiscoveryRequest& body,
                                                                          const Editors& e = {});
  Result<CreateLayoutProposalResponse> CreateLayoutProposalWithResponse(const Context& ctx, int64_t game_id,
                                                                        const CreateLayoutProposalRequest& body,
                                                                        const Editors& e = {});
  Result<ListLayoutProposalsResponse> ListLayoutProposalsWithResponse(const Context& ctx, int64_t game_id,
                                                                      const Editors& e = {});
  Result<CreateLocationProposalResponse> CreateLocationProposalWithResponse(const Context& ctx, int64_t game_id,
                                                                            const CreateLocationProposalRequest& body,
                                                                            const Editors& e = {});
  Result<ListLocationProposalsResponse> ListLocationProposalsWithResponse(const Context& ctx, int64_t game_id,
                                                                          const Editors& e = {});
  Result<CreateLayoutProblemReportResponse> CreateLayoutProblemReportWithResponse(
      const Context& ctx, int64_t game_id, const CreateLayoutProblemReportRequest& body, const Editors& e = {});
  Result<ListSaveHistoryResponse> ListSaveHistoryWithResponse(const Context& ctx, const ListSaveHistoryParams* params,
                                                              const Editors& e = {});
  Result<CreateUploadResponse> CreateUploadWithResponse(const Context& ctx, const CreateUploadRequest& body,
                                                        const Editors& e = {});
  Result<CompleteUploadResponse> CompleteUploadWithResponse(const Context& ctx, int64_t id, const Editors& e = {});
  Result<DeleteSaveHistoryItemResponse> DeleteSaveHistoryItemWithResponse(const Context& ctx, int64_t id,
                                                                          const Editors& e = {});
  Result<GetSaveHistoryDownloadResponse> GetSaveHistoryDownloadWithResponse(const Context& ctx, int64_t id,
                                                                            const Editors& e = {});

 private:
  std::shared_ptr<ClientInterface> client_;
};

Result<std::shared_ptr<ClientWithResponses>> NewClientWithResponses(std::string server,
                                                                    const std::vector<ClientOption>& options = {});

}  // namespace vn::openapi
