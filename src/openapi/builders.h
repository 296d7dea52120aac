// Request builders: pure functions from the server URL and an operation's arguments to an HTTP
// request (method, URL, headers, body). They do no I/O.
//
// Paths are filled with each parameter written as one percent-encoded segment, made relative
// ("./api/v1/...") and resolved against the server URL, so a server URL ending in "/base/" keeps
// its path. Query records add their present members, and the query comes out sorted by name; an
// empty query gives no "?". A body is JSON with "Content-Type" "application/json"; requests without
// a body carry no headers at all.
//
// Only the operations the service calls exist here. Left out (never called): PasswordChange,
// PasswordSetupRequest, PasswordSetupComplete, the external service, genre and tag operations
// (List, Create, Update, Delete each), CreateGame, UpdateGame, DeleteGame, HealthLive, HealthReady,
// DeleteLayoutProposal, DeleteLocationProposal, CompleteLoginAction, UpdateMe, and the user
// administration (ListUsers, GetUser, CreateUser, UpdateUser, DeleteUser, AdminPasswordReset).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "httpclient/httpclient.h"
#include "openapi/model.h"

namespace vn::openapi {

using httpclient::Body;
using httpclient::Request;

// A text path parameter that would not stay one segment ("." or ".." would move the path).
extern const Error ErrInvalidPathParameter;  // "openapi: invalid path parameter"

Result<Request> NewLoginRequest(std::string_view server, const LoginRequest& body);
Result<Request> NewLoginRequestWithBody(std::string_view server, std::string_view content_type, Body body);
Result<Request> NewTokenRefreshRequest(std::string_view server, const TokenRefreshRequest& body);
Result<Request> NewTokenRefreshRequestWithBody(std::string_view server, std::string_view content_type, Body body);
Result<Request> NewCreateLoginActionRequest(std::string_view server, const LoginActionCreateRequest& body);
Result<Request> NewCreateLoginActionRequestWithBody(std::string_view server, std::string_view content_type,
                                                    Body body);
Result<Request> NewGetLoginActionRequest(std::string_view server, std::string_view action_id);
Result<Request> NewConsumeLoginActionRequest(std::string_view server, std::string_view action_id);
Result<Request> NewGetMeRequest(std::string_view server);

Result<Request> NewListGamesRequest(std::string_view server, const ListGamesParams* params);
Result<Request> NewGetGameRequest(std::string_view server, int64_t id);
Result<Request> NewMintGameFromDiscoveryRequest(std::string_view server, const MintGameFromDiscoveryRequest& body);
Result<Request> NewMintGameFromDiscoveryRequestWithBody(std::string_view server, std::string_view content_type,
                                                        Body body);
Result<Request> NewListLayoutProposalsRequest(std::string_view server, int64_t game_id);
Result<Request> NewCreateLayoutProposalRequest(std::string_view server, int64_t game_id,
                                               const CreateLayoutProposalRequest& body);
Result<Request> NewCreateLayoutProposalRequestWithBody(std::string_view server, int64_t game_id,
                                                       std::string_view content_type, Body body);
Result<Request> NewListLocationProposalsRequest(std::string_view server, int64_t game_id);
Result<Request> NewCreateLocationProposalRequest(std::string_view server, int64_t game_id,
                                                 const CreateLocationProposalRequest& body);
Result<Request> NewCreateLocationProposalRequestWithBody(std::string_view server, int64_t game_id,
                                                         std::string_view content_type, Body body);
Result<Request> NewCreateLayoutProblemReportRequest(std::string_view server, int64_t game_id,
                                                    const CreateLayoutProblemReportRequest& body);
Result<Request> NewCreateLayoutProblemReportRequestWithBody(std::string_view server, int64_t game_id,
                                                            std::string_view content_type, Body body);

Result<Request> NewListSaveHistoryRequest(std::string_view server, const ListSaveHistoryParams* params);
Result<Request> NewCreateUploadRequest(std::string_view server, const CreateUploadRequest& body);
Result<Request> NewCreateUploadRequestWithBody(std::string_view server, std::string_view content_type, Body body);
Result<Request> NewCompleteUploadRequest(std::string_view server, int64_t id);
Result<Request> NewDeleteSaveHistoryItemRequest(std::string_view server, int64_t id);
Result<Request> NewGetSaveHistoryDownloadRequest(std::string_view server, int64_t id);

}  // namespace vn::openapi
