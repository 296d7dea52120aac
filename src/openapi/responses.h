// Typed responses: one record per operation keeping the raw answer, with the decoded JSON body
// under the answer's status (JSON200, JSON400, ...). A member is decoded only when the status
// matches and the answer's "Content-Type" contains the lower-case letters "json"; any other
// answer is a record without a member. A body that does not decode at a declared status fails
// the operation.
//
// Every operation of the table (operations.h) has OpWithResponse, taking the arguments of the
// sender Op, and one with a body also OpWithBodyWithResponse, taking those of OpWithBody; both end
// in ParseOpResponse.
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

// Shared base of every typed record. The derived records add only optional decoded members, so the
// raw answer stays readable whether one member was decoded or none matched.
struct ResponseRecord {
  // Kept at every status, including answers whose body is not decoded, such as an unlisted success
  // status or a non-JSON error page.
  std::string Body;                                  // the whole body as read
  // Set whenever the record comes from a Parse function; empty only in a record built by hand.
  std::optional<httpclient::Response> HTTPResponse;  // status line and headers (its body moved to Body)

  // "200 OK", or "" without an answer.
  std::string Status() const;
  // 200, or 0 without an answer.
  int StatusCode() const;
};

// Login fills JSON200 with a TokenResponse on success, while 400 and 401 bodies decode as
// ApiError. Each record's members must match the status list passed to Parse for its operation, or
// that Parse does not compile.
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
// At most one member is set after parsing, chosen by the status. For example, a JSON answer at 409
// fills only JSON409.
struct ConsumeLoginActionResponse : ResponseRecord {
  std::optional<TokenResponse> JSON200;
  std::optional<ApiError> JSON400, JSON404, JSON409;
};
struct GetMeResponse : ResponseRecord {
  std::optional<User> JSON200;
  std::optional<ApiError> JSON400, JSON401;
};
// A non-JSON answer at 200 leaves JSON200 unset, so an unset member does not mean an empty list.
struct ListGamesResponse : ResponseRecord {
  std::optional<std::vector<GameSummary>> JSON200;
  std::optional<ApiError> JSON400, JSON401;
};
struct GetGameResponse : ResponseRecord {
  std::optional<GameDetail> JSON200;
  std::optional<ApiError> JSON400, JSON401, JSON404;
};
// Both 200 and 201 decode into the same result type. Which one is set shows the answer's status,
// so a caller wanting the result must check both.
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
// There is no success member. A successful answer at an unlisted status leaves only Body and
// HTTPResponse, so success is read from StatusCode.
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

struct AdminPasswordResetResponse : ResponseRecord {
  std::optional<PasswordResetResponse> JSON200;
  std::optional<ApiError> JSON400, JSON401, JSON403, JSON404;
};
struct CompleteLoginActionResponse : ResponseRecord {
  std::optional<ApiError> JSON400, JSON401, JSON404, JSON409;
};
// The 201 body decodes into ExternalServiceNameRequest, the same type CreateExternalService sends
// as its request body.
struct CreateExternalServiceResponse : ResponseRecord {
  std::optional<ExternalServiceNameRequest> JSON201;
  std::optional<ApiError> JSON400, JSON401, JSON403, JSON409;
};
struct CreateGameResponse : ResponseRecord {
  std::optional<GameDetail> JSON201;
  std::optional<ApiError> JSON400, JSON401, JSON403;
};
struct CreateGenreResponse : ResponseRecord {
  std::optional<GenreNameRequest> JSON201;
  std::optional<ApiError> JSON400, JSON401, JSON403, JSON409;
};
struct CreateTagResponse : ResponseRecord {
  std::optional<TagNameRequest> JSON201;
  std::optional<ApiError> JSON400, JSON401, JSON403, JSON409;
};
// A 201 answer yields the created User, the same type GetUser and UpdateUser return at 200.
struct CreateUserResponse : ResponseRecord {
  std::optional<User> JSON201;
  std::optional<ApiError> JSON400, JSON401, JSON403, JSON409;
};
struct DeleteExternalServiceResponse : ResponseRecord {
  std::optional<ApiError> JSON400, JSON401, JSON403, JSON404;
};
struct DeleteGameResponse : ResponseRecord {
  std::optional<ApiError> JSON400, JSON401, JSON403, JSON404;
};
struct DeleteGenreResponse : ResponseRecord {
  std::optional<ApiError> JSON400, JSON401, JSON403, JSON404;
};
struct DeleteLayoutProposalResponse : ResponseRecord {
  std::optional<ApiError> JSON400, JSON401, JSON403, JSON404;
};
struct DeleteLocationProposalResponse : ResponseRecord {
  std::optional<ApiError> JSON400, JSON401, JSON403, JSON404;
};
struct DeleteTagResponse : ResponseRecord {
  std::optional<ApiError> JSON400, JSON401, JSON403, JSON404;
};
struct DeleteUserResponse : ResponseRecord {
  std::optional<ApiError> JSON400, JSON401, JSON403, JSON404;
};
struct GetUserResponse : ResponseRecord {
  std::optional<User> JSON200;
  std::optional<ApiError> JSON400, JSON401, JSON403, JSON404;
};
// Only 200 is listed, so any other status, error or not, yields a record with no member and no
// failure.
struct HealthLiveResponse : ResponseRecord {
  std::optional<HealthStatus> JSON200;
};
// A 503 answer decodes into the same type as 200, so a not-ready answer still carries a readable
// status body in JSON503 instead of failing.
struct HealthReadyResponse : ResponseRecord {
  std::optional<HealthReadyStatus> JSON200, JSON503;
};
// The list operations for external services, genres and tags decode plain name strings at 200.
// They have no 400 member because their status lists omit 400.
struct ListExternalServicesResponse : ResponseRecord {
  std::optional<std::vector<std::string>> JSON200;
  std::optional<ApiError> JSON401;
};
struct ListGenresResponse : ResponseRecord {
  std::optional<std::vector<std::string>> JSON200;
  std::optional<ApiError> JSON401;
};
struct ListTagsResponse : ResponseRecord {
  std::optional<std::vector<std::string>> JSON200;
  std::optional<ApiError> JSON401;
};
struct ListUsersResponse : ResponseRecord {
  std::optional<std::vector<User>> JSON200;
  std::optional<ApiError> JSON400, JSON401, JSON403;
};
// Only error bodies are decoded; success is read from the status.
struct PasswordChangeResponse : ResponseRecord {
  std::optional<ApiError> JSON400, JSON401;
};
struct PasswordSetupCompleteResponse : ResponseRecord {
  std::optional<TokenResponse> JSON200;
  std::optional<ApiError> JSON400, JSON401;
};
// Only a 400 body is decoded. Every other answer, error statuses included, comes back as a
// successful Result holding just Body and HTTPResponse.
struct PasswordSetupRequestResponse : ResponseRecord {
  std::optional<ApiError> JSON400;
};
struct UpdateExternalServiceResponse : ResponseRecord {
  std::optional<ExternalServiceNameRequest> JSON200;
  std::optional<ApiError> JSON400, JSON401, JSON403, JSON404, JSON409;
};
struct UpdateGameResponse : ResponseRecord {
  std::optional<GameDetail> JSON200;
  std::optional<ApiError> JSON400, JSON401, JSON403, JSON404;
};
struct UpdateGenreResponse : ResponseRecord {
  std::optional<GenreNameRequest> JSON200;
  std::optional<ApiError> JSON400, JSON401, JSON403, JSON404, JSON409;
};
struct UpdateMeResponse : ResponseRecord {
  std::optional<User> JSON200;
  std::optional<ApiError> JSON400, JSON401;
};
struct UpdateTagResponse : ResponseRecord {
  std::optional<TagNameRequest> JSON200;
  std::optional<ApiError> JSON400, JSON401, JSON403, JSON404, JSON409;
};
struct UpdateUserResponse : ResponseRecord {
  std::optional<User> JSON200;
  std::optional<ApiError> JSON400, JSON401, JSON403, JSON404, JSON409;
};

// Each parser takes ownership of an answer and can be applied directly to one returned by a sender
// such as Op. It fails only when a JSON body at a listed status does not decode; otherwise it
// returns the record.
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
Result<AdminPasswordResetResponse> ParseAdminPasswordResetResponse(Response rsp);
Result<CompleteLoginActionResponse> ParseCompleteLoginActionResponse(Response rsp);
Result<CreateExternalServiceResponse> ParseCreateExternalServiceResponse(Response rsp);
Result<CreateGameResponse> ParseCreateGameResponse(Response rsp);
Result<CreateGenreResponse> ParseCreateGenreResponse(Response rsp);
Result<CreateTagResponse> ParseCreateTagResponse(Response rsp);
Result<CreateUserResponse> ParseCreateUserResponse(Response rsp);
Result<DeleteExternalServiceResponse> ParseDeleteExternalServiceResponse(Response rsp);
Result<DeleteGameResponse> ParseDeleteGameResponse(Response rsp);
Result<DeleteGenreResponse> ParseDeleteGenreResponse(Response rsp);
Result<DeleteLayoutProposalResponse> ParseDeleteLayoutProposalResponse(Response rsp);
Result<DeleteLocationProposalResponse> ParseDeleteLocationProposalResponse(Response rsp);
Result<DeleteTagResponse> ParseDeleteTagResponse(Response rsp);
Result<DeleteUserResponse> ParseDeleteUserResponse(Response rsp);
Result<GetUserResponse> ParseGetUserResponse(Response rsp);
Result<HealthLiveResponse> ParseHealthLiveResponse(Response rsp);
Result<HealthReadyResponse> ParseHealthReadyResponse(Response rsp);
Result<ListExternalServicesResponse> ParseListExternalServicesResponse(Response rsp);
Result<ListGenresResponse> ParseListGenresResponse(Response rsp);
Result<ListTagsResponse> ParseListTagsResponse(Response rsp);
Result<ListUsersResponse> ParseListUsersResponse(Response rsp);
Result<PasswordChangeResponse> ParsePasswordChangeResponse(Response rsp);
Result<PasswordSetupCompleteResponse> ParsePasswordSetupCompleteResponse(Response rsp);
Result<PasswordSetupRequestResponse> ParsePasswordSetupRequestResponse(Response rsp);
Result<UpdateExternalServiceResponse> ParseUpdateExternalServiceResponse(Response rsp);
Result<UpdateGameResponse> ParseUpdateGameResponse(Response rsp);
Result<UpdateGenreResponse> ParseUpdateGenreResponse(Response rsp);
Result<UpdateMeResponse> ParseUpdateMeResponse(Response rsp);
Result<UpdateTagResponse> ParseUpdateTagResponse(Response rsp);
Result<UpdateUserResponse> ParseUpdateUserResponse(Response rsp);

// Sends through the held client and parses the answer; a sender's error comes back unchanged.
// Never changed after construction; safe for concurrent use.
class ClientWithResponses {
 public:
  // The held client performs every send; this class adds only parsing through the Parse functions.
  explicit ClientWithResponses(std::shared_ptr<ClientInterface> client) : client_(std::move(client)) {}

// Stamps declarations per table row. For GetGame (INT id, NOBODY) this gives
// GetGameWithResponse(const Context&, int64_t id, const Editors& e = {}). For UpdateTag (TEXT
// name, BODY TagNameRequest) it also gives UpdateTagWithBodyWithResponse, taking a content type
// and a raw Body.
#define VN_OPENAPI_DECLARE_WITH_RESPONSE(Op, Method, Prefix, PK, P, Suffix, BK, BT)                          \
  Result<Op##Response> Op##WithResponse(const Context& ctx VN_OPENAPI_PARAM_##PK(P)                            \
                                            VN_OPENAPI_IF_##BK(, const BT& body),                              \
                                        const Editors& e = {});                                                \
  VN_OPENAPI_IF_##BK(Result<Op##Response> Op##WithBodyWithResponse(                                            \
      const Context& ctx VN_OPENAPI_PARAM_##PK(P), std::string_view content_type, Body body, const Editors& e = {});)
  // Adding a row to the table declares its methods here. Its record, its Parse declaration and its
  // Parse definition in responses.cpp must be added by hand, or the build fails.
  VN_OPENAPI_OPERATIONS(VN_OPENAPI_DECLARE_WITH_RESPONSE)
#undef VN_OPENAPI_DECLARE_WITH_RESPONSE

 private:
  // Shared with whoever passed it in; no member replaces it after construction.
  std::shared_ptr<ClientInterface> client_;
};

// With no options, the client is built from the server alone. When the client cannot be built, the
// same error NewClient reports is returned.
Result<std::shared_ptr<ClientWithResponses>> NewClientWithResponses(std::string server,
                                                                    const std::vector<ClientOption>& options = {});

}  // namespace vn::openapi
