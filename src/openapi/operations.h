// The table of the backend's operations, in alphabetical order (module internal). Builders,
// senders and typed operations are all stamped from it, so an operation is added in one place.
//
//   X(Op, Method, PathPrefix, ParamKind, Param, PathSuffix, BodyKind, BodyType)
//
// ParamKind is NONE, INT (an int64 path parameter named Param), TEXT (a text path parameter
// named Param, written as one segment) or QUERY (Param is the query record's type; the builder
// takes it by pointer, absent meaning no query). The path is PathPrefix, the parameter, then
// PathSuffix. BodyKind is BODY (a JSON body of BodyType, with a raw-body variant) or NOBODY.
#pragma once

// clang-format off
#define VN_OPENAPI_OPERATIONS(X) \
  X(AdminPasswordReset, "POST", "/api/v1/users/", INT, id, "/password-reset", NOBODY, _) \
  X(CompleteLoginAction, "POST", "/api/v1/login-actions/", TEXT, action_id, "/complete", BODY, LoginActionCompleteRequest) \
  X(CompleteUpload, "POST", "/api/v1/save-history/", INT, id, "/complete", NOBODY, _) \
  X(ConsumeLoginAction, "POST", "/api/v1/login-actions/", TEXT, action_id, "/consume", NOBODY, _) \
  X(CreateExternalService, "POST", "/api/v1/external-services", NONE, _, "", BODY, ExternalServiceNameRequest) \
  X(CreateGame, "POST", "/api/v1/games", NONE, _, "", BODY, GameWriteRequest) \
  X(CreateGenre, "POST", "/api/v1/genres", NONE, _, "", BODY, GenreNameRequest) \
  X(CreateLayoutProblemReport, "POST", "/api/v1/games/", INT, game_id, "/layout-problem-reports", BODY, CreateLayoutProblemReportRequest) \
  X(CreateLayoutProposal, "POST", "/api/v1/games/", INT, game_id, "/layout-proposals", BODY, CreateLayoutProposalRequest) \
  X(CreateLocationProposal, "POST", "/api/v1/games/", INT, game_id, "/location-proposals", BODY, CreateLocationProposalRequest) \
  X(CreateLoginAction, "POST", "/api/v1/login-actions", NONE, _, "", BODY, LoginActionCreateRequest) \
  X(CreateTag, "POST", "/api/v1/tags", NONE, _, "", BODY, TagNameRequest) \
  X(CreateUpload, "POST", "/api/v1/save-history", NONE, _, "", BODY, CreateUploadRequest) \
  X(CreateUser, "POST", "/api/v1/users", NONE, _, "", BODY, UserCreateRequest) \
  X(DeleteExternalService, "DELETE", "/api/v1/external-services/", TEXT, name, "", NOBODY, _) \
  X(DeleteGame, "DELETE", "/api/v1/games/", INT, id, "", NOBODY, _) \
  X(DeleteGenre, "DELETE", "/api/v1/genres/", TEXT, name, "", NOBODY, _) \
  X(DeleteLayoutProposal, "DELETE", "/api/v1/layout-proposals/", INT, id, "", NOBODY, _) \
  X(DeleteLocationProposal, "DELETE", "/api/v1/location-proposals/", INT, id, "", NOBODY, _) \
  X(DeleteSaveHistoryItem, "DELETE", "/api/v1/save-history/", INT, id, "", NOBODY, _) \
  X(DeleteTag, "DELETE", "/api/v1/tags/", TEXT, name, "", NOBODY, _) \
  X(DeleteUser, "DELETE", "/api/v1/users/", INT, id, "", NOBODY, _) \
  X(GetGame, "GET", "/api/v1/games/", INT, id, "", NOBODY, _) \
  X(GetLoginAction, "GET", "/api/v1/login-actions/", TEXT, action_id, "", NOBODY, _) \
  X(GetMe, "GET", "/api/v1/users/me", NONE, _, "", NOBODY, _) \
  X(GetSaveHistoryDownload, "GET", "/api/v1/save-history/", INT, id, "/download", NOBODY, _) \
  X(GetUser, "GET", "/api/v1/users/", INT, id, "", NOBODY, _) \
  X(HealthLive, "GET", "/api/v1/health/live", NONE, _, "", NOBODY, _) \
  X(HealthReady, "GET", "/api/v1/health/ready", NONE, _, "", NOBODY, _) \
  X(ListExternalServices, "GET", "/api/v1/external-services", NONE, _, "", NOBODY, _) \
  X(ListGames, "GET", "/api/v1/games", QUERY, ListGamesParams, "", NOBODY, _) \
  X(ListGenres, "GET", "/api/v1/genres", NONE, _, "", NOBODY, _) \
  X(ListLayoutProposals, "GET", "/api/v1/games/", INT, game_id, "/layout-proposals", NOBODY, _) \
  X(ListLocationProposals, "GET", "/api/v1/games/", INT, game_id, "/location-proposals", NOBODY, _) \
  X(ListSaveHistory, "GET", "/api/v1/save-history", QUERY, ListSaveHistoryParams, "", NOBODY, _) \
  X(ListTags, "GET", "/api/v1/tags", NONE, _, "", NOBODY, _) \
  X(ListUsers, "GET", "/api/v1/users", NONE, _, "", NOBODY, _) \
  X(Login, "POST", "/api/v1/auth/login", NONE, _, "", BODY, LoginRequest) \
  X(MintGameFromDiscovery, "POST", "/api/v1/games/from-discovery", NONE, _, "", BODY, MintGameFromDiscoveryRequest) \
  X(PasswordChange, "POST", "/api/v1/auth/password/change", NONE, _, "", BODY, PasswordChangeRequest) \
  X(PasswordSetupComplete, "POST", "/api/v1/auth/password/setup/complete", NONE, _, "", BODY, PasswordSetupCompleteRequest) \
  X(PasswordSetupRequest, "POST", "/api/v1/auth/password/setup/request", NONE, _, "", BODY, PasswordSetupRequestBody) \
  X(TokenRefresh, "POST", "/api/v1/token/refresh", NONE, _, "", BODY, TokenRefreshRequest) \
  X(UpdateExternalService, "PUT", "/api/v1/external-services/", TEXT, name, "", BODY, ExternalServiceNameRequest) \
  X(UpdateGame, "PUT", "/api/v1/games/", INT, id, "", BODY, GameWriteRequest) \
  X(UpdateGenre, "PUT", "/api/v1/genres/", TEXT, name, "", BODY, GenreNameRequest) \
  X(UpdateMe, "PUT", "/api/v1/users/me", NONE, _, "", BODY, UserSelfUpdateRequest) \
  X(UpdateTag, "PUT", "/api/v1/tags/", TEXT, name, "", BODY, TagNameRequest) \
  X(UpdateUser, "PUT", "/api/v1/users/", INT, id, "", BODY, UserAdminUpdateRequest)
// clang-format on

// The parameters after the server (or the context), as declared and as passed on.
#define VN_OPENAPI_PARAM_NONE(p)
#define VN_OPENAPI_PARAM_INT(p) , int64_t p
#define VN_OPENAPI_PARAM_TEXT(p) , std::string_view p
#define VN_OPENAPI_PARAM_QUERY(T) , const T* params
#define VN_OPENAPI_ARG_NONE(p)
#define VN_OPENAPI_ARG_INT(p) , p
#define VN_OPENAPI_ARG_TEXT(p) , p
#define VN_OPENAPI_ARG_QUERY(T) , params

// Emits its arguments only for operations with (or without) a body.
#define VN_OPENAPI_IF_BODY(...) __VA_ARGS__
#define VN_OPENAPI_IF_NOBODY(...)
#define VN_OPENAPI_UNLESS_BODY(...)
#define VN_OPENAPI_UNLESS_NOBODY(...) __VA_ARGS__
