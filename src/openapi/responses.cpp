/*
 * Turns raw answers from the sender into typed records, one record type per operation. Fill moves
 * the answer into a record. Parse then walks the statuses declared for the operation and lets
 * Member decode the body into the slot that Slot picks for the matching status. Then chains this
 * step after a send. The operation table stamps one OpWithResponse per row, plus
 * OpWithBodyWithResponse for rows with a body, and each ends in the Parse function defined here
 * for that operation.
 */
#include "openapi/responses.h"

#include "base/format.h"

namespace vn::openapi {

namespace {

// The body is moved out first so the record's HTTPResponse keeps only the status line and headers.
// The clear leaves the moved-from string empty rather than unspecified. After this, HTTPResponse
// is always set.
template <typename R>
R Fill(Response rsp) {
  R r;
  r.Body = std::move(rsp.body);
  rsp.body.clear();
  r.HTTPResponse = std::move(rsp);
  return r;
}

// The search is case-sensitive, so "application/json" and "application/problem+json" match while
// "APPLICATION/JSON" does not. A record without an answer is never JSON.
bool IsJson(const ResponseRecord& r) {
  return r.HTTPResponse && r.HTTPResponse->headers.Get("Content-Type").find("json") != std::string::npos;
}

// Decodes the body into `slot` when the answer carries `status` with a JSON content type. True
// when it was this status (whatever the outcome).
template <typename T>
bool Member(const ResponseRecord& r, int status, std::optional<T>& slot, Error& err) {
  // A status outside the declared set, or a non-JSON body at a declared one, leaves the slot empty
  // and lets the fold in Parse try the next status.
  if (r.StatusCode() != status || !IsJson(r)) return false;
  auto v = DecodeJson<T>(r.Body);
  if (!v) {
    // The failure keeps the decode error as its cause and the status as an AnswerStatus, so a
    // caller can tell which answer did not decode.
    err = Error::Typed(AnswerStatus{status}, v.error().Text(), {v.error()});
  } else {
    slot = std::move(*v);
  }
  return true;
}

// The member of R that holds the body decoded at `status`.
template <int status, typename R>
auto& Slot(R& r) {
  // The branch is chosen at compile time. The final static_assert depends on status, so it fires
  // only when an operation lists a status with no branch here, for example 202.
  if constexpr (status == 200) return r.JSON200;
  else if constexpr (status == 201) return r.JSON201;
  else if constexpr (status == 400) return r.JSON400;
  else if constexpr (status == 401) return r.JSON401;
  else if constexpr (status == 403) return r.JSON403;
  else if constexpr (status == 404) return r.JSON404;
  else if constexpr (status == 409) return r.JSON409;
  else if constexpr (status == 500) return r.JSON500;
  else if constexpr (status == 503) return r.JSON503;
  else static_assert(status < 0, "no member for this status");
}

// The record of an answer, with the body decoded into the member of whichever of `statuses` it
// carries.
template <typename R, int... statuses>
Result<R> Parse(Response rsp) {
  R r = Fill<R>(std::move(rsp));
  Error err;
  (Member(r, statuses, Slot<statuses>(r), err) || ...);
  // A decode failure drops the whole record, raw body included.
  if (err) return Fail(err);
  return r;
}

template <typename R>
Result<R> Then(Result<Response> sent, Result<R> (*parse)(Response)) {
  // A send failure passes through unchanged, and the parser is never called.
  if (!sent) return Fail(sent.error());
  return parse(std::move(*sent));
}

}  // namespace

// Both fallbacks apply only to a default-built record, since Fill always sets HTTPResponse.
std::string ResponseRecord::Status() const { return HTTPResponse ? HTTPResponse->status : ""; }
int ResponseRecord::StatusCode() const { return HTTPResponse ? HTTPResponse->status_code : 0; }

// Each operation names the statuses whose JSON body it decodes.
#define VN_OPENAPI_DEFINE_PARSE(Op, ...) \
  Result<Op##Response> Parse##Op##Response(Response rsp) { return Parse<Op##Response, __VA_ARGS__>(std::move(rsp)); }
// Login's line, for example, expands to Parse<LoginResponse, 200, 400, 401>, which fills JSON200,
// JSON400 or JSON401. Each list must match the members of the operation's record in responses.h.
VN_OPENAPI_DEFINE_PARSE(Login, 200, 400, 401)
VN_OPENAPI_DEFINE_PARSE(TokenRefresh, 200, 400, 401)
VN_OPENAPI_DEFINE_PARSE(CreateLoginAction, 200, 400, 500)
VN_OPENAPI_DEFINE_PARSE(GetLoginAction, 200, 400, 404)
VN_OPENAPI_DEFINE_PARSE(ConsumeLoginAction, 200, 400, 404, 409)
VN_OPENAPI_DEFINE_PARSE(GetMe, 200, 400, 401)
VN_OPENAPI_DEFINE_PARSE(ListGames, 200, 400, 401)
VN_OPENAPI_DEFINE_PARSE(GetGame, 200, 400, 401, 404)
VN_OPENAPI_DEFINE_PARSE(MintGameFromDiscovery, 200, 201, 400, 401, 409)
VN_OPENAPI_DEFINE_PARSE(CreateLayoutProposal, 201, 400, 401, 404)
VN_OPENAPI_DEFINE_PARSE(ListLayoutProposals, 200, 400, 401)
VN_OPENAPI_DEFINE_PARSE(CreateLocationProposal, 201, 400, 401, 404)
VN_OPENAPI_DEFINE_PARSE(ListLocationProposals, 200, 400, 401)
VN_OPENAPI_DEFINE_PARSE(CreateLayoutProblemReport, 201, 400, 401)
VN_OPENAPI_DEFINE_PARSE(ListSaveHistory, 200, 400, 401)
VN_OPENAPI_DEFINE_PARSE(CreateUpload, 201, 400, 401)
VN_OPENAPI_DEFINE_PARSE(CompleteUpload, 400, 401, 404, 409)
VN_OPENAPI_DEFINE_PARSE(DeleteSaveHistoryItem, 400, 401, 404)
VN_OPENAPI_DEFINE_PARSE(GetSaveHistoryDownload, 200, 400, 401, 404)
VN_OPENAPI_DEFINE_PARSE(AdminPasswordReset, 200, 400, 401, 403, 404)
VN_OPENAPI_DEFINE_PARSE(CompleteLoginAction, 400, 401, 404, 409)
VN_OPENAPI_DEFINE_PARSE(CreateExternalService, 201, 400, 401, 403, 409)
VN_OPENAPI_DEFINE_PARSE(CreateGame, 201, 400, 401, 403)
VN_OPENAPI_DEFINE_PARSE(CreateGenre, 201, 400, 401, 403, 409)
VN_OPENAPI_DEFINE_PARSE(CreateTag, 201, 400, 401, 403, 409)
VN_OPENAPI_DEFINE_PARSE(CreateUser, 201, 400, 401, 403, 409)
VN_OPENAPI_DEFINE_PARSE(DeleteExternalService, 400, 401, 403, 404)
VN_OPENAPI_DEFINE_PARSE(DeleteGame, 400, 401, 403, 404)
VN_OPENAPI_DEFINE_PARSE(DeleteGenre, 400, 401, 403, 404)
VN_OPENAPI_DEFINE_PARSE(DeleteLayoutProposal, 400, 401, 403, 404)
VN_OPENAPI_DEFINE_PARSE(DeleteLocationProposal, 400, 401, 403, 404)
VN_OPENAPI_DEFINE_PARSE(DeleteTag, 400, 401, 403, 404)
VN_OPENAPI_DEFINE_PARSE(DeleteUser, 400, 401, 403, 404)
VN_OPENAPI_DEFINE_PARSE(GetUser, 200, 400, 401, 403, 404)
VN_OPENAPI_DEFINE_PARSE(HealthLive, 200)
VN_OPENAPI_DEFINE_PARSE(HealthReady, 200, 503)
VN_OPENAPI_DEFINE_PARSE(ListExternalServices, 200, 401)
VN_OPENAPI_DEFINE_PARSE(ListGenres, 200, 401)
VN_OPENAPI_DEFINE_PARSE(ListTags, 200, 401)
VN_OPENAPI_DEFINE_PARSE(ListUsers, 200, 400, 401, 403)
VN_OPENAPI_DEFINE_PARSE(PasswordChange, 400, 401)
VN_OPENAPI_DEFINE_PARSE(PasswordSetupComplete, 200, 400, 401)
VN_OPENAPI_DEFINE_PARSE(PasswordSetupRequest, 400)
VN_OPENAPI_DEFINE_PARSE(UpdateExternalService, 200, 400, 401, 403, 404, 409)
VN_OPENAPI_DEFINE_PARSE(UpdateGame, 200, 400, 401, 403, 404)
VN_OPENAPI_DEFINE_PARSE(UpdateGenre, 200, 400, 401, 403, 404, 409)
VN_OPENAPI_DEFINE_PARSE(UpdateMe, 200, 400, 401)
VN_OPENAPI_DEFINE_PARSE(UpdateTag, 200, 400, 401, 403, 404, 409)
VN_OPENAPI_DEFINE_PARSE(UpdateUser, 200, 400, 401, 403, 404, 409)
#undef VN_OPENAPI_DEFINE_PARSE

#define VN_OPENAPI_DEFINE_WITH_RESPONSE(Op, Method, Prefix, PK, P, Suffix, BK, BT)                              \
  Result<Op##Response> ClientWithResponses::Op##WithResponse(                                                      \
      const Context& ctx VN_OPENAPI_PARAM_##PK(P) VN_OPENAPI_IF_##BK(, const BT& body), const Editors& e) {        \
    return Then(client_->Op(ctx VN_OPENAPI_ARG_##PK(P) VN_OPENAPI_IF_##BK(, body), e), &Parse##Op##Response);       \
  }                                                                                                                \
  VN_OPENAPI_IF_##BK(Result<Op##Response> ClientWithResponses::Op##WithBodyWithResponse(                           \
      const Context& ctx VN_OPENAPI_PARAM_##PK(P), std::string_view content_type, Body body, const Editors& e) {   \
    return Then(client_->Op##WithBody(ctx VN_OPENAPI_ARG_##PK(P), content_type, std::move(body), e),               \
                &Parse##Op##Response);                                                                             \
  })
VN_OPENAPI_OPERATIONS(VN_OPENAPI_DEFINE_WITH_RESPONSE)
#undef VN_OPENAPI_DEFINE_WITH_RESPONSE

Result<std::shared_ptr<ClientWithResponses>> NewClientWithResponses(std::string server,
                                                                    const std::vector<ClientOption>& options) {
  // NewClient's failure is returned as is. On success, the created client is handed to a new
  // ClientWithResponses.
  auto c = NewClient(std::move(server), options);
  if (!c) return Fail(c.error());
  return std::make_shared<ClientWithResponses>(*c);
}

}  // namespace vn::openapi
