#include "openapi/client.h"

namespace vn::openapi {

ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer) {
  return [doer = std::move(doer)](Client& c) {
    c.Doer = doer;
    return Error();
  };
}

ClientOption WithRequestEditorFn(RequestEditorFn fn) {
  return [fn = std::move(fn)](Client& c) {
    c.RequestEditors.push_back(fn);
    return Error();
  };
}

Result<std::shared_ptr<Client>> NewClient(std::string server, const std::vector<ClientOption>& options) {
  auto c = std::make_shared<Client>();
  c->Server = std::move(server);
  for (const auto& opt : options) {
    if (Error err = opt(*c)) return Fail(err);
  }
  if (c->Server.empty() || c->Server.back() != '/') c->Server += '/';
  if (!c->Doer) {
    httpclient::TransportOptions plain;
    plain.response_header_timeout = httpclient::Duration::zero();
    plain.max_idle_conns = 100;
    c->Doer = httpclient::Transport::New(plain);
  }
  return c;
}

Error Client::ApplyEditors(const Context& ctx, Request& req, const Editors& extra) const {
  for (const auto& e : RequestEditors) {
    if (Error err = e(ctx, req)) return err;
  }
  for (const auto& e : extra) {
    if (Error err = e(ctx, req)) return err;
  }
  return {};
}

Result<Response> Client::Send(const Context& ctx, Result<Request> built, const Editors& editors) {
  if (!built) return Fail(built.error());
  if (Error err = ApplyEditors(ctx, *built, editors)) return Fail(err);
  return Doer->Do(ctx, *built);
}

Result<Response> Client::CompleteUpload(const Context& ctx, int64_t id, const Editors& editors) {
  return Send(ctx, NewCompleteUploadRequest(Server, id), editors);
}
Result<Response> Client::ConsumeLoginAction(const Context& ctx, std::string_view action_id, const Editors& editors) {
  return Send(ctx, NewConsumeLoginActionRequest(Server, action_id), editors);
}
Result<Response> Client::CreateLayoutProblemReport(const Context& ctx, int64_t game_id,
                                                   const CreateLayoutProblemReportRequest& body,
                                                   const Editors& editors) {
  return Send(ctx, NewCreateLayoutProblemReportRequest(Server, game_id, body), editors);
}
Result<Response> Client::CreateLayoutProposal(const Context& ctx, int64_t game_id,
                                              const CreateLayoutProposalRequest& body, const Editors& editors) {
  return Send(ctx, NewCreateLayoutProposalRequest(Server, game_id, body), editors);
}
Result<Response> Client::CreateLocationProposal(const Context& ctx, int64_t game_id,
                                                const CreateLocationProposalRequest& body, const Editors& editors) {
  return Send(ctx, NewCreateLocationProposalRequest(Server, game_id, body), editors);
}
Result<Response> Client::CreateLoginAction(const Context& ctx, const LoginActionCreateRequest& body,
                                           const Editors& editors) {
  return Send(ctx, NewCreateLoginActionRequest(Server, body), editors);
}
Result<Response> Client::CreateUpload(const Context& ctx, const CreateUploadRequest& body, const Editors& editors) {
  return Send(ctx, NewCreateUploadRequest(Server, body), editors);
}
Result<Response> Client::DeleteSaveHistoryItem(const Context& ctx, int64_t id, const Editors& editors) {
  return Send(ctx, NewDeleteSaveHistoryItemRequest(Server, id), editors);
}
Result<Response> Client::GetGame(const Context& ctx, int64_t id, const Editors& editors) {
  return Send(ctx, NewGetGameRequest(Server, id), editors);
}
Result<Response> Client::GetLoginAction(const Context& ctx, std::string_view action_id, const Editors& editors) {
  return Send(ctx, NewGetLoginActionRequest(Server, action_id), editors);
}
Result<Response> Client::GetMe(const Context& ctx, const Editors& editors) {
  return Send(ctx, NewGetMeRequest(Server), editors);
}
Result<Response> Client::GetSaveHistoryDownload(const Context& ctx, int64_t id, const Editors& editors) {
  return Send(ctx, NewGetSaveHistoryDownloadRequest(Server, id), editors);
}
Result<Response> Client::ListGames(const Context& ctx, const ListGamesParams* params, const Editors& editors) {
  return Send(ctx, NewListGamesRequest(Server, params), editors);
}
Result<Response> Client::ListLayoutProposals(const Context& ctx, int64_t game_id, const Editors& editors) {
  return Send(ctx, NewListLayoutProposalsRequest(Server, game_id), editors);
}
Result<Response> Client::ListLocationProposals(const Context& ctx, int64_t game_id, const Editors& editors) {
  return Send(ctx, NewListLocationProposalsRequest(Server, game_id), editors);
}
Result<Response> Client::ListSaveHistory(const Context& ctx, const ListSaveHistoryParams* params,
                                         const Editors& editors) {
  return Send(ctx, NewListSaveHistoryRequest(Server, params), editors);
}
Result<Response> Client::Login(const Context& ctx, const LoginRequest& body, const Editors& editors) {
  return Send(ctx, NewLoginRequest(Server, body), editors);
}
Result<Response> Client::MintGameFromDiscovery(const Context& ctx, const MintGameFromDiscoveryRequest& body,
                                               const Editors& editors) {
  return Send(ctx, NewMintGameFromDiscoveryRequest(Server, body), editors);
}
Result<Response> Client::TokenRefresh(const Context& ctx, const TokenRefreshRequest& body, const Editors& editors) {
  return Send(ctx, NewTokenRefreshRequest(Server, body), editors);
}

}  // namespace vn::openapi
