// The client core: the backend's base URL, the object that performs HTTP requests and a chain of
// request editors, with one sender per request builder. Senders return the raw HTTP answer; the
// typed layer (responses.h) decodes it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/httpclient.h"
#include "openapi/builders.h"
#include "openapi/model.h"

namespace vn::openapi {

using HttpRequestDoer = httpclient::Doer;
using httpclient::Response;

// May change the request about to be sent (its headers above all); an error stops the call.
using RequestEditorFn = std::function<Error(const Context& ctx, Request& req)>;
using Editors = std::vector<RequestEditorFn>;

// The senders, in slot order (alphabetical). The senders of the raw-body builders are left out:
// nothing sends a ready-made body.
class ClientInterface {
 public:
  virtual ~ClientInterface() = default;
  virtual Result<Response> CompleteUpload(const Context& ctx, int64_t id, const Editors& editors = {}) = 0;
  virtual Result<Response> ConsumeLoginAction(const Context& ctx, std::string_view action_id,
                                              const Editors& editors = {}) = 0;
  virtual Result<Response> CreateLayoutProblemReport(const Context& ctx, int64_t game_id,
                                                     const CreateLayoutProblemReportRequest& body,
                                                     const Editors& editors = {}) = 0;
  virtual Result<Response> CreateLayoutProposal(const Context& ctx, int64_t game_id,
                                                const CreateLayoutProposalRequest& body,
                                                const Editors& editors = {}) = 0;
  virtual Result<Response> CreateLocationProposal(const Context& ctx, int64_t game_id,
                                                  const CreateLocationProposalRequest& body,
                                                  const Editors& editors = {}) = 0;
  virtual Result<Response> CreateLoginAction(const Context& ctx, const LoginActionCreateRequest& body,
                                             const Editors& editors = {}) = 0;
  virtual Result<Response> CreateUpload(const Context& ctx, const CreateUploadRequest& body,
                                        const Editors& editors = {}) = 0;
  virtual Result<Response> DeleteSaveHistoryItem(const Context& ctx, int64_t id, const Editors& editors = {}) = 0;
  virtual Result<Response> GetGame(const Context& ctx, int64_t id, const Editors& editors = {}) = 0;
  virtual Result<Response> GetLoginAction(const Context& ctx, std::string_view action_id,
                                          const Editors& editors = {}) = 0;
  virtual Result<Response> GetMe(const Context& ctx, const Editors& editors = {}) = 0;
  virtual Result<Response> GetSaveHistoryDownload(const Context& ctx, int64_t id, const Editors& editors = {}) = 0;
  virtual Result<Response> ListGames(const Context& ctx, const ListGamesParams* params,
                                     const Editors& editors = {}) = 0;
  virtual Result<Response> ListLayoutProposals(const Context& ctx, int64_t game_id, const Editors& editors = {}) = 0;
  virtual Result<Response> ListLocationProposals(const Context& ctx, int64_t game_id,
                                                 const Editors& editors = {}) = 0;
  virtual Result<Response> ListSaveHistory(const Context& ctx, const ListSaveHistoryParams* params,
                                           const Editors& editors = {}) = 0;
  virtual Result<Response> Login(const Context& ctx, const LoginRequest& body, const Editors& editors = {}) = 0;
  virtual Result<Response> MintGameFromDiscovery(const Context& ctx, const MintGameFromDiscoveryRequest& body,
                                                 const Editors& editors = {}) = 0;
  virtual Result<Response> TokenRefresh(const Context& ctx, const TokenRefreshRequest& body,
                                        const Editors& editors = {}) = 0;
};

class Client;
// Applied to a client under construction.
using ClientOption = std::function<Error(Client& c)>;
ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer);
ClientOption WithRequestEditorFn(RequestEditorFn fn);

// Never changed once built; shared by every task without a lock.
class Client final : public ClientInterface {
 public:
  std::string Server;  // ends in "/"
  std::shared_ptr<HttpRequestDoer> Doer;
  std::vector<RequestEditorFn> RequestEditors;

  Result<Response> CompleteUpload(const Context& ctx, int64_t id, const Editors& editors = {}) override;
  Result<Response> ConsumeLoginAction(const Context& ctx, std::string_view action_id,
                                      const Editors& editors = {}) override;
  Result<Response> CreateLayoutProblemReport(const Context& ctx, int64_t game_id,
                                             const CreateLayoutProblemReportRequest& body,
                                             const Editors& editors = {}) override;
  Result<Response> CreateLayoutProposal(const Context& ctx, int64_t game_id, const CreateLayoutProposalRequest& body,
                                        const Editors& editors = {}) override;
  Result<Response> CreateLocationProposal(const Context& ctx, int64_t game_id,
                                          const CreateLocationProposalRequest& body,
                                          const Editors& editors = {}) override;
  Result<Response> CreateLoginAction(const Context& ctx, const LoginActionCreateRequest& body,
                                     const Editors& editors = {}) override;
  Result<Response> CreateUpload(const Context& ctx, const CreateUploadRequest& body,
                                const Editors& editors = {}) override;
  Result<Response> DeleteSaveHistoryItem(const Context& ctx, int64_t id, const Editors& editors = {}) override;
  Result<Response> GetGame(const Context& ctx, int64_t id, const Editors& editors = {}) override;
  Result<Response> GetLoginAction(const Context& ctx, std::string_view action_id,
                                  const Editors& editors = {}) override;
  Result<Response> GetMe(const Context& ctx, const Editors& editors = {}) override;
  Result<Response> GetSaveHistoryDownload(const Context& ctx, int64_t id, const Editors& editors = {}) override;
  Result<Response> ListGames(const Context& ctx, const ListGamesParams* params, const Editors& editors = {}) override;
  Result<Response> ListLayoutProposals(const Context& ctx, int64_t game_id, const Editors& editors = {}) override;
  Result<Response> ListLocationProposals(const Context& ctx, int64_t game_id, const Editors& editors = {}) override;
  Result<Response> ListSaveHistory(const Context& ctx, const ListSaveHistoryParams* params,
                                   const Editors& editors = {}) override;
  Result<Response> Login(const Context& ctx, const LoginRequest& body, const Editors& editors = {}) override;
  Result<Response> MintGameFromDiscovery(const Context& ctx, const MintGameFromDiscoveryRequest& body,
                                         const Editors& editors = {}) override;
  Result<Response> TokenRefresh(const Context& ctx, const TokenRefreshRequest& body,
                                const Editors& editors = {}) override;

  // The client editors in order, then `extra` in order; the first error stops the chain.
  Error ApplyEditors(const Context& ctx, Request& req, const Editors& extra) const;

 private:
  Result<Response> Send(const Context& ctx, Result<Request> built, const Editors& editors);
};

// Applies the options in order (the first failing one ends construction), makes `Server` end in
// "/", and uses a plain transport without an overall time limit when no doer was given.
Result<std::shared_ptr<Client>> NewClient(std::string server, const std::vector<ClientOption>& options = {});

}  // namespace vn::openapi
