#include "openapi/builders.h"

#include <optional>
#include <string>

#include "base/format.h"
#include "openapi/url.h"

namespace vn::openapi {

const Error ErrInvalidPathParameter = Error::New("openapi: invalid path parameter");

namespace {

std::string IntParam(int64_t v) { return std::to_string(v); }

Result<std::string> TextParam(std::string_view name, std::string_view v) {
  // A dot segment would be removed while the path is resolved and aim the request elsewhere.
  if (v == "." || v == "..") return Fail(Errorf("%w %s: %q", ErrInvalidPathParameter, name, v));
  return PathEscape(v);
}

// Steps shared by every builder: resolve the path below the server URL, add the query, attach the body.
Result<Request> Build(std::string_view server, const char* method, const std::string& path, const QueryPairs* query,
                      std::optional<Body> body, std::string_view content_type) {
  auto base = ParseUrl(server);
  if (!base) return Fail(base.error());
  auto ref = ParseUrl("." + path);
  if (!ref) return Fail(ref.error());
  Url url = ResolveReference(*base, *ref);
  if (query != nullptr) {
    url.query = EncodeQuery(*query);
    url.has_query = !url.query.empty();
  }
  Request req;
  req.method = method;
  req.url = url.String();
  if (body) {
    req.body = std::move(*body);
    req.headers.Add("Content-Type", std::string(content_type));
  }
  return req;
}

template <typename T>
Result<Body> JsonBody(const T& record) {
  auto text = EncodeJson(record);
  if (!text) return Fail(text.error());
  return Body::FromString(std::move(*text));
}

constexpr std::string_view kJson = "application/json";

}  // namespace

Result<Request> NewLoginRequestWithBody(std::string_view server, std::string_view content_type, Body body) {
  return Build(server, "POST", "/api/v1/auth/login", nullptr, std::move(body), content_type);
}
Result<Request> NewLoginRequest(std::string_view server, const LoginRequest& body) {
  auto b = JsonBody(body);
  if (!b) return Fail(b.error());
  return NewLoginRequestWithBody(server, kJson, std::move(*b));
}

Result<Request> NewTokenRefreshRequestWithBody(std::string_view server, std::string_view content_type, Body body) {
  return Build(server, "POST", "/api/v1/token/refresh", nullptr, std::move(body), content_type);
}
Result<Request> NewTokenRefreshRequest(std::string_view server, const TokenRefreshRequest& body) {
  auto b = JsonBody(body);
  if (!b) return Fail(b.error());
  return NewTokenRefreshRequestWithBody(server, kJson, std::move(*b));
}

Result<Request> NewCreateLoginActionRequestWithBody(std::string_view server, std::string_view content_type,
                                                    Body body) {
  return Build(server, "POST", "/api/v1/login-actions", nullptr, std::move(body), content_type);
}
Result<Request> NewCreateLoginActionRequest(std::string_view server, const LoginActionCreateRequest& body) {
  auto b = JsonBody(body);
  if (!b) return Fail(b.error());
  return NewCreateLoginActionRequestWithBody(server, kJson, std::move(*b));
}

Result<Request> NewGetLoginActionRequest(std::string_view server, std::string_view action_id) {
  auto p = TextParam("action_id", action_id);
  if (!p) return Fail(p.error());
  return Build(server, "GET", "/api/v1/login-actions/" + *p, nullptr, std::nullopt, {});
}

Result<Request> NewConsumeLoginActionRequest(std::string_view server, std::string_view action_id) {
  auto p = TextParam("action_id", action_id);
  if (!p) return Fail(p.error());
  return Build(server, "POST", "/api/v1/login-actions/" + *p + "/consume", nullptr, std::nullopt, {});
}

Result<Request> NewGetMeRequest(std::string_view server) {
  return Build(server, "GET", "/api/v1/users/me", nullptr, std::nullopt, {});
}

Result<Request> NewListGamesRequest(std::string_view server, const ListGamesParams* params) {
  QueryPairs query;
  if (params != nullptr) {
    auto add = [&](const char* name, const std::optional<std::string>& v) {
      if (v) query.emplace_back(name, *v);
    };
    add("q", params->Q);
    add("name", params->Name);
    add("genre", params->Genre);
    add("tag", params->Tag);
    add("platform", params->Platform);
    if (params->ExternalId) {
      if (params->ExternalId->empty()) query.emplace_back("external_id", "");
      for (const auto& id : *params->ExternalId) query.emplace_back("external_id", id);
    }
  }
  return Build(server, "GET", "/api/v1/games", params ? &query : nullptr, std::nullopt, {});
}

Result<Request> NewGetGameRequest(std::string_view server, int64_t id) {
  return Build(server, "GET", "/api/v1/games/" + IntParam(id), nullptr, std::nullopt, {});
}

Result<Request> NewMintGameFromDiscoveryRequestWithBody(std::string_view server, std::string_view content_type,
                                                        Body body) {
  return Build(server, "POST", "/api/v1/games/from-discovery", nullptr, std::move(body), content_type);
}
Result<Request> NewMintGameFromDiscoveryRequest(std::string_view server, const MintGameFromDiscoveryRequest& body) {
  auto b = JsonBody(body);
  if (!b) return Fail(b.error());
  return NewMintGameFromDiscoveryRequestWithBody(server, kJson, std::move(*b));
}

Result<Request> NewListLayoutProposalsRequest(std::string_view server, int64_t game_id) {
  return Build(server, "GET", "/api/v1/games/" + IntParam(game_id) + "/layout-proposals", nullptr, std::nullopt, {});
}

Result<Request> NewCreateLayoutProposalRequestWithBody(std::string_view server, int64_t game_id,
                                                       std::string_view content_type, Body body) {
  return Build(server, "POST", "/api/v1/games/" + IntParam(game_id) + "/layout-proposals", nullptr, std::move(body),
               content_type);
}
Result<Request> NewCreateLayoutProposalRequest(std::string_view server, int64_t game_id,
                                               const CreateLayoutProposalRequest& body) {
  auto b = JsonBody(body);
  if (!b) return Fail(b.error());
  return NewCreateLayoutProposalRequestWithBody(server, game_id, kJson, std::move(*b));
}

Result<Request> NewListLocationProposalsRequest(std::string_view server, int64_t game_id) {
  return Build(server, "GET", "/api/v1/games/" + IntParam(game_id) + "/location-proposals", nullptr, std::nullopt,
               {});
}

Result<Request> NewCreateLocationProposalRequestWithBody(std::string_view server, int64_t game_id,
                                                         std::string_view content_type, Body body) {
  return Build(server, "POST", "/api/v1/games/" + IntParam(game_id) + "/location-proposals", nullptr,
               std::move(body), content_type);
}
Result<Request> NewCreateLocationProposalRequest(std::string_view server, int64_t game_id,
                                                 const CreateLocationProposalRequest& body) {
  auto b = JsonBody(body);
  if (!b) return Fail(b.error());
  return NewCreateLocationProposalRequestWithBody(server, game_id, kJson, std::move(*b));
}

Result<Request> NewCreateLayoutProblemReportRequestWithBody(std::string_view server, int64_t game_id,
                                                            std::string_view content_type, Body body) {
  return Build(server, "POST", "/api/v1/games/" + IntParam(game_id) + "/layout-problem-reports", nullptr,
               std::move(body), content_type);
}
Result<Request> NewCreateLayoutProblemReportRequest(std::string_view server, int64_t game_id,
                                                    const CreateLayoutProblemReportRequest& body) {
  auto b = JsonBody(body);
  if (!b) return Fail(b.error());
  return NewCreateLayoutProblemReportRequestWithBody(server, game_id, kJson, std::move(*b));
}

Result<Request> NewListSaveHistoryRequest(std::string_view server, const ListSaveHistoryParams* params) {
  QueryPairs query;
  if (params != nullptr && params->GameId) query.emplace_back("game_id", IntParam(*params->GameId));
  return Build(server, "GET", "/api/v1/save-history", params ? &query : nullptr, std::nullopt, {});
}

Result<Request> NewCreateUploadRequestWithBody(std::string_view server, std::string_view content_type, Body body) {
  return Build(server, "POST", "/api/v1/save-history", nullptr, std::move(body), content_type);
}
Result<Request> NewCreateUploadRequest(std::string_view server, const CreateUploadRequest& body) {
  auto b = JsonBody(body);
  if (!b) return Fail(b.error());
  return NewCreateUploadRequestWithBody(server, kJson, std::move(*b));
}

Result<Request> NewCompleteUploadRequest(std::string_view server, int64_t id) {
  return Build(server, "POST", "/api/v1/save-history/" + IntParam(id) + "/complete", nullptr, std::nullopt, {});
}

Result<Request> NewDeleteSaveHistoryItemRequest(std::string_view server, int64_t id) {
  return Build(server, "DELETE", "/api/v1/save-history/" + IntParam(id), nullptr, std::nullopt, {});
}

Result<Request> NewGetSaveHistoryDownloadRequest(std::string_view server, int64_t id) {
  return Build(server, "GET", "/api/v1/save-history/" + IntParam(id) + "/download", nullptr, std::nullopt, {});
}

}  // namespace vn::openapi
