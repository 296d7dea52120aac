// The one implementation of ClientIface (module internal).
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "openapi/responses.h"
#include "restapi/restapi.h"

namespace vn::restapi {

// The outcome of one attempt: the answer's status (0 without one) and the typed operation's
// error (present when no usable answer came; a body that did not decode keeps its status).
struct AttemptResult {
  int status = 0;
  Error err;
};

// Method and path of the request an attempt sent, for the request log.
struct RequestInfo {
  std::string method;
  std::string path;
};

class GeneratedClient final : public ClientIface {
 public:
  GeneratedClient(std::shared_ptr<openapi::ClientWithResponses> inner, ClientOptions options);

  Result<PasswordResetResponse> AdminPasswordReset(const Context& ctx, int64_t user_id) override;
  Error CompleteUpload(const Context& ctx, int64_t history_id) override;
  Result<TokenResponse> ConsumeLoginAction(const Context& ctx, std::string_view action_id) override;
  Error CreateLayoutProblemReport(const Context& ctx, int64_t game_id, const LayoutProblemReportRequest& req) override;
  Result<LayoutProposalCreated> CreateLayoutProposal(const Context& ctx, int64_t game_id,
                                                     const CreateLayoutProposalRequest& req) override;
  Result<LocationProposalCreated> CreateLocationProposal(const Context& ctx, int64_t game_id,
                                                         const CreateLocationProposalRequest& req) override;
  Result<LoginActionCreated> CreateLoginAction(const Context& ctx, const LoginActionCreateRequest& req) override;
  Result<CreateUploadResponse> CreateUpload(const Context& ctx, const CreateUploadRequest& req) override;
  Result<User> CreateUser(const Context& ctx, const CreateUserRequest& req) override;
  Error DeleteSaveHistory(const Context& ctx, int64_t history_id) override;
  Error DeleteUser(const Context& ctx, int64_t user_id) override;
  Result<DownloadResponse> GetDownloadURL(const Context& ctx, int64_t history_id) override;
  Result<GameDetail> GetGame(const Context& ctx, int64_t game_id) override;
  Result<LoginActionStatusResponse> GetLoginAction(const Context& ctx, std::string_view action_id) override;
  Result<User> GetMe(const Context& ctx) override;
  Result<User> GetUser(const Context& ctx, int64_t user_id) override;
  Result<std::vector<GameSummary>> ListGames(const Context& ctx, const ListGamesParams& params) override;
  Result<std::vector<LayoutProposal>> ListLayoutProposals(const Context& ctx, int64_t game_id) override;
  Result<std::vector<LocationProposal>> ListLocationProposals(const Context& ctx, int64_t game_id) override;
  Result<std::vector<SaveHistoryItem>> ListSaveHistory(const Context& ctx, std::optional<int64_t> game_id) override;
  Result<std::vector<User>> ListUsers(const Context& ctx) override;
  Result<TokenResponse> Login(const Context& ctx, const LoginRequest& req) override;
  Result<MintGameFromDiscoveryResponse> MintGameFromDiscovery(const Context& ctx,
                                                              const MintGameFromDiscoveryRequest& req) override;
  Result<AccessTokenResponse> RefreshToken(const Context& ctx, std::string_view refresh_token) override;
  void SetOn401Hook(On401Hook hook) override;
  void SetTokenHook(TokenHook hook) override;
  void SetAnsweredHook(std::function<void()> hook) override;
  Result<User> UpdateUser(const Context& ctx, int64_t user_id, const UpdateUserRequest& req) override;

  // One request with `editors` (the bearer and request-info editors); returns what the attempt saw.
  using Attempt = std::function<AttemptResult(const openapi::Editors& editors)>;

 private:
  std::string CurrentToken();
  AttemptResult CallWithRetry(const Context& ctx, const Attempt& attempt, const std::string& token);
  Error CallAuthenticated(const Context& ctx, const Attempt& attempt);
  // An authenticated call answered by one record, which `read` takes from the answer; `refuse`
  // gives the error an answer explains itself, which wins over the one its status maps to.
  template <typename T, typename Send, typename Read>
  Result<T> Fetch(const Context& ctx, Send send, Read read);
  template <typename T, typename Send, typename Read, typename Refuse>
  Result<T> Fetch(const Context& ctx, Send send, Read read, Refuse refuse);
  // An authenticated call answered by a list, which `map` converts from the decoded body.
  template <typename T, typename Send, typename Map>
  Result<std::vector<T>> FetchList(const Context& ctx, Send send, Map map);
  AttemptResult RunAttempt(const Attempt& attempt, const std::string& token, RequestInfo* info);
  void Pause(const Context& ctx, Duration d);

  std::shared_ptr<openapi::ClientWithResponses> inner_;
  ClientOptions options_;
  std::shared_mutex mu_;  // guards the three hooks only
  TokenHook token_hook_;
  On401Hook on401_hook_;
  std::function<void()> answered_hook_;
};

// Editors of one attempt: the bearer token (when not empty) and the capture of method and path.
openapi::Editors AttemptEditors(const std::string& token, RequestInfo* info);
// Writes the "restapi: request" record.
void LogRequest(const RequestInfo& info, int status);

}  // namespace vn::restapi
